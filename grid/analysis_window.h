// The analysis window of the grid object and the band: the extent (explicit, or the
// intersection or union of the operands' extents, snapped to the snap raster's cells and
// widened for the point interpolations), the cell size (explicit, or the smallest or largest
// of the operands', projected into the statement's spatial reference), the mask made readable
// for the engine, and the set-up of the engine under them. One code for both twins; where
// they differ, the traits say how.
#pragma once

#include "engine/grid_engine.h"
#include "grid/working_environment.h"
#include "platform/com/variant.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/misc/operand_view.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/geoutil_service.h"
#include "platform/pramlet/geoutil_window.h"
#include "platform/pramlet/pramlet.h"

#include <string>
#include <string_view>
#include <vector>

namespace dalk::analysis {

inline constexpr LONG kMsgCellSizeZero = 10018;
inline constexpr LONG kMsgMaskNotConverted = 10024;

// Functions whose extent is never snapped. The band snaps the table, feature and file
// outputs that the grid leaves alone (`withOutputs` false).
bool IsNoSnapFunction(std::wstring_view name, bool withOutputs);
// Functions whose extent is widened by half a cell (or a snap cell) at each corner.
bool IsExpandExtentFunction(std::wstring_view name);

// The snap raster the settings carry (null when none).
ComPtr<IUnknown> SnapRasterOf(IUnknown* settings);
// The environment a conversion works under: a copy of `environment`, so that what the
// conversion sets never reaches the caller's environment.
HRESULT CopyEnvironment(IUnknown* environment, ComPtr<IRasterAnalysisEnvironment>& copy);
// Writes `extent` into `settings` as an explicit extent.
HRESULT WriteExplicitExtent(IRasterAnalysisEnvironmentBase* settings, IEnvelope* extent);
// A copy of an envelope (its own object, so that snapping it changes no one else's).
ComPtr<IEnvelope> CopyEnvelope(IEnvelope* extent);
// `extent` in `target`: S_FALSE and `extent` itself when it has no system of its own (it is
// taken as given in `target`) or is in `target` already; S_OK and a projected copy; or the
// projection's failure (E_FAIL when it gives nothing).
HRESULT ExtentIn(IEnvelope* extent, ISpatialReference* target, ComPtr<IEnvelope>& out);

// A mask as the engine reads it: the mask itself, or a converted copy that the statement
// object made and must delete.
struct PreparedMask {
    ComPtr<IGeoDataset> mask;
    ComPtr<IDataset> temporary;
};
// Converts the raster mask `mask` in `working` (its output spatial reference is the
// statement's). S_FALSE when the mask is no raster. Failures of the conversion post 10024
// with `source` and return the post's result for E_POINTER and E_FAIL.
HRESULT ConvertRasterMask(IRasterAnalysisEnvironment* working, IGeoDataset* mask, const CLSID& source,
                          PreparedMask& prepared);

// Burns the feature-class mask `mask` onto the cells of `bounds` (xmin, ymin, xmax, ymax)
// at `cell` (not positive: 10018) as a temporary grid in `folder`. S_FALSE when the mask is
// no feature class.
HRESULT ConvertFeatureMask(IGeoDataset* mask, const double bounds[4], double cell, const std::wstring& folder,
                           const CLSID& source, PreparedMask& prepared);

// Gives `dataset` (a raster dataset) the spatial reference `sr` when `sr` is valid and the
// dataset's own is not the same system. E_POINTER for a null `sr`.
HRESULT CheckSpatialReference(IUnknown* dataset, ISpatialReference* sr);

// ---- the window of one statement object ----------------------------------------------------
// Owner is the COM face over StatementCore<Owner, Traits>: its members and getters are read.

// Snaps `extent` to the snap raster of the settings and widens it for the expand functions.
template <class Owner>
HRESULT SnapAnalysisExtent(Owner& o, IEnvelope* extent, bool onlyWithSnapRaster, VARIANT_BOOL* llOut,
                           VARIANT_BOOL* urOut) {
    using Traits = typename Owner::TraitsType;
    if (llOut) *llOut = VARIANT_FALSE;
    if (urOut) *urOut = VARIANT_FALSE;
    if (!extent) return E_POINTER;
    if (!GEOUTIL_IsValidExtent(extent, false)) return S_OK;
    ComPtr<IUnknown> snap = SnapRasterOf(o.m_settings.Get());
    if (onlyWithSnapRaster && !snap) return S_OK;
    // The projection method and area: the working environment's, else the settings', else
    // the extent itself serves as the area.
    IRasterAnalysisEnvironment* working = o.WorkingEnvironment();
    ComPtr<IEnvelope> area = working ? CellSizeArea(working) : ComPtr<IEnvelope>();
    LONG method = CellSizeProjectionMethod(area ? static_cast<IUnknown*>(working) : o.m_environment.Get(), 1);
    if (!area) area = CellSizeArea(o.m_settings.Get());
    if (!area) area = CopyEnvelope(extent);
    double cs = 0.0;
    HRESULT hr = o.get_CellSize(&cs);
    if (Traits::kPassesWindowFailures && FAILED(hr)) return hr;
    VARIANT_BOOL ll = VARIANT_FALSE, ur = VARIANT_FALSE;
    o.m_extentAdjusted = false;
    const std::wstring function = o.m_functionName.str();
    if (snap && !IsNoSnapFunction(function, Traits::kSnapsOutputFunctions)) {
        if (FAILED(hr = GEOUTIL_SnapExtent(extent, method, area.Get(), snap.Get(), VARIANT_TRUE, nullptr, &ll, nullptr)))
            return hr;
        if (cs > 0.0 && FAILED(hr = GEOUTIL_SnapExtentUR(extent, cs, &ur))) return hr;
        o.m_extentAdjusted = ll == VARIANT_TRUE || ur == VARIANT_TRUE;
    }
    if (IsExpandExtentFunction(function)) {
        const double half = snap ? cs : cs * 0.5;
        double lower = 0.0;
        if (ll != VARIANT_TRUE) {
            lower = half;
            if (snap) {
                ComPtr<ISpatialReference> sr;
                o.get_SpatialReference(&sr);
                if (FAILED(hr = GEOUTIL_GetRasterDataCellSize(snap.Get(), sr.Get(), &lower))) return hr;
            }
            if (FAILED(hr = GEOUTIL_ExpandExtent(extent, 0, lower))) return hr;
        }
        if (ur != VARIANT_TRUE && FAILED(hr = GEOUTIL_ExpandExtent(extent, 2, snap ? half + lower : half))) return hr;
        o.m_extentAdjusted = true;
    }
    if (llOut) *llOut = ll;
    if (urOut) *urOut = ur;
    return S_OK;
}

// The analysis extent into the cache: explicit (snapped), or the operands' combined
// extent (snapped as far as the snap went).
template <class Owner>
HRESULT ComputeAnalysisExtent(Owner& o, VARIANT_BOOL* ll, VARIANT_BOOL* ur) {
    if (ll) *ll = VARIANT_FALSE;
    if (ur) *ur = VARIANT_FALSE;
    o.m_cachedExtent.Reset();
    if (o.m_state == operand::kStateWindowless || o.m_state == operand::kStateFailed) return E_FAIL;
    if (o.m_state == operand::kStateExecuted) return o.ExecutedExtent(&o.m_cachedExtent);
    // An explicit extent of the working environment stands as it is (in the statement's
    // system), and both flags ask for it to be written for the engine: the host environment
    // has no flag that could say otherwise, so the engine always runs on the extent the
    // band reports.
    if (IRasterAnalysisEnvironment* working = o.WorkingEnvironment()) {
        LONG workingKind = 0;
        ComPtr<IEnvelope> explicitExtent;
        if (SUCCEEDED(working->GetExtent(&workingKind, &explicitExtent)) && workingKind == 3 &&
            GEOUTIL_IsValidExtent(explicitExtent.Get(), false)) {
            ComPtr<ISpatialReference> sr;
            o.get_SpatialReference(&sr);
            ComPtr<IEnvelope> own;
            if (HRESULT hr = ExtentIn(explicitExtent.Get(), sr.Get(), own); FAILED(hr)) return hr;
            o.m_cachedExtent = own;
            o.m_extentAdjusted = true;  // written on every set-up, as a snapped one
            if (ll) *ll = VARIANT_TRUE;
            if (ur) *ur = VARIANT_TRUE;
            return S_OK;
        }
    }
    LONG kind = 2;  // the intersection without settings
    ComPtr<IEnvelope> given;
    if (o.m_settings && FAILED(o.m_settings->GetExtent(&kind, &given))) kind = 2;
    if (kind == 3 && GEOUTIL_IsValidExtent(given.Get(), false)) {
        ComPtr<IEnvelope> own = CopyEnvelope(given.Get());
        if (!own) return E_OUTOFMEMORY;
        HRESULT hr = SnapAnalysisExtent(o, own.Get(), true, ll, ur);
        if (FAILED(hr)) return hr;
        o.m_cachedExtent = own;
        return S_OK;
    }
    ComPtr<IEnvelope> combined;
    for (const auto& entry : o.m_operands) {
        ComPtr<IEnvelope> one;
        if (const OperandView view = OperandView::Of(entry.Get())) {
            view.GetExtent(&one);
        } else if (ComPtr<IRasterProps> props; SUCCEEDED(QueryTo(entry.Get(), &props)) && props) {
            props->get_Extent(&one);
        } else if (ComPtr<IGeoDataset> geo; SUCCEEDED(QueryTo(entry.Get(), &geo)) && geo) {
            geo->get_Extent(&one);
        }
        if (!GEOUTIL_IsValidExtent(one.Get(), false)) continue;
        if (!combined) {
            if (!(combined = CopyEnvelope(one.Get()))) return E_OUTOFMEMORY;
            continue;
        }
        ComPtr<IEnvelope> merged;
        if (kind == 2) GEOUTIL_IntersectExtents(combined.Get(), one.Get(), &merged, 0);
        else if (kind == 1) GEOUTIL_UnionExtents(combined.Get(), one.Get(), &merged, 0);
        else continue;
        combined = merged;
    }
    if (combined) SnapAnalysisExtent(o, combined.Get(), true, ll, ur);
    o.m_cachedExtent = combined;
    return S_OK;
}

// The analysis cell size: explicit, or the largest (kind 1), smallest (kind 2) or first
// of the operands' sizes, each projected into the statement's spatial reference.
template <class Owner>
double ComputeCellSize(Owner& o) {
    if (o.m_state == operand::kStateExecuted) return o.ExecutedCellSize();
    if (o.m_state == operand::kStateWindowless || o.m_state == operand::kStateFailed) return 0.0;
    using Traits = typename Owner::TraitsType;
    IRasterAnalysisEnvironment* working = o.WorkingEnvironment();
    const LONG method = CellSizeProjectionMethod(working ? static_cast<IUnknown*>(working) : o.m_environment.Get(), 1);
    ComPtr<ISpatialReference> sr;
    LONG kind = 1;
    double given = 0.0;
    if constexpr (Traits::kHasWorkingEnvironment) {
        // The environment's explicit size is in its carrier's units: projected into the
        // statement's, and the settings the engine reads get the projected value.
        o.get_SpatialReference(&sr);
        const HRESULT hr = ExplicitCellSize(o.m_environment.Get(), sr.Get(), method, given);
        if (FAILED(hr)) return 0.0;
        if (hr == S_OK) {
            if (o.m_settings) {
                VariantHolder value(given);
                o.m_settings->SetCellSize(3, &value, nullptr);
            }
            return given;
        }
        if (!o.m_environment || FAILED(o.m_environment->GetCellSize(&kind, &given, nullptr))) kind = 1;
    } else {
        if (o.m_settings && FAILED(o.m_settings->GetCellSize(&kind, &given, nullptr))) kind = 1;
        if (kind == 3 && given > 0.0) return given;
        o.get_SpatialReference(&sr);
    }
    double best = 0.0;
    bool first = true;
    for (const auto& entry : o.m_operands) {
        double size = 0.0;
        if (const OperandView view = OperandView::Of(entry.Get())) {
            if (FAILED(view.GetCellSize(&size)) || !(size > 0.0)) continue;
            ComPtr<ISpatialReference> from;
            ComPtr<IEnvelope> area;
            view.GetSpatialReference(&from);
            view.GetExtent(&area);
            if (GEOUTIL_IsValidSpatialReference(from.Get()) && GEOUTIL_IsValidSpatialReference(sr.Get()) &&
                !GEOUTIL_IsSameSpatialReference(from.Get(), sr.Get())) {
                double projected = 0.0;
                if (GEOUTIL_ProjectCellSize(method, area.Get(), from.Get(), size, sr.Get(), &projected, nullptr) != S_OK)
                    continue;
                size = projected;
            }
        } else if (FAILED(GEOUTIL_GetRasterDataCellSize(entry.Get(), sr.Get(), &size))) {
            continue;
        }
        if (!(size > 0.0)) continue;
        if (first) best = size;
        else if (kind == 1) best = std::max(best, size);
        else if (kind == 2) best = std::min(best, size);
        first = false;
    }
    return best;
}

// An explicit extent of the settings in another spatial reference is projected into the
// statement's. The grid keeps the settings when the projection fails; the band fails.
template <class Owner>
HRESULT ReprojectAnalysisExtent(Owner& o) {
    using Traits = typename Owner::TraitsType;
    if (!o.m_settings) return S_OK;
    LONG kind = 0;
    ComPtr<IEnvelope> extent;
    if (FAILED(o.m_settings->GetExtent(&kind, &extent)) || kind != 3 || !GEOUTIL_IsValidExtent(extent.Get(), false))
        return S_OK;
    ComPtr<ISpatialReference> target;
    o.get_SpatialReference(&target);
    ComPtr<IEnvelope> projected;
    HRESULT hr = ExtentIn(extent.Get(), target.Get(), projected);
    if (hr == S_FALSE) return S_OK;
    if (FAILED(hr)) return Traits::kPassesWindowFailures ? hr : S_OK;
    o.m_cachedExtent.Reset();
    o.m_cachedCellSize = 0.0;
    hr = WriteExplicitExtent(o.m_settings.Get(), projected.Get());
    return Traits::kPassesWindowFailures ? hr : S_OK;
}

// The settings' mask as the engine reads it: S_FALSE when there is no mask the engine can
// use (neither raster nor feature class), else the mask or its converted copy. The working
// environment is a copy of the statement's, with no mask, the intersection of the inputs and
// the statement's spatial reference, so the mask meets the statement by coordinates.
template <class Owner>
HRESULT PrepareMask(Owner& o, PreparedMask& prepared) {
    using Traits = typename Owner::TraitsType;
    prepared = PreparedMask{};
    ComPtr<IGeoDataset> mask;
    if (!o.m_settings || FAILED(o.m_settings->get_Mask(&mask)) || !mask) return S_OK;
    // The band converts under its working environment when it has one.
    IRasterAnalysisEnvironment* own = o.WorkingEnvironment();
    IUnknown* source = own ? static_cast<IUnknown*>(own)
                     : o.m_environment ? static_cast<IUnknown*>(o.m_environment.Get())
                                       : static_cast<IUnknown*>(o.m_settings.Get());
    ComPtr<IRasterAnalysisEnvironment> working;
    HRESULT hr = CopyEnvironment(source, working);
    if (FAILED(hr)) return hr;
    VARIANT empty, missing;
    VariantInit(&empty);
    VariantInit(&missing);
    missing.vt = VT_ERROR;
    missing.scode = DISP_E_PARAMNOTFOUND;
    if constexpr (!Traits::kHasWorkingEnvironment) working->SetExtent(2, &empty, &missing);
    working->putref_Mask(nullptr);
    ComPtr<ISpatialReference> sr;
    o.get_SpatialReference(&sr);
    working->putref_OutSpatialReference(sr.Get());
    std::wstring folder;
    if (FAILED(hr = o.OutputFolder(folder))) return hr;
    working->putref_OutWorkspace(o.m_outputWorkspace.Get());
    if (GEOUTIL_IsFeatureClassData(mask.Get())) {
        // Burnt onto the statement's own cells: its extent, and its cell size unless the
        // settings give one.
        if (!GEOUTIL_IsValidExtent(o.m_cachedExtent.Get(), false) && FAILED(hr = ComputeAnalysisExtent(o, nullptr, nullptr)))
            return hr;
        double bounds[4] = {};
        if (!GEOUTIL_IsValidExtent(o.m_cachedExtent.Get(), false)) return E_FAIL;
        o.m_cachedExtent->QueryCoords(&bounds[0], &bounds[1], &bounds[2], &bounds[3]);
        LONG kind = 0;
        double cell = 0.0;
        if constexpr (Traits::kHasWorkingEnvironment) {
            // The working environment's explicit size (in the statement's units), else the band's.
            if (ExplicitCellSize(working.Get(), sr.Get(), CellSizeProjectionMethod(working.Get(), 1), cell) != S_OK &&
                FAILED(hr = o.get_CellSize(&cell)))
                return hr;
        } else {
            if (FAILED(o.m_settings->GetCellSize(&kind, &cell, nullptr)) || kind != 3) cell = 0.0;
            if (kind != 3 && FAILED(hr = o.get_CellSize(&cell))) cell = 0.0;
        }
        return ConvertFeatureMask(mask.Get(), bounds, cell, folder, Traits::kClsid, prepared);
    }
    if constexpr (Traits::kHasWorkingEnvironment) {
        // Without a working environment the band's own window rules the conversion.
        if (!own) {
            ComPtr<IEnvelope> extent;
            double cell = 0.0;
            if (FAILED(hr = o.get_Extent(&extent)) || FAILED(hr = o.get_CellSize(&cell))) return hr;
            if (extent) {
                VARIANT value;
                VariantInit(&value);
                value.vt = VT_UNKNOWN;
                value.punkVal = extent.Get();
                working->SetExtent(3, &value, &missing);
            }
            if (cell > 0.0) {
                VariantHolder size(cell);
                working->SetCellSize(3, &size, nullptr);
            }
        }
    }
    return ConvertRasterMask(working.Get(), mask.Get(), Traits::kClsid, prepared);
}

// Before the engine runs a statement (or a routine of the object's own): the extent
// projected, computed and written into the settings where snapping or widening changed it,
// the mask made readable, and the engine set up under the settings. The mask that the
// caller's settings hold is theirs again once the engine has read the converted one.
template <class Owner>
HRESULT EnsureAnalysisExtent(Owner& o, IGridEngine* engine, bool skipExtent) {
    if (!engine) return E_POINTER;
    if (!o.m_settings) return E_POINTER;
    HRESULT hr = ReprojectAnalysisExtent(o);
    if (FAILED(hr)) return hr;
    IRasterAnalysisEnvironment* working = o.WorkingEnvironment();
    bool written = false;
    if (!skipExtent) {
        VARIANT_BOOL ll = VARIANT_FALSE, ur = VARIANT_FALSE;
        if (!GEOUTIL_IsValidExtent(o.m_cachedExtent.Get(), false) && FAILED(hr = ComputeAnalysisExtent(o, &ll, &ur)))
            return hr;
        // Written whenever snapping or widening changed it, on this call as on every later one,
        // and whenever the working environment has an analysis object attached.
        written = GEOUTIL_IsValidExtent(o.m_cachedExtent.Get(), false) &&
                  (o.m_extentAdjusted || ll == VARIANT_TRUE || ur == VARIANT_TRUE || ReportsAttachedObject(working));
        if (written && FAILED(hr = WriteExplicitExtent(o.m_settings.Get(), o.m_cachedExtent.Get()))) return hr;
    }
    PreparedMask prepared;
    if (FAILED(hr = PrepareMask(o, prepared))) return hr;
    if (prepared.temporary) {
        // The environment knows the copy it was given; the object deletes it after the run.
        ComPtr<IGeoDataset> callers;
        o.m_settings->get_Mask(&callers);
        if (ComPtr<IRasterDatasetRegistry> registry; SUCCEEDED(QueryTo(o.m_environment.Get(), &registry)) && registry)
            registry->RegisterTempDataset(prepared.temporary.Get(), callers.Get());
        o.RecordTemporaryDataset(prepared.temporary.Get());
    }
    // The working environment keeps the extent written for the engine.
    if (written && working && FAILED(hr = WriteExplicitExtent(working, o.m_cachedExtent.Get()))) return hr;
    ComPtr<IGeoDataset> callersMask;
    o.m_settings->get_Mask(&callersMask);
    const bool swapped = prepared.mask.Get() != callersMask.Get();
    if (swapped) o.m_settings->putref_Mask(prepared.mask.Get());
    o.BeforeSetup();
    hr = engine->SetAnalysisEnvironment(o.m_settings.Get());
    if (swapped) o.m_settings->putref_Mask(callersMask.Get());
    return hr;
}

// The operands' spatial reference, in the order added: `raster` is the first valid one of a
// raster operand (a statement operand gives its own), `fallback` the first valid one of any
// other operand.
template <class Owner>
void OperandSpatialReference(Owner& o, ComPtr<ISpatialReference>& raster, ComPtr<ISpatialReference>& fallback) {
    raster.Reset();
    fallback.Reset();
    for (const auto& entry : o.m_operands) {
        ComPtr<ISpatialReference> one;
        const OperandView view = OperandView::Of(entry.Get());
        if (view) {
            view.GetSpatialReference(&one);
        } else if (ComPtr<IGeoDataset> geo; SUCCEEDED(QueryTo(entry.Get(), &geo)) && geo) {
            geo->get_SpatialReference(&one);
        }
        if (!GEOUTIL_IsValidSpatialReference(one.Get())) continue;
        ComPtr<IRasterBand> band;
        if (view || SUCCEEDED(QueryTo(entry.Get(), &band))) {
            raster = one;
            return;
        }
        if (!fallback) fallback = one;
    }
}

// The output just opened as the inner band takes the statement's spatial reference.
template <class Owner>
HRESULT AlignOutputSpatialReference(Owner& o) {
    ComPtr<ISpatialReference> sr;
    o.get_SpatialReference(&sr);
    if (!GEOUTIL_IsValidSpatialReference(sr.Get())) return S_OK;
    ComPtr<IRasterDataset> dataset;
    if (!o.m_innerBand || FAILED(o.m_innerBand->get_RasterDataset(&dataset)) || !dataset) return S_OK;
    return CheckSpatialReference(dataset.Get(), sr.Get());
}

}  // namespace dalk::analysis
