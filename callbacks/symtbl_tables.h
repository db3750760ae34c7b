// The grid symbol-table callbacks (SYMTBL_Call) for raster facts, statistics, value
// tables, INFO-style items and id tests; installed by InstallLegacyEngineHooks together
// with the raster-access slots (symtbl_callbacks.cpp). Items and records of table ids
// (90,000 to 999,999) go to the library's table callbacks, every other id with its
// arguments unchanged to the INFO library.
#pragma once

#include <cstdint>

namespace dalk {

// Writes SYMTBL_Call 59-77, 84-87, 92, 93, 102-106, 109, 112 and 113, and the same
// callbacks where the grid-engine and feature I/O tables share them (GRIDENG_Call 55-59,
// GRIDENG_FEATIO_Call 26).
void InstallTableSymtblSlots();

// Band texts of slot 87: a text of 256 characters or more becomes its first 227
// characters, "..." and its last 25.
template <class Text>
Text ShortenBandText(const Text& text) {
    if (text.size() < 256) return text;
    Text shortened = text.substr(0, 227);
    shortened.push_back('.');
    shortened.push_back('.');
    shortened.push_back('.');
    shortened += text.substr(text.size() - 25);
    return shortened;
}

}  // namespace dalk
