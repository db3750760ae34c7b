/*
 * Implements the symbol object, a holder of a kind, a name, a permanence value and references to a
 * band, a source symbol and a dataset. It can be made in two ways that both end in CreateAs:
 * through a class factory registered during static initialisation, or directly through
 * CreateSymbolObject. The setters store what they get without checking it, so a getter can succeed
 * and still return null. NameOfSymbol reads a name back as a plain string.
 */
#include "platform/pramlet/symbol_object.h"

#include "platform/com/class_registry.h"
#include "platform/host/object.h"

#include <mutex>
#include <string>

namespace {

using dalk::host::detail::Object;

class Symbol final : public Object<IVUSymbol> {
public:
    HRESULT put_Kind(LONG kind) override { m_kind = kind; return S_OK; }
    HRESULT get_Kind(LONG* kind) override {
        if (!kind) return E_POINTER;
        *kind = m_kind;
        return S_OK;
    }
    HRESULT put_Name(BSTR name) override {
        m_name = dalk::host::detail::FromBstr(name);
        return S_OK;
    }
    HRESULT get_Name(BSTR* name) override { return dalk::host::detail::ReturnBstr(m_name, name); }
    HRESULT putref_Band(IUnknown* band) override { m_band = ComPtr<IUnknown>(band); return S_OK; }
    HRESULT putref_SourceSymbol(IUnknown* source) override { m_source = ComPtr<IUnknown>(source); return S_OK; }
    HRESULT put_Permanence(SHORT permanence) override { m_permanence = permanence; return S_OK; }
    // Derived from the permanence value, not stored: 0 gives -1, the COM true value, and anything
    // else gives 0. A new symbol starts at 0 and is therefore temporary until put_Permanence
    // changes it.
    HRESULT get_IsTemporary(SHORT* temporary) override {
        if (!temporary) return E_POINTER;
        *temporary = m_permanence == 0 ? SHORT(-1) : SHORT(0);
        return S_OK;
    }
    // The copy is shallow. Kind, name and permanence become independent, but the band, source
    // symbol and dataset are the same objects in both symbols. A new field must be added to this
    // list by hand, or copies will silently carry its default.
    HRESULT Copy(IVUSymbol** copy) override {
        if (!copy) return E_POINTER;
        *copy = nullptr;
        return dalk::host::detail::Guard([&] {
            auto* other = new Symbol();
            other->m_kind = m_kind;
            other->m_name = m_name;
            other->m_band = m_band;
            other->m_source = m_source;
            other->m_permanence = m_permanence;
            other->m_dataset = m_dataset;
            *copy = other;  // the construction reference goes to the caller
            return S_OK;
        });
    }
    HRESULT get_Band(IUnknown** band) override { return Hand(m_band, band); }
    HRESULT get_SourceSymbol(IUnknown** source) override { return Hand(m_source, source); }
    HRESULT get_Permanence(SHORT* permanence) override {
        if (!permanence) return E_POINTER;
        *permanence = m_permanence;
        return S_OK;
    }
    HRESULT putref_Dataset(IUnknown* dataset) override { m_dataset = ComPtr<IUnknown>(dataset); return S_OK; }
    HRESULT get_Dataset(IUnknown** dataset) override { return Hand(m_dataset, dataset); }

private:
    // Shared by the three interface getters. An unset reference gives S_OK with a null pointer, so
    // callers must test the pointer as well as the result. A non-null pointer carries a reference
    // that the caller has to release.
    static HRESULT Hand(const ComPtr<IUnknown>& held, IUnknown** out) {
        if (!out) return E_POINTER;
        *out = held.Get();
        if (*out) (*out)->AddRef();
        return S_OK;
    }
    LONG m_kind = 0;
    std::wstring m_name;
    ComPtr<IUnknown> m_band;
    ComPtr<IUnknown> m_source;
    SHORT m_permanence = 0;
    ComPtr<IUnknown> m_dataset;
};

class SymbolFactory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv) *ppv = nullptr;
        // Symbol has no support for an outer object, so aggregation is refused, with the output
        // already null.
        if (outer) return CLASS_E_NOAGGREGATION;
        return dalk::host::detail::Guard([&] { return dalk::host::detail::CreateAs<Symbol>(riid, ppv); });
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// The class exists as soon as the utility library is loaded.
[[maybe_unused]] const bool s_registered = [] {
    auto* factory = new SymbolFactory();
    // The cookie is discarded when this initialiser ends, so nothing here can revoke the
    // registration later.
    DWORD cookie = 0;
    dalk::com::RegisterClassObject(dalk::CLSID_VUSymbol, factory, &cookie);
    // Gives up the reference held since construction; from here the factory's lifetime rests with
    // the registry.
    factory->Release();
    return true;
}();

}  // namespace

namespace dalk {
ComPtr<IVUSymbol> CreateSymbolObject() {
    ComPtr<IVUSymbol> symbol;
    // The result code is dropped, so a null return is the sign of failure that callers have to
    // test for.
    host::detail::CreateAs<Symbol>(uuidof<IVUSymbol>(), symbol.AsVoid());
    return symbol;
}
}  // namespace dalk

namespace dalk {

// A null symbol, a failing getter and an unset name all give an empty string, so the result cannot
// tell them apart.
std::wstring NameOfSymbol(IVUSymbol* symbol) {
    BSTR name = nullptr;
    if (!symbol || FAILED(symbol->get_Name(&name))) return {};
    // A null BSTR is a valid empty string in COM, but building a wstring from a null pointer is
    // undefined, hence the test. The text is copied before the BSTR is freed.
    std::wstring text = name ? name : L"";
    SysFreeString(name);
    return text;
}

}  // namespace dalk
