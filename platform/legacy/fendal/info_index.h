// INFO routines that the feature I/O callbacks hand the tables of the engine's own (a path
// or an INFO channel, not a library symbol): an item index and a record lookup by value.
#pragma once

#include <cstdint>

extern "C" {
// Index the item of the INFO table at path `table`. Tables here are dBASE files that are
// always read by scanning, so there is no index to build: 0 when the table exists, -1 when
// it does not (the reason is kept for infmsgC).
int32_t inxit2C(const char* table, const char* item, int32_t a3, int32_t a4);
// The first record of INFO channel `channel` whose item holds value. INFO channels by
// number are not kept on this platform (as infgetC): found 0, record -1, and -1.
int32_t inflinC(int32_t channel, double value, char* buffer, const char* item, int32_t a3, int32_t* found,
                int32_t* record, int32_t* third);
}
