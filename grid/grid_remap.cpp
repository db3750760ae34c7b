// The grid object's remap-file reclassifications: one call each into the shared routines.
#include "grid/dalk_grid.h"
#include "grid/remap_ops.h"

namespace dalk {

using Ops = analysis::RemapOps<DalkGrid, analysis::GridTraits>;

HRESULT DalkGrid::ReclassByRanges(IGrid* input, VARIANT_BOOL missingToNoData, VARIANT_BOOL noDataOnly,
                                  VARIANT_BOOL asMask) {
    // The Ops object is a temporary built on this grid for one call, so whatever must outlast the
    // call has to be kept on the grid or elsewhere outside it.
    return host::detail::Guard([&] { return Ops(*this).ReclassByRanges(input, missingToNoData, noDataOnly, asMask); });
}

// RemapByTable ends its NoData case here: it passes a helper grid holding the prepared statement
// as result, the lookup's input as input, and true and false for the two flags.
HRESULT DalkGrid::ApplyRemapNoData(IGrid* result, IGrid* input, bool executeDirectly, bool asMask) {
    return host::detail::Guard([&] { return Ops(*this).ApplyRemapNoData(result, input, executeDirectly, asMask); });
}

HRESULT DalkGrid::ReclassByDescriptor(IUnknown* input, IUnknown* remap, VARIANT_BOOL keepUnmapped,
                                      IGeoDataset** raster) {
    return host::detail::Guard([&] { return Ops(*this).ReclassByDescriptor(input, remap, keepUnmapped, raster); });
}

HRESULT DalkGrid::ReclassByTable(IGrid* input, ITable* table, IField* from, IField* to, IField* out,
                                 VARIANT_BOOL keepUnmapped) {
    return host::detail::Guard([&] { return Ops(*this).ReclassByTable(input, table, from, to, out, keepUnmapped); });
}

HRESULT DalkGrid::SignSlice(IGrid* input) {
    // The same grid serves as both arguments of the shared routine.
    return host::detail::Guard([&] { return Ops(*this).SignSlice(input, input); });
}

HRESULT DalkGrid::get_InNestedOperation(VARIANT_BOOL* nested) {
    // Checked before the write, since this getter runs outside Guard. The answer reflects
    // NestedRemap at the moment of the call and is not stored.
    if (!nested) return E_POINTER;
    *nested = analysis::NestedRemap() ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

}  // namespace dalk
