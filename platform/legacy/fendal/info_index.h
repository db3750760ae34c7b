// The INFO routine that the feature I/O callbacks hand an item index request for a table of
// the engine's own (a path, not a library symbol).
#pragma once

#include <cstdint>

extern "C" {
// Index the item of the INFO table at path `table`. Tables here are dBASE files that are
// always read by scanning, so there is no index to build: 0 when the table exists, -1 when
// it does not (the reason is kept for infmsgC).
int32_t inxit2C(const char* table, const char* item, int32_t a3, int32_t a4);
}
