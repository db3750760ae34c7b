/*
 * Checks VariantChangeTypeFormatted against two references. Dates turned into text are compared
 * with ReferenceText, which builds the expected text from the calendar, and other conversions are
 * compared with what VariantChangeTypeEx gives for the same input. Dates outside the automation
 * range must succeed with a marker text instead of failing.
 */
#include "engine/variant_format.h"

#include "platform/com/bstr.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>

namespace {

// The user's format of this build: short date "M/d/yyyy", time "h:mm:ss tt".
std::wstring ReferenceText(double date) {
    using namespace std::chrono;
    // The date is a day count with the time as its fraction. The one negative date passed in is
    // whole, so flooring cannot mix up day and time.
    const double dayPart = std::floor(date);
    // Day 0 is 30 December 1899, so 2.0 gives 1/1/1900 and 36526 gives 1/1/2000.
    const year_month_day ymd{sys_days{year{1899} / December / 30} + days{static_cast<int>(dayPart)}};
    std::wstring text = std::to_wstring(static_cast<unsigned>(ymd.month())) + L"/" +
                        std::to_wstring(static_cast<unsigned>(ymd.day())) + L"/" + std::to_wstring(static_cast<int>(ymd.year()));
    // A time such as 13:05:09 has no exact binary fraction, so the seconds are rounded before they
    // are split; cutting them could lose one. At midnight the time is left out.
    const long seconds = std::lround((date - dayPart) * 86400.0);
    if (seconds == 0) return text;
    const long h = seconds / 3600, m = seconds / 60 % 60, s = seconds % 60;
    wchar_t clock[32];
    // Hours 0 and 12 both print as 12, so 2.5 gives "1/1/1900 12:00:00 PM".
    std::swprintf(clock, 32, L"%ld:%02ld:%02ld %ls", h % 12 == 0 ? 12 : h % 12, m, s, h < 12 ? L"AM" : L"PM");
    return text + L" " + clock;
}

dalk::VariantHolder Date(double d) { return dalk::VariantHolder(d, VT_DATE); }

std::wstring TextOf(const VARIANT& v) { return v.vt == VT_BSTR && v.bstrVal ? v.bstrVal : L"(not text)"; }

TEST(VariantChangeTypeFormatted, DatesInTheUsersFormat) {
    for (double d : {2.0, 2.5, 45000.75, 36526.0 + 13.0 / 24 + 5.0 / 1440 + 9.0 / 86400, 1.0, -109205.0 + 1}) {
        dalk::VariantHolder source = Date(d), destination;
        ASSERT_EQ(S_OK, VariantChangeTypeFormatted(&destination, &source, 0, VT_BSTR)) << d;
        EXPECT_EQ(TextOf(destination), ReferenceText(d)) << d;
    }
}

TEST(VariantChangeTypeFormatted, DatesOutsideTheRangeGiveAMarker) {
    // The first two values lie one day beyond each end of the range, -657434 to 2958465. NaN fails
    // every ordered comparison, so it needs a case of its own.
    for (double d : {-657435.0, 2958466.0, -700000.0, 3e6, std::nan("")}) {
        dalk::VariantHolder source = Date(d), destination;
        ASSERT_EQ(S_OK, VariantChangeTypeFormatted(&destination, &source, 0, VT_BSTR)) << d;
        EXPECT_EQ(TextOf(destination), L"<?>") << d;
    }
    // Just inside the range (and before 1601) the automation conversion answers.
    dalk::VariantHolder inside = Date(-657434.5), destination, reference;
    EXPECT_EQ(VariantChangeTypeFormatted(&destination, &inside, 0, VT_BSTR),
              VariantChangeTypeEx(&reference, &inside, LOCALE_USER_DEFAULT, 0, VT_BSTR));
    EXPECT_NE(TextOf(destination), L"<?>");
}

TEST(VariantChangeTypeFormatted, OtherConversionsAreTheAutomationOnes) {
    struct Case {
        dalk::VariantHolder source;
        VARTYPE type;
    };
    Case cases[] = {
        {Date(-200000.0), VT_BSTR},  // before 1601
        {dalk::VariantHolder(L"42"), VT_I4},
        {dalk::VariantHolder(L"x"), VT_I4},
        {dalk::VariantHolder(2.5), VT_BSTR},
        {dalk::VariantHolder(int32_t(3)), VT_BOOL},
        {Date(2.5), VT_R8},
    };
    for (Case& c : cases) {
        dalk::VariantHolder ours, reference;
        HRESULT got = VariantChangeTypeFormatted(&ours, &c.source, 0, c.type);
        HRESULT expected = VariantChangeTypeEx(&reference, &c.source, LOCALE_USER_DEFAULT, 0, c.type);
        EXPECT_EQ(got, expected) << c.type;
        // A failed conversion leaves no value to compare; for the text "x" as a number only the
        // result codes count.
        if (SUCCEEDED(expected)) {
            EXPECT_EQ(ours.vt, reference.vt);
            dalk::VariantHolder a, b;
            // Both results are turned into text so that one comparison serves each target type.
            VariantChangeTypeEx(&a, &ours, LOCALE_USER_DEFAULT, 0, VT_BSTR);
            VariantChangeTypeEx(&b, &reference, LOCALE_USER_DEFAULT, 0, VT_BSTR);
            EXPECT_EQ(TextOf(a), TextOf(b));
        }
    }
}

TEST(VariantChangeTypeFormatted, InPlaceAndNullArguments) {
    dalk::VariantHolder value = Date(2.0);
    // Source and destination are the same variant, so the date must be read before the text
    // replaces it.
    ASSERT_EQ(S_OK, VariantChangeTypeFormatted(&value, &value, 0, VT_BSTR));
    EXPECT_EQ(TextOf(value), ReferenceText(2.0));
    EXPECT_EQ(E_INVALIDARG, VariantChangeTypeFormatted(nullptr, &value, 0, VT_BSTR));
    EXPECT_EQ(E_INVALIDARG, VariantChangeTypeFormatted(&value, nullptr, 0, VT_BSTR));
}

}  // namespace
