// IVURasterIOCallbacks of VUCallbackManager: window and mask, and the row and cell access
// through each entry's analysis raster and row block (open and create:
// vu_callback_manager_open.cpp).
//
// The row block of an entry is one pixel block of the window's width and a few rows.
// Its position (first row) and state (0 none, 1 read, 2 modified) are stored in the
// entry only after the read that fills it succeeded, so a failed read or a cancel never
// leaves cells of one position standing for another.
#include "callbacks/vu_callback_manager.h"

#include "callbacks/raster_io_shared.h"

#include "engine/vu_symbol_util.h"
#include "filters/raster_table_filter.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

namespace dalk {
namespace {

using namespace raster_io;
constexpr LONG kDefaultRowBlock = 64;
constexpr LONG kMaxOutputRowBlock = 1024;

bool ValidBit(const uint8_t* mask, size_t cell) { return (mask[cell >> 3] >> (7 - (cell & 7))) & 1; }
void SetBit(uint8_t* mask, size_t cell, bool on) {
    const uint8_t bit = static_cast<uint8_t>(0x80u >> (cell & 7));
    if (on) mask[cell >> 3] |= bit;
    else mask[cell >> 3] &= static_cast<uint8_t>(~bit);
}

// The cell array and the validity bits of plane 0.
struct PlaneView {
    VariantHolder cells, mask;
    void* data = nullptr;
    uint8_t* bits = nullptr;
};
HRESULT ViewPlane(IPixelBlock3* block, PlaneView& view, LONG plane = 0) {
    HRESULT hr = block->get_PixelDataByRef(plane, &view.cells);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = block->get_NoDataMaskByRef(plane, &view.mask))) return hr;
    SAFEARRAY* cells = host::PlaneArrayOf(view.cells);
    SAFEARRAY* mask = host::PlaneArrayOf(view.mask);
    if (!cells || !mask) return E_FAIL;
    view.data = cells->pvData;
    view.bits = static_cast<uint8_t*>(mask->pvData);
    return S_OK;
}

// A 4-byte legacy cell of the kind (1 integer, 2 float) is NoData.
bool IsNoDataCell(LONG kind, const uint32_t bits) {
    if (kind == 1) return static_cast<int32_t>(bits) == kIntNoData;
    float value;
    std::memcpy(&value, &bits, 4);
    return value == MISSINGFLOAT || std::isnan(value);
}

uint32_t NoDataCell(LONG kind) {
    if (kind == 1) return static_cast<uint32_t>(kIntNoData);
    uint32_t bits;
    std::memcpy(&bits, &MISSINGFLOAT, 4);
    return bits;
}

// Copies `count` cells of a plane starting at cell `first` and makes the invalid ones NoData;
// whole mask bytes of valid cells are skipped.
void CopyValidCells(const uint32_t* cells, const uint8_t* bits, size_t first, size_t count, uint32_t noData,
                    uint32_t* out) {
    std::memcpy(out, cells + first, count * 4);
    for (size_t c = 0; c < count;) {
        const size_t bit = first + c;
        if ((bit & 7) == 0 && c + 8 <= count && bits[bit >> 3] == 0xFF) {
            c += 8;
            continue;
        }
        if (!ValidBit(bits, bit)) out[c] = noData;
        ++c;
    }
}

template <class Valid>
void StoreValidity(uint8_t* bits, size_t offset, size_t columns, const uint32_t* in, Valid valid) {
    for (size_t c = 0; c < columns;) {
        const size_t bit = offset + c;
        if ((bit & 7) == 0 && c + 8 <= columns) {
            uint8_t byte = 0;
            for (size_t k = 0; k < 8; ++k) byte = static_cast<uint8_t>(byte | (valid(in[c + k]) ? 0x80u >> k : 0));
            bits[bit >> 3] = byte;
            c += 8;
            continue;
        }
        SetBit(bits, bit, valid(in[c]));
        ++c;
    }
}

// Stores one row of legacy cells as block row `blockRow` of a plane; the validity bits go
// a mask byte at a time where the row covers whole bytes. The cell kind is decided once a
// row, so the test of a cell is a compare or two (the statement's thread writes every row).
void StoreRow(const PlaneView& view, size_t blockRow, size_t columns, LONG kind, const uint32_t* in) {
    const size_t offset = blockRow * columns;
    std::memcpy(static_cast<uint32_t*>(view.data) + offset, in, columns * 4);
    if (kind == 1) {
        StoreValidity(view.bits, offset, columns, in, [](uint32_t bits) { return static_cast<int32_t>(bits) != kIntNoData; });
        return;
    }
    const float missing = MISSINGFLOAT;
    StoreValidity(view.bits, offset, columns, in, [missing](uint32_t bits) {
        float value;
        std::memcpy(&value, &bits, 4);
        return value == value && value != missing;  // NaN is NoData too
    });
}

}  // namespace

// ---- names, lookups and the window -------------------------------------------------------

HRESULT VUCallbackManager::LookupRasterIndex(LONG rasterId, LONG* index) {
    if (!index) return E_POINTER;
    *index = -1;
    if (!m_rasterSymbols) return E_FAIL;
    VARIANT_BOOL below = VARIANT_FALSE;
    if (SUCCEEDED(m_rasterSymbols->IsNonRasterId(rasterId, &below)) && below) return S_OK;
    if (FAILED(m_rasterSymbols->IndexFromId(rasterId, index)) || *index < 0) {
        *index = -1;
        return Report(10412, std::to_wstring(rasterId));
    }
    return S_OK;
}

HRESULT VUCallbackManager::ResolveSymbol(BSTR name, LONG* index, bool* direct, std::wstring* path) {
    *index = -1;
    *direct = false;
    const std::wstring text = name ? name : L"";
    if (path) *path = text;
    if (!m_symbolTable || !m_rasterSymbols) return E_FAIL;
    VARIANT_BOOL is = VARIANT_FALSE;
    HRESULT hr = m_symbolTable->IsSymbolIdName(name, kSymbolRaster, &is);
    if (hr == E_POINTER || hr == E_FAIL) return Report(10410, text, hr);
    if (FAILED(hr)) return hr;
    if (!is) return Report(10410, text, E_FAIL);
    LONG kind = kSymbolRaster;
    if (FAILED(m_symbolTable->Find(name, &kind, index)) || *index < 0 || kind != kSymbolRaster) {
        *index = -1;
        return Report(10411, text);
    }
    BString legacy;
    VARIANT_BOOL native = VARIANT_FALSE;
    hr = m_rasterSymbols->GetLegacyPath(*index, m_windowEnvironment.Get(), &legacy, &native);
    if (hr == E_POINTER || hr == E_FAIL) return Report(10411, text);
    if (FAILED(hr)) return hr;
    *direct = native != VARIANT_FALSE;
    if (path && *direct && legacy.c_str()) *path = legacy.c_str();
    return S_OK;
}

HRESULT VUCallbackManager::LookupWindow(LONG rasterId, LONG& index, Window& window) {
    if (HRESULT hr = LookupRasterIndex(rasterId, &index); FAILED(hr)) return hr;
    if (index < 0) return E_FAIL;
    return ComputeRasterWindow(index, window);
}

HRESULT VUCallbackManager::ComputeRasterWindow(LONG index, Window& window) {
    ComPtr<IRasterAnalysisEnvironment> source;
    ComPtr<IUnknown> own;
    if (m_rasterSymbols && index >= 0 && SUCCEEDED(m_rasterSymbols->get_WindowEnvironment(index, &own)) && own)
        own.As(source);
    IRasterAnalysisEnvironment* env = source ? source.Get() : m_windowEnvironment.Get();
    if (!env) return E_FAIL;
    LONG kind = 0;
    ComPtr<IEnvelope> extent;
    env->GetExtent(&kind, &extent);
    if (!extent && source && m_windowEnvironment) {
        m_windowEnvironment->GetExtent(&kind, &extent);
        if (extent) {
            VariantHolder value(static_cast<IUnknown*>(extent.Get()));
            source->SetExtent(RSK_AS_SPECIFIED, &value, nullptr);
        }
    }
    double cell = 0;
    env->GetCellSize(&kind, &cell, nullptr);
    if (!(cell > 0) && source && m_windowEnvironment) {
        m_windowEnvironment->GetCellSize(&kind, &cell, nullptr);
        if (cell > 0) {
            VariantHolder value(cell);
            source->SetCellSize(RSK_AS_SPECIFIED, &value, nullptr);
        }
    }
    if (!extent || !(cell > 0)) return E_FAIL;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    extent->QueryCoords(&x0, &y0, &x1, &y1);
    // Whole cells, at least one; one cell size serves both directions.
    const double columns = std::max(1.0, std::trunc((x1 - x0) / cell + 0.5));
    const double rows = std::max(1.0, std::trunc((y1 - y0) / cell + 0.5));
    if (!(columns <= 2147483647.0 && rows <= 2147483647.0)) return E_FAIL;
    window.columns = static_cast<LONG>(columns);
    window.rows = static_cast<LONG>(rows);
    window.cell = cell;
    window.box[0] = x0;
    window.box[1] = y0;
    window.box[2] = x0 + window.columns * cell;
    window.box[3] = y0 + window.rows * cell;
    return S_OK;
}

bool VUCallbackManager::ForcedIntegerTool() const {
    const std::wstring tool = m_toolName.c_str() ? m_toolName.c_str() : L"";
    return EqualsNoCase(tool, L"Reclassify") || EqualsNoCase(tool, L"Test") || EqualsNoCase(tool, L"ZonalHistogram");
}

LONG VUCallbackManager::ResolveSelector(LONG index, LONG selector) {
    if (selector == 1 || selector == 2) return selector;
    LONG flag = 2;
    if (m_symbolTable) m_symbolTable->get_IntegerFlag(index, kSymbolRaster, &flag);
    return flag == 1 ? 1 : 2;
}

HRESULT VUCallbackManager::GetRasterName(LONG rasterId, BSTR* symbolName, BSTR* itemName) {
    LONG index = -1;
    if (HRESULT hr = LookupRasterIndex(rasterId, &index); FAILED(hr)) return hr;
    if (index < 0) return E_FAIL;
    if (symbolName) {
        *symbolName = nullptr;
        if (HRESULT hr = m_symbolTable->GetSymbolName(index, kSymbolRaster, symbolName); FAILED(hr)) return hr;
    }
    if (itemName) {
        *itemName = nullptr;
        ComPtr<IField> field;
        BString text;
        if (SUCCEEDED(m_symbolTable->GetValueFieldAt(index, kSymbolRaster, &field)) && field)
            field->get_Name(&text);
        if (!text.c_str() || !*text.c_str()) text = L"VALUE";
        return text.CopyTo(itemName);
    }
    return S_OK;
}

// ---- windows ------------------------------------------------------------------------------

HRESULT VUCallbackManager::SetWindow(const double* box, const double* cellSize, double* outBox) {
    if (!box || !cellSize || !outBox) return E_POINTER;
    if (!m_windowEnvironment) return E_FAIL;
    const double cell = cellSize[0];
    if (!(cell > 0)) return E_FAIL;
    VariantHolder size(cell);
    if (HRESULT hr = m_windowEnvironment->SetCellSize(RSK_AS_SPECIFIED, &size, nullptr); FAILED(hr)) return hr;
    // Snapped to whole cells from the lower left corner; no minimum of one cell.
    const double columns = std::trunc((box[2] - box[0]) / cell + 0.5);
    const double rows = std::trunc((box[3] - box[1]) / cellSize[1] + 0.5);
    outBox[0] = box[0];
    outBox[1] = box[1];
    outBox[2] = box[0] + columns * cell;
    outBox[3] = box[1] + rows * cellSize[1];
    ComPtr<ISpatialReference> sr;
    if (m_windowEnvironment->get_OutSpatialReference(&sr) != S_OK) sr = nullptr;
    ComPtr<IEnvelope> envelope = host::CreateEnvelope(outBox[0], outBox[1], outBox[2], outBox[3], sr.Get());
    if (!envelope) return E_OUTOFMEMORY;
    VariantHolder extent(static_cast<IUnknown*>(envelope.Get()));
    if (HRESULT hr = m_windowEnvironment->SetExtent(RSK_AS_SPECIFIED, &extent, nullptr); FAILED(hr)) return hr;
    m_windowSet = true;
    return S_OK;
}

HRESULT VUCallbackManager::ClearWindow() {
    m_windowSet = false;
    // An output spatial reference taken from an input lasts for the statement only.
    if (m_outputReferenceFromInput && m_windowEnvironment) m_windowEnvironment->putref_OutSpatialReference(nullptr);
    m_outputReferenceFromInput = false;
    return S_OK;
}

HRESULT VUCallbackManager::SetRasterWindow(LONG rasterId, const double* box, const double* cellSize, double* outBox) {
    if (!cellSize || !outBox || !box) return E_POINTER;
    if (!(cellSize[0] > 0)) return E_FAIL;
    LONG index = -1;
    if (HRESULT hr = LookupRasterIndex(rasterId, &index); FAILED(hr)) return hr;
    if (index < 0) return E_FAIL;
    ComPtr<IRasterAnalysisEnvironment> env = host::CreateEnvironment();
    if (!env) return E_FAIL;
    ComPtr<ISpatialReference> sr;
    if (m_windowEnvironment && m_windowEnvironment->get_OutSpatialReference(&sr) != S_OK) sr = nullptr;
    ComPtr<IEnvelope> envelope = host::CreateEnvelope(box[0], box[1], box[2], box[3], sr.Get());
    if (!envelope) return E_OUTOFMEMORY;
    envelope->QueryCoords(&outBox[0], &outBox[1], &outBox[2], &outBox[3]);
    VariantHolder extent(static_cast<IUnknown*>(envelope.Get()));
    env->SetExtent(RSK_AS_SPECIFIED, &extent, nullptr);
    VariantHolder size(cellSize[0]);
    env->SetCellSize(RSK_AS_SPECIFIED, &size, nullptr);
    return m_rasterSymbols->putref_WindowEnvironment(index, env.Get());
}

HRESULT VUCallbackManager::ClearRasterWindow(LONG rasterId) {
    LONG index = -1;
    if (HRESULT hr = LookupRasterIndex(rasterId, &index); FAILED(hr)) return hr;
    if (index < 0) return E_FAIL;
    ComPtr<IUnknown> own;
    if (SUCCEEDED(m_rasterSymbols->get_WindowEnvironment(index, &own)) && own)
        return m_rasterSymbols->putref_WindowEnvironment(index, nullptr);
    return S_OK;
}

HRESULT VUCallbackManager::GetRasterWindow(LONG rasterId, LONG* columns, LONG* rows, double* cellSize, double* box) {
    LONG index = -1;
    Window window;
    if (HRESULT hr = LookupWindow(rasterId, index, window); FAILED(hr)) return hr;
    if (columns) *columns = window.columns;
    if (rows) *rows = window.rows;
    if (cellSize) cellSize[0] = cellSize[1] = window.cell;
    if (box) std::copy(window.box, window.box + 4, box);
    return S_OK;
}

HRESULT VUCallbackManager::MapToCell(LONG rasterId, double x, double y, LONG* column, LONG* row) {
    if (!column || !row) return E_POINTER;
    LONG columns = 0, rows = 0;
    double cell[2], box[4];
    if (FAILED(GetRasterWindow(rasterId, &columns, &rows, cell, box))) return Report(10410, std::to_wstring(rasterId), E_FAIL);
    // Edges belong to the cells inside; points outside are not clamped.
    if (x == box[0]) *column = 0;
    else if (x == box[2]) *column = columns - 1;
    else *column = static_cast<LONG>(std::floor((x - box[0]) / cell[0]));
    if (y == box[3]) *row = 0;
    else if (y == box[1]) *row = rows - 1;
    else *row = rows - 1 - static_cast<LONG>(std::floor((y - box[1]) / cell[1]));
    return S_OK;
}

// ---- mask -------------------------------------------------------------------------------

HRESULT VUCallbackManager::SetMask(BSTR, LONG, LONG* result) {
    if (!result) return E_POINTER;
    *result = 1;
    m_maskSymbolId = -1;
    if (!m_environment || !m_windowEnvironment) return E_FAIL;
    ComPtr<IGeoDataset> mask;
    if (m_environment->get_Mask(&mask) != S_OK) mask = nullptr;
    m_windowEnvironment->putref_Mask(mask.Get());
    if (!mask) return S_OK;
    return m_windowSet ? RegisterMaskSymbol() : S_OK;
}

namespace {
// The first band of a mask as a raster. A mask given with a field, a filter or a selection
// (a raster descriptor) gets a copy of its raster that keeps the attribute table the
// selection refers to, so that the filter put on it never reaches the caller's raster.
HRESULT MaskBandRaster(IGeoDataset* mask, ComPtr<IRaster>& raster) {
    ComPtr<IRasterDescriptor> descriptor;
    if (FAILED(mask->QueryInterface(uuidof<IRasterDescriptor>(), descriptor.AsVoid())) || !descriptor)
        return GEOUTIL_GetNthBandAsRaster(mask, 0, &raster, false);
    ComPtr<IRaster> source;
    if (HRESULT hr = descriptor->get_Raster(&source); FAILED(hr)) return hr;
    ComPtr<IRasterBandCollection> bands, copyBands;
    ComPtr<IRasterBand> band;
    ComPtr<IClone> original, copy;
    if (!source || FAILED(source.As(bands)) || !bands || FAILED(bands->Item(0, &band)) || !band ||
        FAILED(source.As(original)) || !original || FAILED(original->Clone(&copy)) || !copy ||
        FAILED(copy.As(raster)) || !raster || FAILED(raster.As(copyBands)) || !copyBands)
        return E_FAIL;
    LONG count = 0;
    copyBands->get_Count(&count);
    if (count == 1) return S_OK;
    copyBands->Clear();
    return copyBands->AppendBand(band.Get());
}
}  // namespace

HRESULT VUCallbackManager::RegisterMaskSymbol() {
    if (m_maskSymbolId >= kFirstRasterId || !m_windowEnvironment || !m_rasterSymbols) return S_OK;
    ComPtr<IGeoDataset> mask;
    if (m_windowEnvironment->get_Mask(&mask) != S_OK || !mask) return S_OK;
    ComPtr<IRaster> raster;
    if (FAILED(MaskBandRaster(mask.Get(), raster)) || !raster) return E_FAIL;
    // A mask given with a field, a filter or a selection masks by the rows it selects.
    ComPtr<IGeoDataDescriptor> descriptor;
    if (SUCCEEDED(mask->QueryInterface(uuidof<IGeoDataDescriptor>(), descriptor.AsVoid())) && descriptor) {
        ComPtr<IQueryFilter> filter;
        ComPtr<ISelectionSet> selection;
        ComPtr<IField> field;
        descriptor->get_QueryFilter(&filter);
        descriptor->get_SelectionSet(&selection);
        if (filter || selection) descriptor->get_Field(&field);
        ComPtr<IUnknown> object;
        ComPtr<IRasterTableFilter> tableFilter;
        if (SUCCEEDED(YbCreateInstance(kClsidRasterTableFilter, nullptr, 23, uuidof<IUnknown>(), object.AsVoid())) &&
            object && SUCCEEDED(object.As(tableFilter)) && tableFilter) {
            if (HRESULT hr = tableFilter->Init(raster.Get(), field.Get()); FAILED(hr)) return hr;
            if (HRESULT hr = tableFilter->SetSelection(selection.Get(), filter.Get()); FAILED(hr)) return hr;
            if (HRESULT hr = GEOUTIL_SetRasterTableFilter(raster.Get(), tableFilter.Get()); FAILED(hr)) return hr;
        }
        if (HRESULT hr = GEOUTIL_MatchRasterPropsToSettings(raster.Get(), m_environment.Get(), true); FAILED(hr))
            return hr;
    }
    BString name;
    if (m_rasterSymbols->AddRasterSymbol(raster.Get(), 0, nullptr, mask.Get(), nullptr, &name) != S_OK) return E_FAIL;
    LONG kind = kSymbolRaster, index = -1;
    if (FAILED(m_symbolTable->Find(name, &kind, &index)) || index < 0) return Report(10411, name.c_str() ? name.c_str() : L"");
    return m_rasterSymbols->IdFromIndex(index, &m_maskSymbolId);
}

HRESULT VUCallbackManager::ClearMask() {
    if (m_maskSymbolId >= kFirstRasterId && m_rasterSymbols && m_symbolTable) {
        BString name;
        if (SUCCEEDED(m_rasterSymbols->GetSymbolNameFromId(m_maskSymbolId, &name))) {
            ComPtr<IUnknown> owner;
            m_symbolTable.As(owner);
            m_symbolTable->Remove(name, kSymbolRaster, owner.Get());
        }
    }
    m_maskSymbolId = -1;
    if (m_windowEnvironment) m_windowEnvironment->putref_Mask(nullptr);
    return S_OK;
}

// ---- engine settings ------------------------------------------------------------------------

HRESULT VUCallbackManager::GetBlockSize(LONG* columns, LONG* rows) {
    if (!columns || !rows) return E_POINTER;
    *columns = *rows = 0;
    if (m_blockColumns >= 1 && m_blockRows >= 1) {
        *columns = m_blockColumns;
        *rows = m_blockRows;
    }
    return S_OK;
}

HRESULT VUCallbackManager::SetBlockSize(LONG columns, LONG rows) {
    m_blockColumns = columns;
    m_blockRows = rows;
    return S_OK;
}

HRESULT VUCallbackManager::GetOutputOption(LONG* option) {
    if (!option) return E_POINTER;
    *option = m_outputOption;
    return S_OK;
}

HRESULT VUCallbackManager::SetOutputOption(LONG option) {
    m_outputOption = option;
    return S_OK;
}

HRESULT VUCallbackManager::IsIntegerRaster(LONG index, LONG* flag) {
    if (!flag) return E_POINTER;
    *flag = 0;
    if (!m_symbolTable) return E_FAIL;
    if (HRESULT hr = m_symbolTable->get_IntegerFlag(index, kSymbolRaster, flag); FAILED(hr)) return hr;
    if (*flag == 1) return S_OK;
    if (ForcedIntegerTool()) {
        *flag = 1;
        return S_FALSE;
    }
    return S_OK;
}

// ---- the row block --------------------------------------------------------------------------

LONG VUCallbackManager::RowBlockHeight(LONG index, const Window& window) {
    LONG width = 0, height = 0;
    if (FAILED(m_rasterSymbols->GetBlockSize(index, &width, &height)) || height < 1) height = kDefaultRowBlock;
    // An output written by rows gets blocks as tall as its stored blocks, a whole multiple of
    // the usual height: each write-back then fills whole stored blocks, which go to the file
    // at once instead of through GDAL's cache and a flush at close.
    LONG mode = 0, storedWidth = 0, storedHeight = 0;
    if (SUCCEEDED(m_rasterSymbols->get_IOMode(index, &mode)) && mode == 4 &&
        SUCCEEDED(m_rasterSymbols->GetDatasetBlockSize(index, &storedWidth, &storedHeight)) && storedHeight > height &&
        storedHeight % height == 0 && storedHeight <= kMaxOutputRowBlock)
        height = storedHeight;
    // The block's cells are counted in 32 bits: very wide windows get fewer rows per block.
    const int64_t fit = std::max<int64_t>(1, 0x7FFFFFFF / std::max<int64_t>(1, window.columns));
    return static_cast<LONG>(std::max<int64_t>(1, std::min<int64_t>({height, window.rows, fit})));
}

HRESULT VUCallbackManager::PrepareRasterBlock(LONG index, LONG selector, LONG rows, ComPtr<IRaster>& raster,
                                              ComPtr<IPixelBlock3>& block, Window& window, LONG columns) {
    if (HRESULT hr = ComputeRasterWindow(index, window); FAILED(hr)) return hr;
    if (columns < 1) columns = window.columns;
    raster = nullptr;
    block = nullptr;
    bool fresh = false;
    if (FAILED(m_rasterSymbols->GetRasterAt(index, &raster)) || !raster) {
        ComPtr<IGeoDataset> dataset;
        BString name;
        m_symbolTable->GetSymbolName(index, kSymbolRaster, &name);
        const std::wstring text = name.c_str() ? name.c_str() : L"";
        if (FAILED(m_rasterSymbols->GetGeoDatasetEx(index, 0, &dataset)) || !dataset) return Report(10408, text);
        if (FAILED(GEOUTIL_GetRaster(dataset.Get(), &raster, 0)) || !raster) return Report(10408, text);
        if (HRESULT hr = m_rasterSymbols->SetRasterAt(index, raster.Get()); FAILED(hr)) return hr;
        fresh = true;
    }
    ComPtr<IRasterProps> props;
    if (FAILED(raster.As(props)) || !props) return E_FAIL;
    // The analysis raster reads on the window: its extent and size follow the window's.
    LONG width = 0, height = 0;
    props->get_Width(&width);
    props->get_Height(&height);
    ComPtr<IEnvelope> extent;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (SUCCEEDED(props->get_Extent(&extent)) && extent) extent->QueryCoords(&x0, &y0, &x1, &y1);
    const double tolerance = 1e-6 * window.cell;
    if (width != window.columns || height != window.rows || std::fabs(x0 - window.box[0]) > tolerance ||
        std::fabs(y1 - window.box[3]) > tolerance || std::fabs(x1 - window.box[2]) > tolerance ||
        std::fabs(y0 - window.box[1]) > tolerance) {
        ComPtr<IEnvelope> target = host::CreateEnvelope(window.box[0], window.box[1], window.box[2], window.box[3]);
        if (!target) return E_OUTOFMEMORY;
        if (HRESULT hr = props->put_Extent(target.Get()); FAILED(hr)) return hr;
        if (HRESULT hr = props->put_Width(window.columns); FAILED(hr)) return hr;
        if (HRESULT hr = props->put_Height(window.rows); FAILED(hr)) return hr;
        fresh = true;
    }
    const LONG kind = ResolveSelector(index, selector);
    const rstPixelType type = kind == 1 ? PT_LONG : PT_FLOAT;
    rstPixelType current = PT_UNKNOWN;
    props->get_PixelType(&current);
    if (current != type) {
        // The NoData stays the dataset's own: the host reads and writes invalid cells by
        // it and stores a raster's NoData on its writable dataset, which would rewrite an
        // input. Outputs are created with the legacy NoData already.
        if (HRESULT hr = props->put_PixelType(type); FAILED(hr)) return hr;
        fresh = true;
    }
    ComPtr<IUnknown> held;
    SHORT state = 0;
    m_rasterSymbols->get_CachedPixelBlock(index, &held);
    m_rasterSymbols->get_BlockState(index, &state);
    if (held && state != 0 && !fresh) {
        held.As(block);
        LONG w = 0, h = 0;
        rstPixelType t = PT_UNKNOWN;
        if (block && SUCCEEDED(block->get_Width(&w)) && SUCCEEDED(block->get_Height(&h)) &&
            SUCCEEDED(block->get_PixelType(0, &t)) && w == columns && h == rows && t == type)
            return S_OK;
        block = nullptr;
    }
    // A new block: whatever the old one held is written back first.
    if (held && state != 0)
        if (HRESULT hr = WriteBackBlock(index); FAILED(hr)) return hr;
    ComPtr<IPixelBlock> made;
    ComPtr<IPnt> size = host::CreatePnt(columns, rows);
    if (HRESULT hr = raster->CreatePixelBlock(size.Get(), &made); FAILED(hr)) return hr;
    if (FAILED(made.As(block)) || !block) return E_FAIL;
    m_rasterSymbols->put_CachedPixelBlock(index, block.Get());
    m_rasterSymbols->put_BlockState(index, -1);
    m_rasterSymbols->put_RowCacheFirstRow(index, kNoRow);
    m_rasterSymbols->put_RowCacheValid(index, 0);
    return S_OK;
}

HRESULT VUCallbackManager::ReadBlock(LONG index, IRaster* raster, IPixelBlock3* block, LONG row, LONG column) {
    ComPtr<IPnt> at = host::CreatePnt(column, row);
    if (HRESULT hr = raster->Read(at.Get(), block); FAILED(hr)) return hr;
    // Under a mask on write the inputs are read whole; the outputs take the mask.
    if (m_maskOnWrite) return S_OK;
    return ApplyMask(index, block, row, column);
}

// The mask's cells that are NoData make the block's cells NoData.
HRESULT VUCallbackManager::ApplyMask(LONG index, IPixelBlock3* block, LONG row, LONG column) {
    ComPtr<IPnt> at = host::CreatePnt(column, row);
    if (m_maskSymbolId < kFirstRasterId) return S_OK;
    LONG maskIndex = -1;
    if (m_rasterSymbols->IndexFromId(m_maskSymbolId, &maskIndex) != S_OK || maskIndex < 0 || maskIndex == index)
        return S_OK;
    ComPtr<IRaster> maskRaster;
    if (FAILED(m_rasterSymbols->GetRasterAt(maskIndex, &maskRaster)) || !maskRaster) return E_FAIL;
    ComPtr<IRasterAnalysisEnvironment> window = m_windowEnvironment;
    if (HRESULT hr = GEOUTIL_MatchRasterPropsToSettings(maskRaster.Get(), window.Get(), true); FAILED(hr)) return hr;
    LONG w = 0, h = 0;
    block->get_Width(&w);
    block->get_Height(&h);
    ComPtr<IPixelBlock> maskBlock;
    ComPtr<IPnt> size = host::CreatePnt(w, h);
    if (HRESULT hr = maskRaster->CreatePixelBlock(size.Get(), &maskBlock); FAILED(hr)) return hr;
    if (HRESULT hr = maskRaster->Read(at.Get(), maskBlock.Get()); FAILED(hr)) return hr;
    ComPtr<IPixelBlock3> mask3;
    maskBlock.As(mask3);
    PlaneView source;
    if (!mask3 || FAILED(ViewPlane(mask3.Get(), source))) return E_FAIL;
    const size_t bytes = static_cast<size_t>(host::MaskBytes(w, h));
    LONG planes = 1;
    block->get_PlaneCount(&planes);
    for (LONG plane = 0; plane < planes; ++plane) {
        PlaneView target;
        if (FAILED(ViewPlane(block, target, plane))) return E_FAIL;
        for (size_t i = 0; i < bytes; ++i) target.bits[i] &= source.bits[i];
    }
    return S_OK;
}

HRESULT VUCallbackManager::WriteBackBlock(LONG index) {
    LONG state = 0, first = kNoRow;
    m_rasterSymbols->get_RowCacheValid(index, &state);
    m_rasterSymbols->get_RowCacheFirstRow(index, &first);
    if (state != 2 || first == kNoRow) return S_OK;
    ComPtr<IUnknown> held;
    ComPtr<IPixelBlock> block;
    ComPtr<IRaster> raster;
    m_rasterSymbols->get_CachedPixelBlock(index, &held);
    if (held) held.As(block);
    if (FAILED(m_rasterSymbols->GetRasterAt(index, &raster)) || !raster || !block) return E_FAIL;
    ComPtr<IRasterEdit> edit;
    if (FAILED(raster.As(edit)) || !edit) return E_FAIL;
    if (m_maskOnWrite) {
        ComPtr<IPixelBlock3> cells;
        if (FAILED(block.As(cells)) || !cells) return E_FAIL;
        if (HRESULT hr = ApplyMask(index, cells.Get(), first, 0); FAILED(hr)) return hr;
    }
    ComPtr<IPnt> at = host::CreatePnt(0, first);
    if (HRESULT hr = edit->Write(at.Get(), block.Get()); FAILED(hr)) return hr;
    return m_rasterSymbols->put_RowCacheValid(index, 0);
}

namespace {
// The first row of the row block that is to hold `row`, by the placement mode (1 clamps to
// the window's last row, 2 places the first block so that it ends at the row).
LONG RowBlockStart(LONG mode, LONG row, LONG held, LONG blockRows, LONG windowRows) {
    if (held == kNoRow) {
        if (mode == 2) row = std::max<LONG>(0, row - blockRows + 1);
        if (row > 0) row = row / blockRows * blockRows + (mode == 2 && row % blockRows != 0 ? blockRows : 0);
        return row;
    }
    const LONG aligned = row - row % blockRows;
    if (mode == 2) return aligned;
    if (mode != 1 && row <= held) return row > 0 ? aligned : row;
    return std::min(aligned, windowRows - 1);
}
}  // namespace

HRESULT VUCallbackManager::LoadBlockForRow(LONG index, LONG row, bool write, IRaster* raster, IPixelBlock3* block,
                                           LONG blockRows, LONG* firstRow) {
    LONG state = 0, first = kNoRow;
    m_rasterSymbols->get_RowCacheValid(index, &state);
    m_rasterSymbols->get_RowCacheFirstRow(index, &first);
    *firstRow = first;
    if (first != kNoRow && first <= row && row < first + blockRows && (write || state != 0)) return S_OK;
    // The raster's own placement mode, else the one the engine set for the statement.
    LONG mode = 0;
    if (FAILED(m_rasterSymbols->get_EngineOption(index, &mode)) || mode == 0) mode = m_outputOption;
    if (first != kNoRow && state == 2)
        if (HRESULT hr = WriteBackBlock(index); FAILED(hr)) return hr;   // old block, position and state stay
    Window window;
    if (HRESULT hr = ComputeRasterWindow(index, window); FAILED(hr)) return hr;
    const LONG start = RowBlockStart(mode, row, first, blockRows, window.rows);
    // Writes in modes 2 and 3 keep the stored cells of the rows they do not put.
    if (!write || mode == 2 || mode == 3) {
        if (HRESULT hr = ReadBlock(index, raster, block, start); FAILED(hr)) {
            m_rasterSymbols->put_RowCacheFirstRow(index, kNoRow);
            m_rasterSymbols->put_RowCacheValid(index, 0);
            return hr;
        }
        m_rasterSymbols->put_RowCacheValid(index, 1);
    } else {
        // A block that is only written starts as NoData, so rows never put stay NoData.
        PlaneView view;
        if (HRESULT hr = ViewPlane(block, view); FAILED(hr)) return hr;
        LONG w = 0, h = 0;
        block->get_Width(&w);
        block->get_Height(&h);
        std::memset(view.bits, 0, static_cast<size_t>(host::MaskBytes(w, h)));
        m_rasterSymbols->put_RowCacheValid(index, 0);
    }
    m_rasterSymbols->put_RowCacheFirstRow(index, start);
    *firstRow = start;
    return S_OK;
}

// ---- rows and cells -------------------------------------------------------------------------

HRESULT VUCallbackManager::PositionRow(LONG rasterId, LONG row, LONG selector, bool write, RowSpot& spot) {
    if (HRESULT hr = LookupRasterIndex(rasterId, &spot.index); FAILED(hr)) return hr;
    if (spot.index < 0) return E_FAIL;
    if (selector < 0 || selector > 2) return E_INVALIDARG;
    if (HRESULT hr = ComputeRasterWindow(spot.index, spot.window); FAILED(hr)) return hr;
    if (row < 0) return E_INVALIDARG;
    if (row >= spot.window.rows) return write ? FinishRows(spot.index) : E_INVALIDARG;
    spot.kind = ResolveSelector(spot.index, selector);
    const LONG blockRows = RowBlockHeight(spot.index, spot.window);
    ComPtr<IRaster> raster;
    if (HRESULT hr = PrepareRasterBlock(spot.index, spot.kind, blockRows, raster, spot.block, spot.window); FAILED(hr))
        return hr;
    return LoadBlockForRow(spot.index, row, write, raster.Get(), spot.block.Get(), blockRows, &spot.first);
}

// A row written past the last one is not stored: the rows written before it go to storage
// and are flushed, and no block stays positioned. S_FALSE when done.
HRESULT VUCallbackManager::FinishRows(LONG index) {
    if (HRESULT hr = WriteBackBlock(index); FAILED(hr)) return hr;   // old block, position and state stay
    ComPtr<IRaster> raster;
    if (SUCCEEDED(m_rasterSymbols->GetRasterAt(index, &raster)) && raster) {
        ComPtr<IRasterEdit> edit;
        if (FAILED(raster.As(edit)) || !edit) return E_FAIL;
        if (HRESULT hr = edit->Refresh(); FAILED(hr)) return hr;
    }
    m_rasterSymbols->put_RowCacheFirstRow(index, kNoRow);
    m_rasterSymbols->put_RowCacheValid(index, 0);
    return S_FALSE;
}

HRESULT VUCallbackManager::GetRow(LONG rasterId, LONG row, LONG selector, void* buffer) {
    if (!buffer) return E_POINTER;
    try {
        RowSpot spot;
        if (HRESULT hr = PositionRow(rasterId, row, selector, false, spot); FAILED(hr)) return hr;
        PlaneView view;
        if (HRESULT hr = ViewPlane(spot.block.Get(), view); FAILED(hr)) return hr;
        const size_t columns = static_cast<size_t>(spot.window.columns);
        const size_t offset = static_cast<size_t>(row - spot.first) * columns;
        CopyValidCells(static_cast<const uint32_t*>(view.data), view.bits, offset, columns, NoDataCell(spot.kind),
                       static_cast<uint32_t*>(buffer));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VUCallbackManager::PutRow(LONG rasterId, LONG row, const void* buffer) {
    if (!buffer) return E_POINTER;
    try {
        RowSpot spot;
        const HRESULT placed = PositionRow(rasterId, row, 0, true, spot);
        if (FAILED(placed)) return placed;
        if (placed == S_FALSE) return S_OK;
        PlaneView view;
        if (HRESULT hr = ViewPlane(spot.block.Get(), view); FAILED(hr)) return hr;
        StoreRow(view, static_cast<size_t>(row - spot.first), static_cast<size_t>(spot.window.columns), spot.kind,
                 static_cast<const uint32_t*>(buffer));
        NoteWrittenRow(spot.index, spot.kind, row, spot.window.columns, static_cast<const uint32_t*>(buffer));
        return m_rasterSymbols->put_RowCacheValid(spot.index, 2);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VUCallbackManager::GetRowEx(LONG rasterId, LONG row, LONG selector, void* buffer) {
    return GetRow(rasterId, row, selector, buffer);
}

HRESULT VUCallbackManager::GetCell(LONG rasterId, LONG column, LONG row, LONG selector, void* value) {
    if (!value) return E_POINTER;
    LONG index = -1;
    Window window;
    if (HRESULT hr = LookupWindow(rasterId, index, window); FAILED(hr)) return hr;
    const LONG kind = ResolveSelector(index, selector);
    // Cells outside the raster read as NoData.
    if (column < 0 || row < 0 || column >= window.columns || row >= window.rows) {
        const uint32_t noData = NoDataCell(kind);
        std::memcpy(value, &noData, 4);
        return S_OK;
    }
    if (m_progressor) {
        VARIANT_BOOL cancelled = VARIANT_FALSE;
        if (SUCCEEDED(m_progressor->get_Cancelled(&cancelled)) && cancelled)
            return VUErrorMgr::SetGpmMessage(kReported, 10017, kClsidVUCallbackManager);
    }
    try {
        std::vector<uint32_t> line(static_cast<size_t>(window.columns));
        if (HRESULT hr = GetRow(rasterId, row, kind, line.data()); FAILED(hr)) return hr;
        std::memcpy(value, &line[static_cast<size_t>(column)], 4);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VUCallbackManager::PutCell(LONG rasterId, LONG column, LONG row, LONG, const void* value) {
    if (!value) return E_POINTER;
    LONG index = -1;
    Window window;
    if (HRESULT hr = LookupWindow(rasterId, index, window); FAILED(hr)) return hr;
    if (column < 0 || row < 0 || column >= window.columns || row >= window.rows) return S_OK;  // ignored
    const LONG kind = ResolveSelector(index, 0);
    const LONG blockRows = RowBlockHeight(index, window);
    ComPtr<IRaster> raster;
    ComPtr<IPixelBlock3> block;
    if (HRESULT hr = PrepareRasterBlock(index, kind, blockRows, raster, block, window); FAILED(hr)) return hr;
    LONG first = kNoRow, state = 0;
    m_rasterSymbols->get_RowCacheFirstRow(index, &first);
    m_rasterSymbols->get_RowCacheValid(index, &state);
    // A cell of another block: the stored cells of its block are read first, so the
    // block written back keeps them.
    const bool held = first != kNoRow && first <= row && row < first + blockRows && state != 0;
    if (!held)
        if (HRESULT hr = LoadBlockForRow(index, row, false, raster.Get(), block.Get(), blockRows, &first); FAILED(hr))
            return hr;
    PlaneView view;
    if (HRESULT hr = ViewPlane(block.Get(), view); FAILED(hr)) return hr;
    const size_t at = static_cast<size_t>(row - first) * static_cast<size_t>(window.columns) + static_cast<size_t>(column);
    uint32_t bits;
    std::memcpy(&bits, value, 4);
    static_cast<uint32_t*>(view.data)[at] = bits;
    SetBit(view.bits, at, !IsNoDataCell(kind, bits));
    GiveUpWrittenRows(index);
    return m_rasterSymbols->put_RowCacheValid(index, 2);
}

HRESULT VUCallbackManager::PrepareWindowBlock(LONG rasterId, LONG selector, LONG width, LONG height, LONG& index,
                                              LONG& kind, LONG& blockColumns, LONG& blockRows,
                                              ComPtr<IRaster>& raster, ComPtr<IPixelBlock3>& block) {
    if (HRESULT hr = LookupRasterIndex(rasterId, &index); FAILED(hr)) return hr;
    if (index < 0) return E_FAIL;
    LONG mode = 0;
    if (FAILED(m_rasterSymbols->get_IOMode(index, &mode)) || (mode != 6 && mode != 7)) return E_FAIL;
    // The engine's block size, else the size kept with the entry, else the window's own
    // (then kept), else the entry's block size.
    blockColumns = blockRows = 0;
    GetBlockSize(&blockColumns, &blockRows);
    if (blockColumns < 1 || blockRows < 1) {
        blockColumns = blockRows = 0;
        m_rasterSymbols->GetSizePair(index, &blockColumns, &blockRows);
        if (blockColumns < 1 || blockRows < 1) {
            if (width >= 1 && height >= 1) {
                blockColumns = width;
                blockRows = height;
            } else {
                m_rasterSymbols->GetBlockSize(index, &blockColumns, &blockRows);
            }
            m_rasterSymbols->PutSizePair(index, blockColumns, blockRows);
        }
    }
    if (blockColumns < 1 || blockRows < 1) return E_FAIL;
    // The caller's rows hold one block: a window larger than the block cannot be served.
    if (width > blockColumns || height > blockRows) return E_INVALIDARG;
    if (int64_t(blockColumns) * blockRows > 0x7FFFFFFF) return E_INVALIDARG;
    kind = ResolveSelector(index, selector);
    Window window;
    return PrepareRasterBlock(index, kind, blockRows, raster, block, window, blockColumns);
}

// One block at the window's corner, read straight from the analysis raster (cells outside
// the analysis window are NoData), copied into the caller's rows; cells of the block beyond
// the window's width and height are NoData too.
HRESULT VUCallbackManager::GetWindowBlock(LONG rasterId, LONG x, LONG y, LONG width, LONG height, LONG selector,
                                          void** rows) {
    LONG index = -1, kind = 2, bw = 0, bh = 0;
    ComPtr<IRaster> raster;
    ComPtr<IPixelBlock3> block;
    if (HRESULT hr = PrepareWindowBlock(rasterId, selector, width, height, index, kind, bw, bh, raster, block);
        FAILED(hr))
        return hr;
    if (!rows[0]) return E_POINTER;
    // The block stands for no row position any more; it is read anew at every window.
    m_rasterSymbols->put_RowCacheFirstRow(index, kNoRow);
    m_rasterSymbols->put_RowCacheValid(index, 0);
    if (HRESULT hr = ReadBlock(index, raster.Get(), block.Get(), y, x); FAILED(hr)) return hr;
    PlaneView view;
    if (HRESULT hr = ViewPlane(block.Get(), view); FAILED(hr)) return hr;
    const uint32_t noData = NoDataCell(kind);
    const auto* cells = static_cast<const uint32_t*>(view.data);
    auto* out = static_cast<uint32_t*>(rows[0]);
    const size_t blockWidth = static_cast<size_t>(bw), used = static_cast<size_t>(width);
    for (LONG r = 0; r < bh; ++r) {
        const size_t base = static_cast<size_t>(r) * blockWidth;
        uint32_t* line = out + base;
        if (r >= height) {
            std::fill_n(line, blockWidth, noData);
            continue;
        }
        CopyValidCells(cells, view.bits, base, used, noData, line);
        std::fill(line + used, line + blockWidth, noData);
    }
    return S_OK;
}

HRESULT VUCallbackManager::GetWindow(LONG rasterId, LONG x, LONG y, LONG width, LONG height, LONG selector,
                                     void** rows) {
    if (!rows) return E_POINTER;
    if (width < 0 || height < 0) return E_INVALIDARG;
    LONG index = -1;
    Window window;
    if (HRESULT hr = LookupWindow(rasterId, index, window); FAILED(hr)) return hr;
    LONG mode = 0;
    if (SUCCEEDED(m_rasterSymbols->get_IOMode(index, &mode)) && (mode == 6 || mode == 7)) {
        try {
            return GetWindowBlock(rasterId, x, y, width, height, selector, rows);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        }
    }
    // Rasters opened for rows: the window is gathered from the row block, row by row.
    const LONG kind = ResolveSelector(index, selector);
    const uint32_t noData = NoDataCell(kind);
    try {
        std::vector<uint32_t> line(static_cast<size_t>(window.columns));
        for (LONG r = 0; r < height; ++r) {
            uint32_t* out = static_cast<uint32_t*>(rows[r]);
            if (!out) return E_POINTER;
            const LONG source = y + r;
            const bool inside = source >= 0 && source < window.rows;
            if (inside)
                if (HRESULT hr = GetRow(rasterId, source, kind, line.data()); FAILED(hr)) return hr;
            for (LONG c = 0; c < width; ++c) {
                const LONG column = x + c;
                out[c] = inside && column >= 0 && column < window.columns ? line[static_cast<size_t>(column)] : noData;
            }
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A window write changes only its own cells: each row is read, overlaid and put back.
HRESULT VUCallbackManager::PutWindow(LONG rasterId, LONG x, LONG y, LONG width, LONG height, void** rows) {
    if (!rows) return E_POINTER;
    if (width < 0 || height < 0) return E_INVALIDARG;
    LONG index = -1;
    Window window;
    if (HRESULT hr = LookupWindow(rasterId, index, window); FAILED(hr)) return hr;
    const LONG kind = ResolveSelector(index, 0);
    try {
        std::vector<uint32_t> line(static_cast<size_t>(window.columns));
        for (LONG r = 0; r < height; ++r) {
            const int64_t row = static_cast<int64_t>(y) + r;
            if (row < 0 || row >= window.rows) continue;   // cells outside are ignored
            const auto* in = static_cast<const uint32_t*>(rows[r]);
            if (!in) return E_POINTER;
            if (HRESULT hr = GetRow(rasterId, static_cast<LONG>(row), kind, line.data()); FAILED(hr)) return hr;
            for (LONG c = 0; c < width; ++c) {
                const int64_t column = static_cast<int64_t>(x) + c;
                if (column >= 0 && column < window.columns) line[static_cast<size_t>(column)] = in[c];
            }
            if (HRESULT hr = PutRow(rasterId, static_cast<LONG>(row), line.data()); FAILED(hr)) return hr;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
namespace {
// Writes runs over a row from its first cell; the cells after the last run keep what the
// row held. Runs that overflow the row fail.
HRESULT ExpandRuns(LONG runCount, const LONG* lengths, const void* values, std::vector<uint32_t>& row) {
    if (!lengths || !values) return E_POINTER;
    const auto* words = static_cast<const uint32_t*>(values);
    size_t at = 0;
    for (LONG run = 0; run < runCount; ++run) {
        const LONG length = lengths[run];
        if (length < 0 || static_cast<size_t>(length) > row.size() - at) return E_INVALIDARG;
        std::fill_n(row.begin() + static_cast<std::ptrdiff_t>(at), length, words[run]);
        at += static_cast<size_t>(length);
    }
    return S_OK;
}
}  // namespace

// Row writes of a whole row block (block column 0 only: row blocks span the window).
HRESULT VUCallbackManager::PutRowEx(LONG rasterId, LONG blockColumn, LONG blockRow, void** rows) {
    if (!rows || !rows[0]) return E_POINTER;
    LONG index = -1;
    Window window;
    if (HRESULT hr = LookupWindow(rasterId, index, window); FAILED(hr)) return hr;
    if (blockColumn != 0 || blockRow < 0) return E_INVALIDARG;
    const LONG height = RowBlockHeight(index, window);
    const auto* cells = static_cast<const uint32_t*>(rows[0]);
    for (LONG r = 0; r < height; ++r) {
        const int64_t row = static_cast<int64_t>(blockRow) * height + r;
        if (row >= window.rows) break;
        if (HRESULT hr = PutRow(rasterId, static_cast<LONG>(row), cells + static_cast<size_t>(r) * window.columns); FAILED(hr))
            return hr;
    }
    return S_OK;
}

// The runs of one row go to that row's place, and the block is marked modified like any row write.
HRESULT VUCallbackManager::GetCellList(LONG rasterId, LONG row, LONG runCount, const LONG* runLengths,
                                       const void* runValues) {
    LONG index = -1;
    Window window;
    if (HRESULT hr = LookupWindow(rasterId, index, window); FAILED(hr)) return hr;
    if (!runLengths || !runValues) return E_POINTER;
    try {
        // The row as the block holds it, so that runs shorter than the row change only their cells.
        std::vector<uint32_t> cells(static_cast<size_t>(window.columns));
        if (HRESULT hr = GetRow(rasterId, row, 0, cells.data()); FAILED(hr)) return hr;
        if (HRESULT hr = ExpandRuns(runCount, runLengths, runValues, cells); FAILED(hr)) return hr;
        return PutRow(rasterId, row, cells.data());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VUCallbackManager::GetCellListMulti(LONG rasterId, LONG blockColumn, LONG blockRow, const LONG* runCounts,
                                            const LONG* const* runLengths, const void* const* runValues) {
    if (!runCounts || !runLengths || !runValues) return E_POINTER;
    LONG index = -1;
    Window window;
    if (HRESULT hr = LookupWindow(rasterId, index, window); FAILED(hr)) return hr;
    if (blockColumn != 0 || blockRow < 0) return E_INVALIDARG;
    const LONG height = RowBlockHeight(index, window);
    for (LONG r = 0; r < height; ++r) {
        const int64_t row = static_cast<int64_t>(blockRow) * height + r;
        if (row >= window.rows) break;
        if (HRESULT hr = GetCellList(rasterId, static_cast<LONG>(row), runCounts[r], runLengths[r], runValues[r]);
            FAILED(hr))
            return hr;
    }
    return S_OK;
}

// Single-band rasters only: the first band's rows.
HRESULT VUCallbackManager::GetBlockRows(LONG rasterId, LONG x, LONG y, LONG width, LONG height, LONG selector,
                                        void*** bandRows) {
    if (!bandRows) return E_POINTER;
    return GetWindow(rasterId, x, y, width, height, selector, bandRows[0]);
}
HRESULT VUCallbackManager::PutBlockRows(LONG rasterId, LONG x, LONG y, LONG width, LONG height, void*** bandRows) {
    if (!bandRows) return E_POINTER;
    return PutWindow(rasterId, x, y, width, height, bandRows[0]);
}

// One row of every band: band b is plane b of the row block.
HRESULT VUCallbackManager::GetBandRows(LONG rasterId, LONG row, LONG selector, void** bandRows) {
    if (!bandRows) return E_POINTER;
    try {
        RowSpot spot;
        if (HRESULT hr = PositionRow(rasterId, row, selector, false, spot); FAILED(hr)) return hr;
        LONG planes = 0;
        spot.block->get_PlaneCount(&planes);
        const size_t columns = static_cast<size_t>(spot.window.columns);
        const size_t offset = static_cast<size_t>(row - spot.first) * columns;
        for (LONG band = 0; band < planes; ++band) {
            if (!bandRows[band]) return E_POINTER;
            PlaneView view;
            if (HRESULT hr = ViewPlane(spot.block.Get(), view, band); FAILED(hr)) return hr;
            CopyValidCells(static_cast<const uint32_t*>(view.data), view.bits, offset, columns,
                           NoDataCell(spot.kind), static_cast<uint32_t*>(bandRows[band]));
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VUCallbackManager::PutBandRows(LONG rasterId, LONG row, void** bandRows) {
    if (!bandRows) return E_POINTER;
    try {
        RowSpot spot;
        const HRESULT placed = PositionRow(rasterId, row, 0, true, spot);
        if (FAILED(placed)) return placed;
        if (placed == S_FALSE) return S_OK;
        LONG planes = 0;
        spot.block->get_PlaneCount(&planes);
        for (LONG band = 0; band < planes; ++band)
            if (!bandRows[band]) return E_POINTER;
        for (LONG band = 0; band < planes; ++band) {
            PlaneView view;
            if (HRESULT hr = ViewPlane(spot.block.Get(), view, band); FAILED(hr)) return hr;
            StoreRow(view, static_cast<size_t>(row - spot.first), static_cast<size_t>(spot.window.columns), spot.kind,
                     static_cast<const uint32_t*>(bandRows[band]));
        }
        // The written-row statistics are of one band: a several-band write is read again.
        GiveUpWrittenRows(spot.index);
        return m_rasterSymbols->put_RowCacheValid(spot.index, 2);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// ---- finishing an output ---------------------------------------------------------------------

namespace {

// The raster dataset behind an entry's geodataset: the geodataset itself or the dataset
// of its band; null when there is none.
ComPtr<IRasterDataset> EntryRasterDataset(IVURasterSymbolTable* rasters, LONG index) {
    ComPtr<IGeoDataset> geoDataset;
    ComPtr<IRasterDataset> dataset;
    if (FAILED(rasters->GetGeoDataset(index, &geoDataset)) || !geoDataset) return dataset;
    if (SUCCEEDED(geoDataset.As(dataset)) && dataset) return dataset;
    dataset.Reset();
    ComPtr<IRasterBand> band;
    if (SUCCEEDED(geoDataset.As(band)) && band && FAILED(band->get_RasterDataset(&dataset))) dataset.Reset();
    return dataset;
}

// A value table built in a workspace of type 99 gets the lengths that its readers expect:
// "VALUE" 4 and "Count" 8. Nothing here fails the finish.
constexpr LONG kFixedLengthWorkspace = 99;
void FixValueTableFieldLengths(IRasterDataset* dataset) {
    ComPtr<IDataset> about;
    ComPtr<IWorkspace> workspace;
    if (FAILED(dataset->QueryInterface(uuidof<IDataset>(), about.AsVoid())) || !about ||
        FAILED(about->get_Workspace(&workspace)) || GEOUTIL_GetWorkspaceType(workspace.Get()) != kFixedLengthWorkspace)
        return;
    ComPtr<IGeoDataset> geoDataset;
    ComPtr<ITable> table;
    ComPtr<IFields> fields;
    if (FAILED(dataset->QueryInterface(uuidof<IGeoDataset>(), geoDataset.AsVoid())) || !geoDataset ||
        FAILED(GEOUTIL_GetRasterTableAndWorkspace(geoDataset.Get(), &table, nullptr)) || !table ||
        FAILED(table->get_Fields(&fields)) || !fields)
        return;
    const struct { const wchar_t* name; LONG length; } lengths[] = {{L"VALUE", 4}, {L"Count", 8}};
    for (const auto& wanted : lengths) {
        LONG at = -1;
        ComPtr<IField> field;
        ComPtr<IFieldEdit> edit;
        if (fields->FindField(BString(wanted.name), &at) != S_OK || at < 0 || FAILED(fields->get_Field(at, &field)) ||
            !field || FAILED(field.As(edit)) || !edit)
            continue;
        edit->put_Length(wanted.length);
    }
}

}  // namespace

// Finishes a raster: the pending rows are written, then (option -1 only) the value table
// of a single-band integer raster and the statistics. Options 0 and 0 close an input.
HRESULT VUCallbackManager::ComputeStatistics(LONG rasterId, LONG statistics, LONG valueTable) {
    LONG index = -1;
    if (HRESULT hr = LookupRasterIndex(rasterId, &index); FAILED(hr)) return hr;
    if (index < 0) return E_FAIL;
    WrittenRows written;
    const bool haveWritten = TakeWrittenRows(index, written);
    // An input held by no stored dataset has nothing to write or finish: only its state goes.
    LONG flag2 = 1;
    ComPtr<IWorkspace> workspace;
    m_symbolTable->get_Flag2(index, kSymbolRaster, &flag2);
    m_symbolTable->GetDatasetAt(index, kSymbolRaster, &workspace);
    if (!workspace && flag2 == 1) {
        m_symbolTable->ResetSymbol(index, kSymbolRaster, 0);
        return S_OK;
    }
    HRESULT hr = WriteBackBlock(index);
    ComPtr<IRaster> raster;
    m_rasterSymbols->GetRasterAt(index, &raster);
    // The block and its position go whatever the write gave; the raster keeps its dataset.
    m_rasterSymbols->put_CachedPixelBlock(index, nullptr);
    m_rasterSymbols->put_BlockState(index, 0);
    m_rasterSymbols->put_RowCacheFirstRow(index, kNoRow);
    m_rasterSymbols->put_RowCacheValid(index, 0);
    if (FAILED(hr)) return hr;
    // No raster dataset behind the entry: nothing to finish, and its objects are let go.
    ComPtr<IRasterDataset> dataset = EntryRasterDataset(m_rasterSymbols.Get(), index);
    if (!dataset) {
        m_symbolTable->ResetSymbol(index, kSymbolRaster, -1);
        return S_OK;
    }
    if (statistics != -1 && valueTable != -1) return S_OK;
    ComPtr<IRasterEdit> edit;
    VARIANT_BOOL canEdit = VARIANT_FALSE;
    if (!raster || FAILED(raster.As(edit)) || !edit || FAILED(edit->get_CanEdit(&canEdit)) || !canEdit) return S_OK;
    if (FAILED(hr = edit->Refresh())) return hr;
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> band;
    if (FAILED(raster.As(bands)) || !bands || FAILED(bands->Item(0, &band)) || !band) return S_OK;
    LONG flag = 2;
    m_symbolTable->get_IntegerFlag(index, kSymbolRaster, &flag);
    LONG linked = -1, linkedBands = 0;
    m_symbolTable->GetSymbolInfo(index, kSymbolRaster, &linked, &linkedBands, nullptr, nullptr);
    // The value table is the dataset's: only a dataset of one band gets one, so a band of a
    // dataset of several never builds the table of the dataset's first band.
    LONG datasetBands = 1;
    ComPtr<IRasterBandCollection> datasetBandList;
    if (SUCCEEDED(dataset.As(datasetBandList)) && datasetBandList) datasetBandList->get_Count(&datasetBands);
    if (valueTable == -1 && datasetBands == 1 && flag == 1) {
        ComPtr<IRasterDatasetVat> vat;
        // A value table that cannot be built does not fail the output.
        if (SUCCEEDED(dataset.As(vat)) && vat && vat->BuildAttributeTable(-1) == S_OK)
            FixValueTableFieldLengths(dataset.Get());
    }
    if (statistics != -1) return S_OK;
    // A band of a dataset of several bands, linked to that dataset's entry, gets its
    // statistics when the dataset is finished, not band by band.
    if (linked >= 0 && linkedBands >= 2) return S_OK;
    bool stored = false;
    if (haveWritten)
        if (HRESULT put = PutWrittenStatistics(index, written, band.Get(), &stored); FAILED(put)) return put;
    // Flushed once more: a fresh GeoTIFF's directory reaches the file only at a later flush,
    // which the statistics scan used to make; readers of the file before it is closed rely on it.
    if (stored) return edit->Refresh();
    return band->ComputeStatsAndHist();
}

// ---- statistics of written rows ------------------------------------------------------------

void VUCallbackManager::NoteWrittenRow(LONG index, LONG kind, LONG row, LONG columns, const uint32_t* cells) {
    auto found = std::find_if(m_writtenRows.begin(), m_writtenRows.end(),
                              [&](const WrittenRows& rows) { return rows.index == index; });
    if (found == m_writtenRows.end()) {
        // Only an output written from its first row is followed.
        if (row != 0) return;
        found = m_writtenRows.insert(m_writtenRows.end(), WrittenRows{});
        found->index = index;
        found->kind = kind;
    }
    WrittenRows& rows = *found;
    if (!rows.usable) return;
    if (row != rows.nextRow || kind != rows.kind) {
        rows.usable = false;
        return;
    }
    m_rowStatistics.Add(&rows.stats, kind, columns, cells);
    ++rows.nextRow;
}

void VUCallbackManager::GiveUpWrittenRows(LONG index) {
    for (WrittenRows& rows : m_writtenRows)
        if (rows.index == index) rows.usable = false;
}

bool VUCallbackManager::TakeWrittenRows(LONG index, WrittenRows& taken) {
    auto found = std::find_if(m_writtenRows.begin(), m_writtenRows.end(),
                              [&](const WrittenRows& rows) { return rows.index == index; });
    if (found == m_writtenRows.end()) return false;
    m_rowStatistics.Drain();
    taken = *found;
    m_writtenRows.erase(found);
    return true;
}

// The written cells are the stored cells when every row went out once, in order, and the
// dataset is exactly the window in the block's own pixel type and NoData; otherwise the
// caller reads the dataset again.
HRESULT VUCallbackManager::PutWrittenStatistics(LONG index, const WrittenRows& rows, IRasterBand* band, bool* stored) {
    *stored = false;
    Window window;
    if (!rows.usable || m_maskOnWrite || FAILED(ComputeRasterWindow(index, window)) || rows.nextRow != window.rows)
        return S_OK;
    ComPtr<IRasterProps> props;
    if (FAILED(band->QueryInterface(uuidof<IRasterProps>(), props.AsVoid())) || !props) return S_OK;
    LONG width = 0, height = 0;
    rstPixelType type = PT_UNKNOWN;
    props->get_Width(&width);
    props->get_Height(&height);
    props->get_PixelType(&type);
    if (width != window.columns || height != window.rows || type != (rows.kind == 1 ? PT_LONG : PT_FLOAT)) return S_OK;
    VariantHolder noData;
    if (FAILED(props->get_NoDataValue(&noData)) || noData.vt != VT_R8) return S_OK;
    const double legacy = rows.kind == 1 ? static_cast<double>(kIntNoData) : static_cast<double>(MISSINGFLOAT);
    if (noData.dblVal != legacy) return S_OK;
    ComPtr<IEnvelope> extent;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    if (FAILED(props->get_Extent(&extent)) || !extent) return S_OK;
    extent->QueryCoords(&x0, &y0, &x1, &y1);
    const double tolerance = 1e-6 * window.cell;
    if (std::fabs(x0 - window.box[0]) > tolerance || std::fabs(y0 - window.box[1]) > tolerance ||
        std::fabs(x1 - window.box[2]) > tolerance || std::fabs(y1 - window.box[3]) > tolerance)
        return S_OK;
    ComPtr<IRasterDataset> dataset;
    if (FAILED(band->get_RasterDataset(&dataset)) || !dataset) return S_OK;
    if (FAILED(host::PutBandStatistics(dataset.Get(), 1, rows.stats))) return S_OK;
    *stored = true;
    return S_OK;
}

HRESULT VUCallbackManager::ComputeStatisticsDefault(LONG rasterId) { return ComputeStatistics(rasterId, -1, -1); }

}  // namespace dalk
