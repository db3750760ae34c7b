/*
 * Turns a feature class given as an analysis mask into a temporary grid. The object-id field is
 * read through the same FeatureInput path as a conversion's value field, RunShapeFill burns it
 * over the caller's bounds and cell size, and the opened grid is handed over in prepared. The
 * labels that the fill returns are dropped.
 */
#include "grid/analysis_window.h"

#include "grid/feature_raster.h"
#include "platform/com/utf16.h"
#include "platform/host/table/feature_descriptor.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/tolvek/bstring.h"

namespace dalk::analysis {

HRESULT ConvertFeatureMask(IGeoDataset* mask, const double bounds[4], double cell, const std::wstring& folder,
                           const CLSID& source, PreparedMask& prepared) {
    prepared = PreparedMask{};
    if (!mask || !bounds) return E_POINTER;
    ComPtr<IFeatureClass> features;
    // S_FALSE means that the mask is no feature class: prepared stays empty and no grid was made,
    // so a caller has to tell it apart from S_OK.
    if (!GEOUTIL_IsFeatureClassData(mask) || FAILED(QueryTo(mask, &features)) || !features) return S_FALSE;
    if (!(cell > 0.0)) return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgCellSizeZero, source);
    // Any value marks a cell inside the mask: the object id is always there.
    BString field;
    HRESULT hr = features->get_OIDFieldName(&field);
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> descriptor;
    if (FAILED(hr = host::table::CreateFeatureInput(features.Get(), field.c_str(), L"", 0, descriptor.GetAddressOf())))
        return hr;
    FeatureInput input;
    if (FAILED(hr = ReadFeatureInput(descriptor.Get(), nullptr, source, input))) return hr;
    const std::wstring path = GEOUTIL_CreateTempNameShort(folder, L"g_m", 13);
    if (path.empty()) return E_FAIL;
    std::vector<std::wstring> labels;
    if (FAILED(hr = RunShapeFill(input, bounds, cell, path, -1, source, labels))) return hr;
    ComPtr<IRasterDataset> dataset;
    if (FAILED(hr = host::OpenRasterDataset(WideToUtf8(path), &dataset)) || !dataset) {
        DeleteGrid(path);
        return FAILED(hr) ? hr : E_FAIL;
    }
    // A half-filled prepared is emptied before the grid is deleted, so that the caller is not left
    // with a mask whose files are gone.
    if (FAILED(hr = QueryTo(dataset.Get(), &prepared.temporary)) || FAILED(hr = QueryTo(dataset.Get(), &prepared.mask))) {
        prepared = PreparedMask{};
        DeleteGrid(path);
        return hr;
    }
    return S_OK;
}

}  // namespace dalk::analysis
