// The engine's remap file reader and its range lookup.
#include "platform/legacy/velkor/functions/remap_file.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <random>

namespace {

using dalk::eval::functions::ParseRemapText;
using dalk::eval::functions::RangeTable;
using dalk::eval::functions::ReadRemapFile;
using dalk::eval::functions::RemapEntry;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int32_t kNoData = std::numeric_limits<int32_t>::min();   // marks toNoData in the table below

// One input text with all that parsing must yield. The entries are compared in order, and the
// warnings only by prefix, since the wording of the reason is left free.
struct RemapCase {
    const char* name;
    const char* text;
    std::vector<std::tuple<double, double, int32_t>> entries;   // low, high, output or kNoData
    std::vector<std::string> warnings;                          // "remap.txt:LINE: ..." prefixes
};

TEST(RemapFileFunctionsTest, LinesBecomeEntriesOrWarnings) {
    // Lines without an output take automatic classes from 1, or from lowest-output: with 100, the
    // lines "3" and "4 8" get 100 and 101. A rejected line uses up no class. After 2147483647 no
    // class is left, so a further automatic line only warns, while a line with its own output
    // still works. lowest-input 5 appends a NoData entry from minus infinity to 4, but not when a
    // range reaches 5, when the number is negative or when there are no ranges.
    const RemapCase cases[] = {
        {"writer lines", "0.5 2.25 : 3\n2.25 1e10 : -4\n", {{0.5, 2.25, 3}, {2.25, 1e10, -4}}, {}},
        {"single values and automatic classes", "1 5 : 10\n6 : 20\n7\n", {{1, 5, 10}, {6, 6, 20}, {7, 7, 1}}, {}},
        {"lowest-output restarts the automatic classes", "lowest-output 100\n3\n4 8\n",
         {{3, 3, 100}, {4, 8, 101}}, {}},
        {"tabs, runs of delimiters and CR-LF", "1\t\t2 ::  7\r\n\r\n  3:4\r\n", {{1, 2, 7}, {3, 3, 4}}, {}},
        {"_NODATA in any case", "1 2 : _NODATA\n3 : _nodata\n", {{1, 2, kNoData}, {3, 3, kNoData}}, {}},
        {"comments, also with many words", "# a b c d e f\n#1 : 2\n1 : 2\n", {{1, 1, 2}}, {}},
        {"four tokens add nothing and keep the counter", "1 2 3 4\n5\n", {{5, 5, 1}}, {"remap.txt:1: "}},
        {"five tokens", "1 2 3 4 5\n", {}, {"remap.txt:1: "}},
        {"numbers must fill their token", "1,5 2 : 3\n1 2 : 3.5\nabc : 1\nnan : 1\n1 2x : 3\n", {},
         {"remap.txt:1: ", "remap.txt:2: ", "remap.txt:3: ", "remap.txt:4: ", "remap.txt:5: "}},
        {"a reversed range", "5 1 : 2\n", {}, {"remap.txt:1: "}},
        {"infinite bounds and a plus sign", "-inf 0 : 1\n+3 inf : +2\n", {{-kInf, 0, 1}, {3, kInf, 2}}, {}},
        {"lowest-input below every range", "lowest-input 5\n10 20 : 1\n", {{10, 20, 1}, {-kInf, 4, kNoData}}, {}},
        {"lowest-input met by a range", "lowest-input 5\n5 20 : 1\n", {{5, 20, 1}}, {}},
        {"negative lowest-input", "lowest-input -3\n10 20 : 1\n", {{10, 20, 1}}, {}},
        {"lowest-input without ranges", "lowest-input 5\n", {}, {}},
        {"the last automatic class, then none is left", "lowest-output 2147483646\n1\n2\n3\n4 : 9\n",
         {{1, 1, 2147483646}, {2, 2, 2147483647}, {4, 4, 9}}, {"remap.txt:4: "}},
        {"keywords without or with a bad value", "lowest-input\nlowest-output x\nLOWEST-OUTPUT\n2\n",
         {{2, 2, 1}}, {"remap.txt:1: ", "remap.txt:2: "}},
    };
    for (const RemapCase& test : cases) {
        SCOPED_TRACE(test.name);
        const auto file = ParseRemapText(test.text, "remap.txt");
        ASSERT_EQ(file.entries.size(), test.entries.size());
        for (size_t i = 0; i < file.entries.size(); ++i) {
            const auto& [low, high, out] = test.entries[i];
            EXPECT_EQ(file.entries[i].low, low) << i;
            EXPECT_EQ(file.entries[i].high, high) << i;
            // The marker stands for the flag alone; an entry that maps to NoData has no output
            // worth comparing, so that check is skipped.
            EXPECT_EQ(file.entries[i].toNoData, out == kNoData) << i;
            if (out != kNoData) {
                EXPECT_EQ(file.entries[i].output, out) << i;
            }
        }
        ASSERT_EQ(file.warnings.size(), test.warnings.size());
        for (size_t i = 0; i < file.warnings.size(); ++i) {
            EXPECT_EQ(file.warnings[i].rfind(test.warnings[i], 0), 0u) << file.warnings[i];
            // The prefix match alone would accept a bare "remap.txt:1: "; the longer length proves
            // that text follows it.
            EXPECT_GT(file.warnings[i].size(), test.warnings[i].size()) << "a reason follows";
        }
    }
}

TEST(RemapFileFunctionsTest, ReadsTheFileAndNamesItInWarnings) {
    const std::string path = ::testing::TempDir() + "remap_functions_test.rmp";
    {
        // Binary mode writes the CR-LF pairs exactly as given on every platform.
        std::ofstream out(path, std::ios::binary);
        out << "0 10 : 1\r\nbad line here\r\n10 20 : 2\r\n";
    }
    const auto file = ReadRemapFile(path);
    ASSERT_TRUE(file);
    ASSERT_EQ(file->entries.size(), 2u);
    EXPECT_EQ(file->entries[1].output, 2);
    ASSERT_EQ(file->warnings.size(), 1u);
    EXPECT_EQ(file->warnings[0].rfind(path + ":2: ", 0), 0u) << file->warnings[0];
    std::remove(path.c_str());
    // With the file gone the reader returns an empty result, which callers must tell apart from a
    // file that merely has no entries.
    EXPECT_FALSE(ReadRemapFile(path));
}

// The first entry of `entries`, in their order, that holds the value, as the reference.
const RemapEntry* FirstMatch(const std::vector<RemapEntry>& entries, double value) {
    // Both bounds are inclusive. A NaN fails each comparison and so matches nothing. The result
    // points into the vector passed in and is valid only as long as that vector is.
    for (const RemapEntry& entry : entries)
        if (entry.low <= value && value <= entry.high) return &entry;
    return nullptr;
}

TEST(RemapFileFunctionsTest, LookupEqualsAFirstMatchScan) {
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<RemapEntry> entries;
        const int count = 1 + static_cast<int>(random() % 12);
        for (int i = 0; i < count; ++i) {
            // Small integer bounds so that ranges touch and overlap often.
            double low = static_cast<double>(random() % 40) - 20, high = low + static_cast<double>(random() % 10);
            // An infinite bound can only widen the range, so low <= high still holds for each
            // entry.
            if (random() % 8 == 0) low = -kInf;
            if (random() % 8 == 0) high = kInf;
            // The output is the entry's position plus one, so picking the wrong one of two
            // overlapping ranges shows up as a different number.
            entries.push_back({low, high, random() % 5 == 0, static_cast<int32_t>(i + 1)});
        }
        // The table receives the entries in file order, unsorted, and has to reach the order below
        // by itself.
        const RangeTable table(entries);
        // The remap's own order: by low bound, file order among equal ones.
        std::vector<RemapEntry> ordered(entries);
        // The low bound ranks before file order: with 5-9 on the first line and 3-7 on the second,
        // the value 6 belongs to the second. The sort must be stable, or entries with equal low
        // bounds could swap and the reference would be wrong.
        std::stable_sort(ordered.begin(), ordered.end(), [](const RemapEntry& a, const RemapEntry& b) { return a.low < b.low; });
        // Finite bounds run from -20 to 28, so the probes pass both ends. Quarter steps are exact
        // in binary and land on each integer bound, and the adjacent doubles on either side show
        // whether the bound itself is included.
        for (double value = -25; value <= 35; value += 0.25) {
            for (const double probe : {value, std::nextafter(value, -kInf), std::nextafter(value, kInf)}) {
                const RemapEntry* expected = FirstMatch(ordered, probe);
                const RangeTable::Piece* found = table.Find(probe);
                ASSERT_EQ(found != nullptr, expected != nullptr) << round << " " << probe;
                if (!expected) continue;
                EXPECT_EQ(found->toNoData, expected->toNoData) << round << " " << probe;
                EXPECT_EQ(found->output, expected->output) << round << " " << probe;
            }
        }
        // NaN belongs to no piece, even in rounds where a range is infinite at both ends.
        EXPECT_EQ(table.Find(std::numeric_limits<double>::quiet_NaN()), nullptr);
        // Pieces ascend without sharing even an end point, so at most one of them can hold a
        // value.
        for (size_t i = 1; i < table.Pieces().size(); ++i) EXPECT_LT(table.Pieces()[i - 1].high, table.Pieces()[i].low);
    }
}

TEST(RemapFileFunctionsTest, SharedBoundGoesToTheEarlierLine) {
    const auto file = ParseRemapText("0 10 : 1\n10 20 : 2\n", "r");
    const RangeTable table(file.entries);
    // The value 10 ends the first range and begins the second; the one with the lower low bound
    // keeps it, and the very next double already belongs to the second.
    EXPECT_EQ(table.Find(10)->output, 1);
    EXPECT_EQ(table.Find(std::nextafter(10.0, 11.0))->output, 2);
    EXPECT_EQ(table.Find(20)->output, 2);
    EXPECT_EQ(table.Find(20.5), nullptr);
    EXPECT_EQ(table.Find(-0.5), nullptr);
}

}  // namespace
