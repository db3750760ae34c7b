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

constexpr size_t kRunChunk = 64;

// One run of cells of one zone into a linear accumulator, from cell up to the first cell of
// another zone (its index is returned), or past the first NoData value when NoData is not
// ignored (invalidated is then set). The values go the way of ZoneAccumulator::Add, in the
// same order: the moments are kept in registers for the run, the values are staged in small
// chunks that never pass the summary's next flush, and the flush comes at the same value as
// Insert would bring it, with the moments stored first. Room for a chunk is made before any
// of its values enters the moments.
template <class Z, class V>
int64_t FeedLinearRun(int64_t cell, int64_t end, int32_t key, const Z* zoneData, const uint8_t* zoneMask,
                      const V* valueData, const uint8_t* valueMask, bool ignoreNoData, ZoneAccumulator& a,
                      bool& invalidated) {
    QuantileSummary& s = a.summary;
    uint64_t count = a.moments.count;
    double mean = a.moments.mean;
    double m2 = a.moments.m2;
    auto store = [&] {
        a.moments.count = count;
        a.moments.mean = mean;
        a.moments.m2 = m2;
    };
    auto makeRoom = [&](auto& buffer, size_t room) {
        if (buffer.capacity() - buffer.size() < room) {
            const size_t doubled = 2 * buffer.capacity();
            const size_t needed = buffer.size() + room;
            const size_t cap = s.bufferCapacity > needed ? static_cast<size_t>(s.bufferCapacity) : needed;
            buffer.reserve(doubled > needed ? (doubled < cap ? doubled : cap) : needed);
        }
    };
    for (;;) {
        // float32 values are buffered as such while nothing wider is (the summary's rule).
        const bool narrow = std::is_same_v<V, float> && s.buffer.empty();
        const size_t buffered = s.BufferedCount();
        const uint64_t untilFlush = buffered < s.bufferCapacity ? s.bufferCapacity - buffered : 1;
        const size_t room = untilFlush < kRunChunk ? static_cast<size_t>(untilFlush) : kRunChunk;
        if (narrow) makeRoom(s.buffer32, room);
        else makeRoom(s.buffer, room);
        V chunk[kRunChunk];
        size_t staged = 0;
        bool runEnds = false;
        for (; cell < end && staged < room; ++cell) {
            const uint8_t bit = Vu::s_Bit[cell & 7];
            if (!(zoneMask[cell >> 3] & bit)) continue;
            if (ZoneKey(zoneData[cell]) != key) {
                runEnds = true;
                break;
            }
            const V value = valueData[cell];
            if ((valueMask[cell >> 3] & bit) && !IsNaNValue(value)) {
                const double x = static_cast<double>(value);
                // RunningMoments::Add, step for step.
                ++count;
                if (count == 1) {
                    mean = x;
                    m2 = 0.0;
                } else {
                    const double d = x - mean;
                    const double reciprocal = 1.0 / static_cast<double>(count);
                    mean = mean + reciprocal * d;
                    m2 += (x - mean) * d;
                }
                chunk[staged++] = value;
            } else if (!ignoreNoData) {
                invalidated = true;
                ++cell;
                return cell;  // the accumulator is reset: nothing staged matters
            }
        }
        // Within the room made above.
        if (narrow) s.buffer32.insert(s.buffer32.end(), chunk, chunk + staged);
        else s.buffer.insert(s.buffer.end(), chunk, chunk + staged);
        s.count += staged;
        store();
        if (staged != 0 && s.BufferedCount() >= s.bufferCapacity) s.Flush();
        if (runEnds || cell >= end) return cell;
    }
}

}  // namespace zonal_detail

// The per-cell loop over rows [firstRow, firstRow + rowCount) of a width-wide band. Zones
// come in runs along a row: after one lookup the inner loop stays with that zone's
// accumulator until a cell of another zone (or a NoData value that invalidates it).
template <class Z, class V, class Accumulator>
void AccumulateZonalRows(int32_t firstRow, uint32_t rowCount, int32_t width, const Z* zoneData,
                         const uint8_t* zoneMask, const V* valueData, const uint8_t* valueMask, bool ignoreNoData,
                         const ZoneMap& zoneMap, ZoneValidBits& zoneValid, std::vector<Accumulator>& accumulators) {
    const int64_t begin = static_cast<int64_t>(firstRow) * width;
    const int64_t end = begin + static_cast<int64_t>(rowCount) * width;
    const auto mapEnd = zoneMap.end();
    int64_t cell = begin;
    while (cell < end) {
        if (!(zoneMask[cell >> 3] & Vu::s_Bit[cell & 7])) {
            ++cell;
            continue;
        }
        const int32_t key = zonal_detail::ZoneKey(zoneData[cell]);
        const auto found = zoneMap.find(key);
        const int32_t index = found == mapEnd ? -1 : found->second;
        if (index < 0 || !zoneValid.test(static_cast<size_t>(index))) {
            // Skip the whole run of this key: none of its cells is looked at further.
            for (++cell; cell < end; ++cell) {
                if (!(zoneMask[cell >> 3] & Vu::s_Bit[cell & 7])) continue;
                if (zonal_detail::ZoneKey(zoneData[cell]) != key) break;
            }
            continue;
        }
        const size_t zone = static_cast<size_t>(index);
        bool invalidated = false;
        if constexpr (std::is_same_v<Accumulator, ZoneAccumulator>) {
            cell = zonal_detail::FeedLinearRun(cell, end, key, zoneData, zoneMask, valueData, valueMask, ignoreNoData,
                                               accumulators[zone], invalidated);
        } else {
            Accumulator& a = accumulators[zone];
            for (; cell < end; ++cell) {
                const uint8_t bit = Vu::s_Bit[cell & 7];
                if (!(zoneMask[cell >> 3] & bit)) continue;
                if (zonal_detail::ZoneKey(zoneData[cell]) != key) break;
                const V value = valueData[cell];
                if ((valueMask[cell >> 3] & bit) && zonal_detail::IsDirection(value)) {
                    a.Add(static_cast<double>(value));
                } else if (!ignoreNoData) {
                    invalidated = true;
                    ++cell;
                    break;
                }
            }
        }
        if (invalidated) {
            // The rest of the run is skipped by the invalid zone's branch.
            zoneValid.clear(zone);
            accumulators[zone].Reset();
        }
    }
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
