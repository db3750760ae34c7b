// The zonal statistics table: ZonalOpImpl::GenerateZoneTableFields(2) builds the field list
// (zone field, count, area, one field per requested statistic, one per percentile) that the
// caller creates a table from, and ZonalOpImpl::WriteZonalStatsTable fills such a table with
// one row per zone that has counted cells. Rows are filled by position, so the table must come
// from the field list of the same operation. The members are declared with the class; this
// header holds the naming rule of the percentile fields, which depends on how long a field
// name the target workspace allows.
#pragma once

#include "platform/com/unknown.h"

#include <cstdint>
#include <string>
#include <vector>

// Names of the percentile fields: "PCT" and the percentile in the general form (6
// significant digits from 10 up, 5 below), "," and "." turned into "_", duplicates
// suffixed with a running number fitted within `longestName` characters. E_INVALIDARG when
// the thousandth duplicate shares one six-character prefix in a workspace of short names.
HRESULT MakePercentileFieldNames(const std::vector<double>& percentiles, uint32_t longestName,
                                 std::vector<std::string>& names);

// The same rule with another text before the number (the characterization table names a
// statistic's percentile fields after the statistic's own field).
HRESULT MakePercentileFieldNames(const std::wstring& prefix, const std::vector<double>& percentiles,
                                 uint32_t longestName, std::vector<std::wstring>& names);

struct IFieldChecker;
struct IFieldsEdit;
struct IWorkspace;

// Pieces of the field builders shared with the characterization table.
namespace zonal_table_detail {
// A new empty fields collection through the class registry; null when it cannot be made.
ComPtr<IFieldsEdit> NewFields();
// Adds one field: no precision or scale, a length for strings only, the alias when asked,
// and both editing flags true (false for the object id). The collection's answer is returned.
HRESULT AddField(IFieldsEdit* fields, const std::wstring& name, LONG type, LONG length, bool withAlias);
// Whether the workspace's factory is one whose tables take an "OBJECTID" field in the list.
bool FactoryAddsObjectId(IWorkspace* workspace);
// The longest field name the checker keeps for its workspace (20 when it cannot tell).
uint32_t LongestFieldName(IFieldChecker* checker);
}  // namespace zonal_table_detail
