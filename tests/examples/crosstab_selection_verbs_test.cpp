// dalkhost band crosstab with --zone-values and --class-values on real GeoTIFFs: only the
// listed rows' zones and classes are tabulated, every area numpy's 2-D histogram of the
// same files restricted to them; bad lists are refused and leave no table.
#include "tests/examples/host_process.h"
#include "tests/support/feature_files.h"

#include <fstream>
#include <map>
#include <set>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;
using dalkhost::test::RunProgram;

// numpy: "Z C,count" for every (zone, class) pair of cells that are data in both rasters.
constexpr const char* kPairs = R"(
import sys
import numpy as np
from osgeo import gdal
def cells(path):
    ds = gdal.Open(path)
    band = ds.GetRasterBand(1)
    a = band.ReadAsArray()
    return a, a != band.GetNoDataValue()
z, zok = cells(sys.argv[1]); v, vok = cells(sys.argv[2]); ok = zok & vok
h, zs, vs = np.histogram2d(z[ok], v[ok], bins=[np.arange(0.5, 10.5), np.arange(0.5, 13.5)])
for i, j in zip(*np.nonzero(h)): print(f"{i + 1} {j + 1},{int(h[i, j])}")
)";

// Empty pieces between delimiters are kept, but a trailing delimiter adds none: "a\nb\n" gives two
// lines. The row count check in the selection test relies on that.
std::vector<std::string> Split(const std::string& line, char by) {
    std::vector<std::string> cells;
    std::istringstream in(line);
    for (std::string cell; std::getline(in, cell, by);) cells.push_back(cell);
    return cells;
}

// Builds one zone raster and one class raster on the same grid, each with a value table beside it,
// so that a listed value can be checked against the table as well as against the cells.
class CrosstabSelection : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        const HostRun probe = RunProgram({"/usr/bin/python3", "-c", "import numpy, osgeo"});
        // Returns from SetUp and keeps the test body from running; TearDown still removes the
        // folder.
        if (probe.exitCode != 0) GTEST_SKIP() << "no numpy with GDAL for the reference";
        // Zones 1..9 and classes 1..12 over one grid, some NoData in each.
        std::vector<double> zones, classes;
        std::vector<uint8_t> zoneOk, classOk;
        uint32_t seed = 29;
        // Same generator as a fixed sequence: the state wraps modulo 2^32, and bits from the
        // eighth up give 0..999. Adding or reordering draws changes both rasters.
        auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
        for (LONG i = 0; i < kWidth * kHeight; ++i) {
            zones.push_back(double(1 + next() % 9));
            zoneOk.push_back(next() % 31 != 0);
            classes.push_back(double(1 + next() % 12));
            classOk.push_back(next() % 37 != 0);
        }
        const auto options = dalk::test::RasterOptions().Cell(25).Origin(500, 3000);
        dalk::test::MakeGeoTiff(Path("z.tif"), PT_LONG, kWidth, kHeight, zones, zoneOk, options);
        dalk::test::MakeGeoTiff(Path("c.tif"), PT_LONG, kWidth, kHeight, classes, classOk, options);
        // The tables end at 9 and 12, so 10 and 13 in the bad-list test are the first values past
        // them.
        WriteTable("z.tif", 9);
        WriteTable("c.tif", 12);
        std::ofstream(Path("pairs.py")) << kPairs;
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    // The raster's value table: VALUE 1..n.
    void WriteTable(const std::string& raster, int n) {
        // A dataset of zero size and bands is how GDAL creates a vector file. With a layer of type
        // wkbNone the shapefile driver writes just the .dbf, with no .shp or .shx beside it.
        GDALDatasetH table = GDALCreate(dalk::test::DriverServing("shp"), Path(raster + ".vat.dbf").c_str(), 0, 0, 0,
                                        GDT_Unknown, nullptr);
        // Leaves this helper but not SetUp; the fatal failure still keeps the test body from
        // running.
        ASSERT_NE(nullptr, table);
        OGRLayerH layer = GDALDatasetCreateLayer(table, (raster + ".vat").c_str(), nullptr, wkbNone, nullptr);
        OGRFieldDefnH value = OGR_Fld_Create("VALUE", OFTInteger);
        OGR_L_CreateField(layer, value, TRUE);
        // The layer has made its own copy of the definition, so the caller frees this one. The
        // features below are freed in the same way once written.
        OGR_Fld_Destroy(value);
        for (int v = 1; v <= n; ++v) {
            OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
            OGR_F_SetFieldInteger(feature, 0, v);
            EXPECT_EQ(OGRERR_NONE, OGR_L_CreateFeature(layer, feature));
            OGR_F_Destroy(feature);
        }
        // Closing flushes the table to disk, which has to happen before the host, a separate
        // process, reads it.
        GDALClose(table);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    static constexpr LONG kWidth = 53, kHeight = 41;
    std::string folder;
};

// Each case's table: its zones are the listed ones that have cells, its fields the listed
// classes found in them, each area numpy's count times the cell area.
TEST_F(CrosstabSelection, OnlyTheListedZonesAndClassesAreTabulated) {
    // Run once, since the reference covers the full rasters and the cases merely filter it.
    const HostRun reference = RunProgram({"/usr/bin/python3", Path("pairs.py"), Path("z.tif"), Path("c.tif")});
    ASSERT_EQ(0, reference.exitCode) << Describe(reference);
    std::map<std::pair<int, int>, int64_t> pairs;
    for (const std::string& line : Split(reference.out, '\n')) {
        // "3 7,21" splits into "3 7" and "21", and the first part then into zone 3 and class 7.
        const auto cells = Split(line, ',');
        if (cells.size() != 2) continue;
        const auto key = Split(cells[0], ' ');
        pairs[{std::stoi(key[0]), std::stoi(key[1])}] = std::stoll(cells[1]);
    }
    // The strings go to the command line as written, while the sets hold the same values for
    // filtering the reference. "9,1,5" is out of order on purpose of the case: the result must
    // hold zones 1, 5 and 9 whatever the order of the list.
    struct Case {
        std::string zoneList, classList;
        std::set<int> zones, classes;  // empty: all
    };
    for (const Case& c : {Case{"3,7", "", {3, 7}, {}}, Case{"9,1,5", "2,11", {1, 5, 9}, {2, 11}},
                          Case{"", "12", {}, {12}}}) {
        SCOPED_TRACE(c.zoneList + " / " + c.classList);
        std::vector<std::string> args{"band", "crosstab", Path("z.tif"), Path("c.tif"), "-o", Path("x.dbf")};
        // An empty list leaves the option out, which stands for no restriction on that side.
        if (!c.zoneList.empty()) args.insert(args.end(), {"--zone-values", c.zoneList});
        if (!c.classList.empty()) args.insert(args.end(), {"--class-values", c.classList});
        const HostRun run = RunHost(args);
        ASSERT_EQ(0, run.exitCode) << Describe(run);
        // The expected table, from the reference pairs.
        std::map<int, std::map<int, double>> expected, got;
        // Entries are made just for pairs that pass both filters, so a listed zone with no cell in
        // the listed classes is absent from the expected table too. 625 is the area of a 25 x 25
        // cell.
        for (const auto& [key, count] : pairs)
            if ((c.zones.empty() || c.zones.count(key.first)) && (c.classes.empty() || c.classes.count(key.second)))
                expected[key.first][key.second] = double(count) * 625.0;
        const auto lines = Split(run.out, '\n');
        ASSERT_FALSE(lines.empty());
        const auto header = Split(lines[0], ',');
        ASSERT_FALSE(header.empty());
        EXPECT_EQ("VALUE", header[0]);
        for (size_t r = 1; r < lines.size(); ++r) {
            const auto cells = Split(lines[r], ',');
            // Fatal, because the loop below takes the class of each cell from the header at the
            // same index.
            ASSERT_EQ(header.size(), cells.size());
            // A zero area means the zone has no cell of that class; the reference has no such
            // pair, so zeros are left out before comparing.
            for (size_t k = 1; k < cells.size(); ++k)
                if (std::stod(cells[k]) != 0) got[std::stoi(cells[0])][std::stoi(header[k].substr(6))] = std::stod(cells[k]);
        }
        EXPECT_EQ(expected, got);
        // Skipping zeros would hide a row made of nothing but zeros, and a repeated zone would
        // merge in the map. The line count catches both: zones 3 and 7 need three lines with the
        // header.
        EXPECT_EQ(expected.size() + 1, lines.size());
        std::error_code error;
        // Frees the output path for the next case, which is run without an overwrite option.
        std::filesystem::remove(Path("x.dbf"), error);
    }
}

TEST_F(CrosstabSelection, BadListsAreRefusedAndLeaveNoTable) {
    // A non-number, an empty item, a fraction, a number past 32 bits, and two values missing from
    // the value tables. 4294967297 is 2^32 + 1, so cut to 32 bits it would become 1, which is a
    // real zone.
    const std::vector<std::vector<std::string>> bad = {
        {"--zone-values", "3,x"}, {"--zone-values", ",3"}, {"--zone-values", "2.5"}, {"--zone-values", "4294967297"},
        {"--zone-values", "10"},  {"--class-values", "13"}};
    for (const auto& option : bad) {
        std::vector<std::string> args{"band", "crosstab", Path("z.tif"), Path("c.tif"), "-o", Path("x.dbf")};
        args.insert(args.end(), option.begin(), option.end());
        const HostRun run = RunHost(args);
        EXPECT_EQ(2, run.exitCode) << option[1] << ": " << Describe(run);
        // The message has to name the option at fault, which tells a bad zone list from a bad
        // class list.
        EXPECT_NE(std::string::npos, run.err.find(option[0])) << run.err;
    }
    // Checked once after the six runs; the list holds just what SetUp wrote, so neither x.dbf nor
    // a temporary file may remain.
    EXPECT_EQ((std::vector<std::string>{"c.tif", "c.tif.vat.dbf", "pairs.py", "z.tif", "z.tif.vat.dbf"}),
              FolderEntries(folder));
}

}  // namespace
