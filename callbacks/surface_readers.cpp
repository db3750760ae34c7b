// The shared machinery of the surface-interpolation readers (surface_readers.h).
#include "callbacks/surface_readers.h"

#include "callbacks/callback_frame.h"
#include "callbacks/feature_helpers.h"
#include "engine/symbol_host.h"
#include "engine/variant_format.h"
#include "platform/com/variant.h"
#include "platform/com/errorinfo.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/pramlet/pramlet.h"
#include "server/class_map.h"

#include <limits>

namespace dalk::surface {
namespace {

// The same HRESULT value as kReported in callbacks/raster_io_shared.h, so a caller sees one
// failure code for numbered messages from either set of helpers.
constexpr HRESULT kMessageHresult = static_cast<HRESULT>(0x80041098);
constexpr LONG kCancelled = 10017;

using symbol::Query;

}  // namespace

// The limit is tested before anything is written, so a refused record leaves both the unit and the
// total as they were. A point record of two doubles and a float is 5 words and is charged (5 + 2)
// * 4 = 28 bytes, taking a new stream from 100 to 128. The sum is kept in 64 bits because a 32-bit
// one would overflow before the comparison. A total exactly at the limit is still written, and a
// record whose write fails stays charged.
RecordStream::Result RecordStream::Write(const void* record, int32_t words) {
    const int64_t total = m_total + (static_cast<int64_t>(words) + 2) * 4;
    if (total > kByteLimit) return kLimitReached;
    m_total = total;
    const int32_t zero = 0;
    return vwrite_(&m_unit, &zero, record, &words) == 0 ? kWritten : kWriteFailed;
}

// Needs (xp, yp) inside the window: a coordinate beyond an edge then differs from the previous
// point's, so no division is by zero. With a window of 0 to 10 both ways, (5, 5) to (15, 20) is
// first cut at xmax, giving (10, 12.5), then at ymax, giving (8.33, 10). The second cut must use
// the moved point, so x and y are updated in place and the other coordinate is computed before its
// own is overwritten.
void ClipLeaving(const Window& w, double xp, double yp, double& x, double& y) {
    if (x > w.xmax) {
        y = (y - yp) * (w.xmax - xp) / (x - xp) + yp;
        x = w.xmax;
    }
    if (w.xmin > x) {
        y = (w.xmin - xp) * (y - yp) / (x - xp) + yp;
        x = w.xmin;
    }
    if (y > w.ymax) {
        x = (x - xp) * (w.ymax - yp) / (y - yp) + xp;
        y = w.ymax;
    }
    if (w.ymin > y) {
        x = (x - xp) * (w.ymin - yp) / (y - yp) + xp;
        y = w.ymin;
    }
}

ComPtr<IPoint> NewWorkPoint() { return callbacks::Create<IPoint>(host::table::CLSID_GeometryPoint); }

// The empty test comes before the conversion because VariantChangeType turns an empty variant into
// 0, which would pass for a real value. *value is written only on success.
HRESULT FloatAttribute(IFeature* feature, LONG fieldIndex, float* value) {
    VariantHolder raw;
    HRESULT hr = feature->get_Value(fieldIndex, &raw);
    if (FAILED(hr)) return hr;
    if (GEOUTIL_IsVariantNothing(raw)) return E_FAIL;
    VariantHolder number;
    hr = VariantChangeTypeFormatted(&number, &raw, 0, VT_R4);
    if (FAILED(hr)) return hr;
    *value = number.fltVal;
    return S_OK;
}

HRESULT Report(LONG number) { return VUErrorMgr::SetGpmMessage(kMessageHresult, number, kClsidVUCallbackManager); }

void AnnounceFeatures(IVUProgressor* progressor, IFeatureClass* featureClass, const wchar_t* text) {
    LONGLONG count = 0;
    featureClass->FeatureCount(nullptr, &count);
    // A count that does not fit in 32 bits is announced as the largest LONG instead of being cut
    // to its low bits, which could show as a small or negative number.
    const LONG narrowed = count > std::numeric_limits<LONG>::max() || count < std::numeric_limits<LONG>::min()
                              ? std::numeric_limits<LONG>::max()
                              : static_cast<LONG>(count);
    if (progressor) progressor->OnProgress(-1, BString(text), 1, narrowed);
}

HRESULT OpenSource(VUCallbackManager* manager, IVUProgressor* progressor, BSTR name, unsigned steps,
                   const wchar_t* text, Source& source) {
    // Starts from a blank Source, so a reader that reuses one never keeps an interface or index of
    // an earlier symbol. After a failure the fields filled so far stay set.
    source = Source{};
    BString noItem(L"");
    if (FAILED(manager->OpenFeatureClass(name, noItem.Get(), &source.featureId))) return E_FAIL;
    IVUFeatureSymbolTable* symbols = manager->FeatureSymbols();
    if (!symbols || FAILED(symbols->IndexFromId(source.featureId, &source.index)) || source.index < 0) return E_FAIL;
    if (FAILED(symbols->GetFeatureClass(source.index, &source.featureClass)) || !source.featureClass) return E_FAIL;
    // The outcome of this step is not returned: a reader that needs the field has to look at
    // source.valueIndex itself.
    if (steps & kOpenValueField)
        ResolveZField(manager, source.featureClass.Get(), source.index, source.valueField.GetAddress(), &source.valueIndex);
    source.featureClass->get_ShapeType(&source.shapeType);
    // The cursor is restarted before it is fetched, so that a symbol read earlier is read again
    // from its first feature.
    symbols->RestartCursor(source.index);
    ComPtr<IUnknown> cursor;
    symbols->GetCursor(source.index, &cursor);
    source.cursor = Query<IFeatureCursor>(cursor.Get());
    if (!source.cursor) return E_FAIL;
    if (steps & kOpenProgress) AnnounceFeatures(progressor, source.featureClass.Get(), text);
    return S_OK;
}

HRESULT NextFeature(IFeatureCursor* cursor, IVUProgressor* progressor, ComPtr<IFeature>& feature) {
    feature.Reset();
    if (cursor->NextFeature(&feature) != S_OK || !feature) {
        feature.Reset();
        return S_FALSE;
    }
    // Progress is stepped once for each feature fetched, and a failing Step is taken as the user's
    // cancel. The progressor's own error object is dropped first so that message 10017 is the one
    // left on the thread.
    if (progressor && FAILED(progressor->Step())) {
        SetErrorInfo(0, nullptr);
        return Report(kCancelled);
    }
    return S_OK;
}

HRESULT NextShape(IFeatureCursor* cursor, IVUProgressor* progressor, const FeatureReaderState& reader,
                  bool passOverMissing, ComPtr<IFeature>& feature, ComPtr<IGeometry>& shape) {
    const bool projecting = reader.projectFeatures == 1 && reader.featureProjection;
    for (;;) {
        shape.Reset();
        HRESULT hr = NextFeature(cursor, progressor, feature);
        if (hr != S_OK) return hr;
        feature->get_Shape(&shape);
        // Without projection a null shape goes out with S_OK; the caller must be ready for it, as
        // ReadLineVertices is through its own interface checks.
        if (!projecting) return S_OK;
        if (!shape) {
            if (passOverMissing) continue;
            return E_FAIL;
        }
        return shape->Project(reader.featureProjection.Get());
    }
}

HRESULT PartStarts(IGeometry* shape, LONG vertexCount, LineParts& parts) {
    // The one-part answer is stored first, so each early S_OK below leaves a usable result. Parts
    // of 4 and 3 vertices give starts {0, 4, 7}, which replace it only when the last entry equals
    // vertexCount.
    parts.starts.assign({0, vertexCount});
    ComPtr<IGeometryCollection> collection = Query<IGeometryCollection>(shape);
    if (!collection) return E_FAIL;
    LONG partCount = 0;
    if (FAILED(collection->get_GeometryCount(&partCount))) return E_FAIL;
    if (partCount <= 1) return S_OK;
    // The host's shapes carry no separate list of part sizes: each part is asked for its
    // own vertex count. Parts that cannot be counted leave the line as one part.
    std::vector<LONG> starts(1, 0);
    for (LONG part = 0; part < partCount; ++part) {
        ComPtr<IGeometry> piece;
        LONG count = 0;
        ComPtr<IPointCollection> points;
        if (FAILED(collection->get_Geometry(part, &piece)) || !(points = Query<IPointCollection>(piece.Get())) ||
            FAILED(points->get_PointCount(&count)) || count < 0)
            return S_OK;
        starts.push_back(starts.back() + count);
    }
    if (starts.back() != vertexCount) return S_OK;
    parts.starts = std::move(starts);
    return S_OK;
}

// Vertices go to positions 1 to count, so xs and ys need capacity + 1 elements. The parts are
// cleared first, which makes VertexCount() 0 for a feature that is passed over.
HRESULT ReadLineVertices(VUCallbackManager* manager, LONG shapeType, IGeometry* shape, IPoint* work, double* xs,
                         double* ys, LONG capacity, LineParts& parts, BeforeVertices before, double cellSize) {
    parts.starts.clear();
    if (shapeType == 13) {
        ComPtr<ISegment> segment = Query<ISegment>(shape);
        if (!segment || capacity < 2) return E_FAIL;
        // Both ends: the first through the from-point call, the second through the to-point.
        ComPtr<IPoint> from = NewWorkPoint(), to = NewWorkPoint();
        if (!from || !to) return E_FAIL;
        if (FAILED(segment->QueryFromPoint(from.Get())) || FAILED(segment->QueryToPoint(to.Get()))) return E_FAIL;
        from->QueryCoords(&xs[1], &ys[1]);
        to->QueryCoords(&xs[2], &ys[2]);
        parts.starts = {0, 2};
        return S_OK;
    }
    if (shapeType != 3) return S_FALSE;
    if (IsUnusableShape(manager, shape)) return S_FALSE;
    if (!Query<IPolyline>(shape) || !Query<IGeometryCollection>(shape)) return E_FAIL;
    ComPtr<IPointCollection> points = Query<IPointCollection>(shape);
    if (!points) return E_FAIL;
    LONG count = 0;
    points->get_PointCount(&count);
    HRESULT hr = PartStarts(shape, count, parts);
    if (FAILED(hr)) return hr;
    if (before) {
        hr = before(shape, cellSize);
        if (FAILED(hr)) return hr;
        // The adjustment may change the vertices: count them again.
        points->get_PointCount(&count);
        if (count != parts.VertexCount()) PartStarts(shape, count, parts);
    }
    // Checked after the adjustment and before the first store, so a line that has grown past the
    // arrays is refused as a whole and never partly written.
    if (count > capacity || count < 0) return E_FAIL;
    for (LONG vertex = 0; vertex < count; ++vertex) {
        if (FAILED(points->QueryPoint(vertex, work))) return E_FAIL;
        work->QueryCoords(&xs[vertex + 1], &ys[vertex + 1]);
    }
    return S_OK;
}

HRESULT NextLineVertices(VUCallbackManager* manager, const Source& source, IVUProgressor* progressor,
                         bool passOverMissing, IPoint* work, double* xs, double* ys, LONG capacity,
                         ComPtr<IFeature>& feature, LineParts& parts, BeforeVertices before, double cellSize) {
    for (;;) {
        ComPtr<IGeometry> shape;
        HRESULT hr = NextShape(source.cursor.Get(), progressor, manager->ReaderState(), passOverMissing, feature, shape);
        if (hr == S_FALSE || FAILED(hr)) return hr;
        hr = ReadLineVertices(manager, source.shapeType, shape.Get(), work, xs, ys, capacity, parts, before, cellSize);
        // S_FALSE means two things here: from NextShape it ends the data and is returned above,
        // from ReadLineVertices it only skips this feature, so the loop goes on.
        if (hr != S_FALSE) return hr;
    }
}

}  // namespace dalk::surface
