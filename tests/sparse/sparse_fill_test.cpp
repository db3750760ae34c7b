// Loading blocks of cells into a sparse raster through its interface, and its usage figures.
#include "sparse/sparse_fill.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

namespace {

using Vu::CellPos;
using Vu::SparseRaster;

// Loads a block with random values and validity, then checks it three ways: the returned count, a
// read of each block cell, and the usage figures. Only columns 0 to 9 and rows 14 to 19 of the
// block lie inside, 60 of its 117 cells.
TEST(SparseFill, LoadsTheValidCellsInsideTheRaster) {
    auto raster = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelS16), WKSEnvelope{0.0, 0.0, 30.0, 20.0}, {30, 20});
    // A 13 x 9 block from (-3, 14): it reaches past the left and bottom edges.
    const int32_t width = 13, height = 9;
    const int64_t originColumn = -3, originRow = 14;
    std::mt19937 random(3);
    std::vector<int16_t> values(width * height);
    // One bit per cell with no padding between rows: 117 cells take 15 bytes, and the last three
    // bits stay unused.
    std::vector<uint8_t> mask((width * height + 7) / 8);
    int64_t expectedStored = 0;
    std::set<std::pair<int64_t, int64_t>> tiles;
    for (int64_t cell = 0; cell < width * height; ++cell) {
        values[cell] = static_cast<int16_t>(static_cast<int>(random() % 2000) - 1000);
        // The value stays in the block while its mask bit stays 0, so a loader that ignored the
        // mask would be caught.
        if (random() % 3 == 0) continue;
        // Bits run from the highest down: cell 10 is byte 1, bit 0x20.
        mask[cell / 8] |= static_cast<uint8_t>(0x80 >> (cell % 8));
        const int64_t column = originColumn + cell % width, row = originRow + cell / width;
        if (column >= 0 && column < 30 && row >= 0 && row < 20) {
            ++expectedStored;
            // Tiles are 4 x 4 cells. The bounds check must come first, because -3 / 4 truncates to
            // 0 and would count an outside cell in tile column 0.
            tiles.insert({column / 4, row / 4});
        }
    }
    EXPECT_EQ(Vu::s_LoadSparseCells(*raster, originColumn, originRow, width, height, values.data(), mask.data()),
              expectedStored);

    auto& concrete = dynamic_cast<SparseRaster<int16_t, uint16_t>&>(*raster);
    for (int64_t cell = 0; cell < width * height; ++cell) {
        const int64_t column = originColumn + cell % width, row = originRow + cell / width;
        const bool inside = column >= 0 && column < 30 && row >= 0 && row < 20;
        const bool valid = mask[cell / 8] & (0x80 >> (cell % 8));
        int16_t value = 0;
        // Outside cells are read too, so a cell stored beyond the raster's edge fails here even if
        // the count is right.
        EXPECT_EQ(concrete.GetCell(column, row, value), inside && valid) << column << "," << row;
        if (inside && valid) {
            EXPECT_EQ(value, values[cell]);
        }
    }

    Vu::SparseRasterUsage usage;
    ASSERT_TRUE(Vu::s_GetSparseRasterUsage(*raster, usage));
    EXPECT_EQ(usage.tiles, static_cast<int64_t>(tiles.size()));
    EXPECT_EQ(usage.validCells, expectedStored);
    // Only a lower bound, as the tile payload alone accounts for this much.
    EXPECT_GE(usage.bytes, static_cast<int64_t>(tiles.size() * sizeof(Vu::SparseTile<int16_t>)));
}

TEST(SparseFill, RefusesWhatItCannotLoad) {
    struct Foreign final : Vu::ISparseRaster {
        WKSEnvelope envelope{};
        const WKSEnvelope& GetEnvelope() const override { return envelope; }
        CellPos<int32_t> GetSize() const override { return {4, 4}; }
        void Clear() override {}
        rstPixelType GetPixelType() const override { return PT_UCHAR; }
    } foreign;
    // The single cell is marked valid, so the refusals below cannot come from an empty mask.
    const uint8_t cell = 1, mask = 0x80;
    EXPECT_EQ(Vu::s_LoadSparseCells(foreign, 0, 0, 1, 1, &cell, &mask), -1);
    Vu::SparseRasterUsage usage;
    EXPECT_FALSE(Vu::s_GetSparseRasterUsage(foreign, usage));
    auto raster = Vu::s_MakeSparseRaster(static_cast<rstPixelType>(Vu::kPixelU8), WKSEnvelope{}, {4, 4});
    EXPECT_EQ(Vu::s_LoadSparseCells(*raster, 0, 0, -1, 1, &cell, &mask), -1);
    // An empty block is a success with nothing stored, even with null pointers, while a negative
    // width is refused with -1.
    EXPECT_EQ(Vu::s_LoadSparseCells(*raster, 0, 0, 0, 0, nullptr, nullptr), 0);
}

}  // namespace
