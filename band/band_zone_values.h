// The band's zone-value enumeration: the distinct values of an input's zone field, read from
// its attribute table (built when the input has none), optionally only the rows of a
// selection; a text field's texts are numbered 1, 2, ... in the order first met. The band's
// cross-tabulation takes its zones and classes from it.
#pragma once

#include "platform/com/types.h"
#include "platform/host/table/arrays.h"
#include "platform/host/table/table.h"

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>


// The band's zone-value enumeration as clients outside the library reach it: the band answers
// it as a tear-off. values: each accepted value less the minimum, in the order met; texts:
// a text field's distinct texts in the same order (empty for a numeric field).
DALK_INTERFACE_(IBandZoneValues, IUnknown, "{6E0B7D2A-93C4-4F15-A8E1-2D5C70B94F36}") {
    virtual HRESULT EnumerateZoneValues(IUnknown* input, BSTR field, VARIANT_BOOL textField, LONG* minimum,
                                        LONG* maximum, LONG* longest, ILongArray** values, IStringArray** texts) = 0;
};

namespace dalk {

struct BandValueList {
    std::vector<int32_t> offsets;
    int32_t minimum = 2147483647;
    int32_t maximum = -2147483647 - 1;
    std::vector<std::wstring> texts;
    int32_t longest = -1;
};

// The zone values of the caller's input. Feature data is read from the table of band 0 of
// its converted raster (built when missing): VALUE truncated, every row of a number field,
// a text once with its first VALUE. Anything else from its own table (built from its cells
// when missing), only the rows of `selection` when given: the field's values once, a text
// field's texts numbered 1, 2, ... in the order first met. 10117 without a table that can
// be built, 10010 without the fields (source: the band's CLSID). `codes` (may be null) gets
// each row's VALUE with the value the list holds for the row (for a raster's text field the
// number of its text).
HRESULT EnumerateBandVatValues(IUnknown* input, IUnknown* converted, ISelectionSet* selection,
                               const std::wstring& field, bool textField, BandValueList& list,
                               std::unordered_map<int64_t, double>* codes = nullptr);

}  // namespace dalk
