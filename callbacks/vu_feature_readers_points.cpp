// The point and sink readers of the surface interpolation: every point of a feature symbol
// inside the window becomes a point record (offsets from the window's lower-left corner
// and a value) on the engine's scratch unit, counted in the engine's grid.
#include "engine/symbol_host.h"
#include "callbacks/feature_helpers.h"
#include "callbacks/surface_readers.h"
#include "callbacks/vu_callback_manager.h"
#include "platform/legacy/quennet/quennet.h"
#include "platform/pramlet/pramlet.h"

#include <algorithm>

namespace dalk {
namespace {

using symbol::Guarded;


// The value of a point by its symbol's value field. S_FALSE when none is read (a "Shape"
// field on a shape with neither z nor m).
HRESULT SurfacePointValue(const surface::Source& source, IGeometry* shape, IPoint* point, IFeature* feature,
                          float* value) {
    double coordinate = 0;
    HRESULT hr = S_OK;
    const ValueSource from = ValueSourceOf(source.valueField.c_str());
    if (from == ValueSource::ShapeAuto) {
        LONG hasZ = 0, hasM = 0;
        GetShapeZMFlags(nullptr, source.shapeType, shape, &hasZ, &hasM);
        if (hasZ) hr = point->get_Z(&coordinate);
        else if (hasM) hr = point->get_M(&coordinate);
        else return S_FALSE;
    } else if (from == ValueSource::Z) {
        hr = point->get_Z(&coordinate);
    } else if (from == ValueSource::M) {
        hr = point->get_M(&coordinate);
    } else {
        // Only a point class has an attribute to read; the others have an empty value.
        if (source.shapeType != 1) return E_FAIL;
        return surface::FloatAttribute(feature, source.valueIndex, value);
    }
    if (FAILED(hr)) return hr;
    *value = static_cast<float>(coordinate);
    return S_OK;
}

// A point feature's shape (projected when the reader state asks) and its coordinates.
struct PointShape {
    ComPtr<IGeometry> shape;
    ComPtr<IPoint> point;
    double x = 0, y = 0;
};

// The loop's next feature with its point shape, projected by `project`, and coordinates:
// S_OK with one, S_FALSE at the end of the data; a feature without a point fails the reader.
template <class Project>
HRESULT NextPoint(const surface::Source& source, IVUProgressor* progressor, Project&& project,
                  ComPtr<IFeature>& feature, PointShape& at) {
    HRESULT hr = surface::NextFeature(source.cursor.Get(), progressor, feature);
    if (hr == S_FALSE || FAILED(hr)) return hr;
    hr = feature->get_Shape(&at.shape);
    if (FAILED(hr)) return hr;
    if (!at.shape) return E_FAIL;
    if (FAILED(hr = project(at.shape.Get()))) return hr;
    if (FAILED(at.shape.As(at.point)) || !at.point) return E_FAIL;
    at.point->QueryCoords(&at.x, &at.y);
    return S_OK;
}

}  // namespace

HRESULT VUCallbackManager::ReadSurfacePoints(BSTR name, LONG* unit, int8_t* grid8, int16_t* grid16, LONG* cellLimit,
                                             LONG* columns, LONG*, double* xmin, double* xmax, double* ymin,
                                             double* ymax, double* cellSize, float* zLow, float* zHigh, LONG* written,
                                             LONG* recordCounter, double* zSum, LONG* featuresRead, LONG* inRange,
                                             LONG* counted) {
    return Guarded([&]() -> HRESULT {
        surface::Source source;
        if (FAILED(surface::OpenSource(this, m_progressor.Get(), name, surface::kOpenValueField | surface::kOpenProgress,
                                       L"Reading points...", source)))
            return E_FAIL;
        *featuresRead = 0;
        *inRange = 0;
        *counted = 0;
        surface::RecordStream stream(*unit);
        surface::CountGrid grid(grid8, grid16, *columns);
        const surface::Window window{*xmin, *xmax, *ymin, *ymax};
        LONG own = 0;
        ComPtr<IFeature> feature;
        const auto project = [this](IGeometry* shape) { return ProjectShape(shape); };
        for (;;) {
            PointShape at;
            HRESULT hr = NextPoint(source, m_progressor.Get(), project, feature, at);
            if (hr == S_FALSE) break;
            if (FAILED(hr)) return hr;
            // A point whose field names a coordinate it lacks gets 0.
            float z = 0;
            hr = SurfacePointValue(source, at.shape.Get(), at.point.Get(), feature.Get(), &z);
            if (FAILED(hr)) return hr;
            ++*featuresRead;
            if (!surface::Inside(window, at.x, at.y)) continue;
            const float zlo = zminxy_(&at.x, &at.y, zLow);
            if (zlo > z || z > *zHigh) continue;
            ++*inRange;
            const double dx = surface::PositiveOrZero(at.x - *xmin), dy = surface::PositiveOrZero(at.y - *ymin);
            if (grid.Present()) {
                const int64_t cell = grid.CellOf(dx, dy, *cellSize);
                const int32_t count = grid.Get(cell);
                if (count < 0 || count >= *cellLimit) continue;
                grid.Set(cell, count + 1);
            }
            ++*counted;
            if (stream.Point(dx, dy, z) != surface::RecordStream::kWritten) return E_FAIL;
            if (recordCounter) ++*recordCounter;
            *zSum += z;
            ++own;
        }
        *written += own;
        return S_OK;
    });
}

HRESULT VUCallbackManager::ReadSurfaceSinks(BSTR name, LONG* unit, int8_t* grid8, int16_t* grid16, LONG* cellLimit,
                                            LONG* columns, LONG*, double* xmin, double* xmax, double* ymin,
                                            double* ymax, double* cellSize, float* zLow, float* zHigh, LONG* written,
                                            LONG* inRange, double* valueSum, LONG* featuresRead, LONG* inside) {
    return Guarded([&]() -> HRESULT {
        surface::Source source;
        if (FAILED(surface::OpenSource(this, m_progressor.Get(), name, surface::kOpenValueField | surface::kOpenProgress,
                                       L"Reading sinks...", source)))
            return E_FAIL;
        *featuresRead = 0;
        *inside = 0;
        surface::RecordStream stream(*unit);
        surface::CountGrid grid(grid8, grid16, *columns);
        const surface::Window window{*xmin, *xmax, *ymin, *ymax};
        float v = *zLow - 1;
        LONG own = 0;
        ComPtr<IFeature> feature;
        const auto project = [this](IGeometry* shape) { return ProjectShape(shape); };
        for (;;) {
            PointShape at;
            HRESULT hr = NextPoint(source, m_progressor.Get(), project, feature, at);
            if (hr == S_FALSE) break;
            if (FAILED(hr)) return hr;
            // A sink without a value of its own keeps the running value.
            hr = SurfacePointValue(source, at.shape.Get(), at.point.Get(), feature.Get(), &v);
            if (FAILED(hr)) return hr;
            ++*featuresRead;
            if (!surface::Inside(window, at.x, at.y)) continue;
            const float zlo = zminxy_(&at.x, &at.y, zLow);
            const double dx = surface::PositiveOrZero(at.x - *xmin), dy = surface::PositiveOrZero(at.y - *ymin);
            const int64_t cell = grid.Present() ? grid.CellOf(dx, dy, *cellSize) : -1;
            if (grid.Present() && grid.Get(cell) < 0)
                v = static_cast<float>(std::min(static_cast<double>(v), static_cast<double>(*zLow) - 100.0));
            ++*inside;
            if (stream.Point(dx, dy, v) != surface::RecordStream::kWritten) return E_FAIL;
            ++own;
            if (zlo <= v && v <= *zHigh) {
                if (grid.Present()) grid.Set(cell, std::min(grid.Get(cell) + 1, *cellLimit));
                ++*inRange;
                *valueSum += v;
            }
        }
        *written += own;
        return S_OK;
    });
}

}  // namespace dalk
