// dalkhost grid histogram over a raster of three bands (a table per band, each equal to
// numpy's count of that band, written as T.dbf, T_2.dbf, T_3.dbf) and dalkhost band
// zone-values (the distinct values of a zone field, texts numbered in the order met).
#include "tests/examples/host_process.h"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;
using dalkhost::test::RunProgram;

// numpy: "value,count" of band B's valid cells.
constexpr const char* kReference = R"(
import sys
import numpy as np
from osgeo import gdal
ds = gdal.Open(sys.argv[1])
band = ds.GetRasterBand(int(sys.argv[2]))
a = band.ReadAsArray()
ok = a != band.GetNoDataValue()
for v, c in zip(*np.unique(a[ok], return_counts=True)): print(f"{v},{c}")
)";

// A value table beside the raster: VALUE and KIND per row.
constexpr const char* kTable = R"(
import sys
from osgeo import gdal, ogr
ds = next(ogr.GetDriverByName(gdal.GetDriver(i).ShortName) for i in range(gdal.GetDriverCount()) if gdal.GetDriver(i).GetMetadataItem("DCAP_VECTOR") == "YES" and "shp" in (gdal.GetDriver(i).GetMetadataItem("DMD_EXTENSIONS") or "").split()).CreateDataSource(sys.argv[1])
layer = ds.CreateLayer(sys.argv[1].split("/")[-1][:-4], geom_type=ogr.wkbNone)
layer.CreateField(ogr.FieldDefn("VALUE", ogr.OFTInteger))
layer.CreateField(ogr.FieldDefn("CODE", ogr.OFTInteger))
layer.CreateField(ogr.FieldDefn("KIND", ogr.OFTString))
for value, code, kind in [(1, 5, "Oak"), (2, 5, "Pine"), (3, 7, "Oak"), (5, 9, "Birch")]:
    f = ogr.Feature(layer.GetLayerDefn()); f["VALUE"] = value; f["CODE"] = code; f["KIND"] = kind
    layer.CreateFeature(f)
)";

// Polygons over b.tif (ZID 10.., NAME by turns), then numpy's "zone value,count" of band 1
// over GDAL's rasteriser of the ZID field (cell centres, the later polygon over the earlier).
constexpr const char* kZones = R"py(
import sys
import numpy as np
from osgeo import gdal, ogr
raster, shp = sys.argv[1], sys.argv[2]
src = next(ogr.GetDriverByName(gdal.GetDriver(i).ShortName) for i in range(gdal.GetDriverCount()) if gdal.GetDriver(i).GetMetadataItem("DCAP_VECTOR") == "YES" and "shp" in (gdal.GetDriver(i).GetMetadataItem("DMD_EXTENSIONS") or "").split()).CreateDataSource(shp)
layer = src.CreateLayer("zones", geom_type=ogr.wkbPolygon)
layer.CreateField(ogr.FieldDefn("ZID", ogr.OFTInteger))
layer.CreateField(ogr.FieldDefn("NAME", ogr.OFTString))
boxes = [(110, 400, 500, 800), (300, 650, 700, 880), (150, 350, 260, 500), (600, 340, 840, 700)]
for k, (x0, y0, x1, y1) in enumerate(boxes):
    f = ogr.Feature(layer.GetLayerDefn()); f["ZID"] = 10 + k; f["NAME"] = ["Oak", "Pine"][k % 2]
    f.SetGeometry(ogr.CreateGeometryFromWkt(f"POLYGON(({x0} {y0},{x1} {y0},{x1} {y1},{x0} {y1},{x0} {y0}))"))
    layer.CreateFeature(f)
src = None
ds = gdal.Open(raster)
mem = gdal.GetDriverByName("MEM").Create("", ds.RasterXSize, ds.RasterYSize, 1, gdal.GDT_Int32)
mem.SetGeoTransform(ds.GetGeoTransform()); mem.GetRasterBand(1).Fill(-1)
src = ogr.Open(shp)
gdal.RasterizeLayer(mem, [1], src.GetLayer(), options=["ATTRIBUTE=ZID"])
z = mem.GetRasterBand(1).ReadAsArray()
band = ds.GetRasterBand(1)
v = band.ReadAsArray()
ok = (z >= 0) & (v != band.GetNoDataValue())
for (a, b), c in zip(*np.unique(np.stack([z[ok], v[ok]], 1), axis=0, return_counts=True)): print(f"{a} {b},{c}")
)py";

// Splits text at line feeds. Blank lines inside the text stay as empty strings, which the
// histogram test needs to tell its tables apart, while a final line feed adds no extra entry:
// "a\n\nb\n" gives "a", "", "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Gives each test a fresh folder with a raster of three bands and the Python scripts that work out
// the expected results independently of dalkhost.
class HostCountingBands : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        // The import fails with a non-zero exit code when either module is absent. The skip then
        // leaves SetUp at once and the test body doesn't run, but TearDown still does, so the
        // folder has to be set before this point.
        const HostRun probe = RunProgram({"/usr/bin/python3", "-c", "import numpy, osgeo"});
        if (probe.exitCode != 0) GTEST_SKIP() << "no numpy with GDAL for the reference";
        std::vector<double> cells;
        std::vector<uint8_t> ok;
        uint32_t seed = 5;
        // A linear congruential generator with a fixed seed, so each run builds the same raster.
        // The unsigned product wraps modulo 2^32, and the shift drops the low bits, which repeat
        // after short periods. From seed 5 the first state is 1222621274, and the first draw is
        // 4775864 % 1000 = 864.
        auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
        for (LONG b = 0; b < 3; ++b)
            for (LONG i = 0; i < kWidth * kHeight; ++i) {
                // Bands follow one another whole, each with its own range of values: 1..4, 4..8
                // and 7..12, so a table taken from the wrong band shows up. The first draw, 864,
                // gives 1 + 0 + 864 % 4 = 1.
                cells.push_back(double(1 + 3 * b + next() % (4 + b)));
                // A second draw decides validity: multiples of 23 become NoData, so the counts
                // also test that such cells are left out.
                ok.push_back(next() % 23 != 0);
            }
        // The raster spans x 100 to 840 and y 320 to 900. The boxes in kZones are written for this
        // extent, so the two must change together.
        dalk::test::MakeGeoTiff(Path("b.tif"), PT_LONG, kWidth, kHeight, cells, ok,
                                dalk::test::RasterOptions().Bands(3).Cell(20).Origin(100, 900));
        // Each stream is a temporary that closes at the end of its statement, so the scripts are
        // completely written before Python reads them.
        std::ofstream(Path("ref.py")) << kReference;
        std::ofstream(Path("vat.py")) << kTable;
        std::ofstream(Path("zones.py")) << kZones;
    }
    void TearDown() override {
        // With an error code passed in, a failed removal is ignored instead of throwing out of
        // TearDown.
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    static constexpr LONG kWidth = 37, kHeight = 29;
    std::string folder;
};

TEST_F(HostCountingBands, GridHistogramWritesATablePerBand) {
    const HostRun run = RunHost({"grid", "histogram", Path("b.tif"), "--mode", "1", "-o", Path("h.dbf")});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    // The tables one after another, a blank line between.
    std::vector<std::string> printed[3];
    // Index of the table being read, moved on by each blank line. Three tables have two blank
    // lines between them, so it must end at 2; a blank line after the last table would make it 3
    // and fail.
    size_t band = 0;
    for (const std::string& line : Lines(run.out)) {
        if (line.empty()) {
            ++band;
            continue;
        }
        // Guards the index into printed should a fourth table appear.
        ASSERT_LT(band, 3u);
        if (line != "VALUE,COUNT") printed[band].push_back(line);
    }
    ASSERT_EQ(2u, band);
    for (int b = 0; b < 3; ++b) {
        // GDAL numbers bands from 1, the array here from 0.
        const HostRun reference = RunProgram({"/usr/bin/python3", Path("ref.py"), Path("b.tif"), std::to_string(b + 1)});
        ASSERT_EQ(0, reference.exitCode) << Describe(reference);
        std::vector<std::string> expected = Lines(reference.out);
        while (!expected.empty() && expected.back().empty()) expected.pop_back();
        // The rows are compared as text and in order. np.unique sorts its values, so each table
        // must list them ascending too.
        EXPECT_EQ(expected, printed[b]) << "band " << b + 1;
    }
    // The listing must match exactly, so a stray output fails the test, and a file added to SetUp
    // has to be added here as well.
    EXPECT_EQ((std::vector<std::string>{"b.tif", "h.dbf", "h_2.dbf", "h_3.dbf", "ref.py", "vat.py", "zones.py"}),
              FolderEntries(folder));
}

// Zone features are burnt on the value raster's cells: every count equals numpy's over
// GDAL's rasteriser; the crosstab's areas are those counts x 400 (cells of 20); no scratch
// grid is left.
TEST_F(HostCountingBands, FeatureZonesMeetTheValueCells) {
    // This script both creates zones.shp and prints the expected counts, so it must run before the
    // dalkhost calls that read the polygons.
    const HostRun reference = RunProgram({"/usr/bin/python3", Path("zones.py"), Path("b.tif"), Path("zones.shp")});
    ASSERT_EQ(0, reference.exitCode) << Describe(reference);
    std::map<std::pair<int, int>, int64_t> expected;
    for (const std::string& line : Lines(reference.out)) {
        int zone = 0, value = 0;
        long long count = 0;
        // A row such as "10 3,57" becomes the key {10, 3} with count 57; a line that doesn't yield
        // all three numbers is passed over.
        if (std::sscanf(line.c_str(), "%d %d,%lld", &zone, &value, &count) == 3) expected[{zone, value}] = count;
    }
    ASSERT_FALSE(expected.empty());
    for (const char* twin : {"grid", "band"}) {
        const HostRun zonal = RunHost({twin, "zonal-histogram", Path("zones.shp"), Path("b.tif"), "--zone-field", "ZID",
                                       "-o", Path(std::string(twin) + "_zh.dbf")});
        ASSERT_EQ(0, zonal.exitCode) << Describe(zonal);
        const HostRun cross = RunHost({twin, "crosstab", Path("zones.shp"), Path("b.tif"), "--zone-field", "ZID",
                                       "-o", Path(std::string(twin) + "_ct.dbf")});
        ASSERT_EQ(0, cross.exitCode) << Describe(cross);
        // crosstab: ZID,VALUE_v,... rows per zone.
        std::map<std::pair<int, int>, int64_t> areas;
        const std::vector<std::string> rows = Lines(cross.out);
        ASSERT_FALSE(rows.empty());
        std::vector<int> classes;
        {
            std::istringstream header(rows[0]);
            std::string cell;
            std::getline(header, cell, ',');
            EXPECT_EQ("ZID", cell);
            while (std::getline(header, cell, ',')) classes.push_back(std::stoi(cell.substr(cell.find('_') + 1)));
        }
        for (size_t r = 1; r < rows.size(); ++r) {
            if (rows[r].empty()) continue;
            std::istringstream in(rows[r]);
            std::string cell;
            std::getline(in, cell, ',');
            const int zone = std::stoi(cell);
            // The cells of a row stand in the order of the header, so the n-th class read from
            // names like VALUE_3 belongs to the n-th area.
            for (int value : classes) {
                std::getline(in, cell, ',');
                const double area = std::stod(cell);
                // numpy lists only the pairs that occur, so a zero area must be left out or the
                // maps would differ. The divisor is the area of one cell, 20 x 20: an area of 2800
                // means 7 cells. It has to follow the cell size in SetUp.
                if (area != 0) areas[{zone, value}] = static_cast<int64_t>(area / 400.0);
            }
        }
        EXPECT_EQ(expected, areas) << twin;
        // zonal-histogram: a row per value class 1.., a field ZID_z per zone.
        const std::vector<std::string> zonalRows = Lines(zonal.out);
        ASSERT_FALSE(zonalRows.empty());
        std::vector<int> zones;
        {
            std::istringstream header(zonalRows[0]);
            // The zone number follows the four characters of "ZID_", so ZID_12 gives 12.
            for (std::string cell; std::getline(header, cell, ',');)
                if (cell != "LABEL") zones.push_back(std::stoi(cell.substr(4)));
        }
        std::map<std::pair<int, int>, int64_t> counts;
        int value = 1;  // band 1 holds the values 1..4
        // The class is taken from the row's position, not from its label: row 1 is value 1, row 4
        // is value 4. That holds only while the values of band 1 start at 1 and have no gaps.
        for (size_t r = 1; r < zonalRows.size(); ++r, ++value) {
            std::istringstream in(zonalRows[r]);
            std::string cell;
            // rfind from position 0 tests whether the header starts with LABEL. That column has no
            // entry in zones, so it must be read off first or each count would move to the next
            // zone.
            if (zonalRows[0].rfind("LABEL", 0) == 0) std::getline(in, cell, ',');
            for (int zone : zones) {
                std::getline(in, cell, ',');
                // Empty pairs are left out here too, to match numpy's list.
                if (std::stoll(cell) != 0) counts[{zone, value}] = std::stoll(cell);
            }
        }
        EXPECT_EQ(expected, counts) << twin;
    }
    // Checked after both twins have run both commands, so it covers all four runs; rfind returns 0
    // just for names that begin with the prefix.
    const std::string prefix = "dalk_zones_";
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
        EXPECT_NE(0u, entry.path().filename().string().rfind(prefix, 0)) << entry.path();
}

TEST_F(HostCountingBands, ZoneValuesKeepEachValueOnce) {
    std::vector<double> cells;
    // The 8 x 5 raster repeats 1, 2, 3, 5, so each value occurs ten times and must still be
    // printed once.
    for (LONG i = 0; i < 40; ++i) cells.push_back(double(std::vector<int>{1, 2, 3, 5}[size_t(i % 4)]));
    dalk::test::MakeGeoTiff(Path("z.tif"), PT_LONG, 8, 5, cells);
    // The table takes the raster's full name plus .vat.dbf, and its VALUE column holds the same
    // four values as the cells.
    const HostRun made = RunProgram({"/usr/bin/python3", Path("vat.py"), Path("z.tif.vat.dbf")});
    ASSERT_EQ(0, made.exitCode) << Describe(made);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // No option gives the cell values themselves. For KIND, Oak belongs to values 1 and 3 but
    // keeps the number 1 from its first row, so Birch, on value 5, becomes 3.
    const Case cases[] = {
        {{}, "VALUE\n1\n2\n3\n5\n"},
        // 5, 5, 7, 9: each once.
        {{"--field", "CODE"}, "VALUE\n5\n7\n9\n"},
        // Texts numbered in the order first met, not the cells' values.
        {{"--field", "KIND"}, "VALUE,KIND\n1,Oak\n2,Pine\n3,Birch\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"band", "zone-values", Path("z.tif")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const HostRun run = RunHost(args);
        EXPECT_EQ(0, run.exitCode) << Describe(run);
        EXPECT_EQ(c.out, run.out);
    }
    // A field that the table doesn't have must fail with exit code 1 and the number 10010 in the
    // error text.
    const HostRun missing = RunHost({"band", "zone-values", Path("z.tif"), "--field", "NONE"});
    EXPECT_EQ(1, missing.exitCode);
    EXPECT_NE(std::string::npos, missing.err.find("10010")) << Describe(missing);
}

}  // namespace
