// The table interface of the callback manager on a raster's VAT: opening it through a
// value-table handle, its items and records as legacy record buffers, record writes and
// their refusals, and the symbol-table slots that reach the same methods.
#include "callbacks/table_helpers.h"
#include "callbacks/table_records.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/symtbl_slots.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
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

    explicit VatFixture(const std::string& literal, const std::string& name) {
        folder = dalk::test::TempFolder() + "/" + name;
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        raster = dalk::test::MakeGeoTiff(folder + "/zones.tif", PT_LONG, 3, 2, {1, 2, 2, 3, 3, 3});
        {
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

int32_t IntAt(const std::vector<char>& record, size_t byte) {
    int32_t v;
    std::memcpy(&v, record.data() + byte, 4);
    return v;
}
double DoubleAt(const std::vector<char>& record, size_t byte) {
    double v;
    std::memcpy(&v, record.data() + byte, 8);
    return v;
}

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
        const std::string tableName = "__" + std::to_string(handle.tableId);
        EXPECT_STREQ(descriptor->tableName, tableName.c_str());
        EXPECT_STREQ(descriptor->fileName, tableName.c_str());
        ComPtr<IDataset> dataset;
        BString datasetName;
        ASSERT_EQ(S_OK, table.As(dataset));
        dataset->get_Name(&datasetName);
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
            positions[static_cast<size_t>(k)] = position;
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
        EXPECT_EQ(item.typeCode, 5);
        ASSERT_EQ(S_OK, f.tables->FindItem(handle.tableId, BString(L"COUNT"), &item));
        EXPECT_EQ(item.startColumn, 5);

        std::vector<char> record(dalk::kMaxRecordBytes);
        struct Row { int32_t value; std::optional<int32_t> land; std::optional<double> rate; const char* name; };
        const Row rows[] = {{1, 110, 0.25, "a"}, {2, std::nullopt, 1.5, " "}, {3, -7, std::nullopt, "ccc"}};
        for (const Row& row : rows) {
            SCOPED_TRACE(row.value);
            ASSERT_EQ(S_OK, f.io->ReadNextRecord(handle.tableId, record.data()));
            EXPECT_EQ(IntAt(record, 4 * size_t(positions[size_t(value)])), row.value);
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
                const double expected = itemName[0] == L'L' ? (row.land ? *row.land : -2147483647.0)
                                                            : (row.rate ? *row.rate : double(MISSINGFLOAT));
                EXPECT_EQ(decoded, expected) << itemName;
            }
        }
        EXPECT_EQ(S_OK, f.io->CloseValueTable(&handle));
        EXPECT_EQ(handle.descriptor, nullptr);
        EXPECT_EQ(S_OK, f.io->CloseValueTable(&handle));   // twice: nothing freed again
    }).join();
}

}  // namespace
