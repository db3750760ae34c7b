// A filtered raster copied by the parallel copy driver: the filter meets its first block on
// the driver and builds there; one task and many give the same cells, those of the rule.
#include "tests/filters/filter_fixture.h"

#include "parallel/parallel_copy.h"

namespace {

TEST(FilteredCopy, AnyTaskCountGivesTheRuleCells) {
    constexpr LONG width = 70, height = 45;
    // 3150 cells whose values climb from -400 to 599 and start again every 1000, so the lone value
    // -7 of the clause turns up three times, at cells 393, 1393 and 2393, and stays valid each
    // time.
    std::vector<double> values(size_t(width * height));
    std::vector<uint8_t> valid(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = double(int(i % 1000) - 400);
        valid[i] = i % 7 != 2;
    }
    auto in = dalk::test::MakeMemRaster(PT_SHORT, width, height, values, valid, dalk::test::RasterOptions().NoData(-32768));
    // Read from the dataset while no filter is attached; the expected cells further down are
    // worked out from this copy, not from the filter.
    const dalk::test::Cells unfiltered = dalk::test::GdalBand(in.dataset.Get());
    std::vector<dalk::test::Cells> outputs;
    for (LONG tasks : {1, 6}) {
        SCOPED_TRACE(tasks);
        auto filter = dalk::test::NewFilter();
        ASSERT_EQ(S_OK, filter->Init(in.raster.Get(), nullptr));
        // AND binds tighter than OR, which is how the check below brackets it: 101 to 399 pass,
        // and so does -7.
        filter->SetSelectCursorOrWhereClause(nullptr, BString(L"VALUE GT 100 AND VALUE LT 400 OR VALUE EQ -7"));
        ASSERT_EQ(S_OK, dalk::test::Attach(in.raster.Get(), filter.Get()));
        dalk::host::RasterSpec layout;
        layout.width = width;
        layout.height = height;
        layout.pixelType = PT_SHORT;
        layout.top = height;
        layout.noData = -32768;
        ComPtr<IRasterDataset> outDataset;
        ASSERT_EQ(S_OK, dalk::host::CreateMemRasterDataset(layout, &outDataset));
        ComPtr<IRaster> out = dalk::host::DefaultRaster(outDataset.Get());
        // 32 x 16 does not divide 70 x 45: the last blocks are 6 cells wide and 13 high, so edge
        // blocks are copied too.
        auto blockSize = dalk::host::CreatePnt(32, 16);
        EXPECT_TRUE(SUCCEEDED(Vu::ParallelCopyRaster(in.raster.Get(), nullptr, out.Get(), outDataset.Get(), Vu::eStatsNone,
                                                     blockSize.Get(), tasks, false)));
        // The input raster is shared by both passes, so the filter comes off before the next pass
        // attaches its own new one.
        dalk::test::Attach(in.raster.Get(), nullptr);
        outputs.push_back(dalk::test::GdalBand(outDataset.Get()));
        const dalk::test::Cells& got = outputs.back();
        for (size_t i = 0; i < values.size(); ++i) {
            const double v = unfiltered.values[i];
            const bool want = unfiltered.valid[i] && ((v > 100 && v < 400) || v == -7);
            ASSERT_EQ(want, got.valid[i] != 0) << "cell " << i;
            // A cell the rule rejects is checked for its valid bit only; what value it holds does
            // not matter.
            if (want) {
                ASSERT_EQ(v, got.values[i]) << "cell " << i;
            }
        }
    }
    EXPECT_EQ(outputs[0].valid, outputs[1].valid);
}

}  // namespace
