// The loaded libdalkOstrelin.so and its six entry points, found as a COM host finds those
// of a DLL: dlopen, then the exported names. Every subcommand gets one Library.
#pragma once

#include "platform/com/types.h"

#include <string>

namespace dalkhost {

struct Library {
    using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
    using NoArgumentFn = HRESULT (*)();

    void* handle = nullptr;
    std::string path;
    GetClassObjectFn DllGetClassObject = nullptr;
    NoArgumentFn DllCanUnloadNow = nullptr;
    NoArgumentFn DllRegisterServer = nullptr;
    NoArgumentFn DllUnregisterServer = nullptr;
    NoArgumentFn dalkDllRegisterServer = nullptr;
    NoArgumentFn dalkDllUnregisterServer = nullptr;

    Library() = default;
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
    ~Library();

    // The path: the --lib option, else $DALK_LIBRARY, else libdalkOstrelin.so in the build
    // folder. False with a message in *error when the library or an entry point is missing.
    bool Load(const std::string& libOption, std::string* error);
};

// "S_OK", "CLASS_E_CLASSNOTAVAILABLE (0x80040111)", ... for printing.
std::string ResultText(HRESULT hr);

}  // namespace dalkhost
