// Slope, Aspect and Hillshade nodes against Horn's formula written out here, on a surface
// with NoData, read in strips of several heights.
#include "tests/legacy/functions_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace {

using namespace dalk::eval;
using dalk::test::functions::CellsNode;
using dalk::test::functions::NumberArg;
using dalk::test::functions::TestContext;

// Heights stored row by row: cell (row, column) sits at row * columns + column, in values and
// valid alike. At does no range check, so callers ask Valid first.
struct Surface {
    AnalysisGrid grid;
    std::vector<double> values;
    std::vector<uint8_t> valid;
    double At(int row, int column) const { return values[row * grid.columns + column]; }
    // Cells outside the grid count as NoData. The range tests must run before the index is used:
    // without them (3, -1) would give 3 * 9 - 1 = 26, the last cell of row 2.
    bool Valid(int row, int column) const {
        return row >= 0 && column >= 0 && row < grid.rows && column < grid.columns && valid[row * grid.columns + column];
    }
};

Surface MakeSurface() {
    Surface s;
    s.grid.xmin = 1000;
    s.grid.cellSize = 10;
    s.grid.rows = 11;
    s.grid.columns = 9;
    s.grid.xmax = s.grid.xmin + 90;
    s.grid.ymin = 5000;
    s.grid.ymax = s.grid.ymin + 110;
    for (int row = 0; row < s.grid.rows; ++row)
        for (int column = 0; column < s.grid.columns; ++column) {
            const double x = s.grid.CellCentreX(column), y = s.grid.CellCentreY(row);
            s.values.push_back(200 + 0.8 * (x - 1000) - 0.3 * (y - 5000) + 15 * std::sin(x / 23.0) * std::cos(y / 31.0));
            s.valid.push_back(!((row == 5 && column == 4) || (row == 2 && column == 7)));
        }
    return s;
}

// Reference gradient from the double heights. A neighbour that is NoData or off the grid is handed
// over as nullopt; a false result tells the caller that the cell has no reference value.
bool Gradient(const Surface& s, int row, int column, double& dzdx, double& dzdy) {
    return dalk::test::functions::HornGradient(
        [&](int dRow, int dColumn) -> std::optional<double> {
            if (!s.Valid(row + dRow, column + dColumn)) return std::nullopt;
            return s.At(row + dRow, column + dColumn);
        },
        s.grid.cellSize, dzdx, dzdy);
}

// Multiplying by it turns radians into degrees, dividing turns degrees into radians.
constexpr double kDegrees = 180.0 / std::numbers::pi;

// Runs the function through its registered builder, in strips of stripRows.
std::pair<std::vector<double>, std::vector<uint8_t>> RunFunction(const Surface& s, const char* name, std::vector<Arg> extra,
                                                                 int stripRows) {
    std::vector<Arg> args;
    args.push_back(dalk::test::functions::NodeArg(
        std::make_unique<CellsNode>(CellKind::Float32, s.grid.columns, s.values, s.valid)));
    // The raster goes first and the options follow in the order given. They are moved, so callers
    // build a new list for each run.
    for (Arg& arg : extra) args.push_back(std::move(arg));
    NodePtr node = dalk::test::functions::Build(name, std::move(args));
    // Empty vectors make the caller's size assertion stop the test before a cell is indexed.
    if (!node) return {};
    TestContext ctx(s.grid);
    const Strip all = dalk::test::functions::ReadAll(*node, ctx, stripRows);
    return {all.values, all.valid};
}

Arg KeywordArg(const char* word) { return dalk::test::functions::TextArg(kKeyword, word); }

// Float heights hold about 7 digits: heights near 300 carry 3e-5 of error, which moves a
// slope by well under 1e-3 degrees at these gradients.
constexpr double kAngleTolerance = 1e-3;

TEST(SurfaceFunctionsTest, SlopeAndAspectFollowHorn) {
    const Surface s = MakeSurface();
    // Horn's window needs the rows above and below. With strips of 1 those lie in other strips, 4
    // does not divide the 11 rows evenly, and 11 takes the surface in one go; the results must not
    // depend on it.
    for (const int stripRows : {1, 4, 11}) {
        SCOPED_TRACE(stripRows);
        const auto [slope, slopeValid] = RunFunction(s, "Slope", {}, stripRows);
        std::vector<Arg> steepArgs;
        steepArgs.push_back(NumberArg(2.5));
        steepArgs.push_back(KeywordArg("PERCENTRISE"));
        const auto [steep, steepValid] = RunFunction(s, "Slope", std::move(steepArgs), stripRows);
        const auto [aspect, aspectValid] = RunFunction(s, "Aspect", {}, stripRows);
        ASSERT_EQ(slope.size(), s.values.size());
        for (int row = 0; row < s.grid.rows; ++row)
            for (int column = 0; column < s.grid.columns; ++column) {
                const size_t cell = static_cast<size_t>(row) * s.grid.columns + column;
                // NoData stays NoData; every other cell, border included, gets a value.
                EXPECT_EQ(slopeValid[cell] != 0, s.Valid(row, column)) << row << "," << column;
                EXPECT_EQ(aspectValid[cell] != 0, s.Valid(row, column)) << row << "," << column;
                double dzdx = 0, dzdy = 0;
                // Border cells and cells beside a hole have no reference, so only their validity
                // is checked.
                if (!Gradient(s, row, column, dzdx, dzdy)) continue;
                const double rise = std::hypot(dzdx, dzdy);
                EXPECT_NEAR(slope[cell], std::atan(rise) * kDegrees, kAngleTolerance) << row << "," << column;
                EXPECT_NEAR(steep[cell], 2.5 * rise * 100, 1e-3) << row << "," << column;
                // Burrough and McDonnell's aspect: the compass direction the slope faces.
                const double a = std::atan2(dzdy, -dzdx) * kDegrees;
                // Turns an angle counted anticlockwise from east into one counted clockwise from
                // north, within 0 to 360: 45 stays 45, -135 gives 225, and 135 gives 360 - 135 +
                // 90 = 315.
                const double expected = a < 0 ? 90 - a : a > 90 ? 360 - a + 90 : 90 - a;
                EXPECT_NEAR(aspect[cell], expected, kAngleTolerance) << row << "," << column;
            }
    }
}

TEST(SurfaceFunctionsTest, HillshadeFollowsTheIlluminationFormula) {
    const Surface s = MakeSurface();
    const double azimuth = 280, altitude = 35, z = 1.5;
    for (const int stripRows : {2, 11}) {
        SCOPED_TRACE(stripRows);
        std::vector<Arg> extra;
        extra.push_back(NumberArg(azimuth));
        extra.push_back(NumberArg(altitude));
        extra.push_back(NumberArg(z));
        const auto [shade, shadeValid] = RunFunction(s, "Hillshade", std::move(extra), stripRows);
        ASSERT_EQ(shade.size(), s.values.size());
        // Counts the cells that reach the formula, so that the test cannot pass with all of them
        // skipped. The holes rule out 9 and 6 interior cells, which leaves 48.
        int compared = 0;
        for (int row = 0; row < s.grid.rows; ++row)
            for (int column = 0; column < s.grid.columns; ++column) {
                const size_t cell = static_cast<size_t>(row) * s.grid.columns + column;
                EXPECT_EQ(shadeValid[cell] != 0, s.Valid(row, column)) << row << "," << column;
                double dzdx = 0, dzdy = 0;
                if (!Gradient(s, row, column, dzdx, dzdy)) continue;
                const double zenith = (90 - altitude) / kDegrees;
                // Brings the compass azimuth to the anticlockwise-from-east angle that aspect
                // uses: 280 gives 170, ten degrees north of west.
                const double sun = std::fmod(360 - azimuth + 90, 360) / kDegrees;
                const double slope = std::atan(z * std::hypot(dzdx, dzdy));
                const double aspect = std::atan2(dzdy, -dzdx);
                // Cosine of the angle between the sun and the surface normal. Level ground would
                // give cos(55 degrees) = 0.574 and so 1 + 254 * 0.574 = 146.7; a negative value,
                // for ground turned away from the sun, ends at 1.
                const double light = std::cos(zenith) * std::cos(slope) + std::sin(zenith) * std::sin(slope) * std::cos(sun - aspect);
                // GDAL scales the lit fraction to 1-255, 0 being NoData; the byte may round either way.
                const double expected = std::max(1.0, 1 + 254 * light);
                EXPECT_NEAR(shade[cell], expected, 1.0) << row << "," << column;
                EXPECT_EQ(shade[cell], std::round(shade[cell]));
                ++compared;
            }
        EXPECT_GE(compared, 40);   // 63 interior cells less those next to NoData
    }
}

TEST(SurfaceFunctionsTest, ZFactorMustBePositive) {
    for (const double z : {0.0, -1.0}) {
        std::vector<Arg> args;
        args.push_back(dalk::test::functions::NodeArg(
            std::make_unique<CellsNode>(CellKind::Float32, 1, std::vector<double>{1}, std::vector<uint8_t>{1})));
        args.push_back(NumberArg(z));
        EXPECT_THROW(dalk::test::functions::Build("slope", std::move(args)), EngineError) << z;
    }
}

}  // namespace

namespace {

TEST(SurfaceFunctionsTest, TinyWindows) {
    // GDAL estimates the edges of a window two cells high or wide; a window one cell high
    // or wide has no surface at all.
    for (const auto& [rows, columns] : {std::pair{1, 1}, {1, 5}, {2, 2}, {5, 1}, {2, 7}}) {
        SCOPED_TRACE(::testing::Message() << rows << " x " << columns);
        Surface s;
        s.grid = dalk::test::functions::SmallGrid(rows, columns, 10.0);
        for (int cell = 0; cell < rows * columns; ++cell) {
            // The height grows by 3 per column and 7 per row: with 7 columns, cell 9 is row 1,
            // column 2, at 100 + 6 + 7 = 113.
            s.values.push_back(100 + 3.0 * (cell % columns) + 7.0 * (cell / columns));
            s.valid.push_back(1);
        }
        for (const char* function : {"Slope", "Aspect", "Hillshade"}) {
            const auto [values, valid] = RunFunction(s, function, {}, 1);
            ASSERT_EQ(valid.size(), s.values.size()) << function;
            for (size_t cell = 0; cell < valid.size(); ++cell) {
                // Validity is all or nothing in a window: 2 x 2 has four valid cells, 1 x 5 has
                // none.
                EXPECT_EQ(valid[cell] != 0, rows > 1 && columns > 1) << function << " " << cell;
                if (valid[cell] && std::string(function) == "Hillshade") {
                    EXPECT_GE(values[cell], 1);
                    EXPECT_LE(values[cell], 255);
                }
            }
        }
    }
}

}  // namespace
