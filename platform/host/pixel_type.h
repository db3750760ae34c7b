// Host pixel types (rstPixelType) and what the host stores for each: the cell size in a
// pixel-block plane and the VARIANT element type of that plane's SAFEARRAY. Codes 0-10 are
// the ones the library's callers use; 11-15 are the host's wider types, kept so every
// GDAL type has a home.
#pragma once

#include "platform/com/variant_types.h"

#include <cstdint>

enum rstPixelType : int32_t {
    PT_U1 = 0,           // 1-, 2- and 4-bit types: one byte per cell in blocks
    PT_U2 = 1,
    PT_U4 = 2,
    PT_UCHAR = 3,
    PT_CHAR = 4,         // signed 8-bit; GeoTIFF stores it as Byte + PIXELTYPE=SIGNEDBYTE
    PT_USHORT = 5,
    PT_SHORT = 6,
    PT_ULONG = 7,        // unsigned 32-bit (the host's "long" is 32-bit)
    PT_LONG = 8,
    PT_FLOAT = 9,
    PT_DOUBLE = 10,
    PT_COMPLEX = 11,     // two floats per cell, interleaved
    PT_DCOMPLEX = 12,    // two doubles per cell, interleaved
    PT_UNKNOWN = 13,
    PT_LONGLONG = 14,    // signed 64-bit
    PT_ULONGLONG = 15,   // unsigned 64-bit
};

namespace dalk::host {

constexpr bool IsValidPixelType(int32_t type) { return type >= 0 && type <= 15 && type != PT_UNKNOWN; }

// Bytes of one cell in a pixel-block plane; 0 for an invalid type.
constexpr int32_t PixelTypeBytes(int32_t type) {
    switch (type) {
    case PT_U1: case PT_U2: case PT_U4: case PT_UCHAR: case PT_CHAR: return 1;
    case PT_USHORT: case PT_SHORT: return 2;
    case PT_ULONG: case PT_LONG: case PT_FLOAT: return 4;
    case PT_DOUBLE: case PT_COMPLEX: case PT_LONGLONG: case PT_ULONGLONG: return 8;
    case PT_DCOMPLEX: return 16;
    default: return 0;
    }
}

// VARIANT element type of a plane array (complex planes hold R4/R8 pairs); VT_EMPTY if invalid.
constexpr VARTYPE PixelTypeVarType(int32_t type) {
    switch (type) {
    case PT_U1: case PT_U2: case PT_U4: case PT_UCHAR: return VT_UI1;
    case PT_CHAR: return VT_I1;
    case PT_USHORT: return VT_UI2;
    case PT_SHORT: return VT_I2;
    case PT_ULONG: return VT_UI4;
    case PT_LONG: return VT_I4;
    case PT_FLOAT: case PT_COMPLEX: return VT_R4;
    case PT_DOUBLE: case PT_DCOMPLEX: return VT_R8;
    case PT_LONGLONG: return VT_I8;
    case PT_ULONGLONG: return VT_UI8;
    default: return VT_EMPTY;
    }
}

constexpr bool IsIntegerPixelType(int32_t type) {
    return (type >= PT_U1 && type <= PT_LONG) || type == PT_LONGLONG || type == PT_ULONGLONG;
}
constexpr bool IsComplexPixelType(int32_t type) { return type == PT_COMPLEX || type == PT_DCOMPLEX; }

// Range of values a cell of the type holds (the real part for complex types).
struct PixelRange { double min; double max; };
PixelRange PixelTypeRange(int32_t type);

}  // namespace dalk::host
