/*
 * Traces contour lines through given locations of a grid with the legacy tracer and returns them
 * as host geometries. Many points or a single one take the same path: GuardedTrace runs
 * TraceLocation, which yields the vertices of a line or else the value of the cell, and MakeLine
 * turns vertices into a polyline in the grid's spatial reference. Separate helpers bring an
 * operand to the executed state and turn the analysis extent into window coordinates.
 */
#include "grid/contour_points.h"

#include "grid/legacy_guard.h"
#include "grid/statement_core.h"
#include "platform/pramlet/geoutil_frames.h"

#include "platform/com/variant.h"
#include "platform/host/table/geometry_bag.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/pramlet/geoutil_service.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/wks.h"

#include <vector>

namespace dalk::analysis {
namespace {

// The only kind of extent ContourBounds uses; with another kind it returns its default window.
constexpr LONG kKindExplicitExtent = 3;

template <class T>
HRESULT Create(const CLSID& clsid, ComPtr<T>& out) {
    out.Reset();
    HRESULT hr = YbCreateInstance(clsid, nullptr, 23, uuidof<T>(), out.AsVoid());
    // Turns success without an object into a failure, so callers may use `out` after testing only
    // the result.
    if (SUCCEEDED(hr) && !out) hr = E_FAIL;
    return hr;
}

// One location traced on a tracer of its own: the vertices when a line passes, else the
// cell's value when one can be read (otherwise value keeps what it had).
struct Traced {
    int32_t count = 0;
    std::vector<WKSPoint> vertices;
    bool cellRead = false;
};

HRESULT TraceLocation(const ContourGrid& grid, double x, double y, double& value, Traced& traced);

HRESULT GuardedTrace(const ContourGrid& grid, double x, double y, double& value, Traced& traced) {
    return GuardLegacyCall(grid.clsid, [&] { return TraceLocation(grid, x, y, value, traced); });
}

HRESULT TraceLocation(const ContourGrid& grid, double x, double y, double& value, Traced& traced) {
    // The tracer is a raw handle, so each return path below has to destroy it.
    void* tracer = CTRACE_New(grid.name.c_str(), grid.bounds);
    traced.count = CTRACE_ConstructContour(tracer, x, y, &value);
    if (traced.count <= 0) {
        CTRACE_Destroy(tracer);
        traced.count = 0;
        int32_t type = 0, integer = 0;
        float real = 0.0f;
        traced.cellRead = GridCellValue(grid.name.c_str(), x, y, &type, &integer, &real, nullptr, nullptr, nullptr) > 0;
        // Type 1 means the cell's value arrived in `integer`; otherwise `real` is taken.
        if (traced.cellRead) value = type == 1 ? static_cast<double>(integer) : static_cast<double>(real);
        return S_OK;
    }
    // Room for one x and one y per vertex, stored in turn: 3 vertices take 6 doubles.
    auto* buffer = static_cast<double*>(CAllocate1(2 * traced.count, 8));
    if (!buffer) {
        CTRACE_Destroy(tracer);
        return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgNoMemory, grid.clsid);
    }
    const int32_t copied = CTRACE_QueryContour(tracer, buffer);
    // A smaller number shortens the list, for example from 5 to 4. A larger one is not taken over,
    // because the buffer has room for `count` pairs only.
    if (copied > 0 && copied <= traced.count) traced.count = copied;
    traced.vertices.resize(static_cast<size_t>(traced.count));
    for (size_t i = 0; i < traced.vertices.size(); ++i) traced.vertices[i] = {buffer[2 * i], buffer[2 * i + 1]};
    CFree1(buffer);
    CTRACE_Destroy(tracer);
    return S_OK;
}

// A new contour line in the grid's system; the result is that of filling it.
HRESULT MakeLine(const ContourGrid& grid, const Traced& traced, ComPtr<IPolyline>& line) {
    // `vertices` and `line` are two interfaces of one object, so points added through the first
    // belong to the second. The line is already set when adding them fails.
    ComPtr<IPointCollection> vertices;
    HRESULT hr = Create(host::table::CLSID_GeometryPolyline, vertices);
    if (FAILED(hr) || FAILED(hr = QueryTo(vertices.Get(), &line))) return hr;
    line->putref_SpatialReference(grid.sr.Get());
    return vertices->AddWKSPoints(traced.count, traced.vertices.data());
}

}  // namespace

HRESULT EnsureOperandEvaluated(const OperandView& view, const CLSID& clsid) {
    switch (view.State()) {
        case operand::kStateOpen:
        case operand::kStateComplete:
            return view.Evaluate();
        case operand::kStateExecuted:
            return S_OK;
        default:
            return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgCannotEvaluate, clsid);
    }
}

HRESULT ContourBounds(IRasterAnalysisEnvironmentBase* settings, ISpatialReference* sr, double bounds[4]) {
    // Upper values below the lower ones make an inverted window. It is returned with S_OK whenever
    // there is no usable explicit extent, so callers do not see that as an error.
    bounds[0] = bounds[1] = 0.0;
    bounds[2] = bounds[3] = -1.0;
    if (!settings) return S_OK;
    LONG kind = 0;
    ComPtr<IEnvelope> extent;
    if (FAILED(settings->GetExtent(&kind, &extent)) || kind != kKindExplicitExtent ||
        !GEOUTIL_IsValidExtent(extent.Get(), false))
        return S_OK;
    ComPtr<IEnvelope> window = extent;
    ComPtr<ISpatialReference> own;
    extent->get_SpatialReference(&own);
    // Only an extent and a grid that both know their systems can be projected.
    if (GEOUTIL_IsValidSpatialReference(sr) && GEOUTIL_IsValidSpatialReference(own.Get())) {
        window.Reset();
        if (HRESULT hr = GEOUTIL_ProjectExtent(extent.Get(), sr, &window); FAILED(hr)) return hr;
    }
    return window->QueryCoords(&bounds[0], &bounds[1], &bounds[2], &bounds[3]);
}

// Each point goes to `valued` in input order, but only those with a line add to `contours`: if the
// second of three has none, there are three points and two lines, so indices do not correspond.
// The outputs are written only at the end; an earlier failure leaves them untouched.
HRESULT TraceContours(const ContourGrid& grid, IPointCollection* points, IUnknown** contours, IUnknown** valued) {
    ComPtr<IGeometryCollection> lines;
    ComPtr<IPointCollection> located;
    HRESULT hr = Create(host::table::CLSID_GeometryBag, lines);
    if (FAILED(hr) || FAILED(hr = Create(host::table::CLSID_HostMultipoint, located))) return hr;
    ComPtr<IGeometry> linesShape, locatedShape;
    if (FAILED(hr = QueryTo(lines.Get(), &linesShape)) || FAILED(hr = QueryTo(located.Get(), &locatedShape)))
        return hr;
    linesShape->putref_SpatialReference(grid.sr.Get());
    locatedShape->putref_SpatialReference(grid.sr.Get());
    // The points keep their values as z.
    if (ComPtr<IZAware> aware; SUCCEEDED(QueryTo(located.Get(), &aware))) aware->put_ZAware(VARIANT_TRUE);

    LONG count = 0;
    if (FAILED(hr = points->get_PointCount(&count))) return hr;
    VARIANT missing = vtMissing;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IPoint> point;
        if (FAILED(hr = points->get_Point(i, &point))) return hr;
        double x = 0.0, y = 0.0, value = kNoContourValue;
        if (FAILED(hr = point->QueryCoords(&x, &y))) return hr;
        Traced traced;
        if (FAILED(hr = GuardedTrace(grid, x, y, value, traced))) return hr;
        // The z is the value the tracer gave, else the cell's value, else kNoContourValue.
        point->put_Z(value);
        if (FAILED(hr = located->AddPoint(point.Get(), &missing, &missing))) return hr;
        if (traced.count == 0) continue;
        ComPtr<IPolyline> line;
        if (FAILED(hr = MakeLine(grid, traced, line))) return hr;
        if (FAILED(hr = lines->AddGeometry(line.Get(), &missing, &missing))) return hr;
    }
    *contours = ComPtr<IUnknown>(lines.Get()).Detach();
    *valued = ComPtr<IUnknown>(located.Get()).Detach();
    return S_OK;
}

// When no line passes and no cell can be read, the result is S_OK with neither `line` nor `value`
// written, so the caller must initialise both.
HRESULT TraceContour(const ContourGrid& grid, IPoint* point, IPolyline** line, double* value) {
    double x = 0.0, y = 0.0;
    HRESULT hr = point->QueryCoords(&x, &y);
    if (FAILED(hr)) return hr;
    double level = kNoContourValue;
    Traced traced;
    if (FAILED(hr = GuardedTrace(grid, x, y, level, traced))) return hr;
    if (traced.count == 0) {
        // Without a cell either the value stays 0.
        if (traced.cellRead) *value = level;
        return S_OK;
    }
    *value = level;
    ComPtr<IPolyline> made;
    hr = MakeLine(grid, traced, made);
    *line = made.Detach();
    // A failure to fill the line is returned together with the level and whatever line was made.
    return hr;
}

}  // namespace dalk::analysis
