// The composite raster over real grids and bands: appending an open statement and asking for
// a band evaluates it, the raster then reads its cells, and making the raster permanent
// makes its operands permanent.
#include "tests/grid/twin_fixtures.h"

#include "filters/raster_sub.h"
#include "platform/host/raster.h"

namespace {

// A test body here is compiled and run once for each type in TwinTypes, so it may use what both
// twins offer and nothing more.
template <class Twin>
class RasterSubTwins : public ::testing::Test {
protected:
    // Declared before the twin, which is built from it: members are initialised in this order and
    // destroyed in reverse.
    Files files;
    Twin twin{files};
};

using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
TYPED_TEST_SUITE(RasterSubTwins, TwinTypes);

TYPED_TEST(RasterSubTwins, AnOpenStatementIsEvaluatedAndReadByCoordinates) {
    auto& t = this->twin;
    auto a = t.Input("a.tif"), b = t.Input("b.tif");
    auto sum = t.NewFace();
    BString plus(L"+");
    ASSERT_EQ(S_OK, sum->BinaryOperator(plus.Get(), TypeParam::Raw(a), TypeParam::Raw(b)));
    // BinaryOperator has composed the statement without running it, so the executed state found
    // further down must come from the raster's own calls.
    ASSERT_EQ(op::kStateOpen, StateOf(sum.Get()));

    ComPtr<IRasterSub> sub;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidRasterSub, nullptr, 23, uuidof<IRasterSub>(), sub.AsVoid()));
    ComPtr<IRasterBandCollection> bands;
    ASSERT_EQ(S_OK, QueryTo(sub.Get(), &bands));
    ComPtr<IRasterBand> asBand;
    ASSERT_EQ(S_OK, QueryTo(sum.Get(), &asBand));
    ASSERT_EQ(S_OK, bands->AppendBand(asBand.Get()));
    ComPtr<IRasterBand> item;
    ASSERT_EQ(S_OK, bands->Item(0, &item));
    EXPECT_EQ(op::kStateExecuted, StateOf(sum.Get()));

    ComPtr<IRaster> raster;
    ASSERT_EQ(S_OK, QueryTo(sub.Get(), &raster));
    ComPtr<IRasterProps> props;
    ASSERT_EQ(S_OK, QueryTo(sub.Get(), &props));
    LONG w = 0, h = 0;
    props->get_Width(&w);
    props->get_Height(&h);
    ASSERT_EQ(3, w);
    ASSERT_EQ(2, h);
    ComPtr<IPixelBlock> block;
    ASSERT_EQ(S_OK, raster->CreatePixelBlock(dalk::host::CreatePnt(w, h).Get(), &block));
    ASSERT_EQ(S_OK, raster->Read(dalk::host::CreatePnt(0, 0).Get(), block.Get()));
    const dalk::test::Cells cells = dalk::test::BlockCells(block.Get(), 0);
    ASSERT_EQ(6u, cells.values.size());
    // Both sides are narrowed to float, so digits that a float cell cannot hold do not fail the
    // comparison.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(static_cast<float>(this->files.a[i] + this->files.b[i]), static_cast<float>(cells.values[i])) << i;

    ComPtr<IRasterAnalysisProps> analysis;
    ASSERT_EQ(S_OK, QueryTo(sub.Get(), &analysis));
    ASSERT_EQ(S_OK, analysis->MakePermanent());
    // Starts as true, so a call that leaves it untouched fails the check; sum is asked, not sub,
    // because permanence must have reached the operand.
    VARIANT_BOOL temporary = VARIANT_TRUE;
    ASSERT_EQ(S_OK, sum->get_IsTemporary(&temporary));
    EXPECT_EQ(VARIANT_FALSE, temporary);
}

}  // namespace
