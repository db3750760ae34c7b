// IGrid::Kriging and IVUBand::Kriging: the steps both take around one krigeCC call (the
// value field, the model, the radius, the window and the composite that hands out the
// rasters). The face names the inputs and outputs (paths for the grid, symbols for the
// band), refuses a type outside the table in its own way, settles the window and opens
// the outputs. Kriging takes no process lock: krigeCC keeps all its state on its stack.
#pragma once

#include "grid/analysis_window.h"
#include "grid/kriging_call.h"
#include "grid/statement_traits.h"
#include "platform/host/object.h"
#include "platform/host/raster.h"
#include "platform/host/table/feature.h"
#include "platform/tolvek/bstring.h"

namespace dalk::analysis {

inline constexpr LONG kMsgKrigingFieldIsFid = 10085;
inline constexpr LONG kMsgKrigingType = 10095;
inline constexpr LONG kMsgKrigingNoPoints = 10134;
inline constexpr LONG kMsgKrigingExtent = 10421;
inline constexpr LONG kMsgKrigingFeatureClass = 10024;

// The feature class behind the points (the descriptor's, or the points themselves); E_FAIL
// when there is none.
HRESULT KrigingFeatureClass(IUnknown* points, ComPtr<IFeatureClass>& featureClass);
// The value field's name from the points' data descriptor: E_FAIL without one, 10085 for
// "FID" (compared exactly).
HRESULT KrigingField(IUnknown* points, const CLSID& source, std::wstring& field);
// The radius object's text split into kind and values; E_POINTER without an object.
HRESULT KrigingRadiusOf(IUnknown* radius, KrigingRadius& out);
// The caller's semivariogram object, or null when the VARIANT holds none.
ComPtr<ISemivariogram> KrigingSemivariogram(const VARIANT* props);
// The bounds of the settings' extent when it is valid (true), else false and 1, 1, 0, 0.
bool KrigingSettingsExtent(IRasterAnalysisEnvironmentBase* settings, double bounds[4]);
// The settings' cell size (0 when it holds none: krigeCC refuses it).
double KrigingCellSize(IRasterAnalysisEnvironmentBase* settings);
// The raster dataset of `band` given the statement's spatial reference `sr` when that is valid.
HRESULT AlignKrigingOutput(IRasterBand* band, ISpatialReference* sr);

// With a snap raster in the settings: the settings' extent (else the points' own; neither
// valid: E_FAIL) projected into the statement's system and snapped, into `bounds`; the
// extent comes back in `used`. S_FALSE without a snap raster.
template <class Owner>
HRESULT KrigingSnappedExtent(Owner& o, IFeatureClass* points, double bounds[4], ComPtr<IEnvelope>& used) {
    used.Reset();
    if (!SnapRasterOf(o.m_settings.Get())) return S_FALSE;
    LONG kind = 0;
    ComPtr<IEnvelope> extent;
    if (o.m_settings) o.m_settings->GetExtent(&kind, &extent);
    if (!GEOUTIL_IsValidExtent(extent.Get(), false)) {
        extent.Reset();
        ComPtr<IGeoDataset> geo;
        if (points && SUCCEEDED(QueryTo(points, &geo)) && geo) geo->get_Extent(&extent);
        if (!GEOUTIL_IsValidExtent(extent.Get(), false)) return E_FAIL;
    }
    ComPtr<IEnvelope> own = CopyEnvelope(extent.Get());
    if (!own) return E_OUTOFMEMORY;
    ComPtr<ISpatialReference> sr;
    o.get_SpatialReference(&sr);
    ComPtr<ISpatialReference> from;
    own->get_SpatialReference(&from);
    if (GEOUTIL_IsValidSpatialReference(sr.Get()) && GEOUTIL_IsValidSpatialReference(from.Get()) &&
        !GEOUTIL_IsSameSpatialReference(sr.Get(), from.Get())) {
        ComPtr<IEnvelope> projected;
        HRESULT hr = GEOUTIL_ProjectExtent(own.Get(), sr.Get(), &projected);
        if (FAILED(hr) || !projected) return FAILED(hr) ? hr : E_FAIL;
        own = projected;
    }
    HRESULT hr = SnapAnalysisExtent(o, own.Get(), false, nullptr, nullptr);
    o.m_extentAdjusted = false;
    if (FAILED(hr)) return hr;
    own->QueryCoords(&bounds[0], &bounds[1], &bounds[2], &bounds[3]);
    used = own;
    return S_OK;
}

// A new composite raster for the results.
HRESULT NewKrigingComposite(ComPtr<IRasterBandCollection>& composite);
// The bands of the raster dataset at `path` appended to the composite, the dataset given
// the spatial reference `sr` when it is valid.
HRESULT AppendRasterAt(const std::wstring& path, ISpatialReference* sr, IRasterBandCollection* composite);

// The whole operation. `inputs(featureClass, call)` gives the points' feature class and
// the names of the points, the second input, the output and the variance; `refuseType()`
// answers a type outside the table. The face supplies:
//   HRESULT KrigingWindow(IFeatureClass*, KrigingCall&): extent and cell size;
//   HRESULT KrigingResults(const KrigingCall&, IRasterBandCollection*): the outputs opened
//     into the composite (the face's own binding as well for the band).
template <class Traits, class Face, class Inputs, class RefuseType>
HRESULT KrigingOn(Face& face, IUnknown* points, LONG type, IUnknown* radius, const VARIANT* props,
                  IGeoDataset** result, Inputs&& inputs, RefuseType&& refuseType) {
    if (!result) return E_POINTER;
    *result = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        ::BString function(L"Kriging");
        face.put_FunctionName(function.Get());
        KrigingCall call;
        call.clsid = Traits::kClsid;
        call.type = type;
        ComPtr<IFeatureClass> featureClass;
        HRESULT hr = inputs(featureClass, call);
        if (FAILED(hr) || FAILED(hr = KrigingField(points, Traits::kClsid, call.field))) return hr;
        int32_t model = 0, order = 0;
        if (!ModelOfType(type, model, order)) return refuseType();
        if (FAILED(hr = KrigingRadiusOf(radius, call.radius))) return hr;
        if (FAILED(hr = face.KrigingWindow(featureClass.Get(), call))) return hr;
        const ComPtr<ISemivariogram> semivariogram = KrigingSemivariogram(props);
        if (FAILED(hr = RunKriging(call, semivariogram.Get()))) return hr;
        ComPtr<IRasterBandCollection> composite;
        if (FAILED(hr = NewKrigingComposite(composite)) || FAILED(hr = face.KrigingResults(call, composite.Get())))
            return hr;
        face.m_state = operand::kStateExecuted;
        face.CleanConversionOutputs();
        return QueryTo(composite.Get(), result);
    });
}

}  // namespace dalk::analysis
