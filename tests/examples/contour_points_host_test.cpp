// dalkhost grid|band contour-points: every printed line lies on the line gdal_contour draws at
// the printed level (GDAL's contour generator on the same file), a flat point prints the
// cell's value, and a word that is no point is refused.
#include "tests/examples/host_process.h"
#include "tests/support/contour_reference.h"

#include <cmath>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;

// The parameter, "grid" or "band", becomes the first word of each dalkhost command, so both twins
// must pass the same checks.
class HostContourPoints : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        std::vector<double> dem, flat(64, 12);
        for (int r = 0; r < 30; ++r)
            for (int c = 0; c < 40; ++c) dem.push_back(100 + 10 * std::sin(c / 6.0) * std::cos(r / 5.0) + 0.3 * c);
        // From the top left corner at 500,1000, 40 x 30 cells of 2 cover x 500 to 580 and y 940 to
        // 1000, so the three points asked for below fall inside.
        dalk::test::MakeGeoTiff(folder + "/dem.tif", PT_FLOAT, 40, 30, dem, {},
                                dalk::test::RasterOptions().Cell(2).Origin(500, 1000));
        dalk::test::MakeGeoTiff(folder + "/flat.tif", PT_LONG, 8, 8, flat, {},
                                dalk::test::RasterOptions().Cell(2).Origin(500, 1000));
    }
    std::string folder;
};

TEST_P(HostContourPoints, LinesLieOnGdalContourAndFlatPointsPrintTheirCell) {
    const std::string dem = folder + "/dem.tif";
    HostRun run = RunHost({GetParam(), "contour-points", dem, "511.3,987.1", "552.9,975.5", "530.7,960.2"});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    std::istringstream lines(run.out);
    std::string line;
    int traced = 0;
    while (std::getline(lines, line)) {
        const size_t at = line.find(": level ");
        ASSERT_NE(std::string::npos, at) << line;
        // The 8 is the length of ": level "; stod reads the number there and stops at the first
        // character that can't belong to it.
        const double level = std::stod(line.substr(at + 8));
        std::vector<std::pair<double, double>> xy;
        std::istringstream vertices(line.substr(line.find("vertices:") + 9));
        // Commas part the vertices and a blank parts x from y within each one.
        for (std::string pair; std::getline(vertices, pair, ',');) {
            std::istringstream words(pair);
            double x = 0, y = 0;
            words >> x >> y;
            xy.emplace_back(x, y);
        }
        ASSERT_GT(xy.size(), 1u);
        EXPECT_LT(dalk::test::OffGdalContour(dem, level, xy), 1e-6) << line;
        ++traced;
    }
    // One line per point asked for; without this count, empty output would skip the loop and pass.
    EXPECT_EQ(3, traced);

    // Cells of 2 put 503,997 in column 1, row 1 of the flat raster, where every cell is 12.
    run = RunHost({GetParam(), "contour-points", folder + "/flat.tif", "503,997"});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    EXPECT_EQ("503,997: value 12\n", run.out);
    // The semicolon keeps the word from being read as X,Y, which must end in exit code 2.
    run = RunHost({GetParam(), "contour-points", dem, "503;997"});
    EXPECT_EQ(2, run.exitCode) << Describe(run);
    EXPECT_NE(std::string::npos, run.err.find("a point is X,Y")) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Twins, HostContourPoints, ::testing::Values("grid", "band"));

}  // namespace
