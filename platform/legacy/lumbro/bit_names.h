// Base-library name and bit-table routines the feature I/O callbacks use: enameC takes one
// extension off a dataset name for display, the bit tables hold the set of selected values
// of a raster's attribute table (bitcreC ... bitfreC; the engine owns the handle it gets).
#pragma once

#include <cstdint>

extern "C" {
// Copies name into out without its last extension (the last "." of the file part and what
// follows it); out may be name itself and needs no more room than name. Answers 1 when an
// extension was taken off, 0 when there was none (out then holds name unchanged), -1 for a
// null argument.
int32_t enameC(const char* name, char* out);

// A new empty bit table: 0 and its handle (positive), or -1.
int32_t bitcreC(int32_t* handle);
// Sets (value non-zero) or clears bit `bit`. The table grows as needed up to kBitTableLimit
// bits; a negative bit, one past the limit or an unknown handle answers -1, else 0.
int32_t bitsetC(int32_t bit, int32_t value, int32_t handle);
// 1 when the bit is set, 0 when not (also past the table's end), -1 for an unknown handle.
int32_t bittstC(int32_t bit, int32_t handle);
// Frees the table; 0, or -1 for an unknown handle.
int32_t bitfreC(int32_t handle);
}

// The largest bit table the library hands out (bits 0 to limit - 1): 32 MiB.
constexpr int32_t kBitTableLimit = 1 << 28;
