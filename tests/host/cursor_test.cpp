// The host raster cursor: walk order, edge blocks with and without resizing, margins, the
// Next/Reset protocol and the cells it reads.
#include "platform/host/host.h"
#include "platform/tolvek/create_instance.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

using namespace dalk::host;

namespace {

// One stop of the cursor: the block's top left corner in raster cells, which is negative where a
// margin reaches past the raster, its size with margins included, and its cells.
struct Visit {
    double x, y;
    LONG w, h;
    dalk::test::Cells cells;
};

// Reads the current block before it moves, because a cursor stands on its first block once Init or
// Create is done. It leaves the cursor at the end, so a second walk needs a Reset first.
std::vector<Visit> Walk(IRasterCursor* cursor) {
    std::vector<Visit> visits;
    for (;;) {
        ComPtr<IPnt> tl;
        ComPtr<IPixelBlock> block;
        EXPECT_EQ(cursor->get_TopLeft(&tl), S_OK);
        EXPECT_EQ(cursor->get_PixelBlock(&block), S_OK);
        Visit v{};
        tl->get_X(&v.x);
        tl->get_Y(&v.y);
        block->get_Width(&v.w);
        block->get_Height(&v.h);
        // Taken before Next, which may read the following cells into the same block object.
        v.cells = dalk::test::BlockCells(block.Get());
        visits.push_back(v);
        // Neither 0 nor -1, the two answers expected below, so a Next that leaves it unwritten is
        // noticed.
        SHORT more = 7;
        HRESULT hr = cursor->Next(&more);
        if (hr == S_FALSE) {
            EXPECT_EQ(more, 0);
            break;
        }
        EXPECT_EQ(hr, S_OK);
        EXPECT_EQ(more, -1);
        // Keeps a cursor that never reports its end from hanging the test; the walks here take at
        // most 6 steps.
        if (visits.size() > 100) break;
    }
    return visits;
}

// 5 x 3 raster, value = 10 * row + column.
dalk::test::TestRaster Grid() {
    // Filled row by row, so a value tells its own place: 12 is row 1, column 2.
    std::vector<double> values;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 5; ++col) values.push_back(10 * row + col);
    return dalk::test::MakeMemRaster(PT_LONG, 5, 3, values);
}

// The cursor comes back without a raster. The caller sets it up with Init or Create before walking
// it.
ComPtr<IRasterCursorSetup> NewCursor() {
    ComPtr<IRasterCursorSetup> setup;
    EXPECT_EQ(YbCreateInstance(CLSID_RasterCursor, nullptr, 23, uuidof<IRasterCursorSetup>(), setup.AsVoid()), S_OK);
    return setup;
}

// Checks every cell of a visit against the grid: valid exactly inside the raster.
void ExpectGridCells(const Visit& v) {
    for (LONG r = 0; r < v.h; ++r)
        for (LONG c = 0; c < v.w; ++c) {
            // With margins or full-size edge blocks these run from -1 to past the last column or
            // row. Such cells must be invalid, and their values are not looked at.
            double col = v.x + c, row = v.y + r;
            bool inside = col >= 0 && col < 5 && row >= 0 && row < 3;
            size_t i = size_t(r * v.w + c);
            EXPECT_EQ(v.cells.valid[i], inside) << col << "," << row;
            if (inside) {
                EXPECT_EQ(v.cells.values[i], 10 * row + col);
            }
        }
}

TEST(RasterCursor, WalksRowsOfBlocksAndCutsEdgeBlocks) {
    auto grid = Grid();
    auto setup = NewCursor();
    auto size = CreatePnt(2, 2);
    ASSERT_EQ(setup->Init(grid.raster.Get(), size.Get()), S_OK);
    auto visits = Walk(setup.As<IRasterCursor>().Get());
    // Blocks go left to right and then down. Columns start at 0, 2 and 4, which leaves 5 - 4 = 1
    // cell of width for the last, and rows start at 0 and 2, which leaves 3 - 2 = 1 of height.
    const std::vector<std::pair<std::pair<double, double>, std::pair<LONG, LONG>>> expected = {
        {{0, 0}, {2, 2}}, {{2, 0}, {2, 2}}, {{4, 0}, {1, 2}}, {{0, 2}, {2, 1}}, {{2, 2}, {2, 1}}, {{4, 2}, {1, 1}}};
    ASSERT_EQ(visits.size(), expected.size());
    for (size_t i = 0; i < visits.size(); ++i) {
        EXPECT_EQ(std::make_pair(visits[i].x, visits[i].y), expected[i].first) << i;
        EXPECT_EQ(std::make_pair(visits[i].w, visits[i].h), expected[i].second) << i;
        ExpectGridCells(visits[i]);
    }
}

TEST(RasterCursor, KeepsFullSizeEdgeBlocksWhenResizingIsOff) {
    auto grid = Grid();
    auto setup = NewCursor();
    // Set before Init, so that it is in force when the first block is made.
    ASSERT_EQ(setup->put_AllowResize(0), S_OK);
    SHORT allow = -1;
    setup->get_AllowResize(&allow);
    EXPECT_EQ(allow, 0);
    auto size = CreatePnt(2, 2);
    ASSERT_EQ(setup->Init(grid.raster.Get(), size.Get()), S_OK);
    auto visits = Walk(setup.As<IRasterCursor>().Get());
    ASSERT_EQ(visits.size(), 6u);
    for (const Visit& v : visits) {
        EXPECT_EQ(v.w, 2);
        EXPECT_EQ(v.h, 2);
        // The last block, at (4, 2), keeps its 2 x 2 size although only one of its four cells lies
        // in the raster.
        ExpectGridCells(v);
    }
}

TEST(RasterCursor, CreateReadsMarginsAroundEachBlock) {
    auto grid = Grid();
    auto setup = NewCursor();
    auto size = CreatePnt(3, 2);
    // The 3 x 2 cores start at columns 0 and 3 and rows 0 and 2, and the margin moves each corner
    // by -1, so the last is at (2, 1). A full block is 3 + 2 by 2 + 2 cells; the last core is cut
    // to 2 x 1 and gives 4 x 3.
    ASSERT_EQ(setup->Create(grid.raster.Get(), size.Get(), 1, 1, 1, 1), S_OK);
    auto visits = Walk(setup.As<IRasterCursor>().Get());
    ASSERT_EQ(visits.size(), 4u);
    EXPECT_EQ(std::make_pair(visits[0].x, visits[0].y), std::make_pair(-1.0, -1.0));
    EXPECT_EQ(std::make_pair(visits[1].x, visits[1].y), std::make_pair(2.0, -1.0));
    EXPECT_EQ(std::make_pair(visits[3].x, visits[3].y), std::make_pair(2.0, 1.0));
    EXPECT_EQ(std::make_pair(visits[0].w, visits[0].h), std::make_pair(LONG(5), LONG(4)));
    EXPECT_EQ(std::make_pair(visits[3].w, visits[3].h), std::make_pair(LONG(4), LONG(3)));  // cut core, margins kept
    for (const Visit& v : visits) ExpectGridCells(v);
    EXPECT_EQ(setup->Create(grid.raster.Get(), size.Get(), -1, 0, 0, 0), E_INVALIDARG);
}

TEST(RasterCursor, ResetStartsAgainAndUnsetCursorsFail) {
    auto grid = Grid();
    auto setup = NewCursor();
    ComPtr<IRasterCursor> cursor = setup.As<IRasterCursor>();
    SHORT more = 0;
    // Before Init or Create there is no raster to walk, and each call must say so with a failure.
    // S_FALSE would look like an ordinary end.
    EXPECT_EQ(cursor->Next(&more), E_FAIL);
    EXPECT_EQ(cursor->Reset(), E_FAIL);
    ComPtr<IPixelBlock> block;
    EXPECT_EQ(cursor->get_PixelBlock(&block), E_FAIL);

    auto size = CreatePnt(5, 2);
    ASSERT_EQ(setup->Init(grid.raster.Get(), size.Get()), S_OK);
    EXPECT_EQ(Walk(cursor.Get()).size(), 2u);
    // Null is accepted for the flag here; the return code alone tells of the end.
    EXPECT_EQ(cursor->Next(nullptr), S_FALSE);  // stays at the end
    // Reset goes back to the first block with the raster and block size kept, so no second Init is
    // needed.
    ASSERT_EQ(cursor->Reset(), S_OK);
    auto again = Walk(cursor.Get());
    ASSERT_EQ(again.size(), 2u);
    ExpectGridCells(again[0]);
}

TEST(RasterCursor, WithoutABlockSizeUsesTheNativeBlock) {
    std::vector<double> values(64 * 40, 1.0);
    auto r = dalk::test::MakeMemRaster(PT_FLOAT, 64, 40, values, {}, dalk::test::RasterOptions().Blocks(32, 16));
    auto setup = NewCursor();
    // With null for the size, the 32 x 16 blocks the raster was made with set the step. The height
    // of 40 is no multiple of 16, so the walk also has to cut its last row.
    ASSERT_EQ(setup->Init(r.raster.Get(), nullptr), S_OK);
    auto visits = Walk(setup.As<IRasterCursor>().Get());
    ASSERT_EQ(visits.size(), 6u);  // 2 across, 3 down (16 + 16 + 8 rows)
    EXPECT_EQ(visits[0].w, 32);
    EXPECT_EQ(visits[0].h, 16);
    EXPECT_EQ(visits[5].h, 8);
}

}  // namespace
