// Small COM classes on dalk::Unknown for the frame's tests: a plain one with an
// error-source text, a silent one without, one whose constructor throws on demand, and an
// outer object that aggregates an inner one.
#pragma once

#include "server/class_factory.h"
#include "server/unknown.h"

#include <atomic>
#include <stdexcept>

DALK_INTERFACE_(ITestThing, IUnknown, "{6B1D3C10-0000-4000-8000-00000000B001}") {
    virtual int32_t Value() = 0;
};
DALK_INTERFACE_(ITestOther, IUnknown, "{6B1D3C10-0000-4000-8000-00000000B002}") {
    virtual int32_t Other() = 0;
};

namespace frame_test {

inline constexpr CLSID kThingClsid = dalk::ParseGuid("{6B1D3C10-0000-4000-8000-00000000A001}");


// Counts constructions and destructions of the test classes.
struct Census {
    static inline std::atomic<int> constructed{0};
    static inline std::atomic<int> destroyed{0};
    static void Reset() { constructed = 0; destroyed = 0; }
};

template <bool WithErrorSource, class Base = dalk::Unknown>
class ThingT : public Base, public ITestThing, public ITestOther {
public:
    explicit ThingT(IUnknown* outer) : Base(outer) { ++Census::constructed; }
    ~ThingT() override { ++Census::destroyed; }
    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv && riid == uuidof<ITestThing>()) return this->AnswerInterface(static_cast<ITestThing*>(this), ppv);
        if (ppv && riid == uuidof<ITestOther>()) return this->AnswerInterface(static_cast<ITestOther*>(this), ppv);
        return Base::NonDelegatingQueryInterface(riid, ppv);
    }
    const wchar_t* GetClassName() override { return L"Thing"; }
    HRESULT GetClassID(CLSID* clsid) override { return this->WriteClassID(clsid, kThingClsid); }
    const wchar_t* GetErrorSourceProgID() override { return WithErrorSource ? L"\"dalkOstrelin.Thing\"" : nullptr; }
    int32_t Value() override { return 7; }
    int32_t Other() override { return 8; }
};

using Thing = ThingT<true>;
using SilentThing = ThingT<false>;
using AutoThing = ThingT<false, dalk::UnknownSingletonAuto>;

// Throws from its constructor as the static switch says, after the base is built.
class ThrowingThing : public dalk::Unknown, public ITestThing {
public:
    enum class Mode { None, BadAlloc, HResult, Runtime };
    static inline Mode mode = Mode::None;
    explicit ThrowingThing(IUnknown* outer) : dalk::Unknown(outer) {
        switch (mode) {
            case Mode::BadAlloc: throw std::bad_alloc();
            case Mode::HResult: throw static_cast<HRESULT>(E_FAIL);
            case Mode::Runtime: throw std::runtime_error("inner object missing");
            case Mode::None: break;
        }
    }
    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
        if (ppv && riid == uuidof<ITestThing>()) return AnswerInterface(static_cast<ITestThing*>(this), ppv);
        return dalk::Unknown::NonDelegatingQueryInterface(riid, ppv);
    }
    int32_t Value() override { return 1; }
};

// An outer object that aggregates a Thing and exposes its ITestThing.
class Outer final : public IUnknown {
public:
    Outer() {
        dalk::ClassFactory<Thing> factory;
        void* inner = nullptr;
        if (SUCCEEDED(factory.CreateInstance(this, uuidof<IUnknown>(), &inner))) m_inner = static_cast<IUnknown*>(inner);
    }
    ~Outer() {
        if (m_inner) m_inner->Release();
    }
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        if (riid == uuidof<IUnknown>()) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        return m_inner ? m_inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++m_refCount; }
    ULONG Release() override { return --m_refCount; }  // lives on the test's stack
    ULONG RefCount() const { return m_refCount; }
    IUnknown* Inner() const { return m_inner; }

private:
    std::atomic<ULONG> m_refCount{1};
    IUnknown* m_inner = nullptr;
};

}  // namespace frame_test
