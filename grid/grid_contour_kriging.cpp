// The grid object's contours through points and kriging.
#include "grid/contour_points.h"
#include "grid/dalk_grid.h"

namespace dalk {

// Adds the grid to this object's statement and hands out the name by which it can be read. The
// operand must be evaluated before its expression text is fetched, since an unevaluated grid would
// still give its statement.
HRESULT DalkGrid::ContourOperand(IGrid* grid, std::wstring& name) {
    HRESULT hr = CheckOperands({grid});
    if (FAILED(hr) || FAILED(hr = AddOperand(grid))) return hr;
    const OperandView view(grid);
    if (FAILED(hr = analysis::EnsureOperandEvaluated(view, analysis::GridTraits::kClsid))) return hr;
    BSTR text = nullptr;
    hr = view.GetExpressionText(&text);
    // A null text gives an empty name, so the caller must go by the result.
    name = text ? text : L"";
    SysFreeString(text);
    return hr;
}

HRESULT DalkGrid::ContourThroughPoints(IGrid* grid, IPointCollection* points, IUnknown** contours,
                                       IUnknown** valuedPoints) {
    return analysis::ContourThroughPointsOf<analysis::GridTraits>(*this, grid, points, contours, valuedPoints);
}

HRESULT DalkGrid::ContourThroughPoint(IGrid* grid, IPoint* point, IPolyline** line, double* value) {
    return analysis::ContourThroughPointOf<analysis::GridTraits>(*this, grid, point, line, value);
}

}  // namespace dalk
