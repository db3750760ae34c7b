// Vu::FRDExpressionTreeStatsOperator: the visitor that measures a function raster dataset
// tree before it is read block by block (how deeply function raster datasets nest, the
// most arguments a function takes, the widest pixel type, and the smallest block sizes that
// GPU-capable functions and image-service rasters allow), and the block size that saving
// and statistics of function raster datasets and zonal statistics derive from it.
#pragma once

#include "platform/bexhold/bexhold.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/raster.h"

#include <climits>

// Interfaces of tree nodes that only some hosts have (this host has none of them); the
// operator asks every node for them.
DALK_INTERFACE_(IImageServiceRaster, IUnknown, "{2F5A8A80-0CA9-4089-9A6A-A0066E23EBFA}") {
    // 3: the service's column and row limits (0: no limit).
    virtual HRESULT GetServiceLimits(LONG* maxColumns, LONG* maxRows) = 0;
};
DALK_INTERFACE_(IImageServiceSizeCap, IUnknown, "{82BB74BF-C922-40D1-8688-9FE23B2BEE85}") {
    virtual HRESULT get_Value(VARIANT* value) = 0;  // 3: not empty = blocks capped at 512
};
DALK_INTERFACE_(IGPURasterFunctionBlocks, IUnknown, "{DABCB470-017E-47CE-8B92-A87E31791354}") {
    virtual HRESULT GetBlockSize(IRawBlocks* blocks, double memoryFraction, LONG* rows, LONG* columns) = 0;  // 3
};
DALK_INTERFACE_(IRasterFunctionBlockSize, IUnknown, "{A596DD8E-A081-4F44-A0A1-29F9ED4055F2}") {
    virtual HRESULT get_BlockSize(IPnt** size) = 0;  // 3: X columns, Y rows
};

namespace Vu {

class FRDExpressionTreeStatsOperator : public ForeachOperator {
public:
    explicit FRDExpressionTreeStatsOperator(IRawBlocks* rawBlocks) : m_rawBlocks(rawBlocks) {}
    FRDExpressionTreeStatsOperator(const FRDExpressionTreeStatsOperator&) = default;
    FRDExpressionTreeStatsOperator(FRDExpressionTreeStatsOperator&&) = default;
    FRDExpressionTreeStatsOperator& operator=(const FRDExpressionTreeStatsOperator&) = default;
    FRDExpressionTreeStatsOperator& operator=(FRDExpressionTreeStatsOperator&&) = default;
    ~FRDExpressionTreeStatsOperator() override = default;

    HRESULT BeforeOperate(IUnknown* node) override;
    HRESULT Operate(IUnknown* node) override;

    LONG getMaxDepth() const { return m_maxDepth; }
    LONG getMaxArgs() const { return m_maxArgs < 0 ? 1 : m_maxArgs; }
    rstPixelType getMaxPT() const { return m_maxPixelType; }
    LONG getGPURows() const { return m_gpuRows; }
    LONG getGPUCols() const { return m_gpuColumns; }
    LONG getMaxISCols() const { return m_maxISColumns; }
    LONG getMaxISRows() const { return m_maxISRows; }

private:
    LONG m_maxDepth = 0;
    LONG m_depth = 0;
    LONG m_maxArgs = -1;
    LONG m_gpuRows = INT32_MAX;
    LONG m_gpuColumns = INT32_MAX;
    LONG m_maxISColumns = INT32_MAX;
    LONG m_maxISRows = INT32_MAX;
    rstPixelType m_maxPixelType = static_cast<rstPixelType>(-1);
    ComPtr<IRawBlocks> m_rawBlocks;
};

// The pixel-block size for reading a function raster dataset: memory for one layer per
// nesting level, per argument and one more, capped by the tree's GPU and image-service
// limits. blocks: the raw blocks whose memory rule applies; pixelType: the type read.
// size receives a host point (X columns, Y rows).
HRESULT FunctionRasterBlockSize(IUnknown* dataset, IRawBlocks* blocks, rstPixelType pixelType, LONG& rows,
                                LONG& columns, ComPtr<IPnt>& size);

}  // namespace Vu
