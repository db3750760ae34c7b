// dalkhost grid|band stack OUT A B C against gdalinfo (its bands) and GDAL's reading of the
// members (order and cells); grid stack-path on the stack and on a GeoTIFF saved as a new
// stack; the refusals leave no stack.
#include "tests/examples/host_process.h"

#include <filesystem>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;
using dalkhost::test::RunProgram;

// The band number counts from 1, as in GDAL. A file that can't be opened records a failure and
// gives an empty vector.
std::vector<double> BandCells(const std::string& path, int band) {
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    EXPECT_TRUE(ds) << path;
    if (!ds) return {};
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    std::vector<double> cells(static_cast<size_t>(w) * h);
    EXPECT_EQ(CE_None, GDALRasterIO(GDALGetRasterBand(ds, band), GF_Read, 0, 0, w, h, cells.data(), w, h, GDT_Float64, 0, 0));
    GDALClose(ds);
    return cells;
}

class HostStackVerb : public ::testing::TestWithParam<const char*> {};

TEST_P(HostStackVerb, BandsInOrderWithTheMembersCells) {
    const std::string folder = dalk::test::TempFolder();
    std::vector<std::string> members;
    for (int g = 0; g < 3; ++g) {
        std::vector<double> cells;
        // The multiplier and the offset both change with g, so no two members hold the same cells
        // and swapped bands show up. Cell 1, for example, is 3, 4.5 and 6 in the three members.
        for (int i = 0; i < 20; ++i) cells.push_back((i * (g + 3)) % 11 + g * 0.5);
        members.push_back(folder + "/m" + std::to_string(g) + ".tif");
        dalk::test::MakeGeoTiff(members.back(), PT_FLOAT, 5, 4, cells, {}, dalk::test::RasterOptions().Cell(30));
    }
    const std::string out = folder + "/stk";
    // The members are passed as 2, 0, 1, so a host that sorted them by name or by creation would
    // fail the order check.
    const HostRun run = RunHost({GetParam(), "stack", out, members[2], members[0], members[1]});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    const HostRun info = RunProgram({"/usr/bin/gdalinfo", out});
    ASSERT_EQ(0, info.exitCode) << Describe(info);
    size_t bands = 0;
    // The line break in the search text counts only lines that begin with "Band ", not the word
    // inside other output. Each search resumes one character past the last hit.
    for (size_t at = info.out.find("\nBand "); at != std::string::npos; at = info.out.find("\nBand ", at + 1)) ++bands;
    EXPECT_EQ(3u, bands) << info.out;
    const std::vector<size_t> order = {2, 0, 1};
    // Band 1 must hold the cells of m2, band 2 those of m0 and band 3 those of m1; each member has
    // a single band, hence the constant 1.
    for (int b = 0; b < 3; ++b) EXPECT_EQ(BandCells(members[order[b]], 1), BandCells(out, b + 1)) << b;
    EXPECT_TRUE(std::filesystem::exists(out + ".stk.dbf"));

    // For a raster that already is a stack, the answer is its own path and nothing else.
    const HostRun path = RunHost({"grid", "stack-path", out});
    ASSERT_EQ(0, path.exitCode) << Describe(path);
    EXPECT_EQ(out + "\n", path.out);

    // A member on another grid: refused, no stack written.
    dalk::test::MakeGeoTiff(folder + "/other.tif", PT_FLOAT, 3, 3, std::vector<double>(9, 1.0));
    // The first member is 5 by 4 cells and the other 3 by 3, so they can't share one stack.
    const HostRun refused = RunHost({GetParam(), "stack", folder + "/bad", members[0], folder + "/other.tif"});
    EXPECT_EQ(1, refused.exitCode) << Describe(refused);
    EXPECT_NE(std::string::npos, refused.err.find("10034")) << Describe(refused);
    EXPECT_FALSE(std::filesystem::exists(folder + "/bad"));
    // The stack's table lies beside it under its own name, so it is checked apart from the stack
    // itself.
    EXPECT_FALSE(std::filesystem::exists(folder + "/bad.stk.dbf"));
    std::filesystem::remove_all(folder);
}

INSTANTIATE_TEST_SUITE_P(Objects, HostStackVerb, ::testing::Values("grid", "band"));

// grid stack-path on a multi-band GeoTIFF: a new stack in its folder.
TEST(HostStackPath, AGeoTiffIsSavedAsANewStack) {
    const std::string folder = dalk::test::TempFolder();
    std::vector<double> cells;
    // The values are pushed band after band, 30 for each, with a different pattern in each band.
    // The comparison below reads both sides back through GDAL, so it depends on the band order in
    // the two files and not on this layout.
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 30; ++i) cells.push_back((i * (b + 2)) % 13 + b * 0.25);
    const std::string input = folder + "/rgb.tif";
    dalk::test::MakeGeoTiff(input, PT_FLOAT, 6, 5, cells, {}, dalk::test::RasterOptions().Bands(3).Cell(30));
    const HostRun run = RunHost({"grid", "stack-path", input});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    ASSERT_FALSE(run.out.empty());
    // The host picks the name of the new stack, so the test takes it from the first output line.
    const std::string stack = run.out.substr(0, run.out.find('\n'));
    // The stack must land directly in the input's folder, not in a subfolder or the working
    // directory.
    EXPECT_EQ(std::filesystem::path(folder), std::filesystem::path(stack).parent_path());
    const HostRun info = RunProgram({"/usr/bin/gdalinfo", stack});
    ASSERT_EQ(0, info.exitCode) << Describe(info);
    size_t bands = 0;
    for (size_t at = info.out.find("\nBand "); at != std::string::npos; at = info.out.find("\nBand ", at + 1)) ++bands;
    EXPECT_EQ(3u, bands) << info.out;
    // Width comes first, so this also catches swapped rows and columns.
    EXPECT_NE(std::string::npos, info.out.find("Size is 6, 5")) << info.out;
    for (int b = 1; b <= 3; ++b) EXPECT_EQ(BandCells(input, b), BandCells(stack, b)) << b;
    EXPECT_TRUE(std::filesystem::exists(stack + ".stk.dbf"));
    // The stack it made is its own stack.
    const HostRun again = RunHost({"grid", "stack-path", stack});
    ASSERT_EQ(0, again.exitCode) << Describe(again);
    EXPECT_EQ(stack + "\n", again.out);
    std::filesystem::remove_all(folder);
}

}  // namespace
