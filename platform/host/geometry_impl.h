// Internal to platform/host: the OGR side of the host's spatial references, and the
// creators behind the registered geometry classes.
#pragma once

#include "platform/host/geometry.h"

#include <cmath>

class OGRSpatialReference;

namespace dalk::host {

// The OGR system behind a host spatial reference; null for the unknown system and for
// objects that are not the host's.
const OGRSpatialReference* OgrOf(ISpatialReference* sr);
// A host spatial reference holding a copy of srs (null or empty: the unknown system).
ComPtr<ISpatialReference> WrapOgr(const OGRSpatialReference* srs);

// A raster grid's cell-centre mapping, shared by every raster of the host: the centre of
// cell (column, row) in map units, and the cell that holds a map point.
inline HRESULT GridPixelToMap(double xMin, double yMax, double cellX, double cellY, LONG column, LONG row, double* x,
                              double* y) {
    if (!x || !y) return E_POINTER;
    *x = xMin + (column + 0.5) * cellX;
    *y = yMax - (row + 0.5) * cellY;
    return S_OK;
}
inline HRESULT GridMapToPixel(double xMin, double yMax, double cellX, double cellY, double x, double y, LONG* column,
                              LONG* row) {
    if (!column || !row) return E_POINTER;
    *column = static_cast<LONG>(std::floor((x - xMin) / cellX));
    *row = static_cast<LONG>(std::floor((yMax - y) / cellY));
    return S_OK;
}

HRESULT CreatePntObject(REFIID riid, void** ppv);
HRESULT CreateEnvelopeObject(REFIID riid, void** ppv);
HRESULT CreateUnknownSrObject(REFIID riid, void** ppv);

}  // namespace dalk::host
