// A host table read back for checks: field names and types (the object id left out) and the
// rows' values in field order.
#pragma once

#include "platform/com/variant.h"
#include "platform/host/table/table.h"

#include <string>
#include <vector>

namespace dalk::test {

struct TableRead {
    std::vector<std::string> fields;
    std::vector<LONG> types;
    std::vector<std::vector<VariantHolder>> rows;
};
TableRead ReadTable(ITable* table);

// A value as text: texts as they are, whole numbers in decimal, a double printed whole
// (truncated) when `wholeDoubles`, else by std::to_string; "?" for anything else.
std::string CellText(const VARIANT& v, bool wholeDoubles = false);

}  // namespace dalk::test
