// The statistics-histogram object with its analysis settings and reuse tests.
#include "filters/analysis_stats_histogram.h"

#include "platform/host/clsids.h"
#include "platform/host/object.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/geoutil_service.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/persist.h"
#include "platform/tolvek/stream_io.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <cmath>

namespace dalk {

// Wraps an aggregated host statistics object and remembers the extent, cell size and spatial
// reference its figures belong to, so that a caller can ask whether they still serve a given
// raster. Interfaces this class does not answer are passed to the inner object, which is how
// callers fill and read the statistics. The two compatibility tests share CheckPreconditions, then
// compare the held settings with the raster's own. They can say yes only once statistics, extent
// and cell size are all present; the spatial reference is optional. Persistence covers a version
// number only.
DALK_CLASS_FACTORY(kClsidAnalysisStatsHistogram, ClassFactory<AnalysisStatsHistogram>);

namespace {

constexpr DWORD kInProcessServer = 1;
constexpr double kCellSizeTolerance = 1e-6;
constexpr int16_t kSaveVersions[] = {-1, 1};

// Answers S_OK with a null pointer when nothing is held, so callers have to test the pointer and
// not just the result.
template <class T>
HRESULT HandOut(const ComPtr<T>& held, T** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!held) return S_OK;
    // The caller gets its own reference to the held object itself, not to a copy.
    return held->QueryInterface(uuidof<T>(), reinterpret_cast<void**>(out));
}

// The raster's cell size agrees with the held one within the relative tolerance. A raster
// cell size that is not positive agrees with nothing.
bool SameCellSize(double rasterCell, double heldCell) {
    // The difference is measured against the raster's cell: for a raster cell of 30, a held
    // 30.00002 agrees (about 7e-7), while 30.0001 does not (about 3e-6).
    return rasterCell > 0 && std::fabs(rasterCell - heldCell) / rasterCell <= kCellSizeTolerance;
}

// Returns 0.0 when the width cannot be read. Callers treat that as unknown, since no usable cell
// has a width of zero.
double MeanCellWidth(IRasterProps* props) {
    ComPtr<IPnt> cell;
    double width = 0.0;
    if (FAILED(props->get_MeanCellSize(&cell)) || !cell || FAILED(cell->get_X(&width))) return 0.0;
    return width;
}

}  // namespace

AnalysisStatsHistogram::AnalysisStatsHistogram(IUnknown* outer) : Unknown(outer) {
    // Passing the controlling unknown makes the new object part of this one. Aggregation requires
    // that IUnknown be requested here, because that pointer alone controls the inner object's
    // lifetime.
    HRESULT hr = YbCreateInstance(host::CLSID_StatsHistogram, GetControllingUnknown(), kInProcessServer,
                                  uuidof<IUnknown>(), m_inner.AsVoid());
    if (FAILED(hr) || !m_inner) throw FAILED(hr) ? hr : E_FAIL;
    hr = m_inner->QueryInterface(uuidof<IStatsHistogramValues>(), reinterpret_cast<void**>(&m_stats));
    if (FAILED(hr) || !m_stats) {
        m_stats = nullptr;
        m_inner.Reset();
        throw FAILED(hr) ? hr : E_FAIL;
    }
    // The reference went to our own controlling unknown; the inner pointer is held uncounted.
    GetControllingUnknown()->Release();
    m_creationResult = S_OK;
}

AnalysisStatsHistogram::~AnalysisStatsHistogram() {
    // Cleared without a Release because its reference was given back in the constructor. It points
    // into the inner object, so it goes before m_inner.
    m_stats = nullptr;
    m_inner.Reset();
    m_extent.Reset();
    m_cellSize.Reset();
    m_sr.Reset();
}

// The order decides who answers. This class's own interfaces come first, so a request for
// IPersistStream reaches the Load and Save here even if the inner object has its own. IUnknown
// goes to the base to keep one COM identity, and the inner object is asked last.
HRESULT AnalysisStatsHistogram::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == uuidof<IAnalysisStatsHistogram>())
        return AnswerInterface(static_cast<IAnalysisStatsHistogram*>(this), ppv);
    if (riid == uuidof<IPersistStream>() || riid == uuidof<IPersist>())
        return AnswerInterface(static_cast<IPersistStream*>(this), ppv);
    if (riid == uuidof<IUnknown>()) return Unknown::NonDelegatingQueryInterface(riid, ppv);
    if (riid == uuidof<INoPersistInMivolaDocument>())
        return AnswerInterface(static_cast<INoPersistInMivolaDocument*>(this), ppv);
    HRESULT hr = Unknown::NonDelegatingQueryInterface(riid, ppv);
    if (SUCCEEDED(hr)) return hr;
    return m_inner ? m_inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
}

HRESULT AnalysisStatsHistogram::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidAnalysisStatsHistogram); }

HRESULT AnalysisStatsHistogram::get_AnalysisExtent(IEnvelope** extent) { return HandOut(m_extent, extent); }

// Stores a clone, so later edits to the caller's envelope do not change the extent the statistics
// are tied to. The old extent is dropped first: null clears the setting, and a failed clone leaves
// none held.
HRESULT AnalysisStatsHistogram::put_AnalysisExtent(IEnvelope* extent) {
    m_extent.Reset();
    if (!extent) return S_OK;
    ComPtr<IClone> clone, copy;
    HRESULT hr = QueryTo(extent, &clone);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = clone->Clone(&copy))) return hr;
    return QueryTo(copy.Get(), &m_extent);
}

HRESULT AnalysisStatsHistogram::get_CellSize(IPnt** cellSize) { return HandOut(m_cellSize, cellSize); }

// Unlike the extent, the point is shared and not cloned, so a later change to it by the caller
// changes the held size too. Null clears it, after which both compatibility tests answer false.
HRESULT AnalysisStatsHistogram::put_CellSize(IPnt* cellSize) {
    if (cellSize != m_cellSize.Get()) m_cellSize = ComPtr<IPnt>(cellSize);
    return S_OK;
}

HRESULT AnalysisStatsHistogram::get_SpatialReference(ISpatialReference** sr) { return HandOut(m_sr, sr); }

HRESULT AnalysisStatsHistogram::put_SpatialReference(ISpatialReference* sr) {
    if (sr != m_sr.Get()) m_sr = ComPtr<ISpatialReference>(sr);
    return S_OK;
}

// Empties the statistics together with the settings, so old figures cannot be matched against new
// settings. The inner object itself stays alive and can be filled again.
HRESULT AnalysisStatsHistogram::Reset() {
    if (m_stats) m_stats->SetEmpty();
    m_extent.Reset();
    m_cellSize.Reset();
    m_sr.Reset();
    return S_OK;
}

// Only the x size is read, so the tests compare cell widths and ignore heights.
bool AnalysisStatsHistogram::HeldCellSize(double* size) const {
    return m_cellSize && SUCCEEDED(m_cellSize->get_X(size));
}

// Has three outcomes: a failure for bad arguments, S_FALSE when this object has nothing to
// compare, and S_OK when the comparison may go on. The answer is set to false before the raster is
// looked at, so the later code only ever has to set it to true.
HRESULT AnalysisStatsHistogram::CheckPreconditions(IUnknown* raster, VARIANT_BOOL* compatible,
                                                   const IID& secondInterface) const {
    if (!compatible) return E_POINTER;
    *compatible = VARIANT_FALSE;
    if (!raster) return E_POINTER;
    // These pointers only prove that the raster supports both interfaces. The callers rely on it
    // and query them again without checking the result.
    ComPtr<IGeoDataset> geo;
    ComPtr<IUnknown> second;
    if (FAILED(QueryTo(raster, &geo)) || FAILED(raster->QueryInterface(secondInterface, second.AsVoid())))
        return E_POINTER;
    VARIANT_BOOL hasStatistics = VARIANT_FALSE;
    if (!m_stats || FAILED(m_stats->get_HasStatistics(&hasStatistics)) || hasStatistics == VARIANT_FALSE ||
        !GEOUTIL_IsValidExtent(m_extent.Get(), false) || !m_cellSize)
        return S_FALSE;
    return S_OK;
}

// Compares against the raster's analysis settings and its first band, and allows for a different
// spatial reference.
HRESULT AnalysisStatsHistogram::IsCompatible(IUnknown* raster, VARIANT_BOOL* compatible) {
    HRESULT hr = CheckPreconditions(raster, compatible, uuidof<IRasterAnalysisProps>());
    if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IRasterBandCollection> bands;
        ComPtr<IRasterBand> band;
        if (FAILED(QueryTo(raster, &bands)) || FAILED(bands->Item(0, &band)) || !band) return E_FAIL;
        ComPtr<IGeoDataset> bandGeo, rasterGeo;
        ComPtr<IRasterProps> bandProps;
        ComPtr<IRasterAnalysisProps> analysis;
        if (FAILED(QueryTo(band.Get(), &bandGeo)) || FAILED(QueryTo(band.Get(), &bandProps))) return E_FAIL;
        QueryTo(raster, &rasterGeo);
        QueryTo(raster, &analysis);
        ComPtr<IEnvelope> rasterExtent, bandExtent;
        HRESULT hr2 = rasterGeo->get_Extent(&rasterExtent);
        if (FAILED(hr2)) return hr2;
        if (FAILED(hr2 = bandGeo->get_Extent(&bandExtent))) return hr2;
        // Either the held extent equals the raster's, or both of them contain the first band. With
        // a band from 0 to 100 and a held extent from 0 to 200, a raster extent from 0 to 150
        // passes and one cut to 0 to 50 does not.
        const bool extentOk = GEOUTIL_IsSameExtent(m_extent.Get(), rasterExtent.Get()) ||
                              (GEOUTIL_IsExtent1Contains2(rasterExtent.Get(), bandExtent.Get()) &&
                               GEOUTIL_IsExtent1Contains2(m_extent.Get(), bandExtent.Get()));
        if (!extentOk) return S_OK;
        double held = 0.0, rasterCell = 0.0;
        HeldCellSize(&held);
        if (FAILED(hr2 = analysis->get_PixelWidth(&rasterCell))) return hr2;
        ComPtr<ISpatialReference> rasterSr;
        rasterGeo->get_SpatialReference(&rasterSr);
        // Cell sizes in different spatial references cannot be compared as numbers, so the
        // raster's is first projected into the held one. If either reference is missing, the sizes
        // are compared as they are.
        if (m_sr && rasterSr && !GEOUTIL_IsRasterSpatialRefCompatiable(m_sr.Get(), rasterSr.Get())) {
            double projected = rasterCell;
            hr2 = GEOUTIL_ProjectCellSize(1, rasterExtent.Get(), rasterSr.Get(), rasterCell, m_sr.Get(), &projected,
                                          nullptr);
            if (FAILED(hr2)) return hr2;
            // A success code other than S_OK keeps the raster's own cell size.
            if (hr2 == S_OK) rasterCell = projected;
        }
        // Written as a negation so that NaN is turned away along with zero and negative sizes.
        if (!(rasterCell > 0)) return S_OK;
        // The held size must match the analysis cell or be no coarser than the band's cells. With
        // an analysis cell of 30 and a band cell of 10, held sizes of 30 and 10 pass and 20 fails.
        if (SameCellSize(rasterCell, held) || held <= MeanCellWidth(bandProps.Get())) *compatible = VARIANT_TRUE;
        return S_OK;
    });
}

// Compares with the raster's own extent and mean cell only, without looking at bands, analysis
// settings or spatial references.
HRESULT AnalysisStatsHistogram::IsCompatible2(IUnknown* raster, VARIANT_BOOL* compatible) {
    HRESULT hr = CheckPreconditions(raster, compatible, uuidof<IRasterProps>());
    if (hr != S_OK) return FAILED(hr) ? hr : S_OK;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IGeoDataset> geo;
        ComPtr<IRasterProps> props;
        QueryTo(raster, &geo);
        QueryTo(raster, &props);
        ComPtr<IEnvelope> rasterExtent;
        HRESULT hr2 = geo->get_Extent(&rasterExtent);
        if (FAILED(hr2)) return hr2;
        // The held extent may be larger than the raster's but not smaller, so the statistics cover
        // the whole raster.
        if (!GEOUTIL_IsSameExtent(m_extent.Get(), rasterExtent.Get()) &&
            !GEOUTIL_IsExtent1Contains2(m_extent.Get(), rasterExtent.Get()))
            return S_OK;
        double held = 0.0;
        HeldCellSize(&held);
        const double rasterCell = MeanCellWidth(props.Get());
        if (!(rasterCell > 0)) return S_OK;
        // For a raster cell of 10, a held size of 5 or 10 passes and 20 fails.
        if (SameCellSize(rasterCell, held) || held <= rasterCell) *compatible = VARIANT_TRUE;
        return S_OK;
    });
}

// Reads the version word and refuses anything above 1. The held settings and statistics are left
// as they were.
HRESULT AnalysisStatsHistogram::Load(IStream* stream) {
    if (!stream) return E_POINTER;
    int32_t version = 0;
    HRESULT hr = YbStreamRead(stream, &version);
    if (FAILED(hr)) return hr;
    return version > 1 ? E_FAIL : S_OK;
}

HRESULT AnalysisStatsHistogram::Save(IStream* stream, BOOL) {
    if (!stream) return E_POINTER;
    const int32_t version = YbStreamGetSaveVersion(YbStreamGetDocumentVersion(stream), 2, kSaveVersions);
    if (version == -1) return E_FAIL;
    return YbStreamWrite(stream, version);
}

HRESULT AnalysisStatsHistogram::GetSizeMax(ULARGE_INTEGER* size) {
    if (!size) return E_POINTER;
    // Has to stay equal to what Save writes, which is one 4-byte version word.
    size->QuadPart = sizeof(int32_t);
    return S_OK;
}

}  // namespace dalk
