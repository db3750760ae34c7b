// The band's sign slice: the shared routine with the band's statistics and its symbol as the
// slice's operand.
#include "band/vu_band.h"
#include "grid/remap_ops.h"

namespace dalk {

// The input band supplies the statistics' source and its symbol the operand, so a band whose
// symbol cannot be had is refused before anything is recorded.
HRESULT VUBand::SignSlice(IVUBand* input) {
    if (!input) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IVUSymbol> symbol;
        HRESULT hr = input->get_Symbol(&symbol);
        if (FAILED(hr)) return hr;
        return analysis::RemapOps<VUBand, analysis::BandTraits>(*this).SignSlice(input, symbol.Get());
    });
}

HRESULT VUBand::Lookup(IUnknown* operand, IField* field) {
    if (!operand || !field) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IVUSymbol> symbol;
        if (FAILED(QueryTo(operand, &symbol)) || !symbol) return E_INVALIDARG;
        // The operand is added before the lookup is recorded, and a failure here records no
        // lookup.
        HRESULT hr = AddOperand(symbol.Get());
        if (FAILED(hr)) return hr;
        BSTR name = nullptr;
        symbol->get_Name(&name);
        // Copied so that the BSTR can be freed before the next call; a null name becomes empty
        // text.
        const std::wstring text = name ? name : L"";
        SysFreeString(name);
        return analysis::RemapOps<VUBand, analysis::BandTraits>(*this).RecordLookup(symbol.Get(), field, text);
    });
}

// The helper is a temporary, so what it reports must be kept in the band, not in the helper.
HRESULT VUBand::get_HasLookupTable(VARIANT_BOOL* has) {
    return analysis::RemapOps<VUBand, analysis::BandTraits>(*this).get_HasLookupTable(has);
}

HRESULT VUBand::get_LookupTable(IUnknown** table) {
    return analysis::RemapOps<VUBand, analysis::BandTraits>(*this).get_LookupTable(table);
}

// Answers false for every band.
HRESULT VUBand::get_InNestedOperation(VARIANT_BOOL* nested) {
    if (!nested) return E_POINTER;
    *nested = VARIANT_FALSE;
    return S_OK;
}

}  // namespace dalk
