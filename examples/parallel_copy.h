// The library's parallel copy driver as the example host calls it, for the subcommands that
// write a raster through it (copy, filter): the driver itself, the layout of an output on
// the input's grid and the block size handed to the tasks. One place, so that every such
// output is laid out and blocked alike.
#pragma once

#include "examples/cli.h"
#include "platform/host/host.h"

namespace dalkhost::cli {

// dalkParallelCopyRaster of parallel/parallel_copy.h.
using ParallelCopyRasterFn = LONG (*)(IRaster*, IRaster*, IRaster*, IRasterDataset*, int32_t, IPnt*, LONG, bool);

// The driver the loaded library exports, or null.
ParallelCopyRasterFn FindParallelCopy(const Library& lib);

// An output on the grid of `input`: its size, bands, pixel type, top-left corner, cell size
// and spatial reference, no NoData. Written in 256 x 256 tiles from the start when no -of or
// -co asks for another encoding, so that the layer has nothing to re-encode at commit.
HRESULT LayoutOnGridOf(const Context& ctx, IRaster* input, dalk::host::RasterSpec* layout);

// Blocks of whole rows: `blockRows` when given, else the rows of the input's native tiles
// (each tile is read once), else the library's default block for the written raster.
ComPtr<IPnt> CopyBlockSize(IRasterDataset* source, IRasterDataset* written, const dalk::host::RasterSpec& layout,
                           LONG blockRows);

}  // namespace dalkhost::cli
