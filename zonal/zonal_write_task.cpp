/*
 * Fills one band of rows of an output block with a chosen statistic of the zone under each cell.
 * AssignPixelBlock has to run first: it clears the output validity, folds the analysis mask into
 * the zone block and hands the blocks to the tasks. Each Execute then unpacks the blocks, works
 * out its band and enters a cell loop selected by the two pixel types. That loop goes from cell
 * value to zone index to record to converted value, and sets the validity bit only when each of
 * those steps succeeds.
 */
#include "zonal/zonal_write_task.h"

#include "platform/bexhold/bexhold.h"
#include "server/type_traits.h"
#include "zonal/zonal_tasks.h"

#include <atomic>
#include <cstring>
#include <type_traits>

namespace {

// One statistic of a record in its own type.
struct StatValue {
    // The kind says which one of the members below is filled; None means there is nothing to
    // write. Counts keep a 64-bit integer member because a double cannot hold every integer above
    // 2^53.
    enum Kind { None, F64, I32, U64 } kind = None;
    double f64 = 0.0;
    int32_t i32 = 0;
    uint64_t u64 = 0;
};

// A statistic without a case, or a percentile missing from the record, comes back as None, which
// Convert refuses, so the cell stays unset.
StatValue Pick(const ZoneStatsRecord& s, dalkGeoAnalysisStatisticsEnum statistic) {
    StatValue v;
    auto f = [&](double x) { v.kind = StatValue::F64; v.f64 = x; };
    switch (statistic) {
    case dalkGeoAnalysisStatsMajority: f(s.majority); break;
    case dalkGeoAnalysisStatsMaximum: f(s.max); break;
    case dalkGeoAnalysisStatsMean: f(s.mean); break;
    case dalkGeoAnalysisStatsMedian: f(s.median); break;
    case dalkGeoAnalysisStatsMinimum: f(s.min); break;
    case dalkGeoAnalysisStatsMinority: f(s.minority); break;
    case dalkGeoAnalysisStatsRange: f(s.max - s.min); break;
    case dalkGeoAnalysisStatsStd: f(s.std); break;
    case dalkGeoAnalysisStatsSum: f(s.sum); break;
    case dalkGeoAnalysisStatsVariety: v.kind = StatValue::I32; v.i32 = s.variety; break;
    // Records without percentile values (none asked, or loaded from a result stream) have
    // nothing to write.
    case dalkGeoAnalysisStatsPercentile: if (!s.percentileValues.empty()) f(s.percentileValues[0]); break;
    case dalkGeoAnalysisStatsMajorityCount: v.kind = StatValue::U64; v.u64 = s.majorityCount; break;
    case dalkGeoAnalysisStatsMinorityCount: v.kind = StatValue::U64; v.u64 = s.minorityCount; break;
    case dalkGeoAnalysisStatsMajorityPercent: f(static_cast<double>(s.majorityPercent)); break;
    case dalkGeoAnalysisStatsMinorityPercent: f(static_cast<double>(s.minorityPercent)); break;
    default: break;
    }
    return v;
}

bool TruncateToI32(double d, int32_t& out) {
    // The limits are open because the cast drops the fraction: -2147483648.9 still becomes
    // -2147483648 and 2147483647.9 becomes 2147483647. Casting a value beyond them would be
    // undefined behaviour.
    if (!(d > -2147483649.0 && d < 2147483648.0)) return false;  // NaN fails too
    out = static_cast<int32_t>(d);
    return true;
}
bool TruncateToI64(double d, int64_t& out) {
    // The lower limit is closed here, unlike in the 32-bit version: doubles near -2^63 are more
    // than 1 apart, so no double lies between -2^63 - 1 and -2^63.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0)) return false;
    out = static_cast<int64_t>(d);
    return true;
}

// Integral conversions below keep the low bits (modular since C++20).
template <class Out>
bool Convert(const StatValue& v, Out& out) {
    // On false the output is left unassigned, and the caller must not store it.
    switch (v.kind) {
    case StatValue::None: return false;
    case StatValue::I32:
        out = static_cast<Out>(v.i32);
        return true;
    case StatValue::U64:
        out = static_cast<Out>(v.u64);
        return true;
    case StatValue::F64:
        if constexpr (std::is_floating_point_v<Out>) {
            out = static_cast<Out>(v.f64);
        } else if constexpr (std::is_same_v<Out, uint32_t>) {
            // Taken through 64 bits so that the upper half of the unsigned range survives:
            // 3000000000.0 would fail the 32-bit step. A value of -1.0 wraps to 4294967295.
            int64_t t = 0;
            if (!TruncateToI64(v.f64, t)) return false;
            out = static_cast<Out>(t);
        } else {
            // The narrower types and int32_t share this step and then keep the low bits: 70000.5
            // in a 16-bit unsigned cell becomes 70000 - 65536 = 4464, while 1e10 is refused.
            int32_t t = 0;
            if (!TruncateToI32(v.f64, t)) return false;
            out = static_cast<Out>(t);
        }
        return true;
    }
    return false;
}

// Floating zone cells lose their fraction, so 2.9 looks up key 2 and -0.5 looks up key 0; NaN has
// no key. Unsigned 32-bit cells above 2147483647 wrap to negative keys, 4294967295 to -1, and
// match only a map entry under that key.
template <class Zone>
bool ZoneKey(Zone value, int32_t& key) {
    if constexpr (std::is_floating_point_v<Zone>) {
        return TruncateToI32(static_cast<double>(value), key);
    } else {
        key = static_cast<int32_t>(value);
        return true;
    }
}

template <class Zone, class Out>
void WalkRows(const Zone* zone, const uint8_t* zoneMask, Out* out, uint8_t* outMask, size_t begin, size_t end,
              dalkGeoAnalysisStatisticsEnum statistic, const ZoneMap& zoneMap,
              const std::vector<ZoneStatsRecord>& zoneStats, const ZoneValidBits& zoneValid) {
    // Mask bytes wholly inside the band are this task's alone; the first and last may be
    // shared with the neighbouring bands.
    const size_t ownFirst = (begin + 7) / 8;
    // For cells 10 to 29, begin is 10 and end is 30, so ownFirst is 17 / 8 = 2 and ownEnd is 3.
    // Only byte 2 (cells 16 to 23) is written plainly; cells 10 to 15 and 24 to 29 take the atomic
    // path.
    const size_t ownEnd = end / 8;
    // The index is used in both containers, so the shorter one sets the limit.
    const size_t zoneCount = std::min(zoneStats.size(), zoneValid.size());
    for (size_t i = begin; i < end; ++i) {
        if (!(zoneMask[i >> 3] & Vu::s_Bit[i & 7])) continue;
        int32_t key = 0;
        if (!ZoneKey(zone[i], key)) continue;
        const auto found = zoneMap.find(key);
        if (found == zoneMap.end()) continue;
        const int32_t z = found->second;
        // The sign is tested first, since a negative index cast to size_t would turn into a huge
        // one.
        if (z < 0 || static_cast<size_t>(z) >= zoneCount || !zoneValid.test(static_cast<size_t>(z))) continue;
        Out value{};
        // Converted into a local first, so that a refused value leaves both the cell and its
        // validity bit as they were.
        if (!Convert(Pick(zoneStats[static_cast<size_t>(z)], statistic), value)) continue;
        out[i] = value;
        const size_t byte = i >> 3;
        if (byte >= ownFirst && byte < ownEnd) {
            outMask[byte] |= Vu::s_Bit[i & 7];
        } else {
            // Two tasks may set different bits of this byte at once, and a plain read and write
            // back could lose one. Relaxed order is enough because no other data is published
            // through the bit.
            std::atomic_ref<uint8_t>(outMask[byte]).fetch_or(Vu::s_Bit[i & 7], std::memory_order_relaxed);
        }
    }
}

template <class Zone>
void WalkForOutput(const Zone* zone, const uint8_t* zoneMask, LONG outputPixelType, void* outputCells,
                   uint8_t* outputMask, size_t begin, size_t end, dalkGeoAnalysisStatisticsEnum statistic,
                   const ZoneMap& zoneMap, const std::vector<ZoneStatsRecord>& zoneStats,
                   const ZoneValidBits& zoneValid) {
    // The pointer type passed to the generic lambda selects the output type of WalkRows, so the
    // type is decided once per band and not per cell.
    auto walk = [&](auto* out) {
        WalkRows(zone, zoneMask, out, outputMask, begin, end, statistic, zoneMap, zoneStats, zoneValid);
    };
    switch (outputPixelType) {
    // Codes 0 to 3 all use one whole byte per cell.
    case 0: case 1: case 2: case 3: walk(static_cast<uint8_t*>(outputCells)); break;
    case 4: walk(static_cast<int8_t*>(outputCells)); break;
    case 5: walk(static_cast<uint16_t*>(outputCells)); break;
    case 6: walk(static_cast<int16_t*>(outputCells)); break;
    case 7: walk(static_cast<uint32_t*>(outputCells)); break;
    case 8: walk(static_cast<int32_t*>(outputCells)); break;
    case 9: walk(static_cast<float*>(outputCells)); break;
    case 10: walk(static_cast<double*>(outputCells)); break;
    default: break;  // an unknown output type writes nothing
    }
}

}  // namespace

void WriteZonalStatRows(LONG zonePixelType, const void* zoneCells, const uint8_t* zoneMask, LONG outputPixelType,
                        void* outputCells, uint8_t* outputMask, LONG width, LONG firstRow, LONG rowCount,
                        dalkGeoAnalysisStatisticsEnum statistic, const ZoneMap& zoneMap,
                        const std::vector<ZoneStatsRecord>& zoneStats, const ZoneValidBits& zoneValid) {
    // An empty band ends here as a normal case. The block height is not a parameter, so the caller
    // must keep firstRow + rowCount within the block.
    if (!zoneCells || !zoneMask || !outputCells || !outputMask || width <= 0 || rowCount <= 0 || firstRow < 0) return;
    // Widened before multiplying, so that large blocks do not overflow LONG. Width 100, first row
    // 20 and 10 rows give the cells 2000 to 2999.
    const size_t begin = static_cast<size_t>(firstRow) * static_cast<size_t>(width);
    const size_t end = begin + static_cast<size_t>(rowCount) * static_cast<size_t>(width);
    auto walk = [&](const auto* zone) {
        WalkForOutput(zone, zoneMask, outputPixelType, outputCells, outputMask, begin, end, statistic, zoneMap,
                      zoneStats, zoneValid);
    };
    // Together with the switch in WalkForOutput this picks one of 64 loops, eight zone cell types
    // times eight output cell types.
    switch (zonePixelType) {
    case 0: case 1: case 2: case 3: walk(static_cast<const uint8_t*>(zoneCells)); break;
    case 4: walk(static_cast<const int8_t*>(zoneCells)); break;
    case 5: walk(static_cast<const uint16_t*>(zoneCells)); break;
    case 6: walk(static_cast<const int16_t*>(zoneCells)); break;
    case 7: walk(static_cast<const uint32_t*>(zoneCells)); break;
    case 8: walk(static_cast<const int32_t*>(zoneCells)); break;
    case 9: walk(static_cast<const float*>(zoneCells)); break;
    case 10: walk(static_cast<const double*>(zoneCells)); break;
    default: break;  // an unknown zone type writes nothing
    }
}

// The map, records and validity bits are kept as plain pointers and not owned; they must stay
// alive and unchanged while tasks run.
ZonalWriteTask::ZonalWriteTask(dalkGeoAnalysisStatisticsEnum statisticValue, const ZoneMap* map,
                               const std::vector<ZoneStatsRecord>* stats, const ZoneValidBits* valid, LONG taskIndex,
                               const VARIANT& noData)
    : statistic(statisticValue), zoneMap(map), zoneStats(stats), zoneValid(valid) {
    Init(taskIndex, noData);
}

LONG ZonalWriteTask::AssignPixelBlock(LONG count, std::vector<std::shared_ptr<Vu::IPBFilterTask>>& tasks, IPnt*,
                                      IPixelBlock* zone, IPixelBlock* output, IPixelBlock* mask) {
    // Done before the count is looked at, so even a call without tasks leaves an output block with
    // no valid cells. The cell loop only sets bits and relies on this.
    if (output) BitMask(output, 0).SetAll(false);
    if (count < 1) return S_OK;
    if (zone && mask) {
        // The analysis mask goes into the zone block's validity here, once, on the driving
        // thread; the tasks then only read the zone block.
        LONG w = 0, h = 0, planes = 0;
        std::vector<unsigned char*> data, masks;
        const LONG hr = Vu::s_UnpackPixelBlock(zone, mask, w, h, planes, data, masks);
        if (hr < 0) return hr;
    }
    const size_t n = std::min(static_cast<size_t>(count), tasks.size());
    for (size_t i = 0; i < n; ++i) {
        auto* task = dynamic_cast<ZonalWriteTask*>(tasks[i].get());
        // The tasks before the mismatching one have already received the block when this returns.
        if (!task) return E_INVALIDARG;
        task->SetNextBlock(count, output, mask);
        task->zoneBlock = ComPtr<IPixelBlock>(zone);
    }
    return S_OK;
}

LONG ZonalWriteTask::Execute(Dummy&, const volatile LONG* volatile&) {
    // Execute reports S_OK on every early exit; the band then simply keeps the cleared validity it
    // got from AssignPixelBlock.
    if (!zoneBlock || !m_resultBlock || !zoneMap || !zoneStats || !zoneValid) return S_OK;
    LONG width = 0, height = 0, planes = 0;
    std::vector<unsigned char*> zoneData, zoneMasks, outData, outMasks;
    // No mask is passed because the analysis mask is already part of the zone block's validity.
    // Passing it here would make every task write to the shared block.
    if (Vu::s_UnpackPixelBlock(zoneBlock.Get(), nullptr, width, height, planes, zoneData, zoneMasks) < 0) return S_OK;
    LONG outWidth = 0, outHeight = 0, outPlanes = 0;
    if (Vu::s_UnpackPixelBlock(m_resultBlock.Get(), nullptr, outWidth, outHeight, outPlanes, outData, outMasks) < 0)
        return S_OK;
    if (zoneData.empty() || zoneMasks.empty() || outData.empty() || outMasks.empty()) return S_OK;
    if (outWidth != width || outHeight != height) return S_OK;  // blocks of different shapes: nothing to pair
    rstPixelType zoneType = PT_UNKNOWN, outputType = PT_UNKNOWN;
    zoneBlock->get_PixelType(0, &zoneType);
    m_resultBlock->get_PixelType(0, &outputType);
    LONG firstRow = 0, rowCount = 0;
    // A task count below 1 is raised to 1, which gives task 0 the whole block.
    ZonalTaskRowRange(height, m_taskIndex, std::max<LONG>(m_taskCount, 1), firstRow, rowCount);
    WriteZonalStatRows(zoneType, zoneData[0], zoneMasks[0], outputType, outData[0], outMasks[0], width, firstRow,
                       rowCount, statistic, *zoneMap, *zoneStats, *zoneValid);
    return S_OK;
}

// Nothing is left to gather, as each task has written straight into the output block.
LONG ZonalWriteTask::FinishPixelBlock(LONG, std::vector<std::shared_ptr<Vu::IPBFilterTask>>&) { return S_OK; }
