// dalkhost grid|band kriging on a real shapefile with given parameters: every cell of the
// prediction and of the variance raster is the dense solve built here (float32 on file),
// and a model outside the list is refused.
#include "tests/examples/host_process.h"
#include "tests/support/feature_files.h"
#include "tests/support/kriging_reference.h"

#include <gdal.h>

#include <cmath>
#include <filesystem>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;
using dalk::test::Pt;

// Both tests run once per parameter, and the parameter is the first word of the host's command
// line. The sample points go to a shapefile for the host and stay in pts, so the reference solve
// starts from the same points that the host reads.
class HostKriging : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        GDALAllRegister();
        folder = dalk::test::TempFolder();
        pts = dalk::test::ScatteredSamples();
        std::string reason;
        ASSERT_TRUE(dalk::test::WriteSamples(folder + "/pts.shp", pts, false, &reason)) << reason;
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string folder;
    std::vector<Pt> pts;
};

TEST_P(HostKriging, CellsAreTheDenseSolveWithTheGivenParameters) {
    const std::string out = folder + "/out.tif", variance = folder + "/var.tif";
    // An extent of 24 by 14 with cells of 2 must give 12 columns and 7 rows. The four --params
    // values come back in the output text as range, partial sill, nugget and lag.
    HostRun run = RunHost({GetParam(), "kriging", folder + "/pts.shp", "Z", "--model", "spherical", "--radius",
                           "SAMPLE, 14, #", "--cell", "2", "--extent", "0", "0", "24", "14", "--params", "12", "4",
                           "0.5", "2", "--variance", variance, "-o", out});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    EXPECT_NE(std::string::npos, run.out.find("range 12, partial sill 4, nugget 0.5, lag 2")) << run.out;
    int w = 0, h = 0, vw = 0, vh = 0;
    double gt[6] = {}, vgt[6] = {};
    const std::vector<double> cells = dalk::test::FirstBandCells(out, gt, &w, &h);
    const std::vector<double> vars = dalk::test::FirstBandCells(variance, vgt, &vw, &vh);
    // The loop below indexes both rasters by one width and height, so differing sizes have to stop
    // the test here.
    ASSERT_EQ(12, w);
    ASSERT_EQ(7, h);
    ASSERT_EQ(w, vw);
    ASSERT_EQ(h, vh);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            // The solve is made at the cell centre. With an origin of (0, 14), cells of 2 and a
            // negative gt[5], row 0 and column 0 give (1, 13).
            const double x = gt[0] + (c + 0.5) * gt[1], y = gt[3] + (r + 0.5) * gt[5];
            const auto expected = dalk::test::Reference(pts, x, y, 12, 4, 0.5);
            const size_t at = static_cast<size_t>(r) * w + c;
            // The tolerance is relative above 1 and absolute below it: 50 allows 5e-5, 0.2 allows
            // 1e-6. That leaves room for float32 rounding.
            EXPECT_NEAR(expected[0], cells[at], 1e-6 * std::max(1.0, std::fabs(expected[0]))) << r << "," << c;
            EXPECT_NEAR(expected[1], vars[at], 1e-6 * std::max(1.0, std::fabs(expected[1]))) << r << "," << c;
        }
}

TEST_P(HostKriging, AModelOutsideTheListIsRefused) {
    HostRun run = RunHost({GetParam(), "kriging", folder + "/pts.shp", "Z", "--model", "cubic", "--cell", "2", "-o",
                           folder + "/out.tif"});
    EXPECT_NE(0, run.exitCode);
    EXPECT_NE(std::string::npos, run.err.find("--model")) << Describe(run);
    EXPECT_FALSE(std::filesystem::exists(folder + "/out.tif"));
}

INSTANTIATE_TEST_SUITE_P(Twins, HostKriging, ::testing::Values("grid", "band"));

}  // namespace
