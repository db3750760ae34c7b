// The INFO-table slots of GRIDIO_Call after the first class request: which slot serves
// what, under which INFO lock, what the tables on disk hold afterwards (read back through
// OGR here), symbol names served by the table I/O without a lock, and two threads on one
// folder at once.
#include "callbacks/info_table_hooks.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string816.h"
#include "platform/win/sync.h"
#include "server/class_map.h"
#include "server/module.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/support/dbf_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"
#include "tests/support/table_literal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Takes the entry from the engine's table by its number, with the signature that belongs to the
// slot, so the tests call whatever is installed there and not a callback picked by name. The
// number is a template argument and must be a constant.
template <int32_t Slot>
auto Hook() {
    return GridIoSlot<Slot>();
}

using dalk::test::Dbf;
using dalk::test::FieldNames;
using dalk::test::ReadDbf;
using dalk::test::WriteDbf;

// The last row has an empty NAME, so the comparisons after a copy also cover a blank value. Values
// are kept as text, the form in which ReadDbf returns them.
const Dbf kStats = {{{"VALUE", OFTInteger}, {"NAME", OFTString}}, {{"1", "low"}, {"2", "mid"}, {"7", ""}}};

// Uses the library's own naming function, so the tests check which folder was locked and in what
// order, not how a lock's name is formed.
std::wstring LockOf(const std::string& folder) { return dalk::InfoLockName(folder.c_str()); }

TEST(InfoHooks, StartupFillsTheInfoSlotsAndTheFilePathHook) {
    dalk::test::StartLibrary();
    const std::pair<int32_t, CALL_Function> expected[] = {
        {2, CALL_AsFunction(&InfoOpenCallback)},      {3, CALL_AsFunction(&InfoDefineCallback)},
        {4, CALL_AsFunction(&InfoCloseCallback)},     {5, CALL_AsFunction(&InfoExistsCallback)},
        {6, CALL_AsFunction(&InfoEraseCallback)},     {7, CALL_AsFunction(&InfoRenameFileCallback)},
        {8, CALL_AsFunction(&InfoTempNameCallback)},  {9, CALL_AsFunction(&InfoFieldInfoCallback)},
        {10, CALL_AsFunction(&InfoAddItemCallback)},  {11, CALL_AsFunction(&InfoDropItemCallback)},
        {12, CALL_AsFunction(&InfoCopyGridCallback)}, {13, CALL_AsFunction(&InfoCopyCallback)},
        {14, CALL_AsFunction(&InfoCreateCallback)},   {15, CALL_AsFunction(&InfoExternalCallback)},
        {16, CALL_AsFunction(&InfoKillCallback)},     {17, CALL_AsFunction(&InfoRenameCallback)},
        {33, CALL_AsFunction(&InfoArcCallback)},
    };
    // Compares addresses, so two callbacks swapped between slots are caught even where their
    // signatures agree.
    for (const auto& [index, function] : expected) EXPECT_EQ(function, CALL_GetCall(GRIDIO_Call(), index)) << index;
    EXPECT_EQ(CALL_AsFunction(&SetEngineWorkspacePath), CALL_GetCall(GRIDENG_Call(), 34));
}

TEST(InfoHooks, EngineFilePathIsKeptWholeOrRefused) {
    // The limit lies between the two: 259 characters and a terminator make 260, while 260
    // characters would need 261.
    const std::string fits(259, 'p'), tooLong(260, 'q');
    EXPECT_EQ(0, SetEngineWorkspacePath(fits.c_str()));
    EXPECT_EQ(fits, dalk::EngineWorkspacePath());
    // A refused path also drops the one stored before it, as the next line shows: the path that
    // fitted is gone too.
    EXPECT_EQ(ERANGE, SetEngineWorkspacePath(tooLong.c_str()));
    EXPECT_EQ("", dalk::EngineWorkspacePath());   // never a cut path that names another file
    EXPECT_EQ(EINVAL, SetEngineWorkspacePath(nullptr));
}

// Every legacy slot against real tables: its result, the INFO locks it took (in order)
// and what the folder holds afterwards.
TEST(InfoHooks, LegacyNamesRunTheInfoRoutinesUnderTheirFolderLocks) {
    dalk::test::StartLibrary();
    const std::string a = dalk::test::TempFolder(), b = dalk::test::TempFolder();
    const std::string stats = a + "/stats.dbf";
    // Empties both folders and writes the source table anew, so that no case depends on what an
    // earlier one renamed, dropped or erased. Removal is recursive because one case creates a
    // subfolder.
    auto reset = [&] {
        for (const std::string& folder : {a, b})
            for (const auto& entry : fs::directory_iterator(folder)) fs::remove_all(entry.path());
        WriteDbf(stats, kStats);
    };
    // The locks are compared as an ordered list in which repeats count. For two different folders
    // the expected order is by lock name, the smaller first, whichever is the source; within one
    // folder the same lock appears twice. An empty list means that the call must take none.
    struct Case {
        const char* name;
        std::function<int32_t()> call;
        int32_t result;
        std::vector<std::wstring> locks;
        std::function<void()> check;
    };
    // Shared by the cases through reference captures. A channel is opened and closed within one
    // case, because the reset before the next case deletes the table under it.
    int32_t channel = 0, rows = 0, length = 0, definition[5] = {};
    char text1[260], text2[260], flag[9];
    const int32_t areaItem[5] = {0, 8, 6, 2, 12};
    // The results follow no single convention. Exists answers 1 or 0, creating a folder answers 1,
    // and the other routines answer 0 for success and -1 for a refusal. A refused copy, drop or
    // open still takes its locks, so those cases list them as well.
    const std::vector<Case> cases = {
        {"open", [&] { return Hook<2>()("stats", a.c_str(), 0, 1, &channel, &rows, &length); }, 0, {LockOf(a)},
         [&] {
             EXPECT_GT(channel, 0);
             // Channels must stay well below the symbol ids, which a later test in this file shows
             // as 90000 for a table and 1000000 for a raster, because the same slots accept either
             // number.
             EXPECT_LT(channel, 10000);
             EXPECT_EQ(3, rows);
             EXPECT_EQ(4 + 8, length);   // binary integer, text of 8
             EXPECT_EQ(0, Hook<9>()(channel, "NAME", definition));
             // The integer VALUE takes bytes 1 to 4, so NAME starts at 5; it is 8 wide, and 2
             // stands in the third place for this text field.
             EXPECT_EQ((std::vector<int32_t>{5, 8, 2}), (std::vector<int32_t>{definition[0], definition[1], definition[2]}));
             // Takes no part in the expected locks: the list was compared before this check began.
             EXPECT_EQ(0, Hook<4>()(channel));
             EXPECT_NE(0, Hook<9>()(channel, "NAME", definition));   // the channel is closed
         }},
        {"a name with a folder in it is refused", [&] { return Hook<2>()("../stats", a.c_str(), 0, 1, &channel, &rows, &length); },
         -1, {LockOf(a)}, [] {}},
        {"exists", [&] { return Hook<5>()("stats", a.c_str(), 0); }, 1, {LockOf(a)}, [] {}},
        {"does not exist", [&] { return Hook<5>()("other", a.c_str(), 0); }, 0, {LockOf(a)}, [] {}},
        {"add item", [&] { return Hook<10>()("stats", a.c_str(), 0, "AREA", areaItem, ""); }, 0, {LockOf(a)},
         [&] {
             const Dbf t = ReadDbf(stats);
             EXPECT_EQ((std::vector<std::string>{"VALUE", "NAME", "AREA"}), FieldNames(t));
             EXPECT_EQ(OFTReal, t.fields[2].second);
             // Must stop the check when it fails, since the loop below indexes three rows.
             ASSERT_EQ(3u, t.rows.size());
             for (size_t r = 0; r < 3; ++r) {
                 EXPECT_EQ(kStats.rows[r][0], t.rows[r][0]);
                 EXPECT_EQ(kStats.rows[r][1], t.rows[r][1]);
                 // The rows that were there before get a blank value for the new item.
                 EXPECT_EQ("", t.rows[r][2]);
             }
         }},
        {"drop item", [&] { return Hook<11>()("stats", a.c_str(), 0, "NAME"); }, 0, {LockOf(a)},
         [&] {
             const Dbf t = ReadDbf(stats);
             EXPECT_EQ((std::vector<std::string>{"VALUE"}), FieldNames(t));
             ASSERT_EQ(3u, t.rows.size());
             // The last row still carries its own value, so dropping the text field did not shift
             // or reorder the records.
             EXPECT_EQ("7", t.rows[2][0]);
         }},
        {"drop an item that does not exist", [&] { return Hook<11>()("stats", a.c_str(), 0, "NOPE"); }, -1, {LockOf(a)},
         [&] { EXPECT_EQ((std::vector<std::string>{"VALUE", "NAME"}), FieldNames(ReadDbf(stats))); }},
        {"rename file", [&] { return Hook<7>()("stats", "moved", a.c_str(), 0); }, 0, {LockOf(a)},
         [&] {
             // Both halves matter: the old name is gone and the new file holds all three rows,
             // which tells a rename from a copy or a new empty table.
             EXPECT_FALSE(fs::exists(stats));
             EXPECT_EQ(3u, ReadDbf(a + "/moved.dbf").rows.size());
         }},
        {"erase", [&] { return Hook<6>()("stats", a.c_str(), 0, 0); }, 0, {LockOf(a)},
         [&] { EXPECT_FALSE(fs::exists(stats)); }},
        {"copy into another folder: both folders", [&] { return Hook<13>()((a + "/stats").c_str(), (b + "/copy").c_str()); }, 0,
         {std::min(LockOf(a), LockOf(b)), std::max(LockOf(a), LockOf(b))},
         [&] { EXPECT_EQ(kStats.rows, ReadDbf(b + "/copy.dbf").rows); }},
        {"copy within one folder: its lock twice", [&] { return Hook<13>()((a + "/stats").c_str(), (a + "/twin").c_str()); }, 0,
         {LockOf(a), LockOf(a)}, [&] { EXPECT_EQ(kStats.rows, ReadDbf(a + "/twin.dbf").rows); }},
        {"copy onto an existing table", [&] { return Hook<13>()((a + "/stats").c_str(), (a + "/stats").c_str()); }, -1,
         {LockOf(a), LockOf(a)}, [&] { EXPECT_EQ(kStats.rows, ReadDbf(stats).rows); }},
        {"rename into another folder", [&] { return Hook<17>()((a + "/stats").c_str(), (b + "/renamed").c_str()); }, 0,
         {std::min(LockOf(a), LockOf(b)), std::max(LockOf(a), LockOf(b))},
         [&] {
             // Across folders the source must vanish as well, which sets this case apart from the
             // copy with the same pair of locks.
             EXPECT_FALSE(fs::exists(stats));
             EXPECT_EQ(kStats.rows, ReadDbf(b + "/renamed.dbf").rows);
         }},
        {"kill", [&] { return Hook<16>()((a + "/stats").c_str(), 0); }, 0, {LockOf(a)},
         [&] { EXPECT_FALSE(fs::exists(stats)); }},
        {"external", [&] { return Hook<15>()("stats", "stats.dbf", a.c_str(), 0); }, 0, {LockOf(a)}, [] {}},
        {"create a folder", [&] { return Hook<14>()((b + "/sub/t").c_str()); }, 1, {LockOf(b + "/sub")},
         [&] { EXPECT_TRUE(fs::is_directory(b + "/sub")); }},
        {"define from a template", [&] {
             // Opening the template takes the folder's lock once and defining the new table takes
             // it again, which gives the two entries in the expected list; the two closes add
             // none.
             EXPECT_EQ(0, Hook<2>()("stats", a.c_str(), 0, 1, &channel, &rows, &length));
             int32_t made = 0;
             // Kept aside because both channels have to be closed before the answer is returned.
             const int32_t answer = Hook<3>()("fresh", a.c_str(), 0, channel, &made);
             Hook<4>()(channel);
             Hook<4>()(made);
             return answer;
         }, 0, {LockOf(a), LockOf(a)},
         [&] {
             const Dbf t = ReadDbf(a + "/fresh.dbf");
             // The new table has the template's fields and none of its three rows.
             EXPECT_EQ(FieldNames(kStats), FieldNames(t));
             EXPECT_TRUE(t.rows.empty());
         }},
        {"temporary name", [&] {
             // The routine's answer is the name it writes, so the lambda returns a constant 0 to
             // fit the list.
             Hook<8>()(a.c_str(), "zz", text1);
             return 0;
         }, 0, {LockOf(a)},
         [&] {
             EXPECT_EQ(0, std::strncmp(text1, "zz", 2)) << text1;
             // The name must be free in the folder, so no table may exist under it yet.
             EXPECT_FALSE(fs::exists(a + "/" + text1 + ".dbf"));
         }},
        {"split a name, no lock", [&] { return Hook<33>()((a + "/stats").c_str(), text2, flag, text1); }, 0, {},
         [&] {
             EXPECT_EQ(a, text2);
             EXPECT_STREQ("stats", text1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        // Made after the reset, and anew for each case, so that the list belongs to this one call.
        dalk::test::InfoLockLog log;
        EXPECT_EQ(c.result, c.call());
        // Read before the check runs, because some checks call hooks themselves and would add to
        // what is compared.
        EXPECT_EQ(c.locks, dalk::test::InfoLockLog::Acquired());
        c.check();
    }
}

// A table I/O that records what the callbacks hand it.
class RecordingTableIo final : public IVUTableIOCallbacks {
public:
    // One text for each call, in order, with the arguments that matter, so a test can compare the
    // whole exchange at once.
    std::vector<std::string> calls;
    int descriptorsFreed = 0;
    // Answers for the two interfaces it implements and clears the output before refusing others,
    // so a caller does not keep a stale pointer. A pointer handed out carries a reference.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != uuidof<IUnknown>() && riid != uuidof<IVUTableIOCallbacks>()) return E_NOINTERFACE;
        *ppv = static_cast<IVUTableIOCallbacks*>(this);
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++m_count; }
    // Never deletes: the object lives on the test's stack, and the count only satisfies the
    // interface.
    ULONG Release() override { return --m_count; }
    HRESULT OpenValueTable(BSTR name, LONG mode, ValueTableHandle* handle) override {
        calls.push_back("open " + std::string(String816(name).c_str()) + " " + std::to_string(mode));
        // A heap block, because the handle passes ownership to the caller, who must give it back
        // through CloseValueTable. The id, row count and record length are fixed numbers that do
        // not depend on the name, so the test can recognise them wherever they turn up.
        handle->descriptor = std::calloc(587, 1);
        handle->tableId = 90000;
        handle->rowCount = 12;
        handle->recordLength = 34;
        return S_OK;
    }
    HRESULT CloseValueTable(ValueTableHandle* handle) override {
        // Records the id as it stands in the handle at that moment. A caller that wants to release
        // the descriptor but keep the table open sets the id to -1 first, which shows up here as
        // "close -1".
        calls.push_back("close " + std::to_string(handle->tableId));
        // Counts only a real block, and the pointer is cleared after the free, so closing the same
        // handle twice neither counts nor frees twice.
        if (handle->descriptor) ++descriptorsFreed;
        std::free(handle->descriptor);
        handle->descriptor = nullptr;
        return S_OK;
    }
    HRESULT AddValueTableItem(ValueTableHandle* handle, BSTR item, BSTR, VARIANT_BOOL, const dalk::ItemDefinition*) override {
        // Writes down the id from the handle, which shows whether the caller kept it after giving
        // the descriptor back.
        calls.push_back("vat item " + std::string(String816(item).c_str()) + " " + std::to_string(handle->tableId));
        return S_OK;
    }
    // Hands out 90001, a number different from the opened table's 90000, so that the test can tell
    // which of the two a callback returns.
    HRESULT DefineInfoTable(BSTR name, LONG templateId, LONG* tableId) override {
        calls.push_back("define " + std::string(String816(name).c_str()) + " " + std::to_string(templateId));
        *tableId = 90001;
        return S_OK;
    }
    HRESULT AddInfoItem(LONG id, BSTR item, BSTR text, const dalk::ItemDefinition* definition) override {
        calls.push_back("item " + std::to_string(id) + " " + std::string(String816(item).c_str()) + " " + std::string(String816(text).c_str()) + " " +
                        std::to_string(definition->width));
        // Fails on purpose after recording the arguments, so the test sees both that the call
        // arrived complete and that a failure turns into -1.
        return E_FAIL;
    }
    // Reports the table as present, which the callback must pass on as its own result of 1.
    HRESULT InfoTableExists(BSTR name, LONG* flag) override {
        calls.push_back("exists " + std::string(String816(name).c_str()));
        *flag = 1;
        return S_OK;
    }

    // The hooks under test call none of these.
    HRESULT GetStatistic(BSTR, double*, double*, double*, double*) override { return E_NOTIMPL; }
    HRESULT PutStatistic(BSTR, double, double, double, double) override { return E_NOTIMPL; }
    HRESULT CloseValueTableById(LONG) override { return E_NOTIMPL; }
    HRESULT GetValueTableItems(ValueTableHandle*, LONG, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT CreateValueTable(BSTR, const ValueTableHandle*, ValueTableHandle*) override { return E_NOTIMPL; }
    HRESULT PutValueTableRecord(ValueTableHandle*, LONG, const void*) override { return E_NOTIMPL; }
    HRESULT PutItemValue(ValueTableHandle*, LONG, const dalk::ItemDefinition*, double, BSTR) override {
        return E_NOTIMPL;
    }
    HRESULT GetTableBaseName(BSTR, BSTR*) override { return E_NOTIMPL; }
    HRESULT FillItems(ValueTableHandle*, LONG, IUnknown*, double, BSTR) override { return E_NOTIMPL; }
    HRESULT OpenInfoTable(BSTR, LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
    HRESULT ValidateItemName(LONG, BSTR, const dalk::ItemDefinition*, BSTR*) override { return E_NOTIMPL; }
    HRESULT FindItem(LONG, BSTR, dalk::ItemDefinition*) override { return E_NOTIMPL; }
    HRESULT ReadNextRecord(LONG, void*) override { return E_NOTIMPL; }
    HRESULT SelectValue(LONG, LONG, LONG*, void*) override { return E_NOTIMPL; }
    HRESULT PutRecord(LONG, LONG, const void*, VARIANT_BOOL) override { return E_NOTIMPL; }
    HRESULT GetRecordItem(LONG, const void*, LONG, const dalk::ItemDefinition*, double*, BSTR*) override {
        return E_NOTIMPL;
    }
    HRESULT PutRecordItem(LONG, const dalk::ItemDefinition*, double, BSTR, LONG, void*) override { return E_NOTIMPL; }
    HRESULT ReadNextCursorRecord(LONG, void*) override { return E_NOTIMPL; }

private:
    // Starts at 1 for the test that owns the object on its stack.
    ULONG m_count = 1;
};

// The source is set as a plain function pointer, which cannot carry a captured object, so the
// recorder is reached through this global. It is null outside the test that sets it.
RecordingTableIo* g_recorder = nullptr;
ComPtr<IVUTableIOCallbacks> Recorder() { return ComPtr<IVUTableIOCallbacks>(g_recorder); }

TEST(InfoHooks, SymbolIdsGoToTheTableIoWithoutAnyLock) {
    dalk::test::StartLibrary();
    // A new thread starts with its own symbol table, so its first table symbol has the number
    // 90000, which the calls below spell out as text. The assertion on the name confirms this.
    std::thread([] {
        auto tables = Thread<IVUTableSymbolTable>(dalk::kClsidVUSymbolTable);
        ASSERT_TRUE(tables);
        BString symbol;
        ASSERT_EQ(S_OK, tables->AddNewTableSymbol(dalk::test::NewMemoryStore().Get(), nullptr, BString(L"t"), 1, &symbol));
        ASSERT_STREQ(L"__90000", symbol.c_str());
        RecordingTableIo recorder;
        g_recorder = &recorder;
        // From here on the callbacks get the recorder as their table I/O; the previous source is
        // kept so that it can be put back.
        const dalk::TableIoSource previous = dalk::SetInfoTableIoSource(&Recorder);
        // The width of 4 in second place is the number that ends the recorded "item" text.
        const int32_t item[5] = {1, 4, 5, -1, 10};
        int32_t channel = 0, rows = 0, length = 0, made = 0;
        // Covers all the calls up to the end of the thread, so the count of two locks near the end
        // also proves that the symbol calls before it took none.
        dalk::test::InfoLockLog log;
        // The folder does not exist, so an open that treated 90000 as a file name could not
        // succeed. The 3 must reach the table I/O unchanged as the mode.
        EXPECT_EQ(0, InfoOpenCallback("90000", "/nowhere", 0, 3, &channel, &rows, &length));
        // The table's id serves as the channel, and the 12 rows and the length of 34 are the
        // recorder's own numbers.
        EXPECT_EQ((std::vector<int32_t>{90000, 12, 34}), (std::vector<int32_t>{channel, rows, length}));
        // The template number 5 goes through as given, and the new table's id comes back through
        // the last argument.
        EXPECT_EQ(0, InfoDefineCallback("90000", "/nowhere", 0, 5, &made));
        EXPECT_EQ(90001, made);
        EXPECT_EQ(1, InfoExistsCallback("90000", "/nowhere", 0));
        EXPECT_EQ(-1, InfoAddItemCallback("90000", "/nowhere", 0, "AREA", item, "alt"));   // the table I/O refused
        // Adds nothing to the record: closing a symbol's id succeeds without calling the table
        // I/O, so the expected list has no entry for it.
        EXPECT_EQ(0, InfoCloseCallback(90000));
        // A symbol name needs no folder, so this answers 1 without a lock and without a call to
        // the table I/O.
        EXPECT_EQ(1, InfoCreateCallback("__90000"));
        EXPECT_TRUE(dalk::test::InfoLockLog::Acquired().empty());
        // The descriptor of the open went back at once, without closing the table symbol.
        const std::vector<std::string> expected = {"open 90000 3", "close -1", "define 90000 5", "exists 90000",
                                                   "item 90000 AREA alt 4"};
        EXPECT_EQ(expected, recorder.calls);
        EXPECT_EQ(1, recorder.descriptorsFreed);
        // A raster's id: its value table is opened (mode 2) and takes the item; the open's
        // descriptor goes back at once here too.
        auto rasters = Thread<IVURasterSymbolTable>(dalk::kClsidVUSymbolTable);
        const auto raster = dalk::test::MakeMemRaster(PT_LONG, 2, 2, {1, 2, 3, 4});
        BString rasterSymbol;
        ASSERT_EQ(S_OK, rasters->AddRasterSymbol(raster.raster.Get(), 0, raster.dataset.Get(), nullptr, nullptr,
                                                 &rasterSymbol));
        // The first raster symbol of this thread has the id 1000000, the text that the next
        // callback gets as its name.
        ASSERT_STREQ(L"__1000000", rasterSymbol.c_str());
        recorder.calls.clear();
        EXPECT_EQ(0, InfoAddItemCallback("1000000", "/nowhere", 0, "AREA", item, "alt"));
        // The close comes before the item is added, so the item travels with a handle whose
        // descriptor is already gone and whose id is still 90000. A close with -1 leaves the table
        // itself open for it.
        EXPECT_EQ((std::vector<std::string>{"open 1000000 2", "close -1", "vat item AREA 90000"}), recorder.calls);
        // The count runs on from the first part: one block for the table symbol and one for the
        // raster.
        EXPECT_EQ(2, recorder.descriptorsFreed);
        EXPECT_TRUE(dalk::test::InfoLockLog::Acquired().empty());
        // Gives the record a known length again, so that the size comparison below shows whether
        // either legacy name reached the table I/O.
        recorder.calls = expected;
        // A number that is no symbol's id, or no number, is a legacy name.
        EXPECT_EQ(0, InfoExistsCallback("90007", dalk::test::TempFolder().c_str(), 0));
        EXPECT_EQ(0, InfoExistsCallback("stats.tbl", dalk::test::TempFolder().c_str(), 0));
        // One lock for each of the two calls, the first locks since the log began: both names went
        // to the routines that work on a folder, and both tables were absent there.
        EXPECT_EQ(2u, dalk::test::InfoLockLog::Acquired().size());
        EXPECT_EQ(expected.size(), recorder.calls.size());
        // Put back while the recorder still exists, since the source function would otherwise hand
        // out an object whose lifetime has ended.
        dalk::SetInfoTableIoSource(previous);
        g_recorder = nullptr;
    }).join();
}

// Items added to one table from several threads at once: each add reads, changes and
// rewrites the table, so only the folder's lock keeps one thread's item from being lost
// to another's rewrite.
TEST(InfoHooks, ConcurrentItemAddsOnOneTableAreAllKept) {
    dalk::test::StartLibrary();
    const std::string folder = dalk::test::TempFolder();
    WriteDbf(folder + "/shared.dbf", kStats);
    // Four threads with six items each make 24 new items, and with the two original fields the
    // table must end with 26.
    constexpr int kThreads = 4, kItems = 6;
    std::vector<std::thread> threads;
    // One counter for each thread, so no two threads write the same element and no mutex is
    // needed; they are read after the joins.
    std::vector<int> failures(kThreads, 0);
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                // Thread and item number make each name unique, from T0I0 to T3I5, so a lost item
                // can be named in the failure.
                const std::string item = "T" + std::to_string(t) + "I" + std::to_string(i);
                const int32_t definition[5] = {0, 4, 5, -1, 10};
                if (Hook<10>()("shared", folder.c_str(), 0, item.c_str(), definition, "") != 0) ++failures[t];
            }
        });
    for (auto& thread : threads) thread.join();
    // Checked on its own, because an add that was refused would otherwise look the same as one
    // that was overwritten.
    EXPECT_EQ(std::vector<int>(kThreads, 0), failures);
    const Dbf table = ReadDbf(folder + "/shared.dbf");
    std::set<std::string> names;
    for (const auto& name : FieldNames(table)) names.insert(name);
    // The set folds repeated names together, so a field added twice cannot make up for one that
    // was lost.
    EXPECT_EQ(static_cast<size_t>(2 + kThreads * kItems), names.size());
    for (int t = 0; t < kThreads; ++t)
        for (int i = 0; i < kItems; ++i) EXPECT_TRUE(names.count("T" + std::to_string(t) + "I" + std::to_string(i)));
    // Stops the test before the rows are compared by index. The VALUE column is compared row by
    // row, as each of the 24 rewrites had to carry the records along in order.
    ASSERT_EQ(kStats.rows.size(), table.rows.size());
    for (size_t r = 0; r < table.rows.size(); ++r) EXPECT_EQ(kStats.rows[r][0], table.rows[r][0]);
    // Nothing but the table is left in the folder.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

// Copies between two folders in both directions at once: each holds both folders' locks,
// which they take in one order, so neither waits for the other for ever.
TEST(InfoHooks, CopiesInOppositeDirectionsBothFinish) {
    dalk::test::StartLibrary();
    const std::string a = dalk::test::TempFolder(), b = dalk::test::TempFolder();
    WriteDbf(a + "/src.dbf", kStats);
    WriteDbf(b + "/src.dbf", kStats);
    constexpr int kCopies = 25;
    // Each copy gets a name of its own, made of its number and the source folder's last part,
    // since copying onto an existing table is refused. Successes are counted through the pointer,
    // so a failed copy lowers the count and does not end the loop.
    auto copies = [](const std::string& from, const std::string& to, int* done) {
        for (int i = 0; i < kCopies; ++i)
            if (Hook<13>()((from + "/src").c_str(), (to + "/c" + std::to_string(i) + "_" +
                                                       fs::path(from).filename().string()).c_str()) == 0)
                ++*done;
    };
    // Each thread has its own counter, and both are read only after the joins.
    int doneAB = 0, doneBA = 0;
    // The threads receive copies of the folder names but bare pointers to the counters, so both
    // must be joined before this function ends. If each took its source folder's lock first, one
    // could hold a and wait for b while the other held b and waited for a.
    std::thread one(copies, a, b, &doneAB), two(copies, b, a, &doneBA);
    one.join();
    two.join();
    EXPECT_EQ(kCopies, doneAB);
    EXPECT_EQ(kCopies, doneBA);
    // Reads one copy from the middle of the run to show that the file is whole, since a result of
    // 0 alone does not prove what was written.
    EXPECT_EQ(kStats.rows, ReadDbf(b + "/c7_" + fs::path(a).filename().string() + ".dbf").rows);
}

}  // namespace
