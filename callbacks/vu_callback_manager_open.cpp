// IVURasterIOCallbacks of VUCallbackManager: opening inputs and stacks, creating outputs,
// and the block size that the formats of the outputs want.
//
// A raster the grid I/O library reaches by its path (a native grid) is opened or created
// there; every other one stays a host raster of the symbol table. An output created as a
// host raster takes the engine's block size as the output block size of the window
// environment, and most tools switch the environment's output flag off; both settings are
// given back whatever the creation answered.
#include "callbacks/vu_callback_manager.h"

#include "callbacks/raster_io_shared.h"
#include "engine/vu_symbol_util.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/pramlet/output_format.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <string>

namespace dalk {
namespace {
using namespace raster_io;

// Paths of this many characters or more are refused by the grid I/O library (10424).
constexpr size_t kLegacyPathLimit = 243;

// The output settings of an environment, put back as they were when the scope ends.
class OutputSettingsScope {
public:
    // A null environment, or one without the output settings interface, leaves m_settings null,
    // and the puts and the destructor then do nothing. The current values are read here, before a
    // put can replace them.
    explicit OutputSettingsScope(IRasterAnalysisEnvironment* environment) {
        if (environment) environment->QueryInterface(uuidof<IRasterOutputSettings>(), m_settings.AsVoid());
        if (!m_settings) return;
        m_settings->get_OutputBlockWidth(&m_width);
        m_settings->get_OutputBlockHeight(&m_height);
        m_settings->get_OutputFlag(&m_flag);
    }
    // Scopes nest during a host create: CreateRasterSized opens one and CreateOutputRasterCore
    // another inside it. The inner one saves the block size already replaced and puts that back,
    // then the outer one restores the size from before the create, so the reverse order of
    // destruction matters.
    ~OutputSettingsScope() {
        if (!m_settings) return;
        m_settings->put_OutputBlockWidth(m_width);
        m_settings->put_OutputBlockHeight(m_height);
        m_settings->put_OutputFlag(m_flag);
    }
    // A copy would write the saved values back when it died, while the original scope was still
    // meant to be in force.
    OutputSettingsScope(const OutputSettingsScope&) = delete;
    OutputSettingsScope& operator=(const OutputSettingsScope&) = delete;
    // Only a block size of at least one cell each way replaces the stored one.
    void PutBlockSize(LONG columns, LONG rows) {
        // GetBlockSize answers 0 x 0 when the engine has set no size; such a pair is dropped here
        // and the environment keeps its own.
        if (!m_settings || columns < 1 || rows < 1) return;
        m_settings->put_OutputBlockWidth(columns);
        m_settings->put_OutputBlockHeight(rows);
    }
    void PutFlag(LONG flag) {
        if (m_settings) m_settings->put_OutputFlag(flag);
    }

private:
    ComPtr<IRasterOutputSettings> m_settings;
    LONG m_width = 0, m_height = 0, m_flag = 0;
};

// Works on the half-open range [first, last), so text of white space alone ends with first == last
// and gives an empty string. A tab counts as white space too: in ParseOutputFormat the rest of
// "a", tab, tab, "b" after the first tab is trimmed to "b", so an empty field between two tabs
// disappears.
std::wstring Trimmed(const std::wstring& text) {
    size_t first = 0, last = text.size();
    while (first < last && std::iswspace(text[first])) ++first;
    while (last > first && std::iswspace(text[last - 1])) --last;
    return text.substr(first, last - first);
}

// Compares whole names without regard to case. A match makes ResolveOutputSymbol move the output
// to a host raster when a mask is set.
bool FeatureToRasterTool(const std::wstring& tool) {
    for (const wchar_t* name : {L"MakeFromFeatureExpand", L"IDW", L"Spline", L"Trend", L"Kriging", L"PointDensity",
                                L"LineDensity", L"TopoToRaster", L"TopoToRasterByFile"})
        if (EqualsNoCase(tool, name)) return true;
    return false;
}

}  // namespace

// Overrides a cell type already filled in, so it has to run after the raster's own type is stored.
// Either pointer may be null; a description needs at least five elements, element 4 being the cell
// kind (1 integer, 2 float).
void VUCallbackManager::ApplyForcedIntegerTool(LONG* cellType, LONG* description) {
    if (!ForcedIntegerTool()) return;
    if (cellType) *cellType = 1;
    if (description) description[4] = 1;
}

// ---- opening -------------------------------------------------------------------------------

// The raster id and dataset of a host raster entry (10411 without an id, 10408 without a
// dataset).
HRESULT VUCallbackManager::HostRasterOf(LONG index, const std::wstring& name, LONG& id,
                                        ComPtr<IGeoDataset>& dataset) {
    // The id is cleared first, so a lookup that succeeds without setting one is still caught by
    // the test for a negative id.
    id = -1;
    if (FAILED(m_rasterSymbols->IdFromIndex(index, &id)) || id < 0) return Report(10411, name);
    if (FAILED(m_rasterSymbols->GetGeoDatasetEx(index, static_cast<SHORT>(0xFFFF), &dataset)) || !dataset)
        return Report(10408, name);
    return S_OK;
}

// The first input that has a spatial reference supplies the output's; later inputs find one set
// and return at once. Failures are silent, because an input without a reference is no error and
// the next one may still supply it.
void VUCallbackManager::CarryInputSpatialReference(LONG index) {
    ComPtr<ISpatialReference> current, own;
    if (!m_windowEnvironment || (m_windowEnvironment->get_OutSpatialReference(&current) == S_OK && current)) return;
    ComPtr<IGeoDataset> dataset;
    if (FAILED(m_rasterSymbols->GetGeoDatasetEx(index, static_cast<SHORT>(0xFFFF), &dataset)) || !dataset ||
        FAILED(dataset->get_SpatialReference(&own)) || !own)
        return;
    // The flag is raised only when the reference was really put. ClearWindow relies on it to
    // remove a reference taken from an input and to leave one that was set by other means.
    if (SUCCEEDED(m_windowEnvironment->putref_OutSpatialReference(own.Get()))) m_outputReferenceFromInput = true;
}

HRESULT VUCallbackManager::OpenRaster(BSTR name, LONG mode, LONG access, LONG* cellType, LONG* description,
                                      double* cellSize, LONG* rasterId) {
    return OpenRasterAs(name, mode, access, cellType, description, cellSize, rasterId, true);
}

// Resolves the name, then takes one of two routes: a native grid is opened by path and the library
// fills the results, while a host raster has them put together from its symbol table entry.
// forceInteger matters on the native route only; the host route applies the rule in either case.
HRESULT VUCallbackManager::OpenRasterAs(BSTR name, LONG mode, LONG access, LONG* cellType, LONG* description,
                                        double* cellSize, LONG* rasterId, bool forceInteger) {
    if (!rasterId) return E_POINTER;
    *rasterId = -1;
    // The strings built below allocate, and a failed allocation has to leave as an HRESULT, not as
    // an exception through a COM interface.
    try {
        LONG index = -1;
        bool direct = false;
        std::wstring path;
        if (HRESULT hr = ResolveSymbol(name, &index, &direct, &path); FAILED(hr)) return hr;
        const std::wstring text = name ? name : L"";
        if (direct) {
            int32_t type = 0;
            // The library gets 64 words, and the native route copies them whole, so a caller's
            // description must hold 64 elements (256 bytes), although the host route sets only
            // elements 3, 4, 5 and 7.
            int32_t words[64] = {};
            double cell[2] = {0, 0};
            const int32_t id = CellLyrOpen(String816Helper::convert(path.c_str()).c_str(), "VALUE", mode, access, &type,
                                           words, cell);
            // The results are copied out before the id is tested, so after a failed open they hold
            // whatever the library left there; only the return value and the id of -1 tell the
            // caller.
            if (cellType) *cellType = type;
            if (description) std::memcpy(description, words, sizeof words);
            if (cellSize) std::copy(cell, cell + 2, cellSize);
            if (id >= 0 && forceInteger) ApplyForcedIntegerTool(cellType, description);
            // Access 4 is the mode that RowBlockHeight takes for an output written by rows, so
            // such an open does not supply the output's spatial reference.
            if (id >= 0 && access != 4) CarryInputSpatialReference(index);
            *rasterId = id;
            return id < 0 ? E_FAIL : S_OK;
        }
        LONG id = -1;
        ComPtr<IGeoDataset> dataset;
        if (HRESULT hr = HostRasterOf(index, text, id, dataset); FAILED(hr)) return hr;
        // Float (2) stands when the symbol table gives no answer.
        LONG flag = 2;
        m_symbolTable->get_IntegerFlag(index, kSymbolRaster, &flag);
        if (cellType) *cellType = flag;
        if (description) description[4] = flag;
        // This must come before element 5 is derived from element 4. For a float raster under
        // Reclassify, element 4 goes from 2 to 1 and element 5 becomes 0; in the other order
        // element 5 would be 1 and contradict the cell type.
        ApplyForcedIntegerTool(cellType, description);
        if (description) {
            description[3] = -1;
            description[5] = description[4] != 1 ? 1 : 0;
            const float one = 1.0f;
            // Element 7 carries the bit pattern of a float in an integer slot: 1.0f is stored as
            // 0x3F800000, not as the integer 1. The memcpy copies the bits without a conversion.
            std::memcpy(&description[7], &one, 4);
        }
        double x = 0, y = 0;
        // When the entry has no cell size, the caller's array is left untouched and the open still
        // succeeds; OpenStack fails in that case.
        if (cellSize && m_rasterSymbols->GetCellSize(index, &x, &y) == S_OK) {
            cellSize[0] = x;
            cellSize[1] = y;
        }
        // The stored access steers later calls: 6 or 7 sends GetWindow to whole-block reads, other
        // values gather windows row by row, and 4 lets RowBlockHeight use the height of the stored
        // blocks.
        m_rasterSymbols->put_IOMode(index, access);
        m_rasterSymbols->put_StoredValueBits(index, 32);
        // The band count is stored as at least 1, even if the count comes back as 0.
        m_rasterSymbols->PutFlags(index, std::max<LONG>(1, GEOUTIL_GetBandCount(dataset.Get())));
        CarryInputSpatialReference(index);
        *rasterId = id;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A host raster is opened as a fresh copy of its symbol, so that this open's settings
// leave the caller's symbol alone; a native grid opens by its path without the forced
// integer rule.
HRESULT VUCallbackManager::OpenRasterResolved(BSTR name, LONG mode, LONG access, LONG* cellType, LONG* description,
                                              double* cellSize, LONG* rasterId) {
    if (!rasterId) return E_POINTER;
    *rasterId = -1;
    LONG index = -1;
    bool direct = false;
    try {
        // The path is not needed here, only which route applies. OpenRasterAs resolves the name
        // again for a native grid and gets the path then.
        if (HRESULT hr = ResolveSymbol(name, &index, &direct, nullptr); FAILED(hr)) return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (direct) return OpenRasterAs(name, mode, access, cellType, description, cellSize, rasterId, false);
    BString copy;
    // From here on the name of the new symbol is used, so the access mode and value bits are
    // stored in the copy's entry, and the id returned to the caller is the copy's.
    if (HRESULT hr = m_symbolTable->AddNewSymbol(name, kSymbolRaster, &copy); FAILED(hr)) return hr;
    return OpenRaster(copy, mode, access, cellType, description, cellSize, rasterId);
}

// Stacks are read as host rasters: the grid I/O library here opens single grids by path,
// and its stack channels are those of the host's multi-band datasets.
HRESULT VUCallbackManager::OpenStack(BSTR name, LONG, LONG access, LONG* cellType, LONG* word, LONG* flags,
                                     double* cellSize, double* box, LONG* rasterId) {
    if (!rasterId) return E_POINTER;
    *rasterId = -1;
    try {
        LONG index = -1;
        bool direct = false;
        // The answer in direct is not used: a stack goes through its host dataset even when the
        // name resolves to a native grid.
        if (HRESULT hr = ResolveSymbol(name, &index, &direct, nullptr); FAILED(hr)) return hr;
        const std::wstring text = name ? name : L"";
        LONG id = -1;
        ComPtr<IGeoDataset> dataset;
        if (HRESULT hr = HostRasterOf(index, text, id, dataset); FAILED(hr)) return hr;
        LONG flag = 2;
        m_symbolTable->get_IntegerFlag(index, kSymbolRaster, &flag);
        LONG bands = 0;
        m_rasterSymbols->GetFlags(index, 0, &bands);
        double x = 0, y = 0;
        // Cell size and extent are both required. They are fetched before the caller's results are
        // filled, so a failure up to this point changes nothing but the raster id, which is -1.
        if (m_rasterSymbols->GetCellSize(index, &x, &y) != S_OK) return E_FAIL;
        ComPtr<IEnvelope> extent;
        if (FAILED(dataset->get_Extent(&extent)) || !extent) return E_FAIL;
        double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
        extent->QueryCoords(&xmin, &ymin, &xmax, &ymax);
        if (cellType) *cellType = flag;
        if (word) *word = -1;
        if (flags) *flags = bands;
        if (cellSize) {
            cellSize[0] = x;
            cellSize[1] = y;
        }
        if (box) {
            box[0] = xmin;
            box[1] = ymin;
            box[2] = xmax;
            box[3] = ymax;
        }
        m_rasterSymbols->put_IOMode(index, access);
        m_rasterSymbols->put_StoredValueBits(index, 32);
        *rasterId = id;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- creating ------------------------------------------------------------------------------

HRESULT VUCallbackManager::ResolveOutputSymbol(BSTR name, bool toolCheck, LONG* index, bool* direct,
                                               std::wstring* path) {
    // The index and the direct flag are required, the path is optional. With toolCheck false the
    // result is that of ResolveSymbol unchanged.
    if (!index || !direct) return E_POINTER;
    if (HRESULT hr = ResolveSymbol(name, index, direct, path); FAILED(hr)) return hr;
    if (!toolCheck || !m_environment) return S_OK;
    // The tool name can be a null string, from which a std::wstring must not be built, hence the
    // empty text instead.
    const std::wstring tool = m_toolName.c_str() ? m_toolName.c_str() : L"";
    ComPtr<IGeoDataset> mask;
    if (tool.empty() || m_environment->get_Mask(&mask) != S_OK || !mask || !FeatureToRasterTool(tool)) return S_OK;
    // A raster made from features takes the environment's mask when its blocks are
    // written, so it must be a host raster.
    m_maskOnWrite = true;
    LONG result = 0;
    // SetMask copies the analysis environment's mask to the window environment and, if a window is
    // set, registers it as a symbol. Clearing direct sends CreateRasterSized down the host route,
    // where WriteBackBlock can apply the mask; a grid written by path would bypass that step.
    if (SUCCEEDED(SetMask(nullptr, 1, &result))) *direct = false;
    return S_OK;
}

// The output dataset of an entry on the analysis window, made by the symbol utility; the
// entry's row block starts afresh.
HRESULT VUCallbackManager::CreateOutputDataset(LONG index, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                                               const LONG* description, LONG* rasterId) {
    Window window;
    // Index -1 skips the lookup of an entry's own window, so the output lies on the window
    // environment shared by the statement.
    if (FAILED(ComputeRasterWindow(-1, window))) return E_FAIL;
    ComPtr<IUnknown> object;
    ComPtr<IVUSymbolUtil> util;
    if (FAILED(YbCreateInstance(kClsidVUSymbolUtil, nullptr, 23, uuidof<IUnknown>(), object.AsVoid())) || !object ||
        FAILED(object.As(util)) || !util)
        return E_FAIL;
    // Only an explicit 1 gives an integer output; a null description or another value in element 4
    // gives float.
    const LONG cellType = description && description[4] == 1 ? 1 : 2;
    const LONG words[5] = {0, 0, 0, description ? description[3] : 0, cellType};
    const double cell = window.cell;
    // VARIANT_TRUE is -1, so the stack flag is turned into a plain 0 or 1 for this call.
    HRESULT hr = util->CreateOutputRasterDataset(index, mode, access, bandCount, stack ? 1 : 0,
                                                 m_windowEnvironment.Get(), words, &cell, window.box, rasterId);
    if (FAILED(hr)) return hr;
    // The entry may still hold the raster and row block of an earlier dataset. Dropping the raster
    // makes PrepareRasterBlock fetch one from the new dataset, and without clearing the row state
    // a block marked modified (2) would later be written into the new output. After a failed
    // create the entry is left as it was.
    m_rasterSymbols->SetRasterAt(index, nullptr);
    m_rasterSymbols->put_CachedPixelBlock(index, nullptr);
    m_rasterSymbols->put_BlockState(index, 0);
    m_rasterSymbols->put_RowCacheFirstRow(index, kNoRow);
    m_rasterSymbols->put_RowCacheValid(index, 0);
    return hr;
}

// An entry without a parent gets a dataset of its own. A band entry makes the parent's dataset if
// it is missing, then loads its own objects from it and returns its own id.
HRESULT VUCallbackManager::CreateOutputRasterCore(LONG index, LONG mode, LONG access, LONG bandCount,
                                                  VARIANT_BOOL stack, const LONG* description, LONG* rasterId) {
    if (!rasterId) return E_POINTER;
    *rasterId = -1;
    OutputSettingsScope settings(m_windowEnvironment.Get());
    const std::wstring tool = m_toolName.c_str() ? m_toolName.c_str() : L"";
    // The comparison ignores case. FlowAccumulation alone keeps the environment's flag as it
    // stands; an empty tool name counts as another tool and switches it off.
    if (!EqualsNoCase(tool, L"FlowAccumulation")) settings.PutFlag(0);
    LONG linked = -1, linkedBands = 0;
    VARIANT_BOOL hasObject = VARIANT_TRUE;
    if (HRESULT hr = m_symbolTable->GetSymbolInfo(index, kSymbolRaster, &linked, &linkedBands, &hasObject, nullptr);
        FAILED(hr))
        return hr;
    if (linked < 0) return CreateOutputDataset(index, mode, access, bandCount, stack, description, rasterId);
    // A band entry: its parent dataset is made once, with the parent's band count, and the
    // band takes its objects from it.
    if (!hasObject) {
        // The parent's id goes to a scratch variable, since the caller is owed the band's. With a
        // parent of three bands the dataset is created with 3, whatever bandCount the caller
        // passed.
        LONG scratch = -1;
        if (HRESULT hr = CreateOutputDataset(linked, mode, access, linkedBands, stack, description, &scratch);
            FAILED(hr))
            return hr;
    }
    if (HRESULT hr = m_symbolTable->GetSymbolObjects(index, kSymbolRaster); FAILED(hr)) return hr;
    return m_rasterSymbols->IdFromIndex(index, rasterId);
}

HRESULT VUCallbackManager::CreateRaster(BSTR name, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                                        const LONG* description, LONG valueA, LONG valueB, LONG* rasterId) {
    return CreateRasterSized(name, mode, access, bandCount, stack, description, valueA, valueB, 0, 0, rasterId);
}

HRESULT VUCallbackManager::CreateRasterTiled(BSTR name, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                                             const LONG* description, LONG valueA, LONG valueB, LONG tileColumns,
                                             LONG tileRows, LONG* rasterId) {
    // Checked before SetBlockSize, so a null result pointer leaves the engine's block size alone.
    // The size set below is not taken back on return: later untiled creates and the window block
    // reads use it as well.
    if (!rasterId) return E_POINTER;
    *rasterId = -1;
    SetBlockSize(tileColumns, tileRows);
    return CreateRasterSized(name, mode, access, bandCount, stack, description, valueA, valueB, tileColumns, tileRows,
                             rasterId);
}

// Both creates; tile columns and rows of 0 mean an untiled create.
HRESULT VUCallbackManager::CreateRasterSized(BSTR name, LONG mode, LONG access, LONG bandCount, VARIANT_BOOL stack,
                                             const LONG* description, LONG, LONG, LONG tileColumns, LONG tileRows,
                                             LONG* rasterId) {
    if (!rasterId) return E_POINTER;
    *rasterId = -1;
    // One nonzero dimension is enough to make the create tiled.
    const bool tiled = tileColumns != 0 || tileRows != 0;
    try {
        LONG index = -1;
        bool direct = false;
        std::wstring path;
        if (HRESULT hr = ResolveOutputSymbol(name, true, &index, &direct, &path); FAILED(hr)) return hr;
        if (bandCount < 1) return E_INVALIDARG;
        const LONG cellType = description && description[4] == 1 ? 1 : 2;
        // A stack is a multi-band dataset of the host, so it is made as a host raster.
        if (direct && bandCount == 1 && !stack) {
            // The limit is counted in characters of the wide path: 242 pass, 243 are refused
            // before the library is called.
            if (path.size() >= kLegacyPathLimit) return Report(10424, path);
            Window window;
            if (FAILED(ComputeRasterWindow(-1, window))) return E_FAIL;
            int32_t words[64] = {};
            // The native create gets zeros in every word but the cell kind; nothing else of the
            // caller's description is passed on.
            words[4] = cellType;
            const double cell[2] = {window.cell, window.cell};
            // Kept in a named string so that the pointer handed to either create call stays valid
            // for the whole call.
            const std::string narrow = String816Helper::convert(path.c_str());
            const int32_t id =
                tiled ? CellLyrCreateTiled(narrow.c_str(), mode, access, words, cell, window.box, tileColumns, tileRows)
                      : CellLyrCreate(narrow.c_str(), mode, access, words, cell, window.box);
            *rasterId = id;
            return id < 0 ? E_FAIL : S_OK;
        }
        // A native path wanted as a stack or with several bands is held to the same limit. An
        // output moved to the host route by its mask has direct cleared and skips this test.
        if (direct && path.size() >= kLegacyPathLimit) return Report(10424, path);
        HRESULT hr;
        {
            // The inner braces end this scope before the tiled preparation below, which therefore
            // runs with the environment's own settings back in place.
            OutputSettingsScope settings(m_windowEnvironment.Get());
            LONG columns = tileColumns, rows = tileRows;
            // An untiled create asks for the size the engine set earlier; a tiled one uses its own
            // tile size directly.
            if (!tiled) GetBlockSize(&columns, &rows);
            settings.PutBlockSize(columns, rows);
            hr = CreateOutputRasterCore(index, mode, access, bandCount, stack, description, rasterId);
        }
        if (FAILED(hr) || !tiled) return hr;
        // The output's analysis raster and its block exist before the first write.
        LONG created = -1;
        if (FAILED(m_rasterSymbols->IndexFromId(*rasterId, &created)) || created < 0) return E_FAIL;
        ComPtr<IRaster> raster;
        ComPtr<IPixelBlock3> block;
        Window window;
        // The raster and block are locals here, but PrepareRasterBlock also stores both in the
        // entry, where later writes find them. Rows come before columns in this call, and a
        // tileColumns below 1 falls back to the window's width.
        return PrepareRasterBlock(created, cellType, tileRows, raster, block, window, tileColumns);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- output formats ------------------------------------------------------------------------

HRESULT VUCallbackManager::ResolveOutputFormat(const std::wstring& field, OutputFormatFlags& flags, LONG* value,
                                               LONG* columns, LONG* rows) {
    // Called once per field with the same flags, so what earlier fields found carries over. A
    // field that names no symbol or has no workspace adds nothing and is no error; the block size
    // then stays as the previous field left it.
    if (!columns || !rows) return E_POINTER;
    if (field.empty() || flags.image) return S_OK;
    const BString symbol(field.c_str());
    LONG kind = kSymbolRaster, index = -1;
    if (FAILED(m_symbolTable->Find(symbol, &kind, &index)) || index < 0) return S_OK;
    ComPtr<IWorkspace> workspace;
    if (FAILED(m_symbolTable->GetDatasetAt(index, kSymbolRaster, &workspace)) || !workspace) return S_OK;
    BString outputName(field.c_str());
    LONG linked = -1;
    if (SUCCEEDED(m_symbolTable->GetSymbolInfo(index, kSymbolRaster, &linked, nullptr, nullptr, nullptr)) &&
        linked >= 0) {
        // A band has no output dataset of its own, so the dataset information is asked for under
        // the parent's name; if that name cannot be had, the field's own name serves.
        BString parent;
        if (SUCCEEDED(m_symbolTable->GetSymbolName(linked, kSymbolRaster, &parent)) && parent.c_str())
            outputName = parent;
    }
    BString text;
    m_symbolTable->GetDatasetInfo2(outputName, kSymbolRaster, &text, vtMissing, vtMissing, vtMissing);
    const std::wstring dataset = text.c_str() ? text.c_str() : L"";
    // flags.grid already tells whether an earlier field was a grid, so the order of the fields can
    // affect the size. Each resolved field overwrites columns and rows, and the last one stands.
    if (HRESULT hr = GEOUTIL_GetOutputBlockSize(workspace.Get(), dataset, columns, rows, m_windowEnvironment.Get(),
                                                flags.grid, false);
        FAILED(hr))
        return hr;
    if (value) *value = *rows;
    std::wstring format;
    // The block size is already stored at this point, so an unknown format keeps it and only
    // leaves the flags unchanged.
    if (FAILED(GEOUTIL_GetOutputRasterFormat(workspace.Get(), dataset, format, 1, false))) return S_OK;
    if (EqualsNoCase(format, L"IMAGINE Image")) flags.image = true;
    else if (EqualsNoCase(format, L"WOLMR")) flags.other = true;
    else if (EqualsNoCase(format, L"GRID") || EqualsNoCase(format, L"GRID Stack 7.x") ||
             EqualsNoCase(format, L"GRID Stack"))
        flags.grid = true;
    return S_OK;
}

// The block size for a list of outputs separated by tabs. Grids written next to outputs of
// a geodatabase share 128 x 64 blocks; a lone float grid takes 128 x 64 as well.
HRESULT VUCallbackManager::ParseOutputFormat(BSTR text, LONG* value, LONG* columns, LONG* rows) {
    if (!columns || !rows) return E_POINTER;
    try {
        // Trimming first means a leading tab cannot stand at position 0 and end the loop before
        // any field is read.
        std::wstring rest = Trimmed(text ? text : L"");
        OutputFormatFlags flags;
        size_t fields = 0;
        for (size_t tab = rest.find(L'\t'); tab != std::wstring::npos && tab > 0; tab = rest.find(L'\t')) {
            const std::wstring field = rest.substr(0, tab);
            rest = Trimmed(rest.substr(tab + 1));
            ++fields;
            if (HRESULT hr = ResolveOutputFormat(field, flags, value, columns, rows); FAILED(hr)) return hr;
            // An image output settles the size: the remaining fields are not looked at, and the
            // adjustments for grids below are skipped.
            if (flags.image) return S_OK;
        }
        // The text after the last tab is a field too, so a list without tabs counts as one, which
        // is what the lone grid test relies on.
        ++fields;
        const HRESULT hr = ResolveOutputFormat(rest, flags, value, columns, rows);
        if (FAILED(hr)) return hr;
        if (flags.grid && flags.other) {
            *columns = 128;
            *rows = 64;
        } else if (fields == 1 && flags.grid && *columns == 256 && *rows == 16 && value && *value == 16) {
            // Reached for a lone grid whose size came out as 256 x 16. A float or double raster
            // changes to 128 x 64 with value 64, in step with the rows; an integer raster, or one
            // whose pixel type cannot be read, keeps 256 x 16. A caller passing no value pointer
            // does not get this adjustment.
            LONG kind = kSymbolRaster, index = -1, pixelType = -1;
            if (SUCCEEDED(m_symbolTable->Find(BString(rest.c_str()), &kind, &index)) && index >= 0 &&
                SUCCEEDED(m_rasterSymbols->get_PixelType(index, &pixelType)) &&
                (pixelType == PT_FLOAT || pixelType == PT_DOUBLE)) {
                *columns = 128;
                *rows = 64;
                *value = 64;
            }
        }
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace dalk
