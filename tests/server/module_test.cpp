/*
 * Exercises the class requests, unloading and process attach and detach of the COM server, partly
 * through the exported entry points and partly on a local ModuleState. The first request on a
 * state starts the legacy libraries and places the hook rows into their call tables; later
 * requests skip that work. A test therefore sets the map, hook rows, failures and observers before
 * its first request. The legacy call tables and call log are shared by the whole process, so the
 * fixture resets them around each test. Live objects are also counted process-wide, which is why
 * some unload checks depend on the count found at run time.
 */
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/legacy_log.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/tolvek/create_instance.h"
#include "platform/win/debug_output.h"
#include "server/module.h"
#include "tests/server/test_classes.h"

#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <clocale>
#include <set>
#include <thread>

using namespace frame_test;
using dalk::ClassObjectMapEntry;
using dalk::server::HookRow;
using dalk::server::HookRule;
using dalk::server::LegacyTable;
using dalk::server::ModuleState;

namespace {

// Each N gives a separate function with its own address, and the checks tell hooks apart by
// address alone. None of them needs to be called.
template <int N> void Hook() {}
// Plays the hook of another module, so a slot that still holds it was not overwritten.
void ForeignHook() {}
const CALL_Function kOurs[] = {&Hook<0>, &Hook<1>, &Hook<2>, &Hook<3>};

// A class map of the given CLSIDs, each row with its own ClassFactory<Thing>.
class TestMap {
public:
    // The flag picks the factory type and sets the row's singleton field together, so the two
    // cannot disagree within a map.
    explicit TestMap(const std::vector<CLSID>& clsids, bool singletons = false) : m_clsids(clsids) {
        for (const CLSID& clsid : m_clsids) {
            (void)clsid;
            IClassFactory* factory = singletons ? static_cast<IClassFactory*>(new dalk::SingletonClassFactory<Thing>)
                                                : static_cast<IClassFactory*>(new dalk::ClassFactory<Thing>);
            m_rows.push_back(ClassObjectMapEntry{nullptr, L"Thing", factory, {}, singletons ? 1u : 0u, nullptr, 0, 0});
        }
        // The rows point into m_clsids, which is complete by now and is not resized later, so the
        // addresses stay valid as long as this object does.
        for (size_t row = 0; row < m_rows.size(); ++row) m_rows[row].pclsid = &m_clsids[row];
        // A row of nulls ends the map, because walks stop at the first null pclsid.
        m_rows.push_back(ClassObjectMapEntry{});
    }
    // Gives up the map's reference on each factory. The end row has no factory, hence the check.
    // Tests declare the map before the state, so the state goes first and does not outlive the
    // rows it points to.
    ~TestMap() {
        for (ClassObjectMapEntry& row : m_rows)
            if (row.factory) row.factory->Release();
    }
    ClassObjectMapEntry* Rows() { return m_rows.data(); }

private:
    std::vector<CLSID> m_clsids;
    std::vector<ClassObjectMapEntry> m_rows;
};

// Data1 can be set to steer hash collisions, while the tag in the last byte keeps CLSIDs with
// equal Data1 distinct.
CLSID ClsidWithData1(uint32_t data1, uint8_t tag) {
    CLSID clsid = kThingClsid;
    clsid.Data1 = data1;
    clsid.Data4[7] = tag;
    return clsid;
}

class ModuleTest : public ::testing::Test {
protected:
    // Clearing on both sides keeps hooks, the call log and forced failures of one test out of the
    // next, even when a test stops early at an assertion.
    void SetUp() override { dalk::legacy::ResetForTests(); }
    void TearDown() override { dalk::legacy::ResetForTests(); }

    // Runs a class request on the state and answers its result.
    static HRESULT Request(ModuleState& state, const CLSID& clsid) {
        IClassFactory* factory = nullptr;
        HRESULT hr = dalk::server::GetClassObject(state, clsid, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory));
        // The factory is released at once, so a request leaves no reference behind that could
        // disturb a later unload check.
        if (factory) factory->Release();
        return hr;
    }
};

TEST_F(ModuleTest, LibraryMapHoldsTheEighteenClassesAndHandsOutTheirFactories) {
    const ClassObjectMapEntry* map = dalk::ClassObjectMap();
    // Collects the CLSIDs so that a duplicate shows up as a set smaller than the row count.
    std::set<GUID> distinct;
    int rows = 0;
    for (const ClassObjectMapEntry* row = map; row->pclsid; ++row, ++rows) {
        distinct.insert(*row->pclsid);
        IClassFactory* factory = nullptr;
        ASSERT_EQ(DllGetClassObject(*row->pclsid, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory)), S_OK);
        // Equal pointers show that the map's own factory is handed out, not a new one for each
        // request.
        EXPECT_EQ(factory, row->factory);
        if (dynamic_cast<dalk::UnavailableClassFactory*>(row->factory)) {
            // Starts out non-null, pointing at itself, so the null check below proves that the
            // failing call cleared it.
            void* object = &object;
            EXPECT_EQ(factory->CreateInstance(nullptr, uuidof<IUnknown>(), &object), CLASS_E_CLASSNOTAVAILABLE);
            EXPECT_EQ(object, nullptr);
        }
        factory->Release();
    }
    EXPECT_EQ(rows, 18);
    EXPECT_EQ(distinct.size(), 18u);
    // The end row has a null className too, so a walk may stop on either field.
    EXPECT_EQ(map[18].className, nullptr);
    EXPECT_STREQ(map[0].className, L"GridEngine");
    EXPECT_STREQ(map[17].className, L"VuMultiRasterCursorWrapper");
    // Only these rows are checked for the flag; the test makes no claim about the others.
    const int singletonRows[] = {0, 1, 2, 3, 4, 16};
    for (int row : singletonRows) EXPECT_EQ(map[row].singleton, 1u) << row;

    // In-process creation by CLSID reaches the library's own map.
    void* object = nullptr;
    HRESULT created = YbCreateInstance(dalk::kClsidRasterRadius, nullptr, CLSCTX_ALL, uuidof<IUnknown>(), &object);
    // Whether this row has a real factory depends on the build, so the result is pinned only for
    // the unavailable kind.
    if (dynamic_cast<dalk::UnavailableClassFactory*>(map[10].factory)) {
        EXPECT_EQ(created, CLASS_E_CLASSNOTAVAILABLE);
    }
    if (object) static_cast<IUnknown*>(object)->Release();
}

TEST_F(ModuleTest, UnknownClassLeavesTheOutPointerAlone) {
    // An arbitrary non-null value that is compared but never dereferenced.
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* out = sentinel;
    // An unknown CLSID fails before anything is written to the out pointer.
    EXPECT_EQ(DllGetClassObject(kThingClsid, uuidof<IClassFactory>(), &out), CLASS_E_CLASSNOTAVAILABLE);
    EXPECT_EQ(out, sentinel);
    EXPECT_EQ(DllGetClassObject(dalk::kClsidDalkGrid, uuidof<IClassFactory>(), nullptr), E_POINTER);
    // Here the class is known and the interface is not, and this failure does clear the out
    // pointer, unlike the one for an unknown class.
    EXPECT_EQ(DllGetClassObject(dalk::kClsidDalkGrid, uuidof<ITestThing>(), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ModuleTest, IndexCapacityAndLookupByHashOrWalk) {
    // The counts straddle two limits. Up to 5 rows the map is walked, from 6 on it is hashed. The
    // slot count is twice the rows rounded up to a power of two, at least 16: 8 rows give 16
    // slots, 9 give 32, 18 give 64 and 33 give 128.
    for (uint32_t rows : {4u, 5u, 6u, 8u, 9u, 18u, 33u}) {
        std::vector<CLSID> clsids;
        // Data1 values that share the low bits, so rows collide on their home slot.
        for (uint32_t row = 0; row < rows; ++row) clsids.push_back(ClsidWithData1(0x1000u * (row % 3) + 7, static_cast<uint8_t>(row)));
        TestMap map(clsids);
        ModuleState state;
        state.map = map.Rows();
        // Needs state.map to be set. Calling it directly builds the index without a class request,
        // so no legacy start or hook gets involved.
        dalk::server::BuildClassMapIndex(state);
        if (rows <= 5) {
            EXPECT_FALSE(state.hashIndex) << rows;
        } else {
            ASSERT_TRUE(state.hashIndex);
            EXPECT_EQ(state.index.slots.size(), std::max<size_t>(16, std::bit_ceil(2u * rows))) << rows;
            EXPECT_EQ(state.index.count, rows);
        }
        // Rows 0 and 3 have the same Data1 and differ in the tag alone, so finding the exact row
        // takes a comparison of the whole CLSID.
        for (uint32_t row = 0; row < rows; ++row)
            EXPECT_EQ(dalk::server::FindClassRow(state, clsids[row]), &map.Rows()[row]) << rows << " " << row;
        // Data1 equals that of row 0 but no row has tag 200, so the search passes the colliding
        // rows and still has to end with null.
        EXPECT_EQ(dalk::server::FindClassRow(state, ClsidWithData1(7, 200)), nullptr);
    }
}

// WhenEmpty fills a slot only if nobody holds it, Always overwrites it, and a row with a null
// function is skipped. The cases vary what was there before and whether an Always row takes part.
TEST_F(ModuleTest, HookSlotsFollowTheirRules) {
    struct Case {
        std::vector<int32_t> prefilled;  // GRIDIO_Call slots filled by another module
        bool withAlwaysRow;
        bool hooksInstalled;
        HRESULT canUnload;
    };
    // hooksInstalled follows slot 18, whose row carries the true flag: it is set when that slot
    // was free, as in the first and last case. The second case shows that a clear flag is not
    // enough to unload, since an Always hook still sits in slot 2.
    const Case cases[] = {
        {{}, true, true, S_FALSE},
        {{18, 1}, true, false, S_FALSE},   // our always-row is in the table: stay loaded
        {{18, 1}, false, false, S_OK},     // nothing of ours in any table
        {{1}, false, true, S_FALSE},
    };
    for (const Case& c : cases) {
        dalk::legacy::ResetForTests();
        // Must come before the request, because the request is what applies the hook rows.
        for (int32_t slot : c.prefilled) CALL_SetCall(GRIDIO_Call(), slot, &ForeignHook);
        TestMap map({kThingClsid});
        ModuleState state;
        state.map = map.Rows();
        state.hookRows = {
            {LegacyTable::GridIo, 18, kOurs[0], HookRule::WhenEmpty, true},
            {LegacyTable::GridIo, 1, kOurs[1], HookRule::WhenEmpty, false},
            {LegacyTable::GridIo, 5, nullptr, HookRule::Always, false},  // not built: untouched
        };
        if (c.withAlwaysRow) state.hookRows.push_back({LegacyTable::GridIo, 2, kOurs[2], HookRule::Always, false});
        // Slots 2 and 5 start out foreign in every case, so an overwrite by the Always row and a
        // wrongly cleared slot 5 would both be visible.
        CALL_SetCall(GRIDIO_Call(), 2, &ForeignHook);
        CALL_SetCall(GRIDIO_Call(), 5, &ForeignHook);

        ASSERT_EQ(Request(state, kThingClsid), S_OK);
        auto expectSlot = [&](int32_t slot, CALL_Function ours) {
            bool foreign = std::count(c.prefilled.begin(), c.prefilled.end(), slot) > 0;
            EXPECT_EQ(CALL_GetCall(GRIDIO_Call(), slot), foreign ? &ForeignHook : ours) << slot;
        };
        expectSlot(18, kOurs[0]);
        expectSlot(1, kOurs[1]);
        EXPECT_EQ(CALL_GetCall(GRIDIO_Call(), 2), c.withAlwaysRow ? kOurs[2] : &ForeignHook);
        EXPECT_EQ(CALL_GetCall(GRIDIO_Call(), 5), &ForeignHook);
        EXPECT_EQ(state.hooksInstalled.load(), c.hooksInstalled);
        // Live objects left from elsewhere in the process would force S_FALSE by themselves, so
        // the verdict is compared only when there are none.
        if (dalk::LiveObjectCount() == 0) {
            EXPECT_EQ(dalk::server::CanUnloadNow(state), c.canUnload);
        }
    }
}

TEST_F(ModuleTest, LegacyStartStopsAtTheFirstFailureAndStillRunsTheSecondStage) {
    struct Case { const char* failing; std::vector<std::string> calls; };
    const std::string base = "baseinitNoExceptionC", feat = "featinitC", io = "gridioinitC", eng = "gridenginitC(5)",
                      stage2 = "grideng2initC";
    // The first four starts form a chain that breaks at the first failure, while the last one runs
    // regardless. If featinitC fails, the log holds base, feat and stage2, and the two grid starts
    // between them are skipped.
    const Case cases[] = {
        {nullptr, {base, feat, io, eng, stage2}},
        {"baseinitNoExceptionC", {base, stage2}},
        {"featinitC", {base, feat, stage2}},
        {"gridioinitC", {base, feat, io, stage2}},
        {"gridenginitC", {base, feat, io, eng, stage2}},
    };
    for (const Case& c : cases) {
        dalk::legacy::ResetForTests();
        // The failure is set by the bare function name, although the log entry for gridenginitC
        // also shows its argument.
        if (c.failing) dalk::legacy::SetStartFails(c.failing, true);
        TestMap map({kThingClsid});
        ModuleState state;
        state.map = map.Rows();
        // Collects the debug text of both requests, so the exact comparison also proves that the
        // failure is reported once.
        dalk::win::DebugOutputCapture capture;
        EXPECT_EQ(Request(state, kThingClsid), S_OK);  // the class request goes on
        EXPECT_EQ(Request(state, kThingClsid), S_OK);  // and never starts them again
        EXPECT_EQ(dalk::legacy::CallLog(), c.calls);
        EXPECT_EQ(capture.Text(), c.failing ? std::wstring(L"Failed to initialize Kelvane libraries\n") : std::wstring());
        EXPECT_EQ(state.legacyStartFailed.load(), c.failing != nullptr);
    }
}

TEST_F(ModuleTest, ConcurrentFirstRequestsStartOnceAndWaitForTheHooks) {
    TestMap map({kThingClsid});
    ModuleState state;
    state.map = map.Rows();
    state.hookRows = {{LegacyTable::GridEngine, 34, kOurs[3], HookRule::WhenEmpty, true}};
    // The pause keeps the first start running long enough for the other thread to arrive in the
    // middle of it.
    dalk::legacy::SetStartObserver([](const std::string& call) {
        if (call == "baseinitNoExceptionC") std::this_thread::sleep_for(std::chrono::milliseconds(50));
    });
    // Each thread reads the slot right after its own request returns. Finding the hook there shows
    // that the request which did not do the start waited until the hooks were in place.
    CALL_Function seen[2] = {};
    std::thread first([&] {
        EXPECT_EQ(Request(state, kThingClsid), S_OK);
        seen[0] = CALL_GetCall(GRIDENG_Call(), 34);
    });
    std::thread second([&] {
        EXPECT_EQ(Request(state, kThingClsid), S_OK);
        seen[1] = CALL_GetCall(GRIDENG_Call(), 34);
    });
    first.join();
    second.join();
    EXPECT_EQ(seen[0], kOurs[3]);
    EXPECT_EQ(seen[1], kOurs[3]);
    auto log = dalk::legacy::CallLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "baseinitNoExceptionC"), 1);
}

TEST_F(ModuleTest, NumericLocaleIsPutBackAfterTheLegacyStart) {
    // Copied into a string because setlocale may reuse its buffer on a later call.
    const std::string before = std::setlocale(LC_NUMERIC, nullptr);
    // A legacy library that switches the numeric locale while it starts.
    dalk::legacy::SetStartObserver([](const std::string& call) {
        if (call == "featinitC") std::setlocale(LC_NUMERIC, "C.UTF-8");
    });
    TestMap map({kThingClsid});
    ModuleState state;
    state.map = map.Rows();
    EXPECT_EQ(Request(state, kThingClsid), S_OK);
    EXPECT_EQ(std::string(std::setlocale(LC_NUMERIC, nullptr)), before);
    // An unmet expectation does not end the test, so the locale is put back here for the tests
    // that follow.
    std::setlocale(LC_NUMERIC, before.c_str());
}

TEST_F(ModuleTest, CanUnloadNowDropsIdleSingletonsAndCountsLiveObjects) {
    Census::Reset();
    TestMap map({ClsidWithData1(1, 1)}, /*singletons=*/true);
    ModuleState state;
    state.map = map.Rows();
    // Objects alive before this test also block unloading, so the later verdict depends on this
    // baseline.
    const int32_t before = dalk::LiveObjectCount();
    void* thing = nullptr;
    ASSERT_EQ(map.Rows()[0].factory->CreateInstance(nullptr, uuidof<ITestThing>(), &thing), S_OK);
    // The caller still holds a reference, so the singleton is not idle and has to survive the
    // call.
    EXPECT_EQ(dalk::server::CanUnloadNow(state), S_FALSE);  // held outside
    EXPECT_EQ(Census::destroyed, 0);
    static_cast<ITestThing*>(thing)->Release();
    // Once the outside reference is gone, the call drops the factory's instance. That happens even
    // if other live objects make the answer S_FALSE, so the destruction count is fixed while the
    // answer is not.
    EXPECT_EQ(dalk::server::CanUnloadNow(state), before > 0 ? S_FALSE : S_OK);
    EXPECT_EQ(Census::destroyed, 1);

    // A server lock alone keeps the library loaded, with no instance around.
    map.Rows()[0].factory->LockServer(TRUE);
    EXPECT_EQ(dalk::server::CanUnloadNow(state), S_FALSE);
    map.Rows()[0].factory->LockServer(FALSE);

    // While our hooks sit in the legacy tables, nothing is dropped.
    ASSERT_EQ(map.Rows()[0].factory->CreateInstance(nullptr, uuidof<ITestThing>(), &thing), S_OK);
    static_cast<ITestThing*>(thing)->Release();
    // Set by hand: the flag by itself must stop the drop, without a hook in any table.
    state.hooksInstalled = true;
    EXPECT_EQ(dalk::server::CanUnloadNow(state), S_FALSE);
    EXPECT_EQ(Census::destroyed, 1);
    state.hooksInstalled = false;
    // The answer may depend on other live objects, so only the drop itself is checked.
    dalk::server::CanUnloadNow(state);
    EXPECT_EQ(Census::destroyed, 2);
}

TEST_F(ModuleTest, DetachEndsEveryLibraryInOrderEvenWithoutAStart) {
    ModuleState state;
    // The handle is a made-up number that serves only for comparison.
    EXPECT_EQ(dalk::server::ProcessAttach(state, reinterpret_cast<HINSTANCE>(0x1000)), TRUE);
    EXPECT_EQ(state.resourceModule, state.module);  // no satellite module: its own
    dalk::server::ProcessDetach(state);
    // The ends run in the reverse order of the starts, and the log shows no start because no class
    // was requested.
    EXPECT_EQ(dalk::legacy::CallLog(),
              (std::vector<std::string>{"grideng2endC", "gridengendC(5)", "gridioendC", "featendC", "baseendC"}));
}

TEST_F(ModuleTest, FailingOneTimeInitialisationEndsTheProcess) {
    // The threadsafe style runs the test program again for each death check instead of continuing
    // in a plain fork, which matters after tests that created threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    TestMap map({kThingClsid});
    // The two failure switches are tried one at a time. Each is set inside the statement, so it
    // takes effect in the dying child and needs no reset here. The empty pattern accepts any error
    // output, so only the death counts.
    EXPECT_DEATH(
        {
            ModuleState state;
            state.map = map.Rows();
            dalk::win::SetInitOnceFailure(true, false);
            Request(state, kThingClsid);
        },
        "");
    EXPECT_DEATH(
        {
            ModuleState state;
            state.map = map.Rows();
            dalk::win::SetInitOnceFailure(false, true);
            Request(state, kThingClsid);
        },
        "");
}

}  // namespace
