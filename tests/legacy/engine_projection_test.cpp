// The engine's projection rule without the library's callbacks: datasets of a statement
// in different spatial references fail it before any output exists; otherwise the output
// carries the first spatial reference known.
#include "platform/legacy/lumbro/lumbro_projection.h"
#include "tests/legacy/engine_fixture.h"
#include "tests/support/srs_grids.h"

#include <ogr_api.h>

#include <filesystem>
#include <fstream>
#include <tuple>
#include "tests/support/feature_files.h"

namespace dalk::enginetest {
namespace {

using dalk::test::SameSrs;
using dalk::test::WktOfEpsg;
using dalk::test::WktOfFile;
using dalk::test::WriteSrsGrid;

// Resets the projection state on both sides of a test because the comparison level outlives a
// statement. The first test ends at level 1, under which the mismatches expected by later tests
// would pass.
class EngineProjectionTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        dalk::legacy::ResetProjectionState();
    }
    void TearDown() override {
        dalk::legacy::ResetProjectionState();
        EngineTest::TearDown();
    }
    // Directory iteration has no fixed order, so the names are sorted to let two listings be
    // compared for equality.
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(EngineProjectionTest, InputsMustShareOneSpatialReference) {
    // UTM zones 33 and 34 north on WGS 84: same units and datum, so only the zone tells them
    // apart.
    const std::string utm33 = WktOfEpsg(32633), utm34 = WktOfEpsg(32634);
    struct Case {
        const char* label;
        std::string a, b;
        int32_t level;
    };
    const Case cases[] = {
        {"same", utm33, utm33, 2},
        {"other zone", utm33, utm34, 2},
        {"first without", "", utm33, 2},
        {"second without", utm33, "", 2},
        {"first without, strict", "", utm33, 3},
        {"both without", "", "", 2},
        {"other zone, comparison off", utm33, utm34, 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = std::to_string(index++);
        const std::string a = Path("a" + id + ".tif"), b = Path("b" + id + ".tif"), out = Path("o" + id + ".tif");
        WriteSrsGrid(a, c.a, 1);
        WriteSrsGrid(b, c.b, 100);
        // The rule is judged on what the files report, not on the text passed to the writer, since
        // a format may store a reference in another wording.
        const std::string wktA = WktOfFile(a), wktB = WktOfFile(b);
        // Level 1 accepts everything, and at level 2 an unknown reference matches whatever it
        // meets. Just when both are known does the comparison decide.
        bool same = c.level == 1 || wktA.empty() || wktB.empty() ? true : SameSrs(wktA, wktB);
        // Level 3 turns an unknown reference into a mismatch, overriding the line above.
        if ((wktA.empty() || wktB.empty()) && c.level == 3) same = false;
        prj_set_cmplvl_(&c.level);
        // The hook log and the pending text are both cleared, because the checks below compare
        // their whole content for this case.
        HookLog::Lines().clear();
        mesclrC();

        const int32_t result = Run(out + " = " + a + " + " + b);
        if (!same) {
            EXPECT_EQ(result, -1);
            // The arguments arrive as separate messages ahead of the sentence, in the order of its
            // placeholders: %1% is GRID and %2% the first path. The sentence itself reaches the
            // hook with the placeholders unfilled.
            const std::vector<std::string> expected = {"18 GRID", "18 " + a, "18 GRID", "18 " + b,
                                                       "26 Projections for %1% %2% and %3% %4% do NOT match."};
            EXPECT_EQ(HookLog::Messages(), expected);
            // Reported once, through the error hook; the pending list keeps only I/O sentences.
            char pending[1024];
            meslstC(pending);
            EXPECT_EQ(std::string(pending), "");
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        ASSERT_EQ(result, 0) << ::testing::PrintToString(HookLog::Messages());
        // With a reference missing on the first input, the output takes the second one's; with
        // both missing the two sides are empty.
        const std::string expectedWkt = !wktA.empty() ? wktA : wktB;
        EXPECT_TRUE(SameSrs(WktOfFile(out), expectedWkt));
        const Cells cells = ReadGridFile(out);
        ASSERT_EQ(cells.columns, 3);
        ASSERT_EQ(cells.rows, 2);
        // A cell holds its grid's start value plus column plus ten times row. In the last cell
        // that is 13 + 112 = 125.
        for (int r = 0; r < 2; ++r)
            for (int col = 0; col < 3; ++col)
                EXPECT_EQ(cells.values[static_cast<size_t>(r * 3 + col)], (1.0 + col + 10 * r) + (100.0 + col + 10 * r));
    }
}

// Both the input and the existing output share a zone and only the mask differs, so the failure
// can come from nothing but the mask.
TEST_F(EngineProjectionTest, MismatchLeavesAnExistingOutputAndNoTemporaries) {
    WriteSrsGrid(Path("a.tif"), WktOfEpsg(32633), 1);
    WriteSrsGrid(Path("m.tif"), WktOfEpsg(32634), 1);
    WriteSrsGrid(Path("o.tif"), WktOfEpsg(32633), 7);
    const std::vector<std::string> before = FolderEntries();
    ASSERT_EQ(Run("SetMask " + Path("m.tif")), 0);
    HookLog::Lines().clear();
    EXPECT_EQ(Run(Path("o.tif") + " = " + Path("a.tif") + " * 2"), -1);   // the mask counts too
    // Only the closing sentence is compared here, so the test does not depend on how the datasets
    // are named ahead of it.
    const std::vector<std::string> messages = HookLog::Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "26 Projections for %1% %2% and %3% %4% do NOT match.");
    // The listing was taken before the mask was set, so a temporary left by either statement would
    // show as an extra name.
    EXPECT_EQ(FolderEntries(), before);
    EXPECT_EQ(ReadGridFile(Path("o.tif")).values.front(), 7.0);   // untouched
}

// One polygon over the grid's middle cell, and two points on its first and last cells.
void WriteFeatures(const std::string& polygons, const std::string& points, const std::string& wkt) {
    GDALAllRegister();
    OGRSpatialReference srs;
    // A failed ASSERT returns from this helper alone; the calling test carries on.
    ASSERT_EQ(srs.importFromWkt(wkt.c_str()), OGRERR_NONE);
    GDALDriverH driver = dalk::test::DriverServing("shp");
    ASSERT_NE(driver, nullptr);
    struct Layer {
        const std::string& path;
        OGRwkbGeometryType type;
        std::vector<const char*> shapes;
    };
    // With cells of 10 units the polygon, 6 units on a side, lies inside column 1 of row 0. The
    // points are the centres of column 0, row 0 and column 2, row 1.
    for (const Layer& layer : {Layer{polygons, wkbPolygon, {"POLYGON ((500012 3999998,500018 3999998,500018 3999992,500012 3999992,500012 3999998))"}},
                               Layer{points, wkbPoint, {"POINT (500005 3999995)", "POINT (500025 3999985)"}}}) {
        GDALDatasetH dataset = GDALCreate(driver, layer.path.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
        ASSERT_NE(dataset, nullptr);
        OGRLayerH target = GDALDatasetCreateLayer(dataset, "features", OGRSpatialReference::ToHandle(&srs), layer.type, nullptr);
        ASSERT_NE(target, nullptr);
        OGRFieldDefnH field = OGR_Fld_Create("CODE", OFTInteger);
        ASSERT_EQ(OGR_L_CreateField(target, field, TRUE), OGRERR_NONE);
        // The layer keeps its own copy of the field definition, so this one is still ours to free.
        OGR_Fld_Destroy(field);
        for (const char* shape : layer.shapes) {
            OGRFeatureH feature = OGR_F_Create(OGR_L_GetLayerDefn(target));
            OGRGeometryH geometry = nullptr;
            // OGR moves the pointer past the text it has parsed, so it gets a local one. The
            // characters are not written to.
            char* text = const_cast<char*>(shape);
            ASSERT_EQ(OGR_G_CreateFromWkt(&text, nullptr, &geometry), OGRERR_NONE);
            // The feature takes ownership of the geometry, which must therefore not be destroyed
            // separately.
            OGR_F_SetGeometryDirectly(feature, geometry);
            OGR_F_SetFieldInteger(feature, 0, 7);
            ASSERT_EQ(OGR_L_CreateFeature(target, feature), OGRERR_NONE);
            OGR_F_Destroy(feature);
        }
        // Closing writes out what is still buffered; the statements open these files right
        // afterwards.
        GDALClose(dataset);
    }
}

// Features count like grids: in another spatial reference than the statement's grids they
// fail it (nothing is burnt or sampled in the wrong place); in the same one they are used.
TEST_F(EngineProjectionTest, FeatureDatasetsMustShareTheGridsSpatialReference) {
    WriteSrsGrid(Path("a.tif"), WktOfEpsg(32633), 1);
    for (const int zone : {32633, 32634}) {
        SCOPED_TRACE(zone);
        const std::string tag = std::to_string(zone);
        const std::string polygons = Path("poly" + tag + ".shp"), points = Path("pts" + tag + ".shp");
        WriteFeatures(polygons, points, WktOfEpsg(zone));
        const bool same = zone == 32633;
        const std::string grid = Path("g" + tag + ".tif"), table = Path("s" + tag + ".csv");
        for (const auto& [statement, output, feature] :
             {std::tuple{grid + " = SHAPEGRID(" + polygons + ", CODE, 10) + " + Path("a.tif"), grid, polygons},
              std::tuple{table + " = SAMPLE(" + points + ", " + Path("a.tif") + ")", table, points}}) {
            SCOPED_TRACE(statement);
            HookLog::Lines().clear();
            const int32_t result = Run(statement);
            if (!same) {
                EXPECT_EQ(result, -1);
                // The grid is named first even for SHAPEGRID, where the feature dataset comes
                // first in the statement.
                const std::vector<std::string> expected = {"18 GRID", "18 " + Path("a.tif"), "18 COVERAGE", "18 " + feature,
                                                           "26 Projections for %1% %2% and %3% %4% do NOT match."};
                EXPECT_EQ(HookLog::Messages(), expected);
                EXPECT_FALSE(std::filesystem::exists(output));
                continue;
            }
            ASSERT_EQ(result, 0) << ::testing::PrintToString(HookLog::Messages());
        }
        // In the other zone both statements failed, so there is no output to read.
        if (!same) continue;
        // The window is the polygon's box: one cell, whose centre lies in cell (1, 0) of a (2)
        // and in the polygon (7).
        const Cells cells = ReadGridFile(grid);
        ASSERT_EQ(cells.values.size(), 1u);
        EXPECT_EQ(cells.valid[0], 1);
        // The grid's cell (1, 0) holds 1 + 1 = 2 and the polygon's CODE is 7.
        EXPECT_EQ(cells.values[0], 9.0);
        std::ifstream csv(table);
        std::string header, first, second;
        // The header is read only to step over it. A row is id, x, y and the sampled cell: the
        // second point falls in column 2, row 1, so it samples 1 + 2 + 10 = 13.
        std::getline(csv, header);
        std::getline(csv, first);
        std::getline(csv, second);
        // Each row starts with the point's id, in read order.
        EXPECT_EQ(first, "0,500005,3999995,1");
        EXPECT_EQ(second, "1,500025,3999985,13");
    }
}

// Stands in for the host's copy callback and reports failure without touching a file.
int32_t FailingCopy(const char*, int32_t) { return -1; }

TEST_F(EngineProjectionTest, AFailedCopyToTheOutputRemovesIt) {
    WriteSrsGrid(Path("a.tif"), WktOfEpsg(32633), 1);
    // Slot 53 is the copy that puts the finished result at the output path, so the calculation
    // succeeds and the failure comes at the last step.
    CALL_SetCall(GRIDENG_Call(), 53, CALL_AsFunction(&FailingCopy));
    EXPECT_EQ(Run(Path("o.tif") + " = " + Path("a.tif") + " * 2"), -1);
    // The input alone may remain: neither a partial output nor the temporary result that was to be
    // copied.
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"a.tif"});
    // An I/O failure: its sentence is the pending text, not a second hook message.
    char pending[1024];
    meslstC(pending);
    EXPECT_NE(std::string(pending).find("fail to create GRID"), std::string::npos) << pending;
    EXPECT_NE(std::string(pending).find(Path("o.tif")), std::string::npos) << pending;
}

}  // namespace
}  // namespace dalk::enginetest
