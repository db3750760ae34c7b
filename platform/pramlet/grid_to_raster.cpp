/*
 * Decides whether an input can go to the engine as it stands or has to be copied first.
 * GRID_ToRaster1 gets a raster for the input, and ReadByEngine then tests the dataset behind its
 * first band and the raster's spatial reference. A step that fails inside that test counts as a
 * no, so it leads to a conversion and not to an error.
 */
#include "platform/pramlet/grid_to_raster.h"

#include "platform/pramlet/conversion_op.h"
#include "platform/pramlet/geoutil_frames.h"
#include "platform/pramlet/pramlet.h"

#include <cwctype>

namespace {

// Band 0 speaks for the whole raster, even when its bands come from several datasets. A failed
// step gives a null pointer.
ComPtr<IRasterDataset> DatasetOfRaster(IRaster* raster) {
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> band;
    ComPtr<IRasterDataset> dataset;
    if (raster && SUCCEEDED(QueryTo(raster, &bands)) && SUCCEEDED(bands->Item(0, &band)) && band)
        band->get_RasterDataset(&dataset);
    return dataset;
}

bool ReadByEngine(IRaster* raster, ISpatialReference* target) {
    ComPtr<IRasterDataset> dataset = DatasetOfRaster(raster);
    ComPtr<IDataset> named;
    ComPtr<IWorkspace> workspace;
    if (!dataset || FAILED(QueryTo(dataset.Get(), &named)) || FAILED(named->get_Workspace(&workspace)) || !workspace ||
        GEOUTIL_IsInMemoryWorkspace(workspace.Get()) || GEOUTIL_GetWorkspaceType(workspace.Get()) != 0)
        return false;
    std::wstring format;
    if (FAILED(GEOUTIL_GetFormatName(dataset.Get(), format))) return false;
    // The whole name has to match after capitalising, so a longer name that merely begins with
    // GRID is refused.
    for (auto& c : format) c = static_cast<wchar_t>(std::towupper(c));
    if (format != L"GRID" && format != L"TIFF") return false;
    ComPtr<ISpatialReference> own;
    ComPtr<IRasterProps> props;
    if (SUCCEEDED(QueryTo(raster, &props))) props->get_SpatialReference(&own);
    return !GEOUTIL_IsValidSpatialReference(own.Get()) || !GEOUTIL_IsValidSpatialReference(target) ||
           GEOUTIL_IsSameSpatialReference(own.Get(), target);
}

}  // namespace

HRESULT GRID_ToRaster1(IRasterAnalysisEnvironment* environment, IGeoDataset* input, IRaster** raster,
                       IRasterAnalysisEnvironment*, LONG, LONG, LONG, LONG) {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    if (!environment || !input) return E_POINTER;
    // Tested before GEOUTIL_GetRaster, which would answer a feature class with a less telling
    // interface error.
    if (GEOUTIL_IsFeatureClassData(input)) return E_NOTIMPL;
    ComPtr<IRaster> own;
    HRESULT hr = GEOUTIL_GetRaster(input, &own, 0);
    if (FAILED(hr)) return hr;
    ComPtr<ISpatialReference> target;
    environment->get_OutSpatialReference(&target);
    if (ReadByEngine(own.Get(), target.Get())) {
        *raster = own.Detach();
        return S_OK;
    }
    ComPtr<IConversionOpPrivate> op;
    if (FAILED(hr = GRID_ExtSetConversionOp1(environment, L"TIFF", &op, input))) return hr;
    // The conversion starts from the original input, not from the raster opened above.
    return op->ConvertFormat(input, raster);
}
