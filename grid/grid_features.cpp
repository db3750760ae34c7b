// The grid object's feature conversions: the shared steps are grid/feature_raster.h; the
// grid's own are its output (a temporary grid, the named output, or a temporary grid that
// a statement copies through the mask into the named output).
#include "grid/dalk_grid.h"
#include "grid/feature_output.h"
#include "grid/feature_raster.h"
#include "platform/pramlet/output_names.h"
#include "platform/win/locale_text.h"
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
        path = analysis::InMemoryTempName(folder);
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

}  // namespace dalk

namespace dalk {

// A function whose output is a feature class. Only the engine's contours can go to the
// library's feature writer; into a shapefile the engine writes them itself.
HRESULT DalkGrid::FunctionWithFeatureOutput(BSTR name, IUnknown* operand, BSTR options) {
    return host::detail::Guard([&]() -> HRESULT {
        if (name && _wcsicmp(name, L"CONTOUR") == 0) {
            bool shapefile = m_outputName.empty();
            if (!shapefile) {
                const std::wstring extension = std::filesystem::path(m_outputName).extension().wstring();
                shapefile = _wcsicmp(extension.c_str(), L".shp") == 0;
            }
            analysis::UseContourWriters(!shapefile);
        }
        if (!operand) return E_POINTER;
        ComPtr<IGrid> grid;
        if (FAILED(QueryTo(operand, &grid))) return E_INVALIDARG;
        if (HRESULT hr = CheckOperands({grid.Get()}); FAILED(hr)) return hr;
        put_FunctionName(name);
        if (name) m_expression.Begin(name);
        if (HRESULT hr = AddOperand(grid.Get()); FAILED(hr)) return hr;
        if (options) m_expression.End(options);
        m_state = operand::kStateComplete;
        return S_OK;
    });
}

HRESULT DalkGrid::RasterToFeatures(IUnknown* raster, VARIANT_BOOL weed, VARIANT_BOOL positive, double lineValue,
                                   IFeatureClass** featureClass) {
    return host::detail::Guard([&] {
        return analysis::RasterToFeaturesOn(*this, *this, raster, weed, positive, lineValue, featureClass);
    });
}

HRESULT DalkGrid::BeginConversion(const wchar_t* function, IUnknown* input) {
    ::BString name(function);
    return FunctionWithFeatureOutput(name.Get(), input, nullptr);
}

HRESULT DalkGrid::ConversionOutput(std::wstring& path, bool& maskAside) {
    std::wstring folder;
    HRESULT hr = OutputFolder(folder);
    if (FAILED(hr)) return hr;
    // Without a named output the conversion takes the whole raster, mask or not.
    maskAside = m_outputName.empty();
    if (maskAside) {
        if (FAILED(hr = GEOUTIL_CreateTempNameExtShort(folder, L"t_f", L".shp", path))) return hr;
        RecordTemporaryFile(path);
        return S_OK;
    }
    path = m_outputPath.empty() ? (std::filesystem::path(folder) / m_outputName).wstring() : m_outputPath;
    return S_OK;
}

}  // namespace dalk
