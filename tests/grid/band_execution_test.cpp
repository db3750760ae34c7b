// The band's evaluations that bind nothing or hand out a composite raster, and its taking
// over of another band's output.
#include "tests/grid/twin_fixtures.h"

#include "filters/raster_sub.h"
#include "platform/host/message_channel.h"
#include "platform/host/raster.h"

namespace {

// twin is built from files, so files has to stay declared before it; swapping the two would hand
// twin an object not yet constructed.
struct BandExecution : ::testing::Test {
    Files files;
    BandTwin twin{files};

    // Builds a.tif + b.tif on a new face and returns it before any evaluating call, so each test
    // chooses the call that runs the statement and can check the state that call leaves.
    ComPtr<IVUBand> Sum() {
        auto a = twin.Input("a.tif"), b = twin.Input("b.tif");
        auto face = twin.NewFace();
        BString plus(L"+");
        EXPECT_EQ(S_OK, face->BinaryOperator(plus.Get(), a.Get(), b.Get()));
        return face;
    }
    // The size is asserted before the loop because the loop reads six cells by index. Both sides
    // are narrowed to float, so a sum worked out in double still equals the value kept in single
    // precision.
    void ExpectSum(const dalk::test::Cells& cells) {
        ASSERT_EQ(6u, cells.values.size());
        for (size_t i = 0; i < 6; ++i)
            EXPECT_EQ(static_cast<float>(files.a[i] + files.b[i]), static_cast<float>(cells.values[i])) << i;
    }
    // The BSTR belongs to the caller, so the text is copied before it is freed. A null name reads
    // as empty text, and SysFreeString accepts null.
    static std::wstring OutputName(IVUBand* face) {
        BSTR name = nullptr;
        face->get_OutputName(&name);
        std::wstring text = name ? name : L"";
        SysFreeString(name);
        return text;
    }
};

TEST_F(BandExecution, EvaluateToRasterHandsOutACompositeOfTheOutputAndStaysComplete) {
    auto face = Sum();
    ComPtr<IUnknown> composite;
    ASSERT_EQ(S_OK, face->EvaluateToRaster(&composite));
    // Handing out the raster stops at complete; Evaluate is what takes a band to executed, as the
    // second half of this test shows.
    EXPECT_EQ(op::kStateComplete, StateOf(face.Get()));
    ComPtr<IRasterSub> sub;
    ASSERT_EQ(S_OK, QueryTo(composite.Get(), &sub));
    ComPtr<IRasterBandCollection> bands;
    ASSERT_EQ(S_OK, QueryTo(composite.Get(), &bands));
    LONG count = 0;
    bands->get_Count(&count);
    EXPECT_EQ(1, count);
    ExpectSum(twin.Output(face.Get()));
    EXPECT_EQ(E_POINTER, face->EvaluateToRaster(nullptr));

    // A materialized band hands out a composite of what it stands for (not an unset value).
    auto evaluated = Sum();
    // Evaluating first puts the band in the executed state, and the later EvaluateToRaster must
    // leave it there instead of setting it back to complete.
    ASSERT_EQ(S_OK, evaluated->Evaluate());
    ComPtr<IUnknown> again;
    ASSERT_EQ(S_OK, evaluated->EvaluateToRaster(&again));
    ASSERT_TRUE(again);
    ComPtr<IRasterBandCollection> more;
    ASSERT_EQ(S_OK, QueryTo(again.Get(), &more));
    more->get_Count(&count);
    EXPECT_EQ(1, count);
    EXPECT_EQ(op::kStateExecuted, StateOf(evaluated.Get()));
}

TEST_F(BandExecution, ExecuteWithoutBindingRunsTheTextAsItIs) {
    auto face = twin.NewFace();
    auto a = twin.Input("a.tif"), b = twin.Input("b.tif");
    // The text is a whole assignment: the face's own output name on the left, the two operands'
    // texts in parentheses on the right. The comparison after the run proves that nothing rewrote
    // it.
    const std::wstring text = OutputName(face.Get()) + L" = (" + twin.InputText("a.tif") + L" + " +
                              twin.InputText("b.tif") + L")";
    BString given(text.c_str());
    ASSERT_EQ(S_OK, face->put_ExpressionText(given.Get()));
    ASSERT_EQ(S_OK, face->ExecuteWithoutBinding());
    EXPECT_EQ(op::kStateComplete, StateOf(face.Get()));
    EXPECT_EQ(text, TextOf(face.Get()));
    ExpectSum(twin.Output(face.Get()));

    // The parenthesis is left open, so the statement cannot run. The same face goes from complete
    // to failed, which shows that an earlier success does not linger.
    BString broken(L"nothing = (");
    ASSERT_EQ(S_OK, face->put_ExpressionText(broken.Get()));
    EXPECT_TRUE(FAILED(face->ExecuteWithoutBinding()));
    EXPECT_EQ(op::kStateFailed, StateOf(face.Get()));
}

TEST_F(BandExecution, OpenByNameTakesOverAnotherBandsOutputOrFailsWith10160) {
    auto source = Sum();
    ASSERT_EQ(S_OK, source->Evaluate());
    auto taker = twin.NewFace();
    ASSERT_EQ(S_OK, taker->OpenByName(source.Get()));
    // The taker now reads as the source's output.
    ComPtr<IRasterBand> band;
    ASSERT_EQ(S_OK, QueryTo(taker.Get(), &band));
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, band->get_RasterDataset(&dataset));
    ExpectSum(dalk::test::GdalBand(dataset.Get()));

    // A band whose symbol names no raster of the table.
    auto nameless = twin.NewFace();
    ComPtr<IVUSymbol> symbol;
    ASSERT_EQ(S_OK, nameless->get_Symbol(&symbol));
    // The name is changed on the symbol the band handed out, not through the band, so the failure
    // below relies on the band still sharing that symbol.
    BString unknown(L"no_such_raster");
    symbol->put_Name(unknown.Get());
    auto failing = twin.NewFace();
    // Messages left by earlier calls on this thread are cleared, so the last one taken below comes
    // from this OpenByName.
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(E_FAIL, failing->OpenByName(nameless.Get()));
    EXPECT_EQ(op::kStateFailed, StateOf(failing.Get()));
    const auto messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(10160, messages.back().number);
    // The failed band keeps a band to answer with.
    ComPtr<IRasterBand> kept;
    ASSERT_EQ(S_OK, QueryTo(failing.Get(), &kept));
    EXPECT_NE(nullptr, static_cast<dalk::VUBand*>(failing.Get())->m_innerBand.Get());
    EXPECT_EQ(E_POINTER, failing->OpenByName(nullptr));
}

}  // namespace

namespace {

// The symbol utility's band over a symbol's dataset stands for that raster at once.
TEST_F(BandExecution, TheSymbolUtilitysBandOverADatasetIsMaterialized) {
    auto a = twin.Input("a.tif");
    ComPtr<IUnknown> made;
    ASSERT_EQ(S_OK, twin.util->CreateBandFromSymbolDataset(a.Get(), nullptr, &made));
    ComPtr<IVUBand> band;
    ASSERT_EQ(S_OK, QueryTo(made.Get(), &band));
    // No evaluating call was made on this band, so the executed state comes from its creation
    // alone.
    EXPECT_EQ(op::kStateExecuted, StateOf(band.Get()));
    EXPECT_EQ(twin.InputText("a.tif"), TextOf(band.Get()));
    ComPtr<IRasterBand> raster;
    ASSERT_EQ(S_OK, QueryTo(made.Get(), &raster));
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, raster->get_RasterDataset(&dataset));
    const dalk::test::Cells cells = dalk::test::GdalBand(dataset.Get());
    ASSERT_EQ(6u, cells.values.size());
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(static_cast<float>(files.a[i]), static_cast<float>(cells.values[i]));

    auto unknown = dalk::CreateSymbolObject();
    BString name(L"no_such_raster");
    unknown->put_Name(name.Get());
    ComPtr<IUnknown> none;
    // The failure must also leave the out pointer null, so a caller cannot mistake a half-made
    // band for a result.
    EXPECT_TRUE(FAILED(twin.util->CreateBandFromSymbolDataset(unknown.Get(), nullptr, &none)));
    EXPECT_FALSE(none);
}

}  // namespace
