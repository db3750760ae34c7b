// The band's cut and fill in the process: the statement texts it writes, the band bound to
// the region raster afterwards, and the scratch table and temporary rasters gone on every
// way out, a failure after the table was made included.
#include "band/band_cutfill.h"
#include "band/vu_band.h"
#include "engine/vu_symbol_util.h"
#include "platform/com/variant.h"
#include "platform/host/clsids.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/symbol_object.h"
#include "server/class_map.h"
#include "tests/grid/twin_setup.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>

namespace {

using dalk::cutfill::DifferenceText;
using dalk::operand::kStateExecuted;

TEST(CutFillTexts, DifferenceAndRegionOptions) {
    struct Case {
        double z;
        const wchar_t* text;
    } cases[] = {
        {1.0, L"(__1 - __2 ) "},
        {2.5, L"(__1 - __2 )  * 2.5"},
        {-2.5, L"(__1 - __2 )  * -2.5"},
        {0.1, L"(__1 - __2 )  * 0.10000000000000001"},
        {std::numeric_limits<double>::quiet_NaN(), L"(__1 - __2 )  * nan"},
    };
    for (const Case& c : cases) EXPECT_EQ(DifferenceText(L"__1", L"__2", c.z), c.text) << c.z;
    EXPECT_EQ(dalk::cutfill::RegionGroupOptions(), L", #, FOUR, WITHIN, #, NOLINK");
}

class CutFillRun : public ::testing::Test {
protected:
    void SetUp() override {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        std::vector<double> a, b;
        // Rows are 8 cells wide but the values repeat every 7, so the pattern shifts by one cell
        // from row to row. Subtracting the constant 3 gives differences from -3 to 3, so loss, no
        // change and gain all occur.
        for (int i = 0; i < 48; ++i) {
            a.push_back(i % 7);
            b.push_back(3);
        }
        // Both rasters share size, cell and origin, so their cells pair up one to one and no
        // resampling can blur the expected regions.
        dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, 8, 6, a, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 60));
        dalk::test::MakeGeoTiff(folder + "/b.tif", PT_FLOAT, 8, 6, b, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 60));
        ASSERT_TRUE(dalk::gridtest::OpenOutputs(folder, workspace, environment));
        // The fixture's members are constructed before SetUp runs, so the symbols wait in an
        // optional until the library has been started.
        symbols.emplace();
        ASSERT_TRUE(symbols->rasters && symbols->util);
        before = Input("a.tif");
        after = Input("b.tif");
    }
    void TearDown() override { symbols.reset(); }
    ComPtr<IVUSymbol> Input(const std::string& file) { return symbols->Enter(folder + "/" + file); }
    ComPtr<IVUBand> Output(const std::wstring& file) {
        return symbols->Output(workspace.Get(), file, environment.Get());
    }
    // Whether the scratch store of cut and fill holds a table of that name.
    static bool ScratchHolds(const wchar_t* name) {
        ComPtr<IWorkspace> ws;
        ComPtr<IFeatureWorkspace> tables;
        ComPtr<ITable> table;
        // The chain stops at the first step that fails, and a failure at any step counts as "not
        // held". The answer is kept in a bool because the pointers are released before it is
        // returned.
        const bool held = SUCCEEDED(dalk::host::table::OpenMemoryWorkspace("cutfill_scratch", &ws)) &&
                          SUCCEEDED(dalk::host::table::FeatureWorkspaceOf(ws.Get(), &tables)) &&
                          tables->OpenTable(BString(name).Get(), &table) == S_OK && table;
        // The table, its workspace view and the workspace are let go first, so this probe holds no
        // reference of its own when the store is removed by name.
        table.Reset();
        tables.Reset();
        ws.Reset();
        dalk::host::table::RemoveMemoryWorkspace("cutfill_scratch");
        return held;
    }
    std::vector<std::string> Entries() const { return dalk::test::FolderEntries(folder); }

    std::string folder;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
    std::optional<dalk::gridtest::BandSymbols> symbols;
    ComPtr<IVUSymbol> before, after;
};

TEST_F(CutFillRun, TheBandBecomesTheRegionRasterAndNothingTemporaryStays) {
    ComPtr<IVUBand> band = Output(L"cf.tif");
    ASSERT_TRUE(band);
    // The refusals come first, on the same band that is then run, so the S_OK below also shows
    // that a refused call leaves the band usable. The third argument may be null.
    EXPECT_EQ(band->CutFill(nullptr, after.Get(), nullptr, 1.0), E_POINTER);
    EXPECT_EQ(band->CutFill(before.Get(), nullptr, nullptr, 1.0), E_POINTER);
    ASSERT_EQ(band->CutFill(before.Get(), after.Get(), nullptr, 1.0), S_OK);
    LONG state = 0;
    EXPECT_EQ(band->get_State(&state), S_OK);
    EXPECT_EQ(state, kStateExecuted);
    // The band reads as the region raster: a - 3 for a = 0, 1, ... 6 along the rows.
    ComPtr<IRasterBand> cells;
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, QueryTo(band.Get(), &cells));
    ASSERT_EQ(S_OK, cells->get_RasterDataset(&dataset));
    // The cells are read twice, through the band's own dataset and through the file opened anew,
    // to show that the band is bound to what was written to disk.
    const dalk::test::Cells read = dalk::test::GdalBand(dataset.Get());
    ComPtr<IRasterDataset> file;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(folder + "/cf.tif", &file));
    const dalk::test::Cells written = dalk::test::GdalBand(file.Get());
    ASSERT_EQ(read.values.size(), 48u);
    EXPECT_EQ(read.values, written.values);
    // The first row of differences is -3, -2, -1, 0, 1, 2, 3, -3. Regions are numbered as the scan
    // meets them, so cells 0, 3 and 4 carry 1, 2 and 3.
    EXPECT_EQ(read.values[0], 1);   // -3, -2, -1 form the first region
    EXPECT_EQ(read.values[3], 2);   // 0
    EXPECT_EQ(read.values[4], 3);   // 1, 2, 3
    EXPECT_FALSE(ScratchHolds(L"cftab1"));
    // The whole folder is compared, so a single leftover file fails the test, as does a missing
    // attribute table or side file.
    EXPECT_EQ(Entries(), (std::vector<std::string>{"a.tif", "b.tif", "cf.tif", "cf.tif.aux.xml", "cf.tif.vat.dbf"}));
}

// A step that fails after the sums table was made: the run leaves no table, no temporary
// raster, and the band takes over nothing.
TEST_F(CutFillRun, AFailureAfterTheSumsTableLeavesNoTableAndNoTemporaryRaster) {
    ComPtr<IVUBand> band = Output(L"cf.tif");
    ASSERT_TRUE(band);
    // The switch is a free function and not a setting of this band, so it is turned off straight
    // after the call, before any check, to keep it from reaching later runs in the process.
    dalk::cutfill::FailAfterSumsTableForTests(true);
    const HRESULT hr = band->CutFill(before.Get(), after.Get(), nullptr, 1.0);
    dalk::cutfill::FailAfterSumsTableForTests(false);
    EXPECT_TRUE(FAILED(hr));
    EXPECT_FALSE(ScratchHolds(L"cftab1"));
    LONG state = 0;
    EXPECT_EQ(band->get_State(&state), S_OK);
    EXPECT_NE(state, kStateExecuted);
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // name begins with "t_t"; names holding it further in are let through.
    for (const std::string& name : Entries()) EXPECT_NE(name.rfind("t_t", 0), 0u) << name;
}

}  // namespace
