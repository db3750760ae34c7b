// Module handles of the loaded shared objects: a module is named by its load address, and
// its file name comes from the dynamic loader (dladdr). The DLL notifications and
// FreeLibrary have nothing to do on this platform.
#pragma once

#include "platform/com/types.h"

constexpr DWORD DLL_PROCESS_DETACH = 0;
constexpr DWORD DLL_PROCESS_ATTACH = 1;
constexpr DWORD DLL_THREAD_ATTACH = 2;
constexpr DWORD DLL_THREAD_DETACH = 3;
constexpr DWORD MAX_PATH = 260;

// Null name: the executable. A name: a loaded module whose file name ends with it, or null.
HMODULE GetModuleHandleW(LPCWSTR moduleName);
// The module's full path; null module: the executable. Answers the characters written
// without the terminator; when the buffer is too small the path is cut to size - 1
// characters, terminated, and size is answered (ERROR_INSUFFICIENT_BUFFER). 0 on failure.
DWORD GetModuleFileNameW(HMODULE module, LPWSTR fileName, DWORD size);
BOOL DisableThreadLibraryCalls(HMODULE module);
BOOL FreeLibrary(HMODULE module);

namespace dalk::win {
// The module that holds the code or data at the address (use a function or variable of
// the module itself); null when no loaded module holds it.
HMODULE ModuleFromAddress(const void* address);
}  // namespace dalk::win
