// Subcommands of the example host. Each subcommand lives in its own examples/cmd_*.cpp
// and registers itself with DALKHOST_COMMAND, so adding one touches no other file.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace dalkhost {

struct Library;  // the loaded libdalkOstrelin.so and its entry points (library.h)

using CommandFn = std::function<int(Library& lib, const std::vector<std::string>& args)>;

struct Command {
    std::string usage;    // one line: "info FILE [--json]"
    std::string summary;  // one line: what it does
    CommandFn run;
};

std::map<std::string, Command>& Commands();

struct CommandRegistrar {
    CommandRegistrar(const std::string& name, Command command) { Commands().emplace(name, std::move(command)); }
};

}  // namespace dalkhost

#define DALKHOST_CONCAT2(a, b) a##b
#define DALKHOST_CONCAT(a, b) DALKHOST_CONCAT2(a, b)
#define DALKHOST_COMMAND(name, usage, summary, fn) \
    static ::dalkhost::CommandRegistrar DALKHOST_CONCAT(s_command_, __LINE__)(name, {usage, summary, fn})
