// The host's raster conversion (CLSID {B857257D-FA9C-11D3-9F65-00C04F8ED1D7}) as far as the
// analysis objects use it: a raster saved as the engine's stack ("GRID Stack 7.x") into a
// folder. Each band, on the frame of the conversion's analysis environment (by coordinates),
// becomes a member native grid "<name>c<band>", and the stack of the members is written by
// the stack writer; a failure leaves nothing written.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/host.h"

DALK_INTERFACE_(IRasterStackConversion, IUnknown, "{F6EB5D19-C014-4D3F-B9D7-7CCACA9E55CE}") {
    // Null: the input's own frame.
    virtual HRESULT putref_Environment(IRasterAnalysisEnvironment * environment) = 0;
    // name: a plain name (no folder). E_INVALIDARG for another format or a name with a
    // folder; E_FAIL (with the reason in the thread's error info) when the stack or one of
    // its members exists or cannot be written.
    virtual HRESULT SaveAs(IGeoDataset * input, IWorkspace * workspace, BSTR name, BSTR format,
                           IRasterDataset * *dataset) = 0;
};

namespace dalk::dravis {

inline constexpr CLSID CLSID_RasterConversion = dalk::ParseGuid("{B857257D-FA9C-11D3-9F65-00C04F8ED1D7}");

}  // namespace dalk::dravis
