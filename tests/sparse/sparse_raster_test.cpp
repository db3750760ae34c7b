// Storage of the sparse raster: factory and index width, extents, hashing, clearing, cells.
#include "sparse/sparse_raster.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace {

using Vu::CellPos;
using Vu::ISparseRaster;
using Vu::ISparseRasterImpl;
using Vu::SparseRaster;

const WKSEnvelope kEnvelope{1000.0, 1950.0, 1100.0, 2000.0};

// Returns the lower and upper bound as first and second. The cast throws std::bad_cast if Index is
// not the raster's own index width.
template <class Index>
std::pair<CellPos<Index>, CellPos<Index>> ExtentOf(const ISparseRaster& raster) {
    CellPos<Index> lower, upper;
    dynamic_cast<const ISparseRasterImpl<Index>&>(raster).GetExtent(lower, upper);
    return {lower, upper};
}

// Reference FNV-1a, 64 bit, over explicit bytes.
uint64_t ReferenceFnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t hash = 14695981039346656037ull;
    for (uint8_t byte : bytes) {
        // The XOR comes before the multiplication, which is what makes this FNV-1a and not FNV-1.
        // The product wraps modulo 2^64, as the algorithm requires.
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Indices become 32-bit once either dimension reaches 65535. Zero or negative dimensions are
// accepted and do not by themselves change the width: (-1, 10) is short, (100000, -5) is long.
TEST(SparseRasterFactory, IndexWidthFollowsSize) {
    struct Case { CellPos<int32_t> size; bool longIndex; };
    const Case cases[] = {
        {{65534, 65534}, false}, {{65535, 1}, true}, {{1, 65535}, true}, {{-1, 10}, false},
        {{0, 0}, false}, {{100000, -5}, true}, {{65534, 70000}, true},
    };
    for (const Case& c : cases) {
        auto raster = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelFloat), kEnvelope, c.size);
        ASSERT_TRUE(raster) << c.size.x << "x" << c.size.y;
        // The pointer form of dynamic_cast gives null on a mismatch. Checking both widths shows
        // that a raster has one of them and not the other.
        EXPECT_EQ(dynamic_cast<ISparseRasterImpl<int32_t>*>(raster.get()) != nullptr, c.longIndex)
            << c.size.x << "x" << c.size.y;
        EXPECT_EQ(dynamic_cast<ISparseRasterImpl<uint16_t>*>(raster.get()) != nullptr, !c.longIndex)
            << c.size.x << "x" << c.size.y;
    }
}

TEST(SparseRasterFactory, UnsupportedPixelTypesGiveNothing) {
    // Each value is tried with a size for either index width, so both ways through the factory
    // must return an empty pointer.
    for (int32_t pixelType : {0, 1, 2, 11, 12, -1, 1 << 30}) {
        EXPECT_FALSE(Vu::s_MakeSparseRaster(static_cast<rstPixelType>(pixelType), kEnvelope, {10, 10})) << pixelType;
        EXPECT_FALSE(Vu::s_MakeSparseRaster(static_cast<rstPixelType>(pixelType), kEnvelope, {70000, 10})) << pixelType;
    }
}

template <class T>
class SparseRasterTyped : public ::testing::Test {};
using CellTypes = ::testing::Types<uint8_t, int8_t, uint16_t, int16_t, uint32_t, int32_t, float, double>;
TYPED_TEST_SUITE(SparseRasterTyped, CellTypes);

TYPED_TEST(SparseRasterTyped, FactoryMakesTheCellTypeOfThePixelTypeInBothWidths) {
    using T = TypeParam;
    const int32_t pixelType = Vu::TypeTraits<T>::pixelType;
    auto narrow = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(pixelType), kEnvelope, {100, 50});
    auto wide = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(pixelType), kEnvelope, {100, 65535});
    ASSERT_TRUE(narrow && wide);
    EXPECT_EQ(narrow->GetPixelType(), pixelType);
    EXPECT_EQ(wide->GetPixelType(), pixelType);
    // The extra parentheses keep the comma between the template arguments from splitting the
    // macro's arguments.
    EXPECT_NE((dynamic_cast<SparseRaster<T, uint16_t>*>(narrow.get())), nullptr);
    EXPECT_NE((dynamic_cast<SparseRaster<T, int32_t>*>(wide.get())), nullptr);

    // The dispatcher finds the same concrete raster, and cells round-trip through it.
    bool visited = false;
    // The callback receives the raster as its concrete type. The return value only says that a
    // type was found, so visited separately records that the callback ran, with the right cell
    // type and on the same object.
    EXPECT_TRUE(Vu::SparseRasterDispatch(*wide, [&](auto& concrete) {
        using Found = typename std::decay_t<decltype(concrete)>::Cell;
        visited = std::is_same_v<Found, T> && static_cast<ISparseRaster*>(&concrete) == wide.get();
        // Column 70001 is far beyond the raster's 100 columns, yet the cell is stored, because
        // tile column 17500 fits the index.
        EXPECT_TRUE(concrete.SetCell(70001, 65534, static_cast<Found>(7)));
        Found value{};
        EXPECT_TRUE(concrete.GetCell(70001, 65534, value));
        EXPECT_EQ(value, static_cast<Found>(7));
    }));
    EXPECT_TRUE(visited);
}

// An empty raster reports an inverted range: lower is 4 times the size and upper is 4, so size
// (10, 20) gives (40, 80) and (4, 4).
TEST(SparseRaster, NewRasterKeepsItsInputAndHasAnEmptyExtent) {
    const WKSEnvelope envelope{-5.5, 2.25, 7.0, 9.0};
    auto narrow = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelU8), envelope, {10, 20});
    EXPECT_EQ(narrow->GetSize(), (CellPos<int32_t>{10, 20}));
    EXPECT_EQ(narrow->GetEnvelope().XMin, envelope.XMin);
    EXPECT_EQ(narrow->GetEnvelope().YMin, envelope.YMin);
    EXPECT_EQ(narrow->GetEnvelope().XMax, envelope.XMax);
    EXPECT_EQ(narrow->GetEnvelope().YMax, envelope.YMax);
    auto [lower, upper] = ExtentOf<uint16_t>(*narrow);
    EXPECT_EQ(lower, (CellPos<uint16_t>{40, 80}));
    // The size checked next wraps in unsigned arithmetic: 4 - 40 = -36 becomes 65500. With 16
    // bits, emptiness therefore has to be seen from the bounds and not from the size.
    EXPECT_EQ(upper, (CellPos<uint16_t>{4, 4}));
    // 4 - 4 * size in 16-bit arithmetic.
    EXPECT_EQ(dynamic_cast<ISparseRasterImpl<uint16_t>&>(*narrow).GetExtentSize(),
              (CellPos<uint16_t>{static_cast<uint16_t>(4 - 40), static_cast<uint16_t>(4 - 80)}));

    auto wide = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelU8), envelope, {70000, 3});
    auto [wideLower, wideUpper] = ExtentOf<int32_t>(*wide);
    EXPECT_EQ(wideLower, (CellPos<int32_t>{280000, 12}));
    EXPECT_EQ(wideUpper, (CellPos<int32_t>{4, 4}));
    // In 32 bits the same difference stays negative, here -279996 and -8.
    EXPECT_EQ(dynamic_cast<ISparseRasterImpl<int32_t>&>(*wide).GetExtentSize(), (CellPos<int32_t>{4 - 280000, 4 - 12}));
}

// The lower bound is 4 times the smallest tile index and the upper one is 4 times the largest
// index plus 4, so upper is exclusive.
TEST(SparseRaster, ExtentCoversTheTilesInCells) {
    SparseRaster<float, uint16_t> raster(kEnvelope, {40, 30});
    raster.TileAt({0, 0});
    EXPECT_EQ(ExtentOf<uint16_t>(raster).first, (CellPos<uint16_t>{0, 0}));
    EXPECT_EQ(ExtentOf<uint16_t>(raster).second, (CellPos<uint16_t>{4, 4}));
    EXPECT_EQ(raster.GetExtentSize(), (CellPos<uint16_t>{4, 4}));

    // Without clearing, tile (0, 0) would hold the lower bound at (0, 0) for the next checks.
    raster.Clear();
    raster.TileAt({2, 5});
    raster.TileAt({7, 1});
    // A tile whose bits are all clear still counts: neither tile holds a value.
    EXPECT_EQ(ExtentOf<uint16_t>(raster).first, (CellPos<uint16_t>{8, 4}));
    // Each axis is taken on its own: columns 2 to 7 give 8 to 32 and rows 1 to 5 give 4 to 24,
    // although no tile sits in either corner.
    EXPECT_EQ(ExtentOf<uint16_t>(raster).second, (CellPos<uint16_t>{32, 24}));
    EXPECT_EQ(raster.GetExtentSize(), (CellPos<uint16_t>{24, 20}));

    SparseRaster<double, int32_t> wide(kEnvelope, {100000, 8});
    wide.TileAt({24000, 1});
    wide.TileAt({3, 0});
    EXPECT_EQ(ExtentOf<int32_t>(wide).first, (CellPos<int32_t>{12, 0}));
    // The larger tile was added first, so the bounds cannot depend on the order: (24000 + 1) * 4 =
    // 96004.
    EXPECT_EQ(ExtentOf<int32_t>(wide).second, (CellPos<int32_t>{96004, 8}));
}

TEST(SparseRaster, SixteenBitBoundsAreHeldInsteadOfWrapped) {
    // A tile in column and row 16383 ends at cell 65536, one past what 16 bits hold.
    SparseRaster<uint8_t, uint16_t> edge(kEnvelope, {65534, 65533});
    // 65533 / 4 and 65532 / 4 are both 16383, so this one cell creates the last tile column and
    // row that the raster can need.
    edge.SetCell(65533, 65532, 1);
    auto [lower, upper] = ExtentOf<uint16_t>(edge);
    EXPECT_EQ(lower, (CellPos<uint16_t>{65532, 65532}));
    // Wrapping would turn 65536 into 0 and put upper below lower, making a raster with a value
    // look empty.
    EXPECT_EQ(upper, (CellPos<uint16_t>{65535, 65535}));
    EXPECT_GT(upper.x, 65533);  // the last column of the raster stays inside the range

    // Without tiles, 4 * 16384 would wrap to 0 and make the empty range look full.
    SparseRaster<uint8_t, uint16_t> empty(kEnvelope, {16384, 20000});
    auto [emptyLower, emptyUpper] = ExtentOf<uint16_t>(empty);
    // 4 * 16384 = 65536 and 4 * 20000 = 80000 are both held at 65535.
    EXPECT_EQ(emptyLower, (CellPos<uint16_t>{65535, 65535}));
    // This is the condition for an empty range: lower is not below upper.
    EXPECT_GE(emptyLower.x, emptyUpper.x);
    EXPECT_GE(emptyLower.y, emptyUpper.y);
}

TEST(SparseRaster, ClearEmptiesTheMapAndKeepsItsBuckets) {
    SparseRaster<int16_t, uint16_t> raster(kEnvelope, {200, 200});
    // Clearing a raster that never had a tile must work too.
    raster.Clear();
    EXPECT_TRUE(raster.m_tiles.empty());
    for (int cell = 0; cell < 200; cell += 3) raster.SetCell(cell, 199 - cell, static_cast<int16_t>(cell));
    // Read after filling, so that it includes any growth caused by the tiles.
    const size_t buckets = raster.m_tiles.bucket_count();
    ASSERT_GT(raster.m_tiles.size(), 1u);
    raster.Clear();
    EXPECT_TRUE(raster.m_tiles.empty());
    // Keeping the buckets lets a raster be refilled to the same tile count without growing the
    // array again.
    EXPECT_EQ(raster.m_tiles.bucket_count(), buckets);
    // The extent is back to that of a new raster, 4 * 200 = 800 against 4, with nothing left from
    // the erased tiles.
    EXPECT_EQ(ExtentOf<uint16_t>(raster).first, (CellPos<uint16_t>{800, 800}));
    EXPECT_EQ(ExtentOf<uint16_t>(raster).second, (CellPos<uint16_t>{4, 4}));
}

TEST(SparseRaster, MapStartsSmallAndLoadsUpToEightTilesPerBucket) {
    SparseRaster<uint8_t, uint16_t> raster(kEnvelope, {10, 10});
    EXPECT_FLOAT_EQ(raster.m_tiles.max_load_factor(), 8.0f);
    // At 8 tiles per bucket, 16 buckets would already take 128 tiles before growing.
    EXPECT_LE(raster.m_tiles.bucket_count(), 16u);
}

TEST(SparseRaster, TileMapKeepsInsertionOrderAndFindsEveryKeyAsItGrows) {
    SparseRaster<uint16_t, int32_t> raster(kEnvelope, {100000, 100000});
    std::mt19937 random(5);
    std::vector<CellPos<int32_t>> inserted;
    while (inserted.size() < 5000) {
        // Columns run from -10000 to 9999, so negative keys are stored and found as well.
        const CellPos<int32_t> key{static_cast<int32_t>(random() % 20000) - 10000, static_cast<int32_t>(random() % 300)};
        auto [entry, isNew] = raster.m_tiles.try_emplace(key);
        // A repeated key leaves the existing tile alone and is skipped, which keeps the vector's
        // positions in step with the map's.
        if (!isNew) continue;
        // The insertion number marks the tile; 4999 at most, it fits the 16-bit cell.
        entry->second.values[0] = static_cast<uint16_t>(inserted.size());
        inserted.push_back(key);
    }
    ASSERT_EQ(raster.m_tiles.size(), inserted.size());
    // Walking follows insertion; every key is found with its own tile; the bucket array is a
    // power of two holding at most 8 tiles per bucket on average.
    size_t position = 0;
    for (const auto& [key, tile] : raster.m_tiles) {
        EXPECT_EQ(key, inserted[position]);
        EXPECT_EQ(raster.m_tiles.key_at(position), inserted[position]);
        EXPECT_EQ(tile.values[0], position);
        ++position;
    }
    // The walk above does not go through the buckets. This lookup does, and would expose keys lost
    // while the bucket array grew.
    for (size_t index = 0; index < inserted.size(); ++index) {
        auto found = raster.m_tiles.find(inserted[index]);
        ASSERT_NE(found, raster.m_tiles.end());
        EXPECT_EQ(found->second.values[0], index);
    }
    // Column 10001 is outside the drawn range, so this key is certainly absent.
    EXPECT_EQ(raster.m_tiles.find({10001, 0}), raster.m_tiles.end());
    const size_t buckets = raster.m_tiles.bucket_count();
    // A power of two has a single bit set, so the AND with its predecessor is 0.
    EXPECT_EQ(buckets & (buckets - 1), 0u);
    EXPECT_LE(inserted.size(), buckets * 8);
    // With the check before, this fixes the count: 5000 tiles need at least 625 buckets and fewer
    // than 1250, and the only power of two between is 1024.
    EXPECT_GT(inserted.size(), buckets * 8 / 2);
}

TEST(SparseRaster, CellsLandInTheTileLayout) {
    SparseRaster<int32_t, uint16_t> raster(kEnvelope, {20, 20});
    // Cell (9, 6) is tile (2, 1), tile position (1, 2): index 9, bit 0x40 of the second byte.
    ASSERT_TRUE(raster.SetCell(9, 6, -77));
    ASSERT_EQ(raster.m_tiles.size(), 1u);
    const auto& [key, tile] = *raster.m_tiles.begin();
    EXPECT_EQ(key, (CellPos<uint16_t>{2, 1}));
    EXPECT_EQ(tile.validBits[0], 0x00);
    EXPECT_EQ(tile.validBits[1], 0x40);
    // Values use the same index as the bits, tile row times 4 plus tile column: 2 * 4 + 1 = 9.
    EXPECT_EQ(tile.values[9], -77);

    // The tile's other cells are NoData, clearing works, positions outside the index fail.
    int32_t value = 0;
    // Cell (8, 6) is index 8 of the same tile. The tile exists, but the cell's own bit decides.
    EXPECT_FALSE(raster.GetCell(8, 6, value));
    raster.ClearCell(9, 6);
    EXPECT_FALSE(raster.GetCell(9, 6, value));
    // Clearing the last valid cell leaves an empty tile in the map, and such a tile still counts
    // for the extent.
    EXPECT_EQ(raster.m_tiles.size(), 1u);
    EXPECT_FALSE(raster.SetCell(-1, 0, 1));
    // Row 4 * 65536 needs tile row 65536, one more than 16 bits hold, while the row before it is
    // in tile row 65535. The raster's 20 rows are not the limit.
    EXPECT_FALSE(raster.SetCell(0, 4 * 65536, 1));
    EXPECT_TRUE(raster.SetCell(0, 4 * 65536 - 1, 1));
}

TEST(SparseTileKeyHash, IsFnv1aOverThePackedKey) {
    // The reference itself: FNV-1a 64 of "a" is a published test vector.
    ASSERT_EQ(ReferenceFnv1a({'a'}), 0xaf63dc4c8601ec8cull);
    const Vu::SparseTileKeyHash hash;
    // 16-bit: column low, column high, row low, row high.
    EXPECT_EQ(hash(CellPos<uint16_t>{0x1234, 0xABCD}), ReferenceFnv1a({0x34, 0x12, 0xCD, 0xAB}));
    // A zero key still goes through four rounds; its hash is not simply the starting value.
    EXPECT_EQ(hash(CellPos<uint16_t>{0, 0}), ReferenceFnv1a({0, 0, 0, 0}));
    // 32-bit: the column sign-extended to 64 bits before the row is OR-ed into the top half.
    EXPECT_EQ(hash(CellPos<int32_t>{0x01020304, 0x0A0B0C0D}),
              ReferenceFnv1a({0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A}));
    // Column -2 extends to 64 bits with its whole top half set, so OR-ing in row 5 changes
    // nothing. All rows of one negative column thus share a hash, and only the key comparison
    // tells them apart.
    EXPECT_EQ(hash(CellPos<int32_t>{-2, 5}), ReferenceFnv1a({0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}));
}

}  // namespace
