/*
 * Opens the shared library, fills in its entry points and turns result codes into text. Load picks
 * a path, opens it and resolves the exports into function pointers, which are usable only while
 * the Library lives, because its destructor closes the handle. ResultText needs no loaded library.
 */
#include "examples/library.h"

#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <type_traits>

#ifndef DALK_LIBRARY_DIR
#define DALK_LIBRARY_DIR "."
#endif

namespace dalkhost {

Library::~Library() {
    if (handle) dlclose(handle);
}

bool Library::Load(const std::string& libOption, std::string* error) {
    if (!libOption.empty()) path = libOption;
    else if (const char* fromEnvironment = std::getenv("DALK_LIBRARY"); fromEnvironment && *fromEnvironment) path = fromEnvironment;
    else path = std::string(DALK_LIBRARY_DIR) + "/libdalkOstrelin.so";

    // RTLD_NOW reports unresolved functions here instead of at their first call, and RTLD_LOCAL
    // keeps the symbols out of later lookups. A name without a slash is searched for by the
    // loader's rules, not in the current directory.
    handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* reason = dlerror();
        *error = "cannot load " + path + ": " + (reason ? reason : "unknown error");
        return false;
    }
    bool complete = true;
    // A missing name does not stop the lookup, so the message lists each missing export on its own
    // line. The handle stays open until the destructor runs.
    auto resolve = [&](const char* name, auto& target) {
        void* symbol = dlsym(handle, name);
        if (!symbol) {
            *error += std::string(error->empty() ? "" : "\n") + path + " does not export " + name;
            complete = false;
        }
        target = reinterpret_cast<std::remove_reference_t<decltype(target)>>(symbol);
    };
    resolve("DllGetClassObject", DllGetClassObject);
    resolve("DllCanUnloadNow", DllCanUnloadNow);
    resolve("DllRegisterServer", DllRegisterServer);
    resolve("DllUnregisterServer", DllUnregisterServer);
    resolve("dalkDllRegisterServer", dalkDllRegisterServer);
    resolve("dalkDllUnregisterServer", dalkDllUnregisterServer);
    return complete;
}

std::string ResultText(HRESULT hr) {
    struct Name { HRESULT hr; const char* text; };
    static const Name kNames[] = {
        {S_OK, "S_OK"},
        {S_FALSE, "S_FALSE"},
        {E_NOTIMPL, "E_NOTIMPL"},
        {E_NOINTERFACE, "E_NOINTERFACE"},
        {E_POINTER, "E_POINTER"},
        {E_FAIL, "E_FAIL"},
        {E_OUTOFMEMORY, "E_OUTOFMEMORY"},
        {E_INVALIDARG, "E_INVALIDARG"},
        {E_ABORT, "E_ABORT"},
        {E_ACCESSDENIED, "E_ACCESSDENIED"},
        {STG_E_READFAULT, "STG_E_READFAULT"},
        {STG_E_WRITEFAULT, "STG_E_WRITEFAULT"},
        {MakeHResult(0x80070002u), "ERROR_FILE_NOT_FOUND"},
        {MakeHResult(0x800700B7u), "ERROR_ALREADY_EXISTS"},
        {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION"},
        {CLASS_E_CLASSNOTAVAILABLE, "CLASS_E_CLASSNOTAVAILABLE"},
        {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG"},
        {MakeHResult(0x80040201u), "SELFREG_E_CLASS"},
    };
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
    // Success codes print as the bare name, failures as name and number, and a code missing from
    // the table as hexadecimal alone.
    for (const Name& name : kNames)
        if (name.hr == hr) return hr == S_OK || hr == S_FALSE ? name.text : std::string(name.text) + " (" + code + ")";
    return code;
}

}  // namespace dalkhost
