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

// The selection rules (bitmaps and range lists) eight cells at a time: one mask byte is read,
// a byte of "selected" bits is built without branches and then either ANDed into the mask
// (keep selected cells, others NoData) or written out as 1/0 cells (binary output; invalid
// cells keep their values). Bytes without a valid cell are skipped.
template <class T, class Inside>
inline void SelectCells(T* cells, uint8_t* mask, int64_t count, bool binary, bool clearUnselected, Inside&& inside) {
    const int64_t full = count / 8;
    for (int64_t byteIndex = 0; byteIndex < full; ++byteIndex) {
        const unsigned valid = mask[byteIndex];
        if (!valid) continue;
        T* group = cells + byteIndex * 8;
        unsigned selected = 0;
        for (int k = 0; k < 8; ++k) selected |= unsigned(inside(group[k])) << (7 - k);
        if (binary && valid == 0xFF) {
            // All eight valid (the usual case): plain stores, no branch on the selection.
            for (int k = 0; k < 8; ++k) group[k] = static_cast<T>((selected >> (7 - k)) & 1u);
        } else if (binary) {
            for (int k = 0; k < 8; ++k) {
                const unsigned bit = 1u << (7 - k);
                if (valid & bit) group[k] = static_cast<T>((selected >> (7 - k)) & 1u);
            }
        } else if (clearUnselected) {
            mask[byteIndex] = static_cast<uint8_t>(valid & selected);
        }
    }
    for (int64_t i = full * 8; i < count; ++i) {
        const uint8_t bit = static_cast<uint8_t>(0x80u >> (i & 7));
        uint8_t& byte = mask[i >> 3];
        if (!(byte & bit)) continue;
        const bool in = inside(cells[i]);
        if (binary) cells[i] = in ? T(1) : T(0);
        else if (clearUnselected && !in) byte = static_cast<uint8_t>(byte & ~bit);
    }
}

// Whether v lies in one of `count` ascending, disjoint ranges: short lists are tested all at
// once (no early exit, so the loop has no data-dependent branch), long ones searched.
struct RangeTest {
    const double* low;
    const double* high;
    int64_t count;
    int64_t cutoff;
    bool operator()(double v) const {
        if (count <= cutoff) {
            bool in = false;
            for (int64_t i = 0; i < count; ++i) in |= (v >= low[i]) & (v <= high[i]);
            return in;
        }
        return FindRange(v, low, high, count, cutoff) >= 0;
    }
};

// Runs rule(cell, maskByte, bitMask) over cells [begin, end) of one plane.
template <class T, class Rule>
inline void RunPlane(T* cells, uint8_t* mask, int64_t begin, int64_t end, Rule&& rule) {
    for (int64_t i = begin; i < end; ++i) rule(cells[i], mask[i >> 3], static_cast<uint8_t>(0x80u >> (i & 7)));
}

}  // namespace dalk::filter_kernels
