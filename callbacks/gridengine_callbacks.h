// The grid-engine callbacks of GRIDENG_Call 54 and 60 to 69: name conversion, the engine
// option of a raster, the INFO path split and INFO items, the 20-byte record copy, the
// dataset texts of symbols for messages and paths, band counts and the grid name of a
// symbol. The first class request installs them (server/legacy_hooks.cpp) beside the
// projection callbacks of projection_compare.h. Texts the callbacks write into buffers
// whose size the engine does not pass are bounded to kEngineTextBuffer bytes: a text that
// does not fit is refused, never cut.
#pragma once

#include <cstdint>

namespace dalk {
inline constexpr int32_t kEngineTextBuffer = 260;
}

extern "C" {
// 54: a symbol name with number 0 or -5 is copied; any other call goes to anameC.
int32_t GRIDENG_Callback54(const char* name, char* out, int32_t number);
// 60: stores the engine option (1, 2 or 3, else 0) of a raster id; always 0.
int32_t GRIDENG_Callback60(int32_t rasterId, int32_t option);
// 61: the INFO folder, flag byte and table name of a name (dataset path of a folder
// workspace symbol, a table symbol's own name, or the name itself).
void GRIDENG_Callback61(const char* name, char* directory, char* flag, char* tableName);
// 62: an INFO item for a feature or table id through the table I/O (0 or -1), infadiCC
// for any other id.
int32_t GRIDENG_Callback62(int32_t id, const char* item, const char* text, const int32_t* definition);
// 63: copies the 20-byte record; its fifth word.
int32_t GRIDENG_Callback63(void* unused, const int32_t* source, int32_t* target);
// 64: the dataset name of a symbol (the name itself for any other); 1, or -1 when it does
// not fit the buffer.
int32_t GRIDENG_Callback64(const char* name, char* buffer);
// 65, 66: the dataset name (66: the full dataset text) cut to size - 1 characters; the
// name itself, cut likewise, when it is no symbol. 1, or -1 for an empty text.
int32_t GRIDENG_Callback65(const char* name, char* buffer, int32_t band, int32_t list, int32_t size);
int32_t GRIDENG_Callback66(const char* name, char* buffer, int32_t shortPath, int32_t band, int32_t list,
                           int32_t size);
// 67: the plain dataset text (the file part of a name that is no symbol); 1, or -1 for an
// empty text or one that does not fit.
int32_t GRIDENG_Callback67(const char* name, char* buffer, int32_t band, int32_t list, int32_t length);
// 68: the band count; 1 when no raster dataset stands behind the symbol, else 0.
int32_t GRIDENG_Callback68(const char* name, int32_t* bandCount);
// 69: the grid name of a native-grid symbol (a file name is copied when shorter than 256
// characters); 1, or 0.
int32_t GRIDENG_Callback69(const char* name, char* buffer);
}
