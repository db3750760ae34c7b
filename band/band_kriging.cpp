// The band's kriging: the points, the second input and the outputs by their symbols' names;
// the extent it uses written into its settings before its window is prepared; the output
// bound as the band's own raster, the variance opened through the symbol table.
#include "band/vu_band.h"
#include "grid/kriging_face.h"
#include "platform/host/clsids.h"
#include "platform/host/services.h"
#include "platform/com/variant.h"
#include "platform/tolvek/create_instance.h"

namespace dalk {

namespace {

constexpr CLSID kFeatureClassSource = ParseGuid("{1A265398-C5A3-4D8A-8D5F-D6D6E3ADE7F5}");

// The message is a courtesy: the result is E_FAIL whether or not the lookup object could be
// created.
HRESULT ReportTypeRefused(IUnknown* messages) {
    ComPtr<IMessageLookup> lookup;
    if (SUCCEEDED(YbCreateInstance(host::CLSID_MessageLookup, nullptr, 23, uuidof<IMessageLookup>(), lookup.AsVoid())) &&
        lookup) {
        ::BString text(L"semiVariogram_props");
        lookup->ReportMessage(100, 606, text.Get(), messages);
    }
    return E_FAIL;
}

}  // namespace

// Fills the call's names in a fixed order: the feature class is resolved first, then both symbols
// are recorded as operands, then the names are read. The second symbol and the variance name are
// optional and leave their fields untouched when null.
HRESULT VUBand::KrigingInputs(IUnknown* points, IVUSymbol* pointsSymbol, IVUSymbol* secondSymbol, BSTR varianceName,
                              ComPtr<IFeatureClass>& featureClass, analysis::KrigingCall& call) {
    HRESULT hr = analysis::KrigingFeatureClass(points, featureClass);
    // E_POINTER and E_FAIL keep their code and other failures become E_FAIL, so each failure here
    // carries the feature class message.
    if (FAILED(hr))
        return VUErrorMgr::SetGpmMessage(hr == E_POINTER || hr == E_FAIL ? hr : E_FAIL, analysis::kMsgKrigingFeatureClass,
                                         kFeatureClassSource);
    if (!pointsSymbol) return E_POINTER;
    // Only the points' symbol is checked beforehand; a null second symbol is passed on as it is.
    if (FAILED(hr = AddSymbolOperand(pointsSymbol)) || FAILED(hr = AddSymbolOperand(secondSymbol))) return hr;
    call.points = SymbolNameOf(pointsSymbol);
    if (secondSymbol) call.second = SymbolNameOf(secondSymbol);
    if (FAILED(hr = SymbolName(call.output))) return hr;
    if (varianceName) call.variance = varianceName;
    return S_OK;
}

HRESULT VUBand::KrigingWindow(IFeatureClass* points, analysis::KrigingCall& call) {
    // The extent used becomes the band's explicit extent, and stays so whatever follows.
    ComPtr<IEnvelope> used;
    // Three outcomes: a failure, S_OK with an envelope in `used`, or another success code, for
    // which the extent already in the settings is tried instead.
    if (HRESULT hr = analysis::KrigingSnappedExtent(*this, points, call.extent, used); FAILED(hr)) {
        return KrigingFailed(hr, analysis::kMsgKrigingExtent);
    } else if (hr == S_OK) {
        if (FAILED(hr = analysis::WriteExplicitExtent(m_settings.Get(), used.Get()))) return hr;
    } else if (analysis::KrigingSettingsExtent(m_settings.Get(), call.extent)) {
        // The settings' extent is read back and set again as explicit, so that the window prepared
        // below is fixed to the same envelope.
        ComPtr<IEnvelope> extent;
        LONG kind = 0;
        m_settings->GetExtent(&kind, &extent);
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_UNKNOWN;
        // The variant borrows the pointer without a reference of its own; `extent` owns it, so the
        // variant must not be cleared.
        value.punkVal = extent.Get();
        if (HRESULT hr = m_settings->SetExtent(analysis::kKindExplicit, &value, nullptr); FAILED(hr)) return hr;
    }
    // Has to follow the settings' update above, because the window is prepared from the band's
    // settings.
    if (HRESULT hr = EnsureAnalysisExtent(true); FAILED(hr)) return KrigingFailed(hr, analysis::kMsgKrigingExtent);
    call.cellSize = analysis::KrigingCellSize(m_settings.Get());
    return S_OK;
}

// Appends the kriged surface first and the variance, if one was named, second. The band must be
// bound and its spatial reference aligned before it is appended, as the variance is later aligned
// to that same reference.
HRESULT VUBand::KrigingResults(const analysis::KrigingCall& call, IRasterBandCollection* composite) {
    HRESULT hr = BindResult();
    if (FAILED(hr) || FAILED(hr = analysis::AlignOutputSpatialReference(*this)) ||
        FAILED(hr = composite->AppendBand(m_innerBand.Get())) || call.variance.empty())
        return hr;
    ComPtr<IUnknown> opened;
    ComPtr<IRasterBand> band;
    ::BString name(call.variance.c_str());
    BSTR command = nullptr;
    // The call also hands back a command text that is not needed here but must be freed.
    hr = m_rasterSymbolTable ? m_rasterSymbolTable->MakeStackCommand(name.Get(), &opened, &command) : E_POINTER;
    SysFreeString(command);
    // A success without an object, or with one that is not a raster band, is turned into E_FAIL so
    // that it gets the message below.
    if (SUCCEEDED(hr) && (!opened || FAILED(QueryTo(opened.Get(), &band)))) hr = E_FAIL;
    if (FAILED(hr)) return KrigingFailed(hr, analysis::kMsgCannotOpenOutput);
    ComPtr<ISpatialReference> sr;
    get_SpatialReference(&sr);
    if (FAILED(hr = analysis::AlignKrigingOutput(band.Get(), sr.Get()))) return hr;
    return composite->AppendBand(band.Get());
}

// Marks the band as failed in every case, but sets a message only for E_POINTER and E_FAIL.
// Another code, such as E_OUTOFMEMORY, is returned as it came.
HRESULT VUBand::KrigingFailed(HRESULT hr, LONG number) {
    m_state = operand::kStateFailed;
    if (hr != E_POINTER && hr != E_FAIL) return hr;
    std::wstring name;
    SymbolName(name);
    return VUErrorMgr::SetGpmMessageString(hr, number, kClsidVUBand, name);
}

// The shared routine drives the run and calls back for the inputs and for a refused type. Both
// callbacks capture this call's arguments by reference, so they are valid only until it returns.
HRESULT VUBand::Kriging(IUnknown* points, IVUSymbol* pointsSymbol, IVUSymbol* secondSymbol, LONG semivariogramType,
                        IUnknown* radius, BSTR varianceName, VARIANT* semivariogramProps, IUnknown* messages,
                        IGeoDataset** result) {
    return analysis::KrigingOn<analysis::BandTraits>(
        *this, points, semivariogramType, radius, semivariogramProps, result,
        [&](ComPtr<IFeatureClass>& featureClass, analysis::KrigingCall& call) {
            return KrigingInputs(points, pointsSymbol, secondSymbol, varianceName, featureClass, call);
        },
        [&] { return ReportTypeRefused(messages); });
}

}  // namespace dalk
