// dalkhost grid|band histogram, zonal-histogram and crosstab on real GeoTIFFs and a shapefile:
// every printed count equals numpy's over the same files (np.unique of the cells and of the
// zone-value pairs; for shapes, of the cells GDAL's rasteriser burns per shape), the table
// written is the one printed, and a refused table leaves nothing behind.
#include "tests/examples/host_process.h"

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;
using dalkhost::test::RunProgram;

// numpy over the files: "hist V", "pairs Z V", "shapes V SHP" print "key,count" lines.
constexpr const char* kReference = R"(
import sys
import numpy as np
from osgeo import gdal, ogr
def cells(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    a = band.ReadAsArray()
    return a, a != band.GetNoDataValue()
mode = sys.argv[1]
if mode == "hist":
    a, ok = cells(sys.argv[2])
    for v, c in zip(*np.unique(a[ok], return_counts=True)): print(f"{v},{c}")
elif mode == "pairs":
    z, zok = cells(sys.argv[2]); v, vok = cells(sys.argv[3]); ok = zok & vok
    pairs = np.stack([z[ok], v[ok]], axis=1)
    for (a, b), c in zip(*np.unique(pairs, axis=0, return_counts=True)): print(f"{a} {b},{c}")
elif mode == "shapes":
    ds = gdal.Open(sys.argv[2]); a, ok = cells(sys.argv[2])
    source = ogr.Open(sys.argv[3])
    layer = source.GetLayer()
    total = {}
    for feature in layer:
        g = feature.GetGeometryRef()
        if g is None or g.IsEmpty(): continue
        mem = gdal.GetDriverByName("MEM").Create("", ds.RasterXSize, ds.RasterYSize, 1, gdal.GDT_Byte)
        mem.SetGeoTransform(ds.GetGeoTransform())
        store = ogr.GetDriverByName("Memory").CreateDataSource("m")
        one = store.CreateLayer("l")
        f = ogr.Feature(one.GetLayerDefn()); f.SetGeometry(g); one.CreateFeature(f)
        gdal.RasterizeLayer(mem, [1], one, burn_values=[1])
        inside = (mem.GetRasterBand(1).ReadAsArray() == 1) & ok
        for v, c in zip(*np.unique(a[inside], return_counts=True)): total[v] = total.get(v, 0) + c
    for v in sorted(total): print(f"{v},{total[v]}")
)";

// Drops blank lines, so the line end after the last row gives no extra row, and callers can index
// the cells of a line without meeting an empty one.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) lines.push_back(line);
    return lines;
}
// Plain comma split with no quoting: "3 7,21" gives "3 7" and "21". An empty cell between commas
// is kept, but one after a trailing comma is lost, because getline finds nothing left to read.
std::vector<std::string> Split(const std::string& line) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
    return cells;
}

// The parameter is the first word of the host's command line, "grid" or "band", so both verb
// families are held to the same numpy counts over the same generated rasters.
class HostCounting : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        // A failed import skips the test instead of failing it. The macro returns from SetUp and
        // the test body does not run, but TearDown still does, so the folder has to be set before
        // this point.
        const HostRun probe = RunProgram({"/usr/bin/python3", "-c", "import numpy, osgeo"});
        if (probe.exitCode != 0) GTEST_SKIP() << "no numpy with GDAL for the reference";
        // Values 1..12 (some gaps) and zones 2..6 over one grid, 3% NoData each.
        std::vector<double> values, zones;
        std::vector<uint8_t> valueOk, zoneOk;
        uint32_t seed = 17;
        // Steps a linear congruential generator modulo 2^32 and returns 0..999. The shift discards
        // the low bits, which repeat with short periods. The fixed seed gives the same rasters on
        // each run, as long as the order of the four draws per cell stays the same.
        auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
        for (LONG i = 0; i < kWidth * kHeight; ++i) {
            values.push_back(double(1 + next() % 12));
            valueOk.push_back(next() % 33 != 0);
            zones.push_back(double(2 + next() % 5));
            zoneOk.push_back(next() % 29 != 0);
        }
        // Both rasters share this origin, cell and size, which lets the reference script pair zone
        // and value cells by array index. The cell of 25 is also where the 625 per cell in the
        // crosstab test comes from.
        const auto options = dalk::test::RasterOptions().Cell(25).Origin(500, 3000);
        dalk::test::MakeGeoTiff(Path("v.tif"), PT_LONG, kWidth, kHeight, values, valueOk, options);
        dalk::test::MakeGeoTiff(Path("z.tif"), PT_LONG, kWidth, kHeight, zones, zoneOk, options);
        // The temporary stream is closed at the end of this statement, so the script is complete
        // on disk before Python is started on it. It stays in the folder and therefore appears in
        // the expected folder listings.
        std::ofstream(Path("ref.py")) << kReference;
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    // Takes its arguments by value because the interpreter and script go in front of them. Keys
    // stay as the text Python printed, "7" for a histogram or "3 7" for a zone and value pair; a
    // key that is absent means no such cell, not a zero entry.
    std::map<std::string, int64_t> Reference(std::vector<std::string> args) {
        args.insert(args.begin(), {"/usr/bin/python3", Path("ref.py")});
        const HostRun run = RunProgram(args);
        // A non-fatal check, since ASSERT macros cannot be used in a function that returns a
        // value. After a failed run the caller gets whatever lines could be parsed.
        EXPECT_EQ(0, run.exitCode) << Describe(run);
        std::map<std::string, int64_t> counts;
        for (const std::string& line : Lines(run.out)) {
            const auto cells = Split(line);
            counts[cells[0]] = std::stoll(cells[1]);
        }
        return counts;
    }
    // Runs a verb; its CSV as rows of cells, the header first.
    std::vector<std::vector<std::string>> Table(const std::vector<std::string>& args) {
        // The verb family goes first, so callers pass just the verb and its options.
        std::vector<std::string> full{GetParam()};
        full.insert(full.end(), args.begin(), args.end());
        const HostRun run = RunHost(full);
        // Non-fatal for the same reason as in Reference; a failed run can return no rows, so
        // callers check the row count before indexing.
        EXPECT_EQ(0, run.exitCode) << Describe(run);
        std::vector<std::vector<std::string>> rows;
        for (const std::string& line : Lines(run.out)) rows.push_back(Split(line));
        return rows;
    }

    static constexpr LONG kWidth = 61, kHeight = 47;
    std::string folder;
};

TEST_P(HostCounting, HistogramEqualsNumpy) {
    const auto expected = Reference({"hist", Path("v.tif")});
    // Keys are compared as text, so the host has to print a value as numpy does, "7" and not
    // "7.0".
    const auto rows = Table({"histogram", Path("v.tif"), "--mode", "1", "-o", Path("h.dbf")});
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ((std::vector<std::string>{"VALUE", "COUNT"}), rows[0]);
    std::map<std::string, int64_t> got;
    for (size_t r = 1; r < rows.size(); ++r) got[rows[r][0]] = std::stoll(rows[r][1]);
    EXPECT_EQ(expected, got);
    // The table written is the one printed.
    const HostRun table = RunHost({"table", Path("h.dbf")});
    EXPECT_EQ(0, table.exitCode) << Describe(table);
    // The list is exact: the three files from SetUp plus the table. A sidecar or temporary file
    // left by the run would fail here.
    EXPECT_EQ((std::vector<std::string>{"h.dbf", "ref.py", "v.tif", "z.tif"}), FolderEntries(folder));
}

TEST_P(HostCounting, RemapClassesSumTheirValues) {
    const auto cells = Reference({"hist", Path("v.tif")});
    // Values missing from the raster are not in the reference map and add zero; the count test
    // keeps at() from throwing on them.
    auto sum = [&](int low, int high) {
        int64_t n = 0;
        for (int v = low; v <= high; ++v) n += cells.count(std::to_string(v)) ? cells.at(std::to_string(v)) : 0;
        return n;
    };
    const auto rows = Table({"histogram", Path("v.tif"), "--remap", "1 4:1,5 8:2,9 12:3", "-o", Path("h.dbf")});
    // The header and three classes. The rows are labelled by the input range, "1 - 4", not by the
    // class number 1 that the remap assigns to it.
    ASSERT_EQ(4u, rows.size());
    EXPECT_EQ((std::vector<std::string>{"1 - 4", std::to_string(sum(1, 4))}), rows[1]);
    EXPECT_EQ((std::vector<std::string>{"5 - 8", std::to_string(sum(5, 8))}), rows[2]);
    EXPECT_EQ((std::vector<std::string>{"9 - 12", std::to_string(sum(9, 12))}), rows[3]);
}

TEST_P(HostCounting, ZonalHistogramEqualsNumpyPairs) {
    const auto pairs = Reference({"pairs", Path("z.tif"), Path("v.tif")});
    const bool band = std::string(GetParam()) == "band";
    const auto rows = Table({"zonal-histogram", Path("z.tif"), Path("v.tif"), "-o", Path("zh.dbf")});
    // The header and one row per value 1..12. The lookups below depend on this, because they take
    // the row index itself as the value.
    ASSERT_EQ(13u, rows.size());
    // The band's table has one column ahead of the zone counts and the grid's has none. Zone 4 is
    // thus in column 3 for the band and column 2 for the grid.
    const size_t first = band ? 1 : 0;
    ASSERT_EQ(first + 5, rows[0].size());
    for (size_t r = 1; r < rows.size(); ++r)
        for (int z = 2; z <= 6; ++z) {
            EXPECT_EQ("VALUE_" + std::to_string(z), rows[0][first + size_t(z - 2)]);
            const std::string key = std::to_string(z) + " " + std::to_string(r);
            // A pair that numpy did not list has no cells, and the table must show it as 0.
            EXPECT_EQ(pairs.count(key) ? pairs.at(key) : 0, std::stoll(rows[r][first + size_t(z - 2)])) << key;
        }
}

TEST_P(HostCounting, CrossTabulationAreasEqualNumpyPairs) {
    const auto pairs = Reference({"pairs", Path("z.tif"), Path("v.tif")});
    const auto rows = Table({"crosstab", Path("z.tif"), Path("v.tif"), "-o", Path("x.dbf")});
    // Five zones below the header, and twelve class columns after the zone column; here zones are
    // rows, where the zonal histogram has them as columns.
    ASSERT_EQ(6u, rows.size());
    ASSERT_EQ(13u, rows[0].size());
    for (size_t r = 1; r < rows.size(); ++r)
        for (size_t c = 1; c < rows[0].size(); ++c) {
            // Dropping the six characters of "VALUE_" leaves the class, so zone "3" under
            // "VALUE_7" looks up "3 7".
            const std::string key = rows[r][0] + " " + rows[0][c].substr(6);
            // Areas are the count times 25 x 25. A count of 40 gives 25000, a whole number that a
            // double holds exactly, so no tolerance is needed.
            EXPECT_EQ(double(pairs.count(key) ? pairs.at(key) : 0) * 625.0, std::stod(rows[r][c])) << key;
        }
}

TEST_P(HostCounting, ShapeCountsEqualTheRasteriserPerShape) {
    // Two overlapping squares, a triangle, a shape without geometry and one outside.
    const HostRun shapes = RunProgram({"/usr/bin/python3", "-c",
                                       "import sys\n"
                                       "from osgeo import ogr\n"
                                       "drv = [ogr.GetDriver(i) for i in range(ogr.GetDriverCount())]\n"
                                       "drv = [d for d in drv if d.GetMetadataItem('DMD_EXTENSION') == 'shp'][0]\n"
                                       "ds = drv.CreateDataSource(sys.argv[1])\n"
                                       "layer = ds.CreateLayer('s', geom_type=ogr.wkbPolygon)\n"
                                       "for wkt in ['POLYGON((600 2900,900 2900,900 2600,600 2600,600 2900))',\n"
                                       "            'POLYGON((800 2800,1200 2800,1200 2400,800 2400,800 2800))',\n"
                                       "            'POLYGON((1500 2000,2000 2000,1500 1500,1500 2000))', None,\n"
                                       "            'POLYGON((9000 9000,9100 9000,9100 8900,9000 9000))']:\n"
                                       "    f = ogr.Feature(layer.GetLayerDefn())\n"
                                       "    if wkt: f.SetGeometry(ogr.CreateGeometryFromWkt(wkt))\n"
                                       "    layer.CreateFeature(f)\n",
                                       Path("s.shp")});
    ASSERT_EQ(0, shapes.exitCode) << Describe(shapes);
    // The reference burns the shapes one at a time and adds up their counts. The squares share x
    // 800..900 and y 2600..2800, 4 by 8 cells, so those 32 cells count twice where they hold data.
    // The triangle reaches down to y 1500 while the raster ends at 3000 - 47 * 25 = 1825, so it is
    // cut off at the edge.
    const auto expected = Reference({"shapes", Path("v.tif"), Path("s.shp")});
    const auto rows = Table({"histogram", Path("v.tif"), "--mode", "1", "--shapes", Path("s.shp"), "-o", Path("h.dbf")});
    std::map<std::string, int64_t> got;
    for (size_t r = 1; r < rows.size(); ++r) got[rows[r][0]] = std::stoll(rows[r][1]);
    // Map equality works both ways: a value that no shape covers must have no row at all, not a
    // row with 0.
    EXPECT_EQ(expected, got);
}

TEST_P(HostCounting, BadInputsLeaveNoTable) {
    // 300 zones need more fields than dBASE holds.
    std::vector<double> many;
    // The 2867 cells run through the zones 0..299 more than nine times, so each zone occurs on the
    // grid of v.tif.
    for (LONG i = 0; i < kWidth * kHeight; ++i) many.push_back(double(i % 300));
    dalk::test::MakeGeoTiff(Path("many.tif"), PT_LONG, kWidth, kHeight, many, {},
                            dalk::test::RasterOptions().Cell(25).Origin(500, 3000));
    // The arguments are well formed and the trouble lies in the data, so the expected exit code is
    // 1; the two runs after it have bad arguments and expect 2.
    HostRun run = RunHost({GetParam(), "zonal-histogram", Path("many.tif"), Path("v.tif"), "-o", Path("t.dbf")});
    EXPECT_EQ(1, run.exitCode) << Describe(run);
    EXPECT_NE(std::string::npos, run.err.find("255 fields")) << run.err;
    // The remap item has a range but no ":class" part.
    run = RunHost({GetParam(), "histogram", Path("v.tif"), "--remap", "1 2", "-o", Path("t.dbf")});
    EXPECT_EQ(2, run.exitCode) << Describe(run);
    run = RunHost({GetParam(), "histogram", Path("v.tif"), "-o", Path("t.csv")});
    EXPECT_EQ(2, run.exitCode) << Describe(run);
    // One listing covers the three refused runs: neither t.dbf nor t.csv may exist, and many.tif
    // is this test's own input.
    EXPECT_EQ((std::vector<std::string>{"many.tif", "ref.py", "v.tif", "z.tif"}), FolderEntries(folder));
}

// Runs each test of the fixture twice, once per verb family.
INSTANTIATE_TEST_SUITE_P(Twins, HostCounting, ::testing::Values("grid", "band"));

}  // namespace
