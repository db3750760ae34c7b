// dalkhost grid/band rasterize, to-features and band streams on real files, checked by GDAL:
// rasterised cells equal gdal_rasterize's, and the route is the SHAPEGRID statement only for a
// path the statement can carry; polygons match GDAL's polygonizer in count and area per code;
// labels come from the Lookup of a text item of the value table; every stream vertex is a stream-cell centre
// and the vertex cells are the stream cells.
#include "tests/examples/host_process.h"
#include "tests/support/feature_files.h"
#include "tests/support/rasterize_reference.h"

#include <gdal_alg.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;
using dalk::test::FeatureRow;

constexpr int kWidth = 70, kHeight = 50;
// kX0 is the left edge and kY0 the bottom one; rasters are placed by their top, kY0 + height *
// cell, which is 4000500 for 50 rows of 10.
constexpr double kX0 = 500000, kY0 = 4000000, kCell = 10;

// A class raster of overlapping blocks with NoData 0 between them.
std::vector<double> ClassCells() {
    std::vector<double> cells(size_t(kWidth) * kHeight, 0.0);
    // The fixed seed and plain modulo, instead of a library distribution, give the same blocks
    // with each standard library.
    std::mt19937 random(5);
    for (int k = 0; k < 22; ++k) {
        const int r = int(random() % kHeight), c = int(random() % kWidth), v = 1 + int(random() % 5);
        // A block covers up to 10 rows and 14 columns and is clipped at the raster's edges: r = 2
        // fills rows 0..6. Later blocks overwrite earlier ones, which can split a class into
        // several polygons.
        for (int i = std::max(0, r - 5); i < std::min(kHeight, r + 5); ++i)
            for (int j = std::max(0, c - 7); j < std::min(kWidth, c + 7); ++j) cells[size_t(i) * kWidth + j] = v;
    }
    return cells;
}

// Zero cells are marked invalid, so 0 cannot be used as a class here. Takes its own width, height
// and cell so that the stream test can write a smaller raster.
void WriteIntRaster(const std::string& path, const std::vector<double>& cells, int width, int height, double cell) {
    std::vector<uint8_t> valid(cells.size());
    for (size_t i = 0; i < cells.size(); ++i) valid[i] = cells[i] != 0;
    dalk::test::MakeGeoTiff(path, PT_LONG, width, height, cells, valid,
                            dalk::test::RasterOptions().Origin(kX0, kY0 + height * cell).Cell(cell));
}

// Number of features and their summed area, keyed by code. Both are needed: merging two polygons
// of one code keeps the area but changes the count.
struct CodeStats {
    std::map<int, int> count;
    std::map<int, double> area;
};

CodeStats Stats(OGRLayerH layer, const char* field) {
    CodeStats stats;
    // Starts from the first feature wherever an earlier read left the layer.
    OGR_L_ResetReading(layer);
    const int index = OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), field);
    OGRFeatureH feature;
    while ((feature = OGR_L_GetNextFeature(layer)) != nullptr) {
        const int code = OGR_F_GetFieldAsInteger(feature, index);
        ++stats.count[code];
        // The geometry belongs to the feature, so its area has to be taken before the feature is
        // destroyed.
        stats.area[code] += OGR_G_Area(OGR_F_GetGeometryRef(feature));
        OGR_F_Destroy(feature);
    }
    return stats;
}

// Polygonizes in memory with GDAL and sums up the result with the same Stats as the host's output,
// so both sides are measured alike.
CodeStats PolygonizeReference(const std::string& raster) {
    GDALDatasetH source = GDALOpen(raster.c_str(), GA_ReadOnly);
    GDALRasterBandH band = GDALGetRasterBand(source, 1);
    GDALDatasetH memory = GDALCreate(GDALGetDriverByName("Memory"), "m", 0, 0, 0, GDT_Unknown, nullptr);
    OGRLayerH layer = GDALDatasetCreateLayer(memory, "p", nullptr, wkbPolygon, nullptr);
    OGRFieldDefnH field = OGR_Fld_Create("DN", OFTInteger);
    OGR_L_CreateField(layer, field, TRUE);
    OGR_Fld_Destroy(field);
    // The mask band keeps NoData cells from becoming polygons. With no options GDAL joins cells by
    // edges alone, so two cells of one code that touch at a corner make two polygons; the host's
    // counts must follow the same rule.
    EXPECT_EQ(CE_None, GDALPolygonize(band, GDALGetMaskBand(band), layer, 0, nullptr, nullptr, nullptr));
    // Read before the closes below, since the layer belongs to the memory dataset.
    CodeStats stats = Stats(layer, "DN");
    GDALClose(memory);
    GDALClose(source);
    return stats;
}

// The parameter is the host's first argument, "grid" or "band". SetUp writes the class raster
// without a value table; the lookup test adds one itself.
class FeatureVerbs : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        WriteIntRaster(Path("cls.tif"), ClassCells(), kWidth, kHeight, kCell);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

TEST_P(FeatureVerbs, PolygonsMatchGdalsPolygonizerInCountAndAreaPerCode) {
    HostRun run = RunHost({GetParam(), "to-features", Path("cls.tif"), "--polygons", "-o", Path("p.shp")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    GDALDatasetH written = GDALOpenEx(Path("p.shp").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_TRUE(written);
    // CodeStats holds plain numbers, so it outlives the dataset closed on the next line.
    const CodeStats ours = Stats(GDALDatasetGetLayer(written, 0), "GRIDCODE");
    GDALClose(written);
    const CodeStats reference = PolygonizeReference(Path("cls.tif"));
    EXPECT_EQ(ours.count, reference.count);
    // Stops here if the numbers of codes differ. The areas are sums of floating-point terms taken
    // in different feature orders, hence the small tolerance.
    ASSERT_EQ(ours.area.size(), reference.area.size());
    for (const auto& [code, area] : reference.area) EXPECT_NEAR(ours.area.at(code), area, 1e-6) << code;
}

// The grid converts the Lookup of a text item: one code per distinct text, the features
// labelled from the Lookup's labels; a class without a table row is NoData in the Lookup and
// gives no feature. The band labels by its filter labels and takes no --lookup.
TEST_P(FeatureVerbs, LookupLabelsComeFromTheLookupAndAClassWithoutARowGivesNoFeature) {
    // The table name is the raster's name plus ".vat.dbf". It is written below through the
    // shapefile name, and a .shp or .shx that comes with it is removed so that just the table
    // remains.
    const std::string table = Path("cls.tif.vat.dbf");
    ASSERT_TRUE(dalk::test::WriteFeatureFile(Path("cls.tif.vat.shp"), wkbNone,
                                             {{"VALUE", OFTInteger}, {"COUNT", OFTInteger}, {"CLASS", OFTString}},
                                             {{"", {"1", "1", "water"}}, {"", {"2", "1", "forest"}},
                                              {"", {"3", "1", "urban"}}, {"", {"4", "1", "crop"}}},
                                             0));
    for (const char* extra : {"cls.tif.vat.shp", "cls.tif.vat.shx"}) std::remove(Path(extra).c_str());
    ASSERT_TRUE(std::filesystem::exists(table));
    HostRun run = RunHost({GetParam(), "to-features", Path("cls.tif"), "--polygons", "--lookup", "CLASS", "-o", Path("l.shp")});
    // The band must refuse the option as a bad argument and write no shapefile; the rest of the
    // test is for the grid.
    if (std::string(GetParam()) == "band") {
        EXPECT_EQ(run.exitCode, 2) << Describe(run);
        EXPECT_FALSE(std::filesystem::exists(Path("l.shp")));
        return;
    }
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const std::map<int, std::string> text = {{1, "water"}, {2, "forest"}, {3, "urban"}, {4, "crop"}};
    const CodeStats reference = PolygonizeReference(Path("cls.tif"));
    // Class 5 has no row in the table, and the test proves nothing about such a class unless the
    // raster has polygons of it.
    ASSERT_TRUE(reference.count.count(5)) << "the fixture has a class without a row";
    std::map<std::string, int> count;
    std::map<std::string, double> area;
    // Features are matched by text and not by code, because the Lookup's codes need not equal the
    // raster's values. The set then shows whether one text was given more than one code.
    std::map<std::string, std::set<std::string>> codes;
    GDALDatasetH written = GDALOpenEx(Path("l.shp").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_TRUE(written);
    OGRLayerH layer = GDALDatasetGetLayer(written, 0);
    OGRFeatureDefnH definition = OGR_L_GetLayerDefn(layer);
    const int label = OGR_FD_GetFieldIndex(definition, "CLASS"), code = OGR_FD_GetFieldIndex(definition, "GRIDCODE");
    ASSERT_EQ(label, OGR_FD_GetFieldCount(definition) - 1) << "the label field is the last";
    ASSERT_GE(code, 0);
    OGRFeatureH feature;
    while ((feature = OGR_L_GetNextFeature(layer)) != nullptr) {
        // Copied into a string at once, since GDAL returns a pointer to storage that does not
        // outlast the feature.
        const std::string name = OGR_F_GetFieldAsString(feature, label);
        ++count[name];
        area[name] += OGR_G_Area(OGR_F_GetGeometryRef(feature));
        codes[name].insert(OGR_F_GetFieldAsString(feature, code));
        OGR_F_Destroy(feature);
    }
    GDALClose(written);
    // Four texts exactly. Polygons from class 5 would show up as a fifth name, even an empty one.
    ASSERT_EQ(count.size(), text.size());
    for (const auto& [value, name] : text) {
        SCOPED_TRACE(name);
        EXPECT_EQ(count[name], reference.count.at(value));
        EXPECT_NEAR(area[name], reference.area.at(value), 1e-6);
        EXPECT_EQ(codes[name].size(), 1u) << "one code per text";
    }
}

TEST_P(FeatureVerbs, TheStatementRouteOnlyForAPathTheStatementCarries) {
    std::vector<FeatureRow> rows;
    std::mt19937 random(9);
    for (int i = 0; i < 10; ++i) {
        // The three draws happen in the order written, so the shapes are the same on each run.
        // Sizes run from 20 to 79 units and the corners lie off the cell grid, so cells are cut at
        // varied angles.
        const double x = kX0 + double(random() % 500), y = kY0 + double(random() % 400), r = 20 + double(random() % 60);
        char wkt[256];
        std::snprintf(wkt, sizeof wkt, "POLYGON((%.3f %.3f,%.3f %.3f,%.3f %.3f,%.3f %.3f,%.3f %.3f))", x, y, x + r,
                      y + 0.2 * r, x + 0.6 * r, y + r, x - 0.3 * r, y + 0.7 * r, x, y);
        rows.push_back({wkt, {std::to_string(i + 1)}});
    }
    struct Case {
        std::string folder;
        const char* route;
    };
    // The rows are the same in the three cases and just the folder name differs, so a change of
    // route can come from nothing but the path. Commas, spaces, parentheses or an apostrophe send
    // the run to the shape fill.
    for (const Case& c : {Case{"plain", "route: statement"}, Case{"a,b (c)", "route: shape fill"},
                          Case{"it's", "route: shape fill"}}) {
        SCOPED_TRACE(c.folder);
        const std::string dir = Path(c.folder);
        std::filesystem::create_directories(dir);
        ASSERT_TRUE(dalk::test::WriteFeatureFile(dir + "/f.shp", wkbPolygon, {{"CODE", OFTInteger}}, rows, 32633));
        HostRun run = RunHost({GetParam(), "rasterize", dir + "/f.shp", "CODE", "--cell", "7", "-o", dir + "/r.tif"});
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        // Looks at the printed route because the cells cannot show it: they must equal GDAL's on
        // either route.
        EXPECT_NE(run.out.find(c.route), std::string::npos) << run.out;
        const dalk::test::GridCells cells = dalk::test::ReadGridCells(dir + "/r.tif");
        ASSERT_TRUE(cells.opened);
        // The reference is burned on the grid read back from the host's output, so cells can be
        // compared by index.
        const std::vector<double> reference = dalk::test::GdalRasterizeLike(dir + "/f.shp", "CODE", "", cells);
        ASSERT_EQ(reference.size(), cells.values.size());
        // NaN stands for NoData on both sides. NaN is unequal to itself, so those cells are
        // compared by isnan and the others exactly.
        for (size_t i = 0; i < reference.size(); ++i)
            ASSERT_TRUE(std::isnan(reference[i]) ? std::isnan(cells.values[i]) : reference[i] == cells.values[i]) << i;
    }
}

// A text field burns codes whose labels are in OUT.vat.dbf; the band's output is re-encoded at
// commit, and its table must come along.
TEST_P(FeatureVerbs, ATextFieldKeepsItsLabelsAndCountsInTheOutputsValueTable) {
    // Five features but three distinct texts, so features 0 and 2 must share a code, as must 1 and
    // 4.
    const std::vector<std::string> names = {"pine", "oak", "pine", "elm", "oak"};
    std::vector<FeatureRow> rows;
    for (size_t i = 0; i < names.size(); ++i) {
        // Overlapping squares: the later feature wins the shared cells.
        const double x = kX0 + 60.0 * double(i), y = kY0 + 15.0 * double(i % 2);
        // The squares are 95 wide and start 60 apart, so neighbours overlap by 35 units: feature 0
        // covers offsets 0..95 and feature 1 covers 60..155.
        char wkt[256];
        std::snprintf(wkt, sizeof wkt, "POLYGON((%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f,%.1f %.1f))", x, y, x + 95,
                      y, x + 95, y + 85, x, y + 85, x, y);
        // ORD holds the feature's index, which lets a second burn tell which feature won a cell.
        rows.push_back({wkt, {names[i], std::to_string(i)}});
    }
    ASSERT_TRUE(dalk::test::WriteFeatureFile(Path("t.shp"), wkbPolygon, {{"NAME", OFTString}, {"ORD", OFTInteger}},
                                             rows, 32633));
    HostRun run = RunHost({GetParam(), "rasterize", Path("t.shp"), "NAME", "--cell", "10", "-o", Path("t.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const dalk::test::GridCells cells = dalk::test::ReadGridCells(Path("t.tif"));
    ASSERT_TRUE(cells.opened);
    // Which feature each cell took, by GDAL's rasteriser on the same grid.
    const std::vector<double> order = dalk::test::GdalRasterizeLike(Path("t.shp"), "ORD", "", cells);
    ASSERT_EQ(order.size(), cells.values.size());
    std::map<std::string, std::string> label;
    std::map<std::string, int> count;
    ASSERT_TRUE(std::filesystem::exists(Path("t.tif.vat.dbf")));
    // Rows come as name and value pairs; the map makes the lookup independent of the field order.
    for (const auto& row : dalk::test::ReadTableRows(Path("t.tif.vat.dbf"))) {
        std::map<std::string, std::string> fields(row.begin(), row.end());
        label[fields["VALUE"]] = fields["NAME"];
        count[fields["VALUE"]] = std::stoi(fields["COUNT"]);
    }
    EXPECT_EQ(label.size(), 3u);
    std::map<std::string, int> counted;
    for (size_t i = 0; i < order.size(); ++i) {
        // Both rasters must agree on which cells are empty. The NaN cells are then skipped,
        // because NaN cannot be turned into an index.
        ASSERT_EQ(std::isnan(order[i]), std::isnan(cells.values[i])) << i;
        if (std::isnan(order[i])) continue;
        const std::string code = std::to_string(int(cells.values[i]));
        ASSERT_TRUE(label.count(code)) << code;
        // Follows the cell by two paths: its code through the table to a label, and its winning
        // feature through ORD to a name. A cell won by feature 2 must be labelled "pine".
        EXPECT_EQ(label[code], names.at(size_t(order[i]))) << i;
        ++counted[code];
    }
    // Compares the tallied cells with the table's COUNT. A table row whose code no cell holds
    // fails too, since the tally has no entry for it.
    EXPECT_EQ(counted, count);
}

// Both verb families run the tests above; the stream test below is a plain TEST because it runs
// the band alone.
INSTANTIATE_TEST_SUITE_P(Twins, FeatureVerbs, ::testing::Values("grid", "band"));

TEST(BandStreams, EveryVertexIsAStreamCellCentreAndTheVertexCellsAreTheStreamCells) {
    // Two branches meeting a trunk that flows south (D8: 2 south-east, 4 south, 8 south-west).
    const std::string folder = dalk::test::TempFolder();
    constexpr int n = 24;
    // Direction 4 is the default, so cells off the streams have a direction as well; the branches
    // replace it with 2 and 8.
    std::vector<double> streams(n * n, 0.0), directions(n * n, 4.0);
    auto set = [&](int r, int c, double d) {
        streams[size_t(r) * n + c] = 1;
        directions[size_t(r) * n + c] = d;
    };
    // The left branch runs (0,0) to (10,10) and the right one (0,22) to (10,12). Their last cells
    // both flow into (11,11), the top of the trunk, which gives 11 + 11 + 13 = 35 stream cells.
    for (int i = 0; i < 11; ++i) set(i, i, 2), set(i, 22 - i, 8);
    for (int r = 11; r < n; ++r) set(r, 11, 4);
    WriteIntRaster(folder + "/s.tif", streams, n, n, kCell);
    std::vector<double> allDirections = directions;
    dalk::test::MakeGeoTiff(folder + "/d.tif", PT_LONG, n, n, allDirections, {},
                            dalk::test::RasterOptions().Origin(kX0, kY0 + n * kCell).Cell(kCell));
    HostRun run = RunHost({"band", "streams", folder + "/s.tif", folder + "/d.tif", "-o", folder + "/st.shp"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::set<std::pair<int, int>> vertexCells, streamCells;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            if (streams[size_t(r) * n + c] != 0) streamCells.insert({r, c});
    for (const auto& feature : dalk::test::ReadVertices(folder + "/st.shp"))
        for (const auto& v : feature) {
            // Turns a coordinate into a cell index that is whole just at a cell centre: x = 500115
            // gives 11.5 - 0.5 = 11. Rows count down from the top edge, so y = 4000125 under a top
            // of 4000240 gives 11 too.
            const double column = (v.x - kX0) / kCell - 0.5, row = (kY0 + n * kCell - v.y) / kCell - 0.5;
            // Exact comparison works because centres lie at whole coordinates ending in 5, and
            // dividing such an offset by 10 gives a half that a double holds exactly.
            ASSERT_EQ(column, std::round(column)) << v.x;
            ASSERT_EQ(row, std::round(row)) << v.y;
            vertexCells.insert({int(row), int(column)});
        }
    // Sets, so a junction cell shared by several lines counts once. Equality also requires a
    // vertex in the middle cells: a branch reduced to its two end points would fail.
    EXPECT_EQ(vertexCells, streamCells);
}

}  // namespace
