/*
 * Translates between class identifiers and ProgIDs by reading keys under HKEY_CLASSES_ROOT. Going
 * from class to ProgID takes one read, while the other way tries the ProgID's own key and then
 * scans the registered classes. Both functions are noexcept but build std::wstring paths, so they
 * turn exceptions into HRESULTs.
 */
#include "platform/com/progid.h"

#include "platform/com/guid_text.h"
#include "platform/com/memory.h"
#include "platform/win/registry.h"

#include <cwchar>
#include <new>
#include <string>
#include "platform/com/utf16.h"


HRESULT ProgIDFromCLSID(REFCLSID clsid, LPOLESTR* progId) noexcept {
    if (!progId) return E_INVALIDARG;
    *progId = nullptr;
    try {
        std::wstring value;
        if (!dalk::win::RegReadString(HKEY_CLASSES_ROOT, L"CLSID\\" + dalk::GuidToString(clsid) + L"\\ProgID", L"", &value) ||
            value.empty())
            return REGDB_E_CLASSNOTREG;
        // The caller owns this block and frees it with CoTaskMemFree; the extra character holds
        // the terminator.
        auto* text = static_cast<LPOLESTR>(CoTaskMemAlloc((value.size() + 1) * sizeof(wchar_t)));
        if (!text) return E_OUTOFMEMORY;
        std::wmemcpy(text, value.c_str(), value.size() + 1);
        *progId = text;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) noexcept {
    if (!progId || !clsid) return E_INVALIDARG;
    try {
        std::wstring value;
        // An empty ProgID skips both lookups and ends as GUID_NULL with CO_E_CLASSSTRING.
        if (*progId && dalk::win::RegReadString(HKEY_CLASSES_ROOT, std::wstring(progId) + L"\\CLSID", L"", &value) &&
            dalk::TryParseGuid(value, clsid))
            return S_OK;
        // Fall back to the classes that name this ProgID.
        HKEY classes = nullptr;
        if (*progId && RegOpenKeyExW(HKEY_CLASSES_ROOT, L"CLSID", 0, KEY_READ, &classes) == ERROR_SUCCESS) {
            wchar_t name[260];
            for (DWORD index = 0;; ++index) {
                // RegEnumKeyExW replaces chars with the length of the name it found, so the
                // capacity must be set again on each pass.
                DWORD chars = 260;
                if (RegEnumKeyExW(classes, index, name, &chars, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
                GUID candidate;
                // Subkeys whose names are not GUIDs are skipped, and candidate is read only after
                // a successful parse.
                if (!dalk::TryParseGuid(name, &candidate)) continue;
                if (dalk::win::RegReadString(HKEY_CLASSES_ROOT, std::wstring(L"CLSID\\") + name + L"\\ProgID", L"", &value) &&
                    dalk::CompareNoCase(value, progId) == 0) {
                    RegCloseKey(classes);
                    *clsid = candidate;
                    return S_OK;
                }
            }
            RegCloseKey(classes);
        }
        *clsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
