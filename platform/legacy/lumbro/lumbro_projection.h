// The base library's projection services: the process-wide reference projection that a
// statement's datasets are checked against, the comparison level, the projection call
// table (entry 0 reads a dataset's projection record from its spatial reference, entry 4
// its datum shift), copying a projection to another dataset, and the blank-padded text
// helpers of the legacy runtime. Called by the library's projection-comparison routines
// (callbacks/projection_compare.cpp) and by the statement runner (velkor/eval).
//
// Routines ending in "_" take every argument by address; their texts are blank-padded
// fields whose lengths come last.
#pragma once

#include "platform/legacy/lumbro/lumbro.h"

#include <cstdint>

// The projection code of a dataset without a spatial reference.
constexpr int32_t PRJ_NoProjection = 45;
// Entry 0's integer at position 21 when the datum carries user-defined shift parameters.
constexpr int32_t PRJ_UserDefinedDatum = -8888;
constexpr int32_t PRJ_NameLength = 255;
constexpr int32_t PRJ_DatumLength = 40;
constexpr int32_t PRJ_MethodLength = 80;
constexpr int32_t PRJ_ParameterCount = 15;

// Entry 0 of PROJECT_Call. Positions count the name as 1:
//  3 metres (or radians) per unit; 4, 5 semi-major axis and inverse flattening;
//  6 geographic flag; 7 projection code (45: none; 1 geographic, 2 local, 3 geocentric,
//  100 + the method otherwise); 8 UTM zone (negative south, 0 none); 9 unit code (1 metre,
//  2 foot, 3 US survey foot, 4 degree, 7 other) with 10 its factor; 11 datum code (9 named,
//  name at 13; 7 unnamed, prime meridian at 12); 14 parameter count; 15 the projection
//  parameters (prime meridian last); 16 the method name; 17-20 reserved (0); 21 -8888
//  when the datum has shift parameters (entry 4); then the status (0 read, -1 not read).
using PROJECT_RecordFn = void (*)(const char* name, const int32_t* kind, double* unitFactor3, double* semiMajor4,
                                  double* inverseFlattening5, int32_t* geographic6, int32_t* code7, int32_t* zone8,
                                  int32_t* units9, double* unitFactor10, int32_t* datum11, double* primeMeridian12,
                                  char* datumName13, int32_t* parameterCount14, double* parameters15, char* method16,
                                  int32_t* reserved17, int32_t* reserved18, int32_t* reserved19, int32_t* reserved20,
                                  int32_t* userDefined21, int32_t* status, int32_t nameLength, int32_t datumLength,
                                  int32_t methodLength);
// Entry 4: the ellipsoid (semi-major axis, inverse flattening) and the seven shift
// parameters of the dataset last read under number 1 or 2; status 0, or -1 without them.
using PROJECT_UserParametersFn = void (*)(const int32_t* number, double* ellipsoid, double* shift, int32_t* status);

extern "C" {
// Blank-padded compare: non-zero when relation holds (2 equal, 3 not equal); the shorter
// text counts as padded with blanks.
int32_t for_cpstr(const char* a, int32_t lengthA, const char* b, int32_t lengthB, int32_t relation);
// Blank-padded copy: pads with blanks or cuts to the destination's length.
void for_cpystr(char* destination, int32_t lengthD, const char* source, int32_t lengthS, int32_t flags);

// The reference: name (blank-padded), kind and projection code. A blank name: none.
void prj_get_cmp1_(char* name, int32_t* kind, int32_t* code, int32_t nameLength);
void prj_set_cmp1_(const char* name, const int32_t* kind, const int32_t* code, int32_t nameLength);
// Comparison level: 1 off, 2 a dataset without projection matches, 3 it does not.
void prj_get_cmplvl_(int32_t* level);
void prj_set_cmplvl_(const int32_t* level);
// The dataset number (1 or 2) that the next projection read is kept under.
void prj_set_cmd1_(const int32_t* number);

// The file that holds a dataset's projection: the dataset itself (the spatial reference is
// stored inside it). Status 0, or -1 (path blank) when the dataset does not exist.
void prjpth_(const char* name, char* path, const int32_t* kind, int32_t* status, int32_t nameLength,
             int32_t pathLength);
// different := 0 when the blank-padded texts are equal, else 1.
void chrcmp_(const char* a, const char* b, int32_t* different, int32_t lengthA, int32_t lengthB);
// Gives dataset 2 the spatial reference of dataset 1 (informative "copy projection" when
// it changed). Status 0, or -1 with GDAL's reason as an error message.
void prjcpy_(const char* name1, const int32_t* kind1, const char* name2, const int32_t* kind2, int32_t* status,
             int32_t length1, int32_t length2);
int32_t prjcpyC(const char* name1, int32_t kind1, const char* name2, int32_t kind2);

// The next argument of a legacy message (trailing blanks dropped).
void meschr_(const char* text, const int32_t* flag, int32_t length);
// Issues a non-fatal error message with the arguments given so far.
void nonftl_(const char* text, const int32_t* flag, int32_t length);
}

namespace dalk::legacy {
// Fills PROJECT_Call entries 0 and 4 (done by the base library's start).
void FillProjectionTable();
// No reference, level 2, no kept datum shifts (tests).
void ResetProjectionState();
}  // namespace dalk::legacy
