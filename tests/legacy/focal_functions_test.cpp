// Focal statistics kernels, strip by strip with their halo, against a brute-force loop
// over the neighbourhood's cells on the whole grid.
#include "platform/legacy/velkor/functions/focal.h"
#include "tests/legacy/functions_test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace {

using namespace dalk::eval::functions;
using dalk::eval::Strip;

// Cells lie row by row, so cell (r, c) sits at r * columns + c in both vectors. A zero in valid
// marks NoData, and the number stored in values there must not influence a result.
struct Grid {
    int rows, columns;
    std::vector<double> values;
    std::vector<uint8_t> valid;
};

Grid RandomGrid(int rows, int columns, bool integers, unsigned seed) {
    std::mt19937 random(seed);
    Grid grid{rows, columns, {}, {}};
    // Whole numbers are drawn from -3 to 3. Floats are -50000 to 49999 scaled by a power of two
    // from 2^-10 to 2^9. A cell keeps its drawn value even when the next draw makes it NoData, so
    // a kernel that forgets to test valid picks up a plausible but wrong number.
    for (int i = 0; i < rows * columns; ++i) {
        // Few distinct integers so that majorities and ties happen; floats span magnitudes.
        const double value = integers ? static_cast<double>(static_cast<int>(random() % 7) - 3)
                                      : std::ldexp(static_cast<double>(random() % 100000) - 50000.0,
                                                   static_cast<int>(random() % 20) - 10);
        grid.values.push_back(value);
        grid.valid.push_back(random() % 6 != 0);
    }
    return grid;
}

// The strip the evaluator hands a focal node: grid rows [first, first + count), rows
// outside the grid invalid.
Strip Rows(const Grid& grid, int first, int count) {
    Strip strip;
    strip.Reset(first, count, grid.columns);
    for (int row = 0; row < count; ++row)
        for (int column = 0; column < grid.columns; ++column) {
            const size_t index = strip.Index(row, column);
            // first is negative when the halo reaches above the grid: with first = -1, strip row 0
            // maps to grid row -1 and is filled as invalid.
            const int gridRow = first + row;
            const bool inside = gridRow >= 0 && gridRow < grid.rows;
            // The filler lies far outside the -3 to 3 of the whole-number grids, so a sum or
            // maximum that reads an off-grid row without testing valid misses the reference
            // clearly.
            strip.values[index] = inside ? grid.values[gridRow * grid.columns + column] : 12345.0;
            strip.valid[index] = inside ? grid.valid[gridRow * grid.columns + column] : 0;
        }
    return strip;
}

// The plain statement of the rules.
bool Reference(FocalStatistic statistic, const Neighbourhood& nbr, bool noDataRule, const Grid& grid, int row,
               int column, double& result) {
    // Holds the plain cell values, while the weights go into the two running totals. Only Sum and
    // Mean use the weights; the other statistics treat the neighbourhood's cells alike.
    std::vector<double> values;
    double weighted = 0, weights = 0;
    for (const NeighbourCell& cell : nbr.cells) {
        const int r = row + cell.row, c = column + cell.column;
        // Off-grid cells are skipped before the NoData test, so the grid's edge shrinks the
        // neighbourhood and does not make the result NoData, even under the NODATA rule.
        if (r < 0 || r >= grid.rows || c < 0 || c >= grid.columns) continue;
        if (!grid.valid[r * grid.columns + c]) {
            // Under the NODATA rule one invalid cell inside the grid settles the result, whatever
            // the others hold. Under DATA the cell is left out of both the totals and the weights.
            if (noDataRule) return false;
            continue;
        }
        const double v = grid.values[r * grid.columns + c];
        values.push_back(v);
        weighted += cell.weight * v;
        weights += cell.weight;
    }
    if (values.empty()) return false;
    switch (statistic) {
    case FocalStatistic::Sum: result = weighted; return true;
    // Weights with mixed signs can cancel to zero. The quotient is then meaningless, and the false
    // return tells the caller to expect NoData and ignore result.
    case FocalStatistic::Mean: result = weighted / weights; return weights != 0;
    case FocalStatistic::Minimum: result = *std::min_element(values.begin(), values.end()); return true;
    case FocalStatistic::Maximum: result = *std::max_element(values.begin(), values.end()); return true;
    // This is the population deviation, divided by n and not n - 1: the values 1 and 3 have mean 2
    // and squares adding up to 2, which gives sqrt(2 / 2) = 1.
    case FocalStatistic::Std: {
        double mean = 0, squares = 0;
        for (double v : values) mean += v;
        mean /= values.size();
        for (double v : values) squares += (v - mean) * (v - mean);
        result = std::sqrt(squares / values.size());
        return true;
    }
    case FocalStatistic::Majority: {
        std::map<double, int> counts;
        for (double v : values) ++counts[v];
        int best = 0;
        // The map runs in ascending order and a later value must have a strictly larger count to
        // win, so a tie goes to the smallest value: 2, 2, -1, -1, 3 gives -1.
        for (const auto& [value, count] : counts)
            if (count > best) { best = count; result = value; }
        return true;
    }
    }
    return false;
}

// Runs the kernel over the grid in strips of stripRows, as the evaluator would.
void CheckAgainstReference(FocalStatistic statistic, const std::string& text, bool noDataRule, const Grid& grid,
                           bool integers, int stripRows) {
    const ParsedNeighbourhood parsed = ParseNeighbourhood(text, 1.0);
    // ASSERT leaves this helper alone, not the test that called it, so the caller's loops go on to
    // their next combination after a failure.
    ASSERT_EQ(parsed.error, NeighbourhoodError::None) << text;
    const Neighbourhood& nbr = parsed.neighbourhood;
    // scratch and out are reused from strip to strip, so anything the kernel leaves behind from
    // one strip would show up as a mismatch in the next.
    FocalScratch scratch;
    Strip out;
    for (int row0 = 0; row0 < grid.rows; row0 += stripRows) {
        // The last strip may be short: 13 rows in strips of 4 give 4, 4, 4 and 1, so out also has
        // to shrink between calls.
        const int rows = std::min(stripRows, grid.rows - row0);
        // The input carries up extra rows above the strip and down below it. For a 3 x 3 box and
        // output rows 0 to 3 that is six rows starting at -1, the first of them outside the grid.
        const Strip in = Rows(grid, row0 - nbr.up, rows + nbr.up + nbr.down);
        FocalStrip(statistic, nbr, noDataRule, integers, in, grid.rows, row0, rows, out, scratch);
        ASSERT_EQ(out.row0, row0);
        ASSERT_EQ(out.rows, rows);
        ASSERT_EQ(out.columns, grid.columns);
        for (int row = 0; row < rows; ++row)
            for (int column = 0; column < grid.columns; ++column) {
                double expected = 0;
                // The reference works in whole-grid rows, hence row0 + row, while out is indexed
                // from the top of its own strip.
                const bool expectedValid = Reference(statistic, nbr, noDataRule, grid, row0 + row, column, expected);
                const size_t index = out.Index(row, column);
                // Validity is compared first and must agree, because the value of a NoData cell
                // carries no meaning and is skipped.
                ASSERT_EQ(out.valid[index] != 0, expectedValid) << "cell " << row0 + row << "," << column;
                if (!expectedValid) continue;
                // Whole numbers sum exactly; float sums differ from the reference only in order.
                const double tolerance = integers ? 0.0 : 1e-12 * (1.0 + std::fabs(expected)) * nbr.cells.size();
                // With whole numbers the tolerance is 0, which demands equality. For floats it
                // grows with the result and the cell count: an expected 999 over 9 cells allows
                // 9e-9.
                ASSERT_NEAR(out.values[index], expected, tolerance) << "cell " << row0 + row << "," << column;
            }
    }
}

// Strips of 1, 4 and 13 rows cover single rows, an uneven split and the whole grid at once. A
// result that depends on where the strips are cut fails for at least one of them.
TEST(FocalFunctionsTest, EveryStatisticAndShapeMatchesTheBruteForce) {
    const FocalStatistic statistics[] = {FocalStatistic::Mean, FocalStatistic::Sum, FocalStatistic::Minimum,
                                         FocalStatistic::Maximum, FocalStatistic::Std, FocalStatistic::Majority};
    // Even sizes such as 5 x 2 have no middle row or column, so they reach further to one side of
    // the cell than to the other. 20 x 9 is wider than the 11 columns.
    const char* shapes[] = {"Rectangle 3 3", "Rectangle 5 2", "Rectangle 1 4", "Rectangle 20 9", "Circle 2",
                            "Annulus 1 2", "Wedge 3 300 45", "Irregular 3 2 1 0 1;0 1 1", "Weight 3 3 1 2 1;0 4 0;1 2 1",
                            "HighPass"};
    const Grid ints = RandomGrid(13, 11, true, 1), floats = RandomGrid(13, 11, false, 2);
    for (const FocalStatistic statistic : statistics)
        for (const char* shape : shapes)
            for (const bool noDataRule : {false, true})
                for (const int stripRows : {1, 4, 13}) {
                    SCOPED_TRACE(::testing::Message() << "statistic " << static_cast<int>(statistic) << " " << shape
                                                      << (noDataRule ? " NODATA" : " DATA") << " strips of " << stripRows);
                    CheckAgainstReference(statistic, shape, noDataRule, ints, true, stripRows);
                    CheckAgainstReference(statistic, shape, noDataRule, floats, false, stripRows);
                }
}

TEST(FocalFunctionsTest, NeighbourhoodWiderThanTheWindow) {
    // 2 x 3 cells under a 9 x 7 rectangle and a circle of 4: every cell sees the whole grid.
    const Grid grid = RandomGrid(2, 3, true, 3);
    for (const FocalStatistic statistic : {FocalStatistic::Sum, FocalStatistic::Maximum, FocalStatistic::Majority})
        for (const char* shape : {"Rectangle 9 7", "Circle 4"}) {
            SCOPED_TRACE(shape);
            // With one-row strips the halo is larger than the grid itself, so most input rows are
            // invalid filler.
            CheckAgainstReference(statistic, shape, false, grid, true, 1);
            // Under the NODATA rule a single NoData cell anywhere makes the whole output NoData,
            // since each window covers the full grid.
            CheckAgainstReference(statistic, shape, true, grid, true, 2);
        }
}

TEST(FocalFunctionsTest, FloatSpikesDoNotLeakIntoLaterCells) {
    // A sliding float sum would keep the rounding error of 1e30 after the spike left.
    Grid grid{1, 8, {1, 1, 1e30, 1, 1, 1, -std::numeric_limits<double>::infinity(), 2}, {1, 1, 1, 1, 1, 1, 1, 1}};
    for (const FocalStatistic statistic : {FocalStatistic::Sum, FocalStatistic::Mean}) {
        FocalScratch scratch;
        Strip out;
        const ParsedNeighbourhood parsed = ParseNeighbourhood("Rectangle 3 1", 1.0);
        // The fourth argument, false, says the input is not whole numbers, so the kernel has to
        // treat the values as floats. A neighbourhood one row high needs no halo, so the strip is
        // the grid itself.
        FocalStrip(statistic, parsed.neighbourhood, false, false, Rows(grid, 0, 1), 1, 0, 1, out, scratch);
        const double divisor = statistic == FocalStatistic::Sum ? 1.0 : 3.0;
        // Column 0 sees only columns 0 and 1, so the sum is 2 and the mean is 2 / 2 = 1. The
        // divisor of 3 fits full windows only.
        EXPECT_EQ(out.values[0], statistic == FocalStatistic::Sum ? 2.0 : 1.0);
        // Columns 3 to 5 hold three ones. A running sum would have swallowed the ones next to
        // 1e30, and taking the spike out again would leave 1 here instead of 3.
        EXPECT_EQ(out.values[4], 3.0 / divisor);   // the spike is two cells away
        // Infinity is a valid value, not NoData: the windows of columns 6 and 7 both contain it,
        // and finite neighbours cannot change the sum or the mean.
        EXPECT_EQ(out.values[6], -std::numeric_limits<double>::infinity());
        EXPECT_EQ(out.values[7], -std::numeric_limits<double>::infinity());
    }
}

TEST(FocalFunctionsTest, NoValidNeighbourAndTheNoDataOption) {
    // Column 0 is NoData in every row, the centre of column 1 too.
    Grid grid{3, 3, {0, 5, 6, 0, 7, 8, 0, 9, 10}, {0, 1, 1, 0, 0, 1, 0, 1, 1}};
    const ParsedNeighbourhood single = ParseNeighbourhood("Rectangle 1 1", 1.0);
    const ParsedNeighbourhood box = ParseNeighbourhood("Rectangle 3 3", 1.0);
    FocalScratch scratch;
    Strip out;
    FocalStrip(FocalStatistic::Mean, single.neighbourhood, false, true, Rows(grid, 0, 3), 3, 0, 3, out, scratch);
    EXPECT_EQ(out.valid, grid.valid) << "a cell that sees only itself follows its own NoData";
    // The strip starts at -1 and has five rows: the three output rows plus one halo row on either
    // side.
    FocalStrip(FocalStatistic::Maximum, box.neighbourhood, true, true, Rows(grid, -1, 5), 3, 0, 3, out, scratch);
    // Windows centred on columns 0 and 1 meet the NoData column. Those centred on column 2 reach
    // only columns 1 and 2, and it is the NoData centre cell that spoils them.
    EXPECT_EQ(out.valid, std::vector<uint8_t>(9, 0)) << "every 3 x 3 window meets a NoData cell";
    FocalStrip(FocalStatistic::Maximum, box.neighbourhood, false, true, Rows(grid, -1, 5), 3, 0, 3, out, scratch);
    ASSERT_EQ(out.valid[0], 1);
    EXPECT_EQ(out.values[0], 5);    // rows 0-1, columns 0-1 hold only one valid cell, the 5
    // The last cell sees 8, 9 and 10; the 7 in the centre is NoData and is left out.
    EXPECT_EQ(out.values[8], 10);
}

// The registered functions: options, units, cell kinds and the legacy messages.
dalk::eval::NodePtr BuildFocal(const char* name, const Grid& grid, dalk::eval::CellKind kind,
                               std::vector<dalk::eval::Arg> options) {
    using namespace dalk::test::functions;
    std::vector<dalk::eval::Arg> args;
    // The input grid must be the first argument, with the options following in the caller's order.
    args.push_back(NodeArg(std::make_unique<CellsNode>(kind, grid.columns, grid.values, grid.valid)));
    for (dalk::eval::Arg& option : options) args.push_back(std::move(option));
    return Build(name, std::move(args));
}

// The results are compared with the same reference as the bare kernels, so a wrong option, unit or
// default shows up as wrong cells. The lower-case focalsum entry checks that names are found
// regardless of case.
TEST(FocalFunctionsTest, RegisteredFunctionsReadTheirOptions) {
    using namespace dalk::test::functions;
    using dalk::eval::CellKind;
    using dalk::eval::kDefault;
    using dalk::eval::kKeyword;
    using dalk::eval::kNeighbourhood;
    const Grid grid = RandomGrid(9, 8, true, 5);
    struct Case {
        const char* function;
        FocalStatistic statistic;
        const char* text;      // as the parser hands it; null for "#"
        const char* option;    // DATA, NODATA or null
        const char* cellText;  // the same neighbourhood in cells, for the reference
        // Whole-number input stays Int32 for sums, extremes and majorities, but the 0.5 weight
        // turns the sum into Float32, as do Mean and Std by their nature.
        CellKind intType;      // the result kind for integer input
    } cases[] = {
        {"FocalMean", FocalStatistic::Mean, "Rectangle 30 20 MAP", nullptr, "Rectangle 3 2", CellKind::Float32},
        {"focalsum", FocalStatistic::Sum, "Circle 25 MAP", "NODATA", "Circle 2", CellKind::Int32},
        {"FocalSum", FocalStatistic::Sum, "Weight 2 1 1 0.5", "DATA", "Weight 2 1 1 0.5", CellKind::Float32},
        {"FocalMin", FocalStatistic::Minimum, nullptr, "NODATA", "Rectangle 3 3", CellKind::Int32},
        {"FocalMax", FocalStatistic::Maximum, "Wedge 20 90 180 MAP", nullptr, "Wedge 2 90 180", CellKind::Int32},
        {"FocalStd", FocalStatistic::Std, "Annulus 1 2", nullptr, "Annulus 1 2", CellKind::Float32},
        {"FocalMajority", FocalStatistic::Majority, "Irregular 3 1 1 0 1", "DATA", "Irregular 3 1 1 0 1", CellKind::Int32},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.function);
        std::vector<dalk::eval::Arg> options;
        // The "#" placeholder asks for the default neighbourhood, which the FocalMin case expects
        // to be a 3 x 3 rectangle.
        options.push_back(test.text ? TextArg(kNeighbourhood, test.text) : TextArg(kDefault, "#"));
        if (test.option) options.push_back(TextArg(kKeyword, test.option));
        dalk::eval::NodePtr node = BuildFocal(test.function, grid, CellKind::Int32, std::move(options));
        ASSERT_TRUE(node);
        EXPECT_EQ(node->type(), test.intType);
        // Cells are 10 map units wide, so 30 x 20 MAP has to match 3 x 2 cells, and a radius of 25
        // MAP the circle of 2 cells.
        TestContext ctx(SmallGrid(grid.rows, grid.columns, 10.0));
        const Strip out = ReadAll(*node, ctx, 4);
        const ParsedNeighbourhood cells = ParseNeighbourhood(test.cellText, 1.0);
        ASSERT_EQ(cells.error, NeighbourhoodError::None);
        // A case without an option is held to the DATA rule, so this also pins the default.
        const bool noDataRule = test.option && std::string(test.option) == "NODATA";
        for (int row = 0; row < grid.rows; ++row)
            for (int column = 0; column < grid.columns; ++column) {
                double expected = 0;
                const bool valid = Reference(test.statistic, cells.neighbourhood, noDataRule, grid, row, column, expected);
                ASSERT_EQ(out.valid[out.Index(row, column)] != 0, valid) << row << "," << column;
                if (valid) {
                    EXPECT_NEAR(out.values[out.Index(row, column)], expected, 1e-12) << row << "," << column;
                }
            }
    }
    // Float input gives float sums, minima and majorities.
    for (const char* function : {"FocalSum", "FocalMin", "FocalMajority"}) {
        // The options are rebuilt for each function because BuildFocal moves them into the node.
        std::vector<dalk::eval::Arg> options;
        options.push_back(TextArg(kNeighbourhood, "Rectangle 3 3"));
        EXPECT_EQ(BuildFocal(function, grid, CellKind::Float32, std::move(options))->type(), CellKind::Float32) << function;
    }
}

TEST(FocalFunctionsTest, LargeNeighbourhoodsHonourTheBreakWithinAStrip) {
    using namespace dalk::test::functions;
    const Grid grid = RandomGrid(40, 30, true, 7);
    std::vector<dalk::eval::Arg> options;
    options.push_back(TextArg(dalk::eval::kNeighbourhood, "Circle 20"));
    dalk::eval::NodePtr node = BuildFocal("FocalMean", grid, dalk::eval::CellKind::Int32, std::move(options));
    TestContext ctx(SmallGrid(grid.rows, grid.columns));
    // Must be set before the node runs. The 40 rows are asked for in a single Read, so a check
    // made once per strip would not reach the third one.
    ctx.breakAfter = 3;
    node->Prepare(ctx);
    Strip out;
    EXPECT_THROW(node->Read(ctx, 0, grid.rows, out), dalk::eval::EngineError);
    // The count also includes any check made during Prepare, and work that carried on after the
    // break would push it past 3.
    EXPECT_EQ(ctx.breakChecks, 3) << "checked row by row, stopped at the break";
}

TEST(FocalFunctionsTest, BadNeighbourhoodsFailWithTheLegacyTexts) {
    using namespace dalk::test::functions;
    const Grid grid = RandomGrid(3, 3, true, 6);
    // The phrase, and its detail as the argument for the numbered text's "%1".
    struct Case { const char* text; const char* message; std::vector<std::string> args; } cases[] = {
        {"Hexagon 3", "Unknown keyword", {"Hexagon"}},
        {"LowPass 3", "Unknown keyword", {"3"}},
        {"Circle -2", "nbrhood size", {}},
        {"Irregular 2 2 1 1 1", "Invalid IRREGULAR neighborhood mask", {"the kernel has 3 values for 2 x 2 cells"}},
        {"Weight 1 1 0", "Invalid WEIGHT neighborhood mask", {"the kernel covers no cell"}},
        {"Weight /no/such/kernel", "Unable to open file", {"/no/such/kernel"}},
    };
    for (const Case& test : cases) {
        std::vector<dalk::eval::Arg> options;
        options.push_back(TextArg(dalk::eval::kNeighbourhood, test.text));
        // Building succeeds even with a bad neighbourhood text; the error is expected from
        // Prepare.
        dalk::eval::NodePtr node = BuildFocal("FocalMean", grid, dalk::eval::CellKind::Int32, std::move(options));
        TestContext ctx(SmallGrid(3, 3));
        try {
            node->Prepare(ctx);
            // Reached only when Prepare did not throw. It records the failure and lets the
            // remaining cases run.
            ADD_FAILURE() << test.text << " was taken";
        } catch (const dalk::eval::EngineError& error) {
            // The phrase and its detail are compared separately, so the detail must travel in args
            // and not be merged into the text.
            EXPECT_EQ(error.text(), test.message) << test.text;
            EXPECT_EQ(error.args(), test.args) << test.text;
            EXPECT_EQ(error.prefix(), "FocalMean") << test.text;
        }
    }
}

}  // namespace
