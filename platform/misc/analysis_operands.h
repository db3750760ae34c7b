// The grid object's and the analysis band's interfaces as the composite raster and the
// conversion helper see them: state, evaluation, the analysis frame they were given and
// the permanence switch. The grid object and the band implement them; the composite raster
// and the tests' scripted operands call them. Methods are in the order the callers rely
// on; the owners of those classes add their further methods after these.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/geometry.h"

// State of a grid object or a band: -1 failed, 1 bound to a dataset, 2 open, 3 complete
// (for a band also executed), 4 executed (for a band: materialized).
namespace dalk::operand {
inline constexpr LONG kStateFailed = -1;
inline constexpr LONG kStateDataset = 1;
inline constexpr LONG kStateOpen = 2;
inline constexpr LONG kStateComplete = 3;
inline constexpr LONG kStateExecuted = 4;
}  // namespace dalk::operand

DALK_INTERFACE_(IGrid, IUnknown, "{2B3268D0-5A25-11D1-952C-080009EE9609}") {
    virtual HRESULT get_IsDataset(VARIANT_BOOL* isDataset) = 0;                     // 3
    virtual HRESULT get_State(LONG* state) = 0;                                     // 4
    virtual HRESULT Evaluate() = 0;                                                 // 5
    virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;             // 6
    virtual HRESULT putref_AnalysisSettings(IUnknown* settings) = 0;                // 7
    virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;               // 8
    virtual HRESULT get_CellSize(double* cellSize) = 0;                             // 9
    virtual HRESULT get_Extent(IEnvelope** extent) = 0;                             // 10
    // 11: the grid hands `option` to its analysis settings; a LONG* receives the
    // cell-size projection method.
    virtual HRESULT put_EnvironmentOption(void* option) = 0;
    virtual HRESULT put_IsPermanent(VARIANT_BOOL permanent) = 0;                    // 12
};

DALK_INTERFACE_(IVUBand, IUnknown, "{724E0FC0-ABDA-48A8-9BA4-647F7F29DEFE}") {
    virtual HRESULT get_IsDataset(VARIANT_BOOL* isDataset) = 0;                     // 3
    virtual HRESULT get_State(LONG* state) = 0;                                     // 4
    virtual HRESULT Evaluate() = 0;                                                 // 5
    virtual HRESULT putref_SpatialReference(ISpatialReference* sr) = 0;             // 6
    virtual HRESULT putref_AnalysisSettings(IUnknown* settings) = 0;                // 7
    virtual HRESULT get_SpatialReference(ISpatialReference** sr) = 0;               // 8
    virtual HRESULT get_CellSize(double* cellSize) = 0;                             // 9
    virtual HRESULT get_Extent(IEnvelope** extent) = 0;                             // 10
    virtual HRESULT put_EnvironmentOption(void* option) = 0;                        // 11
    virtual HRESULT put_IsPermanent(VARIANT_BOOL permanent) = 0;                    // 12
};
