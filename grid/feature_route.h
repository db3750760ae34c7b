// The feature conversions' own view of a grid or band. How the last features-to-raster
// conversion ran: "statement" (the SHAPEGRID statement) or "shape fill", empty before the
// first one (the example host prints it). And the text item of the input's value table
// whose texts label the features of a raster-to-features conversion (empty: none).
#pragma once

#include "platform/com/unknown.h"

DALK_INTERFACE_(IFeatureConversionRoute, IUnknown, "{4B8E2C71-93D5-4F0A-B6E2-7D15C0A9E3F4}") {
    virtual HRESULT get_LastRoute(BSTR* route) = 0;  // 3
    virtual HRESULT put_LabelItem(BSTR item) = 0;    // 4
};
