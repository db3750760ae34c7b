// ProgID <-> CLSID through the stand-in registry: HKEY_CLASSES_ROOT "CLSID\{...}\ProgID"
// (default value) and "<ProgID>\CLSID" (default value), as registration writes them.
#pragma once

#include "platform/com/types.h"

// *progId receives a CoTaskMemAlloc'd text; REGDB_E_CLASSNOTREG when the class or its
// ProgID key is missing.
HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) noexcept;
// Falls back to the "CLSID\{...}\ProgID" entries when "<ProgID>\CLSID" is missing.
// CO_E_CLASSSTRING when nothing names the ProgID.
HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) noexcept;
