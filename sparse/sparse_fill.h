// Filling a sparse raster from blocks of cells, and what a raster holds: the owner's side of
// the storage for callers that hold a raster only through ISparseRaster (the example host,
// readers of dense rasters). Cells are laid out as in a host pixel block plane: row-major
// values of the raster's cell type and an MSB-first validity mask, set = valid.
#pragma once

#include "sparse/sparse_raster.h"

#include <cstdint>

namespace Vu {

// Stores every valid cell of a width x height block whose top-left cell is (originColumn,
// originRow) of the raster; values are of the raster's cell type. Cells outside the raster's
// size are passed over. Returns the count of cells stored, or -1 for a raster this library
// did not make or a negative width or height.
int64_t s_LoadSparseCells(ISparseRaster& raster, int64_t originColumn, int64_t originRow, int32_t width,
                          int32_t height, const void* values, const uint8_t* validMask);

struct SparseRasterUsage {
    int64_t tiles = 0;
    int64_t validCells = 0;
    int64_t bytes = 0;  // heap bytes of the tile map
};
// False for a raster this library did not make.
bool s_GetSparseRasterUsage(const ISparseRaster& raster, SparseRasterUsage& usage);

}  // namespace Vu
