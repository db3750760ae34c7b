// The utility library's raster helpers over the host interfaces.
#include "platform/pramlet/pramlet.h"
#include "platform/host/md_raster.h"
#include "platform/tolvek/bstring.h"
#include "platform/host/table/feature.h"

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"
#include "platform/tolvek/path.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>

using dalk::VariantHolder;
using dalk::host::PlaneArrayOf;

// ---- messages ----------------------------------------------------------------------------------
HRESULT VUErrorMgr::SetGpmMessage(HRESULT hr, LONG number, const GUID& source) {
    // The message functions hand back the code they are given, so a caller can post and return in
    // one statement.
    dalk::host::PostNumberedMessage(hr, number, source, {});
    return hr;
}

// Posting is best effort here: an exception from the message channel is swallowed, so that the
// caller's own error code still gets back.
HRESULT VUErrorMgr::SetGpmMessageString(HRESULT hr, LONG number, const GUID& source, const std::wstring& text) {
    try {
        dalk::host::PostNumberedMessage(hr, number, source, {text});
    } catch (...) {
    }
    return hr;
}

HRESULT VUErrorMgr::SetGpmMessageLong(HRESULT hr, LONG number, const GUID& source, LONG value) {
    return SetGpmMessageString(hr, number, source, std::to_wstring(value));
}

HRESULT VUErrorMgr::SetGpmMessageDouble(HRESULT hr, LONG number, const GUID& source, double value) {
    char text[64] = {};
    // Seventeen significant digits let any double be read back exactly, at the price of texts such
    // as 0.10000000000000001 for 0.1. to_chars ignores the locale, so the decimal sign is a point.
    const auto end = std::to_chars(text, text + sizeof text - 1, value, std::chars_format::general, 17).ptr;
    return SetGpmMessageString(hr, number, source, std::wstring(text, end));
}

HRESULT VUErrorMgr::SetGpmMessageStrings(HRESULT hr, LONG number, const GUID& source, const std::wstring& text1,
                                         const std::wstring& text2) {
    try {
        dalk::host::PostNumberedMessage(hr, number, source, {text1, text2});
    } catch (...) {
    }
    return hr;
}

HRESULT VUErrorMgr::SetMessage(HRESULT code, const GUID& source, const std::wstring& text, bool syntaxError) {
    (void)syntaxError;  // the host's channel shows syntax errors like any other
    // An empty text posts nothing; the code is still returned.
    if (!text.empty()) dalk::host::PostTextMessage(code, source, text);
    return code;
}

// ---- points and block sizes --------------------------------------------------------------------
HRESULT GEOUTIL_ClonePnt(IPnt* point, IPnt** copy) {
    if (!point || !copy) return E_POINTER;
    *copy = nullptr;
    double x = 0, y = 0;
    HRESULT hr;
    if (FAILED(hr = point->get_X(&x)) || FAILED(hr = point->get_Y(&y))) return hr;
    *copy = dalk::host::CreatePnt(x, y).Detach();
    return *copy ? S_OK : E_OUTOFMEMORY;
}

namespace {

// Raster and tile size in cells. Once ShapeOf succeeds all four are at least 1, which the
// divisions in DefaultSize and GEOUTIL_SnapToTileSize rely on.
struct GridShape {
    LONG width = 0, height = 0, tileWidth = 0, tileHeight = 0;
};

HRESULT ShapeOf(IRasterInfo* info, GridShape& shape) {
    if (!info) return E_POINTER;
    ComPtr<IEnvelope> extent;
    ComPtr<IPnt> cell;
    HRESULT hr;
    // A getter may succeed and still give no object. That becomes E_FAIL, because both objects are
    // used below.
    if (FAILED(hr = info->get_Extent(&extent)) || !extent || FAILED(hr = info->get_CellSize(&cell)) || !cell)
        return FAILED(hr) ? hr : E_FAIL;
    double w = 0, h = 0, cx = 0, cy = 0;
    extent->get_Width(&w);
    extent->get_Height(&h);
    cell->get_X(&cx);
    cell->get_Y(&cy);
    // Written as a negation so that a NaN cell size is refused together with zero and negative
    // ones.
    if (!(cx > 0 && cy > 0)) return E_FAIL;
    // The counts come from extent and cell size, so rounding has to absorb floating-point noise: a
    // quotient of 299.9999 means 300 columns. An extent smaller than half a cell still counts as
    // one.
    shape.width = std::max<LONG>(1, static_cast<LONG>(std::llround(w / cx)));
    shape.height = std::max<LONG>(1, static_cast<LONG>(std::llround(h / cy)));
    info->get_BlockWidth(&shape.tileWidth);
    info->get_BlockHeight(&shape.tileHeight);
    // Without a tile width the raster counts as stored in full rows: the tile is then as wide as
    // the raster, which the block-size code reads as untiled.
    if (shape.tileWidth <= 0) shape.tileWidth = shape.width;
    if (shape.tileHeight <= 0) shape.tileHeight = 1;
    return S_OK;
}

// Physical memory that is free right now, so default block sizes can differ from call to call.
// When the system gives no figure, 1 GiB is assumed.
int64_t AvailableMemory() {
    long pages = sysconf(_SC_AVPHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return int64_t(1) << 30;
    return int64_t(pages) * size;
}

// Turns a share of the free memory into a block of rows and columns. The share gives a number of
// cells, and the shape then follows the storage: near square on request, whole tiles for a tiled
// raster, full rows otherwise. The result stays within the raster.
HRESULT DefaultSize(const GridShape& s, rstPixelType type, double fraction, LONG layers, LONG& rows, LONG& columns,
                    bool square) {
    if (!(fraction > 0) || !dalk::host::IsValidPixelType(type)) return E_INVALIDARG;
    // Cells per block: the memory share over the layers, at most 4M cells (enough to keep
    // the kernels busy without starving other work).
    double bytesPerCell = dalk::host::PixelTypeBytes(type) + 0.125;
    // The extra 0.125 byte per cell is its mask bit. With 1 GiB free, a fraction of 0.1, one layer
    // and 4-byte pixels, the budget of 107374182 bytes over 4.125 gives about 26 million cells,
    // which the next line cuts to 4194304.
    double budget = fraction * double(AvailableMemory()) / std::max<LONG>(1, layers);
    int64_t cells = std::clamp<int64_t>(int64_t(budget / bytesPerCell), 1, int64_t(1) << 22);
    const bool tiled = s.tileWidth < s.width;
    if (square) {
        // At the full 4194304 cells the side is 2048. With tiles 300 wide the columns drop to 2048
        // / 300 * 300 = 1800, so that no tile is split across; a tile wider than the side is taken
        // whole. Rows are not rounded to tiles here.
        LONG side = std::max<LONG>(1, static_cast<LONG>(std::sqrt(double(cells))));
        columns = std::min(s.width, tiled ? std::max(s.tileWidth, side / s.tileWidth * s.tileWidth) : side);
        rows = std::min(s.height, std::max(tiled ? s.tileHeight : 1, side));
    } else if (tiled) {
        int64_t tileCells = int64_t(s.tileWidth) * s.tileHeight;
        int64_t across = (s.width + s.tileWidth - 1) / s.tileWidth;
        // Full-width blocks are used when one row of tiles fits. A raster 10000 wide with 256 x
        // 256 tiles has 40 tiles across, or 2621440 cells; 4194304 cells hold one such row, so the
        // block is 10000 columns by 256 rows.
        if (across * tileCells <= cells) {
            columns = s.width;
            int64_t tileRows = std::max<int64_t>(1, cells / (across * tileCells));
            rows = static_cast<LONG>(std::min<int64_t>(s.height, tileRows * s.tileHeight));
        } else {
            // One row of tiles is too much, so the block narrows to whole tiles. A raster 30000
            // wide with 256 x 256 tiles needs 7733248 cells per tile row; 4194304 cells hold 64
            // tiles, which gives 16384 columns by 256 rows.
            columns = static_cast<LONG>(std::max<int64_t>(1, cells / tileCells) * s.tileWidth);
            rows = std::min(s.height, s.tileHeight);
        }
    } else {
        columns = s.width;
        // Untiled storage is read in full rows, at least one even when a single row exceeds the
        // budget. A raster 10000 wide gets 4194304 / 10000 = 419 rows.
        rows = static_cast<LONG>(std::clamp<int64_t>(cells / s.width, 1, s.height));
    }
    rows = std::clamp<LONG>(rows, 1, s.height);
    columns = std::clamp<LONG>(columns, 1, s.width);
    return S_OK;
}

}  // namespace

// The overloads that take raw blocks fetch the raster info and end up here. Rows and columns are
// set only on success.
HRESULT GEOUTIL_GetDefaultPBSize2(IRasterInfo* info, rstPixelType type, double memoryFraction, LONG layers,
                                  LONG& rows, LONG& columns, bool square) {
    GridShape shape;
    HRESULT hr = ShapeOf(info, shape);
    return FAILED(hr) ? hr : DefaultSize(shape, type, memoryFraction, layers, rows, columns, square);
}

HRESULT GEOUTIL_GetDefaultPBSize(IRawBlocks* blocks, rstPixelType type, double memoryFraction, LONG layers,
                                 LONG& rows, LONG& columns, bool square) {
    if (!blocks) return E_POINTER;
    ComPtr<IRasterInfo> info;
    HRESULT hr = blocks->get_RasterInfo(&info);
    if (FAILED(hr)) return hr;
    return GEOUTIL_GetDefaultPBSize2(info.Get(), type, memoryFraction, layers, rows, columns, square);
}

HRESULT GEOUTIL_GetDefaultPBSize(IRawBlocks* blocks, rstPixelType type, double memoryFraction, LONG layers,
                                 LONG* rows, LONG* columns, bool square) {
    if (!rows || !columns) return E_POINTER;
    return GEOUTIL_GetDefaultPBSize(blocks, type, memoryFraction, layers, *rows, *columns, square);
}

// Only ever shrinks the request: 512 rows against 128 native ones become 128, while 64 stay 64. A
// native size of zero or less leaves its direction alone.
HRESULT GEOUTIL_ClampPBSizeToISDataset(IUnknown*, LONG nativeRows, LONG nativeColumns, LONG& rows, LONG& columns) {
    if (nativeRows > 0 && nativeRows < rows) rows = nativeRows;
    if (nativeColumns > 0 && nativeColumns < columns) columns = nativeColumns;
    return S_OK;
}

// Rounds a block up to whole tiles: 300 columns with tiles 128 wide become 384. The result may
// reach past the raster's edge, since it is not cut to the raster's size. A raster one tile wide
// keeps its columns, and zero or negative requests stay as they are.
HRESULT GEOUTIL_SnapToTileSize(IRawBlocks* blocks, LONG& rows, LONG& columns) {
    if (!blocks) return E_POINTER;
    ComPtr<IRasterInfo> info;
    HRESULT hr = blocks->get_RasterInfo(&info);
    if (FAILED(hr)) return hr;
    GridShape s;
    if (FAILED(hr = ShapeOf(info.Get(), s))) return hr;
    if (s.tileWidth < s.width && columns > 0) columns = (columns + s.tileWidth - 1) / s.tileWidth * s.tileWidth;
    if (s.tileHeight > 1 && rows > 0) rows = (rows + s.tileHeight - 1) / s.tileHeight * s.tileHeight;
    return S_OK;
}

// ---- datasets and rasters ----------------------------------------------------------------------
HRESULT GEOUTIL_GetRasterDatasetFromRaster(IRaster* raster, IRasterDataset** dataset, LONG) {
    if (!raster || !dataset) return E_POINTER;
    *dataset = nullptr;
    ComPtr<IRaster2> r2;
    HRESULT hr = raster->QueryInterface(uuidof<IRaster2>(), r2.AsVoid());
    if (FAILED(hr)) return hr;
    hr = r2->get_RasterDataset(dataset);
    // Success without a dataset becomes E_FAIL, so callers may use the pointer after any success
    // code.
    return (SUCCEEDED(hr) && !*dataset) ? E_FAIL : hr;
}

// The order of the tests matters: an input that is already a raster is returned itself with one
// more reference, so later changes to the result reach the caller's raster. Datasets and bands get
// their raster from CreateDefaultRaster.
HRESULT GEOUTIL_GetRaster(IUnknown* geoDataset, IRaster** raster, LONG) {
    if (!geoDataset || !raster) return E_POINTER;
    *raster = nullptr;
    if (SUCCEEDED(geoDataset->QueryInterface(uuidof<IRaster>(), reinterpret_cast<void**>(raster)))) return S_OK;
    ComPtr<IRasterDataset> dataset;
    if (SUCCEEDED(geoDataset->QueryInterface(uuidof<IRasterDataset>(), dataset.AsVoid())))
        return dataset->CreateDefaultRaster(raster);
    ComPtr<IRasterBand> band;
    if (SUCCEEDED(geoDataset->QueryInterface(uuidof<IRasterBand>(), band.AsVoid()))) {
        HRESULT hr = band->get_RasterDataset(&dataset);
        if (FAILED(hr)) return hr;
        // The raster is held here until the band is in place, so a failure on the way leaves the
        // caller's pointer null.
        ComPtr<IRaster> whole;
        if (FAILED(hr = dataset->CreateDefaultRaster(&whole))) return hr;
        ComPtr<IRasterBandCollection> bands;
        if (FAILED(hr = whole.As(bands))) return hr;
        // The default raster is made for the whole dataset, so its bands are cleared to leave just
        // the band that was asked for.
        bands->Clear();
        if (FAILED(hr = bands->AppendBand(band.Get()))) return hr;
        *raster = whole.Detach();
        return S_OK;
    }
    return E_NOINTERFACE;
}

// A raster without an attribute table is not an error: the result is S_OK with a null table, so
// callers have to test the pointer. The workspace is optional and stays null when the table is no
// dataset.
HRESULT GEOUTIL_GetRasterTableAndWorkspace(IUnknown* geoDataset, ITable** table, IWorkspace** workspace) {
    if (!geoDataset || !table) return E_POINTER;
    *table = nullptr;
    if (workspace) *workspace = nullptr;
    ComPtr<IRaster> raster;
    ComPtr<IRasterDescriptor> descriptor;
    HRESULT hr = S_OK;
    // GEOUTIL_GetRaster knows nothing of descriptors, so a descriptor is unwrapped here first.
    if (SUCCEEDED(geoDataset->QueryInterface(uuidof<IRasterDescriptor>(), descriptor.AsVoid())))
        hr = descriptor->get_Raster(&raster);
    else
        hr = GEOUTIL_GetRaster(geoDataset, &raster, 0);
    if (FAILED(hr)) return hr;
    ComPtr<IRaster2> raster2;
    ComPtr<IUnknown> attributes;
    if (!raster || FAILED(raster.As(raster2)) || FAILED(raster2->get_AttributeTable(&attributes)) || !attributes)
        return S_OK;
    ComPtr<ITable> found;
    // An attribute object that is no table is a real error, unlike a missing one.
    if (FAILED(hr = attributes->QueryInterface(uuidof<ITable>(), found.AsVoid()))) return hr;
    if (workspace) {
        ComPtr<IDataset> dataset;
        if (SUCCEEDED(found.As(dataset))) dataset->get_Workspace(workspace);
    }
    *table = found.Detach();
    return S_OK;
}

// S_OK with a null filter means that the raster has none.
HRESULT GEOUTIL_GetRasterTableFilter(IRaster* raster, IUnknown** filter) {
    if (!raster || !filter) return E_POINTER;
    *filter = nullptr;
    ComPtr<IRasterPixelFilter> holder;
    ComPtr<IPixelFilter> attached;
    if (FAILED(raster->QueryInterface(uuidof<IRasterPixelFilter>(), holder.AsVoid())) ||
        holder->get_PixelFilter(&attached) != S_OK || !attached)
        return S_OK;
    // Under COM rules the IUnknown pointer identifies an object, so results of this call can be
    // compared with one another.
    return attached->QueryInterface(uuidof<IUnknown>(), reinterpret_cast<void**>(filter));
}

bool GEOUTIL_IsFeatureClassData(IUnknown* geoDataset) {
    if (!geoDataset) return false;
    ComPtr<IFeatureClass> features;
    // The object itself is tried first, then the dataset behind a descriptor, so a descriptor over
    // a feature class counts as feature data too.
    if (SUCCEEDED(geoDataset->QueryInterface(uuidof<IFeatureClass>(), features.AsVoid()))) return true;
    ComPtr<IGeoDataDescriptor> descriptor;
    ComPtr<IGeoDataset> described;
    return SUCCEEDED(geoDataset->QueryInterface(uuidof<IGeoDataDescriptor>(), descriptor.AsVoid())) &&
           SUCCEEDED(descriptor->get_GeoDataset(&described)) && described &&
           SUCCEEDED(described->QueryInterface(uuidof<IFeatureClass>(), features.AsVoid()));
}

// Gives 0 both for null and for an object that is neither a band collection nor a band. A
// collection whose count fails still gets the single-band test.
LONG GEOUTIL_GetBandCount(IUnknown* geoDataset) {
    if (!geoDataset) return 0;
    ComPtr<IRasterBandCollection> bands;
    LONG count = 0;
    if (SUCCEEDED(geoDataset->QueryInterface(uuidof<IRasterBandCollection>(), bands.AsVoid())) &&
        SUCCEEDED(bands->get_Count(&count)))
        return count;
    ComPtr<IRasterBand> band;
    return SUCCEEDED(geoDataset->QueryInterface(uuidof<IRasterBand>(), band.AsVoid())) ? 1 : 0;
}

// Each output is optional, and a null pointer skips its work. That matters for minimum and
// maximum, which may make the dataset compute statistics. Band numbers start at 0 here.
HRESULT GEOUTIL_GetRasterInfo(IUnknown* rasterObject, LONG band, double* minimum, double* maximum, SHORT* isInteger,
                              LONG* noDataKind, rstPixelType* pixelType, VARIANT* noData) {
    ComPtr<IRaster> raster;
    HRESULT hr = GEOUTIL_GetRaster(rasterObject, &raster, 0);
    if (FAILED(hr)) return hr;
    ComPtr<IRasterProps> props;
    ComPtr<IRasterBandCollection> bands;
    if (FAILED(hr = raster.As(props)) || FAILED(hr = raster.As(bands))) return hr;
    LONG count = 0;
    bands->get_Count(&count);
    // -99 asks for the range over all bands. Other numbers must name an existing band.
    if (band != -99 && (band < 0 || band >= count)) return E_INVALIDARG;
    if (isInteger) {
        VARIANT_BOOL integer = VARIANT_FALSE;
        props->get_IsInteger(&integer);
        *isInteger = integer ? -1 : 0;
    }
    if (pixelType) props->get_PixelType(pixelType);
    VariantHolder nd;
    props->get_NoDataValue(&nd);
    // 0 means no NoData, 1 a single value and 2 an array of values.
    if (noDataKind) *noDataKind = (nd.vt == VT_EMPTY || nd.vt == VT_NULL) ? 0 : PlaneArrayOf(nd) ? 2 : 1;
    if (noData) {
        // The target is initialised, not cleared, so whatever it held is not released. Callers
        // should pass an empty VARIANT.
        VariantInit(noData);
        VariantCopy(noData, &nd);
    }
    if (minimum || maximum) {
        // Starting from the infinities lets the first band set both ends. fmin and fmax skip a
        // NaN, so one band with a NaN bound does not spoil the range of the others.
        double lo = INFINITY, hi = -INFINITY;
        for (LONG b = (band == -99 ? 0 : band); b < (band == -99 ? count : band + 1); ++b) {
            ComPtr<IRasterBand> item;
            ComPtr<IRasterStatistics> stats;
            if (FAILED(hr = bands->Item(b, &item))) return hr;
            if (item->get_Statistics(&stats) != S_OK) {
                // No stored statistics: the dataset computes them; a read that fails says why.
                ComPtr<IRasterDataset> dataset;
                ComPtr<IRasterDatasetEdit> edit;
                if (SUCCEEDED(item->get_RasterDataset(&dataset)) && dataset && SUCCEEDED(dataset.As(edit))) {
                    if (FAILED(hr = edit->BuildStatistics(0))) return hr;
                    item->get_Statistics(&stats);
                }
            }
            // Reached without statistics when the dataset cannot be edited or gives none after
            // building them.
            if (!stats) return E_FAIL;
            double mn = 0, mx = 0;
            stats->get_Minimum(&mn);
            stats->get_Maximum(&mx);
            lo = std::fmin(lo, mn);
            hi = std::fmax(hi, mx);
        }
        if (minimum) *minimum = lo;
        if (maximum) *maximum = hi;
    }
    return S_OK;
}

// Picks the first pixel type in a fixed order that holds the values and still has a number free
// for NoData, and writes that number back into the VARIANT. Whole values from 0 to 254 fit
// PT_UCHAR with NoData 255. From 0 to 255 that type has no free number and PT_CHAR is too small,
// so the result is PT_USHORT with 65535.
rstPixelType GEOUTIL_GetPixelTypeFromMinMax2(double minimum, double maximum, SHORT integerFlag, VARIANT* noData,
                                             LONG) {
    std::optional<double> given;
    if (noData && !GEOUTIL_IsVariantNothing(*noData)) {
        double v = 0;
        // A NoData that does not convert to a number, or is NaN, is treated as not given.
        if (GEOUTIL_GetVariantDouble(*noData, &v) && !std::isnan(v)) given = v;
    }
    auto store = [&](double value, rstPixelType type) {
        if (noData) {
            // Clearing first releases a string or array the VARIANT may own. The result is then
            // always a VT_R8, whatever type the caller passed in.
            VariantClear(noData);
            VariantInit(noData);
            noData->vt = VT_R8;
            noData->dblVal = value;
        }
        return type;
    };
    if (integerFlag) {
        // Fractional bounds are widened to whole numbers: -0.5 to 10.2 becomes -1 to 11.
        double lo = std::floor(minimum), hi = std::ceil(maximum);
        for (rstPixelType type : {PT_UCHAR, PT_CHAR, PT_USHORT, PT_SHORT, PT_ULONG, PT_LONG}) {
            dalk::host::PixelRange r = dalk::host::PixelTypeRange(type);
            if (lo < r.min || hi > r.max) continue;
            // The caller's NoData is kept when it is whole, within the type and outside the
            // values. One that does not fit never leads to a wider type: values 0 to 100 with
            // NoData -9999 give PT_UCHAR and 255.
            if (given && *given == std::floor(*given) && *given >= r.min && *given <= r.max &&
                (*given < lo || *given > hi))
                return store(*given, type);
            // The type's own extreme outside the values: the low end for signed types.
            if (r.min < 0 && lo > r.min) return store(r.min, type);
            if (hi < r.max) return store(r.max, type);
            // Only an unsigned type with its top value in use gets this far: values 10 to 255 take
            // 0 as NoData.
            if (lo > r.min) return store(r.min, type);
        }
        // The values are too large for the integer types, or fill the widest one completely.
        return store(-DBL_MAX, PT_DOUBLE);
    }
    // Range alone decides between float and double. Values within the float range are given
    // PT_FLOAT even if they carry more digits than a float keeps.
    if (minimum >= -double(FLT_MAX) && maximum <= double(FLT_MAX)) {
        if (given && std::fabs(*given) <= double(FLT_MAX) && (*given < minimum || *given > maximum))
            return store(*given, PT_FLOAT);
        return store(-double(FLT_MAX), PT_FLOAT);
    }
    if (given && (*given < minimum || *given > maximum)) return store(*given, PT_DOUBLE);
    return store(-DBL_MAX, PT_DOUBLE);
}

rstPixelType GEOUTIL_GetPixelTypeFromMinMax2(double minimum, double maximum, SHORT integerFlag, VARIANT& noData,
                                             LONG flags) {
    return GEOUTIL_GetPixelTypeFromMinMax2(minimum, maximum, integerFlag, &noData, flags);
}

// Gives the raster the environment's spatial reference, cell size and extent, with its own values
// where the environment sets none. All inputs are worked out before the first setter runs, but the
// setters run one by one, so a failure among them leaves the earlier ones applied.
HRESULT GEOUTIL_MatchRasterPropsToSettings(IRaster* raster, IRasterAnalysisEnvironment* environment, bool) {
    if (!raster || !environment) return E_POINTER;
    ComPtr<IRasterProps> props;
    HRESULT hr = raster->QueryInterface(uuidof<IRasterProps>(), props.AsVoid());
    if (FAILED(hr)) return hr;
    ComPtr<ISpatialReference> rasterSr, outSr;
    props->get_SpatialReference(&rasterSr);
    if (environment->get_OutSpatialReference(&outSr) != S_OK) outSr = nullptr;
    // Both systems must be known to reproject. With just an output system, it is assigned below
    // and the coordinates stay as they are.
    const bool reproject = outSr && rasterSr && !GEOUTIL_IsSameSpatialReference(rasterSr.Get(), outSr.Get());

    ComPtr<IPnt> cellPnt;
    double cell = 0, cellHeight = 0;
    if (FAILED(hr = props->get_MeanCellSize(&cellPnt))) return hr;
    cellPnt->get_X(&cell);
    cellPnt->get_Y(&cellHeight);
    ComPtr<IEnvelope> current;
    if (FAILED(hr = props->get_Extent(&current))) return hr;
    LONG cellKind = 0, extentKind = 0;
    double envCell = 0;
    ComPtr<IEnvelope> extent;
    environment->GetCellSize(&cellKind, &envCell, nullptr);
    environment->GetExtent(&extentKind, &extent);
    // A cell size set in the environment wins, and makes the cells square even where the raster's
    // own are not.
    if (cellKind == RSK_AS_SPECIFIED && envCell > 0) {
        cell = cellHeight = envCell;
    } else if (reproject) {
        // The raster's own cell size, as it measures in the output system at its centre.
        double cy = cell;
        if (outSr->ProjectCellSize(rasterSr.Get(), current.Get(), &cell, &cy) != S_OK) return E_FAIL;
        // Reprojected cells become square with the shorter side, so neither direction loses
        // resolution: 27.3 by 30.1 gives 27.3.
        cell = cellHeight = std::fmin(cell, cy);
    } else if (!(cellHeight > 0)) {
        cellHeight = cell;
    }
    // Otherwise the raster keeps its own cell width and height, square or not.
    if (extentKind != RSK_AS_SPECIFIED || !extent) {
        // An extent the environment returns without marking it as specified is dropped.
        extent = nullptr;
        if (reproject) {
            // ProjectExtent receives nothing but the envelope, so the system of its coordinates
            // has to be set on it first.
            current->putref_SpatialReference(rasterSr.Get());
            if (FAILED(hr = outSr->ProjectExtent(current.Get(), &extent))) return hr;
        } else {
            extent = current;
        }
    }
    double x0, y0, x1, y1;
    extent->QueryCoords(&x0, &y0, &x1, &y1);
    // The negated tests also refuse NaN, so from here on the extent has a positive size and the
    // counts can be computed.
    if (!(cell > 0) || !(cellHeight > 0) || !(x1 > x0) || !(y1 > y0)) return E_INVALIDARG;
    LONG columns = 0, rows = 0;
    // Counts are rounded up, so the far edges may move outward. An extent of 0 to 100 by 0 to 50
    // with cells of 30 gives 4 columns and 2 rows, and the new extent is 0 to 120 by -10 to 50.
    GEOUTIL_GetRowColCountFromExtentCellSize(extent.Get(), cellHeight, cell, &rows, &columns);
    // The grid keeps its top-left corner; the far edges follow the cell count.
    auto snapped = dalk::host::CreateEnvelope(x0, y1 - rows * cellHeight, x0 + columns * cell, y1);
    // The system is set before the extent, whose coordinates are given in it.
    if (outSr && FAILED(hr = props->put_SpatialReference(outSr.Get()))) return hr;
    if (FAILED(hr = props->put_Extent(snapped.Get())) || FAILED(hr = props->put_Width(columns)) ||
        FAILED(hr = props->put_Height(rows)))
        return hr;
    return S_OK;
}

// Returns the number of data elements, or a negative code: -1 for a null argument, -2 for missing
// data or a mask that is not one-dimensional, -3 for a mask that is not bytes, -4 for a mask that
// is too short, -5 for a count beyond a LONG. Zero is a valid count, so callers should test for
// less than zero.
LONG GEOUTIL_CheckPBVariants(const VARIANT* pixels, const VARIANT* mask) {
    if (!pixels || !mask) return -1;
    SAFEARRAY* data = PlaneArrayOf(*pixels);
    SAFEARRAY* bits = PlaneArrayOf(*mask);
    if (!data || !bits || !data->pvData || !bits->pvData || bits->cDims != 1) return -2;
    VARTYPE vt = VT_EMPTY;
    SafeArrayGetVartype(bits, &vt);
    if (vt != VT_UI1) return -3;
    int64_t elements = 1;
    for (USHORT d = 0; d < data->cDims; ++d) elements *= data->rgsabound[d].cElements;
    int64_t cells = data->cDims == 2 ? int64_t(data->rgsabound[0].cElements) * data->rgsabound[1].cElements : elements;
    // The mask has one bit per cell, rounded up to whole bytes: 100 x 100 cells need 1250 bytes.
    // More bytes than needed are accepted.
    if (int64_t(bits->rgsabound[0].cElements) < (cells + 7) / 8) return -4;
    return elements > 0x7FFFFFFF ? -5 : static_cast<LONG>(elements);
}

// The workspace is recognised by the class of the factory that its name gives. A step that fails
// answers false, so false can also mean that the kind could not be found out.
bool GEOUTIL_IsInMemoryWorkspace(IWorkspace* workspace) {
    if (!workspace) return false;
    ComPtr<IName> name;
    ComPtr<IWorkspaceFactory> factory;
    ComPtr<IWorkspaceFactoryClass> cls;
    CLSID clsid{};
    return SUCCEEDED(workspace->get_WorkspaceName(&name)) && name &&
           SUCCEEDED(name->get_WorkspaceFactory(&factory)) && factory && SUCCEEDED(factory.As(cls)) &&
           SUCCEEDED(cls->GetClassID(&clsid, nullptr)) && clsid == dalk::host::CLSID_InMemoryWorkspaceFactory;
}

HRESULT GEOUTIL_GetDatasetFullPathShort(IDataset* dataset, std::wstring& path) {
    if (!dataset) return E_POINTER;
    path.clear();
    // Takes over the BSTR and frees it, so a text passed here must not be used or freed again. The
    // stored length is used, which keeps embedded null characters.
    auto take = [](BSTR text) {
        std::wstring out = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
        SysFreeString(text);
        return out;
    };
    ComPtr<IWorkspace> workspace;
    dataset->get_Workspace(&workspace);
    BSTR name = nullptr;
    HRESULT hr = dataset->get_Name(&name);
    if (FAILED(hr)) return hr;
    std::wstring longPath;
    ComPtr<IRasterDataset> raster;
    // An in-memory dataset has no folder, so a fixed prefix stands in for it and "dem" becomes
    // "in_memory\dem".
    if (workspace && GEOUTIL_GetWorkspaceType(workspace.Get()) == 1) {
        longPath = L"in_memory\\" + take(name);
    } else if (SUCCEEDED(dataset->QueryInterface(uuidof<IRasterDataset>(), raster.AsVoid())) && raster) {
        // The complete name replaces the short one on this branch, so the name is freed here; the
        // other branches free it through take().
        SysFreeString(name);
        BSTR complete = nullptr;
        if (FAILED(hr = raster->get_CompleteName(&complete))) return hr;
        longPath = take(complete);
    } else {
        std::wstring folder;
        if (workspace) GEOUTIL_GetWorkspacePathName(workspace.Get(), folder);
        longPath = take(name);
        // Folder "/data" and name "roads" give "/data/roads". With no known folder the bare name
        // is the result.
        if (!folder.empty()) longPath = folder + L"/" + longPath;
    }
    String shortPath;
    // The caller's path was cleared at the start and is filled only after this succeeds, so it
    // stays empty on failure.
    if (FAILED(hr = YbConvertLong2ShortNames(longPath.c_str(), shortPath))) return hr;
    path = shortPath.str();
    return S_OK;
}

namespace {
// The dataset's format: "GRID" for a native grid, "GRID Stack 7.x" for a stack.
std::wstring FormatOf(IUnknown* geoDataset) {
    if (!geoDataset) return {};
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRasterBand> band;
    ComPtr<IRaster2> raster;
    // A dataset answers directly, while a band or a raster is asked for the dataset it belongs to.
    // When none is found the format is empty, which no comparison in the two callers below
    // accepts.
    if (FAILED(geoDataset->QueryInterface(uuidof<IRasterDataset>(), dataset.AsVoid()))) {
        if (SUCCEEDED(geoDataset->QueryInterface(uuidof<IRasterBand>(), band.AsVoid())))
            band->get_RasterDataset(&dataset);
        else if (SUCCEEDED(geoDataset->QueryInterface(uuidof<IRaster2>(), raster.AsVoid())))
            raster->get_RasterDataset(&dataset);
        if (!dataset) return {};
    }
    BSTR format = nullptr;
    std::wstring text;
    if (SUCCEEDED(dataset->get_Format(&format)) && format) text = format;
    // Called on every route, as freeing a null BSTR does nothing.
    SysFreeString(format);
    return text;
}
}  // namespace

bool GEOUTIL_IsDalkGrids(IUnknown* geoDataset) {
    const std::wstring format = FormatOf(geoDataset);
    return format == L"GRID" || format == L"GRID Stack 7.x";
}
bool GEOUTIL_IsDalkStack(IUnknown* geoDataset) { return FormatOf(geoDataset) == L"GRID Stack 7.x"; }

// Null and failing workspaces both give -1, so a comparison with a real type needs no null check
// of its own.
LONG GEOUTIL_GetWorkspaceType(IWorkspace* workspace) {
    LONG type = -1;
    if (!workspace || FAILED(workspace->get_Type(&type))) return -1;
    return type;
}

// On failure the caller's path keeps its old text, so callers should pass an empty string or test
// the result.
HRESULT GEOUTIL_GetWorkspacePathName(IWorkspace* workspace, std::wstring& path) {
    if (!workspace) return E_POINTER;
    BSTR text = nullptr;
    HRESULT hr = workspace->get_PathName(&text);
    if (FAILED(hr)) return hr;
    path = text ? std::wstring(text, SysStringLen(text)) : std::wstring();
    SysFreeString(text);
    return S_OK;
}

// The vertical value comes first in both pairs: cellY before cellX, rows before columns. Swapped
// arguments still compile, because their types match.
HRESULT GEOUTIL_GetRowColCountFromExtentCellSize(IEnvelope* extent, double cellY, double cellX, LONG* rows,
                                                 LONG* columns) {
    if (!extent || !rows || !columns) return E_POINTER;
    if (!(cellX > 0) || !(cellY > 0)) return E_INVALIDARG;
    double w = 0, h = 0;
    extent->get_Width(&w);
    extent->get_Height(&h);
    // A count within a millionth of a whole number is that number; otherwise round up so the
    // cells cover the extent.
    auto count = [](double n) {
        // 10.0000004 counts as 10, while 10.4 becomes 11. The lower limit of one cell covers an
        // extent without width or height.
        double r = std::round(n);
        return std::max<LONG>(1, static_cast<LONG>(std::fabs(n - r) < 1e-6 ? r : std::ceil(n)));
    };
    *columns = count(w / cellX);
    *rows = count(h / cellY);
    return S_OK;
}

// allowEmpty accepts both an empty envelope and one without width or height, such as that of a
// single point. Without it, both sides must be positive.
bool GEOUTIL_IsValidExtent(IEnvelope* extent, bool allowEmpty) {
    if (!extent) return false;
    // Starts as true, so an envelope that cannot answer counts as empty.
    VARIANT_BOOL empty = VARIANT_TRUE;
    extent->get_IsEmpty(&empty);
    if (empty) return allowEmpty;
    double x0, y0, x1, y1;
    if (FAILED(extent->QueryCoords(&x0, &y0, &x1, &y1))) return false;
    if (!std::isfinite(x0) || !std::isfinite(y0) || !std::isfinite(x1) || !std::isfinite(y1)) return false;
    return allowEmpty ? (x1 >= x0 && y1 >= y0) : (x1 > x0 && y1 > y0);
}

// Two null references count as the same and one null as different. A comparison that fails counts
// as different, which makes callers reproject or copy.
bool GEOUTIL_IsSameSpatialReference(ISpatialReference* a, ISpatialReference* b) {
    if (!a || !b) return !a && !b;
    VARIANT_BOOL same = VARIANT_FALSE;
    return SUCCEEDED(a->IsSame(b, &same)) && same;
}

// ---- VARIANTs ----------------------------------------------------------------------------------
bool GEOUTIL_IsVariantNothing(const VARIANT& value) {
    switch (value.vt) {
    case VT_EMPTY: case VT_NULL: return true;
    // COM automation marks an omitted optional argument with this code. Other error values are
    // real content.
    case VT_ERROR: return value.scode == DISP_E_PARAMNOTFOUND;
    case VT_UNKNOWN: case VT_DISPATCH: return value.punkVal == nullptr;
    default: return false;
    }
}

// A string passed by reference has its own type code, so both forms are tested.
bool GEOUTIL_IsStringVariant(const VARIANT& value) {
    return value.vt == VT_BSTR || value.vt == (VT_BYREF | VT_BSTR);
}

// Converts into a temporary, so the source keeps its type and the output is untouched when the
// conversion fails.
bool GEOUTIL_GetVariantDouble(const VARIANT& value, double* out) {
    if (!out) return false;
    VariantHolder d;
    if (FAILED(VariantChangeType(&d, &value, 0, VT_R8))) return false;
    *out = d.dblVal;
    return true;
}

bool GEOUTIL_GetVariantLong(const VARIANT& value, LONG* out) {
    if (!out) return false;
    VariantHolder l;
    if (FAILED(VariantChangeType(&l, &value, 0, VT_I4))) return false;
    *out = l.lVal;
    return true;
}

// ---- locks -------------------------------------------------------------------------------------
namespace {
// The mutex is recursive, so a function that holds the lock may call another that takes it on the
// same thread.
std::recursive_mutex& LightWeightMutex() {
    static std::recursive_mutex m;
    return m;
}
}  // namespace

// Every instance locks the same process-wide mutex from construction to destruction, so the object
// should live no longer than the work it guards.
GEOUTIL_LightWeightLock::GEOUTIL_LightWeightLock() { LightWeightMutex().lock(); }
GEOUTIL_LightWeightLock::~GEOUTIL_LightWeightLock() { LightWeightMutex().unlock(); }

// ---- parallel writing --------------------------------------------------------------------------
namespace {

// Opens each hand-over stream, so that loading can tell it from other data.
constexpr char kStreamMark[8] = {'D', 'A', 'L', 'K', 'O', 'B', 'J', '1'};

// Objects handed over through streams stay alive for the process: a stream may be unpacked
// by any number of tasks, at any time.
std::mutex& HandOverMutex() { static std::mutex m; return m; }
// Maps the number in a stream to its object. Each entry holds a reference, and HandOverMutex must
// be held for every access.
std::map<uint64_t, ComPtr<IUnknown>>& HandOvers() { static std::map<uint64_t, ComPtr<IUnknown>> m; return m; }

}  // namespace

const wchar_t* const ParallelWriteUtil::s_ServerConnectionNameKey = L"ServerConnectionName";

HRESULT ParallelWriteUtil::s_CreatePB(IRaster* raster, LONG width, LONG height, IPixelBlock** block) {
    if (!raster || !block) return E_POINTER;
    *block = nullptr;
    // The point carries the width as x and the height as y.
    auto size = dalk::host::CreatePnt(width, height);
    return raster->CreatePixelBlock(size.Get(), block);
}

// Writes no object data. The stream gets 16 bytes, an 8-byte mark and an 8-byte number under which
// the object is registered, so it can be loaded only within this process.
HRESULT ParallelWriteUtil::s_SaveObjectToMemoryStream(IUnknown* object, IStream** stream) {
    if (!object || !stream) return E_POINTER;
    *stream = nullptr;
    try {
        static std::atomic<uint64_t> next{0};
        // Numbers start at 1, and the atomic counter gives each call its own, even when several
        // threads save at once.
        uint64_t id = ++next;
        {
            std::lock_guard<std::mutex> lock(HandOverMutex());
            // Registered before the stream exists, so no reader can meet a number that is not in
            // the map yet.
            HandOvers()[id] = ComPtr<IUnknown>(object);
        }
        uint8_t bytes[16];
        std::memcpy(bytes, kStreamMark, 8);
        std::memcpy(bytes + 8, &id, 8);
        return dalk::CreateMemoryStream(bytes, sizeof bytes, stream);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Returns the registered object itself with a new reference, not a copy. Tasks that load the same
// stream therefore share one object and have to coordinate changes to it.
HRESULT ParallelWriteUtil::s_LoadObjectFromMemoryStream(IStream* stream, IUnknown** object) {
    if (!stream || !object) return E_POINTER;
    *object = nullptr;
    LARGE_INTEGER start{};
    // Rewinding lets the same stream be loaded again after an earlier read has moved its position.
    stream->Seek(start, 0, nullptr);
    uint8_t bytes[16];
    ULONG read = 0;
    HRESULT hr = stream->Read(bytes, sizeof bytes, &read);
    if (FAILED(hr)) return hr;
    // A short stream or another mark is refused before the number is used.
    if (read != sizeof bytes || std::memcmp(bytes, kStreamMark, 8) != 0) return E_INVALIDARG;
    uint64_t id = 0;
    std::memcpy(&id, bytes + 8, 8);
    // The lock covers both the search and the new reference.
    std::lock_guard<std::mutex> lock(HandOverMutex());
    auto it = HandOvers().find(id);
    if (it == HandOvers().end()) return E_INVALIDARG;
    *object = it->second.Get();
    (*object)->AddRef();
    return S_OK;
}

HRESULT ParallelWriteUtil::s_SaveRasterDataToMemoryStream(IRaster* raster, IStream** stream) {
    return s_SaveObjectToMemoryStream(raster, stream);
}

// Without infoFlag the result is the saved raster itself, shared with every other task that
// unpacks the stream. The property set, key and slice matter only with infoFlag.
HRESULT ParallelWriteUtil::s_UnpackRaster(IStream* stream, bool, const std::wstring&, IPropertySet* properties,
                                          IRasterAnalysisEnvironment*, bool, bool infoFlag, const std::wstring& infoKey,
                                          LONG slice, IRaster** raster) {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    ComPtr<IUnknown> object;
    HRESULT hr = s_LoadObjectFromMemoryStream(stream, &object);
    if (FAILED(hr)) return hr;
    ComPtr<IRaster> loaded;
    if (FAILED(hr = object->QueryInterface(uuidof<IRaster>(), loaded.AsVoid()))) return hr;
    // A multidimensional raster is re-created at the slice asked for.
    if (infoFlag) return dalk::host::RasterAtSlice(loaded.Get(), properties, infoKey, slice, raster);
    *raster = loaded.Detach();
    return S_OK;
}

// No server settings are carried, so saving and loading only check the pointer and succeed.
HRESULT ParallelWriteUtil::s_SaveServerEnvProps(IPropertySet* properties) { return properties ? S_OK : E_POINTER; }
HRESULT ParallelWriteUtil::s_LoadServerEnvProps(IPropertySet* properties) { return properties ? S_OK : E_POINTER; }
// Stores the raster's slice information under the given key. s_UnpackRaster takes a property set
// and a key as well, so both sides have to use the same one.
HRESULT ParallelWriteUtil::s_SetMDInfoProperties(IRaster* raster, IPropertySet* properties, const std::wstring& key) {
    if (!raster || !properties) return E_POINTER;
    ComPtr<IPropertySet> info;
    HRESULT hr = dalk::host::SliceInfoProperties(raster, info.GetAddressOf());
    if (FAILED(hr)) return hr;
    BString name(key.c_str());
    return properties->SetProperty(name.Get(), dalk::VariantHolder(static_cast<IUnknown*>(info.Get())));
}
HRESULT ParallelWriteUtil::s_SaveGeoTransformationsToMemoryStream(IStream** stream) {
    if (!stream) return E_POINTER;
    // An empty stream, not a null one, lets callers pass the result on without a special case.
    return dalk::CreateMemoryStream(stream);  // the host has no datum transformations to carry
}
// Reads nothing, to match the empty stream that saving produces.
HRESULT ParallelWriteUtil::s_LoadGeoTransformationsFromMemoryStream(IStream* stream) { return stream ? S_OK : E_POINTER; }
HRESULT ParallelWriteUtil::SetServerObjectAdminFromConnectionName(IName*) { return S_OK; }
