/*
 * Checks the text that a GridExp holds after a chain of builder calls. A chain opens a call with
 * Begin, adds arguments, operators or placeholders, and finishes with Close or End; the tests then
 * compare c_str() with the full expected string. Null arguments and defaults have to come out as
 * "#", and doubles have to match the 17-digit printf form. A cell size is written only when the
 * environment holds it as a value.
 */
#include "engine/grid_exp.h"

#include "platform/com/variant.h"
#include "platform/host/host.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <functional>
#include <string>

namespace {

using dalk::GridExp;

struct BuildCase {
    const char* name;
    // Receives a fresh GridExp, so a case that needs earlier text builds that text itself, as the
    // two cases starting with Begin(L"A") do.
    std::function<void(GridExp&)> build;
    const wchar_t* text;
};

// The builder puts commas between arguments, but an operator takes the place of one, and End
// appends its text as given, so trailing arguments bring their own comma. AddEmptyExtent stands
// for four placeholders: with AddDefault after it, five follow the "a". An empty wide literal
// counts as a default, while an empty String stays an empty argument.
TEST(GridExp, BuildersGiveTheStatementTexts) {
    const BuildCase cases[] = {
        {"defaulted double", [](GridExp& e) { e.Begin(L"Slope").AddArg(L"a").AddDouble(nullptr).Close(); }, L"Slope(a, #)"},
        {"no argument", [](GridExp& e) { e.Begin(L"F").Close(); }, L"F()"},
        {"end with empty text", [](GridExp& e) { e.Begin(L"F").End(L""); }, L"F()"},
        {"end with null", [](GridExp& e) { e.Begin(L"F").End(nullptr); }, L"F()"},
        {"field fid", [](GridExp& e) { e.Begin(L"F").AddField(L"fid").Close(); }, L"F(#)"},
        {"field empty", [](GridExp& e) { e.Begin(L"F").AddField(L"").Close(); }, L"F(#)"},
        {"field null", [](GridExp& e) { e.Begin(L"F").AddField(nullptr).Close(); }, L"F(#)"},
        {"field named", [](GridExp& e) { e.Begin(L"F").AddField(L"VALUE").Close(); }, L"F(VALUE)"},
        {"wide empty is default", [](GridExp& e) { e.Begin(L"F").AddArg(L"").AddArg(static_cast<const wchar_t*>(nullptr)).Close(); }, L"F(#, #)"},
        {"String empty stays empty", [](GridExp& e) { e.Begin(L"F").AddArg(String()).AddArg(L"x").Close(); }, L"F(, x)"},
        {"operator", [](GridExp& e) { e.Begin(L"F").AddArg(L"a").AddOperator(L"+").AddArg(L"b").Close(); }, L"F(a + b)"},
        {"empty extent", [](GridExp& e) { e.Begin(L"F").AddArg(L"a").AddEmptyExtent().AddDefault().Close(); }, L"F(a, #, #, #, #, #)"},
        {"trailing arguments", [](GridExp& e) { e.Begin(L"F").AddArg(L"a").End(L", x, y"); }, L"F(a, x, y)"},
        {"trailing without comma", [](GridExp& e) { e.Begin(L"F").End(L"x"); }, L"F(x)"},
        {"null name keeps the text", [](GridExp& e) { e.Begin(L"A").AddArg(L"1").Close().Begin(nullptr).AddArg(L"b").Close(); }, L"A(1)(b)"},
        {"name replaces the text", [](GridExp& e) { e.Begin(L"A").AddArg(L"1").Close().Begin(L"B").AddArg(L"2").Close(); }, L"B(2)"},
        {"worked numbers", [](GridExp& e) {
             // Seventeen significant digits expose the binary value of 0.1 as 0.10000000000000001,
             // while 2.5 and 30 are exact in binary and gain no digits.
             double a = 0.1, b = 2.5, c = 30;
             e.Begin(L"N").AddDouble(&a).AddDouble(&b).AddDouble(&c).Close();
         }, L"N(0.10000000000000001, 2.5, 30)"},
    };
    for (const BuildCase& c : cases) {
        GridExp e;
        c.build(e);
        EXPECT_EQ(std::wstring(e.c_str()), std::wstring(c.text)) << c.name;
    }
}

TEST(GridExp, NumbersAreThePrintfFormInTheCLocale) {
    // snprintf takes its decimal point from the process locale, so the reference strings hold only
    // while that locale is "C".
    ASSERT_STREQ("C", std::setlocale(LC_NUMERIC, nullptr));
    for (double v : {0.1, 2.5, 30.0, -1e-7, 1e300, 123456789012345678.0, 1.0 / 3.0, -0.0, 5e-324}) {
        char reference[64];
        std::snprintf(reference, sizeof reference, "%.17g", v);
        std::wstring expected = std::wstring(L"F(") + String(reference).str() + L")";
        GridExp e;
        e.Begin(L"F").AddDouble(&v).Close();
        EXPECT_EQ(std::wstring(e.c_str()), expected) << reference;
    }
    // The process-wide locale is never switched to get the "." (other threads format too).
    EXPECT_STREQ("C", std::setlocale(LC_NUMERIC, nullptr));
}

TEST(GridExp, CellSizeOnlyWhenGivenAsAValue) {
    auto environment = dalk::host::CreateEnvironment();
    ASSERT_TRUE(environment);
    GridExp none;
    none.Begin(L"F").AddEnvCellSize(nullptr).Close();
    EXPECT_EQ(std::wstring(none.c_str()), L"F(#)");

    // These kinds are set without a size, so there is no number to write and the placeholder
    // stays.
    for (LONG kind : {1, 2}) {
        ASSERT_EQ(S_OK, environment->SetCellSize(kind, nullptr, nullptr));
        GridExp e;
        e.Begin(L"F").AddEnvCellSize(environment.Get()).Close();
        EXPECT_EQ(std::wstring(e.c_str()), L"F(#)") << kind;
    }
    dalk::VariantHolder size(12.5);
    // Kind 3 takes its size from the variant, and that number replaces the placeholder.
    ASSERT_EQ(S_OK, environment->SetCellSize(3, &size, nullptr));
    GridExp e;
    e.Begin(L"F").AddEnvCellSize(environment.Get()).Close();
    EXPECT_EQ(std::wstring(e.c_str()), L"F(12.5)");
}

}  // namespace
