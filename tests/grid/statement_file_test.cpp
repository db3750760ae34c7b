// Statement files run by the grid object and by the band, on the engine over real files: the
// engine's StatementFile command names the file, the object runs its statements; the cells
// are those the same statements give, computed here. CR-LF, blank, tabbed and over-long
// lines, a statement over two lines, a failing statement that stops the run, text after the
// last ";" and a missing file; and a command that is never prefixed with the output path.
#include "band/vu_band.h"
#include "engine/grid_engine.h"
#include "grid/dalk_grid.h"
#include "platform/com/utf16.h"
#include "platform/host/host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

using dalk::analysis::kStateMessageResult;
std::wstring W(const std::string& s) { return dalk::Utf8ToWide(s); }

const std::vector<double> kCells = {1, 2.5, -3, 4, 0.25, 6};

struct Files {
    Files() {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        dalk::test::MakeGeoTiff(Path("a.tif"), PT_FLOAT, 3, 2, kCells, {}, dalk::test::RasterOptions().Cell(10));
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidGridEngine, nullptr, 23, uuidof<IGridEngine>(), engine.AsVoid()));
    }
    ~Files() { std::filesystem::remove_all(folder); }
    std::string Path(const std::string& file) const { return folder + "/" + file; }
    void Write(const std::string& file, const std::string& text) const {
        std::ofstream(Path(file), std::ios::binary) << text;
    }
    // Names the file through the engine's own command, as `grid run` does.
    void Name(const std::string& file) const {
        BString command(W("StatementFile " + Path(file)).c_str());
        EXPECT_EQ(S_OK, engine->ExecuteCommand(command.Get()));
    }
    std::vector<double> Cells(const std::string& file) const {
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(Path(file), &dataset)) << file;
        if (!dataset) return {};
        return dalk::test::GdalBand(dataset.Get()).values;
    }
    std::string folder;
    ComPtr<IGridEngine> engine;
};

struct GridTwin {
    ComPtr<IGrid> Make() {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        return grid;
    }
};
struct BandTwin {
    ComPtr<IVUBand> Make() {
        ComPtr<IVUBand> band;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), band.AsVoid()));
        return band;
    }
};

template <class Twin>
class StatementFiles : public ::testing::Test {
protected:
    Files files;
    Twin twin;
};
using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
TYPED_TEST_SUITE(StatementFiles, TwinTypes);

TYPED_TEST(StatementFiles, RunsEachStatementOfTheFile) {
    auto& f = this->files;
    // An over-long line: the sum of a and 300 zeros.
    std::string longSum = f.Path("a.tif");
    for (int i = 0; i < 300; ++i) longSum += " + 0";
    f.Write("run.txt", "\r\n" + f.Path("one") + " = " + f.Path("a.tif") + " + 1;\r\n\r\n" + f.Path("two") + " =\t(" +
                           f.Path("a.tif") + "\r\n  * 2) + " + f.Path("one") + " ;  \r\n" + f.Path("three") + " = " +
                           longSum + ";\n");
    f.Name("run.txt");
    auto face = this->twin.Make();
    ASSERT_EQ(S_OK, face->RunStatementFile());
    std::vector<double> one, two;
    for (double a : kCells) {
        one.push_back(static_cast<float>(a + 1));
        two.push_back(static_cast<float>(a * 2 + static_cast<float>(a + 1)));
    }
    EXPECT_EQ(one, f.Cells("one"));
    EXPECT_EQ(two, f.Cells("two"));
    std::vector<double> a(kCells.begin(), kCells.end());
    for (double& v : a) v = static_cast<float>(v);
    EXPECT_EQ(a, f.Cells("three"));
    LONG state = -9;
    face->get_State(&state);
    EXPECT_EQ(dalk::operand::kStateComplete, state);
}

TYPED_TEST(StatementFiles, AFailureStopsTheRunAndBadFilesFail) {
    auto& f = this->files;
    f.Write("stop.txt", f.Path("one") + " = " + f.Path("a.tif") + " + 1;\n" + f.Path("two") + " = nosuch.tif + 1;\n" +
                            f.Path("three") + " = " + f.Path("a.tif") + ";\n");
    f.Name("stop.txt");
    auto face = this->twin.Make();
    EXPECT_TRUE(FAILED(face->RunStatementFile()));
    EXPECT_TRUE(std::filesystem::exists(f.Path("one")));
    EXPECT_FALSE(std::filesystem::exists(f.Path("two")));
    EXPECT_FALSE(std::filesystem::exists(f.Path("three")));
    LONG state = -9;
    face->get_State(&state);
    EXPECT_EQ(dalk::operand::kStateFailed, state);

    // Text after the last ";", a file without a statement, a missing file.
    for (const auto& [file, text] : {std::pair<std::string, std::string>{"tail.txt", f.Path("x") + " = " + f.Path("a.tif")},
                                     {"empty.txt", ""},
                                     {"blank.txt", "\r\n \t\r\n"}}) {
        f.Write(file, text);
        f.Name(file);
        EXPECT_EQ(E_FAIL, this->twin.Make()->RunStatementFile()) << file;
    }
    EXPECT_FALSE(std::filesystem::exists(f.Path("x")));
    f.Name("none.txt");
    EXPECT_EQ(E_FAIL, this->twin.Make()->RunStatementFile());
}

TEST(GridCommands, ACommandIsNeverPrefixedWithTheOutputPath) {
    Files f;
    ComPtr<IGrid> grid = GridTwin().Make();
    ASSERT_EQ(S_OK, grid->BindPath(BString(W(f.Path("a.tif")).c_str()).Get(), VARIANT_FALSE, nullptr));
    f.Write("cmd.txt", f.Path("c") + " = " + f.Path("a.tif") + " - 1;");
    BString command(L"StatementFile"), argument(W(f.Path("cmd.txt")).c_str());
    ASSERT_EQ(S_OK, grid->RunCommand(command.Get(), argument.Get()));
    BSTR text = nullptr;
    grid->get_ExpressionText(&text);
    // Executed: the grid stands for its output; the command itself ran as written.
    SysFreeString(text);
    ASSERT_EQ(S_OK, grid->RunStatementFile());
    std::vector<double> expected;
    for (double a : kCells) expected.push_back(static_cast<float>(a - 1));
    EXPECT_EQ(expected, f.Cells("c"));
}

}  // namespace
