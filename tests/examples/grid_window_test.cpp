// dalkhost grid calc and band calc with --cell and a --mask in another spatial reference than
// the inputs: the mask meets the statement by coordinates (it is converted into the inputs'
// system for the run), and the converted copy is gone after a run, a failed run and a cancel.
#include "tests/examples/host_process.h"

#include <gdal_utils.h>
#include <ogr_srs_api.h>

#include <csignal>
#include <cmath>
#include <thread>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostProcess;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

constexpr LONG kWidth = 40, kHeight = 30;
// The corner is the top left of the rasters in the projected system; with cells of 5 they cover
// 200 by 150 units.
constexpr double kLeft = 500000, kTop = 5000000, kCell = 5;

class HostGridWindow : public ::testing::TestWithParam<const char*> {
protected:
    // Builds two inputs and a mask on one grid, then replaces the mask with a version in degrees.
    // A fatal failure here makes the framework skip the test body.
    void SetUp() override {
        folder = dalk::test::TempFolder();
        const ComPtr<ISpatialReference> utm = dalk::host::CreateSpatialReference(32633);
        std::vector<double> mask(size_t(kWidth) * kHeight, 1.0);
        std::vector<uint8_t> maskValid(mask.size(), 1);
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            a.push_back(double((i * 37) % 300) * 0.25 - 20.0);
            b.push_back(double((i * 11) % 170) * 0.5 - 30.0);
            const size_t row = i / kWidth, column = i % kWidth;
            // The hole covers rows 8 to 19 and columns 10 to 29: x from 500050 to 500150 and y
            // from 4999900 to 4999960. It lies inside the raster, so masked cells have unmasked
            // ones on each side.
            if (row >= 8 && row < 20 && column >= 10 && column < 30) maskValid[i] = 0;
        }
        const auto options = dalk::test::RasterOptions().Origin(kLeft, kTop).Cell(kCell).Srs(utm);
        dalk::test::MakeGeoTiff(Path("a.tif"), PT_FLOAT, kWidth, kHeight, a, {}, options);
        dalk::test::MakeGeoTiff(Path("b.tif"), PT_FLOAT, kWidth, kHeight, b, {}, options);
        dalk::test::MakeGeoTiff(Path("utm_mask.tif"), PT_FLOAT, kWidth, kHeight, mask, maskValid,
                                dalk::test::RasterOptions().Origin(kLeft, kTop).Cell(kCell).Srs(utm).NoData(-9999));
        // The mask in degrees, as GDAL warps it.
        GDALDatasetH source = GDALOpen(Path("utm_mask.tif").c_str(), GA_ReadOnly);
        ASSERT_TRUE(source);
        // Nearest neighbour copies cells without blending, so the warped mask still holds only 1
        // or NoData. The list must end with a null pointer.
        char* args[] = {const_cast<char*>("-t_srs"), const_cast<char*>("EPSG:4326"), const_cast<char*>("-r"),
                        const_cast<char*>("near"), nullptr};
        GDALWarpAppOptions* warp = GDALWarpAppOptionsNew(args, nullptr);
        // With a path and no target dataset GDAL creates the file and picks its grid, which is why
        // the transform and size are read back afterwards.
        GDALDatasetH warped = GDALWarp(Path("mask.tif").c_str(), nullptr, 1, &source, warp, nullptr);
        GDALWarpAppOptionsFree(warp);
        ASSERT_TRUE(warped);
        GDALGetGeoTransform(warped, maskTransform);
        maskWidth = GDALGetRasterXSize(warped);
        maskHeight = GDALGetRasterYSize(warped);
        // Closing writes the file out, which has to happen before ReadRaster opens it below.
        GDALClose(warped);
        GDALClose(source);
        // Only the mask in degrees may remain, or the folder would hold one that lines up with the
        // inputs cell by cell.
        std::filesystem::remove(Path("utm_mask.tif"));
        const auto read = ReadRaster(Path("mask.tif"));
        maskCells = read.valid;
        // Taken last, so it lists exactly what a run finds; the tests compare the folder with it
        // afterwards.
        inputs = FolderEntries(folder);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    // Whether the mask in degrees has a value at a point of the inputs' system: 1 or 0, or -1
    // near the mask's edge between values and NoData (two conversions may differ there).
    int MaskAt(double x, double y) const {
        OGRSpatialReferenceH from = OSRNewSpatialReference(nullptr), to = OSRNewSpatialReference(nullptr);
        OSRImportFromEPSG(from, 32633);
        OSRImportFromEPSG(to, 4326);
        // Puts longitude in x and latitude in y. In its official order EPSG:4326 has latitude
        // first, which would swap the row and column computed below.
        OSRSetAxisMappingStrategy(to, OAMS_TRADITIONAL_GIS_ORDER);
        OSRSetAxisMappingStrategy(from, OAMS_TRADITIONAL_GIS_ORDER);
        OGRCoordinateTransformationH transform = OCTNewCoordinateTransformation(from, to);
        // Converts x and y in place; from here on they are degrees.
        OCTTransform(transform, 1, &x, &y, nullptr);
        OCTDestroyCoordinateTransformation(transform);
        OSRDestroySpatialReference(from);
        OSRDestroySpatialReference(to);
        // Rounding down, not toward zero, gives a point just left of the mask column -1 and not 0.
        // The row step is negative, so rows still count downward from the top.
        const long column = long(std::floor((x - maskTransform[0]) / maskTransform[1]));
        const long row = long(std::floor((y - maskTransform[3]) / maskTransform[5]));
        // -2 means no cell seen yet. The 5 by 5 cells around the point must agree; the first that
        // differs from the earlier ones makes the answer -1.
        int seen = -2;
        for (long r = row - 2; r <= row + 2; ++r)
            for (long c = column - 2; c <= column + 2; ++c) {
                // Cells past the raster's edge count as having no value, so a point close to the
                // outer edge of valid cells is undecided too.
                const int v = (r < 0 || c < 0 || r >= maskHeight || c >= maskWidth) ? 0 : maskCells[size_t(r) * maskWidth + c];
                if (seen == -2) seen = v;
                else if (seen != v) return -1;
            }
        return seen;
    }

    std::string folder;
    std::vector<double> a, b;
    std::vector<uint8_t> maskCells;
    double maskTransform[6] = {};
    int maskWidth = 0, maskHeight = 0;
    std::vector<std::string> inputs;
};

TEST_P(HostGridWindow, AMaskInDegreesMeetsTheStatementByCoordinatesAndLeavesNoCopy) {
    const std::string expr = Path("a.tif") + " + " + Path("b.tif");
    HostRun run = RunHost({GetParam(), "--ws", folder, "--cell", "15", "--mask", Path("mask.tif"), "calc", expr, "-o",
                           Path("o.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::vector<std::string> expected = inputs;
    expected.push_back("o.tif");
    // The new name was added at the end, and the folder listing is compared in sorted order.
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FolderEntries(folder), expected);
    const auto raster = ReadRaster(Path("o.tif"));
    ASSERT_TRUE(raster.opened);
    // Cells of 15 from the inputs' top-left corner: 14 x 10, the last column past the inputs.
    ASSERT_EQ(14, raster.width);
    ASSERT_EQ(10, raster.height);
    int masked = 0, compared = 0;
    for (int row = 0; row < raster.height; ++row)
        for (int column = 0; column < raster.width; ++column) {
            // The centre of the output cell. With cells of 15 over cells of 5 it is also the
            // centre of an input cell: column 0 lies 7.5 from the left, the middle of input column
            // 1, so nearest sampling has no tie.
            const double x = kLeft + (column + 0.5) * 15, y = kTop - (row + 0.5) * 15;
            const size_t i = size_t(row) * raster.width + column;
            const long c = long((x - kLeft) / kCell), r = long((kTop - y) / kCell);
            // Column 13 has its centre 202.5 from the left edge, which gives input column 40, one
            // past the last.
            if (c >= kWidth || r >= kHeight) {
                EXPECT_FALSE(raster.valid[i]) << row << "," << column;
                continue;
            }
            const int mask = MaskAt(x, y);
            // Undecided points near the mask's edge are skipped; the two counters make sure enough
            // cells are still checked.
            if (mask < 0) continue;
            ++compared;
            masked += mask == 0;
            ASSERT_EQ(mask == 1, raster.valid[i] != 0) << row << "," << column;
            if (mask == 1) {
                const size_t k = size_t(r) * kWidth + size_t(c);
                // The sum is made in double and then cut to float, the pixel type of the inputs.
                ASSERT_EQ(static_cast<float>(a[k] + b[k]), raster.values[i]) << row << "," << column;
            }
        }
    // Without these minimums the test could pass with nearly every cell skipped, or with the
    // mask's hole not met at all.
    EXPECT_GT(masked, 10);
    EXPECT_GT(compared, 40);
}

TEST_P(HostGridWindow, AFailedRunLeavesNoCopyOfTheMask) {
    // The mask and the first input are good and the second input doesn't exist, so the run has to
    // fail with a mask in play.
    const std::string expr = Path("a.tif") + " + " + Path("missing.tif");
    HostRun run = RunHost({GetParam(), "--ws", folder, "--cell", "15", "--mask", Path("mask.tif"), "calc", expr, "-o",
                           Path("o.tif")});
    EXPECT_NE(run.exitCode, 0) << Describe(run);
    // The listing must equal the one from before, so neither a converted mask nor a partial o.tif
    // may stay.
    EXPECT_EQ(FolderEntries(folder), inputs);
}

TEST_P(HostGridWindow, ACancelledRunLeavesNoCopyOfTheMask) {
    // Nine million cells keep the statement busy long enough for the signal to arrive during the
    // run. With cells of 0.05 the raster is 150 units wide and high, so it lies within the area of
    // the mask.
    constexpr LONG kSide = 3000;
    std::vector<double> values(size_t(kSide) * kSide);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i % 977);
    dalk::test::MakeGeoTiff(Path("big.tif"), PT_FLOAT, kSide, kSide, values, {},
                            dalk::test::RasterOptions().Origin(kLeft, kTop).Cell(0.05).Srs(
                                dalk::host::CreateSpatialReference(32633)));
    // The baseline is taken again because big.tif was added after SetUp.
    inputs = FolderEntries(folder);
    const std::string expr = Path("big.tif") + " * 2 + " + Path("big.tif");
    // Starts the host without waiting for it, so the test can watch the folder and send the signal
    // while it works.
    HostProcess host({GetParam(), "--ws", folder, "--mask", Path("mask.tif"), "calc", expr, "-o", Path("o.tif")});
    // Must hold before the kill below: a process id of 0 or -1 would signal a whole group of
    // processes, the test among them.
    ASSERT_GT(host.Pid(), 0);
    // The copy of the mask appears before the statement runs.
    // Waited for by the clock: a loaded machine (or a sanitizer build) is slow to get there.
    bool copied = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!copied && std::chrono::steady_clock::now() < deadline) {
        // One more entry than before is taken as the copy's arrival; its name need not be known.
        copied = FolderEntries(folder).size() > inputs.size();
        if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Stops here if nothing appeared in 60 seconds, as a cancel sent before the copy exists would
    // prove nothing about its removal.
    ASSERT_TRUE(copied);
    kill(host.Pid(), SIGINT);
    const HostRun run = host.Wait();
    // A zero code would mean that the run completed in spite of the signal.
    EXPECT_NE(run.exitCode, 0) << Describe(run);
    // Checked only after the process has ended, since the host removes the copy while it shuts
    // down.
    EXPECT_EQ(FolderEntries(folder), inputs) << Describe(run);
}

INSTANTIATE_TEST_SUITE_P(Twins, HostGridWindow, ::testing::Values("grid", "band"));

}  // namespace
