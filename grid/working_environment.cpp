/*
 * Copies analysis environments and reads cell size, extent and projection settings out of them.
 * The cell-size readers share CarrierOf, which fetches the size together with the object it came
 * from, so that a size can be projected from that object's spatial reference. CallbackEnvironment
 * builds on a copy and overwrites its window and mask, leaving the working environment as it was.
 */
#include "grid/working_environment.h"

#include "grid/analysis_window.h"
#include "platform/com/variant.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"

namespace dalk::analysis {

HRESULT CloneAnalysisEnvironment(IUnknown* source, IRasterAnalysisEnvironment** environment) {
    if (!environment) return E_POINTER;
    *environment = nullptr;
    if (!source) return S_OK;
    ComPtr<IClone> clonable;
    if (FAILED(QueryTo(source, &clonable)) || !clonable) return E_NOINTERFACE;
    ComPtr<IClone> clone;
    HRESULT hr = clonable->Clone(&clone);
    if (FAILED(hr)) return hr;
    if (!clone) return E_FAIL;
    // The reference that QueryInterface adds belongs to the caller; the local clone pointer
    // releases its own.
    return clone->QueryInterface(uuidof<IRasterAnalysisEnvironment>(), reinterpret_cast<void**>(environment));
}

bool ReportsAttachedObject(IUnknown* environment) {
    ComPtr<IRasterAnalysisSettings> settings;
    ComPtr<IUnknown> object;
    return environment && SUCCEEDED(QueryTo(environment, &settings)) && settings &&
           SUCCEEDED(settings->get_AnalysisObject(&object)) && object;
}

LONG CellSizeProjectionMethod(IUnknown* environment, LONG fallback) {
    ComPtr<IRasterAnalysisSettings> settings;
    LONG method = fallback;
    if (environment && SUCCEEDED(QueryTo(environment, &settings)) && settings &&
        FAILED(settings->get_CellSizeProjectionMethod(&method)))
        method = fallback;
    return method;
}

namespace {

// The kind and size are handed on even when no carrier is found, so a null result says nothing
// about them. Callers that need them preset both, which covers an environment that cannot be read.
ComPtr<IGeoDataset> CarrierOf(IRasterAnalysisEnvironmentBase* environment, LONG* kind, double* size) {
    ComPtr<IUnknown> carrier;
    ComPtr<IGeoDataset> geo;
    if (environment && SUCCEEDED(environment->GetCellSize(kind, size, &carrier)) && carrier)
        QueryTo(carrier.Get(), &geo);
    return geo;
}

}  // namespace

ComPtr<IEnvelope> CellSizeArea(IRasterAnalysisEnvironmentBase* environment) {
    ComPtr<IEnvelope> area;
    if (ComPtr<IGeoDataset> geo = CarrierOf(environment, nullptr, nullptr)) geo->get_Extent(&area);
    return area;
}

HRESULT ExplicitCellSize(IRasterAnalysisEnvironmentBase* environment, ISpatialReference* to, LONG method,
                         double& size) {
    size = 0.0;
    LONG kind = 0;
    double given = 0.0;
    ComPtr<IGeoDataset> carrier = CarrierOf(environment, &kind, &given);
    // The negated comparison also turns away a NaN size.
    if (kind != 3 || !(given > 0.0)) return S_FALSE;
    ComPtr<ISpatialReference> from;
    ComPtr<IEnvelope> area;
    if (carrier) {
        // Without a carrier both pointers stay null, and the null reference then takes the branch
        // that returns the size unprojected.
        carrier->get_SpatialReference(&from);
        carrier->get_Extent(&area);
    }
    // A size given as a number, or by an object in the statement's own system, is in its units.
    if (!GEOUTIL_IsValidSpatialReference(from.Get()) || !GEOUTIL_IsValidSpatialReference(to) ||
        GEOUTIL_IsSameSpatialReference(from.Get(), to)) {
        size = given;
        return S_OK;
    }
    double projected = 0.0;
    HRESULT hr = GEOUTIL_ProjectCellSize(method, area.Get(), from.Get(), given, to, &projected, nullptr);
    // Any success code but S_OK, or a size that is not above 0, counts as a failure. `size` is
    // assigned only after this test and so is still 0 here.
    if (hr != S_OK || !(projected > 0.0)) return FAILED(hr) ? hr : E_FAIL;
    size = projected;
    return S_OK;
}

HRESULT CallbackEnvironment(IRasterAnalysisEnvironment* working, IRasterAnalysisEnvironmentBase* settings,
                            ComPtr<IRasterAnalysisEnvironment>& environment) {
    environment.Reset();
    if (!working || !settings) return E_POINTER;
    ComPtr<IRasterAnalysisEnvironment> copy;
    // All changes go to this copy, and `environment` receives it only at the end, so an early
    // return leaves it null.
    HRESULT hr = CopyEnvironment(working, copy);
    if (FAILED(hr)) return hr;
    LONG kind = 0;
    double size = 0.0;
    ComPtr<IUnknown> carrier;
    ComPtr<IEnvelope> extent;
    ComPtr<IGeoDataset> mask;
    settings->GetCellSize(&kind, &size, &carrier);
    // The carrier is preferred to the bare number, so that the copy keeps the object the size came
    // from. With neither a carrier nor a size above 0, an empty value is passed with the kind.
    VariantHolder cell = carrier ? VariantHolder(carrier.Get()) : VariantHolder(size);
    if (!carrier && !(size > 0.0)) cell = VariantHolder();
    if (FAILED(hr = copy->SetCellSize(kind, &cell, nullptr))) return hr;
    settings->GetExtent(&kind, &extent);
    VariantHolder missing;
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    // The snap raster is read before SetExtent, which is called with its last argument marked as
    // missing, and is put back afterwards, so the copy keeps it whatever that call does to it.
    ComPtr<IUnknown> snap = SnapRasterOf(copy.Get());
    VariantHolder value = extent ? VariantHolder(static_cast<IUnknown*>(extent.Get())) : VariantHolder();
    if (FAILED(hr = copy->SetExtent(kind, &value, &missing))) return hr;
    if (ComPtr<IRasterAnalysisSnap> setter; snap && SUCCEEDED(QueryTo(copy.Get(), &setter)) && setter)
        setter->putref_SnapRaster(snap.Get());
    // Without a mask in `settings` a null one is set, which clears the mask that came along with
    // the copy.
    if (settings->get_Mask(&mask) != S_OK) mask.Reset();
    copy->putref_Mask(mask.Get());
    environment = copy;
    return S_OK;
}

}  // namespace dalk::analysis
