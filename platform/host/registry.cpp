// Registration of the host's classes in the process class registry, and the text helpers
// shared by the host's classes.
#include "platform/host/host.h"
#include "platform/host/object.h"

#include "platform/com/class_registry.h"

#include <functional>
#include <mutex>

namespace dalk::host {

// Makes the host's classes creatable by CLSID and converts text between wide strings and UTF-8.
// The creators declared here share a signature, so one small class factory can hold any of them
// and forward CreateInstance to it; the workspace creator, which also needs the CLSID, is adapted
// by a lambda. A static initialiser fills the registry through RegisterHostClasses, which does its
// work once per process however often it is called. The two text helpers keep no state.
HRESULT CreatePntObject(REFIID, void**);
HRESULT CreateEnvelopeObject(REFIID, void**);
HRESULT CreateUnknownSrObject(REFIID, void**);
HRESULT CreatePixelBlockObject(REFIID, void**);
HRESULT CreateRasterCursorObject(REFIID, void**);
HRESULT CreateRasterObject(REFIID, void**);
HRESULT CreateRasterInfoObject(REFIID, void**);
HRESULT CreateRasterStatisticsObject(REFIID, void**);
HRESULT CreateRasterHistogramObject(REFIID, void**);
HRESULT CreateStatsHistogramObject(REFIID, void**);
HRESULT CreateHistogramSettingsObject(REFIID, void**);
HRESULT CreateHistogramCalculatorObject(REFIID, void**);
HRESULT CreateValueCountTableObject(REFIID, void**);
HRESULT CreateEnvironmentObject(REFIID, void**);
HRESULT CreateInnerRasterBandObject(REFIID, void**);
HRESULT CreateSettingsComponentObject(REFIID, void**);
HRESULT CreatePropertySetObject(REFIID, void**);
HRESULT CreateNumberFormatObject(REFIID, void**);
HRESULT CreateMessageLookupObject(REFIID, void**);
HRESULT CreateTrackCancelObject(REFIID, void**);
HRESULT CreateStepProgressorObject(REFIID, void**);
HRESULT CreateWorkspaceFactoryObject(const CLSID&, REFIID, void**);

namespace {

class FunctionFactory final : public detail::Object<IClassFactory> {
public:
    explicit FunctionFactory(std::function<HRESULT(REFIID, void**)> make) : m_make(std::move(make)) {}
    // The output is cleared before aggregation is refused, so a caller that passes an outer object
    // finds null there and not a stale pointer.
    HRESULT CreateInstance(IUnknown* outer, REFIID riid, void** ppv) override {
        if (ppv) *ppv = nullptr;
        if (outer) return CLASS_E_NOAGGREGATION;
        return detail::Guard([&] { return m_make(riid, ppv); });
    }
    HRESULT LockServer(BOOL) override { return S_OK; }

private:
    std::function<HRESULT(REFIID, void**)> m_make;
};

// The local reference is given up after registering, so from then on the factory lives by the
// references the registry holds. The cookie is dropped: these registrations are meant to last as
// long as the process.
void Register(const CLSID& clsid, std::function<HRESULT(REFIID, void**)> make) {
    auto* factory = new FunctionFactory(std::move(make));
    DWORD cookie = 0;
    dalk::com::RegisterClassObject(clsid, factory, &cookie);
    factory->Release();
}

}  // namespace

// May be called repeatedly and from several threads: call_once makes later callers wait for the
// first run to finish and then return without registering again.
void RegisterHostClasses() {
    static std::once_flag once;
    std::call_once(once, [] {
        Register(CLSID_Point, CreatePntObject);
        Register(CLSID_Point2, CreatePntObject);
        Register(CLSID_Envelope, CreateEnvelopeObject);
        Register(CLSID_UnknownCoordinateSystem, CreateUnknownSrObject);
        Register(CLSID_PixelBlock, CreatePixelBlockObject);
        Register(CLSID_RasterCursor, CreateRasterCursorObject);
        Register(CLSID_Raster, CreateRasterObject);
        Register(CLSID_RasterInfo, CreateRasterInfoObject);
        Register(CLSID_RasterStatistics, CreateRasterStatisticsObject);
        Register(CLSID_RasterHistogram, CreateRasterHistogramObject);
        Register(CLSID_StatsHistogram, CreateStatsHistogramObject);
        Register(CLSID_HistogramSettings, CreateHistogramSettingsObject);
        Register(CLSID_HistogramCalculator, CreateHistogramCalculatorObject);
        Register(CLSID_ValueCountTable, CreateValueCountTableObject);
        Register(CLSID_InnerRasterBand, CreateInnerRasterBandObject);
        Register(CLSID_RasterAnalysisEnvironment, CreateEnvironmentObject);
        Register(CLSID_RasterAnalysisEnvironment2, CreateEnvironmentObject);
        Register(CLSID_SettingsComponent, CreateSettingsComponentObject);
        Register(CLSID_PropertySet, CreatePropertySetObject);
        Register(CLSID_NumberFormat, CreateNumberFormatObject);
        Register(CLSID_MessageLookup, CreateMessageLookupObject);
        Register(CLSID_TrackCancel, CreateTrackCancelObject);
        Register(CLSID_StepProgressor, CreateStepProgressorObject);
        for (const CLSID* clsid : {&CLSID_FileSystemWorkspaceFactory, &CLSID_RasterWorkspaceFactory,
                                   &CLSID_InMemoryWorkspaceFactory}) {
            // The lambda keeps its own copy of the CLSID because it outlives the loop. One creator
            // serves all three workspace factories and tells them apart by this id.
            CLSID id = *clsid;
            Register(id, [id](REFIID riid, void** ppv) { return CreateWorkspaceFactoryObject(id, riid, ppv); });
        }
    });
}

namespace {
// The host's classes exist as soon as the platform library is loaded.
[[maybe_unused]] const bool s_registered = (RegisterHostClasses(), true);
}  // namespace

namespace detail {

// Takes each wchar_t as one whole code point and writes one to four bytes for it. U+00E9, for
// example, takes the two-byte branch and becomes C3 A9.
std::string ToUtf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t wc : text) {
        auto c = static_cast<uint32_t>(wc);
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            // The lead byte carries the top four bits and each following byte six more: U+20AC
            // gives E2 82 AC.
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        auto c = static_cast<uint8_t>(text[i]);
        uint32_t code = c;
        // The lead byte tells how many bytes follow. Any byte below 0xC0 counts as a character by
        // itself.
        size_t extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
        // Strips the length marker from the lead byte: the mask is 0x1F, 0x0F or 0x07 for one, two
        // or three following bytes.
        if (extra) code = c & (0x3F >> extra);
        // A sequence cut off by the end of the text becomes a single '?' and ends the conversion,
        // which keeps the loop below from reading past the end. With only E2 82 left, i + 2
        // reaches the size and the check fires.
        if (i + extra >= text.size() + (extra ? 0 : 1) && extra) { out += L'?'; break; }
        // Each following byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        for (size_t k = 1; k <= extra; ++k) code = (code << 6) | (static_cast<uint8_t>(text[i + k]) & 0x3F);
        out += static_cast<wchar_t>(code);
        i += extra + 1;
    }
    return out;
}

}  // namespace detail
}  // namespace dalk::host
