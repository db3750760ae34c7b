// Grid I/O library of the legacy engine family: its two call tables (the message and
// INFO hooks, the symbol-table callbacks), start and end, and the float NoData of legacy
// cells.
#pragma once

#include "platform/legacy/lumbro/lumbro.h"

extern "C" {
CALL_Table* GRIDIO_Call();
CALL_Table* SYMTBL_Call();
int32_t gridioinitC();  // non-zero on success
void gridioendC();

// Float NoData of legacy cells; read, never written.
extern const float MISSINGFLOAT;
}
