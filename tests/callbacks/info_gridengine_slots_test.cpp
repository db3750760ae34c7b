// GRIDENG_Call 54 and 60 to 69 after the first class request, one case per answer that
// matters: what each slot returns by its convention and what it writes, checked against the
// symbol table's own answers for the same names.
#include "callbacks/gridengine_callbacks.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"
#include "server/module.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/support/dbf_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>

namespace {

// Fetches the entry from the engine's table on each call and casts it to the signature the caller
// names. Nothing checks that signature against the installed function, and calling through a wrong
// one is undefined behaviour, so the aliases in the test must agree with the callbacks.
template <class Fn>
Fn Slot(int32_t index) {
    return reinterpret_cast<Fn>(CALL_GetCall(GRIDENG_Call(), index));
}

// A BString may hold a null pointer for no text; that case becomes an empty string here and never
// reaches the converter.
std::string Text(const BString& text) { return text.c_str() ? String816Helper::convert(text.c_str()) : ""; }

TEST(GridEngineSlots, EachSlotAnswersByItsConvention) {
    dalk::test::StartLibrary();
    const std::pair<int32_t, CALL_Function> installed[] = {
        {54, CALL_AsFunction(&GRIDENG_Callback54)}, {60, CALL_AsFunction(&GRIDENG_Callback60)},
        {61, CALL_AsFunction(&GRIDENG_Callback61)}, {62, CALL_AsFunction(&GRIDENG_Callback62)},
        {63, CALL_AsFunction(&GRIDENG_Callback63)}, {64, CALL_AsFunction(&GRIDENG_Callback64)},
        {65, CALL_AsFunction(&GRIDENG_Callback65)}, {66, CALL_AsFunction(&GRIDENG_Callback66)},
        {67, CALL_AsFunction(&GRIDENG_Callback67)}, {68, CALL_AsFunction(&GRIDENG_Callback68)},
        {69, CALL_AsFunction(&GRIDENG_Callback69)},
    };
    // Compares addresses, so a slot that was left empty or filled with a neighbour's callback is
    // named by its index.
    for (const auto& [index, function] : installed) EXPECT_EQ(function, CALL_GetCall(GRIDENG_Call(), index)) << index;

    // The symbol table belongs to the calling thread, so a thread of its own keeps this test's
    // symbols apart from those of other tests. A failed ASSERT leaves just this lambda; the join
    // still follows.
    std::thread([] {
        auto symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
        auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        ASSERT_TRUE(symbols && rasters && tables);
        const std::string folder = dalk::test::TempFolder();
        // A host raster, a native grid (an extensionless file) and a table symbol.
        auto add = [&](const dalk::test::TestRaster& raster, LONG* index) {
            BString name;
            EXPECT_EQ(S_OK, rasters->AddRasterSymbol(raster.raster.Get(), 0, raster.dataset.Get(), nullptr, nullptr, &name));
            LONG kind = dalk::kSymbolRaster;
            symbols->Find(name, &kind, index);
            return Text(name);
        };
        LONG hostIndex = -1, gridIndex = -1, hostId = -1;
        const std::string host = add(dalk::test::MakeMemRaster(PT_LONG, 3, 2, std::vector<double>(6, 4.0)), &hostIndex);
        // The file has no extension, which is what makes it the native grid of the later cases, in
        // contrast to the raster held in memory.
        dalk::test::MakeGeoTiff(folder + "/elev", PT_LONG, 3, 2, std::vector<double>(6, 2.0));
        ComPtr<IWorkspace> workspace;
        ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        BString gridSymbol;
        VARIANT empty{};
        ASSERT_EQ(S_OK, rasters->AddRaster(workspace.Get(), BString(L"elev"), 1, -1, empty, &gridSymbol));
        const std::string grid = Text(gridSymbol);
        gridIndex = [&] {
            LONG kind = dalk::kSymbolRaster, index = -1;
            symbols->Find(gridSymbol, &kind, &index);
            return index;
        }();
        // Slot 60 is keyed by the raster's id while get_EngineOption is keyed by its index, so the
        // test needs both numbers for the same raster.
        ASSERT_EQ(S_OK, rasters->IdFromIndex(hostIndex, &hostId));
        VARIANT_BOOL native = VARIANT_FALSE;
        ASSERT_EQ(S_OK, rasters->IsNativeGrid(gridIndex, &native));
        // The cases for slots 66 and 69 mean something only if the table takes this file for a
        // native grid, so the test stops here if it does not.
        ASSERT_EQ(VARIANT_TRUE, native);
        BString tableSymbol;
        ASSERT_EQ(S_OK, tables->AddNewTableSymbol(dalk::test::NewMemoryStore().Get(), nullptr, BString(L"t"), 1, &tableSymbol));
        const std::string table = Text(tableSymbol);

        // The references: the symbol table's own texts for the same names.
        BString name64, info66, info69;
        // This reference is made with the optional arguments missing, as slot 64 receives nothing
        // but a name and a buffer. Slot 65 has three numbers more and builds its own reference
        // inside its case.
        symbols->GetDatasetName(BString(host.c_str()), 0, &name64, vtMissing, vtMissing, vtMissing);
        symbols->GetDatasetInfo(BString(grid.c_str()), dalk::kSymbolRaster, &info69, dalk::VariantHolder(int32_t{0}),
                                vtMissing, vtMissing, vtMissing);
        // An empty reference would let a slot that merely clears the buffer pass, so both texts
        // must hold something.
        ASSERT_FALSE(Text(name64).empty());
        ASSERT_FALSE(Text(info69).empty());
        LONG bands = 0;
        SHORT noDataset = -1;
        // Gives the expected answers for slot 68: the band count it must write and, through
        // noDataset, the result it must return. It has to run before the case list is built,
        // because the expected result is computed at that moment.
        ASSERT_EQ(S_OK, rasters->GetBandCountByName(BString(host.c_str()), &bands, &noDataset));

        // Puts to the symbol table the same question that slot 66 gets, with the band as the one
        // part that varies: -1 for the full text and 5 for a band the grid lacks. The 260 is the
        // buffer size that the slot cases pass.
        auto Info66 = [&](int32_t band) {
            BString text;
            symbols->GetDatasetInfo(BString(grid.c_str()), 0, &text, dalk::VariantHolder(int32_t{0}),
                                    dalk::VariantHolder(band), dalk::VariantHolder(int32_t{0}),
                                    dalk::VariantHolder(int32_t{260}));
            return Text(text);
        };
        // 300 characters cannot fit a buffer of 260. The other name has 26 + 14 = 40 characters,
        // all different in sequence, so a cut at size 16 must leave the 15 letters from a to o and
        // a terminator.
        const std::string longName(300, 'n'), forty = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN";
        char buffer[260];
        // The flag starts as a letter so that the checks for 0 in the slot 61 cases prove that the
        // slot wrote it.
        char dir[260], file[260], flag = 'x';
        int32_t record[5] = {}, count = -1;
        // Five distinct values against a zeroed record show both a missing copy and a wrong order;
        // five integers of four bytes are the 20 bytes compared.
        const int32_t source[5] = {1, 2, 3, 4, 5};
        LONG option = -1;
        // One call with its expected result and a look at what it wrote. The lambdas capture the
        // test's locals by reference, so they may run only while those live, and each check reads
        // the buffers as its own call left them.
        struct Case {
            const char* name;
            std::function<int32_t()> call;
            int32_t result;
            std::function<void()> check;
        };
        using S54 = int32_t (*)(const char*, char*, int32_t);
        using S64 = int32_t (*)(const char*, char*);
        using S65 = int32_t (*)(const char*, char*, int32_t, int32_t, int32_t);
        // The order of the entries matters for slot 60, since they share one stored option: 7
        // stores 0, 3 stores 3, and the unknown id must then leave that 3 in place. For names that
        // do not fit, the slots differ: 54 and 64 return -1 with an empty buffer, 65 cuts to the
        // given size and returns 1, and 69 returns 0 without touching the buffer.
        const std::vector<Case> cases = {
            {"54 symbol, -5: copied", [&] { return Slot<S54>(54)(host.c_str(), buffer, -5); }, 1,
             [&] { EXPECT_EQ(host, buffer); }},
            {"54 other number: the name routine", [&] { return Slot<S54>(54)("a//b/./c/", buffer, 3); }, 0,
             [&] { EXPECT_STREQ("a/b/c", buffer); }},
            {"54 a name that does not fit", [&] { return Slot<S54>(54)(longName.c_str(), buffer, 0); }, -1,
             [&] { EXPECT_STREQ("", buffer); }},
            {"60 option 7 stores 0", [&] { return GRIDENG_Callback60(hostId, 7); }, 0,
             [&] { rasters->get_EngineOption(hostIndex, &option); EXPECT_EQ(0, option); }},
            {"60 option 3 stores 3", [&] { return GRIDENG_Callback60(hostId, 3); }, 0,
             [&] { rasters->get_EngineOption(hostIndex, &option); EXPECT_EQ(3, option); }},
            {"60 unknown raster id", [&] { return GRIDENG_Callback60(1999999, 2); }, 0,
             [&] { rasters->get_EngineOption(hostIndex, &option); EXPECT_EQ(3, option); }},
            {"61 table symbol", [&] { GRIDENG_Callback61(table.c_str(), dir, &flag, file); return 0; }, 0,
             [&] { EXPECT_EQ(table, dir); EXPECT_EQ(table, file); EXPECT_EQ(0, flag); }},
            {"61 a path", [&] { GRIDENG_Callback61((folder + "/stats.dbf").c_str(), dir, &flag, file); return 0; }, 0,
             [&] { EXPECT_EQ(folder, dir); EXPECT_STREQ("stats.dbf", file); EXPECT_EQ(0, flag); }},
            {"62 an id that is no INFO channel", [&] { return GRIDENG_Callback62(1000000, "X", "", source); }, -1, [] {}},
            {"63 copies the record", [&] { return GRIDENG_Callback63(nullptr, source, record); }, 5,
             [&] { EXPECT_EQ(0, std::memcmp(source, record, 20)); }},
            {"64 symbol", [&] { return Slot<S64>(64)(host.c_str(), buffer); }, 1, [&] { EXPECT_EQ(Text(name64), buffer); }},
            {"64 other name", [&] { return Slot<S64>(64)("plain", buffer); }, 1, [&] { EXPECT_STREQ("plain", buffer); }},
            {"64 other name that does not fit", [&] { return Slot<S64>(64)(longName.c_str(), buffer); }, -1,
             [&] { EXPECT_STREQ("", buffer); }},
            {"65 unknown name of 40, size 16", [&] { return Slot<S65>(65)(forty.c_str(), buffer, 0, 0, 16); }, 1,
             [&] { EXPECT_EQ(forty.substr(0, 15), buffer); }},
            {"65 symbol, size 8", [&] { return Slot<S65>(65)(host.c_str(), buffer, 0, 0, 8); }, 1,
             [&] {
                 BString expected;
                 // The table is asked with the same size of 8, and its text is then cut to 7
                 // characters, as the eighth place in the buffer goes to the terminator.
                 symbols->GetDatasetName(BString(host.c_str()), 0, &expected, dalk::VariantHolder(int32_t{0}),
                                         dalk::VariantHolder(int32_t{0}), dalk::VariantHolder(int32_t{8}));
                 EXPECT_EQ(Text(expected).substr(0, 7), buffer);
             }},
            {"66 native grid, full text", [&] { return GRIDENG_Callback66(grid.c_str(), buffer, 0, -1, 0, 260); }, 1,
             [&] {
                 const std::string expected = Info66(-1);
                 // Shows that the reference for the full text holds something before it is
                 // compared, as the case for band 5 expects an empty text from the same helper.
                 EXPECT_FALSE(expected.empty());
                 EXPECT_EQ(expected, buffer);
             }},
            {"66 a band the grid does not have: no text, -1",
             [&] { return GRIDENG_Callback66(grid.c_str(), buffer, 0, 5, 0, 260); }, -1,
             [&] { EXPECT_EQ("", Info66(5)); EXPECT_STREQ("", buffer); }},
            {"67 other name: its file part", [&] { return GRIDENG_Callback67("/a/b/c.tif", buffer, 0, 0, 0); }, 1,
             [&] { EXPECT_STREQ("c.tif", buffer); }},
            {"68 band count of a raster", [&] { return GRIDENG_Callback68(host.c_str(), &count); }, noDataset != 0 ? 1 : 0,
             [&] { EXPECT_EQ(bands, count); }},
            {"69 a file name", [&] { return Slot<S64>(69)("/a/grid", buffer); }, 1, [&] { EXPECT_STREQ("/a/grid", buffer); }},
            {"69 a file name of 300 leaves the buffer", [&] {
                 // Filled just before the slot runs, so the check can tell an untouched buffer
                 // from one that was emptied.
                 std::strcpy(buffer, "kept");
                 return Slot<S64>(69)(longName.c_str(), buffer);
             }, 0, [&] { EXPECT_STREQ("kept", buffer); }},
            {"69 a host raster is no grid", [&] { return Slot<S64>(69)(host.c_str(), buffer); }, 0, [] {}},
            {"69 a symbol the table does not hold", [&] { return Slot<S64>(69)("__1999999", buffer); }, 0, [] {}},
            {"69 native grid", [&] { return Slot<S64>(69)(grid.c_str(), buffer); }, 1,
             [&] { EXPECT_EQ(Text(info69), buffer); }},
            {"69 native grid without a buffer", [&] { return Slot<S64>(69)(grid.c_str(), nullptr); }, 1, [] {}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            // A marker that no check expects: a slot that returns the right number but writes
            // nothing fails on the text.
            std::strcpy(buffer, "~");
            // The prefix picks out a single case, the one whose check looks for the kept text
            // instead of a new one.
            if (std::string(c.name).rfind("69 a file name of 300", 0) == 0) std::strcpy(buffer, "kept");
            // The result is compared first but does not stop the loop, so the check still reports
            // what was written and the later cases still run.
            EXPECT_EQ(c.result, c.call());
            c.check();
        }
    }).join();
}

// GRIDENG_Call 62 on an INFO channel adds the item to the table open on it.
TEST(GridEngineSlots, InfoItemOnAChannelReachesTheTable) {
    dalk::test::StartLibrary();
    const std::string folder = dalk::test::TempFolder();
    // One integer field and one row, so the added item must come second in the list read back.
    dalk::test::WriteDbf(folder + "/items.dbf", {{{"VALUE", OFTInteger}}, {{"1"}}});
    int32_t channel = 0, rows = 0, length = 0;
    // The table is named without its extension and the folder is given separately. The channel
    // received here is what slot 62 takes as its target.
    ASSERT_EQ(0, GridIoSlot<dravis_slots::kInfoOpen>()("items", folder.c_str(), 0, 1, &channel, &rows, &length));
    // The second number is the width, 8; with 6 in third place the item comes back from the file
    // as a real field.
    const int32_t definition[5] = {0, 8, 6, 3, 12};
    EXPECT_EQ(0, GRIDENG_Callback62(channel, "AREA", "", definition));
    // Closed before the file is read back, so that the reader meets it with no channel open on it.
    GridIoSlot<dravis_slots::kInfoClose>()(channel);
    const auto table = dalk::test::ReadDbf(folder + "/items.dbf");
    EXPECT_EQ((std::vector<std::string>{"VALUE", "AREA"}), dalk::test::FieldNames(table));
    EXPECT_EQ(OFTReal, table.fields[1].second);
}

}  // namespace
