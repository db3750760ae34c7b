// dalkhost symcalc: inputs registered as the library's symbols, the output entered by the
// symbol utility, the statement run through the callbacks; the file appears only when the
// statement succeeded and an existing output is kept unless --overwrite.
#include "platform/host/host.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#ifdef DALK_HOST_PATH

namespace {

std::string RunSymcalc(const std::string& arguments, int* exitCode) {
    std::string out;
    const std::string command = std::string(DALK_HOST_PATH) + " symcalc " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    int status = pclose(pipe);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

dalk::test::Cells ReadBand(const std::string& path) {
    ComPtr<IRasterDataset> dataset;
    EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &dataset));
    return dataset ? dalk::test::GdalBand(dataset.Get()) : dalk::test::Cells{};
}

TEST(SymcalcCommand, SymbolInputsMeetByCoordinates) {
    const std::string folder = dalk::test::TempFolder();
    // a: 4 x 3 cells from x 0; b: 4 x 3 cells from x 2 (the overlap is columns 2 and 3 of a).
    std::vector<double> a(12), b(12);
    for (int i = 0; i < 12; ++i) {
        a[i] = i + 1;
        b[i] = 10 * (i + 1);
    }
    std::vector<uint8_t> aValid(12, 1);
    aValid[6] = 0;
    dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, 4, 3, a, aValid, dalk::test::RasterOptions().Origin(0, 3));
    dalk::test::MakeGeoTiff(folder + "/b.tif", PT_FLOAT, 4, 3, b, {}, dalk::test::RasterOptions().Origin(2, 3));

    int code = -1;
    const std::string out = folder + "/out.tif";
    std::string text = RunSymcalc("--in a=" + folder + "/a.tif --in b=" + folder + "/b.tif " + out + " 'a + b * 2'", &code);
    ASSERT_EQ(0, code) << text;
    dalk::test::Cells cells = ReadBand(out);
    // The default window is the intersection: x 2..4, two columns, three rows.
    ASSERT_EQ(6u, cells.values.size()) << text;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 2; ++col) {
            const double x = 2.5 + col, y = 2.5 - row;
            const int ac = static_cast<int>(x), bc = static_cast<int>(x - 2), r = static_cast<int>(3 - y);
            const bool valid = aValid[r * 4 + ac] != 0;
            const size_t at = static_cast<size_t>(row * 2 + col);
            ASSERT_EQ(valid, cells.valid[at] != 0) << row << "," << col;
            if (valid) {
                EXPECT_DOUBLE_EQ(static_cast<float>(a[r * 4 + ac] + b[r * 4 + bc] * 2), cells.values[at]);
            }
        }
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(std::string::npos, entry.path().filename().string().find(".symcalc")) << entry.path();

    // An existing output stays without --overwrite, and is replaced with it.
    text = RunSymcalc("--in a=" + folder + "/a.tif " + out + " 'a * 0 + 5'", &code);
    EXPECT_EQ(2, code) << text;  // refused before anything runs, as every subcommand refuses it
    EXPECT_EQ(cells.values, ReadBand(out).values);
    text = RunSymcalc("--overwrite --in a=" + folder + "/a.tif " + out + " 'a * 0 + 5'", &code);
    ASSERT_EQ(0, code) << text;
    dalk::test::Cells replaced = ReadBand(out);
    ASSERT_EQ(12u, replaced.values.size());
    for (size_t i = 0; i < 12; ++i)
        if (replaced.valid[i]) {
            EXPECT_EQ(5.0, replaced.values[i]);
        }
}

TEST(SymcalcCommand, AFailedStatementLeavesNoOutput) {
    const std::string folder = dalk::test::TempFolder();
    dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, 2, 2, {1, 2, 3, 4});
    int code = -1;
    std::string text = RunSymcalc("--in a=" + folder + "/a.tif " + folder + "/x.tif 'a + nothing_here'", &code);
    EXPECT_EQ(1, code) << text;
    EXPECT_NE(std::string::npos, text.find("error")) << text;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ("a.tif", entry.path().filename().string());
    for (const std::string& usage : {std::string(""), "--in a " + folder + "/x.tif 'a'", std::string("--in =b x.tif 'a'"),
                                     std::string("--cell -1 --in a=b x 'a'")}) {
        RunSymcalc(usage, &code);
        EXPECT_EQ(2, code) << usage;
    }
}

}  // namespace

#endif
