// The grid object's feature conversions: the shared steps are grid/feature_raster.h; the
// grid's own are its output (a temporary grid, the named output, or a temporary grid that
// a statement copies through the mask into the named output).
#include "grid/dalk_grid.h"
#include "grid/feature_raster.h"
#include "platform/pramlet/geoutil_text.h"

#include <filesystem>

namespace dalk {

HRESULT DalkGrid::FeaturesToRaster(IUnknown* descriptor) {
    return host::detail::Guard([&] { return analysis::FeaturesToRasterOn(*this, *this, descriptor, &m_featureRoute); });
}

HRESULT DalkGrid::FeatureOutput(bool masked, std::wstring& path, bool& maskPass) {
    maskPass = false;
    std::wstring folder;
    HRESULT hr = OutputFolder(folder);
    if (FAILED(hr)) return hr;
    if (m_outputName.empty()) {
        path = GEOUTIL_CreateTempNameShort(folder, m_tempGridPrefix, 13);
        m_isTemporary = VARIANT_TRUE;
    } else if (!masked) {
        path = m_outputPath.empty() ? (std::filesystem::path(folder) / m_outputName).wstring() : m_outputPath;
        m_isTemporary = VARIANT_FALSE;
    } else {
        path = GEOUTIL_CreateTempNameShort(folder, L"g_g", 13);
        maskPass = true;
        m_isTemporary = VARIANT_TRUE;
    }
    m_outputPath = path;
    return S_OK;
}

HRESULT DalkGrid::FeatureMaskPass(const std::wstring& temporary, std::wstring& output) {
    // The named output is the temporary grid's cells through the mask of the settings.
    m_outputPath.clear();
    const HRESULT hr = analysis::CopyIntoOutput(*this, temporary);
    if (FAILED(hr)) return hr;
    output = m_outputPath;
    return S_OK;
}

HRESULT DalkGrid::FeatureRouteView::get_LastRoute(BSTR* route) { return analysis::ReturnText(self.m_featureRoute, route); }

}  // namespace dalk
