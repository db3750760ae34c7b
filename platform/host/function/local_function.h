// The host's local-function classes as the local-function evaluation makes them by CLSID:
// the local function (an operation code, a raster function over the arguments) and its
// arguments object (operation, argument rasters, percentile settings). A function raster
// dataset binds the two; its cells are computed when read.
//
// Operation codes served here (every other code is refused with kInvalidFunctionArguments
// when the function raster dataset binds it):
//   0 identity, 1 plus, 2 minus, 3 times, 4 divide (two arguments; a constant may stand
//   for either), 40 sum, 41 minimum, 42 maximum, 43 mean (cell by cell over every band of
//   every raster argument), 63 the first raster where the second is valid.
// A cell is NoData wherever an argument it needs is NoData.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/table/arrays.h"

DALK_INTERFACE_(ILocalFunction, IUnknown, "{0142A527-75D7-4672-BF25-D790AF4E9613}") {
    virtual HRESULT put_Operation(LONG operation) = 0;                      // 3
    virtual HRESULT get_Operation(LONG* operation) = 0;                     // 4
    // 5: VARIANT_TRUE when the operation yields 1 and 0 only (a test); none served here does.
    virtual HRESULT get_IsBoolean(VARIANT_BOOL* isBoolean) = 0;
};

DALK_INTERFACE_(ILocalFunctionInit, IUnknown, "{1B2C9C83-514C-4E5C-B9CF-7EE517DE43AA}") {
    DALK_RESERVED_SLOTS(3, 3)
    virtual HRESULT Initialize(LONG flags) = 0;                             // 4: flags 0
};

DALK_INTERFACE_(ILocalFunctionArguments, IUnknown, "{99737E13-5F2E-4736-AF0C-E6DAE5BC077F}") {
    virtual HRESULT put_Operation(LONG operation) = 0;                      // 3
    // 4: the argument rasters in order; a raster description among them is not an argument.
    virtual HRESULT putref_Rasters(IArray* rasters) = 0;
    virtual HRESULT put_Percentile(double percentile) = 0;                  // 5
    virtual HRESULT put_InterpolationType(LONG type) = 0;                   // 6
};

namespace dalk::host {

inline constexpr CLSID CLSID_LocalFunction = dalk::ParseGuid("{3ECB15F2-6443-443E-9228-659328507FEE}");
inline constexpr CLSID CLSID_LocalFunctionArguments = dalk::ParseGuid("{3B4A5E5B-4ACE-4219-BAA9-289B5C431E74}");

// What a function raster dataset answers when the arguments do not suit the operation.
inline constexpr HRESULT kInvalidFunctionArguments = static_cast<HRESULT>(0x800410AD);

// Registers the two classes (done at load; again does nothing). The raster description,
// CLSID_RasterInfo, is one of the host's own classes.
void RegisterLocalFunctionClasses();

}  // namespace dalk::host
