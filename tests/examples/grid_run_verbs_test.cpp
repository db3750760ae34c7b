// dalkhost grid|band run FILE against the same statements run one by one through mapalg, and
// grid merge-vat A B against B's items looked up by VALUE here.
#include "tests/examples/host_process.h"
#include "tests/support/dbf_files.h"

#include <filesystem>
#include <fstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;

// Reads band 1 as doubles, row by row. A file that can't be opened gives an empty vector; two of
// those would compare equal, so the EXPECT_TRUE is what makes the test fail then.
std::vector<double> Cells(const std::string& path) {
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    EXPECT_TRUE(ds) << path;
    if (!ds) return {};
    std::vector<double> cells(static_cast<size_t>(GDALGetRasterXSize(ds)) * GDALGetRasterYSize(ds));
    EXPECT_EQ(CE_None, GDALRasterIO(GDALGetRasterBand(ds, 1), GF_Read, 0, 0, GDALGetRasterXSize(ds),
                                    GDALGetRasterYSize(ds), cells.data(), GDALGetRasterXSize(ds),
                                    GDALGetRasterYSize(ds), GDT_Float64, 0, 0));
    GDALClose(ds);
    return cells;
}

class HostRunVerb : public ::testing::TestWithParam<const char*> {};

TEST_P(HostRunVerb, TheFileGivesWhatItsStatementsGiveOneByOne) {
    const std::string folder = dalk::test::TempFolder();
    std::vector<double> cells;
    // The values run from -2.5 to 3.5, so the CON statement below takes both of its branches.
    for (int i = 0; i < 24; ++i) cells.push_back((i * 5) % 7 - 2.5);
    dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, 6, 4, cells, {}, dalk::test::RasterOptions().Cell(5));
    const std::string a = folder + "/a.tif";
    // The third statement reads the outputs of the first two, so the file only works if its
    // statements run in order and each output is readable before the next one starts.
    const std::vector<std::pair<std::string, std::string>> statements = {
        {"s1", a + " * 3"}, {"s2", "CON(" + a + " > 0, " + a + ", 0)"}, {"s3", folder + "/s1 + " + folder + "/s2"}};
    std::string text;
    // Each statement is broken after the equals sign, indented with a tab and ended by a
    // semicolon, so the host has to join lines and accept CRLF endings.
    for (const auto& [out, expr] : statements) text += folder + "/" + out + " =\r\n\t" + expr + ";\r\n";
    {
        // Binary mode keeps the CRLF as written. The stream is a temporary, closed at the end of
        // this statement, so the file is complete before the host opens it.
        std::ofstream(folder + "/run.txt", std::ios::binary) << text;
    }
    const HostRun run = RunHost({GetParam(), "run", folder + "/run.txt"});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    for (const auto& [out, expr] : statements) {
        std::string e = expr;
        // The third statement is pointed at the one_ copies, so this chain doesn't lean on outputs
        // of the run it is compared with.
        if (out == "s3") e = folder + "/one_s1 + " + folder + "/one_s2";
        // Here the output and its expression go to mapalg as one argument.
        const HostRun one = RunHost({"mapalg", folder + "/one_" + out + " = " + e});
        ASSERT_EQ(0, one.exitCode) << Describe(one);
        EXPECT_EQ(Cells(folder + "/one_" + out), Cells(folder + "/" + out)) << out;
    }
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Objects, HostRunVerb, ::testing::Values("grid", "band"));

TEST(HostMergeVat, CopiesTheSourceItemsByValue) {
    const std::string folder = dalk::test::TempFolder();
    // The raster a holds 1 once, 2 twice and 3 three times, so its counts differ from those in b's
    // table.
    dalk::test::MakeGeoTiff(folder + "/a", PT_LONG, 3, 2, {1, 2, 2, 3, 3, 3}, {}, dalk::test::RasterOptions());
    dalk::test::MakeGeoTiff(folder + "/b", PT_LONG, 3, 2, {3, 1, 1, 1, 1, 1}, {}, dalk::test::RasterOptions());
    ASSERT_EQ(0, RunHost({"grid", "vat", folder + "/a", "--build"}).exitCode);
    // The table of b is written by hand to carry CODE, with no row for value 2.
    dalk::test::WriteDbf(folder + "/b.vat.dbf", {{{"VALUE", OFTInteger}, {"COUNT", OFTInteger}, {"CODE", OFTInteger}},
                                                 {{"1", "5", "10"}, {"3", "1", "30"}}});
    const HostRun run = RunHost({"grid", "merge-vat", folder + "/a", folder + "/b"});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    // COUNT stays a's own: value 1 shows 1 and not b's 5. Value 2 has no match in b, so its row is
    // kept with an empty CODE.
    EXPECT_EQ("VALUE,COUNT,CODE\n1,1,10\n2,2,\n3,3,30\n", run.out);
    std::filesystem::remove_all(folder);
}

}  // namespace
