// Utility-library helpers for the analysis window of the statement objects: snapping an
// extent to the cell grid of a snap raster, making its sides whole cells, widening it at one
// corner, and the cell size of raster data in a given spatial reference.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/host.h"

// Moves the lower-left corner of `extent` onto a cell corner of `snapRaster` (a raster,
// raster dataset or band): down and left when `outward` is VARIANT_TRUE, else to the nearest
// corner. A snap raster in another spatial reference than the extent's is projected first,
// its cell size at the centre of its own extent by `method` (`area` is the host's and unused).
// `llChanged` tells whether the corner moved. E_POINTER for a null extent or snap raster.
HRESULT GEOUTIL_SnapExtent(IEnvelope* extent, LONG method, IUnknown* area, IUnknown* snapRaster, VARIANT_BOOL outward,
                           ISpatialReference* sr, VARIANT_BOOL* llChanged, VARIANT_BOOL* reserved);
// Moves the upper-right corner of `extent` up and right until both sides are whole multiples
// of `cellSize`; `urChanged` tells whether it moved. E_INVALIDARG for a size that is not > 0.
HRESULT GEOUTIL_SnapExtentUR(IEnvelope* extent, double cellSize, VARIANT_BOOL* urChanged);
// Widens `extent` by `amount` at its lower-left (vertex 0) or upper-right (vertex 2) corner.
HRESULT GEOUTIL_ExpandExtent(IEnvelope* extent, LONG vertex, double amount);
// The mean cell width of raster data (a raster, raster dataset or band), projected into `sr`
// when `sr` is valid and not the data's own system.
HRESULT GEOUTIL_GetRasterDataCellSize(IUnknown* data, ISpatialReference* sr, double* cellSize);
