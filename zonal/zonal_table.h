// The zonal statistics table: ZonalOpImpl::GenerateZoneTableFields(2) builds the field list
// (zone field, count, area, one field per requested statistic, one per percentile) that the
// caller creates a table from, and ZonalOpImpl::WriteZonalStatsTable fills such a table with
// one row per zone that has counted cells. Rows are filled by position, so the table must come
// from the field list of the same operation. The members are declared with the class; this
// header holds the naming rule of the percentile fields, which depends on how long a field
// name the target workspace allows.
#pragma once

#include "platform/com/types.h"

#include <cstdint>
#include <string>
#include <vector>

// Names of the percentile fields: "PCT" and the percentile in the general form (6
// significant digits from 10 up, 5 below), "," and "." turned into "_", duplicates
// suffixed with a running number fitted within `longestName` characters. E_INVALIDARG when
// the thousandth duplicate shares one six-character prefix in a workspace of short names.
HRESULT MakePercentileFieldNames(const std::vector<double>& percentiles, uint32_t longestName,
                                 std::vector<std::string>& names);
