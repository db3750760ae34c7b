// dalkhost grid|band zonal-histogram --classes FILE on real GeoTIFFs: a classified class
// file's counts equal numpy's over the same files (each cell in the first break holding it),
// and a broken class file is refused with its reason, leaving no table.
#include "tests/examples/host_process.h"
#include "tests/support/host_rasters.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;
using dalkhost::test::RunProgram;

// numpy: "ZONES VALUES LOW,HIGH ..." prints "zone class,count" for every pair with cells.
constexpr const char* kReference = R"(
import sys
import numpy as np
from osgeo import gdal
def cells(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    a = band.ReadAsArray()
    return a, a != band.GetNoDataValue()
z, zok = cells(sys.argv[1]); v, vok = cells(sys.argv[2])
free = zok & vok
for k, pair in enumerate(sys.argv[3:]):
    low, high = map(float, pair.split(","))
    inside = free & (v >= low) & (v <= high)
    free = free & ~inside
    for zone, count in zip(*np.unique(z[inside], return_counts=True)): print(f"{zone} {k + 1},{count}")
)";

// Splits at commas alone, so a reference line "2 3,17" gives the cells "2 3" and "17", and the
// first can serve as a map key. Blank lines give no row, quotes have no meaning, and an empty cell
// after a last comma is dropped.
std::vector<std::vector<std::string>> Csv(const std::string& text) {
    std::vector<std::vector<std::string>> rows;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) continue;
        rows.emplace_back();
        std::istringstream cells(line);
        for (std::string cell; std::getline(cells, cell, ',');) rows.back().push_back(cell);
    }
    return rows;
}

// The parameter is the first word of the dalkhost command line. SetUp gives each test the same
// v.tif, z.tif and ref.py, and the folder listing in the refusal test counts on exactly those
// names.
class HostClassFiles : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        std::vector<double> values, zones;
        std::vector<uint8_t> valueOk, zoneOk;
        uint32_t seed = 29;
        // A linear congruential generator that relies on uint32_t wrapping modulo 2^32. The shift
        // drops the low bits, which repeat quickly in such a generator, and the fixed seed gives
        // the same rasters on each run.
        auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 100000; };
        for (LONG i = 0; i < kWidth * kHeight; ++i) {
            // The draws stop at 99999, so the largest value is 49.9995. The breaks are multiples
            // of 1/2000 too: a draw of 15000 gives exactly 7.5, a bound that two breaks share.
            values.push_back(double(next()) / 2000.0);  // 0 to 50 in steps of 1/2000
            valueOk.push_back(next() % 31 != 0);
            zones.push_back(double(1 + next() % 4));
            // Zones and values get separate validity masks, so a cell can lack just one of the
            // two; the reference counts it only when both are present.
            zoneOk.push_back(next() % 23 != 0);
        }
        const auto options = dalk::test::RasterOptions().Cell(20).Origin(100, 900);
        dalk::test::MakeGeoTiff(Path("v.tif"), PT_FLOAT, kWidth, kHeight, values, valueOk, options);
        dalk::test::MakeGeoTiff(Path("z.tif"), PT_LONG, kWidth, kHeight, zones, zoneOk, options);
        std::ofstream(Path("ref.py")) << kReference;
    }
    void TearDown() override {
        // With an error_code the removal reports a failure instead of throwing out of TearDown.
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    static constexpr LONG kWidth = 53, kHeight = 41;
    std::string folder;
};

TEST_P(HostClassFiles, ClassifiedCountsEqualNumpy) {
    if (RunProgram({"/usr/bin/python3", "-c", "import numpy, osgeo"}).exitCode != 0)
        GTEST_SKIP() << "no numpy with GDAL for the reference";
    // The second break has no label and is expected under a name made from its bounds, "7.5 - 20".
    // A value of 7.5 lies in two breaks and must count in the first.
    std::ofstream(Path("c.txt")) << "CLASSIFIED\n0 7.5 dry\n7.5 20\n20 33.25 wet\n33.25 45 wetter\n45 50 open\n";
    const std::vector<std::string> breaks = {"0,7.5", "7.5,20", "20,33.25", "33.25,45", "45,50"};
    std::vector<std::string> args = {"/usr/bin/python3", Path("ref.py"), Path("z.tif"), Path("v.tif")};
    args.insert(args.end(), breaks.begin(), breaks.end());
    const HostRun reference = RunProgram(args);
    ASSERT_EQ(0, reference.exitCode) << Describe(reference);
    std::map<std::string, std::string> expected;
    for (const auto& row : Csv(reference.out)) expected[row[0]] = row[1];

    const HostRun run = RunHost({GetParam(), "zonal-histogram", Path("z.tif"), Path("v.tif"), "--classes", Path("c.txt"),
                                 "-o", Path("t.dbf")});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    const auto rows = Csv(run.out);
    ASSERT_EQ(6u, rows.size());
    EXPECT_EQ((std::vector<std::string>{"LABEL", "VALUE_1", "VALUE_2", "VALUE_3", "VALUE_4"}), rows[0]);
    const char* labels[] = {"dry", "7.5 - 20", "wet", "wetter", "open"};
    for (size_t r = 1; r < rows.size(); ++r) {
        EXPECT_EQ(labels[r - 1], rows[r][0]);
        for (size_t z = 1; z <= 4; ++z) {
            // The table has a row per class and a column per zone, while the reference keys put
            // the zone first: row 3, column 2 is looked up as "2 3". The reference prints no pair
            // without cells, hence the "0" for a missing key.
            const std::string key = std::to_string(z) + " " + std::to_string(r);
            EXPECT_EQ(expected.count(key) ? expected.at(key) : "0", rows[r][z]) << key;
        }
    }
}

TEST_P(HostClassFiles, ABrokenClassFileIsRefusedWithItsReason) {
    std::ofstream(Path("c.txt")) << "CLASSIFIED\n0 10\n5 20\n";
    const HostRun run = RunHost({GetParam(), "zonal-histogram", Path("z.tif"), Path("v.tif"), "--classes", Path("c.txt"),
                                 "-o", Path("t.dbf")});
    EXPECT_NE(0, run.exitCode);
    // Shells report a death by signal as 128 and up, so a refusal has to end below that.
    EXPECT_LT(run.exitCode, 128) << Describe(run);
    EXPECT_NE(std::string::npos, run.err.find("line 3: the breaks overlap or are out of order")) << Describe(run);
    EXPECT_EQ((std::vector<std::string>{"c.txt", "ref.py", "v.tif", "z.tif"}), FolderEntries(folder));
}

INSTANTIATE_TEST_SUITE_P(Twins, HostClassFiles, ::testing::Values("grid", "band"));

}  // namespace
