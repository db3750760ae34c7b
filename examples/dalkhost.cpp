// dalkhost: the example host. Loads libdalkOstrelin.so with dlopen, as a COM host loads
// the DLL, and runs one subcommand:  dalkhost [--lib PATH] COMMAND [ARGS...]
#include "examples/command.h"
#include "examples/interrupt.h"
#include "examples/library.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

namespace dalkhost {
// The registry is built at the first call. Registrars of other source files run during static
// initialization in no fixed order, so a plain global could still be unconstructed when one of
// them inserts. The ordered map also makes the usage list alphabetical.
std::map<std::string, Command>& Commands() {
    static std::map<std::string, Command> commands;
    return commands;
}
}  // namespace dalkhost

namespace {

void PrintUsage(std::FILE* out) {
    std::fprintf(out, "usage: dalkhost [--lib PATH] COMMAND [ARGS...]\n\ncommands:\n");
    size_t width = 0;
    for (const auto& entry : dalkhost::Commands()) width = std::max(width, entry.first.size());
    for (const auto& [name, command] : dalkhost::Commands())
        std::fprintf(out, "  %-*s  %s\n", static_cast<int>(width), name.c_str(), command.summary.c_str());
    std::fprintf(out, "\n'dalkhost COMMAND --help' (or 'dalkhost help COMMAND') prints a command's usage and options.\n"
                      "The library is --lib PATH, else $DALK_LIBRARY, else libdalkOstrelin.so of the build.\n");
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread exists, so that every thread inherits the blocked signals.
    dalkhost::cli::InstallInterruptHandling();
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string libOption;
    // Only options ahead of the command are taken here; the first word that does not begin with
    // "--lib" ends the loop. When the option is repeated, the last one wins.
    while (!args.empty() && args.front().rfind("--lib", 0) == 0) {
        if (args.front() == "--lib" && args.size() >= 2) {
            libOption = args[1];
            args.erase(args.begin(), args.begin() + 2);
        } else if (args.front().rfind("--lib=", 0) == 0) {
            // The six characters of "--lib=" are cut off. An empty rest counts in Load as no
            // option at all.
            libOption = args.front().substr(6);
            args.erase(args.begin());
        } else {
            std::fprintf(stderr, "dalkhost: --lib needs a path\n");
            return 2;
        }
    }
    // "help info" is rewritten to "info --help", so the command prints its own help.
    if (args.size() >= 2 && args.front() == "help" && dalkhost::Commands().count(args[1])) {
        args = {args[1], "--help"};
    }
    if (args.empty() || args.front() == "help" || args.front() == "--help" || args.front() == "-h") {
        // Usage that was asked for goes to stdout with 0; a bare call is a mistake, with stderr
        // and 2.
        PrintUsage(args.empty() ? stderr : stdout);
        return args.empty() ? 2 : 0;
    }
    auto command = dalkhost::Commands().find(args.front());
    if (command == dalkhost::Commands().end()) {
        std::fprintf(stderr, "dalkhost: unknown command '%s'\n\n", args.front().c_str());
        PrintUsage(stderr);
        return 2;
    }
    // Loading waits until the command is known, so help and typing errors need no library.
    dalkhost::Library library;
    std::string error;
    if (!library.Load(libOption, &error)) {
        std::fprintf(stderr, "dalkhost: %s\n", error.c_str());
        return 1;
    }
    args.erase(args.begin());
    try {
        return command->second.run(library, args);
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "dalkhost: %s\n", failure.what());
        return 1;
    }
}
