// dalkhost register / unregister: runs the library's self-registration against the
// in-memory registry of this process and prints the HKEY_CLASSES_ROOT tree. The registry
// lives only as long as the process, so unregister registers first to have something to
// remove.
#include "examples/command.h"
#include "examples/library.h"
#include "platform/win/registry.h"

#include <cstdio>

namespace {

void PrintTree() {
    std::string tree = dalk::win::RegistryDump(HKEY_CLASSES_ROOT);
    std::fwrite(tree.data(), 1, tree.size(), stdout);
}

int RunRegister(dalkhost::Library& lib, const std::vector<std::string>&) {
    HRESULT standard = lib.DllRegisterServer();
    HRESULT hr = lib.dalkDllRegisterServer();
    std::printf("DllRegisterServer: %s\n", dalkhost::ResultText(standard).c_str());
    std::printf("dalkDllRegisterServer: %s\n", dalkhost::ResultText(hr).c_str());
    PrintTree();
    return SUCCEEDED(hr) && SUCCEEDED(standard) ? 0 : 1;
}

int RunUnregister(dalkhost::Library& lib, const std::vector<std::string>&) {
    HRESULT registered = lib.dalkDllRegisterServer();
    std::printf("dalkDllRegisterServer: %s\n", dalkhost::ResultText(registered).c_str());
    HRESULT standard = lib.DllUnregisterServer();
    HRESULT hr = lib.dalkDllUnregisterServer();
    std::printf("DllUnregisterServer: %s\n", dalkhost::ResultText(standard).c_str());
    std::printf("dalkDllUnregisterServer: %s\n", dalkhost::ResultText(hr).c_str());
    PrintTree();
    return SUCCEEDED(hr) && SUCCEEDED(registered) && SUCCEEDED(standard) ? 0 : 1;
}

}  // namespace

DALKHOST_COMMAND("register", "register", "registers every class and prints the HKEY_CLASSES_ROOT tree", RunRegister);
DALKHOST_COMMAND("unregister", "unregister",
                 "registers, then unregisters every class and prints what is left of the tree", RunUnregister);
