// dalkhost's options: --help for every subcommand, the help list, numbers checked up front
// (exit 2 and a message), --opt=value, "--" ending options, --config, the thread cap.
#include "tests/examples/host_process.h"

#include <cmath>
#include <sstream>
#include <thread>
#include <sched.h>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;

// Reads the subcommand names out of the printed help instead of keeping them here, so a new
// subcommand is tested as soon as it is listed. Entries are the lines indented by two spaces
// between "commands:" and the first blank line after a name; "  calc   ..." gives "calc". An entry
// without a summary also works: find returns npos, and substr stops at the line's end.
std::vector<std::string> SubcommandNames() {
    const HostRun run = RunHost({"help"});
    // EXPECT, since gtest's ASSERT macros return without a value and so do not compile in a
    // function that returns one.
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    std::istringstream lines(run.out);
    std::string line;
    std::vector<std::string> names;
    bool listing = false;
    while (std::getline(lines, line)) {
        if (line == "commands:") listing = true;
        else if (line.empty()) listing = listing && names.empty();
        else if (listing && line.rfind("  ", 0) == 0) names.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    return names;
}

TEST(HostHelp, EverySubcommandPrintsItsUsageOptionsAndAnExample) {
    const std::vector<std::string> names = SubcommandNames();
    // The loop below only visits names that were parsed, so an empty or misread listing would pass
    // it unnoticed. This fixed list prevents that; subcommands beyond it are accepted.
    for (const char* expected : {"calc",     "classes", "composite", "convert", "copy",     "filter",     "flowpath",
                                 "geocentric", "gpu",   "info",      "localfn", "mapalg",   "neighborhood", "radius",
                                 "rasterize", "register", "remap",   "service", "sparse",   "stats",      "statshisto",
                                 "symcalc",  "table",      "unregister", "zonal"})
        EXPECT_NE(std::find(names.begin(), names.end(), expected), names.end()) << expected;
    for (const std::string& name : names) {
        const HostRun run = RunHost({name, "--help"});
        EXPECT_EQ(run.exitCode, 0) << name << "\n" << Describe(run);
        // rfind with position 0 can only match at the start, so this is a prefix test: the usage
        // line has to come first.
        EXPECT_EQ(run.out.rfind("usage: dalkhost " + name, 0), 0u) << run.out;
        EXPECT_NE(run.out.find("\noptions:\n"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("\nexample:\n  dalkhost " + name), std::string::npos) << run.out;
        // The three spellings of the request must give the same stdout, byte for byte.
        EXPECT_EQ(RunHost({"help", name}).out, run.out) << name;
        EXPECT_EQ(RunHost({name, "-h"}).out, run.out) << name;
    }
    // The keywords a user needs are in the help of the subcommand that takes them.
    const std::vector<std::pair<std::string, std::vector<std::string>>> keywords = {
        {"zonal", {"majority_percent", "pN", "MAJORITY_COUNT", "MINIMUM (min)", "NoData", "median", "lower middle value"}},
        {"copy", {"u8", "i16", "f64", "-co NAME=VALUE", "-of FORMAT", "--overwrite"}},
        {"stats", {"population", "--bins N", "from 1 to 65536", "-q, --quiet", "--progress"}},
        {"calc", {"+ - * /", "--threads N"}},
        {"filter", {"VALUE IS NULL", "--save S", "-co NAME=VALUE", "--threads N", "--overwrite"}},
        {"remap", {"_NODATA", "lowest-output", "FROM, TO, OUT, MAPPING", "--overwrite"}},
        {"neighborhood", {"annulus INNER OUTER", "--cell C", "cells, map"}},
        {"radius", {"SAMPLE, N, D"}},
        {"mapalg", {"XMIN YMIN XMAX YMAX|MaxOf|MinOf", "in_memory\\NAME", "-co NAME=VALUE", "--overwrite"}},
    };
    // Plain, case-sensitive substring searches: rewording a help text means changing its entry
    // above too.
    for (const auto& [name, words] : keywords) {
        const std::string help = RunHost({name, "--help"}).out;
        for (const std::string& word : words) EXPECT_NE(help.find(word), std::string::npos) << name << ": " << word;
    }
}

TEST(HostHelp, TheListLinesUp) {
    const HostRun run = RunHost({"help"});
    std::istringstream lines(run.out);
    std::string line;
    // Holds the distinct columns where summaries start. One element means the list lines up; an
    // empty list gives zero and fails as well.
    std::set<size_t> summaryColumns;
    bool listing = false;
    while (std::getline(lines, line)) {
        if (line == "commands:") { listing = true; continue; }
        // A blank line before the first entry is skipped, and the first one after an entry ends
        // the list for good, so text further down adds no columns.
        if (!listing || line.empty()) { listing = listing && summaryColumns.empty(); continue; }
        // The name starts at column 2, so the first space from there ends it and the next
        // non-space starts the summary. An entry with no summary yields npos, a second column, and
        // fails the test.
        const size_t nameEnd = line.find(' ', 2);
        summaryColumns.insert(line.find_first_not_of(' ', nameEnd));
    }
    EXPECT_EQ(summaryColumns.size(), 1u) << run.out;
    EXPECT_EQ(RunHost({"no-such-command"}).exitCode, 2);
}

class HostOptions : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        // Values cycle through the 50 whole numbers from -10 to 39, and each fifth cell, starting
        // with cell 0, is NoData. Cell 8 holds 56 % 50 - 10 = -4.
        for (size_t i = 0; i < 40 * 30; ++i) {
            values.push_back(double((i * 7) % 50) - 10.0);
            valid.push_back(i % 5 != 0);
        }
        dalk::test::MakeGeoTiff(Path("v.tif"), PT_FLOAT, 40, 30, values, valid);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    // The expected count in the tool's reports: 1200 cells less 240 NoData cells is 960. It relies
    // on valid holding just 0 and 1.
    int64_t ValidCount() const { return std::count(valid.begin(), valid.end(), 1); }

    std::string folder;
    std::vector<double> values;
    std::vector<uint8_t> valid;
};

TEST_F(HostOptions, BadValuesAreRefusedUpFront) {
    const std::string v = Path("v.tif");
    struct Case {
        std::vector<std::string> args;
        // A part of the expected message, so a case may quote only its beginning.
        const char* says;
    };
    // z.shp and t.dbf are never created: their cases pass only if the option is refused before the
    // file is found missing. Values such as "-5" after --circular must be read as that option's
    // value, not as an unknown option. Each args list has to start with the subcommand, as the
    // checks below build the message prefix from args[0].
    const std::vector<Case> cases = {
        {{"stats", v, "--bins", "2147483647"}, "--bins takes a whole number from 1 to 65536, not '2147483647'"},
        {{"stats", v, "--bins", "0"}, "--bins takes a whole number from 1 to 65536"},
        {{"stats", v, "--bins=2.5"}, "--bins takes a whole number"},
        {{"stats", v, "--threads", "0"}, "--threads takes a whole number of at least 1"},
        {{"copy", v, Path("o.tif"), "--threads", "abc"}, "--threads takes a whole number"},
        {{"sparse", v, "--block", "70000"}, "--block takes a whole number from 1 to 46340"},
        {{"zonal", v, v, "--circular", "-5"}, "--circular takes a number greater than 0, not '-5'"},
        {{"zonal", v, v, "--circular", "nan"}, "--circular takes a number greater than 0"},
        {{"rasterize", Path("z.shp"), "--cell", "0"}, "--cell takes a number greater than 0, not '0'"},
        {{"table", Path("t.dbf"), "--rows", "-1"}, "--rows takes a whole number"},
        {{"stats", v, "--bins"}, "--bins needs N"},
        {{"info", v, "--json=yes"}, "--json takes no value"},
        {{"info", v, "--bogus"}, "unknown option '--bogus'"},
        {{"info"}, "missing arguments"},
        {{"stats", v, "--bins", "8", "--bins", "9"}, "--bins is given twice"},
        {{"neighborhood", "circle", "3", "--cell", "0"}, "--cell takes a number greater than 0, not '0'"},
        {{"neighborhood", "circle", "--cell", "30"}, "circle takes R, not 0 numbers"},
        {{"neighborhood", "circle", "3", "--cell", "30", "--units", "feet"}, "--units takes cells or map"},
        {{"radius", "variable", "2.5"}, "2.5 is not a whole number"},
        {{"radius", "variable", "-5"}, "the point count N is at least 1, not -5"},
        {{"radius", "variable", "12", "-300"}, "the distance D is not negative, not -300"},
        {{"radius", "fixed", "1", "-5"}, "the point count N is not negative, not -5"},
        {{"radius", "fixed", "-1"}, "the distance D is not negative, not -1"},
        {{"neighborhood", "annulus", "3", "1", "--cell", "30"}, "annulus takes INNER no larger than OUTER, not 3 and 1"},
        {{"neighborhood", "circle", "-2", "--cell", "30"}, "circle takes no negative R, not -2"},
        {{"remap", v, "--table", Path("t.dbf")}, "give a remap file or --table"},
    };
    for (const Case& c : cases) {
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, 2) << Describe(run);
        EXPECT_EQ(run.err.rfind("dalkhost " + c.args[0] + ": error: ", 0), 0u) << Describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
        EXPECT_NE(run.err.find("Try 'dalkhost " + c.args[0] + " --help'."), std::string::npos) << Describe(run);
        // Everything about a refusal goes to stderr, so a script reading stdout gets no partial
        // result.
        EXPECT_TRUE(run.out.empty()) << Describe(run);
    }
}

// Too many threads is no error, unlike the 0 threads refused above: the run succeeds and says on
// stderr what it used, which keeps the JSON on stdout intact.
TEST_F(HostOptions, ThreadsAreCappedAtTheHardware) {
    const HostRun run = RunHost({"stats", Path("v.tif"), "--threads", "100000", "--json"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // The processors the process may run on, as taskset or a container's cpuset leave them.
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Counts the processors in this process's own affinity mask, which a child process inherits.
    // Under a taskset of two processors the message must say 2, however many the machine has.
    const int hardware = CPU_COUNT(&set);
    EXPECT_NE(run.err.find("--threads 100000 is capped at the " + std::to_string(hardware) + " threads"), std::string::npos)
        << Describe(run);
    EXPECT_NE(run.out.find("\"count\":" + std::to_string(ValidCount())), std::string::npos) << run.out;
}

TEST_F(HostOptions, InlineValuesDoubleDashAndConfig) {
    // Here the option also stands before the operand; the other stats runs put it after.
    HostRun run = RunHost({"stats", "--bins=16", Path("v.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("histogram: 16 bins"), std::string::npos) << run.out;

    // A file whose name looks like an option, after "--".
    std::filesystem::copy_file(Path("v.tif"), Path("-v.tif"));
    const std::filesystem::path here = std::filesystem::current_path();
    // The name must be given bare to look like an option, since a full path starts with "/". That
    // takes a change of the working folder, which the child process inherits.
    std::filesystem::current_path(folder);
    run = RunHost({"info", "--", "-v.tif"});
    // The same name without "--" is the counter-check: it must be taken for an option and refused
    // with exit code 2.
    const HostRun without = RunHost({"info", "-v.tif"});
    // Goes back before the first ASSERT, which would return from the test on failure and leave
    // later tests in the wrong folder.
    std::filesystem::current_path(here);
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("valid cells " + std::to_string(ValidCount())), std::string::npos) << run.out;
    EXPECT_EQ(without.exitCode, 2) << Describe(without);

    // --config sets a GDAL configuration option: GDAL's debug output appears on stderr.
    run = RunHost({"info", Path("v.tif"), "--config", "CPL_DEBUG", "ON"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.err.find("GDALOpen("), std::string::npos) << Describe(run);
    // The same run without --config must be silent, which shows that the debug line came from the
    // option and not from the environment.
    run = RunHost({"info", Path("v.tif")});
    EXPECT_EQ(run.err.find("GDALOpen("), std::string::npos) << Describe(run);
}

}  // namespace
