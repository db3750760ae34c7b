// dalkhost info on a GeoTIFF: its facts and the block walk's count and sum agree with a
// brute-force pass over the same file through GDAL.
#include "platform/host/host.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>

#ifdef DALK_HOST_PATH

namespace {

// Reads the command's standard output to its end and returns it, with the exit state from pclose
// in *status. If popen fails the text is empty and *status is left as it was, so a caller presets
// a value that fails its own check: -1 where success is expected, 0 where failure is.
std::string RunCommand(const std::string& command, int* status) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    *status = pclose(pipe);
    return out;
}

TEST(InfoCommand, CountsAndSumsTheValidCellsOfEachBlock) {
    const std::string path = dalk::test::TempFolder() + "/info.tif";
    std::vector<double> values;
    std::vector<uint8_t> valid;
    for (int i = 0; i < 70 * 45; ++i) {
        // The values lie in [-3, 8), so no valid cell can collide with the NoData value -99. For i
        // = 30, 11.1 wraps to 0.1 and gives -2.9.
        values.push_back(std::fmod(i * 0.37, 11.0) - 3.0);
        valid.push_back(i % 7 != 0);
    }
    // 70 x 45 cells in 32 x 16 blocks make 3 x 3 blocks, the last column 6 cells wide and the last
    // row 13 high, so a walk that counted the padding of edge blocks would miss the expected
    // count.
    dalk::test::MakeGeoTiff(path, PT_FLOAT, 70, 45, values, valid,
                            dalk::test::RasterOptions().Blocks(32, 16).NoData(-99).Cell(2.0).Origin(100.0, 500.0)
                                .Srs(dalk::host::CreateSpatialReference(32633)));
    // The reference: every cell of the stored file, in float as stored.
    dalk::test::Cells stored;
    {
        // The inner scope releases the dataset before the command opens the same file.
        ComPtr<IRasterDataset> ds;
        ASSERT_EQ(dalk::host::OpenRasterDataset(path, &ds), S_OK);
        stored = dalk::test::GdalBand(ds.Get());
    }
    long long count = 0;
    long double sum = 0;
    for (size_t i = 0; i < stored.values.size(); ++i)
        if (stored.valid[i]) { ++count; sum += stored.values[i]; }

    int status = -1;
    std::string text = RunCommand(std::string(DALK_HOST_PATH) + " info " + path + " --json", &status);
    ASSERT_EQ(status, 0) << text;
    EXPECT_NE(text.find("\"width\": 70, \"height\": 45, \"bands\": 1, \"pixel_type\": 9"), std::string::npos) << text;
    EXPECT_NE(text.find("\"nodata\": [-99]"), std::string::npos) << text;
    // From the origin (100, 500) with cells of 2: 100 + 70 * 2 = 240 to the right and 500 - 45 * 2
    // = 410 at the bottom.
    EXPECT_NE(text.find("\"extent\": [100, 410, 240, 500]"), std::string::npos) << text;
    EXPECT_NE(text.find("\"block_size\": [32, 16]"), std::string::npos) << text;
    EXPECT_NE(text.find("UTM zone 33N"), std::string::npos) << text;
    EXPECT_NE(text.find("\"valid_cells\": " + std::to_string(count)), std::string::npos) << text;
    size_t at = text.find("\"sum\": ");
    // Must stop the test here: npos + 7 would wrap round to 6 and the next line would parse
    // unrelated text.
    ASSERT_NE(at, std::string::npos);
    // The key with its colon and space is 7 characters long, and stod stops at the first character
    // after the number. The tolerance allows for rounding when cells are added in another order.
    EXPECT_NEAR(std::stod(text.substr(at + 7)), double(sum), 1e-9 * std::fabs(double(sum)) + 1e-9);
}

TEST(InfoCommand, MissingFileFailsWithTheMessage) {
    int status = 0;
    // popen captures standard output alone, so the shell sends the error text there too.
    std::string text = RunCommand(std::string(DALK_HOST_PATH) + " info /nonexistent/x.tif 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(text.find("message 900001"), std::string::npos) << text;
}

}  // namespace

#endif
