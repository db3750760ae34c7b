/*
 * Implements a geometry collection as a COM object and registers the class factories for it and
 * for the host multipoint while static data is initialised. The bag keeps counted references to
 * the shapes appended to it and works out its dimension and envelope from them on each request, so
 * nothing is cached. A client's request reaches Factory, which refuses aggregation and calls the
 * creation function it was built with; that function makes the object and asks it for the wanted
 * interface. The bag takes no lock of its own.
 */
#include "platform/host/table/geometry_bag.h"

#include "platform/com/class_registry.h"
#include "platform/com/variant.h"
#include "platform/host/object.h"
#include "platform/host/table/table_impl.h"
#include "platform/pramlet/geoutil_frames.h"

#include <new>
#include <vector>

namespace dalk::host::table {
namespace {

using detail::Guard;
using detail::Object;

// An optional argument counts as left out in three forms: a null pointer, an empty VARIANT, or one
// that IsMissingArgument accepts.
bool Omitted(const VARIANT* v) { return !v || v->vt == VT_EMPTY || dalk::IsMissingArgument(*v); }

// Its parts are the shapes appended, in order, each held as given (no copy).
class GeometryBag final : public Object<IGeometry, IGeometryCollection> {
public:
    HRESULT get_GeometryType(LONG* type) override {
        if (!type) return E_POINTER;
        *type = kGeometryBagType;
        return S_OK;
    }
    HRESULT get_SpatialReference(ISpatialReference** sr) override {
        if (!sr) return E_POINTER;
        *sr = m_sr.Get();
        // No reference set is a success code with a null pointer, so a caller that tests only
        // SUCCEEDED must still look at the pointer.
        if (!*sr) return S_FALSE;
        (*sr)->AddRef();
        return S_OK;
    }
    HRESULT putref_SpatialReference(ISpatialReference* sr) override {
        m_sr = ComPtr<ISpatialReference>(sr);
        return S_OK;
    }
    HRESULT get_Dimension(LONG* dimension) override {
        if (!dimension) return E_POINTER;
        *dimension = 0;
        // The largest dimension wins: parts of 0, 2 and 1 give 2. A part that fails to answer is
        // passed over, and a bag without parts gives 0.
        for (const auto& part : m_parts) {
            LONG one = 0;
            if (SUCCEEDED(part->get_Dimension(&one))) *dimension = std::max(*dimension, one);
        }
        return S_OK;
    }
    HRESULT get_IsEmpty(VARIANT_BOOL* empty) override {
        if (!empty) return E_POINTER;
        *empty = m_parts.empty() ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT SetEmpty() override {
        m_parts.clear();
        return S_OK;
    }
    HRESULT QueryEnvelope(IEnvelope* envelope) override {
        if (!envelope) return E_POINTER;
        ComPtr<IEnvelope> all;
        // When no part has an extent this fails, and the caller's envelope is left as it was.
        HRESULT hr = get_Envelope(&all);
        if (FAILED(hr)) return hr;
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (FAILED(hr = all->QueryCoords(&x0, &y0, &x1, &y1))) return hr;
        return envelope->PutCoords(x0, y0, x1, y1);
    }
    HRESULT get_Envelope(IEnvelope** envelope) override {
        if (!envelope) return E_POINTER;
        *envelope = nullptr;
        return Guard([&]() -> HRESULT {
            ComPtr<IEnvelope> all;
            for (const auto& part : m_parts) {
                ComPtr<IEnvelope> one;
                VARIANT_BOOL empty = VARIANT_TRUE;
                // Parts that are empty or fail to say so are skipped, so they add nothing to the
                // extent.
                if (FAILED(part->get_IsEmpty(&empty)) || empty == VARIANT_TRUE) continue;
                HRESULT hr = part->get_Envelope(&one);
                if (FAILED(hr)) return hr;
                // The first extent is taken as it stands; from the second on, each union becomes
                // the running result.
                if (!all) {
                    all = one;
                    continue;
                }
                ComPtr<IEnvelope> merged;
                if (FAILED(hr = GEOUTIL_UnionExtents(all.Get(), one.Get(), &merged, 0))) return hr;
                all = merged;
            }
            if (!all) return E_FAIL;  // an empty bag has no envelope
            *envelope = all.Detach();
            return S_OK;
        });
    }
    HRESULT Project(ISpatialReference* sr) override {
        if (!sr) return E_POINTER;
        for (const auto& part : m_parts) {
            if (HRESULT hr = part->Project(sr); FAILED(hr)) return hr;
        }
        // Set only after each part has projected; a failure above leaves the bag's old reference
        // in place.
        m_sr = ComPtr<ISpatialReference>(sr);
        return S_OK;
    }

    HRESULT get_GeometryCount(LONG* count) override {
        if (!count) return E_POINTER;
        *count = static_cast<LONG>(m_parts.size());
        return S_OK;
    }
    HRESULT get_Geometry(LONG index, IGeometry** part) override {
        if (!part) return E_POINTER;
        *part = nullptr;
        // Positions are zero-based: with three parts 0 to 2 pass, while -1 and 3 are refused.
        if (index < 0 || static_cast<size_t>(index) >= m_parts.size()) return E_INVALIDARG;
        *part = m_parts[static_cast<size_t>(index)].Get();
        (*part)->AddRef();
        return S_OK;
    }
    HRESULT AddGeometry(IGeometry* part, VARIANT* before, VARIANT* after) override {
        if (!part) return E_POINTER;
        // Parts can only be appended. A requested position is refused rather than ignored, because
        // the order shows through get_Geometry.
        if (!Omitted(before) || !Omitted(after)) return E_NOTIMPL;
        return Guard([&] {
            m_parts.emplace_back(part);
            return S_OK;
        });
    }

private:
    ComPtr<ISpatialReference> m_sr;
    std::vector<ComPtr<IGeometry>> m_parts;
};

HRESULT CreateBag(REFIID riid, void** ppv) {
    auto* bag = new (std::nothrow) GeometryBag;
    if (!bag) return E_OUTOFMEMORY;
    HRESULT hr = bag->QueryInterface(riid, ppv);
    // Gives up the reference that creation left. The caller's own, added by QueryInterface, keeps
    // the bag; if the interface was refused, the bag is destroyed here.
    bag->Release();
    return hr;
}

HRESULT CreateMultipoint(REFIID riid, void** ppv) { return CreateShapeObject(dalkGeometryMultipoint, riid, ppv); }

class Factory final : public Object<IClassFactory> {
public:
    explicit Factory(HRESULT (*create)(REFIID, void**)) : m_create(create) {}
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return Guard([&] { return m_create(riid, ppv); });
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    HRESULT (*m_create)(REFIID, void**);
};

// The value itself carries nothing; its initialiser exists to run the registrations below once at
// load.
const bool s_registered = [] {
    const std::pair<CLSID, HRESULT (*)(REFIID, void**)> classes[] = {
        {CLSID_GeometryBag, &CreateBag},
        {CLSID_HostMultipoint, &CreateMultipoint},
    };
    for (const auto& [clsid, create] : classes) {
        auto* factory = new Factory(create);
        DWORD cookie = 0;
        dalk::com::RegisterClassObject(clsid, factory, &cookie);
        factory->Release();
    }
    return true;
}();

}  // namespace
}  // namespace dalk::host::table
