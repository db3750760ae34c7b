/*
 * Gives the Windows date, time, code-page and character calls one fixed English locale, so locale
 * arguments are ignored. The date and time calls check or fetch a SYSTEMTIME, choose a picture,
 * expand it to text and pass it to one delivery step that handles size queries and short buffers.
 * The code-page calls convert the whole text first and then apply a similar size rule, but count a
 * terminator only if it was part of the source. The date, time, code-page and wsprintfW functions
 * turn exceptions into a 0 answer, since noexcept would otherwise end the process.
 */
#include "platform/win/locale_text.h"

#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/win/thread.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>
#include <string>

namespace {

const wchar_t* const kDayNames[] = {L"Sunday", L"Monday", L"Tuesday", L"Wednesday", L"Thursday", L"Friday", L"Saturday"};
const wchar_t* const kMonthNames[] = {L"January", L"February", L"March", L"April", L"May", L"June", L"July",
                                      L"August", L"September", L"October", L"November", L"December"};

std::wstring Number(unsigned value, int minDigits) {
    std::wstring s = std::to_wstring(value);
    while (static_cast<int>(s.size()) < minDigits) s.insert(0, 1, L'0');
    return s;
}

// Expands a picture; date letters only with dateFields, time letters only with timeFields.
std::wstring Expand(const std::wstring& picture, const SYSTEMTIME& t, bool dateFields, bool timeFields) {
    // Letters are taken in runs of the same letter, and the run length picks the form. Names are
    // indexed by wDayOfWeek (0 is Sunday) and by wMonth - 1, so with dateFields the caller must
    // have checked the date. With only one of the two flags set, the other kind of letter is
    // copied as plain text.
    std::wstring out;
    size_t i = 0;
    while (i < picture.size()) {
        wchar_t c = picture[i];
        if (c == L'\'') {
            // Inside quotes letters are literal and a doubled quote stands for one: 'h ''o'' h'
            // gives h 'o' h. A missing closing quote takes the rest of the picture as text, and i
            // then ends past the size, which the loop test accepts.
            size_t j = i + 1;
            while (j < picture.size()) {
                if (picture[j] == L'\'') {
                    if (j + 1 < picture.size() && picture[j + 1] == L'\'') { out += L'\''; j += 2; continue; }
                    break;
                }
                out += picture[j++];
            }
            i = j + 1;
            continue;
        }
        size_t run = 1;
        while (i + run < picture.size() && picture[i + run] == c) ++run;
        bool handled = true;
        if (dateFields && c == L'd') {
            if (run == 1) out += Number(t.wDay, 1);
            else if (run == 2) out += Number(t.wDay, 2);
            else if (run == 3) out += std::wstring(kDayNames[t.wDayOfWeek]).substr(0, 3);
            else out += kDayNames[t.wDayOfWeek];
        } else if (dateFields && c == L'M') {
            if (run == 1) out += Number(t.wMonth, 1);
            else if (run == 2) out += Number(t.wMonth, 2);
            else if (run == 3) out += std::wstring(kMonthNames[t.wMonth - 1]).substr(0, 3);
            else out += kMonthNames[t.wMonth - 1];
        } else if (dateFields && c == L'y') {
            // For the year 2005, y gives 5, yy gives 05 and three or more letters give 2005.
            if (run == 1) out += Number(t.wYear % 100, 1);
            else if (run == 2) out += Number(t.wYear % 100, 2);
            else out += Number(t.wYear, 4);
        } else if (dateFields && c == L'g') {
            out += L"A.D.";
        } else if (timeFields && (c == L'h' || c == L'H')) {
            // On the 12-hour clock both 0 and 12 show as 12, and 13 shows as 1.
            unsigned hour = c == L'h' ? (t.wHour % 12 == 0 ? 12u : t.wHour % 12u) : t.wHour;
            out += Number(hour, run >= 2 ? 2 : 1);
        } else if (timeFields && c == L'm') {
            out += Number(t.wMinute, run >= 2 ? 2 : 1);
        } else if (timeFields && c == L's') {
            out += Number(t.wSecond, run >= 2 ? 2 : 1);
        } else if (timeFields && c == L't') {
            const wchar_t* marker = t.wHour < 12 ? L"AM" : L"PM";
            out += run >= 2 ? std::wstring(marker) : std::wstring(1, marker[0]);
        } else {
            handled = false;
        }
        if (handled) i += run;
        else out += picture[i++];
    }
    return out;
}

// Takes cch in characters, with the terminator counted: "9:05" needs 5, so cch 5 writes it, cch 4
// answers 0 and leaves the buffer untouched, and cch 0 answers 5 even for a null buffer.
int Deliver(const std::wstring& text, LPWSTR buffer, int cch) {
    int needed = static_cast<int>(text.size()) + 1;
    if (cch == 0) return needed;
    if (!buffer || cch < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    text.copy(buffer, text.size());
    buffer[text.size()] = L'\0';
    return needed;
}

// The given date with its weekday computed, or false for an impossible date.
bool CheckedDate(const SYSTEMTIME* time, SYSTEMTIME* out) {
    SYSTEMTIME t{};
    if (time) t = *time;
    else GetLocalTime(&t);
    SYSTEMTIME dateOnly = t;
    // Hour, minute and second are cleared in the copy alone, so they have no say in whether the
    // date is possible, and t keeps them.
    dateOnly.wHour = dateOnly.wMinute = dateOnly.wSecond = 0;
    DATE date = 0;
    if (!SystemTimeToVariantTime(&dateOnly, &date)) return false;
    SYSTEMTIME normal{};
    if (!VariantTimeToSystemTime(date, &normal)) return false;
    // The weekday comes from the round trip through DATE, so a wrong wDayOfWeek from the caller
    // does not reach the day names.
    t.wDayOfWeek = normal.wDayOfWeek;
    *out = t;
    return true;
}

bool CheckedTime(const SYSTEMTIME* time, SYSTEMTIME* out) {
    SYSTEMTIME t{};
    if (time) t = *time;
    else GetLocalTime(&t);
    // The date fields are not looked at: a caller may fill in only the time, and the time
    // expansion does not read them.
    if (t.wHour > 23 || t.wMinute > 59 || t.wSecond > 59 || t.wMilliseconds > 999) return false;
    *out = t;
    return true;
}

}  // namespace

int GetDateFormatW(LCID, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer, int cch) noexcept {
    try {
        SYSTEMTIME t{};
        if (cch < 0 || !CheckedDate(time, &t)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::wstring picture = format ? format : (flags & DATE_LONGDATE) ? L"dddd, MMMM d, yyyy" : L"M/d/yyyy";
        return Deliver(Expand(picture, t, true, false), buffer, cch);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

int GetTimeFormatW(LCID, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer, int cch) noexcept {
    try {
        SYSTEMTIME t{};
        if (cch < 0 || !CheckedTime(time, &t)) {
            SetLastError(ERROR_INVALID_PARAMETER);
            return 0;
        }
        std::wstring picture;
        if (format) {
            picture = format;
        } else {
            // With no flags this builds h:mm:ss tt, so 14:05:09 reads 2:05:09 PM.
            // TIME_NOMINUTESORSECONDS drops the seconds as well, and the 24-hour form gets no
            // marker.
            picture = (flags & TIME_FORCE24HOURFORMAT) ? L"H" : L"h";
            if (!(flags & TIME_NOMINUTESORSECONDS)) {
                picture += L":mm";
                if (!(flags & TIME_NOSECONDS)) picture += L":ss";
            }
            if (!(flags & TIME_NOTIMEMARKER) && !(flags & TIME_FORCE24HOURFORMAT)) picture += L" tt";
        }
        return Deliver(Expand(picture, t, false, true), buffer, cch);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

int GetDateFormatEx(LPCWSTR, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer, int cch,
                    LPCWSTR) noexcept {
    return GetDateFormatW(LOCALE_USER_DEFAULT, flags, time, format, buffer, cch);
}

int GetTimeFormatEx(LPCWSTR, DWORD flags, const SYSTEMTIME* time, LPCWSTR format, LPWSTR buffer, int cch) noexcept {
    return GetTimeFormatW(LOCALE_USER_DEFAULT, flags, time, format, buffer, cch);
}

int LCIDToLocaleName(LCID, LPWSTR name, int cch, DWORD) noexcept {
    return Deliver(L"en-US", name, cch);
}

namespace {
void FromTm(const std::tm& tm, long nanos, SYSTEMTIME* time) {
    time->wYear = static_cast<WORD>(tm.tm_year + 1900);
    time->wMonth = static_cast<WORD>(tm.tm_mon + 1);
    time->wDayOfWeek = static_cast<WORD>(tm.tm_wday);
    time->wDay = static_cast<WORD>(tm.tm_mday);
    time->wHour = static_cast<WORD>(tm.tm_hour);
    time->wMinute = static_cast<WORD>(tm.tm_min);
    // A leap second can arrive as 60, which CheckedTime would refuse.
    time->wSecond = static_cast<WORD>(tm.tm_sec > 59 ? 59 : tm.tm_sec);
    time->wMilliseconds = static_cast<WORD>(nanos / 1000000);
}
}  // namespace

void GetLocalTime(SYSTEMTIME* time) noexcept {
    if (!time) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm tm{};
    localtime_r(&now.tv_sec, &tm);
    FromTm(tm, now.tv_nsec, time);
}

void GetSystemTime(SYSTEMTIME* time) noexcept {
    if (!time) return;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::tm tm{};
    gmtime_r(&now.tv_sec, &tm);
    FromTm(tm, now.tv_nsec, time);
}

// ---- code pages and characters ------------------------------------------------------------

namespace {
// Any other page number, known or not, makes the two converters map one byte to one character.
bool IsUtf8Page(UINT codePage) { return codePage == CP_ACP || codePage == CP_UTF8 || codePage == 1 /*OEM*/ || codePage == 2; }
}  // namespace

int WideCharToMultiByte(UINT codePage, DWORD, LPCWSTR source, int sourceLength, char* destination, int destinationSize,
                        const char* defaultChar, BOOL* usedDefault) noexcept {
    // Cleared before the argument checks, so it is defined on every path; only the single-byte
    // branch can set it, also during a size query.
    if (usedDefault) *usedDefault = FALSE;
    if (!source || sourceLength < -1 || destinationSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        size_t count = sourceLength == -1 ? std::wcslen(source) + 1 : static_cast<size_t>(sourceLength);
        std::wstring_view text(source, count);
        std::string bytes;
        if (IsUtf8Page(codePage)) {
            bytes = dalk::WideToUtf8(text);
        } else {
            // Just the first byte of defaultChar is used. U+20AC does not fit in a byte and is
            // replaced by it, while U+00E9 becomes 0xE9.
            char replacement = defaultChar && *defaultChar ? *defaultChar : '?';
            for (wchar_t c : text) {
                if (static_cast<uint32_t>(c) <= 0xFF) {
                    bytes += static_cast<char>(c);
                } else {
                    bytes += replacement;
                    if (usedDefault) *usedDefault = TRUE;
                }
            }
        }
        if (destinationSize == 0) return static_cast<int>(bytes.size());
        // An exact fit is accepted. With an explicit sourceLength no terminator is added, so the
        // caller must use the answered count.
        if (!destination || bytes.size() > static_cast<size_t>(destinationSize)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(destination, bytes.data(), bytes.size());
        return static_cast<int>(bytes.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

int MultiByteToWideChar(UINT codePage, DWORD, const char* source, int sourceLength, LPWSTR destination,
                        int destinationSize) noexcept {
    if (!source || sourceLength < -1 || destinationSize < 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    try {
        size_t count = sourceLength == -1 ? std::strlen(source) + 1 : static_cast<size_t>(sourceLength);
        std::string_view bytes(source, count);
        std::wstring text;
        if (IsUtf8Page(codePage)) {
            text = dalk::Utf8ToWide(bytes);
        } else {
            // Going through unsigned char keeps 0xE9 at U+00E9; a signed char would be extended to
            // a negative value.
            for (char c : bytes) text += static_cast<wchar_t>(static_cast<unsigned char>(c));
        }
        if (destinationSize == 0) return static_cast<int>(text.size());
        if (!destination || text.size() > static_cast<size_t>(destinationSize)) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::wmemcpy(destination, text.data(), text.size());
        return static_cast<int>(text.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

BOOL IsCharAlphaW(WCHAR ch) noexcept {
    auto c = static_cast<uint32_t>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return TRUE;
    // Letters that lie below the Latin range tested next: the two ordinal indicators and the micro
    // sign.
    if (c == 0xAA || c == 0xB5 || c == 0xBA) return TRUE;
    // 0xD7 and 0xF7 are the multiplication and division signs amid the letters.
    if (c >= 0xC0 && c <= 0x24F) return c != 0xD7 && c != 0xF7;
    // Greek: a character with distinct cases is a letter; the fixed range adds those with no
    // single-character partner, such as U+03B0.
    if (c >= 0x370 && c <= 0x3FF) return dalk::ToLowerChar(ch) != dalk::ToUpperChar(ch) || (c >= 0x3AC && c <= 0x3CE);
    // 0x482 to 0x489 are a thousands sign and combining marks.
    if (c >= 0x400 && c <= 0x4FF) return c < 0x482 || c > 0x489;
    // Kana, CJK ideographs and Hangul syllables, taken as whole ranges.
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0xAC00 && c <= 0xD7A3)) return TRUE;
    return FALSE;
}

BOOL IsCharAlphaNumericW(WCHAR ch) noexcept { return (ch >= L'0' && ch <= L'9') || IsCharAlphaW(ch); }

int _wcsicmp(const wchar_t* a, const wchar_t* b) noexcept {
    return dalk::CompareNoCase(a ? a : L"", b ? b : L"");
}

int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t count) noexcept {
    std::wstring_view x(a ? a : L""), y(b ? b : L"");
    // Both are cut to count first, so "ABCdef" and "abcxyz" compare equal for 3; a shorter text is
    // used whole.
    return dalk::CompareNoCase(x.substr(0, count < x.size() ? count : x.size()), y.substr(0, count < y.size() ? count : y.size()));
}

namespace dalk::win {
// Copies the format and rewrites just the length modifier and the text conversions: flags, width
// and precision pass through, so %-8.3I64x becomes %-8.3llx. The modifier is parsed into size
// first, because its glibc form depends on the conversion that follows. A null format gives an
// empty text.
std::wstring TranslateWindowsFormat(const wchar_t* format) {
    std::wstring out;
    if (!format) return out;
    const wchar_t* p = format;
    while (*p) {
        if (*p != L'%') { out += *p++; continue; }
        out += *p++;
        if (*p == L'%') { out += *p++; continue; }
        // flags, width, precision
        while (*p && std::wcschr(L"-+ #0", *p)) out += *p++;
        while (*p == L'*' || (*p >= L'0' && *p <= L'9')) out += *p++;
        if (*p == L'.') {
            out += *p++;
            while (*p == L'*' || (*p >= L'0' && *p <= L'9')) out += *p++;
        }
        // length modifiers: Windows names narrow with 'h', wide with 'l', 64-bit with I64
        enum class Size { None, Short, Long, LongLong, Wide64, Pointer, LongDouble } size = Size::None;
        if (p[0] == L'I' && p[1] == L'6' && p[2] == L'4') { size = Size::Wide64; p += 3; }
        else if (p[0] == L'I' && p[1] == L'3' && p[2] == L'2') { size = Size::None; p += 3; }
        else if (p[0] == L'I') { size = Size::Pointer; ++p; }
        else if (p[0] == L'l' && p[1] == L'l') { size = Size::LongLong; p += 2; }
        else if (p[0] == L'l') { size = Size::Long; ++p; }
        else if (p[0] == L'h') { size = Size::Short; ++p; }
        else if (p[0] == L'L') { size = Size::LongDouble; ++p; }
        wchar_t conversion = *p;
        // The format ended inside a specifier; stepping on would pass the terminator.
        if (!conversion) break;
        ++p;
        switch (conversion) {
        // Lower case is wide unless h precedes it, upper case is narrow unless l does: %s becomes
        // %ls and %hs becomes %s.
        case L's': out += size == Size::Short ? L"s" : L"ls"; break;
        case L'S': out += size == Size::Long ? L"ls" : L"s"; break;
        case L'c': out += size == Size::Short ? L"c" : L"lc"; break;
        case L'C': out += size == Size::Long ? L"lc" : L"c"; break;
        case L'd': case L'i': case L'o': case L'u': case L'x': case L'X':
            if (size == Size::Short) out += L'h';
            else if (size == Size::LongLong || size == Size::Wide64) out += L"ll";
            else if (size == Size::Pointer) out += L'z';
            out += conversion;  // 'l' alone means 32-bit LONG: no modifier
            break;
        case L'e': case L'E': case L'f': case L'F': case L'g': case L'G': case L'a': case L'A':
            if (size == Size::LongDouble) out += L'L';
            out += conversion;
            break;
        default:
            out += conversion;
            break;
        }
    }
    return out;
}
}  // namespace dalk::win

int wsprintfW(LPWSTR buffer, LPCWSTR format, ...) noexcept {
    if (!buffer || !format) return 0;
    try {
        std::wstring translated = dalk::win::TranslateWindowsFormat(format);
        // Room for the 1024-character limit plus the terminator. The function is not told the size
        // of buffer, so the caller must provide for that much.
        wchar_t text[1025];
        va_list args;
        va_start(args, format);
        int n = std::vswprintf(text, 1025, translated.c_str(), args);
        va_end(args);
        if (n < 0) {
            // vswprintf fails on truncation too: keep what fits.
            text[1024] = L'\0';
            n = static_cast<int>(std::wcslen(text));
        }
        std::wmemcpy(buffer, text, static_cast<size_t>(n) + 1);
        return n;
    } catch (...) {
        buffer[0] = L'\0';
        return 0;
    }
}
