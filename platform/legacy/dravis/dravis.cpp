/*
 * Provides process-wide call tables and the float NoData value, and hands start and end calls to
 * the legacy log helpers.
 */
#include "platform/legacy/dravis/dravis.h"

#include "platform/legacy/legacy_log.h"

#include <limits>

extern "C" {

const float MISSINGFLOAT = -std::numeric_limits<float>::max();

// The table is a function-local static, so all callers share one instance.
CALL_Table* GRIDIO_Call() {
    static CALL_Table table{"GRIDIO_Call", {}};
    return &table;
}

CALL_Table* SYMTBL_Call() {
    static CALL_Table table{"SYMTBL_Call", {}};
    return &table;
}

int32_t gridioinitC() { return dalk::legacy::StartResult("gridioinitC"); }
void gridioendC() { dalk::legacy::Record("gridioendC"); }

}  // extern "C"
