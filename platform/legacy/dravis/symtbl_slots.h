// The slots of the grid symbol-table call table (SYMTBL_Call) through which the engine
// reaches the rasters that are the library's symbols ("__<id>" names and raster ids of
// 1,000,000 and above), with the signature each slot holds. The library fills them at its
// first class request (callbacks/symtbl_callbacks.cpp); the engine's callback layer
// (velkor/eval/callback_layer.cpp) reads a slot with CALL_GetCall and calls it only when
// it is set. Cells cross as 4-byte values: int32 with NoData -2147483647 or float32 with
// MISSINGFLOAT; a box is xmin, ymin, xmax, ymax.
#pragma once

#include "platform/legacy/dravis/dravis.h"

#include <cstddef>
#include <cstdint>

extern "C" {
typedef int32_t (*SYMTBL_NameFn)(const char* name);                                  // 0, 7, 110
typedef int32_t (*SYMTBL_OpenFn)(const char* name, int32_t unused, int32_t mode, int32_t access, int32_t* cellType,
                                 int32_t* description, double* cellSize);             // 1, 96
typedef int32_t (*SYMTBL_CreateFn)(const char* name, int32_t mode, int32_t access, int32_t* description,
                                   int32_t valueA, int32_t valueB);                    // 2
typedef int32_t (*SYMTBL_IdFn)(int32_t id);                                          // 4-6, 10, 12, 22, 23, 83, 111
typedef int32_t (*SYMTBL_IdDoublesFn)(int32_t id, double* values);                    // 11, 24, 25
typedef int32_t (*SYMTBL_NameDoublesFn)(const char* name, double* values);            // 78, 79
typedef int32_t (*SYMTBL_SetWindowFn)(const double* box, const double* cellSize, double* outBox);  // 18
typedef int32_t (*SYMTBL_VoidFn)();                                                   // 19, 28
typedef int32_t (*SYMTBL_SetMaskFn)(const char* name, int32_t flag, int32_t* result); // 27
typedef int32_t (*SYMTBL_RowFn)(int32_t id, int32_t row, void* cells);                 // 36-38, 49, 99-101
typedef int32_t (*SYMTBL_WindowFn)(int32_t id, int32_t x, int32_t y, int32_t width, int32_t height,
                                   void** rows);                                        // 31
typedef void (*SYMTBL_SetBlockSizeFn)(int32_t columns, int32_t rows);                  // 94
typedef int32_t (*SYMTBL_OpenTableFn)(const char* name, int32_t mode, ValueTableHandle* handle);  // 67
typedef int32_t (*SYMTBL_CloseTableFn)(ValueTableHandle* handle);                      // 68
typedef int32_t (*SYMTBL_ItemLookupFn)(int32_t id, const char* item, int32_t* definition, int32_t a4);  // 102
typedef int32_t (*SYMTBL_NextRecordFn)(int32_t id, int32_t a2, void* record);           // 103
typedef int32_t (*SYMTBL_ItemDecodeFn)(int32_t id, const void* record, int32_t a3, const int32_t* definition,
                                       double* value, char* text);                     // 106
}

// Record buffers handed to slots 103 to 106 hold this many bytes: the callbacks never
// write or read past it (a dBASE record of 65,535 bytes laid out in 4-byte units).
inline constexpr size_t kSymtblRecordBytes = 4 * 65536;

namespace symtbl_slots {
enum : int32_t {
    kHasDataset = 0,
    kOpen = 1,
    kCreate = 2,
    kCloseInput = 4,
    kFinishWithTable = 5,  // statistics and value table (-1, -1)
    kFinishStatistics = 6, // statistics only (-1, 0); answers the HRESULT itself
    kDelete = 7,
    kCellSize = 11,
    kSetWindow = 18,
    kClearWindow = 19,
    kWindowColumns = 22,
    kWindowRows = 23,
    kWindowBox = 24,
    kWindowCellSize = 25,
    kSetMask = 27,
    kGetWindow = 31,       // a window of rows in the raster's own kind (rasters opened for windows)
    kClearMask = 28,
    kGetRow = 36,          // the raster's own kind
    kGetRowInt = 37,
    kGetRowFloat = 38,
    kPutRow = 49,
    kOpenValueTable = 67,
    kCloseValueTable = 68,
    kExtentByName = 79,
    kItemLookup = 102,
    kNextRecord = 103,
    kItemDecode = 106,
    kSetBlockSize = 94,
    kIsSymbolName = 110,
    kIsRasterId = 111,
};
}  // namespace symtbl_slots

template <class Fn>
inline Fn SymtblSlot(int32_t slot) {
    return reinterpret_cast<Fn>(CALL_GetCall(SYMTBL_Call(), slot));
}

extern "C" {
// The grid I/O library's split of "name.item" for names that are not the library's
// symbols: the name into `name` and the item ("VALUE" when none) into `item`, each at most
// 255 characters. 1, or -1 when a part does not fit.
int32_t ParseEvalueExp(const char* expression, char* name, char* item);
}
