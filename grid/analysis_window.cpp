/*
 * Helpers under the window templates: they classify function names for snapping and widening, copy
 * and write extents and environments, align spatial references and turn a raster mask into one the
 * engine can read. The templates call them in sequence while setting up the engine: an explicit
 * extent is projected and written back into the settings, then the mask is converted under a
 * copied environment. Nothing is kept between calls; the constant name tables are the one thing
 * shared, and results travel through out parameters and HRESULTs, where S_FALSE means there was
 * nothing to convert.
 */
#include "grid/analysis_window.h"

#include "platform/host/clsids.h"
#include "platform/pramlet/grid_to_raster.h"
#include "platform/tolvek/create_instance.h"

#include <algorithm>
#include <array>
#include <cwctype>

namespace dalk::analysis {

namespace {

// The grid's table: the table, feature and file outputs come first, then what the band
// does not snap either (commands and imports).
constexpr std::array<std::wstring_view, 36> kNoSnapFunctions = {
    L"ZONALSTATSASTABLE", L"ZONALGEOMETRY", L"CrossTabulateArea", L"HISTOGRAM", L"ZONALHISTOGRAM", L"SAMPLE",
    L"GRIDPOINTSHAPE", L"GRIDLINESHAPE", L"GRIDSHAPE", L"STREAMSHAPE", L"CONTOUR", L"EXTRACTVALUESTOPOINTS",
    L"ISOCLUSTER", L"CLASSSIG", L"SAMPLESIG", L"EDITSIG", L"GRIDASCII", L"PARTICLETRACK", L"GRIDFLOAT",
    L"BUILDVAT", L"BUILDSTA", L"MERGEVAT", L"MAKESTACK", L"DENDROGRAM", L"STACKSTATS", L"COPYSTACK",
    L"ADDTOSTACK", L"DROPFROMSTACK", L"CONVERTREMAP", L"CREATEREMAP", L"DOCELL", L"IF", L"ENDIF",
    L"DEMGRID", L"ASCIIGRID", L"FLOATGRID"};
// Counts the leading table entries, ZONALSTATSASTABLE through GRIDFLOAT. The order of the table
// carries meaning: a new output name belongs in that leading group and raises both this count and
// the array size.
constexpr size_t kOutputFunctions = 19;

constexpr std::array<std::wstring_view, 10> kExpandExtentFunctions = {
    L"IDW", L"KRIGING", L"SPLINE", L"TREND", L"POINTDENSITY", L"LINEDENSITY", L"POINTSTATS", L"LINESTATS",
    L"TREND", L"MakeFromFeatureExpand"};

// The size test must come first, because the three-iterator std::equal reads as many characters
// from b as a holds.
bool SameName(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towupper(x) == std::towupper(y);
           });
}

// Two bands match when their datasets have the same short path, ignoring case. A band that yields
// no path matches nothing, not even another band without one.
bool ShortPathsEqual(IRasterBand* a, IRasterBand* b) {
    std::wstring pa, pb;
    for (auto [band, path] : {std::pair{a, &pa}, std::pair{b, &pb}}) {
        ComPtr<IRasterDataset> dataset;
        ComPtr<IDataset> named;
        if (band && SUCCEEDED(band->get_RasterDataset(&dataset)) && dataset && SUCCEEDED(QueryTo(dataset.Get(), &named)))
            GEOUTIL_GetDatasetFullPathShort(named.Get(), *path);
    }
    return !pa.empty() && !pb.empty() && SameName(pa, pb);
}

// Data that is itself a band is returned as it is; otherwise band 0 of its raster is taken. Null
// data or any failed step gives a null band, which callers must test.
ComPtr<IRasterBand> FirstBand(IUnknown* data) {
    ComPtr<IRasterBand> band;
    if (!data) return band;
    if (SUCCEEDED(QueryTo(data, &band)) && band) return band;
    ComPtr<IRaster> raster;
    ComPtr<IRasterBandCollection> bands;
    if (SUCCEEDED(GEOUTIL_GetRaster(data, &raster, 0)) && raster && SUCCEEDED(QueryTo(raster.Get(), &bands)))
        bands->Item(0, &band);
    return band;
}

}  // namespace

bool IsNoSnapFunction(std::wstring_view name, bool withOutputs) {
    if (name.empty()) return false;
    // With outputs snapped, the search starts at entry 19, BUILDVAT. So CONTOUR is found only when
    // withOutputs is false, while BUILDVAT is found either way.
    const size_t first = withOutputs ? kOutputFunctions : 0;
    return std::any_of(kNoSnapFunctions.begin() + static_cast<std::ptrdiff_t>(first), kNoSnapFunctions.end(),
                       [&](std::wstring_view entry) { return SameName(entry, name); });
}

bool IsExpandExtentFunction(std::wstring_view name) {
    return std::any_of(kExpandExtentFunctions.begin(), kExpandExtentFunctions.end(),
                       [&](std::wstring_view entry) { return SameName(entry, name); });
}

ComPtr<IUnknown> SnapRasterOf(IUnknown* settings) {
    ComPtr<IRasterAnalysisSnap> snap;
    ComPtr<IUnknown> raster;
    if (settings && SUCCEEDED(QueryTo(settings, &snap)) && snap) snap->get_SnapRaster(&raster);
    return raster;
}

HRESULT CopyEnvironment(IUnknown* environment, ComPtr<IRasterAnalysisEnvironment>& copy) {
    // Cleared first, so that a failure leaves the caller no stale environment.
    copy.Reset();
    if (!environment) return E_POINTER;
    ComPtr<IUnknown> made;
    HRESULT hr = YbCreateInstance(host::CLSID_RasterAnalysisEnvironment, nullptr, 23, uuidof<IUnknown>(), made.AsVoid());
    if (FAILED(hr) || !made) return FAILED(hr) ? hr : E_FAIL;
    ComPtr<IRasterAnalysisSettings> settings;
    if (FAILED(hr = QueryTo(made.Get(), &settings)) || FAILED(hr = settings->CopySettings(environment))) return hr;
    return QueryTo(made.Get(), &copy);
}

HRESULT WriteExplicitExtent(IRasterAnalysisEnvironmentBase* settings, IEnvelope* extent) {
    if (!settings || !extent) return E_POINTER;
    VARIANT value, missing;
    VariantInit(&value);
    VariantInit(&missing);
    value.vt = VT_UNKNOWN;
    // The pointer is borrowed: no reference is added, so this VARIANT must not be cleared.
    value.punkVal = extent;
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    // The snap raster travels in the further argument: keep it.
    ComPtr<IUnknown> snap = SnapRasterOf(settings);
    HRESULT hr = settings->SetExtent(3, &value, &missing);
    // The snap raster is put back only after the extent was accepted, and a failure to do so does
    // not change the result.
    if (SUCCEEDED(hr) && snap)
        if (ComPtr<IRasterAnalysisSnap> setter; SUCCEEDED(QueryTo(settings, &setter)) && setter)
            setter->putref_SnapRaster(snap.Get());
    return hr;
}

ComPtr<IEnvelope> CopyEnvelope(IEnvelope* extent) {
    if (!extent) return {};
    double a = 0, b = 0, c = 0, d = 0;
    extent->QueryCoords(&a, &b, &c, &d);
    ComPtr<ISpatialReference> sr;
    extent->get_SpatialReference(&sr);
    return host::CreateEnvelope(a, b, c, d, sr.Get());
}

HRESULT ExtentIn(IEnvelope* extent, ISpatialReference* target, ComPtr<IEnvelope>& out) {
    // Set before any check, so on S_FALSE and on failure `out` shares the caller's envelope rather
    // than a copy. Use CopyEnvelope before changing it.
    out = ComPtr<IEnvelope>(extent);
    if (!extent) return E_POINTER;
    ComPtr<ISpatialReference> own;
    extent->get_SpatialReference(&own);
    // An invalid target also ends here, with the extent unprojected.
    if (!GEOUTIL_IsValidSpatialReference(own.Get()) || !GEOUTIL_IsValidSpatialReference(target) ||
        GEOUTIL_IsSameSpatialReference(own.Get(), target))
        return S_FALSE;
    ComPtr<IEnvelope> projected;
    HRESULT hr = GEOUTIL_ProjectExtent(extent, target, &projected);
    if (FAILED(hr) || !projected) return FAILED(hr) ? hr : E_FAIL;
    out = projected;
    return S_OK;
}

HRESULT CheckSpatialReference(IUnknown* dataset, ISpatialReference* sr) {
    if (!sr) return E_POINTER;
    // With no dataset or no valid system to give, there is nothing to align, and that counts as
    // success.
    if (!dataset || !GEOUTIL_IsValidSpatialReference(sr)) return S_OK;
    ComPtr<IGeoDataset> geo;
    ComPtr<ISpatialReference> own;
    if (SUCCEEDED(QueryTo(dataset, &geo)) && geo) geo->get_SpatialReference(&own);
    // A dataset without a valid system of its own falls through and is given `sr`.
    if (GEOUTIL_IsValidSpatialReference(own.Get()) && GEOUTIL_IsSameSpatialReference(own.Get(), sr)) return S_OK;
    ComPtr<IGeoDatasetSchemaEdit> edit;
    HRESULT hr = QueryTo(dataset, &edit);
    if (FAILED(hr)) return hr;
    return edit->AlterSpatialReference(sr);
}

HRESULT ConvertRasterMask(IRasterAnalysisEnvironment* working, IGeoDataset* mask, const CLSID& source,
                          PreparedMask& prepared) {
    prepared = PreparedMask{};
    if (!working || !mask) return E_POINTER;
    ComPtr<IRasterBand> band = FirstBand(mask);
    if (!band) return S_FALSE;
    ComPtr<IRaster> first;
    // Only the first band takes part; further bands of the mask are ignored.
    HRESULT hr = GEOUTIL_GetNthBandAsRaster(band.Get(), 0, &first, false);
    ComPtr<IGeoDataset> firstGeo;
    ComPtr<IRaster> converted;
    if (SUCCEEDED(hr) && SUCCEEDED(hr = QueryTo(first.Get(), &firstGeo)))
        hr = GRID_ToRaster1(working, firstGeo.Get(), &converted, nullptr, 1, 0, -1, 0);
    std::wstring name;
    if (FAILED(hr)) {
        GEOUTIL_GetDataMessageName(mask, name);
        // Just the two generic codes are replaced by the message naming the mask; a more specific
        // failure reaches the caller unchanged.
        return (hr == E_POINTER || hr == E_FAIL) ? VUErrorMgr::SetGpmMessageString(hr, kMsgMaskNotConverted, source, name)
                                                 : hr;
    }
    ComPtr<IRasterBand> convertedBand = FirstBand(converted.Get());
    if (!convertedBand) return VUErrorMgr::SetGpmMessageString(E_FAIL, kMsgMaskNotConverted, source, name);
    // The conversion may hand back the mask's own dataset. It is then used directly and
    // `temporary` stays empty, because whatever is put there gets recorded for deletion after the
    // run, which would destroy the caller's data.
    if (ShortPathsEqual(band.Get(), convertedBand.Get())) {
        prepared.mask = ComPtr<IGeoDataset>(mask);
        return S_OK;
    }
    ComPtr<IRasterDataset> dataset;
    // Both members are interfaces of the same converted dataset: `mask` for the engine to read,
    // `temporary` for the statement object to delete.
    if (FAILED(hr = convertedBand->get_RasterDataset(&dataset)) || !dataset ||
        FAILED(hr = QueryTo(dataset.Get(), &prepared.temporary)) || FAILED(hr = QueryTo(dataset.Get(), &prepared.mask)))
        return FAILED(hr) ? hr : E_FAIL;
    return S_OK;
}

}  // namespace dalk::analysis
