// The band's feature conversions: the shared steps are grid/feature_raster.h; the band's
// own output is its symbol, bound through the symbol table. The engine's grid writer
// writes files, not symbols, so the shape fill writes a temporary grid in the band's
// output folder that a statement then copies into the symbol (through the mask, if any).
#include "band/vu_band.h"
#include "grid/feature_raster.h"
#include "platform/pramlet/geoutil_text.h"

namespace dalk {

HRESULT VUBand::FeaturesToRaster(IUnknown* descriptor) {
    return host::detail::Guard([&] { return analysis::FeaturesToRasterOn(*this, *this, descriptor, &m_featureRoute); });
}

HRESULT VUBand::FeatureOutput(bool /*masked*/, std::wstring& path, bool& maskPass) {
    std::wstring symbol, folder;
    HRESULT hr = SymbolName(symbol);
    if (FAILED(hr) || FAILED(hr = OutputFolder(folder))) return hr;
    SHORT temporary = 0;
    m_symbol->get_IsTemporary(&temporary);
    m_isTemporary = temporary ? VARIANT_TRUE : VARIANT_FALSE;
    path = GEOUTIL_CreateTempNameShort(folder, L"g_g", 13);
    maskPass = true;
    return S_OK;
}

HRESULT VUBand::FeatureMaskPass(const std::wstring& temporary, std::wstring& output) {
    const HRESULT hr = analysis::CopyIntoOutput(*this, temporary);
    if (FAILED(hr)) return hr;
    return SymbolName(output);
}

HRESULT VUBand::BindFeatureResult() {
    const HRESULT hr = BindResult();
    CleanTempOutputs();
    return hr;
}

HRESULT VUBand::FeatureRouteView::get_LastRoute(BSTR* route) { return analysis::ReturnText(self.m_featureRoute, route); }

}  // namespace dalk
