// dalkhost vat: a VAT built through the engine agrees with a count over the grid's cells,
// a merge carries another VAT's items by VALUE, and a grid without a VAT or a bad name
// fails with the command layer's exit codes and leaves no table.
#include "tests/examples/host_process.h"
#include "tests/support/table_literal.h"

#include <map>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;

// 117 cells, few enough to count by hand when a test fails.
constexpr LONG kWidth = 13, kHeight = 9;

// The printed CSV as rows of words, header first.
std::vector<std::vector<std::string>> Csv(const std::string& text) {
    // Splits at every comma and knows no quoting, which is enough for the numbers and item names
    // printed here.
    std::vector<std::vector<std::string>> rows;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> words;
        std::istringstream fields(line);
        for (std::string word; std::getline(fields, word, ',');) words.push_back(word);
        // getline yields no word after a final comma, so "12,21," would give two words. The empty
        // third one is added here, as a null in the last item is printed that way.
        if (!line.empty() && line.back() == ',') words.emplace_back();
        rows.push_back(words);
    }
    return rows;
}

// Starts each test with a GeoTIFF, z.tif, and two native grids with the same cells, zones and
// other. Neither grid has a VAT yet; tests that need one make it themselves.
class HostVat : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            // Gives only the values 10 to 14; cell 3, for example, is 21 % 5 + 10 = 11.
            values.push_back(double((i * 7) % 5 + 10));
            // Cells 3, 14, 25 and so on are NoData and must not be counted.
            valid.push_back(i % 11 != 3);
        }
        dalk::test::MakeGeoTiff(Path("z.tif"), PT_LONG, kWidth, kHeight, values, valid,
                                dalk::test::RasterOptions().Origin(100, 200).Cell(2));
        // Native grids of the engine, made by the engine.
        for (const char* name : {"zones", "other"}) {
            // Adding 0 copies the cells, and an output name without an extension makes a native
            // grid. A fatal failure in SetUp keeps the test body from running.
            const HostRun run = RunHost({"mapalg", Path(name) + " = " + Path("z.tif") + " + 0"});
            ASSERT_EQ(run.exitCode, 0) << Describe(run);
        }
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    std::vector<double> values;
    std::vector<uint8_t> valid;
};

TEST_F(HostVat, BuildPrintsACountOfTheCells) {
    const HostRun run = RunHost({"vat", Path("zones"), "--build", "--print"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    std::map<std::string, int64_t> expected;
    // Counts only valid cells, so a VAT that counted NoData cells would differ.
    for (size_t i = 0; i < values.size(); ++i)
        if (valid[i]) ++expected[std::to_string(int64_t(values[i]))];
    const auto rows = Csv(run.out);
    ASSERT_FALSE(rows.empty());
    EXPECT_EQ(rows[0], (std::vector<std::string>{"VALUE", "COUNT"}));
    std::map<std::string, int64_t> printed;
    for (size_t row = 1; row < rows.size(); ++row) {
        ASSERT_EQ(rows[row].size(), 2u);
        printed[rows[row][0]] = std::stoll(rows[row][1]);
    }
    // Comparing whole maps catches missing and extra values as well as wrong counts, without
    // depending on row order.
    EXPECT_EQ(printed, expected);
}

TEST_F(HostVat, MergeCarriesTheItemsByValue) {
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
    // Written by hand rather than built, so it can hold a null, a negative number and a value, 99,
    // that no cell has. It has no rows for 11 and 13.
    ASSERT_TRUE(dalk::test::MakeTable("VALUE:int,COUNT:int,CLASS:int\n10,0,7\n12,0,null\n14,0,-3\n99,0,5", ws.Get(),
                                      "other.vat.dbf"));
    // zones needs a VAT of its own first; FailuresAndRefusals shows that a merge fails while the
    // grids have none.
    ASSERT_EQ(RunHost({"vat", Path("zones"), "--build"}).exitCode, 0);
    const HostRun run = RunHost({"vat", Path("zones"), "--merge", Path("other"), "--print"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // Both a null in the source (12) and a row missing from it (11 and 13) must print as an empty
    // word.
    const std::map<std::string, std::string> source = {{"10", "7"}, {"12", ""}, {"14", "-3"}};
    const auto rows = Csv(run.out);
    ASSERT_EQ(rows.size(), 6u) << run.out;   // the header and values 10 to 14; 99 is not in the grid
    EXPECT_EQ(rows[0], (std::vector<std::string>{"VALUE", "COUNT", "CLASS"}));
    for (size_t row = 1; row < rows.size(); ++row) {
        ASSERT_EQ(rows[row].size(), 3u) << run.out;
        const auto found = source.find(rows[row][0]);
        EXPECT_EQ(rows[row][2], found == source.end() ? "" : found->second) << rows[row][0];
    }
}

TEST_F(HostVat, FailuresAndRefusals) {
    struct Case { std::vector<std::string> args; int exitCode; const char* says; };
    // 1 stands for a missing VAT met during the run. 2 stands for arguments refused beforehand: a
    // GeoTIFF, a path that does not exist, or a grid merged with itself.
    const std::vector<Case> cases = {
        {{"vat", Path("zones")}, 1, "has no VAT"},
        {{"vat", Path("zones"), "--merge", Path("other")}, 1, "No vat: "},
        {{"vat", Path("z.tif"), "--build"}, 2, "not a native grid"},
        {{"vat", Path("none"), "--build"}, 2, "does not exist"},
        {{"vat", Path("zones"), "--merge", Path("zones")}, 2, "GRID itself"},
    };
    const auto before = FolderEntries(folder);
    for (const Case& c : cases) {
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
        // Checked after each case against the listing taken before the first, so a leftover is
        // reported with the command that made it.
        EXPECT_EQ(FolderEntries(folder), before);
    }
}

}  // namespace
