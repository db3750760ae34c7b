/*
 * Helpers for spatial references, extents, formats and workspaces that code building or saving
 * rasters relies on. Out parameters are cleared before any work, so a failure does not leave an
 * old value behind. Format questions start from the dataset found behind a dataset, band or
 * raster, and the decision whether to save rests on that format and on the two spatial references.
 * Nothing is kept between calls.
 */
#include "platform/pramlet/geoutil_frames.h"

#include "platform/bexhold/basic_raster.h"
#include "platform/host/object.h"
#include "platform/misc/operand_view.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>
#include <cwctype>
#include <filesystem>

using dalk::host::detail::FromBstr;

bool GEOUTIL_IsValidSpatialReference(ISpatialReference* sr) { return dalk::bexhold::IsKnownSpatialReference(sr); }

namespace {
// Coordinates are combined as they are and the result takes its spatial reference from a, so both
// envelopes must already be in the same system.
HRESULT Combine(IEnvelope* a, IEnvelope* b, IEnvelope** out, bool unite) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!a || !b) return E_POINTER;
    double a0, a1, a2, a3, b0, b1, b2, b3;
    HRESULT hr;
    if (FAILED(hr = a->QueryCoords(&a0, &a1, &a2, &a3)) || FAILED(hr = b->QueryCoords(&b0, &b1, &b2, &b3))) return hr;
    // An empty operand adds nothing to a union and leaves an intersection empty.
    VARIANT_BOOL ea = VARIANT_FALSE, eb = VARIANT_FALSE;
    a->get_IsEmpty(&ea);
    b->get_IsEmpty(&eb);
    ComPtr<ISpatialReference> sr;
    a->get_SpatialReference(&sr);
    ComPtr<IEnvelope> result;
    if (unite && (ea || eb)) {
        // Keeps the operand that is not empty. When both are empty, the coordinates come from b
        // and the result is marked empty.
        IEnvelope* kept = ea ? b : a;
        double k0, k1, k2, k3;
        kept->QueryCoords(&k0, &k1, &k2, &k3);
        result = dalk::host::CreateEnvelope(k0, k1, k2, k3, sr.Get());
        if (result && ea && eb) result->SetEmpty();
    } else if (unite) {
        result = dalk::host::CreateEnvelope(std::min(a0, b0), std::min(a1, b1), std::max(a2, b2), std::max(a3, b3), sr.Get());
    } else {
        // The overlap runs from the larger minimum to the smaller maximum. For x ranges 0 to 10
        // and 20 to 30 that gives 20 to 10, which the next line clamps to zero width before the
        // result is marked empty. Extents that only touch count as empty too.
        const double x0 = std::max(a0, b0), y0 = std::max(a1, b1), x1 = std::min(a2, b2), y1 = std::min(a3, b3);
        result = dalk::host::CreateEnvelope(x0, y0, std::max(x0, x1), std::max(y0, y1), sr.Get());
        if (result && (ea || eb || !(x1 > x0 && y1 > y0))) result->SetEmpty();
    }
    if (!result) return E_OUTOFMEMORY;
    *out = result.Detach();
    return S_OK;
}
}  // namespace

HRESULT GEOUTIL_UnionExtents(IEnvelope* a, IEnvelope* b, IEnvelope** out, LONG) { return Combine(a, b, out, true); }
HRESULT GEOUTIL_IntersectExtents(IEnvelope* a, IEnvelope* b, IEnvelope** out, LONG) { return Combine(a, b, out, false); }

// Returns the projected x size only. Codes other than S_OK are passed on with *projected at 0, so
// a caller has to compare with S_OK; SUCCEEDED would let S_FALSE through with no size.
HRESULT GEOUTIL_ProjectCellSize(LONG, IUnknown* area, ISpatialReference* from, double cellSize, ISpatialReference* to,
                                double* projected, ISpatialReference** outSr) {
    if (!projected) return E_POINTER;
    *projected = 0;
    if (outSr) *outSr = nullptr;
    if (!from || !to) return E_POINTER;
    ComPtr<IEnvelope> envelope;
    // An area that is missing or is not an envelope is passed on as null.
    if (area) QueryTo(area, &envelope);
    double cx = cellSize, cy = cellSize;
    HRESULT hr = to->ProjectCellSize(from, envelope.Get(), &cx, &cy);
    if (hr != S_OK) return hr;
    *projected = cx;
    if (outSr) {
        *outSr = to;
        // The caller receives a reference of its own and has to release it.
        to->AddRef();
    }
    return S_OK;
}

// A null item, or one that gives no operand view, is not defined; otherwise only these two states
// count.
bool GEOUTIL_IsDefinedBand(IUnknown* item) {
    if (!item) return false;
    const dalk::OperandView operand = dalk::OperandView::Of(item);
    if (!operand) return false;
    const LONG state = operand.State();
    return state == dalk::operand::kStateWindowless || state == dalk::operand::kStateExecuted;
}

// Null counts as empty, while an object that offers neither interface below counts as not empty.
bool GEOUTIL_IsEmptyRaster(IUnknown* geoDataset) {
    if (!geoDataset) return true;
    // A band collection decides by its count (a composite raster sizes itself when read).
    ComPtr<IRasterBandCollection> bands;
    if (SUCCEEDED(QueryTo(geoDataset, &bands)) && bands) {
        LONG count = 0;
        bands->get_Count(&count);
        return count == 0;
    }
    ComPtr<IRasterProps> props;
    if (SUCCEEDED(QueryTo(geoDataset, &props)) && props) {
        LONG w = 0, h = 0;
        props->get_Width(&w);
        props->get_Height(&h);
        return w <= 0 || h <= 0;
    }
    return false;
}

LONG GEOUTIL_IsDalkRasterFormat(const std::wstring& format) {
    std::wstring upper = format;
    for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(c));
    return upper == L"GRID" || upper == L"GRID STACK 7.X" ? 1 : 0;
}

namespace {
// Tries the object itself, then the dataset of a band, then that of a raster. Null means none of
// them led to a dataset.
ComPtr<IRasterDataset> DatasetOf(IUnknown* object) {
    ComPtr<IRasterDataset> dataset;
    if (!object) return dataset;
    if (SUCCEEDED(QueryTo(object, &dataset)) && dataset) return dataset;
    ComPtr<IRasterBand> band;
    if (SUCCEEDED(QueryTo(object, &band)) && band && SUCCEEDED(band->get_RasterDataset(&dataset))) return dataset;
    ComPtr<IRaster2> raster;
    if (SUCCEEDED(QueryTo(object, &raster)) && raster && SUCCEEDED(raster->get_RasterDataset(&dataset))) return dataset;
    return nullptr;
}
}  // namespace

HRESULT GEOUTIL_GetFormatName(IUnknown* geoDataset, std::wstring& format) {
    format.clear();
    ComPtr<IRasterDataset> dataset = DatasetOf(geoDataset);
    if (!dataset) return E_FAIL;
    BSTR text = nullptr;
    HRESULT hr = dataset->get_Format(&text);
    // The text is read and freed before hr is checked, so the failure path does not leak it.
    format = FromBstr(text);
    SysFreeString(text);
    if (FAILED(hr)) return hr;
    BSTR path = nullptr;
    if (SUCCEEDED(dataset->get_CompleteName(&path))) {
        const std::wstring p = FromBstr(path);
        // A TIFF stored without a file extension is reported as a grid: a path ending in "dem"
        // gives GRID, while "dem.tif" stays TIFF. If the path cannot be read, the format stands as
        // the dataset gave it.
        if (format == L"TIFF" && !p.empty() && std::filesystem::path(p).extension().empty()) format = L"GRID";
    }
    SysFreeString(path);
    return S_OK;
}

HRESULT GEOUTIL_NeedCallSaveAs(IUnknown* geoDataset, const std::wstring& format, ISpatialReference* sr, bool* need) {
    if (!need) return E_POINTER;
    *need = false;
    if (!geoDataset) return E_POINTER;
    std::wstring current;
    if (FAILED(GEOUTIL_GetFormatName(geoDataset, current))) {
        *need = true;  // no stored dataset behind it: it has to be written
        return S_OK;
    }
    std::wstring a = current, b = format;
    // Both names are upper-cased so that a difference in case alone does not ask for a save.
    for (auto& c : a) c = static_cast<wchar_t>(std::towupper(c));
    for (auto& c : b) c = static_cast<wchar_t>(std::towupper(c));
    ComPtr<IGeoDataset> geo;
    ComPtr<ISpatialReference> own;
    if (SUCCEEDED(QueryTo(geoDataset, &geo)) && geo) geo->get_SpatialReference(&own);
    // Only two known references can differ; when either is unknown, the format alone decides.
    const bool differentSr = GEOUTIL_IsValidSpatialReference(sr) && GEOUTIL_IsValidSpatialReference(own.Get()) &&
                             !GEOUTIL_IsSameSpatialReference(sr, own.Get());
    *need = a != b || differentSr;
    return S_OK;
}

HRESULT GEOUTIL_GetWorkspace(IUnknown* geoDataset, IWorkspace** workspace) {
    if (!workspace) return E_POINTER;
    *workspace = nullptr;
    ComPtr<IDataset> dataset;
    if (geoDataset && SUCCEEDED(QueryTo(geoDataset, &dataset)) && dataset) return dataset->get_Workspace(workspace);
    ComPtr<IRasterDataset> rasterDataset = DatasetOf(geoDataset);
    if (rasterDataset && SUCCEEDED(QueryTo(rasterDataset.Get(), &dataset)) && dataset)
        return dataset->get_Workspace(workspace);
    // S_FALSE with a null workspace means nothing led to a dataset, so SUCCEEDED alone does not
    // prove there is a workspace.
    return S_FALSE;
}

bool GEOUTIL_HasSameWorkspaceFactory(IWorkspace* a, IWorkspace* b) {
    // Two nulls match, and a null never matches a workspace.
    if (!a || !b) return a == b;
    LONG ta = -1, tb = -1;
    a->get_Type(&ta);
    b->get_Type(&tb);
    return ta == tb;
}

HRESULT GEOUTIL_GetNthBandAsRaster(IUnknown* geoDataset, LONG index, IRaster** raster, bool) {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    ComPtr<IRaster> whole;
    HRESULT hr = GEOUTIL_GetRaster(geoDataset, &whole, 0);
    if (FAILED(hr)) return hr;
    ComPtr<IRasterBandCollection> bands;
    if (FAILED(hr = whole.As(bands))) return hr;
    LONG count = 0;
    bands->get_Count(&count);
    if (index < 0 || index >= count) return E_INVALIDARG;
    // A single-band raster is handed back whole, with no new raster made.
    if (count == 1) {
        *raster = whole.Detach();
        return S_OK;
    }
    ComPtr<IRasterBand> band;
    if (FAILED(hr = bands->Item(index, &band))) return hr;
    // A raster of the band's own dataset holding only that band.
    ComPtr<IRasterDataset> dataset;
    if (FAILED(hr = band->get_RasterDataset(&dataset))) return hr;
    ComPtr<IRaster> single;
    if (FAILED(hr = dataset->CreateDefaultRaster(&single))) return hr;
    ComPtr<IRasterBandCollection> singleBands;
    if (FAILED(hr = single.As(singleBands))) return hr;
    // Drops the bands the default raster came with, so the requested band ends up as its only one.
    singleBands->Clear();
    if (FAILED(hr = singleBands->AppendBand(band.Get()))) return hr;
    *raster = single.Detach();
    return S_OK;
}
