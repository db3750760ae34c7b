// Questions about the dataset behind a raster entry: whether the grid I/O library opens it
// itself (and by which path), its value item, band statistics, cell and block sizes, value
// bits, band count, value table, the stack command over band grids, and opening by name.
#include "engine/symbol_host.h"
#include "engine/symbol_names.h"
#include "engine/vu_symbol_table.h"
#include "platform/host/pixel_filter.h"
#include "platform/host/table/table.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/path.h"

#include <cmath>
#include <cwchar>

namespace dalk {

using symbol::Query;

namespace {

// The band number counts from 1, so callers pass useCount + 1: base "dem" with useCount 2 gives
// "demc3".
std::wstring BandGridName(const std::wstring& base, LONG band) {
    return base + L"c" + std::to_wstring(band);  // "%sc%d": the band grids of a stack
}

// The folder and the file name are put together by FileSystemPath, so callers need not care about
// the separator between them.
std::wstring Join(const std::wstring& folder, const std::wstring& file) {
    FileSystemPath path(folder.c_str());
    path.AppendFile(file.c_str());
    return path.GetFullText().str();
}

// The name of the field; empty when there is none.
std::wstring FieldName(IUnknown* fieldObject) {
    ComPtr<IField> field = Query<IField>(fieldObject);
    if (!field) return {};
    BString name;
    field->get_Name(&name);
    return name.c_str();
}

}  // namespace

// The dataset part of the path comes from `object`, the item part from the value field of the
// entry at `index`. The two may belong to different entries: for a band entry GetLegacyPath passes
// the parent's dataset together with the band's own index.
HRESULT VUSymbolTable::GridPath(LONG index, IUnknown* object, BSTR* path) {
    if (!object || !path) return E_POINTER;
    *path = nullptr;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    ComPtr<IDataset> dataset = symbol::DatasetOf(object);
    if (!dataset) return E_FAIL;
    std::wstring text;
    if (HRESULT hr = GEOUTIL_GetDatasetFullPathShort(dataset.Get(), text); FAILED(hr)) return hr;
    if (ComPtr<IField> field = Query<IField>(entry->valueField)) {
        // Stays -1 when the type cannot be read; such a field then counts as non-string and its
        // name is still appended.
        LONG type = -1;
        field->get_Type(&type);
        std::wstring name = FieldName(field.Get());
        // A qualified name ("table:field") names an item of another table.
        bool qualified = name.find(L':') != std::wstring::npos;
        // A numeric field COUNT on a grid at folder\dem gives folder\dem.COUNT. A string field, a
        // nameless one or a qualified one leaves the plain grid path.
        if (type != dalkFieldTypeString && !name.empty() && !qualified) text += L"." + name;
    }
    return symbol::ReturnText(text, path);
}

// S_OK with `native` false is the ordinary answer "read it through the host"; failures are kept
// for bad positions and datasets that cannot be examined. A null `path` asks only the yes/no
// question. Three cases follow: a workspace with an opened dataset, a workspace with only a name,
// and no workspace at all.
HRESULT VUSymbolTable::GetLegacyPath(LONG index, IUnknown* environment, BSTR* path, VARIANT_BOOL* native) {
    return symbol::Guarded([&]() -> HRESULT {
        if (index < 0) return E_FAIL;
        if (!native) return E_POINTER;
        *native = VARIANT_FALSE;
        if (path) *path = nullptr;
        RasterSymbolEntry* entry = RasterAt(index);
        if (!entry) return E_FAIL;
        // A band entry is judged by its parent's dataset, workspace and name; an entry without a
        // link is its own source.
        LONG linked = LinkedEntryIndex(index, kSymbolRaster);
        RasterSymbolEntry* source = linked >= 0 ? RasterAt(linked) : entry;
        // A raster read through a pixel filter is read through the host: the grid I/O
        // library would see the stored cells, not the filtered ones.
        for (const RasterSymbolEntry* holder : {entry, source}) {
            // Both the entry and its source are looked at, since a filter on either one changes
            // the cells that are read. The outputs already say "not native", so returning here is
            // enough.
            ComPtr<IRasterPixelFilter> filtered = Query<IRasterPixelFilter>(holder->raster);
            ComPtr<IPixelFilter> filter;
            if (filtered && filtered->get_PixelFilter(&filter) == S_OK && filter) return S_OK;
        }
        ComPtr<IGeoDataset> geoDataset = Query<IGeoDataset>(source->object);
        if (source->workspace && geoDataset) {
            if (!GEOUTIL_IsDalkGrids(geoDataset.Get())) return S_OK;
            *native = VARIANT_TRUE;
            if (!path) return S_OK;
            ComPtr<IRasterDataset> band = Query<IRasterDataset>(source->object);
            if (!band) return E_POINTER;
            // Passes the position of the entry itself, not of the source, so that the item
            // appended is the one this entry selects.
            return GridPath(index, band.Get(), path);
        }
        if (source->workspace) {
            if (GEOUTIL_GetWorkspaceType(source->workspace.Get()) != 0) return S_OK;
            std::wstring base;
            if (HRESULT hr = GEOUTIL_GetWorkspacePathName(source->workspace.Get(), base); FAILED(hr)) return hr;
            std::wstring file;
            bool bandEntry = linked >= 0;
            if (source->name.empty()) {
                if (!bandEntry) {
                    // A nameless output: a fresh grid name in the folder.
                    for (LONG n = 0;; ++n) {
                        // Takes the first number whose path does not exist yet: with raster0 and
                        // raster1 in the folder the name becomes raster2.
                        file = L"raster" + std::to_wstring(n);
                        if (!FileSystemPath(Join(base, file).c_str()).Exists()) break;
                    }
                } else {
                    file = BandGridName(source->name, entry->useCount + 1);
                }
            } else {
                // A grid is a folder with a bare name, so a URL or a name such as "dem.tif" stays
                // with the host.
                if (symbol::ContainsUrl(source->name) || !FileSystemPath(source->name.c_str()).GetExtension().IsEmpty())
                    return S_OK;
                // For a parent named "dem", the band entry with useCount 0 is the grid "demc1"; an
                // entry without a parent uses its name unchanged.
                file = bandEntry ? BandGridName(source->name, entry->useCount + 1) : source->name;
            }
            *native = VARIANT_TRUE;
            // Leaving here keeps a yes/no question free of side effects: the entry is renamed only
            // when a path is really handed out.
            if (!path) return S_OK;
            std::wstring full = Join(base, file);
            if (HRESULT hr = symbol::ReturnText(full, path); FAILED(hr)) return hr;
            // Keeps the last part of the path as the entry's name. A nameless output that was
            // given raster2 is found by that name on the next call, instead of searching for a
            // free number again.
            entry->name = FileSystemPath(full.c_str()).GetFile().str();
            return S_OK;
        }
        // Registered from a raster object: only a simple native grid qualifies.
        ComPtr<IGeoDataset> fromRaster = Query<IGeoDataset>(source->raster);
        // The raster is preferred to the object; the object serves only when the entry has no
        // usable raster.
        ComPtr<IGeoDataset> dataset = fromRaster ? fromRaster : geoDataset;
        if (!dataset) return E_FAIL;
        LONG bandCount = 0;
        if (ComPtr<IRasterBandCollection> bands = symbol::BandsOf(dataset.Get())) bands->get_Count(&bandCount);
        // The count is still 0 when there is no band collection, so this covers both a missing
        // collection and an empty one.
        if (bandCount < 1) return E_FAIL;
        // A raster is a simple grid when its raster dataset is one.
        ComPtr<IUnknown> grid = Query<IUnknown>(dataset);
        // When the raster cannot name its raster dataset, `grid` remains the raster object itself
        // and the grid test below decides on that.
        if (ComPtr<IRaster2> raster = Query<IRaster2>(dataset)) {
            ComPtr<IRasterDataset> whole;
            if (SUCCEEDED(raster->get_RasterDataset(&whole)) && whole) grid = Query<IUnknown>(whole);
        }
        if (!GEOUTIL_IsDalkGrids(grid.Get())) return S_OK;
        // The environment is optional. Without one, neither the spatial reference nor the cell
        // shape keeps a grid from being native.
        if (ComPtr<IRasterAnalysisEnvironment> env = Query<IRasterAnalysisEnvironment>(environment)) {
            ComPtr<ISpatialReference> wanted, own;
            env->get_OutSpatialReference(&wanted);
            dataset->get_SpatialReference(&own);
            // Only two known and different spatial references rule the grid out; if either is
            // missing, they are taken as compatible.
            if (wanted && own && !GEOUTIL_IsSameSpatialReference(wanted.Get(), own.Get())) return S_OK;
            if (ComPtr<IRasterProps> props = Query<IRasterProps>(symbol::RasterOf(dataset.Get()))) {
                ComPtr<IPnt> cell;
                double x = 0, y = 0;
                // The tolerance is relative: at a cell width of 30 it is 3e-8, so 30 by
                // 30.00000001 counts as square and 30 by 30.1 does not. If the size cannot be
                // read, the test is passed over.
                if (SUCCEEDED(props->get_MeanCellSize(&cell)) && cell && SUCCEEDED(cell->get_X(&x)) &&
                    SUCCEEDED(cell->get_Y(&y)) &&
                    std::fabs(x - y) > 1e-9 * std::fabs(x))
                    return S_OK;  // non-square cells
            }
        }
        *native = VARIANT_TRUE;
        if (!path) return S_OK;
        return GridPath(index, grid.Get(), path);
    });
}

HRESULT VUSymbolTable::GetValueItemName(LONG index, BSTR* symbolName, BSTR* itemName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!symbolName || !itemName) return E_POINTER;
        *symbolName = *itemName = nullptr;
        RasterSymbolEntry* entry = RasterAt(index);
        if (!entry) return E_FAIL;
        // An entry without a value field stands for the cell values themselves, whose item is
        // VALUE.
        std::wstring item = entry->valueField ? FieldName(entry->valueField.Get()) : L"VALUE";
        if (HRESULT hr = symbol::ReturnText(item, itemName); FAILED(hr)) return hr;
        return GetSymbolName(index, kSymbolRaster, symbolName);
    });
}

// `band` is a zero-based position in the band collection. `c` receives the mean and `d` the
// standard deviation; either may be null, while minimum and maximum are required.
HRESULT VUSymbolTable::GetBandStatistics(LONG index, LONG band, double* minimum, double* maximum, double* c,
                                         double* d) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!minimum || !maximum) return E_POINTER;
        RasterSymbolEntry* entry = RasterAt(index);
        if (!entry) return E_FAIL;
        // The object comes first here and the raster second, the reverse of GetCellSize.
        IUnknown* object = entry->object ? entry->object.Get() : entry->raster.Get();
        if (!object) return E_FAIL;
        ComPtr<IRasterBandCollection> bands = symbol::BandsOf(symbol::RasterOf(object).Get());
        ComPtr<IRasterBand> item;
        if (!bands || FAILED(bands->Item(band, &item)) || !item) return E_FAIL;
        ComPtr<IRasterStatistics> stats;
        // Statistics the band already has are used as they are. Computing them means reading the
        // band's cells, so it is done only when there are none, and they are then asked for a
        // second time.
        if (FAILED(item->get_Statistics(&stats)) || !stats) {
            if (FAILED(item->ComputeStatsAndHist()) || FAILED(item->get_Statistics(&stats)) || !stats) return E_FAIL;
        }
        stats->get_Minimum(minimum);
        stats->get_Maximum(maximum);
        if (c) stats->get_Mean(c);
        if (d) stats->get_StandardDeviation(d);
        return S_OK;
    });
}

// `c` is the mean and `d` the standard deviation, as in GetBandStatistics. The values go into a
// new statistics object that replaces the band's through IRasterBandEdit; a band without that
// interface fails.
HRESULT VUSymbolTable::PutBandStatistics(LONG index, LONG band, double minimum, double maximum, double c, double d) {
    return symbol::Guarded([&]() -> HRESULT {
        RasterSymbolEntry* entry = RasterAt(index);
        if (!entry) return E_FAIL;
        IUnknown* object = entry->object ? entry->object.Get() : entry->raster.Get();
        if (!object) return E_FAIL;
        // When the entry's object is itself a band, it is used directly and `band` has no effect.
        ComPtr<IRasterBand> item = Query<IRasterBand>(object);
        if (!item) {
            ComPtr<IRasterBandCollection> bands = symbol::BandsOf(symbol::RasterOf(object).Get());
            if (bands) bands->Item(band, &item);
        }
        if (!item) return E_FAIL;
        ComPtr<IRasterStatistics> stats = host::CreateRasterStatistics();
        if (!stats) return E_OUTOFMEMORY;
        // An empty variant: the new statistics name no ignored values.
        VariantHolder none;
        stats->put_IgnoredValues(none);
        stats->put_Maximum(maximum);
        stats->put_Minimum(minimum);
        stats->put_Mean(c);
        stats->put_StandardDeviation(d);
        ComPtr<IRasterBandEdit> edit = Query<IRasterBandEdit>(item);
        if (!edit) return E_FAIL;
        return edit->AlterStatistics(stats.Get());
    });
}

HRESULT VUSymbolTable::GetCellSize(LONG index, double* x, double* y) {
    if (!x || !y) return E_POINTER;
    *x = *y = 0;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    IUnknown* object = entry->raster ? entry->raster.Get() : entry->object.Get();
    if (!object) return E_FAIL;
    ComPtr<IRasterProps> props = Query<IRasterProps>(symbol::RasterOf(object));
    ComPtr<IPnt> cell;
    double cx = 0, cy = 0;
    if (!props || FAILED(props->get_MeanCellSize(&cell)) || !cell || FAILED(cell->get_X(&cx)) ||
        FAILED(cell->get_Y(&cy)))
        return E_FAIL;
    // The geometric mean keeps the cell's area: 30 by 30 gives 30, and 40 by 10 gives 20.
    double size = std::sqrt(cx * cy);  // one size for both axes
    // Written as a negation so that NaN, the root of a negative product, fails as well as zero
    // does.
    if (!(size > 0)) return E_FAIL;
    *x = *y = size;
    return S_OK;
}

// Chooses in this order: a fixed 128 by 128 when raster blocks are off, the size of the cached
// pixel block, then the dataset's own block size. `width` may be null, `height` may not.
HRESULT VUSymbolTable::GetBlockSize(LONG index, LONG* width, LONG* height) {
    if (!height) return E_POINTER;
    if (width) *width = 0;
    *height = 0;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    if (entry->useRasterBlocks == 0) {
        if (width) *width = 128;
        *height = 128;
        // Not only a query: with raster blocks off, asking for the block size also resets the
        // entry's stored size pair.
        entry->sizePair[0] = entry->sizePair[1] = 0;
        return S_OK;
    }
    if (ComPtr<IPixelBlock> block = Query<IPixelBlock>(entry->cachedPixelBlock)) {
        block->get_Height(height);
        if (width) block->get_Width(width);
        return S_OK;
    }
    return GetDatasetBlockSize(index, width, height);
}

// Looks for the storage information in the entry's object, then in the parent's object, then in
// the dataset of the raster's first band. With none of them it still succeeds, using default
// sizes.
HRESULT VUSymbolTable::GetDatasetBlockSize(LONG index, LONG* width, LONG* height) {
    if (!height) return E_POINTER;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    ComPtr<IRasterStorage> storage = Query<IRasterStorage>(entry->object);
    if (!storage) {
        // An entry without a parent has no valid linked position, so RasterAt gives null and the
        // search moves on.
        if (RasterSymbolEntry* parent = RasterAt(LinkedEntryIndex(index, kSymbolRaster)))
            storage = Query<IRasterStorage>(parent->object);
    }
    if (!storage && entry->raster) {
        ComPtr<IRasterBand> first;
        if (ComPtr<IRasterBandCollection> bands = Query<IRasterBandCollection>(entry->raster)) bands->Item(0, &first);
        ComPtr<IRasterDataset> dataset;
        if (first) first->get_RasterDataset(&dataset);
        storage = Query<IRasterStorage>(dataset);
    }
    LONG h = 0, w = 0;
    if (storage) {
        storage->get_BlockHeight(&h);
        storage->get_BlockWidth(&w);
    }
    // A null `width` also changes the fallback height. For storage in blocks 512 wide and 1 high,
    // the answer is 16 here, but 512 by 64 when the width is asked for too.
    if (!width) {
        *height = (!storage || h < 2) ? 16 : h;
        return S_OK;
    }
    if (!storage) {
        *width = 128;
        *height = 64;
        return S_OK;
    }
    *height = h < 2 ? 64 : h;
    *width = w < 2 ? 128 : w;
    return S_OK;
}

// 32 is the answer whenever nothing narrower is established, and it is set before the entry is
// looked up, so it is also what `bits` holds on failure.
HRESULT VUSymbolTable::GetValueBits(LONG index, LONG* bits) {
    if (!bits) return E_POINTER;
    *bits = 32;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    // A width recorded on the entry wins over the statistics and saves computing them; values
    // below 1 mean that none is recorded.
    if (entry->storedValueBits >= 1) {
        *bits = entry->storedValueBits;
        return S_OK;
    }
    // The band statistics describe the cell values, so they say nothing about another item's
    // range; any field but VALUE keeps 32 bits.
    if (entry->valueField) {
        std::wstring name = FieldName(entry->valueField.Get());
        if (name.empty() || !symbol::EqualNoCase(name, L"VALUE")) return S_OK;
    }
    double minimum = 0, maximum = 0;
    // Position 0: only the first band decides the width. This may trigger a full computation of
    // its statistics.
    if (HRESULT hr = GetBandStatistics(index, 0, &minimum, &maximum, nullptr, nullptr); FAILED(hr)) return hr;
    // A range of 0 to 254 gives 8 bits; 0 to 255 or -5 to 10 keeps 32.
    if (minimum >= 0 && maximum <= 1) *bits = 1;
    else if (minimum >= 0 && maximum <= 254) *bits = 8;
    return S_OK;
}

// Returns the band count. A non-zero `refresh` asks for the parent's count when the entry has a
// parent; otherwise the entry's own count stands.
HRESULT VUSymbolTable::GetFlags(LONG index, SHORT refresh, LONG* bandCount) {
    if (!bandCount) return E_POINTER;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    *bandCount = entry->bandCount;
    if (refresh) {
        if (RasterSymbolEntry* parent = RasterAt(LinkedEntryIndex(index, kSymbolRaster))) *bandCount = parent->bandCount;
    }
    return S_OK;
}

HRESULT VUSymbolTable::PutFlags(LONG index, LONG bandCount) {
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    // Changes this entry alone: for a band entry, GetFlags with `refresh` set goes on returning
    // the parent's count.
    entry->bandCount = bandCount;
    return S_OK;
}

HRESULT VUSymbolTable::GetRasterTable(LONG index, IUnknown** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    ComPtr<IGeoDataset> dataset;
    if (FAILED(GetGeoDatasetEx(index, 0, &dataset)) || !dataset) return E_FAIL;
    ComPtr<ITable> found;
    HRESULT hr = GEOUTIL_GetRasterTableAndWorkspace(dataset.Get(), &found, nullptr);
    // The caller owns the reference it receives. `table` stays null when no table was found,
    // whatever the result code, so it has to be checked as well.
    if (found) *table = Query<IUnknown>(found).Detach();
    return hr;
}

// Gives the dataset behind a name, opening it when needed, and, on opening the last band grid of a
// stack, also the command that joins the band grids. `command` stays null in the other cases, so
// callers must expect success without a command.
HRESULT VUSymbolTable::MakeStackCommand(BSTR name, IUnknown** dataset, BSTR* command) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!dataset) return E_POINTER;
        *dataset = nullptr;
        if (command) *command = nullptr;
        LONG index = FindOfKind(symbol::Text(name), kSymbolRaster);
        RasterSymbolEntry* entry = RasterAt(index);
        if (!entry) return E_FAIL;
        // An entry that is already open returns its first band and never a command; the command
        // can only come from the call that opens the dataset.
        if (Query<IRasterDataset>(entry->object)) {
            ComPtr<IRasterBand> band = Query<IRasterBand>(entry->object);
            if (!band) {
                if (ComPtr<IRasterBandCollection> bands = symbol::BandsOf(entry->object.Get())) bands->Item(0, &band);
            }
            if (band) return band->QueryInterface(uuidof<IRasterBand>(), reinterpret_cast<void**>(dataset));
        }
        ComPtr<IRasterWorkspace> workspace = Query<IRasterWorkspace>(entry->workspace);
        if (!workspace) return E_FAIL;
        ComPtr<IRasterDataset> opened;
        if (HRESULT hr = workspace->OpenRasterDataset(BString(entry->name), &opened); FAILED(hr)) return hr;
        // The entry keeps one reference and the caller gets another, so later calls find the
        // dataset open and take the branch above.
        entry->object = Query<IUnknown>(opened);
        *dataset = Query<IUnknown>(opened).Detach();
        if (!command) return S_OK;
        BString format;
        opened->get_Format(&format);
        // Only band entries, which have a link id of 1 or more, and only those in GRID format, are
        // parts of a stack.
        if (!symbol::EqualNoCase(format.c_str(), L"GRID") || entry->linkedId < 1) return S_OK;
        LONG parentIndex = LinkedEntryIndex(index, kSymbolRaster);
        RasterSymbolEntry* parent = RasterAt(parentIndex);
        // With a parent of 3 bands, useCount 0 and 1 return here (3 > 1, 3 > 2), and useCount 2
        // goes on to build the command.
        if (!parent || parent->bandCount > entry->useCount + 1) return S_OK;  // not the last band yet
        std::wstring folder;
        GEOUTIL_GetWorkspacePathName(parent->workspace.Get(), folder);
        String shortFolder;
        // Spaces separate the parts of the command, so the folder is written in its short form.
        YbConvertLong2ShortNames(folder.c_str(), shortFolder);
        std::wstring text = L"MakeStack " + Join(shortFolder.str(), parent->name) + L" LIST ";
        // Entries with the same link id are the bands of one stack, listed in table order. For a
        // parent "stk" with two bands the text is: MakeStack folder\stk LIST folder\stkc1
        // folder\stkc2, with a space after each grid.
        for (size_t i = static_cast<size_t>(parentIndex); i < m_rasters.size(); ++i) {
            if (m_rasters[i]->linkedId != entry->linkedId) continue;
            text += Join(shortFolder.str(), m_rasters[i]->name) + L" ";
        }
        return symbol::ReturnText(text, command);
    });
}

// Returns the whole raster dataset, where MakeStackCommand may return a band. An entry that
// already holds one is not opened again.
HRESULT VUSymbolTable::OpenDatasetByName(BSTR name, IUnknown** dataset) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!dataset) return E_POINTER;
        *dataset = nullptr;
        RasterSymbolEntry* entry = RasterAt(FindOfKind(symbol::Text(name), kSymbolRaster));
        if (!entry) return E_FAIL;
        if (Query<IRasterDataset>(entry->object))
            return entry->object->QueryInterface(uuidof<IRasterDataset>(), reinterpret_cast<void**>(dataset));
        ComPtr<IRasterWorkspace> workspace = Query<IRasterWorkspace>(entry->workspace);
        if (!workspace) return E_FAIL;
        ComPtr<IRasterDataset> opened;
        if (HRESULT hr = workspace->OpenRasterDataset(BString(entry->name), &opened); FAILED(hr)) return hr;
        if (!opened) return E_FAIL;
        if (entry->linkedId == 0) {
            // A parent of band entries: its bands' statistics before they are read one by one.
            if (ComPtr<IRasterDatasetEdit> edit = Query<IRasterDatasetEdit>(opened)) {
                // A failure leaves before the dataset is stored in the entry, so the next call
                // opens it and tries again.
                if (HRESULT hr = edit->BuildStatistics(0); FAILED(hr)) return hr;
            }
        }
        entry->object = Query<IUnknown>(opened);
        *dataset = Query<IUnknown>(opened).Detach();
        return S_OK;
    });
}

// Prefers the count of the actual band collection to the one recorded in the entry.
// `noRasterDataset` tells whether a raster dataset stands behind the bands.
HRESULT VUSymbolTable::GetBandCountByName(BSTR name, LONG* bandCount, SHORT* noRasterDataset) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!bandCount || !noRasterDataset) return E_POINTER;
        RasterSymbolEntry* entry = RasterAt(FindOfKind(symbol::Text(name), kSymbolRaster));
        if (!entry) return E_FAIL;
        IUnknown* object = entry->raster ? entry->raster.Get() : entry->object.Get();
        // Nothing is opened yet, as for an output known only by name: the recorded count is all
        // there is.
        if (!object) {
            *bandCount = entry->bandCount;
            *noRasterDataset = kVariantTrue;
            return S_OK;
        }
        ComPtr<IRaster> raster = symbol::RasterOf(object);
        ComPtr<IRasterBandCollection> bands = Query<IRasterBandCollection>(raster);
        if (!bands) return S_OK;
        LONG count = 0;
        bands->get_Count(&count);
        *bandCount = count;
        ComPtr<IRasterDataset> dataset;
        // A raster that cannot supply its raster dataset leaves `dataset` null and is reported as
        // having none, though its band count is still valid.
        if (ComPtr<IRaster2> raster2 = Query<IRaster2>(raster)) raster2->get_RasterDataset(&dataset);
        *noRasterDataset = dataset ? VARIANT_FALSE : kVariantTrue;
        return S_OK;
    });
}

}  // namespace dalk
