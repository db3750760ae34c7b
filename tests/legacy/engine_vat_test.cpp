// Value-attribute tables in statements: BuildVat against a count over the cells, grid.item
// against a lookup by coordinates, MergeVAT read back through the host's table model, and
// the legacy messages of the failures, which leave no output and no partial table.
#include "tests/legacy/engine_fixture.h"

#include "platform/com/variant.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/table_literal.h"

#include <filesystem>
#include <map>
#include <set>

namespace dalk::enginetest {
namespace {
namespace fs = std::filesystem;
using namespace dalk::host::table;

// Zone codes 1..5 with some NoData, by a formula the references below repeat.
Grid Zones() {
    return MakeGrid(7, 5, false, [](int32_t c, int32_t r) { return 1 + (c * 3 + r * 2) % 5; },
                    [](int32_t c, int32_t r) { return (c + r) % 6 == 0; });
}

std::set<std::string> FilesIn(const std::string& folder) {
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.insert(entry.path().filename().string());
    return files;
}

// The VAT as the host's table model reads it: per field its name and host type, and the
// rows keyed by VALUE (VT_NULL items as nullopt).
struct HostVat {
    std::vector<std::pair<std::string, LONG>> fields;
    std::map<int32_t, std::vector<std::optional<VariantHolder>>> rows;
};

HostVat ReadHostVat(const std::string& path) {
    HostVat vat;
    ComPtr<ITable> table;
    EXPECT_EQ(OpenTableFile(path, &table, false), S_OK) << path;
    if (!table) return vat;
    ComPtr<IFields> fields;
    EXPECT_EQ(table->get_Fields(&fields), S_OK);
    LONG count = 0;
    fields->get_FieldCount(&count);
    LONG valueIndex = -1;
    for (LONG index = 0; index < count; ++index) {
        ComPtr<IField> field;
        fields->get_Field(index, &field);
        BString name;
        LONG type = 0;
        field->get_Name(&name);
        field->get_Type(&type);
        if (type == dalkFieldTypeOID) continue;
        if (name.ToUtf8() == "VALUE") valueIndex = index;
        vat.fields.emplace_back(name.ToUtf8(), type);
    }
    ComPtr<ICursor> cursor;
    EXPECT_EQ(table->Search(nullptr, VARIANT_FALSE, &cursor), S_OK);
    ComPtr<IRow> row;
    while (cursor && cursor->NextRow(&row) == S_OK && row) {
        std::vector<std::optional<VariantHolder>> values;
        int32_t value = 0;
        for (LONG index = 0; index < count; ++index) {
            ComPtr<IField> field;
            fields->get_Field(index, &field);
            LONG type = 0;
            field->get_Type(&type);
            if (type == dalkFieldTypeOID) continue;
            VariantHolder v;
            row->get_Value(index, &v);
            if (index == valueIndex) v.ToInt32(&value);
            values.push_back(v.vt == VT_NULL ? std::nullopt : std::optional<VariantHolder>(v));
        }
        vat.rows[value] = std::move(values);
        row = nullptr;
    }
    return vat;
}

class EngineVat : public EngineTest {};

TEST_F(EngineVat, BuildVatCountsTheCells) {
    const Grid zones = Zones();
    WriteGrid(Path("zones"), zones);
    ASSERT_EQ(Run("BuildVat " + Path("zones")), 0) << testing::PrintToString(HookLog::Messages());
    std::map<int32_t, int64_t> expected;
    for (size_t index = 0; index < zones.values.size(); ++index)
        if (zones.Valid(index)) ++expected[static_cast<int32_t>(zones.values[index])];
    const HostVat vat = ReadHostVat(Path("zones.vat.dbf"));
    ASSERT_EQ(vat.fields.size(), 2u);
    EXPECT_EQ(vat.fields[0].first, "VALUE");
    EXPECT_EQ(vat.fields[1].first, "COUNT");
    std::map<int32_t, int64_t> actual;
    for (const auto& [value, row] : vat.rows) {
        double count = 0;
        ASSERT_TRUE(row.back().has_value());
        row.back()->ToDouble(&count);
        actual[value] = static_cast<int64_t>(count);
    }
    EXPECT_EQ(actual, expected);
}

// A VAT with items of each kind, written through OGR by the table literal: LANDCODE an
// integer, RATE a double, NAME a text. VALUE 4 has a null LANDCODE, VALUE 5 no row at all.
void WriteItems(const std::string& folder, const std::string& grid) {
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(OpenFolderWorkspace(folder, &ws), S_OK);
    ASSERT_TRUE(dalk::test::MakeTable("VALUE:int,COUNT:int,LANDCODE:int,RATE:double,NAME:text(8)\n"
                                      "1,0,110,0.25,a\n2,0,-7,1.5,b\n3,0,2000000,-3.125,c\n4,0,null,8,d",
                                      ws.Get(), grid + ".vat.dbf"));
}
const std::map<int, std::optional<double>> kLandcode = {{1, 110}, {2, -7}, {3, 2000000}, {4, std::nullopt}};
const std::map<int, std::optional<double>> kRate = {{1, 0.25}, {2, 1.5}, {3, -3.125}, {4, 8}};

TEST_F(EngineVat, AnItemIsARasterLookedUpByTheCellsValue) {
    const Grid zones = Zones();
    WriteGrid(Path("zones"), zones);
    WriteItems(folder, "zones");
    struct Case { const char* item; GDALDataType type; const std::map<int, std::optional<double>>* items; };
    for (const Case& c : {Case{"LANDCODE", GDT_Int32, &kLandcode}, Case{"rate", GDT_Float32, &kRate}}) {
        SCOPED_TRACE(c.item);
        // A finer cell and a window shifted by half a cell: the item meets the grid by coordinates.
        ASSERT_EQ(Run("SetCell 0.5"), 0);
        ASSERT_EQ(Run("SetWindow 0.5 0.5 6.5 5"), 0);
        const std::string out = Path(std::string("out_") + c.item);
        ASSERT_EQ(Run(out + " = " + Path("zones") + "." + c.item), 0) << testing::PrintToString(HookLog::Messages());
        const Cells cells = ReadGridFile(out);
        EXPECT_EQ(cells.type, c.type);
        ASSERT_EQ(cells.columns, 12);
        ASSERT_EQ(cells.rows, 9);
        size_t nodata = 0;
        for (int32_t row = 0; row < cells.rows; ++row)
            for (int32_t column = 0; column < cells.columns; ++column) {
                const double x = 0.5 + (column + 0.5) * 0.5, y = 5 - (row + 0.5) * 0.5;
                const auto zone = zones.At(x, y);
                std::optional<double> expected;
                if (zone) {
                    const auto found = c.items->find(static_cast<int>(*zone));
                    if (found != c.items->end()) expected = found->second;
                }
                const size_t index = static_cast<size_t>(row) * static_cast<size_t>(cells.columns) + static_cast<size_t>(column);
                ASSERT_EQ(cells.valid[index] != 0, expected.has_value()) << column << "," << row;
                if (expected) EXPECT_EQ(cells.values[index], *expected) << column << "," << row;
                else ++nodata;
            }
        EXPECT_GT(nodata, 0u);   // the fixture holds NoData cells, value 5 and a null item
    }
}

TEST_F(EngineVat, RealValuesBeyondAnIntegerMatchNoCell) {
    // dBASE may widen VALUE to a real; values no int64 holds are keys of no cell.
    const Grid zones = Zones();
    WriteGrid(Path("zones"), zones);
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(OpenFolderWorkspace(folder, &ws), S_OK);
    ASSERT_TRUE(dalk::test::MakeTable("VALUE:double,COUNT:int,RATE:double\n"
                                      "1e20,0,9\n1,0,0.25\n-9.5e18,0,7\n2,0,1.5\n3,0,-3.125\n",
                                      ws.Get(), "zones.vat.dbf"));
    ASSERT_EQ(Run("SetCell 1"), 0);
    ASSERT_EQ(Run("SetWindow 0 0 7 5"), 0);
    ASSERT_EQ(Run(Path("out") + " = " + Path("zones") + ".RATE"), 0) << testing::PrintToString(HookLog::Messages());
    const Cells cells = ReadGridFile(Path("out"));
    ASSERT_EQ(cells.values.size(), zones.values.size());
    for (size_t index = 0; index < cells.values.size(); ++index) {
        const auto found = kRate.find(static_cast<int>(zones.values[index]));
        const bool expected = zones.Valid(index) && found != kRate.end() && found->first <= 3;
        ASSERT_EQ(cells.valid[index] != 0, expected) << index;
        if (expected) {
            EXPECT_EQ(cells.values[index], *found->second) << index;
        }
    }
}

TEST_F(EngineVat, ItemFailuresSendTheLegacyMessageAndLeaveNoOutput) {
    WriteGrid(Path("zones"), Zones());
    WriteItems(folder, "zones");
    WriteGrid(Path("bare"), Zones());
    ASSERT_EQ(Run("SetCell 1"), 0);
    ASSERT_EQ(Run("SetWindow 0 0 7 5"), 0);
    // Hook messages, or for an I/O failure its sentence on the pending list instead.
    struct Case { std::string operand; std::vector<std::string> messages; std::string pending; };
    const std::vector<Case> cases = {
        {Path("zones") + ".NOSUCH", {"18 NOSUCH", "22 not item"}, ""},
        {Path("zones") + ".NAME", {}, "The VAT item is not integer or float point"},
        {Path("bare") + ".LANDCODE", {"18 " + Path("bare"), "22 no vat"}, ""},
    };
    const auto before = FilesIn(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.operand);
        HookLog::Lines().clear();
        mesclrC();
        EXPECT_EQ(Run(Path("out") + " = " + c.operand + " + 1"), -1);
        EXPECT_EQ(HookLog::Messages(), c.messages);
        char pending[1024];
        meslstC(pending);
        EXPECT_EQ(std::string(pending), c.pending);
        EXPECT_EQ(FilesIn(folder), before);
    }
}

TEST_F(EngineVat, MergeVatCopiesItemsByValueAndKeepsTheirTypes) {
    const Grid zones = Zones();
    WriteGrid(Path("target"), zones);
    WriteGrid(Path("source"), zones);
    WriteItems(folder, "source");
    ASSERT_EQ(Run("BuildVat " + Path("target")), 0);
    const HostVat built = ReadHostVat(Path("target.vat.dbf"));
    ASSERT_EQ(Run("MergeVAT " + Path("target") + " " + Path("source")), 0) << testing::PrintToString(HookLog::Messages());
    const HostVat merged = ReadHostVat(Path("target.vat.dbf"));
    const HostVat source = ReadHostVat(Path("source.vat.dbf"));
    // VALUE and COUNT are the target's; the items follow with the source's types.
    ASSERT_EQ(merged.fields.size(), 5u);
    EXPECT_EQ(merged.fields[0], built.fields[0]);
    EXPECT_EQ(merged.fields[1], built.fields[1]);
    for (size_t item = 2; item < 5; ++item) EXPECT_EQ(merged.fields[item], source.fields[item]);
    ASSERT_EQ(merged.rows.size(), built.rows.size());
    for (const auto& [value, row] : merged.rows) {
        SCOPED_TRACE(value);
        double count = 0, builtCount = -1;
        row[1]->ToDouble(&count);
        built.rows.at(value)[1]->ToDouble(&builtCount);
        EXPECT_EQ(count, builtCount);
        const auto from = source.rows.find(value);
        for (size_t item = 2; item < 5; ++item) {
            const std::optional<VariantHolder> expected =
                from == source.rows.end() ? std::nullopt : from->second[item];
            ASSERT_EQ(row[item].has_value(), expected.has_value()) << item;
            if (expected) {
                EXPECT_EQ(row[item]->vt, expected->vt);
                if (expected->vt == VT_BSTR) {
                    EXPECT_EQ(std::wstring(row[item]->bstrVal), std::wstring(expected->bstrVal));
                } else {
                    double a = 0, b = 1;
                    row[item]->ToDouble(&a);
                    expected->ToDouble(&b);
                    EXPECT_EQ(a, b);
                }
            }
        }
    }
    EXPECT_TRUE(merged.rows.count(5) && !source.rows.count(5));   // a target row the source lacks
}

TEST_F(EngineVat, VatFailuresLeaveTheOldTableOrNone) {
    WriteGrid(Path("target"), Zones());
    WriteGrid(Path("source"), Zones());
    WriteGrid(Path("float"), MakeGrid(3, 3, true, [](int32_t c, int32_t) { return c * 0.5; }));
    WriteItems(folder, "source");
    ASSERT_EQ(Run("BuildVat " + Path("target")), 0);
    const std::string table = Path("target.vat.dbf");
    const auto tableBefore = ReadHostVat(table);

    // Hook messages, or for an I/O failure its sentence on the pending list instead.
    struct Case { std::string statement; std::vector<std::string> messages; std::string pending; };
    const std::vector<Case> cases = {
        {"MergeVAT " + Path("target") + " " + Path("float"), {"18 " + Path("float"), "22 no vat"}, ""},
        {"MergeVAT " + Path("nosuch") + " " + Path("source"), {"18 " + Path("nosuch"), "22 grid not exist"}, ""},
        {"BuildVat " + Path("float"), {}, "Can't create VAT for float-type cell layer"},
        {"MergeVAT " + Path("target"),
         {"18 MergeVAT " + Path("target"), "25 Incorrect # of arguments in MERGEVAT"}, ""},
    };
    const auto before = FilesIn(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.statement);
        HookLog::Lines().clear();
        mesclrC();
        EXPECT_EQ(Run(c.statement), -1);
        EXPECT_EQ(HookLog::Messages(), c.messages);
        char pending[1024];
        meslstC(pending);
        EXPECT_EQ(std::string(pending), c.pending);
        EXPECT_EQ(FilesIn(folder), before);
    }
    // A source without items is no failure: the warning, and the target's table as it was.
    HookLog::Lines().clear();
    EXPECT_EQ(Run("MergeVAT " + Path("target") + " " + Path("target")), 0);
    EXPECT_EQ(HookLog::Messages(), (std::vector<std::string>{"18 " + Path("target"), "23 no item merge"}));
    EXPECT_EQ(FilesIn(folder), before);
    const auto tableAfter = ReadHostVat(table);
    EXPECT_EQ(tableAfter.fields, tableBefore.fields);
    EXPECT_EQ(tableAfter.rows.size(), tableBefore.rows.size());
}

// A table that cannot be put in place (its name is taken by a folder): -1 with the reason,
// the folder untouched and no temporary table left beside the grid.
TEST_F(EngineVat, AVatThatCannotBeWrittenLeavesNoPartialTable) {
    WriteGrid(Path("target"), Zones());
    fs::create_directories(Path("target.vat.dbf/occupied"));
    const auto before = FilesIn(folder);
    mesclrC();
    EXPECT_EQ(Run("BuildVat " + Path("target")), -1);
    // An I/O failure: its sentence, with the grid and GDAL's reason, is the pending text.
    EXPECT_TRUE(HookLog::Messages().empty()) << testing::PrintToString(HookLog::Messages());
    char pending[1024];
    meslstC(pending);
    EXPECT_EQ(std::string(pending).rfind("error in building VAT for " + Path("target") + " (", 0), 0u) << pending;
    EXPECT_EQ(FilesIn(folder), before);
    EXPECT_TRUE(fs::is_directory(Path("target.vat.dbf/occupied")));
}

// The handle routines: items laid out in a record buffer come back through the host's table
// model with their values and types; refusals leave the table as it was.
TEST_F(EngineVat, HandleRoutinesWriteRecordsByTheirLayout) {
    WriteGrid(Path("out"), Zones());
    ValueTableHandle handle{};
    ASSERT_EQ(VatCreate(Path("out").c_str(), nullptr, &handle), 0);
    EXPECT_EQ(handle.recordLength, 8);
    const int32_t code[5] = {0, 4, 5, -1, 10}, rate[5] = {0, 8, 6, 3, 12}, label[5] = {0, 6, 2, -1, 6};
    ASSERT_EQ(VatAddItem(&handle, "CODE", "", code), 0);
    ASSERT_EQ(VatAddItem(&handle, "RATE", "", rate), 0);
    ASSERT_EQ(VatAddItem(&handle, "LABEL", "", label), 0);
    EXPECT_EQ(handle.recordLength, 8 + 4 + 8 + 6);
    EXPECT_NE(VatAddItem(&handle, "count", "", code), 0);
    EXPECT_NE(VatAddItem(&handle, "CODE", "", code), 0);

    struct Row { int32_t value, count, code; double rate; std::string label; };
    auto put = [&](int32_t record, const Row& row) {
        std::vector<uint8_t> buffer(static_cast<size_t>(handle.recordLength), ' ');
        std::memcpy(&buffer[0], &row.value, 4);
        std::memcpy(&buffer[4], &row.count, 4);
        std::memcpy(&buffer[8], &row.code, 4);
        std::memcpy(&buffer[12], &row.rate, 8);
        std::memcpy(&buffer[20], row.label.data(), std::min<size_t>(row.label.size(), 6));
        return VatRecordPut2(&handle, record, buffer.data());
    };
    std::vector<Row> rows = {{1, 10, -5, 0.125, "alpha"}, {2, 20, 7, -2.5, ""}, {3, 30, 9, 1e6, "gamma"}};
    for (const Row& row : rows) ASSERT_EQ(put(0, row), 0);
    rows[1] = {2, 21, 8, 3.75, "beta"};
    ASSERT_EQ(put(2, rows[1]), 0);
    EXPECT_NE(put(5, rows[0]), 0);   // beyond the next record
    EXPECT_EQ(handle.rowCount, 3);
    EXPECT_NE(VatAddItem(&handle, "LATE", "", code), 0);   // the table has records
    ASSERT_EQ(VatAddItem2(&handle, "LATE", "", code), 0);

    const HostVat vat = ReadHostVat(Path("out.vat.dbf"));
    const std::vector<std::pair<std::string, LONG>> fields = {
        {"VALUE", dalkFieldTypeInteger}, {"COUNT", dalkFieldTypeInteger}, {"CODE", dalkFieldTypeInteger},
        {"RATE", dalkFieldTypeDouble}, {"LABEL", dalkFieldTypeString}, {"LATE", dalkFieldTypeInteger}};
    EXPECT_EQ(vat.fields, fields);
    ASSERT_EQ(vat.rows.size(), rows.size());
    for (const Row& row : rows) {
        SCOPED_TRACE(row.value);
        const auto& stored = vat.rows.at(row.value);
        ASSERT_EQ(stored.size(), 6u);
        double count = 0, codeValue = 0, rateValue = 0;
        stored[1]->ToDouble(&count);
        stored[2]->ToDouble(&codeValue);
        stored[3]->ToDouble(&rateValue);
        EXPECT_EQ(count, row.count);
        EXPECT_EQ(codeValue, row.code);
        EXPECT_EQ(rateValue, row.rate);
        ASSERT_TRUE(stored[4].has_value());
        EXPECT_EQ(std::wstring(stored[4]->bstrVal), std::wstring(row.label.begin(), row.label.end()));
        EXPECT_FALSE(stored[5].has_value());
    }
    EXPECT_EQ(VatClose(&handle), 0);
    EXPECT_NE(VatClose(&handle), 0);
    EXPECT_NE(VatRecordPut2(&handle, 0, std::vector<uint8_t>(64).data()), 0);

    // A table that cannot be put in place: -1 and nothing beside the grid.
    WriteGrid(Path("blocked"), Zones());
    fs::create_directories(Path("blocked.vat.dbf/occupied"));
    const auto before = FilesIn(folder);
    ValueTableHandle blocked{};
    EXPECT_NE(VatCreate(Path("blocked").c_str(), nullptr, &blocked), 0);
    EXPECT_EQ(FilesIn(folder), before);
}

// Closing a created integer grid with a forced VAT builds it from the cells written; a float
// grid and an empty one close without a table.
TEST_F(EngineVat, ForcedVatOnCloseCountsTheWrittenCells) {
    const double cell[2] = {1, 1}, box[4] = {0, 0, 6, 3};
    for (const int32_t kind : {1, 2}) {
        SCOPED_TRACE(kind);
        int32_t description[64] = {};
        description[4] = kind;
        const std::string path = Path(kind == 1 ? "ints" : "floats");
        const int32_t out = CellLyrCreate(path.c_str(), 0, 4, description, cell, box);
        ASSERT_GT(out, 0);
        std::map<int64_t, int64_t> expected;
        for (int32_t row = 0; row < 3; ++row) {
            std::vector<int32_t> ints(6);
            std::vector<float> floats(6);
            for (int32_t column = 0; column < 6; ++column) {
                const int32_t value = (column * row) % 4 == 3 ? -2147483647 : (column + 2 * row) % 3 - 1;
                ints[static_cast<size_t>(column)] = value;
                floats[static_cast<size_t>(column)] = static_cast<float>(value);
                if (value != -2147483647) ++expected[value];
            }
            ASSERT_EQ(CellLyrPutRow(out, row, kind == 1 ? static_cast<void*>(ints.data()) : floats.data()), 0);
        }
        ASSERT_EQ(CellLyrCloseForceVat(out, 0), 0);
        EXPECT_EQ(fs::exists(path + ".vat.dbf"), kind == 1);
        if (kind != 1) continue;
        std::map<int64_t, int64_t> actual;
        for (const auto& [value, row] : ReadHostVat(path + ".vat.dbf").rows) {
            double count = 0;
            row[1]->ToDouble(&count);
            actual[value] = static_cast<int64_t>(count);
        }
        EXPECT_EQ(actual, expected);
    }
    EXPECT_EQ(CellLyrCloseForceVat(12345, 0), -1);
}

}  // namespace
}  // namespace dalk::enginetest
