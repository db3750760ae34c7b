// The host's raster layer: a raster shown with a selection of its attribute-table rows. It
// answers IGeoDataset for the raster's extent and reference; analysis operations read it as
// a raster descriptor of its raster that keeps the selection.
#pragma once

#include "platform/com/types.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table.h"

DALK_INTERFACE_(IRasterLayer, IUnknown, "{D02371C7-35F7-11D2-B1F2-00C04F8EDEFF}") {
    virtual HRESULT get_Raster(IRaster** raster) = 0;                  // 3
    virtual HRESULT get_SelectionSet(ISelectionSet** selection) = 0;   // 4: S_FALSE and null if none
};

namespace dalk::host::table {

// A layer of `raster`; `selection` (may be null) holds rows of the raster's attribute table.
HRESULT CreateRasterLayer(IRaster* raster, ISelectionSet* selection, IRasterLayer** layer);

}  // namespace dalk::host::table
