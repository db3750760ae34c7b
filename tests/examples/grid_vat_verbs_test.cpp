// dalkhost grid|band stats, vat and area-volume on GeoTIFFs: statistics against gdalinfo -stats
// on a copy of the file, the VAT and the VAT field ranges against counts made here from the
// cells, the area and volume against sums made here.
#include "tests/examples/host_process.h"
#include "tests/support/dbf_files.h"

#include <filesystem>
#include <locale>
#include <map>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;
using dalkhost::test::RunProgram;

// Reads the number after the first occurrence of the key. A missing key gives NAN, which equals
// nothing, so both EXPECT_EQ and EXPECT_NEAR fail on it.
double Value(const std::string& text, const std::string& key) {
    const size_t at = text.find(key);
    if (at == std::string::npos) return NAN;
    std::istringstream in(text.substr(at + key.size()));
    in.imbue(std::locale::classic());
    double v = NAN;
    in >> v;
    return v;
}

class HostVatVerbs : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        for (int i = 0; i < 7 * 5; ++i) {
            // The heights run from -4.5 to 7.5, so the zonal sums mix negative and positive terms.
            heights.push_back(((i * 13) % 17) * 0.75 - 4.5);
            // Each fourth cell goes to zone 9, the others to zones 1 to 4 in runs of nine. The
            // counts come out as 7, 7, 7 and 6 for zones 1 to 4 and 8 for zone 9, 35 in total,
            // with a gap in the values between 4 and 9.
            zones.push_back(i % 4 == 3 ? 9 : i / 9 + 1);
        }
        const auto options = dalk::test::RasterOptions().Origin(100, 500).Cell(25);
        dalk::test::MakeGeoTiff(Path("h.tif"), PT_FLOAT, 7, 5, heights, {}, options);
        dalk::test::MakeGeoTiff(Path("z.tif"), PT_LONG, 7, 5, zones, {}, options);
    }
    // Cleanup sits here and not at the end of the tests, so the folder is also removed when an
    // ASSERT leaves a test early.
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string Path(const std::string& file) const { return folder + "/" + file; }
    // Computed from the cells in memory, not from the raster file, so it doesn't depend on the
    // host. The map keeps the zones ascending, the order in which the tests expect the table's
    // rows.
    std::map<int, int> Counts() const {
        std::map<int, int> counts;
        for (double z : zones) ++counts[static_cast<int>(z)];
        return counts;
    }
    std::string folder;
    std::vector<double> heights, zones;
};

TEST_P(HostVatVerbs, StatsAgreeWithGdalinfo) {
    const HostRun run = RunHost({GetParam(), "stats", Path("h.tif")});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    // With -stats, gdalinfo may store its results beside the file it reads, so it gets a copy and
    // h.tif stays as the host saw it.
    std::filesystem::copy_file(Path("h.tif"), Path("copy.tif"));
    const HostRun gdal = RunProgram({"/usr/bin/gdalinfo", "-stats", Path("copy.tif")});
    ASSERT_EQ(0, gdal.exitCode) << Describe(gdal);
    EXPECT_EQ(Value(gdal.out, "STATISTICS_MINIMUM="), Value(run.out, "minimum: "));
    EXPECT_NEAR(Value(gdal.out, "STATISTICS_MAXIMUM="), Value(run.out, "maximum: "), 1e-9);
}

TEST_P(HostVatVerbs, VatAndItsFieldRanges) {
    const HostRun built = RunHost({GetParam(), "vat", Path("z.tif"), "--build"});
    ASSERT_EQ(0, built.exitCode) << Describe(built);
    // The printed table must match as a whole: header, ascending zones, and no rows for the unused
    // values 5 to 8.
    std::string expected = "VALUE,COUNT\n";
    for (const auto& [zone, count] : Counts()) expected += std::to_string(zone) + "," + std::to_string(count) + "\n";
    EXPECT_EQ(expected, built.out);

    // The range is taken over the COUNT column of the table's rows, not over the cells, and the
    // condition picks rows by VALUE.
    const HostRun range = RunHost({GetParam(), "stats", Path("z.tif"), "--field", "COUNT", "--where", "VALUE >= 3"});
    ASSERT_EQ(0, range.exitCode) << Describe(range);
    // The start values lie outside the possible counts, so the first matching row replaces both.
    // Zones 3, 4 and 9 match with counts 7, 6 and 8, giving 3 rows, a minimum of 6 and a maximum
    // of 8.
    int rows = 0, low = 1 << 30, high = -1;
    for (const auto& [zone, count] : Counts())
        if (zone >= 3) ++rows, low = std::min(low, count), high = std::max(high, count);
    EXPECT_EQ(rows, Value(range.out, "rows: "));
    EXPECT_EQ(low, Value(range.out, "minimum: "));
    EXPECT_EQ(high, Value(range.out, "maximum: "));

    // No zone is above 99. An empty selection is a success that reports zero rows and leaves out
    // the minimum and maximum.
    const HostRun none = RunHost({GetParam(), "stats", Path("z.tif"), "--field", "COUNT", "--where", "VALUE > 99"});
    ASSERT_EQ(0, none.exitCode) << Describe(none);
    EXPECT_EQ("rows: 0\n", none.out);
    // A field of text: a numbered message, no crash.
    const HostRun refused = RunHost({GetParam(), "stats", Path("z.tif"), "--field", "NOPE"});
    EXPECT_EQ(1, refused.exitCode) << Describe(refused);
}

TEST_P(HostVatVerbs, AreaVolumeFromZonalSums) {
    ASSERT_EQ(0, RunHost({GetParam(), "vat", Path("z.tif"), "--build"}).exitCode);
    std::map<int, double> sums;
    // Adds up the heights of each zone's cells, giving the kind of table a zonal sum would
    // produce.
    for (size_t i = 0; i < zones.size(); ++i) sums[static_cast<int>(zones[i])] += heights[i];
    dalk::test::Dbf table{{{"VALUE", OFTInteger}, {"SUM", OFTReal}}, {}};
    for (const auto& [zone, sum] : sums) {
        std::ostringstream text;
        text.imbue(std::locale::classic());
        // Seventeen significant digits let a double survive the trip through text unchanged.
        text.precision(17);
        text << sum;
        table.rows.push_back({std::to_string(zone), text.str()});
    }
    dalk::test::WriteDbf(Path("sums.dbf"), table);
    const HostRun run = RunHost({GetParam(), "area-volume", Path("z.tif"), Path("sums.dbf")});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    std::istringstream lines(run.out);
    std::string line;
    std::getline(lines, line);
    EXPECT_EQ("VALUE,COUNT,VOLUME,AREA", line);
    const std::map<int, int> counts = Counts();
    // The output rows are expected in ascending zone order, which is the order of this map, so the
    // two can be walked together.
    for (const auto& [zone, sum] : sums) {
        ASSERT_TRUE(std::getline(lines, line)) << run.out;
        std::istringstream row(line);
        row.imbue(std::locale::classic());
        int value = 0, count = 0;
        double volume = 0, area = 0;
        char comma = 0;
        // Each comma is read into a character and dropped, which leaves the stream at the next
        // number.
        row >> value >> comma >> count >> comma >> volume >> comma >> area;
        EXPECT_EQ(zone, value);
        EXPECT_EQ(counts.at(zone), count);
        // 625 is the area of one cell, 25 by 25. The volume is the height sum times that area,
        // with a tolerance because it went through decimal text. The area is a whole number, 7 *
        // 625 = 4375 for zone 1, so it is compared exactly below.
        EXPECT_NEAR(sum * 625.0, volume, 1e-9 * (1 + std::abs(sum * 625.0)));
        EXPECT_EQ(count * 625.0, area);
    }
    // A sums table whose rows are of other zones fails with a numbered message.
    dalk::test::Dbf shifted{{{"VALUE", OFTInteger}, {"SUM", OFTReal}}, {{"2", "1"}}};
    dalk::test::WriteDbf(Path("shifted.dbf"), shifted);
    const HostRun refused = RunHost({GetParam(), "area-volume", Path("z.tif"), Path("shifted.dbf")});
    EXPECT_EQ(1, refused.exitCode) << Describe(refused);
    EXPECT_NE(std::string::npos, refused.err.find("10010")) << Describe(refused);
}

INSTANTIATE_TEST_SUITE_P(Objects, HostVatVerbs, ::testing::Values("grid", "band"));

}  // namespace
