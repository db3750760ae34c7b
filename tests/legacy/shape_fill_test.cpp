// The shape fill against an even-odd point-in-polygon test at every cell centre written
// here, the last shape holding a centre giving its value; the error end leaves no grid.
#include "platform/legacy/velkor/functions/shape_fill.h"
#include "tests/legacy/engine_fixture.h"

#include <gdal_alg.h>
#include <ogr_api.h>

#include <filesystem>
#include <random>
#include <set>

namespace {

using namespace dalk::enginetest;
namespace fs = std::filesystem;

// The parts hold the index of each ring's first point, counted in points and not in doubles: with
// {0, 5} the second ring starts at xy[10]. Coordinates alternate x and y.
struct Shape {
    const char* type;
    std::vector<int32_t> parts;
    std::vector<double> xy;
    double value;
};

// Even-odd crossings over every ring of the shape.
bool Inside(const Shape& s, double x, double y) {
    // One flag runs through all the rings, which is what makes holes work: from (4, 4) a ray to
    // the right crosses the square once and the triangle once, so the flag flips back to outside.
    bool inside = false;
    const size_t points = s.xy.size() / 2;
    for (size_t k = 0; k < s.parts.size(); ++k) {
        const size_t first = static_cast<size_t>(s.parts[k]);
        // Only starts are stored, so the last ring runs to the end of the points.
        const size_t end = k + 1 < s.parts.size() ? static_cast<size_t>(s.parts[k + 1]) : points;
        // Starting j at the last point includes the closing edge. Where a ring repeats its first
        // point that edge has no length and flips nothing.
        for (size_t i = first, j = end - 1; i < end; j = i++) {
            const double xi = s.xy[2 * i], yi = s.xy[2 * i + 1], xj = s.xy[2 * j], yj = s.xy[2 * j + 1];
            // The test on y must come first: it is true only when the two ends differ in y, so the
            // division never has a zero divisor. Its one-sided comparison also counts a vertex at
            // the ray's height once, not twice.
            if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) inside = !inside;
        }
    }
    return inside;
}

class ShapeFill : public testing::Test {
protected:
    void SetUp() override {
        dir = dalk::test::TempFolder();
    }
    void TearDown() override {
        // The fill is state shared by these calls, which take no handle. Ending it here drops one
        // that a failed assertion left open, before its folder is removed; it also runs when no
        // fill is open.
        RASShapeFillErrorEnd();
        fs::remove_all(dir);
    }
    fs::path dir;
};

TEST_F(ShapeFill, CellsTakeTheLastShapeHoldingTheirCentre) {
    const std::vector<Shape> shapes = {
        // A square with a triangular hole.
        {"POLYGON", {0, 5}, {1.2, 1.1, 1.2, 8.7, 8.9, 8.7, 8.9, 1.1, 1.2, 1.1, 3, 3, 6, 3.4, 4.1, 6.2, 3, 3}, 5},
        // A slanted quadrilateral over part of it, later: it wins where they meet.
        {"POLYGON", {0}, {5.3, 0.4, 9.6, 2.2, 8.1, 6.9, 4.4, 5.05}, 9},
        // Two rings of one shape apart from each other.
        {"POLYGON", {0, 4}, {0.1, 9.1, 0.1, 9.9, 2.6, 9.9, 2.6, 9.1, 7.2, 9.3, 9.7, 9.3, 9.7, 9.8}, 2},
    };
    // Fill type 1 makes an integer grid and 0 a float grid. The float pass adds 0.5 to the shape
    // values to show that fractions survive.
    for (int32_t fillType : {1, 0}) {
        const std::string path = (dir / (fillType ? "int" : "flt")).string();
        const double bounds[4] = {0, 0, 10, 10};
        // The bounds are minimum x, minimum y, maximum x, maximum y; 10 units in cells of 0.25
        // give the 40 columns and rows expected below.
        ASSERT_EQ(RASShapeFillInit(path.c_str(), fillType, bounds, 0.25), 0);
        void* shape = GRDAllocateEmptyKQShape();
        // One shape object serves all the conversions, so each conversion has to replace what the
        // one before left in it.
        ASSERT_NE(shape, nullptr);
        for (const Shape& s : shapes) {
            ASSERT_EQ(GRDConvertToKQShape(0, s.type, static_cast<int32_t>(s.parts.size()), s.parts.data(),
                                          static_cast<int32_t>(s.xy.size() / 2), s.xy.data(), shape),
                      0);
            ASSERT_EQ(RASFillShape(shape, fillType ? s.value : s.value + 0.5), 0);
        }
        const double point[2] = {0.6, 0.3};
        const int32_t start = 0;
        ASSERT_EQ(GRDConvertToKQShape(0, "POINT", 1, &start, 1, point, shape), 0);
        ASSERT_EQ(RASFillShape(shape, 7), 0);
        GRDFreeEmptyKQShape(shape);
        ASSERT_EQ(RASShapeFillEnd(), 0);

        const Cells cells = ReadGridFile(path);
        ASSERT_EQ(cells.columns, 40);
        ASSERT_EQ(cells.rows, 40);
        EXPECT_EQ(cells.type, fillType ? GDT_Int32 : GDT_Float32);
        int burnt = 0;
        for (int32_t row = 0; row < cells.rows; ++row)
            for (int32_t column = 0; column < cells.columns; ++column) {
                const double x = cells.transform[0] + (column + 0.5) * cells.transform[1];
                const double y = cells.transform[3] + (row + 0.5) * cells.transform[5];
                std::optional<double> expected;
                // No early exit: a later shape overwrites an earlier one, so a centre in both the
                // square and the quadrilateral expects 9, not 5.
                for (const Shape& s : shapes)
                    if (Inside(s, x, y)) expected = fillType ? s.value : s.value + 0.5;
                // A point marks the cell that contains it, whether or not it is at the centre. For
                // (0.6, 0.3) the indexes are 2 and 1, the same as for the centre (0.625, 0.375).
                // It is drawn last, so it overrides the polygons.
                if (std::floor(x / 0.25) == std::floor(point[0] / 0.25) && std::floor(y / 0.25) == std::floor(point[1] / 0.25))
                    expected = 7;
                const size_t cell = static_cast<size_t>(row) * cells.columns + column;
                ASSERT_EQ(cells.valid[cell] != 0, expected.has_value()) << x << "," << y;
                if (expected) {
                    EXPECT_EQ(cells.values[cell], *expected) << x << "," << y;
                    ++burnt;
                }
            }
        // Of 1600 cells more than 400 must carry a value, so that agreement over a nearly empty
        // grid cannot pass.
        EXPECT_GT(burnt, 400);
    }
}

TEST_F(ShapeFill, BadShapesFailAndTheErrorEndLeavesNoGrid) {
    const std::string path = (dir / "half").string();
    const double bounds[4] = {0, 0, 4, 4};
    void* shape = GRDAllocateEmptyKQShape();
    ASSERT_NE(shape, nullptr);
    const double xy[6] = {0.5, 0.5, 3.5, 0.5, 2, 3};
    // The second start lies beyond the three points. It is harmless while the part count is 1 and
    // makes the shape invalid when the count is 2.
    const int32_t parts[2] = {0, 5};
    // No fill yet.
    ASSERT_EQ(GRDConvertToKQShape(0, "POLYGON", 1, parts, 3, xy, shape), 0);
    // Converting a shape needs no open fill, but burning one does.
    EXPECT_LT(RASFillShape(shape, 1), 0);
    EXPECT_NE(RASShapeFillInit(path.c_str(), 1, bounds, 0), 0);
    const double inverted[4] = {4, 0, 0, 4};
    EXPECT_NE(RASShapeFillInit(path.c_str(), 1, inverted, 1), 0);
    // Clearing first ensures that the text found below comes from this failure and not from the
    // refused calls above.
    mesclrC();
    EXPECT_NE(RASShapeFillInit((dir / "no" / "dir" / "g").string().c_str(), 1, bounds, 1), 0);
    char messages[1024] = {};
    meslstC(messages);
    EXPECT_NE(std::string(messages).find("Unable to create"), std::string::npos) << messages;
    mesclrC();

    ASSERT_EQ(RASShapeFillInit(path.c_str(), 1, bounds, 0.5), 0);
    EXPECT_NE(GRDConvertToKQShape(0, "CURVE", 1, parts, 3, xy, shape), 0);
    EXPECT_NE(GRDConvertToKQShape(0, "POLYGON", 2, parts, 3, xy, shape), 0);   // a part past the points
    EXPECT_NE(GRDConvertToKQShape(0, "POLYGON", 1, parts, -1, xy, shape), 0);
    EXPECT_NE(GRDConvertToKQShape(0, "POLYGON", 1, parts, 3, xy, nullptr), 0);
    // The shape still burns after the four refused conversions, so a failed conversion must not
    // leave it unusable.
    EXPECT_EQ(RASFillShape(shape, 1), 0);
    EXPECT_LT(RASFillShape(shape, 1e12), 0);   // no integer cell holds it
    EXPECT_LT(RASFillShape(shape, NAN), 0);
    EXPECT_LT(RASFillShape(nullptr, 1), 0);
    RASShapeFillErrorEnd();
    GRDFreeEmptyKQShape(shape);
    // The error end has already closed the fill, so a normal end finds nothing to finish and must
    // fail.
    EXPECT_LT(RASShapeFillEnd(), 0);
    EXPECT_TRUE(fs::is_empty(dir)) << "the abandoned grid is gone";
}

// Shapes across the strips the fill writes, past the shapes it holds before it burns a whole
// grid, and after that: the cells and the stored statistics are GDAL's rasteriser's on the
// whole grid at once.
TEST_F(ShapeFill, StripsAndTheWholeGridGiveTheCellsOfOneBurnOfTheWholeGrid) {
    constexpr double kCell = 0.25, kWidth = 10, kHeight = 200;
    struct Drawn {
        const char* type;
        std::vector<double> xy;
        double value;
    };
    std::vector<Drawn> drawn;
    std::mt19937 random(11);
    auto uniform = [&](double a, double b) { return std::uniform_real_distribution<double>(a, b)(random); };
    // Rings of 256 vertices, 300 of them: past a lowered vertex budget, so the first 128 go to
    // a whole grid and the others to the strips.
    constexpr size_t kBudget = 128 * 256;
    const size_t previous = dalk::legacy::SetShapeFillHeldVertices(kBudget);
    // The vertex budget outlives the test. The destructor puts it back on each way out, including
    // the early return of a failed ASSERT.
    struct Restore {
        size_t budget;
        ~Restore() { dalk::legacy::SetShapeFillHeldVertices(budget); }
    } restore{previous};
    for (int k = 0; k < 300; ++k) {
        // Centres go up to 5 units past the bottom and top, so some shapes are cut by the grid's
        // edge or miss it altogether.
        const double cx = uniform(0, kWidth), cy = uniform(-5, kHeight + 5), r = uniform(0.2, 1.5);
        // Values 1 to 300 follow the drawing order, so a cell's value names the shape that was
        // last to cover it.
        Drawn d{"POLYGON", {}, double(k + 1)};
        for (int v = 0; v < 256; ++v) {
            // The radius swings between 0.7 and 1.3 times r in seven lobes, which makes the
            // outlines concave as well as dense.
            const double a = 2 * M_PI * v / 256, wobble = 1 + 0.3 * std::sin(7 * a);
            d.xy.push_back(cx + r * wobble * std::cos(a));
            d.xy.push_back(cy + 0.5 * r * wobble * std::sin(a));
        }
        drawn.push_back(std::move(d));
    }
    // Then small shapes straddling the strips' edges (a strip is 256 rows, 64 units), lines and points.
    for (int k = 0; k < 300; ++k) {
        const double x = uniform(-1, kWidth), y = uniform(-1, kHeight), r = uniform(0.2, 20);
        drawn.push_back({"POLYGON", {x, y, x + 0.3 * r, y + 0.1, x + 0.2 * r, y + r, x - 0.1, y + 0.7 * r}, 5000.0 + k});
    }
    drawn.push_back({"POLYLINE", {0.1, 0.3, 9.7, 199.6, 4.2, 100.1}, 9001});
    // With the top at 200 and strips of 64 units, the first edge is at 136 and the second at 72.
    // Two points fall just either side of the first, and one lies exactly on the second.
    drawn.push_back({"POINT", {3.3, 136.01, 3.3, 135.99, 7.1, 72.0}, 9002});

    // The same shapes built by OGR for the reference.
    std::vector<OGRGeometryH> reference;
    for (const Drawn& d : drawn) {
        const bool polygon = std::string(d.type) == "POLYGON", point = std::string(d.type) == "POINT";
        OGRGeometryH g = OGR_G_CreateGeometry(polygon ? wkbPolygon : point ? wkbMultiPoint : wkbLineString);
        // For a line the ring handle is the geometry itself, so the same loop can add points to
        // both kinds.
        OGRGeometryH ring = polygon ? OGR_G_CreateGeometry(wkbLinearRing) : g;
        for (size_t p = 0; p < d.xy.size() / 2; ++p) {
            if (!point) {
                OGR_G_AddPoint_2D(ring, d.xy[2 * p], d.xy[2 * p + 1]);
                continue;
            }
            OGRGeometryH single = OGR_G_CreateGeometry(wkbPoint);
            OGR_G_SetPoint_2D(single, 0, d.xy[2 * p], d.xy[2 * p + 1]);
            // The parent takes ownership of a geometry added directly, here and for the ring
            // below, so only the outer handles are destroyed at the end.
            OGR_G_AddGeometryDirectly(g, single);
        }
        if (polygon) {
            // The drawn polygons do not repeat their first point. The reference closes them here,
            // while the fill is handed the open ring.
            OGR_G_CloseRings(ring);
            OGR_G_AddGeometryDirectly(g, ring);
        }
        reference.push_back(g);
    }
    for (int32_t fillType : {1, 0}) {
        SCOPED_TRACE(fillType);
        const std::string path = (dir / (fillType ? "int" : "flt")).string();
        const double bounds[4] = {0, 0, kWidth, kHeight};
        ASSERT_EQ(RASShapeFillInit(path.c_str(), fillType, bounds, kCell), 0);
        void* shape = GRDAllocateEmptyKQShape();
        std::vector<double> burns;
        for (const Drawn& d : drawn) {
            const int32_t start = 0, points = int32_t(d.xy.size() / 2);
            ASSERT_EQ(GRDConvertToKQShape(0, d.type, 1, &start, points, d.xy.data(), shape), 0);
            // The burn values are kept in drawing order because GDAL pairs them with the
            // geometries by position, one per geometry for a single band.
            burns.push_back(fillType ? d.value : d.value + 0.25);
            ASSERT_EQ(RASFillShape(shape, burns.back()), 0);
        }
        GRDFreeEmptyKQShape(shape);
        ASSERT_EQ(RASShapeFillEnd(), 0);

        const int32_t columns = int32_t(kWidth / kCell), rows = int32_t(kHeight / kCell);
        // A Float64 band keeps the burn values unrounded, so the narrowing to the stored type can
        // be applied separately when comparing.
        GDALDatasetH whole = GDALCreate(GDALGetDriverByName("MEM"), "", columns, rows, 1, GDT_Float64, nullptr);
        double transform[6] = {0, kCell, 0, kHeight, 0, -kCell};
        GDALSetGeoTransform(whole, transform);
        // No shape burns -1e300, so a cell that still holds it was never touched and must be
        // NoData in the filled grid.
        GDALFillRaster(GDALGetRasterBand(whole, 1), -1e300, 0);
        int band = 1;
        // With no options GDAL fills polygons by cell centre, and later geometries overwrite
        // earlier ones.
        ASSERT_EQ(GDALRasterizeGeometries(whole, 1, &band, int(reference.size()), reference.data(), nullptr, nullptr,
                                          burns.data(), nullptr, nullptr, nullptr),
                  CE_None);
        std::vector<double> expected(size_t(columns) * size_t(rows));
        ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(whole, 1), GF_Read, 0, 0, columns, rows, expected.data(), columns, rows,
                               GDT_Float64, 0, 0),
                  CE_None);
        GDALClose(whole);

        const Cells cells = ReadGridFile(path);
        ASSERT_EQ(cells.columns, columns);
        ASSERT_EQ(cells.rows, rows);
        double low = DBL_MAX, high = -DBL_MAX;
        std::set<double> early;
        for (size_t cell = 0; cell < expected.size(); ++cell) {
            const bool burnt = expected[cell] != -1e300;
            ASSERT_EQ(cells.valid[cell] != 0, burnt) << cell;
            if (!burnt) continue;
            // The float grid stores single precision, so the reference is narrowed the same way
            // before an exact comparison.
            const double want = fillType ? expected[cell] : double(float(expected[cell]));
            ASSERT_EQ(cells.values[cell], want) << cell;
            low = std::min(low, want);
            high = std::max(high, want);
            if (want <= 128) early.insert(want);
        }
        // Most early shapes may be painted over. More than ten must remain visible, or the
        // comparison would say little about the whole-grid stage.
        EXPECT_GT(early.size(), 10u) << "the shapes burnt into the whole grid show";
        // The stored statistics must match the extremes over burnt cells alone, exactly; untouched
        // cells were skipped above.
        EXPECT_EQ(cells.statistics.at("STATISTICS_MINIMUM"), low);
        EXPECT_EQ(cells.statistics.at("STATISTICS_MAXIMUM"), high);
    }
    for (OGRGeometryH g : reference) OGR_G_DestroyGeometry(g);
}

}  // namespace
