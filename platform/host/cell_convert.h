// Cell conversion between host pixel types: the one rule used by raster reads and writes,
// pixel-block copies and the raster core's Convert. Values outside the target range are
// clamped; float to integer rounds to nearest with halves away from zero; NaN becomes 0
// and, when a mask is given, clears that cell's validity bit. Complex types convert their
// real part (the imaginary part of a complex target is 0).
#pragma once

#include "platform/host/pixel_type.h"

#include <complex>
#include <cstddef>
#include <cstdint>

namespace dalk::host {

// Converts `count` cells. mask (optional) is an MSB-first validity mask whose bit
// maskBitOffset + i belongs to cell i.
void ConvertCells(const void* source, int32_t sourceType, void* target, int32_t targetType, size_t count,
                  uint8_t* mask = nullptr, size_t maskBitOffset = 0);

// One cell as a double (the real part for complex types).
double CellAsDouble(const void* cell, int32_t type);
// Writes `value` into one cell of `type` with the conversion rule above; false for NaN.
bool StoreDouble(double value, void* cell, int32_t type);

// True when the cell is NaN (float and double types only).
bool CellIsNaN(const void* cell, int32_t type);

template <class T> struct CellTag { using type = T; };

// Calls fn(CellTag<T>{}) with the C++ cell type of a pixel type (uint8_t for 0-3,
// std::complex for the complex types); nothing for an invalid type.
template <class F>
void DispatchCellType(int32_t type, F&& fn) {
    switch (type) {
    case PT_U1: case PT_U2: case PT_U4: case PT_UCHAR: fn(CellTag<uint8_t>{}); break;
    case PT_CHAR: fn(CellTag<int8_t>{}); break;
    case PT_USHORT: fn(CellTag<uint16_t>{}); break;
    case PT_SHORT: fn(CellTag<int16_t>{}); break;
    case PT_ULONG: fn(CellTag<uint32_t>{}); break;
    case PT_LONG: fn(CellTag<int32_t>{}); break;
    case PT_FLOAT: fn(CellTag<float>{}); break;
    case PT_DOUBLE: fn(CellTag<double>{}); break;
    case PT_COMPLEX: fn(CellTag<std::complex<float>>{}); break;
    case PT_DCOMPLEX: fn(CellTag<std::complex<double>>{}); break;
    case PT_LONGLONG: fn(CellTag<int64_t>{}); break;
    case PT_ULONGLONG: fn(CellTag<uint64_t>{}); break;
    default: break;
    }
}

}  // namespace dalk::host
