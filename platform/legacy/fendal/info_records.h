// Record routines of the feature and INFO library: find an item of an INFO channel, read
// and write its records, and encode or decode one item of a record buffer. The grid
// symbol-table callbacks call them for ids that are no table symbols.
//
// Item definitions are five words: start column (1-based byte), width, INFO type code
// (1 date, 2 character, 3 integer, 4 number, 5 binary integer, 6 float), decimals (-1
// none), output width. Character, integer, number and date items are blank-padded text of
// their width; binary integers and floats are 2, 4 or 8 bytes as their width says.
#pragma once

#include <cstdint>

extern "C" {
// INFO channels by number are not kept on this platform: each answers -1.
int32_t infex2C(int32_t channel, const char* item, int32_t* definition, int32_t a4);
int32_t infgetC(int32_t channel, int32_t a2, void* record);
int32_t infputC(int32_t channel, int32_t record, const void* buffer, int32_t a4);
// One item into or out of a record; 0, or -1 for a bad definition or a value that does not
// fit its width (refused, not cut).
int32_t infencC(const int32_t* definition, double value, const char* text, int32_t a5, void* record);
int32_t infdecC(const void* record, int32_t a3, const int32_t* definition, double* value, char* text);
}
