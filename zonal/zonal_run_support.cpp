/*
 * Lets the statistics run and the raster writer look behind a raster in the same way, at its
 * function tree, its stored dataset and its slice. Apart from a slice that cannot be re-created,
 * rasters lacking these features pass through unchanged.
 */
#include "zonal/zonal_run_support.h"

#include "platform/host/function/function_raster.h"
#include "platform/host/md_raster.h"
#include "platform/tolvek/bstring.h"
#include "platform/pramlet/pramlet.h"

namespace zonal_detail {

Vu::FRDExpressionTreeStatsOperator MeasureTree(IRaster* raster) {
    ComPtr<IRawBlocks> blocks;
    QueryTo(raster, blocks.GetAddressOf());
    Vu::FRDExpressionTreeStatsOperator tree(blocks.Get());
    ComPtr<IRasterDataset> dataset;
    IUnknown* root = raster;
    // The walk starts at the dataset when there is one and otherwise at the raster itself.
    if (SUCCEEDED(GEOUTIL_GetRasterDatasetFromRaster(raster, dataset.GetAddressOf(), 0)) && dataset) root = dataset.Get();
    if (root) dalk::host::ForeachFunctionDataset(root, tree);
    return tree;
}

HRESULT ClampToStoredDataset(IUnknown* given, IRaster* raster, LONG& rows, LONG& columns) {
    ComPtr<IRasterDataset> dataset;
    if (!given || FAILED(QueryTo(given, dataset.GetAddressOf())) || !dataset) {
        dataset = nullptr;
        // Without a dataset there is no limit to apply, so rows and columns stay as they are and
        // the result is still S_OK.
        if (FAILED(GEOUTIL_GetRasterDatasetFromRaster(raster, dataset.GetAddressOf(), 1)) || !dataset) return S_OK;
    }
    return GEOUTIL_ClampPBSizeToISDataset(dataset.Get(), 0, 0, rows, columns);
}

HRESULT AtSlice(IRaster* raster, LONG slice, const wchar_t* key, ComPtr<IRaster>& out) {
    // The added reference keeps raster alive even when out is the caller's pointer to that same
    // raster, as in the zonal raster writer.
    out = ComPtr<IRaster>(raster);
    dalk::host::MdSlice md;
    if (!raster || dalk::host::SliceOf(raster, md) != S_OK) return S_OK;
    ComPtr<IPropertySet> properties = dalk::host::CreatePropertySet();
    if (!properties) return E_OUTOFMEMORY;
    const std::wstring name(key);
    HRESULT hr = ParallelWriteUtil::s_SetMDInfoProperties(raster, properties.Get(), name);
    if (FAILED(hr)) return hr;
    ComPtr<IRaster> at;
    if (FAILED(hr = dalk::host::RasterAtSlice(raster, properties.Get(), name, slice, at.GetAddressOf()))) return hr;
    out = at;
    return S_OK;
}

}  // namespace zonal_detail
