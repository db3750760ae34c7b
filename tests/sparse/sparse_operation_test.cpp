// The and-not mask: bits of matching tiles, every pair of cell types, widths, odd inputs.
#include "sparse/sparse_operation.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <utility>

namespace {

using Vu::CellPos;
using Vu::ISparseRaster;
using Vu::SparseRaster;
namespace Op = Vu::SparseRasterOperation;

const WKSEnvelope kEnvelope{0.0, 0.0, 100.0, 100.0};

// The reference form of dynamic_cast throws std::bad_cast when the factory made another cell type
// or index width, so a wrong assumption ends the test at once. The reference is valid only while a
// shared pointer keeps the raster alive.
template <class Raster>
Raster& Concrete(const std::shared_ptr<ISparseRaster>& raster) {
    return dynamic_cast<Raster&>(*raster);
}

// Takes a snapshot of the validity bits by tile key. Keys widen to 64 bits, so both index widths
// fit, and the ordered map makes comparisons independent of the order in which tiles were added.
// Cell values are not part of it.
template <class Raster>
std::map<std::pair<int64_t, int64_t>, std::pair<int, int>> BitsOf(const Raster& raster) {
    std::map<std::pair<int64_t, int64_t>, std::pair<int, int>> bits;
    for (const auto& [key, tile] : raster.m_tiles) bits[{key.x, key.y}] = {tile.validBits[0], tile.validBits[1]};
    return bits;
}

// Each target byte becomes target & ~mask: 0xFF & ~0x80 = 0x7F.
TEST(AndNotTileMask, ClearsTheMaskCells) {
    uint8_t target[2] = {0xFF, 0xFF};
    const uint8_t mask[2] = {0x80, 0x01};
    Op::AndNotTileMask(target, mask);
    EXPECT_EQ(target[0], 0x7F);  // cell (0, 0) is NoData now
    EXPECT_EQ(target[1], 0xFE);  // and so is cell (3, 3)
}

// Covers the three cases of a key: (0, 0) is on both sides, (1, 0) only in the target and (5, 5)
// only in the mask.
TEST(AndNotMask, MatchesTilesByKeyAndLeavesTheRestAlone) {
    auto target = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelU8), kEnvelope, {40, 40});
    auto mask = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelU8), WKSEnvelope{500.0, 500.0, 600.0, 520.0}, {24, 30});
    using Raster = SparseRaster<uint8_t, uint16_t>;
    auto& targetTiles = Concrete<Raster>(target);
    auto& maskTiles = Concrete<Raster>(mask);
    // TileAt adds the tile when the key is new. The bits are written directly, since the cell
    // values play no part in this test.
    auto set = [](Raster& raster, CellPos<uint16_t> key, uint8_t first, uint8_t second) {
        auto& tile = raster.TileAt(key);
        tile.validBits[0] = first;
        tile.validBits[1] = second;
    };
    set(targetTiles, {0, 0}, 0xFF, 0xFF);
    set(targetTiles, {1, 0}, 0xF0, 0x0F);
    set(maskTiles, {0, 0}, 0x80, 0x01);
    set(maskTiles, {5, 5}, 0xFF, 0xFF);
    const auto maskBefore = BitsOf(maskTiles);

    Op::AndNotMask(target, mask);

    // Envelopes and sizes differ: only the tile keys matter.
    using Bits = std::map<std::pair<int64_t, int64_t>, std::pair<int, int>>;
    // Comparing the whole map also proves that the mask's tile (5, 5) was not added to the target.
    EXPECT_EQ(BitsOf(targetTiles), (Bits{{{0, 0}, {0x7F, 0xFE}}, {{1, 0}, {0xF0, 0x0F}}}));
    EXPECT_EQ(BitsOf(maskTiles), maskBefore);
}

TEST(AndNotMask, EmptySidesAndSelfMasking) {
    auto target = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelS16), kEnvelope, {64, 64});
    auto empty = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelS16), kEnvelope, {64, 64});
    auto& tiles = Concrete<SparseRaster<int16_t, uint16_t>>(target);
    // 7 and 64 share no factor, so the rows are a permutation and each column and each row
    // receives exactly one cell.
    for (int cell = 0; cell < 64; ++cell) tiles.SetCell(cell, (cell * 7) % 64, static_cast<int16_t>(cell));
    const auto before = BitsOf(tiles);

    Op::AndNotMask(target, empty);
    EXPECT_EQ(BitsOf(tiles), before);
    // With an empty target the mask's tiles have nothing to act on and must not be created there.
    Op::AndNotMask(empty, target);
    EXPECT_TRUE((Concrete<SparseRaster<int16_t, uint16_t>>(empty).m_tiles.empty()));

    // A raster masked by itself loses every value but keeps every tile.
    Op::AndNotMask(target, target);
    // Target and mask are the same map here, and bits & ~bits is 0. The size is asserted first
    // because the loop below would pass without checking anything if the tiles had been erased.
    ASSERT_EQ(tiles.m_tiles.size(), before.size());
    for (const auto& [key, tile] : tiles.m_tiles) {
        EXPECT_EQ(tile.validBits[0], 0);
        EXPECT_EQ(tile.validBits[1], 0);
    }
}

// Foreign and null rasters are tried on either side. Each call must return without throwing and
// leave the one real raster as it was.
TEST(AndNotMask, OddInputsChangeNothing) {
    auto target = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelFloat), kEnvelope, {16, 16});
    auto& tiles = Concrete<SparseRaster<float, uint16_t>>(target);
    tiles.SetCell(1, 1, 2.5f);
    const auto before = BitsOf(tiles);

    // Another implementation of the interface is not read as one of ours.
    struct Foreign final : ISparseRaster {
        WKSEnvelope envelope{};
        const WKSEnvelope& GetEnvelope() const override { return envelope; }
        CellPos<int32_t> GetSize() const override { return {16, 16}; }
        void Clear() override {}
        rstPixelType GetPixelType() const override { return PT_FLOAT; }
    };
    // Foreign reports a supported pixel type and the target's size, so neither of these can serve
    // to tell it from a SparseRaster; its concrete type has to be examined.
    auto foreign = std::make_shared<Foreign>();
    Op::AndNotMask(target, foreign);
    Op::AndNotMask(foreign, target);
    Op::AndNotMask(target, nullptr);
    Op::AndNotMask(nullptr, target);
    Op::AndNotMaskLong(nullptr, nullptr);
    EXPECT_EQ(BitsOf(tiles), before);
}

// Target and mask may differ in index width. Tiles are then matched by the numeric tile position,
// whichever integer type holds it.
TEST(AndNotMask, LongWidthAndMixedWidthsMatchByTilePosition) {
    // (65535, 10) is the first size of the long width; (65534, 65534) the last of the short one.
    auto wideTarget = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelDouble), kEnvelope, {65535, 10});
    auto narrowTarget = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelDouble), kEnvelope, {65534, 65534});
    auto wideMask = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelU8), kEnvelope, {70000, 1000});
    auto narrowMask = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelU8), kEnvelope, {1000, 1000});
    auto& wt = Concrete<SparseRaster<double, int32_t>>(wideTarget);
    auto& nt = Concrete<SparseRaster<double, uint16_t>>(narrowTarget);
    auto& wm = Concrete<SparseRaster<uint8_t, int32_t>>(wideMask);
    auto& nm = Concrete<SparseRaster<uint8_t, uint16_t>>(narrowMask);
    // Each column and its right neighbour share a tile: 65533 and 65534 are both in tile column
    // 16383, at positions 1 and 2. The mask marks only the first of the two, so clearing a whole
    // tile would show up.
    for (int64_t column : {0, 5, 65533}) {
        wt.SetCell(column, 9, 1.0);
        wt.SetCell(column + 1, 9, 1.0);
        nt.SetCell(column, 9, 1.0);
        // For 65533 this writes column 65534, one past the narrow raster's last column. It is
        // still stored, because SetCell is limited by the tile index and not by the raster size.
        nt.SetCell(column + 1, 9, 1.0);
        wm.SetCell(column, 9, 1);
        // The remainder keeps the columns within the 1000 of this mask: 0 and 5 stay, 65533
        // becomes 533.
        nm.SetCell(column % 1000, 9, 1);
    }
    // Column 69999 is in tile column 17499, while the tiles of both targets end at 16383.
    wm.SetCell(69999, 9, 1);  // a key the 16-bit target cannot hold, simply unmatched

    Op::AndNotMask(wideTarget, wideMask);
    // The same mask is used a second time, so this result also depends on the first call having
    // left it intact.
    Op::AndNotMask(narrowTarget, wideMask);
    double value = 0;
    for (int64_t column : {0, 5, 65533}) {
        EXPECT_FALSE(wt.GetCell(column, 9, value)) << column;
        EXPECT_TRUE(wt.GetCell(column + 1, 9, value)) << column;
        EXPECT_FALSE(nt.GetCell(column, 9, value)) << column;
        EXPECT_TRUE(nt.GetCell(column + 1, 9, value)) << column;
    }

    // A 16-bit mask acts on a long target by the same tile positions.
    auto other = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelDouble), kEnvelope, {100000, 10});
    auto& ot = Concrete<SparseRaster<double, int32_t>>(other);
    ot.SetCell(5, 9, 1.0);
    ot.SetCell(65533, 9, 1.0);
    Op::AndNotMask(other, narrowMask);
    // Mask column 5 shares tile column 1 with the target cell and clears it. Mask column 533 is in
    // tile column 133, far from 16383, so the next cell survives.
    EXPECT_FALSE(ot.GetCell(5, 9, value));
    EXPECT_TRUE(ot.GetCell(65533, 9, value));  // narrowMask holds column 533, not 65533
}

// Every pair of cell types: random tiles on both sides, compared cell by cell with
// "valid in target and not valid in mask"; values and tile sets never change.
template <class Target, class Mask>
struct TypePair {
    using TargetCell = Target;
    using MaskCell = Mask;
};

// The fixture holds no state; it only carries the pair of types into the test body.
template <class Pair>
class AndNotMaskPairs : public ::testing::Test {};

// One use expands to eight pairs, one for each mask cell type. The eight uses below give 8 x 8 =
// 64 pairs, each run as a test of its own. A new cell type needs a pair here and a use in
// AllPairs.
#define DALK_PAIRS_OF(T) \
    TypePair<T, uint8_t>, TypePair<T, int8_t>, TypePair<T, uint16_t>, TypePair<T, int16_t>, \
    TypePair<T, uint32_t>, TypePair<T, int32_t>, TypePair<T, float>, TypePair<T, double>
using AllPairs = ::testing::Types<DALK_PAIRS_OF(uint8_t), DALK_PAIRS_OF(int8_t), DALK_PAIRS_OF(uint16_t),
                                  DALK_PAIRS_OF(int16_t), DALK_PAIRS_OF(uint32_t), DALK_PAIRS_OF(int32_t),
                                  DALK_PAIRS_OF(float), DALK_PAIRS_OF(double)>;
#undef DALK_PAIRS_OF
TYPED_TEST_SUITE(AndNotMaskPairs, AllPairs);

// Builds both rasters, masks one by the other and compares the result with copies taken before.
// Index must be the width the factory picks for size, uint16_t up to 65534 and int32_t from 65535
// in either direction, or Concrete throws.
template <class TargetCell, class MaskCell, class Index>
void CheckPair(CellPos<int32_t> size, int targetTiles, int maskTiles, uint32_t seed) {
    auto target = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::TypeTraits<TargetCell>::pixelType), kEnvelope, size);
    auto mask = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::TypeTraits<MaskCell>::pixelType), kEnvelope, size);
    auto& t = Concrete<SparseRaster<TargetCell, Index>>(target);
    auto& m = Concrete<SparseRaster<MaskCell, Index>>(mask);
    std::mt19937 random(seed);
    // Tiles drawn from a 12 x 12 grid so that about half of them meet a tile of the other side.
    auto fill = [&](auto& raster, int tileCount) {
        // Counts distinct tiles: a key drawn again only gets new contents. The grid has 144 keys,
        // so a larger tileCount would never finish.
        while (static_cast<int>(raster.m_tiles.size()) < tileCount) {
            auto& tile = raster.TileAt({static_cast<Index>(random() % 12), static_cast<Index>(random() % 12)});
            tile.validBits[0] = static_cast<uint8_t>(random());
            tile.validBits[1] = static_cast<uint8_t>(random());
            // Values below 100 fit every cell type, int8_t included, and are exact in float, so
            // later equality checks are sound.
            for (auto& value : tile.values) value = static_cast<std::decay_t<decltype(value)>>(random() % 100);
        }
    };
    fill(t, targetTiles);
    fill(m, maskTiles);
    // Full copies, cell values included, which BitsOf would not keep.
    const auto targetBefore = t.m_tiles;
    const auto maskBefore = m.m_tiles;

    Op::AndNotMask(target, mask);

    // Equal sizes, together with the lookup of each earlier key below, prove that the set of tiles
    // is the same.
    ASSERT_EQ(t.m_tiles.size(), targetBefore.size());
    ASSERT_EQ(m.m_tiles.size(), maskBefore.size());
    for (const auto& [key, before] : targetBefore) {
        const auto& after = t.m_tiles.at(key);
        auto maskTile = maskBefore.find(key);
        for (int cell = 0; cell < 16; ++cell) {
            const bool wasValid = before.validBits[cell / 8] & Vu::s_Bit[cell % 8];
            // Without a mask tile under this key nothing is masked, and the target bit must
            // survive.
            const bool masked = maskTile != maskBefore.end() && (maskTile->second.validBits[cell / 8] & Vu::s_Bit[cell % 8]);
            EXPECT_EQ(static_cast<bool>(after.validBits[cell / 8] & Vu::s_Bit[cell % 8]), wasValid && !masked)
                << key.x << "," << key.y << " cell " << cell;
            // The value stays even where the cell has just become NoData; only the bit changes.
            EXPECT_EQ(after.values[cell], before.values[cell]);
        }
    }
    // The mask is compared as well, because an operation that walks it could just as easily write
    // to it.
    for (const auto& [key, before] : maskBefore) {
        const auto& after = m.m_tiles.at(key);
        EXPECT_EQ(after.validBits[0], before.validBits[0]);
        EXPECT_EQ(after.validBits[1], before.validBits[1]);
    }
}

TYPED_TEST(AndNotMaskPairs, CellValidityIsTargetAndNotMask) {
    using T = typename TypeParam::TargetCell;
    using M = typename TypeParam::MaskCell;
    // Equal counts walk the mask, a smaller target walks the target, a smaller mask the mask.
    CheckPair<T, M, uint16_t>({48, 48}, 100, 100, 1);
    // 99 against 100 is the smallest difference that makes the target the smaller side; the call
    // before has equal counts.
    CheckPair<T, M, uint16_t>({48, 48}, 99, 100, 2);
    CheckPair<T, M, uint16_t>({48, 48}, 100, 40, 3);
    CheckPair<T, M, int32_t>({65535, 48}, 60, 90, 4);
    // The tiles stay in the same 12 x 12 grid. One large dimension is enough to select 32-bit
    // indices, here the row count and in the call before the column count.
    CheckPair<T, M, int32_t>({48, 70000}, 90, 60, 5);
}

}  // namespace
