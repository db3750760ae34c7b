// Regrouping of overlapping zone features. The host rasterises overlapping features into
// codes, each standing for the set of features that cover a cell; the accumulation gathers
// per code, and this step makes one zone per feature whose accumulator is the merge of
// the accumulators of every code that includes it (a cell under two features counts for
// both). ComputeZonalStats1 runs it for zones rasterised with overlap policy 2.
#pragma once

#include "zonal/zonal_op.h"

#include <string>
#include <vector>

// What the overlap information tells: for each code i, the feature ids it stands for (as
// the host stores them, doubles truncated toward zero), and for string zones the name of
// feature k + 1 at index k.
struct OverlapCodes {
    std::vector<std::vector<double>> featureIdsOfCode;
    std::vector<std::wstring> featureNames;
};

// Replaces the record's zone map, zone values, valid bits and accumulators with one zone
// per feature id (ascending). E_FAIL when no mapped code names a feature; the record is
// unchanged then.
HRESULT RegroupOverlappingZones(ZonalOpRecord& record, const OverlapCodes& codes);
