// The factory of the sparse rasters and the 16 instances of their storage; the cursor's
// members are instantiated in sparse_cursor.cpp.
#include "sparse/sparse_raster.h"

#include <stdexcept>

namespace Vu {

// Defines the instances that the header declares extern, two index widths for each cell type. The
// type list here must match the header's, or users of a missing instance fail to link.
#define DALK_SPARSE_INSTANCE(T)                 \
    template class SparseRaster<T, uint16_t>; \
    template class SparseRaster<T, int32_t>;
DALK_SPARSE_INSTANCE(uint8_t)
DALK_SPARSE_INSTANCE(int8_t)
DALK_SPARSE_INSTANCE(uint16_t)
DALK_SPARSE_INSTANCE(int16_t)
DALK_SPARSE_INSTANCE(uint32_t)
DALK_SPARSE_INSTANCE(int32_t)
DALK_SPARSE_INSTANCE(float)
DALK_SPARSE_INSTANCE(double)
#undef DALK_SPARSE_INSTANCE

namespace {
// The raster must be owned by a shared_ptr from the start, because it derives from
// enable_shared_from_this.
template <class T>
std::shared_ptr<ISparseRaster> MakeOfWidth(bool longIndex, const WKSEnvelope& envelope, const CellPos<int32_t>& size) {
    if (longIndex) return std::make_shared<SparseRaster<T, int32_t>>(envelope, size);
    return std::make_shared<SparseRaster<T, uint16_t>>(envelope, size);
}
}  // namespace

std::shared_ptr<ISparseRaster> s_MakeSparseRaster(rstPixelType pixelType, const WKSEnvelope& envelope,
                                                  const CellPos<int32_t>& size) {
    // A 65534-column raster gets 16-bit keys, its last tile column being 65534 / 4 = 16383; 65535
    // columns select 32 bits.
    const bool longIndex = s_NeedsLongIndex(size);
    // Each code must be paired with the cell type whose traits report that same code: GetPixelType
    // answers from the type, and SparseRasterDispatch compares that answer before it tries a cast.
    switch (static_cast<int32_t>(pixelType)) {
        case kPixelU8: return MakeOfWidth<uint8_t>(longIndex, envelope, size);
        case kPixelS8: return MakeOfWidth<int8_t>(longIndex, envelope, size);
        case kPixelU16: return MakeOfWidth<uint16_t>(longIndex, envelope, size);
        case kPixelS16: return MakeOfWidth<int16_t>(longIndex, envelope, size);
        case kPixelU32: return MakeOfWidth<uint32_t>(longIndex, envelope, size);
        case kPixelS32: return MakeOfWidth<int32_t>(longIndex, envelope, size);
        case kPixelFloat: return MakeOfWidth<float>(longIndex, envelope, size);
        case kPixelDouble: return MakeOfWidth<double>(longIndex, envelope, size);
        default: return nullptr;
    }
}

}  // namespace Vu
