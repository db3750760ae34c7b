// The band's working environment: the copy of its analysis environment that it works under,
// and the readings of an environment that the band's window takes from it (the attached
// object, the cell-size projection, an explicit cell size in its carrier's units).
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/environment.h"
#include "platform/host/geometry.h"

namespace dalk::analysis {

// A clone of `source` as an analysis environment: S_OK and null for a null source,
// E_NOINTERFACE when it cannot be cloned, E_FAIL for a null clone.
HRESULT CloneAnalysisEnvironment(IUnknown* source, IRasterAnalysisEnvironment** environment);

// Whether the environment's settings report an attached analysis object.
bool ReportsAttachedObject(IUnknown* environment);

// The environment's cell-size projection method; `fallback` when it gives none.
LONG CellSizeProjectionMethod(IUnknown* environment, LONG fallback);

// The extent of the object that carries the environment's cell size, as the area at whose
// centre a cell size is projected; null when the size was given as a number.
ComPtr<IEnvelope> CellSizeArea(IRasterAnalysisEnvironmentBase* environment);

// An explicit cell size of `environment` (kind 3, above 0) in the units of `to`: the size
// is projected from the spatial reference of the object that carries it. S_FALSE and 0 when
// the size is not explicit; a projection that fails gives its failure (E_FAIL when it gives
// no value) and 0.
HRESULT ExplicitCellSize(IRasterAnalysisEnvironmentBase* environment, ISpatialReference* to, LONG method,
                         double& size);

// What the callbacks of a statement serve under: a copy of the working environment with the
// window (extent, cell size, each with its kind) and the mask that the engine reads from
// `settings`, so that the engine and the callbacks meet the same cells.
HRESULT CallbackEnvironment(IRasterAnalysisEnvironment* working, IRasterAnalysisEnvironmentBase* settings,
                            ComPtr<IRasterAnalysisEnvironment>& environment);

}  // namespace dalk::analysis
