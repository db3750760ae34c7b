// The engine's own point, line and polygon readers of its coverages and shape files, which
// the feature I/O callbacks hand every source that is not a library feature symbol. No
// coverage exists on this machine: each routine records its call with its arguments in the
// legacy call log (legacy_log.h) and answers -1 (or sets its status to -1). Blank-padded
// names come with their length. They keep the engine's own routine names inside the
// namespace (the surface library's stand-in declares C functions of some of these names).
#pragma once

#include <cstdint>

namespace dalk::velkor {
int32_t pntopn(const char* name, const char* item);
void pntcls(int32_t id, int32_t a2, int32_t a3, int32_t a4);
int32_t pntread(int32_t id, double* x, double* y, double* value);
int32_t pntrec(int32_t id, int32_t a2, int32_t a3, int32_t a4);
int32_t linopn(const char* name, const char* item);
void lincls(int32_t id, int32_t a2, int32_t a3, int32_t a4);
int32_t linrec(int32_t id, int32_t a2, int32_t a3, int32_t a4);
int32_t linread(int32_t id, double* coordinates, double* value);
int32_t linreadmulti(int32_t id, int32_t* partCount, int32_t** partSizes, double** coordinates, double** values,
                     int32_t* flag);

void vpalopn_(int32_t* id, const char* name, int32_t* a3, int32_t* a4, int32_t* status, int32_t nameLength);
void vtolget_(const char* name, int32_t* count, const int32_t* codes, int32_t* flags, double* values, int32_t* status,
              int32_t nameLength);
void vbndget_(const char* name, double* extent, int32_t* status, int32_t nameLength);
void vgetopn_(int32_t* id, const char* name, int32_t* a3, const char* item, int32_t a5, int32_t a6, int32_t* status,
              int32_t nameLength, int32_t itemLength, int32_t a10, int32_t a11);
void vgetopn2_(int32_t* id, const char* name, int32_t* a3, int32_t* status, int32_t nameLength);
void varcopn(int32_t* id, const char* name, int32_t a3, int32_t a4, int32_t* status);
void vlabopn(int32_t* id, const char* name, int32_t a3, int32_t a4, int32_t* status);
void vpalrec_(int32_t* id, int32_t* count, int32_t a3, int32_t a4);
void varccls_(int32_t* id, int32_t a2, int32_t a3, int32_t a4);
void vpalcls_(int32_t* id, int32_t a2, int32_t a3, int32_t a4);
void vlabcls(int32_t id, int32_t a2, int32_t a3, int32_t a4);
void vgetcls_(int32_t* id, int32_t a2, int32_t a3, int32_t a4);
void vlabrec(int32_t id, int32_t* count, int32_t a3, int32_t a4);
void varcrec(int32_t id, int32_t* count, int32_t a3, int32_t a4);
}  // namespace dalk::velkor
