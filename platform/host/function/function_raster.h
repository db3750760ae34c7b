// Function raster datasets of the host: a raster dataset whose cells are computed block by
// block from a raster function and its arguments (rasters, nested function raster datasets
// and constants) when they are read. The local functions here are identity, arithmetic
// with a constant or between two rasters, and the mask clip; the attribute-table function
// is the identity that carries a value attribute table. Also the host's dataset-copy
// object, raster dataset names, the walk over a function tree, and the dataset-creation
// helpers of the utility library that saving a function raster dataset calls.
//
// Used by the function-raster saving and statistics of the block-parallel engine and by
// the example host's "calc" command.
#pragma once

#include "platform/bexhold/bexhold.h"
#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/host.h"

#include <string>
#include <vector>

DALK_INTERFACE_(IFunctionRasterDataset, IUnknown, "{8ACCD1A4-1F81-42A8-AC88-B27564EB84DD}") {
    virtual HRESULT get_Function(IUnknown** function) = 0;             // 3
    // 4: binds the function to its arguments; the raster info follows from the first raster
    // argument. E_INVALIDARG when the arguments do not suit the function.
    virtual HRESULT Init(IUnknown* function, IUnknown* arguments) = 0;
    virtual HRESULT get_Arguments(IUnknown** arguments) = 0;           // 5
    virtual HRESULT get_RasterInfo(IRasterInfo** info) = 0;            // 6
    // 7: the helper that copies a function's own attribute table; the host has none.
    virtual HRESULT get_TableHelper(IUnknown** helper) = 0;
    virtual HRESULT get_AttributeTable(IUnknown** table) = 0;          // 8: S_FALSE and null if none
};

// A raster function: the pixel type it makes of its arguments, and the cells of a block.
DALK_INTERFACE_(IRasterFunction, IUnknown, "{CF7B7F99-3698-4F1F-AFF8-E3430E106B1E}") {
    virtual HRESULT get_Name(BSTR* name) = 0;                          // 3
    virtual HRESULT GetPixelType(IUnknown* arguments, rstPixelType* type) = 0;  // 4
    // 5: fills every plane of the block whose top-left cell is topLeft.
    virtual HRESULT Read(IUnknown* arguments, IPnt* topLeft, IPixelBlock* block) = 0;
};

// Arguments of a raster function in order: rasters (or raster datasets, function raster
// datasets included) and constants. Also answers IArray (the rasters).
DALK_INTERFACE_(IRasterFunctionArguments, IUnknown, "{02E11CA1-FA17-4BE1-A31A-C7C91DBD031A}") {
    virtual HRESULT get_Count(LONG* count) = 0;                        // 3: every argument
    virtual HRESULT putref_Raster(IUnknown* raster) = 0;               // 4: appends a raster
    virtual HRESULT put_Constant(double value) = 0;                    // 5: appends a constant
    virtual HRESULT putref_AttributeTable(IUnknown* table) = 0;        // 6
    virtual HRESULT get_AttributeTable(IUnknown** table) = 0;          // 7: S_FALSE and null if none
    // 8: VT_UNKNOWN for a raster (its IRaster), VT_R8 for a constant.
    virtual HRESULT get_Argument(LONG index, VARIANT* argument) = 0;
};

// The dataset-copy object: copies a raster dataset's cells inside an extent into another.
DALK_INTERFACE_(IRasterDatasetCopy, IUnknown, "{825F2600-016B-49BE-BBBD-3A1CBD3BA996}") {
    // 3: E_ABORT when the tracker says stop (blocks already copied stay).
    virtual HRESULT Copy(IRasterDataset* source, IEnvelope* extent, IRasterDataset* target, ITrackCancel* tracker) = 0;
    DALK_RESERVED_SLOTS(4, 4)
    virtual HRESULT put_TaskCount(LONG count) = 0;                     // 5: 0 = one
    DALK_RESERVED_SLOTS(6, 6)
    virtual HRESULT put_Options(LONG options) = 0;                     // 7
};

DALK_INTERFACE_(IDatasetName, IUnknown, "{89E75917-C287-11D1-AA77-00C04FA33A15}") {
    virtual HRESULT get_Name(BSTR* name) = 0;                          // 3
    virtual HRESULT put_Name(BSTR name) = 0;                           // 4
    DALK_RESERVED_SLOTS(5, 7)
    virtual HRESULT get_WorkspaceName(IName** workspaceName) = 0;      // 8
};
// Marker: the name names a raster dataset.
DALK_INTERFACE_(IRasterDatasetName, IUnknown, "{BC25E11E-168B-11D2-8D25-0000F8780535}") {};

namespace dalk::host {

inline constexpr CLSID CLSID_FunctionRasterDataset = dalk::ParseGuid("{D0CC7770-AA1A-4FE3-BD82-1D8BB7B3781F}");
inline constexpr CLSID CLSID_AttributeTableFunction = dalk::ParseGuid("{A3DA7CE4-0AF9-4130-954C-EA3294F549ED}");
inline constexpr CLSID CLSID_RasterFunctionArguments = dalk::ParseGuid("{4C912271-D13A-43BF-ADDE-722902DE115F}");
inline constexpr CLSID CLSID_RasterDatasetCopy = dalk::ParseGuid("{13766AF3-9D7A-4240-A373-CAF5B77881C0}");

// Local operations; the codes are the local-function operation numbers.
enum class LocalOp : int32_t {
    Identity = 0,
    Plus = 1,
    Minus = 2,
    Times = 3,
    Divide = 4,
    MaskClip = 63,  // the first raster's cells where the second raster is valid
};

// outputType PT_UNKNOWN: a real type when an argument is real (double when one is double,
// else float; float for division); otherwise the narrowest of 32- and 64-bit signed
// integers that holds the operation over the arguments' whole ranges (u32 - 1 and i32 + i32
// need 64 bits), and double past 64 bits.
ComPtr<IRasterFunction> CreateLocalFunction(LocalOp op, rstPixelType outputType = PT_UNKNOWN);
ComPtr<IRasterFunctionArguments> CreateFunctionArguments();
HRESULT CreateFunctionRasterDataset(IUnknown* function, IUnknown* arguments, IFunctionRasterDataset** dataset);
// A raster dataset name in a workspace (answers IDatasetName and IRasterDatasetName).
ComPtr<IDatasetName> CreateRasterDatasetName(IWorkspace* workspace, const std::wstring& name);

// Walks a function tree: on each node BeforeOperate, then the node's children (the
// operator's GetObjects, else a function raster dataset's arguments and the arguments'
// rasters), then Operate; so Operate sees a node after everything below it.
HRESULT ForeachFunctionDataset(IUnknown* tree, ForeachOperator& op);

}  // namespace dalk::host

// Utility-library helpers for creating outputs.
// The workspace (opened) and the dataset name of an output name; text2 is empty.
HRESULT GEOUTIL_GetOutputRasterInfoFromDatasetName(IDatasetName* name, IWorkspace** workspace, std::wstring& nameText,
                                                   std::wstring& text2, LONG flag, bool flag2);
// A new raster dataset covering the environment's extent (as specified) at the given cell
// size, in the environment's output spatial reference.
HRESULT GEOUTIL_CreateRasterDatasetImpl(IWorkspace* workspace, const std::wstring& name, LONG bandCount,
                                        rstPixelType pixelType, const VARIANT& noData, LONG reserved1, LONG reserved2,
                                        IRasterAnalysisEnvironment* environment, double cellWidth, double cellHeight,
                                        IRasterDataset** dataset, bool flag1, bool flag2);
// Asks the dataset to build its value attribute table; S_FALSE when it cannot.
HRESULT GEOUTIL_TryBuildAttributeTable(IUnknown* geoDataset, LONG band, LONG options);
