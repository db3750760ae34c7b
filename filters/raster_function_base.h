// RasterFunctionBase: evaluates a local (cell-by-cell) function of the host over one or more
// inputs. It puts the inputs on one frame through RasterOpBase's conversion operation,
// builds a function raster dataset of the host from the bands the operation takes (the band
// rule), restricts it to the environment's mask, and saves it to the operation's output
// name, or hands it back unsaved. Exported for other modules of the host; nothing in the
// library calls it. createLocalFunctionRasterDataset and CreateRasterInfo belong with it.
#pragma once

#include "platform/host/function/local_function.h"
#include "platform/pramlet/raster_op_base.h"

struct IArray;

// The host's local-function operation code and percentile interpolation kind.
using dalkRasterLocalFunctionOperation = int32_t;
enum dalkPercentileInterpolationType : int32_t {
    dalkPercentileNearest = 0,
    dalkPercentileLinear = 1,
};

class RasterFunctionBase : public RasterOpBase {
public:
    RasterFunctionBase() = default;
    RasterFunctionBase(const RasterFunctionBase&) = default;
    RasterFunctionBase(RasterFunctionBase&&) noexcept = default;
    RasterFunctionBase& operator=(const RasterFunctionBase&) = default;
    RasterFunctionBase& operator=(RasterFunctionBase&&) noexcept = default;
    virtual ~RasterFunctionBase();

    // outFlag (may be null) becomes true when the function's result is a 1/0 test.
    // unsaved: with no output name, the function raster dataset itself is the result.
    HRESULT EvaluateFunction2(dalkRasterLocalFunctionOperation operation, IArray* inputs, bool wholeRaster,
                              double percentile, dalkPercentileInterpolationType interpolation, bool* outFlag,
                              IGeoDataset** result, bool unsaved);
    HRESULT EvaluateFunction(dalkRasterLocalFunctionOperation operation, IArray* inputs, bool wholeRaster,
                             IGeoDataset** result, bool unsaved);

protected:
    HRESULT MakeFunctionRasterArgs(dalkRasterLocalFunctionOperation operation, IArray* inputs, bool wholeRaster,
                                   IArray** arguments, IRasterAnalysisEnvironment** environment, IRasterInfo** info);
};

// True when the operation takes only band 0 of the input at `position` (0, 1 or 2).
bool LocalFunctionTakesFirstBandOnly(dalkRasterLocalFunctionOperation operation, int position);

// A function raster dataset of one operation over up to three inputs (each may be null);
// the caller owns the reference. Null when the dataset refuses its arguments.
IFunctionRasterDataset* createLocalFunctionRasterDataset(dalkRasterLocalFunctionOperation operation, IRasterInfo* info,
                                                         bool wholeRaster, IUnknown* input1, IUnknown* input2,
                                                         IUnknown* input3);

// The raster description of an environment: its spatial reference (unknown when unset),
// cell size (E_FAIL unless positive) and extent (E_FAIL unless valid), the extent grown to
// whole cells from its lower-left corner.
HRESULT CreateRasterInfo(IRasterAnalysisEnvironment* environment, IRasterInfo** info);

// C entry point for hosts that load the library with dlopen: evaluates `operation` under
// `environment` (may be null), saved under `output`, or unsaved when it is null.
extern "C" LONG dalkEvaluateLocalFunction(int32_t operation, IArray* inputs, bool wholeRaster,
                                          IRasterAnalysisEnvironment* environment, IDatasetName* output,
                                          IGeoDataset** result);
