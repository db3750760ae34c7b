// The library's callbacks in the feature I/O call table (GRIDENG_FEATIO_Call): point and
// line sources, the feature opens and closes of the coverage routines, the surface-
// interpolation readers and the records with item values, and the small name and table
// queries of that table. Installed once by the first class request (server/
// legacy_hooks.cpp); the engine calls them by index (platform/legacy/velkor/featio_slots.h).
#pragma once

namespace dalk {

// Writes the library's GRIDENG_FEATIO_Call slots, unconditionally. Slots 26, 27 and 61
// take the functions of SYMTBL_Call 113, 110 and 79, so it runs after those are written.
void InstallFeatureIoHooks();

}  // namespace dalk
