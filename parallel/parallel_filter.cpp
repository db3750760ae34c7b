/*
 * Runs caller-supplied tasks over rasters block by block on a worker pool and writes what they
 * compute to an output raster. There are two drivers: one takes a single input with an optional
 * mask, the other several aligned inputs. In both, a cursor delivers a block, the first task deals
 * it out to the group, the pool runs the group, the first task finishes the block, and the block
 * is written. Statistics are gathered from the finished output block before the write and saved or
 * handed back after the loop. The output is locked while blocks are written, and the public entry
 * points turn exceptions into result codes.
 */
#include "parallel/parallel_filter.h"

#include "engine/vu_progressor.h"
#include "parallel/host_classes.h"
#include "parallel/inline_stats.h"
#include "parallel/raster_cursors.h"
#include "platform/bexhold/bexhold.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"

#include <algorithm>
#include <new>

namespace Vu {

namespace {

// A 64 by 64 block reaches this limit exactly and is split; 64 by 63, with 4032 cells, runs as one
// task.
constexpr uint32_t kMinCellsPerSplitBlock = 4096;
inline constexpr CLSID kClsidPixelBlock = dalk::ParseGuid("{AB1B6868-B08C-443A-B7EF-F6B2FDEC434C}");

// Tasks for one block: at most one per row, one for small blocks.
LONG BlockTaskCount(IPixelBlock* block, LONG n) {
    LONG width = 0, height = 0;
    block->get_Width(&width);
    block->get_Height(&height);
    LONG count = std::min(height, n);
    // With n = 8, a 2000 by 3 block has 6000 cells and gets min(3, 8) = 3 tasks, while a 100 by 40
    // block has 4000 cells and gets one. The product is unsigned so that 50000 by 50000, which is
    // 2.5 billion, does not overflow a signed 32-bit value.
    if (static_cast<uint32_t>(width) * static_cast<uint32_t>(height) < kMinCellsPerSplitBlock) count = 1;
    return std::max<LONG>(count, 1);
}

// A pool batch that reported a failure fails the block: a task that returned a positive
// code is a failure too (the pool refused the tasks after it).
HRESULT BatchResult(LONG waitResult) {
    if (waitResult == 0) return S_OK;
    // Callers test the result with FAILED, which catches negative codes only, so a positive code
    // has to be turned into E_FAIL to stop them.
    return waitResult < 0 ? waitResult : E_FAIL;
}

// Without a tracker the work cannot be cancelled. The flag starts as true, so a Continue call that
// fails without setting it lets the work go on.
bool Continue(ITrackCancel* tracker) {
    if (!tracker) return true;
    VARIANT_BOOL go = VARIANT_TRUE;
    tracker->Continue(&go);
    return go != VARIANT_FALSE;
}

HRESULT LockConflict(IRaster* output) {
    return RasterUtil::ChainError(kOutputLocked, kRasterLockErrorSource, RasterUtil::AutoLock::Error(L"READ", output));
}

// Does nothing for a null dataset or one without IDataset. The result of Delete is dropped because
// the caller goes on to return the error that led here.
void DeleteDataset(IRasterDataset* dataset) {
    ComPtr<IDataset> asDataset;
    if (dataset && SUCCEEDED(QueryTo(dataset, &asDataset)) && asDataset) asDataset->Delete();
}

}  // namespace

namespace detail {

// Gets the tracker through a newly created progressor object. An empty result is allowed: the
// caller then runs without cancellation.
ComPtr<ITrackCancel> ThreadTrackCancel() {
    ComPtr<IVUProgressor> progressor;
    if (FAILED(YbCreateInstance(CLSID_VUProgressor, nullptr, kCreateContext, uuidof<IVUProgressor>(), progressor.AsVoid())) ||
        !progressor)
        return {};
    ComPtr<ITrackCancel> tracker;
    progressor->get_TrackCancel(&tracker);
    return tracker;
}

// Returns an empty pointer when the object cannot be created or does not offer IPnt, so callers
// have to test the result.
ComPtr<IPnt> MakePoint(double x, double y) {
    ComPtr<IUnknown> unknown;
    ComPtr<IPnt> point;
    if (SUCCEEDED(YbCreateInstance(CLSID_Pnt, nullptr, kCreateContext, uuidof<IUnknown>(), unknown.AsVoid())) && unknown &&
        SUCCEEDED(unknown.As(point)) && point)
        point->SetCoords(x, y);
    return point;
}

// An empty task list is fine when no statistics were asked for; with any other action there is
// nothing to write, and the call fails with E_INVALIDARG.
HRESULT WriteStatisticsFor(eStatsAction action, IRasterDataset* dataset, StatsTaskList& tasks) {
    if (tasks.empty()) return action == eStatsNone ? S_OK : E_INVALIDARG;
    switch (action) {
    case eStatsWrite: return PBStatsHistoTask::s_WriteStatistics(dataset, tasks);
    case eStatsWriteVAT: return PBStatsHistoTask::s_WriteStatisticsAndVAT(dataset, tasks);
    case eStatsWriteForceVAT: return PBStatsHistoTask::s_WriteStatisticsAndForceVAT(dataset, tasks);
    default: return S_OK;
    }
}

// Feeds a finished output block to the statistics tasks as their input, with no output block and
// no mask. The count comes from the filter or reduce tasks, so it is clamped to the length of this
// list. The wait has to come before FinishPixelBlock, because until then tasks may still be
// working on their parts.
void RunStatisticsTasks(LONG count, FilterTaskList& tasks, IPnt* origin, IPixelBlock* block,
                        ot_ns::task_poolT<IPBFilterTask>& pool) {
    if (tasks.empty()) return;
    count = std::clamp<LONG>(count, 1, static_cast<LONG>(tasks.size()));
    tasks[0]->AssignPixelBlock(count, tasks, origin, block, nullptr, nullptr);
    for (LONG i = 0; i < count; ++i) pool.run(tasks[static_cast<size_t>(i)].get(), &IPBFilterTask::Execute);
    pool.wait();
    tasks[0]->FinishPixelBlock(count, tasks);
}

}  // namespace detail

namespace {

// Returns S_FALSE when the cursor opens with no block to deliver, S_OK once a block has been
// written, E_ABORT on cancellation, or the first error met.
LONG FilterRaster(ITrackCancel* callerTracker, IRaster* input, IRaster* output, IRaster* maskRaster,
                  IRasterDataset* outputDataset, eStatsAction action, IPnt* blockSize, FilterTaskList& tasks,
                  std::shared_ptr<IStatsHistoTask>* statistics) {
    ComPtr<ITrackCancel> tracker(callerTracker);
    if (!tracker) tracker = detail::ThreadTrackCancel();
    // The tracker gets its progressor back when the call ends.
    TrackCancelProgressorGuard guard(tracker.Get());
    ComPtr<IStepProgressor> stepper;
    if (tracker) {
        // The step progressor is taken from the one the guard saved, so the guard must exist
        // before the tracker's progressor is set to null. From here on this function moves the
        // progress itself, one step per block.
        if (IProgressor* saved = guard.SavedProgressor()) QueryTo(saved, &stepper);
        tracker->putref_Progressor(nullptr);
    }

    RasterUtil::AutoLock lock(output);
    if (lock.LockExists()) return LockConflict(output);

    const LONG n = static_cast<LONG>(tasks.size());
    ComPtr<IRasterEdit> edit;
    ComPtr<IRasterProps> outputProps, inputProps;
    if (FAILED(QueryTo(output, &edit)) || FAILED(QueryTo(output, &outputProps)) || FAILED(QueryTo(input, &inputProps)))
        return E_NOINTERFACE;
    rstPixelType outputType = PT_UNKNOWN;
    outputProps->get_PixelType(&outputType);

    MultiresolutionRasterCursor cursor;
    if (!cursor) return E_FAIL;
    HRESULT opening = cursor.Init(input, blockSize);
    if (opening < 0) return opening;
    // Stays empty when there is no mask. With a mask it is replaced by a real cursor opened with
    // the same block size, so that both can advance in step.
    MultiresolutionRasterCursor maskCursor(nullptr);
    if (maskRaster) {
        maskCursor = MultiresolutionRasterCursor();
        if (!maskCursor) return E_FAIL;
        if (HRESULT hr = maskCursor.Init(maskRaster, blockSize); hr < 0) return hr;
    }

    ot_ns::task_poolT<IPBFilterTask> pool;

    LONG inputWidth = 0, inputHeight = 0;
    inputProps->get_Width(&inputWidth);
    inputProps->get_Height(&inputHeight);
    StatsTaskList statsTasks;
    FilterTaskList statsFilterTasks;
    // Makes up to n statistics tasks and returns them in two lists: statsFilterTasks is what the
    // blocks are run through, statsTasks is what is merged or written at the end.
    PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(InlineCalcStats::s_bDefaultClientStatsHisto(outputDataset), n, 1,
                                                        inputHeight, inputWidth, outputType, statsTasks, statsFilterTasks);

    ComPtr<IUnknown> made;
    ComPtr<IPixelBlock> outBlock;
    ComPtr<IPixelBlockShape> shape;
    ComPtr<IPixelBlock3> outBlock3;
    if (FAILED(YbCreateInstance(kClsidPixelBlock, nullptr, kCreateContext, uuidof<IUnknown>(), made.AsVoid())) || !made ||
        FAILED(made.As(outBlock)) || FAILED(made.As(shape)) || FAILED(made.As(outBlock3)))
        return E_FAIL;

    double bx = 0, by = 0;
    blockSize->get_X(&bx);
    blockSize->get_Y(&by);
    int64_t blockCells = int64_t(bx) * int64_t(by);
    // The sizes are cut to whole numbers, so a size below 1 gives 0 cells; this keeps the division
    // below from dividing by zero.
    if (blockCells == 0) blockCells = 1;
    if (stepper) {
        stepper->put_MinRange(0);
        // An estimate of the number of blocks: 1000 by 1000 cells in blocks of 256 by 256 gives
        // 1000000 / 65536 = 15, plus 1 is 16, matching 4 by 4 blocks. The product is taken in 64
        // bits because width times height can exceed 32.
        stepper->put_MaxRange(static_cast<LONG>(int64_t{inputWidth} * inputHeight / blockCells + 1));
        stepper->put_StepValue(1);
        stepper->put_Position(0);
        stepper->Show();
    }

    bool burnIn = false;
    dalk::VariantHolder noData;
    {
        ComPtr<IRasterBurnInMarker> marker;
        // The dataset asks for burn-in simply by offering this interface. The NoData value is read
        // once, from the output raster and not from the dataset.
        if (outputDataset && SUCCEEDED(QueryTo(outputDataset, &marker)) && marker) {
            burnIn = true;
            outputProps->get_NoDataValue(&noData);
        }
    }

    HRESULT result = opening;
    // A caller can ask for the statistics object with no write action, so either request switches
    // the gathering on.
    const bool wantStatistics = action > eStatsNone || statistics;
    SHORT more = opening == S_FALSE ? 0 : -1;
    while (more != 0) {
        // Checked before each block is fetched. Blocks already written stay in the output; this
        // path does not delete the dataset.
        if (!Continue(tracker.Get())) return E_ABORT;
        if (stepper) stepper->Step();

        ComPtr<IPnt> origin, blockOrigin;
        ComPtr<IPixelBlock> block, maskBlock;
        cursor.get_TopLeft(&origin);
        cursor.get_PixelBlock(&block);
        if (maskRaster) maskCursor.get_PixelBlock(&maskBlock);
        // A missing mask block is not an error here; the tasks are simply given a null mask.
        if (!origin || !block) return E_FAIL;
        if (HRESULT hr = GEOUTIL_ClonePnt(origin.Get(), &blockOrigin); FAILED(hr)) return hr;

        LONG width = 0, height = 0;
        block->get_Width(&width);
        block->get_Height(&height);
        // The same output block serves the whole loop, so it takes the size of the current input
        // block, which can be smaller at the raster's edge. Its mask is then cleared so that
        // nothing from the previous block shows through.
        if (HRESULT hr = shape->Reshape(1, width, height, outputType); FAILED(hr)) return hr;
        BitMask(outBlock.Get(), 0).SetAll(false);

        const LONG count = BlockTaskCount(block.Get(), n);
        if (LONG hr = tasks[0]->AssignPixelBlock(count, tasks, blockOrigin.Get(), block.Get(), outBlock.Get(),
                                                 maskBlock.Get());
            hr < 0)
            return hr;
        for (LONG i = 0; i < count; ++i) pool.run(tasks[static_cast<size_t>(i)].get(), &IPBFilterTask::Execute);
        HRESULT batch = BatchResult(pool.wait());
        // FinishPixelBlock runs even when the batch failed, so the tasks can close the block they
        // were assigned. If both fail, its error is the one returned.
        if (LONG hr = tasks[0]->FinishPixelBlock(count, tasks); hr < 0) return hr;
        if (FAILED(batch)) return batch;

        // Burn-in comes before the statistics and the write, so both work on the same final cells.
        // The statistics can share the pool because the wait above has emptied it.
        if (burnIn) Mask(noData, outBlock3.Get());
        if (wantStatistics) detail::RunStatisticsTasks(count, statsFilterTasks, blockOrigin.Get(), outBlock.Get(), pool);
        if (HRESULT hr = edit->Write(blockOrigin.Get(), outBlock.Get()); FAILED(hr)) return hr;

        if (HRESULT hr = cursor.Next(&more); FAILED(hr)) return hr;
        // Both cursors must move together to keep mask and input blocks paired. With a mask, its
        // answer replaces the input's in the loop test, so the two have to deliver the same number
        // of blocks.
        if (maskRaster)
            if (HRESULT hr = maskCursor.Next(&more); FAILED(hr)) return hr;
        result = S_OK;
    }

    lock.UnLock();
    {
        // Pending blocks are completed before the statistics are written, and a failure here ends
        // the call without writing them.
        ComPtr<IRawBlocks> raw;
        if (outputDataset && SUCCEEDED(QueryTo(outputDataset, &raw)) && raw) {
            if (HRESULT flushed = raw->Complete(); FAILED(flushed)) return flushed;
        }
    }
    if (action > eStatsNone) {
        HRESULT written = detail::WriteStatisticsFor(action, outputDataset, statsTasks);
        if (FAILED(written)) {
            DeleteDataset(outputDataset);
            return written;
        }
    } else {
        // No writer runs in this case, so the partial results are merged into the first task,
        // which is the one handed back to the caller.
        for (size_t i = 1; i < statsTasks.size(); ++i) statsTasks[0]->Merge(statsTasks[i]);
    }
    if (statistics) *statistics = statsTasks.empty() ? nullptr : statsTasks[0];
    return result;
}

}  // namespace

// The tracker, mask and statistics pointers may be null, and so may the dataset when no statistics
// are to be written. Only the first task is checked for null, so the caller must fill the other
// entries.
LONG ParallelFilterRaster(ITrackCancel* tracker, IRaster* input, IRaster* output, IRaster* mask,
                          IRasterDataset* outputDataset, eStatsAction action, IPnt* blockSize,
                          std::vector<std::shared_ptr<IPBFilterTask>>& tasks,
                          std::shared_ptr<IStatsHistoTask>* statistics) {
    if (!input || !output || !blockSize || (action > eStatsNone && !outputDataset)) return E_POINTER;
    if (tasks.empty() || !tasks[0]) return E_INVALIDARG;
    try {
        return FilterRaster(tracker, input, output, mask, outputDataset, action, blockSize, tasks, statistics);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

namespace {

// The tasks are plain pointers that stay the caller's property and must live until the call
// returns.
LONG ReduceRasters(std::vector<IRaster2*>& inputs, IRaster* output, IRaster* alignment, IRasterDataset* outputDataset,
                   eStatsAction action, IPnt* blockSize, std::vector<IPBReduceTask*>& tasks) {
    ComPtr<IVUProgressor> progressor;
    YbCreateInstance(CLSID_VUProgressor, nullptr, kCreateContext, uuidof<IVUProgressor>(), progressor.AsVoid());

    RasterUtil::AutoLock lock(output);
    if (lock.LockExists()) return LockConflict(output);

    std::unique_ptr<MultiRasterCursor> cursor;
    try {
        cursor = std::make_unique<MultiRasterCursor>(blockSize, inputs, alignment);
    } catch (const CursorSetupError& error) {
        return error.Result();
    }
    std::vector<IPixelBlock*> inputBlocks(inputs.size(), nullptr);
    IPixelBlock* maskBlock = nullptr;
    // Releases what the cursor handed out, on every path.
    struct BlockRelease {
        // These are references to the caller's variables, so a release sees whatever the cursor
        // stored last. Each pointer is set to null after its release, which makes a second call
        // harmless.
        std::vector<IPixelBlock*>& blocks;
        IPixelBlock*& mask;
        void Release() {
            for (IPixelBlock*& b : blocks)
                if (b) { b->Release(); b = nullptr; }
            if (mask) { mask->Release(); mask = nullptr; }
        }
        ~BlockRelease() { Release(); }
    } release{inputBlocks, maskBlock};

    const LONG n = static_cast<LONG>(tasks.size());
    ot_ns::task_poolT<IPBReduceTask> pool;
    ComPtr<IRasterEdit> edit;
    ComPtr<IRasterProps> outputProps, firstProps;
    if (FAILED(QueryTo(output, &edit)) || FAILED(QueryTo(output, &outputProps)) ||
        FAILED(QueryTo(inputs[0], &firstProps)))
        return E_NOINTERFACE;
    rstPixelType outputType = PT_UNKNOWN;
    outputProps->get_PixelType(&outputType);
    LONG firstWidth = 0, firstHeight = 0;
    firstProps->get_Width(&firstWidth);
    firstProps->get_Height(&firstHeight);
    StatsTaskList statsTasks;
    FilterTaskList statsFilterTasks;
    PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(InlineCalcStats::s_bDefaultClientStatsHisto(outputDataset), n, 1,
                                                        firstHeight, firstWidth, outputType, statsTasks, statsFilterTasks);
    // A second pool is needed because the first one is typed for reduce tasks and the statistics
    // tasks are filter tasks.
    ot_ns::task_poolT<IPBFilterTask> statsPool;

    ComPtr<IUnknown> made;
    ComPtr<IPixelBlock> outBlock;
    ComPtr<IPixelBlockShape> shape;
    if (FAILED(YbCreateInstance(kClsidPixelBlock, nullptr, kCreateContext, uuidof<IUnknown>(), made.AsVoid())) || !made ||
        FAILED(made.As(outBlock)) || FAILED(made.As(shape)))
        return E_FAIL;
    double bx = 0, by = 0;
    blockSize->get_X(&bx);
    blockSize->get_Y(&by);
    // The output block is shaped once, to the full block size, and reused for every position.
    if (HRESULT hr = shape->Reshape(1, static_cast<LONG>(bx), static_cast<LONG>(by), outputType); FAILED(hr)) return hr;

    HRESULT last = S_OK;
    for (;;) {
        SHORT more = 0;
        HRESULT hr = cursor->Next(inputBlocks, &maskBlock, &more);
        if (FAILED(hr)) return hr;
        last = hr;
        // Next fetches the blocks and reports the end in one call, so the test comes before any
        // block is used. The final success code is kept in last.
        if (more == 0) break;
        // The first input's block decides how many tasks run, so it must be present; the other
        // entries are passed to the tasks as they are.
        if (!inputBlocks[0]) return E_FAIL;

        ComPtr<IPnt> origin;
        if (HRESULT cloned = GEOUTIL_ClonePnt(cursor->Pos(), &origin); FAILED(cloned)) return cloned;
        const LONG count = BlockTaskCount(inputBlocks[0], n);
        if (LONG assigned = tasks[0]->AssignPixelBlocks(count, tasks, origin.Get(), inputBlocks, outBlock.Get(), maskBlock);
            assigned < 0)
            return assigned;
        for (LONG i = 0; i < count; ++i) pool.run(tasks[static_cast<size_t>(i)], &IPBReduceTask::Execute);
        HRESULT batch = BatchResult(pool.wait());
        if (LONG finished = tasks[0]->FinishPixelBlock(count, tasks); finished < 0) return finished;
        if (FAILED(batch)) return batch;

        if (action > eStatsNone) detail::RunStatisticsTasks(count, statsFilterTasks, origin.Get(), outBlock.Get(), statsPool);
        if (HRESULT written = edit->Write(cursor->Pos(), outBlock.Get()); FAILED(written)) return written;
        // The slots have to be empty before the next call to the cursor, or the references held in
        // them would be overwritten and lost.
        release.Release();

        if (progressor) {
            // A failed step can mean that the user cancelled, which is returned as E_ABORT;
            // otherwise the step's own code is returned.
            if (HRESULT stepped = progressor->Step(); FAILED(stepped)) {
                VARIANT_BOOL cancelled = VARIANT_FALSE;
                progressor->get_Cancelled(&cancelled);
                return cancelled != VARIANT_FALSE ? E_ABORT : stepped;
            }
        }
    }

    lock.UnLock();
    HRESULT result = last;
    if (action > eStatsNone) result = detail::WriteStatisticsFor(action, outputDataset, statsTasks);
    ComPtr<IRasterStorage> storage;
    if (outputDataset && SUCCEEDED(QueryTo(outputDataset, &storage)) && storage) {
        // Storage is completed even when writing the statistics failed. The earlier error wins: a
        // failure here is returned only if the result was a success so far.
        if (HRESULT flushed = storage->Complete(); FAILED(flushed) && SUCCEEDED(result)) result = flushed;
    }
    return result;
}

}  // namespace

// Null output or block size gives E_POINTER, and empty lists or a null first entry give
// E_INVALIDARG. The alignment raster is not checked here and goes to the cursor as given.
LONG ParallelReduceRasters(std::vector<IRaster2*>& inputs, IRaster* output, IRaster* alignment,
                           IRasterDataset* outputDataset, eStatsAction action, IPnt* blockSize,
                           std::vector<IPBReduceTask*>& tasks) {
    if (!output || !blockSize || (action > eStatsNone && !outputDataset)) return E_POINTER;
    if (tasks.empty() || !tasks[0] || inputs.empty() || !inputs[0]) return E_INVALIDARG;
    try {
        return ReduceRasters(inputs, output, alignment, outputDataset, action, blockSize, tasks);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace Vu
