// How the last features-to-raster conversion of a grid or band ran: "statement" (the
// SHAPEGRID statement) or "shape fill"; empty before the first one. The example host
// prints it.
#pragma once

#include "platform/com/unknown.h"

DALK_INTERFACE_(IFeatureConversionRoute, IUnknown, "{4B8E2C71-93D5-4F0A-B6E2-7D15C0A9E3F4}") {
    virtual HRESULT get_LastRoute(BSTR* route) = 0;  // 3
};
