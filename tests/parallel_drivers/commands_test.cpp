// dalkhost copy and calc on GeoTIFF files, checked against GDAL reads of the inputs.
#include "drivers_fixture.h"

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

namespace {

using dalk::test::Cells;
using dalk::test::GdalBand;

// The command goes through the shell, so arguments are split on blanks, and 2>&1 folds error
// output into the returned text for failure messages and searches. exitCode gets the raw pclose
// status: zero means success, but another value is not the plain exit code, so compare it with
// zero only.
std::string RunHost(const std::string& arguments, int* exitCode) {
    std::string command = std::string(DALK_HOST_PATH) + " --lib " + DALK_LIBRARY_PATH + " " + arguments + " 2>&1";
    // The deleter closes the pipe if appending throws; the normal path takes the pipe back with
    // release() so that the status from pclose can be kept.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 4096> buffer;
    while (size_t read = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), read);
    *exitCode = pclose(pipe.release());
    return output;
}

Cells ReadFile(const std::string& path) {
    ComPtr<IRasterDataset> dataset;
    EXPECT_EQ(dalk::host::OpenRasterDataset(path, &dataset), S_OK) << path;
    return dataset ? GdalBand(dataset.Get()) : Cells{};
}

// With the 64 x 32 blocks of a.tif neither side divides evenly: 230 = 3 * 64 + 38 and 90 = 2 * 32
// + 26, so blocks at the right and bottom edges are partly filled.
constexpr LONG kWidth = 230, kHeight = 90;

TEST(DalkhostCommands, CopyAndCalcOnGeoTiffs) {
    const std::string folder = dalk::test::TempFolder();
    std::vector<double> a(kWidth * kHeight), b(a.size());
    std::vector<uint8_t> valid(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
        // Runs from -200 to 499, past both ends of Byte. The int cast comes before the subtraction
        // because size_t would wrap below zero.
        a[i] = double(int((i * 13) % 700) - 200);
        b[i] = double(int(i % 31));
        valid[i] = i % 9 != 1;
    }
    dalk::test::MakeGeoTiff(folder + "/a.tif", PT_SHORT, kWidth, kHeight, a, valid,
                            dalk::test::RasterOptions().Blocks(64, 32));
    dalk::test::MakeGeoTiff(folder + "/b.tif", PT_SHORT, kWidth, kHeight, b);
    std::vector<double> m(a.size(), 1);
    std::vector<uint8_t> mv(a.size());
    // Rows 0, 2, 4 and so on are valid. The mask's values are all 1, so only its validity can
    // decide the outcome.
    for (size_t i = 0; i < a.size(); ++i) mv[i] = (i / kWidth) % 2 == 0;
    dalk::test::MakeGeoTiff(folder + "/m.tif", PT_UCHAR, kWidth, kHeight, m, mv);
    const Cells ca = ReadFile(folder + "/a.tif"), cb = ReadFile(folder + "/b.tif");

    int status = -1;
    std::string output = RunHost("copy " + folder + "/a.tif " + folder + "/a8.tif --type Byte --stats --threads 3", &status);
    ASSERT_EQ(status, 0) << output;
    // The input's NoData (-32768) is clamped to 0 as the output's, as gdal_translate does:
    // cells that clamp to 0 read back as NoData.
    Cells byte = ReadFile(folder + "/a8.tif");
    for (size_t i = 0; i < a.size(); ++i) {
        const double clamped = std::clamp(ca.values[i], 0.0, 255.0);
        ASSERT_EQ(byte.valid[i], ca.valid[i] && clamped != 0.0) << i;
        if (byte.valid[i]) {
            ASSERT_EQ(byte.values[i], clamped) << i;
        }
    }

    output = RunHost("copy " + folder + "/a.tif " + folder + "/am.tif --mask " + folder + "/m.tif --invert", &status);
    ASSERT_EQ(status, 0) << output;
    Cells masked = ReadFile(folder + "/am.tif");
    // With --invert the mask's NoData cells are the ones kept: cell 0 (row 0) is dropped, cell 230
    // (row 1) stays.
    for (size_t i = 0; i < a.size(); ++i) ASSERT_EQ(masked.valid[i], ca.valid[i] && !mv[i]) << i;

    output = RunHost("calc " + folder + "/sum.tif = " + folder + "/a.tif + " + folder + "/b.tif --threads 4", &status);
    ASSERT_EQ(status, 0) << output;
    EXPECT_NE(output.find("value attribute table"), std::string::npos) << output;
    Cells sum = ReadFile(folder + "/sum.tif");
    for (size_t i = 0; i < a.size(); ++i) {
        ASSERT_EQ(sum.valid[i], ca.valid[i] && cb.valid[i]) << i;
        if (sum.valid[i]) {
            ASSERT_EQ(sum.values[i], ca.values[i] + cb.values[i]) << i;
        }
    }

    output = RunHost("calc " + folder + "/half.tif = " + folder + "/a.tif / 2", &status);
    ASSERT_EQ(status, 0) << output;
    Cells half = ReadFile(folder + "/half.tif");
    for (size_t i = 0; i < a.size(); ++i)
        if (half.valid[i]) {
            // Halves are exact in binary, so equality holds: cell 3 is 39 - 200 = -161 and must
            // give -80.5, which an integer output would lose.
            ASSERT_EQ(half.values[i], ca.values[i] / 2) << i;
        }

    output = RunHost("calc " + folder + "/bad.tif = 1 + 2", &status);
    EXPECT_NE(status, 0) << output;
}

}  // namespace
