/*
 * Implements the VARIANT functions of OLE Automation and, on top of them, the owning
 * VariantHolder. A conversion first follows a by-reference source to a borrowed value, then copies
 * it if the type already matches or hands it to ConvertScalar, which brings numeric sources into
 * the common Number form and from there into the target type. Results are built in a temporary and
 * put into the destination last, so a failed conversion leaves the destination as it was. Whatever
 * a by-value VARIANT holds (string, array or object reference) is owned by it and released by
 * VariantClear, while by-reference ones own nothing. Where VariantHolder cannot return an HRESULT,
 * it stores the failure as a VT_ERROR value.
 */
#include "platform/com/variant.h"

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/utf16.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <string>

namespace {

__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// The largest magnitude a DECIMAL can hold: 96 bits, split later into Hi32 and Lo64.
constexpr UInt128 kDecimalMax = (static_cast<UInt128>(1) << 96) - 1;
constexpr int kMaxDecimalScale = 28;
// OLE dates run from 1 January 100 to 31 December 9999.
constexpr double kMinDate = -657434.0;
constexpr double kMaxDate = 2958465.99999999;

// Exact for n up to 38; 10^39 no longer fits 128 bits.
UInt128 Pow10(int n) {
    UInt128 p = 1;
    for (int i = 0; i < n; ++i) p *= 10;
    return p;
}

// The by-value types that this code can clear, copy and convert. VT_VARIANT is absent because it
// is valid only as an array element or behind a reference, which IsValidVariantType handles.
bool IsKnownScalar(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_BSTR: case VT_DISPATCH: case VT_ERROR: case VT_BOOL: case VT_UNKNOWN:
    case VT_DECIMAL: case VT_I1: case VT_UI1: case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8:
    case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

bool IsValidVariantType(VARTYPE vt) {
    VARTYPE base = vt & VT_TYPEMASK;
    // An array may also be by reference, but no bits outside the two flags and the type mask are
    // allowed, and EMPTY and NULL make no element type.
    if (vt & VT_ARRAY) return (vt & ~(VT_ARRAY | VT_BYREF | VT_TYPEMASK)) == 0 &&
                              (IsKnownScalar(base) || base == VT_VARIANT) && base != VT_EMPTY && base != VT_NULL;
    if (vt & VT_BYREF) return (vt & ~(VT_BYREF | VT_TYPEMASK)) == 0 &&
                              ((IsKnownScalar(base) && base != VT_EMPTY && base != VT_NULL) || base == VT_VARIANT);
    // The whole vt is tested here, not the masked base, so a stray flag bit makes the type
    // invalid.
    return IsKnownScalar(vt);
}

// ---- the intermediate number ------------------------------------------------------------
// Every numeric source becomes one of three forms, so each target needs only three rules.
struct Number {
    // The kind says which of the fields below are meaningful; the others keep their defaults.
    enum Kind { Integer, Real, Scaled } kind = Integer;
    Int128 integer = 0;     // Integer
    double real = 0;        // Real
    bool negative = false;  // Scaled: magnitude / 10^scale with a sign
    UInt128 magnitude = 0;
    int scale = 0;
};

Number FromInteger(Int128 v) { Number n; n.kind = Number::Integer; n.integer = v; return n; }
Number FromReal(double v) { Number n; n.kind = Number::Real; n.real = v; return n; }
Number FromScaled(bool negative, UInt128 magnitude, int scale) {
    Number n;
    n.kind = Number::Scaled;
    // Zero gets no sign, so code that reads a Scaled number does not meet a negative zero.
    n.negative = negative && magnitude != 0;
    n.magnitude = magnitude;
    n.scale = scale;
    return n;
}

// Takes digits from the low end and puts each in front, so zero needs its own case: the loop would
// give an empty string for it.
std::string UInt128ToString(UInt128 v) {
    if (v == 0) return "0";
    std::string s;
    while (v) { s.insert(s.begin(), static_cast<char>('0' + static_cast<int>(v % 10))); v /= 10; }
    return s;
}

// Text of a scaled number without trailing fraction zeros: 15000 at scale 4 is "1.5".
std::string ScaledToText(bool negative, UInt128 magnitude, int scale) {
    std::string digits = UInt128ToString(magnitude);
    if (scale > 0) {
        // Pads with zeros until one digit stands before the point. For magnitude 5 at scale 4,
        // four zeros give "00005" and the point goes after the first digit: "0.0005".
        if (static_cast<int>(digits.size()) <= scale) digits.insert(0, static_cast<size_t>(scale) - digits.size() + 1, '0');
        digits.insert(digits.size() - static_cast<size_t>(scale), 1, '.');
        while (digits.back() == '0') digits.pop_back();
        // Reached with the point last when the fraction was all zeros: 20000 at scale 4 becomes
        // "2." and then "2".
        if (digits.back() == '.') digits.pop_back();
    }
    if (negative && magnitude != 0) digits.insert(0, 1, '-');
    return digits;
}

// Half to even: the rule of OLE Automation for every conversion that drops digits.
UInt128 DivideRoundHalfEven(UInt128 magnitude, int digits) {
    if (digits <= 0) return magnitude;
    // A divisor of 10^39 would not fit. Any 128-bit value is below 3.5 * 10^38, so divided by
    // 10^39 or more it rounds to zero anyway.
    if (digits > 38) return 0;
    UInt128 divisor = Pow10(digits);
    UInt128 q = magnitude / divisor;
    UInt128 r = magnitude % divisor;
    UInt128 half = divisor / 2;
    // A tie goes to the even quotient: 25 with one digit dropped gives 2, and 35 gives 4.
    if (r > half || (r == half && (q & 1))) ++q;
    return q;
}

// Works from the floor, so negative ties follow the same rule: -2.5 has floor -3 and difference
// 0.5, and since -3 is odd the result is -2.
double RoundHalfEven(double d) {
    double fl = std::floor(d);
    double diff = d - fl;
    if (diff > 0.5) return fl + 1;
    if (diff < 0.5) return fl;
    return std::fmod(fl, 2.0) == 0 ? fl : fl + 1;
}

// Parses decimal text: optional sign, digits with an optional ".", optional exponent.
// Numbers that fit a scaled form exactly (no exponent, at most 28 fraction digits, the
// magnitude within 96 bits) stay exact; the rest become doubles.
HRESULT ParseNumberText(std::wstring_view text, Number* out) {
    size_t begin = 0, end = text.size();
    while (begin < end && (text[begin] == L' ' || text[begin] == L'\t')) ++begin;
    while (end > begin && (text[end - 1] == L' ' || text[end - 1] == L'\t')) --end;
    std::string ascii;
    for (size_t i = begin; i < end; ++i) {
        // Other scripts' digits and non-ASCII blanks are refused here, so the parsing below can
        // work on plain bytes.
        if (text[i] > 0x7F) return DISP_E_TYPEMISMATCH;
        ascii += static_cast<char>(text[i]);
    }
    size_t pos = 0;
    bool negative = false;
    if (pos < ascii.size() && (ascii[pos] == '+' || ascii[pos] == '-')) negative = ascii[pos++] == '-';
    // The words that non-finite reals are written as read back.
    std::string word = ascii.substr(pos);
    for (char& c : word) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    // Accepted without a sign only, because pos has moved past any sign; "infinity" below may
    // carry one.
    if (word == "nan" && pos == 0) { *out = FromReal(std::numeric_limits<double>::quiet_NaN()); return S_OK; }
    if (word == "infinity") {
        *out = FromReal(negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity());
        return S_OK;
    }
    size_t intStart = pos;
    while (pos < ascii.size() && ascii[pos] >= '0' && ascii[pos] <= '9') ++pos;
    std::string intDigits = ascii.substr(intStart, pos - intStart);
    std::string fracDigits;
    if (pos < ascii.size() && ascii[pos] == '.') {
        size_t fracStart = ++pos;
        while (pos < ascii.size() && ascii[pos] >= '0' && ascii[pos] <= '9') ++pos;
        fracDigits = ascii.substr(fracStart, pos - fracStart);
    }
    // One side of the point may be missing ("5." and ".5" are fine), but a text without any digit,
    // including an empty one, is no number.
    if (intDigits.empty() && fracDigits.empty()) return DISP_E_TYPEMISMATCH;
    bool hasExponent = false;
    if (pos < ascii.size() && (ascii[pos] == 'e' || ascii[pos] == 'E')) {
        size_t expPos = pos + 1;
        if (expPos < ascii.size() && (ascii[expPos] == '+' || ascii[expPos] == '-')) ++expPos;
        size_t expDigits = expPos;
        while (expDigits < ascii.size() && ascii[expDigits] >= '0' && ascii[expDigits] <= '9') ++expDigits;
        // An exponent mark must be followed by at least one digit, so "1e" and "1e+" are refused.
        if (expDigits == expPos) return DISP_E_TYPEMISMATCH;
        hasExponent = true;
        pos = expDigits;
    }
    // Whatever is left over, such as a unit, a second point or a group separator, makes the whole
    // text invalid.
    if (pos != ascii.size()) return DISP_E_TYPEMISMATCH;

    while (fracDigits.size() > 0 && fracDigits.back() == '0') fracDigits.pop_back();
    size_t firstNonZero = intDigits.find_first_not_of('0');
    intDigits = firstNonZero == std::string::npos ? std::string() : intDigits.substr(firstNonZero);
    std::string all = intDigits + fracDigits;
    size_t lead = all.find_first_not_of('0');
    size_t significant = lead == std::string::npos ? 0 : all.size() - lead;
    // 29 is the digit count of the largest 96-bit value, so the accumulation below cannot overflow
    // 128 bits; the exact limit is tested afterwards. "1.50" has lost its trailing zero by now and
    // becomes magnitude 15 at scale 1.
    if (!hasExponent && fracDigits.size() <= static_cast<size_t>(kMaxDecimalScale) && significant <= 29) {
        UInt128 magnitude = 0;
        for (char c : all) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        if (magnitude <= kDecimalMax) {
            int scale = static_cast<int>(fracDigits.size());
            if (scale == 0) *out = FromInteger(negative ? -static_cast<Int128>(magnitude) : static_cast<Int128>(magnitude));
            else *out = FromScaled(negative, magnitude, scale);
            return S_OK;
        }
    }
    // std::from_chars does not accept a leading '+', so it is stepped over; a '-' is left for it
    // to read.
    const char* first = ascii.data() + (ascii[0] == '+' ? 1 : 0);
    double value = 0;
    auto [ptr, ec] = std::from_chars(first, ascii.data() + ascii.size(), value);
    if (ec == std::errc::result_out_of_range) {
        // Underflow reads as zero; overflow does not fit any type.
        if (std::fabs(value) > 1) return DISP_E_OVERFLOW;
        value = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != ascii.data() + ascii.size()) {
        return DISP_E_TYPEMISMATCH;
    }
    *out = FromReal(value);
    return S_OK;
}

// Shortest text that reads back to the same double; 'E' as OLE writes it.
std::string RealToAscii(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string s(buffer, result.ptr);
    for (char& c : s) if (c == 'e') c = 'E';
    return s;
}

// Not merged with RealToAscii, because the shortest text depends on the precision: 0.1f gives
// "0.1" here but would give "0.10000000149011612" after widening to double.
std::string FloatToAscii(float v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-Infinity" : "Infinity";
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, v);
    std::string s(buffer, result.ptr);
    for (char& c : s) if (c == 'e') c = 'E';
    return s;
}

// Goes through text because from_chars rounds once, to the nearest double. Converting the
// magnitude and dividing by a power of ten could round twice. 15 at scale 1 is read as "15e-1".
double ScaledToReal(const Number& n) {
    std::string text = UInt128ToString(n.magnitude) + "e-" + std::to_string(n.scale);
    double v = 0;
    std::from_chars(text.data(), text.data() + text.size(), v);
    return n.negative ? -v : v;
}

double ToReal(const Number& n) {
    switch (n.kind) {
    case Number::Integer: return static_cast<double>(n.integer);
    case Number::Real: return n.real;
    case Number::Scaled: return ScaledToReal(n);
    }
    return 0;
}

// A real in scaled form through its shortest text, so that 1.1 becomes exactly 1.1.
HRESULT RealToScaled(double v, Number* out) {
    if (!std::isfinite(v)) return DISP_E_OVERFLOW;
    std::string text = RealToAscii(v);
    // Expand the exponent into plain digits.
    bool negative = text[0] == '-';
    if (negative) text.erase(0, 1);
    int exponent = 0;
    if (size_t e = text.find('E'); e != std::string::npos) {
        // std::stoi accepts both the '+' and the '-' that the exponent can carry.
        exponent = std::stoi(text.substr(e + 1));
        text.erase(e);
    }
    std::string digits;
    int scale = 0;
    if (size_t dot = text.find('.'); dot != std::string::npos) {
        digits = text.substr(0, dot) + text.substr(dot + 1);
        scale = static_cast<int>(text.size() - dot - 1);
    } else {
        digits = text;
    }
    // A positive exponent cancels fraction digits and a negative one adds some: 1.5E-7 has digits
    // "15" and scale 1, and 1 + 7 gives scale 8.
    scale -= exponent;
    // DECIMAL has no negative scale, so the missing places are written out: 1E+20 becomes a 1 with
    // twenty zeros at scale 0.
    while (scale < 0) { digits += '0'; ++scale; }
    size_t lead = digits.find_first_not_of('0');
    digits = lead == std::string::npos ? "0" : digits.substr(lead);
    // Drop digits beyond the largest scale, rounding half to even.
    if (scale > kMaxDecimalScale) {
        int drop = scale - kMaxDecimalScale;
        // Makes sure there are enough digits to cut off. A number far below the last kept place
        // then leaves kept empty, which counts as magnitude 0.
        if (static_cast<int>(digits.size()) < drop) digits.insert(0, static_cast<size_t>(drop) - digits.size(), '0');
        std::string kept = digits.substr(0, digits.size() - static_cast<size_t>(drop));
        std::string dropped = digits.substr(digits.size() - static_cast<size_t>(drop));
        UInt128 magnitude = 0;
        for (char c : kept) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
        // The decision is made on the dropped text itself: above half if the first digit exceeds 5
        // or a 5 is followed by something other than zeros. An exact half rounds to the even
        // magnitude.
        bool above = dropped[0] > '5' || (dropped[0] == '5' && dropped.find_first_not_of('0', 1) != std::string::npos);
        bool half = dropped[0] == '5' && dropped.find_first_not_of('0', 1) == std::string::npos;
        if (above || (half && (magnitude & 1))) ++magnitude;
        *out = FromScaled(negative, magnitude, kMaxDecimalScale);
        return S_OK;
    }
    // 38 decimal digits fit 128 bits whatever they are, so the loop below cannot overflow.
    if (digits.size() > 38) return DISP_E_OVERFLOW;
    UInt128 magnitude = 0;
    for (char c : digits) magnitude = magnitude * 10 + static_cast<unsigned>(c - '0');
    *out = FromScaled(negative, magnitude, scale);
    return S_OK;
}

// The number rounded to an integer (half to even); false when it has no integer value.
bool ToRoundedInteger(const Number& n, Int128* out) {
    switch (n.kind) {
    case Number::Integer:
        *out = n.integer;
        return true;
    case Number::Real: {
        // The bound lies just under 2^127 (about 1.7014e38), so the cast to Int128 is defined. NaN
        // and infinities have no integer value.
        if (!std::isfinite(n.real) || std::fabs(n.real) >= 1.7e38) return false;
        *out = static_cast<Int128>(RoundHalfEven(n.real));
        return true;
    }
    case Number::Scaled: {
        UInt128 q = DivideRoundHalfEven(n.magnitude, n.scale);
        *out = n.negative ? -static_cast<Int128>(q) : static_cast<Int128>(q);
        return true;
    }
    }
    return false;
}

// Rounds first and checks the range afterwards, so 255.5 into uint8_t becomes 256 and overflows
// while 254.5 becomes 254. On failure *out is not written.
template <class T>
HRESULT ToIntegerTarget(const Number& n, T* out) {
    Int128 v = 0;
    if (!ToRoundedInteger(n, &v)) return DISP_E_OVERFLOW;
    if (v < static_cast<Int128>(std::numeric_limits<T>::min()) || v > static_cast<Int128>(std::numeric_limits<T>::max()))
        return DISP_E_OVERFLOW;
    *out = static_cast<T>(v);
    return S_OK;
}

HRESULT ToScaledTarget(const Number& n, int targetScale, bool* negative, UInt128* magnitude) {
    Number scaled;
    switch (n.kind) {
    case Number::Integer:
        scaled = FromScaled(n.integer < 0, static_cast<UInt128>(n.integer < 0 ? -n.integer : n.integer), 0);
        break;
    case Number::Real: {
        HRESULT hr = RealToScaled(n.real, &scaled);
        if (FAILED(hr)) return hr;
        break;
    }
    case Number::Scaled:
        scaled = n;
        break;
    }
    UInt128 m = scaled.magnitude;
    if (targetScale >= scaled.scale) {
        UInt128 factor = Pow10(targetScale - scaled.scale);
        // Bounds the product before multiplying so that it stays within 128 bits. This is looser
        // than the currency range, which the caller has to test itself.
        if (m != 0 && m > (kDecimalMax * 1000) / factor) return DISP_E_OVERFLOW;
        m *= factor;
    } else {
        m = DivideRoundHalfEven(m, scaled.scale - targetScale);
    }
    *negative = scaled.negative && m != 0;
    *magnitude = m;
    return S_OK;
}

// ---- dates ---------------------------------------------------------------------------
// Days from 1 March of year 0 in the proleptic Gregorian calendar (the "days from civil"
// method of H. Hinnant, chrono-compatible date algorithms).
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    // January and February count as the end of the previous year. The leap day is then the last
    // day of a shifted year and needs no special case.
    y -= m <= 2;
    // Integer division truncates toward zero; the offset makes it round down for negative years.
    // An era is 400 years, after which the calendar repeats.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // Days since 1 March, with March as month 0. The fraction 153/5 reproduces the month lengths:
    // 1 April gives (153 + 2) / 5 = 31, the days of March.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 146097 is the number of days in 400 years. The subtraction puts the zero at 1 January 1970,
    // and CivilFromDays adds the same constant back.
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, with the same March-based years and the same epoch; a change to
// one must be made in the other.
void CivilFromDays(int64_t z, int64_t* year, unsigned* month, unsigned* day) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const unsigned doe = static_cast<unsigned>(z - era * 146097);
    // Takes out the leap days that have passed within the era, so that a plain division by 365
    // gives the year.
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    *day = doy - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(yoe) + era * 400 + (*month <= 2);
}

// Day zero of a DATE on the 1970-based scale, which works out to -25569. Adding it turns a DATE
// day number into the input of CivilFromDays.
const int64_t kOleEpoch = DaysFromCivil(1899, 12, 30);

// The month must be 1 to 12, as it indexes the table. MakeDate tests that before its call, relying
// on the short-circuit order of its conditions.
unsigned DaysInMonth(int64_t year, unsigned month) {
    static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    return month == 2 && leap ? 29 : kDays[month - 1];
}

bool MakeDate(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second, DATE* out) {
    if (year < 100 || year > 9999 || month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month) ||
        hour > 23 || minute > 59 || second > 59)
        return false;
    // The time is a magnitude and not an offset: before the epoch it is subtracted, so that the
    // whole part stays the day. 29 December 1899 at 06:00 is day -1 with time 0.25, stored as
    // -1.25.
    double days = static_cast<double>(DaysFromCivil(year, month, day) - kOleEpoch);
    double time = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
    *out = days >= 0 ? days + time : days - time;
    return true;
}

std::wstring AsciiToWide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

std::wstring FormatDateText(DATE date) {
    SYSTEMTIME st{};
    if (!VariantTimeToSystemTime(date, &st)) return L"";
    std::string text;
    // A DATE without a day part falls on the epoch day, so that day is left out when there is a
    // time: 0.25 prints as "6:00:00 AM" and 1.5 as "12/31/1899 12:00:00 PM". With neither part,
    // the date is printed.
    bool hasDate = !(st.wYear == 1899 && st.wMonth == 12 && st.wDay == 30);
    bool hasTime = st.wHour != 0 || st.wMinute != 0 || st.wSecond != 0;
    if (hasDate || !hasTime)
        text = std::to_string(st.wMonth) + "/" + std::to_string(st.wDay) + "/" + std::to_string(st.wYear);
    if (hasTime) {
        // On a 12-hour clock both midnight and noon are written as 12.
        unsigned hour12 = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
        char buffer[32];
        std::snprintf(buffer, sizeof buffer, "%u:%02u:%02u %s", hour12, static_cast<unsigned>(st.wMinute),
                      static_cast<unsigned>(st.wSecond), st.wHour < 12 ? "AM" : "PM");
        if (!text.empty()) text += ' ';
        text += buffer;
    }
    return AsciiToWide(text);
}

// Reads "M/d/yyyy", "yyyy-MM-dd", each optionally followed by a time, or a time alone:
// "h:mm[:ss][ AM|PM]".
HRESULT ParseDateText(std::wstring_view text, DATE* out) {
    std::string s;
    for (wchar_t c : text) {
        if (c > 0x7F) return DISP_E_TYPEMISMATCH;
        s += static_cast<char>(c);
    }
    size_t pos = 0;
    auto skipBlanks = [&] { while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t')) ++pos; };
    // Takes at most maxDigits digits and leaves the cursor behind them, so the next separator test
    // sees any digit beyond the limit and fails. Returns false if there was no digit at all.
    auto number = [&](int maxDigits, long* value) {
        size_t start = pos;
        long v = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && static_cast<int>(pos - start) < maxDigits) v = v * 10 + (s[pos++] - '0');
        *value = v;
        return pos > start;
    };
    skipBlanks();
    long a = 0, b = 0, c = 0;
    // The epoch day is the default, so a time alone gives a DATE between 0 and 1.
    int64_t year = 1899;
    unsigned month = 12, day = 30;
    bool hasDate = false;
    size_t save = pos;
    // The first number may turn out to be an hour. Without a date separator behind it the cursor
    // goes back to save, and "10:30" is read again as a time.
    if (number(4, &a) && pos < s.size() && (s[pos] == '/' || s[pos] == '-')) {
        char sep = s[pos++];
        // Both separators have to be the same, so "1/2-2020" is refused.
        if (!number(2, &b) || pos >= s.size() || s[pos] != sep) return DISP_E_TYPEMISMATCH;
        ++pos;
        if (!number(4, &c)) return DISP_E_TYPEMISMATCH;
        // The separator decides the field order: a slash means month, day, year and a dash means
        // year, month, day. The ranges are checked in MakeDate.
        if (sep == '/') { month = static_cast<unsigned>(a); day = static_cast<unsigned>(b); year = c; }
        else { year = a; month = static_cast<unsigned>(b); day = static_cast<unsigned>(c); }
        hasDate = true;
    } else {
        pos = save;
    }
    skipBlanks();
    unsigned hour = 0, minute = 0, second = 0;
    bool hasTime = false;
    if (pos < s.size()) {
        long h = 0, m = 0, sec = 0;
        if (!number(2, &h) || pos >= s.size() || s[pos] != ':') return DISP_E_TYPEMISMATCH;
        ++pos;
        if (!number(2, &m)) return DISP_E_TYPEMISMATCH;
        if (pos < s.size() && s[pos] == ':') {
            ++pos;
            if (!number(2, &sec)) return DISP_E_TYPEMISMATCH;
        }
        skipBlanks();
        if (pos < s.size()) {
            std::string marker = s.substr(pos);
            for (char& ch : marker) ch = static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
            if (marker == "AM" || marker == "PM") {
                if (h < 1 || h > 12) return DISP_E_TYPEMISMATCH;
                // Taking the hour modulo 12 first handles both twelves: 12 AM becomes 0 and 12 PM
                // becomes 0 + 12 = 12, while 3 PM becomes 15.
                h = h % 12 + (marker == "PM" ? 12 : 0);
                pos = s.size();
            } else {
                return DISP_E_TYPEMISMATCH;
            }
        }
        hour = static_cast<unsigned>(h);
        minute = static_cast<unsigned>(m);
        second = static_cast<unsigned>(sec);
        hasTime = true;
    }
    if (!hasDate && !hasTime) return DISP_E_TYPEMISMATCH;
    if (!MakeDate(year, month, day, hour, minute, second, out)) return DISP_E_TYPEMISMATCH;
    return S_OK;
}

// ---- conversion -------------------------------------------------------------------------

HRESULT SourceNumber(const VARIANT& src, Number* n) {
    switch (src.vt) {
    // An empty VARIANT counts as zero, but VT_NULL has no case here and ends in a type mismatch.
    case VT_EMPTY: *n = FromInteger(0); return S_OK;
    case VT_I1: *n = FromInteger(src.cVal); return S_OK;
    case VT_UI1: *n = FromInteger(src.bVal); return S_OK;
    case VT_I2: *n = FromInteger(src.iVal); return S_OK;
    case VT_UI2: *n = FromInteger(src.uiVal); return S_OK;
    case VT_I4: *n = FromInteger(src.lVal); return S_OK;
    case VT_UI4: *n = FromInteger(src.ulVal); return S_OK;
    case VT_INT: *n = FromInteger(src.intVal); return S_OK;
    case VT_UINT: *n = FromInteger(src.uintVal); return S_OK;
    case VT_I8: *n = FromInteger(src.llVal); return S_OK;
    case VT_UI8: *n = FromInteger(src.ullVal); return S_OK;
    // TRUE counts as -1, as in the VARIANT_BOOL encoding, whatever non-zero value the field holds.
    case VT_BOOL: *n = FromInteger(src.boolVal ? -1 : 0); return S_OK;
    case VT_R4: *n = FromReal(src.fltVal); return S_OK;
    case VT_R8: *n = FromReal(src.dblVal); return S_OK;
    case VT_DATE: *n = FromReal(src.date); return S_OK;
    // Currency is an integer count of ten-thousandths, hence the scale of 4. The negation is done
    // in 128 bits because the smallest int64 has no positive counterpart in 64.
    case VT_CY:
        *n = FromScaled(src.cyVal.int64 < 0,
                        src.cyVal.int64 < 0 ? static_cast<UInt128>(-static_cast<Int128>(src.cyVal.int64))
                                            : static_cast<UInt128>(src.cyVal.int64),
                        4);
        return S_OK;
    case VT_DECIMAL:
        if (src.decVal.scale > kMaxDecimalScale) return DISP_E_OVERFLOW;
        *n = FromScaled((src.decVal.sign & 0x80) != 0,
                        (static_cast<UInt128>(src.decVal.Hi32) << 64) | src.decVal.Lo64, src.decVal.scale);
        return S_OK;
    case VT_BSTR:
        // The length comes from the BSTR itself. A null BSTR is read as an empty text, which
        // ParseNumberText refuses.
        return ParseNumberText(src.bstrVal ? std::wstring_view(src.bstrVal, SysStringLen(src.bstrVal)) : std::wstring_view(), n);
    default:
        return DISP_E_TYPEMISMATCH;
    }
}

bool IsUnsignedTarget(VARTYPE vt) { return vt == VT_UI1 || vt == VT_UI2 || vt == VT_UI4 || vt == VT_UINT || vt == VT_UI8; }

// On success the caller owns *out. Floats, doubles, booleans and dates have their own text forms;
// the other types are written from their Number, so integers, currency and decimals stay exact.
HRESULT NumberToText(const VARIANT& src, USHORT flags, BSTR* out) {
    std::string ascii;
    switch (src.vt) {
    case VT_EMPTY: break;
    case VT_BOOL:
        if (flags & (VARIANT_ALPHABOOL | VARIANT_LOCALBOOL)) ascii = src.boolVal ? "True" : "False";
        else ascii = src.boolVal ? "-1" : "0";
        break;
    case VT_R4: ascii = FloatToAscii(src.fltVal); break;
    case VT_R8: ascii = RealToAscii(src.dblVal); break;
    case VT_DATE: {
        // Written as a negated range so that NaN, for which both comparisons are false, is refused
        // too.
        if (!(src.date >= kMinDate && src.date <= kMaxDate + 1)) return DISP_E_OVERFLOW;
        std::wstring w = FormatDateText(src.date);
        *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
        return *out ? S_OK : E_OUTOFMEMORY;
    }
    default: {
        Number n;
        HRESULT hr = SourceNumber(src, &n);
        if (FAILED(hr)) return hr;
        if (n.kind == Number::Integer) {
            bool negative = n.integer < 0;
            ascii = UInt128ToString(static_cast<UInt128>(negative ? -n.integer : n.integer));
            if (negative) ascii.insert(0, 1, '-');
        } else if (n.kind == Number::Scaled) {
            ascii = ScaledToText(n.negative, n.magnitude, n.scale);
        } else {
            ascii = RealToAscii(n.real);
        }
    }
    }
    std::wstring w = AsciiToWide(ascii);
    *out = SysAllocStringLen(w.data(), static_cast<UINT>(w.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}

// Converts between two by-value, non-array types. *out starts as VT_EMPTY without being cleared,
// so it must not own anything on entry. The special types are settled first, since only what
// remains can go through Number.
HRESULT ConvertScalar(const VARIANT& src, USHORT flags, VARTYPE vt, VARIANT* out) {
    VariantInit(out);
    // Any source converts to EMPTY, even NULL, because this test comes before the NULL rules.
    if (vt == VT_EMPTY) return S_OK;
    if (src.vt == VT_NULL) {
        if (vt == VT_NULL) { out->vt = VT_NULL; return S_OK; }
        return DISP_E_TYPEMISMATCH;
    }
    if (vt == VT_NULL) {
        if (src.vt == VT_EMPTY) { out->vt = VT_NULL; return S_OK; }
        return DISP_E_TYPEMISMATCH;
    }
    if (src.vt == VT_ERROR || vt == VT_ERROR) {
        if (src.vt == VT_ERROR && vt == VT_ERROR) { *out = src; return S_OK; }
        return DISP_E_TYPEMISMATCH;
    }
    // Objects convert only to the other object type, never to or from a value.
    if (vt == VT_UNKNOWN || vt == VT_DISPATCH || src.vt == VT_UNKNOWN || src.vt == VT_DISPATCH) {
        if ((vt != VT_UNKNOWN && vt != VT_DISPATCH) || (src.vt != VT_UNKNOWN && src.vt != VT_DISPATCH))
            return DISP_E_TYPEMISMATCH;
        IUnknown* object = src.punkVal;
        out->vt = vt;
        out->punkVal = nullptr;
        // A null object needs no query and stays null under the new type.
        if (!object) return S_OK;
        if (vt == VT_UNKNOWN) {
            void* p = nullptr;
            // QueryInterface returns a counted reference, which out then owns. The source keeps
            // its own.
            HRESULT hr = object->QueryInterface(uuidof<IUnknown>(), &p);
            if (FAILED(hr)) { out->vt = VT_EMPTY; return DISP_E_TYPEMISMATCH; }
            out->punkVal = static_cast<IUnknown*>(p);
        } else {
            void* p = nullptr;
            HRESULT hr = object->QueryInterface(uuidof<IDispatch>(), &p);
            if (FAILED(hr)) { out->vt = VT_EMPTY; return DISP_E_TYPEMISMATCH; }
            out->pdispVal = static_cast<IDispatch*>(p);
        }
        return S_OK;
    }

    if (vt == VT_BSTR) {
        BSTR text = nullptr;
        HRESULT hr = NumberToText(src, flags, &text);
        if (FAILED(hr)) return hr;
        out->vt = VT_BSTR;
        out->bstrVal = text;
        return S_OK;
    }

    // The words are tried first; any other text goes on to the numeric path below, where "2"
    // becomes TRUE and "yes" is a mismatch.
    if (vt == VT_BOOL && src.vt == VT_BSTR) {
        std::wstring_view text = src.bstrVal ? std::wstring_view(src.bstrVal, SysStringLen(src.bstrVal)) : std::wstring_view();
        while (!text.empty() && text.front() == L' ') text.remove_prefix(1);
        while (!text.empty() && text.back() == L' ') text.remove_suffix(1);
        if (dalk::CompareNoCase(text, L"True") == 0 || dalk::CompareNoCase(text, L"#TRUE#") == 0) {
            out->vt = VT_BOOL; out->boolVal = VARIANT_TRUE; return S_OK;
        }
        if (dalk::CompareNoCase(text, L"False") == 0 || dalk::CompareNoCase(text, L"#FALSE#") == 0) {
            out->vt = VT_BOOL; out->boolVal = VARIANT_FALSE; return S_OK;
        }
    }

    // Text is read as a calendar date or a time. There is no fallback to a day number, so "1.5" is
    // a type mismatch here.
    if (vt == VT_DATE && src.vt == VT_BSTR) {
        std::wstring_view text = src.bstrVal ? std::wstring_view(src.bstrVal, SysStringLen(src.bstrVal)) : std::wstring_view();
        DATE date = 0;
        HRESULT hr = ParseDateText(text, &date);
        if (FAILED(hr)) return hr;
        out->vt = VT_DATE;
        out->date = date;
        return S_OK;
    }

    // TRUE into an unsigned type is its all-ones value.
    if (src.vt == VT_BOOL && IsUnsignedTarget(vt) && src.boolVal) {
        // Handled apart because SourceNumber would give -1, which ToIntegerTarget refuses for an
        // unsigned type. FALSE takes the normal path and gives 0.
        out->vt = vt;
        out->ullVal = 0;
        switch (vt) {
        case VT_UI1: out->bVal = 0xFF; break;
        case VT_UI2: out->uiVal = 0xFFFF; break;
        case VT_UI4: case VT_UINT: out->ulVal = 0xFFFFFFFFu; break;
        default: out->ullVal = ~0ull; break;
        }
        return S_OK;
    }

    Number n;
    HRESULT hr = SourceNumber(src, &n);
    if (FAILED(hr)) return hr;
    // The value is collected in r and copied to out at the end, so a failed case leaves out as
    // VT_EMPTY.
    VARIANT r;
    VariantInit(&r);
    switch (vt) {
    case VT_I1: hr = ToIntegerTarget(n, &r.cVal); break;
    case VT_UI1: hr = ToIntegerTarget(n, &r.bVal); break;
    case VT_I2: hr = ToIntegerTarget(n, &r.iVal); break;
    case VT_UI2: hr = ToIntegerTarget(n, &r.uiVal); break;
    case VT_I4: hr = ToIntegerTarget(n, &r.lVal); break;
    case VT_UI4: hr = ToIntegerTarget(n, &r.ulVal); break;
    case VT_INT: hr = ToIntegerTarget(n, &r.intVal); break;
    case VT_UINT: hr = ToIntegerTarget(n, &r.uintVal); break;
    case VT_I8: hr = ToIntegerTarget(n, &r.llVal); break;
    case VT_UI8: hr = ToIntegerTarget(n, &r.ullVal); break;
    case VT_BOOL: {
        bool nonZero = n.kind == Number::Integer ? n.integer != 0
                     : n.kind == Number::Scaled ? n.magnitude != 0
                                                : n.real != 0;  // NaN is non-zero
        r.boolVal = nonZero ? VARIANT_TRUE : VARIANT_FALSE;
        break;
    }
    case VT_R4: {
        double d = ToReal(n);
        // Infinities and NaN skip this test and become the same special value as a float. Only a
        // finite value that is too large counts as an overflow.
        if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max())) {
            // Values that round to FLT_MAX at float precision still fit.
            if (std::fabs(d) >= 3.4028235677973366e38) { hr = DISP_E_OVERFLOW; break; }
        }
        r.fltVal = static_cast<float>(d);
        break;
    }
    case VT_R8: r.dblVal = ToReal(n); break;
    case VT_DATE: {
        double d = ToReal(n);
        // The upper bound stands a little under one day beyond kMaxDate; the negated form also
        // refuses NaN.
        if (!(d >= kMinDate && d < kMaxDate + 1)) { hr = DISP_E_OVERFLOW; break; }
        r.date = d;
        break;
    }
    case VT_CY: {
        bool negative = false;
        UInt128 magnitude = 0;
        hr = ToScaledTarget(n, 4, &negative, &magnitude);
        if (FAILED(hr)) break;
        // The negative side reaches one further: 2^63 is a valid magnitude there but one too many
        // for a positive amount.
        UInt128 limit = negative ? static_cast<UInt128>(std::numeric_limits<int64_t>::max()) + 1
                                 : static_cast<UInt128>(std::numeric_limits<int64_t>::max());
        if (magnitude > limit) { hr = DISP_E_OVERFLOW; break; }
        r.cyVal.int64 = negative ? static_cast<int64_t>(-static_cast<Int128>(magnitude)) : static_cast<int64_t>(magnitude);
        break;
    }
    case VT_DECIMAL: {
        Number scaled = n;
        if (n.kind == Number::Integer) {
            scaled = FromScaled(n.integer < 0, static_cast<UInt128>(n.integer < 0 ? -n.integer : n.integer), 0);
        } else if (n.kind == Number::Real) {
            hr = RealToScaled(n.real, &scaled);
            if (FAILED(hr)) break;
        }
        // Shed fraction digits until the magnitude fits 96 bits.
        while (scaled.magnitude > kDecimalMax && scaled.scale > 0) {
            // Each pass removes one digit, and lowering the scale along with it keeps the value
            // the same apart from rounding.
            scaled.magnitude = DivideRoundHalfEven(scaled.magnitude, 1);
            --scaled.scale;
        }
        // At scale 0 there is nothing left to shed: 1E+29 exceeds the limit of about 7.9E+28 and
        // overflows.
        if (scaled.magnitude > kDecimalMax) { hr = DISP_E_OVERFLOW; break; }
        r.decVal.scale = static_cast<uint8_t>(scaled.scale);
        r.decVal.sign = scaled.negative && scaled.magnitude != 0 ? 0x80 : 0;
        // The 96-bit magnitude is split into its top 32 and lower 64 bits; SourceNumber joins them
        // the same way.
        r.decVal.Hi32 = static_cast<uint32_t>(scaled.magnitude >> 64);
        r.decVal.Lo64 = static_cast<uint64_t>(scaled.magnitude);
        break;
    }
    default:
        hr = DISP_E_BADVARTYPE;
        break;
    }
    if (FAILED(hr)) return hr;
    r.vt = vt;
    *out = r;
    return S_OK;
}

}  // namespace

// ---- VARIANT lifetime ---------------------------------------------------------------------

void VariantInit(VARIANT* v) noexcept {
    if (!v) return;
    // Clears the whole structure, so a later type change finds null pointers and zero numbers.
    // Nothing is released: on a VARIANT that owns something, call VariantClear.
    std::memset(static_cast<void*>(v), 0, sizeof(VARIANT));
    v->vt = VT_EMPTY;
}

// Releases what a by-value VARIANT owns and leaves it as VT_EMPTY. An unknown type is refused and
// left untouched, so memory that was not initialised with VariantInit must not be passed.
HRESULT VariantClear(VARIANT* v) noexcept {
    if (!v) return E_INVALIDARG;
    if (!IsValidVariantType(v->vt)) return DISP_E_BADVARTYPE;
    // A by-reference VARIANT points at somebody else's data, so only the pointer is forgotten.
    if (!(v->vt & VT_BYREF)) {
        if (v->vt & VT_ARRAY) {
            if (v->parray) {
                HRESULT hr = SafeArrayDestroy(v->parray);
                // If the array cannot be destroyed, v still holds it and the caller can try again
                // later.
                if (FAILED(hr)) return hr;
            }
        } else if (v->vt == VT_BSTR) {
            SysFreeString(v->bstrVal);
        } else if (v->vt == VT_UNKNOWN || v->vt == VT_DISPATCH) {
            if (v->punkVal) v->punkVal->Release();
        }
    }
    VariantInit(v);
    return S_OK;
}

// Builds a full duplicate before touching dest. A failed allocation therefore leaves dest as it
// was, and src may lie inside data that dest owns, because it is no longer read once dest is
// cleared.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) noexcept {
    if (!dest || !src) return E_INVALIDARG;
    if (dest == src) return S_OK;
    if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT copy;
    // Plain values and by-reference pointers are finished after this copy; for strings, arrays and
    // objects it only shares the pointer, so the branches below give the copy its own.
    std::memcpy(static_cast<void*>(&copy), src, sizeof(VARIANT));
    if (!(src->vt & VT_BYREF)) {
        if (src->vt & VT_ARRAY) {
            copy.parray = nullptr;
            if (src->parray) {
                HRESULT hr = SafeArrayCopy(src->parray, &copy.parray);
                if (FAILED(hr)) return hr;
            }
        } else if (src->vt == VT_BSTR) {
            copy.bstrVal = dalk::CopyBstr(src->bstrVal);
            // A null result is a failure only if there was a string to copy; a null BSTR is a
            // valid value.
            if (src->bstrVal && !copy.bstrVal) return E_OUTOFMEMORY;
        } else if (src->vt == VT_UNKNOWN || src->vt == VT_DISPATCH) {
            if (copy.punkVal) copy.punkVal->AddRef();
        }
    }
    HRESULT hr = VariantClear(dest);
    if (FAILED(hr)) {
        // dest could not be cleared and keeps its value, so the duplicate has no owner and is
        // released here.
        VariantClear(&copy);
        return hr;
    }
    std::memcpy(static_cast<void*>(dest), &copy, sizeof(VARIANT));
    return S_OK;
}

namespace {
// The VARIANT that a by-reference VARIANT points at, as a borrowed by-value VARIANT.
HRESULT Dereference(const VARIANT& src, VARIANT* out) {
    VariantInit(out);
    if (!(src.vt & VT_BYREF)) { std::memcpy(static_cast<void*>(out), &src, sizeof(VARIANT)); return S_OK; }
    // out gets the value without a new reference or allocation, so it must not be cleared and is
    // valid only as long as the source.
    if (!src.byref) return E_INVALIDARG;
    VARTYPE base = src.vt & ~VT_BYREF;
    if (base & VT_ARRAY) { out->vt = base; out->parray = *static_cast<SAFEARRAY**>(src.byref); return S_OK; }
    switch (base) {
    case VT_VARIANT: {
        const VARIANT* inner = static_cast<const VARIANT*>(src.byref);
        // One level of indirection is followed; a reference to another reference is refused.
        if (inner->vt & VT_BYREF) return E_INVALIDARG;
        std::memcpy(static_cast<void*>(out), inner, sizeof(VARIANT));
        return S_OK;
    }
    // The types are grouped by size, because copying the bits is enough: the type set at the end
    // decides how they are read.
    case VT_I1: case VT_UI1: out->bVal = *static_cast<uint8_t*>(src.byref); break;
    case VT_I2: case VT_UI2: case VT_BOOL: out->uiVal = *static_cast<uint16_t*>(src.byref); break;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR:
        out->ulVal = *static_cast<uint32_t*>(src.byref); break;
    case VT_I8: case VT_UI8: case VT_R8: case VT_DATE: case VT_CY:
        out->ullVal = *static_cast<uint64_t*>(src.byref); break;
    case VT_BSTR: out->bstrVal = *static_cast<BSTR*>(src.byref); break;
    case VT_UNKNOWN: case VT_DISPATCH: out->punkVal = *static_cast<IUnknown**>(src.byref); break;
    case VT_DECIMAL: std::memcpy(&out->decVal, src.byref, sizeof(DECIMAL)); break;
    default: return DISP_E_BADVARTYPE;
    }
    // In the Windows layout a DECIMAL overlaps the type field, so the type is written after the
    // payload.
    out->vt = base;
    return S_OK;
}
}  // namespace

HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) noexcept {
    if (!dest || !src) return E_INVALIDARG;
    if (!IsValidVariantType(src->vt)) return DISP_E_BADVARTYPE;
    VARIANT borrowed;
    HRESULT hr = Dereference(*src, &borrowed);
    if (FAILED(hr)) return hr;
    if (dest == src) {
        VARIANT copy;
        VariantInit(&copy);
        hr = VariantCopy(&copy, &borrowed);
        if (FAILED(hr)) return hr;
        VariantInit(dest);  // a by-reference VARIANT owns nothing
        std::memcpy(static_cast<void*>(dest), &copy, sizeof(VARIANT));
        return S_OK;
    }
    return VariantCopy(dest, &borrowed);
}

// Converts a by-value or by-reference source to a by-value type, with dest and src allowed to be
// the same VARIANT. The result is complete before dest is released, so an in-place conversion can
// still read its source and an error leaves dest unchanged.
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID /*lcid: one fixed locale*/, USHORT flags,
                            VARTYPE vt) noexcept {
    if (!dest || !src) return E_INVALIDARG;
    if (!IsValidVariantType(src->vt) || !IsValidVariantType(vt) || (vt & VT_BYREF)) return DISP_E_BADVARTYPE;
    // The text helpers allocate strings and may throw, which must not leave a noexcept function:
    // the program would be terminated.
    try {
        VARIANT value;
        HRESULT hr = Dereference(*src, &value);
        if (FAILED(hr)) return hr;
        VARIANT result;
        VariantInit(&result);
        // Same type means a deep copy with no conversion. This is also the one way an array gets
        // through, as the next branch refuses arrays in all other pairings.
        if (value.vt == vt) {
            hr = VariantCopy(&result, &value);
        } else if ((vt & VT_ARRAY) || (value.vt & VT_ARRAY)) {
            hr = DISP_E_TYPEMISMATCH;
        } else {
            hr = ConvertScalar(value, flags, vt, &result);
        }
        if (FAILED(hr)) return hr;
        // A by-reference VARIANT only has its pointer dropped. In the other case the old value is
        // released now that result no longer depends on it.
        if (dest == src && (src->vt & VT_BYREF)) VariantInit(dest);
        else VariantClear(dest);
        std::memcpy(static_cast<void*>(dest), &result, sizeof(VARIANT));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) noexcept {
    return VariantChangeTypeEx(dest, src, LOCALE_USER_DEFAULT, flags, vt);
}

int VariantTimeToSystemTime(DATE date, SYSTEMTIME* st) noexcept {
    // The negated range also turns NaN away, before any cast to an integer.
    if (!st || !(date >= kMinDate && date <= kMaxDate + 1)) return FALSE;
    // Truncation toward zero matches the way MakeDate stores times before the epoch: -1.25 splits
    // into day -1 and the fraction 0.25, which is 06:00.
    double dayPart = std::trunc(date);
    double fraction = std::fabs(date - dayPart);
    // Rounds to the nearest second to absorb the error of the binary fraction: 0.75 gives 64800
    // seconds, or 18:00:00. Anything finer is lost.
    auto seconds = static_cast<int64_t>(std::llround(fraction * 86400.0));
    auto days = static_cast<int64_t>(dayPart);
    // A fraction just under one can round up to a full day, which then belongs to the next date.
    if (seconds >= 86400) { seconds -= 86400; ++days; }
    int64_t year = 0;
    unsigned month = 0, day = 0;
    CivilFromDays(days + kOleEpoch, &year, &month, &day);
    // The range test above admits values that reach into year 10000, so the year is tested as
    // well. *st has not been written up to here.
    if (year < 100 || year > 9999) return FALSE;
    st->wYear = static_cast<WORD>(year);
    st->wMonth = static_cast<WORD>(month);
    st->wDay = static_cast<WORD>(day);
    int64_t weekday = (days + kOleEpoch + 4) % 7;  // 1 January 1970 was a Thursday
    // The remainder of a negative number is negative in C++. Day 0 gives (-25569 + 4) % 7 = -1,
    // which becomes 6, a Saturday.
    st->wDayOfWeek = static_cast<WORD>(weekday < 0 ? weekday + 7 : weekday);
    st->wHour = static_cast<WORD>(seconds / 3600);
    st->wMinute = static_cast<WORD>(seconds / 60 % 60);
    st->wSecond = static_cast<WORD>(seconds % 60);
    st->wMilliseconds = 0;
    return TRUE;
}

// The day of the week and the milliseconds are ignored. MakeDate checks the other fields, and
// *date is left alone if one is out of range.
int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date) noexcept {
    if (!st || !date) return FALSE;
    return MakeDate(st->wYear, st->wMonth, st->wDay, st->wHour, st->wMinute, st->wSecond, date) ? TRUE : FALSE;
}

namespace {
VARIANT MakeMissing() {
    VARIANT v;
    VariantInit(&v);
    v.vt = VT_ERROR;
    v.scode = DISP_E_PARAMNOTFOUND;
    return v;
}
}  // namespace

// Filled in by a function call at start-up, so static initialisers in other source files must not
// count on its value.
const VARIANT vtMissing = MakeMissing();

namespace dalk {

// An ordinary error value has the same type, so the code has to be compared too.
bool IsMissingArgument(const VARIANT& v) noexcept { return v.vt == VT_ERROR && v.scode == DISP_E_PARAMNOTFOUND; }

// These give the same text as converting a VARIANT of the matching type to VT_BSTR, without
// building one.
std::wstring DoubleToVariantText(double value) { return AsciiToWide(RealToAscii(value)); }
std::wstring FloatToVariantText(float value) { return AsciiToWide(FloatToAscii(value)); }
std::wstring DateToVariantText(DATE value) { return FormatDateText(value); }

namespace {
// Overwrites v without releasing it, so callers make sure beforehand that it owns nothing.
void SetFailure(VARIANT* v, HRESULT hr) {
    VariantInit(v);
    v->vt = VT_ERROR;
    v->scode = hr;
}
}  // namespace

VariantHolder::VariantHolder(const VARIANT& v) noexcept {
    // Needed before the copy, because VariantCopy clears its destination and would otherwise
    // release random memory.
    VariantInit(this);
    HRESULT hr = VariantCopy(this, &v);
    if (FAILED(hr)) SetFailure(this, hr);
}

// The cast picks the VARIANT constructor above, so both copies are deep and record failures the
// same way.
VariantHolder::VariantHolder(const VariantHolder& other) noexcept : VariantHolder(static_cast<const VARIANT&>(other)) {}

VariantHolder::VariantHolder(VariantHolder&& other) noexcept {
    std::memcpy(static_cast<void*>(static_cast<VARIANT*>(this)), static_cast<const VARIANT*>(&other), sizeof(VARIANT));
    // Both objects hold the same pointers at this point. Emptying the source leaves one owner and
    // avoids a double release.
    VariantInit(&other);
}

VariantHolder& VariantHolder::operator=(const VARIANT& v) noexcept {
    if (&v == static_cast<VARIANT*>(this)) return *this;
    HRESULT hr = VariantCopy(this, &v);
    // After a failed copy the old value is still there, so it is released before the error code
    // replaces it.
    if (FAILED(hr)) { VariantClear(this); SetFailure(this, hr); }
    return *this;
}

VariantHolder& VariantHolder::operator=(const VariantHolder& other) noexcept {
    return operator=(static_cast<const VARIANT&>(other));
}

VariantHolder& VariantHolder::operator=(VariantHolder&& other) noexcept {
    // Without this test a self-move would release the value and then copy the emptied bits.
    if (&other == this) return *this;
    VariantClear(this);
    std::memcpy(static_cast<void*>(static_cast<VARIANT*>(this)), static_cast<const VARIANT*>(&other), sizeof(VARIANT));
    VariantInit(&other);
    return *this;
}

// Stores the value as VT_I2 and converts it if another type is asked for: 1 with VT_BOOL ends up
// as VARIANT_TRUE. If the conversion fails, the holder contains the error instead.
VariantHolder::VariantHolder(int16_t value, VARTYPE type) noexcept {
    VariantInit(this);
    vt = VT_I2;
    iVal = value;
    if (type != VT_I2) StoreAs(type);
}

VariantHolder::VariantHolder(int32_t value, VARTYPE type) noexcept {
    VariantInit(this);
    // Stored directly, because ConvertScalar refuses conversions from a number to VT_ERROR.
    if (type == VT_ERROR) { vt = VT_ERROR; scode = value; return; }
    vt = VT_I4;
    lVal = value;
    if (type != VT_I4) StoreAs(type);
}

VariantHolder::VariantHolder(uint8_t value) noexcept { VariantInit(this); vt = VT_UI1; bVal = value; }
VariantHolder::VariantHolder(uint16_t value) noexcept { VariantInit(this); vt = VT_UI2; uiVal = value; }
VariantHolder::VariantHolder(uint32_t value) noexcept { VariantInit(this); vt = VT_UI4; ulVal = value; }
VariantHolder::VariantHolder(int64_t value) noexcept { VariantInit(this); vt = VT_I8; llVal = value; }
VariantHolder::VariantHolder(uint64_t value) noexcept { VariantInit(this); vt = VT_UI8; ullVal = value; }
VariantHolder::VariantHolder(float value) noexcept { VariantInit(this); vt = VT_R4; fltVal = value; }

VariantHolder::VariantHolder(double value, VARTYPE type) noexcept {
    VariantInit(this);
    vt = type == VT_DATE ? VT_DATE : VT_R8;
    // A DATE is a double as well, so the one assignment serves both types and no conversion is
    // needed between them.
    dblVal = value;
    if (type != VT_DATE && type != VT_R8) StoreAs(type);
}

VariantHolder::VariantHolder(bool value) noexcept {
    VariantInit(this);
    vt = VT_BOOL;
    boolVal = value ? VARIANT_TRUE : VARIANT_FALSE;
}

VariantHolder::VariantHolder(const wchar_t* text) noexcept {
    VariantInit(this);
    vt = VT_BSTR;
    // A null pointer is kept as a null BSTR of type VT_BSTR, so it does not count as an allocation
    // failure below.
    bstrVal = text ? SysAllocString(text) : nullptr;
    if (text && !bstrVal) SetFailure(this, E_OUTOFMEMORY);
}

VariantHolder::VariantHolder(std::wstring_view text) noexcept {
    VariantInit(this);
    vt = VT_BSTR;
    // The length is passed along, so the view needs no terminator.
    bstrVal = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!bstrVal) SetFailure(this, E_OUTOFMEMORY);
}

VariantHolder::VariantHolder(IUnknown* object) noexcept {
    VariantInit(this);
    vt = VT_UNKNOWN;
    punkVal = object;
    // The holder keeps its own reference, which VariantClear releases; the caller's reference
    // remains the caller's.
    if (object) object->AddRef();
}

// Takes over the content of v without copying and leaves v empty. The old value is released first,
// so v must not be this holder.
void VariantHolder::Attach(VARIANT& v) noexcept {
    VariantClear(this);
    std::memcpy(static_cast<void*>(static_cast<VARIANT*>(this)), &v, sizeof(VARIANT));
    VariantInit(&v);
}

// Hands the value to the caller, who has to call VariantClear on it. The holder is empty
// afterwards and its destruction no longer affects the value.
VARIANT VariantHolder::Detach() noexcept {
    VARIANT v;
    std::memcpy(static_cast<void*>(&v), static_cast<const VARIANT*>(this), sizeof(VARIANT));
    VariantInit(this);
    return v;
}

// The conversion for constructors, which have no return value: a failure replaces the value with
// its error code.
void VariantHolder::StoreAs(VARTYPE type) noexcept {
    HRESULT hr = ChangeType(type);
    if (FAILED(hr)) {
        VariantClear(this);
        SetFailure(this, hr);
    }
}

// Without src the holder converts itself in place. On failure it keeps its old value, unlike with
// StoreAs. Flags are 0, so a boolean becomes "-1" or "0" as text.
HRESULT VariantHolder::ChangeType(VARTYPE type, const VARIANT* src) noexcept {
    return VariantChangeType(this, src ? src : this, 0, type);
}

namespace {
// Converts v into a temporary, lets read pick the wanted field and then releases the temporary. On
// failure read is not called, so the caller's output stays as it was. The type must match the
// field that read uses.
template <class Read>
HRESULT ReadAs(const VARIANT* v, VARTYPE type, Read read) noexcept {
    VARIANT converted;
    VariantInit(&converted);
    HRESULT hr = VariantChangeType(&converted, v, 0, type);
    if (FAILED(hr)) return hr;
    read(converted);
    VariantClear(&converted);
    return S_OK;
}
}  // namespace

HRESULT VariantHolder::ToInt32(int32_t* out) const noexcept {
    if (!out) return E_POINTER;
    return ReadAs(this, VT_I4, [out](const VARIANT& c) { *out = c.lVal; });
}
HRESULT VariantHolder::ToInt64(int64_t* out) const noexcept {
    if (!out) return E_POINTER;
    return ReadAs(this, VT_I8, [out](const VARIANT& c) { *out = c.llVal; });
}
HRESULT VariantHolder::ToDouble(double* out) const noexcept {
    if (!out) return E_POINTER;
    return ReadAs(this, VT_R8, [out](const VARIANT& c) { *out = c.dblVal; });
}
HRESULT VariantHolder::ToFloat(float* out) const noexcept {
    if (!out) return E_POINTER;
    return ReadAs(this, VT_R4, [out](const VARIANT& c) { *out = c.fltVal; });
}
HRESULT VariantHolder::ToBool(bool* out) const noexcept {
    if (!out) return E_POINTER;
    // Compares with VARIANT_FALSE because TRUE arrives as -1.
    return ReadAs(this, VT_BOOL, [out](const VARIANT& c) { *out = c.boolVal != VARIANT_FALSE; });
}
// Does not use ReadAs, as copying the text may throw and has to be caught here. The characters are
// copied into *out before the temporary BSTR is freed.
HRESULT VariantHolder::ToString(std::wstring* out) const noexcept {
    if (!out) return E_POINTER;
    try {
        VARIANT converted;
        VariantInit(&converted);
        HRESULT hr = VariantChangeType(&converted, this, 0, VT_BSTR);
        if (FAILED(hr)) return hr;
        // SysStringLen gives 0 for a null BSTR, so together with the empty literal a null string
        // reads as empty text.
        out->assign(converted.bstrVal ? converted.bstrVal : L"", SysStringLen(converted.bstrVal));
        VariantClear(&converted);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace dalk
