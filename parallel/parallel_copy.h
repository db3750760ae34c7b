// Vu::ParallelCopyRaster: a raster copied into an output raster block by block, with an
// optional mask raster (plain or inverted, met by coordinates: read on the input's grid,
// invalid outside its own extent), pixel-type conversion to what the output
// dataset stores, the output's NoData burnt in where the dataset asks for it, and the
// statistics of the written cells gathered on the worker pool and written at the end.
// Function raster datasets are saved through it (function_raster_save.h).
//
// A failed block write deletes the output dataset; when the output is uncompressed and its
// volume has too little room, message 10820 (kind 100, the megabytes needed as its first
// text) is left as the calling thread's pending callback-manager message.
#pragma once

#include "parallel/stats_task_factory.h"
#include "platform/host/dataset.h"
#include "platform/host/raster.h"

namespace Vu {

constexpr LONG kMsgNotEnoughDiskSpace = 10820;

// blockSize: X columns, Y rows. taskCount >= 1 (else E_INVALIDARG). Result: the statistics
// writer's (its success codes included); with action 0 the last cursor result (1).
LONG ParallelCopyRaster(IRaster* input, IRaster* maskRaster, IRaster* output, IRasterDataset* outputDataset,
                        eStatsAction action, IPnt* blockSize, LONG taskCount, bool invertMask);

}  // namespace Vu

// The driver as a C entry point for hosts that load the library with dlopen.
extern "C" LONG dalkParallelCopyRaster(IRaster* input, IRaster* maskRaster, IRaster* output,
                                       IRasterDataset* outputDataset, int32_t action, IPnt* blockSize,
                                       LONG taskCount, bool invertMask);
