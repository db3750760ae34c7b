// The per-cell loops of RasterTableFilter: one template per rule, instantiated for each
// cell type, so the type is chosen once per plane and never per cell. Used by
// filters/filter_kernels.cpp; the tests run them against a brute-force statement of the
// same rules.
#pragma once

#include "platform/host/pixel_type.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <type_traits>

namespace dalk::filter_kernels {

// Calls fn(T{}) with the cell type of pixel types 0 to 10; false for any other type (such
// planes are left alone).
template <class Fn>
bool DispatchCellType(int32_t type, Fn&& fn) {
    switch (type) {
    case PT_U1: case PT_U2: case PT_U4: case PT_UCHAR: fn(uint8_t{}); return true;
    case PT_CHAR: fn(int8_t{}); return true;
    case PT_USHORT: fn(uint16_t{}); return true;
    case PT_SHORT: fn(int16_t{}); return true;
    case PT_ULONG: fn(uint32_t{}); return true;
    case PT_LONG: fn(int32_t{}); return true;
    case PT_FLOAT: fn(float{}); return true;
    case PT_DOUBLE: fn(double{}); return true;
    default: return false;
    }
}

// A cell value as a 32-bit key: integer cells with their sign (unsigned values above
// 2147483647 become negative keys), float cells truncated toward zero; false for a float
// outside 32 bits or NaN.
template <class T>
inline bool CellKey(T value, int32_t* key) {
    if constexpr (std::is_integral_v<T>) {
        *key = static_cast<int32_t>(value);
        return true;
    } else {
        const double t = std::trunc(static_cast<double>(value));
        if (!(t >= -2147483648.0 && t <= 2147483647.0)) return false;
        *key = static_cast<int32_t>(t);
        return true;
    }
}

// A value written into a cell: integer cells take it truncated toward zero and narrowed to
// the cell type (as a 64-bit integer first, so no value is undefined); float cells convert.
template <class T>
inline T StoreValue(double value) {
    if constexpr (std::is_integral_v<T>) {
        double t = std::trunc(value);
        if (!(t == t)) t = 0;
        t = std::clamp(t, -9.2e18, 9.2e18);
        return static_cast<T>(static_cast<int64_t>(t));
    } else {
        return static_cast<T>(value);
    }
}

// Index of the range [low[i], high[i]] holding v, or -1. The ranges ascend by low bound;
// up to `cutoff` of them are scanned in order (stopping at the first low bound above v),
// longer lists are searched by halves.
inline int64_t FindRange(double v, const double* low, const double* high, int64_t count, int64_t cutoff) {
    if (count <= cutoff) {
        for (int64_t i = 0; i < count; ++i) {
            if (low[i] > v) return -1;
            if (v <= high[i]) return i;
        }
        return -1;
    }
    int64_t first = 0, last = count - 1;
    while (first <= last) {
        const int64_t middle = (first + last) / 2;
        if (low[middle] > v) last = middle - 1;
        else if (high[middle] < v) first = middle + 1;
        else return middle;
    }
    return -1;
}

inline bool BitSet(const uint8_t* bits, int64_t bit) { return (bits[bit >> 3] >> (7 - (bit & 7))) & 1; }

// Runs rule(cell, maskByte, bitMask) over cells [begin, end) of one plane.
template <class T, class Rule>
inline void RunPlane(T* cells, uint8_t* mask, int64_t begin, int64_t end, Rule&& rule) {
    for (int64_t i = begin; i < end; ++i) rule(cells[i], mask[i >> 3], static_cast<uint8_t>(0x80u >> (i & 7)));
}

}  // namespace dalk::filter_kernels
