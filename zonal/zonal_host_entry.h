// A C entry point for hosts that load the library with dlopen (the example host): runs one
// zonal statistics operation over a zone raster and a value raster and hands back the
// per-zone records. C++ callers linked to the library use ZonalOpImpl directly.
#pragma once

#include "platform/host/environment.h"
#include "platform/host/geometry.h"
#include "platform/host/table/converter.h"
#include "zonal/zone_results.h"

#include <string>
#include <vector>

struct ZonalRunRequest {
    IGeoDataset* zones = nullptr;
    IGeoDataset* values = nullptr;
    IRasterAnalysisEnvironment* environment = nullptr;
    int32_t statisticBits = 0;
    bool ignoreNoData = true;
    double circularWrap = 0.0;
    std::vector<double> percentiles;
    bool interpolatePercentiles = false;
    // For zone features: distinct sets of overlapping features are regrouped per feature.
    dalkGPRasterizeOverlapPolicy overlapPolicy = dalkGPRasterizeOverlapDistinct;
};

struct ZonalRunResult {
    int32_t statisticBits = 0;   // as corrected for the data
    bool circular = false;
    bool integerValues = false;
    bool isExact = true;
    double cellArea = 0.0;
    std::string logLine;         // the parallel-factor line of the run
    // One entry per zone with counted cells, in zone-index order.
    std::vector<int32_t> zoneValues;
    std::vector<ZoneStatsRecord> records;
};

using DalkZonalStatisticsFn = HRESULT (*)(const ZonalRunRequest*, ZonalRunResult*);

extern "C" HRESULT dalkZonalStatistics(const ZonalRunRequest* request, ZonalRunResult* result);
