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

// The per-cell loop over rows [firstRow, firstRow + rowCount) of a width-wide band.
template <class Z, class V, class Accumulator>
void AccumulateZonalRows(int32_t firstRow, uint32_t rowCount, int32_t width, const Z* zoneData,
                         const uint8_t* zoneMask, const V* valueData, const uint8_t* valueMask, bool ignoreNoData,
                         const ZoneMap& zoneMap, ZoneValidBits& zoneValid, std::vector<Accumulator>& accumulators) {
    const int64_t begin = static_cast<int64_t>(firstRow) * width;
    const int64_t end = begin + static_cast<int64_t>(rowCount) * width;
    // Zones come in runs along a row: remember the last lookup.
    int32_t lastKey = 0;
    int32_t lastIndex = -1;
    bool haveLast = false;
    const auto mapEnd = zoneMap.end();
    for (int64_t cell = begin; cell < end; ++cell) {
        const uint8_t bit = Vu::s_Bit[cell & 7];
        if (!(zoneMask[cell >> 3] & bit)) continue;
        const int32_t key = zonal_detail::ZoneKey(zoneData[cell]);
        if (!haveLast || key != lastKey) {
            const auto found = zoneMap.find(key);
            lastIndex = found == mapEnd ? -1 : found->second;
            lastKey = key;
            haveLast = true;
        }
        if (lastIndex < 0) continue;
        const size_t zone = static_cast<size_t>(lastIndex);
        if (!zoneValid.test(zone)) continue;
        const V value = valueData[cell];
        if ((valueMask[cell >> 3] & bit) && !zonal_detail::IsNaNValue(value)) {
            accumulators[zone].Add(static_cast<double>(value));
        } else if (!ignoreNoData) {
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
