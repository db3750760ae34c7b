// The example host end to end: it loads the built library with dlopen and reports what
// the entry points answered.
#include "platform/com/guid_text.h"
#include "server/class_map.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <memory>
#include <sstream>
#include <string>

namespace {

// Runs the host with the library of this build; answers its standard output and exit code.
std::string RunHost(const std::string& arguments, int* exitCode) {
    // Standard error is folded into the captured text, so whatever the host complains about shows
    // up in the failure message of the checks.
    std::string command = std::string(DALK_HOST_PATH) + " --lib " + DALK_LIBRARY_PATH + " " + arguments + " 2>&1";
    // The smart pointer closes the pipe if appending throws. On the normal path release() hands
    // the stream to pclose, so it is closed once and its status can be kept. That status is the
    // raw wait status: zero for a clean exit 0, but 256 for an exit with 1, so compare it with
    // zero only.
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(command.c_str(), "r"), pclose);
    std::string output;
    std::array<char, 4096> buffer;
    while (size_t read = fread(buffer.data(), 1, buffer.size(), pipe.get())) output.append(buffer.data(), read);
    *exitCode = pclose(pipe.release());
    return output;
}

// Cuts each wide character down to one char, which is right only for ASCII such as these class
// names and GUID texts.
std::string Narrow(const std::wstring& text) { return std::string(text.begin(), text.end()); }

TEST(HostTest, ClassesListsEveryClassOfTheMap) {
    int exitCode = -1;
    std::string output = RunHost("classes", &exitCode);
    EXPECT_EQ(exitCode, 0) << output;
    int rows = 0;
    for (const dalk::ClassObjectMapEntry* row = dalk::ClassObjectMap(); row->pclsid; ++row) {
        std::string name = Narrow(row->className);
        // The name column is 28 wide plus one blank: "GridEngine" has 10 characters, so 19 blanks
        // follow before the GUID.
        std::string expected = name + std::string(28 - name.size() + 1, ' ') + Narrow(dalk::GuidToString(*row->pclsid));
        EXPECT_NE(output.find(expected), std::string::npos) << name << "\n" << output;
        ++rows;
    }
    EXPECT_EQ(rows, 18);
    std::istringstream lines(output);
    std::string line;
    int factoryRows = 0;
    // A second count taken from the output alone, so a surplus row that the map loop never looks
    // for would still change the total.
    while (std::getline(lines, line))
        if (line.find("} ") != std::string::npos && line.find(" S_OK ") != std::string::npos) ++factoryRows;
    EXPECT_EQ(factoryRows, 18);
}

TEST(HostTest, RegisterPrintsTheTreeAndUnregisterEmptiesIt) {
    int exitCode = -1;
    std::string registered = RunHost("register", &exitCode);
    EXPECT_EQ(exitCode, 0) << registered;
    EXPECT_NE(registered.find("dalkDllRegisterServer: S_OK"), std::string::npos);
    EXPECT_NE(registered.find("HKEY_CLASSES_ROOT\\dalkOstrelin.GridEngine\\CurVer\n  @ = \"dalkOstrelin.GridEngine.1\""),
              std::string::npos)
        << registered;
    std::string removed = RunHost("unregister", &exitCode);
    EXPECT_EQ(exitCode, 0) << removed;
    // The dump has to follow the result line directly, which pins the root and an empty CLSID key
    // as what is left.
    EXPECT_NE(removed.find("dalkDllUnregisterServer: S_OK\nHKEY_CLASSES_ROOT\nHKEY_CLASSES_ROOT\\CLSID\n"), std::string::npos)
        << removed;
    EXPECT_EQ(removed.find("dalkOstrelin.GridEngine"), std::string::npos);

    RunHost("no-such-command", &exitCode);
    EXPECT_NE(exitCode, 0);
}

}  // namespace
