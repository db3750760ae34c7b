/*
 * Computes statistics and a histogram for each band of a raster by sending its blocks through
 * tasks that share the rows of a block on a worker pool. ParallelCalcStatsHisto prepares block
 * size, progress, cursors and tasks, then hands them to ParallelCalcStatsHistoBlocks, which walks
 * the cursor once to its end. Every task keeps partial results, which are merged into task 0 after
 * a pass. A floating-point raster needs its band ranges before bins can be laid out, so the cursor
 * is rewound before the histogram pass.
 */
#include "parallel/parallel_stats.h"

#include "engine/vu_progressor.h"
#include "parallel/parallel_filter.h"
#include "parallel/host_classes.h"
#include "platform/host/dataset.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"

#include <algorithm>
#include <new>

namespace Vu {

namespace {

constexpr LONG kBlockRows = 512;
constexpr LONG kBlockColumns = 8192;
constexpr LONG kDefaultBins = 4096;
constexpr uint32_t kMinCellsPerSplitBlock = 4096;

}  // namespace

// The cursors must stand on their first block at entry, because the loop uses the current block
// before it calls Next. The driver therefore skips this call when the cursor set-up answered
// S_FALSE.
LONG ParallelCalcStatsHistoBlocks(ITrackCancel* tracker, IStepProgressor* progressor, LONG taskCount,
                                  MultiresolutionRasterCursor& cursor, MultiresolutionRasterCursor* maskCursor,
                                  ot_ns::task_poolT<IPBFilterTask>& pool, FilterTaskList& tasks) {
    if (tasks.empty()) return E_INVALIDARG;
    // At least one task must run, and no more than the list holds: a taskCount of 8 with 4 tasks
    // gives n = 4.
    LONG n = std::clamp<LONG>(taskCount, 1, static_cast<LONG>(tasks.size()));
    // With two pixel blocks in turn, the next block is read while the tasks scan this one:
    // the tasks see the same cells in the same order, so the results do not change.
    const bool readAhead = cursor.AlternateBlocks() && (!maskCursor || maskCursor->AlternateBlocks());
    // Steps both cursors together, so that the mask block fetched next belongs to the same place
    // as the pixel block.
    auto advance = [&](SHORT& more) -> HRESULT {
        if (HRESULT hr = cursor.Next(&more); FAILED(hr)) return hr;
        if (maskCursor)
            if (HRESULT hr = maskCursor->Next(&more); FAILED(hr)) return hr;
        return S_OK;
    };
    SHORT more = -1;
    while (more != 0) {
        // Checked between blocks, after the wait of the previous one, so that returning here
        // leaves no job of this pass in the pool.
        if (detail::StopRequested(tracker)) return E_ABORT;
        if (progressor) progressor->Step();

        ComPtr<IPnt> origin;
        ComPtr<IPixelBlock> block;
        ComPtr<IPixelBlock> maskBlock;
        cursor.get_TopLeft(&origin);
        cursor.get_PixelBlock(&block);
        if (maskCursor) maskCursor->get_PixelBlock(&maskBlock);
        // The tasks get their own copy of the corner, because with read-ahead the cursor moves on
        // while they are still running.
        ComPtr<IPnt> blockOrigin;
        if (origin) GEOUTIL_ClonePnt(origin.Get(), &blockOrigin);

        HRESULT advanced = S_OK;
        bool advancedAlready = false;
        if (block) {
            LONG width = 0, height = 0;
            block->get_Width(&width);
            block->get_Height(&height);
            // With fewer rows than tasks the even row split would have a share of 0. The cell
            // limit is a second reason to stop splitting: 100 columns by 40 rows are 4000 cells,
            // below 4096, so one task takes the whole block.
            if (height < n || static_cast<uint32_t>(width) * static_cast<uint32_t>(height) < kMinCellsPerSplitBlock) n = 1;
            tasks[0]->AssignPixelBlock(n, tasks, blockOrigin.Get(), block.Get(), nullptr, maskBlock.Get());
            for (LONG i = 0; i < n; ++i) pool.run(tasks[static_cast<size_t>(i)].get(), &IPBFilterTask::Execute);
            if (readAhead) {
                // A failure is only kept here, not returned, since the tasks are still using the
                // current block. It is returned after the wait and FinishPixelBlock.
                advanced = advance(more);
                advancedAlready = true;
            }
            pool.wait();
            tasks[0]->FinishPixelBlock(n, tasks);
        }
        // Also reached when the cursor gave no block, so that the loop still moves on.
        if (!advancedAlready) advanced = advance(more);
        if (FAILED(advanced)) return advanced;
    }
    return 0;
}

LONG ParallelCalcStatsHisto(ITrackCancel* tracker, LONG taskCount, IRaster* raster, IRaster* maskRaster,
                            bool useGivenStatistics, LONG bins, std::vector<StatsHistoPair>& results) {
    if (bins < 0) return E_INVALIDARG;
    if (bins == 0) bins = kDefaultBins;
    if (!raster || taskCount < 1) return E_INVALIDARG;

    try {
        LONG blockRows = kBlockRows, blockColumns = kBlockColumns;
        ComPtr<IRasterDataset> dataset;
        if (HRESULT hr = GEOUTIL_GetRasterDatasetFromRaster(raster, &dataset, 0); FAILED(hr)) return hr;
        // Adjusts both sizes in place for the dataset, so it has to run before the raster's own
        // size caps them.
        if (HRESULT hr = GEOUTIL_ClampPBSizeToISDataset(dataset.Get(), 0, 0, blockRows, blockColumns); FAILED(hr)) return hr;
        ComPtr<IRasterProps> props;
        if (FAILED(QueryTo(raster, &props)) || !props) return E_NOINTERFACE;
        LONG width = 0, height = 0;
        props->get_Width(&width);
        props->get_Height(&height);
        // No block is larger than the raster: if the clamp left the sizes alone, a raster of 1000
        // columns and 600 rows is read in blocks of 1000 by 512.
        blockColumns = std::min(blockColumns, width);
        blockRows = std::min(blockRows, height);
        ComPtr<IRasterBandCollection> bandCollection;
        if (FAILED(QueryTo(raster, &bandCollection)) || !bandCollection) return E_NOINTERFACE;
        LONG bandCount = 0;
        bandCollection->get_Count(&bandCount);

        ComPtr<ITrackCancel> track(tracker);
        if (!track) track = detail::ThreadTrackCancel();
        // The guard must be built before the tracker's progressor is set to null below, otherwise
        // it would save the null and the caller's progressor would not come back. From then on
        // only the block loop steps the bar, through stepper.
        TrackCancelProgressorGuard guard(track.Get());
        ComPtr<IStepProgressor> stepper;
        if (track) {
            if (IProgressor* saved = guard.SavedProgressor()) QueryTo(saved, &stepper);
            track->putref_Progressor(nullptr);
        }

        // The lower limit of 1 keeps a raster with no rows or columns from asking for a block of
        // size 0.
        ComPtr<IPnt> blockSize = detail::MakePoint(std::max<LONG>(blockColumns, 1), std::max<LONG>(blockRows, 1));
        if (!blockSize) return E_OUTOFMEMORY;
        MultiresolutionRasterCursor cursor;
        HRESULT opening = cursor.Init(raster, blockSize.Get());
        // Only negative codes are failures. S_FALSE means that there is no block to read, and it
        // is kept in anyBlock and in the final result.
        if (opening < 0) return opening;
        MultiresolutionRasterCursor maskCursor(nullptr);
        if (maskRaster) {
            maskCursor = MultiresolutionRasterCursor();
            if (HRESULT hr = maskCursor.Init(maskRaster, blockSize.Get()); hr < 0) return hr;
        }
        MultiresolutionRasterCursor* mask = maskRaster ? &maskCursor : nullptr;
        const bool anyBlock = opening != S_FALSE;

        ot_ns::task_poolT<IPBFilterTask> pool;
        rstPixelType pixelType = PT_UNKNOWN;
        props->get_PixelType(&pixelType);
        // Chooses between the two ways of working: integer types can count exact values in the
        // pass that gathers the statistics, the others need a range first. useGivenStatistics has
        // no effect on integer rasters.
        const bool integer = static_cast<int32_t>(pixelType) < 9;

        StatsTaskList statsTasks;
        FilterTaskList filterTasks;
        if (integer)
            PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(true, taskCount, bandCount, height, width, pixelType,
                                                                statsTasks, filterTasks);
        else
            PBStatsHistoTask::s_MakePBHistoTasks(taskCount, bandCount, height, width, pixelType, statsTasks, filterTasks);

        const LONG passes = (integer || useGivenStatistics) ? 1 : 2;
        if (stepper) {
            // The product is formed in 64 bits, since rows times columns can exceed a LONG. The
            // step count is an estimate by area: 1000 by 600 cells in blocks of 1000 by 512 give
            // 600000 / 512000 + 1 = 2 steps for one pass.
            int64_t cells = int64_t{height} * width * passes;
            int64_t perBlock = int64_t{std::max<LONG>(blockRows, 1)} * std::max<LONG>(blockColumns, 1);
            stepper->put_MinRange(0);
            stepper->put_MaxRange(static_cast<LONG>(cells / perBlock + 1));
            stepper->put_StepValue(1);
            stepper->put_Position(0);
            stepper->Show();
        }

        // Filled aside and swapped in at the end, so that every early return leaves the caller's
        // vector untouched.
        std::vector<StatsHistoPair> out(static_cast<size_t>(bandCount));
        HRESULT result = anyBlock ? S_OK : opening;
        if (integer) {
            if (anyBlock) {
                if (HRESULT hr = ParallelCalcStatsHistoBlocks(track.Get(), stepper.Get(), taskCount, cursor, mask, pool,
                                                              filterTasks);
                    hr != 0)
                    return hr;
            }
            // Each task has seen only its share of the rows, so the band objects may be taken from
            // task 0 only after this merge.
            for (size_t i = 1; i < statsTasks.size(); ++i) statsTasks[0]->Merge(statsTasks[i]);
            for (LONG b = 0; b < bandCount; ++b)
                out[static_cast<size_t>(b)] = {statsTasks[0]->GetRasterStatistics(b), statsTasks[0]->GetRasterHistogram(b)};
        } else {
            std::vector<ComPtr<IRasterStatistics>> bandStats(static_cast<size_t>(bandCount));
            if (!useGivenStatistics) {
                // The statistics pass has its own tasks; those in filterTasks are kept for the
                // histogram pass, as they need the ranges found here.
                StatsTaskList statsOnly;
                FilterTaskList statsFilter;
                PBStatsHistoTask::s_MakePBStatsTasks(taskCount, bandCount, height, width, pixelType, statsOnly, statsFilter);
                if (anyBlock) {
                    result = ParallelCalcStatsHistoBlocks(track.Get(), stepper.Get(), taskCount, cursor, mask, pool,
                                                          statsFilter);
                    if (result != 0) return result;
                }
                for (size_t i = 1; i < statsOnly.size(); ++i) statsOnly[0]->Merge(statsOnly[i]);
                for (LONG b = 0; b < bandCount; ++b) bandStats[static_cast<size_t>(b)] = statsOnly[0]->GetRasterStatistics(b);
            } else {
                for (LONG b = 0; b < bandCount; ++b) {
                    ComPtr<IRasterBand> band;
                    bandCollection->Item(b, &band);
                    if (band) band->get_Statistics(&bandStats[static_cast<size_t>(b)]);
                    if (!bandStats[static_cast<size_t>(b)]) return E_FAIL;  // a band without statistics to use
                }
            }

            // One band without valid statistics cancels the histogram pass for all bands, as the
            // pass runs over every band at once.
            bool allValid = true;
            for (LONG b = 0; b < bandCount; ++b) {
                IRasterStatistics* stats = bandStats[static_cast<size_t>(b)].Get();
                VARIANT_BOOL valid = VARIANT_FALSE;
                if (stats) stats->get_IsValid(&valid);
                if (valid == VARIANT_FALSE) allValid = false;
                double minimum = 0, maximum = 0;
                if (stats && valid != VARIANT_FALSE) {
                    stats->get_Minimum(&minimum);
                    stats->get_Maximum(&maximum);
                }
                // A band whose cells are all NaN has valid statistics with no range: it gets no
                // histogram instead of failing the whole call.
                if (valid != VARIANT_FALSE && !(minimum <= maximum)) continue;
                // Every task needs the same bins for a band, otherwise their histograms could not
                // be merged.
                for (auto& task : statsTasks) task->InitHistogram(b, stats, bins);
            }
            if (allValid && anyBlock) {
                // The statistics pass has left the cursors at their end, so both go back to the
                // first block, where the block loop expects them.
                if (HRESULT hr = cursor.Reset(); FAILED(hr)) return hr;
                if (mask)
                    if (HRESULT hr = mask->Reset(); FAILED(hr)) return hr;
                result = ParallelCalcStatsHistoBlocks(track.Get(), stepper.Get(), taskCount, cursor, mask, pool, filterTasks);
                if (result != 0) return result;
            }
            for (size_t i = 1; i < statsTasks.size(); ++i) statsTasks[0]->Merge(statsTasks[i]);
            // The statistics come from the first pass or from the bands themselves; the histogram
            // tasks add only the second half of each pair.
            for (LONG b = 0; b < bandCount; ++b)
                out[static_cast<size_t>(b)] = {bandStats[static_cast<size_t>(b)], statsTasks[0]->GetRasterHistogram(b)};
        }
        results.swap(out);
        // Still S_FALSE when the raster had no block, although results has been filled with one
        // pair per band.
        return result;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        // Exceptions from the try block become result codes, so they do not cross the C entry
        // point below.
        return E_FAIL;
    }
}

}  // namespace Vu

extern "C" LONG dalkParallelCalcStatsHisto(ITrackCancel* tracker, LONG taskCount, IRaster* raster, IRaster* maskRaster,
                                           bool useGivenStatistics, LONG bins, std::vector<Vu::StatsHistoPair>* results) {
    // The check comes before the dereference, because the C++ driver takes a reference and cannot
    // test for null.
    if (!results) return E_POINTER;
    return Vu::ParallelCalcStatsHisto(tracker, taskCount, raster, maskRaster, useGivenStatistics, bins, *results);
}
