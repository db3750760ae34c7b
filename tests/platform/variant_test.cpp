/*
 * Pins down how VARIANT values convert, copy and change owner. Tests wrap plain C++ values in
 * VariantHolder, send them through VariantChangeType or its Ex form, and check the HRESULT, the
 * resulting vt and the matching union member. Expected results are written out in tables or worked
 * out separately with the standard library, such as std::nearbyint and the std::chrono calendar.
 * The last tests follow ownership through deep copies, locked arrays, moves and detaching. No test
 * leaves state behind for another.
 */
#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <charconv>
#include <cmath>
#include <limits>
#include <random>
#include <string>

namespace {

using dalk::VariantHolder;

VariantHolder Text(const wchar_t* s) { return VariantHolder(s); }
VariantHolder R8(double d) { return VariantHolder(d); }
VariantHolder I4(int32_t v) { return VariantHolder(v); }

VariantHolder Bool(bool b) { return VariantHolder(b); }

// A null BSTR counts as an empty string and comes back as an empty wstring. The length comes from
// SysStringLen, so a zero character inside the text stays part of the comparison.
std::wstring AsText(const VARIANT& v) {
    EXPECT_EQ(v.vt, VT_BSTR);
    return v.bstrVal ? std::wstring(v.bstrVal, SysStringLen(v.bstrVal)) : std::wstring();
}

// value is compared only when the conversion returns S_OK; failing rows carry 0 there as filler.
// name is printed with a mismatch to identify the row.
struct ToI4Case {
    const char* name;
    VariantHolder source;
    HRESULT hr;
    int32_t value;
};

TEST(VariantChangeType, ToI4Table) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Ties go to the even neighbour before the range is checked. 2147483647.5 goes up to the even
    // 2147483648 and overflows, while -2147483648.5 goes to the even -2147483648, which still
    // fits. For text, digits that are too large give DISP_E_OVERFLOW, but a comma makes the whole
    // text a type mismatch.
    ToI4Case cases[] = {
        {"half rounds to even down", R8(2.5), S_OK, 2},
        {"half rounds to even up", R8(3.5), S_OK, 4},
        {"negative half", R8(-2.5), S_OK, -2},
        {"below half", R8(2.4999999), S_OK, 2},
        {"largest fits", R8(2147483647.4), S_OK, 2147483647},
        {"rounds past the top", R8(2147483647.5), DISP_E_OVERFLOW, 0},
        {"smallest half rounds to even", R8(-2147483648.5), S_OK, std::numeric_limits<int32_t>::min()},
        {"below the bottom", R8(-2147483649.0), DISP_E_OVERFLOW, 0},
        {"NaN", R8(nan), DISP_E_OVERFLOW, 0},
        {"text", Text(L"12"), S_OK, 12},
        {"text with blanks", Text(L"  -7 "), S_OK, -7},
        {"text with a fraction rounds", Text(L"2.5"), S_OK, 2},
        {"text with an exponent", Text(L"1e3"), S_OK, 1000},
        {"text too large", Text(L"99999999999"), DISP_E_OVERFLOW, 0},
        {"grouping is no number", Text(L"1,000"), DISP_E_TYPEMISMATCH, 0},
        {"comma decimal is no number", Text(L"1,5"), DISP_E_TYPEMISMATCH, 0},
        {"words", Text(L"abc"), DISP_E_TYPEMISMATCH, 0},
        {"empty text", Text(L""), DISP_E_TYPEMISMATCH, 0},
        {"TRUE is -1", Bool(true), S_OK, -1},
        {"FALSE is 0", Bool(false), S_OK, 0},
        {"EMPTY is 0", VariantHolder(), S_OK, 0},
    };
    for (auto& c : cases) {
        // A new holder for each row starts as VT_EMPTY, which the failure branch relies on to show
        // that the target was not written.
        VariantHolder out;
        HRESULT hr = VariantChangeType(&out, &c.source, 0, VT_I4);
        EXPECT_EQ(hr, c.hr) << c.name;
        if (hr == S_OK) {
            EXPECT_EQ(out.vt, VT_I4) << c.name;
            EXPECT_EQ(out.lVal, c.value) << c.name;
        } else {
            EXPECT_EQ(out.vt, VT_EMPTY) << c.name << ": a failure leaves the target alone";
        }
    }
}

TEST(VariantChangeType, FloatToIntegerRoundsHalfToEvenAsIEEE) {
    // std::nearbyint under the default rounding mode is round-half-even: the reference.
    for (int twice = -41; twice <= 41; ++twice) {
        // Halving is exact, so odd counters give true ties: 5 becomes 2.5 and must yield 2, 7
        // becomes 3.5 and must yield 4.
        double value = twice / 2.0;
        VariantHolder out;
        VariantHolder in = R8(value);
        ASSERT_EQ(VariantChangeType(&out, &in, 0, VT_I2), S_OK) << value;
        EXPECT_EQ(out.iVal, static_cast<int16_t>(std::nearbyint(value))) << value;
    }
}

// Counts in int64_t so that the neighbours just outside T can be written down: for uint8_t, 0 and
// 255 pass while -1 and 256 fail. T must be narrower than 64 bits, or stepping past its bounds
// could overflow int64_t itself.
template <class T>
void ExpectIntegerRange(VARTYPE vt) {
    // The bounds of T pass, one beyond fails, for every integer target.
    const int64_t lo = static_cast<int64_t>(std::numeric_limits<T>::min());
    const int64_t hi = static_cast<int64_t>(std::numeric_limits<T>::max());
    for (int64_t v : {lo, hi}) {
        VariantHolder in(static_cast<int64_t>(v)), out;
        ASSERT_EQ(VariantChangeType(&out, &in, 0, vt), S_OK) << vt << " " << v;
        // Converting back to VT_I8 gives one member to compare for all targets, so the helper need
        // not pick a union field by vt.
        VariantHolder back;
        ASSERT_EQ(VariantChangeType(&back, &out, 0, VT_I8), S_OK);
        EXPECT_EQ(back.llVal, v);
    }
    for (int64_t v : {lo - 1, hi + 1}) {
        VariantHolder in(static_cast<int64_t>(v)), out;
        EXPECT_EQ(VariantChangeType(&out, &in, 0, vt), DISP_E_OVERFLOW) << vt << " " << v;
    }
}

TEST(VariantChangeType, IntegerTargetsCheckTheirRange) {
    ExpectIntegerRange<int8_t>(VT_I1);
    ExpectIntegerRange<uint8_t>(VT_UI1);
    ExpectIntegerRange<int16_t>(VT_I2);
    ExpectIntegerRange<uint16_t>(VT_UI2);
    ExpectIntegerRange<int32_t>(VT_I4);
    ExpectIntegerRange<uint32_t>(VT_UI4);
    ExpectIntegerRange<int32_t>(VT_INT);
    ExpectIntegerRange<uint32_t>(VT_UINT);

    VariantHolder big(std::numeric_limits<uint64_t>::max()), out;
    EXPECT_EQ(VariantChangeType(&out, &big, 0, VT_I8), DISP_E_OVERFLOW);
    VariantHolder minusOne(static_cast<int64_t>(-1));
    EXPECT_EQ(VariantChangeType(&out, &minusOne, 0, VT_UI8), DISP_E_OVERFLOW);
    // This is 2^64, which a double holds exactly and which is the first whole number beyond the
    // range of VT_UI8.
    VariantHolder two64 = R8(18446744073709551616.0);
    EXPECT_EQ(VariantChangeType(&out, &two64, 0, VT_UI8), DISP_E_OVERFLOW);
    VariantHolder huge = R8(1e39);
    EXPECT_EQ(VariantChangeType(&out, &huge, 0, VT_R4), DISP_E_OVERFLOW);
}

TEST(VariantChangeType, BoolRules) {
    // Whatever is not zero is TRUE, and that is decided without rounding to an integer first:
    // -0.25 would round to 0, yet gives VARIANT_TRUE. Text may be a word or a number, so "0" is
    // FALSE and "-3" is TRUE.
    struct Case {
        VariantHolder source;
        VARIANT_BOOL expected;
    } cases[] = {
        {I4(5), VARIANT_TRUE}, {I4(0), VARIANT_FALSE}, {R8(-0.25), VARIANT_TRUE},
        {Text(L"True"), VARIANT_TRUE}, {Text(L"false"), VARIANT_FALSE}, {Text(L"0"), VARIANT_FALSE},
        {Text(L"-3"), VARIANT_TRUE}, {VariantHolder(), VARIANT_FALSE},
    };
    for (auto& c : cases) {
        VariantHolder out;
        ASSERT_EQ(VariantChangeType(&out, &c.source, 0, VT_BOOL), S_OK);
        EXPECT_EQ(out.vt, VT_BOOL);
        EXPECT_EQ(out.boolVal, c.expected);
    }
    VariantHolder yes = Bool(true), out;
    ASSERT_EQ(VariantChangeType(&out, &yes, 0, VT_BSTR), S_OK);
    EXPECT_EQ(AsText(out), L"-1");
    ASSERT_EQ(VariantChangeType(&out, &yes, VARIANT_ALPHABOOL, VT_BSTR), S_OK);
    EXPECT_EQ(AsText(out), L"True");
    // VARIANT_TRUE is -1, and from a Boolean it becomes the byte 0xFF with no range error, whereas
    // ExpectIntegerRange requires an integer -1 to overflow VT_UI1.
    ASSERT_EQ(VariantChangeType(&out, &yes, 0, VT_UI1), S_OK);
    EXPECT_EQ(out.bVal, 0xFF);
    VariantHolder maybe = Text(L"maybe");
    EXPECT_EQ(VariantChangeType(&out, &maybe, 0, VT_BOOL), DISP_E_TYPEMISMATCH);
}

TEST(VariantChangeType, TextOut) {
    // Reals are written in short form, "0.1" and not the long expansion of the stored binary
    // value. The largest uint64_t must keep all 20 digits; a detour through double would end in
    // 616.
    struct Case {
        VariantHolder source;
        const wchar_t* text;
    } cases[] = {
        {I4(-42), L"-42"},
        {R8(0.1), L"0.1"},
        {R8(-1234.5), L"-1234.5"},
        {R8(1e20), L"1E+20"},
        {VariantHolder(0.5f), L"0.5"},
        {VariantHolder(std::numeric_limits<uint64_t>::max()), L"18446744073709551615"},
        {VariantHolder(), L""},
    };
    for (auto& c : cases) {
        VariantHolder out;
        ASSERT_EQ(VariantChangeType(&out, &c.source, 0, VT_BSTR), S_OK) << c.text;
        EXPECT_EQ(AsText(out), c.text);
    }
}

TEST(VariantChangeType, DoubleTextRoundTripsExactly) {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
    std::uniform_int_distribution<int> exponent(-300, 300);
    for (int i = 0; i < 500; ++i) {
        double value = std::ldexp(mantissa(random), exponent(random));
        VariantHolder in = R8(value), text, back;
        ASSERT_EQ(VariantChangeTypeEx(&text, &in, LOCALE_USER_DEFAULT, 0, VT_BSTR), S_OK);
        // The comparison below has no tolerance, so the text must carry as many digits as the
        // value needs, up to 17 significant ones.
        ASSERT_EQ(VariantChangeTypeEx(&back, &text, 0x0407 /* any locale reads "." */, 0, VT_R8), S_OK);
        std::wstring written = AsText(text);
        EXPECT_EQ(back.dblVal, value) << std::string(written.begin(), written.end());
    }
}

TEST(VariantChangeType, NonFiniteRealsRoundTripAsWords) {
    for (double value : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
        VariantHolder in = R8(value), text, back, integer;
        ASSERT_EQ(VariantChangeType(&text, &in, 0, VT_BSTR), S_OK);
        ASSERT_EQ(VariantChangeType(&back, &text, 0, VT_R8), S_OK);
        EXPECT_EQ(back.dblVal, value);
        // The word is understood as a number that no integer can hold, hence DISP_E_OVERFLOW and
        // not the DISP_E_TYPEMISMATCH that "abc" gets in the table above.
        EXPECT_EQ(VariantChangeType(&integer, &text, 0, VT_I4), DISP_E_OVERFLOW);
    }
    VariantHolder nanText = Text(L"NaN"), back;
    ASSERT_EQ(VariantChangeType(&back, &nanText, 0, VT_R8), S_OK);
    EXPECT_TRUE(std::isnan(back.dblVal));
}

TEST(VariantChangeType, CurrencyAndDecimal) {
    VariantHolder price = R8(1.23456), cy;
    ASSERT_EQ(VariantChangeType(&cy, &price, 0, VT_CY), S_OK);
    EXPECT_EQ(cy.cyVal.int64, 12346);  // 12345.6 ten-thousandths, rounded
    VariantHolder r8;
    ASSERT_EQ(VariantChangeType(&r8, &cy, 0, VT_R8), S_OK);
    EXPECT_EQ(r8.dblVal, 1.2346);
    // The count of ten-thousandths is set directly, so the source is exactly 2.5 and
    // round-half-to-even is tested for currency too.
    VariantHolder halfCy;
    halfCy.vt = VT_CY;
    halfCy.cyVal.int64 = 25000;  // 2.5
    VariantHolder i4;
    ASSERT_EQ(VariantChangeType(&i4, &halfCy, 0, VT_I4), S_OK);
    EXPECT_EQ(i4.lVal, 2);
    VariantHolder cyText;
    ASSERT_EQ(VariantChangeType(&cyText, &cy, 0, VT_BSTR), S_OK);
    EXPECT_EQ(AsText(cyText), L"1.2346");

    // This is 2^96 - 1, the largest DECIMAL: all 96 mantissa bits are set, seen in Hi32 and Lo64.
    // One more would need a 97th bit and overflows.
    VariantHolder maxText = Text(L"79228162514264337593543950335"), dec;
    ASSERT_EQ(VariantChangeType(&dec, &maxText, 0, VT_DECIMAL), S_OK);
    EXPECT_EQ(dec.vt, VT_DECIMAL);
    EXPECT_EQ(dec.decVal.Hi32, 0xFFFFFFFFu);
    EXPECT_EQ(dec.decVal.Lo64, ~0ull);
    VariantHolder tooBig = Text(L"79228162514264337593543950336");
    EXPECT_EQ(VariantChangeType(&dec, &tooBig, 0, VT_DECIMAL), DISP_E_OVERFLOW);
    VariantHolder fraction = Text(L"-12.3400"), decText;
    ASSERT_EQ(VariantChangeType(&dec, &fraction, 0, VT_DECIMAL), S_OK);
    ASSERT_EQ(VariantChangeType(&decText, &dec, 0, VT_BSTR), S_OK);
    EXPECT_EQ(AsText(decText), L"-12.34");
}

TEST(VariantChangeType, DatesAsText) {
    using namespace std::chrono;
    // Reference: days since 30 December 1899 by the standard calendar.
    double days = (sys_days{year{2020} / 1 / 2} - sys_days{year{1899} / 12 / 30}).count();
    // days is 43832 and 15:04:05 is 54245 seconds, about 0.62784 of a day, so the expected date is
    // about 43832.62784.
    double expected = days + (15 * 3600 + 4 * 60 + 5) / 86400.0;
    VariantHolder text = Text(L"1/2/2020 3:04:05 PM"), date;
    ASSERT_EQ(VariantChangeType(&date, &text, 0, VT_DATE), S_OK);
    EXPECT_NEAR(date.date, expected, 1e-9);
    VariantHolder back;
    ASSERT_EQ(VariantChangeType(&back, &date, 0, VT_BSTR), S_OK);
    EXPECT_EQ(AsText(back), L"1/2/2020 3:04:05 PM");

    VariantHolder midnight(days, VT_DATE), midnightText;
    ASSERT_EQ(VariantChangeType(&midnightText, &midnight, 0, VT_BSTR), S_OK);
    EXPECT_EQ(AsText(midnightText), L"1/2/2020");

    // Before the epoch the fraction counts forward from the day: -1.25 is 29 Dec 1899 6 AM.
    SYSTEMTIME st{};
    // Taken as a plain offset from 30 December, -1.25 would be 28 December 18:00, so the whole
    // part and the fraction have to be read separately.
    ASSERT_TRUE(VariantTimeToSystemTime(-1.25, &st));
    EXPECT_EQ(st.wYear, 1899);
    EXPECT_EQ(st.wMonth, 12);
    EXPECT_EQ(st.wDay, 29);
    EXPECT_EQ(st.wHour, 6);

    VariantHolder bad = Text(L"2/30/2020");
    EXPECT_EQ(VariantChangeType(&date, &bad, 0, VT_DATE), DISP_E_TYPEMISMATCH);
}

TEST(VariantChangeType, SpecialTypes) {
    VariantHolder nullValue;
    nullValue.vt = VT_NULL;
    VariantHolder out;
    EXPECT_EQ(VariantChangeType(&out, &nullValue, 0, VT_I4), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &vtMissing, 0, VT_I4), DISP_E_TYPEMISMATCH);
    // vtMissing is a VT_ERROR carrying DISP_E_PARAMNOTFOUND, so it converts to VT_ERROR with its
    // code intact but not to a number.
    EXPECT_EQ(VariantChangeType(&out, &vtMissing, 0, VT_ERROR), S_OK);
    EXPECT_EQ(out.scode, DISP_E_PARAMNOTFOUND);
    EXPECT_TRUE(dalk::IsMissingArgument(vtMissing));
    VariantHolder i4 = I4(3);
    EXPECT_EQ(VariantChangeType(&out, &i4, 0, VT_UNKNOWN), DISP_E_TYPEMISMATCH);
    EXPECT_EQ(VariantChangeType(&out, &i4, 0, static_cast<VARTYPE>(99)), DISP_E_BADVARTYPE);

    // By reference: the pointed-at value converts.
    int32_t referenced = 77;
    // A bare VARIANT is enough because VT_BYREF only points at the local integer and owns nothing
    // that needs clearing.
    VARIANT byRef;
    VariantInit(&byRef);
    byRef.vt = VT_BYREF | VT_I4;
    byRef.byref = &referenced;
    ASSERT_EQ(VariantChangeType(&out, &byRef, 0, VT_R8), S_OK);
    EXPECT_EQ(out.dblVal, 77.0);

    // In place: the text is replaced (and freed) by the number.
    VariantHolder inPlace = Text(L"5");
    // Source and target are the same object, so the number must be read from the text before the
    // string goes.
    ASSERT_EQ(VariantChangeType(&inPlace, &inPlace, 0, VT_I4), S_OK);
    EXPECT_EQ(inPlace.vt, VT_I4);
    EXPECT_EQ(inPlace.lVal, 5);
}

TEST(VariantCopy, DeepCopiesTextAndArrays) {
    VariantHolder original = Text(L"abc");
    VariantHolder copy(original);
    ASSERT_EQ(copy.vt, VT_BSTR);
    EXPECT_NE(copy.bstrVal, original.bstrVal);
    copy.bstrVal[0] = L'X';
    EXPECT_EQ(AsText(original), L"abc");

    VariantHolder array;
    array.vt = VT_ARRAY | VT_R8;
    array.parray = SafeArrayCreateVector(VT_R8, 0, 3);
    double* data = nullptr;
    // SafeArrayAccessData also locks the array, so it must be paired with SafeArrayUnaccessData; a
    // lock left behind makes a later clear fail, as the end of this test shows.
    ASSERT_EQ(SafeArrayAccessData(array.parray, reinterpret_cast<void**>(&data)), S_OK);
    data[0] = 1; data[1] = 2; data[2] = 3;
    SafeArrayUnaccessData(array.parray);
    VariantHolder arrayCopy(array);
    ASSERT_EQ(arrayCopy.vt, VT_ARRAY | VT_R8);
    ASSERT_NE(arrayCopy.parray, array.parray);
    double* copied = static_cast<double*>(arrayCopy.parray->pvData);
    EXPECT_EQ(copied[2], 3.0);
    data[2] = 30;
    EXPECT_EQ(copied[2], 3.0);
    VariantHolder out;
    EXPECT_EQ(VariantChangeType(&out, &array, 0, VT_R8), DISP_E_TYPEMISMATCH);

    // A locked array cannot be cleared: the VARIANT keeps it.
    SafeArrayLock(array.parray);
    EXPECT_EQ(VariantClear(&array), DISP_E_ARRAYISLOCKED);
    EXPECT_EQ(array.vt, VT_ARRAY | VT_R8);
    SafeArrayUnlock(array.parray);
}

TEST(VariantHolder, TypedConstructorsStoreTheNamedType) {
    VariantHolder small(static_cast<int16_t>(5), VT_I1);
    EXPECT_EQ(small.vt, VT_I1);
    EXPECT_EQ(small.cVal, 5);
    // 40000 fits VT_UI2, which ends at 65535, but 70000 does not. A constructor has no HRESULT to
    // return, so the failure becomes the content: a VT_ERROR holding DISP_E_OVERFLOW.
    VariantHolder wide(40000, VT_UI2);
    EXPECT_EQ(wide.vt, VT_UI2);
    EXPECT_EQ(wide.uiVal, 40000);
    VariantHolder tooWide(70000, VT_UI2);
    EXPECT_EQ(tooWide.vt, VT_ERROR);
    EXPECT_EQ(tooWide.scode, DISP_E_OVERFLOW);
    VariantHolder error(DISP_E_PARAMNOTFOUND, VT_ERROR);
    EXPECT_TRUE(dalk::IsMissingArgument(error));
    int32_t value = 0;
    EXPECT_EQ(VariantHolder(L"12").ToInt32(&value), S_OK);
    EXPECT_EQ(value, 12);
    EXPECT_EQ(VariantHolder(L"x").ToInt32(&value), DISP_E_TYPEMISMATCH);

    VariantHolder moved(std::move(small));
    EXPECT_EQ(moved.vt, VT_I1);
    EXPECT_EQ(small.vt, VT_EMPTY);
    // Detach hands the raw VARIANT to the caller, who must clear it from then on. A VT_I1 owns no
    // memory, so nothing is needed here.
    VARIANT detached = moved.Detach();
    EXPECT_EQ(detached.vt, VT_I1);
    EXPECT_TRUE(moved.IsEmpty());
}

}  // namespace
