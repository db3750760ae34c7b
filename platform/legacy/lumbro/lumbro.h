// Base library of the legacy engine family: the call tables every legacy library is
// extended through, the library start and end, and the break signal that stops a running
// statement. The tables are real arrays; the system fills their slots with its hooks.
#pragma once

#include <atomic>
#include <cstdint>

// A slot holds any function; the caller casts it to the signature its index stands for.
using CALL_Function = void (*)();

constexpr int32_t CALL_TableSize = 256;

struct CALL_Table {
    const char* name;
    std::atomic<CALL_Function> slots[CALL_TableSize];
};

extern "C" {
// The function held at the index, or null (also for an index outside the table).
CALL_Function CALL_GetCall(CALL_Table* table, int32_t index);
// Writes the slot; returns 0, or -1 for a null table or an index outside it.
int32_t CALL_SetCall(CALL_Table* table, int32_t index, CALL_Function function);

// The projection call table (read only by the system).
CALL_Table* PROJECT_Call();

int32_t baseinitNoExceptionC();  // non-zero on success
void baseendC();

// Asks the running statement to stop; it then fails.
void brksigC();

// The pending-message list: every message the engine reports, with its severity
// (0 informative, 1 warning, 2 error).
void mesclrC();                    // empties the list
void messetC(int32_t severity);    // sets the list's highest severity (0 resets it)
void meslstC(char* buffer);        // the messages, one per line, into 1024 bytes (cut to fit)
int32_t messevC();                 // the highest severity since the last clear

// The engine workspace: relative dataset names are taken against it. A null or empty
// text clears it (then the process's current folder counts).
void dsetC(const char* workspace);
// Copies the workspace into buffer (size bytes, cut to fit); answers its full length.
int32_t dgetC(char* buffer, int32_t size);

// A name in folder that no file uses: stem followed by a number, lower case, at most
// 259 characters, written to name (260 bytes). The last argument is the first number to
// try. 0, or -1 when no name is free.
int32_t gennamC(const char* folder, const char* stem, char* name, int32_t first);

// The normal form of a dataset name into out (260 bytes): "/" separators, no "." or ".."
// steps, no trailing separator. The conversion kind is the caller's; this library knows
// the normal form only. 0, or -1 (out empty) for a null or empty name or one that does not
// fit 259 characters.
int32_t anameC(const char* name, char* out, int32_t kind);
// Compares the first n characters without regard to case, as strncasecmp.
int32_t strincmp(const char* a, const char* b, int32_t n);
// Scratch units: binary files in the temporary folder ($TMPDIR, else /tmp) that the
// surface-interpolation readers fill with records for the interpolator to read back.
// vopenC makes a new empty unit and answers its number (-1 when no file can be made);
// vwrite_ appends one record of `words` 32-bit words, packed, in the machine's byte order
// (every argument by address; the second is always 0) and answers 0, or -1 when the unit
// is not open or the file refuses the bytes; vpathC copies the unit's file path into
// buffer (size bytes) and answers its length, -1 for no such unit; vcloseC flushes and
// closes the unit and removes its file, answering 0, or -1 when the flush failed.
int32_t vopenC();
int32_t vwrite_(const int32_t* unit, const int32_t* zero, const void* record, const int32_t* words);
int32_t vpathC(int32_t unit, char* buffer, int32_t size);
int32_t vcloseC(int32_t unit);

// A blank-padded text of `length` characters (no terminator) as a C string in buffer,
// trailing blanks removed; buffer must hold length + 1 bytes.
void f772c(char* buffer, const char* text, int32_t length);
// Zero-filled memory of count * size bytes, and its release; null when none is left.
void* CAllocate1(int32_t count, int32_t size);
void CFree1(void* block);
}

// Casts a hook of any signature for CALL_SetCall.
template <class Fn>
inline CALL_Function CALL_AsFunction(Fn* fn) { return reinterpret_cast<CALL_Function>(fn); }
