// SAFEARRAY of one or two dimensions, with the OLE layout: the leftmost index varies fastest
// in memory (column by column). For a 2-D array created with bounds {rows, cols}, the index
// array of Get/PutElement is {row, col} and element (row, col) lies at col * rows + row.
// SAFEARRAY::rgsabound is kept in reverse: rgsabound[0] describes the rightmost dimension.
// Element types: UI1 I1 UI2 I2 UI4 I4 INT UINT R4 R8 BSTR VARIANT UNKNOWN DISPATCH BOOL I8
// UI8 ERROR CY DATE DECIMAL. BSTR, VARIANT and interface elements are owned by the array:
// PutElement copies (AddRefs), GetElement hands out a copy, Destroy frees them.
#pragma once

#include "platform/com/types.h"
#include "platform/com/variant_types.h"

// rgsabound[0] is the leftmost dimension here. At most two dimensions; else null.
SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) noexcept;
SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) noexcept;
HRESULT SafeArrayDestroy(SAFEARRAY* array) noexcept;   // DISP_E_ARRAYISLOCKED while locked
HRESULT SafeArrayDestroyData(SAFEARRAY* array) noexcept;  // frees elements, keeps the header
UINT SafeArrayGetDim(SAFEARRAY* array) noexcept;
UINT SafeArrayGetElemsize(SAFEARRAY* array) noexcept;
// nDim counts from 1 = the leftmost dimension.
HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT nDim, LONG* bound) noexcept;
HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT nDim, LONG* bound) noexcept;
HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) noexcept;
HRESULT SafeArrayLock(SAFEARRAY* array) noexcept;
HRESULT SafeArrayUnlock(SAFEARRAY* array) noexcept;  // E_UNEXPECTED when not locked
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) noexcept;  // locks
HRESULT SafeArrayUnaccessData(SAFEARRAY* array) noexcept;
// indices[0] is the leftmost index. Out of bounds: DISP_E_BADINDEX.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value) noexcept;
HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value) noexcept;
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element) noexcept;
HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) noexcept;
// Resizes the rightmost dimension (for a vector: the only one), which keeps every element
// in place; new elements are zero, removed ones are freed.
HRESULT SafeArrayRedim(SAFEARRAY* array, const SAFEARRAYBOUND* newBound) noexcept;

namespace dalk {
// Element size of a SAFEARRAY element type; 0 for a type arrays cannot hold.
UINT SafeArrayElementSize(VARTYPE vt) noexcept;
// Owns a SAFEARRAY and destroys it.
class SafeArrayHolder {
public:
    SafeArrayHolder() noexcept = default;
    explicit SafeArrayHolder(SAFEARRAY* array) noexcept : m_array(array) {}
    SafeArrayHolder(const SafeArrayHolder&) = delete;
    SafeArrayHolder& operator=(const SafeArrayHolder&) = delete;
    SafeArrayHolder(SafeArrayHolder&& o) noexcept : m_array(o.Detach()) {}
    SafeArrayHolder& operator=(SafeArrayHolder&& o) noexcept { Reset(o.Detach()); return *this; }
    ~SafeArrayHolder() { Reset(); }
    void Reset(SAFEARRAY* array = nullptr) noexcept { if (m_array) SafeArrayDestroy(m_array); m_array = array; }
    SAFEARRAY* Detach() noexcept { SAFEARRAY* a = m_array; m_array = nullptr; return a; }
    SAFEARRAY* Get() const noexcept { return m_array; }
    SAFEARRAY** operator&() noexcept { Reset(); return &m_array; }
    explicit operator bool() const noexcept { return m_array != nullptr; }
private:
    SAFEARRAY* m_array = nullptr;
};
}  // namespace dalk
