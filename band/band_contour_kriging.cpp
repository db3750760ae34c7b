// The band's contours through points and kriging.
#include "band/vu_band.h"
#include "grid/contour_points.h"

namespace dalk {

HRESULT VUBand::ContourOperand(IVUSymbol* operand, std::wstring& name) {
    HRESULT hr = AddOperand(operand);
    if (FAILED(hr)) return hr;
    // A band or grid behind the symbol names its output once evaluated; a raster symbol is
    // bound to its dataset already.
    ComPtr<IUnknown> object;
    operand->get_Band(&object);
    BSTR text = nullptr;
    if (const OperandView view = OperandView::Of(object.Get())) {
        if (FAILED(hr = analysis::EnsureOperandEvaluated(view, analysis::BandTraits::kClsid))) return hr;
        hr = view.IsBand() ? view.Band()->get_OutputName(&text) : view.GetExpressionText(&text);
    } else {
        hr = operand->get_Name(&text);
    }
    name = text ? text : L"";
    SysFreeString(text);
    return hr;
}

HRESULT VUBand::PrepareContourPoint() {
    HRESULT hr = EnsureAnalysisExtent(true);
    SetErrorInfo(0, nullptr);
    return hr;
}

HRESULT VUBand::ContourThroughPoints(IVUSymbol* operand, IPointCollection* points, IUnknown** contours,
                                     IUnknown** valuedPoints) {
    return analysis::ContourThroughPointsOf<analysis::BandTraits>(*this, operand, points, contours, valuedPoints);
}

HRESULT VUBand::ContourThroughPoint(IVUSymbol* operand, IPoint* point, IPolyline** line, double* value) {
    return analysis::ContourThroughPointOf<analysis::BandTraits>(*this, operand, point, line, value);
}

}  // namespace dalk
