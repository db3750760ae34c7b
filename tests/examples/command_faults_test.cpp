// dalkhost commands on inputs that once gave wrong results without a word: a file cut short
// fails every reading command with the read fault and GDAL's reason, integer NoData is met
// exactly, and what cannot be written (per-band NoData in one GeoTIFF, a one-point path, a
// block past 2^31 cells, a range of no valid cells) is refused with nothing left behind.
#include "tests/examples/host_process.h"
#include "tests/support/feature_files.h"

#include <gdal_alg.h>
#include <gdal_rat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

// Tests compare whole listings of the folder, so anything a command leaves there by mistake shows
// up. A new input file therefore has to be in place before a test takes its listing.
class HostCommandFaults : public ::testing::Test {
protected:
    void SetUp() override { folder = dalk::test::TempFolder(); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

// Each command runs on a file that still opens but has lost part of its cells. Exit code, error
// text and folder are all checked, since a command could report the fault and still leave half an
// output.
TEST_F(HostCommandFaults, AFileCutShortFailsEveryReadingCommandWithTheReadFault) {
    constexpr LONG width = 200, height = 160;
    std::vector<double> values(size_t(width) * height);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double((i * 37) % 1000) + 1;
    struct Layout {
        const char* name;
        LONG blockWidth, blockHeight;
    };
    // Tiles and strips are read through different libtiff calls, so both layouts are cut. The
    // strips are as wide as the raster and 8 rows high.
    for (const Layout layout : {Layout{"tiled", 32, 32}, Layout{"stripped", width, 8}}) {
        const std::string cut = Path(std::string("cut_") + layout.name + ".tif");
        dalk::test::MakeGeoTiff(cut, PT_FLOAT, width, height, values, {},
                                dalk::test::RasterOptions().Blocks(layout.blockWidth, layout.blockHeight));
        // The cut has to spare what GDAL needs to open the file and lose cell data: the expected
        // message comes from reading a block, not from a failed open.
        std::filesystem::resize_file(cut, std::filesystem::file_size(cut) * 3 / 5);
        // The list mixes commands that only print with commands that write. The outputs all go
        // into the test's folder, where the listing after the loop would show them.
        const std::vector<std::vector<std::string>> commands = {
            {"info", cut},
            {"sparse", cut},
            {"composite", cut, "-o", Path("composite.tif")},
            {"convert", cut, "--format", "TIFF", "--out", Path("converted")},
            {"localfn", "0", cut, "-o", Path("identity.tif")},
            {"calc", Path("sum.tif"), "=", cut, "+", "1"},
            {"filter", cut, Path("filtered.tif"), "--where", "VALUE > 5"},
            {"copy", cut, Path("copy.tif")},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string(layout.name) + ": " + args[0]);
            const HostRun run = RunHost(args);
            EXPECT_EQ(run.exitCode, 1) << Describe(run);
            EXPECT_NE(run.err.find("STG_E_READFAULT"), std::string::npos) << Describe(run);
            // The common start of TIFFReadEncodedTile and TIFFReadEncodedStrip, so one check
            // serves both layouts.
            EXPECT_NE(run.err.find("TIFFReadEncoded"), std::string::npos) << Describe(run);
            // GDAL's own printing is kept out of the one error line.
            EXPECT_EQ(run.err.find("ERROR 1:"), std::string::npos) << Describe(run);
        }
        // The cut file is the one entry that belongs here. With it gone the folder must be empty,
        // which also covers the "converted" folder that convert was asked to fill.
        std::filesystem::remove(cut);
        EXPECT_TRUE(FolderEntries(folder).empty()) << "left: " << FolderEntries(folder).size();
    }
}

// Writes cells right beside the NoData value and demands that exactly the cells equal to it come
// out invalid. Doubles hold every 32-bit integer exactly, so the comparisons here need no
// tolerance.
TEST_F(HostCommandFaults, IntegerNoDataIsMetExactly) {
    // Valid cells one step from NoData and a little further; a float tolerance erased them.
    struct Case {
        const char* name;
        rstPixelType type;
        double noData;
    };
    // A float has 24 significant bits, so just below 2^32 its neighbours are 256 apart: 4294967294
    // and the NoData 4294967295 both round to 4294967296. The signed cases do the same at the low
    // end, the last one at the smallest value the type holds.
    for (const Case c : {Case{"u32", PT_ULONG, 4294967295.0}, Case{"i32", PT_LONG, -2147483647.0},
                         Case{"i32 at its end", PT_LONG, -2147483648.0}}) {
        SCOPED_TRACE(c.name);
        // Steps away from the NoData value into the type's range: down from 4294967295, up from
        // the negative ones. The other direction would leave the type at 4294967295 and at
        // -2147483648.
        const double step = c.noData > 0 ? -1 : 1;
        const std::vector<double> values = {c.noData, c.noData + step, c.noData + 1300 * step, 7, c.noData, c.noData + 2 * step};
        const std::string in = Path("in.tif");
        dalk::test::MakeGeoTiff(in, c.type, 3, 2, values, {}, dalk::test::RasterOptions().NoData(c.noData));
        const std::vector<std::vector<std::string>> commands = {
            {"convert", in, "--format", "TIFF", "--out", Path("converted")},
            {"composite", in, "-o", Path("composite.tif")},
        };
        for (const auto& args : commands) {
            const HostRun run = RunHost(args);
            ASSERT_EQ(run.exitCode, 0) << Describe(run);
            // convert takes a folder and keeps the source's file name in it, while composite
            // writes the file it is given.
            const auto out = ReadRaster(args[0] == "convert" ? Path("converted/in.tif") : Path("composite.tif"));
            ASSERT_TRUE(out.opened) << args[0];
            ASSERT_EQ(out.values.size(), values.size()) << args[0];
            for (size_t i = 0; i < values.size(); ++i) {
                // Cells 0 and 4 hold the NoData value and must be invalid; the other four must be
                // valid, 7 included, which is far from it.
                EXPECT_EQ(bool(out.valid[i]), values[i] != c.noData) << args[0] << " cell " << i;
                if (values[i] != c.noData) {
                    EXPECT_EQ(out.values[i], values[i]) << args[0] << " cell " << i;
                }
            }
        }
        // The three cases use the same names, so the outputs go away before the next one;
        // otherwise an old file could pass for a new result.
        std::filesystem::remove_all(Path("converted"));
        std::filesystem::remove(Path("composite.tif"));
        std::filesystem::remove(in);
    }
}

// The inputs are all made first, then the folder is listed once and compared after each refused
// command. Runs that are meant to succeed come last because they add files to that listing.
TEST_F(HostCommandFaults, WhatCannotBeWrittenIsRefusedAndLeavesNothing) {
    // Flow directions: the middle row flows east into the last column, which has none.
    std::vector<double> codes(5 * 3, 0);
    // Sets row 1, columns 0 to 3, to code 1. Column 4 and the rows above and below keep 0, so a
    // path along row 1 ends in column 4.
    for (size_t c = 0; c < 4; ++c) codes[5 + c] = 1;
    dalk::test::MakeGeoTiff(Path("fdir.tif"), PT_UCHAR, 5, 3, codes);
    std::vector<double> ones(6 * 4, 1);
    dalk::test::MakeGeoTiff(Path("ones.tif"), PT_SHORT, 6, 4, ones);
    const std::string cut = Path("cut.tif");
    std::vector<double> many(size_t(120) * 120, 3);
    dalk::test::MakeGeoTiff(cut, PT_FLOAT, 120, 120, many, {}, dalk::test::RasterOptions().Blocks(16, 16));
    // Half of the file is gone, so convert fails after it has begun. Its target "made/deeper" does
    // not exist beforehand, and neither folder level may remain.
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        // In these cases 2 goes with a refused option value (--nodata, --block) and 1 with a fault
        // met in the data.
        int exitCode;
        const char* says;
    };
    // The flowpath arguments are column, then row; both starting cells hold code 0, so no second
    // cell follows. For the block, 46341 x 46341 is 2147488281 and passes 2^31 = 2147483648, while
    // 46340 x 46340 is 2147395600, hence the limit in the message.
    const Case cases[] = {
        {"a path from a cell without direction", {"flowpath", Path("fdir.tif"), "4", "1", "-o", Path("p.shp")}, 1,
         "a line needs two cells"},
        {"a path that leaves at once", {"flowpath", Path("fdir.tif"), "3", "0"}, 1, "a line needs two cells"},
        {"per-band NoData in one GeoTIFF", {"composite", Path("ones.tif"), Path("ones.tif"), "--nodata", "5,7", "-o", Path("c.tif")},
         2, "different NoData values"},
        {"a block past 2^31 cells", {"sparse", Path("ones.tif"), "--block", "46341"}, 2, "46340"},
        {"a conversion that fails in a folder it made", {"convert", cut, "--format", "TIFF", "--out", Path("made/deeper")}, 1,
         "STG_E_READFAULT"},
        {"u32 cells past a native grid's range", {"convert", Path("big.tif"), "--format", "GRID", "--out", Path("grids")}, 1,
         "a cell of 3000000000 does not fit a native grid"},
        {"i32 cells on a native grid's NoData", {"convert", Path("low.tif"), "--format", "GRID", "--out", Path("grids")}, 1,
         "a cell of -2147483647 does not fit a native grid"},
        {"a composite saved as a native grid", {"composite", Path("big.tif"), "-o", Path("grid")}, 1, "does not fit a native grid"},
    };
    // The cases above only name these files; they have to exist before the listing and the first
    // run. 3000000000 is past the signed 32-bit maximum of 2147483647, which is itself in the file
    // as a neighbour.
    dalk::test::MakeGeoTiff(Path("big.tif"), PT_ULONG, 2, 2, {7, 3000000000.0, 2147483647, 0});
    // The file's own NoData is -1, so -2147483647 is a valid cell here. Writing it to a native
    // grid would turn it into NoData, which is why it must be refused.
    dalk::test::MakeGeoTiff(Path("low.tif"), PT_LONG, 2, 2, {7, -2147483647, 5, 0}, {}, dalk::test::RasterOptions().NoData(-1));
    const auto before = FolderEntries(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
        // An equal listing means that neither a new output nor a missing input went unnoticed. It
        // also lets the next case start without any removal.
        EXPECT_EQ(FolderEntries(folder), before);
    }
    // The same cells in reach of a path: two cells, and a line of two points.
    const HostRun run = RunHost({"flowpath", Path("fdir.tif"), "3", "1"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // Column 3 of row 1 flows east into column 4, where the code is 0 and the path stops: two
    // cells, the fewest that make a line.
    EXPECT_NE(run.out.find("cells: 2"), std::string::npos) << run.out;
    // What a native grid holds is written to one.
    const HostRun fits = RunHost({"convert", Path("ones.tif"), "--format", "GRID", "--out", Path("grids")});
    EXPECT_EQ(fits.exitCode, 0) << Describe(fits);
    // The grid takes the source's name without its extension inside the --out folder.
    EXPECT_EQ(ReadRaster(Path("grids/ones")).values, ones);
    // The same composite with one NoData for both bands is written.
    const HostRun same = RunHost({"composite", Path("ones.tif"), Path("ones.tif"), "--nodata", "5,5", "-o", Path("c.tif")});
    EXPECT_EQ(same.exitCode, 0) << Describe(same);
}

// Works out the range over the valid cells alone and expects two commands to print it, then
// repeats them on a raster without a valid cell, where there is no range to print.
TEST_F(HostCommandFaults, RangesComeFromTheValidCells) {
    constexpr LONG width = 12, height = 9;
    std::vector<double> values(size_t(width) * height);
    std::vector<uint8_t> valid(values.size());
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < values.size(); ++i) {
        // Values run from -20 to 62. Cells 0 and 20 hold these ends but are masked; cells 83 and
        // 103 hold them again and are valid, so the expected text is "min -20 max 62".
        values[i] = double((i * 29) % 83) - 20;
        valid[i] = i % 5 != 0;
        if (valid[i]) lo = std::min(lo, values[i]), hi = std::max(hi, values[i]);
    }
    dalk::test::MakeGeoTiff(Path("v.tif"), PT_SHORT, width, height, values, valid);
    dalk::test::MakeGeoTiff(Path("none.tif"), PT_SHORT, width, height, values, std::vector<uint8_t>(values.size(), 0));
    HostRun run = RunHost({"service", "stats-vat", Path("v.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(run.out, "min " + std::to_string(int(lo)) + " max " + std::to_string(int(hi)) + ", value attribute table: yes\n");
    // The extent of 12 by 9 at cell size 1 gives the raster's own number of columns and rows.
    run = RunHost({"statshisto", Path("v.tif"), "--extent", "0,0,12,9", "--cell", "1", "--against", Path("v.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("min " + std::to_string(int(lo)) + " max " + std::to_string(int(hi))), std::string::npos) << run.out;
    // The same cell values under an all-zero mask. Both commands must fail with the reason and
    // must not print a made-up range of zeros.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"service", "stats-vat", Path("none.tif")},
          std::vector<std::string>{"statshisto", Path("none.tif"), "--extent", "0,0,12,9", "--cell", "1", "--against", Path("v.tif")}}) {
        run = RunHost(args);
        EXPECT_EQ(run.exitCode, 1) << Describe(run);
        EXPECT_EQ(run.out.find("min 0 max 0"), std::string::npos) << run.out;
        EXPECT_NE(run.err.find("has no valid cells"), std::string::npos) << Describe(run);
    }
}

// Narrowing from double to float treats two kinds of large number differently: an infinity stays
// one, while a finite value past the float range becomes the largest float.
TEST_F(HostCommandFaults, InfinitiesStayInAFloatCopy) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {inf, -inf, 1e300, -2.5};
    dalk::test::MakeGeoTiff(Path("wide.tif"), PT_DOUBLE, 4, 1, values);
    const HostRun run = RunHost({"copy", Path("wide.tif"), Path("narrow.tif"), "--type", "f32"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const auto out = ReadRaster(Path("narrow.tif"));
    ASSERT_TRUE(out.opened);
    // 1e300 is finite but far above the float maximum of about 3.4e38, so it is clamped and must
    // not become infinite. -2.5 is exact in both types.
    const double expected[] = {inf, -inf, double(std::numeric_limits<float>::max()), -2.5};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out.values[i], expected[i]) << i;
}

// The CSV rows of a zonal run on stdout, by zone: the fields after the zone.
std::map<std::string, std::vector<std::string>> ZonalRows(const std::string& out) {
    // The keys are text, so callers look a zone up by its printed form. A second line for the same
    // zone would append to the first one's fields, which the callers' size checks catch.
    std::map<std::string, std::vector<std::string>> rows;
    std::stringstream lines(out);
    std::string line;
    std::getline(lines, line);  // the header
    while (std::getline(lines, line)) {
        std::stringstream fields(line);
        std::string zone, field;
        std::getline(fields, zone, ',');
        while (std::getline(fields, field, ',')) rows[zone].push_back(field);
    }
    return rows;
}

TEST_F(HostCommandFaults, ZoneFeaturesMeetNonSquareValueCellsAtTheirCentres) {
    // Cells of 30 x 20: GDAL's rasteriser at the value cell centres is the reference.
    constexpr int width = 90, height = 120;
    // Top left corner at (1000, 5000), cells 30 wide and 20 high with rows going down: the raster
    // spans x 1000 to 3700 and y 2600 to 5000.
    const double gt[6] = {1000, 30, 0, 5000, 0, -20};
    std::vector<double> values(size_t(width) * height);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double((i * 7) % 13);
    dalk::test::MakeGeoTiff(Path("v.tif"), PT_FLOAT, width, height, values, {},
                            dalk::test::RasterOptions().Origin(gt[0], gt[3]).Cell(30));
    // The fixture makes square cells: give the file its 20 m rows.
    {
        // The handle is closed within this block, before the command runs, because GDAL may keep
        // the new transform in memory until the dataset is closed.
        GDALDatasetH dataset = GDALOpen(Path("v.tif").c_str(), GA_Update);
        ASSERT_NE(dataset, nullptr);
        double transform[6] = {gt[0], gt[1], gt[2], gt[3], gt[4], gt[5]};
        ASSERT_EQ(GDALSetGeoTransform(dataset, transform), CE_None);
        GDALClose(dataset);
    }
    // The polygons overlap, for example at (2200, 3200). A cell there counts for both codes, which
    // is why the reference burns each polygon into a raster of its own.
    const std::vector<std::pair<int, std::string>> features = {
        {7, "POLYGON ((1200 4900,2000 4950,2500 3000,1300 2800,1200 4900))"},
        {9, "POLYGON ((1900 3500,3600 3500,3600 2700,1900 2700,1900 3500))"}};
    ASSERT_TRUE(dalkhost::test::WriteFeatures(Path("z.shp"), "CODE", features));
    const HostRun run = RunHost({"zonal", Path("z.shp"), Path("v.tif"), "--field", "CODE", "--stats", "count,area,sum,min,max"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const auto rows = ZonalRows(run.out);
    for (const auto& [code, wkt] : features) {
        SCOPED_TRACE(code);
        GDALDatasetH mem = GDALCreate(GDALGetDriverByName("MEM"), "", width, height, 1, GDT_Byte, nullptr);
        double transform[6] = {gt[0], gt[1], gt[2], gt[3], gt[4], gt[5]};
        GDALSetGeoTransform(mem, transform);
        // OGR_G_CreateFromWkt moves the pointer it is given along the text, so it gets a cursor
        // into a writable copy that outlives the call.
        std::string text = wkt;
        char* cursor = text.data();
        OGRGeometryH geometry = nullptr;
        ASSERT_EQ(OGR_G_CreateFromWkt(&cursor, nullptr, &geometry), OGRERR_NONE);
        int band = 1;
        double burn = 1;
        // Without options GDAL burns a cell when its centre lies inside the polygon, not when the
        // outline merely touches it. The null transformer makes it place the polygon by the
        // raster's own geotransform, so that must be set first.
        ASSERT_EQ(GDALRasterizeGeometries(mem, 1, &band, 1, &geometry, nullptr, nullptr, &burn, nullptr, nullptr, nullptr),
                  CE_None);
        std::vector<uint8_t> inside(values.size());
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(mem, 1), GF_Read, 0, 0, width, height, inside.data(), width, height,
                               GDT_Byte, 0, 0),
                  CE_None);
        OGR_G_DestroyGeometry(geometry);
        GDALClose(mem);
        double count = 0, sum = 0, lo = INFINITY, hi = -INFINITY;
        // The comma operators keep all four updates under the one condition; splitting them into
        // statements needs braces.
        for (size_t i = 0; i < values.size(); ++i)
            if (inside[i]) ++count, sum += values[i], lo = std::min(lo, values[i]), hi = std::max(hi, values[i]);
        // With no cell inside, lo and hi would still be infinite and the comparisons below would
        // mean nothing.
        ASSERT_GT(count, 0);
        const auto row = rows.find(std::to_string(code));
        ASSERT_NE(row, rows.end()) << run.out;
        ASSERT_EQ(row->second.size(), 5u) << run.out;
        // The fields follow the order of --stats: count, area, sum, min, max. The area is the
        // count times 600, from cells of 30 by 20; square cells of 30 would give 900.
        EXPECT_EQ(std::stod(row->second[0]), count);
        EXPECT_EQ(std::stod(row->second[1]), count * 600);
        EXPECT_NEAR(std::stod(row->second[2]), sum, 1e-9 * sum);  // the sum is count x mean
        EXPECT_EQ(std::stod(row->second[3]), lo);
        EXPECT_EQ(std::stod(row->second[4]), hi);
    }
}

// Saves the state of one run and merges it with itself, so the expected result follows from the
// first run and no separate reference is needed.
TEST_F(HostCommandFaults, StatesOfZoneFeaturesMergeAgain) {
    std::vector<double> values(size_t(40) * 30);
    // Multiples of 0.5 up to 8 add up without rounding in a double, so the doubled sums can be
    // compared for equality.
    for (size_t i = 0; i < values.size(); ++i) values[i] = double((i * 11) % 17) * 0.5;
    dalk::test::MakeGeoTiff(Path("v.tif"), PT_FLOAT, 40, 30, values);
    const std::vector<dalk::test::FeatureRow> rows = {
        {"POLYGON ((2 28,20 28,20 10,2 10,2 28))", {"7", "north"}},
        {"POLYGON ((15 15,38 15,38 2,15 2,15 15))", {"9", "south"}}};
    std::string reason;
    ASSERT_TRUE(dalk::test::WriteFeatureFile(Path("z.shp"), wkbPolygon, {{"CODE", OFTInteger}, {"NAME", OFTString}}, rows, 0,
                                             &reason))
        << reason;
    // One pass takes its zones from an integer field and one from a text field, so the state has
    // to carry both kinds of zone name.
    for (const char* field : {"CODE", "NAME"}) {
        SCOPED_TRACE(field);
        const std::vector<std::string> common = {"zonal", Path("z.shp"), Path("v.tif"), "--field", field, "--stats",
                                                 "count,sum,median"};
        auto args = common;
        args.insert(args.end(), {"--save-state", Path("s.st")});
        const HostRun once = RunHost(args);
        ASSERT_EQ(once.exitCode, 0) << Describe(once);
        args = common;
        // The same file twice stands for two equal parts of a larger run.
        args.insert(args.end(), {"--merge-state", Path("s.st"), Path("s.st")});
        const HostRun twice = RunHost(args);
        ASSERT_EQ(twice.exitCode, 0) << Describe(twice);
        // The state merged with itself: counts and sums double, the median stays.
        const auto a = ZonalRows(once.out), b = ZonalRows(twice.out);
        ASSERT_EQ(a.size(), 2u) << once.out;
        ASSERT_EQ(b.size(), 2u) << twice.out;
        for (const auto& [zone, fields] : a) {
            ASSERT_EQ(b.count(zone), 1u) << zone;
            const auto& merged = b.at(zone);
            ASSERT_EQ(merged.size(), 3u) << zone;
            ASSERT_EQ(fields.size(), 3u) << zone;
            EXPECT_EQ(std::stod(merged[0]), 2 * std::stod(fields[0])) << zone;
            EXPECT_EQ(std::stod(merged[1]), 2 * std::stod(fields[1])) << zone;
            // Doubling every value's frequency does not move the middle, so even the printed text
            // must match.
            EXPECT_EQ(merged[2], fields[2]) << zone;
        }
        // The NAME pass saves under the same path and must not find the state of the CODE pass
        // there.
        std::filesystem::remove(Path("s.st"));
    }
}

// Makes a sound state, changes four bytes in a copy and merges both. The error has to name the
// copy, since the user gave two files and only one is damaged.
TEST_F(HostCommandFaults, ADamagedZonalStateIsRefusedByName) {
    std::vector<double> zones(size_t(20) * 10), values(zones.size());
    // Integer division gives four zones of 50 cells: cells 0 to 49 are zone 10, and 150 to 199 are
    // zone 13.
    for (size_t i = 0; i < zones.size(); ++i) zones[i] = double(10 + i / 50), values[i] = double(i % 9);
    dalk::test::MakeGeoTiff(Path("z.tif"), PT_LONG, 20, 10, zones);
    dalk::test::MakeGeoTiff(Path("v.tif"), PT_FLOAT, 20, 10, values);
    HostRun run = RunHost({"zonal", Path("z.tif"), Path("v.tif"), "--stats", "count", "--save-state", Path("s.st")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // The zone map's second entry (zone 12, saved after 13) gets the index of the first.
    std::string bytes = dalkhost::test::FileText(Path("s.st"));
    // The patch below needs the first two map entries, which end at byte 16 + 2 x 8 = 32.
    ASSERT_GT(bytes.size(), 32u);
    // Entries start at byte 16 and take 8 bytes, the zone and then its index. Bytes 20 to 23 are
    // copied over bytes 28 to 31, so two zones claim one index. The offsets follow the saved
    // layout and must change with it.
    std::memcpy(bytes.data() + 16 + 8 + 4, bytes.data() + 16 + 4, 4);
    std::ofstream(Path("bad.st"), std::ios::binary) << bytes;
    run = RunHost({"zonal", Path("z.tif"), Path("v.tif"), "--stats", "count", "--merge-state", Path("s.st"), Path("bad.st")});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    EXPECT_NE(run.err.find("the zonal state '" + Path("bad.st") + "' is damaged"), std::string::npos) << Describe(run);
    EXPECT_EQ(run.out, "");
}

TEST_F(HostCommandFaults, AZonalCsvTableHoldsWhatStdoutShows) {
    // Zones met in the order 13, 1, 7, ... so that the library's zone order is not sorted.
    std::vector<double> zones(size_t(30) * 20), values(zones.size());
    // 7919 % 5 is 4, so cells 0 to 4 get zones 1, 13, 10, 7 and 4, and this pattern repeats over
    // the raster.
    for (size_t i = 0; i < zones.size(); ++i) zones[i] = double((i * 7919) % 5 * 3 + 1), values[i] = double(i % 17) * 1.5;
    dalk::test::MakeGeoTiff(Path("z.tif"), PT_LONG, 30, 20, zones);
    dalk::test::MakeGeoTiff(Path("v.tif"), PT_FLOAT, 30, 20, values);
    // The two percentiles differ as doubles, but 15 significant digits would print both as 100.
    // Their columns need different names all the same, which the set below checks.
    const std::vector<std::string> asked = {"zonal", Path("z.tif"), Path("v.tif"), "--stats",
                                            "mean,max,count,p99.99999999999999,p100,median"};
    const HostRun shown = RunHost(asked);
    ASSERT_EQ(shown.exitCode, 0) << Describe(shown);
    auto args = asked;
    args.insert(args.end(), {"-o", Path("t.csv")});
    const HostRun written = RunHost(args);
    ASSERT_EQ(written.exitCode, 0) << Describe(written);
    EXPECT_EQ(written.out, "");
    // Byte for byte, so number formatting and line ends must agree between the two ways out.
    EXPECT_EQ(dalkhost::test::FileText(Path("t.csv")), shown.out);
    // Columns in --stats order, every one named once.
    const std::string header = shown.out.substr(0, shown.out.find('\n'));
    std::stringstream names(header);
    std::vector<std::string> columns;
    for (std::string name; std::getline(names, name, ',');) columns.push_back(name);
    // The zone column and the six statistics. Index 0 is the zone, so MEAN is 1, COUNT 3 and
    // MEDIAN 6.
    ASSERT_EQ(columns.size(), 7u) << header;
    EXPECT_EQ(columns[1], "MEAN");
    EXPECT_EQ(columns[3], "COUNT");
    EXPECT_EQ(columns[6], "MEDIAN");
    EXPECT_EQ(std::set<std::string>(columns.begin(), columns.end()).size(), columns.size()) << header;
    // Rows sorted by zone, and their means as GDAL's cells give them.
    std::map<int, std::pair<double, double>> sums;
    // Each pair holds the sum and the number of cells of a zone. The integer key sorts 4 before
    // 10, so the walk below expects numeric order, not text order.
    for (size_t i = 0; i < zones.size(); ++i) sums[int(zones[i])].first += values[i], sums[int(zones[i])].second += 1;
    std::stringstream lines(shown.out);
    std::string line;
    std::getline(lines, line);
    auto expected = sums.begin();
    for (; std::getline(lines, line) && expected != sums.end(); ++expected) {
        EXPECT_EQ(std::stoi(line.substr(0, line.find(','))), expected->first) << line;
        // stod stops at the next comma, so this reads the first statistic alone, which is the
        // mean.
        const double mean = std::stod(line.substr(line.find(',') + 1));
        EXPECT_NEAR(mean, expected->second.first / expected->second.second, 1e-12) << line;
    }
    // If the output has fewer rows than there are zones, the iterator stops short of the end.
    EXPECT_EQ(expected, sums.end());
}

// Gives a raster a colour table and an attribute table through GDAL, copies it with function 0,
// and reads both back from the copy along with the cells.
TEST_F(HostCommandFaults, TheIdentityKeepsColoursAndTheAttributeTable) {
    std::vector<double> classes(size_t(20) * 10);
    for (size_t i = 0; i < classes.size(); ++i) classes[i] = double(i % 4 + 1);
    dalk::test::MakeGeoTiff(Path("classes.tif"), PT_UCHAR, 20, 10, classes);
    {
        GDALDatasetH dataset = GDALOpen(Path("classes.tif").c_str(), GA_Update);
        ASSERT_NE(dataset, nullptr);
        GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
        GDALColorTableH colours = GDALCreateColorTable(GPI_RGB);
        for (int i = 0; i < 5; ++i) {
            const GDALColorEntry entry{short(i * 40), short(255 - i * 40), 7, 255};
            GDALSetColorEntry(colours, i, &entry);
        }
        ASSERT_EQ(GDALSetRasterColorTable(band, colours), CE_None);
        // GDAL stores its own copy of the colour table, and of the attribute table further down,
        // so the caller still has to free both.
        GDALDestroyColorTable(colours);
        GDALRasterAttributeTableH table = GDALCreateRasterAttributeTable();
        GDALRATCreateColumn(table, "VALUE", GFT_Integer, GFU_MinMax);
        GDALRATCreateColumn(table, "CLASS", GFT_String, GFU_Name);
        for (int i = 0; i < 4; ++i) {
            // Writing to the row just past the end makes the table one row longer, so the rows
            // have to be filled in ascending order.
            GDALRATSetValueAsInt(table, i, 0, i + 1);
            GDALRATSetValueAsString(table, i, 1, ("class " + std::to_string(i + 1)).c_str());
        }
        ASSERT_EQ(GDALSetDefaultRAT(band, table), CE_None);
        GDALDestroyRasterAttributeTable(table);
        // Closing writes the tables out; dalkhost, a separate process, could not count on seeing
        // them before.
        GDALClose(dataset);
    }
    const HostRun run = RunHost({"localfn", "0", Path("classes.tif"), "-o", Path("same.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    GDALDatasetH out = GDALOpen(Path("same.tif").c_str(), GA_ReadOnly);
    ASSERT_NE(out, nullptr);
    GDALRasterBandH band = GDALGetRasterBand(out, 1);
    // The colour table and the attribute table belong to the open dataset, so everything read from
    // them comes before GDALClose(out).
    GDALColorTableH colours = GDALGetRasterColorTable(band);
    ASSERT_NE(colours, nullptr);
    for (int i = 0; i < 5; ++i) {
        const GDALColorEntry* entry = GDALGetColorEntry(colours, i);
        ASSERT_NE(entry, nullptr);
        EXPECT_EQ(entry->c1, i * 40);
        EXPECT_EQ(entry->c2, 255 - i * 40);
    }
    GDALRasterAttributeTableH table = GDALGetDefaultRAT(band);
    ASSERT_NE(table, nullptr);
    ASSERT_EQ(GDALRATGetRowCount(table), 4);
    int classColumn = -1;
    // Looks the column up by name, so the copy may order its columns differently.
    for (int c = 0; c < GDALRATGetColumnCount(table); ++c)
        if (std::string(GDALRATGetNameOfCol(table, c)) == "CLASS") classColumn = c;
    ASSERT_GE(classColumn, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(std::string(GDALRATGetValueAsString(table, i, classColumn)), "class " + std::to_string(i + 1));
    GDALClose(out);
    const auto cells = ReadRaster(Path("same.tif"));
    EXPECT_EQ(cells.values, classes);
}

// A creation option that GDAL rejects costs a warning but not the copy: the exit code stays 0 and
// the cells arrive whole. The second run shows that an accepted option brings no warning.
TEST_F(HostCommandFaults, CreationOptionsGdalDoesNotTakeAreWarnedOf) {
    const std::vector<double> values = {1, 2, 3, 4};
    dalk::test::MakeGeoTiff(Path("in.tif"), PT_SHORT, 2, 2, values);
    HostRun run = RunHost({"copy", Path("in.tif"), Path("out.tif"), "-co", "COMPRESS=BOGUS", "-co", "NOSUCH=1"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.err.find("warning: -co: 'BOGUS' is an unexpected value for COMPRESS"), std::string::npos) << Describe(run);
    EXPECT_NE(run.err.find("NOSUCH"), std::string::npos) << Describe(run);
    EXPECT_EQ(ReadRaster(Path("out.tif")).values, values);
    run = RunHost({"copy", Path("in.tif"), Path("good.tif"), "-co", "COMPRESS=DEFLATE"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(run.err.find("warning"), std::string::npos) << Describe(run);
    EXPECT_EQ(ReadRaster(Path("good.tif")).compression, "DEFLATE");
}

TEST_F(HostCommandFaults, SumsThatNeed64BitsAreSavedAs64BitIntegers) {
    const std::vector<double> i32 = {2147483000, -2147483000, 5, -7}, u32 = {4294967000, 0, 5, 7};
    // None of the cells equals the NoData value of its file, -1 here and 1 in u32.tif, so all of
    // them take part in the sums.
    dalk::test::MakeGeoTiff(Path("i32.tif"), PT_LONG, 4, 1, i32, {}, dalk::test::RasterOptions().NoData(-1));
    dalk::test::MakeGeoTiff(Path("u32.tif"), PT_ULONG, 4, 1, u32, {}, dalk::test::RasterOptions().NoData(1));
    struct Case {
        std::vector<std::string> statement;
        std::vector<double> expected;
    };
    // 2147483000 doubled is past the signed 32-bit maximum, and its negative does not fit unsigned
    // either. u32 minus 1 gives both 4294966999 and -1, which no 32-bit type holds together. The
    // last case fits in 32 bits, yet 64 are expected there too.
    const Case cases[] = {
        {{Path("a.tif"), "=", Path("i32.tif"), "+", Path("i32.tif")}, {4294966000, -4294966000, 10, -14}},
        {{Path("b.tif"), "=", Path("u32.tif"), "+", Path("u32.tif")}, {8589934000, 0, 10, 14}},
        {{Path("c.tif"), "=", Path("u32.tif"), "-", "1"}, {4294966999, -1, 4, 6}},
        {{Path("d.tif"), "=", Path("i32.tif"), "+", "1"}, {2147483001, -2147482999, 6, -6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement[0]);
        std::vector<std::string> args = {"calc"};
        args.insert(args.end(), c.statement.begin(), c.statement.end());
        const HostRun run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        const auto out = ReadRaster(c.statement[0]);
        ASSERT_TRUE(out.opened);
        // All results lie far below 2^53, so doubles carry them exactly.
        EXPECT_EQ(out.values, c.expected);
        GDALDatasetH dataset = GDALOpen(c.statement[0].c_str(), GA_ReadOnly);
        ASSERT_NE(dataset, nullptr);
        EXPECT_EQ(GDALGetRasterDataType(GDALGetRasterBand(dataset, 1)), GDT_Int64);
        GDALClose(dataset);
        const double lo = *std::min_element(c.expected.begin(), c.expected.end());
        const double hi = *std::max_element(c.expected.begin(), c.expected.end());
        // The cast to int64_t keeps to_string from adding decimals, and a 32-bit integer could not
        // hold these ends.
        EXPECT_NE(run.out.find("min " + std::to_string(int64_t(lo)) + " max " + std::to_string(int64_t(hi))), std::string::npos)
            << run.out;
    }
}

// Pairs one value raster with zones it cannot be combined with, either because the zone numbers do
// not fit or because the two rasters share no ground. Each run must fail with its reason and print
// no table.
TEST_F(HostCommandFaults, ZonesThatCannotBeUsedAreRefused) {
    constexpr LONG width = 30, height = 20;
    std::vector<double> values(size_t(width) * height, 1.5);
    // The values cover x 500000 to 503000 and y 3998000 to 4000000 in UTM zone 33 north. The first
    // three cases reuse these options, so their zones lie exactly on the values and only the
    // numbers can be at fault.
    const auto utm = dalk::test::RasterOptions().Origin(500000, 4000000).Cell(100).Srs(dalk::host::CreateSpatialReference(32633));
    dalk::test::MakeGeoTiff(Path("v.tif"), PT_FLOAT, width, height, values, {}, utm);
    struct Case {
        const char* what;
        rstPixelType type;
        double first, step;  // zone of cell i: first + step * (i / 100)
        dalk::test::RasterOptions options;
        const char* says;
    };
    // 2147483648 is the first number past the signed 32-bit maximum, so the third case sits right
    // at the limit. The degrees case can be compared with the values only across coordinate
    // systems; the last one needs no conversion, as its x starts at 900000.
    const Case cases[] = {
        {"u32 zones past 2^31", PT_ULONG, 3000000000.0, 1, utm, "3000000000, 3000000001"},
        {"float zones of 1e10", PT_DOUBLE, 1e10, 1e10, utm, "10000000000, 20000000000"},
        {"u32 zones from 2^31", PT_ULONG, 2147483648.0, 7, utm, "holds 2147483648, 2147483655"},
        {"zones in degrees far from the values", PT_LONG, 3, 0,
         dalk::test::RasterOptions().Origin(-60, -20).Cell(0.01).Srs(dalk::host::CreateSpatialReference(4326)),
         "do not overlap"},
        {"zones in the values' system far from them", PT_LONG, 3, 0,
         dalk::test::RasterOptions().Origin(900000, 1000000).Cell(100).Srs(dalk::host::CreateSpatialReference(32633)),
         "do not overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<double> zones(values.size());
        // Integer division gives six zones of 100 cells each. In the first case these are
        // 3000000000 to 3000000005, and with a step of 0 every cell is zone 3.
        for (size_t i = 0; i < zones.size(); ++i) zones[i] = c.first + c.step * double(i / 100);
        dalk::test::MakeGeoTiff(Path("z.tif"), c.type, width, height, zones, {}, c.options);
        const HostRun run = RunHost({"zonal", Path("z.tif"), Path("v.tif"), "--stats", "count"});
        EXPECT_EQ(run.exitCode, 1) << Describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
        EXPECT_EQ(run.out, "");
        // Each case writes its own z.tif under the same name, so the old one goes first.
        std::filesystem::remove(Path("z.tif"));
    }
}

}  // namespace
