/*
 * Checks the traits of the eight cell types, the NoData VARIANT made from a pixel code, the casts
 * to and from VARIANT, and the bit table. Expect holds the codes on the test's side, and one typed
 * body compares them with the traits and then with the bytes stored in the VARIANT. Separate tests
 * take codes that have no cell type and values at the range ends.
 */
#include "server/type_traits.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cstring>

namespace {

// The cell types with their host pixel codes and VARIANT types.
template <class T> struct Expect;
template <> struct Expect<unsigned char> { static constexpr int32_t pixel = 3, vt = VT_UI1; };
template <> struct Expect<signed char> { static constexpr int32_t pixel = 4, vt = VT_I1; };
template <> struct Expect<uint16_t> { static constexpr int32_t pixel = 5, vt = VT_UI2; };
template <> struct Expect<int16_t> { static constexpr int32_t pixel = 6, vt = VT_I2; };
template <> struct Expect<uint32_t> { static constexpr int32_t pixel = 7, vt = VT_UI4; };
template <> struct Expect<int32_t> { static constexpr int32_t pixel = 8, vt = VT_I4; };
template <> struct Expect<float> { static constexpr int32_t pixel = 9, vt = VT_R4; };
template <> struct Expect<double> { static constexpr int32_t pixel = 10, vt = VT_R8; };

template <class T> class CellTypeTest : public ::testing::Test {};
using CellTypes = ::testing::Types<unsigned char, signed char, uint16_t, int16_t, uint32_t, int32_t, float, double>;
TYPED_TEST_SUITE(CellTypeTest, CellTypes);

// The NoData of every cell type is its lowest value, except unsigned types, which take
// their highest; the NoData VARIANT of its pixel code holds exactly that value.
TYPED_TEST(CellTypeTest, TraitsAndNoDataVariantAgree) {
    using T = TypeParam;
    using Traits = Vu::TypeTraits<T>;
    EXPECT_EQ(Traits::pixelType, Expect<T>::pixel);
    EXPECT_EQ(Traits::variantType, Expect<T>::vt);
    // Needs lowest, not min: for float and double min is the smallest positive number. So int16_t
    // expects -32768 and uint16_t 65535.
    const T expected = std::is_unsigned_v<T> ? std::numeric_limits<T>::max() : std::numeric_limits<T>::lowest();
    EXPECT_EQ(Traits::noDataValue, expected);

    dalk::VariantHolder nodata = Vu::NoDataValue(Traits::pixelType);
    EXPECT_EQ(nodata.vt, Traits::variantType);
    T stored;
    // The value members of a VARIANT share one union, so the first sizeof(T) bytes at llVal are
    // the member for T, whichever it is.
    std::memcpy(&stored, &nodata.llVal, sizeof stored);
    EXPECT_EQ(stored, Traits::noDataValue);
}

TEST(NoDataValueTest, SubByteTypesAndUnknownCodes) {
    // Codes 0 to 2 have no cell type and must answer as code 3 does, with the byte 255.
    for (int32_t code : {0, 1, 2, 3}) {
        dalk::VariantHolder v = Vu::NoDataValue(code);
        EXPECT_EQ(v.vt, VT_UI1) << code;
        EXPECT_EQ(v.bVal, 255) << code;
    }
    // 11 is the first code past double's 10.
    for (int32_t code : {-1, 11, 12, 1000}) EXPECT_EQ(Vu::NoDataValue(code).vt, VT_EMPTY) << code;
    EXPECT_EQ(Vu::NoDataValue(9).fltVal, -FLT_MAX);
}

TEST(VariantCastTest, RoundTripsKeepTheCellValue) {
    EXPECT_EQ(Vu::FromVariantCast<uint32_t>(Vu::ToVariantCast<uint32_t>(4294967295u)), 4294967295u);
    // In C++ char is a type apart from signed char, so it needs its own cast.
    EXPECT_EQ(Vu::FromVariantCast<char>(Vu::ToVariantCast<char>(-5)), -5);
    EXPECT_EQ(Vu::FromVariantCast<signed char>(Vu::ToVariantCast<signed char>(-128)), -128);
    EXPECT_EQ(Vu::FromVariantCast<uint16_t>(Vu::ToVariantCast<uint16_t>(65535)), 65535);
    Variant i1 = Vu::ToVariantCast<char>(-5);
    EXPECT_EQ(i1.vt, VT_I1);
    EXPECT_EQ(i1.cVal, -5);
    // 40000 is beyond int16_t's 32767, so the tag must be the unsigned one.
    EXPECT_EQ(Vu::ToVariantCast<uint16_t>(40000).vt, VT_UI2);
    EXPECT_EQ(Vu::ToVariantCast<uint32_t>(7).vt, VT_UI4);
}

TEST(BitMaskTest, MostSignificantBitFirst) {
    for (int bit = 0; bit < 8; ++bit) EXPECT_EQ(Vu::s_Bit[bit], 0x80 >> bit) << bit;
}

}  // namespace
