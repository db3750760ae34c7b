// Contour lines through given points, for the grid object and the band: each location gets
// its own tracer on the operand's grid (windowed by an explicit analysis extent), the traced
// line as a host polyline in the object's spatial reference, and the contour's level as its
// value; where no line passes, the cell's value. The faces say how an operand is added and
// named (ContourOperand) and how the single-point version prepares the analysis
// (PrepareContourPoint).
#pragma once

#include "grid/statement_traits.h"
#include "platform/host/object.h"
#include "platform/host/table/feature.h"
#include "platform/misc/operand_view.h"
#include "platform/com/utf16.h"
#include "platform/pramlet/pramlet.h"

#include <string>

namespace dalk::analysis {

inline constexpr LONG kMsgNoMemory = 10005;
inline constexpr LONG kMsgNullArgument = 10152;
// The value of a point before the tracer or the cell gives one.
inline constexpr double kNoContourValue = -9999.0;

struct ContourGrid {
    std::string name;  // as the engine's cell layers read it
    double bounds[4] = {0.0, 0.0, -1.0, -1.0};
    ComPtr<ISpatialReference> sr;
    CLSID clsid{};
};

// An operand whose statement waits is evaluated; one that has nothing to evaluate is
// refused with 10133 (its text would name no grid).
HRESULT EnsureOperandEvaluated(const OperandView& view, const CLSID& clsid);
// The settings' explicit extent in sr as bounds; 0, 0, -1, -1 without one.
HRESULT ContourBounds(IRasterAnalysisEnvironmentBase* settings, ISpatialReference* sr, double bounds[4]);
// Both collections hand out together or not at all.
HRESULT TraceContours(const ContourGrid& grid, IPointCollection* points, IUnknown** contours, IUnknown** valued);
// *line stays null without a contour; with one it is handed out even when filling it failed.
HRESULT TraceContour(const ContourGrid& grid, IPoint* point, IPolyline** line, double* value);

// The operand added and named by the face; for a single point the face then prepares the
// analysis; then the object's spatial reference and the window in it.
template <class Traits, class Face, class OperandArg>
HRESULT ContourGridOf(Face& face, OperandArg* operand, bool singlePoint, ContourGrid& grid) {
    grid.clsid = Traits::kClsid;
    std::wstring name;
    HRESULT hr = face.ContourOperand(operand, name);
    if (FAILED(hr) || (singlePoint && FAILED(hr = face.PrepareContourPoint()))) return hr;
    grid.name = WideToUtf8(name);
    ComPtr<ISpatialReference> sr;
    face.get_SpatialReference(&sr);
    grid.sr = sr;
    return ContourBounds(face.m_settings.Get(), sr.Get(), grid.bounds);
}

template <class Traits, class Face, class OperandArg>
HRESULT ContourThroughPointsOf(Face& face, OperandArg* operand, IPointCollection* points, IUnknown** contours,
                               IUnknown** valued) {
    if (!contours || !valued) return E_POINTER;
    *contours = nullptr;
    *valued = nullptr;
    if (!points)
        return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNullArgument, Traits::kClsid,
                                               L"IPointCollection");
    return host::detail::Guard([&]() -> HRESULT {
        ContourGrid grid;
        HRESULT hr = ContourGridOf<Traits>(face, operand, false, grid);
        if (FAILED(hr)) return hr;
        return TraceContours(grid, points, contours, valued);
    });
}

template <class Traits, class Face, class OperandArg>
HRESULT ContourThroughPointOf(Face& face, OperandArg* operand, IPoint* point, IPolyline** line, double* value) {
    if (!line || !value) return E_POINTER;
    *line = nullptr;
    *value = 0.0;
    if (!point)
        return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNullArgument, Traits::kClsid, L"IPoint");
    return host::detail::Guard([&]() -> HRESULT {
        ContourGrid grid;
        HRESULT hr = ContourGridOf<Traits>(face, operand, true, grid);
        if (FAILED(hr)) return hr;
        return TraceContour(grid, point, line, value);
    });
}

}  // namespace dalk::analysis
