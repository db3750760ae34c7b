// The host raster cursor reading into two pixel blocks in turn: the block of one step keeps
// its cells while the next is read, from whatever step the alternation starts, through edge
// blocks of other sizes and a Reset.
#include "platform/host/host.h"
#include "platform/tolvek/create_instance.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <vector>

using namespace dalk::host;

namespace {

constexpr LONG kW = 23, kH = 17;

// Every cell of the raster, and those of the block at (column, row) of size w x h (cells past
// the raster's edge invalid).
dalk::test::Cells Expected(const std::vector<double>& values, double column, double row, LONG w, LONG h) {
    dalk::test::Cells out{std::vector<double>(size_t(w) * h, 0.0), std::vector<uint8_t>(size_t(w) * h, 0)};
    for (LONG r = 0; r < h; ++r)
        for (LONG c = 0; c < w; ++c) {
            const LONG x = LONG(column) + c, y = LONG(row) + r;
            if (x >= kW || y >= kH) continue;
            out.values[size_t(r) * w + c] = values[size_t(y) * kW + x];
            out.valid[size_t(r) * w + c] = 1;
        }
    return out;
}

TEST(RasterCursorAlternate, TheLastBlockStaysWhileTheNextIsRead) {
    std::vector<double> values(size_t(kW) * kH);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i % 251) + 0.5;
    auto r = dalk::test::MakeMemRaster(PT_FLOAT, kW, kH, values);
    // From the first block on, and from the third on (after two reads into one block).
    for (int startAt = 0; startAt < 3; startAt += 2) {
        ComPtr<IRasterCursor> cursor;
        ASSERT_EQ(YbCreateInstance(CLSID_RasterCursor, nullptr, 1, uuidof<IRasterCursor>(), cursor.AsVoid()), S_OK);
        auto setup = cursor.As<IRasterCursorSetup>();
        auto blocks = cursor.As<IRasterCursorBlocks>();
        ASSERT_TRUE(setup && blocks);
        ASSERT_EQ(setup->Init(r.raster.Get(), CreatePnt(10, 8).Get()), S_OK);  // edge blocks 3 wide, 1 high
        for (int pass = 0; pass < 2; ++pass) {
            ComPtr<IPixelBlock> previous;
            double px = 0, py = 0;
            LONG pw = 0, ph = 0;
            int step = 0;
            for (SHORT more = -1; more != 0; ++step) {
                if (step == startAt && pass == 0) {
                    ASSERT_EQ(blocks->put_AlternateBlocks(-1), S_OK);
                }
                ComPtr<IPnt> topLeft;
                ComPtr<IPixelBlock> block;
                ASSERT_EQ(cursor->get_TopLeft(&topLeft), S_OK);
                ASSERT_EQ(cursor->get_PixelBlock(&block), S_OK);
                double x = 0, y = 0;
                topLeft->get_X(&x);
                topLeft->get_Y(&y);
                LONG w = 0, h = 0;
                block->get_Width(&w);
                block->get_Height(&h);
                const auto cells = dalk::test::BlockCells(block.Get());
                const auto want = Expected(values, x, y, w, h);
                EXPECT_EQ(cells.valid, want.valid) << "step " << step;
                EXPECT_EQ(cells.values, want.values) << "step " << step;
                // The block handed out one step before still holds its own cells.
                if (previous && (pass > 0 || step > startAt)) {
                    EXPECT_NE(previous.Get(), block.Get()) << "step " << step;
                    const auto kept = dalk::test::BlockCells(previous.Get());
                    const auto old = Expected(values, px, py, pw, ph);
                    EXPECT_EQ(kept.values, old.values) << "step " << step;
                    EXPECT_EQ(kept.valid, old.valid) << "step " << step;
                }
                previous = block;
                px = x, py = y, pw = w, ph = h;
                ASSERT_GE(cursor->Next(&more), 0);
            }
            if (pass == 0) {
                ASSERT_EQ(cursor->Reset(), S_OK);
            }
        }
    }
}

}  // namespace
