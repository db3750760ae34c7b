// Building blocks of the host's COM classes (internal to platform/host): reference
// counting and QueryInterface over a list of interfaces, a class factory per class, and
// the guard that turns exceptions into HRESULTs at every method boundary.
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

#include <atomic>
#include <new>
#include <string>

namespace dalk::host::detail {

// Implements IUnknown for a class deriving from Itfs...; a class that also answers base
// interfaces of its interfaces (IPixelBlock under IPixelBlock3) or other IIDs overrides
// FindInterface and falls back to this one.
template <class... Itfs>
class Object : public Itfs... {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        void* found = FindInterface(riid);
        if (!found) return E_NOINTERFACE;
        AddRef();
        *ppv = found;
        return S_OK;
    }
    ULONG AddRef() override { return m_refs.fetch_add(1, std::memory_order_relaxed) + 1; }
    ULONG Release() override {
        ULONG left = m_refs.fetch_sub(1, std::memory_order_acq_rel) - 1;
        if (left == 0) delete this;
        return left;
    }

protected:
    Object() = default;
    Object(const Object&) = delete;
    Object& operator=(const Object&) = delete;
    virtual ~Object() = default;

    virtual void* FindInterface(REFIID riid) {
        void* found = nullptr;
        ((found = found ? found : Match<Itfs>(riid)), ...);
        if (!found && riid == uuidof<IUnknown>()) found = static_cast<IUnknown*>(static_cast<First*>(this));
        return found;
    }
    template <class I, class Base>
    void* As() { return static_cast<I*>(static_cast<Base*>(this)); }

private:
    template <class... T> struct FirstOf;
    template <class T, class... Rest> struct FirstOf<T, Rest...> { using type = T; };
    using First = typename FirstOf<Itfs...>::type;

    template <class I>
    void* Match(REFIID riid) { return riid == uuidof<I>() ? static_cast<void*>(static_cast<I*>(this)) : nullptr; }

    std::atomic<ULONG> m_refs{1};
};

// Creates T (default-constructed, one reference) and hands out the asked interface.
template <class T>
HRESULT CreateAs(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    T* object = new (std::nothrow) T();
    if (!object) return E_OUTOFMEMORY;
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

template <class T>
class Factory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv) *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        try {
            return CreateAs<T>(riid, ppv);
        } catch (const std::bad_alloc&) {
            return E_OUTOFMEMORY;
        } catch (...) {
            return E_FAIL;
        }
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// T made as the inner part of an aggregate: the IUnknown methods of its interfaces go to
// the outer object, and Inner() is the non-delegating IUnknown the outer object holds (its
// Release of that reference destroys the part). T must not be final.
template <class T>
class Aggregated final : public T {
public:
    explicit Aggregated(IUnknown* outer) : m_outer(outer), m_inner(this) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_outer->QueryInterface(riid, ppv); }
    ULONG AddRef() override { return m_outer->AddRef(); }
    ULONG Release() override { return m_outer->Release(); }
    IUnknown* Inner() { return &m_inner; }

private:
    struct InnerUnknown final : IUnknown {
        explicit InnerUnknown(Aggregated* owner) : self(owner) {}
        HRESULT QueryInterface(REFIID riid, void** ppv) override {
            if (!ppv) return E_POINTER;
            if (riid == uuidof<IUnknown>()) {
                *ppv = static_cast<IUnknown*>(this);
                AddRef();
                return S_OK;
            }
            // Other interfaces add their reference through the outer object.
            return self->T::QueryInterface(riid, ppv);
        }
        ULONG AddRef() override { return self->T::AddRef(); }
        ULONG Release() override { return self->T::Release(); }
        Aggregated* self;
    };
    IUnknown* m_outer;
    InnerUnknown m_inner;
};

// Runs body() and maps exceptions to HRESULTs, so no exception leaves a COM method.
template <class Fn>
HRESULT Guard(Fn&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

inline HRESULT ReturnBstr(const std::wstring& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    return *out ? S_OK : E_OUTOFMEMORY;
}
inline std::wstring FromBstr(BSTR text) { return text ? std::wstring(text, SysStringLen(text)) : std::wstring(); }

// Hands out p (AddRef) through out; S_FALSE and null when p is null.
template <class T>
HRESULT ReturnInterface(T* p, T** out) {
    if (!out) return E_POINTER;
    *out = p;
    if (!p) return S_FALSE;
    p->AddRef();
    return S_OK;
}

std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

}  // namespace dalk::host::detail
