// NumberRemap: the creatable remap of numbers and number ranges to integer outputs or
// NoData, over one remap engine. Besides building and querying the remap it reads the
// remap text file, the plain-text form of a numeric remap that the grid object and the
// band write for reclassification statements:
//
//   # comment            lowest-input N          lowest-output N
//   a                    single value a -> the automatic output (then + 1)
//   a : b                single value a -> b
//   a b                  range [a, b] -> the automatic output (then + 1)
//   a b c   (a b : c)    range [a, b] -> c
//
// Tokens are split at blanks, tabs and colons; outputs are integers or "_NODATA"; numbers
// are read with "." whatever the locale. A line the grammar does not take is skipped and
// reported as a warning (message 10215, "PATH:LINE: reason").
#pragma once

#include "filters/remap_container.h"

namespace dalk {

class NumberRemap : public RemapContainer<INumberRemap> {
public:
    explicit NumberRemap(IUnknown* outer);

    const wchar_t* GetClassName() override { return L"NumberRemap"; }
    HRESULT GetClassID(CLSID* clsid) override;

    // IClone
    HRESULT Clone(IClone** copy) override;
    HRESULT Assign(IClone* source) override;
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override;

    // INumberRemap
    HRESULT MapValue(double value, LONG out) override;
    HRESULT MapRange(double low, double high, LONG out) override;
    HRESULT MapValueToNoData(double value) override;
    HRESULT MapRangeToNoData(double low, double high) override;
    HRESULT QueryMapping(LONG index, double* from, double* to, LONG* out, VARIANT_BOOL* isNoData) override;
    HRESULT Lookup(double value, LONG* out, VARIANT_BOOL* isNoData) override;
    HRESULT LoadFromTable(ITable* table, BSTR outField, BSTR fromField, VARIANT toField, VARIANT mappingField) override;
    HRESULT LoadFromFile(BSTR path) override;

    // IRemap::LoadFromTable, hidden by the typed load of the same name.
    using RemapContainer<INumberRemap>::LoadFromTable;

private:
    HRESULT ReadRemapFile(const String& path);
};

}  // namespace dalk
