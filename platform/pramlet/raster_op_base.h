// RasterOpBase: the utility library's base of raster operations that run outside the legacy
// engine. It keeps the operation's analysis environment and output names, prepares the
// conversion operation that puts every input on one frame (the environment's, or one
// derived from the inputs where the environment leaves it open) and converts inputs into
// rasters on it. The local-function evaluation derives from it.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/host.h"
#include "platform/pramlet/conversion_op.h"

#include <vector>

struct IArray;

class RasterOpBase {
public:
    RasterOpBase();
    RasterOpBase(const RasterOpBase& other);
    RasterOpBase(RasterOpBase&& other) noexcept;
    RasterOpBase& operator=(const RasterOpBase& other);
    RasterOpBase& operator=(RasterOpBase&& other) noexcept;
    virtual ~RasterOpBase();

    // A fresh default environment in place of the current one.
    HRESULT CreateEnvironment();
    // The environment the operation runs under (a fresh default one until set).
    HRESULT putref_Environment(IRasterAnalysisEnvironment* environment);
    HRESULT get_Environment(IRasterAnalysisEnvironment** environment) const;
    // Output dataset names, in order.
    HRESULT AddOutputName(IDatasetName* name);
    void ClearOutputNames();

protected:
    // The output names as an array of IDatasetName (empty when none was given). The
    // identifier and the eight flags name the operation's output kinds to the host.
    HRESULT ProcessOutputNames(const GUID& id, const LONG flags[8], IArray** names);
    // The conversion operation for `inputs` (geodatasets): the environment's output spatial
    // reference, cell size and extent where set, else the first input's system, the largest
    // input cell size (the smallest for "minimum of inputs") and the inputs' intersection
    // (their union for "maximum of inputs"). projectCellSizes: input cell sizes are projected
    // into the output system first.
    HRESULT SetConversionOpArray(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op, IArray* inputs,
                                 bool projectCellSizes, const wchar_t* name);
    // The same over one or two inputs (each required).
    HRESULT SetConversionOp1(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op, IUnknown* input,
                             bool projectCellSizes, const wchar_t* name);
    HRESULT SetConversionOp2(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op, IUnknown* input1,
                             IUnknown* input2, bool projectCellSizes, const wchar_t* name);
    // `input` as a raster the legacy engine reads by path (GRID_ToRaster1); the fixed numbers
    // and the name are the host's and passed on unread.
    HRESULT ToRaster1(IRasterAnalysisEnvironment* environment, IGeoDataset* input, IRaster** raster,
                      IRasterAnalysisEnvironment* second, LONG flags, const wchar_t* name, LONG a, LONG band, LONG b);
    // band -99: every band; ConvertToRaster_1st: band 0.
    HRESULT ConvertToRaster(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG flags, LONG band,
                            LONG reserved);
    HRESULT ConvertToRaster_1st(IConversionOpPrivate* op, IUnknown* input, IRaster** raster, LONG flags, LONG reserved);

    ComPtr<IRasterAnalysisEnvironment> m_environment;
    std::vector<ComPtr<IDatasetName>> m_outputNames;
};
