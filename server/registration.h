// Self-registration of the library's classes under HKEY_CLASSES_ROOT, from the rows of
// the class map: the CLSID key with InprocServer32, ProgID, VersionIndependentProgID and
// TypeLib, the two ProgID keys, and the automation category. The exported
// DllRegisterServer and DllUnregisterServer do nothing; dalkDllRegisterServer and
// dalkDllUnregisterServer do the work.
#pragma once

#include "platform/com/types.h"
#include "platform/win/registry.h"
#include "server/class_map.h"

extern "C" {
HRESULT DllRegisterServer();
HRESULT DllUnregisterServer();
HRESULT dalkDllRegisterServer();
HRESULT dalkDllUnregisterServer();
}

namespace dalk::server {

constexpr HRESULT SELFREG_E_CLASS = MakeHResult(0x80040201u);
inline constexpr const wchar_t* kLibraryName = L"dalkOstrelin";
inline constexpr GUID kTypeLibId = ParseGuid("{6EF6AFBE-B700-4107-90AC-E7822046D052}");
inline constexpr CATID kCatidAutomationObjects = ParseGuid("{40FC6ED5-2438-11CF-A3DB-080036F12502}");

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}"; the characters written, 0 when it does not fit.
int FormatClsidText(const CLSID& clsid, wchar_t* out, size_t outChars);
// Inserts the side-by-side installation name after a leading "SOFTWARE\DALK"; true when
// the path was rewritten. out holds at least the path's length plus 255 characters.
bool MapDalkRegistryPath(const wchar_t* path, wchar_t* out, size_t outChars);
LONG CreateMappedRegKey(HKEY parent, const wchar_t* subPath, HKEY* key, DWORD* disposition);
LONG OpenMappedRegKey(HKEY parent, const wchar_t* subPath, HKEY* key);
bool DeleteRegistryTree(HKEY parent, const wchar_t* subPath);
bool UnregisterComClass(const wchar_t* nameOrProgId, const CLSID& clsid);
HRESULT RegisterClassCategories(const CLSID& clsid, const CATID& catid);
HRESULT UnregisterClassCategories(const CLSID& clsid, const CATID& catid);

// The work of the exports, on any map (rows up to the first without a class name).
HRESULT RegisterClassRows(const ClassObjectMapEntry* map, HMODULE module);
HRESULT UnregisterClassRows(const ClassObjectMapEntry* map);

}  // namespace dalk::server
