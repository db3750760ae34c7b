// Cell-type traits shared by the raster code of the library: for each of the eight cell
// types the host pixel type code, the default NoData value and the VARIANT type, plus the
// single-bit masks of the MSB-first validity masks, the NoData value of a pixel type as a
// VARIANT and the casts between cell values and Tolvek's Variant. The block-parallel
// drivers, zonal statistics, the sparse raster and the analysis raster include it.
#pragma once

#include "platform/com/variant.h"
#include "platform/tolvek/variant.h"

#include <cstdint>
#include <limits>

namespace Vu {

// Host pixel type codes (rstPixelType) of the cell types below; 0..2 are the 1-, 2- and
// 4-bit unsigned types, which have no C++ cell type of their own.
constexpr int32_t kPixelU1 = 0;
constexpr int32_t kPixelU2 = 1;
constexpr int32_t kPixelU4 = 2;
constexpr int32_t kPixelU8 = 3;
constexpr int32_t kPixelS8 = 4;
constexpr int32_t kPixelU16 = 5;
constexpr int32_t kPixelS16 = 6;
constexpr int32_t kPixelU32 = 7;
constexpr int32_t kPixelS32 = 8;
constexpr int32_t kPixelFloat = 9;
constexpr int32_t kPixelDouble = 10;

// Defined only for the cell types; using another T is a compile error.
template <class T> struct TypeTraits;

#define DALK_VU_TYPE_TRAITS(T, pixel, nodata, vartype)   \
    template <> struct TypeTraits<T> {                   \
        static constexpr int32_t pixelType = (pixel);    \
        static constexpr T noDataValue = (nodata);       \
        static constexpr int32_t variantType = (vartype); \
    }

// The variant type numbers are VT_UI1, VT_I1, VT_UI2, VT_I2, VT_UI4, VT_I4, VT_R4, VT_R8.
DALK_VU_TYPE_TRAITS(unsigned char, kPixelU8, 255, 17);
DALK_VU_TYPE_TRAITS(char, kPixelS8, -128, 16);
DALK_VU_TYPE_TRAITS(signed char, kPixelS8, -128, 16);
DALK_VU_TYPE_TRAITS(uint16_t, kPixelU16, 65535, 18);
DALK_VU_TYPE_TRAITS(int16_t, kPixelS16, -32768, 2);
DALK_VU_TYPE_TRAITS(uint32_t, kPixelU32, 4294967295u, 19);
DALK_VU_TYPE_TRAITS(int32_t, kPixelS32, std::numeric_limits<int32_t>::min(), 3);
DALK_VU_TYPE_TRAITS(float, kPixelFloat, -std::numeric_limits<float>::max(), 4);
DALK_VU_TYPE_TRAITS(double, kPixelDouble, -std::numeric_limits<double>::max(), 5);

#undef DALK_VU_TYPE_TRAITS

// s_Bit[i] masks bit i of a byte counted from the most significant bit: a validity mask
// holds one bit per cell, set = valid, first cell in the most significant bit. One object
// for the whole process (an inline variable is merged across the shared libraries).
inline constexpr uint8_t s_Bit[8] = {0x80, 0x40, 0x20, 0x10, 0x08, 0x04, 0x02, 0x01};

// The default NoData value of a pixel type code as a VARIANT: codes 0 to 3 give VT_UI1 255
// (the 1-, 2- and 4-bit types take the 8-bit NoData), 4 to 10 the NoData of their cell type
// above; every other code, negative ones included, gives VT_EMPTY.
dalk::VariantHolder NoDataValue(int32_t pixelType);

// Cell value <-> Variant for the cell types whose VARIANT types the framework's typed
// constructors do not give directly: signed 8-bit (VT_I1), unsigned 16-bit (VT_UI2) and
// unsigned 32-bit (VT_UI4). FromVariantCast reads the first bytes of the value field as T
// without looking at the VARIANT's type: pass what ToVariantCast<T> made.
template <class T> Variant ToVariantCast(T value);
template <class T> T FromVariantCast(Variant value);

template <> Variant ToVariantCast<char>(char value);
template <> Variant ToVariantCast<signed char>(signed char value);
template <> Variant ToVariantCast<uint16_t>(uint16_t value);
template <> Variant ToVariantCast<uint32_t>(uint32_t value);
template <> char FromVariantCast<char>(Variant value);
template <> signed char FromVariantCast<signed char>(Variant value);
template <> uint16_t FromVariantCast<uint16_t>(Variant value);
template <> uint32_t FromVariantCast<uint32_t>(Variant value);

}  // namespace Vu
