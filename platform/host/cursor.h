// The host's raster cursor: walks a raster in blocks, left to right, top to bottom.
// Init(raster, blockSize): blocks of the given size (null = the raster's native block size,
// whole rows when the raster has none); edge blocks are cut to the raster unless resizing
// is off (put_AllowResize(0)), when every block has the full size and the cells past the
// edge are invalid. Create(raster, blockSize, left, top, right, bottom): blocks overlap by
// margins; the block at (col, row) covers columns col-left .. col+W+right-1 (cells outside
// the raster invalid), and TopLeft reports col-left, row-top.
// After Init or Create the cursor stands on the first block, already read. Next(more) moves
// to the next block and reads it: S_OK with *more = -1, or S_FALSE with *more = 0 when there
// is none (more may be null). The cursor reuses one pixel block for the whole walk, or two
// in turn once told so (IRasterCursorBlocks): then the block of the previous step stays as
// it was while the next one is read, for callers that work on one block while the next is
// read.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/geometry.h"
#include "platform/host/pixel_block.h"
#include "platform/host/raster.h"

DALK_INTERFACE_(IRasterCursor, IUnknown, "{3A625C22-A707-11D2-8E30-00A0249480F0}") {
    virtual HRESULT get_TopLeft(IPnt** topLeft) = 0;                   // 3: a new point each call
    virtual HRESULT get_PixelBlock(IPixelBlock** block) = 0;           // 4: the current block
    virtual HRESULT Next(SHORT* more) = 0;                             // 5
    virtual HRESULT Reset() = 0;                                       // 6: back on the first block
};

DALK_INTERFACE_(IRasterCursorSetup, IUnknown, "{50F2A12B-B334-489C-88C4-65338C4E00DD}") {
    // 3: S_FALSE ("no block") for a raster without cells.
    virtual HRESULT Init(IRaster* raster, IPnt* blockSize) = 0;
    virtual HRESULT Create(IRaster* raster, IPnt* blockSize, LONG left, LONG top, LONG right, LONG bottom) = 0;  // 4
    virtual HRESULT get_AllowResize(SHORT* allow) = 0;                 // 5
    virtual HRESULT put_AllowResize(SHORT allow) = 0;                  // 6
};

// The host's own: whether consecutive blocks alternate between two pixel blocks.
DALK_INTERFACE_(IRasterCursorBlocks, IUnknown, "{5D0E4B2A-93C1-4F7E-A6D8-2B71C0E9F431}") {
    virtual HRESULT put_AlternateBlocks(SHORT alternate) = 0;  // 3: takes effect from the next read
};
