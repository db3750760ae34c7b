/*
 * Turns the runtime pixel types of a zone plane and a value plane into one typed row loop.
 * AccumulateZonalBand checks the whole request first, then its switch fixes the zone element type,
 * DispatchValue fixes the value element type, and RunRows picks the circular or linear loop.
 * Results go only into the caller's state, whose zone map must already be filled and whose
 * accumulators must already be sized.
 */
#include "zonal/zonal_kernels.h"

namespace {

// The casts trust the pixel types chosen by the two switches, so a case paired with the wrong
// element type would misread the plane.
template <class Z, class V>
void RunRows(int32_t firstRow, uint32_t rowCount, int32_t width, const ZonalPlane& zone, const ZonalPlane& value,
             ZonalAccumulationState& state) {
    const auto* zoneData = static_cast<const Z*>(zone.data);
    const auto* valueData = static_cast<const V*>(value.data);
    if (state.circular) {
        AccumulateCircularZonalRows(firstRow, rowCount, width, zoneData, zone.mask, valueData, value.mask, state);
    } else {
        AccumulateLinearZonalRows(firstRow, rowCount, width, zoneData, zone.mask, valueData, value.mask, state);
    }
}

template <class Z>
HRESULT DispatchValue(int32_t firstRow, uint32_t rowCount, const ZonalPlane& zone, const ZonalPlane& value,
                      ZonalAccumulationState& state) {
    const int32_t w = zone.width;
    switch (value.pixelType) {
    // Types 0 to 3 are all read as one whole byte per cell.
    case 0: case 1: case 2: case 3: RunRows<Z, uint8_t>(firstRow, rowCount, w, zone, value, state); break;
    case 4: RunRows<Z, int8_t>(firstRow, rowCount, w, zone, value, state); break;
    case 5: RunRows<Z, uint16_t>(firstRow, rowCount, w, zone, value, state); break;
    case 6: RunRows<Z, int16_t>(firstRow, rowCount, w, zone, value, state); break;
    case 7: RunRows<Z, uint32_t>(firstRow, rowCount, w, zone, value, state); break;
    case 8: RunRows<Z, int32_t>(firstRow, rowCount, w, zone, value, state); break;
    case 9: RunRows<Z, float>(firstRow, rowCount, w, zone, value, state); break;
    case 10: RunRows<Z, double>(firstRow, rowCount, w, zone, value, state); break;
    default: return E_INVALIDARG;
    }
    return S_OK;
}

// This range must match the cases of both switches; a new pixel type has to be added in all three
// places.
bool KnownType(int32_t type) { return type >= 0 && type <= 10; }

}  // namespace

HRESULT AccumulateZonalBand(int32_t firstRow, uint32_t rowCount, const ZonalPlane& zone, const ZonalPlane& value,
                            ZonalAccumulationState& state) {
    if (!KnownType(zone.pixelType) || !KnownType(value.pixelType)) return E_INVALIDARG;
    if (!zone.data || !zone.mask || !value.data || !value.mask || !state.zoneMap) return E_POINTER;
    // Resolved before the bounds test, which would otherwise take the marker for 4294967295 rows.
    // The caller's firstRow is ignored here.
    if (rowCount == kAllRows) {
        firstRow = 0;
        rowCount = static_cast<uint32_t>(zone.height);
    }
    const int64_t cells = static_cast<int64_t>(zone.width) * zone.height;
    // Widened to 64 bits before adding and multiplying. With width 100 and height 50, rows 40 to
    // 59 give 6000 against 5000 cells and are refused.
    const int64_t lastCell = (static_cast<int64_t>(firstRow) + rowCount) * zone.width;
    // The value block must cover the zone block's cells, and the band must lie inside both.
    if (firstRow < 0 || zone.width < 0 || lastCell > cells || value.width != zone.width ||
        static_cast<int64_t>(value.width) * value.height < cells) {
        return E_INVALIDARG;
    }
    // The kernels use a zone's index for both its valid bit and its accumulator, so the bits must
    // cover the family in use.
    const size_t zones = state.circular ? state.circularAccumulators.size() : state.linearAccumulators.size();
    if (state.zoneValid.size() < zones) return E_INVALIDARG;
    switch (zone.pixelType) {
    case 0: case 1: case 2: case 3: return DispatchValue<uint8_t>(firstRow, rowCount, zone, value, state);
    case 4: return DispatchValue<int8_t>(firstRow, rowCount, zone, value, state);
    case 5: return DispatchValue<uint16_t>(firstRow, rowCount, zone, value, state);
    case 6: return DispatchValue<int16_t>(firstRow, rowCount, zone, value, state);
    case 7: return DispatchValue<uint32_t>(firstRow, rowCount, zone, value, state);
    case 8: return DispatchValue<int32_t>(firstRow, rowCount, zone, value, state);
    case 9: return DispatchValue<float>(firstRow, rowCount, zone, value, state);
    case 10: return DispatchValue<double>(firstRow, rowCount, zone, value, state);
    default: return E_INVALIDARG;
    }
}
