// The utility library's conversion of an input into a raster that the legacy engine reads by
// its path under an analysis environment.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/host.h"

// `input` (a raster, raster dataset or band) as a raster of the engine: its own raster when
// it is stored in a file the engine reads (a native grid or GeoTIFF) in the environment's
// output spatial reference (or either system is unknown); else a copy on the environment's
// frame written as a GeoTIFF into the environment's output workspace. The fixed arguments
// are the host's and passed on unread. Feature classes are not converted (E_NOTIMPL).
HRESULT GRID_ToRaster1(IRasterAnalysisEnvironment* environment, IGeoDataset* input, IRaster** raster,
                       IRasterAnalysisEnvironment* second, LONG, LONG, LONG, LONG);
