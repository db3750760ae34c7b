// Slot 76 writes one item of a value-table record: the record the engine names is the row
// that the engine reads back for the same record (slot 71), on a folder table that maps
// records by its workspace kind and on a ".vat" table, which takes the record minus one
// as its object id.
#include "callbacks/symtbl_callbacks.h"
#include "callbacks/table_helpers.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/symtbl_slots.h"
#include "platform/legacy/velkor/velkor.h"
#include "server/class_map.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>

namespace {

template <class Fn>
Fn SlotFn(int32_t index) {
    dalk::InstallLegacyEngineHooks();
    return reinterpret_cast<Fn>(CALL_GetCall(SYMTBL_Call(), index));
}

std::string Fresh(const std::string& name) {
    const std::string folder = (std::filesystem::temp_directory_path() / ("dalk_slotmend_" + name)).string();
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

double Rate(ITable* table, LONGLONG oid) {
    ComPtr<IRow> row;
    LONG field = -1;
    dalk::VariantHolder value;
    if (FAILED(table->GetRow(oid, &row)) || !row || table->FindField(BString(L"RATE"), &field) != S_OK ||
        FAILED(row->get_Value(field, &value)))
        return -1;
    return value.dblVal;
}

TEST(TableSlotMends, ItemValueOfARecordLandsOnTheRowThatRecordReads) {
    using PutItem = int32_t (*)(ValueTableHandle*, int32_t, const int32_t*, double, const char*);
    using Items = int32_t (*)(ValueTableHandle*, int32_t, int32_t*, int32_t*);
    auto putItem = SlotFn<PutItem>(76);
    auto items = SlotFn<Items>(71);
    struct Case { const char* file; bool vat; };
    for (const Case& c : {Case{"rates.dbf", false}, Case{"grid.vat.dbf", true}}) {
        SCOPED_TRACE(c.file);
        const std::string folder = Fresh(c.vat ? "vat" : "plain");
        {
            ComPtr<IWorkspace> ws;
            ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
            ASSERT_TRUE(dalk::test::MakeTable("VALUE:int,COUNT:int,RATE:double\n10,1,0\n20,2,0\n30,3,0\n40,4,0",
                                              ws.Get(), c.file));
        }
        std::thread([&] {
            ComPtr<IWorkspace> ws;
            ComPtr<ITable> table;
            ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
            ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(folder + "/" + c.file, &table, true));
            ASSERT_EQ(c.vat, dalk::IsVatTable(table.Get()));
            auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
            auto io = Thread<IVUTableIOCallbacks>(dalk::kClsidVUCallbackManager);
            BString symbol;
            ASSERT_EQ(S_OK, tables->AddNewTableSymbol(ws.Get(), table.Get(), BString(L"t"), 0, &symbol));
            ValueTableHandle handle{};
            ASSERT_EQ(S_OK, io->OpenValueTable(symbol, 2, &handle));
            LONG index = -1, kind = -1;
            LONGLONG tableHandle = 0;
            ASSERT_EQ(S_OK, tables->IndexFromId(handle.tableId, &index));
            ASSERT_EQ(S_OK, tables->GetWorkspaceKind(index, &kind));
            tables->get_TableHandle(index, &tableHandle);
            dalk::ItemDefinition rate{};
            ASSERT_EQ(S_OK, tables->FindItem(handle.tableId, BString(L"RATE"), &rate));
            for (int32_t record = 1; record <= 4; ++record) {
                SCOPED_TRACE(record);
                ASSERT_EQ(0, putItem(&handle, record, reinterpret_cast<const int32_t*>(&rate), 100.0 + record, ""));
                // The row meant: a value table's record minus one; any other table's record
                // by its workspace kind, the rule its readers use.
                const LONGLONG oid = c.vat ? record - 1 : dalk::ObjectIdOfRecord(kind, tableHandle != 0, record);
                EXPECT_EQ(100.0 + record, Rate(table.Get(), oid));
                if (!c.vat) {
                    int32_t value = 0, count = 0;
                    ASSERT_EQ(0, items(&handle, record, &value, &count));
                    ComPtr<IRow> row;
                    ASSERT_EQ(S_OK, table->GetRow(oid, &row));
                    dalk::VariantHolder stored;
                    LONG field = -1;
                    table->FindField(BString(L"VALUE"), &field);
                    ASSERT_EQ(S_OK, row->get_Value(field, &stored));
                    EXPECT_EQ(value, stored.lVal);
                }
            }
            // Every row holds the value of its own record: none was written twice.
            for (int32_t record = 1; record <= 4; ++record) {
                const LONGLONG oid = c.vat ? record - 1 : dalk::ObjectIdOfRecord(kind, tableHandle != 0, record);
                EXPECT_EQ(100.0 + record, Rate(table.Get(), oid)) << record;
            }
            io->CloseValueTable(&handle);
            tables = nullptr;
        }).join();
    }
}

}  // namespace
