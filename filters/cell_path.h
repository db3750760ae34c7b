// Cell paths: a walk from cell to cell over a raster (a flow path traced downhill, a line of
// sight) and its map geometry. Exported for outside callers; nothing in the library walks.
//
// Two instances of Vu::CellPath:
//  - CellPath<enumBLDirection>: whole cells, each move one of eight neighbour directions,
//    packed two to a byte (entry i in the low nibble of byte i / 2 when i is even, in the
//    high nibble when odd; entry 0 is the start cell, direction 0). An unfinished path with
//    an odd cell count keeps its last entry in the pending byte; every reader takes it from
//    there, so a path can be walked before FinishPath.
//  - CellPath<float>: continuous cell coordinates (a whole number is a cell centre), each
//    point with a direction angle in degrees clockwise from north (a step of angle a moves
//    along (sin a, -cos a)); breaks cut it into parts.
// Rows grow downward. Map points are cell centres: X = xMin + (column + 0.5) * cell size,
// Y = yMax - (row + 0.5) * cell size.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/geometry.h"
#include "platform/tolvek/wks.h"

#include <cstdint>
#include <utility>
#include <vector>

struct IPolyline;

namespace Vu {

template <class T>
struct CellPos {
    T x{};
    T y{};
    friend bool operator==(const CellPos&, const CellPos&) = default;
};

template <class T>
struct CellExt {
    T xMin{};
    T yMin{};
    T xMax{};
    T yMax{};
    friend bool operator==(const CellExt&, const CellExt&) = default;
};

enum enumBLDirection : uint8_t {
    BLDirectionNone = 0,  // the start cell
    BLDirectionEast = 1,
    BLDirectionSouthEast = 2,
    BLDirectionSouth = 3,
    BLDirectionSouthWest = 4,
    BLDirectionWest = 5,
    BLDirectionNorthWest = 6,
    BLDirectionNorth = 7,
    BLDirectionNorthEast = 8,
    BLDirectionInvalid = 9,
};

// Position plus the direction's offset (0, 9 and unknown values give the position itself).
CellPos<int32_t> s_GetNeighbor(CellPos<int32_t> position, enumBLDirection direction);
// The first direction 0 to 9 whose offset is to - from; 9 when none is (equal cells give 0).
enumBLDirection s_CellDirectionFromNeighbor(CellPos<int32_t> from, CellPos<int32_t> to);
// D8 flow-direction code (1 east, 2 south-east, 4 ... 128 north-east) to a direction; any
// other code gives 0.
enumBLDirection s_CellDirectionFromFlowDirection(uint8_t code);

template <class Move>
class CellPath;

template <>
class CellPath<enumBLDirection> {
public:
    CellPath() = default;
    explicit CellPath(CellPos<int32_t> start);
    CellPath(const CellPath&) = default;
    CellPath& operator=(const CellPath&) = default;
    CellPath(CellPath&& other) noexcept;

    CellPos<int32_t> startPos() const { return m_start; }
    const CellExt<int32_t>& Extent() const { return m_extent; }
    int32_t cCells() const { return m_cells; }

    void InitPath();
    // Stores the direction as the next entry; the position is not used.
    void AddPoint(CellPos<int32_t> position, enumBLDirection direction);
    void RemoveLastMove();
    void FinishPath();
    void FinishEdgePath();
    bool IsEdgePath() const { return m_edgePath != 0; }
    bool bFinished() const { return m_finished != 0; }
    void EmptyPath();

    void MarkCellWritten() { ++m_written; }
    void MarkPathWritten() { m_written = m_cells; }
    bool bAllCellsWritten() const { return m_written == m_cells; }

    // Walks the moves from the start and widens the extent (it is not reset first).
    void CalcExtent();
    void Begin();
    // The start cell with direction 0 first, then one cell per move; false at the end.
    // Throws Vu::wruntime_error "unrecognized direction" for a stored value above 8.
    bool Next(CellPos<int32_t>& position, enumBLDirection& direction);

    // Cell centres in map units; with merge, a run of moves in one direction keeps only its
    // last cell.
    std::vector<WKSPoint> AsPointArray(const WKSEnvelope& envelope, double cellSize, bool merge);
    // Null when skipShort is set and fewer than 2 points remain, or when the polyline
    // cannot be made.
    ComPtr<IPolyline> AsPolyline(ISpatialReference* sr, const WKSEnvelope& envelope, double cellSize, bool skipShort,
                                 bool merge);

    static bool s_bIsLoop(enumBLDirection a, enumBLDirection b);
    static CellPos<int32_t> s_CellPosFromDirection(CellPos<int32_t> position, enumBLDirection direction);
    static CellPos<int32_t> s_CellCenter(CellPos<int32_t> position) { return position; }

    // The packed moves as stored (for callers that persist paths).
    const std::vector<uint8_t>& Moves() const { return m_moves; }

private:
    enumBLDirection EntryAt(int32_t entry) const;
    void SetEntry(int32_t entry, enumBLDirection direction);

    std::vector<uint8_t> m_moves;
    CellExt<int32_t> m_extent;
    CellPos<int32_t> m_start;
    CellPos<int32_t> m_current;
    int32_t m_written = 0;
    int32_t m_cells = 0;
    int32_t m_index = 0;
    uint8_t m_pending = 0;
    uint8_t m_edgePath = 0;
    uint8_t m_finished = 0;
};

template <>
class CellPath<float> {
public:
    using Point = std::pair<CellPos<double>, float>;

    CellPath() = default;
    explicit CellPath(CellPos<double> start);
    CellPath(const CellPath&) = default;
    CellPath& operator=(const CellPath&) = default;
    CellPath(CellPath&& other) noexcept;

    CellPos<double> startPos() const { return m_start; }
    const CellExt<double>& Extent() const { return m_extent; }
    int32_t cCells() const { return m_cells; }

    void InitPath();
    // Stores the point as entry cCells() (a removed last move is overwritten).
    void AddPoint(CellPos<double> position, float angle);
    // A new part begins at the next point.
    void AddBreak();
    void RemoveLastMove();
    void FinishPath() { m_finished = 1; }
    // Throws std::logic_error: continuous paths have no edge form.
    void FinishEdgePath();
    bool IsEdgePath() const { return false; }
    bool bFinished() const { return m_finished != 0; }
    void EmptyPath();

    void MarkCellWritten() { ++m_written; }
    void MarkPathWritten() { m_written = m_cells; }
    bool bAllCellsWritten() const { return m_written == m_cells; }

    void CalcExtent();
    void Begin() { m_index = 0; }
    bool Next(CellPos<double>& position, float& angle);
    // The point rounded half away from zero and the direction of its angle's 45-degree
    // sector (0 for angle 0, 9 above 360).
    bool Next(CellPos<int32_t>& position, enumBLDirection& direction);
    Point& LastPos() { return m_points.at(static_cast<size_t>(m_cells - 1)); }

    // Points of one part; only the path's last point is snapped to its cell centre.
    std::vector<WKSPoint> AsPointArray(int32_t part, const WKSEnvelope& envelope, double cellSize, bool merge);
    ComPtr<IPolyline> AsPolyline(ISpatialReference* sr, const WKSEnvelope& envelope, double cellSize, bool skipShort,
                                 bool merge);

    static bool s_bIsLoop(float a, float b);
    // Where a step of the angle from the position first reaches the centre line of the next
    // column or row; angle 0 stays.
    static CellPos<double> s_CellPosFromDirection(CellPos<double> position, float angle);
    static CellPos<int32_t> s_CellCenter(CellPos<double> position);
    static enumBLDirection s_DirectionFromAngle(float angle);

    const std::vector<int32_t>& Breaks() const { return m_breaks; }

private:
    int32_t PartCount() const;

    std::vector<Point> m_points;
    std::vector<int32_t> m_breaks;
    CellExt<double> m_extent;
    CellPos<double> m_start;
    int32_t m_written = 0;
    int32_t m_cells = 0;
    int32_t m_index = 0;
    uint8_t m_finished = 0;
};

}  // namespace Vu

// C entry point for hosts that load the library with dlopen: the D8 flow path from cell
// (column, row) of a width x height grid of codes, followed until it leaves the grid, meets
// a code that is no direction, or comes back to a cell it passed. The polyline is in sr
// over envelope at cellSize; cellCount receives the path's cells.
extern "C" HRESULT dalkTraceFlowPath(const uint8_t* codes, int32_t width, int32_t height, int32_t column, int32_t row,
                                     ISpatialReference* sr, const WKSEnvelope* envelope, double cellSize, bool merge,
                                     IPolyline** line, int32_t* cellCount);
