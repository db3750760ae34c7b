// dalkhost grid calc and band calc: the statement the objects composed is printed, and the
// output holds the cells of that expression (computed here), with NoData where an input has
// none; nothing but the output is left in the folder, also after a refused expression.
#include "tests/examples/host_process.h"

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

// Both rasters are 40 by 30, so the fixture fills 1200 cells in row order.
constexpr LONG kWidth = 40, kHeight = 30;

class HostGridBandCalc : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            // The values are multiples of 0.25, from -20 to 54.75, which float holds exactly, so
            // the test can compare cells with equality instead of a tolerance.
            a.push_back(double((i * 37) % 300) * 0.25 - 20.0);
            b.push_back(double((i * 11) % 170) * 0.5 - 30.0);
            // Cells 4, 17, 30 and so on are NoData. As 40 is not a multiple of 13, the holes fall
            // in different columns from row to row.
            valid.push_back(i % 13 != 4);
        }
        dalk::test::MakeGeoTiff(Path("a.tif"), PT_FLOAT, kWidth, kHeight, a, valid,
                                dalk::test::RasterOptions().Origin(100, 500).Cell(5));
        // This raster gets no validity list, so the gaps expected in the output come from a.tif
        // alone.
        dalk::test::MakeGeoTiff(Path("b.tif"), PT_FLOAT, kWidth, kHeight, b, {},
                                dalk::test::RasterOptions().Origin(100, 500).Cell(5));
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    std::vector<double> a, b;
    std::vector<uint8_t> valid;
};

TEST_P(HostGridBandCalc, NestedConditionGivesTheCellsOfItsStatement) {
    const std::string expr = "CON(" + Path("a.tif") + " > 5, " + Path("a.tif") + " * 2, " + Path("b.tif") + " - 1.5)";
    HostRun run = RunHost({GetParam(), "calc", expr, "-o", Path("o.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // Only the start of the statement is matched, as far as the opening of CON.
    EXPECT_NE(run.out.find("statement: " + Path("o.tif") + " = CON("), std::string::npos) << run.out;
    const auto raster = ReadRaster(Path("o.tif"));
    ASSERT_TRUE(raster.opened);
    ASSERT_EQ(raster.values.size(), a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(raster.valid[i] != 0, valid[i] != 0) << i;
        // The value stored under a NoData cell is not compared, only its validity.
        if (!valid[i]) continue;
        // Cell 3 holds 7.75 and gives 15.5; cell 0 holds -20 and takes the other branch, -30 - 1.5
        // = -31.5. Cell 100 holds exactly 5, so it must give 8.5 from b.tif and not 10, which
        // tells > from >=.
        const double expected = a[i] > 5 ? static_cast<float>(a[i] * 2) : static_cast<float>(b[i] - 1.5);
        ASSERT_EQ(raster.values[i], expected) << i;
    }
    // The exact list is compared, so a leftover work file or sidecar beside o.tif fails the test.
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"a.tif", "b.tif", "o.tif"}));
}

TEST_P(HostGridBandCalc, UnreadableExpressionsAreRefusedAndWriteNothing) {
    // An unclosed parenthesis, an operator with no right side, and 500 nested openings, which
    // strain a recursive reader.
    for (const std::string& expr : {std::string("(") + Path("a.tif"), Path("a.tif") + " +", std::string(500, '(') + "1"}) {
        HostRun run = RunHost({GetParam(), "calc", expr, "-o", Path("o.tif")});
        EXPECT_EQ(run.exitCode, 2) << Describe(run);
        EXPECT_NE(run.err.find("EXPR: "), std::string::npos) << run.err;
    }
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"a.tif", "b.tif"}));
}

INSTANTIATE_TEST_SUITE_P(Twins, HostGridBandCalc, ::testing::Values("grid", "band"));

}  // namespace
