/*
 * Puts a raster band into the symbol table, wraps the name that comes back in a symbol object for
 * the set, and removes such names again later. The table entry and the symbol object live apart:
 * dropping the object leaves the entry in place until its recorded name goes through
 * RemoveRasterSymbols.
 */
#include "band/vu_symbol_set.h"

#include "engine/vu_symbol_table_interfaces.h"
#include "platform/host/environment.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

namespace dalk {

namespace {

template <class T>
ComPtr<T> SymbolTable() {
    ComPtr<T> table;
    YbCreateInstance(kClsidVUSymbolTable, nullptr, 23, uuidof<T>(), table.AsVoid());
    return table;
}

}  // namespace

HRESULT VUSymbolSet::AddWorkRaster(IUnknown* raster, LONG band, IUnknown* dataset,
                                   IRasterAnalysisEnvironment* environment, IVUSymbol** symbol) {
    if (!raster || !symbol) return E_POINTER;
    *symbol = nullptr;
    if (band < 0) return E_INVALIDARG;
    ComPtr<IVURasterSymbolTable> rasters = SymbolTable<IVURasterSymbolTable>();
    if (!rasters) return E_FAIL;
    BSTR name = nullptr;
    HRESULT hr = rasters->AddRasterSymbol(raster, band, dataset, nullptr, environment, &name);
    // The name is copied and its BSTR freed before the result is tested, so the failure returns
    // below have nothing left to release.
    const std::wstring text = name ? name : L"";
    SysFreeString(name);
    if (FAILED(hr)) return hr;
    if (text.empty()) return E_FAIL;
    // Recorded before the symbol object is made: if that fails, the caller can still find the
    // table entry and remove it.
    m_workRasters.push_back(text);
    ComPtr<IVUSymbol> made = CreateSymbolObject();
    if (!made) return E_OUTOFMEMORY;
    ::BString named(text.c_str());
    made->put_Kind(kSymbolRaster);
    made->put_Name(named.Get());
    made->put_Permanence(0);
    made->putref_Band(raster);
    made->putref_Dataset(dataset);
    Add(made.Get());
    *symbol = made.Detach();
    return S_OK;
}

ComPtr<IUnknown> SymbolObjectOf(IVUSymbol* symbol) {
    ComPtr<IUnknown> object;
    if (symbol) symbol->get_Band(&object);
    return object;
}

std::wstring SymbolNameOf(IVUSymbol* symbol) { return NameOfSymbol(symbol); }

void RemoveRasterSymbols(const std::vector<std::wstring>& names) {
    if (names.empty()) return;
    ComPtr<IVUSymbolTable> table = SymbolTable<IVUSymbolTable>();
    if (!table) return;
    for (const auto& name : names) table->Remove(::BString(name.c_str()).Get(), kSymbolRaster, nullptr);
}

}  // namespace dalk
