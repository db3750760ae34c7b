// INI profile files (schema.ini and the like): sections "[name]", entries "key=value",
// names matched without regard to case, lines starting with ';' kept as comments. Files are
// UTF-8; the path is a wide text turned into UTF-8. Writes rewrite the whole file.
#pragma once

#include "platform/com/types.h"

// Copies the value (or def when missing; null def = "") into buffer, truncated to size-1
// characters; answers the characters copied. A null section lists the section names, a
// null key the keys of the section, each NUL-terminated with a final extra NUL (truncated
// lists answer size-2). Surrounding blanks of keys and values are removed, and one pair of
// matching quotes around a value.
DWORD GetPrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR def, LPWSTR buffer,
                               DWORD size, LPCWSTR fileName) noexcept;
UINT GetPrivateProfileIntW(LPCWSTR section, LPCWSTR key, INT def, LPCWSTR fileName) noexcept;
// Creates the file and the section when missing. A null value removes the key, a null key
// removes the section. FALSE when the file cannot be written.
BOOL WritePrivateProfileStringW(LPCWSTR section, LPCWSTR key, LPCWSTR value, LPCWSTR fileName) noexcept;
