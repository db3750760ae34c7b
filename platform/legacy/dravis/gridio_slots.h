// The hook slots of the grid I/O call table (GRIDIO_Call) that the engine calls to report
// progress and messages and to name temporary and INFO datasets, with the signature each
// slot holds. The library fills slots 0-31 and 33 once at its first class request; the
// grid object and the band set slot 32 for the length of a statement. The engine reads a
// slot with CALL_GetCall, casts it with GridIoSlot<N>() and calls it only when it is set.
// Texts are 8-bit and NUL-terminated; the hooks copy what they keep.
#pragma once

#include "platform/legacy/dravis/dravis.h"

#include <cstdint>

extern "C" {
// Slot 0: a free INFO name in the statement's INFO directory. The two arguments are
// passed on unchanged to the base library's name generator: the stem to start the name
// with, and the buffer (at least 260 bytes) that receives it. 0, or -1 when no name could
// be made (the buffer then holds an empty text).
typedef int32_t (*GRIDIO_GenerateInfoNameFn)(const char* stem, char* name);

// Slot 1: progress. code -1 starts a run (text = what runs, count = total steps),
// -2 ends it, -11 shows a message, -12 shows a message at position count; any other code
// is one step. value is unused. Always 0; a user's stop arrives as the break signal.
typedef int32_t (*GRIDIO_ProgressFn)(int32_t code, const char* text, uint32_t value, int32_t count);

// Slots 18-21: one argument of the next message, in insert order (%1, %2, ...).
typedef void (*GRIDIO_MsgArgStringFn)(const char* text);  // 18
typedef void (*GRIDIO_MsgArgIntFn)(int32_t value);        // 19
typedef void (*GRIDIO_MsgArgFloatFn)(float value);        // 20
typedef void (*GRIDIO_MsgArgDoubleFn)(double value);      // 21

// Slots 22-31: one message each; the pending arguments are consumed by it.
//  22 argument error (keyword text, e.g. "not grid")     23 warning (keyword text)
//  24 informative (keyword text)                         25 parser error (sentence)
//  26 error (plain text)  27 warning (plain text)        28 informative (plain text)
//  29 command error (keyword text)                       30 I/O error (sentence, e.g. "Grid %1% does not exist")
//  31 prefix put before the next I/O-error sentence (e.g. the function name)
typedef void (*GRIDIO_MsgTextFn)(const char* text);

// Slots 2-17 and 33: INFO-table work. An INFO table is named by its name and its INFO
// folder ("path"), or by one full path ("source", "target", "name" of 12-17); a channel is
// an open table. The library serves its own table symbols (the name is the symbol's id)
// and hands everything else to the feature and INFO library or to this library under the
// INFO lock of the folder. 0 on success and non-zero on failure unless noted.
typedef int32_t (*GRIDIO_InfoOpenFn)(const char* name, const char* path, int64_t argument, int32_t mode,
                                     int32_t* channel, int32_t* rowCount, int32_t* recordLength);     // 2
typedef int32_t (*GRIDIO_InfoDefineFn)(const char* name, const char* path, int32_t flag, int32_t templateChannel,
                                       int32_t* channel);                                            // 3
typedef int32_t (*GRIDIO_InfoCloseFn)(int32_t channel);                                              // 4
typedef int32_t (*GRIDIO_InfoExistsFn)(const char* name, const char* path, int32_t flag);            // 5: 1 exists
typedef int32_t (*GRIDIO_InfoEraseFn)(const char* name, const char* path, int32_t flag, int32_t a4); // 6
// 7: renames a table within its folder; replace 1 puts it in place of an existing one.
typedef int32_t (*GRIDIO_InfoRenameFileFn)(const char* name, const char* newName, const char* path, int32_t replace);
typedef void (*GRIDIO_InfoTempNameFn)(const char* path, const char* stem, char* name);              // 8 (260 bytes)
typedef int32_t (*GRIDIO_InfoFieldInfoFn)(int32_t channel, const char* item, int32_t* definition);   // 9
typedef int32_t (*GRIDIO_InfoAddItemFn)(const char* name, const char* path, int32_t flag, const char* item,
                                        const int32_t* definition, const char* text);                // 10
typedef int32_t (*GRIDIO_InfoDropItemFn)(const char* name, const char* path, int32_t flag, const char* item); // 11
typedef int32_t (*GRIDIO_InfoCopyFn)(const char* source, const char* target);                        // 12, 13, 17
typedef int32_t (*GRIDIO_InfoCreateFn)(const char* name);                                            // 14: 1 done
typedef int32_t (*GRIDIO_InfoExternalFn)(const char* name, const char* file, const char* path, int32_t flag); // 15
typedef int32_t (*GRIDIO_InfoKillFn)(const char* name, int32_t flag);                                // 16
// 33: splits a full table name into its folder and name (260 bytes each; flag 9 bytes).
typedef int32_t (*GRIDIO_InfoArcFn)(const char* name, char* directory, char* flag, char* tableName);

// Slot 32: a temporary dataset name, written into the engine's buffer (at least 260
// bytes). 0 on success, -1 when no name could be made (the buffer is then untouched).
typedef int32_t (*GRIDIO_TempNameFn)(char* name);
}

namespace dravis_slots {

enum : int32_t {
    kGenerateInfoName = 0,
    kProgress = 1,
    kMsgArgString = 18,
    kMsgArgInt = 19,
    kMsgArgFloat = 20,
    kMsgArgDouble = 21,
    kMsgArgumentError = 22,
    kMsgWarning = 23,
    kMsgInfo = 24,
    kMsgSyntaxError = 25,
    kMsgErrorText = 26,
    kMsgWarningText = 27,
    kMsgInfoText = 28,
    kMsgCommandError = 29,
    kMsgIoError = 30,
    kMsgSetPrefix = 31,
    kTempName = 32,
    kInfoOpen = 2,
    kInfoDefine = 3,
    kInfoClose = 4,
    kInfoExists = 5,
    kInfoErase = 6,
    kInfoRenameFile = 7,
    kInfoTempName = 8,
    kInfoFieldInfo = 9,
    kInfoAddItem = 10,
    kInfoDropItem = 11,
    kInfoCopyGrid = 12,
    kInfoCopy = 13,
    kInfoCreate = 14,
    kInfoExternal = 15,
    kInfoKill = 16,
    kInfoRename = 17,
    kInfoArc = 33,
};

template <int32_t Slot> struct SlotType;
template <> struct SlotType<kGenerateInfoName> { using type = GRIDIO_GenerateInfoNameFn; };
template <> struct SlotType<kProgress> { using type = GRIDIO_ProgressFn; };
template <> struct SlotType<kMsgArgString> { using type = GRIDIO_MsgArgStringFn; };
template <> struct SlotType<kMsgArgInt> { using type = GRIDIO_MsgArgIntFn; };
template <> struct SlotType<kMsgArgFloat> { using type = GRIDIO_MsgArgFloatFn; };
template <> struct SlotType<kMsgArgDouble> { using type = GRIDIO_MsgArgDoubleFn; };
template <> struct SlotType<kMsgArgumentError> { using type = GRIDIO_MsgTextFn; };
template <> struct SlotType<kMsgWarning> { using type = GRIDIO_MsgTextFn; };
template <> struct SlotType<kMsgInfo> { using type = GRIDIO_MsgTextFn; };
template <> struct SlotType<kMsgSyntaxError> { using type = GRIDIO_MsgTextFn; };
template <> struct SlotType<kMsgErrorText> { using type = GRIDIO_MsgTextFn; };
template <> struct SlotType<kMsgWarningText> { using type = GRIDIO_MsgTextFn; };
template <> struct SlotType<kMsgInfoText> { using type = GRIDIO_MsgTextFn; };
template <> struct SlotType<kMsgCommandError> { using type = GRIDIO_MsgTextFn; };
template <> struct SlotType<kMsgIoError> { using type = GRIDIO_MsgTextFn; };
template <> struct SlotType<kMsgSetPrefix> { using type = GRIDIO_MsgTextFn; };
template <> struct SlotType<kTempName> { using type = GRIDIO_TempNameFn; };
template <> struct SlotType<kInfoOpen> { using type = GRIDIO_InfoOpenFn; };
template <> struct SlotType<kInfoDefine> { using type = GRIDIO_InfoDefineFn; };
template <> struct SlotType<kInfoClose> { using type = GRIDIO_InfoCloseFn; };
template <> struct SlotType<kInfoExists> { using type = GRIDIO_InfoExistsFn; };
template <> struct SlotType<kInfoErase> { using type = GRIDIO_InfoEraseFn; };
template <> struct SlotType<kInfoRenameFile> { using type = GRIDIO_InfoRenameFileFn; };
template <> struct SlotType<kInfoTempName> { using type = GRIDIO_InfoTempNameFn; };
template <> struct SlotType<kInfoFieldInfo> { using type = GRIDIO_InfoFieldInfoFn; };
template <> struct SlotType<kInfoAddItem> { using type = GRIDIO_InfoAddItemFn; };
template <> struct SlotType<kInfoDropItem> { using type = GRIDIO_InfoDropItemFn; };
template <> struct SlotType<kInfoCopyGrid> { using type = GRIDIO_InfoCopyFn; };
template <> struct SlotType<kInfoCopy> { using type = GRIDIO_InfoCopyFn; };
template <> struct SlotType<kInfoCreate> { using type = GRIDIO_InfoCreateFn; };
template <> struct SlotType<kInfoExternal> { using type = GRIDIO_InfoExternalFn; };
template <> struct SlotType<kInfoKill> { using type = GRIDIO_InfoKillFn; };
template <> struct SlotType<kInfoRename> { using type = GRIDIO_InfoCopyFn; };
template <> struct SlotType<kInfoArc> { using type = GRIDIO_InfoArcFn; };

}  // namespace dravis_slots

// The function in slot N of GRIDIO_Call with its signature, or null when the slot is empty.
template <int32_t Slot>
inline typename dravis_slots::SlotType<Slot>::type GridIoSlot() {
    return reinterpret_cast<typename dravis_slots::SlotType<Slot>::type>(CALL_GetCall(GRIDIO_Call(), Slot));
}
