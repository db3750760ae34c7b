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
}
