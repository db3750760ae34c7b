// Neighbourhood texts of the focal functions, against a membership test written from the
// shapes' definitions.
#include "platform/legacy/velkor/functions/neighbourhood.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <map>
#include <set>

namespace {

using namespace dalk::eval::functions;

// The integer whose square lies closest to r squared, the smaller on a tie.
int ClosestRadius(double r) {
    // Squares beyond the one just above r only lie further away, so the search can stop at the
    // truncated r plus 1. The strict comparison keeps the smaller radius on a tie. For r = 2.6, r
    // squared is 6.76: 2 misses by 2.76 and 3 by 2.24, so the result is 3.
    int best = 0;
    for (int t = 1; t <= static_cast<int>(r) + 1; ++t)
        if (std::fabs(r * r - t * t) < std::fabs(r * r - best * best)) best = t;
    return best;
}

// Angles are degrees counterclockwise from east, with both edges included. A wedge whose start is
// not below its end runs through east: 270 to 90 becomes 270 to 450. Equal angles would become a
// full turn here, so the caller skips this test for shapes without a wedge.
bool WedgeHolds(int dRow, int dColumn, double start, double end) {
    if (start >= end) end += 360;
    // The processing cell has no direction of its own; giving it the start angle puts it inside
    // whatever the wedge.
    double angle = start;
    if (dRow != 0 || dColumn != 0) {
        angle = std::atan2(-dRow, dColumn) * 180 / std::numbers::pi;   // up is +y
        if (angle < 0) angle += 360;
    }
    // The angle is also tried one turn up and one turn down, because the range may pass 360. Due
    // east is 0, which misses 270 to 450, but 0 + 360 = 360 falls inside.
    return (angle >= start && angle <= end) || (angle + 360 >= start && angle + 360 <= end) ||
           (angle - 360 >= start && angle - 360 <= end);
}

// The set drops repeated cells, so callers compare the size of the cell list separately to catch a
// cell listed twice.
std::set<std::pair<int, int>> Members(const Neighbourhood& nbr) {
    std::set<std::pair<int, int>> cells;
    for (const NeighbourCell& cell : nbr.cells) cells.insert({cell.row, cell.column});
    return cells;
}

struct ShapeCase {
    const char* text;
    double cellSize;
    int outer;          // reach in cells that the text must give
    int inner;          // annulus only, else -1
    double start, end;  // wedge only (start == end: no wedge)
    // Zero means no hand count is given, and the check against it is skipped.
    size_t count;       // cells, worked by hand
};

TEST(NeighbourhoodFunctionsTest, RoundShapesMatchTheirDefinitions) {
    const ShapeCase cases[] = {
        {"Circle 1", 1, 1, -1, 0, 0, 5},
        {"circle 2.6", 1, 3, -1, 0, 0, 29},           // 2.6^2 - 4 = 2.76 > |2.6^2 - 9| = 2.24
        {"Circle 26 MAP", 10, 3, -1, 0, 0, 29},
        {"Circle 2.5 CELL", 1, 2, -1, 0, 0, 13},      // 2.25 against 2.75: the truncated radius
        {"Annulus 1 2", 1, 2, 1, 0, 0, 12},
        {"Annulus 1.2 3.7", 1, 4, 1, 0, 0, 48},
        {"ANNULUS 12 37 map", 10, 4, 1, 0, 0, 48},
        {"Annulus 2 2", 1, 2, 1, 0, 0, 12},           // equal radii: the inner shrinks
        {"Wedge 2 0 90", 1, 2, -1, 0, 90, 6},
        {"Wedge 20 0 90 MAP", 10, 2, -1, 0, 90, 6},
        {"Wedge 3 270 90", 1, 3, -1, 270, 90, 0},     // wraps through east
        {"Wedge 3 45 200", 1, 3, -1, 45, 200, 0},
    };
    for (const ShapeCase& test : cases) {
        SCOPED_TRACE(test.text);
        const ParsedNeighbourhood parsed = ParseNeighbourhood(test.text, test.cellSize);
        ASSERT_EQ(parsed.error, NeighbourhoodError::None) << parsed.detail;
        const Neighbourhood& nbr = parsed.neighbourhood;
        EXPECT_FALSE(nbr.weighted);
        // The reach is that of the full circle in all four directions, even for a wedge: "Wedge 2
        // 0 90" has cells only up and to the right, yet down and left are 2 as well.
        EXPECT_EQ(nbr.up, test.outer);
        EXPECT_EQ(nbr.down, test.outer);
        EXPECT_EQ(nbr.left, test.outer);
        EXPECT_EQ(nbr.right, test.outer);
        std::set<std::pair<int, int>> expected;
        for (int dRow = -test.outer; dRow <= test.outer; ++dRow)
            for (int dColumn = -test.outer; dColumn <= test.outer; ++dColumn) {
                const int d2 = dRow * dRow + dColumn * dColumn;
                // Both radii are inclusive and compared as whole squares, so no rounding enters.
                // "Annulus 2 2" has radii 1 and 2 and keeps squared distances 1, 2 and 4, four
                // cells each, which gives the 12 in the table.
                if (d2 > test.outer * test.outer || (test.inner >= 0 && d2 < test.inner * test.inner)) continue;
                if (test.start != test.end && !WedgeHolds(dRow, dColumn, test.start, test.end)) continue;
                expected.insert({dRow, dColumn});
            }
        EXPECT_EQ(Members(nbr), expected);
        EXPECT_EQ(nbr.cells.size(), expected.size()) << "no cell twice";
        // The hand count checks the expected set itself, so a mistake in this test's own
        // membership rule would show too.
        if (test.count) {
            EXPECT_EQ(expected.size(), test.count);
        }
        for (const NeighbourCell& cell : nbr.cells) EXPECT_EQ(cell.weight, 1.0);
    }
    // The radius rule against a search over the integers.
    for (double r = 0; r < 12; r += 0.05)
        EXPECT_EQ(RadiusCells(r), ClosestRadius(r)) << r;
}

// Sides are rounded to whole cells after MAP sizes are divided by the cell size: 24 and 25 at cell
// size 10 are 2.4 columns and 2.5 rows, giving 2 and 3.
TEST(NeighbourhoodFunctionsTest, RectanglesTakeColumnsThenRows) {
    struct Case { const char* text; double cellSize; int columns, rows; } cases[] = {
        {"Rectangle 5 3", 1, 5, 3}, {"Rectangle 50 30 MAP", 10, 5, 3}, {"rectangle 4 2", 1, 4, 2},
        {"Rectangle 1 1", 1, 1, 1}, {"Rectangle 2.4 2.5", 1, 2, 3}, {"Rectangle 24 25 Map", 10, 2, 3},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.text);
        const ParsedNeighbourhood parsed = ParseNeighbourhood(test.text, test.cellSize);
        ASSERT_EQ(parsed.error, NeighbourhoodError::None) << parsed.detail;
        const Neighbourhood& nbr = parsed.neighbourhood;
        EXPECT_EQ(nbr.left + nbr.right + 1, test.columns);
        EXPECT_EQ(nbr.up + nbr.down + 1, test.rows);
        // With 2 rows, (2 - 1) / 2 = 0 rows lie above and 1 below; with 4 columns, 1 lies to the
        // left and 2 to the right.
        EXPECT_EQ(nbr.up, (test.rows - 1) / 2) << "an even side keeps the extra cell below";
        EXPECT_EQ(nbr.left, (test.columns - 1) / 2) << "an even side keeps the extra cell to the right";
        std::set<std::pair<int, int>> expected;
        for (int dRow = -nbr.up; dRow <= nbr.down; ++dRow)
            for (int dColumn = -nbr.left; dColumn <= nbr.right; ++dColumn) expected.insert({dRow, dColumn});
        EXPECT_EQ(Members(nbr), expected);
        EXPECT_EQ(nbr.cells.size(), static_cast<size_t>(test.columns * test.rows));
    }
}

TEST(NeighbourhoodFunctionsTest, KernelsInlineAndFromFiles) {
    // 3 columns, 2 rows: the processing cell is row 0, column 1.
    ParsedNeighbourhood irregular = ParseNeighbourhood("Irregular 3 2 1 0 1; 0 2 0", 5);
    ASSERT_EQ(irregular.error, NeighbourhoodError::None) << irregular.detail;
    EXPECT_FALSE(irregular.neighbourhood.weighted);
    // Any non-zero value makes a member, and the semicolon only separates values. Row 0 reads 1 0
    // 1 and gives columns -1 and 1; row 1 reads 0 2 0 and gives column 0.
    EXPECT_EQ(Members(irregular.neighbourhood), (std::set<std::pair<int, int>>{{0, -1}, {0, 1}, {1, 0}}));
    // The 2 in the text selects its cell but does not become a weight.
    for (const NeighbourCell& cell : irregular.neighbourhood.cells) EXPECT_EQ(cell.weight, 1.0);

    const std::string path = ::testing::TempDir() + "nbr_functions_test.txt";
    {
        // Binary mode keeps the carriage returns exactly as written, so the kernel is read with CR
        // LF line ends on every platform.
        std::ofstream out(path, std::ios::binary);
        out << "3 3\r\n 0.5 0 -1\r\n 0 2 0\r\n 1e-1 0 3\r\n";
    }
    const ParsedNeighbourhood weight = ParseNeighbourhood("Weight " + path + " CELL", 1);
    ASSERT_EQ(weight.error, NeighbourhoodError::None) << weight.detail;
    EXPECT_TRUE(weight.neighbourhood.weighted);
    std::map<std::pair<int, int>, double> weights;
    for (const NeighbourCell& cell : weight.neighbourhood.cells) weights[{cell.row, cell.column}] = cell.weight;
    // Cells of weight zero are left out, so five of the nine values remain. A negative weight
    // stays a member.
    EXPECT_EQ(weights, (std::map<std::pair<int, int>, double>{
                           {{-1, -1}, 0.5}, {{-1, 1}, -1}, {{0, 0}, 2}, {{1, -1}, 0.1}, {{1, 1}, 3}}));
    std::remove(path.c_str());

    const ParsedNeighbourhood high = ParseNeighbourhood("HighPass", 1);
    ASSERT_EQ(high.error, NeighbourhoodError::None);
    double sum = 0;
    for (const NeighbourCell& cell : high.neighbourhood.cells) sum += cell.weight;
    EXPECT_EQ(high.neighbourhood.cells.size(), 9u);
    // The weights cancel, so a constant surface would give zero; the tolerance allows for rounding
    // in the sum.
    EXPECT_NEAR(sum, 0.0, 1e-12);
    const ParsedNeighbourhood low = ParseNeighbourhood("lowpass", 1);
    ASSERT_EQ(low.error, NeighbourhoodError::None);
    EXPECT_EQ(low.neighbourhood.cells.size(), 9u);
    EXPECT_TRUE(low.neighbourhood.weighted);
}

// Each text must give its own error kind, so a caller can tell an unknown shape from a bad size, a
// bad kernel or an unreadable kernel file. Shape names that take no size, such as LowPass, become
// unknown when one follows.
TEST(NeighbourhoodFunctionsTest, BadTextsAreRefusedWithTheirReason) {
    const std::string bigKernel = ::testing::TempDir() + "nbr_functions_big.txt";
    {
        std::ofstream out(bigKernel, std::ios::binary);
        // The header promises 10,000,000,000 cells but only three values follow, so the text must
        // be refused without room being made for that many.
        out << "100000 100000\n1 1 1\n";   // the header may not size the kernel
    }
    struct Case { std::string text; NeighbourhoodError error; } cases[] = {
        {"", NeighbourhoodError::UnknownShape},
        {"Hexagon 3", NeighbourhoodError::UnknownShape},
        {"LowPass 3", NeighbourhoodError::UnknownShape},
        {"Rectangle 3", NeighbourhoodError::BadSize},
        {"Rectangle 3 0", NeighbourhoodError::BadSize},
        {"Rectangle 3 x", NeighbourhoodError::BadSize},
        {"Rectangle 3,5 3", NeighbourhoodError::BadSize},
        {"Circle -1", NeighbourhoodError::BadSize},
        {"Circle 5000", NeighbourhoodError::BadSize},
        {"Circle 3 MAP", NeighbourhoodError::None},   // 0.3 cells: the processing cell alone
        {"Annulus 3 2", NeighbourhoodError::BadSize},
        // Sizes beyond int32 are refused before any conversion.
        {"Rectangle 1 1e20", NeighbourhoodError::BadSize},
        {"Rectangle 3e9 3", NeighbourhoodError::BadSize},
        {"Circle 1e20", NeighbourhoodError::BadSize},
        {"Circle 1e300 MAP", NeighbourhoodError::BadSize},
        {"Annulus 3000 1e308", NeighbourhoodError::BadSize},
        {"Annulus 1e20 1e21", NeighbourhoodError::BadSize},
        {"Wedge 1e20 0 90", NeighbourhoodError::BadSize},
        {"Wedge 2 0", NeighbourhoodError::BadSize},
        {"Irregular", NeighbourhoodError::BadIrregular},
        {"Irregular 2 2 1 0 1", NeighbourhoodError::BadIrregular},
        {"Irregular 2 2 0 0 0 0", NeighbourhoodError::BadIrregular},
        {"Irregular 2.5 2 1 1 1 1", NeighbourhoodError::BadIrregular},
        {"Weight 1 1 x", NeighbourhoodError::BadWeight},
        {"Irregular " + bigKernel, NeighbourhoodError::BadIrregular},
        {"Weight /no/such/kernel.txt", NeighbourhoodError::KernelFile},
    };
    for (const Case& test : cases) {
        // Cell size 10 matters only to the MAP texts. "Circle 3 MAP" becomes radius 0.3, whose
        // square 0.09 is nearer to 0 than to 1, so it is valid. "Circle 1e300 MAP" is still 1e299
        // cells, and squaring that overflows a double.
        const ParsedNeighbourhood parsed = ParseNeighbourhood(test.text, 10);
        EXPECT_EQ(parsed.error, test.error) << test.text;
        // A refused text must also carry a detail message; the accepted one need not.
        if (test.error != NeighbourhoodError::None) {
            EXPECT_FALSE(parsed.detail.empty()) << test.text;
        }
    }
    std::remove(bigKernel.c_str());
}

}  // namespace
