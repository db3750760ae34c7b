// The engine's feature functions through GridEval on files made here, each against GDAL run
// directly as the reference (rasteriser, polygonizer, contour generator) or a count and a
// formula over the same cells; bad feature inputs fail with their legacy keyword and leave
// no output.
#include "tests/legacy/engine_fixture.h"

#include "platform/legacy/velkor/features/feature_sink.h"
#include "platform/legacy/velkor/features/writer_callbacks.h"

#include <gdal_alg.h>
#include <ogr_api.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <locale>
#include <map>
#include <set>
#include <sstream>

namespace {

using namespace dalk::enginetest;
namespace fs = std::filesystem;

struct Shape {
    std::string wkt;
    int code;
    double height;
    std::string label;
};

// A shapefile of the geometries with fields CODE (integer), H (real) and NAME (text).
void WriteShapefile(const std::string& path, OGRwkbGeometryType type, const std::vector<Shape>& shapes) {
    GDALAllRegister();
    GDALDriverH driver = nullptr;
    for (int index = 0; index < GDALGetDriverCount() && !driver; ++index) {
        const char* extension = GDALGetMetadataItem(GDALGetDriver(index), GDAL_DMD_EXTENSION, nullptr);
        if (extension && std::string(extension) == "shp") driver = GDALGetDriver(index);
    }
    ASSERT_NE(driver, nullptr);
    GDALDatasetH dataset = GDALCreate(driver, path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
    ASSERT_NE(dataset, nullptr);
    OGRLayerH layer = GDALDatasetCreateLayer(dataset, fs::path(path).stem().c_str(), nullptr, type, nullptr);
    for (auto [name, fieldType] : {std::pair{"CODE", OFTInteger}, {"H", OFTReal}, {"NAME", OFTString}}) {
        OGRFieldDefnH field = OGR_Fld_Create(name, fieldType);
        OGR_L_CreateField(layer, field, TRUE);
        OGR_Fld_Destroy(field);
    }
    for (const Shape& shape : shapes) {
        OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(layer));
        OGRGeometryH geometry = nullptr;
        char* text = const_cast<char*>(shape.wkt.c_str());
        ASSERT_EQ(OGR_G_CreateFromWkt(&text, nullptr, &geometry), OGRERR_NONE) << shape.wkt;
        OGR_F_SetGeometryDirectly(feature, geometry);
        OGR_F_SetFieldInteger(feature, 0, shape.code);
        OGR_F_SetFieldDouble(feature, 1, shape.height);
        OGR_F_SetFieldString(feature, 2, shape.label.c_str());
        ASSERT_EQ(OGR_L_CreateFeature(layer, feature), OGRERR_NONE);
        OGR_F_Destroy(feature);
    }
    GDALClose(dataset);
}

struct Feature {
    std::vector<double> fields;
    OGRGeometryH geometry = nullptr;
};

// Every feature of a file: its numeric fields and a clone of its geometry.
class Features {
public:
    explicit Features(const std::string& path) {
        GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
        EXPECT_NE(dataset, nullptr) << path;
        if (!dataset) return;
        OGRLayerH layer = GDALDatasetGetLayer(dataset, 0);
        OGRFeatureDefnH definition = OGR_L_GetLayerDefn(layer);
        for (int index = 0; index < OGR_FD_GetFieldCount(definition); ++index)
            names.push_back(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(definition, index)));
        while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
            Feature item;
            for (int index = 0; index < OGR_FD_GetFieldCount(definition); ++index)
                item.fields.push_back(OGR_F_GetFieldAsDouble(feature, index));
            item.geometry = OGR_G_Clone(OGR_F_GetGeometryRef(feature));
            items.push_back(item);
            OGR_F_Destroy(feature);
        }
        GDALClose(dataset);
    }
    ~Features() {
        for (Feature& item : items) OGR_G_DestroyGeometry(item.geometry);
    }
    std::vector<std::string> names;
    std::vector<Feature> items;
};

// An in-memory layer for GDAL's generators to write the reference into.
struct ReferenceLayer {
    ReferenceLayer(OGRwkbGeometryType type, const std::vector<std::pair<const char*, OGRFieldType>>& fields) {
        dataset = GDALCreate(GDALGetDriverByName("Memory"), "", 0, 0, 0, GDT_Unknown, nullptr);
        layer = GDALDatasetCreateLayer(dataset, "ref", nullptr, type, nullptr);
        for (const auto& [name, fieldType] : fields) {
            OGRFieldDefnH field = OGR_Fld_Create(name, fieldType);
            OGR_L_CreateField(layer, field, TRUE);
            OGR_Fld_Destroy(field);
        }
    }
    ~ReferenceLayer() { GDALClose(dataset); }
    ReferenceLayer(const ReferenceLayer&) = delete;
    ReferenceLayer& operator=(const ReferenceLayer&) = delete;
    GDALDatasetH dataset = nullptr;
    OGRLayerH layer = nullptr;
};

std::vector<std::string> FilesIn(const std::string& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

class FeatureFunctionsTest : public EngineTest {
protected:
    std::string Messages() const { return ::testing::PrintToString(HookLog::Messages()); }
    void WriteParcels() {
        WriteShapefile(Path("parcels.shp"), wkbPolygon,
                       {{"POLYGON ((0.5 0.5, 7.2 0.5, 7.2 5.3, 0.5 5.3, 0.5 0.5))", 3, 1.25, "a"},
                        {"POLYGON ((3 2, 9.7 2, 9.7 9.1, 3 9.1, 3 2))", 7, -4.5, "b"},
                        {"POLYGON ((1 6, 2.6 9.4, 0.4 9.2, 1 6))", 11, 8.0, "c"}});
    }
};

// SHAPEGRID burns at cell centres what GDAL's rasteriser burns on the same grid; the grid
// covers the features' extent at the given cell, and the field's type gives the cell kind.
TEST_F(FeatureFunctionsTest, ShapeGridMatchesGdalRasterizer) {
    WriteParcels();
    for (const auto& [field, type] : {std::pair{"CODE", GDT_Int32}, {"H", GDT_Float32}}) {
        const std::string out = Path(std::string("burnt_") + field + ".tif");
        ASSERT_EQ(Run(out + " = SHAPEGRID(" + Path("parcels.shp") + ", " + field + ", 2)"), 0) << Messages();
        const Cells cells = ReadGridFile(out);
        EXPECT_EQ(cells.type, type);
        EXPECT_DOUBLE_EQ(cells.transform[0], 0.4);
        EXPECT_DOUBLE_EQ(cells.transform[3], 9.4);
        EXPECT_EQ(cells.columns, 5);   // ceil((9.7 - 0.4) / 2)
        EXPECT_EQ(cells.rows, 5);      // ceil((9.4 - 0.5) / 2)

        GDALDatasetH reference = GDALCreate(GDALGetDriverByName("MEM"), "", cells.columns, cells.rows, 1, GDT_Float64, nullptr);
        GDALSetGeoTransform(reference, const_cast<double*>(cells.transform));
        GDALFillRaster(GDALGetRasterBand(reference, 1), -9999, 0);
        GDALDatasetH source = GDALOpenEx(Path("parcels.shp").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
        OGRLayerH layer = GDALDatasetGetLayer(source, 0);
        int band = 1;
        char* options[] = {const_cast<char*>((std::string("ATTRIBUTE=") + field).c_str()), nullptr};
        std::string attribute = std::string("ATTRIBUTE=") + field;
        options[0] = attribute.data();
        ASSERT_EQ(GDALRasterizeLayers(reference, 1, &band, 1, &layer, nullptr, nullptr, nullptr, options, nullptr, nullptr), CE_None);
        std::vector<double> expected(cells.values.size());
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(reference, 1), GF_Read, 0, 0, cells.columns, cells.rows, expected.data(),
                               cells.columns, cells.rows, GDT_Float64, 0, 0), CE_None);
        GDALClose(source);
        GDALClose(reference);
        int burnt = 0;
        for (size_t cell = 0; cell < expected.size(); ++cell) {
            EXPECT_EQ(cells.valid[cell] != 0, expected[cell] != -9999) << field << " cell " << cell;
            if (cells.valid[cell]) {
                EXPECT_DOUBLE_EQ(cells.values[cell], static_cast<double>(static_cast<float>(expected[cell])));
                ++burnt;
            }
        }
        EXPECT_GT(burnt, 10);
    }
}

// Bad feature inputs: the legacy keyword with the stray word, -1, and no output left.
TEST_F(FeatureFunctionsTest, BadFeatureInputsFailWithoutOutput) {
    WriteParcels();
    WriteShapefile(Path("wells.shp"), wkbPoint, {{"POINT (1 1)", 1, 2.0, "w"}});
    WriteShapefile(Path("none.shp"), wkbPolygon, {});
    WriteShapefile(Path("bowtie.shp"), wkbPolygon, {{"POLYGON ((0 0, 4 4, 4 0, 0 4, 0 0))", 1, 1, "x"}});
    WriteGrid(Path("dem.tif"), MakeGrid(3, 3, true, [](int32_t c, int32_t r) { return c + r; }));
    const struct {
        std::string statement, keyword;
    } cases[] = {
        {"SHAPEGRID(" + Path("parcels.shp") + ", NOPE, 2)", "22 not item"},
        {"SHAPEGRID(" + Path("parcels.shp") + ", NAME, 2)", "22 item type"},
        {"SHAPEGRID(" + Path("wells.shp") + ", CODE, 2)", "22 unsupport shape type"},
        {"SHAPEGRID(" + Path("missing.shp") + ", CODE, 2)", "22 file not exist"},
        {"SHAPEGRID(" + Path("none.shp") + ", CODE, 2)", "22 select no feature"},
        {"SHAPEGRID(" + Path("bowtie.shp") + ", CODE, 1)", "22 shape error"},
        // The subject of "integer grid only": the grid, or the function for an expression.
        {"GRIDSHAPE(" + Path("dem.tif") + ", NOWEED)", "18 " + Path("dem.tif")},
        {"GRIDSHAPE(" + Path("dem.tif") + " * 2, NOWEED)", "18 GRIDSHAPE"},
        // A cell that makes more cells than a window may hold, refused before any cast.
        {"SHAPEGRID(" + Path("parcels.shp") + ", CODE, 1e-9)", "25 Unable to set analysis window"},
        {"SAMPLE(" + Path("parcels.shp") + ", " + Path("dem.tif") + ")", "22 unsupport shape type"},
        {"SAMPLE(" + Path("none.shp") + ", " + Path("dem.tif") + ")", "22 unsupport shape type"},
    };
    const std::vector<std::string> before = FilesIn(folder);
    for (const auto& test : cases) {
        HookLog::Lines().clear();
        EXPECT_EQ(Run(Path("out.tif") + " = " + test.statement), -1) << test.statement;
        const auto messages = HookLog::Messages();
        EXPECT_NE(std::find(messages.begin(), messages.end(), test.keyword), messages.end()) << test.statement << Messages();
        EXPECT_EQ(FilesIn(folder), before) << test.statement;
    }
}

// Hundreds of overlapping squares: the check runs on several threads and still names the
// first bad polygon in the layer's order; SHAPE burns each feature's id, the last square
// over a cell centre winning as in the layer's order.
TEST_F(FeatureFunctionsTest, ShapeGridChecksManyPolygonsInOrderAndBurnsIds) {
    constexpr int kSide = 20;   // squares 1.5 wide at a pitch of 1: every centre lies off the edges
    auto squares = [](std::set<int> bowties) {
        std::vector<Shape> shapes;
        for (int index = 0; index < kSide * kSide; ++index) {
            const int x = index % kSide, y = index / kSide;
            std::ostringstream wkt;
            if (bowties.count(index))
                wkt << "POLYGON ((" << x << " " << y << ", " << x + 1.5 << " " << y + 1.5 << ", " << x + 1.5 << " " << y
                    << ", " << x << " " << y + 1.5 << ", " << x << " " << y << "))";
            else
                wkt << "POLYGON ((" << x << " " << y << ", " << x + 1.5 << " " << y << ", " << x + 1.5 << " " << y + 1.5
                    << ", " << x << " " << y + 1.5 << ", " << x << " " << y << "))";
            shapes.push_back({wkt.str(), index, 0, ""});
        }
        return shapes;
    };
    WriteShapefile(Path("squares.shp"), wkbPolygon, squares({}));
    // The finer cell gives more than one output block of rows: the rows are served by
    // several worker trees sharing the one burn.
    for (const double cell : {0.5, 0.0625}) {
        const std::string out = Path("ids.tif");
        ASSERT_EQ(Run(out + " = SHAPEGRID(" + Path("squares.shp") + ", SHAPE, " + std::to_string(cell) + ")"), 0) << Messages();
        const Cells cells = ReadGridFile(out);
        ASSERT_EQ(cells.columns, static_cast<int32_t>(20.5 / cell));
        ASSERT_EQ(cells.rows, cells.columns);
        for (int32_t row = 0; row < cells.rows; ++row)
            for (int32_t column = 0; column < cells.columns; ++column) {
                const double x = (column + 0.5) * cell, y = cells.transform[3] - (row + 0.5) * cell;
                int last = -1;   // the squares over a centre start one or two units left of and below it
                for (int left = static_cast<int>(x) - 1; left <= static_cast<int>(x); ++left)
                    for (int bottom = static_cast<int>(y) - 1; bottom <= static_cast<int>(y); ++bottom)
                        if (left >= 0 && bottom >= 0 && left < kSide && bottom < kSide && x < left + 1.5 && y < bottom + 1.5)
                            last = std::max(last, bottom * kSide + left);
                const size_t index = static_cast<size_t>(row) * static_cast<size_t>(cells.columns) + static_cast<size_t>(column);
                ASSERT_EQ(cells.valid[index] != 0, last >= 0) << cell << ": " << column << " " << row;
                if (last >= 0) {
                    ASSERT_EQ(cells.values[index], last) << cell << ": " << column << " " << row;
                }
            }
        ASSERT_TRUE(fs::remove(out));
        fs::remove(out + ".aux.xml");
    }

    WriteShapefile(Path("bad.shp"), wkbPolygon, squares({251, 37, 390}));
    const auto before = FilesIn(folder);
    HookLog::Lines().clear();
    EXPECT_EQ(Run(Path("out.tif") + " = SHAPEGRID(" + Path("bad.shp") + ", CODE, 0.5)"), -1);
    const auto messages = HookLog::Messages();
    EXPECT_EQ(messages, (std::vector<std::string>{"18 " + Path("bad.shp") + " #37", "22 shape error"}));
    EXPECT_EQ(FilesIn(folder), before);
}

// Rings along the axes that plainly do not touch themselves skip GEOS; every other polygon
// is GEOS's to judge: SHAPEGRID fails with "shape error" exactly where GEOS finds it invalid.
TEST_F(FeatureFunctionsTest, ShapeGridJudgesPolygonsAsGeosDoes) {
    const char* const rings[] = {
        "POLYGON ((0 0, 3 0, 3 1, 5 1, 5 4, 1 4, 1 2, 0 2, 0 0))",       // a staircase
        "POLYGON ((0 0, 2 0, 2 2, 4 2, 4 4, 2 4, 2 2, 0 2, 0 0))",       // two squares meeting at a corner
        "POLYGON ((0 0, 3 0, 3 3, 1 3, 1 -1, 0 -1, 0 0))",               // an edge crossing another
        "POLYGON ((0 0, 4 0, 4 2, 3 2, 3 0, 1 0, 1 1, 0 1, 0 0))",       // edges along one another
        "POLYGON ((0 0, 4 0, 4 3, 2 3, 2 0.5, 1 0.5, 1 3, 0 3, 0 0))",   // a U, its arms apart
        "POLYGON ((0 0, 6 0, 6 6, 0 6, 0 0), (2 2, 4 2, 4 4, 2 4, 2 2))",  // a hole
        "POLYGON ((0 0, 2 0, 4 0, 4 4, 0 4, 0 0))",                      // a vertex mid-edge
        "POLYGON ((0 0, 4 0, 2 3, 0 0))",                                // not along the axes
    };
    for (const char* wkt : rings) {
        WriteShapefile(Path("one.shp"), wkbPolygon, {{wkt, 5, 0, ""}});
        OGRGeometryH geometry = nullptr;
        char* text = const_cast<char*>(wkt);
        ASSERT_EQ(OGR_G_CreateFromWkt(&text, nullptr, &geometry), OGRERR_NONE);
        const bool valid = OGR_G_IsValid(geometry);
        OGR_G_DestroyGeometry(geometry);
        HookLog::Lines().clear();
        EXPECT_EQ(Run(Path("out.tif") + " = SHAPEGRID(" + Path("one.shp") + ", CODE, 0.5)"), valid ? 0 : -1) << wkt;
        const auto messages = HookLog::Messages();
        EXPECT_EQ(std::find(messages.begin(), messages.end(), "22 shape error") != messages.end(), !valid) << wkt;
        fs::remove(Path("out.tif"));
        fs::remove(Path("out.tif.aux.xml"));
        ASSERT_TRUE(dalk::features::RemoveShapefile(Path("one.shp")));
    }
}

// GRIDPOINTSHAPE writes one point at each data cell's centre with its value, numbered in
// row order; GRIDSHAPE's regions are GDAL's polygonizer's on the same cells.
TEST_F(FeatureFunctionsTest, GridToPointsAndPolygons) {
    Grid zones = MakeGrid(7, 6, false, [](int32_t c, int32_t r) { return (c / 3) + 2 * (r / 2) + (c == r ? 5 : 0); },
                          [](int32_t c, int32_t r) { return c == 6 && r < 3; });
    zones.left = 100;
    zones.top = 260;
    zones.cell = 10;
    WriteGrid(Path("zones.tif"), zones);

    ASSERT_EQ(Run(Path("pts.shp") + " = GRIDPOINTSHAPE(" + Path("zones.tif") + ")"), 0) << Messages();
    Features points(Path("pts.shp"));
    ASSERT_EQ(points.names, (std::vector<std::string>{"POINTID", "GRID_CODE"}));
    size_t next = 0;
    for (int32_t row = 0; row < zones.rows; ++row)
        for (int32_t column = 0; column < zones.columns; ++column) {
            const size_t index = static_cast<size_t>(row * zones.columns + column);
            if (!zones.Valid(index)) continue;
            ASSERT_LT(next, points.items.size());
            const Feature& point = points.items[next++];
            EXPECT_EQ(point.fields[0], static_cast<double>(next));
            EXPECT_EQ(point.fields[1], zones.values[index]);
            EXPECT_DOUBLE_EQ(OGR_G_GetX(point.geometry, 0), 100 + 10 * (column + 0.5));
            EXPECT_DOUBLE_EQ(OGR_G_GetY(point.geometry, 0), 260 - 10 * (row + 0.5));
        }
    EXPECT_EQ(next, points.items.size());

    ASSERT_EQ(Run(Path("regions.shp") + " = GRIDSHAPE(" + Path("zones.tif") + ", NOWEED)"), 0) << Messages();
    Features regions(Path("regions.shp"));
    ASSERT_EQ(regions.names, (std::vector<std::string>{"ID", "GRIDCODE"}));
    // The reference: GDAL's polygonizer on the file itself.
    GDALDatasetH raster = GDALOpen(Path("zones.tif").c_str(), GA_ReadOnly);
    ReferenceLayer reference(wkbPolygon, {{"V", OFTInteger}});
    OGRLayerH layer = reference.layer;
    GDALRasterBandH band = GDALGetRasterBand(raster, 1);
    ASSERT_EQ(GDALPolygonize(band, GDALGetMaskBand(band), layer, 0, nullptr, nullptr, nullptr), CE_None);
    std::multimap<double, double> expected, actual;   // code -> area
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        expected.emplace(OGR_F_GetFieldAsDouble(feature, 0), OGR_G_Area(OGR_F_GetGeometryRef(feature)));
        OGR_F_Destroy(feature);
    }
    GDALClose(raster);
    for (size_t index = 0; index < regions.items.size(); ++index) {
        EXPECT_EQ(regions.items[index].fields[0], static_cast<double>(index + 1));
        actual.emplace(regions.items[index].fields[1], OGR_G_Area(regions.items[index].geometry));
    }
    EXPECT_EQ(actual, expected);

    // WEED keeps every region and its code; the areas stay within half a cell per vertex.
    ASSERT_EQ(Run(Path("weeded.shp") + " = GRIDSHAPE(" + Path("zones.tif") + ", WEED)"), 0) << Messages();
    Features weeded(Path("weeded.shp"));
    ASSERT_EQ(weeded.items.size(), regions.items.size());
    for (size_t index = 0; index < weeded.items.size(); ++index) {
        EXPECT_EQ(weeded.items[index].fields[1], regions.items[index].fields[1]);
        EXPECT_LE(OGR_G_GetPointCount(OGR_G_GetGeometryRef(weeded.items[index].geometry, 0)),
                  OGR_G_GetPointCount(OGR_G_GetGeometryRef(regions.items[index].geometry, 0)));
    }

    // A float grid is refused; the older output stays as it was.
    Grid heights = MakeGrid(3, 3, true, [](int32_t c, int32_t r) { return c + r * 0.5; });
    WriteGrid(Path("heights.tif"), heights);
    const auto before = FilesIn(folder);
    HookLog::Lines().clear();
    EXPECT_EQ(Run(Path("regions.shp") + " = GRIDSHAPE(" + Path("heights.tif") + ", NOWEED)"), -1);
    EXPECT_EQ(HookLog::Messages().back(), "22 integer grid only") << Messages();
    EXPECT_EQ(FilesIn(folder), before);
    EXPECT_EQ(Features(Path("regions.shp")).items.size(), regions.items.size());
}

// CONTOUR's lines are GDAL's contour generator's at the same levels: per level the same
// count and length; with the writer callbacks installed the lines go to them instead.
struct CallbackLog {
    static std::vector<std::string>& Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static int32_t Open(const char* name) { Lines().push_back(std::string("open ") + name); return 0; }
    static int32_t Point(int32_t id, double value, int32_t count, double*) {
        Lines().push_back("line " + std::to_string(id) + " " + std::to_string(value) + " " + std::to_string(count));
        return 0;
    }
    static void Close() { Lines().push_back("close"); }
};

TEST_F(FeatureFunctionsTest, ContourMatchesGdalContourGenerator) {
    Grid dem = MakeGrid(12, 10, true, [](int32_t c, int32_t r) { return 3.0 * c + 2.0 * r + std::sin(c * r * 0.3) * 4; },
                        [](int32_t c, int32_t r) { return c == 5 && r == 4; });
    WriteGrid(Path("dem.tif"), dem);
    ASSERT_EQ(Run(Path("c.shp") + " = CONTOUR(" + Path("dem.tif") + ", 5, 2)"), 0) << Messages();
    Features lines(Path("c.shp"));
    ASSERT_EQ(lines.names, (std::vector<std::string>{"ID", "CONTOUR"}));

    GDALDatasetH raster = GDALOpen(Path("dem.tif").c_str(), GA_ReadOnly);
    ReferenceLayer reference(wkbLineString, {{"ID", OFTInteger}, {"ELEV", OFTReal}});
    OGRLayerH layer = reference.layer;
    char interval[] = "LEVEL_INTERVAL=5", base[] = "LEVEL_BASE=2", id[] = "ID_FIELD=0", elev[] = "ELEV_FIELD=1";
    std::string noData = "NODATA=" + std::to_string(-FLT_MAX);
    char* options[] = {interval, base, id, elev, noData.data(), nullptr};
    ASSERT_EQ(GDALContourGenerateEx(GDALGetRasterBand(raster, 1), layer, options, nullptr, nullptr), CE_None);
    std::map<double, std::pair<int, double>> expected, actual;
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        auto& entry = expected[OGR_F_GetFieldAsDouble(feature, 1)];
        ++entry.first;
        entry.second += OGR_G_Length(OGR_F_GetGeometryRef(feature));
        OGR_F_Destroy(feature);
    }
    const size_t referenceCount = static_cast<size_t>(OGR_L_GetFeatureCount(layer, TRUE));
    GDALClose(raster);
    for (const Feature& line : lines.items) {
        auto& entry = actual[line.fields[1]];
        ++entry.first;
        entry.second += OGR_G_Length(line.geometry);
    }
    ASSERT_EQ(actual.size(), expected.size());
    for (const auto& [level, entry] : expected) {
        EXPECT_EQ(actual[level].first, entry.first) << level;
        EXPECT_NEAR(actual[level].second, entry.second, 1e-9) << level;
    }

    CallbackLog::Lines().clear();
    Set_SHAPEW_Contour_Callbacks(&CallbackLog::Open, &CallbackLog::Point, &CallbackLog::Close);
    const int32_t result = Run("__10001 = CONTOUR(" + Path("dem.tif") + ", 5, 2)");
    Set_SHAPEW_Contour_Callbacks(nullptr, nullptr, nullptr);
    ASSERT_EQ(result, 0) << Messages();
    ASSERT_EQ(CallbackLog::Lines().size(), referenceCount + 2);
    EXPECT_EQ(CallbackLog::Lines().front(), "open __10001");
    EXPECT_EQ(CallbackLog::Lines().back(), "close");
    EXPECT_FALSE(fs::exists("__10001"));
}

// CONTOUR's lines are those of GDAL's generator on the values in doubles, vertex for vertex,
// whether the values are floats (a file) or not (a z factor, a sum), also when they stop
// being floats only past the first strip of rows, and under a mask.
TEST_F(FeatureFunctionsTest, ContourLinesAreThoseOfTheValuesInDoubles) {
    constexpr int32_t kColumns = 15, kRows = 150, kBumpRow = 100;
    auto height = [](int32_t c, int32_t r) { return 3.0 * c + 0.5 * r + std::sin(c * r * 0.05) * 4; };
    WriteGrid(Path("dem.tif"), MakeGrid(kColumns, kRows, true, height));
    WriteGrid(Path("bump.tif"), MakeGrid(kColumns, kRows, true, [](int32_t, int32_t r) { return r < kBumpRow ? 0.0 : 0.1; }));
    auto masked = [](int32_t c, int32_t r) { return (c + 2 * r) % 7 == 0; };
    WriteGrid(Path("mask.tif"), MakeGrid(kColumns, kRows, false, [](int32_t, int32_t) { return 1; }, masked));
    const struct {
        std::string arguments;
        double interval, base, z;
        bool bump, mask;
    } cases[] = {
        {Path("dem.tif") + ", 5", 5, 0, 1, false, false},
        {Path("dem.tif") + ", 5, 1, 0.3048", 5, 1, 0.3048, false, false},
        {Path("dem.tif") + " + " + Path("bump.tif") + ", 4", 4, 0, 1, true, false},
        {Path("dem.tif") + ", 5", 5, 0, 1, false, true},
    };
    for (const auto& test : cases) {
        dalk::eval::CurrentSettings().mask = test.mask ? Path("mask.tif") : "";
        ASSERT_EQ(Run(Path("c.shp") + " = CONTOUR(" + test.arguments + ")"), 0) << test.arguments << Messages();
        Features lines(Path("c.shp"));

        // The reference: the cells as the engine reads them (floats), in doubles.
        GDALDatasetH grid = GDALCreate(GDALGetDriverByName("MEM"), "", kColumns, kRows, 1, GDT_Float64, nullptr);
        double transform[6] = {0, 1, 0, kRows, 0, -1};
        GDALSetGeoTransform(grid, transform);
        std::vector<double> values;
        for (int32_t r = 0; r < kRows; ++r)
            for (int32_t c = 0; c < kColumns; ++c) {
                double value = static_cast<float>(height(c, r));
                if (test.bump && r >= kBumpRow) value += static_cast<float>(0.1);
                values.push_back(test.mask && masked(c, r) ? -FLT_MAX : value * test.z);
            }
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(grid, 1), GF_Write, 0, 0, kColumns, kRows, values.data(), kColumns, kRows,
                               GDT_Float64, 0, 0), CE_None);
        ReferenceLayer reference(wkbLineString, {{"ID", OFTInteger}, {"ELEV", OFTReal}});
        std::ostringstream interval, base, noData;
        interval.imbue(std::locale::classic());
        base.imbue(std::locale::classic());
        noData.imbue(std::locale::classic());
        interval << "LEVEL_INTERVAL=" << test.interval;
        base << "LEVEL_BASE=" << test.base;
        noData << std::setprecision(17) << "NODATA=" << -FLT_MAX;
        std::string texts[] = {interval.str(), base.str(), noData.str(), "ID_FIELD=0", "ELEV_FIELD=1"};
        char* options[] = {texts[0].data(), texts[1].data(), texts[2].data(), texts[3].data(), texts[4].data(), nullptr};
        ASSERT_EQ(GDALContourGenerateEx(GDALGetRasterBand(grid, 1), reference.layer, options, nullptr, nullptr), CE_None);
        GDALClose(grid);

        ASSERT_EQ(static_cast<int64_t>(lines.items.size()), OGR_L_GetFeatureCount(reference.layer, TRUE)) << test.arguments;
        OGR_L_ResetReading(reference.layer);
        for (size_t index = 0; index < lines.items.size(); ++index) {
            OGRFeatureH feature = OGR_L_GetNextFeature(reference.layer);
            ASSERT_NE(feature, nullptr);
            const OGRGeometryH expected = OGR_F_GetGeometryRef(feature), actual = lines.items[index].geometry;
            EXPECT_EQ(lines.items[index].fields[0], static_cast<double>(index + 1));
            EXPECT_EQ(lines.items[index].fields[1], OGR_F_GetFieldAsDouble(feature, 1)) << test.arguments;
            ASSERT_EQ(OGR_G_GetPointCount(actual), OGR_G_GetPointCount(expected)) << test.arguments << " line " << index;
            for (int point = 0; point < OGR_G_GetPointCount(actual); ++point) {
                EXPECT_EQ(OGR_G_GetX(actual, point), OGR_G_GetX(expected, point)) << test.arguments << " line " << index;
                EXPECT_EQ(OGR_G_GetY(actual, point), OGR_G_GetY(expected, point)) << test.arguments << " line " << index;
            }
            OGR_F_Destroy(feature);
        }
        ASSERT_TRUE(fs::remove(Path("c.shp")));
        ASSERT_TRUE(fs::remove(Path("c.shx")));
        ASSERT_TRUE(fs::remove(Path("c.dbf")));
    }
}

// A grid that cannot be read past its first rows fails GRIDSHAPE and CONTOUR, whose GDAL
// algorithm was already running on rows read before: the statement ends with the read's
// failure and leaves no output.
TEST_F(FeatureFunctionsTest, GridReadFailingMidwayFailsTheFeatureOutput) {
    constexpr int32_t kColumns = 16, kRows = 400;
    GDALDatasetH dataset = GDALCreate(GDALGetDriverByName("GTiff"), Path("cut.tif").c_str(), kColumns, kRows, 1, GDT_Int32,
                                      std::array<char*, 2>{const_cast<char*>("BLOCKYSIZE=16"), nullptr}.data());
    ASSERT_NE(dataset, nullptr);
    double transform[6] = {0, 1, 0, kRows, 0, -1};
    GDALSetGeoTransform(dataset, transform);
    std::vector<int32_t> cells(static_cast<size_t>(kColumns) * kRows);
    for (size_t cell = 0; cell < cells.size(); ++cell) cells[cell] = static_cast<int32_t>(cell / 100);
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(dataset, 1), GF_Write, 0, 0, kColumns, kRows, cells.data(), kColumns, kRows,
                           GDT_Int32, 0, 0), CE_None);
    GDALClose(dataset);
    // The directory and the first rows stay: the rows past the first pass cannot be read.
    fs::resize_file(Path("cut.tif"), fs::file_size(Path("cut.tif")) / 2);
    const auto before = FilesIn(folder);
    for (const std::string& statement : {"GRIDSHAPE(" + Path("cut.tif") + ", NOWEED)", "CONTOUR(" + Path("cut.tif") + ", 3)"}) {
        HookLog::Lines().clear();
        mesclrC();
        EXPECT_EQ(Run(Path("out.shp") + " = " + statement), -1) << statement;
        char pending[1024] = {};
        meslstC(pending);
        const std::string said = std::string(pending) + ::testing::PrintToString(HookLog::Messages());
        EXPECT_NE(said.find("cut.tif"), std::string::npos) << statement << ": " << said;
        EXPECT_EQ(FilesIn(folder), before) << statement;
    }
}

// SAMPLE at points writes the point's id, X, Y and each grid's value there, read on the
// grid's own cells (as a location query of that grid would, not on the analysis cell): the
// cell under the point (NEAREST) or the bilinear formula over the four centres around it. A
// point outside a grid keeps its row with NoData (an empty field) and a warning.
TEST_F(FeatureFunctionsTest, SampleNearestAndBilinear) {
    Grid dem = MakeGrid(6, 5, true, [](int32_t c, int32_t r) { return c * c * 1.5 - r * 2.0 + c * r; },
                        [](int32_t c, int32_t r) { return c == 5 && r == 0; });
    dem.left = 10;
    dem.top = 60;
    dem.cell = 10;
    WriteGrid(Path("dem.tif"), dem);
    // Coarser and shifted: the analysis cell (the larger, 25) is neither grid's alone.
    Grid rain = MakeGrid(2, 2, true, [](int32_t c, int32_t r) { return 100 + c * 7 + r * 3; });
    rain.left = 20;
    rain.top = 55;
    rain.cell = 25;
    WriteGrid(Path("rain.tif"), rain);
    const std::vector<std::pair<double, double>> points = {{23.0, 41.0}, {47.5, 28.25}, {11, 59}, {66, 55}, {200, 30}, {65, 8}};
    std::vector<Shape> shapes;
    for (const auto& [x, y] : points) {
        std::ostringstream wkt;
        wkt.precision(17);
        wkt << "POINT (" << x << " " << y << ")";
        shapes.push_back({wkt.str(), 0, 0, ""});
    }
    WriteShapefile(Path("points.shp"), wkbPoint, shapes);
    // The bilinear formula on a grid's own cells; nothing outside it or with a NoData corner.
    auto bilinearAt = [](const Grid& g, double x, double y) -> std::optional<double> {
        const double fx = (x - g.left) / g.cell, fy = (g.top - y) / g.cell;
        if (!(fx >= 0 && fy >= 0 && fx <= g.columns && fy <= g.rows)) return std::nullopt;
        const double cx = std::clamp(fx - 0.5, 0.0, g.columns - 1.0), cy = std::clamp(fy - 0.5, 0.0, g.rows - 1.0);
        const int32_t c0 = std::min(g.columns - 2, static_cast<int32_t>(cx)), r0 = std::min(g.rows - 2, static_cast<int32_t>(cy));
        const double tx = cx - c0, ty = cy - r0;
        double corner[2][2];
        for (int32_t dr = 0; dr < 2; ++dr)
            for (int32_t dc = 0; dc < 2; ++dc) {
                const size_t at = static_cast<size_t>((r0 + dr) * g.columns + c0 + dc);
                if (!g.Valid(at)) return std::nullopt;
                corner[dr][dc] = g.values[at];
            }
        return (1 - ty) * ((1 - tx) * corner[0][0] + tx * corner[0][1]) + ty * ((1 - tx) * corner[1][0] + tx * corner[1][1]);
    };

    for (const bool bilinear : {false, true}) {
        SCOPED_TRACE(bilinear ? "bilinear" : "nearest");
        HookLog::Lines().clear();
        const std::string out = Path(bilinear ? "bilinear.csv" : "nearest.csv");
        ASSERT_EQ(Run(out + " = SAMPLE(" + Path("points.shp") + ", " + Path("dem.tif") + ", " + Path("rain.tif") +
                      (bilinear ? ", BILINEAR)" : ")")),
                  0)
            << Messages();
        // Warned once, naming the first point outside a grid: (11, 59) lies beside rain.
        const std::vector<std::string> warning = {"18 11, 59 (" + Path("rain.tif") + ")", "23 SAMPLE point outside"};
        EXPECT_EQ(HookLog::Messages(), warning);
        std::ifstream file(out);
        std::string line;
        std::getline(file, line);
        EXPECT_EQ(line, "ID,X,Y," + Path("dem.tif") + "," + Path("rain.tif"));
        for (size_t index = 0; index < points.size(); ++index) {
            ASSERT_TRUE(std::getline(file, line)) << index;
            std::istringstream fields(line);
            std::string id, x, y;
            std::getline(fields, id, ',');
            std::getline(fields, x, ',');
            std::getline(fields, y, ',');
            EXPECT_EQ(id, std::to_string(index));   // the shapefile's feature ids
            EXPECT_EQ(std::stod(x), points[index].first);
            EXPECT_EQ(std::stod(y), points[index].second);
            for (const Grid* g : {&dem, &rain}) {
                std::string v;
                std::getline(fields, v, ',');
                const auto expected = bilinear ? bilinearAt(*g, points[index].first, points[index].second)
                                               : g->At(points[index].first, points[index].second);
                if (!expected) {
                    EXPECT_EQ(v, "") << line;
                } else {
                    ASSERT_FALSE(v.empty()) << line;
                    EXPECT_NEAR(std::stod(v), *expected, 1e-9) << line;
                }
            }
        }
        EXPECT_FALSE(std::getline(file, line)) << line;
    }

    // Grid locations: one row per data cell of the first grid, at the cell's centre.
    ASSERT_EQ(Run(Path("cells.csv") + " = SAMPLE((" + Path("dem.tif") + "), " + Path("dem.tif") + ")"), 0) << Messages();
    std::ifstream file(Path("cells.csv"));
    std::string line;
    std::getline(file, line);
    size_t rowsRead = 0;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        std::string x, y, v;
        std::getline(fields, x, ',');
        std::getline(fields, y, ',');
        std::getline(fields, v, ',');
        const auto expected = dem.At(std::stod(x), std::stod(y));
        ASSERT_TRUE(expected.has_value()) << line;
        EXPECT_EQ(std::stod(v), *expected) << line;
        ++rowsRead;
    }
    size_t validCells = 0;
    for (size_t index = 0; index < dem.values.size(); ++index) validCells += dem.Valid(index);
    EXPECT_EQ(rowsRead, validCells);
}

}  // namespace

namespace {

struct FailingWriter {
    static int& Closes() {
        static int closes = 0;
        return closes;
    }
    static int32_t Open(const char*) { return 0; }
    static int32_t Point(int32_t, double, int32_t, double*) { return 1; }
    static void Close() { ++Closes(); }
};

// A writer callback that refuses a line fails the statement and still closes the writer;
// Verify Error refuses an existing feature output and leaves it alone.
TEST_F(FeatureFunctionsTest, WriterFailureAndExistingOutputs) {
    Grid dem = MakeGrid(6, 6, true, [](int32_t c, int32_t r) { return c * 2.0 + r; });
    WriteGrid(Path("dem.tif"), dem);
    FailingWriter::Closes() = 0;
    Set_SHAPEW_Contour_Callbacks(&FailingWriter::Open, &FailingWriter::Point, &FailingWriter::Close);
    const int32_t result = Run("__10003 = CONTOUR(" + Path("dem.tif") + ", 2)");
    Set_SHAPEW_Contour_Callbacks(nullptr, nullptr, nullptr);
    EXPECT_EQ(result, -1);
    EXPECT_EQ(FailingWriter::Closes(), 1);

    ASSERT_EQ(Run(Path("c.shp") + " = CONTOUR(" + Path("dem.tif") + ", 2)"), 0) << Messages();
    const size_t lines = Features(Path("c.shp")).items.size();
    ASSERT_GT(lines, 0u);
    ASSERT_EQ(Run("Verify Error"), 0);
    const auto before = FilesIn(folder);
    HookLog::Lines().clear();
    EXPECT_EQ(Run(Path("c.shp") + " = CONTOUR(" + Path("dem.tif") + ", 5)"), -1);
    EXPECT_EQ(HookLog::Messages().back(), "22 output exist") << Messages();
    EXPECT_EQ(FilesIn(folder), before);
    EXPECT_EQ(Features(Path("c.shp")).items.size(), lines);
    // A feature output must be a shapefile.
    ASSERT_EQ(Run("Verify Off"), 0);
    HookLog::Lines().clear();
    EXPECT_EQ(Run(Path("c.tif") + " = CONTOUR(" + Path("dem.tif") + ", 5)"), -1);
    EXPECT_EQ(HookLog::Messages().back(), "22 create file") << Messages();
}

}  // namespace

namespace {

// The analysis mask holds for feature outputs too: points only where both grids have data.
TEST_F(FeatureFunctionsTest, MaskLimitsFeatureOutputs) {
    Grid values = MakeGrid(5, 4, false, [](int32_t c, int32_t r) { return c + 10 * r; },
                           [](int32_t c, int32_t r) { return c == 0 && r == 0; });
    Grid mask = MakeGrid(5, 4, false, [](int32_t, int32_t) { return 1; },
                         [](int32_t c, int32_t r) { return (c + r) % 3 == 0; });
    WriteGrid(Path("values.tif"), values);
    WriteGrid(Path("mask.tif"), mask);
    ASSERT_EQ(Run("SetMask " + Path("mask.tif")), 0) << Messages();
    ASSERT_EQ(Run(Path("pts.shp") + " = GRIDPOINTSHAPE(" + Path("values.tif") + ")"), 0) << Messages();
    std::multiset<double> expected, actual;
    for (size_t index = 0; index < values.values.size(); ++index)
        if (values.Valid(index) && mask.Valid(index)) expected.insert(values.values[index]);
    Features points(Path("pts.shp"));
    for (const Feature& point : points.items) actual.insert(point.fields[1]);
    EXPECT_EQ(actual, expected);
}

}  // namespace

namespace {

// A stop during the write leaves no temporary files and the older output as it was.
TEST_F(FeatureFunctionsTest, StopMidWriteLeavesTheOlderOutput) {
    Grid values = MakeGrid(4, 6, false, [](int32_t c, int32_t r) { return c * r; });
    WriteGrid(Path("values.tif"), values);
    Grid other = MakeGrid(2, 2, false, [](int32_t c, int32_t r) { return c + r; });
    WriteGrid(Path("other.tif"), other);
    ASSERT_EQ(Run(Path("pts.shp") + " = GRIDPOINTSHAPE(" + Path("other.tif") + ")"), 0) << Messages();
    for (const char* statement : {" = GRIDPOINTSHAPE(", " = SAMPLE(("}) {
        const bool sample = std::string(statement).find("SAMPLE") != std::string::npos;
        const std::string target = Path(sample ? "pts.csv" : "pts.shp");
        if (sample) std::ofstream(target) << "old\n";
        const auto before = FilesIn(folder);
        int32_t steps = 0;
        HookLog::Lines().clear();
        mesclrC();
        HookLog::OnStep() = [&](int32_t) {
            if (++steps == 2) brksigC();
        };
        EXPECT_EQ(Run(target + statement + Path("values.tif") + (sample ? "), " + Path("values.tif") + ")" : ")")), -1);
        HookLog::OnStep() = nullptr;
        // The stop is an I/O sentence: it is the pending text, not a hook message.
        char pending[1024];
        meslstC(pending);
        EXPECT_STREQ(pending, "Program interrupted by user") << Messages();
        // The stopped run is left to the progressor: no end of run after the stop.
        EXPECT_EQ(std::count(HookLog::Lines().begin(), HookLog::Lines().end(), "1 -2  0"), 0);
        EXPECT_EQ(FilesIn(folder), before) << statement;
    }
    EXPECT_EQ(Features(Path("pts.shp")).items.size(), 4u);
    std::ifstream old(Path("pts.csv"));
    std::string line;
    std::getline(old, line);
    EXPECT_EQ(line, "old");
}

}  // namespace

namespace {

// A record cut short in the .shp fails the statement with GDAL's reason, not a grid with a
// polygon missing.
TEST_F(FeatureFunctionsTest, UnreadableFeatureFailsTheStatement) {
    WriteShapefile(Path("cut.shp"), wkbPolygon,
                   {{"POLYGON ((0 0, 1 0, 1 1, 0 1, 0 0))", 1, 0, ""},
                    {"POLYGON ((1 0, 2 0, 2 1, 1 1, 1 0))", 2, 0, ""},
                    {"POLYGON ((2 0, 3 0, 3 1, 2 1, 2 0))", 3, 0, ""}});
    fs::resize_file(Path("cut.shp"), fs::file_size(Path("cut.shp")) - 40);
    const auto before = FilesIn(folder);
    EXPECT_EQ(Run(Path("out.tif") + " = SHAPEGRID(" + Path("cut.shp") + ", CODE, 0.5)"), -1);
    const std::string last = HookLog::Messages().back();
    EXPECT_EQ(last.rfind("26 SHAPEGRID: ", 0), 0u) << Messages();
    EXPECT_NE(last.find(".shp"), std::string::npos) << Messages();   // GDAL's reason names the file
    EXPECT_EQ(FilesIn(folder), before);
}

}  // namespace
