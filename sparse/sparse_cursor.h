// The block cursor of a sparse raster: reads the raster as a sequence of host pixel blocks
// on a block grid anchored at a point of the caller's choice, left to right along a block
// row, then down. Get one from ISparseRasterImpl::CreateCursor (sparse_raster.h).
//
// Every block is rendered into one pixel block (one plane of the raster's pixel type) and
// its top-left cell into one point object, both reused: a caller that keeps them across Next
// sees them change. A cell is NoData exactly when its mask bit is clear; the block's NoData
// value is never set, and a pixel that no valid tile cell covers keeps what it held before.
//
// Unlike a walk that scans every tile for every block, the cursor sorts the tiles by block
// once when it is made, so a full walk costs O(tiles + blocks). The tiles are therefore taken
// as they are at creation: values may change in place between blocks, but tiles added later
// are not seen and no tile may be removed (Clear) while a cursor is in use.
#pragma once

#include "platform/host/geometry.h"
#include "platform/host/pixel_block.h"
#include "sparse/sparse_raster.h"

namespace Vu {

class ISparseRasterCursor {
public:
    // The cursor stands on a rendered block.
    virtual bool IsValid() const = 0;
    // Moves to the next block and renders it; false (and IsValid false) past the last block.
    // Throws a long holding the HRESULT when the point cannot be set, the pixel block's
    // arrays are not of the block's shape, or the raster is gone.
    virtual bool Next() = 0;
    // The cursor's pixel block with a new reference; E_POINTER for a null out-parameter.
    virtual HRESULT GetPixelBlock(IPixelBlock** block) const = 0;
    // The point holding the block's top-left cell (X column, Y row, in the raster's cell
    // grid: column 0 at the envelope's XMin, row 0 at its YMax) with a new reference.
    virtual HRESULT GetPoint(IPnt** point) const = 0;
    // Block width and height in cells, multiples of 4.
    virtual CellPos<int32_t> GetBlockSize() const = 0;
    virtual ~ISparseRasterCursor() = default;
};

}  // namespace Vu
