// INFO-style tables of table symbols: a new table in a folder with its placeholder field,
// items added under the schema lock, one item of one record, items of every row, opening
// and existence, and the names the callbacks give back.
#include "callbacks/table_helpers.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"

#include <gdal.h>
#include <gtest/gtest.h>
#include <ogr_api.h>

#include <algorithm>
#include <filesystem>
#include <thread>

namespace {

// Deletes what an earlier run left before making the folder, so a table with the same name can
// neither be opened by mistake nor clash with the new one. The folder stays on disk after the
// test, and the next run clears it.
std::string Fresh(const std::string& name) {
    const std::string folder = dalk::test::TempFolder() + "/" + name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// Reads the file with GDAL itself and not through the host, so the list shows what reached the
// disk. A file that won't open records a failure and gives an empty list, because a function with
// a return value can't use ASSERT.
std::vector<std::string> OgrFieldNames(const std::string& path) {
    std::vector<std::string> names;
    GDALDatasetH ds = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    EXPECT_NE(ds, nullptr) << path;
    if (!ds) return names;
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(GDALDatasetGetLayer(ds, 0));
    // Each name is copied into a string here because the pointer OGR returns belongs to the layer
    // definition and ends with GDALClose.
    for (int k = 0; k < OGR_FD_GetFieldCount(defn); ++k) names.push_back(OGR_Fld_GetNameRef(OGR_FD_GetFieldDefn(defn, k)));
    GDALClose(ds);
    return names;
}

TEST(InfoStyleTables, DefineInAFolderThenTheFirstItemReplacesThePlaceholder) {
    const std::string folder = Fresh("info_define");
    // The join puts every release of the local table, workspace and callback pointers before the
    // file is read below. An ASSERT inside the lambda leaves the lambda alone, so the checks after
    // the join still run when one fails.
    std::thread([&] {
        ComPtr<IWorkspace> ws;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        auto io = Thread<IVUTableIOCallbacks>(dalk::kClsidVUCallbackManager);
        BString symbol;
        // The table pointer is null because no table exists yet: the symbol holds the workspace
        // and the name "fresh", and DefineInfoTable below creates the file.
        ASSERT_EQ(S_OK, tables->AddNewTableSymbol(ws.Get(), nullptr, BString(L"fresh"), 0, &symbol));
        LONG index = -1, kind = -1;
        // A symbol has two numbers: the id carried in its name and its index in the symbol table.
        // The text of the id is turned into the index here because GetWorkspaceKind and GetTable
        // take the index.
        ASSERT_EQ(S_OK, tables->IndexFromIdText(BString(dalk::SymbolIdText(symbol).c_str()), &index));
        ASSERT_EQ(S_OK, tables->GetWorkspaceKind(index, &kind));
        ASSERT_EQ(kind, 3) << "a folder of dBASE tables";
        LONG exists = -1;
        LONG id = -1;
        ASSERT_EQ(S_OK, io->DefineInfoTable(symbol, 0, &id));
        EXPECT_EQ(id, dalk::TableIdFromName(symbol));
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, tables->GetTable(index, &table));
        // Starts at -1 so that a search that writes nothing counts as not found; the result code
        // of FindField isn't looked at.
        LONG placeholder = -1;
        table->FindField(BString(L"_TMP"), &placeholder);
        EXPECT_GE(placeholder, 0);
        EXPECT_EQ(S_OK, io->InfoTableExists(symbol, &exists));
        EXPECT_EQ(exists, 1);

        const dalk::ItemDefinition code{0, 6, 3, -1, 6};
        ASSERT_EQ(S_OK, io->AddInfoItem(id, BString(L"LANDCODE"), nullptr, &code));
        // Reset because the search above left a position of 0 or more, which would look like a
        // placeholder that is still there. The table pointer is the one fetched before the item
        // was added, so the change must show through an object already held.
        placeholder = -1;
        table->FindField(BString(L"_TMP"), &placeholder);
        EXPECT_LT(placeholder, 0);
        // The field checker's name: dBASE names are cut to 10 characters.
        BString valid;
        ASSERT_EQ(S_OK, io->ValidateItemName(id, BString(L"AVERYLONGITEMNAME"), &code, &valid));
        EXPECT_STREQ(valid.c_str(), L"AVERYLONGI");
        // The item is registered for the record callbacks.
        dalk::ItemDefinition found{};
        EXPECT_EQ(S_OK, tables->FindItem(id, BString(L"LANDCODE"), &found));
        BString base;
        // A name that is no symbol comes back unchanged, with its dot and what follows it.
        EXPECT_EQ(S_OK, io->GetTableBaseName(BString(L"plain.name"), &base));
        EXPECT_STREQ(base.c_str(), L"plain.name");
        LONG none = 0;
        // For a symbol id that was not registered the answer is an error code, not success with 0,
        // so a caller must look at the result before the flag.
        EXPECT_EQ(E_FAIL, io->InfoTableExists(BString(L"__95555"), &none));
    }).join();
    const auto names = OgrFieldNames(folder + "/fresh.dbf");
    // Both searches are needed: the first shows that the item was saved, the second that the
    // placeholder was removed from the file and not just from the open table.
    EXPECT_NE(std::find(names.begin(), names.end(), "LANDCODE"), names.end());
    EXPECT_EQ(std::find(names.begin(), names.end(), "_TMP"), names.end());
}

TEST(InfoStyleTables, ItemValuesOfOneRecordAndOfEveryRow) {
    const std::string folder = Fresh("info_values");
    {
        // The inner scope releases the workspace that made the table before the thread opens the
        // same file through its own.
        ComPtr<IWorkspace> ws;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        ASSERT_TRUE(dalk::test::MakeTable("VALUE:int,COUNT:int,RATE:double,NAME:text(4)\n1,1,0,a\n2,2,0,b\n3,3,0,c",
                                          ws.Get(), "vals.dbf"));
    }
    std::thread([&] {
        ComPtr<IWorkspace> ws;
        ComPtr<ITable> table;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(folder + "/vals.dbf", &table, true));
        auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        auto io = Thread<IVUTableIOCallbacks>(dalk::kClsidVUCallbackManager);
        BString symbol;
        ASSERT_EQ(S_OK, tables->AddNewTableSymbol(ws.Get(), table.Get(), BString(L"vals"), 0, &symbol));
        ValueTableHandle handle{};
        ASSERT_EQ(S_OK, io->OpenValueTable(symbol, 2, &handle));
        dalk::ItemDefinition rate{}, name{};
        // Items are looked up by the table id in the handle, so this has to follow OpenValueTable.
        ASSERT_EQ(S_OK, tables->FindItem(handle.tableId, BString(L"RATE"), &rate));
        ASSERT_EQ(S_OK, tables->FindItem(handle.tableId, BString(L"NAME"), &name));
        // Records become object ids by the workspace kind (a folder: the record minus 1).
        ASSERT_EQ(S_OK, io->PutItemValue(&handle, 1, &rate, 7.25, nullptr));
        EXPECT_EQ(E_FAIL, io->PutItemValue(&handle, 4, &rate, 1, nullptr));   // one above the row count
        EXPECT_EQ(E_FAIL, io->PutItemValue(&handle, 1, &name, 0, BString(L"toolong")));   // refused, not cut
        // Record 2 is the second row, where "zz" replaces "b". The refused "toolong" has 7
        // characters for a field of 4, and row 1 must still read "a" at the end.
        ASSERT_EQ(S_OK, io->PutItemValue(&handle, 2, &name, 0, BString(L"zz")));
        // Every row: RATE from the value, NAME from the text.
        ComPtr<IStringArray> names;
        ComPtr<IUnknown> made;
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::host::table::CLSID_StringArray, nullptr, 23, uuidof<IUnknown>(), made.AsVoid()));
        ASSERT_EQ(S_OK, made.As(names));
        names->Add(BString(L"COUNT"));
        // The list names COUNT alone, so 9 replaces 1, 2 and 3 in that field while the RATE and
        // NAME values written above must survive.
        ASSERT_EQ(S_OK, io->FillItems(&handle, 1, names.Get(), 9, nullptr));
        LONG id = -1, rows = -1, length = -1;
        ASSERT_EQ(S_OK, io->OpenInfoTable(symbol, &id, &rows, &length));
        EXPECT_EQ(id, handle.tableId);
        EXPECT_EQ(rows, 3);
        // Starts at -1 so that the 0 expected below must have been written by the call.
        LONGLONG tableHandle = -1;
        LONG index = -1;
        tables->IndexFromId(id, &index);
        tables->get_TableHandle(index, &tableHandle);
        EXPECT_EQ(tableHandle, 0);
        // Empties the queue, so a 10411 found below can't come from the calls made earlier in this
        // thread.
        dalk::host::TakeThreadMessages();
        EXPECT_EQ(static_cast<HRESULT>(0x80041098), io->OpenInfoTable(BString(L"__1000777"), &id, &rows, &length));
        bool posted = false;
        // The whole queue is searched because the failed open may post other messages besides this
        // one.
        for (const auto& m : dalk::host::TakeThreadMessages()) posted = posted || m.number == 10411;
        EXPECT_TRUE(posted);
        io->CloseValueTable(&handle);
    }).join();
    GDALDatasetH ds = GDALOpenEx((folder + "/vals.dbf").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_NE(ds, nullptr);
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    OGRFeatureDefnH defn = OGR_L_GetLayerDefn(layer);
    const int rate = OGR_FD_GetFieldIndex(defn, "RATE"), name = OGR_FD_GetFieldIndex(defn, "NAME"),
              count = OGR_FD_GetFieldIndex(defn, "COUNT");
    const double rates[] = {7.25, 0, 0};
    const char* texts[] = {"a", "zz", "c"};
    int k = 0;
    OGR_L_ResetReading(layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        // 7.25 is exact both as decimal text and as a binary double, so plain equality holds after
        // the trip through the file.
        EXPECT_EQ(OGR_F_GetFieldAsDouble(feature, rate), rates[k]) << k;
        EXPECT_STREQ(OGR_F_GetFieldAsString(feature, name), texts[k]) << k;
        EXPECT_EQ(OGR_F_GetFieldAsInteger(feature, count), 9) << k;
        OGR_F_Destroy(feature);
        ++k;
    }
    // Without this count a loop that found no features would pass, having compared nothing.
    EXPECT_EQ(k, 3);
    GDALClose(ds);
}

// A table whose dataset name has the extension ".vat" (in capitals too) is written at the
// object id that equals the record number.
TEST(InfoStyleTables, AVatTableTakesTheRecordNumberAsItsObjectId) {
    const std::string folder = Fresh("info_vat_rule");
    {
        ComPtr<IWorkspace> ws;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        // The host drops the last extension to get the dataset name, so "z.VAT.dbf" gives "z.VAT"
        // and the rule sees ".VAT".
        ASSERT_TRUE(dalk::test::MakeTable("VALUE:int,COUNT:int,RATE:double\n1,1,0\n2,2,0\n3,3,0", ws.Get(), "z.VAT.dbf"));
    }
    std::thread([&] {
        ComPtr<IWorkspace> ws;
        ComPtr<ITable> table;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(folder + "/z.VAT.dbf", &table, true));
        ComPtr<IDataset> dataset;
        BString datasetName;
        ASSERT_EQ(S_OK, table.As(dataset));
        dataset->get_Name(&datasetName);
        // A precondition of the test: with any other dataset name the plain folder rule could
        // apply and the row checked below would be the wrong one.
        ASSERT_STREQ(datasetName.c_str(), L"z.VAT");
        auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        auto io = Thread<IVUTableIOCallbacks>(dalk::kClsidVUCallbackManager);
        BString symbol;
        ASSERT_EQ(S_OK, tables->AddNewTableSymbol(ws.Get(), table.Get(), BString(L"z"), 0, &symbol));
        ValueTableHandle handle{};
        ASSERT_EQ(S_OK, io->OpenValueTable(symbol, 2, &handle));
        dalk::ItemDefinition rate{};
        ASSERT_EQ(S_OK, tables->FindItem(handle.tableId, BString(L"RATE"), &rate));
        ASSERT_EQ(S_OK, io->PutItemValue(&handle, 2, &rate, 4.5, nullptr));
        ComPtr<IRow> row;
        // GetRow takes an object id. Under the folder rule record 2 would be written at id 1 and
        // this row would keep its RATE of 0; reading 4.5 at id 2 shows that nothing was
        // subtracted.
        ASSERT_EQ(S_OK, table->GetRow(2, &row));
        LONG field = -1;
        table->FindField(BString(L"RATE"), &field);
        dalk::VariantHolder value;
        ASSERT_EQ(S_OK, row->get_Value(field, &value));
        EXPECT_EQ(value.dblVal, 4.5);
        io->CloseValueTable(&handle);
    }).join();
}

}  // namespace
