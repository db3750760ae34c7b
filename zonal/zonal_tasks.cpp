/*
 * Splits the rows of a block among statistics tasks, each adding its band to accumulators of its
 * own, one per zone, and then folds those accumulators together. The planes and the task count
 * must be in place before a statistics task runs, and the statistics must be finished before a
 * merge starts. A merge goes either by zone range through a whole plan or by one group of whole
 * tasks; in both, the first task of a group receives the result. Failures inside a task are kept
 * in its exception member and signalled by -1.
 */
#include "zonal/zonal_tasks.h"

#include "parallel/pb_task.h"
#include "platform/com/apartment.h"
#include "platform/win/memory_status.h"

#include <new>

namespace {

// One apartment per execution; uninitialise only what this call initialised.
class ApartmentScope {
public:
    // S_FALSE, meaning the thread was already initialised, counts as success and needs its own
    // CoUninitialize. A failure such as RPC_E_CHANGED_MODE must not be balanced, which is why the
    // result is kept.
    ApartmentScope() : m_hr(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED)) {}
    ~ApartmentScope() {
        if (SUCCEEDED(m_hr)) CoUninitialize();
    }
    ApartmentScope(const ApartmentScope&) = delete;
    ApartmentScope& operator=(const ApartmentScope&) = delete;

private:
    HRESULT m_hr;
};

}  // namespace

// 10 rows over 4 tasks give a band of 2: tasks 0 to 2 start at rows 0, 2 and 4, and task 3 takes
// the 4 rows from row 6. With 3 rows and 4 tasks the band is 0 and the last task does all the
// work.
void ZonalTaskRowRange(LONG rows, LONG taskIndex, LONG taskCount, LONG& firstRow, LONG& rowCount) {
    const LONG band = taskCount > 0 ? rows / taskCount : rows;
    firstRow = band * taskIndex;
    rowCount = taskIndex == taskCount - 1 ? rows - firstRow : band;
}

HRESULT UnpackZonalBlocks(IPixelBlock* zoneBlock, IPixelBlock* valueBlock, IPixelBlock* maskBlock, ZonalPlane& zone,
                          ZonalPlane& value) {
    // The mask block may be null, the other two may not.
    if (!zoneBlock || !valueBlock) return E_POINTER;
    LONG width = 0, height = 0, planes = 0;
    std::vector<unsigned char*> data, masks;
    HRESULT hr = Vu::s_UnpackPixelBlock(zoneBlock, maskBlock, width, height, planes, data, masks);
    if (FAILED(hr)) return hr;
    if (planes < 1 || data.empty() || masks.empty() || !data[0] || !masks[0]) return E_FAIL;
    rstPixelType type = static_cast<rstPixelType>(-1);
    hr = zoneBlock->get_PixelType(0, &type);
    if (FAILED(hr)) return hr;
    // The plane holds bare pointers into the block, so the block must outlive it.
    zone = ZonalPlane{data[0], masks[0], width, height, static_cast<int32_t>(type)};

    // Emptied so that the checks after the second unpack cannot accept pointers left over from the
    // zone block.
    data.clear();
    masks.clear();
    hr = Vu::s_UnpackPixelBlock(valueBlock, nullptr, width, height, planes, data, masks);
    if (FAILED(hr)) return hr;
    if (planes < 1 || data.empty() || masks.empty() || !data[0] || !masks[0]) return E_FAIL;
    type = static_cast<rstPixelType>(-1);
    hr = valueBlock->get_PixelType(0, &type);
    if (FAILED(hr)) return hr;
    value = ZonalPlane{data[0], masks[0], width, height, static_cast<int32_t>(type)};
    return S_OK;
}

ZonalStatsTask::ZonalStatsTask(LONG index, bool ignore, bool circularRun, LONG zones, const ZoneMap* map,
                               const std::vector<double>& percentileList, double epsilon, double circularWrap)
    : zoneCount(zones), taskIndex(index), percentiles(percentileList) {
    ignoreNoData = ignore;
    circular = circularRun;
    zoneMap = map;
    // A negative zone count is treated as no zones, since a direct cast to size_t would ask for a
    // huge allocation.
    const size_t n = zones > 0 ? static_cast<size_t>(zones) : 0;
    // Only the vector of the chosen kind is filled. A merge must therefore run with the same
    // circular flag, or it would index an empty vector.
    if (circular) circularAccumulators.assign(n, CircularZoneAccumulator(epsilon, circularWrap));
    else linearAccumulators.assign(n, ZoneAccumulator(epsilon));
    // Every zone starts valid because the merges can only take validity away.
    zoneValid.assign(n, true);
}

LONG ZonalStatsTask::Execute(Dummy&, const volatile LONG* volatile&) {
    try {
        LONG firstRow = 0, rowCount = 0;
        ZonalTaskRowRange(zonePlane.height, taskIndex, taskCount, firstRow, rowCount);
        // With fewer rows than tasks, all but the last task get an empty band and succeed without
        // touching their accumulators.
        if (rowCount > 0) {
            const HRESULT hr = AccumulateZonalBand(firstRow, static_cast<uint32_t>(rowCount), zonePlane, valuePlane, *this);
            // A block the kernels cannot read would silently lose its cells: fail the run.
            if (FAILED(hr)) throw ZonalTaskException(hr);
        }
        return 0;
    } catch (...) {
        SetException(std::current_exception());
        return -1;
    }
}

// Five tasks give the levels {0,1} {2,3,4} and then {0,2}, so the total ends in task 0. Zero or
// one task gives an empty plan.
ZonalMergePlan MakeZonalMergePlan(size_t taskCount) {
    ZonalMergePlan plan;
    std::vector<size_t> queue;
    for (size_t i = 0; i < taskCount; ++i) queue.push_back(i);
    while (queue.size() > 1) {
        std::vector<std::vector<size_t>> level;
        std::vector<size_t> heads;
        size_t next = 0;
        while (queue.size() - next >= 2) {
            std::vector<size_t> group{queue[next], queue[next + 1]};
            next += 2;
            // A single leftover joins the last pair; left out, it would be in no group and its
            // data would never reach task 0.
            if (queue.size() - next == 1) group.push_back(queue[next++]);
            heads.push_back(group[0]);
            level.push_back(std::move(group));
        }
        plan.push_back(std::move(level));
        queue = std::move(heads);
    }
    return plan;
}

// The plan may be applied only once to a zone range: the moments of the merged members are not
// reset, so a second pass would count them again.
LONG ZonalMergeZonesTask::Execute(Dummy&, const volatile LONG* volatile&) {
    ApartmentScope apartment;
    try {
        if (!tasks || !plan) throw ZonalTaskException(E_POINTER);
        // Levels must run in order, because the heads of one level already contain the members
        // merged in the level before.
        for (const auto& level : *plan) {
            for (const auto& group : level) {
                ZonalStatsTask& head = *(*tasks)[group[0]];
                for (size_t member = 1; member < group.size(); ++member) {
                    ZonalStatsTask& other = *(*tasks)[group[member]];
                    for (size_t zone = zoneBegin; zone < zoneEnd; ++zone) {
                        // One task that found the zone invalid is enough to make it invalid in the
                        // result.
                        if (!other.zoneValid.test(zone)) head.zoneValid.clear(zone);
                        if (circular) {
                            CircularZoneAccumulator& a = head.circularAccumulators[zone];
                            CircularZoneAccumulator& b = other.circularAccumulators[zone];
                            a.sinMoments.Merge(b.sinMoments);
                            a.cosMoments.Merge(b.cosMoments);
                            a.summary.Merge(b.summary);
                            // Only the head is read after the merge: give the room back now.
                            b.summary = QuantileSummary(b.summary.epsilon);
                        } else {
                            ZoneAccumulator& a = head.linearAccumulators[zone];
                            ZoneAccumulator& b = other.linearAccumulators[zone];
                            a.moments.Merge(b.moments);
                            a.summary.Merge(b.summary);
                            b.summary = QuantileSummary(b.summary.epsilon);
                        }
                    }
                }
            }
        }
        return 0;
    } catch (...) {
        exception = std::current_exception();
        return -1;
    }
}

// Members are checked as they are reached, so a null one fails the task after the members before
// it have already been merged into the head.
LONG ZonalAccumulateStatsTask::Execute(Dummy&, const volatile LONG* volatile&) {
    ApartmentScope apartment;
    try {
        if (group.empty() || !group[0]) throw ZonalTaskException(E_POINTER);
        ZonalStatsTask& head = *group[0];
        for (size_t member = 1; member < group.size(); ++member) {
            if (!group[member]) throw ZonalTaskException(E_POINTER);
            ZonalStatsTask& other = *group[member];
            head.zoneValid.AndWith(other.zoneValid);
            if (circular) MergeCircularZoneAccumulators(head.circularAccumulators, other.circularAccumulators);
            else MergeZoneAccumulators(head.linearAccumulators, other.linearAccumulators);
        }
        return 0;
    } catch (...) {
        exception = std::current_exception();
        return -1;
    }
}

HRESULT ZonalStatsTask::s_LimitParallelFactorByMemory(int32_t zoneCount, bool circular,
                                                      const std::vector<double>& percentiles, LONG& factor) {
    if (factor < 1) return E_UNEXPECTED;
    // One task is the floor, so there is nothing to reduce and memory is not queried.
    if (factor == 1) return S_OK;
    MEMORYSTATUSEX status{};
    // The call requires the structure size to be set beforehand. Should it fail, the available
    // memory stays 0 and the factor drops to 1.
    status.dwLength = sizeof status;
    GlobalMemoryStatusEx(&status);
    const uint64_t available = status.ullAvailPhys;
    // One million linear zones without percentiles and a factor of 8 need (249,000,000 + 176) x 8
    // = 1,992,001,408 bytes, so the factor stands only if about 4 GB are available.
    const uint64_t need = ((circular ? 281ull : 249ull) * static_cast<uint64_t>(static_cast<int64_t>(zoneCount)) +
                           8ull * percentiles.size() + 176ull) *
                          static_cast<uint64_t>(factor);
    if (need > (available >> 1)) {
        factor = 1;
        return S_FALSE;
    }
    return S_OK;
}
