// Raster views laid on another raster's grid, for drivers that pair the cells of two rasters
// (the zonal run's zones, values and mask; the copy driver's mask): the host reads such a
// view by coordinates, the stored cell nearest each view cell's centre, with cells outside
// the stored raster invalid.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/raster.h"

namespace Vu {

// A view of `raster` of its own (a clone); `raster` itself when it cannot be cloned.
HRESULT CloneRasterView(IRaster* raster, ComPtr<IRaster>& copy);

// Gives `raster` the extent, rows, columns and spatial reference of `grid`; leaves it alone
// when it already has them.
HRESULT PinToGrid(IRaster* grid, IRaster* raster);

// `raster` when it lies on `grid` already, else a clone of it pinned to `grid` (the caller's
// raster is left as it is).
HRESULT MatchedView(IRaster* raster, IRaster* grid, ComPtr<IRaster>& view);

}  // namespace Vu
