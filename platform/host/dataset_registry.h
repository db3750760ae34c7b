// The analysis environment's register of the input datasets of a statement: an operation
// hands its inputs in, and may ask afterwards for a temporary dataset the environment made
// for one of them (a converted copy). The host's environment makes none.
#pragma once

#include "platform/com/unknown.h"

DALK_INTERFACE_(IRasterAnalysisDatasetRegistry, IUnknown, "{3549C4FA-F9C2-11D3-9F64-00C04F8ED1D7}") {
    virtual HRESULT AddInputDataset(IUnknown* dataset) = 0;                        // 3: E_POINTER for null
    virtual HRESULT GetTempDataset(IUnknown* dataset, IUnknown** temporary) = 0;   // 4: S_FALSE and null when none
};
