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

}  // namespace zonal_detail

namespace zonal_detail {

// Feeds one zone's accumulator along a run of cells. The linear form keeps the moments in
// registers for the run (the summary's buffer writes could otherwise alias them and force a
// reload per cell) and stores them back when the run ends, or before an allocation failure
// of the summary leaves the kernel, so that a value is in the moments before the summary
// sees it, as ZoneAccumulator::Add has it.
template <class Accumulator> class RunFeeder {
public:
    explicit RunFeeder(Accumulator& a) : m_a(a) {}
    void Add(double x) { m_a.Add(x); }
    void Commit() {}

private:
    Accumulator& m_a;
};

template <> class RunFeeder<ZoneAccumulator> {
public:
    explicit RunFeeder(ZoneAccumulator& a)
        : m_a(a), m_count(a.moments.count), m_mean(a.moments.mean), m_m2(a.moments.m2) {}
    [[gnu::always_inline]] void Add(double x) {
        // RunningMoments::Add, step for step.
        ++m_count;
        if (m_count == 1) {
            m_mean = x;
            m_m2 = 0.0;
        } else {
            const double d = x - m_mean;
            const double reciprocal = 1.0 / static_cast<double>(m_count);
            m_mean = m_mean + reciprocal * d;
            m_m2 += (x - m_mean) * d;
        }
        QuantileSummary& s = m_a.summary;
        s.buffer.push_back(x);
        ++s.count;
        if (s.buffer.size() >= s.bufferCapacity) {
            Commit();
            s.Flush();
        }
    }
    void Commit() {
        m_a.moments.count = m_count;
        m_a.moments.mean = m_mean;
        m_a.moments.m2 = m_m2;
    }

private:
    ZoneAccumulator& m_a;
    uint64_t m_count;
    double m_mean;
    double m_m2;
};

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
        zonal_detail::RunFeeder<Accumulator> feeder(accumulators[zone]);
        bool invalidated = false;
        try {
            for (; cell < end; ++cell) {
                const uint8_t bit = Vu::s_Bit[cell & 7];
                if (!(zoneMask[cell >> 3] & bit)) continue;
                if (zonal_detail::ZoneKey(zoneData[cell]) != key) break;
                const V value = valueData[cell];
                if ((valueMask[cell >> 3] & bit) && !zonal_detail::IsNaNValue(value)) {
                    feeder.Add(static_cast<double>(value));
                } else if (!ignoreNoData) {
                    invalidated = true;
                    ++cell;
                    break;  // the rest of the run is skipped by the invalid zone's branch
                }
            }
        } catch (...) {
            feeder.Commit();
            throw;
        }
        if (invalidated) {
            zoneValid.clear(zone);
            accumulators[zone].Reset();
        } else {
            feeder.Commit();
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
