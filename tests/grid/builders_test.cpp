// The builders over rasters, datasets and values of both twins: the texts they write, the
// states they leave, their refusals, and the cells their statements evaluate to.
#include "tests/grid/twin_fixtures.h"

#include "filters/raster_table_filter.h"
#include "platform/host/environment.h"
#include "platform/host/enumerations.h"
#include "platform/host/message_channel.h"
#include "platform/host/raster.h"
#include "platform/legacy/velkor/features/writer_callbacks.h"
#include "platform/pramlet/pramlet.h"

#include <cmath>

namespace {

// Holds the typed tests' shared tools. The suite is instantiated once with GridTwin and once with
// BandTwin, so a test body must hold for both: it builds statements through the twin's faces and
// reads results back through the twin's output. Where the two differ, the test branches on
// kIsGrid.
template <class Twin>
class Builders : public ::testing::Test {
protected:
    // Declared before the twin on purpose. Members are built in declaration order and destroyed in
    // reverse, and the twin is constructed from these files, so swapping the two lines would hand
    // it an object not yet built.
    Files files;
    Twin twin{files};
    using Face = typename Twin::Face;

    // The raster argument over a file of the fixture folder.
    ComPtr<IRaster> RasterOf(const std::string& file) {
        ComPtr<IRasterDataset> dataset;
        // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
        // be used in a function that returns one.
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/" + file, &dataset));
        return dalk::host::DefaultRaster(dataset.Get());
    }
    // The text between "N(" + lead and tail: what the builder wrote for the raster's band.
    static std::wstring Between(const std::wstring& text, const std::wstring& lead, const std::wstring& tail) {
        // The length test comes first so that the tail's start position cannot wrap below zero and
        // lead and tail cannot overlap. A text that does not fit comes back whole between angle
        // brackets, which a failure message then shows.
        if (text.size() < lead.size() + tail.size() || text.compare(0, lead.size(), lead) != 0 ||
            text.compare(text.size() - tail.size(), tail.size(), tail) != 0)
            return L"<" + text + L">";
        // With lead "MAX(" and tail ", 3)", the text "MAX(x, 3)" gives "x".
        return text.substr(lead.size(), text.size() - lead.size() - tail.size());
    }
    // Compares the output with a function of the cell index, 0 to 5 for the 3 x 2 rasters. The
    // ASSERTs here end this helper and not the calling test, so lines after the call still run on
    // a failure.
    void ExpectCells(Face* face, const std::function<double(size_t)>& expected) {
        dalk::test::Cells cells = twin.Output(face);
        ASSERT_EQ(6u, cells.values.size());
        for (size_t i = 0; i < 6; ++i) {
            ASSERT_TRUE(cells.valid[i]) << i;
            // Both sides are narrowed to float, so an expectation computed in double is compared
            // at the precision of a float raster and not beyond it.
            EXPECT_EQ(static_cast<float>(expected(i)), static_cast<float>(cells.values[i])) << i;
        }
    }
    // The statement text also where the state hides it (empty or failed objects).
    static std::wstring RawText(Face* face) { return static_cast<typename Twin::Core*>(face)->m_expression.str(); }
    // Gives the newest thread message, or an empty string when there is none. Tests stream it
    // after an assertion, and googletest evaluates the streamed part on failure alone, so it costs
    // nothing when the assertion holds.
    static std::string LastMessage() {
        const auto& messages = dalk::host::ThreadMessages();
        return messages.empty() ? std::string() : String(messages.back().text).ToUtf8();
    }
};

using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
TYPED_TEST_SUITE(Builders, TwinTypes);

// Each band of the raster is an operand as a grid or a work raster; MAX over the first
// operand and the band gives the larger cell.
TYPED_TEST(Builders, RasterListOperandListAndSampleWriteTheBandsAndEvaluate) {
    // The base class depends on the template parameter, so its members must be reached through
    // "this->"; a bare name would not be looked up there.
    auto& t = this->twin;
    auto b = t.Input("b.tif");
    const std::wstring tb = t.InputText("b.tif");
    ComPtr<IRaster> raster = this->RasterOf("a.tif");
    // Option texts carry their own leading comma and space. The raster list call appends them
    // after the operands, while the operand list call moves them to the front without the comma.
    BString max(L"MAX"), none(L""), three(L", 3"), leading(L", 7"), nearest(L"NEAREST");

    auto list = t.NewFace();
    ASSERT_EQ(S_OK, list->FunctionWithRasterList(max.Get(), TypeParam::Raw(b), raster.Get(), none.Get()));
    // Empty options leave the statement open, although the text read back already shows its
    // closing parenthesis. The operand list call below ends complete instead.
    EXPECT_EQ(op::kStateOpen, StateOf(list.Get()));
    const std::wstring band = this->Between(TextOf(list.Get()), L"MAX(" + tb + L", ", L")");
    // A grid operand is written as the raster's own input text, so it can be compared exactly. The
    // band twin writes a work raster whose name is not known beforehand, so the checks after this
    // block look at its form.
    if (TypeParam::kIsGrid) {
        EXPECT_EQ(t.InputText("a.tif"), band);
    }
    EXPECT_FALSE(band.empty());
    // No comma, parenthesis or space means that exactly one operand was written. The angle
    // brackets in the set also catch the marker that Between returns for a text that does not fit.
    EXPECT_EQ(std::wstring::npos, band.find_first_of(L",<>() ")) << band;
    ASSERT_EQ(S_OK, list->Evaluate()) << this->LastMessage();
    this->ExpectCells(list.Get(), [&](size_t i) { return std::max(this->files.a[i], this->files.b[i]); });

    auto withOptions = t.NewFace();
    ASSERT_EQ(S_OK, withOptions->FunctionWithRasterList(max.Get(), nullptr, raster.Get(), three.Get()));
    EXPECT_FALSE(this->Between(TextOf(withOptions.Get()), L"MAX(", L", 3)").empty());

    auto operands = t.NewFace();
    ASSERT_EQ(S_OK, operands->FunctionWithOperandList(max.Get(), TypeParam::Raw(b), raster.Get(), leading.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(operands.Get()));
    EXPECT_FALSE(this->Between(TextOf(operands.Get()), L"MAX(7, " + tb + L", ", L")").empty());

    auto sample = t.NewFace();
    BString function(L"F");
    ASSERT_EQ(S_OK, sample->put_FunctionName(function.Get()));
    ASSERT_EQ(S_OK, sample->Sample(raster.Get(), nullptr, nearest.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(sample.Get()));
    EXPECT_FALSE(this->Between(TextOf(sample.Get()), L"SAMPLE(#, ", L", NEAREST)").empty());

    // Refusals leave the text as it was.
    auto refused = t.NewFace();
    // Sets a known empty text first, so the last check shows that neither refusal wrote anything.
    // A null raster gives E_POINTER, while an object of the wrong kind, here another statement,
    // gives E_INVALIDARG.
    ASSERT_EQ(S_OK, refused->put_ExpressionText(none.Get()));
    EXPECT_EQ(E_POINTER, refused->FunctionWithRasterList(max.Get(), nullptr, nullptr, none.Get()));
    EXPECT_EQ(E_INVALIDARG, refused->FunctionWithOperandList(max.Get(), nullptr, t.Wrap(list).Get(), none.Get()));
    EXPECT_EQ(L"", TextOf(refused.Get()));
}

TYPED_TEST(Builders, MoreThan1000BandsIsMessage10430AndNoBandIsWritten) {
    auto& t = this->twin;
    auto b = t.Input("b.tif");
    // One band more than the 1000 that the message reports as its argument. The raster is 1 x 1,
    // so 1001 values make one cell in each of the 1001 bands.
    std::vector<double> values(1001, 1.0);
    dalk::test::TestRaster wide =
        dalk::test::MakeMemRaster(PT_FLOAT, 1, 1, values, {}, dalk::test::RasterOptions().Bands(1001));
    auto face = t.NewFace();
    BString name(L"F"), none(L"");
    // Empties the thread's messages so that the last one taken below must come from this call.
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(dalk::analysis::kStateMessageResult,
              face->FunctionWithRasterList(name.Get(), TypeParam::Raw(b), wide.raster.Get(), none.Get()));
    const auto messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(10430, messages.back().number);
    ASSERT_FALSE(messages.back().args.empty());
    EXPECT_EQ(L"1000", std::wstring(messages.back().args[0]));
    // The function name and the first operand are already written when the bands are counted, so
    // "F(" and b's text remain, without a comma or a band. The state is empty, which hides this
    // text from the ordinary getter, hence the raw read.
    EXPECT_EQ(L"F(" + t.InputText("b.tif"), this->RawText(face.Get()));
    EXPECT_EQ(op::kStateEmpty, StateOf(face.Get()));
}

// The dataset calls: N( D O, N( D, T, C ) and N( D, T1, C, #, #, #, #, T2 ), run at once.
TYPED_TEST(Builders, DatasetCallsWriteTheirArgumentsAndRunAtOnce) {
    auto& t = this->twin;
    BString isnull(L"ISNULL"), f(L"F"), empty(L""), one(L"one"), two(L"two");

    auto call = t.NewFace();
    // There is no Evaluate call: the builder itself runs the statement, and the executed state is
    // checked straight after. The cells of a.tif hold data, so ISNULL gives 0 throughout.
    ASSERT_EQ(S_OK, t.DatasetOptions(call.Get(), isnull.Get(), t.DatasetArg("a.tif"), empty.Get())) << this->LastMessage();
    EXPECT_EQ(op::kStateExecuted, StateOf(call.Get()));
    this->ExpectCells(call.Get(), [](size_t) { return 0.0; });

    // A null text and an empty one are both written as "#", and so is a cell size that was not
    // set. The second form puts four more "#" between the cell size and the last text, so 2.5 with
    // "one" and "two" ends in ", one, 2.5, #, #, #, #, two)".
    struct Case {
        int form;  // 0 Args, 1 Args2
        BSTR text1;
        BSTR text2;
        double cell;  // explicit cell size of the settings, 0 for none
        std::wstring tail;  // after "F(" and the dataset's name
    } cases[] = {
        {0, nullptr, nullptr, 0, L", #, #)"},
        {0, empty.Get(), nullptr, 10, L", #, 10)"},
        {0, one.Get(), nullptr, 0, L", one, #)"},
        {1, one.Get(), two.Get(), 2.5, L", one, 2.5, #, #, #, #, two)"},
    };
    for (const auto& c : cases) {
        // A new environment for each case keeps one case's cell size from reaching the next: the
        // third case expects "#" right after the second has set 10.
        ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
        environment->putref_OutWorkspace(this->files.workspace.Get());
        if (c.cell > 0) {
            dalk::VariantHolder cell(c.cell);
            ASSERT_EQ(S_OK, environment->SetCellSize(3, &cell, nullptr));
        }
        auto face = t.NewFace();
        ASSERT_EQ(S_OK, face->putref_Environment(environment.Get()));
        // F is no function of the engine: the run fails and the text shows what was written.
        auto* dataset = t.DatasetArg("a.tif");
        const std::wstring expected = L"F(" + t.DatasetText("a.tif") + c.tail;
        const HRESULT hr = c.form == 0 ? t.DatasetArgs(face.Get(), f.Get(), dataset, c.text1)
                                       : t.DatasetArgs2(face.Get(), f.Get(), dataset, c.text1, c.text2);
        EXPECT_TRUE(FAILED(hr));
        const std::wstring text = this->RawText(face.Get());
        // Compares the end of the text alone, so anything written in front of the call is
        // accepted. The size test must stay first, since it keeps the start position of the
        // comparison from wrapping.
        EXPECT_TRUE(text.size() >= expected.size() &&
                    text.compare(text.size() - expected.size(), expected.size(), expected) == 0)
            << dalk::WideToUtf8(text);
        EXPECT_EQ(op::kStateFailed, StateOf(face.Get()));
    }

    // A null dataset is refused before anything is written or run, so the state is still empty,
    // where a failed run would leave it failed.
    auto refused = t.NewFace();
    EXPECT_EQ(E_POINTER, t.DatasetArgs(refused.Get(), f.Get(), nullptr, one.Get()));
    EXPECT_EQ(op::kStateEmpty, StateOf(refused.Get()));
}

// Under a mask of the environment the statement runs twice; only the output stays, also when
// the caller named it.
TYPED_TEST(Builders, ADatasetCallUnderAMaskLeavesOnlyItsOutput) {
    auto& t = this->twin;
    // The mask's values are all 1; what masks is the validity list on the next line, with cells 1
    // and 5 holding no data. The output must be invalid at those same two cells.
    std::vector<double> mask = {1, 1, 1, 1, 1, 1};
    dalk::test::MakeGeoTiff(this->files.folder + "/m.tif", PT_FLOAT, 3, 2, mask, {1, 0, 1, 1, 1, 0},
                            dalk::test::RasterOptions().Cell(10).Origin(0, 20));
    ComPtr<IRasterDataset> maskDataset;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(this->files.folder + "/m.tif", &maskDataset));
    ComPtr<IGeoDataset> maskGeo;
    ASSERT_EQ(S_OK, QueryTo(maskDataset.Get(), &maskGeo));
    ASSERT_EQ(S_OK, this->files.environment->putref_Mask(maskGeo.Get()));
    auto face = t.NewFace();
    if constexpr (TypeParam::kIsGrid) {
        BString named(L"kept.tif");
        ASSERT_EQ(S_OK, face->put_OutputName(named.Get()));
    }
    // Listed after the mask file is made and the output named, so the difference taken later holds
    // nothing but what the call itself left in the folder.
    const auto before = this->files.Entries();
    BString isnull(L"ISNULL"), empty(L"");
    ASSERT_EQ(S_OK, t.DatasetOptions(face.Get(), isnull.Get(), t.DatasetArg("a.tif"), empty.Get())) << this->LastMessage();
    dalk::test::Cells cells = t.Output(face.Get());
    ASSERT_EQ(6u, cells.values.size());
    const uint8_t expected[] = {1, 0, 1, 1, 1, 0};
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(expected[i], cells.valid[i]) << i;
    auto after = this->files.Entries();
    std::vector<std::string> added;
    // set_difference needs both listings in sorted order. It yields the names found afterwards but
    // not before, so files that were there already do not count.
    std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(added));
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    // "kept.tif" and a companion such as "kept.tif.aux.xml" pass, while an intermediate raster
    // under another name fails.
    for (const auto& name : added) EXPECT_EQ(0u, name.rfind(TypeParam::kIsGrid ? "kept" : "o", 0)) << name;
    if constexpr (TypeParam::kIsGrid) {
        // Once executed, nothing runs again.
        EXPECT_EQ(S_OK, static_cast<dalk::DalkGrid*>(face.Get())->EvaluateUnderMask());
        EXPECT_EQ(after, this->files.Entries());
    }
    this->files.environment->putref_Mask(nullptr);
}

// ---- the grid's own ------------------------------------------------------------------------

TEST(GridBuilders, ABoundDatasetStandsForItself) {
    Files files;
    GridTwin twin(files);
    ComPtr<IRasterDataset> a;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/a.tif", &a));
    auto bound = twin.NewFace();
    // Binding needs no statement: the grid counts as executed at once and its output is the
    // dataset itself. The null call further down is refused and leaves that state as it was.
    ASSERT_EQ(S_OK, bound->BindDataset(a.Get(), VARIANT_FALSE));
    EXPECT_EQ(op::kStateExecuted, StateOf(bound.Get()));
    dalk::test::Cells cells = twin.Output(bound.Get());
    ASSERT_EQ(6u, cells.values.size());
    for (size_t i = 0; i < 6; ++i) EXPECT_EQ(static_cast<float>(files.a[i]), cells.values[i]);
    EXPECT_EQ(E_POINTER, bound->BindDataset(nullptr, VARIANT_FALSE));
    EXPECT_EQ(op::kStateExecuted, StateOf(bound.Get()));
}

// These three exist for their addresses and signatures. Passing them gives the callback table
// non-null entries, which is how the next test can tell installed callbacks from removed ones.
extern "C" int32_t OpenSentinel(const char*) { return 0; }
extern "C" int32_t PointSentinel(int32_t, double, int32_t, double*) { return 0; }
extern "C" void CloseSentinel() {}

// The contour callbacks live outside the statement object and outlast a call, so the order here
// matters: they are installed first, a point output leaves them alone, and a contour output then
// removes them.
TEST(GridBuilders, AFeatureOutputLeavesItsArgumentsOpenAndContoursToTheEngine) {
    Files files;
    GridTwin twin(files);
    auto a = twin.Input("a.tif");
    const std::wstring ta = twin.InputText("a.tif");
    BString points(L"GRIDPOINTSHAPE"), contour(L"contour"), interval(L", 5");
    auto face = twin.NewFace();
    Set_SHAPEW_Contour_Callbacks(&OpenSentinel, &PointSentinel, &CloseSentinel);
    ASSERT_EQ(S_OK, face->FunctionWithFeatureOutput(points.Get(), a.Get(), nullptr));
    // Null options leave the closing parenthesis off although the state is complete. With ", 5"
    // the later call closes its text, and it replaces this one instead of adding to it.
    EXPECT_EQ(L"GRIDPOINTSHAPE(" + ta, TextOf(face.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(face.Get()));
    EXPECT_TRUE(dalk::features::InstalledContourCallbacks().Installed());
    ASSERT_EQ(S_OK, face->FunctionWithFeatureOutput(contour.Get(), a.Get(), interval.Get()));
    EXPECT_EQ(L"contour(" + ta + L", 5)", TextOf(face.Get()));
    EXPECT_FALSE(dalk::features::InstalledContourCallbacks().Installed());
    // A workspace is an object but no raster operand, so it gives E_INVALIDARG; a missing operand
    // gives E_POINTER.
    EXPECT_EQ(E_INVALIDARG, face->FunctionWithFeatureOutput(points.Get(), files.workspace.Get(), nullptr));
    EXPECT_EQ(E_POINTER, face->FunctionWithFeatureOutput(points.Get(), nullptr, nullptr));
}

// ---- the band's own --------------------------------------------------------------------------

TEST(BandBuilders, AValueCallKeepsTheTextAndTheConRuleComparesAFilteredFloatCondition) {
    Files files;
    BandTwin twin(files);
    auto a = twin.Input("a.tif"), b = twin.Input("b.tif");
    const std::wstring ta = twin.InputText("a.tif"), tb = twin.InputText("b.tif");
    BString name(L"ABS"), con(L"con"), none(L"");

    auto value = twin.NewFace();
    ASSERT_EQ(S_OK, value->FunctionWithValue(name.Get(), a.Get(), none.Get()));
    // The function name does not appear: ABS was passed, yet the text is just the operand in
    // parentheses.
    EXPECT_EQ(L"(" + ta + L")", TextOf(value.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(value.Get()));

    auto plain = twin.NewFace();
    ASSERT_EQ(S_OK, plain->ConFunction(con.Get(), a.Get(), b.Get(), none.Get()));
    EXPECT_EQ(L"con(" + ta + L", " + tb + L")", TextOf(plain.Get()));
    EXPECT_EQ(op::kStateOpen, StateOf(plain.Get()));

    // The same condition with a pixel filter on its float raster.
    ComPtr<IUnknown> object;
    // The filter has to sit on the very raster that the condition holds, so it is fetched from the
    // operand and not opened anew from the file.
    ASSERT_EQ(S_OK, a->get_Band(&object));
    ComPtr<IRaster> raster;
    ASSERT_EQ(S_OK, QueryTo(object.Get(), &raster));
    ComPtr<IRasterTableFilter> filter;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidRasterTableFilter, nullptr, 23, uuidof<IRasterTableFilter>(),
                                     filter.AsVoid()));
    ASSERT_EQ(S_OK, filter->Init(raster.Get(), nullptr));
    ASSERT_EQ(S_OK, GEOUTIL_SetRasterTableFilter(raster.Get(), filter.Get()));
    // The same operand is both the condition and the last argument, which shows that " <> 0"
    // depends on position as well as on the filter: the first a is compared and the second is
    // written plainly. Null options again leave the parenthesis off.
    auto compared = twin.NewFace();
    ASSERT_EQ(S_OK, compared->ConFunction2(con.Get(), a.Get(), b.Get(), a.Get(), nullptr));
    EXPECT_EQ(L"con(" + ta + L" <> 0, " + tb + L", " + ta, TextOf(compared.Get()));
    // The filter is still set here, so the missing comparison comes from the name alone: the rule
    // applies to con and not to PICK.
    BString other(L"PICK");
    auto otherName = twin.NewFace();
    ASSERT_EQ(S_OK, otherName->ConFunction(other.Get(), a.Get(), b.Get(), none.Get()));
    EXPECT_EQ(L"PICK(" + ta + L", " + tb + L")", TextOf(otherName.Get()));
    GEOUTIL_SetRasterTableFilter(raster.Get(), nullptr);

    auto symbols = twin.NewFace();
    // The operands are written in array order. Adding the workspace as a third element later makes
    // the whole call fail with the state still empty, even though the first two elements are good.
    ComPtr<IArray> array = dalk::host::table::CreateArray();
    array->Add(a.Get());
    array->Add(b.Get());
    ASSERT_EQ(S_OK, symbols->FunctionWithSymbols(name.Get(), array.Get(), none.Get()));
    EXPECT_EQ(L"ABS(" + ta + L", " + tb + L")", TextOf(symbols.Get()));
    array->Add(files.workspace.Get());
    auto refused = twin.NewFace();
    EXPECT_EQ(E_INVALIDARG, refused->FunctionWithSymbols(name.Get(), array.Get(), none.Get()));
    EXPECT_EQ(op::kStateEmpty, StateOf(refused.Get()));
}

// Three bands become three work rasters, indexes 0, 1 and 2: MAX over them is the largest
// band of each cell; the work rasters leave the symbol table with the statement.
TEST(BandBuilders, TheBandsOfARasterAreWorkRastersGoneAfterTheStatement) {
    Files files;
    BandTwin twin(files);
    std::vector<double> values;
    // The bands lie one after another, so cell i of band b is at 6 * b + i. The formula moves the
    // maximum between bands: cell 0 has 0, 3, 1, cell 1 has 2, 0, 3 and cell 2 has 4, 2, 0, so
    // reading a single band could not pass.
    for (int band = 0; band < 3; ++band)
        for (int i = 0; i < 6; ++i) values.push_back(std::fmod(7.0 * i + 3.0 * band, 5.0));
    dalk::test::MakeGeoTiff(files.folder + "/three.tif", PT_FLOAT, 3, 2, values, {},
                            dalk::test::RasterOptions().Bands(3).Cell(10).Origin(0, 20));
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/three.tif", &dataset));
    auto face = twin.NewFace();
    BString max(L"MAX"), none(L"");
    ASSERT_EQ(S_OK, face->FunctionWithRasterList(max.Get(), nullptr, dataset.Get(), none.Get()));
    auto* band = static_cast<dalk::VUBand*>(face.Get());
    ASSERT_EQ(3u, band->m_workRasters.size());
    ComPtr<IVUSymbolTable> table;
    ASSERT_EQ(S_OK, QueryTo(twin.rasters.Get(), &table));
    std::wstring expected = L"MAX(";
    for (size_t i = 0; i < 3; ++i) expected += (i ? L", " : L"") + band->m_workRasters[i];
    EXPECT_EQ(expected + L")", TextOf(face.Get()));
    // A copy of the names taken before the run, so the lookups afterwards do not depend on what
    // the statement leaves in its own list.
    const std::vector<std::wstring> work = band->m_workRasters;
    ASSERT_EQ(S_OK, face->Evaluate()) << (dalk::host::ThreadMessages().empty()
                                              ? std::string()
                                              : String(dalk::host::ThreadMessages().back().text).ToUtf8());
    dalk::test::Cells cells = twin.Output(face.Get());
    ASSERT_EQ(6u, cells.values.size());
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(std::max({values[i], values[6 + i], values[12 + i]}), cells.values[i]) << i;
    for (const auto& name : work) {
        // Starts as true so that a lookup which fails without writing an answer also fails the
        // test.
        VARIANT_BOOL exists = VARIANT_TRUE;
        table->Exists(BString(name.c_str()).Get(), dalk::kSymbolRaster, &exists);
        EXPECT_EQ(VARIANT_FALSE, exists) << dalk::WideToUtf8(name);
    }
}

}  // namespace

namespace {

// An engine that only records the statements it is given.
class TextEngine final : public dalk::host::detail::Object<IGridEngine> {
public:
    HRESULT SetAnalysisEnvironment(IRasterAnalysisEnvironmentBase*) override { return S_OK; }
    HRESULT ExecuteCommand(BSTR statement) override {
        // A null statement is recorded as an empty text, so the number of texts still equals the
        // number of calls.
        texts.emplace_back(statement ? statement : L"");
        return S_OK;
    }
    std::vector<std::wstring> texts;
};

// The output each kind names, as the statement's left-hand side.
TEST(OutputKinds, EachKindNamesTheStatementsOutput) {
    Files files;
    GridTwin grids(files);
    BandTwin bands(files);
    const std::filesystem::path folder(files.folder);
    // Takes what stands before the first " = ". A statement without an assignment comes back
    // whole, since find then returns npos and substr runs to the end.
    auto output = [](const std::wstring& statement) { return statement.substr(0, statement.find(L" = ")); };
    BString text(L"(x + 1)");

    // Generated names are not fixed, so each kind is checked by pattern: a .shp starting with
    // "g_f", a name without an extension, and a .txt starting with "temp".
    struct GridCase {
        LONG kind;
        std::function<bool(const std::filesystem::path&)> expected;
    } gridCases[] = {
        {1, [](const std::filesystem::path& p) { return p.extension() == ".shp" && p.filename().string().rfind("g_f", 0) == 0; }},
        {2, [](const std::filesystem::path& p) { return !p.has_extension() && !p.filename().empty(); }},
        {3, [](const std::filesystem::path& p) { return p.extension() == ".txt" && p.filename().string().rfind("temp", 0) == 0; }},
    };
    for (const auto& c : gridCases) {
        auto face = grids.NewFace();
        // Attach takes the new object over without adding a reference. A new engine for each kind
        // makes texts[0] the statement of this round.
        ComPtr<TextEngine> engine = ComPtr<TextEngine>::Attach(new TextEngine);
        grids.Use(face.Get(), engine.Get());
        ASSERT_EQ(S_OK, face->put_ExpressionText(text.Get()));
        ASSERT_EQ(S_OK, static_cast<dalk::DalkGrid*>(face.Get())->Execute(c.kind)) << c.kind;
        ASSERT_EQ(1u, engine->texts.size());
        const std::filesystem::path named(output(engine->texts[0]));
        EXPECT_EQ(folder, named.parent_path()) << c.kind;
        EXPECT_TRUE(c.expected(named)) << c.kind << " " << named;
        // Whatever follows the output's name must be the assignment sign and the given expression,
        // unchanged.
        EXPECT_EQ(L" = (x + 1)", engine->texts[0].substr(named.wstring().size()));
    }

    for (LONG kind : {1, 3, 6}) {
        auto face = bands.NewFace();
        ComPtr<TextEngine> engine = ComPtr<TextEngine>::Attach(new TextEngine);
        bands.Use(face.Get(), engine.Get());
        ASSERT_EQ(S_OK, face->put_ExpressionText(text.Get()));
        auto* band = static_cast<dalk::VUBand*>(face.Get());
        ASSERT_EQ(S_OK, band->Execute(kind)) << kind;
        ASSERT_EQ(1u, engine->texts.size());
        BSTR symbol = nullptr;
        face->get_OutputName(&symbol);
        // The string is copied before it is freed, as the caller owns what the getter returns. A
        // null name becomes an empty one.
        const std::wstring name = symbol ? symbol : L"";
        SysFreeString(symbol);
        // Kind 3 assigns to a file path, which must equal the band's stored output path. The other
        // two kinds assign to the symbol's name, and their stored path is checked separately
        // below.
        if (kind == 3) {
            const std::filesystem::path named(output(engine->texts[0]));
            EXPECT_EQ(folder, named.parent_path());
            EXPECT_EQ(0u, named.filename().string().rfind("sampe", 0));
            EXPECT_EQ(named.wstring(), band->m_outputPath);
        } else {
            EXPECT_EQ(name, output(engine->texts[0])) << kind;
        }
        // Kind 6 names the symbol's dataset; a raster symbol (no shapefile workspace) keeps kind 1 on the symbol.
        if (kind == 6) {
            EXPECT_EQ(folder, std::filesystem::path(band->m_outputPath).parent_path());
        }
        if (kind == 1) {
            EXPECT_TRUE(band->m_outputPath.empty());
        }
    }
}

}  // namespace

namespace {

TEST(GridNamedRasters, BracketedNamesBecomeThePathsOfTheirRasters) {
    Files files;
    GridTwin twin(files);
    ComPtr<IRasterDataset> a, b;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/a.tif", &a));
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/b.tif", &b));
    // Rasters and names are paired by position. Both lists put b first while the expression starts
    // with a, so a replacement that followed the order of appearance would swap the rasters and
    // give wrong cells.
    auto rasters = dalk::host::CreateRasterEnumeration({dalk::host::DefaultRaster(b.Get()), dalk::host::DefaultRaster(a.Get())});
    auto names = dalk::host::CreateNameEnumeration({L"b", L"a"});

    auto face = twin.NewFace();
    BString text(L"([a] + [b] * [a])");
    ASSERT_EQ(S_OK, face->put_ExpressionText(text.Get()));
    ASSERT_EQ(S_OK, face->EvaluateWithNamedRasters(rasters.Get(), names.Get()));
    EXPECT_EQ(op::kStateExecuted, StateOf(face.Get()));
    dalk::test::Cells cells = twin.Output(face.Get());
    ASSERT_EQ(6u, cells.values.size());
    // The product is rounded to float before the sum, as in an evaluation that keeps intermediate
    // results in single precision. The comparison is exact, so rounding once at the end could
    // differ in the last digit.
    for (size_t i = 0; i < 6; ++i)
        EXPECT_EQ(static_cast<float>(files.a[i] + static_cast<float>(files.b[i] * files.a[i])),
                  static_cast<float>(cells.values[i]))
            << i;

    // The first text names a raster missing from the list, the second never closes its bracket.
    // Both end in message 10015.
    for (const wchar_t* bad : {L"([a] + [c])", L"([a] + [b"}) {
        auto refused = twin.NewFace();
        BString given(bad);
        ASSERT_EQ(S_OK, refused->put_ExpressionText(given.Get()));
        dalk::host::ClearThreadMessages();
        EXPECT_EQ(dalk::analysis::kStateMessageResult, refused->EvaluateWithNamedRasters(rasters.Get(), names.Get()));
        const auto messages = dalk::host::TakeThreadMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(10015, messages.back().number);
    }
    EXPECT_EQ(E_POINTER, face->EvaluateWithNamedRasters(nullptr, names.Get()));
}

}  // namespace

namespace {

// A command run on an evaluated grid is not made an assignment to the grid's old output.
TEST(GridPrepared, ACommandKeepsItsTextAStatementAssignsTheOutput) {
    Files files;
    GridTwin twin(files);
    auto grid = twin.Input("a.tif");
    // The recording engine replaces the real one after a.tif was taken as input, so the grid keeps
    // its output name but neither call below can change the file.
    ComPtr<TextEngine> engine = ComPtr<TextEngine>::Attach(new TextEngine);
    twin.Use(grid.Get(), engine.Get());
    BString command(L"MergeVAT x y");
    ASSERT_EQ(S_OK, grid->put_ExpressionText(command.Get()));
    // The prepared call passes the text on as it stands, while ExecuteStatement puts the grid's
    // existing output and " = " in front of the same text. The two recorded statements show the
    // difference.
    ASSERT_EQ(S_OK, static_cast<dalk::DalkGrid*>(grid.Get())->ExecutePrepared(false));
    ASSERT_EQ(S_OK, grid->ExecuteStatement());
    ASSERT_EQ(2u, engine->texts.size());
    EXPECT_EQ(L"MergeVAT x y", engine->texts[0]);
    EXPECT_EQ(twin.InputText("a.tif") + L" = MergeVAT x y", engine->texts[1]);
    EXPECT_EQ(op::kStateExecuted, StateOf(grid.Get()));
}

TEST(BandBuilders, AnObjectCallRegistersTheObjectAndWritesOnlyTheOperand) {
    Files files;
    BandTwin twin(files);
    auto a = twin.Input("a.tif");
    ComPtr<IRasterDataset> other;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(files.folder + "/b.tif", &other));
    auto face = twin.NewFace();
    BString name(L"F"), options(L", 2");
    // Counted beforehand so that the check measures what the call adds, whatever a new face
    // already holds.
    const size_t before = static_cast<dalk::VUBand*>(face.Get())->m_operands.size();
    // b.tif is registered as an input but leaves no trace in the text, which names a.tif and the
    // option alone.
    ASSERT_EQ(S_OK, face->Function2WithObject(name.Get(), a.Get(), other.Get(), options.Get()));
    EXPECT_EQ(L"F(" + twin.InputText("a.tif") + L", 2)", TextOf(face.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(face.Get()));
    // The object and the operand's raster are inputs of the statement.
    EXPECT_EQ(before + 2, static_cast<dalk::VUBand*>(face.Get())->m_operands.size());
    EXPECT_EQ(E_POINTER, face->Function2WithObject(name.Get(), nullptr, other.Get(), options.Get()));
}

}  // namespace
