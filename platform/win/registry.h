// The registry as an in-memory tree: the three roots HKEY_CLASSES_ROOT, HKEY_CURRENT_USER
// and HKEY_LOCAL_MACHINE, keys with case-insensitive names, REG_SZ and REG_DWORD values.
// Self-registration writes it, ProgIDFromCLSID and GetRegInt read it, and tests and the
// example host dump it. One tree per process; every call is thread-safe.
#pragma once

#include "platform/com/types.h"

#include <functional>
#include <string>

struct RegistryKey;            // an open key; handles stay valid after the key is deleted
using HKEY = RegistryKey*;
using REGSAM = DWORD;

extern const HKEY HKEY_CLASSES_ROOT;
extern const HKEY HKEY_CURRENT_USER;
extern const HKEY HKEY_LOCAL_MACHINE;

// The Windows error codes (ERROR_SUCCESS, ...) come from platform/com/types.h.
constexpr LONG ERROR_KEY_DELETED = 1018;

constexpr DWORD REG_NONE = 0;
constexpr DWORD REG_SZ = 1;
constexpr DWORD REG_DWORD = 4;

constexpr DWORD REG_OPTION_NON_VOLATILE = 0;
constexpr DWORD REG_CREATED_NEW_KEY = 1;
constexpr DWORD REG_OPENED_EXISTING_KEY = 2;

constexpr REGSAM KEY_READ = 0x20019;
constexpr REGSAM KEY_WRITE = 0x20006;
constexpr REGSAM KEY_ALL_ACCESS = 0xF003F;

// Creates every missing key on the sub-path ("A\B\C"; an empty or null path opens the
// parent again). The disposition tells whether the last key was new.
LONG RegCreateKeyExW(HKEY parent, LPCWSTR subKey, DWORD reserved, LPWSTR className, DWORD options,
                     REGSAM access, void* security, HKEY* result, DWORD* disposition);
LONG RegOpenKeyExW(HKEY parent, LPCWSTR subKey, DWORD options, REGSAM access, HKEY* result);
LONG RegCloseKey(HKEY key);
// A null or empty name is the key's default value. REG_SZ data are wide characters with
// the terminating null, cbData in bytes.
LONG RegSetValueExW(HKEY key, LPCWSTR name, DWORD reserved, DWORD type, const BYTE* data, DWORD cbData);
// With data null only the type and size are answered; a buffer too small gives ERROR_MORE_DATA.
LONG RegQueryValueExW(HKEY key, LPCWSTR name, DWORD* reserved, DWORD* type, BYTE* data, DWORD* cbData);
LONG RegDeleteValueW(HKEY key, LPCWSTR name);
// Subkey names in case-insensitive order; nameChars holds the buffer size in characters
// and receives the name's length.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, DWORD* nameChars, DWORD* reserved,
                   LPWSTR className, DWORD* classChars, void* lastWriteTime);
// Deletes a key that has no subkeys (ERROR_ACCESS_DENIED otherwise).
LONG RegDeleteKeyW(HKEY parent, LPCWSTR subKey);

// The framework's integer reader: a REG_DWORD value, or a REG_SZ value holding a decimal
// integer; the default when the key or value is missing or unreadable.
int32_t GetRegInt(HKEY root, LPCWSTR subKey, LPCWSTR valueName, int32_t defaultValue);

namespace dalk::win {

// Reads a REG_SZ value (null or empty name: the default value). False when missing.
bool RegReadString(HKEY root, const std::wstring& subKey, const std::wstring& valueName, std::wstring* value);

// The tree under root\subKey as text, one key per line with its full path
// ("HKEY_CLASSES_ROOT\CLSID\{...}"), each value on an indented line after it:
//   @ = "text"            the default value
//   "Name" = "text"       REG_SZ
//   "Name" = dword:42     REG_DWORD
// Keys and values in case-insensitive name order; UTF-8.
std::string RegistryDump(HKEY root, const std::wstring& subKey = L"");

// Removes every key under the three roots (tests).
void RegistryClear();

// While set, RegCreateKeyExW fails with ERROR_ACCESS_DENIED for every full path
// ("HKEY_CLASSES_ROOT\...") for which the predicate answers true (tests).
void SetRegistryCreateFailure(std::function<bool(const std::wstring& fullPath)> predicate);

}  // namespace dalk::win

// ---- component categories --------------------------------------------------------------
// The standard component-categories manager: categories under HKEY_CLASSES_ROOT
// "Component Categories\{catid}" (the description in a value named by the locale in hex,
// "409" for 1033), the categories a class implements under
// "CLSID\{clsid}\Implemented Categories\{catid}".
#include "platform/com/unknown.h"

struct CATEGORYINFO {
    CATID catid;
    LCID lcid;
    OLECHAR szDescription[128];
};

DALK_INTERFACE_(ICatRegister, IUnknown, "{0002E012-0000-0000-C000-000000000046}") {
    virtual HRESULT RegisterCategories(ULONG count, CATEGORYINFO* categories) = 0;
    virtual HRESULT UnRegisterCategories(ULONG count, CATID* categories) = 0;
    virtual HRESULT RegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* categories) = 0;
    virtual HRESULT UnRegisterClassImplCategories(REFCLSID clsid, ULONG count, CATID* categories) = 0;
    virtual HRESULT RegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* categories) = 0;
    virtual HRESULT UnRegisterClassReqCategories(REFCLSID clsid, ULONG count, CATID* categories) = 0;
};

inline constexpr CLSID CLSID_StdComponentCategoriesMgr = dalk::ParseGuid("{0002E005-0000-0000-C000-000000000046}");

namespace dalk::win {
// Makes the system's own classes (the component-categories manager) creatable through
// the process class registry; safe to call any number of times.
void EnsureSystemClassesRegistered();
// The class provider behind it: answers CLSID_StdComponentCategoriesMgr only.
HRESULT SystemClassGetClassObject(REFCLSID clsid, REFIID riid, void** ppv);
}  // namespace dalk::win
