// Statements evaluated cell by cell against a reference computed here over the same cells.
#include "tests/legacy/engine_fixture.h"

#include "platform/com/bstr.h"
#include "platform/host/host.h"
#include "platform/host/legacy_rasters.h"

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>
#include <map>

namespace dalk::enginetest {
namespace {

using Value = std::optional<double>;
using Reference = std::function<Value(const std::map<char, Value>&)>;

// One statement to run and how to judge it. expression is the right-hand side that Check puts
// after "output = ". isFloat sets both the band type expected in the file and the rounding that
// Stored applies.
struct Case {
    const char* expression;
    bool isFloat;
    Reference reference;
};

// NoData in either operand gives NoData and f is not called, so the lambdas passed in deal with
// real numbers only.
Value Arith(Value a, Value b, const std::function<double(double, double)>& f) {
    if (!a || !b) return std::nullopt;
    return f(*a, *b);
}

// The stored value an output cell must hold for the reference value, or none for NoData.
Value Stored(Value value, bool isFloat) {
    if (!value) return std::nullopt;
    if (isFloat) {
        // NaN and infinity become NoData here, so a reference may divide by zero or take the root
        // of a negative number without a guard: 1 / 0 is infinity and gives none.
        if (!std::isfinite(*value) || std::fabs(*value) > FLT_MAX) return std::nullopt;
        // Rounding to float and widening again gives the exact double that a Float32 band yields
        // when read as Float64, so Check can compare with equality instead of a tolerance.
        return static_cast<double>(static_cast<float>(*value));
    }
    // The lower bound is excluded because -2147483647 is the NoData marker of int32 grids. The
    // negated form also sends NaN to NoData. For "a * 1000000000", a = 2 gives 2e9 and is kept,
    // while a = 3 gives 3e9 and becomes NoData.
    if (!(*value > -2147483647.0 && *value <= 2147483647.0)) return std::nullopt;
    // Integer outputs drop the fraction toward zero, so -2.7 is stored as -2 and not -3.
    return std::trunc(*value);
}

// Keeps three input grids both on disk, for the engine, and in memory, for the reference. They
// share size, origin and cell size, so one cell index names the same place in each input and in
// the output.
class LocalEval : public EngineTest {
protected:
    void SetUp() override {
        // The base SetUp must come first: it makes the folder that Path and dsetC use below, and
        // it resets the settings.
        EngineTest::SetUp();
        // 230 rows of 300 cells: two strips, so strip edges are crossed.
        a = MakeGrid(300, 230, false, [](int32_t c, int32_t r) { return (c * 7 + r * 3) % 13 - 3; },
                     [](int32_t c, int32_t r) { return (c + r) % 11 == 0; });
        // Values run from -2 to 4, so b holds zeros and negative numbers, which the division, DIV,
        // MOD and logical cases need. Its NoData pattern differs from that of a, so cells occur
        // where just one of the two is missing.
        b = MakeGrid(300, 230, false, [](int32_t c, int32_t r) { return (c + 2 * r) % 7 - 2; },
                     [](int32_t c, int32_t r) { return (c * r) % 17 == 5; });
        // Values run from about -55.5 to 57.6 and are exactly 0 at column 150, row 0. Sqrt and Ln
        // therefore meet negative input, and Ln meets zero.
        f = MakeGrid(300, 230, true, [](int32_t c, int32_t r) { return (c - 150) * 0.37 + r * 0.011; },
                     [](int32_t c, int32_t r) { return (c + 3 * r) % 19 == 0; });
        WriteGrid(Path("a"), a);
        WriteGrid(Path("b"), b);
        WriteGrid(Path("f"), f);
        // The statements name grids without a folder, while Check looks for the result in this
        // one, so the folder has to be set before the first Run.
        dsetC(folder.c_str());
    }

    // Runs the statement, reads the output file and compares it with the reference at each cell. A
    // failed ASSERT leaves only this helper, so the calling loop goes on to its next case, and the
    // trace names the expression that failed.
    void Check(const Case& test, const std::string& output) {
        SCOPED_TRACE(test.expression);
        ASSERT_EQ(Run(output + " = " + test.expression), 0) << ::testing::PrintToString(HookLog::Messages());
        const Cells cells = ReadGridFile(Path(output));
        // The size is asserted before the loop because its index addresses the inputs as well:
        // with another width the same index would be another cell, and a larger output would run
        // past the end of a, b and f.
        ASSERT_EQ(cells.columns, 300);
        ASSERT_EQ(cells.rows, 230);
        EXPECT_EQ(cells.type, test.isFloat ? GDT_Float32 : GDT_Int32);
        int mismatches = 0;
        for (size_t index = 0; index < cells.values.size(); ++index) {
            // The reference starts from what the files hold. f was written as Float32, so it is
            // rounded to float first; a and b are small whole numbers and need no rounding.
            const std::map<char, Value> operands = {
                {'a', a.Valid(index) ? Value(a.values[index]) : std::nullopt},
                {'b', b.Valid(index) ? Value(b.values[index]) : std::nullopt},
                {'f', f.Valid(index) ? Value(static_cast<double>(static_cast<float>(f.values[index]))) : std::nullopt}};
            const Value expected = Stored(test.reference(operands), test.isFloat);
            const Value actual = cells.valid[index] ? Value(cells.values[index]) : std::nullopt;
            // Two empty optionals compare equal, so NoData on both sides is a match, and NoData
            // against a number is not. The count rises at each mismatch, but only the first three
            // are printed.
            if (expected != actual && ++mismatches <= 3)
                ADD_FAILURE() << "cell " << index << ": expected " << ::testing::PrintToString(expected) << ", got "
                              << ::testing::PrintToString(actual);
        }
        EXPECT_EQ(mismatches, 0);
    }

    Grid a, b, f;
};

TEST_F(LocalEval, OperatorsAndFunctionsMatchTheReference) {
    auto A = [](const std::map<char, Value>& v) { return v.at('a'); };
    auto B = [](const std::map<char, Value>& v) { return v.at('b'); };
    auto F = [](const std::map<char, Value>& v) { return v.at('f'); };
    // The one-operand counterpart of Arith: NoData stays NoData and g is not called.
    auto map1 = [](Value x, const std::function<double(double)>& g) { return x ? Value(g(*x)) : std::nullopt; };
    // References return the plain mathematical result and Check passes it through Stored, so range
    // and rounding are not repeated in each row. Some rows pin operator precedence: "a + b * 2 **
    // 2" is matched with a + b * 4, so the power binds before the product and the product before
    // the sum.
    const std::vector<Case> cases = {
        {"a + b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return x + y; }); }},
        {"a - b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return x - y; }); }},
        {"a * b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return x * y; }); }},
        {"a * 1000000000", false, [&](auto& v) { return map1(A(v), [](double x) { return x * 1e9; }); }},
        {"a / b", true, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return x / y; }); }},
        {"a DIV b", false, [&](auto& v) -> Value {
             // Unlike the floating-point "a / b" row, zero has to be caught here, because an
             // integer division by zero is undefined in C++ and Stored would come too late.
             if (!A(v) || !B(v) || *B(v) == 0) return std::nullopt;
             // Integer division truncates toward zero: -3 DIV 2 is -1, where rounding down would
             // give -2.
             return double(int64_t(*A(v)) / int64_t(*B(v)));
         }},
        {"a MOD b", false, [&](auto& v) -> Value {
             if (!A(v) || !B(v) || *B(v) == 0) return std::nullopt;
             // The remainder takes the sign of the dividend, so -3 MOD 2 is -1 and not 1.
             return double(int64_t(*A(v)) % int64_t(*B(v)));
         }},
        {"f MOD 2", true, [&](auto& v) { return map1(F(v), [](double x) { return std::fmod(x, 2.0); }); }},
        {"a ** 2", false, [&](auto& v) { return map1(A(v), [](double x) { return x * x; }); }},
        {"f * 2.5 - a", true, [&](auto& v) { return Arith(F(v), A(v), [](double x, double y) { return x * 2.5 - y; }); }},
        {"( - a)", false, [&](auto& v) { return map1(A(v), [](double x) { return -x; }); }},
        {"a == b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return double(x == y); }); }},
        {"a <> b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return double(x != y); }); }},
        {"a < b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return double(x < y); }); }},
        {"a <= f", false, [&](auto& v) { return Arith(A(v), F(v), [](double x, double y) { return double(x <= y); }); }},
        {"a > b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return double(x > y); }); }},
        {"a >= b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return double(x >= y); }); }},
        {"a AND b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return double(x != 0 && y != 0); }); }},
        {"a OR b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return double(x != 0 || y != 0); }); }},
        {"a XOR b", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return double((x != 0) != (y != 0)); }); }},
        {"NOT a", false, [&](auto& v) { return map1(A(v), [](double x) { return double(x == 0); }); }},
        {"(a + b) * 2 - f / 4", true, [&](auto& v) -> Value {
             if (!A(v) || !B(v) || !F(v)) return std::nullopt;
             // One float operand makes the whole result float: with a = 3, b = 1 and f = 2 the
             // cell is 8 - 0.5 = 7.5.
             return (*A(v) + *B(v)) * 2 - *F(v) / 4;
         }},
        {"a + b * 2 ** 2", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return x + y * 4; }); }},
        {"a > 0 AND b > 0 OR f < 0", false, [&](auto& v) -> Value {
             // NoData in one operand makes the result NoData even where the others would already
             // decide the logical value, for example where f < 0 is true but b is missing.
             if (!A(v) || !B(v) || !F(v)) return std::nullopt;
             return double((*A(v) > 0 && *B(v) > 0) || *F(v) < 0);
         }},
        {"CON(a > 5, a, b)", false, [&](auto& v) -> Value {
             // Only the condition can make the whole CON NoData. The branch that is not taken has
             // no effect: with a = 7 the result is 7 even where b is NoData.
             if (!A(v)) return std::nullopt;
             return *A(v) > 5 ? A(v) : B(v);
         }},
        {"CON(a > 5, f)", true, [&](auto& v) -> Value {
             // Without a third argument, a false condition gives NoData, the same as a missing
             // condition.
             if (!A(v) || !(*A(v) > 5)) return std::nullopt;
             return F(v);
         }},
        {"CON(ISNULL(a), 0, (a + b) * 2)", false, [&](auto& v) -> Value {
             // ISNULL turns a missing a into a true condition, so the cell becomes 0 although (a +
             // b) * 2 has no value there. Where a is present but b is not, the second branch is
             // taken and the result is NoData.
             if (!A(v)) return 0.0;
             return Arith(A(v), B(v), [](double x, double y) { return (x + y) * 2; });
         }},
        {"SETNULL(a > 5, b)", false, [&](auto& v) -> Value {
             // A cell is cleared when the condition holds and also when the condition itself is
             // NoData, so b passes only where a is known and at most 5.
             if (!A(v) || *A(v) > 5) return std::nullopt;
             return B(v);
         }},
        {"ISNULL(f)", false, [&](auto& v) -> Value { return F(v) ? 0.0 : 1.0; }},
        {"SELECT(a, 'VALUE == 3 OR VALUE >= 7')", false, [&](auto& v) -> Value {
             if (!A(v) || !(*A(v) == 3 || *A(v) >= 7)) return std::nullopt;
             return A(v);
         }},
        {"SELECT(a, 'NOT (value < 2) AND VALUE <> 5 XOR VALUE = 9')", false, [&](auto& v) -> Value {
             if (!A(v)) return std::nullopt;
             const double x = *A(v);
             // AND binds before XOR. With x = 3 the left side is true and the right false, so 3 is
             // kept. With x = 9 both are true and cancel out, and with x = 5 both are false, so
             // these two become NoData. The statement also mixes upper and lower case VALUE, and
             // uses = where the row above uses ==.
             return (!(x < 2) && x != 5) != (x == 9) ? A(v) : std::nullopt;
         }},
        {"Abs(( - f))", true, [&](auto& v) { return map1(F(v), [](double x) { return std::fabs(x); }); }},
        {"Abs(a)", false, [&](auto& v) { return map1(A(v), [](double x) { return std::fabs(x); }); }},
        {"Sqrt(f)", true, [&](auto& v) { return map1(F(v), [](double x) { return std::sqrt(x); }); }},
        {"Exp(f)", true, [&](auto& v) { return map1(F(v), [](double x) { return std::exp(x); }); }},
        {"Ln(f)", true, [&](auto& v) { return map1(F(v), [](double x) { return std::log(x); }); }},
        {"Log10(a)", true, [&](auto& v) { return map1(A(v), [](double x) { return std::log10(x); }); }},
        {"Sin(f)", true, [&](auto& v) { return map1(F(v), [](double x) { return std::sin(x); }); }},
        {"Cos(f)", true, [&](auto& v) { return map1(F(v), [](double x) { return std::cos(x); }); }},
        {"Tan(f)", true, [&](auto& v) { return map1(F(v), [](double x) { return std::tan(x); }); }},
        {"Int(f)", false, [&](auto& v) { return map1(F(v), [](double x) { return std::trunc(x); }); }},
        {"Round(f)", false, [&](auto& v) { return map1(F(v), [](double x) { return std::round(x); }); }},
        {"Float(a)", true, A},
        {"(a)", false, A},
        {"Min(a, b, f)", true, [&](auto& v) -> Value {
             // One missing argument makes the minimum NoData; it is not skipped in favour of the
             // other two.
             if (!A(v) || !B(v) || !F(v)) return std::nullopt;
             return std::min({*A(v), *B(v), *F(v)});
         }},
        {"max(a, b)", false, [&](auto& v) { return Arith(A(v), B(v), [](double x, double y) { return std::max(x, y); }); }},
    };
    // The index gives each case an output file of its own, so the cells that Check reads cannot
    // come from an earlier statement.
    for (size_t index = 0; index < cases.size(); ++index) Check(cases[index], "out" + std::to_string(index) + ".tif");
}

TEST_F(LocalEval, ConstantsNeedACellSizeAndAWindow) {
    // This must run before any SetCell or SetWindow. A constant has no input grid from which a
    // cell size or extent could be taken, so the statement fails until both are set.
    EXPECT_EQ(Run("k.tif = 7"), -1);
    // The whole log is compared: the statement text arrives through slot 18, then the reason
    // through slot 25.
    EXPECT_EQ(HookLog::Messages(), (std::vector<std::string>{"18 k.tif = 7", "25 Cellsize or analysis window are not set"}));
    ASSERT_EQ(Run("SetCell 2"), 0);
    ASSERT_EQ(Run("SetWindow 10 20 19 26"), 0);   // 4.5 by 3 cells: whole cells from the top-left corner
    ASSERT_EQ(Run("k.tif = 7 * 3"), 0);
    const Cells cells = ReadGridFile(Path("k.tif"));
    // The width of 9 divided by the cell size 2 is 4.5, which is rounded up to 5 columns, so the
    // grid ends at x = 20, past the window's right edge at 19. The height of 6 gives exactly 3
    // rows.
    EXPECT_EQ(cells.columns, 5);
    EXPECT_EQ(cells.rows, 3);
    // The window's left and top edges are kept exactly, so the surplus from rounding up lies on
    // the right and, in general, at the bottom.
    EXPECT_EQ(cells.transform[0], 10);
    EXPECT_EQ(cells.transform[3], 26);
    EXPECT_EQ(cells.transform[1], 2);
    EXPECT_EQ(cells.type, GDT_Int32);
    for (size_t index = 0; index < cells.values.size(); ++index) {
        EXPECT_TRUE(cells.valid[index]);
        EXPECT_EQ(cells.values[index], 21);
    }
}

// Inputs of other cell sizes and origins are read by coordinates, under each rule.
TEST_F(EngineTest, InputsMeetByCoordinates) {
    // With 30 rows, c * 100 + r differs in each cell, so reading a neighbour by mistake shows up
    // as a wrong sum.
    Grid fine = MakeGrid(40, 30, false, [](int32_t c, int32_t r) { return c * 100 + r; },
                         [](int32_t c, int32_t r) { return c == 3 && r == 4; });
    Grid coarse = MakeGrid(9, 8, true, [](int32_t c, int32_t r) { return c * 0.5 - r * 1.25; });
    // These overrides must precede WriteGrid, because the file's transform and the reference
    // sampler At both use them. The coarse grid now covers x from 3.3 to 43.8 and y from -4.3 to
    // 31.7, while the fine one covers 0 to 40 and 0 to 30, so neither contains the other.
    coarse.cell = 4.5;
    coarse.left = 3.3;
    coarse.top = 31.7;
    WriteGrid(Path("fine"), fine);
    WriteGrid(Path("coarse"), coarse);
    dsetC(folder.c_str());

    // The two statements to run and the cell size and box they must lead to. The box is written
    // out by hand, so the expected geometry does not depend on the engine.
    struct Rule {
        const char* cell;
        const char* window;
        double cellSize;
        double xmin, ymax, xmax, ymin;   // the box the window rule gives
    };
    const std::vector<Rule> rules = {
        {"SetCell ", "SetWindow ", 4.5, 3.3, 30, 40, 0},   // defaults: largest cell, intersection
        {"SetCell MinOf", "SetWindow MinOf", 1, 3.3, 30, 40, 0},
        {"SetCell 0.7", "SetWindow MaxOf", 0.7, 0, 31.7, 3.3 + 9 * 4.5, 31.7 - 8 * 4.5},
        {"SetCell 2", "SetWindow 5.1 2.2 17.9 20", 2, 5.1, 20, 17.9, 2.2},
    };
    for (const Rule& rule : rules) {
        SCOPED_TRACE(std::string(rule.cell) + " / " + rule.window);
        // Settings last from one Run to the next, so without this reset each rule would start from
        // the cell size and window of the rule before it.
        dalk::eval::CurrentSettings() = {};
        ASSERT_EQ(Run(rule.cell), 0);
        ASSERT_EQ(Run(rule.window), 0);
        // The output name is reused for each rule; removing the file ensures that the cells read
        // below were written in this round.
        std::filesystem::remove(Path("mix.tif"));
        ASSERT_EQ(Run("mix.tif = fine + coarse"), 0) << ::testing::PrintToString(HookLog::Messages());
        const Cells cells = ReadGridFile(Path("mix.tif"));
        // A partly covered cell counts as a whole one: the last rule gives 12.8 / 2 = 6.4, hence 7
        // columns. The small subtraction keeps a quotient that is whole but comes out slightly
        // high from adding an extra column.
        const int32_t columns = int32_t(std::ceil((rule.xmax - rule.xmin) / rule.cellSize - 1e-6));
        const int32_t rows = int32_t(std::ceil((rule.ymax - rule.ymin) / rule.cellSize - 1e-6));
        ASSERT_EQ(cells.columns, columns);
        ASSERT_EQ(cells.rows, rows);
        EXPECT_DOUBLE_EQ(cells.transform[0], rule.xmin);
        EXPECT_DOUBLE_EQ(cells.transform[3], rule.ymax);
        EXPECT_DOUBLE_EQ(cells.transform[1], rule.cellSize);
        int mismatches = 0, valid = 0;
        for (int32_t row = 0; row < rows; ++row)
            for (int32_t column = 0; column < columns; ++column) {
                // Inputs are sampled at the centre of the output cell. With cell size 2 and xmin
                // 5.1, column 0 looks at x = 6.1, which is column 6 of the fine grid and column 0
                // of the coarse one.
                const double x = rule.xmin + (column + 0.5) * rule.cellSize;
                const double y = rule.ymax - (row + 0.5) * rule.cellSize;
                const Value p = fine.At(x, y), q = coarse.At(x, y);
                // The coarse value is rounded as its Float32 file stores it, the sum is taken in
                // double, and the result is rounded again as the float output stores it. A point
                // outside either grid counts as NoData.
                const Value expected = p && q ? Value(double(float(*p + double(float(*q))))) : std::nullopt;
                const size_t index = size_t(row) * size_t(columns) + size_t(column);
                const Value actual = cells.valid[index] ? Value(cells.values[index]) : std::nullopt;
                valid += actual.has_value();
                if (expected != actual && ++mismatches <= 3)
                    ADD_FAILURE() << "cell " << column << "," << row << ": " << ::testing::PrintToString(expected)
                                  << " vs " << ::testing::PrintToString(actual);
            }
        EXPECT_EQ(mismatches, 0);
        // Without this check, an output of nothing but NoData would pass wherever the reference
        // also found no overlap.
        EXPECT_GT(valid, 0);
    }
}

TEST_F(EngineTest, MaskCellsOfNoDataBecomeNoData) {
    const Grid value = MakeGrid(20, 20, false, [](int32_t c, int32_t r) { return c + r; });
    Grid mask = MakeGrid(7, 7, false, [](int32_t, int32_t) { return 1; }, [](int32_t c, int32_t r) { return (c + r) % 3 == 0; });
    // The mask now covers x from 1 to 22 and y from -1 to 20, so it leaves out column 0 of the
    // value grid, and its 3-unit cells each span several value cells.
    mask.cell = 3;
    mask.left = 1;
    mask.top = 20;
    WriteGrid(Path("v.tif"), value);
    WriteGrid(Path("m.tif"), mask);
    // The mask is a setting and not part of a statement: it holds for the runs that follow until
    // SetMask Off below.
    ASSERT_EQ(Run("SetMask " + Path("m.tif")), 0);
    ASSERT_EQ(Run(Path("o.tif") + " = " + Path("v.tif") + " * 2"), 0);
    const Cells cells = ReadGridFile(Path("o.tif"));
    ASSERT_EQ(cells.columns, 20);
    for (int32_t row = 0; row < 20; ++row)
        for (int32_t column = 0; column < 20; ++column) {
            const double x = column + 0.5, y = 20 - (row + 0.5);
            // A point outside the mask counts like a NoData mask cell. At row 0, column 0 lies
            // outside it, column 1 falls in mask cell (0, 0), which is NoData, and column 4 falls
            // in mask column 1, which is valid, so 2 * 4 = 8 is expected.
            const Value expected = mask.At(x, y) ? Value(2.0 * (column + row)) : std::nullopt;
            const size_t index = size_t(row) * 20 + size_t(column);
            EXPECT_EQ(cells.valid[index] ? Value(cells.values[index]) : std::nullopt, expected) << column << "," << row;
        }
    ASSERT_EQ(Run("SetMask Off"), 0);
    ASSERT_EQ(Run(Path("p.tif") + " = " + Path("v.tif") + " * 2"), 0);
    const Cells unmasked = ReadGridFile(Path("p.tif"));
    // All 20 * 20 cells are valid again, including column 0, so nothing of the mask remains after
    // it is switched off.
    EXPECT_EQ(std::count(unmasked.valid.begin(), unmasked.valid.end(), 1), 400);
}

// Callback for the in-memory use call below: user points to the caller's Cells, which it fills
// from band 1. It leaves valid and transform untouched, does not close the dataset, and reports a
// failed read as -1.
int32_t ReadInMemory(void* dataset, void* user) {
    auto* cells = static_cast<Cells*>(user);
    GDALDatasetH handle = static_cast<GDALDatasetH>(dataset);
    cells->columns = GDALGetRasterXSize(handle);
    cells->rows = GDALGetRasterYSize(handle);
    GDALRasterBandH band = GDALGetRasterBand(handle, 1);
    cells->type = GDALGetRasterDataType(band);
    cells->values.resize(size_t(cells->columns) * size_t(cells->rows));
    return GDALRasterIO(band, GF_Read, 0, 0, cells->columns, cells->rows, cells->values.data(), cells->columns,
                        cells->rows, GDT_Float64, 0, 0) == CE_None ? 0 : -1;
}

TEST_F(EngineTest, InMemoryInputsAndOutputs) {
    const Grid value = MakeGrid(6, 4, true, [](int32_t c, int32_t r) { return c * 1.5 - r; });
    GDALDatasetH memory = GDALCreate(GDALGetDriverByName("MEM"), "", 6, 4, 1, GDT_Float32, nullptr);
    // The same placement that MakeGrid gives a grid of 4 rows: left edge 0, top edge 4, cell size
    // 1, with y falling from row to row.
    double transform[6] = {0, 1, 0, 4, 0, -1};
    GDALSetGeoTransform(memory, transform);
    std::vector<float> cells(value.values.begin(), value.values.end());
    ASSERT_EQ(GDALRasterIO(GDALGetRasterBand(memory, 1), GF_Write, 0, 0, 6, 4, cells.data(), 6, 4, GDT_Float32, 0, 0), CE_None);
    // The raster is registered under its bare name; statements reach it with the in_memory prefix.
    ASSERT_EQ(dalkInMemoryRaster(kDalkInMemoryRegister, "engine_in", memory, nullptr, nullptr), 0);

    ASSERT_EQ(Run("in_memory\\engine_out = in_memory\\engine_in * 2"), 0) << ::testing::PrintToString(HookLog::Messages());
    Cells out;
    ASSERT_EQ(dalkInMemoryRaster(kDalkInMemoryUse, "engine_out", nullptr, &ReadInMemory, &out), 0);
    EXPECT_EQ(out.type, GDT_Float32);
    ASSERT_EQ(out.values.size(), value.values.size());
    // Doubling a float changes only its exponent, so the product is exact here and needs no
    // further rounding before the comparison.
    for (size_t index = 0; index < out.values.size(); ++index)
        EXPECT_EQ(out.values[index], double(float(value.values[index])) * 2);
    // Writing over an input is refused, also for in-memory names.
    EXPECT_EQ(Run("in_memory/engine_in = in_memory\\engine_in + 1"), -1);
    EXPECT_EQ(HookLog::Messages().back(), "25 Overwrite input grid");
    dalkInMemoryRaster(kDalkInMemoryRemove, "engine_in", nullptr, nullptr, nullptr);
    dalkInMemoryRaster(kDalkInMemoryRemove, "engine_out", nullptr, nullptr, nullptr);
}

// An extensionless output is a native grid: an int32 or float32 GeoTIFF, tiled and
// compressed, with its statistics stored, which the host reports as format "GRID".
TEST_F(EngineTest, NativeGridOutputsCarryTheirStatistics) {
    // The grid is larger than 256 in both directions, so it spans four tiles, three of them only
    // partly filled, and the statistics have to be gathered across all of them. Every tenth column
    // is NoData and must not count.
    const Grid value = MakeGrid(300, 270, false, [](int32_t c, int32_t r) { return (c * 31 + r * 17) % 101 - 50; },
                                [](int32_t c, int32_t) { return c % 10 == 0; });
    WriteGrid(Path("v"), value);
    dsetC(folder.c_str());
    ASSERT_EQ(Run("nat = v - 3"), 0);
    ASSERT_TRUE(std::filesystem::exists(Path("nat")));
    // A finished run may leave no file with ".part" in its name beside the result.
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".part"), std::string::npos) << entry.path();

    GDALDatasetH dataset = GDALOpen(Path("nat").c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    EXPECT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(dataset)), "GTiff");
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    int blockX = 0, blockY = 0;
    GDALGetBlockSize(band, &blockX, &blockY);
    EXPECT_EQ(blockX, 256);
    EXPECT_EQ(blockY, 256);
    const char* compression = GDALGetMetadataItem(dataset, "COMPRESSION", "IMAGE_STRUCTURE");
    EXPECT_STREQ(compression ? compression : "", "DEFLATE");
    int hasNoData = 0;
    EXPECT_EQ(GDALGetRasterNoDataValue(band, &hasNoData), -2147483647.0);
    EXPECT_TRUE(hasNoData);
    double minimum = 0, maximum = 0, mean = 0, stddev = 0;
    // Both flags are FALSE: GDAL may neither approximate nor compute the statistics, so it returns
    // CE_None only if they are already stored with the file.
    ASSERT_EQ(GDALGetRasterStatistics(band, FALSE, FALSE, &minimum, &maximum, &mean, &stddev), CE_None);
    GDALClose(dataset);

    double sum = 0, lo = 1e300, hi = -1e300;
    int64_t count = 0;
    for (size_t index = 0; index < value.values.size(); ++index)
        if (value.Valid(index)) { const double v = value.values[index] - 3; sum += v; ++count; lo = std::min(lo, v); hi = std::max(hi, v); }
    const double expectedMean = sum / double(count);
    // The squares need the finished mean, hence a second pass. Dividing by count, not count - 1,
    // gives the standard deviation of the whole population.
    double squares = 0;
    for (size_t index = 0; index < value.values.size(); ++index)
        if (value.Valid(index)) squares += (value.values[index] - 3 - expectedMean) * (value.values[index] - 3 - expectedMean);
    // Minimum and maximum are whole numbers taken from cells and must match exactly. Mean and
    // deviation get a tolerance because the order of summation affects their last digits.
    EXPECT_EQ(minimum, lo);
    EXPECT_EQ(maximum, hi);
    EXPECT_NEAR(mean, expectedMean, 1e-9);
    EXPECT_NEAR(stddev, std::sqrt(squares / double(count)), 1e-9);

    ComPtr<IRasterDataset> host;
    ASSERT_EQ(dalk::host::OpenRasterDataset(Path("nat"), &host), S_OK);
    BSTR format = nullptr;
    ASSERT_EQ(host->get_Format(&format), S_OK);
    EXPECT_EQ(std::wstring(format), L"GRID");
    // get_Format hands over a BSTR that the caller owns, so it is freed here once the text has
    // been compared.
    SysFreeString(format);
}

}  // namespace
}  // namespace dalk::enginetest

namespace dalk::enginetest {
namespace {

// A grid of several rows of output blocks runs on worker trees; the cells, the mask, an
// input of another cell size and the statistics come out as one pass would give them.
TEST_F(EngineTest, RowsOfBlocksRunSideBySide) {
    const Grid p = MakeGrid(310, 1100, true, [](int32_t c, int32_t r) { return (c % 97) * 0.25 - (r % 89) * 0.5; },
                            [](int32_t c, int32_t r) { return (c * 3 + r) % 23 == 0; });
    Grid q = MakeGrid(160, 560, false, [](int32_t c, int32_t r) { return (c + r) % 9 - 4; });
    // q covers x from -3 to 317 and y from -15 to 1105, so it surrounds p on every side. Its cells
    // are twice as wide and start outside p: the first output column, at x = 0.5, reads q column
    // 1.
    q.cell = 2;
    q.left = -3;
    q.top = 1105;
    Grid m = MakeGrid(31, 110, false, [](int32_t, int32_t) { return 1; }, [](int32_t c, int32_t r) { return (c + r) % 7 == 0; });
    m.cell = 10;
    m.top = 1100;
    WriteGrid(Path("p"), p);
    WriteGrid(Path("q"), q);
    WriteGrid(Path("m"), m);
    dsetC(folder.c_str());
    // By default the largest input cell size would be used, which is at least the 2 of q. Setting
    // 1 keeps one output cell per cell of p.
    ASSERT_EQ(Run("SetCell 1"), 0);
    ASSERT_EQ(Run("SetMask m"), 0);
    ASSERT_EQ(Run("out = CON(q > 0, p * q, SETNULL(q < -2, p - 1))"), 0) << ::testing::PrintToString(HookLog::Messages());
    const Cells cells = ReadGridFile(Path("out"));
    ASSERT_EQ(cells.columns, 310);
    ASSERT_EQ(cells.rows, 1100);
    int mismatches = 0;
    double sum = 0;
    int64_t count = 0;
    for (int32_t row = 0; row < 1100; ++row)
        for (int32_t column = 0; column < 310; ++column) {
            const double x = column + 0.5, y = 1100 - (row + 0.5);
            const Value pv = p.At(x, y), qv = q.At(x, y);
            Value expected;
            // p can be tested up front because both branches that yield a number use it, and the
            // remaining case, q < -2, is NoData anyway.
            if (m.At(x, y) && qv && pv) {
                const double pf = double(float(*pv));
                // With p = -2.5, q = 3 gives -7.5. With q from -2 to 0 the inner SETNULL passes p
                // - 1 = -3.5, and below -2 nothing is assigned, so NoData is expected.
                if (*qv > 0) expected = double(float(pf * *qv));
                else if (!(*qv < -2)) expected = double(float(pf - 1));
            }
            const size_t index = size_t(row) * 310 + size_t(column);
            const Value actual = cells.valid[index] ? Value(cells.values[index]) : std::nullopt;
            // The sum uses the cells read from the file, not the expected ones, so the mean check
            // below compares the stored statistics with the very cells they describe.
            if (actual) { sum += *actual; ++count; }
            if (expected != actual && ++mismatches <= 3)
                ADD_FAILURE() << column << "," << row << ": " << ::testing::PrintToString(expected) << " vs "
                              << ::testing::PrintToString(actual);
        }
    EXPECT_EQ(mismatches, 0);
    GDALDatasetH dataset = GDALOpen(Path("out").c_str(), GA_ReadOnly);
    ASSERT_NE(dataset, nullptr);
    double minimum, maximum, mean, stddev;
    ASSERT_EQ(GDALGetRasterStatistics(GDALGetRasterBand(dataset, 1), FALSE, FALSE, &minimum, &maximum, &mean, &stddev), CE_None);
    GDALClose(dataset);
    EXPECT_NEAR(mean, sum / double(count), 1e-9);
}

}  // namespace
}  // namespace dalk::enginetest

namespace dalk::enginetest {
namespace {

// RECLASS and SLICE run on worker trees that share the table read from the file: the cells
// match the first-match reading of the file, one pass (the same statement behind a focal
// node, which keeps it serial) gives the same cells, and a bad line is reported once.
TEST_F(EngineTest, RemapsRunSideBySideOnOneTable) {
    const Grid p = MakeGrid(310, 1100, true, [](int32_t c, int32_t r) { return (c % 97) * 0.25 - (r % 89) * 0.5; },
                            [](int32_t c, int32_t r) { return (c * 5 + r) % 29 == 0; });
    WriteGrid(Path("p"), p);
    struct Range {
        double low, high;
        std::optional<int32_t> output;   // nullopt: _NODATA
    };
    // The lines of the file in the same order, without the malformed one. The first two ranges
    // both contain -10, which makes the order matter: the first match gives 1.
    const std::vector<Range> ranges = {{-50, -10, 1}, {-10, 0, 2}, {5, 10, std::nullopt}, {12.5, 30, 4}};
    {
        std::ofstream file(Path("classes.rmp"));
        file << "-50 -10 : 1\n-10 0 : 2\nnot a line\n5 10 : _NODATA\n12.5 30 : 4\n";
    }
    dsetC(folder.c_str());
    // Both statements must give the same cells: a minimum over a 1 by 1 rectangle returns p
    // unchanged and only adds the focal node. keepUnmapped tells whether a value that no range
    // covers is kept or becomes NoData.
    struct Case {
        const char* name;
        std::string parallel, serial;
        bool keepUnmapped;
    };
    const std::vector<Case> cases = {
        {"reclass", "RECLASS(p, classes.rmp)", "RECLASS(FocalMin(p, Rectangle 1 1), classes.rmp)", true},
        {"slice", "SLICE(p, TABLE, classes.rmp)", "SLICE(FocalMin(p, Rectangle 1 1), TABLE, classes.rmp)", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        // Clears the lines of the previous round, which would otherwise be counted together with
        // this run's single warning.
        HookLog::Lines().clear();
        ASSERT_EQ(Run(std::string("side = ") + test.parallel), 0) << ::testing::PrintToString(HookLog::Messages());
        // Copied before the serial statement runs, because that run reads the same file and writes
        // to the same log.
        const auto warnings = HookLog::Messages();
        ASSERT_EQ(warnings.size(), 1u) << ::testing::PrintToString(warnings);
        EXPECT_EQ(warnings[0].rfind("23 ", 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find("classes.rmp:3: "), std::string::npos) << warnings[0];
        ASSERT_EQ(Run(std::string("one = ") + test.serial), 0) << ::testing::PrintToString(HookLog::Messages());
        const Cells side = ReadGridFile(Path("side")), one = ReadGridFile(Path("one"));
        ASSERT_EQ(side.columns, 310);
        ASSERT_EQ(side.rows, 1100);
        EXPECT_EQ(side.values, one.values);
        EXPECT_EQ(side.valid, one.valid);
        int mismatches = 0;
        for (int32_t row = 0; row < 1100; ++row)
            for (int32_t column = 0; column < 310; ++column) {
                const Value pv = p.At(column + 0.5, 1100 - (row + 0.5));
                Value expected;
                if (pv) {
                    const double v = double(float(*pv));
                    bool mapped = false;
                    // The first range that contains v decides, with both ends included. For v = 7
                    // this is the _NODATA range: expected stays empty, but mapped is set, so the
                    // fallback below does not bring the value back.
                    for (const Range& range : ranges)
                        if (range.low <= v && v <= range.high) {
                            if (range.output) expected = double(*range.output);
                            mapped = true;
                            break;
                        }
                    // RECLASS keeps a value that lies in a gap between ranges, cut to a whole
                    // number: 11.5 becomes 11. SLICE leaves it as NoData.
                    if (!mapped && test.keepUnmapped) expected = std::trunc(v);
                }
                const size_t index = size_t(row) * 310 + size_t(column);
                const Value actual = side.valid[index] ? Value(side.values[index]) : std::nullopt;
                if (expected != actual && ++mismatches <= 3)
                    ADD_FAILURE() << column << "," << row << ": " << ::testing::PrintToString(expected) << " vs "
                                  << ::testing::PrintToString(actual);
            }
        EXPECT_EQ(mismatches, 0);
    }
}

}  // namespace
}  // namespace dalk::enginetest
