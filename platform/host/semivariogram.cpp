/*
 * Stores the values a caller hands over and gives them back unchanged; nothing is computed from
 * them. The model type and its parameters are set together under one flag and the lag distance
 * under another, so either can be present without the other. The class factory, registered during
 * static initialisation, and CreateSemivariogram both build the object through the same Create
 * function.
 */
#include "platform/host/semivariogram.h"

#include "platform/com/class_registry.h"
#include "platform/host/object.h"

#include <new>

namespace dalk::host {
namespace {

using detail::Guard;
using detail::Object;

class Semivariogram final : public Object<ISemivariogram> {
public:
    HRESULT DefineVariogram(LONG type, double first, double second, double third) override {
        m_type = type;
        m_values[0] = first;
        m_values[1] = second;
        m_values[2] = third;
        m_defined = true;
        return S_OK;
    }
    HRESULT Reserved4() override { return E_NOTIMPL; }
    // Before DefineVariogram this still writes 0. S_FALSE passes SUCCEEDED, so a caller that cares
    // must compare with S_OK.
    HRESULT get_VariogramType(LONG* type) override {
        if (!type) return E_POINTER;
        *type = m_type;
        return m_defined ? S_OK : S_FALSE;
    }
    HRESULT get_First(double* value) override { return Read(0, value); }
    // Third comes before Second as in the interface's slots; the index decides which value is
    // read.
    HRESULT get_Third(double* value) override { return Read(2, value); }
    HRESULT get_Second(double* value) override { return Read(1, value); }
    HRESULT put_Distance(double distance) override {
        m_distance = distance;
        m_hasDistance = true;
        return S_OK;
    }
    HRESULT get_Distance(double* distance) override {
        if (!distance) return E_POINTER;
        *distance = m_distance;
        return m_hasDistance ? S_OK : S_FALSE;
    }

private:
    HRESULT Read(int k, double* value) const {
        if (!value) return E_POINTER;
        *value = m_values[k];
        return m_defined ? S_OK : S_FALSE;
    }
    LONG m_type = 0;
    double m_values[3] = {0.0, 0.0, 0.0};
    double m_distance = 0.0;
    bool m_defined = false, m_hasDistance = false;
};

HRESULT Create(REFIID riid, void** ppv) {
    auto* object = new (std::nothrow) Semivariogram;
    if (!object) return E_OUTOFMEMORY;
    // QueryInterface takes the caller's reference and Release drops the creating one, so a failed
    // query destroys the object.
    HRESULT hr = object->QueryInterface(riid, ppv);
    object->Release();
    return hr;
}

class Factory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return Guard([&] { return Create(riid, ppv); });
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// The constant exists so that its initialiser runs the registration at load time.
const bool s_registered = [] {
    auto* factory = new Factory;
    DWORD cookie = 0;
    dalk::com::RegisterClassObject(CLSID_Semivariogram, factory, &cookie);
    factory->Release();
    return true;
}();

}  // namespace

ComPtr<ISemivariogram> CreateSemivariogram() {
    ComPtr<ISemivariogram> object;
    if (FAILED(Create(uuidof<ISemivariogram>(), object.AsVoid()))) return {};
    return object;
}

}  // namespace dalk::host
