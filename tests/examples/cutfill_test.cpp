// dalkhost band cutfill on real GeoTIFFs: the region raster and the printed table against a
// computation here (the difference per cell on the surfaces' common window, met by
// coordinates, its sign, a flood fill by edges within one sign, numbered in scan order, and
// per region its cell count, area and summed difference times the cell area); nothing but
// the output and its companions is left, and a failed run leaves nothing at all.
#include "tests/examples/host_process.h"

#include <cmath>
#include <deque>
#include <map>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

constexpr int kWidth = 40, kHeight = 30, kMargin = 2;
constexpr double kCell = 5, kLeft = 100, kTop = 500;

struct Region {
    int64_t count = 0;
    double sum = 0;
};

class HostCutFill : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        // AFTER reaches kMargin cells beyond BEFORE on every side: the window is BEFORE's.
        const int afterWidth = kWidth + 2 * kMargin, afterHeight = kHeight + 2 * kMargin;
        for (int i = 0; i < kWidth * kHeight; ++i) {
            before.push_back(std::floor(10 * std::sin(i * 0.37) + 3 * std::cos(i * 0.011)));
            beforeValid.push_back(i % 17 != 3);
        }
        for (int i = 0; i < afterWidth * afterHeight; ++i) after.push_back(std::floor(8 * std::cos(i * 0.23)));
        dalk::test::MakeGeoTiff(Path("before.tif"), PT_FLOAT, kWidth, kHeight, before, beforeValid,
                                dalk::test::RasterOptions().Origin(kLeft, kTop).Cell(kCell));
        dalk::test::MakeGeoTiff(Path("after.tif"), PT_FLOAT, afterWidth, afterHeight, after, {},
                                dalk::test::RasterOptions().Origin(kLeft - kMargin * kCell, kTop + kMargin * kCell).Cell(kCell));
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    // The difference of a cell of BEFORE's grid, as the engine stores it (float cells).
    std::optional<double> Difference(int row, int column, double z) const {
        const int at = row * kWidth + column;
        if (!beforeValid[at]) return std::nullopt;
        const double b = after[(row + kMargin) * (kWidth + 2 * kMargin) + column + kMargin];
        const double d = z == 1.0 ? before[at] - b : (before[at] - b) * z;
        return static_cast<double>(static_cast<float>(d));
    }

    // Region ids (0 for NoData) and each region's count and sum, by flood fill.
    std::vector<int> Regions(double z, std::map<int, Region>& regions) const {
        std::vector<int> ids(size_t(kWidth) * kHeight, -1);
        auto sign = [](double d) { return d < 0 ? 1 : d > 0 ? 2 : 0; };
        int next = 0;
        for (int start = 0; start < kWidth * kHeight; ++start) {
            if (ids[start] != -1) continue;
            const auto d0 = Difference(start / kWidth, start % kWidth, z);
            if (!d0) { ids[start] = 0; continue; }
            const int id = ++next;
            std::deque<int> queue{start};
            ids[start] = id;
            while (!queue.empty()) {
                const int at = queue.front();
                queue.pop_front();
                const int row = at / kWidth, column = at % kWidth;
                regions[id].count += 1;
                regions[id].sum += *Difference(row, column, z);
                const int steps[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
                for (const auto& step : steps) {
                    const int r = row + step[0], c = column + step[1];
                    if (r < 0 || c < 0 || r >= kHeight || c >= kWidth || ids[r * kWidth + c] != -1) continue;
                    const auto d = Difference(r, c, z);
                    if (!d || sign(*d) != sign(*d0)) continue;
                    ids[r * kWidth + c] = id;
                    queue.push_back(r * kWidth + c);
                }
            }
        }
        return ids;
    }

    std::string folder;
    std::vector<double> before, after;
    std::vector<uint8_t> beforeValid;
};

void ExpectClose(double actual, double expected, const std::string& what) {
    EXPECT_LE(std::fabs(actual - expected), 1e-9 * std::max(1.0, std::fabs(expected))) << what << ": " << actual
                                                                                          << " vs " << expected;
}

TEST_F(HostCutFill, RegionsAndTheirTableMatchAFloodFillOfTheSignedDifference) {
    for (const double z : {1.0, -2.5}) {
        SCOPED_TRACE(::testing::Message() << "z " << z);
        std::vector<std::string> args = {"band", "cutfill", Path("before.tif"), Path("after.tif"), "-o", Path("out.tif")};
        if (z != 1.0) args.insert(args.end(), {"--z", "-2.5", "--overwrite"});
        HostRun run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        std::map<int, Region> expected;
        const std::vector<int> ids = Regions(z, expected);

        const auto raster = ReadRaster(Path("out.tif"));
        ASSERT_TRUE(raster.opened);
        ASSERT_EQ(raster.values.size(), ids.size());
        for (size_t i = 0; i < ids.size(); ++i) {
            ASSERT_EQ(raster.valid[i] != 0, ids[i] != 0) << i;
            if (ids[i]) {
                ASSERT_EQ(raster.values[i], ids[i]) << i;
            }
        }

        std::istringstream lines(run.out);
        std::string line;
        std::getline(lines, line);
        EXPECT_EQ(line, "VALUE,COUNT,VOLUME,AREA");
        size_t rows = 0;
        const double cellArea = kCell * kCell;
        while (std::getline(lines, line)) {
            double value = 0, count = 0, volume = 0, area = 0;
            ASSERT_EQ(std::sscanf(line.c_str(), "%lf,%lf,%lf,%lf", &value, &count, &volume, &area), 4) << line;
            const int id = static_cast<int>(value);
            ASSERT_TRUE(expected.count(id)) << line;
            EXPECT_EQ(count, expected[id].count) << line;
            ExpectClose(area, expected[id].count * cellArea, "AREA " + line);
            ExpectClose(volume, expected[id].sum * cellArea, "VOLUME " + line);
            ++rows;
        }
        EXPECT_EQ(rows, expected.size());
        // No temporary raster, table or staging folder is left.
        EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"after.tif", "before.tif", "out.tif",
                                                                   "out.tif.aux.xml", "out.tif.vat.dbf"}));
    }
}

TEST_F(HostCutFill, AMissingSurfaceWritesNothing) {
    HostRun run = RunHost({"band", "cutfill", Path("before.tif"), Path("none.tif"), "-o", Path("out.tif")});
    EXPECT_NE(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"after.tif", "before.tif"}));
}

}  // namespace
