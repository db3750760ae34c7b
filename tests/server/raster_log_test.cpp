/*
 * Checks how the raster log picks its file and formats its lines, using a scratch directory for
 * each test. The configuration is taken at the first write: first the RASTER_LOG_FILE variable,
 * then the switch file, otherwise logging stays off. That choice is kept in static state, so a
 * test has to prepare variable and file before its first write, or call ResetForTests to have them
 * read again.
 */
#include "server/raster_log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so the caller's comparison fails instead of
// the read.
std::string ReadFile(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class RasterLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test programs that run side by side out of each other's directory.
        m_dir = fs::temp_directory_path() / ("raster_log_test_" + std::to_string(::getpid()));
        fs::remove_all(m_dir);
        fs::create_directories(m_dir);
        // A variable inherited from the shell would win over the switch file, so it is removed
        // before the reset.
        unsetenv("RASTER_LOG_FILE");
        RasterLog::ResetForTests((m_dir / "raster_log.log").string(), (m_dir / "enable_log.txt").string());
    }
    void TearDown() override {
        unsetenv("RASTER_LOG_FILE");
        fs::remove_all(m_dir);
    }
    std::string Pid() const { return std::to_string(::getpid()); }
    fs::path m_dir;
};

TEST_F(RasterLogTest, LogFileNamesCarryTheProcessId) {
    struct Case { const char* configured; const char* expected; };
    // The id goes before the last dot of the file name, and a dot in a directory name does not
    // count: "/tmp/a.b/c" becomes "/tmp/a.b/c_77". The name ".." has no extension, so the id goes
    // to its end.
    const Case cases[] = {
        {"/var/logs/run.txt", "/var/logs/run_77.txt"},
        {"/tmp/mylog", "/tmp/mylog_77"},
        {"/tmp/mylog.", "/tmp/mylog_77."},
        {"run.log", "run_77.log"},
        {"/tmp/a.b/c", "/tmp/a.b/c_77"},
        {"/tmp/..", "/tmp/.._77"},
    };
    for (const Case& c : cases) EXPECT_EQ(RasterLog::BuildLogPath(c.configured, 77), c.expected) << c.configured;
}

TEST_F(RasterLogTest, LineFormatAndModuleNames) {
    EXPECT_EQ(RasterLog::FormatLine("2024-05-01 13:45:07", "Quillbox", "factor 4.0", ""),
              "[2024-05-01 13:45:07][Quillbox]: factor 4.0\n");
    // Module and tag are joined by "!" only if both are present; with neither, the second bracket
    // disappears.
    EXPECT_EQ(RasterLog::FormatLine("T", "Quillbox", "m", "zonal"), "[T][Quillbox!zonal]: m\n");
    EXPECT_EQ(RasterLog::FormatLine("T", "", "m", "zonal"), "[T][zonal]: m\n");
    EXPECT_EQ(RasterLog::FormatLine("T", "", "m", ""), "[T]: m\n");
    EXPECT_EQ(RasterLog::ModuleName(6), "Quillbox");
    EXPECT_EQ(RasterLog::ModuleName(7), "Default");
    // Numbers past either end of the name table give an empty name instead of an out-of-range
    // read.
    EXPECT_EQ(RasterLog::ModuleName(8), "");
    EXPECT_EQ(RasterLog::ModuleName(-1), "");
}

TEST_F(RasterLogTest, EnvironmentVariableSwitchesLoggingOn) {
    const fs::path configured = m_dir / "run.txt";
    setenv("RASTER_LOG_FILE", configured.c_str(), 1);
    RasterLog::Write("first");
    RasterLog::Write("second", "tag");
    const fs::path written = m_dir / ("run_" + Pid() + ".txt");
    EXPECT_EQ(RasterLog::LogPath(), written.string());
    std::string text = ReadFile(written);
    std::istringstream lines(text);
    std::string line;
    std::vector<std::string> bodies;
    while (std::getline(lines, line)) {
        // The stamp fills positions 0 to 20, so the body starts at 21. The assertion guards the
        // indexing below against short lines.
        ASSERT_EQ(line.size() > 22, true) << line;
        EXPECT_EQ(line[0], '[');
        EXPECT_EQ(line[20], ']');  // "[YYYY-MM-DD HH:MM:SS]"
        bodies.push_back(line.substr(21));
    }
    EXPECT_EQ(bodies, (std::vector<std::string>{"[Quillbox]: first", "[Quillbox!tag]: second"}));
}

TEST_F(RasterLogTest, OverlongVariableIsIgnoredAndTheSwitchFileDecides) {
    // At this length the variable counts as not set, and with no switch file present nothing is
    // written.
    setenv("RASTER_LOG_FILE", std::string(4096, 'x').c_str(), 1);
    RasterLog::Write("dropped");
    EXPECT_EQ(RasterLog::LogPath(), "");
    EXPECT_TRUE(fs::is_empty(m_dir));
}

TEST_F(RasterLogTest, ConfigurationIsReadOnce) {
    RasterLog::Write("dropped");  // no variable, no switch file: off
    std::ofstream(m_dir / "enable_log.txt").close();
    // The first write already settled on "off", so a switch file that appears later changes
    // nothing.
    RasterLog::Write("still dropped");
    EXPECT_EQ(RasterLog::LogPath(), "");
    EXPECT_FALSE(fs::exists(m_dir / ("raster_log_" + Pid() + ".log")));
}

TEST_F(RasterLogTest, SwitchFileChoosesTheDefaultOrItsContent) {
    std::ofstream(m_dir / "enable_log.txt").close();  // empty: the default path
    RasterLog::Write("to the default");
    EXPECT_NE(ReadFile(m_dir / ("raster_log_" + Pid() + ".log")).find("[Quillbox]: to the default\n"), std::string::npos);

    // Content is the path, byte for byte: a trailing line break stays part of it.
    RasterLog::ResetForTests((m_dir / "raster_log.log").string(), (m_dir / "enable_log.txt").string());
    std::ofstream(m_dir / "enable_log.txt", std::ios::binary) << (m_dir / "chosen.log").string() << "\n";
    RasterLog::Write("to the chosen file");
    // The extension is ".log" plus the line break, so the id lands in front of it and the break
    // stays at the end of the name.
    EXPECT_EQ(RasterLog::LogPath(), (m_dir / ("chosen_" + Pid() + ".log\n")).string());
    EXPECT_TRUE(fs::exists(m_dir / ("chosen_" + Pid() + ".log\n")));
}

TEST_F(RasterLogTest, LinkedSwitchFileDoesNotCount) {
    std::ofstream(m_dir / "real.txt").close();
    // The link leads to a regular file, so a check that follows links would accept it.
    fs::create_symlink(m_dir / "real.txt", m_dir / "enable_log.txt");
    RasterLog::Write("dropped");
    EXPECT_EQ(RasterLog::LogPath(), "");
}

TEST(FormatFixed1Test, OneDecimalRoundedToNearest) {
    struct Case { double value; const char* text; };
    // 0.25 is exact in binary and lies midway, so it goes to the even digit, 0.2. 12.96 carries
    // into the whole part, and 1e6 is written without an exponent.
    const Case cases[] = {{2, "2.0"}, {12.96, "13.0"}, {0.25, "0.2"}, {-3.14, "-3.1"}, {1e6, "1000000.0"}};
    for (const Case& c : cases) EXPECT_EQ(FormatFixed1(c.value), c.text) << c.value;
}

}  // namespace
