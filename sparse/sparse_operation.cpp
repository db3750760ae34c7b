// The exported entry points of the and-not mask; the kernels are templates in the header.
#include "sparse/sparse_operation.h"

namespace Vu::SparseRasterOperation {

namespace {
// Both rasters are found by their actual types, so a raster whose size and width disagree,
// or a raster of another implementation, cannot be misread.
void Run(ISparseRaster& target, ISparseRaster& mask) {
    SparseRasterDispatch(target, [&](auto& concreteTarget) {
        SparseRasterDispatch(mask, [&](const auto& concreteMask) { AndNotMaskTiles(concreteTarget, concreteMask); });
    });
}
}  // namespace

void AndNotMask(std::shared_ptr<ISparseRaster> target, std::shared_ptr<ISparseRaster> mask) {
    if (!target || !mask) return;
    if (s_NeedsLongIndex(target->GetSize())) {
        AndNotMaskLong(std::move(target), std::move(mask));
        return;
    }
    Run(*target, *mask);
}

void AndNotMaskLong(std::shared_ptr<ISparseRaster> target, std::shared_ptr<ISparseRaster> mask) {
    if (!target || !mask) return;
    Run(*target, *mask);
}

}  // namespace Vu::SparseRasterOperation
