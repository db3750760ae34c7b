// Pixel-block tasks: the interfaces that the block-parallel drivers run on the worker pool
// (task_pool.h), and the helpers that every task shares.
//
// Calling protocol of a driver for one pixel block with n tasks:
//   tasks[0]->AssignPixelBlock(n, tasks, origin, block, resultBlock, maskBlock);
//   pool.run(tasks[i], &IPBFilterTask::Execute) for i < n;  pool.wait();
//   tasks[0]->FinishPixelBlock(n, tasks);
// The first task sets up all n for the block; each Execute touches only its own rows
// (s_TaskRowRange) of the shared block. Used by the statistics tasks, the drivers and
// zonal statistics.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/geometry.h"
#include "platform/bexhold/bexhold.h"
#include "platform/host/pixel_block.h"
#include "platform/host/progress.h"
#include "platform/tolvek/variant.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Vu {

struct IPBFilterTask {
    struct Dummy {};
    virtual LONG AssignPixelBlock(LONG parts, std::vector<std::shared_ptr<IPBFilterTask>>& tasks, IPnt* origin,
                                  IPixelBlock* block, IPixelBlock* resultBlock, IPixelBlock* maskBlock) = 0;
    virtual LONG Execute(Dummy& context, const volatile LONG* volatile& stop) = 0;
    virtual LONG FinishPixelBlock(LONG parts, std::vector<std::shared_ptr<IPBFilterTask>>& tasks) = 0;
    virtual ~IPBFilterTask() = default;
};

// Supplied by the callers of the reduce driver; several input blocks, one output block.
struct IPBReduceTask {
    struct Dummy {};
    virtual LONG AssignPixelBlocks(LONG parts, std::vector<IPBReduceTask*>& tasks, IPnt* origin,
                                   std::vector<IPixelBlock*>& inputs, IPixelBlock* output, IPixelBlock* maskBlock) = 0;
    virtual LONG Execute(Dummy& context, const volatile LONG* volatile& stop) = 0;
    virtual LONG FinishPixelBlock(LONG parts, std::vector<IPBReduceTask*>& tasks) = 0;
    virtual ~IPBReduceTask() = default;
};

// Base of tasks that write a result block (beside IPBFilterTask). A failure is kept in
// the error field; the caller reads it with GetError after the run.
class PBTaskWithPBResult {
public:
    PBTaskWithPBResult() = default;
    // A copy starts fresh: nothing of the source is taken over.
    PBTaskWithPBResult(const PBTaskWithPBResult&) {}
    PBTaskWithPBResult& operator=(const PBTaskWithPBResult& other);
    ~PBTaskWithPBResult();

    // Stores the task index and the result's NoData value (element 0 of an array value).
    void Init(LONG taskIndex, const VARIANT& noDataValue);
    LONG GetError() const { return m_error; }
    void SetNextBlock(LONG taskCount, IPixelBlock* resultBlock, IPixelBlock* maskBlock);

    // The even split of a block's rows over the tasks: share = rows / taskCount, the last
    // task takes the remainder. With a mask (the whole block's), clears every bit outside
    // the task's rows. Precondition: 1 <= taskCount <= rows.
    static void s_TaskRowRange(LONG rows, LONG cols, LONG taskIndex, LONG taskCount, ULONG& firstRow,
                               ULONG& rowCount, unsigned char* mask);

protected:
    LONG m_error = 0;
    ComPtr<IPixelBlock> m_maskBlock;
    ComPtr<IPixelBlock> m_resultBlock;
    Variant m_noDataValue;
    LONG m_maskBytes = 0;
    LONG m_height = 0;
    LONG m_width = 0;
    LONG m_taskIndex = 0;
    LONG m_taskCount = 0;
};

// Raw plane and validity-mask pointers of a block (owned by the block, valid while it
// lives). With a mask block, its masks are ANDed into the block's own masks in place.
LONG s_UnpackPixelBlock(IPixelBlock* block, IPixelBlock* maskBlock, LONG& width, LONG& height, LONG& planes,
                        std::vector<unsigned char*>& data, std::vector<unsigned char*>& masks);

// A view of one plane's validity mask; the statistics task clears the bits of cells
// outside the raster through it.
class BitMaskExt : public BitMask {
public:
    using BitMask::BitMask;
};

// Keeps a tracker's progressor while an operation replaces or uses it: on destruction the
// tracker gets the saved progressor back (null too), and the saved one is hidden.
class TrackCancelProgressorGuard {
public:
    explicit TrackCancelProgressorGuard(ITrackCancel* tracker);
    ~TrackCancelProgressorGuard();
    TrackCancelProgressorGuard(const TrackCancelProgressorGuard&) = delete;
    TrackCancelProgressorGuard& operator=(const TrackCancelProgressorGuard&) = delete;

    IProgressor* SavedProgressor() const { return m_progressor.Get(); }

private:
    ComPtr<ITrackCancel> m_tracker;
    ComPtr<IProgressor> m_progressor;
};

// The data pointer of a plane VARIANT (VT_ARRAY or by-reference array); null when none.
unsigned char* PlaneData(const VARIANT& plane);

}  // namespace Vu
