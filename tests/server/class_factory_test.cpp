/*
 * Checks how class factories create, share and drop COM objects, by counting references,
 * constructions and destructions. ClassFactory makes a new object per call; the singleton
 * factories keep one instance per thread in a map that the tests inspect through Threads().
 * Census, LiveObjectCount and ThrowingThing::mode are shared by the tests, so counts are reset or
 * compared with a value taken beforehand, and the mode goes back to None. Outside references are
 * released before the factory, and helper threads are joined before their results are read.
 */
#include "platform/win/thread.h"
#include "tests/server/test_classes.h"

#include <gtest/gtest.h>

#include <thread>

using namespace frame_test;

namespace {

// Pins the calling thread's id for the life of the scope.
struct ThreadIdScope {
    // The pin must be in place before the factory is called, since the factory finds an instance
    // by thread id. Each use here sits on a thread of its own that is joined before the next one
    // starts.
    explicit ThreadIdScope(DWORD id) { dalk::win::SetThreadIdOverride(id); }
    ~ThreadIdScope() { dalk::win::SetThreadIdOverride(0); }
};

// Returns a pointer that carries one reference, which the caller must release. It is exactly the
// interface named by riid, so with the default it may be cast from void* to ITestThing* and
// nothing else.
template <class Factory>
void* Create(Factory& factory, REFIID riid = uuidof<ITestThing>()) {
    void* out = nullptr;
    EXPECT_EQ(factory.CreateInstance(nullptr, riid, &out), S_OK);
    return out;
}

TEST(ClassFactoryTest, AggregationRulesAndOutPointers) {
    Outer outer;  // only used as the outer unknown
    // Taken after outer exists but before the factory does, so the final comparison covers the
    // factory and the objects it made.
    const int32_t before = dalk::LiveObjectCount();
    auto* factory = new dalk::ClassFactory<Thing>;
    void* sentinel = &outer;

    struct Case { IUnknown* outer; IID riid; bool nullOut; HRESULT expected; bool untouched; };
    // With an outer object only IUnknown may be requested, because the outer needs the inner
    // object's own unknown. Refused calls must not write to the out pointer, which the sentinel
    // would reveal.
    const Case cases[] = {
        {nullptr, uuidof<ITestThing>(), false, S_OK, false},
        {nullptr, uuidof<IUnknown>(), false, S_OK, false},
        {&outer, uuidof<IUnknown>(), false, S_OK, false},
        {&outer, uuidof<ITestThing>(), false, CLASS_E_NOAGGREGATION, true},
        {nullptr, uuidof<ITestThing>(), true, E_POINTER, true},
    };
    for (const Case& c : cases) {
        void* out = sentinel;
        EXPECT_EQ(factory->CreateInstance(c.outer, c.riid, c.nullOut ? nullptr : &out), c.expected);
        if (c.untouched) {
            EXPECT_EQ(out, sentinel);
        } else {
            ASSERT_NE(out, sentinel);
            // The caller holds the only reference.
            EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u);
        }
    }
    factory->Release();
    EXPECT_EQ(dalk::LiveObjectCount(), before);
}

TEST(ClassFactoryTest, AggregatedCreationHandsOutTheInnerUnknown) {
    Outer outer;
    ASSERT_NE(outer.Inner(), nullptr);
    // The non-delegating unknown answers the inner object's own interfaces, not the outer's.
    ITestThing* thing = nullptr;
    ASSERT_EQ(QueryTo(outer.Inner(), &thing), S_OK);
    EXPECT_EQ(thing->Value(), 7);
    void* identity = nullptr;
    // COM identity rule: asking an object for IUnknown yields the same pointer each time. The
    // query adds a reference, so identity is released as well as thing.
    ASSERT_EQ(outer.Inner()->QueryInterface(uuidof<IUnknown>(), &identity), S_OK);
    EXPECT_EQ(identity, outer.Inner());
    static_cast<IUnknown*>(identity)->Release();
    thing->Release();
}

TEST(ClassFactoryTest, FailingConstructionKeepsNothing) {
    auto* factory = new dalk::ClassFactory<ThrowingThing>;
    struct Case { ThrowingThing::Mode mode; HRESULT expected; };
    const Case cases[] = {
        {ThrowingThing::Mode::BadAlloc, E_OUTOFMEMORY},
        {ThrowingThing::Mode::HResult, E_FAIL},
        {ThrowingThing::Mode::Runtime, E_FAIL},
    };
    // Unlike in the first test, the factory already exists at this point, because it stays alive
    // through the comparisons in the loop.
    const int32_t before = dalk::LiveObjectCount();
    for (const Case& c : cases) {
        ThrowingThing::mode = c.mode;
        // Pointing out at itself gives it a known non-null value, so even a write of null by the
        // failing call would be noticed.
        void* out = &out;
        void* sentinel = out;
        EXPECT_EQ(factory->CreateInstance(nullptr, uuidof<ITestThing>(), &out), c.expected);
        EXPECT_EQ(out, sentinel);
        EXPECT_EQ(dalk::LiveObjectCount(), before);
    }
    // mode is static and would otherwise make later users of ThrowingThing fail.
    ThrowingThing::mode = ThrowingThing::Mode::None;
    factory->Release();
}

TEST(ClassFactoryTest, UnsupportedInterfaceDestroysTheNewObject) {
    Census::Reset();
    auto* factory = new dalk::ClassFactory<SilentThing>;
    void* out = nullptr;
    // The object has to be built before it can be asked for an interface, so the refusal comes
    // late and the factory must destroy what it made: one construction, one destruction.
    EXPECT_EQ(factory->CreateInstance(nullptr, uuidof<ISupportErrorInfo>(), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(Census::constructed, 1);
    EXPECT_EQ(Census::destroyed, 1);
    factory->Release();
}

TEST(ClassFactoryTest, FactoryInterfacesAndLockServer) {
    auto* factory = new dalk::SingletonClassFactory<Thing>;
    void* out = nullptr;
    ASSERT_EQ(factory->QueryInterface(uuidof<ISingleton>(), &out), S_OK);
    auto* singleton = static_cast<ISingleton*>(out);
    ASSERT_EQ(singleton->QueryInterface(uuidof<IClassFactory>(), &out), S_OK);
    EXPECT_EQ(out, static_cast<IClassFactory*>(factory));  // one object behind both
    static_cast<IClassFactory*>(out)->Release();
    singleton->Release();
    EXPECT_EQ(factory->QueryInterface(uuidof<ITestThing>(), &out), E_NOINTERFACE);
    // out still held the factory pointer from the earlier query, so null here shows that a failed
    // query clears it.
    EXPECT_EQ(out, nullptr);

    const int32_t before = dalk::LiveObjectCount();
    EXPECT_EQ(factory->LockServer(TRUE), S_OK);
    EXPECT_EQ(dalk::LiveObjectCount(), before + 1);
    EXPECT_EQ(factory->LockServer(FALSE), S_OK);
    EXPECT_EQ(dalk::LiveObjectCount(), before);
    EXPECT_EQ(factory->Release(), 0u);
}

TEST(SingletonFactoryTest, OneInstancePerThread) {
    Census::Reset();
    auto* factory = new dalk::SingletonClassFactory<Thing>;
    void* first = Create(*factory);
    void* second = Create(*factory);
    EXPECT_EQ(first, second);

    void* other = nullptr;
    // first is still held while this thread creates its own object, so the two addresses cannot
    // coincide. ReleaseThreadInstance acts on the calling thread's instance and therefore has to
    // run inside this thread.
    std::thread([&] {
        other = Create(*factory);
        static_cast<ITestThing*>(other)->Release();
        factory->ReleaseThreadInstance();  // on its own thread, with no outside holder
    }).join();
    EXPECT_NE(other, first);
    EXPECT_EQ(Census::constructed, 2);
    EXPECT_EQ(Census::destroyed, 1);

    void* refused = &refused;
    // first only serves as a non-null outer. A refusal here sets the out pointer to null, whereas
    // ClassFactory leaves it untouched in the same situation.
    EXPECT_EQ(factory->CreateInstance(reinterpret_cast<IUnknown*>(first), uuidof<IUnknown>(), &refused),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(refused, nullptr);

    static_cast<ITestThing*>(first)->Release();
    static_cast<ITestThing*>(second)->Release();
    factory->Release();  // drops this thread's idle instance
    EXPECT_EQ(Census::destroyed, 2);
}

TEST(SingletonFactoryTest, ThreadIdsSharingAKeyStillGetTheirOwnInstances) {
    auto* factory = new dalk::SingletonClassFactory<Thing>;
    // 0x51 and 0x50 share key 5; 0x160 (key 22) shares bucket 5 as well.
    const DWORD ids[] = {0x160, 0x51, 0x50};
    void* instances[3] = {};
    for (int index = 0; index < 3; ++index) {
        std::thread([&, index] {
            ThreadIdScope pin(ids[index]);
            instances[index] = Create(*factory);
            // Only the outside reference goes; the factory keeps each instance alive, so the three
            // addresses stay distinct and can be compared after the threads have ended.
            static_cast<ITestThing*>(instances[index])->Release();
        }).join();
    }
    EXPECT_NE(instances[0], instances[1]);
    EXPECT_NE(instances[1], instances[2]);
    EXPECT_NE(instances[0], instances[2]);
    EXPECT_EQ(factory->Threads().NodeCount(), 3u);

    std::vector<DWORD> keys;
    // The chain is sorted by key, not by arrival: 0x160 came first, yet its key 22 stands last.
    // The two nodes with key 5 must still be told apart by their full thread id.
    for (const auto* node = factory->Threads().BucketHead(5); node; node = node->next) keys.push_back(node->key);
    EXPECT_EQ(keys, (std::vector<DWORD>{5, 5, 22}));

    // The same id again finds its own instance.
    std::thread([&] {
        ThreadIdScope pin(0x50);
        void* again = Create(*factory);
        EXPECT_EQ(again, instances[2]);
        static_cast<ITestThing*>(again)->Release();
    }).join();
    for (DWORD id : ids) {
        std::thread([&] {
            ThreadIdScope pin(id);
            factory->ReleaseThreadInstance();
        }).join();
    }
    EXPECT_EQ(factory->Threads().NodeCount(), 0u);
    factory->Release();
}

TEST(SingletonFactoryTest, ReleaseThreadInstanceOnlyDropsAnIdleInstance) {
    Census::Reset();
    auto* factory = new dalk::SingletonClassFactory<Thing>;
    EXPECT_EQ(factory->ReleaseThreadInstance(), S_OK);  // nothing for this thread
    void* held = Create(*factory);
    EXPECT_EQ(factory->ReleaseThreadInstance(), S_OK);
    EXPECT_EQ(Census::destroyed, 0);  // still held outside
    // Returns the same instance and adds a second reference, which is why two releases follow.
    EXPECT_EQ(Create(*factory), held);
    static_cast<ITestThing*>(held)->Release();
    static_cast<ITestThing*>(held)->Release();
    EXPECT_EQ(Census::destroyed, 0);  // the factory keeps it
    EXPECT_EQ(factory->ReleaseThreadInstance(), S_OK);
    EXPECT_EQ(Census::destroyed, 1);
    void* fresh = Create(*factory);
    EXPECT_EQ(Census::constructed, 2);
    static_cast<ITestThing*>(fresh)->Release();
    factory->Release();
}

TEST(SingletonFactoryTest, AutoInstanceLeavesOnItsLastOutsideRelease) {
    Census::Reset();
    auto* factory = new dalk::SingletonClassFactoryAuto<AutoThing>;
    void* first = Create(*factory);
    void* again = Create(*factory);
    EXPECT_EQ(first, again);
    static_cast<ITestThing*>(again)->Release();
    EXPECT_EQ(Census::destroyed, 0);
    static_cast<ITestThing*>(first)->Release();
    EXPECT_EQ(Census::destroyed, 1);  // gone at once
    // The last outside release also removed the map entry, so this call builds a second object
    // instead of finding a stale pointer.
    void* next = Create(*factory);
    EXPECT_EQ(Census::constructed, 2);
    EXPECT_EQ(factory->Threads().NodeCount(), 1u);
    static_cast<ITestThing*>(next)->Release();
    EXPECT_EQ(factory->Threads().NodeCount(), 0u);
    factory->Release();
}

TEST(SingletonFactoryTest, FailuresLeaveTheThreadMapUnchanged) {
    auto* throwing = new dalk::SingletonClassFactory<ThrowingThing>;
    ThrowingThing::mode = ThrowingThing::Mode::BadAlloc;
    void* out = nullptr;
    EXPECT_EQ(throwing->CreateInstance(nullptr, uuidof<ITestThing>(), &out), E_OUTOFMEMORY);
    ThrowingThing::mode = ThrowingThing::Mode::HResult;
    EXPECT_EQ(throwing->CreateInstance(nullptr, uuidof<ITestThing>(), &out), E_FAIL);
    ThrowingThing::mode = ThrowingThing::Mode::None;
    EXPECT_EQ(throwing->Threads().NodeCount(), 0u);
    throwing->Release();

    Census::Reset();
    auto* silent = new dalk::SingletonClassFactory<SilentThing>;
    EXPECT_EQ(silent->CreateInstance(nullptr, uuidof<ISupportErrorInfo>(), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(silent->Threads().NodeCount(), 0u);
    EXPECT_EQ(Census::destroyed, 1);
    // The lock was left on the failing paths: another thread gets through.
    std::thread([&] {
        // If a failing path had kept the lock, this call would block and the test would hang at
        // join instead of reporting a failed expectation.
        void* fine = Create(*silent);
        static_cast<ITestThing*>(fine)->Release();
        silent->ReleaseThreadInstance();
    }).join();
    silent->Release();
}

}  // namespace
