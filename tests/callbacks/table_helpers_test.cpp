// The shared helpers of the table callbacks (item definitions of fields, the NoData fill
// of rows, schema changes under the table's lock), item definitions of the record layer,
// the item store and decode slots, and field values and cursors of table symbols.
#include "callbacks/table_helpers.h"
#include "callbacks/symtbl_callbacks.h"
#include "callbacks/table_records.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/symtbl_slots.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>
#include <vector>

namespace {

// Each row pairs a field's host type, length and scale with the type code and decimals it must
// give. Only doubles get a decimal count: 6 when the scale is 0, otherwise the scale itself, so
// scale 3 gives 3. The other rows expect -1.
TEST(TableHelpers, FieldToItemDefByHostType) {
    struct Case { LONG type; LONG length; LONG scale; LONG code; LONG decimals; };
    const Case cases[] = {
        {dalkFieldTypeSmallInteger, 5, 0, 3, -1}, {dalkFieldTypeInteger, 9, 0, 3, -1},
        {dalkFieldTypeSingle, 7, 0, 6, -1},       {dalkFieldTypeDouble, 12, 0, 4, 6},
        {dalkFieldTypeDouble, 12, 3, 4, 3},       {dalkFieldTypeString, 8, 0, 2, -1},
        {dalkFieldTypeDate, 8, 0, 1, -1},         {dalkFieldTypeOID, 4, 0, 5, -1},
        {dalkFieldTypeGeometry, 0, 0, 77, -1},    // unknown: the code stays as it was
    };
    for (const Case& c : cases) {
        ComPtr<IFieldEdit> edit = dalk::host::table::CreateField(L"F", c.type, c.length);
        ASSERT_TRUE(edit);
        // Rows with scale 0 leave the scale as CreateField made it, so the 6 decimals are checked
        // on a field whose scale was never set.
        if (c.scale) edit->put_Scale(c.scale);
        ComPtr<IField> field;
        ASSERT_EQ(S_OK, edit.As(field));
        // The type code starts at 77, a value that no handled type maps to, so the geometry row
        // can tell a code left alone from one that was written.
        dalk::ItemDefinition item{0, 0, 77, 0, 0};
        dalk::FieldToItemDef(field.Get(), 9, &item);
        EXPECT_EQ(item.startColumn, 9) << c.type;
        EXPECT_EQ(item.width, c.length) << c.type;
        EXPECT_EQ(item.outputWidth, c.length) << c.type;
        EXPECT_EQ(item.typeCode, c.code) << c.type;
        EXPECT_EQ(item.decimals, c.decimals) << c.type;
    }
    // Without a field the item must keep what it held; the width of 2 stands for the whole struct
    // here.
    dalk::ItemDefinition untouched{1, 2, 3, 4, 5};
    dalk::FieldToItemDef(nullptr, 9, &untouched);
    EXPECT_EQ(untouched.width, 2);
}

// For kinds 5, 8 and 9 the record number is the object id. For kinds 0 and 3 it is one less and
// does not go below 0, so record 5 gives 4 and record 0 gives 0. Kind 4 depends on the handle
// flag: with it the id is the record minus 1 with no lower limit, so record 0 gives -1; without it
// record 1 stays 1.
TEST(TableHelpers, RecordNumbersBecomeObjectIdsByWorkspaceKind) {
    struct Case { LONG kind; bool handle; LONG record; LONGLONG oid; };
    const Case cases[] = {
        {0, false, 1, 0}, {0, false, 0, 0}, {0, false, 5, 4}, {3, true, 2, 1},
        {5, false, 1, 1}, {8, false, 0, 0}, {9, true, 7, 7},
        {4, true, 1, 0},  {4, false, 1, 1}, {4, true, 0, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(dalk::ObjectIdOfRecord(c.kind, c.handle, c.record), c.oid) << c.kind << " " << c.handle << " " << c.record;
}

// Three rows of four cells are filled to the right of the valid columns and below the valid rows.
// With kind 1, 2 columns and 1 row, cells 0 and 1 of the first row stay as they were and the other
// ten become NoData. The case {2, 4, 3} must change nothing, and {1, 0, 0} must fill everything.
TEST(TableHelpers, FillRowsWithNoDataOutsideTheValidPart) {
    struct Case { LONG kind, validColumns, validRows; };
    const Case cases[] = {{1, 2, 1}, {2, 4, 3}, {1, 0, 0}, {2, 3, 2}};
    uint32_t missing;
    const float m = MISSINGFLOAT;
    // The float NoData is compared by its bits, so copying it into an integer lets one uint32_t
    // array serve both kinds.
    std::memcpy(&missing, &m, 4);
    for (const Case& c : cases) {
        // The 7 marks cells the fill has not touched; it differs from both NoData patterns.
        std::vector<uint32_t> cells(4 * 3, 7u);
        // The fill takes one pointer per row, so the flat array is split every four cells.
        void* rows[3] = {&cells[0], &cells[4], &cells[8]};
        dalk::FillRowsWithNoData(rows, c.kind, c.validColumns, c.validRows, 4, 3);
        const uint32_t noData = c.kind == 1 ? 0x80000001u : missing;
        for (LONG r = 0; r < 3; ++r)
            for (LONG k = 0; k < 4; ++k) {
                const bool inside = r < c.validRows && k < c.validColumns;
                EXPECT_EQ(cells[size_t(r * 4 + k)], inside ? 7u : noData) << c.kind << " " << r << "," << k;
            }
    }
}

// A table that counts its schema-lock calls around the field it is given.
class LockCounting final : public ITable, public ISchemaLock {
public:
    explicit LockCounting(ComPtr<ITable> inner) : m_inner(std::move(inner)) {}
    // Each interface is its own base with its own pointer value, so the cast has to name the base
    // that was asked for. IUnknown always answers through ITable, which keeps the object's
    // identity the same for every caller. No reference is counted, as the object lives on the
    // test's stack.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == uuidof<ISchemaLock>()) *ppv = static_cast<ISchemaLock*>(this);
        else if (riid == uuidof<ITable>() || riid == uuidof<IUnknown>()) *ppv = static_cast<ITable*>(this);
        else return *ppv = nullptr, E_NOINTERFACE;
        return S_OK;
    }
    // Fixed counts: AddRef and Release never delete anything, so the object must outlive every
    // pointer handed out by QueryInterface.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT ChangeSchemaLock(LONG type) override { locks.push_back(type); return S_OK; }
    // A 0 goes into the same list as the lock types, which makes the order of locking and adding
    // visible. It is recorded before the inner call, so an add that fails shows up as well.
    HRESULT AddField(IField* field) override { locks.push_back(0); return m_inner->AddField(field); }
    // From here on the calls go straight to the wrapped table and leave no trace in the list.
    HRESULT FindField(BSTR n, LONG* i) override { return m_inner->FindField(n, i); }
    HRESULT get_Fields(IFields** f) override { return m_inner->get_Fields(f); }
    HRESULT DeleteField(IField* f) override { return m_inner->DeleteField(f); }
    HRESULT get_HasOID(VARIANT_BOOL* h) override { return m_inner->get_HasOID(h); }
    HRESULT get_OIDFieldName(BSTR* n) override { return m_inner->get_OIDFieldName(n); }
    HRESULT GetRow(LONGLONG o, IRow** r) override { return m_inner->GetRow(o, r); }
    HRESULT CreateRowBuffer(IRowBuffer** b) override { return m_inner->CreateRowBuffer(b); }
    HRESULT UpdateSearchedRows(IQueryFilter* f, IRowBuffer* b) override { return m_inner->UpdateSearchedRows(f, b); }
    HRESULT RowCount(IQueryFilter* f, LONGLONG* c) override { return m_inner->RowCount(f, c); }
    HRESULT Search(IQueryFilter* f, VARIANT_BOOL r, ICursor** c) override { return m_inner->Search(f, r, c); }
    HRESULT Update(IQueryFilter* f, VARIANT_BOOL r, ICursor** c) override { return m_inner->Update(f, r, c); }
    HRESULT Insert(VARIANT_BOOL b, ICursor** c) override { return m_inner->Insert(b, c); }
    HRESULT Select(IQueryFilter* f, LONG t, LONG o, IWorkspace* w, ISelectionSet** s) override {
        return m_inner->Select(f, t, o, w, s);
    }
    // Calls in the order they came: the type passed to each ChangeSchemaLock, and 0 for each
    // AddField.
    std::vector<LONG> locks;

private:
    ComPtr<ITable> m_inner;
};

TEST(TableHelpers, LockedTableCallAddsTheFieldUnderAnExclusiveLock) {
    auto table = dalk::test::MakeTable("VALUE:int\n1");
    ASSERT_TRUE(table);
    LockCounting locked(table);
    ComPtr<IFieldEdit> edit = dalk::host::table::CreateField(L"EXTRA", dalkFieldTypeInteger);
    ComPtr<IField> field;
    ASSERT_EQ(S_OK, edit.As(field));
    // The fallback object serves when no table is given.
    ASSERT_EQ(S_OK, dalk::LockedTableCall(nullptr, static_cast<ITable*>(&locked), field.Get()));
    // Lock type 2 comes before the add and lock type 1 after it; any other order would mean the
    // field was added outside the exclusive lock.
    EXPECT_EQ(locked.locks, (std::vector<LONG>{2, 0, 1}));
    LONG position = -1;
    // The wrapped table is asked directly, so this proves that the field really arrived and not
    // only that the calls were made.
    table->FindField(BString(L"EXTRA"), &position);
    EXPECT_GE(position, 0);
    EXPECT_EQ(E_FAIL, dalk::LockedTableCall(nullptr, nullptr, field.Get()));
    // A repeated field fails, and the lock is given back.
    locked.locks.clear();
    // EXTRA is already in the table from the first call. The table now goes in as the first
    // argument, so both ways of passing it are covered.
    EXPECT_TRUE(FAILED(dalk::LockedTableCall(static_cast<ITable*>(&locked), nullptr, field.Get())));
    EXPECT_EQ(locked.locks, (std::vector<LONG>{2, 0, 1}));
}

// A folder table registered as a table symbol.
struct TableSymbol {
    ComPtr<ITable> table;
    BString symbol;
    // The id comes from the symbol's name and is what the callbacks take; the index is the
    // symbol's place in the table list, which calls such as GetWorkspaceKind and GetItemWidth take
    // instead.
    LONG id = -1, index = -1;
    ComPtr<IVUTableSymbolTable> tables;

    // Writes the literal to a dBASE file, opens that file again and registers the opened table.
    // The checks are EXPECT because ASSERT cannot return from a constructor, so a failed setup is
    // reported but the test body still runs.
    TableSymbol(const std::string& literal, const std::string& name) {
        const std::string folder = dalk::test::TempFolder() + "/" + name;
        // Files left by an earlier run would otherwise mix with the new table.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        ComPtr<IWorkspace> ws;
        EXPECT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        EXPECT_TRUE(dalk::test::MakeTable(literal, ws.Get(), name + ".dbf"));
        EXPECT_EQ(S_OK, dalk::host::table::OpenTableFile(folder + "/" + name + ".dbf", &table, true));
        tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        EXPECT_EQ(S_OK, tables->AddNewTableSymbol(ws.Get(), table.Get(), BString(name.c_str()), 0, &symbol));
        id = dalk::TableIdFromName(symbol);
        tables->IndexFromId(id, &index);
    }
};

// Walks all fields in order and keeps a running start column to compare with what FindItem reports
// for each name.
TEST(TableHelpers, FindItemByFieldType) {
    // A failed ASSERT returns from this lambda only, so the thread still ends normally and is
    // joined.
    std::thread([] {
        TableSymbol t("A:int,B:double,C:float,D:text(6),E:date\n1,2.5,1.5,x,2020-01-02", "helpers_items");
        auto io = Thread<IVUTableIOCallbacks>(dalk::kClsidVUCallbackManager);
        ComPtr<IFields> fields;
        ASSERT_EQ(S_OK, t.table->get_Fields(&fields));
        LONG count = 0;
        fields->get_FieldCount(&count);
        LONG start = 0;
        for (LONG k = 0; k < count; ++k) {
            ComPtr<IField> field;
            fields->get_Field(k, &field);
            BString name;
            LONG type = -1, length = 0, precision = 0, scale = 0;
            field->get_Name(&name);
            field->get_Type(&type);
            field->get_Length(&length);
            field->get_Precision(&precision);
            field->get_Scale(&scale);
            dalk::ItemDefinition item{};
            const HRESULT hr = io->FindItem(t.id, name, &item);
            SCOPED_TRACE(String816Helper::convert(name.c_str()));
            if (type == dalkFieldTypeOID) {
                // The object id is not offered as an item: the call fails and marks the start
                // column with -1.
                EXPECT_EQ(E_FAIL, hr);
                EXPECT_EQ(item.startColumn, -1);
            } else {
                ASSERT_EQ(S_OK, hr);
                EXPECT_EQ(item.startColumn, start);
                EXPECT_EQ(item.width, length);
                // Indexed by the host's field type number, in the order small integer, integer,
                // single, double, string, date. A double gives 6 here, whereas FieldToItemDef
                // gives it 4.
                const LONG codes[] = {3, 3, 6, 6, 2, 1};
                EXPECT_EQ(item.typeCode, codes[type]);
                if (type == dalkFieldTypeDouble) {
                    // Without a scale this lookup falls back to 5 decimals, not to the 6 of
                    // FieldToItemDef, and without a precision to an output width of 18.
                    EXPECT_EQ(item.decimals, scale > 0 ? scale : 5);
                    EXPECT_EQ(item.outputWidth, precision > 0 ? precision : 18);
                }
                if (type == dalkFieldTypeString) {
                    EXPECT_EQ(item.outputWidth, length);
                }
                if (type == dalkFieldTypeDate) {
                    EXPECT_EQ(item.outputWidth, 10);
                }
            }
            // Every field moves the start on, the refused object id too; skipping it would put all
            // later items too far left.
            start += length;
        }
        dalk::ItemDefinition missing{};
        EXPECT_EQ(E_FAIL, io->FindItem(t.id, BString(L"NOPE"), &missing));
    }).join();
}

// Slots 105 and 106 with a table id: a NaN is stored as 0; items decode where they were
// stored. Other ids: the legacy NoData values are not stored at all.
TEST(TableHelpers, ItemStoreAndDecodeSlots) {
    std::thread([] {
        TableSymbol t("VALUE:int,RATE:double,NAME:text(6)\n1,2.5,x", "helpers_store");
        auto io = Thread<IVUTableIOCallbacks>(dalk::kClsidVUCallbackManager);
        ValueTableHandle handle{};
        ASSERT_EQ(S_OK, io->OpenValueTable(t.symbol, 1, &handle));   // registers the items
        // The hooks are installed before any slot is fetched, since the pointers taken below are
        // expected to reach the callbacks.
        dalk::InstallLegacyEngineHooks();
        // Slots are untyped, so the casts fix the signatures: an item travels as five 32-bit
        // integers, numbers as a double and text as a char pointer. Store and decode answer 0 on
        // success, while the lookup answers 1.
        auto store = reinterpret_cast<int32_t (*)(int32_t, const int32_t*, double, const char*, int32_t, void*)>(
            CALL_GetCall(SYMTBL_Call(), 105));
        auto decode = reinterpret_cast<int32_t (*)(int32_t, const void*, int32_t, const int32_t*, double*, char*)>(
            CALL_GetCall(SYMTBL_Call(), 106));
        auto lookup = reinterpret_cast<int32_t (*)(int32_t, const char*, int32_t*, int32_t)>(CALL_GetCall(SYMTBL_Call(), 102));
        int32_t value[5], rate[5], name[5];
        ASSERT_EQ(1, lookup(t.id, "VALUE", value, 0));
        ASSERT_EQ(1, lookup(t.id, "RATE", rate, 0));
        ASSERT_EQ(1, lookup(t.id, "NAME", name, 0));
        // The fill byte 0x5A makes an unwritten item visible: RATE can only decode to 0 later if
        // the store really wrote a 0.
        std::vector<char> record(dalk::kMaxRecordBytes, 0x5A);
        ASSERT_EQ(0, store(t.id, value, 42, "", 0, record.data()));
        ASSERT_EQ(0, store(t.id, rate, std::nan(""), "", 0, record.data()));
        ASSERT_EQ(0, store(t.id, name, 0, "abc", 0, record.data()));
        EXPECT_NE(0, store(t.id, name, 0, "abcdefg", 0, record.data()));   // longer than its field
        double decoded = -1;
        char text[64] = {};
        ASSERT_EQ(0, decode(t.id, record.data(), 0, value, &decoded, text));
        EXPECT_EQ(decoded, 42);
        ASSERT_EQ(0, decode(t.id, record.data(), 0, rate, &decoded, text));
        EXPECT_EQ(decoded, 0.0);
        // This also shows that the refused seven-character text left the earlier "abc" in place.
        ASSERT_EQ(0, decode(t.id, record.data(), 0, name, &decoded, text));
        EXPECT_STREQ(text, "abc");
        // Not a table id: -2147483647 and MISSINGFLOAT are skipped and nothing is written.
        const int32_t legacy[5] = {1, 4, 5, -1, 4};
        std::vector<char> untouched(16, 0x11);
        EXPECT_EQ(0, store(80000, legacy, -2147483647.0, "", 0, untouched.data()));
        EXPECT_EQ(0, store(80000, legacy, static_cast<double>(MISSINGFLOAT), "", 0, untouched.data()));
        EXPECT_EQ(std::vector<char>(16, 0x11), untouched);
        // An ordinary number under the same id is stored and read back, so it is the two NoData
        // values that are skipped and not the id that is refused.
        ASSERT_EQ(0, store(80000, legacy, 77, "", 0, untouched.data()));
        EXPECT_EQ(0, decode(80000, untouched.data(), 0, legacy, &decoded, text));
        EXPECT_EQ(decoded, 77);
        // The value search answers the record after the row's object id, -1 and 1 when no row holds it.
        auto search = reinterpret_cast<int32_t (*)(const ValueTableHandle*, int32_t, int32_t*)>(CALL_GetCall(SYMTBL_Call(), 109));
        ComPtr<IRow> first;
        ASSERT_EQ(S_OK, t.table->GetRow(0, &first));
        LONGLONG oid = -1;
        first->get_OID(&oid);
        // -5 is neither a record number nor the -1 for no match, so an answer that was never
        // written would be noticed.
        int32_t found = -5;
        EXPECT_EQ(0, search(&handle, 1, &found));
        EXPECT_EQ(found, oid + 1);
        EXPECT_EQ(1, search(&handle, 99, &found));
        EXPECT_EQ(found, -1);
        io->CloseValueTable(&handle);
    }).join();
}

TEST(TableHelpers, FieldValuesAndCursorRecordsOfATableSymbol) {
    std::thread([] {
        TableSymbol t("VALUE:int,RATE:double\n10,0.5\n20,1.5\n30,2.5", "helpers_values");
        auto manager = dalk::ThreadCallbackManager();
        ComPtr<IVUTableIOCallbacks> io;
        ASSERT_EQ(S_OK, manager.As(io));
        LONG kind = -1;
        ASSERT_EQ(S_OK, t.tables->GetWorkspaceKind(t.index, &kind));
        // Record numbers become rows by the workspace kind.
        const bool byNumber = kind == 5 || kind == 8 || kind == 9;
        for (LONG record : {0, 1, 2}) {
            double rate = -1;
            ASSERT_EQ(S_OK, manager->GetFieldValueText(t.id, record, BString(L"RATE"), &rate)) << record;
            const LONG row = byNumber ? record : std::max<LONG>(record - 1, 0);
            EXPECT_EQ(rate, 0.5 + row) << record;
        }
        double none = 0;
        EXPECT_EQ(E_FAIL, manager->GetFieldValueText(t.id, 1, BString(L"NOPE"), &none));
        // No table symbol was registered under this id, so the call has to fail before any field
        // is looked up.
        EXPECT_EQ(E_FAIL, manager->GetFieldValueText(95555, 1, BString(L"RATE"), &none));

        std::vector<char> record(dalk::kMaxRecordBytes);
        EXPECT_EQ(E_FAIL, io->ReadNextCursorRecord(t.id, record.data()));   // no cursor yet
        ASSERT_EQ(S_OK, manager->OpenCursor(t.id));
        ComPtr<IFields> fields;
        t.table->get_Fields(&fields);
        LONG valueField = -1;
        t.table->FindField(BString(L"VALUE"), &valueField);
        // Adds up the lengths of the fields ahead of VALUE. A field of length 0 counts with the
        // width the symbol table gives it, otherwise VALUE would be looked for too early in the
        // record.
        LONG position = 0;
        for (LONG k = 0; k < valueField; ++k) {
            ComPtr<IField> field;
            fields->get_Field(k, &field);
            LONG length = 0;
            field->get_Length(&length);
            if (length == 0) t.tables->GetItemWidth(t.index, k, field.Get(), &length);
            position += length;
        }
        for (int32_t expected : {10, 20, 30}) {
            ASSERT_EQ(S_OK, io->ReadNextCursorRecord(t.id, record.data()));
            int32_t value;
            // Positions count in units of four bytes: with only an object id of width 4 ahead,
            // VALUE lies at byte 16. The copy avoids reading an int through a char buffer.
            std::memcpy(&value, record.data() + 4 * position, 4);
            EXPECT_EQ(value, expected);
        }
        // The end of the rows is S_FALSE, which callers can tell from the E_FAIL given when there
        // is no cursor.
        EXPECT_EQ(S_FALSE, io->ReadNextCursorRecord(t.id, record.data()));
        EXPECT_EQ(E_FAIL, manager->OpenCursor(95555));
    }).join();
}

}  // namespace
