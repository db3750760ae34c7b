// The layouts of VARIANT (24 bytes, as on 64-bit Windows), DECIMAL, SAFEARRAY and the
// VARTYPE codes. Functions over them live in variant.h, bstr.h and safearray.h.
#pragma once

#include "platform/com/types.h"

struct IUnknown;
struct IDispatch;
struct SAFEARRAY;

enum VARENUM : VARTYPE {
    VT_EMPTY = 0, VT_NULL = 1, VT_I2 = 2, VT_I4 = 3, VT_R4 = 4, VT_R8 = 5, VT_CY = 6,
    VT_DATE = 7, VT_BSTR = 8, VT_DISPATCH = 9, VT_ERROR = 10, VT_BOOL = 11, VT_VARIANT = 12,
    VT_UNKNOWN = 13, VT_DECIMAL = 14, VT_I1 = 16, VT_UI1 = 17, VT_UI2 = 18, VT_UI4 = 19,
    VT_I8 = 20, VT_UI8 = 21, VT_INT = 22, VT_UINT = 23,
    VT_ARRAY = 0x2000, VT_BYREF = 0x4000, VT_TYPEMASK = 0x0FFF
};

struct CY { int64_t int64; };

struct DECIMAL {
    uint16_t wReserved;
    uint8_t scale;
    uint8_t sign;
    uint32_t Hi32;
    uint64_t Lo64;
};

struct VARIANT {
    union {
        __extension__ struct {  // the anonymous struct is the VARIANT layout itself
            VARTYPE vt;
            uint16_t wReserved1, wReserved2, wReserved3;
            union {
                int64_t llVal;
                uint64_t ullVal;
                int32_t lVal;
                uint8_t bVal;
                int16_t iVal;
                float fltVal;
                double dblVal;
                VARIANT_BOOL boolVal;
                SCODE scode;
                CY cyVal;
                DATE date;
                BSTR bstrVal;
                IUnknown* punkVal;
                IDispatch* pdispVal;
                SAFEARRAY* parray;
                int8_t cVal;
                uint16_t uiVal;
                uint32_t ulVal;
                int32_t intVal;
                uint32_t uintVal;
                void* byref;
                VARIANT* pvarVal;
                struct { void* pvRecord; void* pRecInfo; } rec;
            };
        };
        DECIMAL decVal;
    };
};
static_assert(sizeof(VARIANT) == 24, "VARIANT must keep the 64-bit Windows size");
using VARIANTARG = VARIANT;

struct SAFEARRAYBOUND {
    ULONG cElements;
    LONG lLbound;
};

constexpr USHORT FADF_HAVEVARTYPE = 0x0080;
constexpr USHORT FADF_BSTR = 0x0100;
constexpr USHORT FADF_UNKNOWN = 0x0200;
constexpr USHORT FADF_VARIANT = 0x0800;

struct SAFEARRAY {
    USHORT cDims;
    USHORT fFeatures;
    ULONG cbElements;
    ULONG cLocks;
    void* pvData;
    VARTYPE vt;                 // element type (kept here rather than before the header)
    SAFEARRAYBOUND rgsabound[2];  // at most two dimensions are used here; [0] is the rightmost
};
