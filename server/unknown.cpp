/*
 * Implements the reference counting and basic interface lookup that COM objects here inherit, plus
 * the module's live-object count. An object starts with one reference and destroys itself when the
 * non-delegating count reaches zero. ISupportErrorInfo and IClassID are answered by small separate
 * objects made per query, each keeping its owner alive until it is released itself.
 */
#include "server/unknown.h"

#include "platform/com/bstr.h"
#include "platform/com/memory.h"
#include "platform/com/progid.h"

#include <new>

namespace dalk {
namespace {

std::atomic<int32_t> s_liveObjects{0};

// The tear-offs keep one reference on their owner and answer QueryInterface through the
// owner's controlling unknown, so that an aggregated object keeps its outer identity.
template <class I>
class TearOff : public I {
public:
    // Takes the non-delegating count, so the reference is on the owner itself and not on an outer
    // object that aggregates it.
    explicit TearOff(Unknown* owner) : m_owner(owner) { m_owner->NonDelegatingAddRef(); }
    virtual ~TearOff() { m_owner->NonDelegatingRelease(); }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        return m_owner->GetControllingUnknown()->QueryInterface(riid, ppv);
    }
    ULONG AddRef() override { return ++m_refCount; }
    ULONG Release() override {
        ULONG count = --m_refCount;
        // The destructor gives back the owner's reference, which may in turn destroy the owner.
        if (count == 0) delete this;
        return count;
    }

protected:
    Unknown* m_owner;

private:
    std::atomic<ULONG> m_refCount{1};
};

class ErrorInfoImpl final : public TearOff<ISupportErrorInfo> {
public:
    using TearOff::TearOff;
    // Claims error info for every interface; the choice was already made when the query checked
    // for an error-source ProgID.
    HRESULT InterfaceSupportsErrorInfo(REFIID) override { return S_OK; }
};

class ClassIDImpl final : public TearOff<IClassID> {
public:
    using TearOff::TearOff;
    HRESULT GetClassID(CLSID* clsid) override { return m_owner->GetClassID(clsid); }
    HRESULT GetProgID(BSTR* progId) override {
        if (!progId) return E_POINTER;
        CLSID clsid = GUID_NULL;
        if (FAILED(m_owner->GetClassID(&clsid))) return E_FAIL;
        LPOLESTR text = nullptr;
        HRESULT hr = ProgIDFromCLSID(clsid, &text);
        if (FAILED(hr)) return hr;
        *progId = SysAllocString(text);
        // The text is freed whether or not the BSTR copy succeeded.
        CoTaskMemFree(text);
        return *progId ? S_OK : E_OUTOFMEMORY;
    }
};

}  // namespace

int32_t LiveObjectCount() noexcept { return s_liveObjects.load(); }
void LockModule() noexcept { ++s_liveObjects; }
void UnlockModule() noexcept { --s_liveObjects; }

// Without an outer object the controlling unknown is the object's own inner one, so delegated
// calls come back to the NonDelegating methods.
Unknown::Unknown(IUnknown* outer) noexcept : m_controlling(outer ? outer : &m_inner) { LockModule(); }

Unknown::~Unknown() { UnlockModule(); }

HRESULT Unknown::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IUnknown>()) {
        *ppv = &m_inner;
        // Counts on this object directly; AddRef on the controlling unknown would go to the outer
        // object when aggregated.
        NonDelegatingAddRef();
        return S_OK;
    }
    try {
        if (riid == uuidof<ISupportErrorInfo>()) {
            if (!GetErrorSourceProgID()) {
                *ppv = nullptr;
                return E_NOINTERFACE;
            }
            *ppv = static_cast<ISupportErrorInfo*>(new ErrorInfoImpl(this));
            return S_OK;
        }
        if (riid == uuidof<IClassID>()) {
            *ppv = static_cast<IClassID*>(new ClassIDImpl(this));
            return S_OK;
        }
    } catch (const std::bad_alloc&) {
        *ppv = nullptr;
        return E_OUTOFMEMORY;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
}

ULONG Unknown::NonDelegatingAddRef() { return ++m_refCount; }

ULONG Unknown::NonDelegatingRelease() {
    ULONG count = --m_refCount;
    if (count == 0) {
        FinalRelease();
        delete this;
    }
    return count;
}

ULONG UnknownSingletonAuto::NonDelegatingRelease() {
    ULONG count = DecrementRef();
    if (count == 0) {
        FinalRelease();
        delete this;
        return 0;
    }
    if (count == 1 && m_singletonFactory) {
        m_singletonFactory->ReleaseThreadInstance();  // may destroy this object
        return 1;
    }
    return count;
}

}  // namespace dalk
