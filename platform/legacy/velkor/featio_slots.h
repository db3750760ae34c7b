// The slots of the feature I/O call table (GRIDENG_FEATIO_Call) through which the engine
// reads the library's feature symbols ("__<id>" names, ids 10,000 to 89,999), with the
// signature each slot holds. The library fills them at its first class request
// (callbacks/feature_io_callbacks.cpp); the engine's feature reader (velkor/features/
// feature_source.cpp) reads a slot with CALL_GetCall and calls it only when it is set.
#pragma once

#include <cstdint>

extern "C" {
typedef int32_t (*FEATIO_IdTestFn)(int32_t id);                                          // 0
typedef int32_t (*FEATIO_OpenFn)(const char* name, const char* item);                    // 1, 11: feature id or -1
typedef void (*FEATIO_CloseFn)(int32_t id, int32_t a2, int32_t a3, int32_t a4);           // 2, 12
// 3: status 0 read, -3 read with a null value, -1 no more points.
typedef int32_t (*FEATIO_ReadPointFn)(int32_t id, double* x, double* y, double* value);
typedef int32_t (*FEATIO_CountFn)(int32_t id, int32_t a2, int32_t a3, int32_t a4);        // 6, 13
// 17: the next line in arrays the callee allocates with calloc (the caller frees them);
// partSizes is the caller's calloc'd array of at least 2 entries, grown by realloc. The
// vertex total, -1 when no line is left; flag 1 when values[0] holds the attribute.
typedef int32_t (*FEATIO_ReadLineMultiFn)(int32_t id, int32_t* partCount, int32_t** partSizes, double** coordinates,
                                          double** values, int32_t* flag);
typedef int32_t (*FEATIO_KindFn)(const char* name, int32_t* kind);                       // 18: 1 point, 2 line
}

namespace featio_slots {
enum : int32_t {
    kIsFeatureId = 0,
    kPointOpen = 1,
    kPointClose = 2,
    kPointRead = 3,
    kPointCount = 6,
    kLineOpen = 11,
    kLineClose = 12,
    kLineCount = 13,
    kLineReadMulti = 17,
    kDatasetKind = 18,
};
}  // namespace featio_slots
