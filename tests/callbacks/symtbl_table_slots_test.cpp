// The SYMTBL_Call slots of statistics, value tables, bands, items and id tests, called by
// index as the engine calls them: their return conventions on success and failure, the id
// boundaries, the band-text shortening, the item store and decode, and VAT counts against
// a count over the raster's cells.
#include "callbacks/symtbl_callbacks.h"
#include "callbacks/symtbl_tables.h"
#include "callbacks/table_records.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/symtbl_slots.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <map>
#include <thread>
#include <vector>

namespace {

// Looks up a slot and casts it to Fn. The hooks are installed on each lookup, so a test can run
// alone or in any order. The cast is unchecked: Fn has to match the slot's real parameters and
// return type, because the compiler can't catch a mismatch.
template <class Fn>
Fn SlotFn(int32_t index) {
    dalk::InstallLegacyEngineHooks();
    return reinterpret_cast<Fn>(CALL_GetCall(SYMTBL_Call(), index));
}

// Searches the messages taken from the calling thread, so it has to run on the same thread as the
// slot call that is expected to post.
bool Posted(LONG number) {
    for (const auto& m : dalk::host::TakeThreadMessages())
        if (m.number == number) return true;
    return false;
}

// Pins both ends of the table id range, 90000 to 999999, and the start of the raster range at
// 1000000. The ranges touch without overlapping, so no listed number passes both tests.
TEST(SymtblTableSlots, IdTestsAtTheirBoundaries) {
    auto isTable = SlotFn<int32_t (*)(int32_t)>(112);
    auto isRaster = SlotFn<int32_t (*)(int32_t)>(111);
    struct Case { int32_t number; int32_t table, raster; };
    const Case cases[] = {{89999, 0, 0}, {90000, 1, 0}, {999999, 1, 0}, {1000000, 0, 1}, {-1, 0, 0}};
    // The pointers were fetched on the test's own thread but are called on a worker, so the id
    // tests must not depend on the thread that installed the hooks.
    std::thread([&] {
        for (const Case& c : cases) {
            EXPECT_EQ(c.table, isTable(c.number)) << c.number;
            EXPECT_EQ(c.raster, isRaster(c.number)) << c.number;
        }
    }).join();
    // The grid-engine and feature I/O tables hold the same functions.
    EXPECT_EQ(CALL_GetCall(SYMTBL_Call(), 102), CALL_GetCall(GRIDENG_Call(), 55));
    // These compare function pointers rather than results, so giving one table its own copy of a
    // function fails here even if it behaves the same.
    EXPECT_EQ(CALL_GetCall(SYMTBL_Call(), 105), CALL_GetCall(GRIDENG_Call(), 59));
    EXPECT_EQ(CALL_GetCall(SYMTBL_Call(), 106), CALL_GetCall(GRIDENG_Call(), 58));
    EXPECT_EQ(CALL_GetCall(SYMTBL_Call(), 113), CALL_GetCall(GRIDENG_FEATIO_Call(), 26));
    EXPECT_EQ(CALL_GetCall(SYMTBL_Call(), 79), CALL_GetCall(GRIDENG_FEATIO_Call(), 61));
}

// Each slot's convention on a name, id or handle that is nothing of the library's.
TEST(SymtblTableSlots, FailureCodesFollowEachSlotsConvention) {
    // A new thread keeps symbols entered by other tests out of the way, so 1000999 and 90999 are
    // unknown to the slots called here.
    std::thread([] {
        double d[4] = {};
        int32_t words[8] = {};
        ValueTableHandle handle{};
        // Has the form of a raster symbol name with an id in the raster range, but nothing was
        // entered under it. The failure therefore comes from the lookup, not from the shape of the
        // name.
        const char* none = "__1000999";
        struct Case { const char* name; int32_t expected; int32_t result; };
        // The slots are called while this array is being initialized, in row order, and the loop
        // below only compares the stored results. The rows share d, words and handle, so moving a
        // row can change what a later one receives.
        const Case cases[] = {
            {"59 extent", -1, SlotFn<int32_t (*)(const char*, double*)>(59)(none, d)},
            {"61 io mode (exact)", -1, SlotFn<int32_t (*)(int32_t, int32_t)>(61)(1000999, 1)},
            {"62 facts", -1, SlotFn<int32_t (*)(const char*, int32_t*, double*)>(62)(none, words, d)},
            {"63 statistics (zero)", -1, SlotFn<int32_t (*)(const char*, double*, double*, double*, double*)>(63)(
                                             "plain", &d[0], &d[1], &d[2], &d[3])},
            {"64 put statistics", -1, SlotFn<int32_t (*)(const char*, double, double, double, double)>(64)(none, 1, 2, 3, 4)},
            {"66 raster table (test)", 0, SlotFn<int32_t (*)(const char*)>(66)(none)},
            {"67 open vat", -1, SlotFn<int32_t (*)(const char*, int32_t, ValueTableHandle*)>(67)(none, 1, &handle)},
            {"68 close (always 0)", 0, SlotFn<int32_t (*)(ValueTableHandle*)>(68)(&handle)},
            {"71 items", -1, SlotFn<int32_t (*)(ValueTableHandle*, int32_t, int32_t*, int32_t*)>(71)(&handle, 1, &words[0], &words[1])},
            {"72 create", -1, SlotFn<int32_t (*)(const char*, const ValueTableHandle*, ValueTableHandle*)>(72)("x", nullptr, &handle)},
            {"75 record", -1, SlotFn<int32_t (*)(ValueTableHandle*, int32_t, const void*)>(75)(nullptr, 0, words)},
            {"77 band count", -1, SlotFn<int32_t (*)(int32_t)>(77)(1000999)},
            {"84 band numbers", -1, SlotFn<int32_t (*)(int32_t, int32_t*)>(84)(1000999, words)},
            {"92 io mode", -1, SlotFn<int32_t (*)(int32_t)>(92)(1000999)},
            {"93 flag", -1, SlotFn<int32_t (*)(int32_t)>(93)(1000999)},
            {"102 unknown item", 0, SlotFn<int32_t (*)(int32_t, const char*, int32_t*, int32_t)>(102)(90999, "X", words, 0)},
            {"103 next record", -1, SlotFn<int32_t (*)(int32_t, int32_t, void*)>(103)(90999, 0, words)},
        };
        for (const Case& c : cases) EXPECT_EQ(c.expected, c.result) << c.name;
        // A handle whose table id is no table id: no search, record -1.
        ValueTableHandle foreign{};
        // 12 lies below 90000, the first table id.
        foreign.tableId = 12;
        // Starts at a value the slot must replace: the -1 checked below shows that the output is
        // written even though the return value is 0.
        int32_t record = 5;
        EXPECT_EQ(0, SlotFn<int32_t (*)(const ValueTableHandle*, int32_t, int32_t*)>(109)(&foreign, 3, &record));
        EXPECT_EQ(-1, record);
        // Statistics of a name that is no raster symbol name: message 10410.
        dalk::host::TakeThreadMessages();
        // Only the message matters here, so the return value is dropped. The messages are taken
        // just before this call so that an earlier 10410, such as one from the rows above, can't
        // satisfy the check.
        SlotFn<int32_t (*)(const char*, double, double, double, double)>(64)("plain", 1, 2, 3, 4);
        EXPECT_TRUE(Posted(10410));
    }).join();
}

TEST(SymtblTableSlots, StatisticsBandsAndTexts) {
    // A failing ASSERT inside this lambda returns from the lambda only: the thread ends, join
    // still succeeds and the failure is recorded.
    std::thread([] {
        const std::string folder = dalk::test::TempFolder() + "/slots_bands";
        std::filesystem::create_directories(folder);
        const std::string file = folder + "/bands.tif";
        // Twelve values fill 2 x 2 cells in each of three bands.
        auto raster = dalk::test::MakeGeoTiff(file, PT_FLOAT, 2, 2, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, {},
                                              dalk::test::RasterOptions().Bands(3));
        auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        BString name;
        // The whole dataset, all three bands.
        ASSERT_EQ(S_OK, rasters->AddRasterSymbolDefault(raster.dataset.Get(), nullptr, nullptr, &name));
        const std::string symbol = String816Helper::convert(name.c_str());
        // Some slots take the symbol name and others the id. The id is reached in two steps, from
        // name to table index and from index to id.
        LONG id = -1;
        LONG kind = dalk::kSymbolRaster, index = -1;
        ASSERT_EQ(S_OK, symbols->Find(name, &kind, &index));
        ASSERT_EQ(S_OK, rasters->IdFromIndex(index, &id));

        // The raster facts by id come from the entry (the flag 2 of a float raster).
        ASSERT_EQ(S_OK, rasters->put_StoredValueBits(index, 32));
        // Slots 10 and 12 answer with the value itself, not a status. The same 2 and 32 must
        // appear in the facts record below as facts[4] and facts[3].
        EXPECT_EQ(2, SlotFn<int32_t (*)(int32_t)>(10)(id));
        EXPECT_EQ(32, SlotFn<int32_t (*)(int32_t)>(12)(id));
        // IO mode, facts record and extent by name.
        EXPECT_EQ(1, SlotFn<int32_t (*)(int32_t, int32_t)>(61)(id, 4));
        // Reads back the mode that slot 61 has just stored, so the two calls must stay in this
        // order.
        EXPECT_EQ(4, SlotFn<int32_t (*)(int32_t)>(92)(id));
        int32_t facts[8] = {};
        double cell[2] = {};
        ASSERT_EQ(1, SlotFn<int32_t (*)(const char*, int32_t*, double*)>(62)(symbol.c_str(), facts, cell));
        EXPECT_EQ(facts[4], 2);
        EXPECT_EQ(facts[3], 32);
        EXPECT_EQ(cell[0], 1.0);
        EXPECT_EQ(cell[1], 1.0);
        double box[4] = {};
        // Success is 0 here but 1 for slot 62 above. The box is xmin, ymin, xmax, ymax: two cells
        // of size 1 each way from the origin give 0, 0, 2, 2.
        ASSERT_EQ(0, SlotFn<int32_t (*)(const char*, double*)>(59)(symbol.c_str(), box));
        EXPECT_EQ(box[0], 0.0);
        EXPECT_EQ(box[1], 0.0);
        EXPECT_EQ(box[2], 2.0);
        EXPECT_EQ(box[3], 2.0);
        int32_t numbers[3] = {};
        // The return value is the number of bands, and the array receives band numbers counted
        // from 1.
        EXPECT_EQ(3, SlotFn<int32_t (*)(int32_t, int32_t*)>(84)(id, numbers));
        EXPECT_EQ(numbers[0], 1);
        EXPECT_EQ(numbers[1], 2);
        EXPECT_EQ(numbers[2], 3);
        // Band statistics against the cells of each band.
        double mins[3], maxs[3], means[3], devs[3], one[3];
        ASSERT_EQ(1, SlotFn<int32_t (*)(int32_t, double*, double*, double*, double*)>(85)(id, mins, maxs, means, devs));
        ASSERT_EQ(1, SlotFn<int32_t (*)(int32_t, int32_t, double*)>(86)(id, 3, one));
        for (int b = 0; b < 3; ++b) {
            // The reference is computed from cells read back from the dataset, so it doesn't
            // depend on how the twelve values were spread over the bands. GdalBand counts bands
            // from 1, hence b + 1.
            const auto cells = dalk::test::GdalBand(raster.dataset.Get(), b + 1);
            double lo = 1e300, hi = -1e300, sum = 0;
            for (double v : cells.values) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
                sum += v;
            }
            EXPECT_EQ(mins[b], lo) << b;
            EXPECT_EQ(maxs[b], hi) << b;
            EXPECT_DOUBLE_EQ(means[b], sum / double(cells.values.size())) << b;
            // Exact equality is right here because slots 85 and 86 must report the same mean. The
            // line above allows for rounding because its sum is formed separately.
            EXPECT_EQ(one[b], means[b]) << b;
        }
        // Statistics put by name come back by name.
        auto put = SlotFn<int32_t (*)(const char*, double, double, double, double)>(64);
        auto get = SlotFn<int32_t (*)(const char*, double*, double*, double*, double*)>(63);
        // None of these is a statistic of the cells 1 to 12, so a get that recomputed instead of
        // returning the stored values would fail. All four are exact in binary, which allows
        // EXPECT_EQ.
        ASSERT_EQ(0, put(symbol.c_str(), -1.5, 40.25, 3.5, 0.75));
        double s[4] = {};
        ASSERT_EQ(0, get(symbol.c_str(), &s[0], &s[1], &s[2], &s[3]));
        EXPECT_EQ(s[0], -1.5);
        EXPECT_EQ(s[1], 40.25);
        EXPECT_EQ(s[2], 3.5);
        EXPECT_EQ(s[3], 0.75);

        // Statistics close of a host raster computes its statistics; of an id nothing
        // knows, the grid I/O library's close answers.
        auto closeStatistics = SlotFn<int32_t (*)(int32_t, int32_t)>(113);
        EXPECT_EQ(1, closeStatistics(id, 0));
        EXPECT_EQ(-1, closeStatistics(1000999, 0));
        // A band text that fits goes out whole, in a 256-byte block of the base library.
        BString text;
        VARIANT band;
        VariantInit(&band);
        band.vt = VT_I4;
        band.lVal = 0;
        // Copied from band to take over its VT_I4 tag; only the value changes.
        VARIANT list = band;
        list.lVal = 255;
        // Fetches the reference text straight from the symbol table. This call passes 0 where slot
        // 87 is given band number 1, and both must yield the same text.
        ASSERT_EQ(S_OK, symbols->GetDatasetInfo2(name, dalk::kSymbolRaster, &text, band, list, vtMissing));
        char* texts[1] = {nullptr};
        const int32_t bands[1] = {1};
        ASSERT_EQ(1, SlotFn<int32_t (*)(const char*, int32_t, const int32_t*, char**)>(87)(symbol.c_str(), 1, bands, texts));
        ASSERT_NE(texts[0], nullptr);
        EXPECT_EQ(std::string(texts[0]), String816Helper::convert(text.c_str()));
        // The slot allocated this block and the caller owns it, so it goes back through the base
        // library's own CFree1.
        CFree1(texts[0]);
        // Asking for no bands counts as success. The texts array isn't read after this, since its
        // pointer was freed above.
        EXPECT_EQ(1, SlotFn<int32_t (*)(const char*, int32_t, const int32_t*, char**)>(87)(symbol.c_str(), 0, bands, texts));
        symbols->Clear();
    }).join();
}

// A grid of the legacy format keeps its statistics in the grid I/O library: computed over
// its cells until some are stored, then the stored ones.
TEST(SymtblTableSlots, StatisticsOfALegacyGridByName) {
    std::thread([] {
        const std::string folder = dalk::test::TempFolder() + "/slots_legacy_stats";
        // Removes what an earlier run left behind. This test stores statistics at its end, and
        // finding them again would break the first check, which expects computed ones.
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::string grid = folder + "/elev";
        std::vector<double> values;
        // The values run from -4 (k = 0) to 12 (k = 13, 169 % 17 = 16). The twenty of them sum to
        // 78, a mean of 3.9.
        for (int k = 0; k < 20; ++k) values.push_back((k * 13) % 17 - 4);
        { auto written = dalk::test::MakeGeoTiff(grid, PT_LONG, 5, 4, values); }
        ComPtr<IWorkspace> ws;
        ASSERT_EQ(dalk::host::table::OpenFolderWorkspace(folder, &ws), S_OK);
        auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        BString name;
        VARIANT empty{};
        // The grid by its folder and name, as the engine's outputs are entered.
        ASSERT_EQ(S_OK, rasters->AddRaster(ws.Get(), BString(L"elev"), 1, -1, empty, &name));
        LONG kind = dalk::kSymbolRaster, index = -1;
        ASSERT_EQ(S_OK, symbols->Find(name, &kind, &index));
        BString path;
        VARIANT_BOOL native = VARIANT_FALSE;
        ASSERT_EQ(S_OK, rasters->GetLegacyPath(index, nullptr, &path, &native));
        // Guards the rest of the test: without a native legacy path, the checks below would
        // exercise some other source of statistics.
        ASSERT_EQ(native, VARIANT_TRUE);
        const std::string symbol = String816Helper::convert(name.c_str());
        auto get = SlotFn<int32_t (*)(const char*, double*, double*, double*, double*)>(63);
        auto put = SlotFn<int32_t (*)(const char*, double, double, double, double)>(64);
        double lo = 1e300, hi = -1e300, sum = 0;
        for (double v : values) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
            sum += v;
        }
        double s[4] = {};
        // Has to come before the put, while no statistics are stored and the answer must be
        // computed from the cells.
        ASSERT_EQ(0, get(symbol.c_str(), &s[0], &s[1], &s[2], &s[3]));
        EXPECT_EQ(s[0], lo);
        EXPECT_EQ(s[1], hi);
        EXPECT_DOUBLE_EQ(s[2], sum / double(values.size()));
        // Chosen well away from the computed -4, 12 and 3.9, so the second get can't pass by
        // computing again.
        ASSERT_EQ(0, put(symbol.c_str(), -100, 100, 1.25, 9.5));
        ASSERT_EQ(0, get(symbol.c_str(), &s[0], &s[1], &s[2], &s[3]));
        EXPECT_EQ(s[0], -100);
        EXPECT_EQ(s[1], 100);
        EXPECT_EQ(s[2], 1.25);
        EXPECT_EQ(s[3], 9.5);
        symbols->Clear();
    }).join();
}

// Texts of 256 characters or more keep their first 227 and last 25 characters around "...".
TEST(SymtblTableSlots, BandTextShortening) {
    std::string full;
    // A repeating alphabet makes neighbouring characters differ, so a head or tail cut one place
    // off is noticed.
    for (int k = 0; k < 300; ++k) full.push_back(static_cast<char>('a' + k % 26));
    // 255 is the longest text left alone and 256 the shortest one cut.
    for (size_t size : {size_t(0), size_t(255), size_t(256), size_t(300)}) {
        const std::string text = full.substr(0, size);
        const std::string shortened = dalk::ShortenBandText(text);
        if (size < 256) {
            EXPECT_EQ(shortened, text) << size;
            continue;
        }
        // 227 + 3 + 25 = 255, which leaves room for the terminator in a 256-byte block. At size
        // 256 the four characters 227 to 230 give way to the dots; at size 300 it is the 48 from
        // 227 to 274.
        EXPECT_EQ(shortened.size(), 255u) << size;
        EXPECT_EQ(shortened.substr(0, 227), text.substr(0, 227)) << size;
        EXPECT_EQ(shortened.substr(227, 3), "...") << size;
        EXPECT_EQ(shortened.substr(230), text.substr(size - 25)) << size;
    }
}

// VALUE and COUNT of every VAT record through slots 67, 70, 71 and 68, against a count
// over the cells; the raster dataset's references come back to their start.
TEST(SymtblTableSlots, VatCountsMatchTheCellsAndReferencesReturn) {
    std::thread([] {
        const std::string folder = dalk::test::TempFolder() + "/slots_vat_counts";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        const std::string file = folder + "/counts.tif";
        std::vector<double> values;
        std::vector<uint8_t> valid;
        // Yields ten distinct values, 0 to 4 and 10 to 14; k = 3 gives 21 % 5 + 10 = 11. Six cells
        // (4, 15, 26, 37, 48, 59) are NoData, which leaves 57 to count, and each of the ten values
        // keeps some valid cells.
        for (int k = 0; k < 9 * 7; ++k) {
            values.push_back((k * 7) % 5 + (k % 3 == 0 ? 10 : 0));
            valid.push_back(k % 11 == 4 ? 0 : 1);
        }
        {
            // Held in its own scope so that the writer's objects are released before VatBuild
            // works on the file.
            auto written = dalk::test::MakeGeoTiff(file, PT_LONG, 9, 7, values, valid);
        }
        // Builds the value table that slot 67 opens later, so it must run before the dataset is
        // entered and opened.
        ASSERT_EQ(0, VatBuild(file.c_str(), 0, 1, 0));
        std::map<int32_t, int32_t> expected;
        for (size_t k = 0; k < values.size(); ++k)
            if (valid[k]) ++expected[static_cast<int32_t>(values[k])];

        ComPtr<IRasterDataset> dataset;
        ComPtr<IRaster> hostRaster;
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(file, &dataset));
        ASSERT_EQ(S_OK, dataset->CreateDefaultRaster(&hostRaster));
        // COM's Release returns the remaining count, so an AddRef and Release pair reads the count
        // without changing it.
        auto references = [](IUnknown* object) {
            object->AddRef();
            return object->Release();
        };
        // Taken after the raster is created and before any symbol exists, so the baseline includes
        // whatever the two objects hold on each other and nothing of the symbol table's.
        const ULONG datasetStart = references(dataset.Get()), rasterStart = references(hostRaster.Get());
        auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        auto open = SlotFn<int32_t (*)(const char*, int32_t, ValueTableHandle*)>(67);
        auto close = SlotFn<int32_t (*)(ValueTableHandle*)>(68);
        auto items = SlotFn<int32_t (*)(ValueTableHandle*, int32_t, int32_t*, int32_t*)>(71);
        auto countOnly = SlotFn<int32_t (*)(ValueTableHandle*, int32_t, int32_t*)>(70);
        {
            BString name;
            ASSERT_EQ(S_OK, rasters->AddRasterSymbol(hostRaster.Get(), 0, dataset.Get(), nullptr, nullptr, &name));
            const std::string symbol = String816Helper::convert(name.c_str());
            // The second pass shows that a closed table can be opened again with the same
            // contents, and gives a reference lost per open a second chance to show.
            for (int pass = 0; pass < 2; ++pass) {
                ValueTableHandle handle{};
                ASSERT_EQ(0, open(symbol.c_str(), 1, &handle));
                ASSERT_EQ(handle.rowCount, static_cast<int32_t>(expected.size()));
                std::map<int32_t, int32_t> actual;
                // Records are numbered from 1, and rowCount itself is the last one.
                for (int32_t record = 1; record <= handle.rowCount; ++record) {
                    int32_t value = 0, count = 0, alone = 0;
                    ASSERT_EQ(0, items(&handle, record, &value, &count));
                    ASSERT_EQ(0, countOnly(&handle, record, &alone));
                    EXPECT_EQ(alone, count);
                    // Assigned, not added: if two records carried the same value, the map would
                    // end up smaller than rowCount and the comparison below would fail.
                    actual[value] = count;
                }
                EXPECT_EQ(actual, expected);
                EXPECT_EQ(0, close(&handle));
                // Close must also clear the caller's handle, so that it doesn't keep a stale
                // descriptor.
                EXPECT_EQ(handle.descriptor, nullptr);
            }
            // The table has to let go of its entry before the counts are compared, since the entry
            // may hold the raster and its dataset.
            symbols->Clear();
        }
        EXPECT_EQ(references(dataset.Get()), datasetStart);
        EXPECT_EQ(references(hostRaster.Get()), rasterStart);
    }).join();
}

}  // namespace
