// Projection comparison for the legacy engine: the routines that keep a statement's
// datasets on one projection (a process-wide reference in the base library, each dataset
// compared with it, the reference copied to the output), and the grid-engine callbacks
// (GRIDENG_Call 35 and 49 to 53) that lead the engine's datasets to them. Symbol names are
// the library's own rasters and pass untouched. The one-time initialisation installs the
// callbacks (server/legacy_hooks.cpp).
#pragma once

#include <cstdint>

namespace dalk {
// True for a name of the library's symbol form ("__" and an id): the answer of SYMTBL_Call
// 110 when it is filled. The grid-engine callbacks pass such names untouched.
bool IsEngineSymbolName(const char* name);
}  // namespace dalk

extern "C" {
// 0 when the projections match or nothing is compared, -1 on a mismatch (reported as the
// legacy message "Projections for %1% %2% and %3% %4% do NOT match.").
int32_t PrjCompareWithReference(const char* name, int32_t kind);
int32_t PrjCompareDatasets(const char* name1, int32_t kind1, const char* name2, int32_t kind2);
// -1 without a reference; otherwise 0 or the status of the copy.
int32_t PrjCopyReferenceTo(const char* name, int32_t kind);
// Forgets the reference; 0.
int32_t PrjResetReference();

// GRIDENG_Call 49: compares two datasets; 50: copies a projection; 51: resets the
// reference; 52: compares with the reference; 35 and 53: copies the reference.
int32_t GRIDENG_Callback49(const char* name1, int32_t kind1, const char* name2, int32_t kind2);
int32_t GRIDENG_Callback50(const char* name1, int32_t kind1, const char* name2, int32_t kind2);
int32_t GRIDENG_Callback51();
int32_t GRIDENG_Callback52(const char* name, int32_t kind);
int32_t GRIDENG_Callback53(const char* name, int32_t kind);
}
