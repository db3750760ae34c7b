// The utility library's conversion operation: turns geodatasets into rasters on the frame of
// an analysis environment (its extent, cell size and output spatial reference; nearest
// cell, by coordinates). The plain conversion gives a raster that resamples on reading; the
// format conversion with "GRID" or "TIFF" writes a new dataset into the environment's output
// workspace and gives that dataset's raster. The operation is an analysis environment too:
// it answers the environment interfaces with the settings it was built from.
//
// The GRID_*SetConversionOp* builders make it (the conversion helper, the local-function
// evaluation through RasterOpBase, and the composite raster's SaveToOutput use it).
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/host.h"

#include <string>

struct IArray;

// The environment's frame, as a conversion operation reports it (same layout as the base
// environment interface).
DALK_INTERFACE_(IRasterAnalysisEnvironmentProps, IRasterAnalysisEnvironmentBase,
                "{3297E9C8-93A1-11D2-9F33-00C04F8ED1D7}") {};

DALK_INTERFACE_(IConversionOpPrivate, IUnknown, "{A1206869-2FF5-11D3-9F4B-00C04F8ED1D7}") {
    DALK_RESERVED_SLOTS(3, 3)
    // 4: "GRID" (native grid), "TIFF", or empty for the plain conversion.
    virtual HRESULT put_OutputFormat(BSTR format) = 0;
    virtual HRESULT get_OutputFormat(BSTR* format) = 0;                        // 5
    DALK_RESERVED_SLOTS(6, 6)
    // 7: the band taken from multiband inputs by the plain conversion: -1 (the default)
    // every band, 0 and up that band only.
    virtual HRESULT put_Option(LONG option) = 0;
    virtual HRESULT get_Option(LONG* option) = 0;                              // 8
    DALK_RESERVED_SLOTS(9, 9)
    // 10: the input on the frame, written in the output format when one is set.
    virtual HRESULT ConvertFormat(IGeoDataset* input, IRaster** raster) = 0;
    // 11: the input on the frame, never written.
    virtual HRESULT Convert(IGeoDataset* input, IRaster** raster) = 0;
};

// environment may be null. Where it leaves the frame open, the inputs fix it (see
// GRID_FitConversionOpToInputs). The Ext forms take the output format.
HRESULT GRID_ExtSetConversionOp1(IRasterAnalysisEnvironment* environment, const std::wstring& format,
                                 IConversionOpPrivate** op, IGeoDataset* input);
HRESULT GRID_ExtSetConversionOp2(IRasterAnalysisEnvironment* environment, const std::wstring& format,
                                 IConversionOpPrivate** op, IGeoDataset* input1, IGeoDataset* input2);
HRESULT GRID_ExtSetConversionOp3(IRasterAnalysisEnvironment* environment, const std::wstring& format,
                                 IConversionOpPrivate** op, IGeoDataset* input1, IGeoDataset* input2,
                                 IGeoDataset* input3);
HRESULT GRID_ExtSetConversionOpArray(IRasterAnalysisEnvironment* environment, const std::wstring& format,
                                     IConversionOpPrivate** op, IArray* inputs);
HRESULT GRID_SetConversionOp1(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op, IGeoDataset* input);
HRESULT GRID_SetConversionOpArray(IRasterAnalysisEnvironment* environment, IConversionOpPrivate** op, IArray* inputs);

// Fixes what the operation's environment leaves open from the inputs (geodatasets; other
// elements are skipped): the output spatial reference from the first input that has one,
// the cell size as the largest input cell size (the smallest for "minimum of inputs"),
// projected into the output system when projectCellSizes, and the extent as the inputs'
// intersection (their union for "maximum of inputs"), in the output system.
HRESULT GRID_FitConversionOpToInputs(IConversionOpPrivate* op, IArray* inputs, bool projectCellSizes);
