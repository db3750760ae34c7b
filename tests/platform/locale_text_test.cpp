/*
 * Checks the Windows locale, code page, environment and format-string calls against fixed US
 * English results. Small helpers build a SYSTEMTIME and turn the formatted output into a string,
 * with a marker text for failure, so most date and time cases are one comparison. The sizing cases
 * matter most to callers: some results count the terminating NUL and others do not. The last test
 * covers the translation of Windows wide format strings into glibc ones and the output limit of
 * wsprintfW.
 */
#include "platform/win/locale_text.h"
#include "platform/win/thread.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

namespace {

SYSTEMTIME Make(WORD y, WORD mo, WORD d, WORD h = 0, WORD mi = 0, WORD s = 0) {
    SYSTEMTIME t{};
    t.wYear = y; t.wMonth = mo; t.wDay = d; t.wHour = h; t.wMinute = mi; t.wSecond = s;
    return t;
}

std::wstring Date(const SYSTEMTIME& t, const wchar_t* picture = nullptr, DWORD flags = 0) {
    wchar_t buffer[100];
    int n = GetDateFormatW(LOCALE_USER_DEFAULT, flags, &t, picture, buffer, 100);
    // The returned count includes the NUL, hence n - 1: for 3/5/2026 the call returns 9 and the
    // string has 8 characters.
    return n > 0 ? std::wstring(buffer, static_cast<size_t>(n - 1)) : L"<error>";
}

std::wstring Time(const SYSTEMTIME& t, const wchar_t* picture = nullptr, DWORD flags = 0) {
    wchar_t buffer[100];
    int n = GetTimeFormatEx(L"en-US", flags, &t, picture, buffer, 100);
    return n > 0 ? std::wstring(buffer, static_cast<size_t>(n - 1)) : L"<error>";
}

TEST(LocaleText, FixedUserLocaleFormats) {
    EXPECT_EQ(Date(Make(2026, 3, 5)), L"3/5/2026");
    EXPECT_EQ(Date(Make(2026, 12, 25)), L"12/25/2026");
    EXPECT_EQ(Time(Make(2026, 3, 5, 13, 4, 9)), L"1:04:09 PM");
    EXPECT_EQ(Time(Make(2026, 3, 5, 0, 0, 0)), L"12:00:00 AM");
    EXPECT_EQ(Time(Make(2026, 3, 5, 12, 30, 0)), L"12:30:00 PM");
    EXPECT_EQ(Time(Make(2026, 3, 5, 9, 7, 0), nullptr, TIME_NOSECONDS), L"9:07 AM");
    // HH is the two-digit 24-hour field, while the quoted h is copied as plain text.
    EXPECT_EQ(Time(Make(2026, 3, 5, 21, 7, 3), L"HH'h'mm"), L"21h07");
}

TEST(LocaleText, WeekdaysComeFromTheCalendar) {
    using namespace std::chrono;
    const wchar_t* names[] = {L"Sunday", L"Monday", L"Tuesday", L"Wednesday", L"Thursday", L"Friday", L"Saturday"};
    // A step of 37 days is five weeks and two days, so the weekday moves on by two each time and
    // the first seven dates already meet all seven names. The walk starts just before a leap day
    // and runs into the next year.
    for (int offset = 0; offset < 400; offset += 37) {
        sys_days day = sys_days{year{2024} / 2 / 27} + days{offset};
        year_month_day ymd{day};
        SYSTEMTIME t = Make(static_cast<WORD>(int(ymd.year())), static_cast<WORD>(unsigned(ymd.month())),
                            static_cast<WORD>(unsigned(ymd.day())));
        t.wDayOfWeek = 3;  // ignored, as the platform does
        // c_encoding counts from Sunday as 0, which is the order of the names array.
        std::wstring expected = std::wstring(names[weekday{day}.c_encoding()]) + L", " + std::to_wstring(unsigned(ymd.day()));
        EXPECT_EQ(Date(t, L"dddd, d"), expected);
    }
    EXPECT_EQ(Date(Make(2024, 2, 29), nullptr, DATE_LONGDATE), L"Thursday, February 29, 2024");
}

TEST(LocaleText, SizesAndErrors) {
    SYSTEMTIME t = Make(2026, 3, 5);
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, 0, &t, nullptr, nullptr, 0), 9);  // "3/5/2026" + NUL
    wchar_t small[8];
    // The eight characters would fit, but the NUL would not, so the call fails instead of
    // truncating.
    EXPECT_EQ(GetDateFormatW(LOCALE_USER_DEFAULT, 0, &t, nullptr, small, 8), 0);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    SYSTEMTIME impossible = Make(2026, 2, 30);
    EXPECT_EQ(Date(impossible), L"<error>");
    EXPECT_EQ(Time(Make(2026, 1, 1, 24, 0, 0)), L"<error>");
    wchar_t name[LOCALE_NAME_MAX_LENGTH];
    // Five letters plus the NUL.
    EXPECT_EQ(LCIDToLocaleName(LOCALE_USER_DEFAULT, name, LOCALE_NAME_MAX_LENGTH, 0), 6);
    EXPECT_STREQ(name, L"en-US");
}

}  // namespace

namespace {

TEST(NationalLanguage, CodePagesCharactersAndCaseFreeCompare) {
    const wchar_t* text = L"Z\u00E9\U0001F600";
    // UTF-8 byte counts as the original platform computes them from UTF-16.
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr), 1 + 2 + 4 + 1);
    char bytes[16];
    // An explicit length of 3 leaves the NUL out, so the count is 1 + 2 + 4 = 7, and the expected
    // bytes are UTF-8 for CP_ACP too.
    int n = WideCharToMultiByte(CP_ACP, 0, text, 3, bytes, sizeof bytes, nullptr, nullptr);
    ASSERT_EQ(n, 7);
    EXPECT_EQ(std::string(bytes, 7), "Z\xC3\xA9\xF0\x9F\x98\x80");
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, text, 3, bytes, 6, nullptr, nullptr), 0);
    BOOL replaced = FALSE;
    // Code page 1252 has é as the single byte E9 but no emoji, which becomes one question mark and
    // sets the flag.
    ASSERT_EQ(WideCharToMultiByte(1252, 0, text, 3, bytes, sizeof bytes, nullptr, &replaced), 3);
    EXPECT_EQ(std::string(bytes, 3), "Z\xE9?");
    EXPECT_TRUE(replaced);
    wchar_t wide[8];
    ASSERT_EQ(MultiByteToWideChar(CP_UTF8, 0, "Z\xC3\xA9", -1, wide, 8), 3);
    EXPECT_STREQ(wide, L"Z\u00E9");

    for (wchar_t letter : {L'a', L'Q', L'\u00E9', L'\u0416', L'\u03A9', L'\u4E2D'}) EXPECT_TRUE(IsCharAlphaW(letter)) << int(letter);
    // U+00D7 is the multiplication sign, which sits among the accented Latin letters without being
    // one.
    for (wchar_t other : {L'1', L'_', L' ', L'\u00D7', L'.'}) EXPECT_FALSE(IsCharAlphaW(other)) << int(other);
    EXPECT_TRUE(IsCharAlphaNumericW(L'7'));
    EXPECT_FALSE(IsCharAlphaNumericW(L'-'));

    EXPECT_EQ(_wcsicmp(L"Value", L"VALUE"), 0);
    EXPECT_LT(_wcsicmp(L"abc", L"ABD"), 0);
    EXPECT_EQ(_wcsicmp(L"\u00C9T\u00C9", L"\u00E9t\u00E9"), 0);
    // The limit of 6 stops the comparison after "Raster", before X and Y differ.
    EXPECT_EQ(_wcsnicmp(L"RasterX", L"rasterY", 6), 0);

    setenv("DALK_TEST_VAR", "42", 1);
    wchar_t small[3];
    // On success the result is the length without the NUL, here 2; with too small a buffer it is
    // the size including it, here 3.
    EXPECT_EQ(GetEnvironmentVariableW(L"DALK_TEST_VAR", small, 3), 2u);
    EXPECT_STREQ(small, L"42");
    EXPECT_EQ(GetEnvironmentVariableW(L"DALK_TEST_VAR", small, 2), 3u);  // the size needed
    unsetenv("DALK_TEST_VAR");
    EXPECT_EQ(GetEnvironmentVariableW(L"DALK_TEST_VAR", small, 3), 0u);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ENVVAR_NOT_FOUND));
}

}  // namespace

namespace {

TEST(WindowsFormats, KeepTheirMeaningUnderGlibc) {
    // In Windows wide formats %s means a wide string and long has 32 bits. Under glibc %s is
    // narrow and long may have 64 bits, so %s becomes %ls and %ld becomes %d, while flags, width
    // and precision stay as they are.
    struct Case {
        const wchar_t* windows;
        const wchar_t* glibc;
    } cases[] = {
        {L"%s.%s.%ld", L"%ls.%ls.%d"},
        {L"%sc%ld", L"%lsc%d"},
        {L"%-8.3s|%5ld|%I64d|%hs|%S|%c|%%|%.17g", L"%-8.3ls|%5d|%lld|%s|%s|%lc|%%|%.17g"},
        {L"%ls %lu %Iu", L"%ls %u %zu"},
    };
    for (const auto& c : cases) EXPECT_EQ(dalk::win::TranslateWindowsFormat(c.windows), c.glibc) << c.windows;

    wchar_t buffer[1025];
    int32_t count = -7;
    int n = wsprintfW(buffer, L"%s.%s.%ld", L"grid", L"vat", count);
    EXPECT_STREQ(buffer, L"grid.vat.-7");
    EXPECT_EQ(n, 11);
    std::wstring longText(2000, L'x');
    // Output stops at 1024 characters, which is why the buffer has 1025 slots: one more for the
    // NUL.
    EXPECT_EQ(wsprintfW(buffer, L"%s", longText.c_str()), 1024);
}

}  // namespace
