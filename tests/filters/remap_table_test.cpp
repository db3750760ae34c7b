// Remap tables: saving as new INFO tables (read back through OGR directly and through the
// host), temporary tables, reading MAPPING rows, field-name maps, the typed table loads,
// writing into a caller's table, and the failures that must leave nothing behind.
#include "tests/filters/remap_fixture.h"

#include "tests/support/table_literal.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

namespace dalk::test {
namespace {

namespace fs = std::filesystem;

// One row cut down to what numeric and string tables share, so a single expected list serves both
// layouts. The equality here and the stream operator below let gtest compare whole vectors and
// print the rows that differ.
struct DbfRow {
    std::string key;  // FROM-TO for numeric rows, IN for string rows
    // Empty for a null OUT, which a plain int could not tell from a stored 0.
    std::optional<int> out;
    std::string mapping;
    bool operator==(const DbfRow& o) const { return key == o.key && out == o.out && mapping == o.mapping; }
};
std::ostream& operator<<(std::ostream& os, const DbfRow& r) {
    return os << r.key << " " << (r.out ? std::to_string(*r.out) : std::string("null")) << " " << r.mapping;
}

// %g drops trailing zeros and keeps six significant digits, so 1.0 gives "1" and 9.5 gives "9.5".
// That is how the "1-5" and "9.5-9.5" keys of the expected rows come about.
std::string Number(double v) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%g", v);
    return buffer;
}

// The rows of a dBASE file, read with OGR (not through the host).
std::vector<DbfRow> ReadDbf(const std::string& path) {
    std::vector<DbfRow> rows;
    // The unique_ptr closes the dataset on either return.
    std::unique_ptr<GDALDataset> ds(static_cast<GDALDataset*>(GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr)));
    if (!ds) {
        ADD_FAILURE() << "cannot open " << path;
        return rows;
    }
    OGRLayer* layer = ds->GetLayer(0);
    OGRFeatureDefn* defn = layer->GetLayerDefn();
    // GetFieldIndex answers -1 for a name the table lacks. A string table has IN and a numeric one
    // has FROM and TO, so the sign of the IN index picks how the key is built further down.
    int from = defn->GetFieldIndex("FROM"), to = defn->GetFieldIndex("TO"), in = defn->GetFieldIndex("IN");
    int out = defn->GetFieldIndex("OUT"), mapping = defn->GetFieldIndex("MAPPING");
    EXPECT_TRUE(out >= 0 && mapping >= 0);
    OGRFieldType outType = defn->GetFieldDefn(out)->GetType();
    // OGR chooses the 32-bit or 64-bit integer type for a dBASE number from the column's width, so
    // either one passes.
    EXPECT_TRUE(outType == OFTInteger || outType == OFTInteger64);
    layer->ResetReading();
    // GetNextFeature hands over ownership, which is why the loop ends by destroying the feature.
    while (OGRFeature* f = layer->GetNextFeature()) {
        DbfRow row;
        // OGR reads a null number as 0, so the key "0-0" stands for stored zeros and for null
        // bounds alike.
        row.key = in >= 0 ? f->GetFieldAsString(in)
                          : Number(f->GetFieldAsDouble(from)) + "-" + Number(f->GetFieldAsDouble(to));
        // Checked before reading, because GetFieldAsInteger would turn a null into 0.
        if (f->IsFieldSetAndNotNull(out)) row.out = f->GetFieldAsInteger(out);
        row.mapping = f->GetFieldAsString(mapping);
        rows.push_back(row);
        OGRFeature::DestroyFeature(f);
    }
    return rows;
}

// Widens byte by byte, which is right for ASCII paths alone; a multi-byte character would come out
// as several.
std::wstring Wide(const std::string& s) { return std::wstring(s.begin(), s.end()); }

// The counterpart of ReadDbf: it goes through the host's table layer, so a table saved by the host
// can be loaded back by a remap.
ComPtr<ITable> OpenDbf(const std::string& path) {
    ComPtr<ITable> table;
    EXPECT_EQ(S_OK, host::table::OpenTableFile(path, &table));
    return table;
}

// The ranges are mapped out of order, and the saved rows come out ascending by FROM. Marking
// exactly [6, 8] turns the existing entry into a NoData entry instead of adding a second one, so
// its former output 3 appears nowhere.
TEST(RemapTable, NumericSaveWritesRowsAndReadsBack) {
    const std::string folder = NewTempFolder();
    auto remap = NewNumberRemap();
    remap->MapRange(6, 8, 3);
    remap->MapRange(1, 5, 10);
    remap->MapRangeToNoData(6, 8);  // marks [6, 8]
    remap->MapValue(9.5, -2);
    // This value shows up twice in the saved table: as OUT of the ValueToNoData row, and in a
    // closing NoDataToValue row that carries the value itself.
    As<IRemap>(remap)->put_NoDataValue(-9999);
    // Drops what the setup may have posted, so the empty list expected below speaks for SaveAs
    // alone.
    host::ClearThreadMessages();
    ASSERT_EQ(S_OK, As<IRemap>(remap)->SaveAs(BString(Wide(folder + "/numbers"))));
    EXPECT_TRUE(TakeMessageNumbers().empty());

    // A NoData entry carries the NoData output value, not the row before's output.
    EXPECT_EQ((std::vector<DbfRow>{{"1-5", 10, "ValueToValue"},
                                   {"6-8", -9999, "ValueToNoData"},
                                   {"9.5-9.5", -2, "ValueToValue"},
                                   {"0-0", -9999, "NoDataToValue"}}),
              ReadDbf(folder + "/numbers.dbf"));

    // The round trip is compared twice, by the remap's own IsEqual and by listing the entries, so
    // that an IsEqual that is too generous would not hide a difference.
    auto loaded = NewNumberRemap();
    ASSERT_EQ(S_OK, As<IRemap>(loaded)->LoadFromTable(OpenDbf(folder + "/numbers.dbf").Get()));
    VARIANT_BOOL equal = VARIANT_FALSE;
    As<IClone>(remap)->IsEqual(As<IClone>(loaded).Get(), &equal);
    EXPECT_EQ(VARIANT_TRUE, equal);
    EXPECT_EQ(EntriesOf(remap.Get()), EntriesOf(loaded.Get()));
}

TEST(RemapTable, TouchingNoDataEntryReadsBackAsItself) {
    // [250, 400] -> 3 touches the NoData value 400: reading or copying must not mark the range.
    const std::string folder = NewTempFolder();
    auto remap = NewNumberRemap();
    remap->MapRange(250, 400, 3);
    remap->MapValueToNoData(400);
    ASSERT_EQ(S_OK, As<IRemap>(remap)->SaveAs(BString(Wide(folder + "/touching"))));
    auto loaded = NewNumberRemap();
    ASSERT_EQ(S_OK, As<IRemap>(loaded)->LoadFromTable(OpenDbf(folder + "/touching.dbf").Get()));
    // Both entries stay although they overlap at 400. The bounds [400, 400] differ from [250,
    // 400], so no marking takes place, unlike the [6, 8] case above. The NoData entry lists output
    // 0.
    const std::vector<NumberEntry> expected = {{250, 400, 3, false}, {400, 400, 0, true}};
    EXPECT_EQ(expected, EntriesOf(loaded.Get()));
    ComPtr<IClone> clone;
    ASSERT_EQ(S_OK, As<IClone>(remap)->Clone(&clone));
    EXPECT_EQ(expected, EntriesOf(As<INumberRemap>(clone).Get()));
}

// With no NoData value set there is nothing to put in OUT of the NoData entry, and the closing
// NoDataToValue row is left out as well.
TEST(RemapTable, NoDataEntryWithoutNoDataValueHasNullOut) {
    const std::string folder = NewTempFolder();
    auto remap = NewNumberRemap();
    remap->MapRange(1, 2, 5);
    remap->MapValueToNoData(3);
    ASSERT_EQ(S_OK, As<IRemap>(remap)->SaveAs(BString(Wide(folder + "/nulls"))));
    EXPECT_EQ((std::vector<DbfRow>{{"1-2", 5, "ValueToValue"}, {"3-3", std::nullopt, "ValueToNoData"}}),
              ReadDbf(folder + "/nulls.dbf"));
}

TEST(RemapTable, StringTempTableRoundTrip) {
    const std::string folder = NewTempFolder();
    // Sends temporary files to the test's own empty folder, so the directory listing below sees
    // just what the save made.
    ScopedTempDir tmp(folder);
    auto remap = NewStringRemap();
    remap->AddValue(BString(L"forest"), 4);
    remap->AddValue(BString(L"grassland and meadow"), 2);
    remap->MapToNoData(BString(L"water"));
    As<IRemap>(remap)->put_NoDataValue(-1);
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, As<IRemap>(remap)->SaveToTempTable(&table));
    ASSERT_TRUE(table);
    std::vector<std::string> made;
    for (const auto& entry : fs::directory_iterator(folder)) made.push_back(entry.path().filename().string());
    // Fatal, because made[0] is read right after it.
    ASSERT_EQ(1u, made.size());
    // rfind with start position 0 can match only at the front, so this is a prefix test.
    EXPECT_EQ(0u, made[0].rfind("tmp", 0));
    // The table is still held open here, so the rows must have reached the disk by the time
    // SaveToTempTable returns. The NoDataToValue row has an empty IN.
    EXPECT_EQ((std::vector<DbfRow>{{"forest", 4, "ValueToValue"},
                                   {"grassland and meadow", 2, "ValueToValue"},
                                   {"water", -1, "ValueToNoData"},
                                   {"", -1, "NoDataToValue"}}),
              ReadDbf(folder + "/" + made[0]));

    auto loaded = NewStringRemap();
    ASSERT_EQ(S_OK, As<IRemap>(loaded)->LoadFromTable(table.Get()));
    VARIANT_BOOL equal = VARIANT_FALSE;
    As<IClone>(remap)->IsEqual(As<IClone>(loaded).Get(), &equal);
    EXPECT_EQ(VARIANT_TRUE, equal);

    // A bare name lands in the same folder, joined with a separator.
    ASSERT_EQ(S_OK, As<IRemap>(remap)->SaveAs(BString(L"bare")));
    EXPECT_TRUE(fs::exists(folder + "/bare.dbf"));
}

TEST(RemapTable, MappingRowsDecideNoData) {
    auto table = MakeTable(
        "FROM:double, TO:double, OUT:int, MAPPING:text(15)\n"
        "1, 2, 7, ValueToValue\n"
        "3, 5, 0, ValueToNoData\n"
        "0, 0, -99, NoDataToValue\n"
        "10, 11, -5, nodatatovalue\n");
    ASSERT_TRUE(table);
    auto remap = NewNumberRemap();
    ASSERT_EQ(S_OK, As<IRemap>(remap)->LoadFromTable(table.Get()));
    // The third row gives the NoData value and no entry. The fourth spells the same word in lower
    // case and is taken as an ordinary range 10 to 11 with output -5, so the case of that word
    // matters.
    EXPECT_EQ((std::vector<NumberEntry>{{1, 2, 7, false}, {3, 5, 0, true}, {10, 11, -5, false}}), EntriesOf(remap.Get()));
    VARIANT_BOOL set = VARIANT_FALSE;
    LONG value = 0;
    As<IRemap>(remap)->get_NoDataValue(&set, &value);
    EXPECT_EQ(VARIANT_TRUE, set);
    // Still -99: the lower-case row did not replace it with -5.
    EXPECT_EQ(-99, value);
}

// A row without a FROM, TO or OUT value is no entry (it would otherwise read as 0 -> 0);
// a ValueToNoData row needs no OUT.
TEST(RemapTable, RowsWithNullNumbersAreNoEntries) {
    auto table = MakeTable(
        "FROM:double, TO:double, OUT:int, MAPPING:text(15)\n"
        "null, 2, 7, ValueToValue\n"
        "3, null, 8, ValueToValue\n"
        "4, 6, null, ValueToValue\n"
        "20, 21, null, ValueToNoData\n"
        "9, 9, 4, ValueToValue\n");
    ASSERT_TRUE(table);
    auto remap = NewNumberRemap();
    ASSERT_EQ(S_OK, As<IRemap>(remap)->LoadFromTable(table.Get()));
    // Three of the five rows drop out. Had a null read as 0, the first row would have become [0,
    // 2] with output 7. The entries come back ascending, so 9 precedes 20 although its row is
    // last.
    EXPECT_EQ((std::vector<NumberEntry>{{9, 9, 4, false}, {20, 21, 0, true}}), EntriesOf(remap.Get()));
}

TEST(RemapTable, FieldNameMapResolvesAliases) {
    auto table = MakeTable("A:double, B:double, C:int, D:text(15)\n1, 3, 8, ValueToValue\n");
    ASSERT_TRUE(table);
    auto remap = NewNumberRemap();
    host::ClearThreadMessages();
    EXPECT_TRUE(FAILED(As<IRemap>(remap)->LoadFromTable(table.Get())));
    // The failed load posts a single message, for a table with none of the expected field names.
    EXPECT_EQ(std::vector<int32_t>{10010}, TakeMessageNumbers());

    auto aliases = host::table::CreateFields();
    // Two aliases are written "to" and "Mapping" on purpose: the load must match them without
    // regard to case.
    const std::vector<std::pair<const wchar_t*, const wchar_t*>> names = {
        {L"A", L"FROM"}, {L"B", L"to"}, {L"C", L"OUT"}, {L"D", L"Mapping"}};
    for (const auto& [name, alias] : names) {
        // The type is the same for the four fields, even for D, which is text in the table; the
        // map serves for its names and aliases.
        auto field = host::table::CreateField(name, dalkFieldTypeDouble);
        field->put_AliasName(BString(alias));
        aliases->AddField(As<IField>(field).Get());
    }
    ASSERT_EQ(S_OK, As<IRemapPrivate>(remap)->putref_FieldNameMap(As<IFields>(aliases).Get()));
    ASSERT_EQ(S_OK, As<IRemap>(remap)->LoadFromTable(table.Get()));
    EXPECT_EQ((std::vector<NumberEntry>{{1, 3, 8, false}}), EntriesOf(remap.Get()));
}

TEST(RemapTable, TypedLoadsByFieldName) {
    auto table = MakeTable("V:int, R:int, M:text(15)\n1, 10, ValueToValue\n2, 20, ValueToNoData\n");
    ASSERT_TRUE(table);
    auto remap = NewNumberRemap();
    // The output field comes before the input field. With the next argument left out, a V value
    // serves as both bounds, so V = 1 becomes [1, 1].
    ASSERT_EQ(S_OK, remap->LoadFromTable(table.Get(), BString(L"R"), BString(L"V"), vtMissing, VariantHolder(L"M")));
    // The second row's R value 20 is dropped: a NoData entry lists output 0 whatever its row says.
    EXPECT_EQ((std::vector<NumberEntry>{{1, 1, 10, false}, {2, 2, 0, true}}), EntriesOf(remap.Get()));
    LONG digits = -1;
    As<IRemapPrivate>(remap)->get_Precision(&digits);
    EXPECT_EQ(0, digits);  // integer input values

    host::ClearThreadMessages();
    EXPECT_TRUE(FAILED(remap->LoadFromTable(table.Get(), BString(L"R"), BString(L"V"), vtMissing, VariantHolder(L"NOPE"))));
    EXPECT_TRUE(FAILED(remap->LoadFromTable(table.Get(), BString(L"X"), BString(L"V"), vtMissing, vtMissing)));
    EXPECT_TRUE(FAILED(remap->LoadFromTable(nullptr, BString(L"R"), BString(L"V"), vtMissing, vtMissing)));
    auto messages = host::TakeThreadMessages();
    // Three failing loads give three messages, in call order. The unknown mapping field has a
    // number of its own and names the field in its arguments, while the unknown output field gets
    // the number that missing standard fields got above.
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ(10085, messages[0].number);
    EXPECT_EQ(std::vector<std::wstring>{L"NOPE"}, messages[0].args);
    EXPECT_EQ(10010, messages[1].number);
    EXPECT_EQ(10152, messages[2].number);
    EXPECT_EQ(kClsidNumberRemap, messages[2].source);

    auto keys = MakeTable("NAME:text(10), CODE:int\nOak, 1\n pine , 2\n");
    auto strings = NewStringRemap();
    ASSERT_EQ(S_OK, strings->LoadFromTable(keys.Get(), BString(L"CODE"), BString(L"NAME"), vtMissing));
    LONG out = 0;
    VARIANT_BOOL noData = VARIANT_FALSE;
    // The table holds "Oak", so the lookup has to ignore case.
    EXPECT_EQ(S_OK, strings->Lookup(BString(L"OAK"), &out, &noData));
    EXPECT_EQ(1, out);
}

TEST(RemapTable, WriteToTableUsesTheRemapFields) {
    auto remap = NewNumberRemap();
    remap->MapRange(1, 2, 3);
    remap->MapValueToNoData(4);
    ComPtr<IFields> numeric, strings;
    ASSERT_EQ(S_OK, As<IRemapPrivate>(remap)->GetTableFields(&numeric, &strings));
    LONG count = 0;
    numeric->get_FieldCount(&count);
    // Four fields for FROM, TO, OUT and MAPPING; the string layout has IN in place of the two
    // bounds and so counts three.
    EXPECT_EQ(4, count);
    strings->get_FieldCount(&count);
    EXPECT_EQ(3, count);

    const std::string folder = NewTempFolder();
    ComPtr<IWorkspace> workspace;
    ASSERT_EQ(S_OK, host::table::OpenFolderWorkspace(folder, &workspace));
    ComPtr<IFeatureWorkspace> tables = As<IFeatureWorkspace>(workspace);
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, tables->CreateTable(BString(L"written"), numeric.Get(), nullptr, nullptr, nullptr, &table));
    ASSERT_EQ(S_OK, As<IRemapPrivate>(remap)->WriteToTable(table.Get()));
    // Gives up this test's hold on the table before OGR opens the same file.
    table.Reset();
    // No NoData row; the NoData entry has no output value to write.
    EXPECT_EQ((std::vector<DbfRow>{{"1-2", 3, "ValueToValue"}, {"4-4", std::nullopt, "ValueToNoData"}}),
              ReadDbf(folder + "/written.dbf"));
}

TEST(RemapTable, FailedSavesLeaveNothingBehind) {
    const std::string folder = NewTempFolder();
    auto remap = NewNumberRemap();
    remap->MapValue(1, 2);
    auto base = As<IRemap>(remap);
    host::ClearThreadMessages();
    EXPECT_TRUE(FAILED(base->SaveAs(BString(L""))));
    EXPECT_TRUE(FAILED(base->SaveAs(BString(Wide(folder + "/missing/table")))));
    // A save into a missing folder must fail without creating that folder.
    EXPECT_FALSE(fs::exists(folder + "/missing"));
    ASSERT_EQ(S_OK, base->SaveAs(BString(Wide(folder + "/once"))));
    auto before = ReadDbf(folder + "/once.dbf");
    // Changes the remap between the two saves, so an overwrite of the existing table would show up
    // as different rows.
    remap->MapValue(5, 6);
    EXPECT_TRUE(FAILED(base->SaveAs(BString(Wide(folder + "/once")))));
    EXPECT_EQ(before, ReadDbf(folder + "/once.dbf"));
    // One number for each failed save, in order: empty name, missing folder, table already there.
    // The save that succeeded between the last two adds none.
    EXPECT_EQ((std::vector<int32_t>{10124, 10038, 10168}), TakeMessageNumbers());
    size_t files = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(folder)) ++files;
    // Just once.dbf remains, so neither a half-written table nor a side file is left.
    EXPECT_EQ(1u, files);
}

}  // namespace
}  // namespace dalk::test
