// Line and ring routines of the legacy engine family, which the surface-interpolation
// readers (the library's feature callbacks) call on the vertices they pass to the
// interpolator, and which the engine's own line and polygon functions use for weeding:
// simplify (Douglas-Peucker), check and close a ring, clip to a window, tell a ring's
// orientation, count a line's nodes. The Fortran-style routines take every argument by
// address; arrays are x and y doubles, position 1 first (index 0). The C++ forms below are
// what they are written on. Coverage readers answer "not found": there are no coverages.
#pragma once

#include <cstdint>
#include <vector>

namespace dalk::quennet {

struct Point {
    double x = 0, y = 0;
};

// Douglas-Peucker (Douglas and Peucker, 1973): keeps the first and last vertex and every
// vertex farther than tolerance from the chord of the run it splits. Closed rings keep
// their closure: the ring is split at its first vertex and the vertex farthest from it.
std::vector<Point> Simplify(const std::vector<Point>& line, double tolerance);
std::vector<Point> SimplifyRing(const std::vector<Point>& ring, double tolerance);

// Twice the signed area by the shoelace formula: positive counter-clockwise.
double SignedArea2(const std::vector<Point>& ring);

// Drops repeated consecutive vertices and closes the ring when it is open.
std::vector<Point> CheckRing(const std::vector<Point>& ring);

// A closed ring clipped to the window (Sutherland and Hodgman, 1974); an open line clipped
// to its first run inside the window (Liang and Barsky, 1984).
std::vector<Point> ClipRing(const std::vector<Point>& ring, double xmin, double xmax, double ymin, double ymax);
std::vector<Point> ClipLine(const std::vector<Point>& line, double xmin, double xmax, double ymin, double ymax);

// Vertices that are not repeats of the one before (the line's nodes).
int32_t CountNodes(const std::vector<Point>& line, double tolerance);

}  // namespace dalk::quennet

extern "C" {
// The lower z bound at (x, y); there is no surface model here, so the bound itself.
float zminxy_(const double* x, const double* y, const float* bound);
// Simplify a line / a contour run in place at half a cell; n may come back smaller.
void simlin_(int32_t* n, double* x, double* y, const int32_t* capacity, const double* cellSize);
void simcon_(int32_t* n, double* x, double* y, const int32_t* capacity, const double* cellSize);
// Simplify a closed ring in place at half a cell (the scratch array is not needed).
void simclf_(int32_t* n, double* x, double* y, const int32_t* capacity, const double* cellSize, double* scratch);
// Node count of a line (vertices not within a thousandth of a cell of the one before).
int32_t numnod_(const int32_t* n, const double* x, const double* y, const double* cellSize);
// Check a ring in place: repeats dropped, closed when open and there is room.
void chkpol_(int32_t* n, double* x, double* y, const int32_t* capacity);
// Orientation of a ring: 1 clockwise, -1 counter-clockwise, 0 no area.
void polsid_(int32_t* side, const int32_t* n, const double* x, const double* y);
// Clip the vertices at positions offset+1..count to the window; the result goes to
// positions 1..k and count becomes k. Mode 0: a closed ring; 2: an open line. Status -1
// when the result does not fit the capacity (count 0 then).
void window_(int32_t* count, double* x, double* y, const int32_t* capacity, const double* xmin, const double* xmax,
             const double* ymin, const double* ymax, const int32_t* offset, const int32_t* mode, int32_t* status);
// Contour criteria before a run is written; ours keeps every run as it is.
void cntcrt_(int32_t* n, double* x, double* y, void* a4, const int32_t* capacity, void* a6, void* a7, void* a8);
// Error reports of the readers: onto the engine's pending messages.
void wdierr_(const int32_t* unit, const int32_t* status);
void erdstrm_(const int32_t* unit, const int32_t* position, const int32_t* limit);
// A contour (by object id) whose height lies outside the z range: a warning; reading goes on.
void erdcon1_(const int32_t* unit, const int32_t* objectId, const double* height);
void erdcon2_(const int32_t* unit, const int32_t* position, const int32_t* limit);
void erdcliff_(const int32_t* unit, const int32_t* position, const int32_t* limit);
void erdlak1_(const int32_t* unit, const int32_t* position, const int32_t* limit);
// Coverage readers: there are no coverages, so every open answers -1 (not found).
int32_t pntopn(const char* name, const char* item);
int32_t linopn(const char* name, const char* item);
int32_t varcopn(const char* name);
int32_t vlabopn(const char* name);
}
