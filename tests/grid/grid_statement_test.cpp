// The grid object's statement: states, operand text and placeholders, the builders' text,
// and evaluation on the engine over real files (cells checked against sums computed here).
#include "grid/dalk_grid.h"
#include "grid/engine_state.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/com/utf16.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

namespace {

using dalk::analysis::kStateMessageResult;
namespace op = dalk::operand;

// Starts the library itself, so a test without a fixture can begin here. A failed creation is
// recorded as a test failure and a null pointer still comes back, so a caller that must not go on
// has to assert on the result.
ComPtr<IGrid> NewGrid() {
    dalk::test::StartLibrary();
    ComPtr<IGrid> grid;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
    return grid;
}

// Returns -9 when the getter fails without writing, so the caller's comparison has a defined value
// to report beside the failed HRESULT check.
LONG StateOf(IGrid* grid) {
    LONG state = -9;
    EXPECT_EQ(S_OK, grid->get_State(&state));
    return state;
}

// Turns each outcome into a string that can be compared in one EXPECT_EQ: a failure code becomes
// <failed>, a null text becomes an empty string. The BSTR belongs to the caller, so it is copied
// before it is freed.
std::wstring TextOf(IGrid* grid) {
    BSTR text = nullptr;
    if (FAILED(grid->get_ExpressionText(&text))) return L"<failed>";
    std::wstring result = text ? text : L"";
    SysFreeString(text);
    return result;
}

// Widens char by char without decoding UTF-8. The result equals the path the grid reports as long
// as the folder and file names are plain ASCII.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// Two 3 x 2 rasters side by side on one grid of 10-unit cells, and grids bound to them.
class GridOnFiles : public ::testing::Test {
protected:
    // The cells are a = -2, -0.5, 1, 2.5, 4, 5.5 and b = 0.25, 10.25 up to 50.25. These values and
    // their sums are exact in a 32-bit float, which lets the evaluation test compare cells for
    // equality instead of within a tolerance.
    void SetUp() override {
        folder = dalk::test::TempFolder();
        for (int i = 0; i < 6; ++i) {
            a.push_back(1.5 * i - 2);
            b.push_back(10.0 * i + 0.25);
        }
        dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, 3, 2, a, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 20));
        dalk::test::MakeGeoTiff(folder + "/b.tif", PT_FLOAT, 3, 2, b, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 20));
        ComPtr<IWorkspace> workspace;
        ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        environment = NewEnvironment();
        // Points the output workspace at the folder that holds the inputs. The evaluation tests
        // rely on this: they look for the output there and compare the folder's entries before and
        // after to find leftovers.
        ASSERT_EQ(S_OK, environment->putref_OutWorkspace(workspace.Get()));
    }

    static ComPtr<IRasterAnalysisEnvironment> NewEnvironment() {
        ComPtr<IRasterAnalysisEnvironment> environment;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::host::CLSID_RasterAnalysisEnvironment, nullptr, 23,
                                         uuidof<IRasterAnalysisEnvironment>(), environment.AsVoid()));
        return environment;
    }

    // A grid under the fixture's environment, bound to a file when one is named.
    ComPtr<IGrid> Grid(const std::string& file = {}) {
        // The environment is set before the path is bound. Without a file name the grid stays
        // empty, which is how the tests get a target for the operator and function builders.
        ComPtr<IGrid> grid = NewGrid();
        EXPECT_EQ(S_OK, grid->putref_Environment(environment.Get()));
        if (!file.empty()) {
            BString path(W(folder + "/" + file).c_str());
            EXPECT_EQ(S_OK, grid->BindPath(path.Get(), VARIANT_FALSE, nullptr));
        }
        return grid;
    }

    // Writes a statement and computes nothing: the result is an open grid whose text names both
    // operands. Passing such a result as an operand again is what leads to placeholders, whereas a
    // grid bound to a file contributes its path directly.
    ComPtr<IGrid> Sum(IGrid* left, IGrid* right) {
        ComPtr<IGrid> grid = Grid();
        BString plus(L"+");
        EXPECT_EQ(S_OK, grid->BinaryOperator(plus.Get(), left, right));
        return grid;
    }

    std::vector<std::string> FolderEntries() const { return dalk::test::FolderEntries(folder); }

    std::string folder;
    std::vector<double> a, b;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

TEST(GridStatement, NewGridAndTheStatesOfItsText) {
    ComPtr<IGrid> grid = NewGrid();
    ASSERT_TRUE(grid);
    EXPECT_EQ(op::kStateEmpty, StateOf(grid.Get()));
    // A pointer that is neither null nor valid shows that the getter clears its output even when
    // it has no text to give. Were it left alone, the null check below would fail.
    BSTR text = reinterpret_cast<BSTR>(0x1);
    EXPECT_EQ(kStateMessageResult, grid->get_ExpressionText(&text));  // 10122: nothing begun
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(E_FAIL, grid->CloseExpression());
    BString given(L"abc");
    EXPECT_EQ(S_OK, grid->put_ExpressionText(given.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(grid.Get()));
    EXPECT_EQ(E_FAIL, grid->CloseExpression());  // a complete text stays complete
    EXPECT_EQ(op::kStateComplete, StateOf(grid.Get()));
    EXPECT_EQ(L"abc", TextOf(grid.Get()));
    // Raw text brings no operand with it, so the operand text is reported as absent through
    // S_FALSE and not as an error.
    EXPECT_EQ(S_FALSE, grid->get_OperandText(&text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(E_POINTER, grid->get_State(nullptr));
    EXPECT_EQ(E_POINTER, grid->get_ExpressionText(nullptr));
    // Slots the interface leaves empty.
    EXPECT_EQ(E_NOTIMPL, grid->Reserved62());
    EXPECT_EQ(E_NOTIMPL, grid->Reserved82());
}

// Covers what the builders write for bound operands. A bound grid already counts as executed and
// its text is the file path. Operators close their own parentheses and leave the grid open, while
// the function builder leaves it complete. The unary form puts a space on both sides of the
// operator.
TEST_F(GridOnFiles, OperatorAndFunctionTexts) {
    ComPtr<IGrid> ga = Grid("a.tif"), gb = Grid("b.tif");
    const std::wstring pa = W(folder + "/a.tif"), pb = W(folder + "/b.tif");
    EXPECT_EQ(op::kStateExecuted, StateOf(ga.Get()));
    EXPECT_EQ(pa, TextOf(ga.Get()));

    ComPtr<IGrid> sum = Sum(ga.Get(), gb.Get());
    EXPECT_EQ(L"(" + pa + L" + " + pb + L")", TextOf(sum.Get()));
    EXPECT_EQ(op::kStateOpen, StateOf(sum.Get()));

    ComPtr<IGrid> negated = Grid();
    BString minus(L"-");
    ASSERT_EQ(S_OK, negated->UnaryOperator(minus.Get(), ga.Get()));
    EXPECT_EQ(L"( - " + pa + L")", TextOf(negated.Get()));
    EXPECT_EQ(op::kStateOpen, StateOf(negated.Get()));

    struct Case {
        const wchar_t* options;
        std::wstring tail;
    };
    // The options text goes in verbatim after the operands, including its own leading comma, and
    // then the parenthesis is closed: ", 3" gives "F(a, b, 3)". Null differs from an empty string:
    // it leaves the call unclosed as "F(a, b", yet the state is complete in all three cases.
    for (const Case& c : {Case{L"", L")"}, Case{L", 3", L", 3)"}, Case{nullptr, L""}}) {
        ComPtr<IGrid> grid = Grid();
        BString name(L"F"), options(c.options);
        // Null is passed explicitly for the third case, so the result does not depend on what
        // BString makes of a null argument.
        ASSERT_EQ(S_OK, grid->Function2(name.Get(), ga.Get(), gb.Get(), c.options ? options.Get() : nullptr));
        EXPECT_EQ(L"F(" + pa + L", " + pb + c.tail, TextOf(grid.Get())) << (c.options ? c.options : L"null");
        EXPECT_EQ(op::kStateComplete, StateOf(grid.Get()));
    }
}

// An operand that is still open is not copied as text but written as a number counted from 1 in
// operand order, and taking it moves that operand from open to complete. BuildExpression later
// swaps each number for the operand's own text. The function was begun with null options, so the
// closing parenthesis is absent before and after the build.
TEST_F(GridOnFiles, OpenOperandsBecomePlaceholdersAndAreInlinedByTheBuild) {
    ComPtr<IGrid> ga = Grid("a.tif"), gb = Grid("b.tif");
    ComPtr<IGrid> first = Sum(ga.Get(), gb.Get()), second = Sum(gb.Get(), ga.Get());
    const std::wstring firstText = TextOf(first.Get()), secondText = TextOf(second.Get());
    ComPtr<IGrid> outer = Grid();
    BString name(L"F"), options(L"");
    ASSERT_EQ(S_OK, outer->BeginFunction2(name.Get(), first.Get(), second.Get(), nullptr));
    EXPECT_EQ(L"F(<<<<<1>>>>>, <<<<<2>>>>>", TextOf(outer.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(first.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(second.Get()));
    LONG counter = 0;
    ASSERT_EQ(S_OK, outer->BuildExpression(&counter));
    EXPECT_EQ(L"F(" + firstText + L", " + secondText, TextOf(outer.Get()));
    EXPECT_EQ(3, counter);  // each nested build and the outer one
    EXPECT_EQ(op::kStateComplete, StateOf(outer.Get()));
}

// The grid here has no operands, so even number 1 refers to nothing. The other texts cover a
// number below the first, a placeholder without its end, a negative number, and twenty nines,
// which is more than 64 bits can hold. Each refusal must leave text, state and counter untouched.
TEST_F(GridOnFiles, PlaceholdersThatNameNoOperandOfTheGridAreRefused) {
    // Text copied from another grid carries its placeholders; they must not be read here.
    for (const wchar_t* text : {L"F(<<<<<1>>>>>)", L"F(<<<<<0>>>>>)", L"F(<<<<<1", L"F(<<<<<-1>>>>>)",
                                L"F(<<<<<99999999999999999999>>>>>)"}) {
        ComPtr<IGrid> grid = Grid();
        BString given(text);
        ASSERT_EQ(S_OK, grid->put_ExpressionText(given.Get()));
        LONG counter = 0;
        EXPECT_EQ(E_FAIL, grid->BuildExpression(&counter)) << text;
        EXPECT_EQ(text, TextOf(grid.Get()));
        EXPECT_EQ(op::kStateComplete, StateOf(grid.Get()));
        EXPECT_EQ(0, counter);
    }
}

// The build replaces a placeholder by its operand's text, so a grid that reached itself would have
// no finite text. The refusal has to come before anything is written, which is why the old text is
// compared after both attempts.
TEST_F(GridOnFiles, AGridIsNeverAnOperandOfItself) {
    ComPtr<IGrid> ga = Grid("a.tif");
    ComPtr<IGrid> inner = Sum(ga.Get(), ga.Get());
    const std::wstring before = TextOf(inner.Get());
    BString plus(L"+"), name(L"F");
    EXPECT_EQ(E_INVALIDARG, inner->BinaryOperator(plus.Get(), inner.Get(), ga.Get()));
    EXPECT_EQ(before, TextOf(inner.Get()));
    // A cycle through another grid: outer holds inner, so inner may not take outer.
    ComPtr<IGrid> outer = Grid();
    // The inner grid is still open, so outer now refers to it by placeholder and does not merely
    // hold a copy of its text. That reference is what closes the cycle in the next call.
    ASSERT_EQ(S_OK, outer->BeginFunction1(name.Get(), inner.Get(), nullptr));
    EXPECT_EQ(E_INVALIDARG, inner->BinaryOperator(plus.Get(), ga.Get(), outer.Get()));
    EXPECT_EQ(before, TextOf(inner.Get()));
    // A missing operand is refused with the same code as a cyclic one.
    EXPECT_EQ(E_INVALIDARG, outer->Function1(name.Get(), nullptr, nullptr));
}

// Unlike a cyclic operand, an empty one is found while the text is being written. The earlier "x"
// is therefore already gone and the left operand with its operator remains. The state stays
// complete, so it does not reveal that the text is cut short.
TEST_F(GridOnFiles, AnOperandThatCannotBeUsedLeavesTheTextAsItWas) {
    ComPtr<IGrid> ga = Grid("a.tif");
    ComPtr<IGrid> empty = NewGrid();
    ComPtr<IGrid> grid = Grid();
    BString plus(L"+"), earlier(L"x");
    ASSERT_EQ(S_OK, grid->put_ExpressionText(earlier.Get()));
    // Messages gather per thread, so they are cleared first; otherwise the last one could stem
    // from an earlier call.
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(kStateMessageResult, grid->BinaryOperator(plus.Get(), ga.Get(), empty.Get()));
    auto messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(dalk::host::FormatMessageText(10218, {}), messages.back().text);
    // The text holds what was written before the unusable operand.
    EXPECT_EQ(L"(" + W(folder + "/a.tif") + L" + ", TextOf(grid.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(grid.Get()));
}

// A function without raster operands has nothing to take a window from, so it stays windowless
// until the settings supply an extent. The test adds the settings one at a time to show which of
// them makes the difference.
TEST_F(GridOnFiles, ABegunFunctionWaitsForAnExplicitWindow) {
    ComPtr<IGrid> grid = Grid();
    BString name(L"RAND"), options(L"");
    ASSERT_EQ(S_OK, grid->BeginFunction(name.Get(), options.Get()));
    EXPECT_EQ(L"RAND()", TextOf(grid.Get()));
    EXPECT_EQ(op::kStateWindowless, StateOf(grid.Get()));
    ComPtr<IRasterAnalysisEnvironment> settings = NewEnvironment();
    dalk::VariantHolder ten(10.0);
    ASSERT_EQ(S_OK, settings->SetCellSize(3, &ten, nullptr));
    ASSERT_EQ(S_OK, grid->putref_AnalysisSettings(settings.Get()));
    EXPECT_EQ(op::kStateWindowless, StateOf(grid.Get()));  // a cell size alone fixes no window
    ComPtr<IEnvelope> extent;
    ComPtr<IGeoDataset> geo;
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(folder + "/a.tif", &dataset));
    ASSERT_EQ(S_OK, QueryTo(dataset.Get(), &geo));
    ASSERT_EQ(S_OK, geo->get_Extent(&extent));
    // The variant is filled by hand and borrows the envelope without adding a reference. It must
    // not be cleared with VariantClear, which would release a reference it does not own, and the
    // envelope has to outlive the call.
    VARIANT extentValue;
    VariantInit(&extentValue);
    extentValue.vt = VT_UNKNOWN;
    extentValue.punkVal = extent.Get();
    ASSERT_EQ(S_OK, settings->SetExtent(3, &extentValue, nullptr));
    // The same settings object is handed over again after its extent was set, so the test does not
    // depend on the grid noticing later changes to it.
    ASSERT_EQ(S_OK, grid->putref_AnalysisSettings(settings.Get()));
    EXPECT_EQ(op::kStateOpen, StateOf(grid.Get()));
    EXPECT_EQ(E_POINTER, grid->putref_AnalysisSettings(nullptr));
}

TEST_F(GridOnFiles, NestedSumsEvaluateToTheCellsOfTheStatementAndLeaveNothingBehind) {
    const auto before = FolderEntries();
    std::vector<double> cells;
    {
        ComPtr<IGrid> ga = Grid("a.tif"), gb = Grid("b.tif");
        ComPtr<IGrid> ab = Sum(ga.Get(), gb.Get());
        // The first sum is still open here, so this statement holds a placeholder, and evaluating
        // it also covers the inlining of a nested operand.
        ComPtr<IGrid> total = Sum(ab.Get(), ga.Get());
        // On failure the last thread message is added to the report; the emptiness check keeps
        // back() from being called on an empty list.
        ASSERT_EQ(S_OK, total->Evaluate()) << (dalk::host::ThreadMessages().empty()
                                                   ? std::string()
                                                   : String(dalk::host::ThreadMessages().back().text).ToUtf8());
        EXPECT_EQ(op::kStateExecuted, StateOf(total.Get()));
        VARIANT_BOOL temporary = VARIANT_FALSE;
        EXPECT_EQ(S_OK, total->get_IsTemporary(&temporary));
        EXPECT_EQ(VARIANT_TRUE, temporary);
        EXPECT_EQ(S_OK, total->Evaluate());  // executed: nothing runs again
        // Once executed, a grid's text is the path of its dataset and no longer the statement, so
        // it can be opened like a bound file.
        const std::wstring output = TextOf(total.Get());
        EXPECT_EQ(std::filesystem::path(output).parent_path(), std::filesystem::path(folder));
        // Declared after the grid and therefore destroyed before it, so this test no longer holds
        // the file open when the grid removes its output.
        ComPtr<IRasterDataset> result;
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(dalk::WideToUtf8(output), &result));
        dalk::test::Cells read = dalk::test::GdalBand(result.Get());
        ASSERT_EQ(6u, read.values.size());
        for (size_t i = 0; i < 6; ++i) {
            EXPECT_TRUE(read.valid[i]);
            // Follows the statement's nesting, rounding to a 32-bit float after each addition. For
            // i = 1 that is -0.5 + 10.25 = 9.75, then 9.75 - 0.5 = 9.25.
            EXPECT_EQ(static_cast<float>(static_cast<float>(a[i] + b[i]) + a[i]), read.values[i]) << i;
        }
        double cell = 0;
        EXPECT_EQ(S_OK, total->get_CellSize(&cell));
        EXPECT_EQ(10.0, cell);
    }
    EXPECT_EQ(before, FolderEntries());  // the temporary output went with its grid
}

TEST_F(GridOnFiles, AFailedStatementFailsTheGridAndLeavesNoOutput) {
    const auto before = FolderEntries();
    {
        ComPtr<IGrid> grid = Grid();
        BString text(L"NOSUCHFUNCTION(1)");
        ASSERT_EQ(S_OK, grid->put_ExpressionText(text.Get()));
        // Accepts whichever failure code comes back; the firm expectations are the failed state
        // and the unchanged folder.
        EXPECT_TRUE(FAILED(grid->Evaluate()));
        EXPECT_EQ(op::kStateFailed, StateOf(grid.Get()));
    }
    EXPECT_EQ(before, FolderEntries());
}

}  // namespace

namespace {

TEST_F(GridOnFiles, ABoundGridReportsTheCellSizeOfWhatItIsBoundToNow) {
    // 6 x 4 cells of 5 units cover the same 30 x 20 area as a.tif, so cell size and cell count are
    // what tell the two rasters apart.
    dalk::test::MakeGeoTiff(folder + "/fine.tif", PT_FLOAT, 6, 4, std::vector<double>(24, 1.0), {},
                            dalk::test::RasterOptions().Cell(5).Origin(0, 20));
    ComPtr<IGrid> grid = Grid("a.tif");
    double cell = 0;
    // This first read is needed: it gives the grid the chance to keep 10, which the read after
    // rebinding must not return.
    ASSERT_EQ(S_OK, grid->get_CellSize(&cell));
    EXPECT_EQ(10.0, cell);
    BString fine(W(folder + "/fine.tif").c_str());
    ASSERT_EQ(S_OK, grid->BindPath(fine.Get(), VARIANT_FALSE, nullptr));
    ASSERT_EQ(S_OK, grid->get_CellSize(&cell));
    EXPECT_EQ(5.0, cell);  // not the size cached for the first dataset
}

TEST_F(GridOnFiles, AWorkspacePathThatDoesNotFitTheEngineIsRefused) {
    // The engine's directory buffer holds 259 bytes; a longer path must not be cut into another.
    std::string deep = folder;
    while (deep.size() < 300) deep += "/" + std::string(60, 'd');
    std::filesystem::create_directories(deep);
    ComPtr<IWorkspace> workspace;
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(deep, &workspace));
    ComPtr<IRasterAnalysisEnvironment> settings = NewEnvironment();
    ASSERT_EQ(S_OK, settings->putref_OutWorkspace(workspace.Get()));
    // The directory is shared by the process and may already be set, so the refusal is checked
    // against its earlier value and not against an empty one.
    const std::string before = dalk::analysis::GridNameDirectory().Get();
    ComPtr<IGrid> grid = NewGrid();
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(E_INVALIDARG, grid->putref_Environment(settings.Get()));
    auto messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(10167, messages.back().number);
    EXPECT_EQ(before, dalk::analysis::GridNameDirectory().Get());
    EXPECT_EQ(E_FAIL, grid->putref_Workspace(nullptr));
    // Setting the workspace directly must meet the same length check as setting it through an
    // environment.
    EXPECT_EQ(E_INVALIDARG, grid->putref_Workspace(workspace.Get()));
}

TEST(BandTempNames, TheCallbackWritesANameThatFitsOrNothing) {
    dalk::test::StartLibrary();
    const std::string folder = dalk::test::TempFolder();
    ASSERT_TRUE(dalk::analysis::BandNameDirectory().Set(folder));
    char name[260];
    // Filling the buffer without a terminator makes strnlen return 260 unless the callback writes
    // one, so a length below 260 proves that the name was ended inside the buffer.
    std::memset(name, 'x', sizeof name);
    ASSERT_EQ(0, dalk::analysis::GridIoNameCallback(name));
    const size_t length = strnlen(name, sizeof name);
    EXPECT_LT(length, sizeof name);
    EXPECT_GT(length, 0u);
    EXPECT_EQ(-1, dalk::analysis::GridIoNameCallback(nullptr));
}

}  // namespace
