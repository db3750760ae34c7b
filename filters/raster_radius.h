// RasterRadius: the search radius of a point interpolation, kept only as the legacy
// statement's radius text ("#, #, #", "RADIUS, d, n", "SAMPLE, n, d"), which the grid
// object's and the band's kriging fetch through IRasterRadiusPrivate and split at commas.
// Host clients create it by CLSID. Numbers are written in the "C" locale.
#pragma once

#include "platform/com/variant_types.h"
#include "platform/tolvek/string.h"
#include "server/unknown.h"

DALK_INTERFACE_(IRasterRadius, IUnknown, "{3297E9CD-93A1-11D2-9F33-00C04F8ED1D7}") {
    // A fixed distance, optionally with a minimum number of points.
    virtual HRESULT SetFixed(double distance, VARIANT minimumPoints) = 0;
    // A number of points, optionally with a maximum distance.
    virtual HRESULT SetVariable(LONG pointCount, VARIANT maximumDistance) = 0;
};

DALK_INTERFACE_(IRasterRadiusPrivate, IUnknown, "{DDA8201B-D9DF-11D3-A061-00C04F68E699}") {
    virtual HRESULT GetRadiusString(BSTR* text) = 0;
};

namespace dalk {

class RasterRadius : public Unknown, public IRasterRadius, public IRasterRadiusPrivate {
public:
    explicit RasterRadius(IUnknown* outer) : Unknown(outer) {}

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"RasterRadius"; }
    HRESULT GetClassID(CLSID* clsid) override;

    HRESULT SetFixed(double distance, VARIANT minimumPoints) override;
    HRESULT SetVariable(LONG pointCount, VARIANT maximumDistance) override;
    HRESULT GetRadiusString(BSTR* text) override;

private:
    String m_text{L"#, #, #"};
};

}  // namespace dalk
