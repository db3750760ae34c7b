// The table interface of the callback manager on a raster's VAT: opening it through a
// value-table handle, its items and records as legacy record buffers, record writes and
// their refusals, and the symbol-table slots that reach the same methods.
#include "callbacks/table_helpers.h"
#include "callbacks/table_records.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/symtbl_slots.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

namespace {

// A raster symbol over a GeoTIFF whose VAT (a dBASE table beside it) holds the literal.
struct VatFixture {
    std::string folder;
    BString symbol;
    ComPtr<IVUCallbackManager> manager;
    ComPtr<IVUTableIOCallbacks> io;
    ComPtr<IVUTableSymbolTable> tables;
    ComPtr<IVUSymbolTable> symbols;
    dalk::test::TestRaster raster;

    // The order matters: the raster is written first, then the table beside it under the raster's
    // file name plus .vat.dbf, and only then is the symbol added, so the table is in place when it
    // is looked for. As in any constructor the checks can only be EXPECT, so they do not stop the
    // test.
    explicit VatFixture(const std::string& literal, const std::string& name) {
        folder = dalk::test::TempFolder() + "/" + name;
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        // One cell of 1, two of 2 and three of 3, which are the counts that the three-row literal
        // gives.
        raster = dalk::test::MakeGeoTiff(folder + "/zones.tif", PT_LONG, 3, 2, {1, 2, 2, 3, 3, 3});
        {
            // The inner scope releases the workspace before the symbol is made.
            ComPtr<IWorkspace> ws;
            EXPECT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
            EXPECT_TRUE(dalk::test::MakeTable(literal, ws.Get(), "zones.tif.vat.dbf"));
        }
        auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
        symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        manager = dalk::ThreadCallbackManager();
        if (manager) manager.As(io);
        EXPECT_TRUE(rasters && symbols && tables && io);
        EXPECT_EQ(S_OK, rasters->AddRasterSymbol(raster.raster.Get(), 0, raster.dataset.Get(), nullptr, nullptr, &symbol));
    }
};

// Copies the bytes out, because a record is a plain char buffer and an offset into it need not
// suit the type being read.
int32_t IntAt(const std::vector<char>& record, size_t byte) {
    int32_t v;
    std::memcpy(&v, record.data() + byte, 4);
    return v;
}
// Offsets are multiples of 4 and not always of 8, so a double may well start at byte 4 or 20.
double DoubleAt(const std::vector<char>& record, size_t byte) {
    double v;
    std::memcpy(&v, record.data() + byte, 8);
    return v;
}

// Opens the VAT, checks the handle against the table behind it, works out the record layout
// independently from the fields, and then reads the rows twice over: once from the raw bytes and
// once through the items.
TEST(TableRecords, OpenedVatItemsAndRecordsFollowTheFieldLayout) {
    std::thread([] {
        VatFixture f("VALUE:int,COUNT:int,LANDCODE:int,RATE:double,NAME:text(8)\n"
                     "1,1,110,0.25,a\n2,2,null,1.5,\n3,3,-7,null,ccc",
                     "records_layout");
        ValueTableHandle handle{};
        ASSERT_EQ(S_OK, f.io->OpenValueTable(f.symbol, 1, &handle));
        EXPECT_GE(handle.tableId, dalk::kFirstTableId);
        EXPECT_EQ(handle.rowCount, 3);
        // The item count is the field count minus 1 (the object id).
        ComPtr<ITable> table;
        LONG index = -1;
        ASSERT_EQ(S_OK, f.tables->IndexFromId(handle.tableId, &index));
        ASSERT_EQ(S_OK, f.tables->GetTable(index, &table));
        ComPtr<IFields> fields;
        ASSERT_EQ(S_OK, table->get_Fields(&fields));
        LONG fieldCount = 0;
        fields->get_FieldCount(&fieldCount);
        EXPECT_EQ(handle.itemCount, fieldCount - 1);
        auto* descriptor = static_cast<dalk::ValueTableDescriptor*>(handle.descriptor);
        ASSERT_NE(descriptor, nullptr);
        // The descriptor names the table by its id behind two underscores, and uses the same text
        // as the file name.
        const std::string tableName = "__" + std::to_string(handle.tableId);
        EXPECT_STREQ(descriptor->tableName, tableName.c_str());
        EXPECT_STREQ(descriptor->fileName, tableName.c_str());
        ComPtr<IDataset> dataset;
        BString datasetName;
        ASSERT_EQ(S_OK, table.As(dataset));
        dataset->get_Name(&datasetName);
        // Building a string from the field relies on a terminator after the 32 characters that are
        // kept.
        EXPECT_EQ(std::string(descriptor->datasetName),
                  String816Helper::convert(datasetName.c_str()).substr(0, 32));

        // The layout, computed here from the fields: position 0 the object id (4 wide when
        // its length is 0), each next position the previous plus the field's length.
        std::vector<LONG> positions(static_cast<size_t>(fieldCount));
        LONG position = 0;
        for (LONG k = 0; k < fieldCount; ++k) {
            ComPtr<IField> field;
            fields->get_Field(k, &field);
            LONG length = 0;
            field->get_Length(&length);
            // Stored before the field's own length is added, so that it is the field's start and
            // not its end.
            positions[static_cast<size_t>(k)] = position;
            // An object id may report length 0; without the width from the symbol table the next
            // field would share its position.
            if (length == 0) f.tables->GetItemWidth(index, k, field.Get(), &length);
            position += length;
        }
        LONG value = -1, land = -1, rate = -1, name = -1;
        table->FindField(BString(L"VALUE"), &value);
        table->FindField(BString(L"LANDCODE"), &land);
        table->FindField(BString(L"RATE"), &rate);
        table->FindField(BString(L"NAME"), &name);

        // Items start at column 1 with VALUE and COUNT 4 wide whatever their fields say.
        dalk::ItemDefinition item{};
        ASSERT_EQ(S_OK, f.tables->FindItem(handle.tableId, BString(L"VALUE"), &item));
        EXPECT_EQ(item.startColumn, 1);
        EXPECT_EQ(item.width, 4);
        // VALUE has type code 5 as an item of a VAT, although its field is a plain integer.
        EXPECT_EQ(item.typeCode, 5);
        ASSERT_EQ(S_OK, f.tables->FindItem(handle.tableId, BString(L"COUNT"), &item));
        // VALUE takes columns 1 to 4, so COUNT starts at 1 + 4 = 5.
        EXPECT_EQ(item.startColumn, 5);

        std::vector<char> record(dalk::kMaxRecordBytes);
        // An empty optional stands for a null in the literal.
        struct Row { int32_t value; std::optional<int32_t> land; std::optional<double> rate; const char* name; };
        // The empty NAME of the second row is expected to come back as a single space.
        const Row rows[] = {{1, 110, 0.25, "a"}, {2, std::nullopt, 1.5, " "}, {3, -7, std::nullopt, "ccc"}};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.value);
            // Each call moves on to the next row, so the expected rows have to be listed in table
            // order.
            ASSERT_EQ(S_OK, f.io->ReadNextRecord(handle.tableId, record.data()));
            EXPECT_EQ(IntAt(record, 4 * size_t(positions[size_t(value)])), row.value);
            // A null integer reaches the buffer as -2147483647 and a null double as MISSINGFLOAT;
            // a record has no separate null flag.
            EXPECT_EQ(IntAt(record, 4 * size_t(positions[size_t(land)])), row.land ? *row.land : -2147483647);
            EXPECT_EQ(DoubleAt(record, 4 * size_t(positions[size_t(rate)])),
                      row.rate ? *row.rate : static_cast<double>(MISSINGFLOAT));
            EXPECT_STREQ(record.data() + 4 * size_t(positions[size_t(name)]), row.name);
            // The items decode from the buffer where the layout put them.
            for (const wchar_t* itemName : {L"LANDCODE", L"RATE"}) {
                ASSERT_EQ(S_OK, f.tables->FindItem(handle.tableId, BString(itemName), &item)) << itemName;
                double decoded = 0;
                BString text;
                ASSERT_EQ(S_OK, f.io->GetRecordItem(handle.tableId, record.data(), 0, &item, &decoded, &text));
                // The first letter tells the two items apart: L is LANDCODE, the other is RATE.
                // Nulls decode to the same NoData values that the raw bytes hold.
                const double expected = itemName[0] == L'L' ? (row.land ? *row.land : -2147483647.0)
                                                            : (row.rate ? *row.rate : double(MISSINGFLOAT));
                EXPECT_EQ(decoded, expected) << itemName;
            }
        }
        EXPECT_EQ(S_OK, f.io->CloseValueTable(&handle));
        // The handle no longer points at the descriptor once it is closed, which is what lets a
        // second close find nothing to free.
        EXPECT_EQ(handle.descriptor, nullptr);
        EXPECT_EQ(S_OK, f.io->CloseValueTable(&handle));   // twice: nothing freed again
    }).join();
}

}  // namespace

namespace {

// The layout positions of a table's fields, computed from the fields as the record
// readers describe them (a field without a length takes the symbol's item width).
std::vector<LONG> Positions(IVUTableSymbolTable* tables, LONG index, IFields* fields) {
    LONG count = 0;
    fields->get_FieldCount(&count);
    std::vector<LONG> positions;
    LONG position = 0;
    for (LONG k = 0; k < count; ++k) {
        ComPtr<IField> field;
        fields->get_Field(k, &field);
        LONG length = 0;
        field->get_Length(&length);
        // Pushed before the width is added: widths 4, 9 and 9 give positions 0, 4 and 13. In a
        // record they become byte offsets 0, 16 and 52.
        positions.push_back(position);
        if (length == 0) tables->GetItemWidth(index, k, field.Get(), &length);
        position += length;
    }
    return positions;
}

// The optionals keep a null apart from a stored 0. The types start as OFTMaxType, which is no real
// field type, so one that was never filled in fails its comparison.
struct OgrRow {
    int value = 0, count = 0;
    std::optional<int> land;
    std::optional<double> rate;
    std::string name;
    OGRFieldType landType = OFTMaxType, rateType = OFTMaxType, nameType = OFTMaxType;
};

// The table read back with OGR, not through the host.
std::vector<OgrRow> ReadWithOgr(const std::string& path) {
    std::vector<OgrRow> rows;
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    EXPECT_NE(ds, nullptr) << path;
    // ASSERT cannot be used in a function that returns a value, so a failed open is reported above
    // and gives an empty list, which the caller's size check then catches.
    if (!ds) return rows;
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    const int value = OGR_FD_GetFieldIndex(defn, "VALUE"), count = OGR_FD_GetFieldIndex(defn, "COUNT");
    const int land = OGR_FD_GetFieldIndex(defn, "LANDCODE"), rate = OGR_FD_GetFieldIndex(defn, "RATE");
    const int name = OGR_FD_GetFieldIndex(defn, "NAME");
    EXPECT_TRUE(value >= 0 && count >= 0 && land >= 0 && rate >= 0 && name >= 0);
    OGR_L_ResetReading(layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        OgrRow row;
        row.value = OGR_F_GetFieldAsInteger(feature, value);
        row.count = OGR_F_GetFieldAsInteger(feature, count);
        // OGR returns 0 for a null integer, so the null test has to come first or a missing
        // LANDCODE would look like a real 0.
        if (OGR_F_IsFieldSetAndNotNull(feature, land)) row.land = OGR_F_GetFieldAsInteger(feature, land);
        if (OGR_F_IsFieldSetAndNotNull(feature, rate)) row.rate = OGR_F_GetFieldAsDouble(feature, rate);
        // Copied into the row, because the text belongs to the feature, which is destroyed below.
        row.name = OGR_F_GetFieldAsString(feature, name);
        // Types belong to the layer and not to the feature; repeating them in each row lets the
        // test look at the first row alone.
        row.landType = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, land));
        row.rateType = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, rate));
        row.nameType = OGR_Fld_GetType(OGR_FD_GetFieldDefn(defn, name));
        rows.push_back(row);
        // The caller owns each feature that OGR_L_GetNextFeature returns, and must give it back
        // before the dataset is closed.
        OGR_F_Destroy(feature);
    }
    GDALClose(ds);
    return rows;
}

// Creates a small table, adds fields and records to it through the callbacks on another thread,
// and then reads the file back with OGR, so a mistake shared by the host's writing and reading
// would still show.
TEST(TableRecords, VatRoundTripThroughTheHostTableKeepsValuesAndTypes) {
    const std::string folder = dalk::test::TempFolder() + "/records_round_trip";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    {
        ComPtr<IWorkspace> ws;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        ASSERT_TRUE(dalk::test::MakeTable("VALUE:int,COUNT:int\n1,5\n2,7", ws.Get(), "round.dbf"));
    }
    // The pointers declared in the lambda are released when it ends, before the file is read
    // again. A failed ASSERT leaves only the lambda, so the checks after the join run in that case
    // too.
    std::thread([&] {
        ComPtr<IWorkspace> ws;
        ComPtr<ITable> table;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(folder + "/round.dbf", &table, true));
        auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        auto io = Thread<IVUTableIOCallbacks>(dalk::kClsidVUCallbackManager);
        ASSERT_TRUE(tables && symbols && io);
        BString symbol;
        ASSERT_EQ(S_OK, tables->AddNewTableSymbol(ws.Get(), table.Get(), BString(L"round"), 0, &symbol));
        ValueTableHandle handle{};
        // This test writes to the table and opens it with 2, where the tests that only read pass
        // 1.
        ASSERT_EQ(S_OK, io->OpenValueTable(symbol, 2, &handle));
        ASSERT_EQ(handle.rowCount, 2);
        // The values are start column, width, type code, decimals and output width. RATE has 3
        // decimals, just enough to keep -0.125 exact.
        const dalk::ItemDefinition land{0, 4, 3, -1, 4}, rate{0, 8, 4, 3, 12}, name{0, 8, 2, -1, 8};
        // Adding VALUE or COUNT again, or with the no-records flag to a table with rows, is refused.
        EXPECT_EQ(E_FAIL, io->AddValueTableItem(&handle, BString(L"count"), BString(L""), VARIANT_FALSE, &land));
        EXPECT_EQ(E_FAIL, io->AddValueTableItem(&handle, BString(L"LANDCODE"), BString(L""), VARIANT_TRUE, &land));
        ASSERT_EQ(S_OK, io->AddValueTableItem(&handle, BString(L"LANDCODE"), BString(L""), VARIANT_FALSE, &land));
        ASSERT_EQ(S_OK, io->AddValueTableItem(&handle, BString(L"RATE"), BString(L""), VARIANT_FALSE, &rate));
        ASSERT_EQ(S_OK, io->AddValueTableItem(&handle, BString(L"NAME"), BString(L""), VARIANT_FALSE, &name));

        LONG index = -1;
        ASSERT_EQ(S_OK, tables->IndexFromId(handle.tableId, &index));
        ComPtr<IFields> fields;
        ASSERT_EQ(S_OK, table->get_Fields(&fields));
        // Computed after the three items were added; positions taken earlier would have no entry
        // for the new fields.
        const std::vector<LONG> at = Positions(tables.Get(), index, fields.Get());
        // Gives the byte offset of a field in the record, four times its layout position.
        auto field = [&](const wchar_t* n) {
            LONG k = -1;
            table->FindField(BString(n), &k);
            EXPECT_GE(k, 0) << n;
            return 4 * size_t(at[size_t(k)]);
        };
        std::vector<char> record(dalk::kMaxRecordBytes, 0);
        // All writes go to one shared buffer, so a field that is not put again keeps its value
        // from the record before.
        auto putInt = [&](const wchar_t* n, int32_t v) { std::memcpy(record.data() + field(n), &v, 4); };
        auto putDouble = [&](const wchar_t* n, double v) { std::memcpy(record.data() + field(n), &v, 8); };
        // The terminator is copied along, so that a short text ends properly over a longer one.
        auto putText = [&](const wchar_t* n, const char* v) { std::memcpy(record.data() + field(n), v, std::strlen(v) + 1); };

        // Record 0 appends as record 3; the legacy NoData writes a null.
        putInt(L"VALUE", 3);
        putInt(L"COUNT", 9);
        // As a signed integer this is -2147483647, the integer NoData.
        putInt(L"LANDCODE", static_cast<int32_t>(0x80000001u));
        putDouble(L"RATE", 2.5);
        putText(L"NAME", "ccc");
        ASSERT_EQ(S_OK, io->PutValueTableRecord(&handle, 0, record.data()));
        EXPECT_EQ(handle.rowCount, 3);
        // Record 1 rewritten in place, its text through the item store.
        putInt(L"VALUE", 1);
        putInt(L"COUNT", 5);
        putInt(L"LANDCODE", 110);
        putDouble(L"RATE", -0.125);
        dalk::ItemDefinition nameItem{};
        ASSERT_EQ(S_OK, tables->FindItem(handle.tableId, BString(L"NAME"), &nameItem));
        // Eight characters exactly fill the field; the store below tries nine.
        ASSERT_EQ(S_OK, io->PutRecordItem(handle.tableId, &nameItem, 0, BString(L"abcdefgh"), 0, record.data()));
        // A text longer than its field is refused and leaves the buffer as it was.
        EXPECT_EQ(E_FAIL, io->PutRecordItem(handle.tableId, &nameItem, 0, BString(L"abcdefghi"), 0, record.data()));
        EXPECT_STREQ(record.data() + field(L"NAME"), "abcdefgh");
        // Goes by table id, where the append above went by handle. The buffer still holds every
        // field, so the whole row is replaced.
        ASSERT_EQ(S_OK, io->PutRecord(handle.tableId, 1, record.data(), VARIANT_TRUE));
        // A record further past the end than the next one is refused, and nothing is added.
        EXPECT_EQ(E_FAIL, io->PutRecord(handle.tableId, 5, record.data(), VARIANT_TRUE));
        LONGLONG rows = 0;
        table->RowCount(nullptr, &rows);
        EXPECT_EQ(rows, 3);
        // The search by VALUE finds the appended row and makes it the current one.
        LONG oid = -1;
        EXPECT_EQ(S_OK, io->SelectValue(handle.tableId, 3, &oid, record.data()));
        // The buffer held a COUNT of 5 from the rewrite of record 1; the 9 shows that the search
        // has loaded the row it found.
        EXPECT_EQ(IntAt(record, field(L"COUNT")), 9);
        // No match is answered with -1 itself, not with E_FAIL.
        EXPECT_EQ(-1, io->SelectValue(handle.tableId, 77, &oid, record.data()));
        EXPECT_EQ(S_OK, io->CloseValueTable(&handle));
        // Closing removed the table symbol.
        LONG gone = -1;
        // Either answer will do: a failed lookup, or a success that leaves the index negative.
        EXPECT_TRUE(FAILED(tables->IndexFromId(handle.tableId, &gone)) || gone < 0);
    }).join();

    const std::vector<OgrRow> rows = ReadWithOgr(folder + "/round.dbf");
    // The rows are indexed below, so a wrong count has to stop the test here.
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].value, 1);
    EXPECT_EQ(rows[0].count, 5);
    // An optional compared with a number is equal only when it holds a value, so a null would fail
    // here too.
    EXPECT_EQ(rows[0].land, 110);
    EXPECT_EQ(rows[0].rate, -0.125);
    EXPECT_EQ(rows[0].name, "abcdefgh");
    // The second row was never written after the table was made: its old values must survive the
    // added fields, and its LANDCODE must be null.
    EXPECT_EQ(rows[1].value, 2);
    EXPECT_EQ(rows[1].count, 7);
    EXPECT_FALSE(rows[1].land.has_value());
    EXPECT_EQ(rows[2].value, 3);
    EXPECT_EQ(rows[2].count, 9);
    EXPECT_FALSE(rows[2].land.has_value());
    EXPECT_EQ(rows[2].rate, 2.5);
    EXPECT_EQ(rows[2].name, "ccc");
    // dBASE keeps integers, numbers with decimals and texts apart.
    EXPECT_TRUE(rows[0].landType == OFTInteger || rows[0].landType == OFTInteger64) << rows[0].landType;
    EXPECT_EQ(rows[0].rateType, OFTReal);
    EXPECT_EQ(rows[0].nameType, OFTString);
}

}  // namespace

namespace {

// A dataset name longer than its descriptor field is cut to 32 characters.
TEST(TableRecords, LongDatasetNamesAreCutInTheDescriptor) {
    const std::string folder = dalk::test::TempFolder() + "/records_long_name";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    // Eight characters more than the descriptor keeps.
    const std::string name(40, 'n');
    {
        ComPtr<IWorkspace> ws;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        ASSERT_TRUE(dalk::test::MakeTable("VALUE:int,COUNT:int\n1,5", ws.Get(), name + ".dbf"));
    }
    // The folder and name are captured by reference, which holds because the thread is joined
    // before they go out of scope.
    std::thread([&] {
        ComPtr<IWorkspace> ws;
        ComPtr<ITable> table;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(folder + "/" + name + ".dbf", &table));
        auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        auto io = Thread<IVUTableIOCallbacks>(dalk::kClsidVUCallbackManager);
        BString symbol;
        ASSERT_EQ(S_OK, tables->AddNewTableSymbol(ws.Get(), table.Get(), BString(L"long"), 0, &symbol));
        ValueTableHandle handle{};
        ASSERT_EQ(S_OK, io->OpenValueTable(symbol, 1, &handle));
        const auto* descriptor = static_cast<const dalk::ValueTableDescriptor*>(handle.descriptor);
        ASSERT_NE(descriptor, nullptr);
        EXPECT_EQ(std::string(descriptor->datasetName), name.substr(0, 32));
        // The record reader answers 1 row and then the end once.
        std::vector<char> record(dalk::kMaxRecordBytes);
        EXPECT_EQ(S_OK, io->ReadNextRecord(handle.tableId, record.data()));
        // This reader reports the end as E_FAIL, unlike ReadNextCursorRecord, which answers
        // S_FALSE.
        EXPECT_EQ(E_FAIL, io->ReadNextRecord(handle.tableId, record.data()));
        io->CloseValueTable(&handle);
    }).join();
}

}  // namespace

namespace {

// A VAT created for a host raster whose band table has VALUE and COUNT: registered as a
// table symbol with its items, nothing added, the record length that of the two fields.
TEST(TableRecords, CreatedVatOfAHostRasterIsRegisteredWithItsItems) {
    std::thread([] {
        VatFixture f("VALUE:int,COUNT:int,LANDCODE:int\n1,1,5", "records_create");
        ValueTableHandle handle{};
        ASSERT_EQ(S_OK, f.io->CreateValueTable(f.symbol, nullptr, &handle));
        EXPECT_EQ(handle.mode, 2);
        // The raster's own table has one row, yet the handle of a created table starts at 0.
        EXPECT_EQ(handle.rowCount, 0);
        EXPECT_EQ(handle.reserved, -1);
        LONG index = -1;
        ASSERT_EQ(S_OK, f.tables->IndexFromId(handle.tableId, &index));
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, f.tables->GetTable(index, &table));
        ComPtr<IFields> fields;
        ASSERT_EQ(S_OK, table->get_Fields(&fields));
        LONG count = 0, value = -1, counts = -1;
        fields->get_FieldCount(&count);
        // Here every field is counted, while OpenValueTable leaves one out for the object id.
        EXPECT_EQ(handle.itemCount, count);
        table->FindField(BString(L"VALUE"), &value);
        table->FindField(BString(L"COUNT"), &counts);
        LONG valueLength = 0, countLength = 0;
        ComPtr<IField> field;
        fields->get_Field(value, &field);
        field->get_Length(&valueLength);
        fields->get_Field(counts, &field);
        field->get_Length(&countLength);
        // LANDCODE is not part of the sum, although it is registered as an item.
        EXPECT_EQ(handle.recordLength, valueLength + countLength);
        LONGLONG tableHandle = 0;
        f.tables->get_TableHandle(index, &tableHandle);
        // The symbol table keeps the address of the caller's struct, so the handle must not be
        // moved or copied elsewhere while the table is open.
        EXPECT_EQ(tableHandle, reinterpret_cast<LONGLONG>(&handle));
        dalk::ItemDefinition item{};
        EXPECT_EQ(S_OK, f.tables->FindItem(handle.tableId, BString(L"LANDCODE"), &item));
        // VALUE and COUNT take four columns each from column 1, so the third item starts at 1 + 4
        // + 4 = 9.
        EXPECT_EQ(item.startColumn, 9);
        EXPECT_EQ(S_OK, f.io->CloseValueTable(&handle));
        // A name that is no raster symbol name: message 10410.
        dalk::host::TakeThreadMessages();
        ValueTableHandle other{};
        EXPECT_EQ(E_FAIL, f.io->CreateValueTable(BString(L"plain"), nullptr, &other));
        bool posted = false;
        // The message may stand anywhere among those posted, so the loop remembers a match instead
        // of looking at the last one.
        for (const auto& m : dalk::host::TakeThreadMessages()) posted = posted || m.number == 10410;
        EXPECT_TRUE(posted);
    }).join();
}

}  // namespace
