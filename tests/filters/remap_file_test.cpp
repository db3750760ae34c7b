// The remap text file: lines to entries, lines skipped with a warning, the lowest-input
// NoData range, an unreadable path, and numbers read the same under a comma-decimal locale.
#include "tests/filters/remap_fixture.h"

#include "tests/support/table_literal.h"

#include <locale>

namespace dalk::test {
namespace {

constexpr int32_t kSkippedLine = 10215;

struct FileCase {
    const char* name;
    const char* text;
    std::vector<NumberEntry> entries;
    std::vector<int> warnedLines;  // line numbers reported as skipped
};

// Empties the thread's message queue and returns the line numbers in the order reported. The first
// argument of each warning must start with "path:" followed by the line number.
std::vector<int> WarnedLines(const std::string& path) {
    std::vector<int> lines;
    for (const auto& m : host::TakeThreadMessages()) {
        EXPECT_EQ(kSkippedLine, m.number);
        EXPECT_FALSE(FAILED(m.hr)) << "a skipped line is a warning";
        EXPECT_EQ(kClsidNumberRemap, m.source);
        // Widening character by character is right only for plain ASCII paths.
        std::wstring prefix(path.begin(), path.end());
        prefix += L":";
        // rfind with position 0 tests for a prefix without searching further. Going on to the next
        // message keeps substr and stoi away from text of another form.
        if (m.number != kSkippedLine || m.args.empty() || m.args[0].rfind(prefix, 0) != 0) {
            ADD_FAILURE() << "warning text does not start with the path";
            continue;
        }
        // stoi stops at the first character that is no digit, so text after the line number does
        // no harm.
        lines.push_back(std::stoi(m.args[0].substr(prefix.size())));
    }
    return lines;
}

TEST(RemapFile, LinesGiveEntriesOrWarnings) {
    // A line without an output takes the automatic one, which starts at 1 and ignores explicit
    // outputs: 7 gets 1 even after 10 and 20. After "lowest-output 100" the next two such lines
    // get 100 and 101. A keyword with a bad value is skipped with a warning and the count still
    // starts at 1.
    const std::vector<FileCase> cases = {
        {"forms", "1 5 : 10\n6 : 20\n7\n", {{1, 5, 10, false}, {6, 6, 20, false}, {7, 7, 1, false}}, {}},
        {"lowest-output", "lowest-output 100\n3\n4 8\n", {{3, 3, 100, false}, {4, 8, 101, false}}, {}},
        {"three tokens and tabs", "1\t2\t3\n4:5:6\n", {{1, 2, 3, false}, {4, 5, 6, false}}, {}},
        {"comments and blank lines", "# a comment line with many many words\n\n  \n2 : 3\n", {{2, 2, 3, false}}, {}},
        {"five tokens", "1 2 3 4 5\n9 : 1\n", {{9, 9, 1, false}}, {1}},
        // Four tokens add nothing and do not use up the automatic output.
        {"four tokens", "1 2 3 4\n8\n", {{8, 8, 1, false}}, {1}},
        {"NoData output any case", "1 2 : _nodata\n3 : _NODATA\n", {{1, 2, 0, true}, {3, 3, 0, true}}, {}},
        {"number not read whole", "1.5x : 3\n2 2,5 : 4\n5 : 6\n", {{5, 5, 6, false}}, {1, 2}},
        {"output neither integer nor NoData", "1 : abc\n2 : 3.5\n4 : 7\n", {{4, 4, 7, false}}, {1, 2}},
        {"bad keyword value", "lowest-output ten\n4\n", {{4, 4, 1, false}}, {1}},
        {"CRLF lines", "1 2 : 3\r\n4\r\n", {{1, 2, 3, false}, {4, 4, 1, false}}, {}},
        {"decimals and exponents", "0.25 1e1 : -3\n", {{0.25, 10, -3, false}}, {}},
        // nan reads as a number but bounds nothing: the line is skipped; inf bounds a half-open range.
        {"nan bounds", "nan : 5\n1 nan : 6\n-inf 0 : 7\n2 : 8\n", {{-INFINITY, 0, 7, false}, {2, 2, 8, false}}, {1, 2}},
        {"byte-order mark", "\xEF\xBB\xBF" "1 : 4\n2 : 5\n", {{1, 1, 4, false}, {2, 2, 5, false}}, {}},
    };
    const std::string folder = NewTempFolder();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = folder + "/remap.txt";
        // WriteFile opens the file in binary mode and replaces the previous case's text, so
        // carriage returns and the byte-order mark reach the loader unchanged.
        WriteFile(path, c.text);
        auto remap = NewNumberRemap();
        host::ClearThreadMessages();
        // Skipped lines do not make the load fail; it returns S_OK and the other lines still give
        // entries.
        ASSERT_EQ(S_OK, remap->LoadFromFile(BString(std::wstring(path.begin(), path.end()))));
        EXPECT_EQ(c.warnedLines, WarnedLines(path));
        EXPECT_EQ(c.entries, EntriesOf(remap.Get()));
    }
}

TEST(RemapFile, LowestInputAddsANoDataRangeBelowTheRanges) {
    struct Case {
        const char* text;
        double engineLowest;  // NaN: not set
        std::vector<NumberEntry> entries;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // With the file's lowest input 5 and the engine's 0, the added NoData range runs from 0 to 5 -
    // 1 = 4. None is added when the engine's value is unset, when the ranges already start at 5,
    // or when the file's value, -1, lies below the engine's.
    const std::vector<Case> cases = {
        {"lowest-input 5\n10 20 : 1\n", 0.0, {{0, 4, 0, true}, {10, 20, 1, false}}},
        {"lowest-input 5\n10 20 : 1\n", nan, {{10, 20, 1, false}}},
        {"lowest-input 5\n5 20 : 1\n", 0.0, {{5, 20, 1, false}}},
        {"lowest-input -1\n10 20 : 1\n", 0.0, {{10, 20, 1, false}}},
    };
    const std::string path = NewTempFolder() + "/lowest.txt";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        WriteFile(path, c.text);
        auto remap = NewNumberRemap();
        // NaN compares unequal even to itself, so the "not set" mark has to be tested with isnan.
        if (!std::isnan(c.engineLowest)) As<IRemapPrivate>(remap)->put_LowestInput(c.engineLowest);
        ASSERT_EQ(S_OK, remap->LoadFromFile(BString(std::wstring(path.begin(), path.end()))));
        EXPECT_EQ(c.entries, EntriesOf(remap.Get()));
    }
}

TEST(RemapFile, UnreadablePathKeepsTheEntries) {
    auto remap = NewNumberRemap();
    remap->MapValue(1, 2);
    host::ClearThreadMessages();
    HRESULT hr = remap->LoadFromFile(BString(L"/no/such/folder/remap.txt"));
    // The constant does not fit a signed 32-bit HRESULT as written, hence the cast.
    EXPECT_EQ(static_cast<HRESULT>(0x80041098), hr);
    EXPECT_EQ(std::vector<int32_t>{10062}, TakeMessageNumbers());
    EXPECT_EQ((std::vector<NumberEntry>{{1, 1, 2, false}}), EntriesOf(remap.Get()));
}

// A comma-decimal numeric convention, for when no such named locale is installed.
struct CommaDecimal : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
};

TEST(RemapFile, NumbersIgnoreTheGlobalLocale) {
    std::locale previous;
    try {
        // If the named locale is not installed, its constructor throws before global() runs, so
        // the global locale is still unchanged when the handler installs the fallback.
        previous = std::locale::global(std::locale("de_DE.UTF-8"));
    } catch (const std::runtime_error&) {
        // The new locale takes ownership of the facet and deletes it when the last locale using it
        // is gone.
        previous = std::locale::global(std::locale(std::locale::classic(), new CommaDecimal));
    }
    const std::string path = NewTempFolder() + "/locale.txt";
    WriteFile(path, "1.5 2.25 : 3\n");
    auto remap = NewNumberRemap();
    HRESULT hr = remap->LoadFromFile(BString(std::wstring(path.begin(), path.end())));
    BString from, to;
    // Run while the comma locale is still active, so that writing the bounds as text is tested as
    // well as reading them.
    HRESULT queried = As<IRemap>(remap)->QueryEntry(0, &from, &to);
    // Restored before the first ASSERT, which would leave the function on failure and pass the
    // comma locale on to later tests. That is why both results are stored first and checked
    // afterwards.
    std::locale::global(previous);
    ASSERT_EQ(S_OK, hr);
    EXPECT_EQ((std::vector<NumberEntry>{{1.5, 2.25, 3, false}}), EntriesOf(remap.Get()));
    ASSERT_EQ(S_OK, queried);
    EXPECT_STREQ(L"1.5 - 2.25", from.c_str());
}

}  // namespace
}  // namespace dalk::test
