/*
 * Implements a raster that works in one of two modes: plain, with its bands in the inherited band
 * list, or composite, with operands in a separate list of sub-rasters that may still wait for
 * evaluation. Adding a pending operand moves the bands into the sub-raster list and makes the
 * raster composite. Item, get_BandByName and get_BandIndex call Materialize, which evaluates what
 * is still pending, fills the band list and returns the raster to plain mode. GetItem and
 * get_Count read the current list without evaluating anything. m_isComposite selects the list, so
 * it has to change together with the contents.
 */
#include "filters/raster_sub.h"

#include "platform/host/clsids.h"
#include "platform/host/object.h"
#include "platform/misc/analysis_operands.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <new>

namespace dalk {

DALK_CLASS_FACTORY(kClsidRasterSub, ClassFactory<RasterSub>);

namespace {

constexpr DWORD kClassContext = 23;

}  // namespace

// A dataset operand is a windowless grid or band: it runs once the composite gives it a window.
bool IsDatasetOperand(IUnknown* sub) { return OperandView::Of(sub).IsWindowless(); }

// Add uses this test to decide whether a plain raster has to turn composite. Once it is composite,
// further bands join the sub-raster list whether they are pending or not.
bool IsPendingOperand(IUnknown* sub) { return OperandView::Of(sub).IsPending(); }

RasterSub::RasterSub(IUnknown* outer) : Unknown(outer) {}

// The sub-raster list holds raw pointers with one counted reference each, so they have to be
// released by hand here.
RasterSub::~RasterSub() { ClearSubRasters(); }

HRESULT RasterSub::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidRasterSub); }

HRESULT RasterSub::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (riid == uuidof<IRasterSub>()) return AnswerInterface(static_cast<IRasterSub*>(this), ppv);
    // The result of Update is not looked at: the interface is handed out even when no size could
    // be derived, and the caller may then read a zero width or height.
    if (riid == uuidof<IRasterProps>()) {
        // A raster sized later (composite) derives its size before it is asked for it.
        if (m_width == 0 || m_height == 0) Update();
        return AnswerInterface(static_cast<IRasterProps*>(this), ppv);
    }
    // The lookup returns a bare pointer without a reference, so the one owed to the caller is
    // added here.
    if (void* found = FindRasterInterface(riid)) {
        *ppv = found;
        static_cast<IUnknown*>(found)->AddRef();
        return S_OK;
    }
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

// Gives an empty object of this same class; nothing of the present raster is copied here. Assign
// does the copying.
HRESULT RasterSub::CreateRaster(IClone** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    return YbCreateInstance(kClsidRasterSub, nullptr, kClassContext, uuidof<IClone>(), reinterpret_cast<void**>(copy));
}

// ---- the sub-raster list ----------------------------------------------------------------------
void RasterSub::ClearSubRasters() {
    // Goes from the back so that the remaining indexes stay valid, and takes each pointer out of
    // the list before releasing it, so that code run by the release cannot find a dead entry.
    // Clearing both flags puts the raster in plain mode, even when the list was already empty.
    for (int32_t i = m_subRasters.Count() - 1; i >= 0; --i) {
        IUnknown* sub = m_subRasters.Data()[i];
        m_subRasters.Remove(i);
        if (sub) sub->Release();
    }
    m_isComposite = 0;
    m_hasSubRasters = 0;
}

// Takes a counted reference for the list and gives it back if the insertion fails or throws, so a
// failed call leaves the count unchanged. An index equal to the count is accepted; callers pass -1
// when they have no position.
HRESULT RasterSub::AddSub(IUnknown* sub, LONG index) {
    if (!sub) return E_POINTER;
    if (index > m_subRasters.Count()) return E_INVALIDARG;  // outside the list
    sub->AddRef();
    bool added = false;
    try {
        added = m_subRasters.InsertAt(sub, index);
    } catch (...) {
        added = false;
    }
    if (!added) {
        sub->Release();
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// Drops the list's reference but leaves both flags alone; Remove works them out again afterwards.
HRESULT RasterSub::RemoveSub(LONG index) {
    if (index < 0 || index >= m_subRasters.Count()) return E_FAIL;
    IUnknown* sub = m_subRasters.Data()[index];
    m_subRasters.Remove(index);
    if (sub) sub->Release();
    return S_OK;
}

bool RasterSub::AnyDatasetOperand() const {
    for (int32_t i = 0; i < m_subRasters.Count(); ++i)
        if (IsDatasetOperand(m_subRasters.Data()[i])) return true;
    return false;
}

// ---- IRasterSub -------------------------------------------------------------------------------
HRESULT RasterSub::SetRaster(IUnknown* raster) {
    return host::detail::Guard([&]() -> HRESULT {
        // The sub-raster list is emptied before the argument is examined, so it is gone even if
        // the call then fails. The band list is not touched here.
        ClearSubRasters();
        ComPtr<IRasterBandCollection> bands;
        // A band collection is taken band by band; anything else is tried as a single band. A null
        // raster, or an object that is neither, reaches Add as a null band and gives E_POINTER.
        if (raster && SUCCEEDED(QueryTo(raster, &bands)) && bands) return AppendBands(bands.Get());
        ComPtr<IRasterBand> band;
        if (raster) QueryTo(raster, &band);
        return AppendBand(band.Get());
    });
}

HRESULT RasterSub::AddSubRaster(IUnknown* sub) {
    if (!sub) return E_POINTER;
    // Replaces the list instead of extending it: after a successful call it holds exactly this one
    // entry. Both flags are set by hand because Add is bypassed, and m_hasSubRasters is set here
    // whatever kind of operand it is. No Update is run, so no frame is derived yet.
    ClearSubRasters();
    HRESULT hr = AddSub(sub, -1);
    if (FAILED(hr)) return hr;
    m_hasSubRasters = 1;
    m_isComposite = 1;
    return S_OK;
}

// Changes only the mode flag and moves nothing between the two lists. Only VARIANT_TRUE, which is
// -1, counts as true; a caller passing 1 gets plain mode.
HRESULT RasterSub::put_IsComposite(VARIANT_BOOL composite) {
    m_isComposite = composite == VARIANT_TRUE ? 1 : 0;
    return S_OK;
}
HRESULT RasterSub::get_IsComposite(VARIANT_BOOL* composite) {
    if (!composite) return E_POINTER;
    *composite = m_isComposite ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT RasterSub::GetItem(LONG index, IRasterBand** item) {
    if (!item) return E_POINTER;
    *item = nullptr;
    // Unlike Item, this does not evaluate a composite: the caller gets the sub-raster itself,
    // possibly still pending. Materialize, AppendBands and GetBandRaster depend on that.
    if (!m_isComposite) return RasterBandCollection::Item(index, item);
    if (index < 0 || index >= m_subRasters.Count()) return E_INVALIDARG;
    IUnknown* sub = m_subRasters.Data()[index];
    return sub ? sub->QueryInterface(uuidof<IRasterBand>(), reinterpret_cast<void**>(item)) : E_FAIL;
}

HRESULT RasterSub::get_HasSubRasters(VARIANT_BOOL* has) {
    if (!has) return E_POINTER;
    *has = m_hasSubRasters ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT RasterSub::CreateCompositeRaster(IRasterBandCollection** composite) {
    if (!composite) return E_POINTER;
    *composite = nullptr;
    // With m_hasSubRasters clear nothing has to be left out, so the raster answers with itself and
    // one more reference.
    if (!m_hasSubRasters) return QueryInterface(uuidof<IRasterBandCollection>(), reinterpret_cast<void**>(composite));
    ComPtr<IRasterBandCollection> made;
    HRESULT hr = YbCreateInstance(kClsidRasterSub, nullptr, kClassContext, uuidof<IRasterBandCollection>(), made.AsVoid());
    if (FAILED(hr)) return hr;
    if (!made) return E_OUTOFMEMORY;
    for (int32_t i = 0; i < m_subRasters.Count(); ++i) {
        IUnknown* sub = m_subRasters.Data()[i];
        // Dataset operands are left out because they cannot run without a window. A band, a
        // dataset operand and another band give a collection of two.
        if (IsDatasetOperand(sub)) continue;
        ComPtr<IRasterBand> band;
        if (FAILED(hr = sub->QueryInterface(uuidof<IRasterBand>(), band.AsVoid()))) return hr;
        if (FAILED(hr = made->AppendBand(band.Get()))) return hr;
    }
    LONG count = 0;
    made->get_Count(&count);
    // If only dataset operands were present, the result is S_OK with a null collection, which
    // callers have to test for.
    if (count < 1) return S_OK;
    *composite = made.Detach();
    return S_OK;
}

HRESULT RasterSub::GetSubRaster(LONG, IRaster** raster) {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    HRESULT hr = S_OK;
    // The index is ignored: whichever is asked for, the caller gets this same raster, evaluated
    // first if it was composite.
    if (m_isComposite) hr = Materialize(0, nullptr);
    if (FAILED(hr)) return hr;
    *raster = Self();
    Self()->AddRef();
    return hr;
}

HRESULT RasterSub::put_UserFlag(VARIANT_BOOL flag) {
    m_userFlag = flag == VARIANT_TRUE ? 1 : 0;
    return S_OK;
}
HRESULT RasterSub::get_UserFlag(VARIANT_BOOL* flag) {
    if (!flag) return E_POINTER;
    *flag = m_userFlag ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

namespace {
HRESULT TextOut(const std::wstring& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    // Empty text is returned as a null BSTR with S_OK.
    if (text.empty()) return S_OK;
    return host::detail::ReturnBstr(text, out);
}
}  // namespace

HRESULT RasterSub::put_UserText1(BSTR text) {
    return host::detail::Guard([&] { m_userText1 = host::detail::FromBstr(text); return S_OK; });
}
HRESULT RasterSub::get_UserText1(BSTR* text) { return TextOut(m_userText1, text); }
HRESULT RasterSub::put_UserText2(BSTR text) {
    return host::detail::Guard([&] { m_userText2 = host::detail::FromBstr(text); return S_OK; });
}
HRESULT RasterSub::get_UserText2(BSTR* text) { return TextOut(m_userText2, text); }

// ---- IRasterBandCollection ----------------------------------------------------------------------
HRESULT RasterSub::Add(IRasterBand* band, LONG index) {
    if (!band) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        if (!m_isComposite) {
            // A band that is not pending leaves a plain raster plain and takes the base class's
            // path.
            if (!IsPendingOperand(band)) return BasicRaster::Add(band, index);
            // A pending operand turns the raster composite: its bands become sub-rasters.
            while (!m_bandList.empty()) {
                ComPtr<IRasterBand> first = m_bandList.front();
                // AddSub takes its own reference before the erase drops the band list's. Taking
                // the front band each time keeps the order.
                if (HRESULT hr = AddSub(first.Get(), -1); FAILED(hr)) return hr;
                m_bandList.erase(m_bandList.begin());
            }
            m_isComposite = 1;
        }
        // The index counts in the list after the move. With bands A and B, a pending P added at 2
        // gives A, B, P, and at 0 gives P, A, B. Any negative index is passed on as -1.
        if (HRESULT hr = AddSub(band, index < 0 ? -1 : index); FAILED(hr)) return hr;
        // The flag is only ever raised here, since an earlier dataset operand may still be in the
        // list; Remove lowers it.
        if (IsDatasetOperand(band)) m_hasSubRasters = 1;
        return Update();
    });
}

HRESULT RasterSub::get_Count(LONG* count) {
    if (!count) return E_POINTER;
    if (!m_isComposite) return RasterBandCollection::get_Count(count);
    *count = m_subRasters.Count();
    return S_OK;
}

// Empties both lists and the two user texts; the user flag keeps its value.
HRESULT RasterSub::Clear() {
    m_userText1.clear();
    m_userText2.clear();
    if (m_isComposite) ClearSubRasters();
    return BasicRaster::Clear();
}

HRESULT RasterSub::Remove(LONG index) {
    if (!m_isComposite) return BasicRaster::Remove(index);
    return host::detail::Guard([&]() -> HRESULT {
        if (HRESULT hr = RemoveSub(index); FAILED(hr)) return hr;
        m_hasSubRasters = 0;
        if (m_subRasters.Count() > 0) {
            // The entry just removed may have been the only dataset operand, so the flag is worked
            // out from those that remain.
            m_hasSubRasters = AnyDatasetOperand() ? 1 : 0;
            return Update();
        }
        // The last one gone: what was derived from the sub-rasters goes too.
        if (!m_marks.spatialReference) PutSpatialReference(host::CreateUnknownSpatialReference().Get());
        // A set mark protects its value; only unmarked ones are reset.
        if (!m_marks.extent) PutExtent(nullptr);
        if (!m_marks.analysisExtent) PutAnalysisExtent(nullptr);
        if (!m_marks.size) {
            PutPixelWidth(0);
            PutPixelHeight(0);
        }
        // The list is already empty here; the call is needed for the flags, which it resets so
        // that the raster is plain again.
        ClearSubRasters();
        return S_OK;
    });
}

HRESULT RasterSub::AppendBand(IRasterBand* band) {
    LONG count = 0;
    // get_Count follows the current mode, so this is the end of whichever list is in use. It stays
    // right if Add turns the raster composite: two bands give index 2, and after their move the
    // sub-raster list also has two entries.
    get_Count(&count);
    return Add(band, count);
}

HRESULT RasterSub::AppendBands(IRasterBandCollection* bands) {
    if (!bands) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IRasterSub> sourceSub;
        VARIANT_BOOL sourceComposite = VARIANT_FALSE;
        if (SUCCEEDED(QueryTo(bands, &sourceSub)) && sourceSub) sourceSub->get_IsComposite(&sourceComposite);
        // The base class can copy bands directly only when both sides are plain; otherwise the
        // entries go through Add one at a time.
        if (!m_isComposite && sourceComposite != VARIANT_TRUE) return BasicRaster::AppendBands(bands);
        const bool saved = UpdateSwitch();
        // Updating is off during the loop, so the frame is derived once at the end and not for
        // each entry. The switch is restored before the error check, so a failure does not leave
        // it off.
        put_Update(false);
        LONG count = 0;
        HRESULT hr = bands->get_Count(&count);
        for (LONG i = 0; SUCCEEDED(hr) && i < count; ++i) {
            ComPtr<IRasterBand> item;
            // GetItem is used where the source offers it, because Item would evaluate a composite
            // source just to read it.
            hr = sourceSub ? sourceSub->GetItem(i, &item) : bands->Item(i, &item);
            if (SUCCEEDED(hr)) hr = AppendBand(item.Get());
        }
        put_Update(saved);
        if (FAILED(hr)) return hr;
        return Update();
    });
}

HRESULT RasterSub::get_BandIndex(IRasterBand* band, LONG* index) {
    if (!index) return E_POINTER;
    *index = -1;
    // A band's index exists only in the band list, so a composite is evaluated first. If that
    // fails, the caller is left with -1.
    if (HRESULT hr = Materialize(0, nullptr); FAILED(hr)) return hr;
    return RasterBandCollection::get_BandIndex(band, index);
}
HRESULT RasterSub::Item(LONG index, IRasterBand** band) {
    if (!band) return E_POINTER;
    *band = nullptr;
    // The first call on a composite evaluates all its pending operands, not just the one asked
    // for, and leaves the raster plain. Later calls find nothing to do in Materialize.
    if (HRESULT hr = Materialize(0, nullptr); FAILED(hr)) return hr;
    return RasterBandCollection::Item(index, band);
}
HRESULT RasterSub::get_BandByName(BSTR name, IRasterBand** band) {
    if (!band) return E_POINTER;
    *band = nullptr;
    if (HRESULT hr = Materialize(0, nullptr); FAILED(hr)) return hr;
    return RasterBandCollection::get_BandByName(name, band);
}

// ---- IClone -----------------------------------------------------------------------------------
HRESULT RasterSub::IsEqual(IClone* other, VARIANT_BOOL* equal) { return IsIdentical(other, equal); }

HRESULT RasterSub::Assign(IClone* source) {
    if (!source) return E_INVALIDARG;
    ComPtr<IRaster> asRaster;
    if (FAILED(QueryTo(source, &asRaster)) || !asRaster) return E_INVALIDARG;
    ComPtr<IRasterSub> sourceSub;
    if (FAILED(QueryTo(source, &sourceSub)) || !sourceSub) return BasicRaster::Assign(source);
    return host::detail::Guard([&]() -> HRESULT {
        // The cast gives null when the interface belongs to some other implementation. Then only
        // what the interfaces expose is copied, and the frame below is left out.
        auto* other = dynamic_cast<RasterSub*>(sourceSub.Get());
        // This test has to come before Clear, which would otherwise empty the source too.
        if (other == this) return S_OK;
        Clear();
        VARIANT_BOOL composite = VARIANT_FALSE, has = VARIANT_FALSE, flag = VARIANT_FALSE;
        sourceSub->get_IsComposite(&composite);
        sourceSub->get_HasSubRasters(&has);
        sourceSub->get_UserFlag(&flag);
        // The flags are set before the bands are appended, because AppendBands and Add choose the
        // list by m_isComposite. m_hasSubRasters has to be copied, as the entries do not always
        // reveal it: AddSubRaster sets it for any operand, Add only for dataset operands.
        m_isComposite = composite == VARIANT_TRUE ? 1 : 0;
        m_hasSubRasters = has == VARIANT_TRUE ? 1 : 0;
        m_userFlag = flag == VARIANT_TRUE ? 1 : 0;
        ComPtr<IRasterBandCollection> bands;
        if (SUCCEEDED(QueryTo(source, &bands)) && bands)
            if (HRESULT hr = AppendBands(bands.Get()); FAILED(hr)) return hr;
        if (!other) return S_OK;
        // The frame as the source holds it.
        m_width = other->m_width, m_height = other->m_height, m_pixelType = other->m_pixelType;
        // These assignments follow AppendBands on purpose: its final Update may have derived a
        // frame from the bands, and the source's own values have to replace it.
        m_pixelTypeSet = other->m_pixelTypeSet;
        if (ComPtr<IEnvelope> extent = other->GetExtent()) PutExtent(extent.Get());
        dalk::VariantHolder noData;
        // One value for the whole raster goes through the setter; per-band values are copied
        // together with the general value and its flag, so that the three stay consistent.
        if (other->m_noDataSet && other->m_bandNoData.empty()) put_NoDataValue(other->m_noData);
        else m_bandNoData = other->m_bandNoData, m_noData = other->m_noData, m_noDataSet = other->m_noDataSet;
        m_resampleMethod = other->m_resampleMethod;
        m_filters = other->m_filters;
        m_geodataXform = other->m_geodataXform, m_geoTransformations = other->m_geoTransformations;
        m_colormap = other->m_colormap, m_attributeTable = other->m_attributeTable;
        m_resampleHint = other->m_resampleHint;
        m_analysisExtent = other->m_analysisExtent;
        m_pixelWidth = other->m_pixelWidth, m_pixelHeight = other->m_pixelHeight;
        return Invalidate();
    });
}

// ---- materialisation ----------------------------------------------------------------------------
namespace {

// A dataset operand gets the composite's analysis frame before it is evaluated.
HRESULT PrepareDatasetOperand(RasterSub& raster, const OperandView& operand) {
    ComPtr<IEnvelope> extent;
    HRESULT hr = raster.get_AnalysisExtent(&extent);
    // Without a valid extent and a positive cell size there is no window to give, so the operand
    // is not touched. The cell size comes from the pixel width alone, and the negated test below
    // also refuses NaN.
    if (FAILED(hr) || !GEOUTIL_IsValidExtent(extent.Get(), false)) return E_FAIL;
    double cell = 0;
    raster.get_PixelWidth(&cell);
    if (!(cell > 0.0)) return E_FAIL;
    ComPtr<IRasterAnalysisEnvironmentBase> settings;
    if (FAILED(hr = YbCreateInstance(host::CLSID_RasterAnalysisEnvironment2, nullptr, kClassContext,
                                     uuidof<IRasterAnalysisEnvironmentBase>(), settings.AsVoid())))
        return hr;
    dalk::VariantHolder cellValue(cell);
    if (FAILED(hr = settings->SetCellSize(RSK_AS_SPECIFIED, &cellValue, nullptr))) return hr;
    VARIANT extentValue;
    // The VARIANT borrows the extent without a reference of its own. The ComPtr keeps the object
    // alive during SetExtent, and VariantClear must not be called on it, as it would release a
    // reference that was not taken.
    VariantInit(&extentValue);
    extentValue.vt = VT_UNKNOWN;
    extentValue.punkVal = extent.Get();
    if (FAILED(hr = settings->SetExtent(RSK_AS_SPECIFIED, &extentValue, nullptr))) return hr;
    ComPtr<ISpatialReference> sr;
    raster.get_SpatialReference(&sr);
    // Grids and bands get the same two settings in opposite order: a grid its spatial reference
    // first, a band its analysis settings first.
    if (operand.IsGrid()) {
        if (FAILED(hr = operand.PutSpatialReference(sr.Get()))) return hr;
        return operand.PutAnalysisSettings(settings.Get());
    }
    if (FAILED(hr = operand.PutAnalysisSettings(settings.Get()))) return hr;
    return operand.PutSpatialReference(sr.Get());
}

}  // namespace

// Works in three steps: evaluate the operands, add the results to the band list, drop the
// sub-rasters. Neither parameter is used. A plain raster returns S_OK at once, which lets the
// accessors call this each time; an empty composite fails.
HRESULT RasterSub::Materialize(LONG, IRaster**) {
    if (!m_isComposite) return S_OK;
    return host::detail::Guard([&]() -> HRESULT {
        const int32_t count = m_subRasters.Count();
        if (count < 1) return E_FAIL;
        std::vector<ComPtr<IRasterBand>> items(static_cast<size_t>(count));
        // Every operand is evaluated before any becomes a band, so that a failure leaves the
        // band list as it was and a second attempt starts from the same place.
        for (int32_t i = 0; i < count; ++i) {
            // The array holds its own references, so the bands outlive the clearing of the
            // sub-raster list.
            if (HRESULT hr = GetItem(i, &items[size_t(i)]); FAILED(hr) || !items[size_t(i)]) return E_FAIL;
            IUnknown* sub = m_subRasters.Data()[i];
            const OperandView view = OperandView::Of(sub);
            // An entry without an operand view has nothing to evaluate and is taken as it is.
            if (!view) continue;
            LONG state = 0;
            HRESULT hr = view.GetState(&state);
            if (FAILED(hr)) return hr;
            // Operands that have already run are skipped, so a second attempt after a failure does
            // not repeat them.
            if (state == operand::kStateExecuted) continue;
            // A windowless operand needs its frame before Evaluate; open and complete ones run
            // directly, and any other state fails the call.
            if (state == operand::kStateWindowless) {
                if (FAILED(hr = PrepareDatasetOperand(*this, view))) return hr;
            } else if (state != operand::kStateOpen && state != operand::kStateComplete) {
                return E_FAIL;
            }
            if (FAILED(hr = view.Evaluate())) return hr;
        }
        // The band list may already hold entries. New bands go behind them, so cutting the list
        // back to this length undoes a partial addition.
        const size_t before = m_bandList.size();
        const bool saved = UpdateSwitch();
        put_Update(false);  // the frame comes from the first band, not from all of them
        // Cleared before the bands go in, so that get_Count and Item refer to the band list; with
        // the flag set, Item would enter Materialize again.
        m_isComposite = 0;
        for (int32_t i = 0; i < count; ++i) {
            const bool firstBand = m_bandList.empty();
            HRESULT hr = BasicRaster::Add(items[size_t(i)].Get(), static_cast<LONG>(before) + i);
            if (FAILED(hr)) {
                // Restores the old band list and composite mode. The sub-raster list has not been
                // touched yet, so the call can be tried again.
                m_bandList.resize(before);
                m_isComposite = 1;
                put_Update(saved);
                return E_FAIL;
            }
            // Only a band that went into an empty list with exactly S_OK supplies the frame; other
            // success codes do not count. With bands already present, the existing frame is kept.
            if (!(firstBand && hr == S_OK)) continue;
            ComPtr<IRasterProps> props;
            if (FAILED(QueryTo(items[size_t(i)].Get(), &props)) || !props) continue;
            // Width, height and pixel size are taken over as a group, unless the cell size is
            // marked.
            if (!m_marks.cellSize) {
                LONG w = 0, h = 0;
                props->get_Width(&w);
                props->get_Height(&h);
                put_Width(w);
                put_Height(h);
                ComPtr<IPnt> cell;
                if (SUCCEEDED(props->get_MeanCellSize(&cell)) && cell) {
                    double cx = 0, cy = 0;
                    cell->get_X(&cx);
                    cell->get_Y(&cy);
                    PutPixelWidth(cx);
                    PutPixelHeight(cy);
                }
            }
            if (!m_pixelTypeSet) props->get_PixelType(&m_pixelType);
            ComPtr<IGeoDataset> geo;
            ComPtr<IEnvelope> extent;
            if (!m_marks.extent && SUCCEEDED(QueryTo(items[size_t(i)].Get(), &geo)) && geo &&
                SUCCEEDED(geo->get_Extent(&extent)) && extent) {
                PutExtent(extent.Get());
                PutAnalysisExtent(extent.Get());
            }
        }
        put_Update(saved);
        // The band list now holds the results, so the old entries are released; this also clears
        // m_hasSubRasters.
        ClearSubRasters();
        return S_OK;
    });
}

// ---- IRasterImpl: the per-band raster ---------------------------------------------------------------
HRESULT RasterSub::GetBandRaster(LONG index, IRaster** raster) {
    if (!m_isComposite) return BasicRaster::GetBandRaster(index, raster);
    if (!raster) return E_POINTER;
    *raster = nullptr;
    return host::detail::Guard([&]() -> HRESULT {
        // With a single sub-raster this raster already stands for that band, so it returns itself,
        // whatever the index, without evaluating it.
        if (m_subRasters.Count() == 1) {
            *raster = Self();
            Self()->AddRef();
            return S_OK;
        }
        ComPtr<IRasterBand> item;
        HRESULT hr = GetItem(index, &item);
        if (FAILED(hr)) return hr;
        // A defined band can supply a raster through its dataset. Any other is wrapped in a new
        // raster, which is given this raster's frame below.
        if (GEOUTIL_IsDefinedBand(item.Get())) {
            ComPtr<IRasterDataset> dataset;
            if (FAILED(hr = QueryTo(item.Get(), &dataset))) return hr;
            return dataset->CreateDefaultRaster(raster);
        }
        ComPtr<IRaster> made;
        if (FAILED(YbCreateInstance(host::CLSID_Raster, nullptr, kClassContext, uuidof<IRaster>(), made.AsVoid())) || !made)
            return E_OUTOFMEMORY;
        ComPtr<IRasterBandCollection> bands;
        ComPtr<IRasterProps> props;
        if (FAILED(hr = made.As(bands)) || FAILED(hr = made.As(props))) return hr;
        if (FAILED(hr = bands->Add(item.Get(), 0))) return hr;
        props->put_PixelType(m_pixelType);
        ComPtr<ISpatialReference> sr;
        get_SpatialReference(&sr);
        props->put_SpatialReference(sr.Get());
        // A size not yet derived is 0 and is not passed on, so the new raster keeps the size it
        // has.
        if (m_width > 0) props->put_Width(m_width);
        if (m_height > 0) props->put_Height(m_height);
        if (ComPtr<IEnvelope> extent = GetExtent()) props->put_Extent(extent.Get());
        // GetItem has already refused negative indexes, so the cast cannot wrap. The per-band list
        // may be shorter than the sub-raster list, hence the test.
        if (size_t(index) < m_bandNoData.size()) props->put_NoDataValue(m_bandNoData[size_t(index)]);
        ComPtr<IRaster2> raster2;
        if (SUCCEEDED(made.As(raster2)) && m_attributeTable) raster2->putref_AttributeTable(m_attributeTable.Get());
        *raster = made.Detach();
        return S_OK;
    });
}

}  // namespace dalk
