// BSTR: a wchar_t buffer preceded by its length and followed by a terminator, allocated
// here and owned by whoever the interface contract says. A null BSTR means an empty text.
// SysStringLen counts wchar_t elements; SysStringByteLen answers the byte length of the
// UTF-16 form (what the original platform stores), so a non-BMP character counts 4 bytes.
// The RAII owner is Tolvek's BString (platform/tolvek/bstring.h).
#pragma once

#include "platform/com/types.h"

BSTR SysAllocString(LPCOLESTR text) noexcept;
// Copies len characters (text may be null: the buffer is zero-filled).
BSTR SysAllocStringLen(const OLECHAR* text, UINT len) noexcept;
void SysFreeString(BSTR text) noexcept;
UINT SysStringLen(BSTR text) noexcept;
UINT SysStringByteLen(BSTR text) noexcept;
// Frees *target and replaces it with a copy of text; FALSE when out of memory.
BOOL SysReAllocString(BSTR* target, LPCOLESTR text) noexcept;
BOOL SysReAllocStringLen(BSTR* target, const OLECHAR* text, UINT len) noexcept;

namespace dalk {
// Copy of a BSTR (null stays null); nullptr also when out of memory.
BSTR CopyBstr(BSTR text) noexcept;
}  // namespace dalk
