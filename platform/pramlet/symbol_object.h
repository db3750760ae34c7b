// The utility library's symbol object: what stands for an output or input of map-algebra
// work between the symbol utility, the analysis band and the callbacks: the symbol name in
// the thread's symbol table, its kind (0 file, 1 raster, 2 feature, 3 table), whether it
// is temporary, the band bound to it, the symbol it was derived from and its dataset.
// Made by CLSID_VUSymbol through the class registry (or CreateSymbolObject).
#pragma once

#include <string>

#include "platform/com/unknown.h"

DALK_INTERFACE_(IVUSymbol, IUnknown, "{00D20384-69D1-4A88-9E33-ABF95ADEA1D7}") {
    virtual HRESULT put_Kind(LONG kind) = 0;                        // 3
    virtual HRESULT get_Kind(LONG* kind) = 0;                       // 4
    virtual HRESULT put_Name(BSTR name) = 0;                        // 5
    virtual HRESULT get_Name(BSTR* name) = 0;                       // 6
    virtual HRESULT putref_Band(IUnknown* band) = 0;                // 7
    virtual HRESULT putref_SourceSymbol(IUnknown* source) = 0;      // 8
    // 9: 0 temporary (removed with its statement), 0xFFFF permanent.
    virtual HRESULT put_Permanence(SHORT permanence) = 0;
    virtual HRESULT get_IsTemporary(SHORT* temporary) = 0;          // 10: 0xFFFF when temporary
    virtual HRESULT Copy(IVUSymbol** copy) = 0;                     // 11: a new object, same values
    virtual HRESULT get_Band(IUnknown** band) = 0;                  // 12
    virtual HRESULT get_SourceSymbol(IUnknown** source) = 0;        // 13
    virtual HRESULT get_Permanence(SHORT* permanence) = 0;          // 14
    virtual HRESULT putref_Dataset(IUnknown* dataset) = 0;          // 15
    virtual HRESULT get_Dataset(IUnknown** dataset) = 0;            // 16
};

namespace dalk {
inline constexpr CLSID CLSID_VUSymbol = ParseGuid("{A4BC194C-3CEF-44FE-8E9A-4B9FC1B8D508}");
ComPtr<IVUSymbol> CreateSymbolObject();
// The name of a symbol as statements write it; empty for null or a failed read.
std::wstring NameOfSymbol(IVUSymbol* symbol);
}  // namespace dalk
