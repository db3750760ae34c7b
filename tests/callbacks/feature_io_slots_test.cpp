// The GRIDENG_FEATIO_Call slots: their installation, the routing of ids and names between
// the library and the engine's own coverage routines (which get the callback's arguments
// unchanged, blank-padded names with their lengths), and the feature reads through the
// slots against OGR's reading of the same shapefile.
#include "callbacks/feature_io_callbacks.h"
#include "callbacks/symtbl_callbacks.h"
#include "platform/legacy/legacy_log.h"
#include "platform/legacy/velkor/featio_slots.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/com/variant.h"
#include "platform/tolvek/string.h"
#include "tests/callbacks/feature_symbols.h"
#include "tests/support/srs_grids.h"

#include "platform/host/host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace {

using namespace dalk::test;

// Serves as a recognisable address to plant in slots; the tests compare the pointer and do not
// rely on the 777.
int32_t Sentinel() { return 777; }

// The table holds untyped functions and the cast checks nothing, so Fn must match the callback's
// real signature, including trailing name lengths.
template <class Fn>
Fn Slot(int32_t index) {
    return reinterpret_cast<Fn>(CALL_GetCall(GRIDENG_FEATIO_Call(), index));
}

// Compares whole log entries, arguments included. An entry from any call since the last
// ClearCallLog counts, so tests clear the log before the calls they want to observe.
bool Logged(const std::string& call) {
    const auto log = dalk::legacy::CallLog();
    return std::find(log.begin(), log.end(), call) != log.end();
}

// Repeated at the start of each test so that any of them can run alone. It runs on the main thread
// while the slots are mostly used from worker threads, so the tables are shared between threads.
void Install() {
    dalk::InstallLegacyEngineHooks();
    dalk::InstallFeatureIoHooks();
}

TEST(FeatureIOSlots, InstallationFillsItsSlotsAndLeavesTheOthers) {
    CALL_Table* table = GRIDENG_FEATIO_Call();
    // The sentinel goes in before the installation: a slot that still holds it afterwards was left
    // alone, and one that does not was filled.
    for (int32_t index : {28, 29, 30, 48, 55}) CALL_SetCall(table, index, CALL_AsFunction(&Sentinel));
    Install();
    for (int32_t index : {28, 29, 30, 48}) EXPECT_EQ(CALL_AsFunction(&Sentinel), CALL_GetCall(table, index)) << index;
    EXPECT_NE(CALL_AsFunction(&Sentinel), CALL_GetCall(table, 55));
    reinterpret_cast<void (*)(int, int)>(CALL_GetCall(table, 55))(1, 2);  // does nothing
    // Two slots must hold the very same functions as entries 110 and 79 of the symbol table's own
    // table, not copies that behave alike.
    EXPECT_EQ(CALL_GetCall(SYMTBL_Call(), 110), CALL_GetCall(table, 27));
    EXPECT_EQ(CALL_GetCall(SYMTBL_Call(), 79), CALL_GetCall(table, 61));
}

// Sends ids from both sides of the range limits through the same slots and tells from the call log
// and the posted messages which side received them.
TEST(FeatureIOSlots, IdsRouteByTheFeatureRange) {
    Install();
    std::thread([] {
        struct Case {
            int32_t id;
            bool library;
        };
        // The range runs from 10000 up to and including 89999; the cases are the first and last id
        // inside it and the neighbours just outside.
        const Case cases[] = {{9999, false}, {10000, true}, {89999, true}, {90000, false}};
        auto test = Slot<FEATIO_IdTestFn>(featio_slots::kIsFeatureId);
        auto read = Slot<FEATIO_ReadPointFn>(featio_slots::kPointRead);
        auto count = Slot<FEATIO_CountFn>(featio_slots::kPointCount);
        auto close = Slot<FEATIO_CloseFn>(featio_slots::kLineClose);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.id);
            EXPECT_EQ(c.library ? 1 : 0, test(c.id));
            // Cleared for each id, since the checks below also assert that entries and messages
            // are absent.
            dalk::legacy::ClearCallLog();
            dalk::host::ClearThreadMessages();
            double x = 0, y = 0, value = 0;
            // Both routes answer -1 here, so the return value cannot tell them apart; the log and
            // the messages below do.
            EXPECT_EQ(-1, read(c.id, &x, &y, &value));
            // The extra arguments are different numbers so that the logged entry also proves their
            // order.
            EXPECT_EQ(-1, count(c.id, 2, 3, 4));
            close(c.id, 5, 6, 7);
            const std::string id = std::to_string(c.id);
            // Library ids are no symbol here: the manager reports them; others go on.
            EXPECT_EQ(!c.library, Logged("pntread(" + id + ")"));
            EXPECT_EQ(!c.library, Logged("pntrec(" + id + ",2,3,4)"));
            EXPECT_EQ(!c.library, Logged("lincls(" + id + ",5,6,7)"));
            // One check stands for the three calls above: for a library id at least one of them
            // must have posted 10410 with that id, and for other ids none may have.
            EXPECT_EQ(c.library, Posted(10410, std::to_wstring(c.id)));
        }
        // Single-record reads answer 0 for other ids without asking anyone.
        double x = 0, y = 0;
        EXPECT_EQ(0, reinterpret_cast<int32_t (*)(int32_t, int32_t, double*, double*)>(CALL_GetCall(
                         GRIDENG_FEATIO_Call(), 9))(5, 0, &x, &y));
    }).join();
}

// The legacy routines log their arguments, so each call is compared as text with what was passed
// in, blanks and lengths included.
TEST(FeatureIOSlots, CoverageNamesReachTheEnginesRoutinesUnchanged) {
    Install();
    std::thread([] {
        dalk::legacy::ClearCallLog();
        auto open = Slot<FEATIO_OpenFn>(featio_slots::kPointOpen);
        EXPECT_EQ(-1, open("cover", "shape.z"));  // a shape item opens the coverage itself
        EXPECT_EQ(-1, open("cover", "ELEV"));
        // For the shape item the coverage routine gets an empty item name, while ELEV arrives as
        // it was given.
        EXPECT_TRUE(Logged("pntopn(cover,)"));
        EXPECT_TRUE(Logged("pntopn(cover,ELEV)"));

        // Blank-padded names with their lengths; numbers by value become addresses of
        // the callback's copies.
        using PaddedOpen = void (*)(int32_t*, const char*, int32_t, int32_t, int32_t*, int32_t);
        int32_t id = 5, status = 5;
        // The last argument is the length of the name. The literal has ten characters but 8 is
        // passed, so the log must show cover with its three blanks and nothing of the xx behind
        // them.
        reinterpret_cast<PaddedOpen>(CALL_GetCall(GRIDENG_FEATIO_Call(), 40))(&id, "cover   xx", 7, 8, &status, 8);
        EXPECT_TRUE(Logged("vpalopn_(cover   ,7,8,8)"));
        EXPECT_EQ(-1, status);
        using ItemOpen = void (*)(int32_t*, const char*, int32_t, const char*, int32_t, int32_t, int32_t*, int32_t,
                                  int32_t, int32_t, int32_t);
        // The two fives after the status match the padded lengths of the two names, five
        // characters each; both names must be logged with their blanks.
        reinterpret_cast<ItemOpen>(CALL_GetCall(GRIDENG_FEATIO_Call(), 43))(&id, "cov  ", 3, "ITEM ", 5, 6, &status, 5,
                                                                             5, 10, 11);
        EXPECT_TRUE(Logged("vgetopn_(cov  ,3,ITEM ,5,6,5,5,10,11)"));
        using Records = void (*)(int32_t, int32_t*, int32_t, int32_t);
        int32_t records = 0;
        // The records argument is an output address and does not appear in the log entry; 42, 3
        // and 4 arrive by value and are logged in that order.
        reinterpret_cast<Records>(CALL_GetCall(GRIDENG_FEATIO_Call(), 47))(42, &records, 3, 4);
        EXPECT_TRUE(Logged("vpalrec_(42,3,4)"));
        // A name too long for the callback's buffer is no symbol name: it goes on as given.
        const std::string longName(300, 'a');
        reinterpret_cast<PaddedOpen>(CALL_GetCall(GRIDENG_FEATIO_Call(), 40))(&id, longName.c_str(), 1, 2, &status,
                                                                               300);
        EXPECT_TRUE(Logged("vpalopn_(" + longName + ",1,2,300)"));

        // Line parts: other ids leave the status at -1.
        using Parts = void (*)(int32_t, int32_t*, int32_t*, int32_t*, int32_t*, int32_t*, double*, double*, double*);
        int32_t objectId = 0, record[6], partCount = 0, parts[4];
        double xs[4], ys[4], value = 0;
        // Set to 0 first so that the -1 must come from the callback. Id 5 lies below the feature
        // range.
        status = 0;
        reinterpret_cast<Parts>(CALL_GetCall(GRIDENG_FEATIO_Call(), 57))(5, &objectId, record, &status, &partCount,
                                                                          parts, xs, ys, &value);
        EXPECT_EQ(-1, status);

        // Text of a number: a feature id when it truncates into the range.
        auto text = reinterpret_cast<int32_t (*)(const char*)>(CALL_GetCall(GRIDENG_FEATIO_Call(), 75));
        // 12345.9 is cut to 12345, which is inside the range. 90000 is the first number past it,
        // and x is no number, so both answer 0.
        EXPECT_EQ(1, text("12345.9"));
        EXPECT_EQ(0, text("90000"));
        EXPECT_EQ(0, text("x"));
        EXPECT_EQ(2, reinterpret_cast<int32_t (*)(const char*)>(CALL_GetCall(GRIDENG_FEATIO_Call(), 35))("/data/f"));
    }).join();
}

// Follows the route a legacy caller takes with a line symbol: ask the kind by name, open for an
// id, count, read until -1, close. Opening by a blank-padded name comes last.
TEST(FeatureIOSlots, FeatureSymbolsReadThroughTheSlots) {
    Install();
    const std::string path = FeaturePath("slots.shp");
    ASSERT_TRUE(WriteFeatureFile(path, wkbLineString, {{"CODE", OFTInteger}},
                                 {{"LINESTRING (0 0, 1 1, 2 0)", {"4"}}, {"LINESTRING (5 5, 6 6)", {"9"}}}, 0));
    const auto reference = ReadVertices(path);
    std::thread([&] {
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);  // held as a statement's caller holds it
        FeatureSymbol symbol = RegisterFeatureFile(path, L"CODE");
        // The slots take narrow names, so the wide symbol name is converted to UTF-8 first.
        const std::string name = String(symbol.name.c_str()).ToUtf8();
        int32_t kind = 0;
        ASSERT_EQ(1, Slot<FEATIO_KindFn>(featio_slots::kDatasetKind)(name.c_str(), &kind));
        EXPECT_EQ(2, kind);
        // This open returns the id itself, which must be the one given at registration.
        const int32_t id = Slot<FEATIO_OpenFn>(featio_slots::kLineOpen)(name.c_str(), "");
        ASSERT_EQ(symbol.id, id);
        // Counts lines, not vertices: 2, although the file holds five vertices.
        EXPECT_EQ(2, Slot<FEATIO_CountFn>(featio_slots::kLineCount)(id, 0, 0, 0));
        auto readMulti = Slot<FEATIO_ReadLineMultiFn>(featio_slots::kLineReadMulti);
        for (size_t line = 0; line < reference.size(); ++line) {
            int32_t partCount = 0, flag = 0;
            // readMulti gets the address of each pointer: sizes goes in as a heap block, the other
            // two as null. The caller releases all three with free, so whatever comes back must
            // belong to the C allocator.
            auto* sizes = static_cast<int32_t*>(std::calloc(2, sizeof(int32_t)));
            double* coordinates = nullptr;
            double* values = nullptr;
            // The return value is the number of vertices in the line, 3 for the first and 2 for
            // the second, and -1 once the lines have run out.
            ASSERT_EQ(static_cast<int32_t>(reference[line].size()),
                      readMulti(id, &partCount, &sizes, &coordinates, &values, &flag));
            EXPECT_EQ(1, partCount);
            EXPECT_EQ(1, flag);
            EXPECT_EQ(line == 0 ? 4.0 : 9.0, values[0]);
            // Coordinates are interleaved, with vertex i at 2i and 2i + 1, so the third vertex of
            // the first line sits at 4 and 5.
            for (size_t i = 0; i < reference[line].size(); ++i) {
                EXPECT_EQ(reference[line][i].x, coordinates[2 * i]);
                EXPECT_EQ(reference[line][i].y, coordinates[2 * i + 1]);
            }
            std::free(sizes);
            std::free(coordinates);
            std::free(values);
        }
        int32_t partCount = 0, flag = 0;
        // At the end of the class the coordinate pointer must stay null, which is why no free
        // follows this call.
        int32_t* sizes = nullptr;
        double* coordinates = nullptr;
        double* values = nullptr;
        EXPECT_EQ(-1, readMulti(id, &partCount, &sizes, &coordinates, &values, &flag));
        EXPECT_FALSE(coordinates);
        Slot<FEATIO_CloseFn>(featio_slots::kLineClose)(id, 0, 0, 0);

        // A blank-padded symbol name opens the symbol (status 0); an unknown one fails (-1).
        using PaddedOpen = void (*)(int32_t*, const char*, int32_t*, int32_t*, int32_t);
        auto open2 = reinterpret_cast<PaddedOpen>(CALL_GetCall(GRIDENG_FEATIO_Call(), 44));
        const std::string padded = name + "    ";
        int32_t opened = 0, status = 5, a3 = 0;
        // The length passed covers the four added blanks, so the callback has to drop them before
        // it can find the symbol.
        open2(&opened, padded.c_str(), &a3, &status, static_cast<int32_t>(padded.size()));
        EXPECT_EQ(0, status);
        EXPECT_EQ(symbol.id, opened);
        // Seven characters and one blank make the length of 8. opened still holds the good id from
        // the call before, so the -1 shows that a failure overwrites it.
        open2(&opened, "__10999 ", &a3, &status, 8);
        EXPECT_EQ(-1, status);
        EXPECT_EQ(-1, opened);
        symbols->Clear();
    }).join();
}

// A raster symbol's value is answered through slot 83 when the raster lies in a file, with 1 and
// the value. For one in memory the answer is 0 and the value 0, although both symbols were given
// 7.
TEST(FeatureIOSlots, RasterSymbolValue) {
    Install();
    std::thread([] {
        auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
        auto value83 = reinterpret_cast<int32_t (*)(int32_t, int32_t*)>(CALL_GetCall(GRIDENG_FEATIO_Call(), 83));
        struct Case {
            bool folder;  // a file-system raster, else one in memory
            int32_t answer;
        };
        for (const Case& c : {Case{true, 1}, Case{false, 0}}) {
            // Type, size and pixels are the same in both rasters, so the storage is the difference
            // under test.
            auto raster = c.folder ? MakeGeoTiff(TempFolder() + "/valued.tif", PT_LONG, 2, 1, {1, 2})
                                   : MakeMemRaster(PT_LONG, 2, 1, {1, 2});
            BString name;
            ASSERT_EQ(S_OK, rasters->AddRasterSymbol(raster.raster.Get(), 0, raster.dataset.Get(), nullptr, nullptr,
                                                     &name));
            LONG id = -1, index = -1;
            // The name carries the id, but put_SymbolValue addresses symbols by index, so the id
            // is translated first.
            ASSERT_TRUE(dalk::ParseSymbolName(name.c_str(), &id));
            rasters->IndexFromId(id, &index);
            // An integer variant owns no memory, so it needs VariantInit before use but no
            // VariantClear afterwards.
            VARIANT seven;
            VariantInit(&seven);
            seven.vt = VT_I4;
            seven.lVal = 7;
            ASSERT_EQ(S_OK, rasters->put_SymbolValue(index, seven));
            int32_t value = 0;
            EXPECT_EQ(c.answer, value83(id, &value));
            EXPECT_EQ(c.answer ? 7 : 0, value);
            Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable)->Clear();
        }
        int32_t value = 0;
        // An id outside the symbols, here 5, also answers 0.
        EXPECT_EQ(0, value83(5, &value));
    }).join();
}

}  // namespace

namespace {

// Checks two slots that hand results back in different ways: slot 37 allocates the list of names,
// and slot 74 fills the caller's arrays and path buffer and leaves a text file behind.
TEST(FeatureIOSlots, FieldNamesAndPointFile) {
    Install();
    const std::string points = FeaturePath("pointfile.shp");
    ASSERT_TRUE(WriteFeatureFile(points, wkbPoint, {{"CODE", OFTInteger}, {"LABEL", OFTString}},
                                 {{"POINT (9.5 47.25)", {"3", "a"}}, {"POINT (9.75 47.5)", {"-8", "b"}}}, 4326));
    const std::string grid = FeaturePath("utm_grid.tif");
    // The grid's reference, 32632, differs from the points' 4326, so stored and projected
    // coordinates cannot be mistaken for one another. ReadVertices supplies both versions below.
    dalk::test::WriteSrsGrid(grid, dalk::test::WktOfEpsg(32632));
    const auto geographic = ReadVertices(points);
    const auto projected = ReadVertices(points, 32632);
    std::thread([&] {
        // Three interfaces asked for under one class id. Clearing through symbols at the end is
        // meant to empty what was added through the other two.
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);

        // Field names of a table symbol: every field after the first (the object id).
        ComPtr<ITable> table;
        // Replaces the four characters of .shp: the attribute table of a shapefile is the .dbf
        // file beside it.
        std::string dbf = points.substr(0, points.size() - 4) + ".dbf";
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(dbf, &table));
        BString tableName;
        ASSERT_EQ(S_OK, tables->AddTable(table.Get(), table.Get(), &tableName));
        LONG tableId = -1;
        ASSERT_TRUE(dalk::ParseSymbolName(tableName.c_str(), &tableId));
        char** names = nullptr;
        int32_t count = 0;
        using Names = int32_t (*)(int32_t, char***, int32_t*);
        // Returns 0 on success and passes ownership on. Each string is freed in the loop, before
        // the array that holds the pointers.
        ASSERT_EQ(0, reinterpret_cast<Names>(CALL_GetCall(GRIDENG_FEATIO_Call(), 37))(tableId, &names, &count));
        ComPtr<IFields> fields;
        LONG fieldCount = 0;
        table->get_Fields(&fields);
        fields->get_FieldCount(&fieldCount);
        ASSERT_EQ(fieldCount - 1, count);
        // names[k] belongs to field k + 1, since the first field is left out of the list.
        for (int32_t k = 0; k < count; ++k) {
            ComPtr<IField> field;
            BString name;
            fields->get_Field(k + 1, &field);
            field->get_Name(&name);
            EXPECT_EQ(String(name.c_str()).ToUtf8(), names[k]);
            std::free(names[k]);
        }
        std::free(names);
        // 90999 was not handed out in this test and answers -1.
        EXPECT_EQ(-1, reinterpret_cast<Names>(CALL_GetCall(GRIDENG_FEATIO_Call(), 37))(90999, &names, &count));

        // The point file: coordinates as stored, projected ones in the arrays.
        FeatureSymbol symbol = RegisterFeatureFile(points, L"CODE");
        ComPtr<IRasterDataset> dataset;
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(grid, &dataset));
        BString rasterName;
        ASSERT_EQ(S_OK, rasters->AddRasterSymbol(dalk::host::DefaultRaster(dataset.Get()).Get(), 0, dataset.Get(),
                                                 nullptr, nullptr, &rasterName));
        using PointFileFn = int32_t (*)(const char*, const char*, int32_t*, double*, double*, char*);
        int32_t flag = 0;
        double xs[2] = {}, ys[2] = {};
        char path[260] = {};
        // The UTF-8 strings are temporaries that live until the end of this statement, long enough
        // for the call. The caller provides arrays for the two points and a buffer for the path.
        ASSERT_EQ(1, reinterpret_cast<PointFileFn>(CALL_GetCall(GRIDENG_FEATIO_Call(), 74))(
                         String(symbol.name.c_str()).ToUtf8().c_str(), String(rasterName.c_str()).ToUtf8().c_str(),
                         &flag, xs, ys, path));
        EXPECT_EQ(1, flag);
        std::ifstream file(path);
        const int codes[] = {3, -8};
        for (size_t i = 0; i < geographic.size(); ++i) {
            std::string line;
            ASSERT_TRUE(std::getline(file, line));
            char expected[128];
            // Seventeen significant digits identify a double uniquely. The lines are compared as
            // text, so separators and number format count too: the first is 9.5 47.25 3.
            std::snprintf(expected, sizeof expected, "%.17g %.17g %d", geographic[i][0].x, geographic[i][0].y,
                          codes[i]);
            EXPECT_EQ(expected, line);
            EXPECT_NEAR(projected[i][0].x, xs[i], 1e-6);
            EXPECT_NEAR(projected[i][0].y, ys[i], 1e-6);
        }
        std::string rest;
        // Two points give two lines; a third would be an error.
        EXPECT_FALSE(std::getline(file, rest));
        // The callback leaves the file in place for its caller, so the test removes it.
        std::remove(path);
        symbols->Clear();
    }).join();
}

}  // namespace
