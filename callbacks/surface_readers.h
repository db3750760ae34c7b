// What the surface-interpolation readers of VUCallbackManager share (the point, sink,
// stream, contour, cliff, polygon and lake readers, vu_feature_readers_*.cpp): the record
// stream to a scratch unit with its byte limit, the count grid over the window, the
// inside test and the clip of a segment that leaves the window, the opening of a feature
// symbol with its progress, the feature loop with its cancel, and the vertices of a line
// feature in the engine's work arrays (position 1 first, position 0 left alone).
#pragma once

#include "callbacks/vu_callback_manager.h"
#include "engine/symbol_host.h"
#include "platform/host/table/feature.h"
#include "platform/tolvek/bstring.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <vector>

namespace dalk::surface {

// Records of one unit, each one vwrite_ call; a running byte total that starts at 100
// and grows by (words + 2) * 4 per record refuses the record that would pass 2^31 - 1.
class RecordStream {
public:
    static constexpr int64_t kByteLimit = 0x7FFFFFFF;
    enum Result { kWritten, kLimitReached, kWriteFailed };

    explicit RecordStream(LONG unit) : m_unit(unit), m_total(s_initialTotal) {}
    Result Write(const void* record, int32_t words);

    // Pointers to the fields of a record, packed without padding.
    template <class... Fields>
    Result WriteFields(const Fields&... fields) {
        static_assert(((sizeof(Fields) % 4 == 0) && ...), "records are whole 32-bit words");
        uint8_t bytes[(sizeof(Fields) + ...)];
        size_t at = 0;
        ((std::memcpy(bytes + at, &fields, sizeof(Fields)), at += sizeof(Fields)), ...);
        return Write(bytes, static_cast<int32_t>(sizeof bytes / 4));
    }
    Result Point(double dx, double dy, float z) { return WriteFields(dx, dy, z); }
    Result Vertex(double dx, double dy) { return WriteFields(dx, dy); }
    Result LineHeader(int32_t count) { return WriteFields(count); }
    Result ContourHeader(int32_t count, float z) { return WriteFields(count, z); }
    Result NumberedHeader(int32_t count, int32_t number) { return WriteFields(count, number); }
    // The vertices at positions 0..count-1 of x and y after a header record (its result
    // given), up to the first record not written.
    Result Vertices(Result header, const double* x, const double* y, int32_t count) {
        for (int32_t i = 0; i < count && header == kWritten; ++i) header = Vertex(x[i], y[i]);
        return header;
    }

    int64_t Total() const { return m_total; }
    // Where the total of every new stream starts (a test reaches the limit cheaply).
    static void SetInitialTotal(int64_t bytes) { s_initialTotal = bytes; }

private:
    static inline int64_t s_initialTotal = 100;
    LONG m_unit;
    int64_t m_total;
};

struct Window {
    double xmin = 0, xmax = 0, ymin = 0, ymax = 0;
};

// Outside only when a comparison says so: a NaN coordinate counts as inside.
inline bool Inside(const Window& w, double x, double y) {
    return !(w.xmin > x || x > w.xmax || w.ymin > y || y > w.ymax);
}

// From the last vertex kept inside (xp, yp) to the outside vertex (x, y): the point where
// the segment leaves the window, by four cuts in order, each on the result of the last.
void ClipLeaving(const Window& w, double xp, double yp, double& x, double& y);

// The engine's grid of counters over the window, 8-bit or 16-bit cells (at most one of
// the two is given), rows of columns + 2 cells.
class CountGrid {
public:
    CountGrid(int8_t* cells8, int16_t* cells16, LONG columns) : m_cells8(cells8), m_cells16(cells16), m_columns(columns) {}
    bool Present() const { return m_cells8 || m_cells16; }
    // The cell of offsets (dx, dy): column trunc(dx / c + 1.5), row trunc(dy / c + 1.5).
    int64_t CellOf(double dx, double dy, double cellSize) const {
        const int64_t column = static_cast<int64_t>(std::trunc(dx / cellSize + 1.5));
        const int64_t row = static_cast<int64_t>(std::trunc(dy / cellSize + 1.5));
        return column + row * (static_cast<int64_t>(m_columns) + 2);
    }
    int32_t Get(int64_t cell) const { return m_cells8 ? m_cells8[cell] : m_cells16[cell]; }
    // Stored in the grid's own width.
    void Set(int64_t cell, int32_t value) {
        if (m_cells8) m_cells8[cell] = static_cast<int8_t>(value);
        else m_cells16[cell] = static_cast<int16_t>(value);
    }

private:
    int8_t* m_cells8;
    int16_t* m_cells16;
    LONG m_columns;
};

// Field names compare without regard to case.
inline bool NameIs(const wchar_t* name, const wchar_t* text) { return symbol::EqualNoCase(name ? name : L"", text); }

// An offset replaced by 0 unless it is greater than 0 (a NaN becomes 0 too).
inline double PositiveOrZero(double offset) { return offset > 0 ? offset : 0.0; }

// The opened feature symbol of a reader.
struct Source {
    LONG featureId = -1;
    LONG index = -1;
    ComPtr<IFeatureClass> featureClass;
    BString valueField;
    LONG valueIndex = -1;
    LONG shapeType = 0;
    ComPtr<IFeatureCursor> cursor;
};

// Which of the common opening steps a reader takes.
enum OpenSteps : unsigned {
    kOpenValueField = 1,   // resolve the value field
    kOpenProgress = 2,     // announce the feature count with `text`
};

// The opening of every surface reader; E_FAIL when the symbol, its class or cursor is
// missing (the open itself reports 10410).
HRESULT OpenSource(VUCallbackManager* manager, IVUProgressor* progressor, BSTR name, unsigned steps,
                   const wchar_t* text, Source& source);
// Announces the class's feature count (narrowed to 32 bits) to the progressor.
void AnnounceFeatures(IVUProgressor* progressor, IFeatureClass* featureClass, const wchar_t* text);

// The next feature of the loop: S_OK with one, S_FALSE at the end of the data, or the
// result of the cancel report (10017, after the thread's error object is cleared).
HRESULT NextFeature(IFeatureCursor* cursor, IVUProgressor* progressor, ComPtr<IFeature>& feature);

// The loop's next feature with its shape (the shape call's result is not asked), projected
// when the reader state says so. While projecting, a feature without a shape fails the
// reader, or with `passOverMissing` is passed over. S_FALSE at the end of the data.
HRESULT NextShape(IFeatureCursor* cursor, IVUProgressor* progressor, const FeatureReaderState& reader,
                  bool passOverMissing, ComPtr<IFeature>& feature, ComPtr<IGeometry>& shape);

// A feature's attribute as the engine's float: the read's failure, E_FAIL for an empty or
// null value, the conversion's failure for a value that is no number.
HRESULT FloatAttribute(IFeature* feature, LONG fieldIndex, float* value);

// Reports a message through VUErrorMgr with the manager as its source.
HRESULT Report(LONG number);

// The vertices of a line feature in the work arrays and the starts of its parts
// (starts[p] vertices come before part p; starts.back() is the vertex count).
struct LineParts {
    std::vector<LONG> starts;
    LONG VertexCount() const { return starts.empty() ? 0 : starts.back(); }
    LONG PartCount() const { return starts.empty() ? 0 : static_cast<LONG>(starts.size()) - 1; }
};

// Called for a polyline between making its parts and reading its vertices.
using BeforeVertices = HRESULT (*)(IGeometry* shape, double cellSize);

// By the class's shape type: 13 a segment (two vertices), 3 a polyline (all parts), other
// types nothing. S_OK when the arrays hold the line; S_FALSE to pass the feature over
// (another type, or a polyline that IsUnusableShape rejects); E_FAIL for a missing shape
// or interface and for more vertices than `capacity`.
HRESULT ReadLineVertices(VUCallbackManager* manager, LONG shapeType, IGeometry* shape, IPoint* work, double* xs,
                         double* ys, LONG capacity, LineParts& parts, BeforeVertices before = nullptr,
                         double cellSize = 0);

// The loop's next line of the source with its vertices in the work arrays: NextShape, then
// ReadLineVertices, passing over the features that it passes over. S_FALSE at the end of
// the data.
HRESULT NextLineVertices(VUCallbackManager* manager, const Source& source, IVUProgressor* progressor,
                         bool passOverMissing, IPoint* work, double* xs, double* ys, LONG capacity,
                         ComPtr<IFeature>& feature, LineParts& parts, BeforeVertices before = nullptr,
                         double cellSize = 0);

// The vertex count of each part of a shape with a part collection (one part without one).
HRESULT PartStarts(IGeometry* shape, LONG vertexCount, LineParts& parts);

// A new work point (null when the host cannot make one).
ComPtr<IPoint> NewWorkPoint();

}  // namespace dalk::surface

namespace dalk {
// The area of a ring (arrays from index 0) whose last vertex lies within `tolerance` of its
// first in x and in y: half the absolute shoelace sum; -1 when it is not closed. Used by
// the polygon and lake readers.
double ClosedRingArea(int32_t n, const double* x, const double* y, double tolerance);
}  // namespace dalk
