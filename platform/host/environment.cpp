// The analysis environment and its settings, and the process-wide settings component.
#include "platform/host/host.h"
#include "platform/host/object.h"

#include "platform/com/variant.h"

#include <mutex>
#include <vector>

namespace dalk::host {
using detail::Guard;
using detail::Object;

namespace {

// Keeps two separate kinds of state: the settings, all in the one struct m so that they are reset
// and copied as a whole, and the dataset registry, which has its own lock and which neither Reset
// nor CopySettings touches.
class Environment final : public Object<IRasterAnalysisEnvironment, IRasterAnalysisSettings, IRasterOutputSettings,
                                        IRasterAnalysisSnap, IRasterDatasetRegistry, IClone> {
public:
    HRESULT putref_OutWorkspace(IWorkspace* ws) override { m.outWorkspace = ComPtr<IWorkspace>(ws); return S_OK; }
    HRESULT get_OutWorkspace(IWorkspace** ws) override { return detail::ReturnInterface(m.outWorkspace.Get(), ws); }
    HRESULT putref_OutSpatialReference(ISpatialReference* sr) override { m.outSr = ComPtr<ISpatialReference>(sr); return S_OK; }
    HRESULT get_OutSpatialReference(ISpatialReference** sr) override { return detail::ReturnInterface(m.outSr.Get(), sr); }
    // The value is worked out in locals and stored only at the end, so a rejected value leaves the
    // former setting whole. A null, VT_EMPTY or VT_ERROR value is accepted:
    // SetCellSize(RSK_MIN_OF_INPUTS, nullptr, nullptr) stores kind 1, size 0.0 and no carrier.
    HRESULT SetCellSize(LONG kind, VARIANT* value, void*) override {
        return Guard([&]() -> HRESULT {
            double size = 0.0;
            ComPtr<IUnknown> carrier;
            if (value && value->vt == VT_UNKNOWN) {
                ComPtr<IRasterProps> props;
                ComPtr<IPnt> cell;
                if (!value->punkVal || FAILED(value->punkVal->QueryInterface(uuidof<IRasterProps>(), props.AsVoid())) ||
                    FAILED(props->get_MeanCellSize(&cell)))
                    return E_INVALIDARG;
                // The x size stands for the whole cell: a raster with a mean cell of 30 by 20
                // gives 30.
                cell->get_X(&size);
                carrier = ComPtr<IUnknown>(value->punkVal);
            } else if (value && value->vt != VT_EMPTY && value->vt != VT_ERROR) {
                VariantHolder d;
                // Written as a negated comparison so that NaN is turned down along with zero and
                // negative sizes. A VT_I4 of 30 becomes 30.0; a VT_I4 of 0 gives E_INVALIDARG.
                if (FAILED(VariantChangeType(&d, value, 0, VT_R8)) || !(d.dblVal > 0)) return E_INVALIDARG;
                size = d.dblVal;
            }
            m.cellKind = kind;
            m.cellSize = size;
            m.cellCarrier = carrier;
            return S_OK;
        });
    }
    // Each output is optional and skipped when null. The carrier comes with its own reference,
    // which the caller releases.
    HRESULT GetCellSize(LONG* kind, double* size, IUnknown** carrier) override {
        if (kind) *kind = m.cellKind;
        if (size) *size = m.cellSize;
        if (carrier) {
            *carrier = m.cellCarrier.Get();
            if (*carrier) (*carrier)->AddRef();
        }
        return S_OK;
    }
    // Like SetCellSize, this changes the settings only once the value has been accepted. A null,
    // VT_EMPTY or VT_ERROR value stores the kind and clears the extent, after which GetExtent
    // answers S_FALSE.
    HRESULT SetExtent(LONG kind, VARIANT* value, VARIANT* snap) override {
        return Guard([&]() -> HRESULT {
            ComPtr<IEnvelope> extent;
            // Reading punkVal for VT_DISPATCH too works because both pointers share the VARIANT's
            // union and IDispatch derives from IUnknown.
            if (value && (value->vt == VT_UNKNOWN || value->vt == VT_DISPATCH) && value->punkVal) {
                ComPtr<IEnvelope> given;
                ComPtr<IGeoDataset> geo;
                // An envelope is tried before a geodataset. Its coordinates and spatial reference
                // go into a new envelope, so the caller can go on changing its own without moving
                // the analysis extent.
                if (SUCCEEDED(value->punkVal->QueryInterface(uuidof<IEnvelope>(), given.AsVoid()))) {
                    double a, b, c, d;
                    given->QueryCoords(&a, &b, &c, &d);
                    ComPtr<ISpatialReference> sr;
                    given->get_SpatialReference(&sr);
                    extent = CreateEnvelope(a, b, c, d, sr.Get());
                } else if (SUCCEEDED(value->punkVal->QueryInterface(uuidof<IGeoDataset>(), geo.AsVoid()))) {
                    if (FAILED(geo->get_Extent(&extent))) return E_INVALIDARG;
                } else {
                    return E_INVALIDARG;
                }
            } else if (value && value->vt != VT_EMPTY && value->vt != VT_ERROR) {
                // Also reached by a VT_UNKNOWN or VT_DISPATCH that holds null, which therefore
                // counts as an error and not as an unset extent.
                return E_INVALIDARG;
            }
            m.extentKind = kind;
            m.extent = extent;
            // The snap is replaced on every successful call: passing null here drops a snap raster
            // set earlier through putref_SnapRaster. Callers that want to keep it must pass it
            // again or set it after the extent.
            m.snap = snap ? *snap : VariantHolder();
            return S_OK;
        });
    }
    // With a null extent pointer only the kind is reported. Otherwise the caller gets a new
    // envelope built from the stored one, so editing the result does not alter the setting.
    HRESULT GetExtent(LONG* kind, IEnvelope** extent) override {
        if (kind) *kind = m.extentKind;
        if (!extent) return S_OK;
        *extent = nullptr;
        if (!m.extent) return S_FALSE;
        double a, b, c, d;
        m.extent->QueryCoords(&a, &b, &c, &d);
        ComPtr<ISpatialReference> sr;
        m.extent->get_SpatialReference(&sr);
        *extent = CreateEnvelope(a, b, c, d, sr.Get()).Detach();
        return S_OK;
    }
    HRESULT putref_Mask(IGeoDataset* mask) override { m.mask = ComPtr<IGeoDataset>(mask); return S_OK; }
    HRESULT get_SnapRaster(IUnknown** raster) override {
        if (!raster) return E_POINTER;
        *raster = nullptr;
        // SetExtent stores its snap VARIANT unchecked, so it may be a missing argument (VT_ERROR)
        // or another type without an object; those count as no snap raster.
        if (m.snap.vt != VT_UNKNOWN && m.snap.vt != VT_DISPATCH) return S_FALSE;
        if (!m.snap.punkVal) return S_FALSE;
        *raster = m.snap.punkVal;
        (*raster)->AddRef();
        return S_OK;
    }
    HRESULT putref_SnapRaster(IUnknown* raster) override {
        return Guard([&] {
            m.snap = VariantHolder();
            if (raster) {
                // The VARIANT is filled by hand and so needs a reference of its own, the one that
                // clearing a VT_UNKNOWN VARIANT gives back.
                m.snap.vt = VT_UNKNOWN;
                m.snap.punkVal = raster;
                raster->AddRef();
            }
            return S_OK;
        });
    }

    HRESULT RegisterInputDataset(IUnknown* dataset) override {
        if (!dataset) return E_POINTER;
        return Guard([&] {
            ComPtr<IUnknown> identity;
            // COM gives the same IUnknown pointer for an object whichever interface it is asked
            // through, so this pointer can be compared later.
            dataset->QueryInterface(uuidof<IUnknown>(), identity.AsVoid());
            std::lock_guard<std::mutex> hold(m_registryLock);
            // Only the bare pointer is kept and the reference taken above ends with this call. A
            // dataset registered twice has two entries; ForgetInput removes both.
            m_inputs.push_back(identity.Get());
            return S_OK;
        });
    }
    HRESULT RegisterTempDataset(IUnknown* dataset, IUnknown* input) override {
        if (!dataset) return E_POINTER;
        return Guard([&] {
            // Inputs are kept by their identity: any interface of one finds its temporary.
            ComPtr<IUnknown> identity;
            if (input) input->QueryInterface(uuidof<IUnknown>(), identity.AsVoid());
            std::lock_guard<std::mutex> hold(m_registryLock);
            // The temporary is held by reference, its input only as a pointer. Without an input
            // the entry just keeps the temporary alive, and GetTempDataset never returns it.
            m_temps.push_back({ComPtr<IUnknown>(dataset), identity.Get()});
            return S_OK;
        });
    }
    HRESULT GetTempDataset(IUnknown* input, IUnknown** dataset) override {
        if (!dataset) return E_POINTER;
        *dataset = nullptr;
        if (!input) return S_FALSE;
        std::lock_guard<std::mutex> hold(m_registryLock);
        ComPtr<IUnknown> identity;
        input->QueryInterface(uuidof<IUnknown>(), identity.AsVoid());
        for (const auto& entry : m_temps) {
            // Entries without an input are skipped. If several temporaries were registered for one
            // input, the earliest still in the list is returned.
            if (!entry.input || entry.input != identity.Get()) continue;
            *dataset = entry.dataset.Get();
            (*dataset)->AddRef();
            return S_OK;
        }
        return S_FALSE;
    }
    HRESULT ForgetInput(IUnknown* input) override {
        // No call into the input: it may be on its way out.
        if (!input) return E_POINTER;
        std::lock_guard<std::mutex> hold(m_registryLock);
        // Compares the pointer as given, so it has to be the identity itself; another interface
        // pointer of the same object may differ and would match nothing.
        std::erase(m_inputs, input);
        // The pointer is cleared because a later object may be allocated at the same address and
        // would otherwise be handed this input's temporary.
        for (auto& entry : m_temps)
            if (entry.input == input) entry.input = nullptr;
        return S_OK;
    }
    // Drops every entry for this temporary, whichever input it was made for. A dataset that was
    // not registered also gives S_OK.
    HRESULT RemoveTempDataset(IUnknown* dataset) override {
        if (!dataset) return E_POINTER;
        ComPtr<IUnknown> identity;
        dataset->QueryInterface(uuidof<IUnknown>(), identity.AsVoid());
        std::lock_guard<std::mutex> hold(m_registryLock);
        // Entries keep the interface pointer they were registered with, so both sides are brought
        // to their identity before comparing.
        std::erase_if(m_temps, [&](const TempEntry& entry) {
            ComPtr<IUnknown> own;
            entry.dataset->QueryInterface(uuidof<IUnknown>(), own.AsVoid());
            return own.Get() == identity.Get();
        });
        return S_OK;
    }
    HRESULT get_Mask(IGeoDataset** mask) override { return detail::ReturnInterface(m.mask.Get(), mask); }
    HRESULT get_VerifyType(LONG* t) override { if (!t) return E_POINTER; *t = m.verifyType; return S_OK; }
    HRESULT put_VerifyType(LONG t) override { m.verifyType = t; return S_OK; }
    // Assigning a fresh struct brings back the defaults written in Settings, for example
    // cellProjection 1, and releases the objects held there. The dataset registry stays.
    HRESULT Reset() override { m = Settings{}; return S_OK; }

    HRESULT CopySettings(IUnknown* environment) override {
        if (!environment) return E_POINTER;
        ComPtr<IRasterAnalysisEnvironment> env;
        if (FAILED(environment->QueryInterface(uuidof<IRasterAnalysisEnvironment>(), env.AsVoid()))) return E_INVALIDARG;
        // The copy reads the other object's m directly, which works only for this class; another
        // implementation of the interface is refused with E_INVALIDARG. The held objects are
        // shared, not duplicated: after the copy both environments point to the same mask and
        // workspace.
        auto* other = dynamic_cast<Environment*>(env.Get());
        if (!other) return E_INVALIDARG;
        if (other != this) m = other->m;
        return S_OK;
    }
    // A clone is a new environment with every setting of this one (the copy above); its
    // dataset registry starts empty.
    HRESULT Clone(IClone** copy) override {
        if (!copy) return E_POINTER;
        *copy = nullptr;
        return Guard([&]() -> HRESULT {
            ComPtr<IClone> made;
            HRESULT hr = detail::CreateAs<Environment>(uuidof<IClone>(), made.AsVoid());
            if (FAILED(hr)) return hr;
            // The cast is sound because the object was created as an Environment just above.
            auto* other = static_cast<Environment*>(made.Get());
            if (FAILED(hr = other->CopySettings(static_cast<IRasterAnalysisEnvironment*>(this)))) return hr;
            *copy = made.Detach();
            return S_OK;
        });
    }
    // Any interface pointer will do for CopySettings, so its checks serve here too: null gives
    // E_POINTER and a foreign object E_INVALIDARG.
    HRESULT Assign(IClone* source) override { return CopySettings(source); }
    HRESULT IsEqual(IClone*, VARIANT_BOOL* equal) override {
        if (equal) *equal = VARIANT_FALSE;
        return E_NOTIMPL;
    }
    HRESULT putref_AnalysisObject(IUnknown* object) override { m.analysisObject = ComPtr<IUnknown>(object); return S_OK; }
    HRESULT get_AnalysisObject(IUnknown** object) override { return detail::ReturnInterface(m.analysisObject.Get(), object); }
    HRESULT put_ParallelFactor(LONG tasks) override { m.parallelFactor = tasks; return S_OK; }
    HRESULT get_ParallelFactor(LONG* tasks) override { if (!tasks) return E_POINTER; *tasks = m.parallelFactor; return S_OK; }
    HRESULT put_CellSizeProjectionMethod(LONG v) override { m.cellProjection = v; return S_OK; }
    HRESULT get_CellSizeProjectionMethod(LONG* v) override { if (!v) return E_POINTER; *v = m.cellProjection; return S_OK; }
    HRESULT put_StatisticsOption(LONG v) override { m.statisticsOption = v; return S_OK; }
    HRESULT get_StatisticsOption(LONG* v) override { if (!v) return E_POINTER; *v = m.statisticsOption; return S_OK; }

    HRESULT put_OutputFlag(LONG v) override { m.outputFlag = v; return S_OK; }
    HRESULT get_OutputFlag(LONG* v) override { if (!v) return E_POINTER; *v = m.outputFlag; return S_OK; }
    HRESULT put_OutputBlockWidth(LONG v) override { m.outputBlockWidth = v; return S_OK; }
    HRESULT get_OutputBlockWidth(LONG* v) override { if (!v) return E_POINTER; *v = m.outputBlockWidth; return S_OK; }
    HRESULT put_OutputBlockHeight(LONG v) override { m.outputBlockHeight = v; return S_OK; }
    HRESULT get_OutputBlockHeight(LONG* v) override { if (!v) return E_POINTER; *v = m.outputBlockHeight; return S_OK; }

protected:
    void* FindInterface(REFIID riid) override {
        // IRasterAnalysisEnvironment adds no methods to its base, so the base IID is answered with
        // that same interface. Other IIDs go to the general lookup.
        if (riid == uuidof<IRasterAnalysisEnvironmentBase>())
            return As<IRasterAnalysisEnvironmentBase, IRasterAnalysisEnvironment>();
        return Object::FindInterface(riid);
    }

private:
    // A setting added here is reset and copied without further code; one kept outside this struct
    // would be missed by Reset, CopySettings and Clone.
    struct Settings {
        ComPtr<IWorkspace> outWorkspace;
        ComPtr<ISpatialReference> outSr;
        LONG cellKind = RSK_DEFAULT;
        double cellSize = 0.0;
        // Set only when the size was taken from an object; null for a plain number.
        ComPtr<IUnknown> cellCarrier;
        LONG extentKind = RSK_DEFAULT;
        ComPtr<IEnvelope> extent;
        VariantHolder snap;
        ComPtr<IGeoDataset> mask;
        LONG verifyType = 0;
        ComPtr<IUnknown> analysisObject;
        LONG parallelFactor = 0;
        LONG cellProjection = 1;
        LONG statisticsOption = 0;
        LONG outputFlag = 0;
        LONG outputBlockWidth = 0;
        LONG outputBlockHeight = 0;
    };
    Settings m;
    // The registry belongs to this environment: copying settings does not copy it.
    struct TempEntry {
        ComPtr<IUnknown> dataset;
        IUnknown* input = nullptr;  // identity only, not held
    };
    // Guards the two lists below, not the settings in m.
    std::mutex m_registryLock;
    std::vector<IUnknown*> m_inputs;
    std::vector<TempEntry> m_temps;
};

// One text and one number for the whole process: every SettingsComponent object works on these, so
// a value put through one is seen through all others.
std::mutex s_settingsMutex;
std::wstring s_settingsText;
LONG s_settingsNumber = 0;

class SettingsComponent final : public Object<ISettingsComponent> {
public:
    HRESULT get_Text(BSTR* text) override {
        // Held while the text is copied out, so that put_Text cannot replace the string halfway
        // through.
        std::lock_guard<std::mutex> l(s_settingsMutex);
        return detail::ReturnBstr(s_settingsText, text);
    }
    HRESULT put_Text(BSTR text) override {
        return Guard([&] { std::lock_guard<std::mutex> l(s_settingsMutex); s_settingsText = detail::FromBstr(text); return S_OK; });
    }
    HRESULT get_Number(LONG* n) override {
        if (!n) return E_POINTER;
        std::lock_guard<std::mutex> l(s_settingsMutex);
        *n = s_settingsNumber;
        return S_OK;
    }
    HRESULT put_Number(LONG n) override { std::lock_guard<std::mutex> l(s_settingsMutex); s_settingsNumber = n; return S_OK; }
};

}  // namespace

HRESULT CreateEnvironmentObject(REFIID riid, void** ppv) { return detail::CreateAs<Environment>(riid, ppv); }
HRESULT CreateSettingsComponentObject(REFIID riid, void** ppv) { return detail::CreateAs<SettingsComponent>(riid, ppv); }

// The result code is not passed on; a caller that needs it, or wants another interface, uses
// CreateEnvironmentObject.
ComPtr<IRasterAnalysisEnvironment> CreateEnvironment() {
    ComPtr<IRasterAnalysisEnvironment> e;
    CreateEnvironmentObject(uuidof<IRasterAnalysisEnvironment>(), e.AsVoid());
    return e;
}

}  // namespace dalk::host
