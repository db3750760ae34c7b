// Tables over OGR: round trips through the three stores, cursors, filters, selections and
// the failures a caller can provoke.
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/table_literal.h"
#include "tests/support/full_disk.h"
#include "platform/com/errorinfo.h"
#include "platform/host/host.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace dalk::host::table;
using dalk::VariantHolder;

// The parameter of StoreTest: each value runs the same round trip against another kind of storage.
enum class Store { Memory, Dbase, Csv };

// The result becomes part of a test's name, where GoogleTest takes letters, digits and
// underscores, so a new store needs a name of that form. Csv is reached through default.
std::string StoreName(Store store) {
    switch (store) {
    case Store::Memory: return "Memory";
    case Store::Dbase: return "Dbase";
    default: return "Csv";
    }
}

// Memory ignores the folder and gives a new store at each call, so a test that wants its tables
// back must keep the first workspace. The two file stores find their tables again through the
// folder.
ComPtr<IWorkspace> OpenStore(Store store, const std::string& folder) {
    ComPtr<IWorkspace> ws;
    if (store == Store::Memory) return dalk::test::NewMemoryStore();
    HRESULT hr = store == Store::Dbase ? OpenFolderWorkspace(folder, &ws) : OpenTextFileWorkspace(folder, &ws);
    EXPECT_EQ(hr, S_OK);
    return ws;
}

ComPtr<IFeatureWorkspace> FeatureSide(IWorkspace* ws) {
    ComPtr<IFeatureWorkspace> features;
    EXPECT_EQ(FeatureWorkspaceOf(ws, &features), S_OK);
    return features;
}

// Three outcomes: the field's position, -1 from FindField when the table has no such field, and -2
// when the object passed in gives no ITable at all.
LONG Position(IUnknown* tableOrCursor, const wchar_t* name) {
    LONG index = -2;
    ComPtr<ITable> table;
    if (SUCCEEDED(QueryTo(tableOrCursor, &table)) && table) table->FindField(BString(name), &index);
    return index;
}

// Days since 30 December 1899, the OLE date of a calendar day.
double OleDate(int year, unsigned month, unsigned day) {
    using namespace std::chrono;
    // Counts whole days by the Gregorian calendar: 1 March 1900 gives 61, that is 2 for 1 January,
    // 31 more for January and 28 for February, as 1900 was no leap year.
    auto days = sys_days(std::chrono::year(year) / month / day) - sys_days(std::chrono::year(1899) / 12 / 30);
    return static_cast<double>(days.count());
}

VariantHolder Text(const wchar_t* text) { return VariantHolder(text); }

// Reads the rows a filter lets through into maps keyed by field name, so tests need no positions.
// The field list is taken once, before the search. A failed search is recorded and gives no rows;
// a NextRow that fails ends the loop just as the last row does, which is why callers compare the
// number of rows.
std::vector<std::map<std::wstring, VariantHolder>> ReadAll(ITable* table, IQueryFilter* filter = nullptr) {
    std::vector<std::map<std::wstring, VariantHolder>> rows;
    ComPtr<IFields> fields;
    table->get_Fields(&fields);
    LONG count = 0;
    fields->get_FieldCount(&count);
    ComPtr<ICursor> cursor;
    EXPECT_EQ(table->Search(filter, VARIANT_FALSE, &cursor), S_OK);
    if (!cursor) return rows;
    ComPtr<IRow> row;
    while (cursor->NextRow(&row) == S_OK) {
        std::map<std::wstring, VariantHolder> values;
        for (LONG i = 0; i < count; ++i) {
            ComPtr<IField> field;
            fields->get_Field(i, &field);
            BString name;
            field->get_Name(&name);
            VariantHolder value;
            EXPECT_EQ(row->get_Value(i, &value), S_OK);
            values[name.c_str()] = value;
        }
        rows.push_back(std::move(values));
    }
    return rows;
}

class StoreTest : public ::testing::TestWithParam<Store> {};

// Every host type goes in through the host's insert cursor and comes back, from a freshly
// opened table, with its value and (as far as the store keeps it) its type.
TEST_P(StoreTest, RoundTripKeepsValuesAndTypes) {
    const Store store = GetParam();
    const std::string folder = dalk::test::NewTempFolder();
    ComPtr<IWorkspace> ws = OpenStore(store, folder);
    ASSERT_TRUE(ws);
    ComPtr<IFeatureWorkspace> features = FeatureSide(ws.Get());

    // typeBack is the type expected after reopening. It differs from type where a store has no
    // equal type and gives the nearest one back.
    struct Column { const wchar_t* name; LONG type; LONG length; LONG typeBack; };
    const bool dbf = store == Store::Dbase;
    const std::vector<Column> columns = {
        {L"S", dalkFieldTypeSmallInteger, 0, dalkFieldTypeSmallInteger},
        {L"I", dalkFieldTypeInteger, 0, dalkFieldTypeInteger},
        {L"B", dalkFieldTypeBigInteger, 0, dalkFieldTypeBigInteger},
        {L"F", dalkFieldTypeSingle, 0, dbf ? dalkFieldTypeDouble : dalkFieldTypeSingle},  // dBASE has no single
        {L"D", dalkFieldTypeDouble, 0, dalkFieldTypeDouble},
        {L"T", dalkFieldTypeString, 12, dalkFieldTypeString},
        {L"W", dalkFieldTypeDate, 0, dalkFieldTypeDate},
    };
    ComPtr<IFieldsEdit> fields = CreateFields();
    // The object id takes position 0, so columns[i] sits at position i + 1 in the table; the
    // literal positions 1 to 7 below rest on this.
    fields->AddField(CreateField(L"OBJECTID", dalkFieldTypeOID).As<IField>().Get());
    for (const Column& c : columns) fields->AddField(CreateField(c.name, c.type, c.length).As<IField>().Get());
    ComPtr<ITable> table;
    ASSERT_EQ(features->CreateTable(BString(L"round"), fields.Get(), nullptr, nullptr, BString(L""), &table), S_OK);

    struct Input { int16_t s; int32_t i; int64_t b; float f; double d; const wchar_t* t; int year; unsigned month, day; };
    // The values sit at edges. -32768 and 32767 bound a 16-bit integer. 9007199254740993 is 2^53 +
    // 1, which a double cannot hold, so a store that goes through double gives back another
    // number. 2.5 and -0.125 are exact in binary. The second text has 11 characters but 12 bytes
    // in UTF-8, the length of the field.
    const std::vector<Input> inputs = {
        {-32768, -2147483647, 9007199254740993LL, 2.5f, 1234.5678, L"first", 2024, 2, 29},
        {32767, 7, -5, -0.125f, -1e-3, L"zwölf Zeich", 1900, 3, 1},
    };
    {
        // The block ends the life of cursor and buffer before the table itself is let go below.
        ComPtr<IRowBuffer> buffer;
        ASSERT_EQ(table->CreateRowBuffer(&buffer), S_OK);
        ComPtr<ICursor> insert;
        ASSERT_EQ(table->Insert(VARIANT_TRUE, &insert), S_OK);
        for (const Input& in : inputs) {
            // One buffer serves all rows, so each field has to be set again or it would carry the
            // value of the row before.
            ASSERT_EQ(buffer->put_Value(1, VariantHolder(in.s)), S_OK);
            ASSERT_EQ(buffer->put_Value(2, VariantHolder(in.i)), S_OK);
            ASSERT_EQ(buffer->put_Value(3, VariantHolder(in.b)), S_OK);
            ASSERT_EQ(buffer->put_Value(4, VariantHolder(in.f)), S_OK);
            ASSERT_EQ(buffer->put_Value(5, VariantHolder(in.d)), S_OK);
            ASSERT_EQ(buffer->put_Value(6, Text(in.t)), S_OK);
            // The VT_DATE tag is what makes this a date; the same double without it would go in as
            // a plain number.
            ASSERT_EQ(buffer->put_Value(7, VariantHolder(OleDate(in.year, in.month, in.day), VT_DATE)), S_OK);
            VariantHolder oid;
            ASSERT_EQ(insert->InsertRow(buffer.Get(), &oid), S_OK);
            // The id may come back in 32 or 64 bits; its width is left to the table.
            EXPECT_TRUE(oid.vt == VT_I4 || oid.vt == VT_I8);
        }
        ASSERT_EQ(insert->Flush(), S_OK);
    }
    // Lets go of the table that did the writing, so that the reads below go through a newly opened
    // one.
    table = nullptr;

    // Reopen: the memory store by name, the files through a new workspace.
    ComPtr<IWorkspace> again = store == Store::Memory ? ws : OpenStore(store, folder);
    ComPtr<ITable> reopened;
    ASSERT_EQ(FeatureSide(again.Get())->OpenTable(BString(L"round"), &reopened), S_OK);
    ComPtr<IFields> back;
    ASSERT_EQ(reopened->get_Fields(&back), S_OK);
    LONG count = 0;
    back->get_FieldCount(&count);
    // One more than the columns, for the object id. This also guards the positions the loop below
    // asks for.
    ASSERT_EQ(count, static_cast<LONG>(columns.size()) + 1);
    for (size_t i = 0; i < columns.size(); ++i) {
        ComPtr<IField> field;
        back->get_Field(static_cast<LONG>(i + 1), &field);
        LONG type = -1;
        field->get_Type(&type);
        EXPECT_EQ(type, columns[i].typeBack) << StoreName(store) << " field " << i;
    }
    auto rows = ReadAll(reopened.Get());
    ASSERT_EQ(rows.size(), inputs.size());
    // Rows are matched to inputs by place, so the store must give them back in the order of
    // insertion.
    for (size_t r = 0; r < rows.size(); ++r) {
        const Input& in = inputs[r];
        auto& row = rows[r];
        int32_t i32 = 0;
        int64_t i64 = 0;
        double d = 0;
        std::wstring text;
        // The values are converted before they are compared because a store may return a wider
        // variant type than the one put in.
        ASSERT_EQ(row[L"S"].ToInt32(&i32), S_OK);
        EXPECT_EQ(i32, in.s);
        ASSERT_EQ(row[L"I"].ToInt32(&i32), S_OK);
        EXPECT_EQ(i32, in.i);
        ASSERT_EQ(row[L"B"].ToInt64(&i64), S_OK);
        EXPECT_EQ(i64, in.b);
        ASSERT_EQ(row[L"F"].ToDouble(&d), S_OK);
        // Compared as doubles, since dBASE gives this field back as one. Both inputs are exact, so
        // no tolerance is needed.
        EXPECT_EQ(d, static_cast<double>(in.f));
        ASSERT_EQ(row[L"D"].ToDouble(&d), S_OK);
        EXPECT_EQ(d, in.d);
        ASSERT_EQ(row[L"T"].ToString(&text), S_OK);
        EXPECT_EQ(text, in.t);
        // The type tag is checked without a conversion; a date that came back as text or as a bare
        // number fails here.
        EXPECT_EQ(row[L"W"].vt, VT_DATE);
        EXPECT_EQ(row[L"W"].date, OleDate(in.year, in.month, in.day));
    }
}

// The lambda names the runs after their store; without it they would be numbered 0, 1 and 2.
INSTANTIATE_TEST_SUITE_P(Stores, StoreTest, ::testing::Values(Store::Memory, Store::Dbase, Store::Csv),
                         [](const ::testing::TestParamInfo<Store>& info) { return StoreName(info.param); });

// Counts and searches by where clause, checked against the same predicate evaluated over
// the literal's rows in the test.
TEST(TableFilter, CountAndSearchMatchBruteForce) {
    struct Row { int value; double weight; const char* name; };
    const std::vector<Row> data = {{1, 0.5, "a"}, {2, 1.5, "b"}, {3, 2.5, "a"}, {4, 3.5, "c"}, {5, 4.5, "a"}, {6, 5.5, "b"}};
    std::string literal = "VALUE:int, WEIGHT:double, NAME:text(4)";
    // std::to_string writes six decimals, such as 0.500000. The weights are halves, so the table
    // parses exactly the number the predicates use.
    for (const Row& r : data) literal += "\n" + std::to_string(r.value) + ", " + std::to_string(r.weight) + ", " + r.name;
    ComPtr<ITable> table = dalk::test::MakeTable(literal);
    ASSERT_TRUE(table);

    // A null keep marks the case on the object id, which Row does not carry. The other predicates
    // capture nothing and so convert to plain function pointers.
    struct Case { const wchar_t* where; bool (*keep)(const Row&); };
    // In the last case the text in single quotes looks like a condition on the object id but must
    // stay text, while the name in double quotes is a field. No NAME equals that text, so the row
    // with VALUE 6 alone is left.
    const Case cases[] = {
        {L"", [](const Row&) { return true; }},
        {L"VALUE = 3", [](const Row& r) { return r.value == 3; }},
        {L"VALUE > 2 AND NAME = 'a'", [](const Row& r) { return r.value > 2 && std::string(r.name) == "a"; }},
        {L"WEIGHT < 2 OR NAME IN ('c')", [](const Row& r) { return r.weight < 2 || std::string(r.name) == "c"; }},
        {L"NAME LIKE 'b'", [](const Row& r) { return std::string(r.name) == "b"; }},
        {L"OBJECTID = 2", nullptr},
        {L"NAME = 'OBJECTID = 2' OR \"VALUE\" = 6", [](const Row& r) { return r.value == 6; }},
    };
    for (const Case& c : cases) {
        ComPtr<IQueryFilter> filter = CreateQueryFilter(c.where);
        LONGLONG count = -1;
        ASSERT_EQ(table->RowCount(filter.Get(), &count), S_OK) << c.where;
        auto rows = ReadAll(table.Get(), filter.Get());
        // RowCount and Search are separate calls that must agree on one filter, whatever the
        // predicate says.
        EXPECT_EQ(static_cast<LONGLONG>(rows.size()), count) << c.where;
        if (!c.keep) {
            // The object-id field is reached by its name, as any other field.
            ASSERT_EQ(count, 1);
            ComPtr<ICursor> cursor;
            table->Search(filter.Get(), VARIANT_FALSE, &cursor);
            ComPtr<IRow> row;
            ASSERT_EQ(cursor->NextRow(&row), S_OK);
            LONGLONG oid = -1;
            row->get_OID(&oid);
            EXPECT_EQ(oid, 2);
            continue;
        }
        std::vector<int> expected, got;
        for (const Row& r : data) if (c.keep(r)) expected.push_back(r.value);
        // The lists are compared in order. For WEIGHT < 2 OR NAME IN ('c') the expected values are
        // 1, 2 and 4: weights 0.5 and 1.5, then the row named c.
        for (auto& row : rows) { int32_t v = 0; row[L"VALUE"].ToInt32(&v); got.push_back(v); }
        EXPECT_EQ(got, expected) << c.where;
    }
}

// Bad input gives an HRESULT and leaves the table as it was.
TEST(TableFailures, BadInputIsAnErrorNotACrash) {
    ComPtr<ITable> table = dalk::test::MakeTable("VALUE:int, SMALL:short, NAME:text(3)\n1, 1, a\n2, 2, b");
    ASSERT_TRUE(table);
    // A syntax error, an unknown field, a second statement, and a clause whose brackets balance
    // only once it is put inside another pair: (1 = 1) OR (1 = 1) would be valid. Each has to be
    // refused as it stands.
    const wchar_t* badWheres[] = {L"VALUE = = 3", L"NOSUCH = 1", L"VALUE = 1; DELETE FROM t", L"1 = 1) OR (1 = 1"};
    for (const wchar_t* where : badWheres) {
        ComPtr<IQueryFilter> filter = CreateQueryFilter(where);
        LONGLONG count = -1;
        EXPECT_EQ(table->RowCount(filter.Get(), &count), E_INVALIDARG) << where;
        ComPtr<ICursor> cursor;
        EXPECT_EQ(table->Search(filter.Get(), VARIANT_FALSE, &cursor), E_INVALIDARG) << where;
        // A refused search must hand out no cursor that a caller could go on to use.
        EXPECT_FALSE(cursor);
    }
    LONGLONG all = 0;
    EXPECT_EQ(table->RowCount(nullptr, &all), S_OK);
    // Both rows are still there, so the DELETE in the third clause did not run.
    EXPECT_EQ(all, 2);

    LONG index = 0;
    // S_FALSE is a success code, so a caller that tests with SUCCEEDED must look at the index to
    // learn that the field is missing.
    EXPECT_EQ(table->FindField(BString(L"NOSUCH"), &index), S_FALSE);
    EXPECT_EQ(index, -1);

    ComPtr<IRowBuffer> buffer;
    ASSERT_EQ(table->CreateRowBuffer(&buffer), S_OK);
    const LONG value = Position(table.Get(), L"VALUE"), small = Position(table.Get(), L"SMALL"), name = Position(table.Get(), L"NAME");
    EXPECT_EQ(buffer->put_Value(value, Text(L"abc")), DISP_E_TYPEMISMATCH);
    // The number fits the variant but not the field, whose 16 bits end at 32767.
    EXPECT_EQ(buffer->put_Value(small, VariantHolder(int32_t{40000})), DISP_E_OVERFLOW);
    EXPECT_EQ(buffer->put_Value(name, Text(L"four")), E_INVALIDARG);  // longer than the field
    EXPECT_EQ(buffer->put_Value(0, VariantHolder(int32_t{9})), E_ACCESSDENIED);  // the object id
    // Positions outside the field list are refused at both ends, 99 here for a write and -1 below
    // for a read.
    EXPECT_EQ(buffer->put_Value(99, VariantHolder(int32_t{9})), E_INVALIDARG);
    VariantHolder out;
    EXPECT_EQ(buffer->get_Value(-1, &out), E_INVALIDARG);

    ComPtr<IRow> missing;
    EXPECT_EQ(table->GetRow(12345, &missing), E_INVALIDARG);
    // A table keeps its field names distinct and has one object id; both kinds of addition are
    // refused.
    EXPECT_EQ(table->AddField(CreateField(L"VALUE", dalkFieldTypeInteger).As<IField>().Get()), E_INVALIDARG);
    EXPECT_EQ(table->AddField(CreateField(L"OID2", dalkFieldTypeOID).As<IField>().Get()), E_INVALIDARG);
}

TEST(TableFailures, ReadOnlyTableRefusesWrites) {
    const std::string folder = dalk::test::NewTempFolder();
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(OpenFolderWorkspace(folder, &ws), S_OK);
    ASSERT_TRUE(dalk::test::MakeTable("VALUE:int\n1\n2", ws.Get(), "ro"));
    ComPtr<ITable> table;
    // The last argument false opens the table for reading. TableFields leaves it out and gets the
    // default.
    ASSERT_EQ(OpenTableFile(folder + "/ro.dbf", &table, false), S_OK);
    ComPtr<ICursor> cursor;
    EXPECT_EQ(table->Insert(VARIANT_TRUE, &cursor), E_ACCESSDENIED);
    EXPECT_EQ(table->Update(nullptr, VARIANT_FALSE, &cursor), E_ACCESSDENIED);
    EXPECT_EQ(table->AddField(CreateField(L"X", dalkFieldTypeInteger).As<IField>().Get()), E_ACCESSDENIED);
    ComPtr<IRow> row;
    // Row ids in this dBASE table start at 0, so this is the row that holds 1.
    ASSERT_EQ(table->GetRow(0, &row), S_OK);
    EXPECT_EQ(row->put_Value(1, VariantHolder(int32_t{5})), S_OK);  // the copy in memory changes
    EXPECT_EQ(row->Store(), E_ACCESSDENIED);                          // the file does not
    // Opens the file a second time, so the value comes from a new reader and not from the row
    // changed in memory.
    ComPtr<ITable> fresh;
    ASSERT_EQ(OpenTableFile(folder + "/ro.dbf", &fresh, false), S_OK);
    ComPtr<IRow> stored;
    ASSERT_EQ(fresh->GetRow(0, &stored), S_OK);
    VariantHolder v;
    stored->get_Value(1, &v);
    int32_t first = 0;
    v.ToInt32(&first);
    EXPECT_EQ(first, 1);
}

// Update and insert cursors, a search opened before inserts, and searched-row updates.
TEST(TableCursors, UpdatesInsertsAndSnapshots) {
    ComPtr<ITable> table = dalk::test::MakeTable("VALUE:int, NAME:text(8)\n1, a\n2, b\n3, c");
    ASSERT_TRUE(table);
    const LONG value = Position(table.Get(), L"VALUE");

    // Opened before the changes and read after them. Only its rows are counted, so the test does
    // not settle whether it shows old or doubled values.
    ComPtr<ICursor> before;
    ASSERT_EQ(table->Search(nullptr, VARIANT_FALSE, &before), S_OK);

    // Double every value through an update cursor.
    ComPtr<ICursor> update;
    ASSERT_EQ(table->Update(nullptr, VARIANT_FALSE, &update), S_OK);
    ComPtr<IRow> row;
    // UpdateRow writes back the row that NextRow gave last, so each pass reads, changes and stores
    // one row before moving on.
    while (update->NextRow(&row) == S_OK) {
        VariantHolder v;
        row->get_Value(value, &v);
        int32_t n = 0;
        v.ToInt32(&n);
        ASSERT_EQ(row->put_Value(value, VariantHolder(n * 2)), S_OK);
        ASSERT_EQ(update->UpdateRow(row.Get()), S_OK);
    }
    // At the end NextRow must clear the pointer and not leave the last row in it.
    EXPECT_FALSE(row);

    // Insert two rows; the cursor opened before sees only the three it started with.
    ComPtr<ICursor> insert;
    ASSERT_EQ(table->Insert(VARIANT_FALSE, &insert), S_OK);
    ComPtr<IRowBuffer> buffer;
    table->CreateRowBuffer(&buffer);
    // The ids are kept as InsertRow reports them, since the test assumes nothing about how the
    // table numbers its rows.
    std::vector<LONGLONG> newIds;
    for (int32_t n : {10, 20}) {
        buffer->put_Value(value, VariantHolder(n));
        VariantHolder oid;
        ASSERT_EQ(insert->InsertRow(buffer.Get(), &oid), S_OK);
        int64_t id = -1;
        oid.ToInt64(&id);
        newIds.push_back(id);
    }
    EXPECT_NE(newIds[0], newIds[1]);
    int seen = 0;
    while (before->NextRow(&row) == S_OK) ++seen;
    // Five rows exist by now; the older cursor must stop after its first three.
    EXPECT_EQ(seen, 3);

    std::vector<int32_t> values;
    for (auto& r : ReadAll(table.Get())) { int32_t n = 0; r[L"VALUE"].ToInt32(&n); values.push_back(n); }
    // 1, 2 and 3 doubled, followed by the two inserted rows in the order they went in.
    EXPECT_EQ(values, (std::vector<int32_t>{2, 4, 6, 10, 20}));

    ComPtr<IRow> byId;
    // newIds[1] belongs to the row with 20; the row fetched by that id has to report the same id
    // back.
    ASSERT_EQ(table->GetRow(newIds[1], &byId), S_OK);
    LONGLONG oid = -1;
    byId->get_OID(&oid);
    EXPECT_EQ(oid, newIds[1]);

    // Every row with VALUE >= 6 gets NAME "big".
    ComPtr<IRowBuffer> values2;
    // The buffer carries the new values for the matching rows and has NAME alone set. VALUE >= 6
    // matches 6, 10 and 20, hence the count of 3.
    table->CreateRowBuffer(&values2);
    values2->put_Value(Position(table.Get(), L"NAME"), Text(L"big"));
    ASSERT_EQ(table->UpdateSearchedRows(CreateQueryFilter(L"VALUE >= 6").Get(), values2.Get()), S_OK);
    LONGLONG big = 0;
    table->RowCount(CreateQueryFilter(L"NAME = 'big'").Get(), &big);
    EXPECT_EQ(big, 3);

    // Deleting through the update cursor.
    ASSERT_EQ(table->Update(CreateQueryFilter(L"VALUE = 2").Get(), VARIANT_FALSE, &update), S_OK);
    ASSERT_EQ(update->NextRow(&row), S_OK);
    // DeleteRow takes no argument and removes the row NextRow gave last, so NextRow has to succeed
    // first. The row with 2 goes and four of five remain.
    ASSERT_EQ(update->DeleteRow(), S_OK);
    LONGLONG left = 0;
    table->RowCount(nullptr, &left);
    EXPECT_EQ(left, 4);
}

// Two tables opened on one memory layer share its lock: threads filtering and counting
// at once each get the answer the brute force gives.
TEST(TableCursors, ConcurrentReadersOfOneLayer) {
    ComPtr<IWorkspace> ws = dalk::test::NewMemoryStore();
    std::string literal = "VALUE:int";
    for (int v = 0; v < 200; ++v) literal += "\n" + std::to_string(v);
    ASSERT_TRUE(dalk::test::MakeTable(literal, ws.Get(), "shared"));
    // Each thread opens its own ITable on the shared layer. Wrong answers are counted in place of
    // an assertion, and each thread has its own counter, so the counters need no lock.
    auto worker = [&](int threshold, LONGLONG* failures) {
        ComPtr<ITable> table;
        ws.As<IFeatureWorkspace>()->OpenTable(BString(L"shared"), &table);
        const std::wstring where = L"VALUE < " + std::to_wstring(threshold);
        for (int round = 0; round < 50; ++round) {
            LONGLONG count = -1;
            table->RowCount(CreateQueryFilter(where).Get(), &count);
            LONGLONG seen = static_cast<LONGLONG>(ReadAll(table.Get(), CreateQueryFilter(where).Get()).size());
            // The values run from 0 to 199, so the number of rows below a threshold is the
            // threshold itself: VALUE < 50 matches 50 rows.
            if (count != threshold || seen != threshold) ++*failures;
        }
    };
    LONGLONG failures[2] = {0, 0};
    std::thread a(worker, 50, &failures[0]);
    std::thread b(worker, 150, &failures[1]);
    // Both joins come before the counters are read, and before the workspace the threads capture
    // by reference goes away.
    a.join();
    b.join();
    EXPECT_EQ(failures[0], 0);
    EXPECT_EQ(failures[1], 0);
}

TEST(TableSelection, SelectSearchAndAddIds) {
    ComPtr<ITable> table = dalk::test::MakeTable("VALUE:int\n5\n6\n7\n8\n9");
    ASSERT_TRUE(table);
    ComPtr<ISelectionSet> selection;
    // Selects the rows with 7, 8 and 9.
    ASSERT_EQ(table->Select(CreateQueryFilter(L"VALUE >= 7").Get(), 1, 2, nullptr, &selection), S_OK);
    LONGLONG count = 0;
    selection->get_Count(&count);
    EXPECT_EQ(count, 3);

    // Ids of the rows with 5 and 6, found through a search, added as a list.
    std::vector<LONGLONG> low;
    ComPtr<ICursor> cursor;
    table->Search(CreateQueryFilter(L"VALUE < 7").Get(), VARIANT_FALSE, &cursor);
    ComPtr<IRow> row;
    // Ids are read from the rows, as the test does not assume where numbering starts in a memory
    // table.
    while (cursor->NextRow(&row) == S_OK) { LONGLONG id; row->get_OID(&id); low.push_back(id); }
    ASSERT_EQ(selection->AddList(static_cast<LONG>(low.size()), low.data()), S_OK);
    selection->get_Count(&count);
    // The three selected rows and the two added ones; none was in the selection already, so the
    // counts simply add up.
    EXPECT_EQ(count, 5);

    ComPtr<ICursor> odd;
    // The filter works within the selection. The row with 5 is there through AddList alone, so
    // finding it shows that added ids are searched like selected ones.
    ASSERT_EQ(selection->Search(CreateQueryFilter(L"VALUE IN (5, 7, 9)").Get(), VARIANT_FALSE, &odd), S_OK);
    std::vector<int32_t> got;
    while (odd->NextRow(&row) == S_OK) { VariantHolder v; row->get_Value(1, &v); int32_t n; v.ToInt32(&n); got.push_back(n); }
    EXPECT_EQ(got, (std::vector<int32_t>{5, 7, 9}));

    ComPtr<IFIDSet> ids;
    ASSERT_EQ(selection->get_IDs(&ids), S_OK);
    ComPtr<IQueryFilter> byIds = CreateQueryFilter();
    // A second interface of the same filter object: ids set through idFilter apply when byIds is
    // passed to the table.
    ComPtr<IIdQueryFilter> idFilter = byIds.As<IIdQueryFilter>();
    ASSERT_TRUE(idFilter);
    // The id of one low row is taken out before the set goes to the filter. No where clause is
    // given, so the count of 4 rests on the four ids left.
    ids->Remove(low[0]);
    idFilter->putref_IdSet(ids.Get());
    LONGLONG counted = 0;
    EXPECT_EQ(table->RowCount(byIds.Get(), &counted), S_OK);
    EXPECT_EQ(counted, 4);
}

TEST(TableFields, AddAndDeleteFieldOnAStore) {
    const std::string folder = dalk::test::NewTempFolder();
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(OpenFolderWorkspace(folder, &ws), S_OK);
    ComPtr<ITable> table = dalk::test::MakeTable("A:int, B:text(5)\n1, x", ws.Get(), "edit");
    ASSERT_TRUE(table);
    ASSERT_EQ(table->AddField(CreateField(L"C", dalkFieldTypeDouble).As<IField>().Get()), S_OK);
    ComPtr<IFields> fields;
    table->get_Fields(&fields);
    // B is looked up after C was added, in a field list fetched after the change.
    LONG b = -1;
    fields->FindField(BString(L"B"), &b);
    ComPtr<IField> fieldB;
    fields->get_Field(b, &fieldB);
    ASSERT_EQ(table->DeleteField(fieldB.Get()), S_OK);
    // The object id cannot be deleted, even when it is named through a newly made field object.
    EXPECT_EQ(table->DeleteField(CreateField(L"OID", dalkFieldTypeOID).As<IField>().Get()), E_INVALIDARG);

    ComPtr<ITable> reopened;
    // Opened from the path, so the positions checked below are those in the file and not those
    // held by the table that was edited.
    ASSERT_EQ(OpenTableFile(folder + "/edit.dbf", &reopened), S_OK);
    EXPECT_EQ(Position(reopened.Get(), L"B"), -1);
    // C was added at position 3, behind the object id, A and B; deleting B moves it to 2.
    EXPECT_EQ(Position(reopened.Get(), L"C"), 2);
    EXPECT_EQ(Position(reopened.Get(), L"edit.A"), 1);  // a qualified name finds the field
    BString oidName;
    reopened->get_OIDFieldName(&oidName);
    EXPECT_STREQ(oidName.c_str(), L"OID");
}

}  // namespace

namespace {

struct DbaseColumn { const wchar_t* name; LONG type; LONG length; };

// A new dBASE table in a folder workspace: an object id and the given columns.
ComPtr<ITable> NewDbaseTable(const std::string& folder, const wchar_t* name, const std::vector<DbaseColumn>& columns) {
    // The workspace pointers are local and are released on return; callers work with the table
    // alone.
    ComPtr<IWorkspace> ws;
    ComPtr<IFeatureWorkspace> features;
    if (dalk::host::OpenFileWorkspace(folder, ws.GetAddressOf()) != S_OK ||
        FeatureWorkspaceOf(ws.Get(), features.GetAddressOf()) != S_OK) {
        // A function that returns a value cannot use ASSERT, so the failure is recorded and null
        // returned. Callers have to test the table before using it.
        ADD_FAILURE() << "no folder workspace";
        return nullptr;
    }
    ComPtr<IFieldsEdit> fields = CreateFields();
    fields->AddField(CreateField(L"OBJECTID", dalkFieldTypeOID).As<IField>().Get());
    for (const DbaseColumn& c : columns) fields->AddField(CreateField(c.name, c.type, c.length).As<IField>().Get());
    ComPtr<ITable> table;
    EXPECT_EQ(features->CreateTable(BString(name), fields.Get(), nullptr, nullptr, BString(L""), &table), S_OK);
    return table;
}

// A dBASE table on a disk that fills up: the insert or the flush that cannot be written
// fails with the reason, instead of a table cut short behind an S_OK.
TEST(TableWrites, AFullDiskFailsTheDbaseWriterWithTheReason) {
    dalk::test::SmallFolder folder(64 * 1024);
    if (!folder.Mounted()) GTEST_SKIP() << "no privilege to mount a small file system";
    ComPtr<ITable> table = NewDbaseTable(folder.Path(), L"full", {{L"D", dalkFieldTypeDouble, 0}, {L"T", dalkFieldTypeString, 200}});
    ASSERT_TRUE(table);
    ComPtr<IRowBuffer> buffer;
    ASSERT_EQ(table->CreateRowBuffer(&buffer), S_OK);
    ComPtr<ICursor> insert;
    ASSERT_EQ(table->Insert(VARIANT_TRUE, &insert), S_OK);
    // Empties the error object before the first insert, so the text checked at the end comes from
    // the writes.
    SetErrorInfo(0, nullptr);
    HRESULT hr = S_OK;
    // 2,000 rows of some 220 bytes: several times the room.
    for (int row = 0; row < 2000 && SUCCEEDED(hr); ++row) {
        buffer->put_Value(1, VariantHolder(row * 0.5));
        buffer->put_Value(2, Text(std::wstring(150, L'x').c_str()));
        VariantHolder oid;
        hr = insert->InsertRow(buffer.Get(), &oid);
    }
    // If every insert was taken into a buffer, the flush is where the failure has to show. It is
    // skipped after a failed insert so as not to replace that result.
    if (SUCCEEDED(hr)) hr = insert->Flush();
    EXPECT_TRUE(FAILED(hr));
    EXPECT_NE(dalk::test::TakeErrorText().find(L"full"), std::wstring::npos);  // names the table
}

}  // namespace

namespace {

// A shapefile cut short: the features past the cut cannot be read, and the search says so
// instead of listing the ones before it as all there is.
TEST(TableReads, ATruncatedShapefileFailsTheSearch) {
    const std::string folder = dalk::test::NewTempFolder();
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(dalk::host::OpenFileWorkspace(folder, ws.GetAddressOf()), S_OK);
    std::string literal = "ZONE:int\n";
    // Three squares 8 wide, at x = 0, 10 and 20, each a closed ring of five points. Equal rings
    // give records of equal size, on which the cut below depends.
    for (int k = 0; k < 3; ++k) {
        const std::string x0 = std::to_string(k * 10), x1 = std::to_string(k * 10 + 8);
        literal += "POLYGON((" + x0 + " 0," + x1 + " 0," + x1 + " 8," + x0 + " 8," + x0 + " 0)); " +
                   std::to_string(k + 1) + "\n";
    }
    ASSERT_TRUE(dalk::test::MakeFeatureClass(dalkGeometryPolygon, literal, ws.Get(), "zones"));
    const std::string shp = folder + "/zones.shp";
    // Header (100 bytes), then three polygon records of 8 + 128 bytes: keep the first.
    ASSERT_EQ(std::filesystem::file_size(shp), 100u + 3 * 136u);
    // Keeps 256 of 508 bytes: the header, the first record and 20 bytes of the second, which ends
    // inside its box. The .dbf beside it is not touched.
    std::filesystem::resize_file(shp, 100 + 136 + 20);

    // Opens the folder anew, so the features are read from the shortened file and not through the
    // workspace that wrote them.
    ComPtr<IWorkspace> again;
    ASSERT_EQ(dalk::host::OpenFileWorkspace(folder, again.GetAddressOf()), S_OK);
    ComPtr<IFeatureWorkspace> features;
    ASSERT_EQ(FeatureWorkspaceOf(again.Get(), features.GetAddressOf()), S_OK);
    ComPtr<IFeatureClass> fc;
    ASSERT_EQ(features->OpenFeatureClass(BString(L"zones"), fc.GetAddressOf()), S_OK);
    ComPtr<ITable> table;
    ASSERT_EQ(QueryTo(fc.Get(), table.GetAddressOf()), S_OK);
    ComPtr<ICursor> cursor;
    HRESULT hr = table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf());
    int rows = 0;
    // The error may come from Search itself or from a later NextRow; hr carries either one out of
    // the loop. A normal end gives S_FALSE, which also breaks out and then fails the check below,
    // so a short list cannot pass for a complete one.
    while (SUCCEEDED(hr)) {
        ComPtr<IRow> row;
        hr = cursor->NextRow(row.GetAddressOf());
        if (hr != S_OK) break;
        ++rows;
    }
    // The number of rows is printed but not checked, as it may depend on how far reading gets
    // before the error.
    EXPECT_EQ(hr, STG_E_READFAULT) << rows << " rows read";
}

}  // namespace

namespace {

// dBASE numbers are text of the field's width: a number whose whole part does not fit is
// refused with the reason, never written as another number; the others read back as given.
TEST(TableWrites, DbaseNumbersReadBackAsWrittenOrAreRefused) {
    const std::string folder = dalk::test::NewTempFolder();
    ComPtr<ITable> table = NewDbaseTable(folder, L"numbers", {{L"D", dalkFieldTypeDouble, 0}});
    ASSERT_TRUE(table);
    ComPtr<IRowBuffer> buffer;
    ASSERT_EQ(table->CreateRowBuffer(&buffer), S_OK);
    ComPtr<ICursor> insert;
    ASSERT_EQ(table->Insert(VARIANT_TRUE, &insert), S_OK);
    // The large values have whole parts of 23 digits, 24 characters with the minus sign, and still
    // fit. The others try many significant digits and a small fraction, where a fixed number of
    // decimals would lose digits.
    const std::vector<double> kept = {123456789.123456789, -1.5e22, 9.87654321e-7, 4.0e22};
    for (double v : kept) {
        ASSERT_EQ(buffer->put_Value(1, VariantHolder(v)), S_OK);
        VariantHolder oid;
        EXPECT_EQ(insert->InsertRow(buffer.Get(), &oid), S_OK) << v;
    }
    // Whole parts of 34 digits, and of 31 digits plus a sign, do not fit the field.
    for (double v : {4.93e33, -2.5e30}) {
        ASSERT_EQ(buffer->put_Value(1, VariantHolder(v)), S_OK);
        // Cleared for each value, so that the second check cannot pass on the message left by the
        // first.
        SetErrorInfo(0, nullptr);
        VariantHolder oid;
        EXPECT_EQ(insert->InsertRow(buffer.Get(), &oid), DISP_E_OVERFLOW) << v;
        EXPECT_NE(dalk::test::TakeErrorText().find(L"does not fit field D"), std::wstring::npos);
    }
    // The refusals must not spoil the cursor: the four rows accepted before them are still flushed
    // with success.
    ASSERT_EQ(insert->Flush(), S_OK);
    // Cursor and table are let go before the folder is opened again, so the values below come
    // through a new table.
    insert = nullptr;
    table = nullptr;

    ComPtr<IWorkspace> again;
    ASSERT_EQ(dalk::host::OpenFileWorkspace(folder, again.GetAddressOf()), S_OK);
    ComPtr<IFeatureWorkspace> reopened;
    ASSERT_EQ(FeatureWorkspaceOf(again.Get(), reopened.GetAddressOf()), S_OK);
    ASSERT_EQ(reopened->OpenTable(BString(L"numbers"), &table), S_OK);
    ComPtr<ICursor> cursor;
    ASSERT_EQ(table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf()), S_OK);
    LONG index = -1;
    table->FindField(BString(L"D"), &index);
    // Stops here if the field is missing; a negative position would make each read below fail
    // without a clear cause.
    ASSERT_GE(index, 0);
    std::vector<double> back;
    for (;;) {
        ComPtr<IRow> row;
        if (cursor->NextRow(row.GetAddressOf()) != S_OK) break;
        VariantHolder value;
        row->get_Value(index, &value);
        VariantHolder asDouble;
        // Brings whatever numeric type the table returns to a double; dblVal may be read only once
        // the variant is VT_R8.
        ASSERT_EQ(VariantChangeType(&asDouble, &value, 0, VT_R8), S_OK);
        back.push_back(asDouble.dblVal);
    }
    // Four rows, not six: a refused number must leave no row behind, not even an empty one.
    ASSERT_EQ(back.size(), kept.size());
    // The tolerance grows with the value because the text keeps a limited number of significant
    // digits. For 4.0e22 it is 4e7, a few steps between neighbouring doubles of that size; a fixed
    // tolerance would be too strict there or meaningless for 9.87654321e-7.
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_NEAR(back[i], kept[i], std::fabs(kept[i]) * 1e-15) << i;
}

}  // namespace
