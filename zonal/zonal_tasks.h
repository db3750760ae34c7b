// Worker tasks of zonal statistics, run on the process-wide pool through one
// ot_ns::task_poolT<IPBZonalTask> per operation. Statistics tasks each own one accumulator
// per zone and add a band of rows of the current block to them (no locks: every task
// writes only its own state); accumulate tasks fold the statistics tasks together in
// groups of two or three. A task never lets an exception out of Execute: it stores it,
// returns -1, and the driving thread rethrows it after the pool's wait.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/pixel_block.h"
#include "zonal/zonal_kernels.h"

#include <exception>
#include <memory>
#include <vector>

struct IPBZonalTask {
    struct Dummy {};
    virtual LONG Execute(Dummy& context, const volatile LONG* volatile& stop) = 0;
    virtual ~IPBZonalTask() = default;
};

// Carries a failing HRESULT from a worker to the driving thread. The standard base is
// private so that handlers for std::exception do not swallow it.
class ZonalTaskException : private std::exception {
public:
    explicit ZonalTaskException(HRESULT result) noexcept : hr(result) {}
    HRESULT hr;
};

// Rows [firstRow, firstRow + rowCount) of a block of `rows` rows for task taskIndex of
// taskCount: rows / taskCount each, the last task taking the rest.
void ZonalTaskRowRange(LONG rows, LONG taskIndex, LONG taskCount, LONG& firstRow, LONG& rowCount);

class ZonalStatsTask : public IPBZonalTask, public ZonalAccumulationState {
public:
    ZonalStatsTask(LONG taskIndex, bool ignoreNoData, bool circular, LONG zoneCount, const ZoneMap* zoneMap,
                   const std::vector<double>& percentiles, double epsilon, double circularWrap);

    LONG Execute(Dummy& context, const volatile LONG* volatile& stop) override;
    void SetException(std::exception_ptr e) { exception = std::move(e); }

    // The memory rule: ((249 or 281) bytes per zone + 8 per percentile + 176) x factor
    // against half the available physical memory; over it, factor becomes 1 (S_FALSE).
    static HRESULT s_LimitParallelFactorByMemory(int32_t zoneCount, bool circular,
                                                 const std::vector<double>& percentiles, LONG& factor);

    LONG zoneCount;
    LONG taskIndex;
    LONG taskCount = 1;
    // The current block, set by the driver before each run; the planes point into the
    // blocks, which the task holds for the run.
    ComPtr<IPixelBlock> zoneBlock;
    ComPtr<IPixelBlock> valueBlock;
    ComPtr<IPixelBlock> maskBlock;
    ZonalPlane zonePlane;
    ZonalPlane valuePlane;
    std::exception_ptr exception;
    std::vector<double> percentiles;
};

// The merge tree of the statistics tasks as groups per level: each group's later members
// merge into its first; pairs, and a group of three where one task would be left over.
using ZonalMergePlan = std::vector<std::vector<std::vector<size_t>>>;
ZonalMergePlan MakeZonalMergePlan(size_t taskCount);

// Applies the whole merge plan to the zones [zoneBegin, zoneEnd). Zones are independent,
// so tasks over disjoint zone ranges run in parallel through every level and give, zone
// by zone, exactly what the level-by-level merge of whole tasks gives.
class ZonalMergeZonesTask : public IPBZonalTask {
public:
    ZonalMergeZonesTask(const std::vector<std::shared_ptr<ZonalStatsTask>>* statsTasks, const ZonalMergePlan* mergePlan,
                        size_t begin, size_t end, bool circularRun)
        : tasks(statsTasks), plan(mergePlan), zoneBegin(begin), zoneEnd(end), circular(circularRun) {}
    LONG Execute(Dummy& context, const volatile LONG* volatile& stop) override;

    const std::vector<std::shared_ptr<ZonalStatsTask>>* tasks;
    const ZonalMergePlan* plan;
    size_t zoneBegin, zoneEnd;
    bool circular;
    std::exception_ptr exception;
};

class ZonalAccumulateStatsTask : public IPBZonalTask {
public:
    explicit ZonalAccumulateStatsTask(bool circularRun) : circular(circularRun) {}
    LONG Execute(Dummy& context, const volatile LONG* volatile& stop) override;

    std::vector<std::shared_ptr<ZonalStatsTask>> group;
    bool circular;
    std::exception_ptr exception;
};

// Plane 0 of the zone and value blocks as the kernels read them; the mask block's validity
// is ANDed into the zone block's mask in place. Done once per block on the driving thread,
// before the statistics tasks share the block (they only read it).
HRESULT UnpackZonalBlocks(IPixelBlock* zoneBlock, IPixelBlock* valueBlock, IPixelBlock* maskBlock, ZonalPlane& zone,
                          ZonalPlane& value);
