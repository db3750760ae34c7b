// Grid-statement engine of the legacy engine family: its call tables, the two start
// stages and their ends, and GridEval, which runs one map-algebra statement.
#pragma once

#include "platform/legacy/lumbro/lumbro.h"

extern "C" {
CALL_Table* GRIDENG_Call();
CALL_Table* GRIDENG_FEATIO_Call();

int32_t gridenginitC(int32_t level);  // non-zero on success
void gridengendC(int32_t level);
int32_t grideng2initC();
void grideng2endC();

// Runs one statement on the calling thread: 0 on success, -1 after the failure was
// reported through the grid I/O message hooks. Never throws.
int32_t GridEval(const char* statement, int32_t a2, int32_t a3);

// The engine's own shape files (velkor/features/shapefile_io.cpp). SHPIO_Exists: non-zero
// when the name (or the name with ".shp") is a shape file; kind 1 points, 2 lines, -1
// other. SHPIO_GetPointsPerLine: vertices of the record's shape (0-based), 0 if none.
int32_t SHPIO_Exists(const char* name, int32_t* kind);
int32_t SHPIO_GetPointsPerLine(const char* name, int32_t record);

// Histogram counters (velkor/histogram_counts.cpp). The caller first states the shape of
// its count table on the thread (zones rows of classes counters); the next count takes it.
// 0, or -1 for a shape below 1 x 1.
int32_t HSTsetCountShape(int32_t zones, int32_t classes);
// rows[zone - zoneMin][class - lowClass] += 1 for every cell of the analysis grid (settled
// as for a statement, mask applied) where the value grid, and the zone grid when one is
// named, have data. The class is the remap channel's output (a value in no range is not
// counted), or the truncated value for channel -1; the zone likewise with zoneChannel.
// Without a zone grid ("" or null) every cell counts in row 0. Cells past the stated shape
// are skipped with a warning. The 32-bit form fails whole, leaving the rows unchanged,
// when a count would pass 2147483647. 0, or -1 after reporting the failure as GridEval does.
int32_t HSTgridCounts(const char* valueName, int32_t channel, int32_t lowClass, const char* zoneName,
                      int32_t zoneChannel, int32_t zoneMin, int32_t** rows);
int32_t HSTgridCounts64(const char* valueName, int32_t channel, int32_t lowClass, const char* zoneName,
                        int32_t zoneChannel, int32_t zoneMin, int64_t** rows);
// Counts inside one shape at a time. HSTshapeInit reads the grid's classes as above (the
// stated shape: 1 zone of classes counters) and keeps them for the run; HSTshapeCounts adds
// the cells whose centres the shape covers (GDAL's rasteriser) to rows[0], whole or not at
// all; the shape's type text holds "polygon" (every part a ring, filled even-odd), "line"
// or "point"; xy holds x and y of each point. HSTshapeClear ends the run and warns of cells
// past the stated shape. 0, or -1 after reporting the failure (Clear: no run open).
int32_t HSTshapeInit(const char* name, int32_t channel, int32_t lowClass);
int32_t HSTshapeCounts(const char* type, int32_t partCount, const int32_t* parts, int32_t pointCount, const double* xy,
                       int32_t** rows);
int32_t HSTshapeClear();
}

// Kriging (velkor/functions/krige_cc.cpp): the record the caller may hand over, read and
// written back. model -1 asks for a fit; otherwise, when it is the model asked for, first,
// second and third are the range, partial sill and nugget used as given. distance is the
// lag of the empirical semivariogram (<= 0: a fifteenth of the fitting distance).
struct SemivariogramParams {
    int32_t model;
    int32_t zero;
    double first;
    double second;
    double third;
    double distance;
};
static_assert(sizeof(SemivariogramParams) == 40, "the record is 40 bytes");

extern "C" {
// Kriges the points' field onto a float grid at output (and the estimation variance at
// variance when that is not empty): model 1 spherical, 2 circular, 3 exponential,
// 4 gaussian, 5 linear; order 0 ordinary, 1 or 2 universal kriging with a drift of that
// order. radiusKind 1: radius[0] nearest points, only within radius[1] when > 0;
// otherwise all points within radius[0], at least the radius[1] nearest (radius[0] <= 0:
// the radius[1] nearest, 12 when that is 0 too). extent: xmin, ymin, xmax, ymax, or
// 1, 1, 0, 0 for the points' own extent. Names are paths, "in_memory\x" or symbols.
// points2, a5, a7 and a14 are not read. Returns 0, or:
//   -1  an argument is invalid (null text, model, order, cell size, radius)
//   -2  the points cannot be opened
//   -3  an output cannot be created
//   -4  the extent is empty or holds too many cells
//   -5  memory ran out
//   -6  the feature class does not hold points
//   -7  the semivariogram cannot be fitted, or the given one is invalid
//   -8  an output cannot be written
//   -9  the field does not exist or is not numeric
//   -10 too few points with values for the model and order
//   -11 a point cannot be read
//   -99 the break flag was raised
// No output is left behind after a failure.
int32_t krigeCC(const char* points, const char* points2, const char* output, const char* variance, const char* a5,
                const char* field, int32_t a7, int32_t model, int32_t order, int32_t radiusKind, const double* radius,
                double cellSize, const double* extent, const char* a14, SemivariogramParams* params);
}

extern "C" {
// The contour line through a point (velkor/functions/contour_trace.cpp). CTRACE_New opens
// the grid (a path, "in_memory\x" or a symbol) within bounds (xmin, ymin, xmax, ymax; 0, 0, -1, -1
// for the whole grid); null when it cannot. CTRACE_ConstructContour takes the level as
// the bilinear value of the cell centres around (x, y), stores it in *level, and traces
// the level line from that square outwards by marching squares until it closes or leaves
// the window or the valid cells: the vertex count, 0 when no line passes (a flat square,
// NoData, outside), -1 on a failure. CTRACE_QueryContour copies the last line's vertices
// (x, y pairs) and returns their count.
void* CTRACE_New(const char* grid, const double* bounds);
int32_t CTRACE_ConstructContour(void* tracer, double x, double y, double* level);
int32_t CTRACE_QueryContour(void* tracer, double* xy);
void CTRACE_Destroy(void* tracer);
}

extern "C" {
// The shape fill (velkor/functions/shape_fill.cpp): a new grid at path (a path or
// "in_memory\x"; fillType 1 integer, else float) over bounds (xmin, ymin, xmax, ymax) in
// cells of cellSize, into which shapes are burnt in turn, a later one over an earlier:
// polygons hold the cells whose centres they hold, lines the cells they pass, points their
// cell. The fill belongs to the calling thread. RASShapeFillInit 0 or -1; RASFillShape 0,
// or -1 (no fill, an empty shape, a value the cells cannot hold); RASShapeFillEnd writes the
// grid, 0 or -1; RASShapeFillErrorEnd drops the fill and leaves no grid.
int32_t RASShapeFillInit(const char* path, int32_t fillType, const double* bounds, double cellSize);
int32_t RASFillShape(void* shape, double value);
int32_t RASShapeFillEnd();
void RASShapeFillErrorEnd();
// A shape handle, null when memory runs out; GRDConvertToKQShape loads a geometry of the
// type name ("POINT", "MULTIPOINT", "POLYLINE", "POLYGON"; parts start at the part starts,
// xy holds x, y pairs): 0, or -1 for an unknown type or parts that do not fit the points.
void* GRDAllocateEmptyKQShape();
int32_t GRDConvertToKQShape(int32_t a1, const char* type, int32_t partCount, const int32_t* parts, int32_t pointCount,
                            const double* xy, void* shape);
void GRDFreeEmptyKQShape(void* shape);
}
