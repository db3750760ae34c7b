/*
 * Fits extents to a cell grid and reads the cell size of raster data. GEOUTIL_SnapExtent puts the
 * lower-left corner on the grid of a snap raster, and GEOUTIL_SnapExtentUR measures whole cells
 * from that corner, so it has to run second when both are wanted. Both change the extent in place,
 * and only when a corner moves by more than a millionth of a cell. RasterGeometry supplies extent,
 * system and cell size to the functions that take raster data, and Differ decides whether these
 * need projecting.
 */
#include "platform/pramlet/geoutil_window.h"

#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/geoutil_service.h"
#include "platform/pramlet/pramlet.h"

#include <cmath>

namespace {

// A corner within a millionth of a cell of a cell edge is on that edge (the engine's own
// tolerance when it counts whole cells).
constexpr double kEdgeTolerance = 1e-6;

double SnapDown(double value, double origin, double cell, bool outward) {
    const double steps = (value - origin) / cell;
    // With cell 5 and origin 0, 14 is 2.8 steps and goes to 10 outward, to 15 otherwise. The
    // tolerance keeps 9.999999 at 10 outward, where a bare floor would drop it to 5.
    const double whole = outward ? std::floor(steps + kEdgeTolerance) : std::round(steps);
    return origin + whole * cell;
}

bool Moved(double a, double b, double cell) { return std::fabs(a - b) > cell * kEdgeTolerance; }

HRESULT RasterGeometry(IUnknown* data, ComPtr<IEnvelope>& extent, ComPtr<ISpatialReference>& sr, double& cell) {
    ComPtr<IRaster> raster;
    HRESULT hr = GEOUTIL_GetRaster(data, &raster, 0);
    if (FAILED(hr)) return hr;
    ComPtr<IRasterProps> props;
    ComPtr<IPnt> size;
    if (!raster || FAILED(hr = QueryTo(raster.Get(), &props)) || FAILED(hr = props->get_MeanCellSize(&size)) || !size)
        return FAILED(hr) ? hr : E_FAIL;
    size->get_X(&cell);
    if (FAILED(hr = props->get_Extent(&extent)) || !extent) return FAILED(hr) ? hr : E_FAIL;
    // A missing system is no failure: with sr left null, Differ answers false and the values are
    // used unprojected.
    props->get_SpatialReference(&sr);
    // Snapping divides by the cell size, so zero, negative and NaN sizes stop here.
    return cell > 0.0 ? S_OK : E_FAIL;
}

bool Differ(ISpatialReference* a, ISpatialReference* b) {
    if (!GEOUTIL_IsValidSpatialReference(a) || !GEOUTIL_IsValidSpatialReference(b)) return false;
    VARIANT_BOOL same = VARIANT_FALSE;
    // A failed comparison counts as different, which leads to projection rather than to mixing
    // systems.
    return FAILED(a->IsSame(b, &same)) || same != VARIANT_TRUE;
}

}  // namespace

HRESULT GEOUTIL_SnapExtent(IEnvelope* extent, LONG method, IUnknown* /*area*/, IUnknown* snapRaster, VARIANT_BOOL outward,
                           ISpatialReference* /*sr*/, VARIANT_BOOL* llChanged, VARIANT_BOOL* reserved) {
    if (llChanged) *llChanged = VARIANT_FALSE;
    if (reserved) *reserved = VARIANT_FALSE;
    if (!extent || !snapRaster) return E_POINTER;
    ComPtr<IEnvelope> snapExtent;
    ComPtr<ISpatialReference> snapSr;
    double cell = 0.0;
    HRESULT hr = RasterGeometry(snapRaster, snapExtent, snapSr, cell);
    if (FAILED(hr)) return hr;
    ComPtr<ISpatialReference> ownSr;
    extent->get_SpatialReference(&ownSr);
    if (Differ(snapSr.Get(), ownSr.Get())) {
        ComPtr<IEnvelope> projected;
        if (FAILED(hr = GEOUTIL_ProjectExtent(snapExtent.Get(), ownSr.Get(), &projected)) || !projected)
            return FAILED(hr) ? hr : E_FAIL;
        double size = 0.0;
        // snapExtent must still be in snapSr here, since the area is given in the system projected
        // from; it is replaced only afterwards. S_FALSE comes without a value and so becomes
        // E_FAIL.
        hr = GEOUTIL_ProjectCellSize(method, snapExtent.Get(), snapSr.Get(), cell, ownSr.Get(), &size, nullptr);
        if (hr != S_OK || !(size > 0.0)) return FAILED(hr) ? hr : E_FAIL;
        snapExtent = projected;
        cell = size;
    }
    double ox = 0, oy = 0, ox1 = 0, oy1 = 0, x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    snapExtent->QueryCoords(&ox, &oy, &ox1, &oy1);
    extent->QueryCoords(&x0, &y0, &x1, &y1);
    const bool out = outward == VARIANT_TRUE;
    const double nx = SnapDown(x0, ox, cell, out), ny = SnapDown(y0, oy, cell, out);
    if (!Moved(nx, x0, cell) && !Moved(ny, y0, cell)) return S_OK;
    // Only the corner moves: outward, the extent still covers what it covered.
    if (FAILED(hr = extent->PutCoords(nx, ny, x1, y1))) return hr;
    if (llChanged) *llChanged = VARIANT_TRUE;
    return S_OK;
}

HRESULT GEOUTIL_SnapExtentUR(IEnvelope* extent, double cellSize, VARIANT_BOOL* urChanged) {
    if (urChanged) *urChanged = VARIANT_FALSE;
    if (!extent) return E_POINTER;
    // Written as not greater than zero so that NaN is refused too.
    if (!(cellSize > 0.0) || !std::isfinite(cellSize)) return E_INVALIDARG;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    extent->QueryCoords(&x0, &y0, &x1, &y1);
    // A width of 25 with cells of 10 is 2.5 steps and becomes 3 columns; 20.000001 stays at 2,
    // because the tolerance absorbs the excess.
    const double columns = std::ceil((x1 - x0) / cellSize - kEdgeTolerance);
    const double rows = std::ceil((y1 - y0) / cellSize - kEdgeTolerance);
    // A side of zero length still gets one cell.
    const double nx = x0 + std::max(columns, 1.0) * cellSize, ny = y0 + std::max(rows, 1.0) * cellSize;
    if (!Moved(nx, x1, cellSize) && !Moved(ny, y1, cellSize)) return S_OK;
    HRESULT hr = extent->PutCoords(x0, y0, nx, ny);
    if (FAILED(hr)) return hr;
    if (urChanged) *urChanged = VARIANT_TRUE;
    return S_OK;
}

// A negative amount moves the corner inward. Other vertex numbers are refused and leave the extent
// as it was.
HRESULT GEOUTIL_ExpandExtent(IEnvelope* extent, LONG vertex, double amount) {
    if (!extent) return E_POINTER;
    if (!std::isfinite(amount)) return E_INVALIDARG;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    extent->QueryCoords(&x0, &y0, &x1, &y1);
    if (vertex == 0) return extent->PutCoords(x0 - amount, y0 - amount, x1, y1);
    if (vertex == 2) return extent->PutCoords(x0, y0, x1 + amount, y1 + amount);
    return E_INVALIDARG;
}

HRESULT GEOUTIL_GetRasterDataCellSize(IUnknown* data, ISpatialReference* sr, double* cellSize) {
    if (!cellSize) return E_POINTER;
    *cellSize = 0.0;
    if (!data) return E_POINTER;
    ComPtr<IEnvelope> extent;
    ComPtr<ISpatialReference> own;
    double cell = 0.0;
    HRESULT hr = RasterGeometry(data, extent, own, cell);
    if (FAILED(hr)) return hr;
    if (Differ(own.Get(), sr)) {
        double projected = 0.0;
        hr = GEOUTIL_ProjectCellSize(1, extent.Get(), own.Get(), cell, sr, &projected, nullptr);
        if (hr != S_OK) return FAILED(hr) ? hr : E_FAIL;
        cell = projected;
    }
    *cellSize = cell;
    return S_OK;
}
