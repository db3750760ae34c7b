// The and-not mask of two sparse rasters: every cell valid in the mask raster becomes NoData
// in the target raster, tile by tile, where the target has a tile of the same key. Values are
// never touched and no tile is made or removed. Callers outside the library use it to cut one
// raster's cells out of another; nothing inside the library calls it.
#pragma once

#include "sparse/sparse_raster.h"

#include <memory>

namespace Vu::SparseRasterOperation {

// target &= ~mask. Does nothing when either pointer is empty, when either raster is not one of
// s_MakeSparseRaster's, or for a pixel type outside 3 to 10. Takes no lock: the caller keeps
// other users away from both rasters. Tiles are matched by tile position, so a mask of the
// other index width acts like one of the target's width.
void AndNotMask(std::shared_ptr<ISparseRaster> target, std::shared_ptr<ISparseRaster> mask);
// The same for a target of the 32-bit index width; AndNotMask hands over to it.
void AndNotMaskLong(std::shared_ptr<ISparseRaster> target, std::shared_ptr<ISparseRaster> mask);

// Per-tile step: both validity bytes become target AND NOT mask.
inline void AndNotTileMask(uint8_t (&targetBits)[2], const uint8_t (&maskBits)[2]) {
    targetBits[0] = static_cast<uint8_t>(targetBits[0] & ~maskBits[0]);
    targetBits[1] = static_cast<uint8_t>(targetBits[1] & ~maskBits[1]);
}

namespace detail {
// The key of `key` in another index width, or false when that width cannot hold it.
template <class To, class From>
bool ConvertKey(const CellPos<From>& key, CellPos<To>& out) {
    if (!std::in_range<To>(key.x) || !std::in_range<To>(key.y)) return false;
    out = {static_cast<To>(key.x), static_cast<To>(key.y)};
    return true;
}
}  // namespace detail

// The kernel: walks the map with fewer tiles (the mask's on a tie) and looks each key up in
// the other, so the cost follows the smaller tile count. No allocation, no rehash.
template <class TargetRaster, class MaskRaster>
void AndNotMaskTiles(TargetRaster& target, const MaskRaster& mask) {
    using TargetKey = typename TargetRaster::Key;
    using MaskKey = typename MaskRaster::Key;
    if (target.m_tiles.size() >= mask.m_tiles.size()) {
        for (const auto& [maskKey, maskTile] : mask.m_tiles) {
            TargetKey key;
            if (!detail::ConvertKey(maskKey, key)) continue;
            auto found = target.m_tiles.find(key);
            if (found != target.m_tiles.end()) AndNotTileMask(found->second.validBits, maskTile.validBits);
        }
    } else {
        for (auto& [targetKey, targetTile] : target.m_tiles) {
            MaskKey key;
            if (!detail::ConvertKey(targetKey, key)) continue;
            auto found = mask.m_tiles.find(key);
            if (found != mask.m_tiles.end()) {
                // Copy first: target and mask may be one raster.
                const uint8_t maskBits[2] = {found->second.validBits[0], found->second.validBits[1]};
                AndNotTileMask(targetTile.validBits, maskBits);
            }
        }
    }
}

}  // namespace Vu::SparseRasterOperation
