// The grid I/O library's INFO work through the GRIDIO_Call INFO slots once the library has
// filled them: VAT handle writes, the forced VAT of a closed grid and items added through
// an INFO channel all take the INFO lock of the table's folder; bad items, a table that
// cannot be written and values that do not fit their fields fail and leave the table on
// disk as it was (read back through OGR).
#include "tests/legacy/engine_fixture.h"

#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/dravis/vat_table.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/win/sync.h"
#include "server/class_map.h"
#include "server/module.h"
#include "tests/support/dbf_files.h"
#include "tests/support/full_disk.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <string>

namespace {
namespace fs = std::filesystem;
using dalk::test::Dbf;
using dalk::test::FieldNames;
using dalk::test::ReadDbf;
using dalk::test::WriteDbf;

std::wstring LockOf(const std::string& folder) {
    return L"INFO_Workspace:" + fs::absolute(folder).lexically_normal().wstring();
}

std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.insert(entry.path().filename().string());
    return files;
}

std::string Pending() {
    char text[1024] = {};
    meslstC(text);
    return text;
}

dalk::enginetest::Grid Codes() {
    return dalk::enginetest::MakeGrid(4, 3, false, [](int32_t c, int32_t r) { return 1 + (c + r) % 3; });
}

TEST(InfoItems, VatWritesTakeTheFolderLockThroughTheRenameSlot) {
    dalk::test::StartLibrary();
    const std::string folder = dalk::test::TempFolder();
    const std::string grid = folder + "/codes";
    dalk::enginetest::WriteGrid(grid, Codes());
    dalk::test::InfoLockLog log;
    ValueTableHandle handle{};
    ASSERT_EQ(0, VatCreate(grid.c_str(), nullptr, &handle));
    const int32_t code[5] = {0, 4, 5, -1, 10};
    ASSERT_EQ(0, VatAddItem(&handle, "CODE", "", code));
    std::vector<uint8_t> record(static_cast<size_t>(handle.recordLength), ' ');
    const int32_t words[3] = {4, 11, -3};
    std::memcpy(record.data(), words, sizeof words);
    ASSERT_EQ(0, VatRecordPut2(&handle, 0, record.data()));
    EXPECT_NE(0, VatRecordPut2(&handle, 3, record.data()));   // past the next record
    ASSERT_EQ(0, VatClose(&handle));
    // One lock per write put in place; the refused record wrote nothing.
    EXPECT_EQ(std::vector<std::wstring>(3, LockOf(folder)), dalk::test::InfoLockLog::Acquired());
    const Dbf vat = ReadDbf(grid + ".vat.dbf");
    EXPECT_EQ((std::vector<std::string>{"VALUE", "COUNT", "CODE"}), FieldNames(vat));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"4", "11", "-3"}}), vat.rows);
    EXPECT_EQ((std::set<std::string>{"codes", "codes.vat.dbf"}), FilesIn(folder));

    // The forced VAT of a closed grid goes the same way, and counts the cells written.
    const double cell[2] = {1, 1}, box[4] = {0, 0, 4, 3};
    int32_t description[64] = {};
    description[4] = 1;
    const std::string made = folder + "/made";
    const int32_t channel = CellLyrCreate(made.c_str(), 0, 4, description, cell, box);
    ASSERT_GT(channel, 0);
    const dalk::enginetest::Grid cells = Codes();
    std::map<int, int> counts;
    for (int32_t row = 0; row < 3; ++row) {
        std::vector<int32_t> values(4);
        for (int32_t column = 0; column < 4; ++column) {
            values[static_cast<size_t>(column)] = static_cast<int32_t>(cells.values[static_cast<size_t>(row * 4 + column)]);
            ++counts[values[static_cast<size_t>(column)]];
        }
        ASSERT_EQ(0, CellLyrPutRow(channel, row, values.data()));
    }
    log.Clear();
    ASSERT_EQ(0, CellLyrCloseForceVat(channel, 0));
    EXPECT_EQ(std::vector<std::wstring>(1, LockOf(folder)), dalk::test::InfoLockLog::Acquired());
    const Dbf forced = ReadDbf(made + ".vat.dbf");
    ASSERT_EQ(counts.size(), forced.rows.size());
    for (const auto& row : forced.rows) EXPECT_EQ(std::to_string(counts.at(std::stoi(row[0]))), row[1]) << row[0];
}

// The engine's own VAT commands (as dalkhost vat runs them) write through the same slot.
TEST(InfoItems, BuildAndMergeCommandsTakeTheFolderLock) {
    dalk::test::StartLibrary();
    const std::string folder = dalk::test::TempFolder();
    dalk::enginetest::WriteGrid(folder + "/zones", Codes());
    dalk::enginetest::WriteGrid(folder + "/other", Codes());
    WriteDbf(folder + "/other.vat.dbf", {{{"VALUE", OFTInteger}, {"COUNT", OFTInteger}, {"NAME", OFTString}},
                                         {{"1", "4", "one"}, {"3", "4", "three"}}});
    dalk::test::InfoLockLog log;
    ASSERT_EQ(0, GridEval(("BuildVat " + folder + "/zones").c_str(), 0, 0)) << Pending();
    ASSERT_EQ(0, GridEval(("MergeVAT " + folder + "/zones " + folder + "/other").c_str(), 0, 0)) << Pending();
    EXPECT_EQ(std::vector<std::wstring>(2, LockOf(folder)), dalk::test::InfoLockLog::Acquired());
    std::map<int, int> counts;
    for (double value : Codes().values) ++counts[static_cast<int>(value)];
    const Dbf vat = ReadDbf(folder + "/zones.vat.dbf");
    EXPECT_EQ((std::vector<std::string>{"VALUE", "COUNT", "NAME"}), FieldNames(vat));
    ASSERT_EQ(counts.size(), vat.rows.size());
    const std::map<std::string, std::string> names = {{"1", "one"}, {"3", "three"}};
    for (const auto& row : vat.rows) {
        EXPECT_EQ(std::to_string(counts.at(std::stoi(row[0]))), row[1]);
        EXPECT_EQ(names.count(row[0]) ? names.at(row[0]) : "", row[2]) << row[0];
    }
}

TEST(InfoItems, ItemsThroughAnInfoChannelTakeTheLockOfItsFolder) {
    dalk::test::StartLibrary();
    const std::string folder = dalk::test::TempFolder();
    WriteDbf(folder + "/attrs.dbf", {{{"VALUE", OFTInteger}}, {{"3"}, {"9"}}});
    int32_t channel = 0, rows = 0, length = 0;
    ASSERT_EQ(0, GridIoSlot<dravis_slots::kInfoOpen>()("attrs", folder.c_str(), 0, 1, &channel, &rows, &length));
    dalk::test::InfoLockLog log;
    const int32_t label[5] = {0, 12, 2, -1, 12};
    EXPECT_EQ(0, infadiCC(channel, "LABEL", "", label));
    EXPECT_NE(0, infadiCC(channel, "label", "", label));    // the item is there already
    EXPECT_NE(0, infadiCC(1000000, "OTHER", "", label));    // no channel of that number
    EXPECT_EQ(std::vector<std::wstring>(2, LockOf(folder)), dalk::test::InfoLockLog::Acquired());
    GridIoSlot<dravis_slots::kInfoClose>()(channel);
    const Dbf table = ReadDbf(folder + "/attrs.dbf");
    EXPECT_EQ((std::vector<std::string>{"VALUE", "LABEL"}), FieldNames(table));
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"3", ""}, {"9", ""}}), table.rows);
}

// Every refusal of the item routines: the answer, the reason left for the user, and the
// table unchanged on disk with nothing left beside it.
TEST(InfoItems, BadItemsAreRefusedAndTheTableStaysAsItWas) {
    const std::string folder = dalk::test::TempFolder();
    const Dbf start = {{{"VALUE", OFTInteger}, {"COUNT", OFTInteger}, {"NAME", OFTString}}, {{"1", "5", "ab"}}};
    const int32_t tooWide[5] = {0, 300, 2, -1, 300}, badType[5] = {0, 4, 9, -1, 4}, ok[5] = {0, 4, 5, -1, 10};
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        const char* reason;
    };
    const char* dir = folder.c_str();
    const Case cases[] = {
        {"drop an item that does not exist", [&] { return dropitCC("z.vat", dir, 0, "AREA"); }, "Item AREA does not exist"},
        {"drop VALUE of a VAT", [&] { return dropitCC("z.vat", dir, 0, "value"); }, "Item value cannot be dropped"},
        {"add an item that is there", [&] { return additCC("z.vat", dir, 0, "name", ok, ""); }, "Item name already exists"},
        {"add a text wider than a field can be", [&] { return additCC("z.vat", dir, 0, "WIDE", tooWide, ""); },
         "Bad item definition of WIDE"},
        {"add an item of no type", [&] { return additCC("z.vat", dir, 0, "ODD", badType, ""); }, "Bad item definition of ODD"},
        {"a table that is not there", [&] { return additCC("none.vat", dir, 0, "X", ok, ""); }, "Unable to open"},
        {"a name that leaves the folder", [&] { return additCC("../z.vat", dir, 0, "X", ok, ""); }, "Bad INFO table name"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(folder);
        fs::create_directories(folder);
        WriteDbf(folder + "/z.vat.dbf", start);
        mesclrC();
        EXPECT_EQ(-1, c.call());
        EXPECT_NE(std::string::npos, Pending().find(c.reason)) << Pending();
        const Dbf after = ReadDbf(folder + "/z.vat.dbf");
        EXPECT_EQ(FieldNames(start), FieldNames(after));
        EXPECT_EQ(start.rows, after.rows);
        EXPECT_EQ(std::set<std::string>{"z.vat.dbf"}, FilesIn(folder));
    }
}

// A value wider than its field is never cut: the writer widens a text or integer field to
// hold it whole, and a number that it cannot write in full fails the write, which keeps
// the old table.
TEST(InfoItems, ValuesWiderThanTheirFieldsAreKeptWholeOrRefused) {
    const std::string folder = dalk::test::TempFolder(), file = folder + "/fit.vat.dbf";
    dalk::dravis::VatTable table;
    // An item name longer than the format's ten characters is shortened, which is no
    // failure of the rows.
    table.fields = {{"VALUE", OFTInteger, 4, 0}, {"LABEL", OFTString, 4, 0}, {"RATE", OFTReal, 10, 2},
                    {"LONGITEMNAME", OFTInteger, 4, 0}};
    auto row = [](int64_t value, const std::string& label, double rate) {
        std::vector<dalk::dravis::VatCell> cells(4);
        cells[0] = {false, value, 0, {}};
        cells[1] = {false, 0, 0, label};
        cells[2] = {false, 0, rate, {}};
        return cells;
    };
    table.rows = {row(1, "abcd", 12.5)};
    std::string reason;
    ASSERT_TRUE(dalk::dravis::WriteVat(file, table, reason)) << reason;
    const Dbf written = ReadDbf(file);
    struct Case {
        const char* name;
        std::vector<dalk::dravis::VatCell> cells;
        bool kept;
        std::vector<std::string> readBack;
    };
    const Case cases[] = {
        {"a text longer than its field", row(2, "abcdefgh", 1), true, {"2", "abcdefgh", "1.00", ""}},
        {"an integer wider than its field", row(123456, "ok", 1), true, {"123456", "ok", "1.00", ""}},
        {"a number wider than its field", row(3, "ok", 1e12), false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dalk::dravis::VatTable longer = table;
        longer.rows.push_back(c.cells);
        reason.clear();
        EXPECT_EQ(c.kept, dalk::dravis::WriteVat(file, longer, reason)) << reason;
        std::vector<std::vector<std::string>> expected = written.rows;
        if (c.kept) expected.push_back(c.readBack);
        else EXPECT_NE(std::string::npos, reason.find("RATE")) << reason;
        EXPECT_EQ(expected, ReadDbf(file).rows);
        EXPECT_EQ(std::set<std::string>{"fit.vat.dbf"}, FilesIn(folder));
        ASSERT_TRUE(dalk::dravis::WriteVat(file, table, reason)) << reason;
    }
}

// A folder whose disk fills up: adding an item fails with the reason, and the table is the
// one from before.
TEST(InfoItems, AFullDiskFailsTheItemAndKeepsTheTable) {
    dalk::test::SmallFolder small(64 * 1024);
    if (!small.Mounted()) GTEST_SKIP() << "no privilege to mount a small file system";
    Dbf big;
    big.fields = {{"VALUE", OFTInteger}, {"NAME", OFTString}};
    for (int i = 0; i < 1500; ++i) big.rows.push_back({std::to_string(i), "n" + std::to_string(i % 97)});
    WriteDbf(small.Path() + "/big.dbf", big);
    const Dbf before = ReadDbf(small.Path() + "/big.dbf");
    ASSERT_EQ(1500u, before.rows.size());
    mesclrC();
    const int32_t wide[5] = {0, 40, 2, -1, 40};
    EXPECT_EQ(-1, additCC("big", small.Path().c_str(), 0, "NOTE", wide, ""));
    EXPECT_NE(std::string::npos, Pending().find("Unable to add item NOTE")) << Pending();
    const Dbf after = ReadDbf(small.Path() + "/big.dbf");
    EXPECT_EQ(FieldNames(before), FieldNames(after));
    EXPECT_EQ(before.rows, after.rows);
    EXPECT_EQ(std::set<std::string>{"big.dbf"}, FilesIn(small.Path()));
}

}  // namespace
