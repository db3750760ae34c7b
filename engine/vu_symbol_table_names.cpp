// The texts that name an entry's dataset: in messages (GetDatasetName), as a full or plain
// path (GetDatasetInfo, GetDatasetInfo2) and for a second object (GetSecondObjectName).
// Band entries without a name of their own are named after their parent: "elevc1" for a
// band grid of a folder, "elev.tif\Band_1)" otherwise.
#include "engine/symbol_host.h"
#include "engine/symbol_names.h"
#include "engine/vu_symbol_table.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/path.h"

namespace dalk {

using symbol::Query;

namespace {

// Reads an optional argument. An empty variant and one that does not convert both give the
// fallback, and the local value is not used after a failed conversion, so a partly written number
// cannot get out.
LONG VariantLong(const VARIANT& value, LONG fallback) {
    LONG out = fallback;
    if (GEOUTIL_IsVariantNothing(value)) return fallback;
    if (!GEOUTIL_GetVariantLong(value, &out)) return fallback;
    return out;
}

// An empty variant and one that does not convert to a Boolean both count as false, so optional
// switches are off unless clearly set.
bool VariantBool(const VARIANT& value) {
    if (GEOUTIL_IsVariantNothing(value)) return false;
    VariantHolder held(value);
    bool out = false;
    return SUCCEEDED(held.ToBool(&out)) && out;
}

// The workspace's path with the text appended; URLs stand for themselves.
HRESULT CatalogPath(IWorkspace* workspace, const std::wstring& text, std::wstring& out) {
    // Tested before the workspace, so an entry named by a URL gets its text even when it has no
    // workspace at all.
    if (symbol::ContainsUrl(text)) {
        out = text;
        return S_OK;
    }
    if (!workspace) return E_FAIL;
    // A workspace in memory has no folder to ask for, so a fixed prefix stands in its place:
    // "roads" becomes "in_memory\roads".
    if (GEOUTIL_IsInMemoryWorkspace(workspace)) {
        out = L"in_memory\\" + text;
        return S_OK;
    }
    std::wstring folder;
    if (HRESULT hr = GEOUTIL_GetWorkspacePathName(workspace, folder); FAILED(hr)) return hr;
    FileSystemPath path(folder.c_str());
    path.AppendFile(text.c_str());
    out = path.GetFullText().str();
    return S_OK;
}

// Names an open dataset, either plainly or as a path through CatalogPath. A null dataset gives
// E_POINTER, which lets callers pass on the result of a failed lookup unchecked. The workspace is
// required even for the plain name.
HRESULT DatasetPath(IDataset* dataset, std::wstring& out, bool fullPath) {
    out.clear();
    if (!dataset) return E_POINTER;
    ComPtr<IWorkspace> workspace;
    dataset->get_Workspace(&workspace);
    if (!workspace) return E_FAIL;
    BString name;
    dataset->get_Name(&name);
    if (!fullPath) {
        out = name.c_str();
        return S_OK;
    }
    return CatalogPath(workspace.Get(), name.c_str(), out);
}

// The band here counts from 1, while callers' band arguments count from 0. The short form needs a
// folder workspace and a base without an extension: "slope" with band 3 gives "slopec3". A base
// with an extension takes the longer form even inside a folder.
std::wstring BandText(const std::wstring& base, LONG band, bool folderGrid) {
    if (folderGrid && FileSystemPath(base.c_str()).GetExtension().IsEmpty()) return base + L"c" + std::to_wstring(band);
    return base + L"\\Band_" + std::to_wstring(band) + L")";
}

}  // namespace

// Builds the text from the best source the entry has. Without object or raster it works from the
// stored name and workspace; otherwise it asks the object itself, then one band, then the whole
// raster, and at last joins the paths of the bands. The text is empty when no source could give
// one, which GetDatasetName relies on.
HRESULT VUSymbolTable::RasterText(LONG index, std::wstring& text, bool fullPath, bool /*shortPath*/,
                                  const VARIANT& bandValue, const VARIANT& listValue, const VARIANT& lengthValue) {
    text.clear();
    // Minus one stands for "no band chosen". Valid bands start at 0, so every later test is simply
    // band >= 0.
    LONG band = VariantLong(bandValue, -1);
    bool list = VariantBool(listValue);
    LONG length = VariantLong(lengthValue, 256);
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    IUnknown* object = entry->object ? entry->object.Get() : entry->raster.Get();
    if (!object) {
        if (!entry->workspace) return E_FAIL;
        bool folder = GEOUTIL_GetWorkspaceType(entry->workspace.Get()) == 0;
        // A nameless entry is one band of its linked parent. Its useCount then acts as the
        // zero-based band number, so 0 under the parent "elev" gives "elevc1". The band argument
        // is not looked at in this case.
        if (entry->name.empty()) {
            RasterSymbolEntry* parent = RasterAt(LinkedEntryIndex(index, kSymbolRaster));
            if (!parent) return E_FAIL;
            // A URL names the whole parent and takes no band suffix; it also skips the path step,
            // since it is complete already.
            if (symbol::ContainsUrl(parent->name)) {
                text = parent->name;
                return S_OK;
            }
            text = BandText(parent->name, entry->useCount + 1, folder);
        } else if (band >= 0) {
            // For a named entry useCount is the upper limit: with useCount 3, bands 0 to 2 are
            // accepted and 3 gives E_FAIL.
            if (band >= entry->useCount) return E_FAIL;
            text = BandText(entry->name, band + 1, folder);
        } else {
            text = entry->name;
        }
        if (!fullPath) return S_OK;
        std::wstring full;
        if (HRESULT hr = CatalogPath(entry->workspace.Get(), text, full); FAILED(hr)) return hr;
        text = full;
        return S_OK;
    }
    // An object that is itself a dataset settles the matter, and band, list and length have no
    // influence.
    if (ComPtr<IDataset> dataset = Query<IDataset>(object)) return DatasetPath(dataset.Get(), text, fullPath);
    ComPtr<IRasterBandCollection> bands = symbol::BandsOf(symbol::RasterOf(object).Get());
    if (!bands) return E_FAIL;
    LONG count = 0;
    bands->get_Count(&count);
    if (band >= 0) {
        ComPtr<IRasterBand> item;
        if (FAILED(bands->Item(band, &item)) || !item) return E_FAIL;
        return DatasetPath(symbol::DatasetOf(item.Get()).Get(), text, fullPath);
    }
    ComPtr<IDataset> dataset;
    // A single band is named after the band's own dataset, unless a list is asked for. With more
    // bands, or with list set, the dataset behind the raster as a whole is tried first.
    if (count == 1 && !list) {
        ComPtr<IRasterBand> first;
        bands->Item(0, &first);
        dataset = symbol::DatasetOf(first.Get());
    } else {
        dataset = symbol::DatasetOf(symbol::RasterOf(object).Get());
    }
    if (dataset) return DatasetPath(dataset.Get(), text, fullPath);
    // From here on no single dataset describes the raster, so only a caller that accepts a list
    // can get an answer.
    if (!list) return E_FAIL;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IRasterBand> item;
        // A band that cannot be fetched or named is left out, so the list can be shorter than the
        // band count. Only when no band yields a path does the method fail.
        if (FAILED(bands->Item(i, &item)) || !item) continue;
        std::wstring path;
        if (FAILED(DatasetPath(symbol::DatasetOf(item.Get()).Get(), path, true))) continue;
        // The first path is taken whatever its length, so the answer never consists of dots alone.
        if (text.empty()) {
            text = path;
            continue;
        }
        // With length 256 and 200 characters so far, a path of 56 gives 200 - 1 + 56 = 255 and is
        // added, while one of 57 gives 256 and ends the list with dots. The limit steers the
        // joining only: separator and dots can carry the text slightly past it.
        if (static_cast<LONG>(text.size()) - 1 + static_cast<LONG>(path.size()) >= length) {
            text += L"...";
            break;
        }
        text += L";" + path;
    }
    return text.empty() ? E_FAIL : S_OK;
}

// Sends rasters to RasterText and handles the other kinds here. The casts below depend on the kind
// being the entry's real one, so callers pass the kind that FindSymbol reported and not the one
// they were asked for, which may be 0.
HRESULT VUSymbolTable::DatasetText(LONG index, LONG kind, std::wstring& text, bool fullPath, bool shortPath,
                                   const VARIANT& band, const VARIANT& list, const VARIANT& length) {
    if (kind == kSymbolRaster) return RasterText(index, text, fullPath, shortPath, band, list, length);
    SymbolEntry* entry = At(index, kind);
    if (!entry) return E_FAIL;
    IUnknown* object = entry->object.Get();
    if (!object && kind == kSymbolFeature) object = static_cast<FeatureSymbolEntry*>(entry)->featureClass.Get();
    if (!object && kind == kSymbolTable) object = static_cast<TableSymbolEntry*>(entry)->table.Get();
    if (!object) {
        // With neither an object nor a name there is nothing to build a text from; unlike raster
        // bands, these entries do not borrow a parent's name.
        if (entry->name.empty()) return E_FAIL;
        if (!fullPath) {
            text = entry->name;
            return S_OK;
        }
        return CatalogPath(entry->workspace.Get(), entry->name, text);
    }
    ComPtr<IDataset> dataset = symbol::DatasetOf(object);
    if (!dataset) return E_FAIL;
    return DatasetPath(dataset.Get(), text, fullPath);
}

// Tries the dataset of the chosen band first, then that of the second object itself. An empty name
// counts as no answer, so a band without a usable name also leads on to the object.
HRESULT VUSymbolTable::GetSecondObjectName(LONG index, LONG kind, BSTR* name, VARIANT band) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!name) return E_POINTER;
        *name = nullptr;
        if (index < 0) return E_FAIL;
        ComPtr<IUnknown> object;
        if (HRESULT hr = GetSecondObjectAt(index, kind, &object); FAILED(hr)) return hr;
        if (!object) return E_FAIL;
        std::wstring text;
        if (!GEOUTIL_IsVariantNothing(band)) {
            LONG bandIndex = VariantLong(band, -1);
            ComPtr<IRasterBandCollection> bands = symbol::BandsOf(symbol::RasterOf(object.Get()).Get());
            LONG count = 0;
            if (bands) bands->get_Count(&count);
            ComPtr<IRasterBand> item;
            // The range is checked before the call, so a band outside it leaves the item empty and
            // the object's own name is used instead of an error.
            if (bands && bandIndex >= 0 && bandIndex < count) bands->Item(bandIndex, &item);
            if (ComPtr<IDataset> dataset = symbol::DatasetOf(item.Get())) {
                BString text1;
                dataset->get_Name(&text1);
                text = text1.c_str();
            }
        }
        if (text.empty()) {
            if (ComPtr<IDataset> dataset = symbol::DatasetOf(object.Get())) {
                BString text1;
                dataset->get_Name(&text1);
                text = text1.c_str();
            }
        }
        if (text.empty()) return E_FAIL;
        return symbol::ReturnText(text, name);
    });
}

// Picks the object that stands for the entry, the second object first, and asks it for its path.
// Only when that is not a dataset does it fall back on the texts built from the entry, which look
// at the entry's own objects and not at the second one.
HRESULT VUSymbolTable::GetDatasetName(BSTR name, LONG kind, BSTR* text, VARIANT band, VARIANT list, VARIANT length) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!text) return E_POINTER;
        *text = nullptr;
        LONG foundKind = 0, index = -1;
        SymbolEntry* entry = nullptr;
        if (HRESULT hr = FindSymbol(symbol::Text(name), kind, &foundKind, &index, &entry); FAILED(hr)) return hr;
        IUnknown* object = entry->secondObject ? entry->secondObject.Get() : entry->object.Get();
        // The found kind decides the cast, since the requested kind can be 0 and would not tell
        // which entry type this is.
        if (!object) {
            if (foundKind == kSymbolRaster) object = static_cast<RasterSymbolEntry*>(entry)->raster.Get();
            if (foundKind == kSymbolFeature) object = static_cast<FeatureSymbolEntry*>(entry)->featureClass.Get();
            if (foundKind == kSymbolTable) object = static_cast<TableSymbolEntry*>(entry)->table.Get();
        }
        std::wstring answer;
        HRESULT hr = S_OK;
        // Nothing is open yet, so the path comes from the stored workspace and name.
        if (!object) {
            hr = DatasetText(index, foundKind, answer, true, false, band, list, length);
        } else if (ComPtr<IDataset> dataset = Query<IDataset>(object)) {
            hr = DatasetPath(dataset.Get(), answer, true);
        } else if (foundKind == kSymbolRaster) {
            // An empty holder switches the list off: a message gets one plain name, not a row of
            // paths.
            VariantHolder noList;
            hr = RasterText(index, answer, false, false, band, noList, length);
            // A raster that was computed and not stored may have no dataset name. The message
            // still needs a word for it, so the failure is replaced by a general term.
            if (answer.empty()) {
                answer = L"raster";
                hr = S_OK;
            }
        } else {
            VariantHolder noList;
            hr = DatasetText(index, foundKind, answer, true, false, band, noList, length);
        }
        if (FAILED(hr)) return hr;
        return symbol::ReturnText(answer, text);
    });
}

// Looks up the entry and returns its full path. The entry pointer is not requested, because
// DatasetText fetches the entry again from kind and position.
HRESULT VUSymbolTable::GetDatasetInfo(BSTR name, LONG kind, BSTR* text, VARIANT shortPath, VARIANT band, VARIANT list,
                                      VARIANT length) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!text) return E_POINTER;
        *text = nullptr;
        LONG foundKind = 0, index = -1;
        if (HRESULT hr = FindSymbol(symbol::Text(name), kind, &foundKind, &index, nullptr); FAILED(hr)) return hr;
        std::wstring answer;
        if (HRESULT hr = DatasetText(index, foundKind, answer, true, VariantBool(shortPath), band, list, length); FAILED(hr))
            return hr;
        return symbol::ReturnText(answer, text);
    });
}

// The same path through DatasetText as GetDatasetInfo, but with fullPath off, so a stored name or
// a dataset's name is returned without its folder.
HRESULT VUSymbolTable::GetDatasetInfo2(BSTR name, LONG kind, BSTR* text, VARIANT band, VARIANT list, VARIANT length) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!text) return E_POINTER;
        *text = nullptr;
        LONG foundKind = 0, index = -1;
        if (HRESULT hr = FindSymbol(symbol::Text(name), kind, &foundKind, &index, nullptr); FAILED(hr)) return hr;
        std::wstring answer;
        if (HRESULT hr = DatasetText(index, foundKind, answer, false, false, band, list, length); FAILED(hr)) return hr;
        return symbol::ReturnText(answer, text);
    });
}

}  // namespace dalk
