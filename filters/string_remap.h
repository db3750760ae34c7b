// StringRemap: the creatable remap of texts to integer outputs or NoData, over one remap
// engine in string mode. Keys are found trimmed and ignoring case; the key "NODATA" is
// never added.
#pragma once

#include "filters/remap_container.h"

namespace dalk {

class StringRemap : public RemapContainer<IStringRemap> {
public:
    explicit StringRemap(IUnknown* outer);

    const wchar_t* GetClassName() override { return L"StringRemap"; }
    HRESULT GetClassID(CLSID* clsid) override;

    // IClone
    HRESULT Clone(IClone** copy) override;
    HRESULT Assign(IClone* source) override;
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override;

    // IStringRemap
    HRESULT AddValue(BSTR key, LONG out) override;
    HRESULT MapToNoData(BSTR key) override;
    HRESULT QueryMapping(LONG index, BSTR* key, LONG* out, VARIANT_BOOL* isNoData) override;
    HRESULT Lookup(BSTR key, LONG* out, VARIANT_BOOL* isNoData) override;
    HRESULT LoadFromTable(ITable* table, BSTR outField, BSTR inField, VARIANT mappingField) override;

    using RemapContainer<IStringRemap>::LoadFromTable;
};

}  // namespace dalk
