// The grid object over one band of a raster: what the grid's builders append for each band
// of a raster argument. The engine reads grids by path, so a band is a grid when its path
// names it alone: the band of a single-band raster, or a member of a stack.
#pragma once

#include "platform/misc/analysis_operands.h"

struct IRasterBand;

// A grid bound to the band: the band itself when it is a grid object, else a new grid bound
// to the path of the band. E_POINTER for null arguments; E_INVALIDARG for a band no path
// names on its own (a later band of a multi-band file).
HRESULT GRID_BandToGrid(IRasterBand* band, IGrid** grid);
