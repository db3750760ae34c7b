// dalkhost register / unregister: runs the library's self-registration against the
// in-memory registry of this process and prints the HKEY_CLASSES_ROOT tree. The registry
// lives only as long as the process, so unregister registers first to have something to
// remove.
#include "examples/cli.h"
#include "examples/library.h"
#include "platform/win/registry.h"

#include <cstdio>

namespace {

void PrintTree() {
    std::string tree = dalk::win::RegistryDump(HKEY_CLASSES_ROOT);
    // Written by length and not as a printf format, so a "%" in a registry value comes out as it
    // is and a zero byte does not cut the text short.
    std::fwrite(tree.data(), 1, tree.size(), stdout);
}

dalkhost::cli::Subcommand RegisterCommand() {
    dalkhost::cli::Subcommand command;
    command.name = "register";
    command.synopsis = "register";
    command.summary = "registers every class and prints the HKEY_CLASSES_ROOT tree";
    command.description = "Runs DllRegisterServer (which does nothing) and dalkDllRegisterServer against the in-memory\n"
                       "registry of this process and prints the HKEY_CLASSES_ROOT tree.";
    command.example = "dalkhost register";
    return command;
}

dalkhost::cli::Subcommand UnregisterCommand() {
    dalkhost::cli::Subcommand command;
    command.name = "unregister";
    command.synopsis = "unregister";
    command.summary = "registers, then unregisters every class and prints what is left of the tree";
    command.description = "The registry lives only as long as the process, so this registers first, then runs\n"
                       "DllUnregisterServer (which does nothing) and dalkDllUnregisterServer and prints the tree.";
    command.example = "dalkhost unregister";
    return command;
}

// The second call runs even when the first fails, and the tree is printed either way, so the
// output shows how far the registration got.
int RunRegister(dalkhost::cli::Context& ctx) {
    dalkhost::Library& lib = ctx.lib;
    HRESULT standard = lib.DllRegisterServer();
    HRESULT hr = lib.dalkDllRegisterServer();
    std::printf("DllRegisterServer: %s\n", dalkhost::ResultText(standard).c_str());
    std::printf("dalkDllRegisterServer: %s\n", dalkhost::ResultText(hr).c_str());
    PrintTree();
    // SUCCEEDED also takes S_FALSE, so only real failure codes give 1.
    return SUCCEEDED(hr) && SUCCEEDED(standard) ? 0 : 1;
}

// The three library calls run in this order whatever they return, and their results are judged
// together at the end. Unregistering before registering would leave the new keys in the printed
// tree.
int RunUnregister(dalkhost::cli::Context& ctx) {
    dalkhost::Library& lib = ctx.lib;
    HRESULT registered = lib.dalkDllRegisterServer();
    std::printf("dalkDllRegisterServer: %s\n", dalkhost::ResultText(registered).c_str());
    HRESULT standard = lib.DllUnregisterServer();
    HRESULT hr = lib.dalkDllUnregisterServer();
    std::printf("DllUnregisterServer: %s\n", dalkhost::ResultText(standard).c_str());
    std::printf("dalkDllUnregisterServer: %s\n", dalkhost::ResultText(hr).c_str());
    PrintTree();
    // The registration counts as well: had it failed, an empty tree would not show that
    // unregistering works.
    return SUCCEEDED(hr) && SUCCEEDED(registered) && SUCCEEDED(standard) ? 0 : 1;
}

}  // namespace

DALKHOST_CLI_COMMAND(RegisterCommand, RunRegister);
DALKHOST_CLI_COMMAND(UnregisterCommand, RunUnregister);
