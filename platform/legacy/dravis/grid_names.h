// Grid I/O name routines behind the feature I/O callbacks' legacy branches: the name of an
// open grid channel (CellLyrName) and the value-table descriptor of a grid of the engine's
// own (NameProc). Texts that do not fit their field are refused, never cut.
#pragma once

#include <cstdint>

extern "C" {
// The path of open grid channel `channel` into buffer (kGridNameBytes bytes). 0, or -1
// (buffer emptied) for a channel that is not open or a path that does not fit.
int32_t CellLyrName(int32_t channel, char* buffer, int32_t a3, int32_t a4);

// Fills the 587-byte value-table descriptor of the grid named by the first `length`
// characters of text: byte 0 the grid's path (256 bytes), 256 and 289 its file name (33
// bytes each), 322 its folder (256 bytes), 578 empty (9 bytes). 0, or -1 (descriptor
// zeroed) when a part does not fit or the text is empty.
int32_t NameProc(const char* text, int32_t a2, char* descriptor, int32_t length);
}

constexpr int32_t kGridNameBytes = 260;
constexpr int32_t kValueTableDescriptorBytes = 587;
