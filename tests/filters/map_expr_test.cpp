// Where clauses on cell values: parsing, the worked range lists, exact set logic against a
// brute-force predicate over every whole number, and number reading under a comma-decimal
// global locale.
#include "filters/map_expr.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <functional>
#include <locale>
#include <string>
#include <vector>

namespace {

// The tree has to be formed before it can be evaluated. Any success code is accepted from
// FormTree, because a clause with a dangling OR goes through here too. The ranges are returned by
// value, as the expression ends with this function.
std::vector<ValueRange> RangesOf(const wchar_t* clause, double minimum, double maximum, bool integer) {
    MapExpr root{String(clause)};
    EXPECT_TRUE(SUCCEEDED(root.FormTree())) << String(clause).ToUtf8();
    EXPECT_EQ(S_OK, root.Evaluate(minimum, maximum, integer));
    return root.Ranges();
}

// Both ends count as inside. A strict comparison therefore has to be expressed by moving the bound
// itself.
bool Contains(const std::vector<ValueRange>& ranges, double v) {
    for (const ValueRange& r : ranges)
        if (r.low <= v && v <= r.high) return true;
    return false;
}

TEST(MapExpr, ParsesComparisonsAndLogic) {
    struct Case { const wchar_t* clause; int32_t kind; int32_t logical; int32_t comparison; double value; };
    // The field may be bare, quoted or in brackets and in either case, and operators may be
    // symbols or words, with or without blanks. Numbers may have an exponent: -1.5e1 is -15. The
    // zeros in the last columns of the branch rows are not compared.
    const Case cases[] = {
        {L"VALUE>=5", MapExpr::kLeaf, 0, MapExpr::kGreaterEqual, 5},
        {L"value <> 2", MapExpr::kLeaf, 0, MapExpr::kNotEqual, 2},
        {L"VALUE<>2", MapExpr::kLeaf, 0, MapExpr::kNotEqual, 2},
        {L"[VALUE] < 2", MapExpr::kLeaf, 0, MapExpr::kLess, 2},
        {L"\"VALUE\" le -1.5e1", MapExpr::kLeaf, 0, MapExpr::kLessEqual, -15},
        {L"((VALUE GT 3))", MapExpr::kLeaf, 0, MapExpr::kGreater, 3},
        {L"(VALUE > 1) AND (VALUE < 5)", MapExpr::kBranch, MapExpr::kAnd, 0, 0},
        {L"VALUE = 1 AND VALUE = 2 OR VALUE = 3", MapExpr::kBranch, MapExpr::kOr, 0, 0},
        {L"VALUE = 1 xor VALUE = 2", MapExpr::kBranch, MapExpr::kXor, 0, 0},
    };
    for (const Case& c : cases) {
        MapExpr root{String(c.clause)};
        ASSERT_TRUE(SUCCEEDED(root.FormTree())) << String(c.clause).ToUtf8();
        EXPECT_EQ(c.kind, root.GetKind()) << String(c.clause).ToUtf8();
        if (c.kind == MapExpr::kLeaf) {
            EXPECT_EQ(c.comparison, root.GetComparison()) << String(c.clause).ToUtf8();
            EXPECT_EQ(c.value, root.GetValue()) << String(c.clause).ToUtf8();
        } else {
            EXPECT_EQ(c.logical, root.GetLogical()) << String(c.clause).ToUtf8();
        }
    }
    // OR binds loosest: the AND sits in the left child.
    MapExpr mixed{String(L"VALUE = 1 AND VALUE = 2 OR VALUE = 3")};
    ASSERT_TRUE(SUCCEEDED(mixed.FormTree()));
    ASSERT_NE(nullptr, mixed.Left());
    EXPECT_EQ(MapExpr::kAnd, mixed.Left()->GetLogical());
}

TEST(MapExpr, RejectsWhatDoesNotParse) {
    // The name must match as a whole, so MYVALUE and VALUEX fail although both contain VALUE. An
    // opening bracket without its partner fails as well, also when it stands in the right-hand
    // part.
    for (const wchar_t* clause : {L"MYVALUE < 2", L"VALUE", L"VALUE ~ 2", L"VALUE > x", L"(VALUE > 1", L"VALUE > 1 AND (",
                                  L"COUNT > 2", L"VALUE > 1 OR (VALUE < 2", L"VALUEX > 1"}) {
        MapExpr root{String(clause)};
        EXPECT_EQ(E_FAIL, root.FormTree()) << String(clause).ToUtf8();
    }
}

TEST(MapExpr, FloatRangesPullStrictBoundsByOneMillionth) {
    struct Case { const wchar_t* clause; double minimum, maximum; std::vector<ValueRange> expected; };
    // A strict bound is scaled, so VALUE > 1 starts at 1.000001. Scaling cannot move zero, so
    // there a fixed step is used: 1e-7 for > and 1e-6 on each side for NE. An open side ends a
    // little beyond the raster's limit, 10 becoming 10.00001. A dangling OR leaves the left side
    // alone in force. In the XOR the overlap from 4 up drops out, and the range ends at the
    // largest double below 4.
    const std::vector<Case> cases = {
        {L"(VALUE > 1) AND (VALUE < 5)", 0, 10, {{1 * 1.000001, 5 * 0.999999}}},
        {L"VALUE = 3 OR VALUE = 4", 0, 10, {{3, 3}, {4, 4}}},
        {L"VALUE > 0", 0, 10, {{1e-7, 10 * 1.000001}}},
        {L"VALUE NE 0", -5, 5, {{-5 * 1.000001, -1e-6}, {1e-6, 5 * 1.000001}}},
        {L"VALUE > 1 OR", 0, 10, {{1 * 1.000001, 10 * 1.000001}}},
        // A range that holds another keeps its whole extent.
        {L"VALUE > 0 OR VALUE = 5", 0, 10, {{1e-7, 10 * 1.000001}}},
        {L"VALUE >= 2 XOR VALUE >= 4", 0, 10, {{2, std::nextafter(4.0, 0.0)}}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.expected, RangesOf(c.clause, c.minimum, c.maximum, false)) << String(c.clause).ToUtf8();
}

// Every clause against its meaning, value by value over whole numbers.
TEST(MapExpr, IntegerRangesMatchThePredicateAtEveryValue) {
    struct Case { const wchar_t* clause; std::function<bool(double)> holds; };
    // The clause on 5000000 shows why whole numbers need exact bounds: a millionth of it is 5, so
    // a scaled bound of 5000005 would lose 5000001 to 5000004. VALUE = 2.5 must hold for no whole
    // number at all.
    const std::vector<Case> cases = {
        {L"VALUE > 5000000", [](double v) { return v > 5000000; }},
        {L"VALUE > 2.5 AND VALUE <= 7", [](double v) { return v > 2.5 && v <= 7; }},
        {L"VALUE < -2.5", [](double v) { return v < -2.5; }},
        {L"VALUE NE 3", [](double v) { return v != 3; }},
        {L"VALUE = 2.5", [](double) { return false; }},
        {L"VALUE > 0 OR VALUE = 5", [](double v) { return v > 0; }},
        {L"(VALUE >= 1 AND VALUE <= 8) XOR (VALUE >= 4 AND VALUE <= 12)",
         [](double v) { return (v >= 1 && v <= 8) != (v >= 4 && v <= 12); }},
        {L"VALUE <= 2 XOR VALUE >= -1 XOR VALUE = 0", [](double v) { return ((v <= 2) != (v >= -1)) != (v == 0); }},
        {L"(VALUE < 0 OR VALUE > 9) AND VALUE NE -3", [](double v) { return (v < 0 || v > 9) && v != -3; }},
        {L"VALUE >= -5", [](double v) { return v >= -5; }},
    };
    for (const Case& c : cases) {
        // The windows cover both signs, the surroundings of 5000000 and a raster with only
        // negative values. The last starts at -7 and stops at -2, so many clauses there hold
        // everywhere or nowhere.
        for (auto [minimum, maximum] : {std::pair{-20.0, 20.0}, std::pair{4999990.0, 5000010.0}, std::pair{-7.0, -2.0}}) {
            const auto ranges = RangesOf(c.clause, minimum, maximum, true);
            for (double v = minimum; v <= maximum; ++v)
                EXPECT_EQ(c.holds(v), Contains(ranges, v)) << String(c.clause).ToUtf8() << " at " << v;
        }
    }
}

// Negative maxima: the cells equal to the maximum stay selected.
TEST(MapExpr, FloatRangesKeepANegativeMaximum) {
    // Multiplying a negative maximum by 1.000001 would move it down, from -2.25 to about
    // -2.2500023, and the cells equal to -2.25 would fall out of the range. The upper end has to
    // move towards zero instead.
    const auto ranges = RangesOf(L"VALUE >= -5", -9.5, -2.25, false);
    EXPECT_TRUE(Contains(ranges, -2.25));
    EXPECT_TRUE(Contains(ranges, -5));
    EXPECT_FALSE(Contains(ranges, -5.5));
}

struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    char do_thousands_sep() const override { return '.'; }
};

// C++ streams follow the global std::locale and the C functions follow setlocale, so both are
// switched. The number must still be read with a point in either case.
TEST(MapExpr, NumbersUseAPointWhateverTheLocale) {
    const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    // Copied into a string because a later setlocale call may overwrite the text the pointer
    // refers to.
    const std::string savedC = std::setlocale(LC_NUMERIC, nullptr);
    // Takes the first of these locales that is installed. If there is none, the C side stays as it
    // was and only the C++ side uses a comma.
    for (const char* name : {"de_DE.UTF-8", "de_DE", "fr_FR.UTF-8"})
        if (std::setlocale(LC_NUMERIC, name)) break;
    const auto ranges = RangesOf(L"VALUE < 2.5", 0, 10, false);
    MapExpr comma{String(L"VALUE < 2,5")};
    const HRESULT commaParsed = comma.FormTree();
    // Both locales are put back before anything is asserted, so a failed assertion cannot leave
    // the comma in force for later tests.
    std::setlocale(LC_NUMERIC, savedC.c_str());
    std::locale::global(saved);
    ASSERT_EQ(1u, ranges.size());
    // The upper bound is about 2.4999975, so the .5 was read. With a comma the clause is refused,
    // not cut short to 2.
    EXPECT_EQ(2.5 * 0.999999, ranges[0].high);
    EXPECT_EQ(E_FAIL, commaParsed);
}

}  // namespace
