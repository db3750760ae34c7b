// The feature conversions' own view of a grid or band. How the last features-to-raster
// conversion ran: "statement" (the SHAPEGRID statement) or "shape fill", empty before the
// first one (the example host prints it).
#pragma once

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"

DALK_INTERFACE_(IFeatureConversionRoute, IUnknown, "{4B8E2C71-93D5-4F0A-B6E2-7D15C0A9E3F4}") {
    virtual HRESULT get_LastRoute(BSTR* route) = 0;  // 3
};

#include <string>

namespace dalk::analysis {

// The view as a member of the grid object or the band: it answers for its owner, whose
// m_featureRoute it reads.
template <class Owner>
struct FeatureRouteView final : IFeatureConversionRoute {
    explicit FeatureRouteView(Owner& owner) : self(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return self.QueryInterface(riid, ppv); }
    ULONG AddRef() override { return self.AddRef(); }
    ULONG Release() override { return self.Release(); }
    HRESULT get_LastRoute(BSTR* route) override {
        if (!route) return E_POINTER;
        *route = SysAllocStringLen(self.m_featureRoute.data(), static_cast<UINT>(self.m_featureRoute.size()));
        return *route ? S_OK : E_OUTOFMEMORY;
    }
    Owner& self;
};

}  // namespace dalk::analysis
