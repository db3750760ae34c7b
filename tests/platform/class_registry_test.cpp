/*
 * Checks how a class ID is turned into an object through registered factories and provider
 * functions. CoCreateInstance finds a class factory, the factory makes a TagObject stamped with
 * its own number, and the tests read that number back to learn which registration answered.
 * Reference counts and call counts on the factory show what the registry holds and when it is
 * bypassed. Registrations outlive the call that made them, so each test revokes its own before its
 * local factories go out of scope.
 */
#include "platform/com/class_registry.h"
#include "platform/tolvek/create_instance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

// Interfaces bind their IID at namespace scope.
DALK_INTERFACE_(ITestTag, IUnknown, "{5B0F2E4C-7A31-4C55-9B6E-2F1D0C9A8B71}") {
    virtual int Tag() = 0;
};

namespace {

const CLSID kClass = dalk::ParseGuid("{0E6D4C2A-3B1F-4A59-8C7D-6E5F4A3B2C1D}");
const CLSID kOtherClass = dalk::ParseGuid("{9C8B7A6D-5E4F-4321-AB12-CD34EF56AB78}");

// The count starts at one for the creator, and the last Release deletes the object. The outer
// pointer is stored without AddRef, so it does not keep the outer object alive.
class TagObject final : public ITestTag {
public:
    explicit TagObject(int tag, IUnknown* outer) : m_tag(tag), m_outer(outer) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == uuidof<IUnknown>() || riid == uuidof<ITestTag>()) {
            *ppv = static_cast<ITestTag*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refs; }
    ULONG Release() override {
        ULONG left = --m_refs;
        if (!left) delete this;
        return left;
    }
    int Tag() override { return m_tag; }
    IUnknown* Outer() const { return m_outer; }

private:
    std::atomic<ULONG> m_refs{1};
    int m_tag;
    IUnknown* m_outer;
};

// A factory double that stamps its objects and counts its calls.
class TagFactory final : public IClassFactory {
public:
    explicit TagFactory(int tag) : m_tag(tag) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (riid == uuidof<IUnknown>() || riid == uuidof<IClassFactory>()) {
            *ppv = static_cast<IClassFactory*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Reaching zero deletes nothing, since the factories are locals or a global. The count exists
    // so that tests can compare it with the initial one.
    ULONG Release() override { return --refs; }  // owned by the test
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        ++calls;
        lastOuter = outer;
        auto* object = new TagObject(m_tag, outer);
        // A successful query raises the count to 2 and the Release below leaves the caller's
        // single reference. If the interface is refused, that same Release takes the count from 1
        // to 0 and frees the object.
        HRESULT hr = object->QueryInterface(riid, ppv);
        object->Release();
        return hr;
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

    std::atomic<ULONG> refs{1};
    std::atomic<int> calls{0};
    IUnknown* lastOuter = nullptr;

private:
    int m_tag;
};

TagFactory g_providerFactory(100);
HRESULT TestProvider(REFCLSID clsid, REFIID riid, void** ppv) {
    if (clsid != kClass) return CLASS_E_CLASSNOTAVAILABLE;
    // Going through QueryInterface gives the caller its own reference to the factory, as the out
    // pointer requires.
    return g_providerFactory.QueryInterface(riid, ppv);
}

// Returns the tag of the factory that served the request, or -1 if no object came back. The object
// is released on return, so only the number and the HRESULT survive.
int CreateTag(REFCLSID clsid, DWORD clsctx, HRESULT* hr) {
    ComPtr<ITestTag> object;
    *hr = CoCreateInstance(clsid, nullptr, clsctx, uuidof<ITestTag>(), object.AsVoid());
    return object ? object->Tag() : -1;
}

TEST(ClassRegistry, FactoriesWinOverProvidersAndLaterRegistrationsWin) {
    HRESULT hr = S_OK;
    EXPECT_EQ(CreateTag(kClass, CLSCTX_ALL, &hr), -1);
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);

    dalk::com::RegisterClassProvider(TestProvider);
    dalk::com::RegisterClassProvider(TestProvider);  // once only
    EXPECT_EQ(CreateTag(kClass, CLSCTX_ALL, &hr), 100);
    // The provider declines this class with CLASS_E_CLASSNOTAVAILABLE, yet the caller is told
    // REGDB_E_CLASSNOTREG.
    EXPECT_EQ(CreateTag(kOtherClass, CLSCTX_ALL, &hr), -1);
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);

    TagFactory first(1), second(2);
    DWORD firstCookie = 0, secondCookie = 0;
    ASSERT_EQ(dalk::com::RegisterClassObject(kClass, &first, &firstCookie), S_OK);
    EXPECT_EQ(first.refs, 2u);  // the registry holds a reference
    // Tag 1 instead of 100 shows that a registered factory is asked before the provider.
    EXPECT_EQ(CreateTag(kClass, CLSCTX_INPROC_SERVER, &hr), 1);
    ASSERT_EQ(dalk::com::RegisterClassObject(kClass, &second, &secondCookie), S_OK);
    EXPECT_NE(firstCookie, secondCookie);
    EXPECT_EQ(CreateTag(kClass, CLSCTX_ALL, &hr), 2);
    EXPECT_EQ(CreateTag(kClass, CLSCTX_LOCAL_SERVER, &hr), -1);  // not in-process
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);

    ASSERT_EQ(dalk::com::RevokeClassObject(secondCookie), S_OK);
    EXPECT_EQ(second.refs, 1u);
    // Revoking the newer registration uncovers the older one, so the tag goes from 2 back to 1.
    EXPECT_EQ(CreateTag(kClass, CLSCTX_ALL, &hr), 1);
    ASSERT_EQ(dalk::com::RevokeClassObject(firstCookie), S_OK);
    EXPECT_EQ(dalk::com::RevokeClassObject(firstCookie), E_INVALIDARG);
    EXPECT_EQ(CreateTag(kClass, CLSCTX_ALL, &hr), 100);

    // One removal must suffice although the provider was registered twice; a leftover second entry
    // would still produce 100 below.
    dalk::com::UnregisterClassProvider(TestProvider);
    EXPECT_EQ(CreateTag(kClass, CLSCTX_ALL, &hr), -1);
    EXPECT_EQ(hr, REGDB_E_CLASSNOTREG);
}

TEST(ClassRegistry, AggregationNeedsIUnknown) {
    TagFactory factory(7);
    DWORD cookie = 0;
    ASSERT_EQ(dalk::com::RegisterClassObject(kOtherClass, &factory, &cookie), S_OK);
    // This object lives on the stack, so AddRef and Release on it must balance: a count of zero
    // would run delete on it.
    TagObject outer(0, nullptr);

    // Starts non-null so that the null check below proves the failed call cleared the pointer.
    void* object = reinterpret_cast<void*>(1);
    // An outer object is given but the interface asked for is not IUnknown, so the request is
    // refused before the factory is called.
    EXPECT_EQ(CoCreateInstance(kOtherClass, &outer, CLSCTX_ALL, uuidof<ITestTag>(), &object), CLASS_E_NOAGGREGATION);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(factory.calls, 0);

    // Through the framework call, with the aggregating form's class context 1.
    ComPtr<IUnknown> inner;
    ASSERT_EQ(YbCreateInstance(kOtherClass, &outer, 1, uuidof<IUnknown>(), inner.AsVoid()), S_OK);
    EXPECT_EQ(factory.calls, 1);
    EXPECT_EQ(factory.lastOuter, &outer);
    inner.Reset();

    ComPtr<ITestTag> plain;
    ASSERT_EQ(YbCreateInstance(kOtherClass, plain.GetAddressOf()), S_OK);
    EXPECT_EQ(plain->Tag(), 7);
    EXPECT_EQ(dalk::com::RevokeClassObject(cookie), S_OK);
}

TEST(ClassRegistry, ConcurrentRegistrationAndCreation) {
    TagFactory factory(5);
    std::atomic<int> created{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 200; ++i) {
                DWORD cookie = 0;
                // Every thread registers the same factory, so whichever registration is found the
                // tag is 5. A failed ASSERT returns from this lambda only, not from the test.
                ASSERT_EQ(dalk::com::RegisterClassObject(kOtherClass, &factory, &cookie), S_OK);
                HRESULT hr = S_OK;
                if (CreateTag(kOtherClass, CLSCTX_ALL, &hr) == 5) ++created;
                ASSERT_EQ(dalk::com::RevokeClassObject(cookie), S_OK);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // Four threads times 200 rounds gives 800. The count of 1 below shows that each registration
    // and creation gave back its reference while the factory still existed.
    EXPECT_EQ(created, 800);
    EXPECT_EQ(factory.refs, 1u);
}

}  // namespace
