/*
 * Unpacks the COM objects given to a kriging operation into plain values and gathers the resulting
 * rasters into a composite. KrigingOn reads the field, the radius and the semivariogram through
 * these functions before RunKriging, and asks for the composite only after it succeeds. The
 * extent, cell size and output helpers serve the faces' own window and result steps. Nothing is
 * kept between calls; results leave through return values, out parameters or the composite passed
 * in.
 */
#include "grid/kriging_face.h"

#include "filters/raster_radius.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/host/table/feature_descriptor.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

namespace dalk::analysis {

HRESULT KrigingFeatureClass(IUnknown* points, ComPtr<IFeatureClass>& featureClass) {
    featureClass.Reset();
    if (!points) return E_FAIL;
    ComPtr<IFeatureClassInput> input;
    // Once the points answer as a descriptor, its answer is final: a failed get_FeatureClass is
    // not followed by a try at the points themselves.
    if (SUCCEEDED(QueryTo(points, &input)) && input) input->get_FeatureClass(&featureClass);
    else QueryTo(points, &featureClass);
    return featureClass ? S_OK : E_FAIL;
}

HRESULT KrigingField(IUnknown* points, const CLSID& source, std::wstring& field) {
    ComPtr<IFeatureClassInput> input;
    ComPtr<ISelectionDescriptor> descriptor;
    // Stricter than KrigingFeatureClass: the points must answer as both a feature class input and
    // a selection descriptor, so a plain feature class that is neither gives E_FAIL here.
    if (!points || FAILED(QueryTo(points, &input)) || FAILED(QueryTo(input.Get(), &descriptor)) || !descriptor)
        return E_FAIL;
    ComPtr<IField> described;
    BSTR name = nullptr;
    if (FAILED(descriptor->get_Field(&described)) || !described || FAILED(described->get_Name(&name))) return E_FAIL;
    field = name ? name : L"";
    SysFreeString(name);
    if (field == L"FID") return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgKrigingFieldIsFid, source, field);
    return S_OK;
}

HRESULT KrigingRadiusOf(IUnknown* radius, KrigingRadius& out) {
    ComPtr<IRasterRadiusPrivate> text;
    if (!radius || FAILED(QueryTo(radius, &text)) || !text) return E_POINTER;
    BSTR value = nullptr;
    const HRESULT hr = text->GetRadiusString(&value);
    // Parsed before the BSTR is freed, since the parser only views the text. On failure `out`
    // keeps what it held.
    if (SUCCEEDED(hr)) out = ParseRadiusText(value ? value : L"");
    SysFreeString(value);
    return hr;
}

ComPtr<ISemivariogram> KrigingSemivariogram(const VARIANT* props) {
    ComPtr<ISemivariogram> semivariogram;
    // The type is compared whole, so a by-reference VARIANT counts as holding no object;
    // RunKriging then passes krigeCC no record.
    if (props && (props->vt == VT_UNKNOWN || props->vt == VT_DISPATCH) && props->punkVal)
        QueryTo(props->punkVal, &semivariogram);
    return semivariogram;
}

bool KrigingSettingsExtent(IRasterAnalysisEnvironmentBase* settings, double bounds[4]) {
    const double none[4] = {1.0, 1.0, 0.0, 0.0};
    // Written before the first check, so every false return leaves the bounds at 1, 1, 0, 0, where
    // each minimum exceeds its maximum.
    std::copy(none, none + 4, bounds);
    LONG kind = 0;
    ComPtr<IEnvelope> extent;
    if (!settings || FAILED(settings->GetExtent(&kind, &extent)) || !GEOUTIL_IsValidExtent(extent.Get(), false))
        return false;
    extent->get_XMin(&bounds[0]);
    extent->get_YMin(&bounds[1]);
    extent->get_XMax(&bounds[2]);
    extent->get_YMax(&bounds[3]);
    return true;
}

double KrigingCellSize(IRasterAnalysisEnvironmentBase* settings) {
    LONG kind = 0;
    double size = 0.0;
    if (!settings || FAILED(settings->GetCellSize(&kind, &size, nullptr))) return 0.0;
    return size;
}

HRESULT NewKrigingComposite(ComPtr<IRasterBandCollection>& composite) {
    const HRESULT hr =
        YbCreateInstance(kClsidRasterSub, nullptr, 23, uuidof<IRasterBandCollection>(), composite.AsVoid());
    // Success with a null pointer is turned into E_FAIL, so S_OK guarantees the caller a
    // composite.
    return FAILED(hr) ? hr : composite ? S_OK : E_FAIL;
}

HRESULT AlignKrigingOutput(IRasterBand* band, ISpatialReference* sr) {
    if (!band) return E_POINTER;
    // Without a valid system there is nothing to give, which counts as success and leaves the
    // dataset unasked for.
    if (!GEOUTIL_IsValidSpatialReference(sr)) return S_OK;
    ComPtr<IRasterDataset> dataset;
    HRESULT hr = band->get_RasterDataset(&dataset);
    if (FAILED(hr) || !dataset) return FAILED(hr) ? hr : E_FAIL;
    return CheckSpatialReference(dataset.Get(), sr);
}

HRESULT AppendRasterAt(const std::wstring& path, ISpatialReference* sr, IRasterBandCollection* composite) {
    ComPtr<IRasterBand> band;
    ComPtr<IRasterDataset> opener;
    HRESULT hr = YbCreateInstance(kClsidInnerBand, nullptr, 23, uuidof<IRasterBand>(), band.AsVoid());
    // `opener` is another interface of the same band object, so the path opened through it below
    // is what AppendBand receives.
    if (FAILED(hr) || !band || FAILED(hr = QueryTo(band.Get(), &opener))) return FAILED(hr) ? hr : E_FAIL;
    // The writable dataset lives only in this block, so its reference is released before the path
    // is opened for reading.
    if (GEOUTIL_IsValidSpatialReference(sr)) {
        // Given the system through a writable opening: the band below only reads.
        ComPtr<IRasterDataset> writable;
        if (FAILED(hr = host::OpenRasterDataset(WideToUtf8(path), &writable, true)) ||
            FAILED(hr = CheckSpatialReference(writable.Get(), sr)))
            return hr;
    }
    ::BString text(path.c_str());
    if (FAILED(hr = opener->OpenOnPathForReading(text.Get()))) return hr;
    return composite->AppendBand(band.Get());
}

}  // namespace dalk::analysis
