// A raster in a stream, so that another thread can re-create it. A raster of a file-system
// workspace is written as what reopens it: the file path, the band selection, the pixel
// type, the NoData value, and the window (extent, columns, rows; hence the cell size) and
// spatial reference it is seen through. LoadRaster opens the file again on a GDAL handle of
// its own, so rasters loaded on different threads read in parallel. A raster of the
// in-memory workspace is written by its name; loading it gives a view of the same stored
// dataset (a memory dataset cannot be opened twice), which is why callers read those on one
// thread.
#pragma once

#include "platform/com/stream.h"
#include "platform/host/raster.h"

// Writes the raster at the stream's position. clearDirty and flag are accepted as callers
// pass them; nothing here is dirty. E_POINTER for null arguments, E_INVALIDARG for a raster
// that is not a host raster over a stored dataset.
HRESULT SaveRaster(IStream* stream, IRaster* raster, bool clearDirty, LONG flag);
// Reads what SaveRaster wrote at the stream's position and makes a new raster from it.
// E_INVALIDARG for bytes SaveRaster did not write; the open failure when the file is gone.
HRESULT LoadRaster(IStream* stream, IRaster** raster);
// True when SaveRaster can write this raster.
bool CanSaveRaster(IRaster* raster);
