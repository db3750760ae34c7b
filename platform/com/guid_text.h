// GUID text: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as the registry keys and
// ProgID lookups of the library spell class identifiers.
#pragma once

#include "platform/com/types.h"

#include <string>
#include <string_view>

// Writes the 38-character braced form plus its terminator; answers the characters written
// including the terminator (39), or 0 when the buffer holds fewer than 39.
int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) noexcept;
// Allocates the braced text with CoTaskMemAlloc.
HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) noexcept;
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) noexcept;
// Parses the braced form (hex digits in either case). A text without braces is tried as a
// ProgID through the registry. Bad text: CO_E_CLASSSTRING.
HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) noexcept;
// Braced form only; bad text: E_INVALIDARG.
HRESULT IIDFromString(LPCOLESTR text, IID* iid) noexcept;

namespace dalk {
std::wstring GuidToString(const GUID& guid);
// Accepts the braced form, or the bare 36-character form; false on anything else.
bool TryParseGuid(std::wstring_view text, GUID* guid) noexcept;
}  // namespace dalk
