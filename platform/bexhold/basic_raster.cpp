/*
 * Holds a list of bands and one target frame (extent, size in cells, spatial reference, pixel
 * type, NoData) and resamples the bands into that frame when cells are read. Changing the band
 * list runs Update, which derives the parts of the frame that no client has set; the marks record
 * which ones were set. Read calls Materialize and then ReadPlane, which lets GDAL warp the
 * requested window to nearest cells and fills the values and mask bits of the caller's block.
 * SaveAs sends the same Read, strip by strip, into a new GeoTIFF. Setters that affect the cells
 * call Invalidate, which moves a generation counter on.
 */
#include "platform/bexhold/basic_raster.h"

#include "platform/bexhold/bexhold.h"
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/host/cell_convert.h"
#include "platform/host/object.h"
#include "platform/host/raster_impl.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <cpl_vsi.h>
#include <gdal_priv.h>
#include <gdalwarper.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cfloat>
#include <cmath>
#include <filesystem>
#include <memory>
#include <new>
#include <string>

namespace dalk::bexhold {

namespace {

// Error source handed to RasterUtil::ChainError together with the texts composed in this code.
constexpr GUID kSource = dalk::ParseGuid("{4E7C1A90-2B6D-4F1E-9C35-7A1D0B8E6F21}");

// GDAL keeps its last error until it is reset, so the warp and save paths call CPLErrorReset
// before the work they report on; otherwise the reason of an older failure would be appended. The
// text reads "what: reason", or just "what" when GDAL gave no reason.
HRESULT GdalFailure(const std::string& what) {
    std::string reason = CPLGetLastErrorMsg();
    std::string text = what + (reason.empty() ? std::string() : ": " + reason);
    return RasterUtil::ChainError(E_FAIL, kSource, host::detail::FromUtf8(text));
}

// An empty result means that there is no usable reference: it comes back for a null or unknown one
// and for a failed export. WarpWindow then does not reproject, and SaveAs writes no projection.
std::string Wkt(ISpatialReference* sr) {
    if (!IsKnownSpatialReference(sr)) return {};
    BSTR text = nullptr;
    if (FAILED(sr->ExportToWkt(&text))) return {};
    std::wstring w = host::detail::FromBstr(text);
    SysFreeString(text);
    return host::detail::ToUtf8(w);
}

// What one band reports about itself, filled by FrameOf.
struct BandFrame {
    ComPtr<IEnvelope> extent;
    ComPtr<ISpatialReference> sr;
    double cellX = 0, cellY = 0;
    rstPixelType type = PT_UNKNOWN;
    dalk::VariantHolder noData;
};

// Extent and cell size are required and their failure is returned. The results of the other three
// queries are ignored, so callers must cope with a null reference, PT_UNKNOWN or an empty NoData.
HRESULT FrameOf(IRasterBand* band, BandFrame& frame) {
    ComPtr<IRasterProps> props;
    if (!band || FAILED(QueryTo(band, &props))) return E_FAIL;
    HRESULT hr;
    if (FAILED(hr = props->get_Extent(&frame.extent))) return hr;
    props->get_SpatialReference(&frame.sr);
    ComPtr<IPnt> cell;
    // Success without a cell object is turned into E_FAIL, since the calls below need the object.
    if (FAILED(hr = props->get_MeanCellSize(&cell)) || !cell) return FAILED(hr) ? hr : E_FAIL;
    cell->get_X(&frame.cellX);
    cell->get_Y(&frame.cellY);
    props->get_PixelType(&frame.type);
    props->get_NoDataValue(&frame.noData);
    return S_OK;
}

// Closes the VRT on every way out of WarpWindow, failed reads included, and with it the
// transformer that the VRT owns.
struct WarpedVrt {
    GDALDatasetH handle = nullptr;
    ~WarpedVrt() {
        if (handle) GDALClose(handle);
    }
};

// Nearest-cell values of one source band on the window grid given by `gt` (w x h cells),
// with validity from the warper's alpha band (cells outside the source or NoData there).
HRESULT WarpWindow(GDALDataset* source, int bandNumber, const std::string& srcWkt, const std::string& dstWkt,
                   const double gt[6], LONG w, LONG h, std::vector<double>& values, std::vector<uint8_t>& alpha) {
    // Starts with a clean error state, so that a reason reported below belongs to this warp.
    CPLErrorReset();
    double srcGt[6];
    if (source->GetGeoTransform(srcGt) != CE_None) return GdalFailure("the band has no georeferencing");
    // Both references must be known. With just one of them GDAL gets neither, and source and
    // window coordinates are taken to be in the same system.
    const bool reproject = !srcWkt.empty() && !dstWkt.empty();
    // The transformer relates window cells to source cells through both geotransforms. As gt
    // describes the window, destination cell (0, 0) is the window's top left cell, not the
    // raster's.
    void* transformer = GDALCreateGenImgProjTransformer3(reproject ? srcWkt.c_str() : nullptr, srcGt,
                                                         reproject ? dstWkt.c_str() : nullptr, gt);
    if (!transformer) return GdalFailure("no transformation between the spatial references");
    GDALWarpOptions* options = GDALCreateWarpOptions();
    options->hSrcDS = source;
    options->nBandCount = 1;
    // These arrays must come from CPLMalloc, because GDALDestroyWarpOptions releases them with
    // CPLFree.
    options->panSrcBands = static_cast<int*>(CPLMalloc(sizeof(int)));
    options->panDstBands = static_cast<int*>(CPLMalloc(sizeof(int)));
    options->panSrcBands[0] = bandNumber;
    options->panDstBands[0] = 1;
    // The VRT gets a second band for validity; the values go to band 1.
    options->nDstAlphaBand = 2;
    options->eResampleAlg = GRA_NearestNeighbour;
    // A double holds every 32-bit integer exactly, so integer cells pass through the warper
    // unrounded.
    options->eWorkingDataType = GDT_Float64;
    // NoData is not handed to the warper, which compares it with a tolerance: nearest cells
    // keep their values exactly, so NoData cells are found below by exact comparison.
    int hasNoData = 0;
    const double srcNoData = source->GetRasterBand(bandNumber)->GetNoDataValue(&hasNoData);
    options->pfnTransformer = GDALGenImgProjTransform;
    options->pTransformerArg = transformer;
    WarpedVrt vrt;
    double dstGt[6];
    std::copy(gt, gt + 6, dstGt);
    vrt.handle = GDALCreateWarpedVRT(source, w, h, dstGt, options);
    if (!vrt.handle) GDALDestroyGenImgProjTransformer(transformer);  // the VRT owns it otherwise
    // The source belongs to the caller, and the transformer belongs to the VRT or is already
    // destroyed, so the options give up both pointers before they go.
    options->pTransformerArg = nullptr;
    options->hSrcDS = nullptr;
    GDALDestroyWarpOptions(options);
    if (!vrt.handle) return GdalFailure("cannot resample the band to the raster's frame");
    // The factors are widened before multiplying: a window of 50000 x 50000 has 2.5e9 cells, which
    // a 32-bit LONG cannot hold.
    values.resize(size_t(w) * size_t(h));
    alpha.resize(values.size());
    GDALRasterBandH valueBand = GDALGetRasterBand(vrt.handle, 1);
    GDALRasterBandH alphaBand = GDALGetRasterBand(vrt.handle, 2);
    host::QuietGdal quiet;
    if (!valueBand || !alphaBand ||
        GDALRasterIO(valueBand, GF_Read, 0, 0, w, h, values.data(), w, h, GDT_Float64, 0, 0) != CE_None ||
        GDALRasterIO(alphaBand, GF_Read, 0, 0, w, h, alpha.data(), w, h, GDT_Byte, 0, 0) != CE_None)
        return host::GdalFailure(STG_E_READFAULT, ("Cannot read " + std::string(source->GetDescription())).c_str());
    // NaN is unequal to everything, itself included, so a NaN NoData needs its own test. With a
    // NoData of -9999, a cell of -9999 gets alpha 0 while -9998.9999 stays valid.
    if (hasNoData) {
        const bool nan = std::isnan(srcNoData);
        for (size_t i = 0; i < values.size(); ++i)
            if (nan ? std::isnan(values[i]) : values[i] == srcNoData) alpha[i] = 0;
    }
    return S_OK;
}

// Whether a valid cell keeps its value in a native grid and does not meet its NoData.
bool FitsGrid(double v, bool integer) {
    // The lower bound is exclusive because -2147483647 is the NoData that SaveAs gives an integer
    // grid: -2147483646 fits, -2147483647 and 2147483648 do not.
    if (integer) return v > -2147483647.0 && v <= 2147483647.0;
    // Infinities and NaN exist as 32-bit floats and pass. A finite value must lie above -FLT_MAX,
    // which is the float grid's NoData, and not beyond FLT_MAX, so 1e39 is refused.
    return !std::isfinite(v) || (v > -double(FLT_MAX) && v <= double(FLT_MAX));
}

// Adds the reference count to BasicRaster. The count starts at 1, so the creator already owns a
// reference and must attach the pointer instead of adding another.
class BasicRasterObject final : public BasicRaster {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // IUnknown is answered by Identity(), so that one object gives the same IUnknown pointer
        // whichever interface is asked; IsIdentical compares these pointers.
        void* found = riid == uuidof<IUnknown>() ? Identity() : FindRasterInterface(riid);
        if (!found) return E_NOINTERFACE;
        AddRef();
        *ppv = found;
        return S_OK;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        // The count is kept in a local variable because m_refs no longer exists once the object
        // has deleted itself.
        ULONG left = --m_refs;
        if (left == 0) delete this;
        return left;
    }

private:
    std::atomic<ULONG> m_refs{1};
};

// True for an envelope with a real area: not null, not flagged empty, and with positive width and
// height. A failing query counts as invalid.
bool ValidEnvelope(IEnvelope* e) {
    if (!e) return false;
    VARIANT_BOOL empty = VARIANT_TRUE;
    if (FAILED(e->get_IsEmpty(&empty)) || empty) return false;
    double x0, y0, x1, y1;
    if (FAILED(e->QueryCoords(&x0, &y0, &x1, &y1))) return false;
    // NaN coordinates fail both comparisons, so they are rejected as well.
    return x1 > x0 && y1 > y0;
}

}  // namespace

// A range test, so it depends on the order of the enumerators: a type placed between PT_U1 and
// PT_DOUBLE would count as readable and be passed through doubles.
bool IsReadablePixelType(rstPixelType type) { return type >= PT_U1 && type <= PT_DOUBLE; }

// A reference counts as known unless it is null or exposes IUnknownCoordinateSystem.
bool IsKnownSpatialReference(ISpatialReference* sr) {
    if (!sr) return false;
    ComPtr<IUnknownCoordinateSystem> unknown;
    return FAILED(QueryTo(sr, &unknown)) || !unknown;
}

// Two null references are the same, one null and one object are not. When IsSame fails the answer
// is false, so callers go on to project instead of mixing coordinates unnoticed.
bool SameSpatialReference(ISpatialReference* a, ISpatialReference* b) {
    if (a == b) return true;
    if (!a || !b) return false;
    VARIANT_BOOL same = VARIANT_FALSE;
    return SUCCEEDED(a->IsSame(b, &same)) && same;
}

// Projects when both references are known and differ. Otherwise the numbers are kept and
// relabelled: an extent of 0, 0, 10, 10 without a known reference comes out as 0, 0, 10, 10 in the
// reference `to`, or in `from` when `to` is null. The input envelope is not altered.
HRESULT ProjectEnvelope(IEnvelope* extent, ISpatialReference* from, ISpatialReference* to, IEnvelope** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!extent) return E_POINTER;
    if (IsKnownSpatialReference(from) && IsKnownSpatialReference(to) && !SameSpatialReference(from, to)) {
        ComPtr<IEnvelope> source;
        double x0, y0, x1, y1;
        extent->QueryCoords(&x0, &y0, &x1, &y1);
        // ProjectExtent takes no source reference of its own, so the envelope passed to it has to
        // carry `from`.
        source = host::CreateEnvelope(x0, y0, x1, y1, from);
        return to->ProjectExtent(source.Get(), out);
    }
    double x0, y0, x1, y1;
    HRESULT hr = extent->QueryCoords(&x0, &y0, &x1, &y1);
    if (FAILED(hr)) return hr;
    *out = host::CreateEnvelope(x0, y0, x1, y1, to ? to : from).Detach();
    return *out ? S_OK : E_OUTOFMEMORY;
}

ComPtr<IRaster> MakeBasicRaster() {
    auto* raster = new (std::nothrow) BasicRasterObject();
    if (!raster) return nullptr;
    // Attach takes over the initial count of 1; adding a reference here would keep the raster
    // alive for good. The cast goes through IRaster2 so that the pointer equals the one
    // FindRasterInterface gives for IRaster.
    return ComPtr<IRaster>::Attach(static_cast<IRaster*>(static_cast<IRaster2*>(raster)));
}

}  // namespace dalk::bexhold

using dalk::bexhold::IsKnownSpatialReference;
using dalk::bexhold::IsReadablePixelType;
using dalk::bexhold::ProjectEnvelope;
using dalk::host::detail::FromBstr;
using dalk::host::detail::Guard;
using dalk::host::detail::ReturnInterface;

// ---- RasterBandCollection -------------------------------------------------------------------
HRESULT RasterBandCollection::Add(IRasterBand* band, LONG index) {
    if (!band) return E_POINTER;
    return Guard([&]() -> HRESULT {
        if (index < 0) index = static_cast<LONG>(m_bandList.size());
        if (size_t(index) > m_bandList.size()) return E_INVALIDARG;
        m_bandList.insert(m_bandList.begin() + index, ComPtr<IRasterBand>(band));
        return BandsChanged();
    });
}
HRESULT RasterBandCollection::get_Count(LONG* count) {
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(m_bandList.size());
    return S_OK;
}
// The bands behind the removed one move down by one, so indexes a caller kept from before no
// longer fit.
HRESULT RasterBandCollection::Remove(LONG index) {
    if (index < 0 || size_t(index) >= m_bandList.size()) return E_INVALIDARG;
    m_bandList.erase(m_bandList.begin() + index);
    return BandsChanged();
}
HRESULT RasterBandCollection::Clear() {
    m_bandList.clear();
    return BandsChanged();
}
HRESULT RasterBandCollection::AppendBand(IRasterBand* band) { return Add(band, -1); }
// Goes through Add for each band, so the frame is derived again after each one unless updating is
// off. The first failure ends the loop and the bands appended so far stay. The count is taken once
// beforehand, so appending a collection to itself doubles it and ends.
HRESULT RasterBandCollection::AppendBands(IRasterBandCollection* bands) {
    if (!bands) return E_POINTER;
    LONG n = 0;
    HRESULT hr = bands->get_Count(&n);
    for (LONG i = 0; SUCCEEDED(hr) && i < n; ++i) {
        ComPtr<IRasterBand> band;
        if (SUCCEEDED(hr = bands->Item(i, &band))) hr = AppendBand(band.Get());
    }
    return hr;
}
// Compares IRasterBand pointers and reports the first match. A band that is not in the list gives
// -1 with S_FALSE, which SUCCEEDED accepts, so callers must test the index or compare with S_OK.
HRESULT RasterBandCollection::get_BandIndex(IRasterBand* band, LONG* index) {
    if (!index) return E_POINTER;
    *index = -1;
    for (size_t i = 0; i < m_bandList.size(); ++i)
        if (m_bandList[i].Get() == band) {
            *index = static_cast<LONG>(i);
            return S_OK;
        }
    return S_FALSE;
}
HRESULT RasterBandCollection::Item(LONG index, IRasterBand** band) {
    if (!band) return E_POINTER;
    *band = nullptr;
    if (index < 0 || size_t(index) >= m_bandList.size()) return E_INVALIDARG;
    return ReturnInterface(m_bandList[size_t(index)].Get(), band);
}
// The name must match exactly, upper and lower case included, and the first match wins. A band
// whose name cannot be read is passed over.
HRESULT RasterBandCollection::get_BandByName(BSTR name, IRasterBand** band) {
    if (!band) return E_POINTER;
    *band = nullptr;
    const std::wstring wanted = FromBstr(name);
    for (size_t i = 0; i < m_bandList.size(); ++i) {
        BSTR text = nullptr;
        if (FAILED(m_bandList[i]->get_Name(&text))) continue;
        const bool match = FromBstr(text) == wanted;
        SysFreeString(text);
        if (match) return Item(static_cast<LONG>(i), band);
    }
    return E_INVALIDARG;
}

// ---- FilteredRaster --------------------------------------------------------------------------
HRESULT FilteredRaster::Invalidate() {
    ++m_generation;
    return S_OK;
}
// Null means either that the band has no slot or that its slot is empty.
ComPtr<IUnknown> FilteredRaster::GetFilter(LONG band) const {
    if (band < 0 || size_t(band) >= m_filters.size()) return nullptr;
    return m_filters[size_t(band)];
}
// The list grows on demand and the new slots in between stay null: setting band 2 on an empty list
// leaves slots 0 and 1 null. A null filter empties the slot. The index is not tied to the number
// of bands.
HRESULT FilteredRaster::SetFilter(LONG band, IUnknown* filter) {
    if (band < 0) return E_INVALIDARG;
    return Guard([&] {
        if (size_t(band) >= m_filters.size()) m_filters.resize(size_t(band) + 1);
        m_filters[size_t(band)] = ComPtr<IUnknown>(filter);
        return Invalidate();
    });
}

// ---- BasicRaster -----------------------------------------------------------------------------
BasicRaster::BasicRaster() = default;
BasicRaster::~BasicRaster() = default;

// Returns the pointer without counting it; QueryInterface adds the reference. The interfaces are
// separate bases at different addresses, so each cast must name the exact interface before the
// pointer becomes void*, or a caller would use the wrong function table. IUnknown is left to the
// object that holds the count.
void* BasicRaster::FindRasterInterface(REFIID riid) {
    if (riid == uuidof<IRaster>() || riid == uuidof<IRaster2>()) return static_cast<IRaster2*>(this);
    if (riid == uuidof<IRasterProps>()) return static_cast<IRasterProps*>(this);
    if (riid == uuidof<IGeoDataset>()) return static_cast<IGeoDataset*>(this);
    if (riid == uuidof<IRasterBandCollection>()) return static_cast<IRasterBandCollection*>(this);
    if (riid == uuidof<IRasterAnalysisProps>()) return static_cast<IRasterAnalysisProps*>(this);
    if (riid == uuidof<IClone>()) return static_cast<IClone*>(this);
    if (riid == uuidof<ISaveAs>()) return static_cast<ISaveAs*>(this);
    if (riid == uuidof<IRasterImpl>()) return static_cast<IRasterImpl*>(this);
    if (riid == uuidof<IRasterReadHint>()) return static_cast<IRasterReadHint*>(this);
    if (riid == uuidof<IPersist>()) return static_cast<IPersist*>(this);
    return nullptr;
}

HRESULT BasicRaster::GetClassID(CLSID* clsid) {
    if (!clsid) return E_POINTER;
    *clsid = dalk::host::CLSID_Raster;
    return S_OK;
}

// Switching updating back on does not catch up on band changes made meanwhile; that takes a call
// to Update.
HRESULT BasicRaster::put_Update(bool on) {
    m_update = on;
    return S_OK;
}

// The frame follows the bands unless a client set it.
HRESULT BasicRaster::BandsChanged() { return Update(); }

// A plain raster has its bands in the list already, so there is nothing to prepare and the output
// pointer is left alone. CreatePixelBlock, Read and SaveAs call this before they look at the bands
// or the frame, an order that matters wherever bands are built on demand.
HRESULT BasicRaster::Materialize(LONG, IRaster**) { return S_OK; }

// The order of the steps counts: the spatial reference comes first because the extent and the cell
// size are computed in it, and the extent comes before UpdateAnalysisProps, which divides it into
// cells. With no bands, an unmarked reference falls back to an unknown one and the rest of the
// frame stays as it was.
HRESULT BasicRaster::Update() {
    if (!m_update) return S_OK;
    return Guard([&]() -> HRESULT {
        if (!m_marks.spatialReference) {
            ComPtr<ISpatialReference> sr;
            // Assigned directly, so the mark stays clear and a later change of the bands can
            // replace it.
            if (SUCCEEDED(GetDefaultSpatialReference(&sr)) && sr) m_sr = sr;
        }
        if (!m_pixelTypeSet && !m_bandList.empty()) {
            dalk::bexhold::BandFrame frame;
            // The first band decides, without promotion: a byte band followed by a float band
            // makes a byte raster.
            if (SUCCEEDED(dalk::bexhold::FrameOf(m_bandList[0].Get(), frame))) m_pixelType = frame.type;
        }
        if (!m_marks.extent && !m_bandList.empty()) {
            ComPtr<IEnvelope> extent;
            HRESULT hr = GetDefaultUnionExtent(&extent);
            if (FAILED(hr)) return hr;
            // PutExtent, unlike put_Extent, does not set the mark, so the extent keeps following
            // the bands.
            PutExtent(extent.Get());
        }
        return UpdateAnalysisProps();
    });
}

// Second half of Update: analysis extent, cell size and size in cells, each left alone when a
// client has set it. It uses the reference and the extent that Update has just settled.
HRESULT BasicRaster::UpdateAnalysisProps() {
    if (!m_update) return S_OK;
    return Guard([&]() -> HRESULT {
        if (m_bandList.empty()) return S_OK;
        if (!m_marks.analysisExtent) {
            ComPtr<IEnvelope> intersection;
            // When the intersection cannot be computed, the earlier analysis extent stays.
            // Disjoint bands are not a failure: they give an empty envelope.
            if (SUCCEEDED(GetDefaultIntersectExtent(&intersection))) m_analysisExtent = intersection;
        }
        if (!m_marks.cellSize) {
            double w = 0, h = 0;
            if (SUCCEEDED(GetDefaultPixelSize(&w, &h))) {
                m_pixelWidth = w;
                m_pixelHeight = h;
            }
        }
        // The size is rounded up so that a partial last cell is covered, and 1e-9 is taken off
        // first to absorb rounding noise: a quotient of 10.0000000001 gives 10 cells, 10.2 gives
        // 11. The lower limit of 1 covers an extent that is tiny against the cell. A cell size of
        // 0 leaves the size unchanged.
        if (!m_marks.size && m_hasExtent && m_pixelWidth > 0 && m_pixelHeight > 0) {
            m_width = std::max<LONG>(1, static_cast<LONG>(std::ceil((m_xMax - m_xMin) / m_pixelWidth - 1e-9)));
            m_height = std::max<LONG>(1, static_cast<LONG>(std::ceil((m_yMax - m_yMin) / m_pixelHeight - 1e-9)));
        }
        return S_OK;
    });
}

// The first band with a known reference decides, and bands that cannot describe themselves are
// passed over. When no band has one, a new unknown reference is returned instead of null.
HRESULT BasicRaster::GetDefaultSpatialReference(ISpatialReference** sr) {
    if (!sr) return E_POINTER;
    *sr = nullptr;
    for (const auto& band : m_bandList) {
        dalk::bexhold::BandFrame frame;
        if (SUCCEEDED(dalk::bexhold::FrameOf(band.Get(), frame)) && IsKnownSpatialReference(frame.sr.Get()))
            return ReturnInterface(frame.sr.Get(), sr);
    }
    *sr = dalk::host::CreateUnknownSpatialReference().Detach();
    return *sr ? S_OK : E_OUTOFMEMORY;
}

// Takes the coarsest cell, width and height separately: bands with cells of 10 x 30 and 20 x 20
// give 20 x 30. Sizes in another known reference are first projected into the raster's.
HRESULT BasicRaster::GetDefaultPixelSize(double* width, double* height) {
    if (!width || !height) return E_POINTER;
    *width = *height = 0;
    if (m_bandList.empty()) return E_FAIL;
    for (const auto& band : m_bandList) {
        dalk::bexhold::BandFrame frame;
        HRESULT hr = dalk::bexhold::FrameOf(band.Get(), frame);
        if (FAILED(hr)) return hr;
        double cx = frame.cellX, cy = frame.cellY;
        if (IsKnownSpatialReference(m_sr.Get()) && IsKnownSpatialReference(frame.sr.Get()) &&
            !dalk::bexhold::SameSpatialReference(m_sr.Get(), frame.sr.Get())) {
            // A band whose cell size cannot be projected has no say. If that holds for all of
            // them, the result is 0 x 0 with S_OK, which the size computation in
            // UpdateAnalysisProps checks for.
            if (m_sr->ProjectCellSize(frame.sr.Get(), frame.extent.Get(), &cx, &cy) != S_OK) continue;
        }
        *width = std::max(*width, cx);
        *height = std::max(*height, cy);
    }
    return S_OK;
}

namespace {
// Combines the band extents in the reference `target`: 0 to 10 and 5 to 20 unite to 0 to 20 and
// intersect in 5 to 10. A band that cannot be framed or projected fails the whole call, because
// leaving it out would give a wrong area.
HRESULT CombineBandExtents(const std::vector<ComPtr<IRasterBand>>& bands, ISpatialReference* target, bool unite,
                           IEnvelope** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (bands.empty()) return E_FAIL;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    bool first = true;
    for (const auto& band : bands) {
        dalk::bexhold::BandFrame frame;
        HRESULT hr = dalk::bexhold::FrameOf(band.Get(), frame);
        if (FAILED(hr)) return hr;
        ComPtr<IEnvelope> projected;
        if (FAILED(hr = ProjectEnvelope(frame.extent.Get(), frame.sr.Get(), target, &projected))) return hr;
        double a, b, c, d;
        projected->QueryCoords(&a, &b, &c, &d);
        // The first band sets the bounds; starting from the zeros would stretch a union to the
        // origin.
        if (first) {
            x0 = a, y0 = b, x1 = c, y1 = d;
            first = false;
        } else if (unite) {
            x0 = std::min(x0, a), y0 = std::min(y0, b), x1 = std::max(x1, c), y1 = std::max(y1, d);
        } else {
            x0 = std::max(x0, a), y0 = std::max(y0, b), x1 = std::min(x1, c), y1 = std::min(y1, d);
        }
    }
    ComPtr<IEnvelope> result = dalk::host::CreateEnvelope(x0, y0, x1, y1, target);
    if (!result) return E_OUTOFMEMORY;
    // Disjoint bands leave the bounds crossed: 0 to 10 and 20 to 30 intersect as x0 = 20, x1 = 10.
    // The result is then flagged empty and still returned with S_OK.
    if (!(x1 > x0 && y1 > y0)) result->SetEmpty();
    *out = result.Detach();
    return S_OK;
}
}  // namespace

HRESULT BasicRaster::GetDefaultUnionExtent(IEnvelope** extent) {
    return CombineBandExtents(m_bandList, m_sr.Get(), true, extent);
}
HRESULT BasicRaster::GetDefaultIntersectExtent(IEnvelope** extent) {
    return CombineBandExtents(m_bandList, m_sr.Get(), false, extent);
}

// Builds a new envelope from the stored numbers, so a caller that changes it does not move the
// raster's frame.
ComPtr<IEnvelope> BasicRaster::GetExtent() const {
    if (!m_hasExtent) return nullptr;
    return dalk::host::CreateEnvelope(m_xMin, m_yMin, m_xMax, m_yMax, m_sr.Get());
}
void BasicRaster::GetPixelSize(double* width, double* height) const {
    if (width) *width = m_pixelWidth;
    if (height) *height = m_pixelHeight;
}
// Sets the reference without the mark. The stored extent is not projected: its numbers stay and
// are read in the new reference from now on.
HRESULT BasicRaster::PutSpatialReference(ISpatialReference* sr) {
    m_sr = ComPtr<ISpatialReference>(sr);
    return Invalidate();
}
// Null removes the extent. Anything else is checked before it is stored, so a refused envelope
// leaves the old extent in place. The numbers are taken as they stand, without looking at the
// envelope's own reference.
HRESULT BasicRaster::PutExtent(IEnvelope* extent) {
    if (!extent) {
        m_hasExtent = false;
        return Invalidate();
    }
    double x0, y0, x1, y1;
    HRESULT hr = extent->QueryCoords(&x0, &y0, &x1, &y1);
    if (FAILED(hr)) return hr;
    VARIANT_BOOL empty = VARIANT_FALSE;
    extent->get_IsEmpty(&empty);
    // Written as a negation so that NaN coordinates are refused too.
    if (empty || !(x1 > x0 && y1 > y0)) return E_INVALIDARG;
    m_xMin = x0, m_yMin = y0, m_xMax = x1, m_yMax = y1;
    m_hasExtent = true;
    return Invalidate();
}
// No Invalidate is needed for the pixel size: ReadPlane takes its cells from the extent and the
// size in cells.
HRESULT BasicRaster::PutPixelWidth(double width) {
    m_pixelWidth = width;
    return S_OK;
}
HRESULT BasicRaster::PutPixelHeight(double height) {
    m_pixelHeight = height;
    return S_OK;
}
// Keeps the caller's object, not a copy, so later changes to that envelope show here.
HRESULT BasicRaster::PutAnalysisExtent(IEnvelope* extent) {
    m_analysisExtent = ComPtr<IEnvelope>(extent);
    return S_OK;
}

// ---- IRaster ---------------------------------------------------------------------------------
HRESULT BasicRaster::CreatePixelBlock(IPnt* size, IPixelBlock** block) {
    if (!size || !block) return E_POINTER;
    *block = nullptr;
    return Guard([&]() -> HRESULT {
        if (HRESULT hr = Materialize(0, nullptr); FAILED(hr)) return hr;
        double w = 0, h = 0;
        size->get_X(&w);
        size->get_Y(&h);
        // The test is a negated range, which also refuses NaN, and its upper limit keeps the casts
        // below defined. A width of 0.5 is refused and 256.9 becomes 256.
        if (!(w >= 1 && h >= 1 && w <= 0x7FFFFFFF && h <= 0x7FFFFFFF) || m_bandList.empty()) return E_INVALIDARG;
        auto made = dalk::host::CreatePixelBlock(static_cast<LONG>(w), static_cast<LONG>(h), m_pixelType,
                                                 static_cast<LONG>(m_bandList.size()));
        if (!made) return E_INVALIDARG;
        dalk::VariantHolder noData;
        get_NoDataValue(&noData);
        made->put_NoDataValue(noData);
        return made->QueryInterface(uuidof<IPixelBlock>(), reinterpret_cast<void**>(block));
    });
}

// topLeft counts columns and rows of the raster's frame from its top left cell; fractions are cut
// off. Planes beyond the number of bands are not touched. The first plane that fails ends the
// call, with the earlier planes already filled.
HRESULT BasicRaster::Read(IPnt* topLeft, IPixelBlock* block) {
    if (!topLeft || !block) return E_POINTER;
    return Guard([&]() -> HRESULT {
        if (HRESULT hr = Materialize(0, nullptr); FAILED(hr)) return hr;
        ComPtr<IPixelBlock3> out;
        if (FAILED(QueryTo(block, &out))) return E_INVALIDARG;
        if (!m_hasExtent || m_width <= 0 || m_height <= 0) return E_FAIL;
        // Cells travel as doubles: complex and 64-bit integer cells would not survive.
        if (!IsReadablePixelType(m_pixelType)) return E_INVALIDARG;
        double x = 0, y = 0;
        topLeft->get_X(&x);
        topLeft->get_Y(&y);
        LONG planes = 0;
        out->get_PlaneCount(&planes);
        // Stops at the smaller of the two counts, so neither the block nor the band list is
        // overrun.
        for (LONG p = 0; p < planes && size_t(p) < m_bandList.size(); ++p)
            if (HRESULT hr = ReadPlane(p, static_cast<LONG>(x), static_cast<LONG>(y), out.Get()); FAILED(hr)) return hr;
        return S_OK;
    });
}

// Fills one plane: describes the block's window as a geotransform, warps the band into it, then
// writes cells and mask bits. The window may reach beyond the band, and cells out there come back
// with alpha 0 and are marked invalid.
HRESULT BasicRaster::ReadPlane(LONG plane, LONG column, LONG row, IPixelBlock3* block) {
    LONG w = 0, h = 0;
    block->get_Width(&w);
    block->get_Height(&h);
    rstPixelType type = PT_UNKNOWN;
    block->get_PixelType(plane, &type);
    dalk::VariantHolder data, mask;
    HRESULT hr;
    // Both arrays are taken by reference, so what is written into them lands in the block and
    // nothing has to be put back.
    if (FAILED(hr = block->get_PixelDataByRef(plane, &data)) || FAILED(hr = block->get_NoDataMaskByRef(plane, &mask)))
        return hr;
    SAFEARRAY* cells = dalk::host::PlaneArrayOf(data);
    SAFEARRAY* bits = dalk::host::PlaneArrayOf(mask);
    if (!cells || !bits) return E_FAIL;
    // The frame's grid: its extent split into width x height cells.
    const double cellX = (m_xMax - m_xMin) / m_width, cellY = (m_yMax - m_yMin) / m_height;
    // Moves the origin to the window's corner. With x from 0 to 100 in 50 columns a cell is 2
    // wide, and column 10 starts at x = 20. The cell height is negative because rows run down from
    // the top edge.
    const double gt[6] = {m_xMin + column * cellX, cellX, 0.0, m_yMax - row * cellY, 0.0, -cellY};
    std::vector<double> values;
    std::vector<uint8_t> alpha;
    const std::string dstWkt = dalk::bexhold::Wkt(m_sr.Get());
    IRasterBand* band = m_bandList[size_t(plane)].Get();
    dalk::bexhold::BandFrame frame;
    if (FAILED(hr = dalk::bexhold::FrameOf(band, frame))) return hr;
    const std::string srcWkt = dalk::bexhold::Wkt(frame.sr.Get());
    // Captures values and alpha by reference, so a second attempt on the stored band overwrites
    // the first one's results.
    auto warp = [&](void* gdal, int number) {
        return dalk::bexhold::WarpWindow(static_cast<GDALDataset*>(gdal), number, srcWkt, dstWkt, gt, w, h, values, alpha);
    };
    hr = dalk::host::WithGdalBand(band, warp);
    if (hr == E_INVALIDARG) {
        // A band object of another kind over a stored dataset: its dataset's band of that name.
        ComPtr<IRasterDataset> dataset;
        ComPtr<IRasterBandCollection> stored;
        ComPtr<IRasterBand> storedBand;
        BSTR name = nullptr;
        if (FAILED(band->get_RasterDataset(&dataset)) || !dataset || FAILED(QueryTo(dataset.Get(), &stored)) ||
            FAILED(band->get_Name(&name)))
            return E_NOTIMPL;
        hr = stored->get_BandByName(name, &storedBand);
        // Freed before the result is looked at, so a failed lookup does not leak the name.
        SysFreeString(name);
        if (FAILED(hr) || !storedBand) return E_NOTIMPL;
        hr = dalk::host::WithGdalBand(storedBand.Get(), warp);
        // The stored band is not usable either. E_NOTIMPL tells the caller that this kind of band
        // cannot be read, as distinct from a bad argument.
        if (hr == E_INVALIDARG) return E_NOTIMPL;
    }
    if (FAILED(hr)) return hr;
    // Cells are addressed in whole bytes, so the step from one cell to the next is at least 1.
    const size_t cellBytes = std::max<size_t>(1, size_t(dalk::host::PixelTypeBytes(type)));
    auto* target = static_cast<uint8_t*>(cells->pvData);
    auto* maskBytes = static_cast<uint8_t*>(bits->pvData);
    for (size_t i = 0; i < values.size(); ++i) {
        // A cell is valid when the warper reached it, it is not the source's NoData, and
        // StoreDouble accepted it for the plane's type.
        bool valid = alpha[i] > 0 && dalk::host::StoreDouble(values[i], target + i * cellBytes, type);
        // Invalid cells get 0, so no earlier content of the block shows through; the mask alone
        // tells them from a true 0.
        if (!valid) dalk::host::StoreDouble(0.0, target + i * cellBytes, type);
        // One bit per cell, highest bit first, and set means valid. Cell 10 is in byte 1 with bit
        // 0x80 >> 2 = 0x20.
        const uint8_t bit = static_cast<uint8_t>(0x80u >> (i & 7));
        // The bit is cleared as well as set, because a reused block still carries the mask of its
        // last read.
        if (valid) maskBytes[i >> 3] |= bit;
        else maskBytes[i >> 3] &= static_cast<uint8_t>(~bit);
    }
    return S_OK;
}

// Gives the centre of the cell: with x from 0 to 100 in 50 columns, column 0 maps to 1. Cells
// outside the raster are not refused, so column -1 maps to -1.
HRESULT BasicRaster::PixelToMap(LONG column, LONG row, double* x, double* y) {
    if (!x || !y) return E_POINTER;
    if (m_width <= 0 || m_height <= 0) return E_FAIL;
    *x = m_xMin + (column + 0.5) * (m_xMax - m_xMin) / m_width;
    *y = m_yMax - (row + 0.5) * (m_yMax - m_yMin) / m_height;
    return S_OK;
}
// Uses floor so that a point just left of the extent falls in column -1; plain truncation would
// put it in column 0. With x from 0 to 100 in 50 columns, x = 100 gives column 50, one past the
// last, so callers must check the range themselves.
HRESULT BasicRaster::MapToPixel(double x, double y, LONG* column, LONG* row) {
    if (!column || !row) return E_POINTER;
    if (m_width <= 0 || m_height <= 0) return E_FAIL;
    *column = static_cast<LONG>(std::floor((x - m_xMin) / ((m_xMax - m_xMin) / m_width)));
    *row = static_cast<LONG>(std::floor((m_yMax - y) / ((m_yMax - m_yMin) / m_height)));
    return S_OK;
}
HRESULT BasicRaster::get_RasterDataset(IRasterDataset** dataset) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    if (m_bandList.size() != 1) return E_FAIL;  // bands of several datasets have no one dataset
    return m_bandList[0]->get_RasterDataset(dataset);
}
HRESULT BasicRaster::get_AttributeTable(IUnknown** table) { return ReturnInterface(m_attributeTable.Get(), table); }
HRESULT BasicRaster::putref_AttributeTable(IUnknown* table) {
    m_attributeTable = ComPtr<IUnknown>(table);
    return S_OK;
}

// ---- IRasterProps ----------------------------------------------------------------------------
HRESULT BasicRaster::get_Width(LONG* width) {
    if (!width) return E_POINTER;
    *width = m_width;
    return S_OK;
}
// The mark is set before the early return, so putting the current width still pins it against
// Update. Width and height share one mark: setting either stops both from being derived.
HRESULT BasicRaster::put_Width(LONG width) {
    m_marks.size = true;
    if (width == m_width) return S_OK;
    m_width = width;
    return Invalidate();
}
HRESULT BasicRaster::get_Height(LONG* height) {
    if (!height) return E_POINTER;
    *height = m_height;
    return S_OK;
}
HRESULT BasicRaster::put_Height(LONG height) {
    m_marks.size = true;
    if (height == m_height) return S_OK;
    m_height = height;
    return Invalidate();
}
HRESULT BasicRaster::get_PixelType(rstPixelType* type) {
    if (!type) return E_POINTER;
    *type = m_pixelType;
    return S_OK;
}
// Marked as set even when the type does not change; from then on the first band no longer decides
// it.
HRESULT BasicRaster::put_PixelType(rstPixelType type) {
    m_pixelTypeSet = true;
    if (type == m_pixelType) return S_OK;
    m_pixelType = type;
    return Invalidate();
}
// Looks in the per-band list first, then at the value for the whole raster. S_FALSE means that the
// raster itself names no NoData for this plane, and *value is then left alone, so callers compare
// with S_OK and not with SUCCEEDED.
HRESULT BasicRaster::NoDataOfPlane(LONG plane, double* value) const {
    const VARIANT* source = nullptr;
    if (size_t(plane) < m_bandNoData.size()) source = &m_bandNoData[size_t(plane)];
    else if (m_noDataSet) source = &m_noData;
    if (!source) return S_FALSE;
    dalk::VariantHolder element, asDouble;
    if (GetNoDataElement(*source, plane, &element) != S_OK) return S_FALSE;
    if (FAILED(VariantChangeType(&asDouble, &element, 0, VT_R8))) return S_FALSE;
    *value = asDouble.dblVal;
    return S_OK;
}
// A value put for the whole raster is returned as it was given. Otherwise the answer is built per
// band: a double for one band, an array of doubles for several, and VT_EMPTY with S_OK when no
// band has a NoData.
HRESULT BasicRaster::get_NoDataValue(VARIANT* value) {
    if (!value) return E_POINTER;
    VariantInit(value);
    return Guard([&]() -> HRESULT {
        if (m_noDataSet && m_bandNoData.empty()) return VariantCopy(value, &m_noData);
        // Per band: the stored list, else each band's own value.
        // A derived raster may hold values for items that are not bands yet.
        const size_t n = std::max(m_bandList.size(), m_bandNoData.size());
        std::vector<double> values(n, 0.0);
        bool any = false;
        for (size_t b = 0; b < n; ++b) {
            double v = 0;
            if (NoDataOfPlane(static_cast<LONG>(b), &v) == S_OK) {
                values[b] = v, any = true;
                continue;
            }
            dalk::bexhold::BandFrame frame;
            dalk::VariantHolder element, asDouble;
            if (b < m_bandList.size() && SUCCEEDED(dalk::bexhold::FrameOf(m_bandList[b].Get(), frame)) &&
                GetNoDataElement(frame.noData, 0, &element) == S_OK &&
                SUCCEEDED(VariantChangeType(&asDouble, &element, 0, VT_R8))) {
                values[b] = asDouble.dblVal, any = true;
            } else {
                // An array has no way to leave a band out, so a band without NoData gets an end of
                // the type's range: a range of 0 to 255 gives 255, one of -32768 to 32767 gives
                // -32768. Such a filler does not set `any`.
                double lo = 0, hi = 0;
                QueryMinMax(m_pixelType, &lo, &hi);
                values[b] = (m_pixelType == PT_FLOAT || m_pixelType == PT_DOUBLE || lo < 0) ? lo : hi;
            }
        }
        if (!any) return S_OK;
        if (n == 1) {
            value->vt = VT_R8;
            value->dblVal = values[0];
            return S_OK;
        }
        // The array is handed to the caller inside the variant, who frees it with VariantClear.
        SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(n));
        if (!array) return E_OUTOFMEMORY;
        std::copy(values.begin(), values.end(), static_cast<double*>(array->pvData));
        value->vt = VT_ARRAY | VT_R8;
        value->parray = array;
        return S_OK;
    });
}
// Drops the per-band list, so that the new value holds for all bands. An empty variant removes the
// override, and the bands' own values show again.
HRESULT BasicRaster::put_NoDataValue(VARIANT value) {
    return Guard([&]() -> HRESULT {
        m_bandNoData.clear();
        m_noData = value;
        m_noDataSet = value.vt != VT_EMPTY;
        return Invalidate();
    });
}
// Reports the stored pixel size. It can differ from the extent divided by the size in cells, which
// is what ReadPlane uses.
HRESULT BasicRaster::get_MeanCellSize(IPnt** cellSize) {
    if (!cellSize) return E_POINTER;
    double w = 0, h = 0;
    get_PixelWidth(&w);
    get_PixelHeight(&h);
    *cellSize = dalk::host::CreatePnt(w, h).Detach();
    return *cellSize ? S_OK : E_OUTOFMEMORY;
}
HRESULT BasicRaster::get_IsInteger(VARIANT_BOOL* integer) {
    if (!integer) return E_POINTER;
    *integer = dalk::host::IsIntegerPixelType(m_pixelType) ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}
HRESULT BasicRaster::get_SpatialReference(ISpatialReference** sr) {
    if (!sr) return E_POINTER;
    *sr = nullptr;
    // A reference that a client set counts even when it is null, so the default of the bands is
    // not consulted then.
    if (m_marks.spatialReference || m_sr) return ReturnInterface(m_sr.Get(), sr);
    return GetDefaultSpatialReference(sr);
}
HRESULT BasicRaster::put_SpatialReference(ISpatialReference* sr) {
    HRESULT hr = PutSpatialReference(sr);
    // Marked after success, so a failed call leaves the reference following the bands.
    if (hr == S_OK) m_marks.spatialReference = true;
    return hr;
}
HRESULT BasicRaster::get_Extent(IEnvelope** extent) {
    if (!extent) return E_POINTER;
    *extent = nullptr;
    if (!m_hasExtent) return E_FAIL;
    *extent = GetExtent().Detach();
    return *extent ? S_OK : E_OUTOFMEMORY;
}
// Null is refused here, whereas PutExtent takes it as a request to remove the extent. A refused
// envelope does not set the mark either.
HRESULT BasicRaster::put_Extent(IEnvelope* extent) {
    if (!extent) return E_POINTER;
    HRESULT hr = PutExtent(extent);
    if (hr == S_OK) m_marks.extent = true;
    return hr;
}

// ---- IRasterAnalysisProps --------------------------------------------------------------------
HRESULT BasicRaster::get_PixelHeight(double* h) {
    if (!h) return E_POINTER;
    *h = m_pixelHeight;
    return S_OK;
}
// Width and height share the cell size mark, so setting one of them keeps Update from deriving
// both.
HRESULT BasicRaster::put_PixelHeight(double h) {
    m_marks.cellSize = true;
    return PutPixelHeight(h);
}
HRESULT BasicRaster::get_PixelWidth(double* w) {
    if (!w) return E_POINTER;
    *w = m_pixelWidth;
    return S_OK;
}
HRESULT BasicRaster::put_PixelWidth(double w) {
    m_marks.cellSize = true;
    return PutPixelWidth(w);
}
// Returns a copy labelled with the raster's current reference, so the stored envelope is out of
// the caller's reach. Without an analysis extent the result is S_FALSE and a null pointer.
HRESULT BasicRaster::get_AnalysisExtent(IEnvelope** extent) {
    if (!extent) return E_POINTER;
    *extent = nullptr;
    if (!m_analysisExtent) return S_FALSE;
    double x0, y0, x1, y1;
    m_analysisExtent->QueryCoords(&x0, &y0, &x1, &y1);
    ComPtr<IEnvelope> copy = dalk::host::CreateEnvelope(x0, y0, x1, y1, m_sr.Get());
    if (!copy) return E_OUTOFMEMORY;
    // The copy is made from coordinates alone and does not carry the empty flag, so the flag is
    // set again here.
    if (!dalk::bexhold::ValidEnvelope(m_analysisExtent.Get())) copy->SetEmpty();
    *extent = copy.Detach();
    return S_OK;
}

// ---- IClone ----------------------------------------------------------------------------------
HRESULT BasicRaster::CreateRaster(IClone** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    ComPtr<IRaster> made = dalk::bexhold::MakeBasicRaster();
    if (!made) return E_OUTOFMEMORY;
    return QueryTo(made.Get(), copy);
}
// Makes a blank raster and lets Assign fill it. The band list is copied as pointers, so both
// rasters read the same band objects. When Assign fails, the blank one is released and *copy stays
// null.
HRESULT BasicRaster::Clone(IClone** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    ComPtr<IClone> made;
    HRESULT hr = CreateRaster(&made);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = made->Assign(this))) return hr;
    *copy = made.Detach();
    return S_OK;
}
HRESULT BasicRaster::Assign(IClone* source) {
    if (!source) return E_INVALIDARG;
    return Guard([&]() -> HRESULT {
        auto* other = dynamic_cast<BasicRaster*>(source);
        if (!other) {
            // Any host raster: its bands and its frame.
            ComPtr<IRasterBandCollection> bands;
            ComPtr<IRasterProps> props;
            if (FAILED(QueryTo(source, &bands)) || FAILED(QueryTo(source, &props))) return E_INVALIDARG;
            // Updating is off while the bands come in, so the frame is derived once at the end and
            // not after each band. The flag is restored before the failure check, so a failed
            // append does not leave it off.
            const bool saved = m_update;
            m_update = false;
            m_bandList.clear();
            HRESULT hr = RasterBandCollection::AppendBands(bands.Get());
            m_update = saved;
            if (FAILED(hr)) return hr;
            return Update();
        }
        if (other == this) return S_OK;
        // Copies the bands as shared pointers and the frame with its marks, so what followed the
        // bands in the source does so here too. m_update is not copied: whether this raster
        // updates stays its own setting.
        m_bandList = other->m_bandList;
        m_width = other->m_width, m_height = other->m_height;
        m_pixelType = other->m_pixelType, m_pixelTypeSet = other->m_pixelTypeSet;
        m_hasExtent = other->m_hasExtent;
        m_xMin = other->m_xMin, m_yMin = other->m_yMin, m_xMax = other->m_xMax, m_yMax = other->m_yMax;
        m_sr = other->m_sr;
        m_pixelWidth = other->m_pixelWidth, m_pixelHeight = other->m_pixelHeight;
        m_analysisExtent = other->m_analysisExtent;
        m_resampleMethod = other->m_resampleMethod;
        m_geodataXform = other->m_geodataXform, m_geoTransformations = other->m_geoTransformations;
        m_colormap = other->m_colormap, m_attributeTable = other->m_attributeTable;
        m_resampleHint = other->m_resampleHint;
        m_noData = other->m_noData, m_noDataSet = other->m_noDataSet, m_bandNoData = other->m_bandNoData;
        m_marks = other->m_marks;
        m_filters = other->m_filters;
        return Invalidate();
    });
}
HRESULT BasicRaster::IsEqual(IClone* other, VARIANT_BOOL* equal) { return IsIdentical(other, equal); }
// Compares object identity by the IUnknown pointers, as COM prescribes, and not content: a clone
// is not identical to its source although it reads the same cells. IsEqual gives the same answer.
HRESULT BasicRaster::IsIdentical(IClone* other, VARIANT_BOOL* identical) {
    if (!identical) return E_POINTER;
    *identical = VARIANT_FALSE;
    if (!other) return S_FALSE;
    ComPtr<IUnknown> mine, theirs;
    Identity()->QueryInterface(uuidof<IUnknown>(), mine.AsVoid());
    other->QueryInterface(uuidof<IUnknown>(), theirs.AsVoid());
    if (mine.Get() != theirs.Get()) return S_FALSE;
    *identical = VARIANT_TRUE;
    return S_OK;
}

// ---- IRasterImpl -----------------------------------------------------------------------------
HRESULT BasicRaster::GetBandRaster(LONG index, IRaster** raster) {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    if (index < 0 || size_t(index) >= m_bandList.size()) return E_INVALIDARG;
    return Guard([&]() -> HRESULT {
        ComPtr<IRaster> made = dalk::bexhold::MakeBasicRaster();
        if (!made) return E_OUTOFMEMORY;
        auto* target = dynamic_cast<BasicRaster*>(static_cast<IRaster2*>(made.Get()));
        target->m_update = false;
        // Put straight into the list, past Add, so no frame is derived from this single band.
        target->m_bandList.push_back(m_bandList[size_t(index)]);
        target->m_width = m_width, target->m_height = m_height;
        // Marked as set, because the type here may come from another band; a later Update would
        // otherwise switch to this band's type.
        target->m_pixelType = m_pixelType, target->m_pixelTypeSet = true;
        target->m_hasExtent = m_hasExtent;
        target->m_xMin = m_xMin, target->m_yMin = m_yMin, target->m_xMax = m_xMax, target->m_yMax = m_yMax;
        target->m_sr = m_sr;
        target->m_pixelWidth = m_pixelWidth, target->m_pixelHeight = m_pixelHeight;
        target->m_analysisExtent = m_analysisExtent;
        target->m_marks = m_marks;
        double nd = 0;
        // Band `index` is plane 0 of the new raster, so its value becomes the value for the whole
        // raster. When nothing is set here, nothing is set there, and the band's own NoData
        // applies.
        if (NoDataOfPlane(index, &nd) == S_OK) {
            target->m_noData = dalk::VariantHolder(nd);
            target->m_noDataSet = true;
        }
        target->m_update = true;
        *raster = made.Detach();
        return S_OK;
    });
}

HRESULT BasicRaster::get_ReadHint(LONG* hint) {
    if (!hint) return E_POINTER;
    *hint = m_resampleHint;
    return S_OK;
}
HRESULT BasicRaster::put_ReadHint(LONG hint) {
    m_resampleHint = hint;
    return S_OK;
}

// ---- ISaveAs ---------------------------------------------------------------------------------
HRESULT BasicRaster::CanSaveAs(BSTR format, VARIANT_BOOL* can) {
    if (!can) return E_POINTER;
    std::wstring f = FromBstr(format);
    for (auto& c : f) c = static_cast<wchar_t>(std::towupper(c));
    *can = (f == L"TIFF" || f == L"GRID") ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

namespace dalk::bexhold {
namespace {

// Asks for both extensions and for the ability to create files, so a driver that can merely read
// or copy is passed over. Returns null when no driver qualifies.
GDALDriver* GeoTiffDriver() {
    // Found by the extension it serves.
    GDALAllRegister();
    GDALDriverManager* manager = GetGDALDriverManager();
    for (int i = 0; i < manager->GetDriverCount(); ++i) {
        GDALDriver* driver = manager->GetDriver(i);
        const char* extensions = driver->GetMetadataItem(GDAL_DMD_EXTENSIONS);
        const char* create = driver->GetMetadataItem(GDAL_DCAP_CREATE);
        if (!extensions || !create) continue;
        CPLStringList list(CSLTokenizeString(extensions));
        if (list.FindString("tif") >= 0 && list.FindString("tiff") >= 0) return driver;
    }
    return nullptr;
}

// A name that stays inside its workspace folder.
bool IsPlainName(const std::wstring& name) {
    // The two dot names would mean the folder itself or its parent.
    if (name.empty() || name == L"." || name == L"..") return false;
    // Both kinds of slash are refused on every platform. An embedded null character would cut the
    // path short where it is passed on as a C string, so the file would not get the name that was
    // checked.
    return name.find_first_of(L"/\\") == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

}  // namespace
}  // namespace dalk::bexhold

// Checks everything that can be checked before a file is touched, then writes a staging file,
// closes it, renames it and opens the result. "GRID" and "TIFF" both produce a GeoTIFF file; a
// grid has one band of 32-bit integers or floats and refuses cells that do not fit.
HRESULT BasicRaster::SaveAs(BSTR name, IWorkspace* workspace, BSTR format, IDataset** dataset) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    if (!workspace) return E_POINTER;
    return Guard([&]() -> HRESULT {
        namespace fs = std::filesystem;
        using dalk::host::detail::ToUtf8;
        std::wstring f = FromBstr(format);
        for (auto& c : f) c = static_cast<wchar_t>(std::towupper(c));
        const bool grid = f == L"GRID";
        if (!grid && f != L"TIFF") return E_INVALIDARG;
        const std::wstring wname = FromBstr(name);
        if (!dalk::bexhold::IsPlainName(wname)) return E_INVALIDARG;
        BSTR folderText = nullptr;
        HRESULT hr = workspace->get_PathName(&folderText);
        const std::wstring folder = FromBstr(folderText);
        // Freed before the result is checked, so a failure does not leak it; SysFreeString accepts
        // null.
        SysFreeString(folderText);
        if (FAILED(hr)) return hr;
        LONG workspaceType = -1;
        workspace->get_Type(&workspaceType);
        if (workspaceType != 0) return E_INVALIDARG;  // rasters are saved into folders
        if (HRESULT m = Materialize(0, nullptr); FAILED(m)) return m;
        if (m_bandList.empty() || m_width <= 0 || m_height <= 0 || !m_hasExtent) return E_FAIL;
        if (!dalk::bexhold::IsReadablePixelType(m_pixelType)) return E_INVALIDARG;
        std::string file = ToUtf8(wname);
        // The extension is added when there is none: "dem" becomes "dem.tif" and "dem.img" stays.
        // A grid keeps its name as given.
        if (!grid && fs::path(file).extension().empty()) file += ".tif";
        const fs::path target = fs::path(ToUtf8(folder)) / file;
        std::error_code ec;
        // An existing output is refused, not overwritten, before any file is created.
        if (fs::exists(target, ec)) {
            return RasterUtil::ChainError(E_FAIL, dalk::bexhold::kSource,
                                          L"the output already exists: " + dalk::host::detail::FromUtf8(target.string()));
        }
        GDALDriver* driver = dalk::bexhold::GeoTiffDriver();
        if (!driver) return dalk::bexhold::GdalFailure("no GeoTIFF writer");

        // A grid takes the first band; the others are read with the block but not written.
        const LONG bandCount = grid ? 1 : static_cast<LONG>(m_bandList.size());
        rstPixelType outType = m_pixelType;
        double outNoData = 0;
        if (grid) {
            const bool integer = dalk::host::IsIntegerPixelType(m_pixelType);
            // Integer types are widened to 32 bits and the others stored as 32-bit floats. The
            // NoData values are the ones FitsGrid keeps free.
            outType = integer ? PT_LONG : PT_FLOAT;
            outNoData = integer ? -2147483647.0 : -static_cast<double>(FLT_MAX);
        }
        std::vector<double> bandNoData(size_t(bandCount), outNoData);
        if (!grid) {
            dalk::VariantHolder nd;
            get_NoDataValue(&nd);
            for (LONG b = 0; b < bandCount; ++b) {
                dalk::VariantHolder element, asDouble;
                if (GetNoDataElement(nd, b, &element) == S_OK && SUCCEEDED(VariantChangeType(&asDouble, &element, 0, VT_R8)))
                    bandNoData[size_t(b)] = asDouble.dblVal;
                else {
                    // The same filler as in get_NoDataValue. The output needs a NoData even when
                    // the raster has none, because its invalid cells have to be written as
                    // something.
                    double lo = 0, hi = 0;
                    QueryMinMax(outType, &lo, &hi);
                    bandNoData[size_t(b)] = (outType == PT_FLOAT || outType == PT_DOUBLE || lo < 0) ? lo : hi;
                }
            }
            // A GeoTIFF holds one NoData value for all its bands: band 0's marks every
            // invalid cell, so that no band's NoData reads back as data.
            std::fill(bandNoData.begin(), bandNoData.end(), bandNoData.front());
        }
        // Written beside the target and renamed at the end, so no half-written output remains.
        const fs::path staging = target.parent_path() / ("." + file + ".partial");
        // Removes what an interrupted save of the same name may have left behind.
        fs::remove(staging, ec);
        // Deletes the staging file on every early return. It is declared before the closer, and
        // locals are destroyed in reverse order, so the dataset is closed before its file is
        // removed.
        struct Cleanup {
            fs::path path;
            bool keep = false;
            ~Cleanup() {
                if (keep) return;
                std::error_code e;
                fs::remove(path, e);
            }
        } cleanup{staging};
        // The tile height equals the strip height used below, so each strip fills whole rows of
        // tiles and no tile has to be written twice.
        CPLStringList options;
        options.SetNameValue("TILED", "YES");
        options.SetNameValue("BLOCKXSIZE", "256");
        options.SetNameValue("BLOCKYSIZE", "256");
        if (grid) options.SetNameValue("COMPRESS", "DEFLATE");
        CPLErrorReset();
        GDALDataset* out = driver->Create(staging.string().c_str(), m_width, m_height, bandCount,
                                          dalk::host::GdalTypeOf(outType), options.List());
        if (!out) return dalk::bexhold::GdalFailure("cannot create " + target.string());
        // Closes the dataset on the error paths; the normal path closes it itself in order to see
        // the errors.
        struct Closer {
            GDALDataset* ds;
            ~Closer() {
                if (ds) GDALClose(ds);
            }
        } closer{out};
        const double cellX = (m_xMax - m_xMin) / m_width, cellY = (m_yMax - m_yMin) / m_height;
        // The same cells as in ReadPlane, so the file lies exactly where Read sampled.
        double gt[6] = {m_xMin, cellX, 0.0, m_yMax, 0.0, -cellY};
        if (out->SetGeoTransform(gt) != CE_None) return dalk::bexhold::GdalFailure("cannot write " + target.string());
        const std::string wkt = dalk::bexhold::Wkt(m_sr.Get());
        // Without a known reference the file is left without a projection, which is not an error.
        if (!wkt.empty() && out->SetProjection(wkt.c_str()) != CE_None)
            return dalk::bexhold::GdalFailure("cannot write " + target.string());
        for (LONG b = 0; b < bandCount; ++b)
            if (out->GetRasterBand(b + 1)->SetNoDataValue(bandNoData[size_t(b)]) != CE_None)
                return dalk::bexhold::GdalFailure("cannot write " + target.string());

        // Working in strips limits the memory to 256 rows of all bands. A raster of 600 rows is
        // written as 256, 256 and 88.
        const LONG stripRows = std::min<LONG>(256, m_height);
        ComPtr<IPnt> size = dalk::host::CreatePnt(m_width, stripRows);
        std::vector<double> strip;
        for (LONG row = 0; row < m_height; row += stripRows) {
            const LONG rows = std::min(stripRows, m_height - row);
            // The block has just the rows that remain, so the last strip does not run past the
            // raster.
            ComPtr<IPixelBlock3> block =
                dalk::host::CreatePixelBlock(m_width, rows, m_pixelType, static_cast<LONG>(m_bandList.size()));
            if (!block) return E_OUTOFMEMORY;
            ComPtr<IPixelBlock> plain;
            block->QueryInterface(uuidof<IPixelBlock>(), plain.AsVoid());
            ComPtr<IPnt> topLeft = dalk::host::CreatePnt(0, row);
            // Uses the ordinary read path, so the file holds the cells a client would get from
            // Read, already resampled and masked.
            if (FAILED(hr = Read(topLeft.Get(), plain.Get()))) return hr;
            for (LONG b = 0; b < bandCount; ++b) {
                dalk::VariantHolder data, mask;
                block->get_PixelDataByRef(b, &data);
                block->get_NoDataMaskByRef(b, &mask);
                SAFEARRAY* cells = dalk::host::PlaneArrayOf(data);
                SAFEARRAY* bits = dalk::host::PlaneArrayOf(mask);
                if (!cells || !bits) return E_FAIL;
                const size_t count = size_t(m_width) * size_t(rows);
                strip.resize(count);
                const size_t cellBytes = std::max<size_t>(1, size_t(dalk::host::PixelTypeBytes(m_pixelType)));
                const auto* src = static_cast<const uint8_t*>(cells->pvData);
                const auto* m = static_cast<const uint8_t*>(bits->pvData);
                for (size_t i = 0; i < count; ++i) {
                    // The same bit order as ReadPlane writes: highest bit first, set means valid.
                    const bool valid = (m[i >> 3] & (0x80u >> (i & 7))) != 0;
                    // The block holds 0 for invalid cells, so NoData has to be put in here or they
                    // would be stored as real zeros.
                    strip[i] = valid ? dalk::host::CellAsDouble(src + i * cellBytes, m_pixelType) : bandNoData[size_t(b)];
                    // A native grid holds 32-bit integers above its NoData, or floats: a cell
                    // that would be clamped or read back as NoData is refused, not changed.
                    if (grid && valid && !dalk::bexhold::FitsGrid(strip[i], outType == PT_LONG)) {
                        char text[32];
                        // Whole numbers are printed without an exponent, 3000000000 instead of
                        // 3e+09. The limit of 1e18 keeps them to 18 digits and a sign, well within
                        // the buffer.
                        const bool whole = std::fabs(strip[i]) < 1e18 && strip[i] == std::trunc(strip[i]);
                        const auto done = whole ? std::to_chars(text, text + sizeof text, strip[i], std::chars_format::fixed)
                                                : std::to_chars(text, text + sizeof text, strip[i]);
                        return RasterUtil::ChainError(
                            E_FAIL, dalk::bexhold::kSource,
                            L"a cell of " + dalk::host::detail::FromUtf8(std::string(text, done.ptr)) +
                                L" does not fit a native grid (integers from -2147483646 to 2147483647, floats of 32 bits "
                                L"above -3.4028235e38); write a GeoTIFF instead");
                    }
                }
                CPLErrorReset();
                // GDAL counts bands from 1. The strip is passed as doubles, and GDAL converts it
                // to the type of the file.
                if (out->GetRasterBand(b + 1)->RasterIO(GF_Write, 0, row, m_width, rows, strip.data(), m_width, rows,
                                                        GDT_Float64, 0, 0, nullptr) != CE_None)
                    return dalk::bexhold::GdalFailure("cannot write " + target.string());
            }
        }
        CPLErrorReset();
        // Forces cached tiles out now, so that an error such as a full disk shows while the output
        // is still the staging file. The error state was reset just before, so a failure found
        // here comes from this flush.
        out->FlushCache();
        if (CPLGetLastErrorType() == CE_Failure) return dalk::bexhold::GdalFailure("cannot write " + target.string());
        // The closer lets go first, or it would close the dataset a second time. Closing can still
        // write, so the error state is checked once more afterwards.
        closer.ds = nullptr;
        GDALClose(out);
        if (CPLGetLastErrorType() == CE_Failure) return dalk::bexhold::GdalFailure("cannot close " + target.string());
        // The rename comes after the close, when the file is complete. Staging file and target
        // share a folder, so the file is moved within one file system and not copied.
        fs::rename(staging, target, ec);
        if (ec) {
            return RasterUtil::ChainError(E_FAIL, dalk::bexhold::kSource,
                                          dalk::host::detail::FromUtf8("cannot move the output into place: " + ec.message()));
        }
        ComPtr<IRasterDataset> saved;
        // The result is opened again from disk to give the caller a dataset. An output that cannot
        // be opened is deleted, so a failed save does not block the next one with the same name.
        if (FAILED(hr = dalk::host::OpenRasterDataset(target.string(), &saved))) {
            fs::remove(target, ec);
            return hr;
        }
        cleanup.keep = true;
        return QueryTo(saved.Get(), dataset);
    });
}
