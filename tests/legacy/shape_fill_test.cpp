// The shape fill against an even-odd point-in-polygon test at every cell centre written
// here, the last shape holding a centre giving its value; the error end leaves no grid.
#include "tests/legacy/engine_fixture.h"

#include <filesystem>

namespace {

using namespace dalk::enginetest;
namespace fs = std::filesystem;

struct Shape {
    const char* type;
    std::vector<int32_t> parts;
    std::vector<double> xy;
    double value;
};

// Even-odd crossings over every ring of the shape.
bool Inside(const Shape& s, double x, double y) {
    bool inside = false;
    const size_t points = s.xy.size() / 2;
    for (size_t k = 0; k < s.parts.size(); ++k) {
        const size_t first = static_cast<size_t>(s.parts[k]);
        const size_t end = k + 1 < s.parts.size() ? static_cast<size_t>(s.parts[k + 1]) : points;
        for (size_t i = first, j = end - 1; i < end; j = i++) {
            const double xi = s.xy[2 * i], yi = s.xy[2 * i + 1], xj = s.xy[2 * j], yj = s.xy[2 * j + 1];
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
    for (int32_t fillType : {1, 0}) {
        const std::string path = (dir / (fillType ? "int" : "flt")).string();
        const double bounds[4] = {0, 0, 10, 10};
        ASSERT_EQ(RASShapeFillInit(path.c_str(), fillType, bounds, 0.25), 0);
        void* shape = GRDAllocateEmptyKQShape();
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
                for (const Shape& s : shapes)
                    if (Inside(s, x, y)) expected = fillType ? s.value : s.value + 0.5;
                if (std::floor(x / 0.25) == std::floor(point[0] / 0.25) && std::floor(y / 0.25) == std::floor(point[1] / 0.25))
                    expected = 7;
                const size_t cell = static_cast<size_t>(row) * cells.columns + column;
                ASSERT_EQ(cells.valid[cell] != 0, expected.has_value()) << x << "," << y;
                if (expected) {
                    EXPECT_EQ(cells.values[cell], *expected) << x << "," << y;
                    ++burnt;
                }
            }
        EXPECT_GT(burnt, 400);
    }
}

TEST_F(ShapeFill, BadShapesFailAndTheErrorEndLeavesNoGrid) {
    const std::string path = (dir / "half").string();
    const double bounds[4] = {0, 0, 4, 4};
    void* shape = GRDAllocateEmptyKQShape();
    ASSERT_NE(shape, nullptr);
    const double xy[6] = {0.5, 0.5, 3.5, 0.5, 2, 3};
    const int32_t parts[2] = {0, 5};
    // No fill yet.
    ASSERT_EQ(GRDConvertToKQShape(0, "POLYGON", 1, parts, 3, xy, shape), 0);
    EXPECT_LT(RASFillShape(shape, 1), 0);
    EXPECT_NE(RASShapeFillInit(path.c_str(), 1, bounds, 0), 0);
    const double inverted[4] = {4, 0, 0, 4};
    EXPECT_NE(RASShapeFillInit(path.c_str(), 1, inverted, 1), 0);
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
    EXPECT_EQ(RASFillShape(shape, 1), 0);
    EXPECT_LT(RASFillShape(shape, 1e12), 0);   // no integer cell holds it
    EXPECT_LT(RASFillShape(shape, NAN), 0);
    EXPECT_LT(RASFillShape(nullptr, 1), 0);
    RASShapeFillErrorEnd();
    GRDFreeEmptyKQShape(shape);
    EXPECT_LT(RASShapeFillEnd(), 0);
    EXPECT_TRUE(fs::is_empty(dir)) << "the abandoned grid is gone";
}

}  // namespace
