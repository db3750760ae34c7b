// INFO-table routines of the feature and INFO library that create and describe new INFO
// tables (the remap engine's new and temporary remap tables). An INFO table is stored as a
// dBASE file <INFO folder>/<name>.dbf, so the host's folder workspaces open the same file.
//
// Items are defined between ginfdefC and infclsC; infclsC writes the file. Item types are
// the INFO codes: 1 date, 2 character, 3 integer, 4 number (an integer field when it has
// no decimals), 5 binary integer, 6 float (stored as double). Text buffers passed in and
// out hold at most kInfoPathMax bytes with the terminator; a longer text is refused.
// The last reason of a failure is kept per thread (infmsgC).
#pragma once

#include <cstdint>

inline constexpr int kInfoPathMax = 4096;

extern "C" {
// Splits a table path into its INFO folder, a flag (0 here) and the table name. 0 on
// success; non-zero for an empty path, a path without name or a text too long.
int32_t infpthC(const char* path, char* infoPath, int32_t* flag, char* name);
// Makes sure the INFO folder exists: 0 when it does, negative when it cannot be made.
int32_t gcreiftC(const char* infoPath);
// Non-zero when the table already exists.
int32_t ginfexfC(const char* name, const char* infoPath, int32_t flag);
// Starts the definition of a new table; 0 and a handle on success.
int32_t ginfdefC(const char* name, const char* infoPath, int32_t flag, int32_t mode, int32_t* handle);
// Adds an item (name, two blank texts, type, width, output width, decimals; the trailing
// values are accepted as given). 0 on success; non-zero for a bad handle, an empty or
// repeated name, or an unknown type.
int32_t infadiC(int32_t handle, int32_t mode, const char* item, const char* alternate, const char* indexed,
                int32_t type, int32_t width, int32_t outputWidth, int32_t decimals, int32_t storage,
                int32_t reserved, int32_t r1, int32_t r2, int32_t r3, int32_t r4, int32_t r5);
// Writes the defined table and ends the handle. 0 on success; on failure nothing is left
// on disk and the handle is ended as well.
int32_t infclsC(int32_t handle);
// Ends a definition without writing anything.
int32_t infabtC(int32_t handle);
// Removes a table file (undoes a table made in vain). 0 when none is left.
int32_t ginfdelC(const char* name, const char* infoPath, int32_t flag);
// The reason of the calling thread's last failing INFO call ("" when none).
const char* infmsgC();
}
