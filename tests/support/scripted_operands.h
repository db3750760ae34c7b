// Scripted stand-ins for the grid object and the analysis band as the composite raster sees
// them: a state, an evaluation that succeeds or fails as told (and counts its calls), the
// analysis frame the operand reports, and the stored host band it becomes once evaluated
// (it answers IRasterBand, IRasterProps and IGeoDataset by forwarding to that band).
//
//   auto script = std::make_shared<dalk::test::OperandScript>();
//   script->state = 2;                 // open: evaluated on materialisation
//   script->band = someHostBand;
//   ComPtr<IRasterBand> grid = dalk::test::MakeScriptedOperand(script);
#pragma once

#include "platform/host/host.h"
#include "platform/misc/analysis_operands.h"

#include <memory>

namespace dalk::test {

struct OperandScript {
    bool isGrid = true;              // false: an analysis band
    LONG state = 2;
    HRESULT evaluateResult = S_OK;
    LONG projectionMethod = 1;       // handed back through get_CellSizeProjection
    double cellSize = 0.0;           // 0: the band's own
    ComPtr<ISpatialReference> spatialReference;  // null: the band's own
    ComPtr<IRasterBand> band;

    // What the composite raster did to it.
    int evaluateCount = 0;
    bool permanent = false;
    ComPtr<IUnknown> settings;
    ComPtr<ISpatialReference> givenSpatialReference;
};

ComPtr<IRasterBand> MakeScriptedOperand(const std::shared_ptr<OperandScript>& script);

}  // namespace dalk::test
