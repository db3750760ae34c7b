// dalkhost grid info and band info: what a grid or a band bound to a raster answers as a raster band, against what
// GDAL itself reads and computes from the same file.
#include "tests/examples/host_process.h"

#include <ogr_srs_api.h>

#include <cmath>
#include <locale>
#include <map>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;

// "key: value" lines of the report.
std::map<std::string, std::string> Lines(const std::string& out) {
    // Each line is split at its first ": ", so a value may hold further colons. Lines without the
    // separator are skipped, and a repeated key keeps its last value.
    std::map<std::string, std::string> lines;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);)
        if (const size_t colon = line.find(": "); colon != std::string::npos)
            lines[line.substr(0, colon)] = line.substr(colon + 2);
    return lines;
}

std::vector<double> Numbers(const std::string& text) {
    std::vector<double> numbers;
    std::istringstream in(text);
    // Each word gets its own stream, so one that is not a number is dropped without stopping the
    // numbers after it, as a failed read on a shared stream would.
    for (std::string word; in >> word;) {
        double v = 0;
        std::istringstream one(word);
        // The decimal sign must be a point whatever the global locale is.
        one.imbue(std::locale::classic());
        if (one >> v) numbers.push_back(v);
    }
    return numbers;
}

class HostGridBandInfo : public ::testing::TestWithParam<const char*> {};

TEST_P(HostGridBandInfo, AnswersWhatGdalReadsAndComputes) {
    const std::string folder = dalk::test::TempFolder();
    const std::string path = folder + "/r.tif";
    std::vector<double> cells;
    std::vector<uint8_t> valid;
    // The 54 cells run from -3 to 9.5, so the NoData value of -7 given below can't be mistaken for
    // a real cell. One cell in five is left without a value, so statistics that counted NoData
    // would differ.
    for (int i = 0; i < 9 * 6; ++i) {
        cells.push_back((i * 7) % 11 * 1.25 - 3.0);
        valid.push_back(i % 5 != 2);
    }
    ComPtr<ISpatialReference> sr = dalk::host::CreateSpatialReference(32633);
    dalk::test::MakeGeoTiff(path, PT_FLOAT, 9, 6, cells, valid,
                            dalk::test::RasterOptions().Origin(250, 900).Cell(20).NoData(-7).Srs(sr));
    // The host reads the raster before GDAL computes statistics below, because GDAL may save its
    // results beside the file, where a later reader could pick them up.
    const HostRun run = RunHost({GetParam(), "info", path});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    // Not const, because the lookups use operator[]: a key absent from the report gives an empty
    // string and a failed comparison, not an exception.
    auto lines = Lines(run.out);

    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    ASSERT_TRUE(ds);
    GDALRasterBandH band = GDALGetRasterBand(ds, 1);
    double gt[6] = {};
    ASSERT_EQ(CE_None, GDALGetGeoTransform(ds, gt));
    const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
    EXPECT_EQ(std::to_string(w) + " x " + std::to_string(h), lines["size"]);
    // The row step gt[5] is negative in a north-up raster, so it is negated to compare with a
    // positive cell height.
    EXPECT_EQ((std::vector<double>{gt[1], -gt[5]}), Numbers(lines["cell size"]));
    // The order is left, bottom, right, top. With a top-left corner at 250, 900 and cells of 20,
    // that is 250, 900 - 6 * 20 = 780, 250 + 9 * 20 = 430, and 900.
    EXPECT_EQ((std::vector<double>{gt[0], gt[3] + h * gt[5], gt[0] + w * gt[1], gt[3]}), Numbers(lines["extent"]));
    int hasNoData = 0;
    const double noData = GDALGetRasterNoDataValue(band, &hasNoData);
    ASSERT_TRUE(hasNoData);
    EXPECT_EQ(std::vector<double>{noData}, Numbers(lines["nodata"]));
    EXPECT_EQ(std::string("float32"), lines["pixel type"]);
    OGRSpatialReferenceH srs = OSRNewSpatialReference(GDALGetProjectionRef(ds));
    ASSERT_TRUE(srs);
    // The name belongs to the srs object, so it is copied into a string before the object is
    // destroyed. Only the name is compared, not the full definition.
    EXPECT_EQ(std::string(OSRGetName(srs)), lines["spatial reference"]);
    OSRDestroySpatialReference(srs);
    double mn = 0, mx = 0, mean = 0, sd = 0;
    // FALSE refuses approximate statistics, so GDAL reads the cells themselves and not a sample or
    // an overview.
    ASSERT_EQ(CE_None, GDALComputeRasterStatistics(band, FALSE, &mn, &mx, &mean, &sd, nullptr, nullptr));
    GDALClose(ds);
    const std::vector<double> stats = Numbers(lines["statistics"]);
    ASSERT_EQ(4u, stats.size()) << run.out;
    // Minimum and maximum are cell values and must match exactly. Mean and deviation are
    // accumulated, and their last digits depend on the order of the additions, hence the relative
    // tolerance below.
    EXPECT_EQ(mn, stats[0]);
    EXPECT_EQ(mx, stats[1]);
    EXPECT_NEAR(mean, stats[2], 1e-12 * (1 + std::fabs(mean)));
    EXPECT_NEAR(sd, stats[3], 1e-12 * (1 + sd));
}

TEST_P(HostGridBandInfo, AMissingRasterFailsWithItsName) {
    const std::string path = dalk::test::TempFolder() + "/none.tif";
    const HostRun run = RunHost({GetParam(), "info", path});
    EXPECT_NE(0, run.exitCode) << Describe(run);
    // By the usual convention a code of 128 or more means the process died from a signal, so this
    // tells a reported failure from a crash.
    EXPECT_LT(run.exitCode, 128) << Describe(run);
    EXPECT_NE(std::string::npos, run.err.find("none.tif")) << Describe(run);
}

INSTANTIATE_TEST_SUITE_P(Objects, HostGridBandInfo, ::testing::Values("grid", "band"));

}  // namespace
