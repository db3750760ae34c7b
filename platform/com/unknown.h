// IUnknown, IClassFactory and ComPtr: the object model every interface of the library and
// the host derives from. Methods use the COM calling convention of this platform: plain
// virtual functions returning HRESULT with results through out-parameters.
#pragma once

#include "platform/com/types.h"

#include <utility>

DALK_INTERFACE(IUnknown, "{00000000-0000-0000-C000-000000000046}") {
    virtual HRESULT QueryInterface(REFIID riid, void** ppv) = 0;
    virtual ULONG AddRef() = 0;
    virtual ULONG Release() = 0;
protected:
    ~IUnknown() = default;  // objects die through Release only
};

DALK_INTERFACE_(IClassFactory, IUnknown, "{00000001-0000-0000-C000-000000000046}") {
    virtual HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) = 0;
    virtual HRESULT LockServer(BOOL lock) = 0;
};

// Only identity and lifetime are used here: a VT_DISPATCH VARIANT holds and copies it like
// an IUnknown. Late binding (GetIDsOfNames, Invoke) is not offered by this platform.
DALK_INTERFACE_(IDispatch, IUnknown, "{00020400-0000-0000-C000-000000000046}") {
};

// Owning interface pointer; the one RAII type for COM references in this code base.
template <class T>
class ComPtr {
public:
    ComPtr() noexcept = default;
    ComPtr(std::nullptr_t) noexcept {}
    explicit ComPtr(T* p, bool addRef = true) noexcept : m_p(p) { if (m_p && addRef) m_p->AddRef(); }
    ComPtr(const ComPtr& o) noexcept : m_p(o.m_p) { if (m_p) m_p->AddRef(); }
    ComPtr(ComPtr&& o) noexcept : m_p(std::exchange(o.m_p, nullptr)) {}
    template <class U> ComPtr(const ComPtr<U>& o) noexcept : m_p(o.Get()) { if (m_p) m_p->AddRef(); }
    ~ComPtr() { Reset(); }

    ComPtr& operator=(const ComPtr& o) noexcept { ComPtr(o).Swap(*this); return *this; }
    ComPtr& operator=(ComPtr&& o) noexcept { ComPtr(std::move(o)).Swap(*this); return *this; }
    ComPtr& operator=(std::nullptr_t) noexcept { Reset(); return *this; }

    // Takes over a reference that the caller already owns.
    static ComPtr Attach(T* p) noexcept { return ComPtr(p, false); }
    T* Detach() noexcept { return std::exchange(m_p, nullptr); }
    void Reset() noexcept { if (T* p = std::exchange(m_p, nullptr)) p->Release(); }
    void Swap(ComPtr& o) noexcept { std::swap(m_p, o.m_p); }

    T* Get() const noexcept { return m_p; }
    T* operator->() const noexcept { return m_p; }
    T& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    // Address for an out-parameter; releases what was held first.
    T** operator&() noexcept { Reset(); return &m_p; }
    T** GetAddressOf() noexcept { Reset(); return &m_p; }
    void** AsVoid() noexcept { Reset(); return reinterpret_cast<void**>(&m_p); }

    template <class U> HRESULT As(ComPtr<U>& out) const noexcept {
        if (!m_p) { out.Reset(); return E_POINTER; }
        return m_p->QueryInterface(uuidof<U>(), out.AsVoid());
    }
    template <class U> ComPtr<U> As() const noexcept { ComPtr<U> out; As(out); return out; }

    friend bool operator==(const ComPtr& a, const ComPtr& b) noexcept { return a.m_p == b.m_p; }
    friend bool operator==(const ComPtr& a, std::nullptr_t) noexcept { return a.m_p == nullptr; }

private:
    T* m_p = nullptr;
};

// QueryInterface with the IID taken from the pointer type.
template <class T>
inline HRESULT QueryTo(IUnknown* from, T** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!from) return E_POINTER;
    return from->QueryInterface(uuidof<T>(), reinterpret_cast<void**>(out));
}
