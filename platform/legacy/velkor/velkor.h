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
