// The block-parallel filter and reduce drivers: an output raster written block by block,
// each block filled by caller-supplied tasks on the process-wide worker pool, with the
// output's statistics gathered on the fly and written to the output dataset at the end.
//
// ParallelFilterRaster reads one input (and optionally a mask raster) and lets
// IPBFilterTasks fill each output block; ParallelReduceRasters reads several inputs in lock
// step and lets IPBReduceTasks combine their blocks. Both hold the output's dataset lock for
// the whole loop (0x8000000A when another holder has it), end with E_ABORT on cancel
// (nothing more is written, no statistics), and end with the task's failure when a caller
// task fails (the block is not written). Neither throws.
#pragma once

#include "parallel/pb_task.h"
#include "parallel/stats_histo_task.h"
#include "parallel/stats_task_factory.h"
#include "parallel/task_pool.h"
#include "platform/host/dataset.h"
#include "platform/host/progress.h"
#include "platform/host/raster.h"

#include <memory>
#include <vector>

namespace Vu {

// Source of the lock-conflict error information.
inline constexpr GUID kRasterLockErrorSource = dalk::ParseGuid("{825F2600-016B-49BE-BBBD-3A1CBD3BA996}");
// Answer for an output raster whose dataset lock another holder has.
constexpr HRESULT kOutputLocked = static_cast<HRESULT>(0x8000000A);

// tracker, mask and statistics may be null; without a tracker the calling thread's
// VUProgressor's is used. blockSize: X columns, Y rows. With `statistics`, the merged
// statistics task of the output comes back (also with action 0, when nothing is written).
// Result: 0, or 1 when the input has no block; E_INVALIDARG for an empty task list.
LONG ParallelFilterRaster(ITrackCancel* tracker, IRaster* input, IRaster* output, IRaster* mask,
                          IRasterDataset* outputDataset, eStatsAction action, IPnt* blockSize,
                          std::vector<std::shared_ptr<IPBFilterTask>>& tasks,
                          std::shared_ptr<IStatsHistoTask>* statistics);

// The inputs are walked in blocks that follow `alignment`; the output block has the block
// size and the output's pixel type. Progress and cancel go through the calling thread's
// VUProgressor, stepped once per block. Result: the statistics writer's, else the last
// cursor result; E_INVALIDARG for no task or no input.
LONG ParallelReduceRasters(std::vector<IRaster2*>& inputs, IRaster* output, IRaster* alignment,
                           IRasterDataset* outputDataset, eStatsAction action, IPnt* blockSize,
                           std::vector<IPBReduceTask*>& tasks);

namespace detail {
// The statistics writer for an action (0: nothing, S_OK).
HRESULT WriteStatisticsFor(eStatsAction action, IRasterDataset* dataset, StatsTaskList& tasks);
// The tracker of the calling thread's VUProgressor; null when there is none.
ComPtr<ITrackCancel> ThreadTrackCancel();
// True when a tracker is given and asks to stop (the once-per-block cancel check).
inline bool StopRequested(ITrackCancel* tracker) {
    if (!tracker) return false;
    VARIANT_BOOL go = VARIANT_TRUE;
    tracker->Continue(&go);
    return go == VARIANT_FALSE;
}
// Runs the first `count` statistics tasks over one finished block.
void RunStatisticsTasks(LONG count, FilterTaskList& tasks, IPnt* origin, IPixelBlock* block,
                        ot_ns::task_poolT<IPBFilterTask>& pool);
// A new host point (X, Y); null when the class is missing.
ComPtr<IPnt> MakePoint(double x, double y);
}  // namespace detail

}  // namespace Vu
