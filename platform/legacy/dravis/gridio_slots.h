// The hook slots of the grid I/O call table (GRIDIO_Call) that the engine calls to report
// progress and messages and to name temporary and INFO datasets, with the signature each
// slot holds. The library fills slots 0, 1 and 18-31 once at its first class request; the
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

}  // namespace dravis_slots

// The function in slot N of GRIDIO_Call with its signature, or null when the slot is empty.
template <int32_t Slot>
inline typename dravis_slots::SlotType<Slot>::type GridIoSlot() {
    return reinterpret_cast<typename dravis_slots::SlotType<Slot>::type>(CALL_GetCall(GRIDIO_Call(), Slot));
}
