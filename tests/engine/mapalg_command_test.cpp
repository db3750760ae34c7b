// dalkhost mapalg: the options become the analysis environment, the statement runs through
// the library's GridEngine, the messages are printed and the exit code tells the outcome.
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/string.h"
#include "tests/support/host_rasters.h"
#include "tests/support/srs_grids.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#ifdef DALK_HOST_PATH

namespace {

// Standard error is folded into the pipe, so the returned text holds results and error lines
// together. If the pipe cannot be opened, the text is empty and exitCode keeps the -1 that the
// callers preset.
std::string RunCommand(const std::string& arguments, int* exitCode) {
    std::string out;
    const std::string command = std::string(DALK_HOST_PATH) + " mapalg " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return out;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
    // pclose waits for the child and gives a wait status, not an exit code. A child ended by a
    // signal becomes -1, which matches none of the codes expected here.
    int status = pclose(pipe);
    *exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

// The input has 6 x 4 cells of size 10, so it covers x 0 to 60 and y 0 to 40. The window 10 10 50
// 30 keeps columns 1 to 4 of rows 1 and 2, an output of 4 x 2 cells.
TEST(MapalgCommand, WindowCellAndMaskRuleTheOutput) {
    const std::string folder = dalk::test::TempFolder();
    const int w = 6, h = 4;
    std::vector<double> a(w * h), m(w * h, 1.0);
    std::vector<uint8_t> aValid(w * h, 1), mValid(w * h, 1);
    for (int i = 0; i < w * h; ++i) a[i] = 1.5 * i - 4;
    // The three holes must lie inside the window to be seen: cell 9 is row 1, column 3 of the
    // input, cell 14 is row 2, column 2, and cell 8 is row 1, column 2.
    aValid[9] = 0;
    mValid[14] = 0;
    mValid[8] = 0;
    const auto options = dalk::test::RasterOptions().Cell(10).Origin(0, 40);
    dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, w, h, a, aValid, options);
    dalk::test::MakeGeoTiff(folder + "/m.tif", PT_UCHAR, w, h, m, mValid, options);

    int code = -1;
    const std::string out = folder + "/o.tif";
    std::string text = RunCommand("--cell 10 --extent 10 10 50 30 --mask " + folder + "/m.tif --verify off '" + out +
                                      " = " + folder + "/a.tif * 3'",
                                  &code);
    ASSERT_EQ(code, 0) << text;

    ComPtr<IRasterDataset> result;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(out, &result));
    dalk::test::Cells cells = dalk::test::GdalBand(result.Get());
    const int ow = 4, oh = 2;
    ASSERT_EQ(cells.values.size(), static_cast<size_t>(ow * oh));
    for (int row = 0; row < oh; ++row) {
        for (int col = 0; col < ow; ++col) {
            // The cell centre links output to input. Output cell 0,0 has its centre at 15,25,
            // which falls in input column 1 and row 1, so index 7.
            const double x = 15 + 10.0 * col, y = 25 - 10.0 * row;
            const int c = static_cast<int>(std::floor(x / 10)), r = static_cast<int>(std::floor((40 - y) / 10));
            const int at = r * w + c;
            const bool valid = aValid[at] && mValid[at];
            const size_t o = static_cast<size_t>(row * ow + col);
            ASSERT_EQ(cells.valid[o] != 0, valid) << row << "," << col;
            if (valid) {
                // Both rasters are compared at float precision. Input cell 7 holds 6.5, so the
                // first output cell is 19.5.
                EXPECT_DOUBLE_EQ(cells.values[o], static_cast<float>(a[at] * 3)) << row << "," << col;
            }
        }
    }
}

TEST(MapalgCommand, FailuresPrintTheMessageAndExitNonZero) {
    const std::string folder = dalk::test::TempFolder();
    int code = -1;
    std::string text = RunCommand("--cell 10 --extent 0 0 10 10 '" + folder + "/x.tif = (2 +'", &code);
    EXPECT_EQ(code, 1);
    const std::string syntax = String(dalk::host::MessageText(10328)).ToUtf8();
    // Only the text before the first placeholder is fixed, so the search stops there; a text
    // without one is used whole.
    EXPECT_NE(text.find("error: " + syntax.substr(0, syntax.find('%'))), std::string::npos) << text;
    EXPECT_FALSE(std::filesystem::exists(folder + "/x.tif"));

    // Bad usage exits with 2, apart from the 1 of a statement that fails.
    for (const char* usage : {"--cell", "--cell -3 'a = 1'", "--extent 0 0 'a = 1'", "--verify maybe 'a = 1'",
                              "--what 'a = 1'", "'no statement'"}) {
        RunCommand(usage, &code);
        EXPECT_EQ(code, 2) << usage;
    }
}

TEST(MapalgCommand, RastersOfDifferentSpatialReferencesAreRefused) {
    const std::string folder = dalk::test::TempFolder();
    const std::string a = folder + "/a.tif", b = folder + "/b.tif", c = folder + "/c.tif", out = folder + "/o.tif";
    dalk::test::WriteSrsGrid(a, dalk::test::WktOfEpsg(32633), 1);
    dalk::test::WriteSrsGrid(b, dalk::test::WktOfEpsg(32634), 5);
    // c differs from b only in its spatial reference, so its success below pins the refusal of b
    // on the reference alone.
    dalk::test::WriteSrsGrid(c, dalk::test::WktOfEpsg(32633), 5);
    int code = -1;
    std::string text = RunCommand("'" + out + " = " + a + " + " + b + "'", &code);
    EXPECT_EQ(code, 1) << text;
    const std::string mismatch = "Projections for GRID " + a + " and GRID " + b + " do NOT match.";
    EXPECT_NE(text.find("error: " + mismatch), std::string::npos) << text;
    EXPECT_EQ(text.find(mismatch, text.find(mismatch) + 1), std::string::npos) << "said once: " << text;
    EXPECT_FALSE(std::filesystem::exists(out));

    text = RunCommand("'" + out + " = " + a + " + " + c + "'", &code);
    ASSERT_EQ(code, 0) << text;
    EXPECT_TRUE(dalk::test::SameSrs(dalk::test::WktOfFile(out), dalk::test::WktOfFile(a)));
}

}  // namespace

#endif
