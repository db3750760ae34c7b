// dalkhost grid stack-path on a multi-band GeoTIFF: a new stack in its folder, checked
// against gdalinfo (its bands) and GDAL's reading of the GeoTIFF (order and cells).
#include "tests/examples/host_process.h"

#include <filesystem>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;
using dalkhost::test::RunProgram;

// Reads one band, counted from 1, as doubles in row order. A failed open is recorded by EXPECT,
// since gtest's ASSERT macros cannot be used in a function that returns a value; the empty result
// then only ends the read.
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

TEST(HostStackPath, AGeoTiffIsSavedAsANewStack) {
    const std::string folder = dalk::test::TempFolder();
    std::vector<double> cells;
    // Band after band, 30 cells each. The fraction marks the band: cell 5 of the second band is 15
    // % 13 + 0.25 = 2.25. Quarters are exact in float, so the cells can be compared for equality
    // later.
    for (int b = 0; b < 3; ++b)
        for (int i = 0; i < 30; ++i) cells.push_back((i * (b + 2)) % 13 + b * 0.25);
    const std::string input = folder + "/rgb.tif";
    dalk::test::MakeGeoTiff(input, PT_FLOAT, 6, 5, cells, {}, dalk::test::RasterOptions().Bands(3).Cell(30));
    const HostRun run = RunHost({"grid", "stack-path", input});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    ASSERT_FALSE(run.out.empty());
    // The first line printed is the new stack's path, and the rest of the test depends on it.
    // Without a line break, find gives npos and substr takes the whole output.
    const std::string stack = run.out.substr(0, run.out.find('\n'));
    EXPECT_EQ(std::filesystem::path(folder), std::filesystem::path(stack).parent_path());
    const HostRun info = RunProgram({"/usr/bin/gdalinfo", stack});
    ASSERT_EQ(0, info.exitCode) << Describe(info);
    size_t bands = 0;
    // The leading line break counts only lines that begin with "Band ", not the word elsewhere in
    // the report.
    for (size_t at = info.out.find("\nBand "); at != std::string::npos; at = info.out.find("\nBand ", at + 1)) ++bands;
    EXPECT_EQ(3u, bands) << info.out;
    EXPECT_NE(std::string::npos, info.out.find("Size is 6, 5")) << info.out;
    // Comparing band by band also catches a changed band order, since the bands have different
    // fractions.
    for (int b = 1; b <= 3; ++b) EXPECT_EQ(BandCells(input, b), BandCells(stack, b)) << b;
    EXPECT_TRUE(std::filesystem::exists(stack + ".stk.dbf"));
    // The stack it made is its own stack.
    const HostRun again = RunHost({"grid", "stack-path", stack});
    // Given a stack, the verb must print that same path and nothing else, so no second stack is
    // made.
    ASSERT_EQ(0, again.exitCode) << Describe(again);
    EXPECT_EQ(stack + "\n", again.out);
    std::filesystem::remove_all(folder);
}

}  // namespace
