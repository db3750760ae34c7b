#include "zonal/zonal_run_support.h"

#include "platform/host/function/function_raster.h"
#include "platform/pramlet/pramlet.h"

namespace zonal_detail {

Vu::FRDExpressionTreeStatsOperator MeasureTree(IRaster* raster) {
    ComPtr<IRawBlocks> blocks;
    QueryTo(raster, blocks.GetAddressOf());
    Vu::FRDExpressionTreeStatsOperator tree(blocks.Get());
    ComPtr<IRasterDataset> dataset;
    IUnknown* root = raster;
    if (SUCCEEDED(GEOUTIL_GetRasterDatasetFromRaster(raster, dataset.GetAddressOf(), 0)) && dataset) root = dataset.Get();
    if (root) dalk::host::ForeachFunctionDataset(root, tree);
    return tree;
}

HRESULT ClampToStoredDataset(IUnknown* given, IRaster* raster, LONG& rows, LONG& columns) {
    ComPtr<IRasterDataset> dataset;
    if (!given || FAILED(QueryTo(given, dataset.GetAddressOf())) || !dataset) {
        dataset = nullptr;
        if (FAILED(GEOUTIL_GetRasterDatasetFromRaster(raster, dataset.GetAddressOf(), 1)) || !dataset) return S_OK;
    }
    return GEOUTIL_ClampPBSizeToISDataset(dataset.Get(), 0, 0, rows, columns);
}

}  // namespace zonal_detail
