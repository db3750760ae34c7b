/*
 * Walks a function raster dataset tree and turns what it finds into one pixel-block size for
 * reading it. FunctionRasterBlockSize runs the operator over the tree, sizes a block by memory
 * from the measured depth, argument count and pixel type, then cuts it to the smallest limits
 * collected. The operator's running maxima and minima carry over from node to node, so one
 * instance serves one walk.
 */
#include "parallel/function_raster_stats.h"

#include "parallel/parallel_filter.h"
#include "platform/com/variant.h"
#include "platform/host/table/arrays.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>

namespace Vu {

HRESULT FRDExpressionTreeStatsOperator::BeforeOperate(IUnknown* node) {
    ComPtr<IFunctionRasterDataset> frd;
    // Counts the function raster datasets now open. Operate takes the level off again after
    // recording the maximum, so one dataset nested in another gives 1, then 2, and a maximum of 2.
    if (node && SUCCEEDED(QueryTo(node, &frd)) && frd) ++m_depth;
    return 0;
}

HRESULT FRDExpressionTreeStatsOperator::Operate(IUnknown* node) {
    if (!node) return 0;
    m_maxDepth = std::max(m_maxDepth, m_depth);

    ComPtr<IImageServiceRaster> service;
    if (SUCCEEDED(QueryTo(node, &service)) && service) {
        LONG columns = 0, rows = 0;
        if (HRESULT hr = service->GetServiceLimits(&columns, &rows); FAILED(hr)) return hr;
        ComPtr<IImageServiceSizeCap> cap;
        if (SUCCEEDED(QueryTo(node, &cap)) && cap) {
            dalk::VariantHolder value;
            if (SUCCEEDED(cap->get_Value(&value)) && !GEOUTIL_IsVariantNothing(value)) {
                columns = std::min<LONG>(columns, 512);
                rows = std::min<LONG>(rows, 512);
            }
        }
        // A zero must stay out of the minimum, or it would win over every real limit and shrink
        // the block to nothing.
        if (columns != 0) m_maxISColumns = std::min(m_maxISColumns, columns);
        if (rows != 0) m_maxISRows = std::min(m_maxISRows, rows);
    }

    ComPtr<IFunctionRasterDataset> frd;
    ComPtr<IArray> arguments;
    ComPtr<IRaster> raster;
    ComPtr<IRasterInfo> info;
    if (SUCCEEDED(QueryTo(node, &frd)) && frd) {
        ComPtr<IUnknown> function;
        frd->get_Function(&function);
        // Starting from the current minima means a function that reports no usable size changes
        // nothing below.
        LONG rows = m_gpuRows, columns = m_gpuColumns;
        ComPtr<IGPURasterFunctionBlocks> gpu;
        ComPtr<IRasterFunctionBlockSize> sized;
        if (function && SUCCEEDED(QueryTo(function.Get(), &gpu)) && gpu) {
            if (HRESULT hr = gpu->GetBlockSize(m_rawBlocks.Get(), 0.75, &rows, &columns); FAILED(hr)) return hr;
        } else if (function && SUCCEEDED(QueryTo(function.Get(), &sized)) && sized) {
            ComPtr<IPnt> size;
            if (sized->get_BlockSize(&size) == 0 && size) {
                double x = 0, y = 0;
                size->get_X(&x);
                size->get_Y(&y);
                if (x > 0 && y > 0) {
                    columns = static_cast<LONG>(x);
                    rows = static_cast<LONG>(y);
                }
            }
        }
        m_gpuRows = std::min(m_gpuRows, rows);
        m_gpuColumns = std::min(m_gpuColumns, columns);
        --m_depth;
    } else if (SUCCEEDED(QueryTo(node, &arguments)) && arguments) {
        LONG count = 0;
        arguments->get_Count(&count);
        // Only the largest array counts; with none seen, getMaxArgs answers 1 instead of the
        // initial -1.
        m_maxArgs = std::max(m_maxArgs, count);
    } else if (SUCCEEDED(QueryTo(node, &raster)) && raster) {
        ComPtr<IRasterProps> props;
        rstPixelType type = PT_UNKNOWN;
        if (SUCCEEDED(QueryTo(raster.Get(), &props)) && props && SUCCEEDED(props->get_PixelType(&type)))
            m_maxPixelType = std::max(m_maxPixelType, type);
    } else if (SUCCEEDED(QueryTo(node, &info)) && info) {
        rstPixelType type = PT_UNKNOWN;
        if (SUCCEEDED(info->get_PixelType(&type))) m_maxPixelType = std::max(m_maxPixelType, type);
    }
    return 0;
}

HRESULT FunctionRasterBlockSize(IUnknown* dataset, IRawBlocks* blocks, rstPixelType pixelType, LONG& rows,
                                LONG& columns, ComPtr<IPnt>& size) {
    FRDExpressionTreeStatsOperator op(blocks);
    // Every node is visited before its parent is operated on, so nested depths count.
    dalk::host::ForeachFunctionDataset(dataset, op);
    // Two nested datasets whose largest argument array holds 3 give 2 + 3 + 1 = 6 layers.
    const LONG layers = op.getMaxDepth() + op.getMaxArgs() + 1;
    // A wider type inside the tree raises the type used for sizing, never lowers it below
    // pixelType.
    rstPixelType sizing = pixelType;
    ComPtr<IRasterDataset> asDataset;
    ComPtr<IFunctionRasterDataset> frd;
    if (SUCCEEDED(QueryTo(dataset, &asDataset)) && asDataset && SUCCEEDED(QueryTo(asDataset.Get(), &frd)) && frd)
        sizing = std::max(op.getMaxPT(), pixelType);
    if (HRESULT hr = GEOUTIL_GetDefaultPBSize(blocks, sizing, 0.75, layers, &rows, &columns, false); FAILED(hr)) return hr;
    // Limits nobody set are still INT32_MAX and drop out here. A default of 2048 rows with a GPU
    // limit of 1024 and a service limit of 512 gives 512; columns are cut separately, so blocks
    // need not be square.
    rows = std::min({rows, op.getGPURows(), op.getMaxISRows()});
    columns = std::min({columns, op.getGPUCols(), op.getMaxISCols()});
    size = detail::MakePoint(columns, rows);
    return size ? S_OK : E_OUTOFMEMORY;
}

}  // namespace Vu
