// The name, descriptor, bit-table and value slots of GRIDENG_FEATIO_Call (19, 24, 25, 33,
// 59, 60, 73, 83) and the engine routines their other names fall through to: each slot
// routes a symbol to the library and a path or channel to the engine, and every text is
// bounded by the engine's buffer (a text that does not fit is refused, not cut).
#include "callbacks/feature_io_callbacks.h"
#include "callbacks/symtbl_callbacks.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/legacy/dravis/grid_names.h"
#include "platform/legacy/fendal/info_index.h"
#include "platform/legacy/lumbro/bit_names.h"
#include "platform/tolvek/string.h"
#include "tests/callbacks/feature_symbols.h"
#include "tests/support/table_literal.h"
#include "platform/pramlet/pramlet.h"
#include "callbacks/vu_table_io_callbacks.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <set>
#include <thread>

#include <fcntl.h>
#include <unistd.h>

namespace {

using namespace dalk::test;
namespace fs = std::filesystem;

// Calls entries of the feature callback table by number and checks what they return for symbols
// and for other names or ids. Slot casts an entry to the signature the caller names, so that type
// must match the entry exactly; nothing checks it. Tests that use slots run Install first, then
// work on a thread of their own, where they add rasters or tables to the symbol table, pass the
// resulting names or ids to the slots and clear the table at the end. Expected values come mostly
// from the files, the host's objects or the engine routines, which two tests also call directly.
template <class Fn>
Fn Slot(int32_t index) {
    return reinterpret_cast<Fn>(CALL_GetCall(GRIDENG_FEATIO_Call(), index));
}

// Installs the engine's hooks and then the feature hooks; the tests that go through Slot call this
// before their first lookup.
void Install() {
    dalk::InstallLegacyEngineHooks();
    dalk::InstallFeatureIoHooks();
}

std::string Utf8(const BString& text) { return String(text.c_str()).ToUtf8(); }

// A path without its extension, as the display names show it.
std::string WithoutExtension(const std::string& path) { return (fs::path(path).parent_path() / fs::path(path).stem()).string(); }

// The three ways to refer to one raster symbol: the text name that slots taking a string want, the
// id inside that name, and the table index found from the id. Id and index are -1 until filled.
struct RasterSymbol {
    BString name;
    LONG id = -1;
    LONG index = -1;
};

// Adds the raster and reads the id back out of the name it was given. The second object is handed
// on as is: the callers pass the dataset, a descriptor or nothing. The checks are EXPECT because
// ASSERT needs a function that returns void.
RasterSymbol AddRaster(const TestRaster& raster, IUnknown* second = nullptr) {
    auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
    RasterSymbol symbol;
    EXPECT_EQ(S_OK, rasters->AddRasterSymbol(raster.raster.Get(), 0, raster.dataset.Get(), second, nullptr,
                                             &symbol.name));
    EXPECT_TRUE(dalk::ParseSymbolName(symbol.name.c_str(), &symbol.id));
    rasters->IndexFromId(symbol.id, &symbol.index);
    return symbol;
}

TEST(EngineNameRoutines, ExtensionsAndBitTables) {
    struct Case {
        const char* name;
        const char* out;
        int32_t answer;
    };
    // Only a dot after the last slash counts, so the one in /d.x/grid stays and the answer is 0. A
    // final dot counts as an extension: /d/g. becomes /d/g with answer 1.
    const Case cases[] = {{"elev.tif", "elev", 1},   {"a.b.c", "a.b", 1}, {"plain", "plain", 0},
                          {"/d.x/grid", "/d.x/grid", 0}, {"/d/g.", "/d/g", 1}, {"", "", 0}};
    for (const Case& c : cases) {
        char buffer[64];
        std::strcpy(buffer, c.name);
        // Input and output are the same buffer, so the routine has to work in place.
        EXPECT_EQ(c.answer, enameC(buffer, buffer)) << c.name;
        EXPECT_STREQ(c.out, buffer) << c.name;
    }

    int32_t handle = 0;
    ASSERT_EQ(0, bitcreC(&handle));
    // The numbers include both sides of a multiple of 64 and one far above the rest, to catch
    // errors at storage edges and in growth.
    const std::set<int32_t> set = {0, 1, 63, 64, 200, 4097};
    for (int32_t bit : set) EXPECT_EQ(0, bitsetC(bit, 1, handle));
    // Writing 0 clears a bit that was set before, which is why the loop below expects bit 1 to be
    // off.
    EXPECT_EQ(0, bitsetC(1, 0, handle));
    // Valid bits run from 0 to one below kBitTableLimit; the numbers just outside at both ends are
    // refused.
    EXPECT_EQ(-1, bitsetC(-1, 1, handle));
    EXPECT_EQ(-1, bitsetC(kBitTableLimit, 1, handle));
    // Runs past 4097, the highest bit set, so bits that were never written must read as 0 and not
    // as an error.
    for (int32_t bit = 0; bit < 5000; ++bit)
        EXPECT_EQ(bit != 1 && set.count(bit) ? 1 : 0, bittstC(bit, handle)) << bit;
    EXPECT_EQ(0, bitfreC(handle));
    // A freed handle is refused by both calls. Testing a bit gives -1 here, which differs from the
    // 0 of a bit that is off.
    EXPECT_EQ(-1, bitsetC(3, 1, handle));
    EXPECT_EQ(-1, bittstC(3, handle));
}

TEST(EngineNameRoutines, DescriptorsAndIndexes) {
    char descriptor[kValueTableDescriptorBytes];
    const std::string path = "/data/grids/elevation";
    // The descriptor is one block of fixed fields: the path at 0, the file name at 256 and again
    // at 289, the folder at 322. The name fields are 33 bytes apart, which leaves 32 characters
    // and the terminator.
    ASSERT_EQ(0, NameProc(path.c_str(), 0, descriptor, static_cast<int32_t>(path.size())));
    EXPECT_EQ(path, descriptor);
    EXPECT_EQ(fs::path(path).filename().string(), descriptor + 256);
    EXPECT_EQ(fs::path(path).filename().string(), descriptor + 289);
    EXPECT_EQ(fs::path(path).parent_path().string(), descriptor + 322);
    EXPECT_EQ(0, descriptor[578]);
    // A file name of 33 characters does not fit its field: refused, descriptor empty.
    const std::string tooLong = "/data/" + std::string(33, 'g');
    // The descriptor still holds the fields of the earlier path, so the loop below shows that a
    // refusal wipes the whole block and leaves no old name behind.
    EXPECT_EQ(-1, NameProc(tooLong.c_str(), 0, descriptor, static_cast<int32_t>(tooLong.size())));
    for (char byte : descriptor) ASSERT_EQ(0, byte);



    const std::string points = FeaturePath("indexed.shp");
    ASSERT_TRUE(WriteFeatureFile(points, wkbPoint, {{"VALUE", OFTInteger}}, {{"POINT (1 1)", {"3"}}}, 0));
    // The table is named without its extension, unlike the files that the host functions open.
    EXPECT_EQ(0, inxit2C(WithoutExtension(points).c_str(), "VALUE", 0, 0));
    EXPECT_EQ(-1, inxit2C(FeaturePath("no_such_table").c_str(), "VALUE", 0, 0));
}

TEST(FeatureIONameSlots, SymbolsGoToTheLibraryOtherNamesToTheEngine) {
    Install();
    // Two dots in the file name show that every extension goes, not only the last: the display
    // name is shown, not shown.grid.
    const std::string grid = FeaturePath("shown.grid.tif");
    const std::string points = FeaturePath("coded.shp");
    ASSERT_TRUE(WriteFeatureFile(points, wkbPoint, {{"CODE", OFTInteger}}, {{"POINT (1 1)", {"3"}}}, 0));
    std::thread([&] {
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        const TestRaster stored = MakeGeoTiff(grid, PT_LONG, 2, 1, {1, 2});
        const RasterSymbol raster = AddRaster(stored, stored.dataset.Get());
        const std::string rasterName = Utf8(raster.name);

        // 19: a symbol shows its dataset's name without extensions; other texts stay.
        using Display = void (*)(const char*, const char*, char*);
        char buffer[256];
        // The symbol's name goes in the first text and the second is empty; the next call does the
        // reverse with a plain path.
        Slot<Display>(19)(rasterName.c_str(), "", buffer);
        EXPECT_EQ(fs::path(grid).stem().stem().string(), buffer);
        // A path that is no symbol keeps its folder and its extension.
        Slot<Display>(19)("", "/data/dem.tif", buffer);
        EXPECT_STREQ("/data/dem.tif", buffer);
        const std::string tooLong(300, 'n');
        // The text has 300 characters against a buffer of 256. The buffer still holds the path
        // from the call before, so an empty result means it was cleared.
        Slot<Display>(19)(tooLong.c_str(), "", buffer);
        EXPECT_STREQ("", buffer);

        // 33: a grid channel by its path, a raster symbol by its dataset name, both made
        // display names with the flag.
        using IdName = void (*)(int32_t, char*, int32_t, int32_t, int32_t);
        int32_t type = 0, words[64];
        double cellSize[2];
        // The engine knows a grid by an open channel, so the channel has to stay open until slot
        // 33 has been asked for its name.
        const int32_t channel = CellLyrOpen(grid.c_str(), "VALUE", 1, 1, &type, words, cellSize);
        ASSERT_GT(channel, 0);
        char name[260];
        Slot<IdName>(33)(channel, name, 0, 0, 0);
        EXPECT_EQ(grid, name);
        Slot<IdName>(33)(channel, name, 0, 0, 1);
        // With the flag on the folder is kept and both extensions are removed; with it off the
        // full path comes back.
        EXPECT_EQ(WithoutExtension(WithoutExtension(grid)), name);
        CellLyrClose(channel);
        // For the symbol only the last part of the name is compared, so this does not fix whether
        // a folder comes before it.
        Slot<IdName>(33)(raster.id, name, 0, 0, 1);
        EXPECT_EQ(fs::path(grid).stem().stem().string(), fs::path(name).filename().string());

        // 24: a symbol's name fills the three name fields; a path is the engine's grid.
        using DescriptorFn = int32_t (*)(const char*, int32_t, char*);
        char descriptor[kValueTableDescriptorBytes];
        // Filled with a visible character first, so the fields expected to be empty must really
        // have been written by the slot.
        std::memset(descriptor, 'x', sizeof descriptor);
        ASSERT_EQ(0, Slot<DescriptorFn>(24)(rasterName.c_str(), 0, descriptor));
        EXPECT_EQ(rasterName, descriptor);
        EXPECT_EQ(rasterName, descriptor + 256);
        EXPECT_EQ(rasterName, descriptor + 289);
        EXPECT_STREQ("", descriptor + 322);
        EXPECT_STREQ("", descriptor + 578);
        // The path has no symbol form, so the fields are split as the engine does it: dem as the
        // name and /data/grids as the folder.
        ASSERT_EQ(0, Slot<DescriptorFn>(24)("/data/grids/dem", 0, descriptor));
        EXPECT_STREQ("/data/grids/dem", descriptor);
        EXPECT_STREQ("dem", descriptor + 256);
        EXPECT_STREQ("/data/grids", descriptor + 322);

        // 25: an item index of the engine's own table; a symbol needs none.
        using Index = int32_t (*)(const char*, const char*, int32_t, int32_t);
        // For a symbol success means that nothing had to be built; for the engine's table the
        // named item must be there, and a missing table gives -1.
        EXPECT_EQ(0, Slot<Index>(25)(rasterName.c_str(), "VALUE", 0, 0));
        EXPECT_EQ(0, Slot<Index>(25)(WithoutExtension(points).c_str(), "CODE", 0, 0));
        EXPECT_EQ(-1, Slot<Index>(25)(FeaturePath("missing_table").c_str(), "CODE", 0, 0));

        // 60: the table's field at position 1, "VALUE" for an id that is no table.
        ComPtr<ITable> table;
        // The table used here is the dBASE file written next to the shapefile.
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(WithoutExtension(points) + ".dbf", &table));
        BString tableName;
        ASSERT_EQ(S_OK, tables->AddTable(table.Get(), table.Get(), &tableName));
        LONG tableId = -1;
        ASSERT_TRUE(dalk::ParseSymbolName(tableName.c_str(), &tableId));
        ComPtr<IFields> fields;
        ComPtr<IField> field;
        BString fieldName;
        table->get_Fields(&fields);
        // Positions start at zero, so this is the table's second field, read from the host for
        // comparison.
        fields->get_Field(1, &field);
        field->get_Name(&fieldName);
        using ValueField = void (*)(int32_t, char*);
        Slot<ValueField>(60)(tableId, name);
        EXPECT_EQ(Utf8(fieldName), name);
        // name still holds the field name from the call before, so VALUE has to be written by this
        // one.
        Slot<ValueField>(60)(90999, name);
        EXPECT_STREQ("VALUE", name);

        // 73: no table filter on the raster; a path is no symbol.
        using Filtered = int32_t (*)(const char*);
        EXPECT_EQ(0, Slot<Filtered>(73)(rasterName.c_str()));
        // A plain path gets the same 0 as an unfiltered raster, not an error.
        EXPECT_EQ(0, Slot<Filtered>(73)(grid.c_str()));
        symbols->Clear();
    }).join();
}

TEST(FeatureIONameSlots, SelectedValuesBecomeBitsAboveTheMinimum) {
    Install();
    const std::string grid = FeaturePath("zones.tif");
    const std::string table = FeaturePath("zones_vat.shp");
    const std::vector<int> tableValues = {3, 5, 8, 12};
    std::vector<FeatureRow> rows;
    for (int v : tableValues) rows.push_back({"POINT (0 0)", {std::to_string(v)}});
    ASSERT_TRUE(WriteFeatureFile(table, wkbPoint, {{"VALUE", OFTInteger}}, rows, 0));
    // The smallest cell is 3, a value the filter below leaves out. That separates a minimum over
    // the raster from one over the selected values.
    const std::vector<double> cells = {3, 5, 8, 12, 5, 3};
    std::thread([&] {
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        TestRaster raster = MakeGeoTiff(grid, PT_LONG, 3, 2, cells);
        ComPtr<ITable> vat;
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(WithoutExtension(table) + ".dbf", &vat));
        ComPtr<IRaster2> raster2;
        ASSERT_EQ(S_OK, raster.raster.As(raster2));
        // The where clause works on rows of a table, so the table has to be attached to the raster
        // before the descriptor is created.
        ASSERT_EQ(S_OK, raster2->putref_AttributeTable(vat.Get()));
        ComPtr<IQueryFilter> filter;
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::host::table::CLSID_QueryFilter, nullptr, 23, uuidof<IQueryFilter>(),
                                         filter.AsVoid()));
        filter->put_WhereClause(BString(L"VALUE >= 5"));
        ComPtr<IRasterDescriptor> descriptor;
        // The filter travels inside the descriptor, which is then given to the symbol as its
        // second object.
        ASSERT_EQ(S_OK, dalk::host::table::CreateRasterDescriptor(raster.raster.Get(), L"VALUE", filter.Get(),
                                                                  nullptr, &descriptor));
        const RasterSymbol symbol = AddRaster(raster, descriptor.Get());

        using Bits = int32_t (*)(const char*);
        const int32_t handle = Slot<Bits>(59)(Utf8(symbol.name).c_str());
        ASSERT_GT(handle, 0);
        const double minimum = *std::min_element(cells.begin(), cells.end());
        std::set<int32_t> expected;
        // The base is one below the minimum, here 2, so the selected 5, 8 and 12 become bits 3, 6
        // and 10. A base taken from the selected values would give 1, 4 and 8 instead.
        for (int v : tableValues)
            if (v >= 5) expected.insert(static_cast<int32_t>(v - (minimum - 1.0)));
        for (int32_t bit = 0; bit < 64; ++bit) EXPECT_EQ(expected.count(bit) ? 1 : 0, bittstC(bit, handle)) << bit;
        // The table returned by the slot belongs to the caller, who has to free it.
        EXPECT_EQ(0, bitfreC(handle));
        // A name with the symbol form but no symbol behind it gives 0, which is no handle.
        EXPECT_EQ(0, Slot<Bits>(59)("__1999999"));
        symbols->Clear();
    }).join();
}

TEST(FeatureIONameSlots, RasterValueFallsBackToItsSingleBandValue) {
    Install();
    std::thread([] {
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        auto value83 = Slot<int32_t (*)(int32_t, int32_t*)>(83);
        struct Case {
            std::vector<double> cells;
            int32_t answer;
        };
        // Two equal cells give answer 1 and the value 5. Cells of 1 and 2 give 0, and the output
        // must then keep its -99.
        for (const Case& c : {Case{{5, 5}, 1}, Case{{1, 2}, 0}}) {
            TestRaster raster = MakeGeoTiff(FeaturePath("single.tif"), PT_LONG, 2, 1, c.cells);
            ComPtr<IRasterBandCollection> bands;
            ComPtr<IRasterBand> band;
            ASSERT_EQ(S_OK, raster.dataset.As(bands));
            ASSERT_EQ(S_OK, bands->Item(0, &band));
            // Statistics are computed on the dataset's band before the raster becomes a symbol and
            // the slot is asked.
            ASSERT_EQ(S_OK, band->ComputeStatsAndHist());
            const RasterSymbol symbol = AddRaster(raster);
            int32_t value = -99;
            EXPECT_EQ(c.answer, value83(symbol.id, &value));
            EXPECT_EQ(c.answer ? static_cast<int32_t>(c.cells[0]) : -99, value);
            // Both cases write the same file name, so the first raster's symbol is removed before
            // the file is made again.
            symbols->Clear();
        }
    }).join();
}

}  // namespace

namespace {

// A table symbol over a dBASE table; ids of the table range reach it, others the engine.
TEST(FeatureIOTableSlots, RecordsValuesAndItemsOfATableSymbol) {
    Install();
    const std::string folder = FeaturePath("table_slots");
    // Slot 23 appends to this table below, so a folder left from an earlier run would start with
    // too many rows.
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        // The block releases the workspace before the table is opened again from the other thread.
        ComPtr<IWorkspace> ws;
        ASSERT_EQ(S_OK, dalk::host::table::OpenFolderWorkspace(folder, &ws));
        ASSERT_TRUE(MakeTable("VALUE:int,COUNT:int\n1,5\n2,7\n4,9", ws.Get(), "counts.dbf"));
    }
    std::thread([&] {
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(folder + "/counts.dbf", &table, true));
        BString tableName;
        ASSERT_EQ(S_OK, tables->AddTable(table.Get(), table.Get(), &tableName));
        LONG tableId = -1;
        ASSERT_TRUE(dalk::ParseSymbolName(tableName.c_str(), &tableId));
        LONG tableIndex = -1;
        ASSERT_EQ(S_OK, tables->IndexFromId(tableId, &tableIndex));

        // The reference layout: integer fields at 4 * position, the next field after its
        // length (the symbol's item width for a field without one).
        struct Expected {
            LONGLONG oid;
            std::vector<std::pair<int64_t, int32_t>> cells;  // byte offset, value
        };
        std::vector<Expected> rows;
        ComPtr<ICursor> cursor;
        ASSERT_EQ(S_OK, table->Search(nullptr, VARIANT_FALSE, &cursor));
        for (ComPtr<IRow> row; cursor->NextRow(&row) == S_OK && row; row.Reset()) {
            Expected e;
            row->get_OID(&e.oid);
            ComPtr<IFields> fields;
            row->get_Fields(&fields);
            LONG count = 0, position = 0;
            fields->get_FieldCount(&count);
            for (LONG f = 0; f < count; ++f) {
                ComPtr<IField> field;
                LONG type = 0, length = 0;
                fields->get_Field(f, &field);
                field->get_Type(&type);
                field->get_Length(&length);
                // A field without a length takes its width from the symbol table, asked by the
                // table's index and the field's position.
                if (length == 0) tables->GetItemWidth(tableIndex, f, field.Get(), &length);
                if (type == dalkFieldTypeInteger || type == dalkFieldTypeSmallInteger) {
                    VARIANT value;
                    VariantInit(&value);
                    row->get_Value(f, &value);
                    LONG number = 0;
                    ASSERT_TRUE(GEOUTIL_GetVariantLong(value, &number));
                    VariantClear(&value);
                    // The position counts field lengths and the byte offset is four times that.
                    // With a field of length 10 at position 1, the next field is at position 11
                    // and so at byte 44.
                    e.cells.push_back({4 * int64_t{position}, number});
                }
                // Advances for every field, including those that are not integers, so their space
                // is skipped although their content is not compared.
                position += length;
            }
            rows.push_back(e);
        }
        ASSERT_EQ(3u, rows.size());
        // Compares only the integer cells of a row. The value is copied out with memcpy because a
        // char buffer gives no promise of alignment for int32_t.
        auto holds = [](const std::vector<char>& buffer, const Expected& e) {
            for (const auto& [offset, value] : e.cells) {
                int32_t stored = 0;
                std::memcpy(&stored, buffer.data() + offset, 4);
                if (stored != value) return false;
            }
            return true;
        };

        // 8: a record by object id; none for an id past the rows or another id.
        using Read = int32_t (*)(int32_t, int32_t, void*, int32_t);
        for (const Expected& e : rows) {
            std::vector<char> buffer(4096, 0);
            // The object id read from the host row is passed unchanged; this slot adds nothing to
            // it, unlike the record number that slot 38 returns.
            ASSERT_EQ(0, Slot<Read>(8)(tableId, static_cast<int32_t>(e.oid), buffer.data(), 0));
            EXPECT_TRUE(holds(buffer, e)) << e.oid;
        }
        std::vector<char> buffer(4096, 0);
        // Two different refusals with the same answer: a row that is not there in a known table,
        // and an id that belongs to no table symbol.
        EXPECT_EQ(-1, Slot<Read>(8)(tableId, 99, buffer.data(), 0));
        EXPECT_EQ(-1, Slot<Read>(8)(7, 0, buffer.data(), 0));

        // 38 and 82: the row whose VALUE is 4 (its value as VALUE is the second cell).
        const Expected& four = rows[2];
        using ValueRecordFn = void (*)(int32_t, double, int32_t, int32_t, int32_t, int32_t*, int32_t*, void*);
        int32_t found = -5, record = -5;
        // Emptied so that the row left by the reads above cannot satisfy the check below.
        std::fill(buffer.begin(), buffer.end(), 0);
        // The 4.7 finds the row with 4, so the fraction is dropped; rounding to 5 would find
        // nothing. The record number returned is the object id plus one.
        Slot<ValueRecordFn>(38)(tableId, 4.7, 0, 0, 0, &found, &record, buffer.data());
        EXPECT_EQ(1, found);
        EXPECT_EQ(four.oid + 1, record);
        EXPECT_TRUE(holds(buffer, four));
        // No row has the value 3. The slot returns nothing, so the miss is reported by both
        // outputs: found is 0 and record is -1.
        Slot<ValueRecordFn>(38)(tableId, 3, 0, 0, 0, &found, &record, buffer.data());
        EXPECT_EQ(0, found);
        EXPECT_EQ(-1, record);
        using Select = int32_t (*)(int32_t, const char*, int32_t, int32_t*, double, void*);
        std::fill(buffer.begin(), buffer.end(), 0);
        record = -5;
        // This slot takes the field by name and reports success through its result, with 0 for a
        // hit and -1 otherwise.
        EXPECT_EQ(0, Slot<Select>(82)(tableId, "VALUE", 0, &record, 4, buffer.data()));
        EXPECT_NE(-5, record);
        EXPECT_TRUE(holds(buffer, four));
        EXPECT_EQ(-1, Slot<Select>(82)(tableId, "VALUE", 0, &record, 3, buffer.data()));
        // The value lies outside the range of a 32-bit integer and is answered as a miss, like a
        // value that no row has.
        EXPECT_EQ(-1, Slot<Select>(82)(tableId, "VALUE", 0, &record, 1e12, buffer.data()));
        EXPECT_EQ(-1, Slot<Select>(82)(12, "VALUE", 0, &record, 4, buffer.data()));

        // 15: the INFO open of a table symbol gives its rows; an engine table that is not there fails.
        using Open = int32_t (*)(const char*, const char*, int64_t, int32_t, int32_t*, int32_t*, int32_t*);
        int32_t openedId = 0, rowCount = 0, length = 0;
        const std::string name = Utf8(tableName);
        // The symbol's name stands in place of the file name, so the folder text can stay empty.
        EXPECT_EQ(0, Slot<Open>(15)(name.c_str(), "", 0, 0, &openedId, &rowCount, &length));
        LONGLONG stored = 0;
        table->RowCount(nullptr, &stored);
        EXPECT_EQ(stored, rowCount);
        EXPECT_NE(0, Slot<Open>(15)("nothing_here", folder.c_str(), 0, 0, &openedId, &rowCount, &length));

        // 23: record 0 appends and raises the handle's row count; a record the table refuses
        // leaves the count as it was.
        ValueTableHandle handle{};
        // The handle carries its own row count beside the table's. It starts at the real number of
        // rows so that the two can be compared after each write.
        handle.tableId = tableId;
        handle.rowCount = static_cast<int32_t>(stored);
        using Write = int32_t (*)(ValueTableHandle*, int32_t, const void*);
        const int32_t cells[2] = {6, 11};
        // Both counts must move from 3 to 4: the one in the handle and the one the table itself
        // reports.
        EXPECT_EQ(0, Slot<Write>(23)(&handle, 0, cells));
        EXPECT_EQ(stored + 1, handle.rowCount);
        LONGLONG after = 0;
        table->RowCount(nullptr, &after);
        EXPECT_EQ(stored + 1, after);
        // Record 50 does not exist in a table of four rows. The slot answers 1, and the count must
        // not move.
        EXPECT_EQ(1, Slot<Write>(23)(&handle, 50, cells));
        EXPECT_EQ(stored + 1, handle.rowCount);

        // 72: the workspace's name for an item, the item itself for another id, nothing
        // for a name longer than the engine's item buffer.
        using Valid = void (*)(int32_t, const char*, const dalk::ItemDefinition*, char*);
        dalk::ItemDefinition definition{};
        char item[80] = "x";
        Slot<Valid>(72)(5, "MY ITEM", &definition, item);
        EXPECT_STREQ("MY ITEM", item);
        // Only a non-empty result is asked for here, because the final spelling is up to the
        // workspace.
        Slot<Valid>(72)(tableId, "COUNT", &definition, item);
        EXPECT_STRNE("", item);
        // The buffer still holds the name from the call before, so the empty text shows that a
        // name of 100 characters clears it and is not cut.
        Slot<Valid>(72)(5, std::string(100, 'i').c_str(), &definition, item);
        EXPECT_STREQ("", item);

        // 81: other ids go to the engine's INFO reader (no channels kept here).
        using Cursor = int32_t (*)(int32_t, int32_t, void*);
        EXPECT_EQ(-1, Slot<Cursor>(81)(9, 0, buffer.data()));
        symbols->Clear();
    }).join();
}

}  // namespace

namespace {

// 32: a value file of 32-bit integers joined into a new field by each row's key.
TEST(FeatureIOTableSlots, ValueFileJoinsByKeyAndRefusesAShortFile) {
    Install();
    const std::string folder = FeaturePath("value_join");
    fs::remove_all(folder);
    fs::create_directories(folder);
    {
        ComPtr<IWorkspace> ws;
        ASSERT_EQ(S_OK, dalk::host::table::OpenFolderWorkspace(folder, &ws));
        // The keys are out of order and one is larger than the file, so joining by row order would
        // give different results from joining by key.
        ASSERT_TRUE(MakeTable("KEY:int\n2\n0\n7\n1", ws.Get(), "keys.dbf"));
    }
    // A key is the zero-based place of a value in the file. Keys 2, 0, 7 and 1 should get 17, 40,
    // nothing and -3; the 99 at place 3 is used by no row.
    const std::vector<int32_t> values = {40, -3, 17, 99};
    auto writeValues = [&](const std::string& path, size_t count) {
        std::FILE* out = std::fopen(path.c_str(), "wb");
        ASSERT_TRUE(out);
        ASSERT_EQ(count, std::fwrite(values.data(), sizeof(int32_t), count, out));
        std::fclose(out);
    };
    writeValues(folder + "/whole.bin", values.size());
    // Two values for a table of four rows make this file too short to be used.
    writeValues(folder + "/short.bin", 2);
    std::thread([&] {
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
        ComPtr<ITable> table;
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(folder + "/keys.dbf", &table, true));
        // The raster only carries the symbol. The table is passed in the dataset's place, and it
        // is the one the slot joins to.
        TestRaster raster = MakeMemRaster(PT_LONG, 2, 1, {1, 2});
        BString name;
        ASSERT_EQ(S_OK, rasters->AddRasterSymbol(raster.raster.Get(), 0, table.Get(), nullptr, nullptr, &name));
        using Join = int32_t (*)(const char*, int32_t, const char*, const char*);
        const std::string symbol = Utf8(name);

        const int shortFile = open((folder + "/short.bin").c_str(), O_RDONLY);
        ASSERT_GE(shortFile, 0);
        // Success is 1 for this slot, so 0 means refused. The file's length has to be judged
        // before the new field is added, as the check below finds no such field.
        EXPECT_EQ(0, Slot<Join>(32)(symbol.c_str(), shortFile, "KEY", "JOINED"));
        close(shortFile);
        LONG joined = -1;
        table->FindField(BString(L"JOINED"), &joined);
        EXPECT_LT(joined, 0);  // nothing changed

        // An invalid file descriptor is refused as well, and the join after it still works with
        // the same field name.
        EXPECT_EQ(0, Slot<Join>(32)(symbol.c_str(), -1, "KEY", "JOINED"));
        const int file = open((folder + "/whole.bin").c_str(), O_RDONLY);
        ASSERT_GE(file, 0);
        ASSERT_EQ(1, Slot<Join>(32)(symbol.c_str(), file, "KEY", "JOINED"));
        // The descriptor stays with the caller: the test opened it and closes it after the slot
        // returns.
        close(file);
        LONG key = -1;
        // The position is looked up again because the field exists only since the join.
        ASSERT_EQ(S_OK, table->FindField(BString(L"JOINED"), &joined));
        ASSERT_EQ(S_OK, table->FindField(BString(L"KEY"), &key));
        ComPtr<ICursor> cursor;
        ASSERT_EQ(S_OK, table->Search(nullptr, VARIANT_FALSE, &cursor));
        int seen = 0;
        for (ComPtr<IRow> row; cursor->NextRow(&row) == S_OK && row; row.Reset(), ++seen) {
            VARIANT k, v;
            VariantInit(&k);
            VariantInit(&v);
            row->get_Value(key, &k);
            row->get_Value(joined, &v);
            LONG keyValue = -1, joinedValue = 0;
            ASSERT_TRUE(GEOUTIL_GetVariantLong(k, &keyValue));
            // Keys inside the file must have a number in the new field; the row with key 7 takes
            // the other branch.
            if (keyValue >= 0 && keyValue < static_cast<LONG>(values.size())) {
                ASSERT_TRUE(GEOUTIL_GetVariantLong(v, &joinedValue)) << keyValue;
                EXPECT_EQ(values[static_cast<size_t>(keyValue)], joinedValue);
            } else {
                EXPECT_TRUE(v.vt == VT_NULL || v.vt == VT_EMPTY) << keyValue;  // a key past the file
            }
            VariantClear(&k);
            VariantClear(&v);
        }
        // The checks sit inside the loop and would pass if no row were read, so the number of rows
        // is checked too.
        EXPECT_EQ(4, seen);
        symbols->Clear();
    }).join();
}

}  // namespace

namespace {

// 58: item names come back as the folder workspace's field checker fixes them; an INFO
// folder stands for the workspace that holds it.
TEST(FeatureIOTableSlots, ItemNamesTakeTheWorkspacesFixedNames) {
    Install();
    const std::string folder = FeaturePath("item_names");
    fs::remove_all(folder);
    fs::create_directories(folder + "/info");
    // The names start with a digit, contain a hyphen, run to 17 characters, or are already plain,
    // so each may be treated differently by the checker.
    const std::vector<std::string> given = {"1ABC", "a-b", "AVERYLONGITEMNAME", "OK"};
    std::thread([&] {
        // The reference: the host's checker on the same names for the same workspace.
        ComPtr<IWorkspace> workspace;
        ASSERT_EQ(S_OK, dalk::host::table::OpenFolderWorkspace(folder, &workspace));
        ComPtr<IFieldsEdit> fields;
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::host::table::CLSID_Fields, nullptr, 23, uuidof<IFieldsEdit>(),
                                         fields.AsVoid()));
        for (const std::string& name : given) {
            ComPtr<IFieldEdit> edit;
            ASSERT_EQ(S_OK, YbCreateInstance(dalk::host::table::CLSID_Field, nullptr, 23, uuidof<IFieldEdit>(),
                                             edit.AsVoid()));
            edit->put_Name(BString(name.c_str()));
            edit->put_Type(dalkFieldTypeInteger);
            ComPtr<IField> field;
            edit.As(field);
            fields->AddField(field.Get());
        }
        ComPtr<IFieldChecker> checker;
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::host::table::CLSID_FieldChecker, nullptr, 23, uuidof<IFieldChecker>(),
                                         checker.AsVoid()));
        // The rules depend on the workspace, so it has to be set before Validate is called.
        checker->putref_ValidateWorkspace(workspace.Get());
        ComPtr<IUnknown> errors;
        ComPtr<IFields> fixed;
        ASSERT_EQ(S_OK, checker->Validate(fields.Get(), &errors, &fixed));
        std::vector<std::string> expected;
        for (LONG k = 0; k < static_cast<LONG>(given.size()); ++k) {
            ComPtr<IField> field;
            BString name;
            // Results are matched to the given names by position, since the names themselves may
            // have changed.
            fixed->get_Field(k, &field);
            field->get_Name(&name);
            expected.push_back(Utf8(name));
        }
        ASSERT_NE(given, expected);  // the fixture needs names the checker changes

        using Validate = void (*)(int32_t, const char*, const char*, int32_t, char**);
        // Both paths must give the same names, although the second is only the info folder inside
        // the first.
        for (const std::string& path : {folder, folder + "/info"}) {
            std::vector<std::vector<char>> buffers;
            std::vector<char*> items;
            for (const std::string& name : given) {
                // The slot rewrites the names where they stand, so each path starts with new
                // copies. At 80 bytes a buffer has room for a fixed name longer than the original.
                buffers.emplace_back(80, 0);
                std::memcpy(buffers.back().data(), name.c_str(), name.size() + 1);
            }
            // The slot wants an array of plain pointers, so these are gathered after all buffers
            // exist, and buffers must outlive the call.
            for (auto& buffer : buffers) items.push_back(buffer.data());
            // With an id that is no symbol and an empty name, the path is what leads to the
            // workspace. The slot returns nothing, so the buffers are the only result.
            Slot<Validate>(58)(5, "", path.c_str(), static_cast<int32_t>(items.size()), items.data());
            for (size_t k = 0; k < given.size(); ++k) EXPECT_EQ(expected[k], items[k]) << path << " " << k;
        }
    }).join();
}

}  // namespace
