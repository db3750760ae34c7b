// Host queries shared by the symbol table and the symbol utility: object identity, typed
// queries, BSTR results, the workspace-kind code of a workspace's factory, a band of a
// raster as a raster of its own, and the dataset and workspace behind a geodataset.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/host/host.h"

#include <new>
#include <string>

namespace dalk::symbol {

// The same COM object (compared through IUnknown); two nulls are the same.
bool SameObject(IUnknown* a, IUnknown* b);

template <class T>
ComPtr<T> Query(IUnknown* from) {
    ComPtr<T> out;
    if (from) from->QueryInterface(uuidof<T>(), out.AsVoid());
    return out;
}
template <class T, class U>
ComPtr<T> Query(const ComPtr<U>& from) { return Query<T>(from.Get()); }

inline bool Answers(IUnknown* from, REFIID iid) {
    if (!from) return false;
    ComPtr<IUnknown> probe;
    return SUCCEEDED(from->QueryInterface(iid, probe.AsVoid())) && probe;
}

inline std::wstring Text(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }
// A new BSTR of the text into out (E_POINTER for a null out, E_OUTOFMEMORY).
HRESULT ReturnText(const std::wstring& text, BSTR* out);
// Hands out an interface of object (null object: S_OK and null).
template <class T>
HRESULT ReturnQuery(IUnknown* object, T** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!object) return S_OK;
    return object->QueryInterface(uuidof<T>(), reinterpret_cast<void**>(out));
}

bool ContainsUrl(const std::wstring& text);  // "http://" or "https://", any case
bool EqualNoCase(const std::wstring& a, const std::wstring& b);

// The class of the factory that made the workspace (GUID_NULL when it cannot be told).
CLSID WorkspaceFactoryClass(IWorkspace* workspace);
// The workspace-kind code of the factory class; tables also know the text-file factory (10).
LONG WorkspaceKindOf(IWorkspace* workspace, bool tableCodes);

// Band `band` (0-based) of a raster, raster dataset or band as a single-band raster.
HRESULT NthBandAsRaster(IUnknown* source, LONG band, ComPtr<IUnknown>& raster);
// The band collection of a raster, raster dataset or raster-like object.
ComPtr<IRasterBandCollection> BandsOf(IUnknown* object);
// The dataset (IDataset) behind a dataset, raster, band or raster dataset.
ComPtr<IDataset> DatasetOf(IUnknown* object);
// The raster of a raster, a raster dataset (its default raster) or a band.
ComPtr<IRaster> RasterOf(IUnknown* object);

// Runs a COM method's body so that no exception leaves it (allocation failures become
// E_OUTOFMEMORY, anything else E_FAIL).
template <class Fn>
HRESULT Guarded(Fn&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace dalk::symbol
