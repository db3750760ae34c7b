// The per-cell loops of zonal statistics. A statistics task hands a band of rows of the
// zone block, the value block and the analysis mask (already ANDed into the zone mask) to
// these kernels, which pick the variant for the (zone element, value element) pair once per
// block and then walk the cells without further type dispatch: skip cells whose zone is
// NoData, masked or unknown, add valid values to the zone's accumulator, and invalidate a
// zone at its first NoData or NaN value unless NoData is ignored.
#pragma once

#include "server/type_traits.h"
#include "zonal/zone_accumulators.h"
#include "zonal/zone_results.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>
#include <unordered_map>
#include <vector>

// 32-bit zone cell value -> dense zone index (order of first appearance).
using ZoneMap = std::unordered_map<int32_t, int32_t>;

// What a statistics task owns and lends to the kernels.
struct ZonalAccumulationState {
    bool ignoreNoData = true;
    bool circular = false;
    const ZoneMap* zoneMap = nullptr;
    std::vector<CircularZoneAccumulator> circularAccumulators;
    std::vector<ZoneAccumulator> linearAccumulators;
    ZoneValidBits zoneValid;
};

// Plane 0 of a pixel block as the kernels read it.
struct ZonalPlane {
    const void* data = nullptr;
    const uint8_t* mask = nullptr;  // one bit per cell, MSB first, set = valid
    int32_t width = 0;
    int32_t height = 0;
    int32_t pixelType = -1;
};

constexpr uint32_t kAllRows = 0xFFFFFFFFu;

namespace zonal_detail {

// Zone keys: integers as their 32-bit pattern, floats truncated toward zero, with NaN and
// values outside the 32-bit range sharing the key INT32_MIN.
template <class Z> inline int32_t ZoneKey(Z z) {
    if constexpr (std::is_floating_point_v<Z>) {
        const double d = static_cast<double>(z);
        if (!(d > -2147483649.0 && d < 2147483648.0)) return INT32_MIN;
        return static_cast<int32_t>(d);
    } else {
        return static_cast<int32_t>(z);
    }
}

template <class V> inline bool IsNaNValue(V v) {
    if constexpr (std::is_floating_point_v<V>) return std::isnan(v);
    else return false;
}

// An infinite value has no direction (its remainder is NaN): circular runs treat it like NaN.
template <class V> inline bool IsDirection(V v) {
    if constexpr (std::is_floating_point_v<V>) return std::isfinite(v);
    else return true;
}

// Whether eight cells all have the zone key; whether eight values are all numbers (no NaN).
// Every cell is tested, without branches, so the loops vectorise.
template <class Z> inline bool EightOfZone(const Z* zones, int32_t key) {
    bool same = true;
    for (int j = 0; j < 8; ++j) same &= ZoneKey(zones[j]) == key;
    return same;
}
template <class V> inline bool EightNumbers(const V* values) {
    if constexpr (std::is_floating_point_v<V>) {
        bool numbers = true;
        for (int j = 0; j < 8; ++j) numbers &= values[j] == values[j];
        return numbers;
    } else {
        return true;
    }
}

// A run of one zone's valid values, staged in cell order, for its linear accumulator.
template <class V> struct LinearLane {
    const V* values;
    size_t count;
    ZoneAccumulator* accumulator;
};

// RunningMoments::Add, step for step, for L lanes at once. Each lane keeps its own order;
// the lanes' chains are independent, so their steps overlap.
template <int L, class V> inline void StepMoments(LinearLane<V>* lanes, size_t steps) {
    uint64_t count[L];
    double mean[L], m2[L];
    for (int l = 0; l < L; ++l) {
        const RunningMoments& m = lanes[l].accumulator->moments;
        count[l] = m.count;
        mean[l] = m.mean;
        m2[l] = m.m2;
    }
    for (size_t k = 0; k < steps; ++k) {
        for (int l = 0; l < L; ++l) {
            const double x = static_cast<double>(lanes[l].values[k]);
            ++count[l];
            if (count[l] == 1) {
                mean[l] = x;
                m2[l] = 0.0;
            } else {
                const double d = x - mean[l];
                const double reciprocal = 1.0 / static_cast<double>(count[l]);
                mean[l] = mean[l] + reciprocal * d;
                m2[l] += (x - mean[l]) * d;
            }
        }
    }
    for (int l = 0; l < L; ++l) {
        RunningMoments& m = lanes[l].accumulator->moments;
        m.count = count[l];
        m.mean = mean[l];
        m.m2 = m2[l];
        lanes[l].values += steps;
        lanes[l].count -= steps;
    }
}

constexpr int kLanes = 4;

// The moments of up to kLanes runs of different zones, side by side until the shortest
// ends, then with the lanes that are left.
template <class V> void StepAllMoments(LinearLane<V>* lanes, int used) {
    while (used > 0) {
        size_t steps = lanes[0].count;
        for (int l = 1; l < used; ++l) steps = lanes[l].count < steps ? lanes[l].count : steps;
        switch (used) {
        case 1: StepMoments<1>(lanes, steps); break;
        case 2: StepMoments<2>(lanes, steps); break;
        case 3: StepMoments<3>(lanes, steps); break;
        default: StepMoments<4>(lanes, steps); break;
        }
        int kept = 0;
        for (int l = 0; l < used; ++l)
            if (lanes[l].count != 0) lanes[kept++] = lanes[l];
        used = kept;
    }
}

// The values of a run into the zone's summary, as Insert takes them one by one: appended up
// to the next flush point, flushed there. float32 values stay float32 while nothing wider is
// buffered (the summary's rule). The buffer grows by doubling up to the summary's capacity.
template <class V> void AppendToSummary(QuantileSummary& s, const V* values, size_t n) {
    auto makeRoom = [&](auto& buffer, size_t room) {
        if (buffer.capacity() - buffer.size() < room) {
            const size_t doubled = 2 * buffer.capacity();
            const size_t needed = buffer.size() + room;
            const size_t cap = s.bufferCapacity > needed ? static_cast<size_t>(s.bufferCapacity) : needed;
            buffer.reserve(doubled > needed ? (doubled < cap ? doubled : cap) : needed);
        }
    };
    while (n > 0) {
        const bool narrow = std::is_same_v<V, float> && s.buffer.empty();
        const size_t buffered = s.BufferedCount();
        const uint64_t untilFlush = buffered < s.bufferCapacity ? s.bufferCapacity - buffered : 1;
        const size_t take = untilFlush < n ? static_cast<size_t>(untilFlush) : n;
        if (narrow) {
            makeRoom(s.buffer32, take);
            s.buffer32.insert(s.buffer32.end(), values, values + take);
        } else {
            makeRoom(s.buffer, take);
            s.buffer.insert(s.buffer.end(), values, values + take);
        }
        s.count += take;
        values += take;
        n -= take;
        if (s.BufferedCount() >= s.bufferCapacity) s.Flush();
    }
}

}  // namespace zonal_detail

// Skips the run of key that starts at cell; returns the first cell of another zone.
template <class Z>
int64_t SkipRun(int64_t cell, int64_t end, int32_t key, const Z* zoneData, const uint8_t* zoneMask) {
    for (++cell; cell < end; ++cell) {
        if (!(zoneMask[cell >> 3] & Vu::s_Bit[cell & 7])) continue;
        if (zonal_detail::ZoneKey(zoneData[cell]) != key) break;
    }
    return cell;
}

// From cell on, past masked cells and the runs of zones that are unknown or no longer valid:
// the zone index of the run that starts at cell (its key in key), or -1 at end.
template <class Z>
int32_t NextRun(int64_t& cell, int64_t end, const Z* zoneData, const uint8_t* zoneMask, const ZoneMap& zoneMap,
                const ZoneValidBits& zoneValid, int32_t& key) {
    while (cell < end) {
        if (!(zoneMask[cell >> 3] & Vu::s_Bit[cell & 7])) {
            ++cell;
            continue;
        }
        key = zonal_detail::ZoneKey(zoneData[cell]);
        const auto found = zoneMap.find(key);
        const int32_t index = found == zoneMap.end() ? -1 : found->second;
        if (index >= 0 && zoneValid.test(static_cast<size_t>(index))) return index;
        cell = SkipRun(cell, end, key, zoneData, zoneMask);
    }
    return -1;
}

// The per-cell loop over rows [firstRow, firstRow + rowCount) of a width-wide band. Zones
// come in runs along a row: after one lookup the inner loop stays with that zone's
// accumulator until a cell of another zone (or a NoData value that invalidates it).
template <class Z, class V>
void AccumulateZonalRows(int32_t firstRow, uint32_t rowCount, int32_t width, const Z* zoneData,
                         const uint8_t* zoneMask, const V* valueData, const uint8_t* valueMask, bool ignoreNoData,
                         const ZoneMap& zoneMap, ZoneValidBits& zoneValid,
                         std::vector<CircularZoneAccumulator>& accumulators) {
    const int64_t end = (static_cast<int64_t>(firstRow) + static_cast<int64_t>(rowCount)) * width;
    int64_t cell = static_cast<int64_t>(firstRow) * width;
    int32_t key = 0;
    for (int32_t index; (index = NextRun(cell, end, zoneData, zoneMask, zoneMap, zoneValid, key)) >= 0;) {
        const size_t zone = static_cast<size_t>(index);
        CircularZoneAccumulator& a = accumulators[zone];
        for (; cell < end; ++cell) {
            const uint8_t bit = Vu::s_Bit[cell & 7];
            if (!(zoneMask[cell >> 3] & bit)) continue;
            if (zonal_detail::ZoneKey(zoneData[cell]) != key) break;
            const V value = valueData[cell];
            if ((valueMask[cell >> 3] & bit) && zonal_detail::IsDirection(value)) {
                a.Add(static_cast<double>(value));
            } else if (!ignoreNoData) {
                // The rest of the run is skipped by the invalid zone's branch.
                zoneValid.clear(zone);
                a.Reset();
                ++cell;
                break;
            }
        }
    }
}

// The linear loop: the runs' values are staged per run, and up to kLanes runs of different
// zones in a row update their moments side by side. A zone met again closes the group
// first, so each zone's values keep their cell order.
template <class Z, class V>
void AccumulateZonalRows(int32_t firstRow, uint32_t rowCount, int32_t width, const Z* zoneData,
                         const uint8_t* zoneMask, const V* valueData, const uint8_t* valueMask, bool ignoreNoData,
                         const ZoneMap& zoneMap, ZoneValidBits& zoneValid, std::vector<ZoneAccumulator>& accumulators) {
    using zonal_detail::kLanes;
    // Looked up once: in a shared library every use of a thread_local is a call.
    thread_local std::vector<V> stageStore[kLanes];
    std::vector<V>* const stages = stageStore;
    zonal_detail::LinearLane<V> lanes[kLanes];
    size_t laneZone[kLanes];
    int used = 0;
    auto closeGroup = [&] {
        zonal_detail::LinearLane<V> stepped[kLanes];
        std::copy(lanes, lanes + used, stepped);
        zonal_detail::StepAllMoments(stepped, used);
        for (int l = 0; l < used; ++l)
            zonal_detail::AppendToSummary(lanes[l].accumulator->summary, lanes[l].values, lanes[l].count);
        used = 0;
    };
    const int64_t end = (static_cast<int64_t>(firstRow) + static_cast<int64_t>(rowCount)) * width;
    int64_t cell = static_cast<int64_t>(firstRow) * width;
    int32_t key = 0;
    for (int32_t index; (index = NextRun(cell, end, zoneData, zoneMask, zoneMap, zoneValid, key)) >= 0;) {
        const size_t zone = static_cast<size_t>(index);
        for (int l = 0; l < used; ++l)
            if (laneZone[l] == zone) {
                closeGroup();
                break;
            }
        std::vector<V>& stage = stages[used];
        stage.clear();
        bool invalidated = false;
        for (; cell < end; ++cell) {
            // Eight cells of one mask byte at once when all of them would be staged.
            if ((cell & 7) == 0 && cell + 8 <= end && zoneMask[cell >> 3] == 0xFF && valueMask[cell >> 3] == 0xFF &&
                zonal_detail::EightOfZone(zoneData + cell, key) && zonal_detail::EightNumbers(valueData + cell)) {
                stage.insert(stage.end(), valueData + cell, valueData + cell + 8);
                cell += 7;
                continue;
            }
            const uint8_t bit = Vu::s_Bit[cell & 7];
            if (!(zoneMask[cell >> 3] & bit)) continue;
            if (zonal_detail::ZoneKey(zoneData[cell]) != key) break;
            const V value = valueData[cell];
            if ((valueMask[cell >> 3] & bit) && !zonal_detail::IsNaNValue(value)) {
                stage.push_back(value);
            } else if (!ignoreNoData) {
                invalidated = true;
                ++cell;
                break;
            }
        }
        if (invalidated) {
            // Nothing of this run counts; the rest of it is skipped by the invalid zone's branch.
            zoneValid.clear(zone);
            accumulators[zone].Reset();
            continue;
        }
        if (stage.empty()) continue;
        lanes[used] = {stage.data(), stage.size(), &accumulators[zone]};
        laneZone[used] = zone;
        if (++used == kLanes) closeGroup();
    }
    closeGroup();
}

template <class Z, class V>
void AccumulateLinearZonalRows(int32_t firstRow, uint32_t rowCount, int32_t width, const Z* zoneData,
                               const uint8_t* zoneMask, const V* valueData, const uint8_t* valueMask,
                               ZonalAccumulationState& state) {
    AccumulateZonalRows(firstRow, rowCount, width, zoneData, zoneMask, valueData, valueMask, state.ignoreNoData,
                        *state.zoneMap, state.zoneValid, state.linearAccumulators);
}

template <class Z, class V>
void AccumulateCircularZonalRows(int32_t firstRow, uint32_t rowCount, int32_t width, const Z* zoneData,
                                 const uint8_t* zoneMask, const V* valueData, const uint8_t* valueMask,
                                 ZonalAccumulationState& state) {
    AccumulateZonalRows(firstRow, rowCount, width, zoneData, zoneMask, valueData, valueMask, state.ignoreNoData,
                        *state.zoneMap, state.zoneValid, state.circularAccumulators);
}

// Picks the row variant for the planes' pixel types and runs it over the band (rowCount
// kAllRows = the whole block). Returns E_INVALIDARG for a pixel type that has no cell type
// here (above 10) or a band outside the block, E_POINTER for a plane without data or
// mask; nothing is accumulated then. The linear or circular family follows state.circular.
HRESULT AccumulateZonalBand(int32_t firstRow, uint32_t rowCount, const ZonalPlane& zone, const ZonalPlane& value,
                            ZonalAccumulationState& state);
