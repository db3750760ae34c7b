/*
 * Checks the COM identity and lifetime rules of test objects, both standing alone and aggregated.
 * An object starts with one reference owned by the test, a successful query adds one, and the
 * tests give them all back before they end. The ISupportErrorInfo and IClassID answers are
 * tear-offs, separate objects that hold a reference on their owner and so keep it alive. Under
 * aggregation, identity and counting move to the outer object. The live object count and the
 * registry are shared by the process, so tests compare against a starting count or clear the keys.
 */
#include "platform/com/bstr.h"
#include "platform/com/memory.h"
#include "platform/com/progid.h"
#include "platform/win/registry.h"
#include "tests/server/test_classes.h"

#include <gtest/gtest.h>

using namespace frame_test;

namespace {

// The null outer makes the object stand alone. The caller owns its first reference and gives it
// back with NonDelegatingRelease.
Thing* NewThing() { return new Thing(nullptr); }

TEST(UnknownTest, QueryIUnknownGivesOnePointerAndCountsEachQuery) {
    Thing* thing = NewThing();
    void* first = nullptr;
    void* second = nullptr;
    ASSERT_EQ(thing->NonDelegatingQueryInterface(uuidof<IUnknown>(), &first), S_OK);
    ASSERT_EQ(thing->NonDelegatingQueryInterface(uuidof<IUnknown>(), &second), S_OK);
    EXPECT_EQ(first, second);
    EXPECT_EQ(first, thing->GetNonDelegatingUnknown());
    // One reference from creation plus one for each of the two queries.
    EXPECT_EQ(thing->GetRefCount(), 3u);

    // Through a secondary interface the same identity comes back.
    ITestThing* itf = nullptr;
    ASSERT_EQ(QueryTo(static_cast<IUnknown*>(first), &itf), S_OK);
    void* third = nullptr;
    ASSERT_EQ(itf->QueryInterface(uuidof<IUnknown>(), &third), S_OK);
    EXPECT_EQ(third, first);
    EXPECT_EQ(itf->Value(), 7);

    EXPECT_EQ(thing->NonDelegatingQueryInterface(uuidof<IUnknown>(), nullptr), E_POINTER);
    // Starts non-null so that the check below can see the failed query clear it.
    void* none = &first;
    EXPECT_EQ(thing->NonDelegatingQueryInterface(dalk::ParseGuid("{00000000-1111-2222-3333-444444444444}"), &none),
              E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    // Four queries have succeeded, which makes five references with the one from creation. These
    // four releases leave that one, so the object can still be asked for its count.
    itf->Release();
    static_cast<IUnknown*>(third)->Release();
    static_cast<IUnknown*>(second)->Release();
    static_cast<IUnknown*>(first)->Release();
    EXPECT_EQ(thing->GetRefCount(), 1u);
    thing->NonDelegatingRelease();
}

TEST(UnknownTest, SupportErrorInfoOnlyWithAnErrorSource) {
    auto* silent = new SilentThing(nullptr);
    // Points at itself just to be non-null before the query that must clear it.
    void* out = &out;
    EXPECT_EQ(silent->NonDelegatingQueryInterface(uuidof<ISupportErrorInfo>(), &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
    silent->NonDelegatingRelease();

    Thing* thing = NewThing();
    ISupportErrorInfo* a = nullptr;
    ISupportErrorInfo* b = nullptr;
    ASSERT_EQ(thing->NonDelegatingQueryInterface(uuidof<ISupportErrorInfo>(), reinterpret_cast<void**>(&a)), S_OK);
    ASSERT_EQ(thing->NonDelegatingQueryInterface(uuidof<ISupportErrorInfo>(), reinterpret_cast<void**>(&b)), S_OK);
    EXPECT_NE(a, b);                       // a new tear-off per query
    EXPECT_EQ(thing->GetRefCount(), 3u);   // each holds the owner once
    EXPECT_EQ(a->InterfaceSupportsErrorInfo(dalk::ParseGuid("{12345678-1234-1234-1234-123456789ABC}")), S_OK);

    // A tear-off answers with the owner, never itself.
    void* owner = nullptr;
    // This query counts on the owner, not on the tear-off, so the reference has to go back before
    // the owner's count is checked again.
    ASSERT_EQ(a->QueryInterface(uuidof<IUnknown>(), &owner), S_OK);
    EXPECT_EQ(owner, thing->GetNonDelegatingUnknown());
    static_cast<IUnknown*>(owner)->Release();

    // Raises the tear-off's own count from 1 to 2. The owner's count does not follow it: after
    // both releases it falls by one, from 3 to 2.
    a->AddRef();
    EXPECT_EQ(a->Release(), 1u);
    EXPECT_EQ(a->Release(), 0u);
    EXPECT_EQ(thing->GetRefCount(), 2u);  // the released tear-off gave back its one reference
    b->Release();
    EXPECT_EQ(thing->GetRefCount(), 1u);
    thing->NonDelegatingRelease();
}

TEST(UnknownTest, LiveObjectCountReturnsAfterObjectsAndTearOffs) {
    // Other objects may be alive in the process, so the checks are relative to this count.
    const int32_t before = dalk::LiveObjectCount();
    Census::Reset();
    Thing* thing = NewThing();
    EXPECT_EQ(dalk::LiveObjectCount(), before + 1);
    IClassID* classId = nullptr;
    ASSERT_EQ(thing->NonDelegatingQueryInterface(uuidof<IClassID>(), reinterpret_cast<void**>(&classId)), S_OK);
    // Gives back the creation reference. From here the object lives on the tear-off's reference
    // alone.
    thing->NonDelegatingRelease();
    EXPECT_EQ(Census::destroyed, 0);  // the tear-off keeps it alive
    CLSID clsid{};
    EXPECT_EQ(classId->GetClassID(&clsid), S_OK);
    EXPECT_EQ(clsid, kThingClsid);
    EXPECT_EQ(classId->GetClassID(nullptr), E_POINTER);
    // The last release ends the tear-off, which lets go of its owner. Both are destroyed in this
    // one call, and the live count drops back to its start.
    classId->Release();
    EXPECT_EQ(Census::destroyed, 1);
    EXPECT_EQ(dalk::LiveObjectCount(), before);
}

TEST(UnknownTest, GetProgIdReadsTheRegisteredProgId) {
    dalk::win::RegistryClear();
    Thing* thing = NewThing();
    IClassID* classId = nullptr;
    ASSERT_EQ(thing->NonDelegatingQueryInterface(uuidof<IClassID>(), reinterpret_cast<void**>(&classId)), S_OK);
    EXPECT_EQ(classId->GetProgID(nullptr), E_POINTER);

    // Not registered: the failure of the ProgID lookup itself.
    LPOLESTR direct = nullptr;
    // Asks the lookup directly for its error, so the test compares the two results and does not
    // fix a particular code.
    HRESULT lookup = ProgIDFromCLSID(kThingClsid, &direct);
    ASSERT_TRUE(FAILED(lookup));
    BSTR progId = nullptr;
    EXPECT_EQ(classId->GetProgID(&progId), lookup);

    HKEY key = nullptr;
    // The GUID in the path must be the text of kThingClsid, or the lookup below would still fail.
    ASSERT_EQ(RegCreateKeyExW(HKEY_CLASSES_ROOT, L"CLSID\\{6B1D3C10-0000-4000-8000-00000000A001}\\ProgID", 0, nullptr,
                              0, KEY_WRITE, nullptr, &key, nullptr),
              ERROR_SUCCESS);
    const std::wstring text = L"dalkOstrelin.Thing.1";
    // A null name writes the key's default value. The size is in bytes and includes the
    // terminator: 20 characters give 21 times sizeof(wchar_t).
    ASSERT_EQ(RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    RegCloseKey(key);
    ASSERT_EQ(classId->GetProgID(&progId), S_OK);
    EXPECT_EQ(std::wstring(progId), text);
    // The caller owns the returned string.
    SysFreeString(progId);
    classId->Release();
    thing->NonDelegatingRelease();
    dalk::win::RegistryClear();
}

TEST(UnknownTest, AggregatedObjectKeepsTheOuterIdentity) {
    const int32_t before = dalk::LiveObjectCount();
    {
        // The inner scope ends the outer object, and the inner one with it, before the live count
        // is compared.
        Outer outer;
        ASSERT_NE(outer.Inner(), nullptr);
        ITestThing* thing = nullptr;
        ASSERT_EQ(QueryTo(&outer, &thing), S_OK);
        // Taken after the query, so it already includes the reference held by thing.
        const ULONG outerCount = outer.RefCount();
        thing->AddRef();  // a secondary interface counts on the outer object
        EXPECT_EQ(outer.RefCount(), outerCount + 1);
        thing->Release();

        // QueryInterface(IUnknown) through the inner object's interfaces and tear-offs
        // answers the outer object.
        void* identity = nullptr;
        ASSERT_EQ(thing->QueryInterface(uuidof<IUnknown>(), &identity), S_OK);
        EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
        static_cast<IUnknown*>(identity)->Release();

        ISupportErrorInfo* errorInfo = nullptr;
        ASSERT_EQ(thing->QueryInterface(uuidof<ISupportErrorInfo>(), reinterpret_cast<void**>(&errorInfo)), S_OK);
        ASSERT_EQ(errorInfo->QueryInterface(uuidof<IUnknown>(), &identity), S_OK);
        EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
        static_cast<IUnknown*>(identity)->Release();
        errorInfo->Release();
        thing->Release();
        // With the interface, the tear-off and both identity pointers released, just the outer
        // object's first reference is left.
        EXPECT_EQ(outer.RefCount(), 1u);
    }
    EXPECT_EQ(dalk::LiveObjectCount(), before);
}

}  // namespace
