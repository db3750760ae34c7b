/*
 * Compares two rasters by size, extent corners and spatial reference, and lays one on the other's
 * grid when they differ. MatchedView reads both grids and hands back the raster itself on a match;
 * otherwise CloneRasterView makes a copy and PinToGrid writes the grid's properties into it.
 * PinToGrid works in place and reads both grids again itself, so it can also be called alone.
 */
#include "parallel/raster_grid.h"

#include "platform/host/geometry.h"
#include "platform/pramlet/pramlet.h"

namespace Vu {

HRESULT CloneRasterView(IRaster* raster, ComPtr<IRaster>& copy) {
    copy = nullptr;
    ComPtr<IClone> source;
    // Without IClone, copy shares the caller's object, so changes made through it reach the
    // caller's raster.
    if (FAILED(QueryTo(raster, source.GetAddressOf())) || !source) {
        copy = ComPtr<IRaster>(raster);
        return S_OK;
    }
    ComPtr<IClone> cloned;
    HRESULT hr = source->Clone(cloned.GetAddressOf());
    if (FAILED(hr)) return hr;
    return cloned ? QueryTo(cloned.Get(), copy.GetAddressOf()) : E_FAIL;
}

namespace {

struct Grid {
    ComPtr<IRasterProps> props;
    LONG width = 0, height = 0;
    ComPtr<IEnvelope> extent;
    double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
    ComPtr<ISpatialReference> sr;
};

HRESULT ReadGrid(IRaster* raster, Grid& g) {
    HRESULT hr = QueryTo(raster, g.props.GetAddressOf());
    if (FAILED(hr)) return hr;
    if (FAILED(hr = g.props->get_Width(&g.width)) || FAILED(hr = g.props->get_Height(&g.height)) ||
        FAILED(hr = g.props->get_Extent(g.extent.GetAddressOf())))
        return hr;
    if (!g.extent) return E_FAIL;
    g.extent->QueryCoords(&g.x0, &g.y0, &g.x1, &g.y1);
    // A null sr does not fail the read; SameSystem takes it as a match.
    g.props->get_SpatialReference(g.sr.GetAddressOf());
    return S_OK;
}

bool SameSystem(const Grid& a, const Grid& b) {
    return !a.sr || !b.sr || a.sr.Get() == b.sr.Get() || GEOUTIL_IsSameSpatialReference(a.sr.Get(), b.sr.Get());
}

bool SameGrid(const Grid& a, const Grid& b) {
    // Exact comparison without tolerance: at equal sizes, an x0 of 0 against 0.5 already makes the
    // grids differ.
    return SameSystem(a, b) && a.width == b.width && a.height == b.height && a.x0 == b.x0 && a.y0 == b.y0 &&
           a.x1 == b.x1 && a.y1 == b.y1;
}

}  // namespace

HRESULT PinToGrid(IRaster* grid, IRaster* raster) {
    Grid window, own;
    HRESULT hr = ReadGrid(grid, window);
    if (FAILED(hr) || FAILED(hr = ReadGrid(raster, own))) return hr;
    if (SameGrid(window, own)) return S_OK;
    // SameSystem is false only when both references are set, so null is never written here.
    if (!SameSystem(window, own) && FAILED(hr = own.props->put_SpatialReference(window.sr.Get()))) return hr;
    if (FAILED(hr = own.props->put_Extent(window.extent.Get())) || FAILED(hr = own.props->put_Width(window.width)) ||
        FAILED(hr = own.props->put_Height(window.height)))
        return hr;
    return S_OK;
}

HRESULT MatchedView(IRaster* raster, IRaster* grid, ComPtr<IRaster>& view) {
    view = nullptr;
    if (!raster || !grid) return E_POINTER;
    Grid window, own;
    HRESULT hr = ReadGrid(grid, window);
    if (FAILED(hr) || FAILED(hr = ReadGrid(raster, own))) return hr;
    if (SameGrid(window, own)) {
        view = ComPtr<IRaster>(raster);
        return S_OK;
    }
    // Pinning changes the view it is given: only a clone of the caller's raster will do.
    ComPtr<IClone> source;
    // Tested first because CloneRasterView would return S_OK with the caller's own raster.
    if (FAILED(QueryTo(raster, source.GetAddressOf())) || !source) return E_NOINTERFACE;
    ComPtr<IRaster> copy;
    if (FAILED(hr = CloneRasterView(raster, copy))) return hr;
    if (FAILED(hr = PinToGrid(grid, copy.Get()))) return hr;
    // Set only after pinning succeeds, so view stays null on failure.
    view = std::move(copy);
    return S_OK;
}

}  // namespace Vu
