// The geometry definition of shape fields and the analysis support object.
#include "platform/host/table/feature_load.h"

#include "platform/com/class_registry.h"
#include "platform/host/object.h"
#include "platform/host/table/table_impl.h"

#include <ogrsf_frmts.h>

#include <functional>

namespace dalk::host::table {
namespace {

using detail::Guard;
using detail::Object;

// A snapshot of type, z and m taken at construction: it keeps no layer, so its getters need no
// lock.
class GeometryDef final : public Object<IGeometryDef> {
public:
    GeometryDef(LONG type, bool hasZ, bool hasM) : m_type(type), m_hasZ(hasZ), m_hasM(hasM) {}
    HRESULT get_GeometryType(LONG* type) override {
        if (!type) return E_POINTER;
        *type = m_type;
        return S_OK;
    }
    HRESULT get_HasZ(VARIANT_BOOL* hasZ) override { return Flag(m_hasZ, hasZ); }
    HRESULT get_HasM(VARIANT_BOOL* hasM) override { return Flag(m_hasM, hasM); }

private:
    static HRESULT Flag(bool value, VARIANT_BOOL* out) {
        if (!out) return E_POINTER;
        *out = value ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    LONG m_type;
    bool m_hasZ, m_hasM;
};

// One input spatial reference per thread, shared by every support object of that thread.
thread_local ComPtr<ISpatialReference> t_inputSpatialReference;

// The object has no state of its own, so a reference set through one instance outlives it and is
// found by the next instance made on the same thread. Other threads do not see it.
class AnalysisSupport final : public Object<IAnalysisSupport> {
public:
    HRESULT get_InputSpatialReference(ISpatialReference** sr) override {
        return detail::ReturnInterface(t_inputSpatialReference.Get(), sr);
    }
    HRESULT putref_InputSpatialReference(ISpatialReference* sr) override {
        // Null is accepted and clears the thread's reference.
        t_inputSpatialReference = ComPtr<ISpatialReference>(sr);
        return S_OK;
    }
};

class SupportFactory final : public Object<IClassFactory> {
public:
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        // Cleared before the aggregation test, so that a refused call leaves null behind.
        if (ppv) *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return Guard([&] { return detail::CreateAs<AnalysisSupport>(riid, ppv); });
    }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// The lambda runs for its side effect when the constant is initialised; the value itself carries
// nothing.
[[maybe_unused]] const bool s_registered = [] {
    auto* factory = new SupportFactory;
    DWORD cookie = 0;
    dalk::com::RegisterClassObject(CLSID_AnalysisSupport, factory, &cookie);
    // Drops the reference that new gave. The cookie is not kept, so nothing here can revoke the
    // registration.
    factory->Release();
    return true;
}();

}  // namespace

HRESULT GetShapeFieldGeometryDef(IFeatureClass* featureClass, IGeometryDef** definition) {
    if (!definition) return E_POINTER;
    *definition = nullptr;
    if (!featureClass) return E_INVALIDARG;
    ComPtr<IGeometryDef> own;
    // Detach passes the reference obtained by QueryTo on to the caller without counting it twice.
    if (SUCCEEDED(QueryTo(featureClass, &own)) && own) {
        *definition = own.Detach();
        return S_OK;
    }
    return Guard([&]() -> HRESULT {
        LayerPtr layer = LayerOf(featureClass);
        if (!layer || !layer->IsFeatureClass()) return E_INVALIDARG;
        // The lock is declared after layer, so it is released before layer lets go of the object
        // that holds the mutex.
        std::lock_guard<std::recursive_mutex> lock(layer->mutex);
        // The OGR type carries z and m within itself: wkbPoint25D gives z only, wkbPointZM gives
        // both.
        const OGRwkbGeometryType type = layer->layer->GetGeomType();
        *definition = new GeometryDef(GeometryTypeOfOgr(type), OGR_GT_HasZ(type) != 0, OGR_GT_HasM(type) != 0);
        return S_OK;
    });
}

}  // namespace dalk::host::table
