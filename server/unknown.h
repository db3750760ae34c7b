// dalk::Unknown: the base of every COM class of the library. It gives an object its
// reference count, its controlling unknown for aggregation, its class name and CLSID,
// the error-source texts, the ISupportErrorInfo and IClassID tear-offs, and its share of
// the module's live-object count that DllCanUnloadNow reads.
//
// A class derives from dalk::Unknown first and then from its own interfaces:
//
//   class RasterRadius : public dalk::Unknown, public IRasterRadius {
//   public:
//       explicit RasterRadius(IUnknown* outer) : dalk::Unknown(outer) {}
//       DALK_DELEGATING_UNKNOWN()                       // IUnknown of every own interface
//       HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
//           if (riid == uuidof<IRasterRadius>()) return AnswerInterface(static_cast<IRasterRadius*>(this), ppv);
//           return dalk::Unknown::NonDelegatingQueryInterface(riid, ppv);
//       }
//       const wchar_t* GetClassName() override { return L"RasterRadius"; }
//       HRESULT GetClassID(CLSID* clsid) override { return WriteClassID(clsid, kClsid); }
//   };
//
// The non-delegating IUnknown has its own names (NonDelegating*) so that the IUnknown
// methods of the class's interfaces can all delegate to the controlling unknown; the
// object's non-delegating IUnknown pointer is GetNonDelegatingUnknown().
#pragma once

#include "platform/com/errorinfo.h"
#include "platform/com/types.h"
#include "platform/com/unknown.h"

#include <atomic>

DALK_INTERFACE_(IClassID, IUnknown, "{9F9650F1-5F49-4041-BA0F-D10BAFF1D7BC}") {
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
    virtual HRESULT GetProgID(BSTR* progId) = 0;
};

namespace dalk {

// The module-wide count of live objects and server locks.
int32_t LiveObjectCount() noexcept;
void LockModule() noexcept;    // +1
void UnlockModule() noexcept;  // -1

// The object's own operations, in slot order: the non-delegating IUnknown, then the class
// name, the destructor, the CLSID and the last-moment hook.
struct IDALKInternalUnknown {
    virtual HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG NonDelegatingAddRef() = 0;
    virtual ULONG NonDelegatingRelease() = 0;
    virtual const wchar_t* GetClassName() = 0;
    virtual ~IDALKInternalUnknown() = default;
    virtual HRESULT GetClassID(CLSID* clsid) = 0;
    virtual void FinalRelease() = 0;
};

// The error-source texts of a class: its ProgID and help file, each in double quotes, or
// null. A class with no error-source ProgID offers no ISupportErrorInfo.
struct UnknownErrorBase {
    virtual const wchar_t* GetErrorSourceProgID() { return nullptr; }
    virtual const wchar_t* GetHelpFileName() { return nullptr; }
protected:
    ~UnknownErrorBase() = default;
};

class Unknown : public IDALKInternalUnknown, public UnknownErrorBase {
public:
    // outer: the controlling unknown when aggregated, else null (the object controls itself).
    explicit Unknown(IUnknown* outer = nullptr) noexcept;
    ~Unknown() override;
    Unknown(const Unknown&) = delete;
    Unknown& operator=(const Unknown&) = delete;

    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    ULONG NonDelegatingAddRef() override;
    ULONG NonDelegatingRelease() override;
    const wchar_t* GetClassName() override { return L"Unknown"; }
    HRESULT GetClassID(CLSID*) override { return S_OK; }
    void FinalRelease() override {}

    // The object's non-delegating IUnknown: what a factory hands out for aggregation and
    // what QueryInterface(IUnknown) answers for an object that is not aggregated.
    IUnknown* GetNonDelegatingUnknown() noexcept { return &m_inner; }
    IUnknown* GetControllingUnknown() const noexcept { return m_controlling; }
    ULONG GetRefCount() const noexcept { return m_refCount.load(); }

    // The shared bodies behind DALK_DELEGATING_UNKNOWN.
    HRESULT DelegateQueryInterface(REFIID riid, void** ppv) { return m_controlling->QueryInterface(riid, ppv); }
    ULONG DelegateAddRef() { return m_controlling->AddRef(); }
    ULONG DelegateRelease() { return m_controlling->Release(); }

protected:
    // Stores the interface, adds a reference through it (thus through the controlling
    // unknown) and answers S_OK.
    template <class I>
    static HRESULT AnswerInterface(I* itf, void** ppv) {
        *ppv = itf;
        itf->AddRef();
        return S_OK;
    }
    static HRESULT WriteClassID(CLSID* out, const CLSID& clsid) {
        if (!out) return E_POINTER;
        *out = clsid;
        return S_OK;
    }
    // Decrements without destroying; for subclasses with their own Release rule.
    ULONG DecrementRef() noexcept { return --m_refCount; }

private:
    // The IUnknown face of the non-delegating operations.
    struct Inner final : IUnknown {
        Unknown* owner;
        explicit Inner(Unknown* o) : owner(o) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner->NonDelegatingQueryInterface(riid, ppv); }
        ULONG AddRef() override { return owner->NonDelegatingAddRef(); }
        ULONG Release() override { return owner->NonDelegatingRelease(); }
    };

    IUnknown* m_controlling;
    std::atomic<ULONG> m_refCount{1};
    Inner m_inner{this};
};


}  // namespace dalk

// Per-thread singleton factories (server/class_factory.h) answer ISingleton.
DALK_INTERFACE_(ISingleton, IUnknown, "{932AB930-A190-11D1-8467-0000F875B9C6}") {
    // Drops the calling thread's instance when only the factory still holds it; S_OK always.
    virtual HRESULT ReleaseThreadInstance() = 0;
};

namespace dalk {

// The base of the per-thread singletons that leave their factory by themselves: when the
// count falls to 1 (only the factory holds the object), it asks the factory to drop it.
class UnknownSingletonAuto : public Unknown {
public:
    explicit UnknownSingletonAuto(IUnknown* outer = nullptr) noexcept : Unknown(outer) {}
    ULONG NonDelegatingRelease() override;
    virtual HRESULT SetSingletonFactory(ISingleton* factory) {
        m_singletonFactory = factory;
        return S_OK;
    }

private:
    ISingleton* m_singletonFactory = nullptr;  // not counted
};

}  // namespace dalk

// The IUnknown methods of every interface a class implements: one body each, forwarding to
// the controlling unknown.
#define DALK_DELEGATING_UNKNOWN()                                                                  \
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return this->DelegateQueryInterface(riid, ppv); } \
    ULONG AddRef() override { return this->DelegateAddRef(); }                                        \
    ULONG Release() override { return this->DelegateRelease(); }
