/*
 * Answers questions about host objects by trying one interface after another and falling back to a
 * related object when the first is not supported. Most helpers report failure as an empty pointer,
 * a null class id or 0 instead of an error code, so callers test the result. The workspace code
 * builds on the factory class lookup, and the single-band raster builds on the band lookup.
 */
#include "engine/symbol_host.h"

#include "platform/tolvek/create_instance.h"

#include <algorithm>
#include <cwctype>

namespace dalk::symbol {

bool SameObject(IUnknown* a, IUnknown* b) {
    if (!a || !b) return a == b;
    // COM guarantees one fixed pointer per object only for IUnknown; two other interface pointers
    // of the same object may differ, so comparing a and b directly is not enough.
    ComPtr<IUnknown> ua = Query<IUnknown>(a);
    ComPtr<IUnknown> ub = Query<IUnknown>(b);
    return ua.Get() == ub.Get();
}

// Passing the length keeps embedded nulls, and empty text becomes a zero-length BSTR, not a null
// one. The caller frees the result.
HRESULT ReturnText(const std::wstring& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

static std::wstring Lower(std::wstring text) {
    std::transform(text.begin(), text.end(), text.begin(), [](wchar_t c) { return static_cast<wchar_t>(std::towlower(c)); });
    return text;
}

bool ContainsUrl(const std::wstring& text) {
    std::wstring lower = Lower(text);
    return lower.find(L"http://") != std::wstring::npos || lower.find(L"https://") != std::wstring::npos;
}

// Lowering works character by character and keeps the length, so texts of different sizes can be
// ruled out before any copy is made.
bool EqualNoCase(const std::wstring& a, const std::wstring& b) { return a.size() == b.size() && Lower(a) == Lower(b); }

// Walks from workspace to name to factory to class id; a step that yields no object ends the walk
// with the null class id.
CLSID WorkspaceFactoryClass(IWorkspace* workspace) {
    CLSID clsid{};
    if (!workspace) return clsid;
    ComPtr<IName> name;
    if (FAILED(workspace->get_WorkspaceName(&name)) || !name) return clsid;
    ComPtr<IWorkspaceFactory> factory;
    if (FAILED(name->get_WorkspaceFactory(&factory)) || !factory) return clsid;
    ComPtr<IWorkspaceFactoryClass> factoryClass = Query<IWorkspaceFactoryClass>(factory);
    if (factoryClass) factoryClass->GetClassID(&clsid, nullptr);
    return clsid;
}

LONG WorkspaceKindOf(IWorkspace* workspace, bool tableCodes) {
    struct Code { CLSID clsid; LONG code; };
    static constexpr Code kCodes[] = {
        {ParseGuid("{1D887452-D9F2-11D1-AA81-00C04FA33A15}"), 2},
        {ParseGuid("{A06ADB96-D95C-11D1-AA81-00C04FA33A15}"), 3},
        {ParseGuid("{DD48C96A-D92A-11D1-AA81-00C04FA33A15}"), 4},
        {ParseGuid("{71FE75F0-EA0C-4406-873E-B7D53748AE7E}"), 5},
        {ParseGuid("{D9B4FA40-D6D9-11D1-AA81-00C04FA33A15}"), 8},
        {ParseGuid("{7F2BC55C-B902-43D0-A566-AA47EA9FDA2C}"), 9},
    };
    static constexpr CLSID kTextFiles = ParseGuid("{DEB394DD-6F72-4C2C-AB4D-4C4E04CBBF9F}");
    // When the class cannot be told this is the null id, which is in no row, so the result is 0.
    CLSID clsid = WorkspaceFactoryClass(workspace);
    for (const Code& code : kCodes)
        if (code.clsid == clsid) return code.code;
    // Without tableCodes a text-file workspace gets 0 like any unknown one.
    if (tableCodes && clsid == kTextFiles) return 10;
    return 0;
}

ComPtr<IRasterBandCollection> BandsOf(IUnknown* object) {
    if (ComPtr<IRasterBandCollection> bands = Query<IRasterBandCollection>(object)) return bands;
    if (ComPtr<IRasterDataset> dataset = Query<IRasterDataset>(object)) {
        ComPtr<IRaster> raster;
        // A dataset has its bands read through a newly made default raster; the returned interface
        // keeps that raster alive.
        if (SUCCEEDED(dataset->CreateDefaultRaster(&raster)) && raster) return Query<IRasterBandCollection>(raster);
    }
    return {};
}

// The output is emptied first, so it stays null on every failure path. The band is appended to a
// newly created raster, and the source's own band collection is only read.
HRESULT NthBandAsRaster(IUnknown* source, LONG band, ComPtr<IUnknown>& raster) {
    raster.Reset();
    ComPtr<IRasterBandCollection> bands = BandsOf(source);
    if (!bands) return E_FAIL;
    ComPtr<IRasterBand> item;
    // A call that succeeds but delivers no band is turned into E_FAIL, so S_OK means a usable
    // raster.
    if (HRESULT hr = bands->Item(band, &item); FAILED(hr) || !item) return FAILED(hr) ? hr : E_FAIL;
    ComPtr<IRasterBandCollection> single;
    if (HRESULT hr = YbCreateInstance(host::CLSID_Raster, single.GetAddressOf()); FAILED(hr)) return hr;
    if (HRESULT hr = single->AppendBand(item.Get()); FAILED(hr)) return hr;
    raster = Query<IUnknown>(single);
    return raster ? S_OK : E_FAIL;
}

ComPtr<IRaster> RasterOf(IUnknown* object) {
    if (ComPtr<IRaster> raster = Query<IRaster>(object)) return raster;
    ComPtr<IRasterDataset> dataset = Query<IRasterDataset>(object);
    if (!dataset) {
        // A band leads to its dataset and so to the default raster of that whole dataset, not to a
        // raster of the one band; NthBandAsRaster gives the latter.
        if (ComPtr<IRasterBand> band = Query<IRasterBand>(object)) band->get_RasterDataset(&dataset);
    }
    ComPtr<IRaster> raster;
    if (dataset) dataset->CreateDefaultRaster(&raster);
    return raster;
}

// The object's own IDataset comes first. Otherwise a raster or band is traced to its raster
// dataset, and if that fails the final query on a null pointer gives an empty result.
ComPtr<IDataset> DatasetOf(IUnknown* object) {
    if (ComPtr<IDataset> dataset = Query<IDataset>(object)) return dataset;
    ComPtr<IRasterDataset> rasterDataset;
    if (ComPtr<IRaster2> raster = Query<IRaster2>(object)) raster->get_RasterDataset(&rasterDataset);
    else if (ComPtr<IRasterBand> band = Query<IRasterBand>(object)) band->get_RasterDataset(&rasterDataset);
    return Query<IDataset>(rasterDataset);
}

}  // namespace dalk::symbol
