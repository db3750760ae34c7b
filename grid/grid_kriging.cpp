// The grid object's kriging: the points by their shapefile's path, the output in the grid's
// workspace under its output name (a temporary name without one), the rasters opened into a
// composite of their own; the grid's own binding is left alone.
#include "grid/dalk_grid.h"
#include "grid/kriging_face.h"
#include "platform/host/dataset.h"
#include "platform/pramlet/feature_data.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/pramlet/info_mutex.h"

#include <filesystem>

namespace dalk {

namespace {

// The variance raster beside the output: "V" after the name, before an extension, so that
// the file keeps the output's format.
std::wstring VariancePath(const std::wstring& output) {
    const std::filesystem::path path(output);
    // Only the last path component is searched for an extension, so a dot in a folder name does
    // not count: "out.d/krig" becomes "out.d/krigV", while "out/krig.tif" becomes "out/krigV.tif"
    // below.
    if (!path.has_extension()) return output + L"V";
    return (path.parent_path() / (path.stem().wstring() + L"V" + path.extension().wstring())).wstring();
}

}  // namespace

// Fills the paths of the call: points, optional second dataset, output and optional variance. Each
// later step relies on the feature class resolved first, and the first failure ends the method
// with the call partly filled.
HRESULT DalkGrid::KrigingInputs(IUnknown* points, IUnknown* second, bool variance, ComPtr<IFeatureClass>& featureClass,
                                analysis::KrigingCall& call) {
    HRESULT hr = analysis::KrigingFeatureClass(points, featureClass);
    // E_POINTER and E_FAIL keep their code; other failures are reported as E_FAIL under the same
    // message.
    if (FAILED(hr))
        return VUErrorMgr::SetGpmMessage(hr == E_POINTER || hr == E_FAIL ? hr : E_FAIL, analysis::kMsgKrigingNoPoints,
                                         kClsidDalkGrid);
    if (FAILED(hr = RegisterInputDataset(featureClass.Get())) || FAILED(hr = RegisterInputDataset(second))) return hr;
    if (FAILED(hr = GEOUTIL_GetFeatureClassPath(featureClass.Get(), call.points))) return hr;
    ComPtr<IDataset> dataset;
    // A second dataset that is null or has no IDataset is not an error here: call.second just
    // stays as it was. Only a failure to get its path stops the call.
    if (second && SUCCEEDED(QueryTo(second, &dataset)) && FAILED(hr = GEOUTIL_GetDatasetFullPathShort(dataset.Get(), call.second)))
        return hr;
    std::wstring folder;
    if (FAILED(hr = OutputFolder(folder))) return hr;
    // The chosen path goes into the call alone; unlike FeatureOutput, this leaves m_outputPath and
    // m_isTemporary unchanged.
    if (m_outputName.empty()) call.output = GEOUTIL_CreateTempNameShort(folder, m_tempGridPrefix, 13);
    else call.output = m_outputPath.empty() ? (std::filesystem::path(folder) / m_outputName).wstring() : m_outputPath;
    if (call.output.empty()) return E_FAIL;
    call.output = GEOUTIL_GetShortenDataPath(call.output);
    // Built from the output path already shortened, so it must follow that step. When no variance
    // is wanted the path is not set, and KrigingResults takes an empty one to mean a single
    // raster.
    if (variance) call.variance = GEOUTIL_GetShortenDataPath(VariancePath(call.output));
    return S_OK;
}

HRESULT DalkGrid::KrigingWindow(IFeatureClass* points, analysis::KrigingCall& call) {
    ComPtr<IEnvelope> used;
    HRESULT hr = analysis::KrigingSnappedExtent(*this, points, call.extent, used);
    if (FAILED(hr)) return hr;
    // S_FALSE passes the FAILED test above, so it needs its own check; the extent is then taken
    // from the settings instead.
    if (hr == S_FALSE) analysis::KrigingSettingsExtent(m_settings.Get(), call.extent);
    call.cellSize = analysis::KrigingCellSize(m_settings.Get());
    return S_OK;
}

// Appends the output first and the variance second, so the band order of the composite depends on
// this sequence.
HRESULT DalkGrid::KrigingResults(const analysis::KrigingCall& call, IRasterBandCollection* composite) {
    ComPtr<ISpatialReference> sr;
    // The result is not checked: if the call fails, the rasters are appended with whatever sr
    // holds, null at the start.
    get_SpatialReference(&sr);
    HRESULT hr = analysis::AppendRasterAt(call.output, sr.Get(), composite);
    if (hr == E_POINTER || hr == E_FAIL)
        return VUErrorMgr::SetGpmMessageString(hr, analysis::kMsgCannotOpenOutput, kClsidDalkGrid, call.output);
    // Other failures go back without a message, and so does a failure of the variance raster
    // below.
    if (FAILED(hr) || call.variance.empty()) return hr;
    return analysis::AppendRasterAt(call.variance, sr.Get(), composite);
}

HRESULT DalkGrid::Kriging(IUnknown* points, IUnknown* secondDataset, LONG semivariogramType, IUnknown* radius,
                          VARIANT_BOOL createVariance, VARIANT* semivariogramProps, VARIANT* /*unused*/,
                          IGeoDataset** result) {
    return analysis::KrigingOn<analysis::GridTraits>(
        *this, points, semivariogramType, radius, semivariogramProps, result,
        [&](ComPtr<IFeatureClass>& featureClass, analysis::KrigingCall& call) {
            // Only VARIANT_TRUE, which is -1, asks for the variance; a caller passing 1 gets none.
            return KrigingInputs(points, secondDataset, createVariance == VARIANT_TRUE, featureClass, call);
        },
        [] { return VUErrorMgr::SetGpmMessage(analysis::kStateMessageResult, analysis::kMsgKrigingType, kClsidDalkGrid); });
}

}  // namespace dalk
