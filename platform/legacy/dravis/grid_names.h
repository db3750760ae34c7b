// Grid I/O name routine behind the feature I/O callbacks' legacy branch: the value-table
// descriptor of a grid of the engine's own (NameProc). Texts that do not fit their field
// are refused, never cut.
#pragma once

#include <cstdint>

extern "C" {
// Fills the 587-byte value-table descriptor of the grid named by the first `length`
// characters of text: byte 0 the grid's path (256 bytes), 256 and 289 its file name (33
// bytes each), 322 its folder (256 bytes), 578 empty (9 bytes). 0, or -1 (descriptor
// zeroed) when a part does not fit or the text is empty.
int32_t NameProc(const char* text, int32_t a2, char* descriptor, int32_t length);
}

constexpr int32_t kValueTableDescriptorBytes = 587;
