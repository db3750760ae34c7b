// Vu::ParallelCalcStatsHisto: statistics and a histogram for every band of a raster,
// read block by block with statistics tasks on the process-wide worker pool.
//
// Integer rasters take one pass that gathers statistics and exact histograms together.
// Float and double rasters take a statistics pass and then a histogram pass whose bins
// span each band's minimum to maximum (or, with useGivenStatistics, only the histogram
// pass over the statistics the bands already hold). Cancelling through the tracker (the
// caller's, else the calling thread's VUProgressor's) ends the call with E_ABORT at the
// next block and leaves the results as they were.
#pragma once

#include "parallel/raster_cursors.h"
#include "parallel/stats_task_factory.h"
#include "parallel/task_pool.h"
#include "platform/host/progress.h"
#include "platform/host/raster.h"
#include "platform/host/statistics.h"

#include <utility>
#include <vector>

namespace Vu {

using StatsHistoPair = std::pair<ComPtr<IRasterStatistics>, ComPtr<IRasterHistogram>>;

// bins: 0 means 4096, negative gives E_INVALIDARG; taskCount below 1 gives E_INVALIDARG.
// On success results holds one pair per band (a histogram may be null: a band without
// cells, or a float band whose histogram pass did not run).
LONG ParallelCalcStatsHisto(ITrackCancel* tracker, LONG taskCount, IRaster* raster, IRaster* maskRaster,
                            bool useGivenStatistics, LONG bins, std::vector<StatsHistoPair>& results);

// One pass of the block loop: every block of the cursor (and the mask cursor's block at the
// same place) through the tasks. E_ABORT when the tracker says stop; a cursor failure is
// returned. Once a block is too small for several tasks, the pass stays at one task.
LONG ParallelCalcStatsHistoBlocks(ITrackCancel* tracker, IStepProgressor* progressor, LONG taskCount,
                                  MultiresolutionRasterCursor& cursor, MultiresolutionRasterCursor* maskCursor,
                                  ot_ns::task_poolT<IPBFilterTask>& pool, FilterTaskList& tasks);

}  // namespace Vu

// The driver as a C entry point, for hosts that load the library with dlopen (the example
// host); the same arguments as Vu::ParallelCalcStatsHisto.
extern "C" LONG dalkParallelCalcStatsHisto(ITrackCancel* tracker, LONG taskCount, IRaster* raster, IRaster* maskRaster,
                                           bool useGivenStatistics, LONG bins, std::vector<Vu::StatsHistoPair>* results);
