// RECLASS, SLICE, the focal functions and Slope run as statements through GridEval on
// GeoTIFFs, checked cell by cell against references computed here over the same cells.
#include "tests/legacy/engine_fixture.h"
#include "tests/legacy/functions_test_support.h"

#include <filesystem>
#include <fstream>
#include <numbers>
#include <map>

namespace dalk::enginetest {
namespace {

using Value = std::optional<double>;

// Keeps two input grids in memory beside the files the engine reads, so a reference can be
// computed from the same cells. The cell-by-cell tests run a statement, read the result through
// Output and compare it with values built from Cell.
class FunctionsEval : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // 300 x 230 cells of 10 map units: more than one strip.
        dem = MakeGrid(300, 230, true,
                       [](int32_t c, int32_t r) { return 500 + 2.5 * c - 1.75 * r + 30 * std::sin(c / 17.0) * std::cos(r / 13.0); },
                       [](int32_t c, int32_t r) { return (c * 3 + r * 5) % 23 == 0; });
        // Blocks 3 columns wide and 4 rows high take the values -1 to 4: column 6, row 4 gives (2
        // + 1) % 6 - 1 = 2. That range reaches three of the class table's ranges, including the
        // one that maps to NoData.
        zones = MakeGrid(300, 230, false, [](int32_t c, int32_t r) { return (c / 3 + r / 4) % 6 - 1; },
                         [](int32_t c, int32_t r) { return (c + 2 * r) % 29 == 0; });
        // The placement has to be set before the grids are written, as Output checks results
        // against this origin and cell size. The grids span x 1000 to 4000 and y 2700 to 5000.
        for (Grid* grid : {&dem, &zones}) {
            grid->cell = 10;
            grid->left = 1000;
            grid->top = 5000;
        }
        WriteGrid(Path("dem"), dem);
        WriteGrid(Path("zones.tif"), zones);
        // Statements name datasets without a folder while Output looks under Path, so bare names
        // have to resolve here.
        dsetC(folder.c_str());
    }

    // The output's cells, which must lie on the input grid from (column0, row0).
    Cells Output(const std::string& name, int32_t columns, int32_t rows, int32_t column0 = 0, int32_t row0 = 0) {
        const Cells cells = ReadGridFile(Path(name));
        EXPECT_EQ(cells.columns, columns);
        EXPECT_EQ(cells.rows, rows);
        // Elements 0 and 3 of a GDAL geotransform are the left and top edges. Rows run downwards,
        // hence the minus: column 20, row 15 starts at x 1200, y 4850.
        EXPECT_DOUBLE_EQ(cells.transform[0], 1000 + 10.0 * column0);
        EXPECT_DOUBLE_EQ(cells.transform[3], 5000 - 10.0 * row0);
        return cells;
    }

    // Returns no value both for a NoData cell and for a position off the grid, so callers that
    // must tell the two apart check the bounds themselves first.
    static Value Cell(const Grid& grid, int32_t column, int32_t row) {
        if (column < 0 || row < 0 || column >= grid.columns || row >= grid.rows) return std::nullopt;
        const size_t index = static_cast<size_t>(row) * grid.columns + column;
        if (!grid.Valid(index)) return std::nullopt;
        // A float grid's formula is computed in double; rounding it to float first makes the
        // reference start from a single-precision value, as the stored cells do.
        return grid.isFloat ? static_cast<double>(static_cast<float>(grid.values[index])) : grid.values[index];
    }

    std::string Messages() const { return ::testing::PrintToString(HookLog::Messages()); }

    Grid dem, zones;
};

TEST_F(FunctionsEval, ReclassAndSliceThroughStatements) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // table before a statement reads it. The malformed entry is the fifth line, counting the
    // comment line, and the valid entry after it must still take effect.
    std::ofstream(Path("classes.rmp"), std::ios::binary)
        << "# zones to classes\n0 2 : 10\n2 4 : 20\n-100 -1 : _NODATA\noops : 3 : 4 : 5 : 6\n500 : 1\n";
    struct Range { double low, high; Value out; };
    // Both ends are inclusive and the first match wins, so the order must follow the file: 2 lies
    // in two ranges and becomes 10, not 20. A single value is a range with equal ends, and an
    // empty out means NoData.
    const std::vector<Range> ranges = {{0, 2, 10.0}, {2, 4, 20.0}, {-100, -1, std::nullopt}, {500, 500, 1.0}};
    // keepUnmapped says what happens to a value in no range: RECLASS keeps it unless NODATA is
    // given, SLICE drops it. The dem exercises this path, because its values stay above 500 -
    // 400.75 - 30 = 69.25 and so only an exact 500 could match a range.
    struct Case { std::string statement; const Grid* input; bool keepUnmapped; const char* output; } cases[] = {
        {"r1.tif = RECLASS(zones.tif, classes.rmp)", &zones, true, "r1.tif"},
        {"r2.tif = RECLASS(zones.tif, " + Path("classes.rmp") + ", NODATA)", &zones, false, "r2.tif"},   // as the library writes it
        {"r3.tif = RECLASS(dem, classes.rmp, DATA)", &dem, true, "r3.tif"},
        {"r4.tif = SLICE(dem, TABLE, classes.rmp)", &dem, false, "r4.tif"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.statement);
        // Without this, a warning logged by the previous case would satisfy the check below.
        HookLog::Lines().clear();
        ASSERT_EQ(Run(test.statement), 0) << Messages();
        bool warned = false;
        for (const std::string& line : HookLog::Messages())
            warned = warned || line.find(Path("classes.rmp") + ":5: ") != std::string::npos;
        EXPECT_TRUE(warned) << Messages();
        const Cells cells = Output(test.output, 300, 230);
        // The output is integer even for the float dem, which is why kept values are truncated in
        // the reference.
        EXPECT_EQ(cells.type, GDT_Int32);
        int mismatches = 0;
        for (int32_t row = 0; row < 230; ++row)
            for (int32_t column = 0; column < 300; ++column) {
                const Value in = Cell(*test.input, column, row);
                Value expected;
                if (in) {
                    const Range* match = nullptr;
                    for (const Range& range : ranges)
                        if (!match && range.low <= *in && *in <= range.high) match = &range;
                    // Three outcomes: the matched class, which may itself be NoData; the input cut
                    // towards zero, so 612.9 stays as 612; or NoData. An input cell that is NoData
                    // skips this and stays NoData.
                    expected = match ? match->out : test.keepUnmapped ? Value(std::trunc(*in)) : std::nullopt;
                }
                const size_t index = static_cast<size_t>(row) * 300 + column;
                const Value actual = cells.valid[index] ? Value(cells.values[index]) : std::nullopt;
                // The counter rises on each mismatch, but just the first three are printed, so a
                // wholly wrong grid does not flood the log with 69000 lines.
                if (actual != expected && ++mismatches <= 3)
                    ADD_FAILURE() << column << "," << row << ": " << ::testing::PrintToString(expected) << " vs "
                                  << ::testing::PrintToString(actual);
            }
        EXPECT_EQ(mismatches, 0);
    }
}

// Offsets of the neighbourhoods used below, written from their definitions.
std::vector<std::pair<int, int>> Offsets(const std::function<bool(int, int)>& member, int reach) {
    // Pairs are row offset first, then column offset. With the shapes used below the circle has 13
    // cells, the box 15 and the ring 12.
    std::vector<std::pair<int, int>> offsets;
    for (int dr = -reach; dr <= reach; ++dr)
        for (int dc = -reach; dc <= reach; ++dc)
            if (member(dr, dc)) offsets.push_back({dr, dc});
    return offsets;
}

TEST_F(FunctionsEval, FocalStatisticsSeeOnlyTheWindow) {
    // A window of columns 20..279 and rows 15..214: cells beyond it are no neighbours.
    ASSERT_EQ(Run("SetCell 10"), 0);
    // The order is left, bottom, right, top. At cell size 10 this gives (3800 - 1200) / 10 = 260
    // columns and (4850 - 2850) / 10 = 200 rows, starting (1200 - 1000) / 10 = 20 columns in and
    // (5000 - 4850) / 10 = 15 rows down.
    ASSERT_EQ(Run("SetWindow 1200 2850 3800 4850"), 0);
    const int32_t column0 = 20, row0 = 15, columns = 260, rows = 200;
    // The radius is cut to whole cells before the distance test. An uncut 2.5 would admit offset
    // (1, 2), whose squared distance 5 is below 6.25.
    const auto circle = Offsets([](int dr, int dc) { return dr * dr + dc * dc <= 4; }, 2);   // 25 map units: radius 2
    // The columns are limited by the reach alone. The same box serves the rectangle given as 5 by
    // 3 cells and the one given as 50 by 30 map units.
    const auto box = Offsets([](int dr, int) { return dr >= -1 && dr <= 1; }, 2);         // 5 columns, 3 rows
    // The lower bound of 1 leaves out the centre cell, so a cell's own value has no vote in its
    // majority.
    const auto ring = Offsets([](int dr, int dc) { return dr * dr + dc * dc >= 1 && dr * dr + dc * dc <= 4; }, 2);
    enum class Stat { Mean, Sum, Majority, Std };
    struct Case {
        const char* statement;
        const char* output;
        const Grid* input;
        const std::vector<std::pair<int, int>>* offsets;
        Stat stat;
        bool noDataRule;
        bool isFloat;
    } cases[] = {
        {"fm.tif = FocalMean(dem, Circle 25 MAP)", "fm.tif", &dem, &circle, Stat::Mean, false, true},
        {"fs.tif = FocalSum(zones.tif, Rectangle 5 3, NODATA)", "fs.tif", &zones, &box, Stat::Sum, true, false},
        {"fj.tif = FocalMajority(zones.tif, Annulus 1 2)", "fj.tif", &zones, &ring, Stat::Majority, false, false},
        {"fd.tif = FocalStd(dem, Rectangle 50 30 MAP, DATA)", "fd.tif", &dem, &box, Stat::Std, false, true},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.statement);
        ASSERT_EQ(Run(test.statement), 0) << Messages();
        const Cells cells = Output(test.output, columns, rows, column0, row0);
        EXPECT_EQ(cells.type, test.isFloat ? GDT_Float32 : GDT_Int32);
        int mismatches = 0;
        for (int32_t row = 0; row < rows; ++row)
            for (int32_t column = 0; column < columns; ++column) {
                std::vector<double> values;
                bool sawNoData = false;
                for (const auto& [dr, dc] : *test.offsets) {
                    const int32_t r = row + dr, c = column + dc;
                    // Skipped before the NoData flag can be set: a neighbour beyond the window
                    // must not void a cell under the NODATA rule, although the input grid may hold
                    // a value there.
                    if (r < 0 || c < 0 || r >= rows || c >= columns) continue;   // outside the window
                    const Value v = Cell(*test.input, column0 + c, row0 + r);
                    if (v) values.push_back(*v);
                    else sawNoData = true;
                }
                Value expected;
                // With no valid neighbour the result is NoData under either rule; with the NODATA
                // keyword one NoData neighbour is enough.
                if (!values.empty() && !(test.noDataRule && sawNoData)) {
                    double sum = 0;
                    for (double v : values) sum += v;
                    const double mean = sum / values.size();
                    if (test.stat == Stat::Mean) expected = mean;
                    if (test.stat == Stat::Sum) expected = sum;
                    if (test.stat == Stat::Std) {
                        double squares = 0;
                        for (double v : values) squares += (v - mean) * (v - mean);
                        // Divides by the count, not the count less one, so a lone valid neighbour
                        // gives 0 rather than a division by zero.
                        expected = std::sqrt(squares / values.size());
                    }
                    if (test.stat == Stat::Majority) {
                        // The map iterates in ascending order and the comparison is strict, so a
                        // tie goes to the lowest value: 1 and 3 seen four times each give 1.
                        std::map<double, int> counts;
                        for (double v : values) ++counts[v];
                        int best = 0;
                        for (const auto& [v, n] : counts)
                            if (n > best) { best = n; expected = v; }
                    }
                }
                const size_t index = static_cast<size_t>(row) * columns + column;
                const Value actual = cells.valid[index] ? Value(cells.values[index]) : std::nullopt;
                // Float results are stored as float: allow the rounding of one float step.
                const bool same = actual.has_value() == expected.has_value() &&
                                  (!actual || std::fabs(*actual - *expected) <= (test.isFloat ? 1e-6 * (1 + std::fabs(*expected)) : 0));
                if (!same && ++mismatches <= 3)
                    ADD_FAILURE() << column << "," << row << ": " << ::testing::PrintToString(expected) << " vs "
                                  << ::testing::PrintToString(actual);
            }
        EXPECT_EQ(mismatches, 0);
    }
}

TEST_F(FunctionsEval, SlopeOfAGeoTiffFollowsHorn) {
    ASSERT_EQ(Run("s.tif = Slope(dem, 2)"), 0) << Messages();
    const Cells cells = Output("s.tif", 300, 230);
    EXPECT_EQ(cells.type, GDT_Float32);
    int compared = 0, mismatches = 0;
    for (int32_t row = 0; row < 230; ++row)
        for (int32_t column = 0; column < 300; ++column) {
            const size_t index = static_cast<size_t>(row) * 300 + column;
            // Validity follows the centre cell alone. Cells at the edge or beside NoData must
            // still have a slope, though their value is not compared below.
            EXPECT_EQ(cells.valid[index] != 0, Cell(dem, column, row).has_value());
            double dzdx = 0, dzdy = 0;
            if (!dalk::test::functions::HornGradient(
                    [&](int dRow, int dColumn) { return Cell(dem, column + dColumn, row + dRow); }, 10, dzdx, dzdy))
                continue;
            // The factor 2 scales the gradient before the arctangent, which differs from doubling
            // the angle: a gradient of 0.25 gives atan(0.5), 26.57 degrees, not 28.07.
            const double expected = std::atan(2 * std::hypot(dzdx, dzdy)) * 180 / std::numbers::pi;
            ++compared;
            // GDAL sums in float: Horn's sums near 5e3 carry 5e-4 each, 1.2e-5 in the
            // gradient, so with z = 2 up to about 1.5e-3 degrees.
            if (std::fabs(cells.values[index] - expected) > 3e-3 && ++mismatches <= 3)
                ADD_FAILURE() << column << "," << row << ": " << expected << " vs " << cells.values[index];
        }
    EXPECT_EQ(mismatches, 0);
    // Guards against a pass with next to nothing compared. One cell in 23 is NoData and the nine
    // cells of a 3 x 3 block have nine different remainders, so about 14/23 of the 67944 interior
    // cells, near 41350, remain.
    EXPECT_GT(compared, 40000);   // 298 x 228 interior cells less those next to NoData
}

TEST_F(FunctionsEval, BadArgumentsFailTheStatementWithTheirMessage) {
    struct Case { const char* statement; const char* message; } cases[] = {
        {"e1.tif = FocalMean(dem, Hexagon 3)", "Unknown keyword"},
        {"e2.tif = FocalMax(dem, Circle 20000)", "nbrhood size"},
        {"e3.tif = RECLASS(zones.tif, missing.rmp)", "Unable to open file"},
        {"e4.tif = FocalSum(dem)", "Incorrect # of arguments"},
        {"e5.tif = SLICE(dem, EQAREA, classes.rmp)", "Unknown keyword"},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.statement);
        HookLog::Lines().clear();
        EXPECT_LT(Run(test.statement), 0);
        EXPECT_NE(Messages().find(test.message), std::string::npos) << Messages();
        // Takes the output name from the statement's first six characters, so names in this table
        // must keep the length of e1.tif.
        EXPECT_FALSE(std::filesystem::exists(Path(std::string(test.statement).substr(0, 6)))) << "no output is left";
    }
}

}  // namespace
}  // namespace dalk::enginetest
