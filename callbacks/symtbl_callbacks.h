// The library's callbacks in the grid symbol-table call table (SYMTBL_Call): raster open
// and create, windows and masks, cell, row and window access, run-length rows, and the
// statistics requests that finish an output. Installed once by the first class request
// (server/legacy_hooks.cpp); the engine calls them by index (platform/legacy/dravis/
// symtbl_slots.h).
#pragma once

#include <cstdint>

namespace dalk {

// Writes the library's SYMTBL_Call slots, unconditionally. The same function may stand
// in several slots (15 as 0, 16 as 7).
void InstallLegacyEngineHooks();

// Run-length encoding of `cells` 4-byte cells in place: runs of equal cells (bit patterns
// for selector 1, float comparison for selector 2, so 0.0 and -0.0 form one run and NaN
// never joins one). The run values go to the front of `values`. 1, or -1 for another
// selector.
int32_t EncodeRuns(int32_t cells, int32_t selector, int32_t* runCount, int32_t* runLengths, void* values);

}  // namespace dalk
