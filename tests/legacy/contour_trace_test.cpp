// The contour tracer and GridCellValue on grids written here: each traced vertex on the
// level line of the cell centres' linear interpolation, the line the one GDAL's contour
// generator draws at that level near the point, and cells read by coordinates.
#include "platform/legacy/dravis/dravis.h"
#include "tests/legacy/engine_fixture.h"
#include "tests/support/contour_reference.h"

#include <gdal_alg.h>
#include <ogr_api.h>

#include <filesystem>
#include <thread>

namespace {

using namespace dalk::enginetest;
namespace fs = std::filesystem;

// Writes a fresh raster for each test and keeps the same values in surface. Expected levels are
// worked out from surface, while the tracer reads the file at path, so the two sides share no
// reading code.
class ContourTrace : public testing::Test {
protected:
    void SetUp() override {
        dir = dalk::test::TempFolder();
        // A surface with hills, a saddle and a tilt; left 500, top 1000, cells of 2.
        surface = MakeGrid(40, 30, true, [](int32_t c, int32_t r) {
            return 100 + 10 * std::sin(c / 6.0) * std::cos(r / 5.0) + 0.3 * c;
        });
        // The file holds floats. Near 100 a float can be off by about 4e-6, far more than the 1e-9
        // the level checks allow, so the values in memory are rounded the same way first.
        for (double& v : surface.values) v = static_cast<float>(v);   // as stored
        surface.left = 500;
        surface.top = 1000;
        // With 40 columns and 30 rows this covers x from 500 to 580 and y from 940 to 1000.
        surface.cell = 2;
        path = (dir / "dem.tif").string();
        WriteGrid(path, surface);
    }
    void TearDown() override { fs::remove_all(dir); }

    // Rows are stored one after another from the top. Nothing checks the range, so callers must
    // pass a column and row inside the grid.
    double Centre(int32_t c, int32_t r) const { return surface.values[static_cast<size_t>(r) * surface.columns + c]; }
    // The bilinear value of the cell centres around (x, y).
    double Bilinear(double x, double y) const {
        // The half-cell shift makes whole numbers fall on cell centres. For (511.3, 987.1), fx is
        // 5.15 and fy is 5.95, so the point lies between columns 5 and 6 and rows 5 and 6. The
        // point must lie inside the outermost centres, because column c + 1 and row r + 1 are read
        // too.
        const double fx = (x - surface.left) / surface.cell - 0.5, fy = (surface.top - y) / surface.cell - 0.5;
        const int32_t c = static_cast<int32_t>(std::floor(fx)), r = static_cast<int32_t>(std::floor(fy));
        const double tx = fx - c, ty = fy - r;
        return (1 - tx) * (1 - ty) * Centre(c, r) + tx * (1 - ty) * Centre(c + 1, r) + (1 - tx) * ty * Centre(c, r + 1) +
               tx * ty * Centre(c + 1, r + 1);
    }

    // Runs a tracer through its whole life: create, construct, query, destroy. Construct reports
    // the vertex count, which sizes the buffer for the query; a count of 0 or less gives an empty
    // result. The vertices are x, y pairs in the caller's own buffer, so they outlast the tracer.
    std::vector<double> Trace(double x, double y, const double* bounds, double& level, int32_t& count) const {
        // Bounds run xmin, ymin, xmax, ymax; this box with its maximum below its minimum stands
        // for the whole grid.
        const double whole[4] = {0, 0, -1, -1};
        void* tracer = CTRACE_New(path.c_str(), bounds ? bounds : whole);
        EXPECT_NE(tracer, nullptr);
        level = -9999;
        count = CTRACE_ConstructContour(tracer, x, y, &level);
        std::vector<double> xy(count > 0 ? 2 * static_cast<size_t>(count) : 0);
        if (count > 0) {
            EXPECT_EQ(CTRACE_QueryContour(tracer, xy.data()), count);
        }
        CTRACE_Destroy(tracer);
        return xy;
    }

    Grid surface;
    std::string path;
    fs::path dir;
};

using dalk::test::DistanceToLine;

TEST_F(ContourTrace, VerticesLieOnTheLevelLineAndOnGdalsContour) {
    GDALDatasetH dem = GDALOpen(path.c_str(), GA_ReadOnly);
    ASSERT_NE(dem, nullptr);
    for (auto [x, y] : {std::pair{511.3, 987.1}, {530.7, 960.2}, {552.9, 975.5}, {571.1, 951.3}, {503.2, 996.4}}) {
        double level = 0;
        int32_t count = 0;
        const std::vector<double> xy = Trace(x, y, nullptr, level, count);
        SCOPED_TRACE(testing::Message() << "point " << x << "," << y);
        // Stops here on an empty trace, because xy[0] and xy[1] are used below to pick GDAL's
        // line.
        ASSERT_GT(count, 1);
        EXPECT_NEAR(level, Bilinear(x, y), 1e-9);
        // Each vertex sits on an edge between two centres, where their linear
        // interpolation gives the level.
        for (size_t k = 0; k < xy.size(); k += 2) {
            const double fx = (xy[k] - surface.left) / surface.cell - 0.5, fy = (surface.top - xy[k + 1]) / surface.cell - 0.5;
            // A whole fx puts the vertex on a column of centres, so its edge joins two rows;
            // otherwise fy must be whole and the edge joins two columns. The tolerance absorbs
            // rounding in the coordinates.
            const bool vertical = std::fabs(fx - std::round(fx)) < 1e-9;
            ASSERT_TRUE(vertical || std::fabs(fy - std::round(fy)) < 1e-9) << fx << "," << fy;
            double a, b, t;
            if (vertical) {
                const int32_t c = static_cast<int32_t>(std::round(fx)), r = static_cast<int32_t>(std::floor(fy));
                a = Centre(c, r);
                // On the last row there is no centre below. The clamp keeps the read inside the
                // grid, and t is 0 there, so b has no weight. The column case below does the same
                // at the right edge.
                b = Centre(c, std::min(r + 1, surface.rows - 1));
                t = fy - r;
            } else {
                const int32_t r = static_cast<int32_t>(std::round(fy)), c = static_cast<int32_t>(std::floor(fx));
                a = Centre(c, r);
                b = Centre(std::min(c + 1, surface.columns - 1), r);
                t = fx - c;
            }
            // With a = 100, b = 104 and t = 0.25, for example, the level would have to be 101.
            EXPECT_NEAR(a + t * (b - a), level, 1e-9);
        }
        // GDAL's line at the level nearest the point is the same line.
        GDALDatasetH memory = GDALCreate(GDALGetDriverByName("Memory"), "", 0, 0, 0, GDT_Unknown, nullptr);
        OGRLayerH layer = GDALDatasetCreateLayer(memory, "c", nullptr, wkbLineString, nullptr);
        char levelText[64];
        // Seventeen significant digits carry a double through text unchanged, so GDAL contours at
        // exactly the traced level.
        std::snprintf(levelText, sizeof levelText, "FIXED_LEVELS=%.17g", level);
        char* options[] = {levelText, nullptr};
        ASSERT_EQ(GDALContourGenerateEx(GDALGetRasterBand(dem, 1), layer, options, nullptr, nullptr), CE_None);
        OGRGeometryH nearest = nullptr;
        double nearestDistance = INFINITY;
        OGR_L_ResetReading(layer);
        // The geometry from OGR_F_GetGeometryRef belongs to its feature. The features are kept
        // until the comparisons are done, or nearest would dangle.
        std::vector<OGRFeatureH> features;
        for (OGRFeatureH f; (f = OGR_L_GetNextFeature(layer)) != nullptr;) {
            features.push_back(f);
            // One level can have several separate lines; the one closest to the first traced
            // vertex is taken as the counterpart.
            const double d = DistanceToLine(xy[0], xy[1], OGR_F_GetGeometryRef(f));
            if (d < nearestDistance) { nearestDistance = d; nearest = OGR_F_GetGeometryRef(f); }
        }
        ASSERT_NE(nearest, nullptr);
        for (size_t k = 0; k < xy.size(); k += 2) EXPECT_LT(DistanceToLine(xy[k], xy[k + 1], nearest), 1e-6);
        // The check also runs the other way, GDAL's vertices against the traced line. Without it a
        // trace that stopped early would pass, since its few vertices still lie on GDAL's line.
        OGRGeometryH ours = OGR_G_CreateGeometry(wkbLineString);
        for (size_t k = 0; k < xy.size(); k += 2) OGR_G_AddPoint_2D(ours, xy[k], xy[k + 1]);
        // GDAL carries its lines on to the grid's outer edge, half a cell beyond the last
        // centres where ours end; within the centres the two are one line.
        const double inner[4] = {surface.left + 1, surface.top - surface.rows * 2 + 1, surface.left + surface.columns * 2 - 1,
                                 surface.top - 1};
        int32_t inside = 0;
        for (int k = 0; k < OGR_G_GetPointCount(nearest); ++k) {
            const double gx = OGR_G_GetX(nearest, k), gy = OGR_G_GetY(nearest, k);
            if (gx < inner[0] - 1e-9 || gx > inner[2] + 1e-9 || gy < inner[1] - 1e-9 || gy > inner[3] + 1e-9) continue;
            ++inside;
            EXPECT_LT(DistanceToLine(gx, gy, ours), 1e-6);
        }
        // Keeps the loop above from passing by skipping nearly everything: a trace of 30 vertices
        // needs at least 28 of GDAL's inside the centres.
        EXPECT_GE(inside, count - 2);
        OGR_G_DestroyGeometry(ours);
        for (OGRFeatureH f : features) OGR_F_Destroy(f);
        GDALClose(memory);
    }
    GDALClose(dem);
}

TEST_F(ContourTrace, AWindowEndsTheLineAtItsCentres) {
    const double bounds[4] = {520, 950, 560, 990};
    double level = 0;
    int32_t count = 0;
    const std::vector<double> xy = Trace(530.7, 960.2, bounds, level, count);
    ASSERT_GT(count, 1);
    for (size_t k = 0; k < xy.size(); k += 2) {
        EXPECT_GE(xy[k], bounds[0]);
        EXPECT_LE(xy[k], bounds[2]);
        EXPECT_GE(xy[k + 1], bounds[1]);
        EXPECT_LE(xy[k + 1], bounds[3]);
    }
    // Outside the window there is no line.
    Trace(505.1, 960.2, bounds, level, count);
    EXPECT_EQ(count, 0);
}

TEST_F(ContourTrace, TwoTracersAtOnceTraceAsOne) {
    double level = 0;
    int32_t count = 0;
    const std::vector<double> first = Trace(511.3, 987.1, nullptr, level, count);
    const std::vector<double> second = Trace(552.9, 975.5, nullptr, level, count);
    std::vector<double> a, b;
    // Each thread builds its own tracers on the same file, 20 times over, so state shared between
    // tracers would show up as changed vertices. a and b each have one writer and are read after
    // the joins. The comparison is exact because the same steps on the same input give the same
    // doubles.
    std::thread ta([&] { double l; int32_t n; for (int k = 0; k < 20; ++k) a = Trace(511.3, 987.1, nullptr, l, n); });
    std::thread tb([&] { double l; int32_t n; for (int k = 0; k < 20; ++k) b = Trace(552.9, 975.5, nullptr, l, n); });
    ta.join();
    tb.join();
    EXPECT_EQ(a, first);
    EXPECT_EQ(b, second);
}

TEST_F(ContourTrace, AFlatSquareHasNoLineAndGridCellValueGivesTheCell) {
    // Columns 0 to 4 hold 7 and the rest 14 to 18; the second lambda singles out the last cell,
    // column 9 of row 7.
    Grid flat = MakeGrid(10, 8, false, [](int32_t c, int32_t) { return c < 5 ? 7 : 9 + c; },
                         [](int32_t c, int32_t r) { return c == 9 && r == 7; });
    flat.left = 100;
    flat.top = 50;
    const std::string intPath = (dir / "flat.tif").string();
    WriteGrid(intPath, flat);
    const double whole[4] = {0, 0, -1, -1};
    void* tracer = CTRACE_New(intPath.c_str(), whole);
    ASSERT_NE(tracer, nullptr);
    double level = -9999;
    // The point lies among equal cells, so no line passes through; the count is 0 and level keeps
    // the value it had before the call.
    EXPECT_EQ(CTRACE_ConstructContour(tracer, 102.2, 45.3, &level), 0);
    EXPECT_EQ(level, -9999);
    CTRACE_Destroy(tracer);
    EXPECT_EQ(CTRACE_New((dir / "none.tif").string().c_str(), whole), nullptr);

    // 100.0 is exactly on the left edge, 99.9 just outside it and 50.5 above the top. Grid::At
    // decides which points have a value, and a positive return must agree with it.
    for (auto [x, y] : {std::pair{102.2, 45.3}, {107.9, 49.99}, {100.0, 42.0}, {109.5, 42.5}, {99.9, 45.0}, {104.0, 50.5}}) {
        int32_t type = 0, integer = 0;
        float real = 0;
        const int32_t read = GridCellValue(intPath.c_str(), x, y, &type, &integer, &real, nullptr, nullptr, nullptr);
        const auto expected = flat.At(x, y);
        EXPECT_EQ(read > 0, expected.has_value()) << x << "," << y;
        if (expected) {
            EXPECT_EQ(type, 1);
            EXPECT_EQ(integer, *expected);
        }
    }
    int32_t type = 0, integer = 0;
    float real = 0;
    ASSERT_GT(GridCellValue(path.c_str(), 530.7, 960.2, &type, &integer, &real, nullptr, nullptr, nullptr), 0);
    EXPECT_NE(type, 1);
    // This is the stored value of the cell holding the point, column 15 and row 19, with no
    // interpolation between centres.
    EXPECT_FLOAT_EQ(real, static_cast<float>(*surface.At(530.7, 960.2)));
    // A file that does not exist gives a negative result.
    EXPECT_LT(GridCellValue((dir / "none.tif").string().c_str(), 0, 0, &type, &integer, &real, nullptr, nullptr, nullptr), 0);
}

}  // namespace
