// Cell paths over whole cells (packed directions) and continuous cell coordinates (angles).
#include "filters/cell_path.h"

#include "platform/com/variant.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/vu_error.h"
#include "platform/tolvek/create_instance.h"

#include <cmath>
#include <stdexcept>

namespace Vu {
namespace {

// Records a walk across a raster and turns it into map geometry. The direction form packs each
// move into four bits and finds positions again by replaying the moves from the start cell; the
// angle form stores each position with its angle and can be split into parts. Either is started
// with InitPath, extended with AddPoint and then read with Next or converted to a polyline. In the
// direction form CalcExtent, Next and AsPointArray share one cursor, so running one disturbs
// another. The exported function at the end uses this form to follow flow codes downstream.
constexpr DWORD kClassContext = 23;
constexpr double kPi = 3.141592653589793;

struct Offset {
    int32_t dx;
    int32_t dy;
};
// Indexed by enumBLDirection 0 to 9.
constexpr Offset kOffsets[10] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}, {-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {0, 0}};

[[noreturn]] void ThrowUnrecognized() { throw wruntime_error(L"unrecognized direction"); }

// Stricter than s_GetNeighbor: a value above 8 throws, because replaying a damaged entry would put
// every later cell in the wrong place.
CellPos<int32_t> Moved(CellPos<int32_t> p, uint8_t direction) {
    if (direction > 8) ThrowUnrecognized();
    return {p.x + kOffsets[direction].dx, p.y + kOffsets[direction].dy};
}

// Whole cell coordinates mean cell centres, hence the added half, and rows count down from the
// top. With XMin 100, YMax 200 and a cell size of 10, column 2 and row 1 give x 125 and y 185.
WKSPoint CellToMap(const WKSEnvelope& envelope, double cellSize, double column, double row) {
    return {envelope.XMin + (column + 0.5) * cellSize, envelope.YMax - (row + 0.5) * cellSize};
}

// The else branches rely on the minimum never exceeding the maximum. The constructors ensure this
// by starting the extent as the single start point.
template <class T>
void Widen(CellExt<T>& extent, T x, T y) {
    if (x < extent.xMin) extent.xMin = x;
    else if (x > extent.xMax) extent.xMax = x;
    if (y < extent.yMin) extent.yMin = y;
    else if (y > extent.yMax) extent.yMax = y;
}

// A geometry of class clsid in sr holding the points; null when it cannot be made.
template <class I>
ComPtr<I> MakeLine(const CLSID& clsid, ISpatialReference* sr, const std::vector<WKSPoint>* points) {
    // Passing null for the points gives an empty geometry, which the multi-part polyline needs as
    // a container for its paths.
    ComPtr<I> line;
    if (FAILED(YbCreateInstance(clsid, nullptr, kClassContext, uuidof<I>(), line.AsVoid())) || !line) return nullptr;
    ComPtr<IGeometry> geometry;
    if (FAILED(QueryTo(line.Get(), &geometry)) || FAILED(geometry->putref_SpatialReference(sr))) return nullptr;
    if (points) {
        ComPtr<IPointCollection> collection;
        if (FAILED(QueryTo(line.Get(), &collection)) ||
            FAILED(collection->AddWKSPoints(static_cast<LONG>(points->size()), points->data())))
            return nullptr;
    }
    return line;
}

}  // namespace

// Does not throw: 0, 9 and anything above 9 return the position unchanged.
CellPos<int32_t> s_GetNeighbor(CellPos<int32_t> position, enumBLDirection direction) {
    if (direction > 9) return position;
    return {position.x + kOffsets[direction].dx, position.y + kOffsets[direction].dy};
}

// The differences are taken in 64 bits so that cells far apart cannot overflow. Equal cells give
// 0, since the search meets that entry before the equal one at 9; cells that do not touch give
// BLDirectionInvalid.
enumBLDirection s_CellDirectionFromNeighbor(CellPos<int32_t> from, CellPos<int32_t> to) {
    const int64_t dx = int64_t(to.x) - from.x, dy = int64_t(to.y) - from.y;
    for (uint8_t d = 0; d <= 9; ++d)
        if (kOffsets[d].dx == dx && kOffsets[d].dy == dy) return static_cast<enumBLDirection>(d);
    return BLDirectionInvalid;
}

// Each direction is a single bit, going clockwise from east. Zero and sums of several bits, such
// as 3, give BLDirectionNone, which ends a trace.
enumBLDirection s_CellDirectionFromFlowDirection(uint8_t code) {
    switch (code) {
        case 1: return BLDirectionEast;
        case 2: return BLDirectionSouthEast;
        case 4: return BLDirectionSouth;
        case 8: return BLDirectionSouthWest;
        case 16: return BLDirectionWest;
        case 32: return BLDirectionNorthWest;
        case 64: return BLDirectionNorth;
        case 128: return BLDirectionNorthEast;
        default: return BLDirectionNone;
    }
}

// ---- direction path -------------------------------------------------------------------------

CellPath<enumBLDirection>::CellPath(CellPos<int32_t> start)
    : m_extent{start.x, start.y, start.x, start.y}, m_start(start), m_current(start) {}

// The source keeps its counts while its moves are taken away, so it must not be read afterwards.
CellPath<enumBLDirection>::CellPath(CellPath&& other) noexcept
    : m_moves(std::move(other.m_moves)),
      m_extent(other.m_extent),
      m_start(other.m_start),
      m_current(other.m_current),
      m_written(other.m_written),
      m_cells(other.m_cells),
      m_index(other.m_index),
      m_pending(other.m_pending),
      m_edgePath(other.m_edgePath),
      m_finished(other.m_finished) {}

// Counts the start cell as entry 0, whose zero nibble means no move, so replaying it yields the
// start itself. Stored moves are not cleared here; EmptyPath does that and has to come first when
// a path is reused.
void CellPath<enumBLDirection>::InitPath() {
    m_cells = 1;
    m_written = 0;
    m_pending = 0;
}

// Two entries share a byte, the even one in the low half. Entry 5 is the high half of byte 2. The
// entry must be below m_cells.
enumBLDirection CellPath<enumBLDirection>::EntryAt(int32_t entry) const {
    const size_t byteIndex = static_cast<size_t>(entry) / 2;
    // The last entry of an unfinished path with an odd count is still in the pending byte.
    const uint8_t byte = byteIndex < m_moves.size() ? m_moves[byteIndex] : m_pending;
    return static_cast<enumBLDirection>((entry % 2 == 0) ? (byte & 0x0F) : (byte >> 4));
}

// New entries gather in m_pending until both halves are filled. After the start, the moves 1, 2
// and 3 give the bytes 0x10 and 0x32.
void CellPath<enumBLDirection>::SetEntry(int32_t entry, enumBLDirection direction) {
    const size_t byteIndex = static_cast<size_t>(entry) / 2;
    const bool high = entry % 2 != 0;
    const uint8_t nibble = static_cast<uint8_t>(direction & 0x0F);
    // An entry rewritten after RemoveLastMove replaces its nibble in place.
    uint8_t& byte = byteIndex < m_moves.size() ? m_moves[byteIndex] : m_pending;
    byte = high ? static_cast<uint8_t>((byte & 0x0F) | (nibble << 4)) : static_cast<uint8_t>((byte & 0xF0) | nibble);
    // The address test tells a newly filled pending byte from one rewritten inside m_moves.
    // Without it, a rewrite would append a byte and shift all later entries.
    if (high && &byte == &m_pending) {
        m_moves.push_back(m_pending);
        m_pending = 0;
    }
}

// The position is ignored, since the cell is worked out again from the directions. The caller must
// pass the direction that really leads there from the last cell.
void CellPath<enumBLDirection>::AddPoint(CellPos<int32_t>, enumBLDirection direction) {
    SetEntry(m_cells, direction);
    ++m_cells;
}

// Only the count drops. The old bits stay until the next AddPoint overwrites them, and no reader
// looks past m_cells.
void CellPath<enumBLDirection>::RemoveLastMove() {
    if (m_cells > 0) --m_cells;
}

void CellPath<enumBLDirection>::FinishPath() {
    m_finished = 1;
    // With an odd count the last entry is still alone in the pending byte. Three cells need two
    // bytes, so the byte is added only if m_moves is shorter than that, which also keeps a second
    // call from adding it again.
    if (m_cells % 2 != 0 && m_moves.size() < static_cast<size_t>(m_cells + 1) / 2) m_moves.push_back(m_pending);
}

void CellPath<enumBLDirection>::FinishEdgePath() {
    FinishPath();
    m_edgePath = 1;
}

// The start cell, the extent and the finished flag are kept. The count becomes 0, so InitPath must
// run before moves are added again.
void CellPath<enumBLDirection>::EmptyPath() {
    m_written = m_cells = m_index = 0;
    m_pending = 0;
    m_edgePath = 0;
    m_moves.clear();
}

// Replays the whole path and only ever widens the extent, so moves removed after an earlier call
// still count in it. The cursor ends up past the last entry; call Begin before Next.
void CellPath<enumBLDirection>::CalcExtent() {
    m_current = m_start;
    m_index = 0;
    for (; m_index < m_cells; ++m_index) {
        m_current = Moved(m_current, EntryAt(m_index));
        Widen(m_extent, m_current.x, m_current.y);
    }
}

void CellPath<enumBLDirection>::Begin() {
    m_current = m_start;
    m_index = 0;
}

// After InitPath the first call returns the start cell with direction 0. At the end it returns
// false and leaves both outputs untouched.
bool CellPath<enumBLDirection>::Next(CellPos<int32_t>& position, enumBLDirection& direction) {
    if (m_index >= m_cells) return false;
    const enumBLDirection d = EntryAt(m_index);
    m_current = Moved(m_current, d);
    position = m_current;
    direction = d;
    ++m_index;
    return true;
}

// With merge, a run of equal directions keeps only its last point. From (0,0), the moves 1, 1 and
// 3 visit (1,0), (2,0) and (2,1), and the result holds (0,0), (2,0) and (2,1). The cursor is
// moved, so a walk with Next has to be restarted afterwards.
std::vector<WKSPoint> CellPath<enumBLDirection>::AsPointArray(const WKSEnvelope& envelope, double cellSize,
                                                             bool merge) {
    std::vector<WKSPoint> points;
    points.reserve(static_cast<size_t>(std::max(m_cells, 0)));
    m_index = 0;
    m_current = m_start;
    uint8_t previous = BLDirectionInvalid;
    for (; m_index < m_cells; ++m_index) {
        const enumBLDirection d = EntryAt(m_index);
        m_current = Moved(m_current, d);
        const WKSPoint p = CellToMap(envelope, cellSize, m_current.x, m_current.y);
        if (merge && d == previous && !points.empty()) points.back() = p;
        else points.push_back(p);
        previous = d;
    }
    return points;
}

ComPtr<IPolyline> CellPath<enumBLDirection>::AsPolyline(ISpatialReference* sr, const WKSEnvelope& envelope,
                                                        double cellSize, bool skipShort, bool merge) {
    const std::vector<WKSPoint> points = AsPointArray(envelope, cellSize, merge);
    // Null can therefore mean a path too short to draw as well as a geometry that could not be
    // made.
    if (skipShort && points.size() < 2) return nullptr;
    return MakeLine<IPolyline>(dalk::host::table::CLSID_GeometryPolyline, sr, &points);
}

// Opposite directions lie 4 apart in the numbering, such as 1 and 5. Zero is ruled out first
// because 0 and 4 would otherwise count as opposite.
bool CellPath<enumBLDirection>::s_bIsLoop(enumBLDirection a, enumBLDirection b) {
    if (a == 0 || b == 0) return false;
    return std::abs(int(a) - int(b)) == 4;
}

CellPos<int32_t> CellPath<enumBLDirection>::s_CellPosFromDirection(CellPos<int32_t> position,
                                                                  enumBLDirection direction) {
    return Moved(position, direction);
}

// ---- angle path -----------------------------------------------------------------------------

CellPath<float>::CellPath(CellPos<double> start) : m_extent{start.x, start.y, start.x, start.y}, m_start(start) {}

CellPath<float>::CellPath(CellPath&& other) noexcept
    : m_points(std::move(other.m_points)),
      m_breaks(std::move(other.m_breaks)),
      m_extent(other.m_extent),
      m_start(other.m_start),
      m_written(other.m_written),
      m_cells(other.m_cells),
      m_index(other.m_index),
      m_finished(other.m_finished) {}

// Stores the start as the first point with angle 0, which stands for no direction.
void CellPath<float>::InitPath() {
    m_written = m_cells = m_index = 0;
    AddPoint(m_start, 0.0f);
}

void CellPath<float>::AddPoint(CellPos<double> position, float angle) {
    // RemoveLastMove lowers only the count, so points dropped that way are cut off here before the
    // new one is appended. Otherwise the new point would land behind them and m_cells would cover
    // the wrong ones.
    m_points.resize(static_cast<size_t>(m_cells));
    m_points.emplace_back(position, angle);
    ++m_cells;
}

// A break is the index of the first point of the next part. Set after three points it is 3, so
// points 0 to 2 form one part and the next begins at 3.
void CellPath<float>::AddBreak() { m_breaks.push_back(static_cast<int32_t>(m_points.size())); }

void CellPath<float>::RemoveLastMove() {
    if (m_cells > 0) --m_cells;
}

// Throws, unlike the direction form, so code that handles both forms must not end an angle path
// this way.
void CellPath<float>::FinishEdgePath() {
    throw std::logic_error("edge paths not supported yet for continuous directions");
}

void CellPath<float>::EmptyPath() {
    m_written = m_cells = m_index = 0;
    m_points.clear();
}

void CellPath<float>::CalcExtent() {
    for (int32_t i = 0; i < m_cells && i < static_cast<int32_t>(m_points.size()); ++i)
        Widen(m_extent, m_points[size_t(i)].first.x, m_points[size_t(i)].first.y);
}

bool CellPath<float>::Next(CellPos<double>& position, float& angle) {
    if (m_index >= m_cells) return false;
    const Point& p = m_points.at(size_t(m_index++));
    position = p.first;
    angle = p.second;
    return true;
}

// Gives the same points as the other overload, snapped to whole cells and eight directions. Both
// advance the same cursor, so mixing them skips points in each.
bool CellPath<float>::Next(CellPos<int32_t>& position, enumBLDirection& direction) {
    if (m_index >= m_cells) return false;
    const Point& p = m_points.at(size_t(m_index++));
    position = s_CellCenter(p.first);
    direction = s_DirectionFromAngle(p.second);
    return true;
}

// Exactly 0 means no direction, so due north has to be given as 360. Negative angles wrap round,
// so -45 is read as 315.
enumBLDirection CellPath<float>::s_DirectionFromAngle(float angle) {
    if (angle == 0.0f) return BLDirectionNone;
    if (angle > 360.0f || !std::isfinite(angle)) return BLDirectionInvalid;
    double a = std::fmod(static_cast<double>(angle), 360.0);
    if (a < 0) a += 360.0;
    // Sectors of 45 degrees centred on north (0), north-east (45), east (90), ...
    static constexpr enumBLDirection kSectors[8] = {BLDirectionNorth, BLDirectionNorthEast, BLDirectionEast,
                                                    BLDirectionSouthEast, BLDirectionSouth, BLDirectionSouthWest,
                                                    BLDirectionWest, BLDirectionNorthWest};
    // Adding half a sector centres each one on its direction, so 22.5 already falls in north-east.
    // The remainder brings angles from 337.5 up back to north: 350 gives 8, which becomes 0.
    const int sector = static_cast<int>(std::floor((a + 22.5) / 45.0)) % 8;
    return kSectors[sector];
}

// The stretch after the last break counts only if it holds points. With a break at 3, five cells
// make two parts and three cells make one.
int32_t CellPath<float>::PartCount() const {
    const int32_t breaks = static_cast<int32_t>(m_breaks.size());
    return breaks + ((m_breaks.empty() || m_breaks.back() < m_cells) ? 1 : 0);
}

std::vector<WKSPoint> CellPath<float>::AsPointArray(int32_t part, const WKSEnvelope& envelope, double cellSize,
                                                   bool merge) {
    std::vector<WKSPoint> points;
    if (part < 0) return points;
    points.reserve(static_cast<size_t>(std::max(m_cells, 0)));
    const size_t breakCount = m_breaks.size();
    // A part runs from the break before it up to, but not including, its own break; the first
    // starts at 0 and the last ends at m_cells. A part number past the end gives an empty range
    // and so no points.
    const int32_t first = part == 0 ? 0 : (size_t(part - 1) < breakCount ? m_breaks[size_t(part - 1)] : m_cells);
    const int32_t end = size_t(part) < breakCount ? m_breaks[size_t(part)] : m_cells;
    if (first >= end || first >= m_cells) return points;
    float previous = -1.0f;
    const int32_t stop = std::min({end, m_cells, static_cast<int32_t>(m_points.size())});
    for (int32_t i = first; i < stop; ++i) {
        CellPos<double> at = m_points[size_t(i)].first;
        // The last point of the whole path, not of each part, is snapped to its cell centre, so
        // (4.3, 6.8) becomes (4, 7).
        if (i == m_cells - 1) at = {std::round(at.x), std::round(at.y)};
        const WKSPoint p = CellToMap(envelope, cellSize, at.x, at.y);
        const float angle = m_points[size_t(i)].second;
        if (merge && angle == previous && !points.empty()) points.back() = p;
        else points.push_back(p);
        previous = angle;
    }
    return points;
}

// A single part puts its points straight into the polyline. Several parts start from an empty
// polyline that receives one path geometry per part, in order. If any step fails, null is returned
// and not a partial line.
ComPtr<IPolyline> CellPath<float>::AsPolyline(ISpatialReference* sr, const WKSEnvelope& envelope, double cellSize,
                                              bool skipShort, bool merge) {
    const int32_t parts = PartCount();
    ComPtr<IPolyline> polyline;
    ComPtr<IGeometryCollection> collection;
    for (int32_t part = 0; part < parts; ++part) {
        std::vector<WKSPoint> points = AsPointArray(part, envelope, cellSize, merge);
        if (part == 0) {
            // The length test applies only to an undivided path; short parts of a divided one are
            // still added.
            if (parts == 1 && skipShort && points.size() < 2) return nullptr;
            polyline = MakeLine<IPolyline>(dalk::host::table::CLSID_GeometryPolyline, sr, parts == 1 ? &points : nullptr);
            if (!polyline) return nullptr;
            if (parts == 1) return polyline;
            if (FAILED(QueryTo(polyline.Get(), &collection))) return nullptr;
        }
        ComPtr<IGeometry> path = MakeLine<IGeometry>(dalk::host::table::CLSID_GeometryPath, sr, &points);
        if (!path) return nullptr;
        VARIANT before = vtMissing, after = vtMissing;
        if (FAILED(collection->AddGeometry(path.Get(), &before, &after))) return nullptr;
    }
    return polyline;
}

// Two headings are opposite when they differ by 180 degrees, such as 10 and 190. The small
// tolerance absorbs float rounding.
bool CellPath<float>::s_bIsLoop(float a, float b) {
    return std::fabs(std::fabs(double(a) - double(b)) - 180.0) <= 0.001;
}

// Follows the heading to the nearest line through neighbouring cell centres, by column or by row,
// whichever comes first. Angles run clockwise from north and rows grow downwards, hence sine for
// the column and minus cosine for the row. From (2, 2) at 60 degrees, column 3 is 1.155 away and
// row 1 is 2 away, so the result is about (3, 1.42).
CellPos<double> CellPath<float>::s_CellPosFromDirection(CellPos<double> position, float angle) {
    if (angle == 0.0f) return position;
    const double r = double(angle) * kPi / 180.0;
    const double s = std::sin(r);
    const double c = std::cos(r);
    const double targetColumn = std::trunc(position.x + 0.5) + (s > 0 ? 1.0 : -1.0);
    const double targetRow = std::trunc(position.y + 0.5) + (-c > 0 ? 1.0 : -1.0);
    const double tx = (targetColumn - position.x) / s;
    const double ty = (targetRow - position.y) / (-c);
    const double t = tx < ty ? tx : ty;
    return {position.x + t * s, position.y + t * (-c)};
}

// Halves round away from zero, so 2.5 becomes 3.
CellPos<int32_t> CellPath<float>::s_CellCenter(CellPos<double> position) {
    return {static_cast<int32_t>(std::round(position.x)), static_cast<int32_t>(std::round(position.y))};
}

}  // namespace Vu

// Follows flow codes, stored row by row, from one cell until a cell has no single direction, the
// next lies outside the grid, or the next was already visited. On success the caller owns the
// returned line.
extern "C" HRESULT dalkTraceFlowPath(const uint8_t* codes, int32_t width, int32_t height, int32_t column, int32_t row,
                                     ISpatialReference* sr, const WKSEnvelope* envelope, double cellSize, bool merge,
                                     IPolyline** line, int32_t* cellCount) {
    if (!codes || !envelope || !line || !cellCount) return E_POINTER;
    *line = nullptr;
    *cellCount = 0;
    if (width <= 0 || height <= 0 || column < 0 || row < 0 || column >= width || row >= height) return E_INVALIDARG;
    // Exceptions must not leave a C function, so everything that can throw runs inside this block
    // and comes back as a result code.
    try {
        using Vu::CellPos;
        Vu::CellPath<Vu::enumBLDirection> path(CellPos<int32_t>{column, row});
        path.InitPath();
        // One mark per cell keeps circular flow from looping forever: two neighbours with codes 1
        // and 16 point at each other, and the trace stops after both. The sizes are widened before
        // multiplying so that a large grid does not overflow 32 bits.
        std::vector<uint8_t> visited(size_t(width) * size_t(height), 0);
        CellPos<int32_t> at{column, row};
        visited[size_t(row) * size_t(width) + size_t(column)] = 1;
        for (;;) {
            const auto direction = Vu::s_CellDirectionFromFlowDirection(codes[size_t(at.y) * size_t(width) + size_t(at.x)]);
            if (direction == Vu::BLDirectionNone) break;
            const CellPos<int32_t> next = Vu::s_GetNeighbor(at, direction);
            // Must come before the lookup in visited, which would otherwise read outside the grid.
            if (next.x < 0 || next.y < 0 || next.x >= width || next.y >= height) break;
            uint8_t& seen = visited[size_t(next.y) * size_t(width) + size_t(next.x)];
            if (seen) break;
            seen = 1;
            path.AddPoint(next, direction);
            at = next;
        }
        // Stores a last move still waiting in the pending byte before the path is read.
        path.FinishPath();
        *cellCount = path.cCells();
        *line = path.AsPolyline(sr, *envelope, cellSize, false, merge).Detach();
        return *line ? S_OK : E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
