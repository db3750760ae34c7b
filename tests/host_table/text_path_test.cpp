// Text tables whose paths hold non-ASCII characters: paths are UTF-8 bytes, and the
// separator that schema.ini gives the file's section is found under the same name.
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/win/profile.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

using namespace dalk::host::table;

// Finds COUNT by name, searches for the given VALUE and reads the first matching row. A result of
// -1 means that no row came back or that the conversion left n untouched, so it cannot pass for
// the 10 or 20 the test expects.
double CountOf(ITable* table, LONG value) {
    LONG field = -1;
    EXPECT_EQ(table->FindField(BString(L"COUNT"), &field), S_OK);
    ComPtr<ICursor> cursor;
    EXPECT_EQ(table->Search(CreateQueryFilter(L"VALUE = " + std::to_wstring(value)).Get(), VARIANT_FALSE, &cursor), S_OK);
    ComPtr<IRow> row;
    if (!cursor || cursor->NextRow(&row) != S_OK || !row) return -1;
    dalk::VariantHolder v;
    row->get_Value(field, &v);
    double n = -1;
    v.ToDouble(&n);
    return n;
}

TEST(TextTablePaths, NonAsciiCsvPathsOpenWithTheirSchemaSeparator) {
    // The bytes are spelled out so they stay UTF-8 whatever the compiler's source charset. A hex
    // escape swallows any hex digits after it, so a following letter a to f would need a split
    // literal.
    const std::string name = "v\xC3\xA4lues \xC3\xBC.csv";  // "välues ü.csv"
    struct Case {
        const char* what;
        const char* text;
        const wchar_t* format;  // schema.ini's Format for the file; null: none
    };
    const Case cases[] = {
        {"comma, no schema", "VALUE,COUNT\n1,10\n2,20\n", nullptr},
        {"tab delimited by schema", "VALUE\tCOUNT\n1\t10\n2\t20\n", L"TabDelimited"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string folder = dalk::test::NewTempFolder() + "/\xC3\xB6rtlich";  // "örtlich"
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        { std::ofstream(folder + "/" + name, std::ios::binary) << c.text; }
        // The profile call takes UTF-16, so section and path are both converted from the same
        // UTF-8 strings that name the file on disk. The section must equal the file's name,
        // without its folder.
        if (c.format) {
            ASSERT_TRUE(WritePrivateProfileStringW(dalk::Utf8ToWide(name).c_str(), L"Format", c.format,
                                                   dalk::Utf8ToWide(folder + "/schema.ini").c_str()));
        }
        ComPtr<ITable> table;
        ASSERT_EQ(OpenTableFile(folder + "/" + name, &table), S_OK);
        ASSERT_TRUE(table);
        EXPECT_EQ(CountOf(table.Get(), 1), 10);
        EXPECT_EQ(CountOf(table.Get(), 2), 20);
    }
}

}  // namespace
