// A C entry point for hosts that load the library with dlopen (the example host): runs one
// zonal statistics operation over a zone raster and a value raster, hands back the
// per-zone records and, when asked, writes the results table, a raster of one statistic
// and the accumulated state, or merges states saved by earlier runs instead of reading
// values. C++ callers linked to the library use ZonalOpImpl directly.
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
    // Slices of multidimensional zones and values (a plain raster has the one slice 0); an
    // index past the last slice fails with E_INVALIDARG before anything is read.
    LONG zoneSlice = 0;
    LONG valueSlice = 0;
    // One operation per slice of the values (valueSlice is then not looked at), all in one
    // table with the slice's indexing values in the multidimensional fields, and each into
    // the same slice of a multidimensional raster output.
    bool allSlices = false;
    // With a rasterPath ending in ".nc" or ".zarr": a new file of one variable named after
    // the statistic, over the value variable's non-spatial dimensions and the zone raster's
    // grid; the statistic goes into this slice, the others hold NoData.
    LONG outputSlice = 0;

    // Outputs; an empty path writes nothing, and no two may share a path. No output replaces
    // an existing file (the run fails with the HRESULT of ERROR_ALREADY_EXISTS before
    // anything is computed). Written in this order: state, table, raster; a run that fails
    // part way keeps what it wrote.
    // The results table: ".dbf" a dBASE table, ".csv" a CSV table (by extension).
    std::string tablePath;
    // A GeoTIFF (or a multidimensional file, see outputSlice) of one statistic (a keyword
    // such as "MEAN" or "MAJORITY") on the zone raster's grid; the statistic is computed even when statisticBits lacks it. Both or
    // neither must be given.
    std::string rasterStatistic;
    std::string rasterPath;
    // The accumulated state after the pixel pass (the partial-state stream, as is).
    std::string saveStatePath;
    // States saved by runs over parts of the value data: loaded and merged in place of
    // reading `values`, which then only tells the value type (any part will do). The
    // zones, environment, statistics, percentiles and wrap must be those of the runs.
    std::vector<std::string> mergeStatePaths;
};

struct ZonalRunResult {
    int32_t statisticBits = 0;   // as corrected for the data
    bool circular = false;
    bool integerValues = false;
    bool isExact = true;
    double cellArea = 0.0;
    std::string logLine;         // the parallel-factor line of the run (empty after a merge)
    // One entry per zone with counted cells, in zone-index order.
    std::vector<int32_t> zoneValues;
    std::vector<std::string> zoneNames;  // text zones: each zone's name (UTF-8), else empty
    std::vector<ZoneStatsRecord> records;
    // The columns of the percentiles, in request order: the zonal table's naming rule
    // (duplicates numbered), with names as long as a text table takes.
    std::vector<std::string> percentileNames;
    // Multidimensional values: the slice each record belongs to, and per slice the texts of
    // the multidimensional fields (named in sliceFieldNames) as the table holds them.
    std::vector<LONG> recordSlices;
    std::vector<std::string> sliceFieldNames;
    std::vector<std::vector<std::string>> sliceFieldValues;
};

using DalkZonalStatisticsFn = HRESULT (*)(const ZonalRunRequest*, ZonalRunResult*);

extern "C" HRESULT dalkZonalStatistics(const ZonalRunRequest* request, ZonalRunResult* result);
