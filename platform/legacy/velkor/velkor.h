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
}
