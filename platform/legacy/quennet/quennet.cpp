/*
 * Simplifies, clips, checks and measures lines and rings held as x and y vertices. The geometry
 * entry points at the end check their pointers, copy the caller's arrays into points with Gather
 * and run one of the dalk::quennet functions on them; those that change a line write it back over
 * the same arrays with Scatter and update the count. Simplifying marks vertices in a keep array
 * and copies the marked ones out in order, so it cannot lengthen a line. Clipping and closing can
 * add vertices, so their entry points compare the result with the capacity before writing.
 */
#include "platform/legacy/quennet/quennet.h"

#include "platform/legacy/lumbro/lumbro_state.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace dalk::quennet {
namespace {

// Projects p onto the line through a and b and clamps the position t to 0..1, so a point beyond an
// end is measured to that end. With a (0,0), b (10,0) and p (13,4), t is 1.3, becomes 1, and the
// distance is 5.
double DistanceToSegment(const Point& p, const Point& a, const Point& b) {
    const double dx = b.x - a.x, dy = b.y - a.y;
    const double length2 = dx * dx + dy * dy;
    // A chord whose ends coincide would divide by zero below, so the distance to that one point is
    // taken.
    if (length2 == 0) return std::hypot(p.x - a.x, p.y - a.y);
    const double t = std::clamp(((p.x - a.x) * dx + (p.y - a.y) * dy) / length2, 0.0, 1.0);
    return std::hypot(p.x - (a.x + t * dx), p.y - (a.y + t * dy));
}

// Marks the vertices of [first, last] that Douglas-Peucker keeps; iterative, so long lines
// do not run out of stack.
void MarkKept(const std::vector<Point>& line, size_t first, size_t last, double tolerance, std::vector<uint8_t>& keep) {
    // Runs still to be tested, as pairs of vertex indexes. The order they are taken in does not
    // matter, because the result is marked by index.
    std::vector<std::pair<size_t, size_t>> runs{{first, last}};
    while (!runs.empty()) {
        const auto [from, to] = runs.back();
        runs.pop_back();
        if (to <= from + 1) continue;
        // Below zero, so the first inner vertex becomes the candidate even when it lies on the
        // chord.
        double farthest = -1;
        size_t at = from;
        for (size_t index = from + 1; index < to; ++index) {
            const double distance = DistanceToSegment(line[index], line[from], line[to]);
            if (distance > farthest) { farthest = distance; at = index; }
        }
        // A vertex exactly at the tolerance is dropped. For (0,0), (5,2), (10,0) and tolerance 1
        // the middle vertex is 2 away and is kept; the two runs it leaves have no inner vertex and
        // end at once.
        if (farthest > tolerance) {
            keep[at] = 1;
            runs.push_back({from, at});
            runs.push_back({at, to});
        }
    }
}

// A count of zero or less gives an empty vector.
std::vector<Point> Gather(const double* x, const double* y, int32_t n) {
    std::vector<Point> points;
    for (int32_t index = 0; index < n; ++index) points.push_back({x[index], y[index]});
    return points;
}

// Writes every point without knowing how much room the arrays have, so a caller whose result can
// grow must check that first. Entries past the new count keep their old values.
void Scatter(const std::vector<Point>& points, int32_t* n, double* x, double* y) {
    for (size_t index = 0; index < points.size(); ++index) {
        x[index] = points[index].x;
        y[index] = points[index].y;
    }
    *n = static_cast<int32_t>(points.size());
}

// Exact comparison: ends that differ by a rounding error make a ring open.
bool Same(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }

}  // namespace

std::vector<Point> Simplify(const std::vector<Point>& line, double tolerance) {
    if (line.size() <= 2) return line;
    std::vector<uint8_t> keep(line.size(), 0);
    // MarkKept marks inner vertices only, so the ends must be marked here.
    keep.front() = keep.back() = 1;
    MarkKept(line, 0, line.size() - 1, tolerance, keep);
    std::vector<Point> out;
    for (size_t index = 0; index < line.size(); ++index)
        if (keep[index]) out.push_back(line[index]);
    return out;
}

std::vector<Point> SimplifyRing(const std::vector<Point>& ring, double tolerance) {
    // A closed ring of four vertices is a triangle with its closing vertex. It goes through
    // Simplify, where the chord is a single point and the first split is made by distance from it.
    if (ring.size() <= 4 || !Same(ring.front(), ring.back())) return Simplify(ring, tolerance);
    // Split at the vertex farthest from the first, so neither half is a closed chord.
    size_t split = 1;
    double farthest = -1;
    for (size_t index = 1; index + 1 < ring.size(); ++index) {
        const double distance = std::hypot(ring[index].x - ring[0].x, ring[index].y - ring[0].y);
        // Ties go to the earlier vertex. In the closed square (0,0), (10,0), (10,10), (0,10),
        // (0,0) the split is index 2, about 14.1 from the start.
        if (distance > farthest) { farthest = distance; split = index; }
    }
    std::vector<uint8_t> keep(ring.size(), 0);
    // With the split vertex always kept, the result has at least three entries and its last still
    // equals its first.
    keep.front() = keep.back() = keep[split] = 1;
    MarkKept(ring, 0, split, tolerance, keep);
    MarkKept(ring, split, ring.size() - 1, tolerance, keep);
    std::vector<Point> out;
    for (size_t index = 0; index < ring.size(); ++index)
        if (keep[index]) out.push_back(ring[index]);
    return out;
}

// The closing edge is added only when the ring is open, so both forms give the same sum. The open
// square (0,0), (1,0), (1,1), (0,1) gives 2.
double SignedArea2(const std::vector<Point>& ring) {
    double sum = 0;
    for (size_t index = 0; index + 1 < ring.size(); ++index)
        sum += ring[index].x * ring[index + 1].y - ring[index + 1].x * ring[index].y;
    if (!ring.empty() && !Same(ring.front(), ring.back()))
        sum += ring.back().x * ring.front().y - ring.front().x * ring.back().y;
    return sum;
}

std::vector<Point> CheckRing(const std::vector<Point>& ring) {
    std::vector<Point> out;
    for (const Point& point : ring)
        if (out.empty() || !Same(out.back(), point)) out.push_back(point);
    // A, A, B, C becomes A, B, C, A. A ring that shrinks to one vertex is left as that vertex.
    if (out.size() > 1 && !Same(out.front(), out.back())) out.push_back(out.front());
    return out;
}

std::vector<Point> ClipRing(const std::vector<Point>& ring, double xmin, double xmax, double ymin, double ymax) {
    std::vector<Point> open = CheckRing(ring);
    if (open.size() < 2) return {};
    // The closing vertex is taken off so that each corner is visited once; the edge back to the
    // start comes from the wrap-around in clipEdge.
    open.pop_back();
    // One window edge at a time: inside(p) and the crossing of a segment with the edge.
    auto clipEdge = [](const std::vector<Point>& in, auto inside, auto cross) {
        std::vector<Point> out;
        for (size_t index = 0; index < in.size(); ++index) {
            const Point& current = in[index];
            // For index 0 this is the last vertex, which covers the closing edge. An empty input
            // never gets here, so the remainder has no zero divisor.
            const Point& previous = in[(index + in.size() - 1) % in.size()];
            if (inside(current)) {
                // Coming in, the crossing must precede the current vertex to keep the ring's
                // order; going out, the crossing alone is added.
                if (!inside(previous)) out.push_back(cross(previous, current));
                out.push_back(current);
            } else if (inside(previous)) {
                out.push_back(cross(previous, current));
            }
        }
        return out;
    };
    auto atX = [](double edge) {
        return [edge](const Point& a, const Point& b) {
            // Called only for ends on different sides of the edge, so b.x - a.x is not zero. From
            // (0,0) to (4,8) with the edge at 1 the crossing is (1,2); x is set to the edge itself
            // and carries no rounding.
            return Point{edge, a.y + (b.y - a.y) * (edge - a.x) / (b.x - a.x)};
        };
    };
    auto atY = [](double edge) {
        return [edge](const Point& a, const Point& b) {
            return Point{a.x + (b.x - a.x) * (edge - a.y) / (b.y - a.y), edge};
        };
    };
    // Each pass clips what the one before left. The comparisons include the edge, so a vertex on
    // the window's border counts as inside. A ring that the window cuts into pieces still comes
    // back as one vertex list.
    open = clipEdge(open, [&](const Point& p) { return p.x >= xmin; }, atX(xmin));
    open = clipEdge(open, [&](const Point& p) { return p.x <= xmax; }, atX(xmax));
    open = clipEdge(open, [&](const Point& p) { return p.y >= ymin; }, atY(ymin));
    open = clipEdge(open, [&](const Point& p) { return p.y <= ymax; }, atY(ymax));
    if (open.size() < 3) return {};
    open.push_back(open.front());
    return open;
}

std::vector<Point> ClipLine(const std::vector<Point>& line, double xmin, double xmax, double ymin, double ymax) {
    std::vector<Point> out;
    for (size_t index = 0; index + 1 < line.size(); ++index) {
        const Point a = line[index], b = line[index + 1];
        const double dx = b.x - a.x, dy = b.y - a.y;
        double t0 = 0, t1 = 1;
        bool visible = true;
        // The visible part of a segment is the range of t where t * p <= q for all four edges, in
        // the order xmin, xmax, ymin, ymax. From (-5,5) to (15,5) in a window of 0..10 both ways,
        // t0 is 0.25 and t1 is 0.75, which gives (0,5) to (10,5).
        const double p[4] = {-dx, dx, -dy, dy};
        const double q[4] = {a.x - xmin, xmax - a.x, a.y - ymin, ymax - a.y};
        for (int edge = 0; edge < 4 && visible; ++edge) {
            // The segment runs parallel to this edge: it is either wholly outside or not limited
            // by it.
            if (p[edge] == 0) {
                if (q[edge] < 0) visible = false;
            } else {
                const double t = q[edge] / p[edge];
                // A negative p means the segment is entering across this edge, which raises the
                // start; a positive one means leaving, which lowers the end.
                if (p[edge] < 0) t0 = std::max(t0, t);
                else t1 = std::min(t1, t);
                if (t0 > t1) visible = false;
            }
        }
        if (!visible) {
            if (!out.empty()) break;   // the first run inside has ended
            continue;
        }
        const Point from{a.x + t0 * dx, a.y + t0 * dy}, to{a.x + t1 * dx, a.y + t1 * dy};
        if (out.empty()) out.push_back(from);
        else if (!Same(out.back(), from)) break;
        out.push_back(to);
        // The segment leaves the window before its end, so the run is complete; later parts that
        // come back in are not returned.
        if (t1 < 1) break;
    }
    return out;
}

// Each vertex is compared with the one before it, counted or not. With x at 0, 0.5 and 1 and a
// tolerance of 0.6 the count is 1, although the ends are 1 apart.
int32_t CountNodes(const std::vector<Point>& line, double tolerance) {
    int32_t count = 0;
    for (size_t index = 0; index < line.size(); ++index)
        if (index == 0 || std::hypot(line[index].x - line[index - 1].x, line[index].y - line[index - 1].y) > tolerance)
            ++count;
    return count;
}

}  // namespace dalk::quennet

namespace {
using namespace dalk::quennet;

// A null pointer leaves its part out. With all three given the text ends in, for example, "(unit
// 7, at 12, limit 500)".
void ReportReader(const char* routine, const int32_t* unit, const int32_t* position, const int32_t* limit) {
    std::string text = std::string(routine) + ": a line is longer than the reader can hold";
    if (unit) text += " (unit " + std::to_string(*unit);
    if (position) text += ", at " + std::to_string(*position);
    if (limit) text += ", limit " + std::to_string(*limit);
    if (unit) text += ")";
    dalk::legacy::AppendPendingMessage(2, text);
}

}  // namespace

extern "C" {

float zminxy_(const double*, const double*, const float* bound) { return bound ? *bound : 0.0f; }

// The capacity can be ignored because the result is never longer than the input. A cell size of 10
// gives a tolerance of 5.
void simlin_(int32_t* n, double* x, double* y, const int32_t*, const double* cellSize) {
    if (!n || !x || !y || !cellSize || *n <= 2) return;
    Scatter(Simplify(Gather(x, y, *n), *cellSize / 2), n, x, y);
}

void simcon_(int32_t* n, double* x, double* y, const int32_t* capacity, const double* cellSize) {
    simlin_(n, x, y, capacity, cellSize);
}

void simclf_(int32_t* n, double* x, double* y, const int32_t*, const double* cellSize, double*) {
    if (!n || !x || !y || !cellSize || *n <= 4) return;
    Scatter(SimplifyRing(Gather(x, y, *n), *cellSize / 2), n, x, y);
}

// Without a cell size the tolerance is 0 and only exact repeats go uncounted.
int32_t numnod_(const int32_t* n, const double* x, const double* y, const double* cellSize) {
    if (!n || !x || !y || *n <= 0) return 0;
    return CountNodes(Gather(x, y, *n), cellSize ? *cellSize / 1000 : 0);
}

void chkpol_(int32_t* n, double* x, double* y, const int32_t* capacity) {
    if (!n || !x || !y || *n <= 0) return;
    std::vector<Point> ring = CheckRing(Gather(x, y, *n));
    // CheckRing adds at most one vertex, so taking off the last is enough when the incoming count
    // was within the capacity; the ring then stays open.
    if (capacity && static_cast<int32_t>(ring.size()) > *capacity) ring.pop_back();   // no room to close it
    Scatter(ring, n, x, y);
}

void polsid_(int32_t* side, const int32_t* n, const double* x, const double* y) {
    if (!side) return;
    *side = 0;
    if (!n || !x || !y || *n < 3) return;
    const double area = SignedArea2(Gather(x, y, *n));
    *side = area < 0 ? 1 : area > 0 ? -1 : 0;
}

// The status is written only when the result does not fit, so a caller that tests it must set it
// beforehand.
void window_(int32_t* count, double* x, double* y, const int32_t* capacity, const double* xmin, const double* xmax,
             const double* ymin, const double* ymax, const int32_t* offset, const int32_t* mode, int32_t* status) {
    if (!count || !x || !y || !xmin || !xmax || !ymin || !ymax) return;
    const int32_t skip = offset ? std::max(0, *offset) : 0;
    if (*count <= skip) { *count = 0; return; }
    // With offset 3 and count 8 the five vertices at indexes 3 to 7 are taken. They are copied, so
    // writing the result from index 0 cannot overwrite input still to be read.
    const std::vector<Point> points = Gather(x + skip, y + skip, *count - skip);
    // A null mode, or one other than 0, clips as an open line.
    const std::vector<Point> clipped = mode && *mode == 0 ? ClipRing(points, *xmin, *xmax, *ymin, *ymax)
                                                          : ClipLine(points, *xmin, *xmax, *ymin, *ymax);
    // Tested before Scatter, so on overflow the arrays keep their contents and only the count and
    // status change.
    if (capacity && static_cast<int32_t>(clipped.size()) > *capacity) {
        if (status) *status = -1;
        *count = 0;
        return;
    }
    Scatter(clipped, count, x, y);
}

void cntcrt_(int32_t*, double*, double*, void*, const int32_t*, void*, void*, void*) {}

void wdierr_(const int32_t* unit, const int32_t* status) {
    if (status && *status < 0)
        dalk::legacy::AppendPendingMessage(1, "window: a ring could not be clipped (status " + std::to_string(*status) +
                                                  (unit ? ", unit " + std::to_string(*unit) : std::string()) + ")");
}

void erdstrm_(const int32_t* unit, const int32_t* position, const int32_t* limit) { ReportReader("stream", unit, position, limit); }
// A missing id or height is shown as "?".
void erdcon1_(const int32_t*, const int32_t* objectId, const double* height) {
    dalk::legacy::AppendPendingMessage(1, "contour: the height of feature " + (objectId ? std::to_string(*objectId) : std::string("?")) +
                                              " (" + (height ? std::to_string(*height) : std::string("?")) + ") lies outside the z range");
}
void erdcon2_(const int32_t* unit, const int32_t* position, const int32_t* limit) { ReportReader("contour", unit, position, limit); }
void erdcliff_(const int32_t* unit, const int32_t* position, const int32_t* limit) { ReportReader("cliff", unit, position, limit); }
void erdlak1_(const int32_t* unit, const int32_t* position, const int32_t* limit) { ReportReader("lake", unit, position, limit); }

int32_t pntopn(const char*, const char*) { return -1; }
int32_t linopn(const char*, const char*) { return -1; }
int32_t varcopn(const char*) { return -1; }
int32_t vlabopn(const char*) { return -1; }

}
