// dalkhost mapalg and symcalc as a user runs them: an output is never one of the datasets the
// statement reads (whatever path names it), paths with blanks or '\' and long paths work,
// the staging never shows, --verify decides an existing output, the engine's progress is
// drawn, its warnings stay under -q, and an output without a single value is warned about.
#include "tests/examples/host_process.h"

#include <functional>
#include <optional>
#include <sched.h>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FileText;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;
using dalkhost::test::RunProgram;
namespace fs = std::filesystem;

// 1200 cells; every raster the fixture compares has this size.
constexpr LONG kWidth = 40, kHeight = 30;
// The complete bar as it must stand on stderr, in one unbroken piece.
constexpr const char* kBar = "0...10...20...30...40...50...60...70...80...90...100 - done.";

// Gives each test its own folder with one float raster, a.tif, and keeps its cells in memory.
// Tests compute what an output should hold from values and valid, so they never need to trust a
// second reading of the input.
class HostStatements : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder() + "/statements";
        fs::create_directories(folder + "/sub");
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            // Runs from -20 to 54.75; cell 1, for example, holds 37 * 0.25 - 20 = -10.75.
            values.push_back(double((i * 37) % 300) * 0.25 - 20.0);  // quarters: exact in float32
            // Cells 3, 10, 17 and so on are NoData, so each comparison also checks that NoData is
            // carried through.
            valid.push_back(i % 7 != 3);
        }
        dalk::test::MakeGeoTiff(Path("a.tif"), PT_FLOAT, kWidth, kHeight, values, valid,
                                dalk::test::RasterOptions().Origin(1000, 5000).Cell(10));
    }
    void TearDown() override {
        // The error_code overload reports a failure through ec rather than throwing out of
        // TearDown.
        std::error_code ec;
        fs::remove_all(folder, ec);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    // No staging folder is left where the run wrote.
    static bool Hidden(const std::string& in) { return dalkhost::test::HasHiddenEntry(in); }
    // f turns an input cell's value into the value expected in the output, for example v + 1 for a
    // statement that adds 1.
    template <class F>
    void ExpectCells(const std::string& path, F f) const {
        dalkhost::test::ExpectCells(path, values, valid, f);
    }

    std::string folder;
    std::vector<double> values;
    std::vector<uint8_t> valid;
};

// Names one dataset in two ways, as output and as input, through "./", "..", a symbolic link, an
// --in name, a workspace word and an item of a grid. Each run must be refused before anything is
// written.
TEST_F(HostStatements, AnOutputIsNeverADatasetTheStatementReads) {
    fs::create_symlink(Path("a.tif"), Path("link.tif"));
    fs::copy_file(Path("a.tif"), Path("zones"));  // a native grid
    // The bytes are taken before the first run, so the comparison at the end covers all the cases
    // together.
    const std::string a = FileText(Path("a.tif")), zones = FileText(Path("zones"));
    // Each case gives --overwrite, so the refusal cannot come from the output merely existing.
    const std::vector<std::vector<std::string>> cases = {
        {"mapalg", "--overwrite", Path("./a.tif") + " = " + Path("a.tif") + " + 1"},
        {"mapalg", "--overwrite", Path("a.tif") + " = " + Path("sub/../a.tif") + " + 1"},
        {"mapalg", "--overwrite", Path("link.tif") + " = " + Path("a.tif") + " + 1"},
        {"mapalg", "--overwrite", Path("zones") + " = " + Path("zones") + ".LANDCODE + 1"},
        {"mapalg", "--overwrite", "--in", "x=" + Path("a.tif"), Path("sub/../a.tif") + " = x + 1"},
        {"symcalc", "--overwrite", "--in", "x=" + Path("a.tif"), Path("link.tif"), "x + 1"},
        {"symcalc", "--overwrite", "--ws", folder, "zones = zones.LANDCODE + a.tif"},
        {"copy", "--overwrite", Path("a.tif"), Path("sub/../a.tif")},  // the same check in every subcommand
        {"copy", "--overwrite", Path("a.tif"), Path("link.tif")},
    };
    for (const auto& args : cases) {
        const HostRun run = RunHost(args);
        EXPECT_EQ(run.exitCode, 2) << Describe(run);
        EXPECT_NE(run.err.find("is also an input"), std::string::npos) << Describe(run);
    }
    EXPECT_EQ(FileText(Path("a.tif")), a);
    EXPECT_EQ(FileText(Path("zones")), zones);
    // The link must still be a link: replacing it with a regular file would leave a.tif unchanged
    // and pass the byte comparison.
    EXPECT_TRUE(fs::is_symlink(Path("link.tif")));
    EXPECT_FALSE(Hidden(folder));
}

// Each statement multiplies by its own factor, then the output is read back from the path the file
// system should know it by. The last part checks a relative output, a path over the limit and the
// wording of messages.
TEST_F(HostStatements, BlanksBackslashesAndLongPathsReachTheirFiles) {
    fs::create_directories(Path("my dir"));
    fs::copy_file(Path("a.tif"), Path("my dir/my a.tif"));
    std::string deep = folder;
    while (deep.size() < 170) deep += "/deeper_folder";
    // The loop adds 14 characters at a time, so a shorter start ends between 170 and 183. With the
    // slash and the 54 characters of longName, the target is 225 to 238 characters long.
    fs::create_directories(deep);
    const std::string longName = std::string(50, 'n') + ".tif";  // staged beside itself, this passed the limit
    // output is the path to open afterwards, which differs from the typed one where the statement
    // uses '\'. Factors 2 to 8 are each used once, so a result that landed in another case's file
    // shows.
    struct Case {
        std::vector<std::string> args;
        std::string output;
        double factor;
    };
    const std::vector<Case> cases = {
        {{"mapalg", Path("my dir/out 1.tif") + " = " + Path("a.tif") + " * 2"}, Path("my dir/out 1.tif"), 2},
        {{"mapalg", "--in", "d=" + Path("my dir/my a.tif"), Path("b.tif") + " = d * 3"}, Path("b.tif"), 3},
        {{"mapalg", "--in", "d=" + Path("my dir/my a.tif"), Path("my dir/g r") + " = d * 4"}, Path("my dir/g r"), 4},
        {{"mapalg", folder + "\\sub\\bs.tif = " + folder + "\\a.tif * 5"}, Path("sub/bs.tif"), 5},
        {{"mapalg", deep + "/" + longName + " = " + Path("a.tif") + " * 6"}, deep + "/" + longName, 6},
        {{"symcalc", "--in", "x=" + Path("my dir/my a.tif"), Path("my dir/s 1.tif"), "x * 7"}, Path("my dir/s 1.tif"), 7},
        {{"symcalc", "--in", "x=" + Path("a.tif"), deep + "/s" + longName, "x * 8"}, deep + "/s" + longName, 8},
    };
    for (const Case& c : cases) {
        const HostRun run = RunHost(c.args);
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        ExpectCells(c.output, [&](double v) { return v * c.factor; });
    }
    // A file whose name really contains backslashes would mean the separators had not been
    // converted.
    EXPECT_FALSE(fs::exists(folder + "\\sub\\bs.tif"));
    // Checks the three folders that short outputs were written to, since staging may lie beside an
    // output.
    for (const char* at : {"", "/my dir", "/sub"}) EXPECT_FALSE(Hidden(folder + at)) << at;

    // A relative output while the current folder's path holds a blank.
    const fs::path here = fs::current_path();
    // The current folder belongs to the whole process and the started program inherits it. It is
    // restored before the ASSERT below, which may leave the test early.
    fs::current_path(Path("my dir"));
    const HostRun relative = RunHost({"mapalg", "r.tif = ../a.tif - 1"});
    fs::current_path(here);
    ASSERT_EQ(relative.exitCode, 0) << Describe(relative);
    ExpectCells(Path("my dir/r.tif"), [](double v) { return v - 1; });

    // The limit is the target's own path; messages show the statement as typed.
    std::string tooLong = deep;
    while (tooLong.size() < 250) tooLong += "/t";
    // The loop ends at 250 or more characters and ".tif" adds four, so the target is at least 254
    // long. Its folders are not created, but the message must be about the length.
    HostRun run = RunHost({"mapalg", tooLong + ".tif = " + Path("a.tif") + " + 1"});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_NE(run.err.find("characters long"), std::string::npos) << Describe(run);
    // A statement that reads no dataset passes the command line checks and fails in the run, hence
    // 1 and not 2. Its message must repeat the output path as typed.
    run = RunHost({"mapalg", Path("w.tif") + " = 1"});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    EXPECT_NE(run.err.find(": " + Path("w.tif") + " = 1"), std::string::npos) << Describe(run);
    // A "/." would show a hidden folder in a path, and "dalkhost." an internal name, in a message
    // meant for the user.
    EXPECT_EQ(run.err.find("/."), std::string::npos) << Describe(run);
    EXPECT_EQ(run.err.find("dalkhost."), std::string::npos) << Describe(run);
}

// Runs three option sets against one existing output. The order matters: the two refusals come
// first and are compared with the bytes of the first run, and the replacing case comes last
// because it changes the file.
TEST_F(HostStatements, VerifyDecidesAnExistingOutput) {
    const std::string out = Path("v.tif");
    ASSERT_EQ(RunHost({"mapalg", out + " = " + Path("a.tif") + " + 1"}).exitCode, 0);
    const std::string first = FileText(out);
    struct Case {
        std::vector<std::string> options;
        int exitCode;
        const char* says;
        bool replaced;
    };
    // error wins even over --overwrite, off still needs --overwrite, and on replaces without it
    // but leaves a note.
    const std::vector<Case> cases = {
        {{"--verify", "error", "--overwrite"}, 2, "--verify error keeps it", false},
        {{"--verify", "off"}, 2, "give --overwrite", false},
        {{"--verify", "on"}, 0, "note: --verify on: '", true},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"mapalg"};
        args.insert(args.end(), c.options.begin(), c.options.end());
        // Adds 2 where the first run added 1, so a replaced output differs from a kept one.
        args.push_back(out + " = " + Path("a.tif") + " + 2");
        const HostRun run = RunHost(args);
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
        if (c.replaced) ExpectCells(out, [](double v) { return v + 2; });
        else EXPECT_EQ(FileText(out), first);
    }
}

// Every case here succeeds with exit code 0: warnings do not turn a run into a failure. What
// differs is what must and must not appear on stderr.
TEST_F(HostStatements, ProgressWarningsAndOutputsWithoutValues) {
    fs::create_directories(Path("ws"));
    fs::copy_file(Path("a.tif"), Path("ws/a.tif"));
    // The first line is a valid remap covering all values of a.tif; the second cannot be read as
    // numbers and gives the warning.
    std::ofstream(Path("ws/bad.rmp")) << "-100 200 : 1\nbad line\n";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> says;     // on stderr, in order of the list
        std::vector<std::string> saysNot;  // nowhere on stderr
    };
    const std::string a = Path("a.tif");
    // With -q the bar goes but warnings stay. In the overflow cases a valid cell becomes 1e30 *
    // 1e30 = 1e60, far above the float32 maximum of about 3.4e38, so no value is left. The extent
    // case ends at x = 100 while a.tif starts at x = 1000.
    const std::vector<Case> cases = {
        {{"mapalg", "--progress", Path("p.tif") + " = " + a + " + 1"}, {kBar}, {"warning"}},
        {{"symcalc", "--progress", "--in", "x=" + a, Path("q.tif"), "x + 1"}, {kBar}, {"warning"}},
        {{"mapalg", "-q", "--progress", Path("p2.tif") + " = " + a + " + 1"}, {}, {"0..."}},
        {{"mapalg", "-q", Path("r.tif") + " = RECLASS(" + a + ", " + Path("ws/bad.rmp") + ")"}, {"warning: ", "'bad' is not a number"}, {}},
        {{"symcalc", "-q", "--in", "x=" + a, Path("r2.tif"), "RECLASS(x, " + Path("ws/bad.rmp") + ")"},
         {"warning: ", "'bad' is not a number"}, {"note:"}},
        {{"mapalg", Path("e.tif") + " = (" + a + " * 0 + 1e30) * 1e30"}, {"warning: '" + Path("e.tif") + "' holds NoData in every cell", "overflowed"}, {}},
        {{"symcalc", "--in", "x=" + a, Path("e2.tif"), "(x * 0 + 1e30) * 1e30"}, {"warning: '" + Path("e2.tif") + "' holds NoData in every cell"}, {}},
        {{"mapalg", "--extent", "0", "0", "100", "100", Path("e3.tif") + " = " + a + " + 1"},
         {"holds NoData in every cell: the analysis extent meets no input"}, {}},
    };
    for (const Case& c : cases) {
        const HostRun run = RunHost(c.args);
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        // Each search starts where the last text was found, which enforces the order. After a
        // miss, at is npos and the remaining texts of the case fail too.
        size_t at = 0;
        for (const std::string& text : c.says) {
            at = run.err.find(text, at);
            EXPECT_NE(at, std::string::npos) << text << "\n" << Describe(run);
        }
        for (const std::string& text : c.saysNot) EXPECT_EQ(run.err.find(text), std::string::npos) << text << "\n" << Describe(run);
    }
}

// Runs symcalc with --ws, so bare words in a statement stand for files of that folder. The names
// are chosen to be awkward: one equals the word Value used in a selection clause, one has a letter
// outside ASCII.
TEST_F(HostStatements, WorkspaceWordsNameFilesOfTheFolderOnly) {
    fs::create_directories(Path("ws"));
    fs::copy_file(Path("a.tif"), Path("ws/a.tif"));
    // With this file present, Value inside the quoted clause must still mean the cell's own value.
    fs::copy_file(Path("a.tif"), Path("ws/Value"));
    // The two escaped bytes are one UTF-8 letter. The second escape ends at the h, which is not a
    // hex digit, so the literal needs no split.
    fs::copy_file(Path("a.tif"), Path("ws/h\xc3\xb6he.tif"));
    std::vector<double> zones(values.size());
    // Repeats 1, 2, 3 over the cells. The empty validity list below leaves no NoData, so the
    // reclass case expects a value in each cell.
    for (size_t i = 0; i < zones.size(); ++i) zones[i] = double(1 + i % 3);
    dalk::test::MakeGeoTiff(Path("ws/z.tif"), PT_LONG, kWidth, kHeight, zones, {},
                            dalk::test::RasterOptions().Origin(1000, 5000).Cell(10));
    // 3 maps to 40 and not 30, so the result cannot be mistaken for a plain multiplication by 10.
    std::ofstream(Path("ws/four.rmp")) << "1 : 10\n2 : 20\n3 : 40\n";
    struct Case {
        std::string statement;
        std::string output;
        // Takes a cell index rather than a value, because the cases draw on different arrays:
        // zones for the first, values and valid for the others.
        std::function<std::optional<double>(size_t)> expect;  // the cell's value, or none for NoData
    };
    const auto none = std::optional<double>();
    const std::vector<Case> cases = {
        {"r.tif = RECLASS(z.tif, four.rmp)", "ws/r.tif", [&](size_t i) { return std::optional<double>(zones[i] == 3 ? 40 : zones[i] * 10); }},
        {"s.tif = a.tif + h\xc3\xb6he.tif", "ws/s.tif", [&](size_t i) { return valid[i] ? std::optional<double>(values[i] * 2) : none; }},
        {"t.tif = Select(a.tif, 'Value > 3')", "ws/t.tif",
         [&](size_t i) { return valid[i] && values[i] > 3 ? std::optional<double>(values[i]) : none; }},
    };
    for (const Case& c : cases) {
        const HostRun run = RunHost({"symcalc", "--ws", Path("ws"), c.statement});
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        // Exit code 0 is not enough; a word reported as an error on stderr also fails the case.
        EXPECT_EQ(run.err.find("error"), std::string::npos) << Describe(run);
        const auto raster = ReadRaster(Path(c.output));
        ASSERT_TRUE(raster.opened) << c.output;
        // Must come before the loop, which indexes the raster with the positions of values.
        ASSERT_EQ(raster.values.size(), values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            const std::optional<double> expected = c.expect(i);
            ASSERT_EQ(raster.valid[i] != 0, expected.has_value()) << c.statement << " cell " << i;
            if (expected) {
                ASSERT_EQ(raster.values[i], *expected) << c.statement << " cell " << i;
            }
        }
    }
}

// First looks for the functions and options in the help text, then starts both commands bound to a
// single processor and asks for four threads. The run must say it is capped and still give correct
// cells.
TEST_F(HostStatements, HelpListsTheFunctionsAndThreadsFollowTheAffinity) {
    const HostRun help = RunHost({"mapalg", "--help"});
    ASSERT_EQ(help.exitCode, 0);
    for (const char* word : {"functions", "FocalMean", "Slope(", "Con(", "Reclass(", "--in NAME=PATH", "--threads", "--verify"})
        EXPECT_NE(help.out.find(word), std::string::npos) << word << "\n" << help.out;

    // One processor allowed: every pool and --threads follow it.
    cpu_set_t set;
    // Reads the processors this process may use and takes the lowest. Processor 0 may not be among
    // them, and taskset could not bind to one outside the set. The mask of a running process is
    // never empty, so the search ends.
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    // taskset is the program started here, so the host and its library are passed as arguments and
    // the run goes through RunProgram instead of RunHost.
    const std::vector<std::string> pinned = {"/usr/bin/taskset", "-c", std::to_string(first), DALK_HOST_PATH, "--lib", DALK_LIBRARY_PATH};
    for (const char* command : {"mapalg", "symcalc"}) {
        std::vector<std::string> args = pinned;
        args.insert(args.end(), {command, "--threads", "4"});
        if (std::string(command) == "mapalg") args.push_back(Path("t1.tif") + " = " + Path("a.tif") + " + 1");
        else args.insert(args.end(), {"--in", "x=" + Path("a.tif"), Path("t2.tif"), "x + 1"});
        const HostRun run = RunProgram(args);
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        EXPECT_NE(run.err.find("--threads 4 is capped at the 1 threads"), std::string::npos) << Describe(run);
    }
    // Both results are compared after the loop, so the cap may change the thread count but not the
    // cells.
    ExpectCells(Path("t1.tif"), [](double v) { return v + 1; });
    ExpectCells(Path("t2.tif"), [](double v) { return v + 1; });
}

}  // namespace
