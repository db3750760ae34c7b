// The contour tracer: one level line through a point, followed square by square over the
// lattice of cell centres (marching squares, as GDAL's contour generator lays its nodes),
// reading only the tiles the line crosses.
#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/velkor/eval/cell_layers.h"
#include "platform/legacy/velkor/velkor.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <map>
#include <memory>
#include <new>
#include <vector>

namespace {

using dalk::dravis::DirectLayer;

constexpr int32_t kTile = 256;
// Tiles kept at once; the cache starts over beyond (a line across a huge grid).
constexpr size_t kMaxTiles = 256;

// Edges of a square by its top-left centre (column i, row j): 0 top, 1 right, 2 bottom, 3 left.
struct Crossing {
    int32_t i, j, edge;
};

class Tracer {
public:
    static std::unique_ptr<Tracer> Open(const char* name, const double* bounds) {
        if (!name) return nullptr;
        std::string reason;
        auto layer = dalk::eval::OpenCellLayer(name, reason);
        if (!layer) return nullptr;
        std::unique_ptr<Tracer> tracer(new Tracer);
        const auto& info = layer->Info();
        tracer->m_layer = std::move(layer);
        tracer->m_columns0 = 0;
        tracer->m_rows0 = 0;
        tracer->m_columns1 = info.columns;
        tracer->m_rows1 = info.rows;
        // A window restricts the cells whose centres it holds.
        if (bounds && bounds[0] <= bounds[2] && bounds[1] <= bounds[3]) {
            for (int k = 0; k < 4; ++k)
                if (!std::isfinite(bounds[k])) return nullptr;
            const double c0 = std::ceil((bounds[0] - info.XMin()) / info.CellX() - 0.5);
            const double c1 = std::floor((bounds[2] - info.XMin()) / info.CellX() - 0.5) + 1;
            const double r0 = std::ceil((info.YMax() - bounds[3]) / info.CellY() - 0.5);
            const double r1 = std::floor((info.YMax() - bounds[1]) / info.CellY() - 0.5) + 1;
            tracer->m_columns0 = static_cast<int32_t>(std::clamp(c0, 0.0, static_cast<double>(info.columns)));
            tracer->m_columns1 = static_cast<int32_t>(std::clamp(c1, 0.0, static_cast<double>(info.columns)));
            tracer->m_rows0 = static_cast<int32_t>(std::clamp(r0, 0.0, static_cast<double>(info.rows)));
            tracer->m_rows1 = static_cast<int32_t>(std::clamp(r1, 0.0, static_cast<double>(info.rows)));
        }
        return tracer;
    }

    int32_t Construct(double x, double y, double* level) {
        m_line.clear();
        const auto& info = m_layer->Info();
        if (!std::isfinite(x) || !std::isfinite(y) || !(info.CellX() > 0) || !(info.CellY() > 0)) return 0;
        // The square of centres around the point.
        const double fx = (x - info.XMin()) / info.CellX() - 0.5, fy = (info.YMax() - y) / info.CellY() - 0.5;
        if (!(fx >= m_columns0 && fx <= m_columns1 - 1 && fy >= m_rows0 && fy <= m_rows1 - 1)) return 0;
        const int32_t i = std::min(static_cast<int32_t>(fx), m_columns1 - 2), j = std::min(static_cast<int32_t>(fy), m_rows1 - 2);
        if (i < m_columns0 || j < m_rows0) return 0;
        std::array<double, 4> v;
        if (!Corners(i, j, v)) return m_failed ? -1 : 0;
        if (v[0] == v[1] && v[1] == v[2] && v[2] == v[3]) return 0;   // flat: no line
        const double tx = fx - i, ty = fy - j;
        // Bilinear over TL, TR, BR, BL.
        m_level = (1 - ty) * ((1 - tx) * v[0] + tx * v[1]) + ty * ((1 - tx) * v[3] + tx * v[2]);
        const auto segments = Segments(i, j, v);
        if (segments.empty()) return 0;
        // The segment of the seed square nearest the point.
        size_t best = 0;
        double bestDistance = INFINITY;
        for (size_t s = 0; s < segments.size(); ++s) {
            const auto a = Point(i, j, segments[s][0], v), b = Point(i, j, segments[s][1], v);
            const double d = SegmentDistance(tx + i, ty + j, a, b);
            if (d < bestDistance) { bestDistance = d; best = s; }
        }
        const Crossing start{i, j, segments[best][0]}, end{i, j, segments[best][1]};
        std::vector<std::array<double, 2>> forward, backward;
        bool closed = false;
        forward.push_back(Point(i, j, start.edge, v));
        if (!Follow(start, end, forward, closed)) return -1;
        if (!closed && !Follow(end, start, backward, closed)) return -1;
        std::vector<std::array<double, 2>> lattice(backward.rbegin(), backward.rend());
        lattice.insert(lattice.end(), forward.begin(), forward.end());
        for (const auto& p : lattice) {
            const double px = info.XMin() + (p[0] + 0.5) * info.CellX(), py = info.YMax() - (p[1] + 0.5) * info.CellY();
            if (!m_line.empty() && m_line[m_line.size() - 2] == px && m_line.back() == py) continue;
            m_line.push_back(px);
            m_line.push_back(py);
        }
        if (m_line.size() < 4) {
            m_line.clear();
            return 0;
        }
        if (level) *level = m_level;
        return static_cast<int32_t>(m_line.size() / 2);
    }

    int32_t Query(double* xy) const {
        if (xy) std::copy(m_line.begin(), m_line.end(), xy);
        return static_cast<int32_t>(m_line.size() / 2);
    }

private:
    Tracer() = default;

    // The value of a centre, false for NoData or a read failure (m_failed).
    bool Value(int32_t column, int32_t row, double& value) {
        const int32_t tx = column / kTile, ty = row / kTile;
        const int64_t key = static_cast<int64_t>(ty) * 65536 * 65536 + tx;
        auto found = m_tiles.find(key);
        if (found == m_tiles.end()) {
            if (m_tiles.size() >= kMaxTiles) m_tiles.clear();
            const auto& info = m_layer->Info();
            const int32_t x0 = tx * kTile, y0 = ty * kTile;
            const int32_t w = std::min(kTile, info.columns - x0), h = std::min(kTile, info.rows - y0);
            std::vector<double> cells(static_cast<size_t>(w) * static_cast<size_t>(h));
            std::string reason;
            if (!m_layer->ReadWindow(x0, y0, w, h, cells.data(), reason)) {
                m_failed = true;
                return false;
            }
            found = m_tiles.emplace(key, Tile{w, std::move(cells)}).first;
        }
        const Tile& tile = found->second;
        value = tile.cells[static_cast<size_t>(row - ty * kTile) * static_cast<size_t>(tile.width) +
                           static_cast<size_t>(column - tx * kTile)];
        const auto& info = m_layer->Info();
        return std::isfinite(value) && !(info.hasNoData && value == info.noData);
    }

    // TL, TR, BR, BL of the square; false when one is missing or the square leaves the window.
    bool Corners(int32_t i, int32_t j, std::array<double, 4>& v) {
        if (i < m_columns0 || j < m_rows0 || i + 1 >= m_columns1 || j + 1 >= m_rows1) return false;
        return Value(i, j, v[0]) && Value(i + 1, j, v[1]) && Value(i + 1, j + 1, v[2]) && Value(i, j + 1, v[3]);
    }

    // The square's level segments as pairs of crossed edges; a saddle is split by the
    // mean of its corners.
    std::vector<std::array<int32_t, 2>> Segments(int32_t, int32_t, const std::array<double, 4>& v) const {
        std::array<bool, 4> above;
        for (int k = 0; k < 4; ++k) above[static_cast<size_t>(k)] = v[static_cast<size_t>(k)] >= m_level;
        // Edge k joins corners k and k + 1 (top TL-TR, right TR-BR, bottom BR-BL, left BL-TL).
        std::vector<int32_t> crossed;
        for (int32_t k = 0; k < 4; ++k)
            if (above[static_cast<size_t>(k)] != above[static_cast<size_t>((k + 1) % 4)]) crossed.push_back(k);
        if (crossed.size() == 2) return {{crossed[0], crossed[1]}};
        if (crossed.size() != 4) return {};
        const bool centreAbove = (v[0] + v[1] + v[2] + v[3]) / 4 >= m_level;
        // Cut off the corners on the other side of the centre: corner k lies between edges
        // k - 1 and k.
        std::vector<std::array<int32_t, 2>> out;
        for (int32_t k = 0; k < 4; ++k)
            if (above[static_cast<size_t>(k)] != centreAbove) out.push_back({(k + 3) % 4, k});
        return out;
    }

    // The crossing on the edge in lattice coordinates (column, row of centres).
    std::array<double, 2> Point(int32_t i, int32_t j, int32_t edge, const std::array<double, 4>& v) const {
        static constexpr int32_t kCorner[4][2] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
        const int32_t a = edge, b = (edge + 1) % 4;
        const double va = v[static_cast<size_t>(a)], vb = v[static_cast<size_t>(b)];
        const double t = va == vb ? 0.5 : std::clamp((m_level - va) / (vb - va), 0.0, 1.0);
        return {i + kCorner[a][0] + t * (kCorner[b][0] - kCorner[a][0]), j + kCorner[a][1] + t * (kCorner[b][1] - kCorner[a][1])};
    }

    static double SegmentDistance(double px, double py, const std::array<double, 2>& a, const std::array<double, 2>& b) {
        const double dx = b[0] - a[0], dy = b[1] - a[1], len = dx * dx + dy * dy;
        const double t = len > 0 ? std::clamp(((px - a[0]) * dx + (py - a[1]) * dy) / len, 0.0, 1.0) : 0;
        return std::hypot(px - a[0] - t * dx, py - a[1] - t * dy);
    }

    // Walks from the seed square out through `exit`, appending crossings, until the line
    // comes back to `entry` (closed) or stops. False on a read failure.
    bool Follow(const Crossing& entry, Crossing exit, std::vector<std::array<double, 2>>& out, bool& closed) {
        std::array<double, 4> v;
        if (!Corners(exit.i, exit.j, v)) return !m_failed;
        out.push_back(Point(exit.i, exit.j, exit.edge, v));
        // Each square holds at most two segments: the walk ends within twice the squares.
        const int64_t limit = 2 * static_cast<int64_t>(m_columns1 - m_columns0) * (m_rows1 - m_rows0) + 4;
        for (int64_t step = 0; step < limit; ++step) {
            static constexpr int32_t kStep[4][2] = {{0, -1}, {1, 0}, {0, 1}, {-1, 0}};
            const Crossing next{exit.i + kStep[exit.edge][0], exit.j + kStep[exit.edge][1], (exit.edge + 2) % 4};
            if (next.i == entry.i && next.j == entry.j && next.edge == entry.edge) {
                closed = true;
                return true;
            }
            if (!Corners(next.i, next.j, v)) return !m_failed;
            const auto segments = Segments(next.i, next.j, v);
            const auto segment = std::find_if(segments.begin(), segments.end(),
                                              [&](const auto& s) { return s[0] == next.edge || s[1] == next.edge; });
            if (segment == segments.end()) return true;
            const int32_t other = (*segment)[0] == next.edge ? (*segment)[1] : (*segment)[0];
            exit = {next.i, next.j, other};
            out.push_back(Point(exit.i, exit.j, exit.edge, v));
            if (exit.i == entry.i && exit.j == entry.j && exit.edge == entry.edge) {
                closed = true;
                return true;
            }
        }
        return true;
    }

    struct Tile {
        int32_t width;
        std::vector<double> cells;
    };
    std::unique_ptr<DirectLayer> m_layer;
    int32_t m_columns0 = 0, m_rows0 = 0, m_columns1 = 0, m_rows1 = 0;
    double m_level = 0;
    bool m_failed = false;
    std::map<int64_t, Tile> m_tiles;
    std::vector<double> m_line;
};

}  // namespace

extern "C" {

void* CTRACE_New(const char* grid, const double* bounds) {
    try {
        return Tracer::Open(grid, bounds).release();
    } catch (...) {
        return nullptr;
    }
}

int32_t CTRACE_ConstructContour(void* tracer, double x, double y, double* level) {
    if (!tracer) return -1;
    try {
        return static_cast<Tracer*>(tracer)->Construct(x, y, level);
    } catch (...) {
        return -1;
    }
}

int32_t CTRACE_QueryContour(void* tracer, double* xy) { return tracer ? static_cast<Tracer*>(tracer)->Query(xy) : -1; }

void CTRACE_Destroy(void* tracer) { delete static_cast<Tracer*>(tracer); }

}  // extern "C"
