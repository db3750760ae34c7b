/*
 * Implements arrays whose header, a SAFEARRAY, is allocated apart from the zero-filled element
 * block in pvData. Element access goes through Offset, which checks the indices and turns them
 * into a position in that block. CopyElementInto and ReleaseElements hold the ownership rules for
 * strings, interfaces and variants, and reading, copying, shrinking and destroying rely on them. A
 * lock count in the header makes destruction and resizing fail until each lock has been undone.
 */
#include "platform/com/safearray.h"

#include "platform/com/bstr.h"
#include "platform/com/unknown.h"
#include "platform/com/variant.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {
constexpr USHORT kFadfDispatch = 0x0400;

bool IsInterface(VARTYPE vt) { return vt == VT_UNKNOWN || vt == VT_DISPATCH; }

// The product over the dimensions, so one dimension with zero elements makes the whole array
// empty.
size_t ElementCount(const SAFEARRAY* array) {
    size_t count = 1;
    for (USHORT d = 0; d < array->cDims; ++d) count *= array->rgsabound[d].cElements;
    return count;
}

// Dimension d counted from the left (0 = leftmost) as stored.
const SAFEARRAYBOUND& Bound(const SAFEARRAY* array, UINT d) { return array->rgsabound[array->cDims - 1 - d]; }

// Gives up what the elements in [first, last) own; the block itself stays allocated. String and
// interface slots are set to null, so releasing them again does nothing.
void ReleaseElements(SAFEARRAY* array, size_t first, size_t last) {
    if (!array->pvData) return;
    // Plain numbers own nothing.
    if (array->vt != VT_BSTR && array->vt != VT_VARIANT && !IsInterface(array->vt)) return;
    char* data = static_cast<char*>(array->pvData);
    for (size_t i = first; i < last; ++i) {
        void* element = data + i * array->cbElements;
        if (array->vt == VT_BSTR) {
            BSTR* text = static_cast<BSTR*>(element);
            SysFreeString(*text);
            *text = nullptr;
        } else if (IsInterface(array->vt)) {
            IUnknown** object = static_cast<IUnknown**>(element);
            if (*object) (*object)->Release();
            *object = nullptr;
        } else if (array->vt == VT_VARIANT) {
            VariantClear(static_cast<VARIANT*>(element));
        }
    }
}

// Walks from the leftmost dimension, whose stride is 1. With bounds {3, 4}, lower bounds 0 and
// indices {1, 2}, the first pass gives position 1 and stride 3, the second 1 + 2 * 3 = 7.
HRESULT Offset(SAFEARRAY* array, const LONG* indices, size_t* offset) {
    if (!array || !indices) return E_INVALIDARG;
    size_t position = 0;
    size_t stride = 1;
    for (UINT d = 0; d < array->cDims; ++d) {
        const SAFEARRAYBOUND& b = Bound(array, d);
        // Widened to 64 bits because the difference of two LONG values may not fit in a LONG.
        int64_t relative = static_cast<int64_t>(indices[d]) - b.lLbound;
        // A dimension with zero elements rejects every index here.
        if (relative < 0 || relative >= static_cast<int64_t>(b.cElements)) return DISP_E_BADINDEX;
        position += static_cast<size_t>(relative) * stride;
        stride *= b.cElements;
    }
    *offset = position;
    return S_OK;
}

// Copies one element of the array's type into an empty destination slot.
HRESULT CopyElementInto(VARTYPE vt, const void* from, void* to, UINT size) {
    if (vt == VT_BSTR) {
        BSTR source = *static_cast<const BSTR*>(from);
        BSTR copy = dalk::CopyBstr(source);
        // A null source string is a valid element and copies as null; only a null copy of a real
        // string means that memory ran out.
        if (source && !copy) return E_OUTOFMEMORY;
        *static_cast<BSTR*>(to) = copy;
    } else if (IsInterface(vt)) {
        IUnknown* object = *static_cast<IUnknown* const*>(from);
        if (object) object->AddRef();
        *static_cast<IUnknown**>(to) = object;
    } else if (vt == VT_VARIANT) {
        // The destination may be raw memory, and VariantCopy clears its target first, so the slot
        // must be made a valid empty VARIANT beforehand.
        VariantInit(static_cast<VARIANT*>(to));
        return VariantCopy(static_cast<VARIANT*>(to), static_cast<const VARIANT*>(from));
    } else {
        std::memcpy(to, from, size);
    }
    return S_OK;
}
}  // namespace

namespace dalk {
// The result 0 is also the test for supported types: SafeArrayCreate refuses to build an array
// when it gets it.
UINT SafeArrayElementSize(VARTYPE vt) noexcept {
    switch (vt) {
    case VT_I1: case VT_UI1: return 1;
    case VT_I2: case VT_UI2: case VT_BOOL: return 2;
    case VT_I4: case VT_UI4: case VT_INT: case VT_UINT: case VT_R4: case VT_ERROR: return 4;
    case VT_I8: case VT_UI8: case VT_R8: case VT_CY: case VT_DATE: return 8;
    case VT_BSTR: case VT_UNKNOWN: case VT_DISPATCH: return sizeof(void*);
    case VT_DECIMAL: return sizeof(DECIMAL);
    case VT_VARIANT: return sizeof(VARIANT);
    default: return 0;
    }
}
}  // namespace dalk

SAFEARRAY* SafeArrayCreate(VARTYPE vt, UINT cDims, const SAFEARRAYBOUND* rgsabound) noexcept {
    UINT size = dalk::SafeArrayElementSize(vt);
    if (size == 0 || cDims < 1 || cDims > 2 || !rgsabound) return nullptr;
    size_t count = 1;
    for (UINT d = 0; d < cDims; ++d) {
        // Dividing first keeps the product from overflowing and caps it at SIZE_MAX / 64, which
        // leaves room to multiply by an element size of up to 64 bytes. The zero test prevents a
        // division by zero.
        if (rgsabound[d].cElements != 0 && count > SIZE_MAX / 64 / rgsabound[d].cElements) return nullptr;
        count *= rgsabound[d].cElements;
    }
    auto* array = new (std::nothrow) SAFEARRAY{};
    if (!array) return nullptr;
    array->cDims = static_cast<USHORT>(cDims);
    array->cbElements = size;
    array->vt = vt;
    array->fFeatures = FADF_HAVEVARTYPE;
    if (vt == VT_BSTR) array->fFeatures |= FADF_BSTR;
    if (vt == VT_UNKNOWN) array->fFeatures |= FADF_UNKNOWN;
    if (vt == VT_DISPATCH) array->fFeatures |= kFadfDispatch;
    if (vt == VT_VARIANT) array->fFeatures |= FADF_VARIANT;
    // The caller lists the leftmost dimension first and the header stores it last: {rows, cols}
    // becomes rgsabound[0] = cols and rgsabound[1] = rows.
    for (UINT d = 0; d < cDims; ++d) array->rgsabound[cDims - 1 - d] = rgsabound[d];
    // An array without elements is valid and keeps pvData null.
    if (count > 0) {
        array->pvData = std::calloc(count, size);  // zero is EMPTY, null and 0 for every type
        if (!array->pvData) { delete array; return nullptr; }
    }
    return array;
}

SAFEARRAY* SafeArrayCreateVector(VARTYPE vt, LONG lowerBound, ULONG elements) noexcept {
    SAFEARRAYBOUND bound{elements, lowerBound};
    return SafeArrayCreate(vt, 1, &bound);
}

HRESULT SafeArrayDestroyData(SAFEARRAY* array) noexcept {
    if (!array) return E_INVALIDARG;
    // Tested before anything is released, so a refused call leaves the array whole.
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    // Elements must be released while the block still exists. Afterwards the null pvData turns a
    // second call into a no-op, though the bounds still describe the old size.
    ReleaseElements(array, 0, ElementCount(array));
    std::free(array->pvData);
    array->pvData = nullptr;
    return S_OK;
}

HRESULT SafeArrayDestroy(SAFEARRAY* array) noexcept {
    if (!array) return S_OK;
    HRESULT hr = SafeArrayDestroyData(array);
    // On failure the header is not deleted, so the caller still owns the array and can retry after
    // unlocking.
    if (FAILED(hr)) return hr;
    delete array;
    return S_OK;
}

UINT SafeArrayGetDim(SAFEARRAY* array) noexcept { return array ? array->cDims : 0; }
UINT SafeArrayGetElemsize(SAFEARRAY* array) noexcept { return array ? array->cbElements : 0; }

HRESULT SafeArrayGetLBound(SAFEARRAY* array, UINT nDim, LONG* bound) noexcept {
    if (!array || !bound) return E_INVALIDARG;
    if (nDim < 1 || nDim > array->cDims) return DISP_E_BADINDEX;
    *bound = Bound(array, nDim - 1).lLbound;
    return S_OK;
}

HRESULT SafeArrayGetUBound(SAFEARRAY* array, UINT nDim, LONG* bound) noexcept {
    if (!array || !bound) return E_INVALIDARG;
    if (nDim < 1 || nDim > array->cDims) return DISP_E_BADINDEX;
    // The upper bound is inclusive: lower bound 5 with 3 elements gives 7, and lower bound 0 with
    // no elements gives -1.
    const SAFEARRAYBOUND& b = Bound(array, nDim - 1);
    *bound = static_cast<LONG>(static_cast<int64_t>(b.lLbound) + static_cast<int64_t>(b.cElements) - 1);
    return S_OK;
}

HRESULT SafeArrayGetVartype(SAFEARRAY* array, VARTYPE* vt) noexcept {
    if (!array || !vt) return E_INVALIDARG;
    *vt = array->vt;
    return S_OK;
}

HRESULT SafeArrayLock(SAFEARRAY* array) noexcept {
    if (!array) return E_INVALIDARG;
    // Wrapping to zero would make a locked array look unlocked.
    if (array->cLocks == 0xFFFFFFFFu) return E_UNEXPECTED;
    ++array->cLocks;
    return S_OK;
}

HRESULT SafeArrayUnlock(SAFEARRAY* array) noexcept {
    if (!array) return E_INVALIDARG;
    if (array->cLocks == 0) return E_UNEXPECTED;
    --array->cLocks;
    return S_OK;
}

// Each success holds one lock, to be returned through SafeArrayUnaccessData. An empty array also
// succeeds, with *data null.
HRESULT SafeArrayAccessData(SAFEARRAY* array, void** data) noexcept {
    if (!array || !data) return E_INVALIDARG;
    HRESULT hr = SafeArrayLock(array);
    if (FAILED(hr)) return hr;
    *data = array->pvData;
    return S_OK;
}

HRESULT SafeArrayUnaccessData(SAFEARRAY* array) noexcept { return SafeArrayUnlock(array); }

// Hands out a pointer into the array's own block and takes no lock, so a later SafeArrayRedim can
// move the block and leave the pointer stale.
HRESULT SafeArrayPtrOfIndex(SAFEARRAY* array, const LONG* indices, void** element) noexcept {
    if (!element) return E_INVALIDARG;
    size_t offset = 0;
    HRESULT hr = Offset(array, indices, &offset);
    if (FAILED(hr)) return hr;
    *element = static_cast<char*>(array->pvData) + offset * array->cbElements;
    return S_OK;
}

// What value points to is overwritten without being released, so it should own nothing on entry.
// The caller then owns the copied string, reference or variant.
HRESULT SafeArrayGetElement(SAFEARRAY* array, const LONG* indices, void* value) noexcept {
    if (!value) return E_INVALIDARG;
    void* element = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
    if (FAILED(hr)) return hr;
    return CopyElementInto(array->vt, element, value, array->cbElements);
}

HRESULT SafeArrayPutElement(SAFEARRAY* array, const LONG* indices, const void* value) noexcept {
    void* element = nullptr;
    HRESULT hr = SafeArrayPtrOfIndex(array, indices, &element);
    if (FAILED(hr)) return hr;
    // As OLE: a BSTR or interface element is passed by value, the rest by address.
    if (array->vt == VT_BSTR) {
        BSTR source = static_cast<BSTR>(const_cast<void*>(value));
        // Copying before freeing keeps the old element when memory runs out, and lets the caller
        // pass the very string the slot holds.
        BSTR copy = dalk::CopyBstr(source);
        if (source && !copy) return E_OUTOFMEMORY;
        SysFreeString(*static_cast<BSTR*>(element));
        *static_cast<BSTR*>(element) = copy;
        return S_OK;
    }
    if (IsInterface(array->vt)) {
        auto* object = static_cast<IUnknown*>(const_cast<void*>(value));
        // Taking the new reference before dropping the old one matters when the same object is
        // stored again: releasing first could destroy it.
        if (object) object->AddRef();
        IUnknown** slot = static_cast<IUnknown**>(element);
        if (*slot) (*slot)->Release();
        *slot = object;
        return S_OK;
    }
    // Null was acceptable for strings and interfaces, where it is the value itself; from here on
    // value is an address that gets read.
    if (!value) return E_INVALIDARG;
    if (array->vt == VT_VARIANT) return VariantCopy(static_cast<VARIANT*>(element), static_cast<const VARIANT*>(value));
    std::memcpy(element, value, array->cbElements);
    return S_OK;
}

HRESULT SafeArrayCopy(SAFEARRAY* source, SAFEARRAY** copy) noexcept {
    if (!copy) return E_INVALIDARG;
    *copy = nullptr;
    if (!source) return S_OK;
    SAFEARRAYBOUND bounds[2];
    // Bound undoes the reversed storage, giving the leftmost-first order that SafeArrayCreate
    // expects. Locks are not carried over: the copy starts with a count of zero.
    for (UINT d = 0; d < source->cDims; ++d) bounds[d] = Bound(source, d);
    SAFEARRAY* result = SafeArrayCreate(source->vt, source->cDims, bounds);
    if (!result) return E_OUTOFMEMORY;
    size_t count = ElementCount(source);
    const char* from = static_cast<const char*>(source->pvData);
    char* to = static_cast<char*>(result->pvData);
    for (size_t i = 0; i < count; ++i) {
        HRESULT hr = CopyElementInto(source->vt, from + i * source->cbElements, to + i * source->cbElements, source->cbElements);
        if (FAILED(hr)) {
            // The slots not yet reached are still zero from calloc, so a half-filled copy can be
            // destroyed like a complete one.
            SafeArrayDestroy(result);
            return hr;
        }
    }
    *copy = result;
    return S_OK;
}

HRESULT SafeArrayRedim(SAFEARRAY* array, const SAFEARRAYBOUND* newBound) noexcept {
    if (!array || !newBound) return E_INVALIDARG;
    if (array->cLocks > 0) return DISP_E_ARRAYISLOCKED;
    size_t inner = 1;  // elements per step of the rightmost dimension
    // Starts at 1 because rgsabound[0] is the dimension being resized. Going from 3 by 4 to 3 by 6
    // gives inner 3, oldCount 12 and newCount 18, so elements 0 to 11 keep their positions.
    for (USHORT d = 1; d < array->cDims; ++d) inner *= array->rgsabound[d].cElements;
    size_t oldCount = ElementCount(array);
    size_t newCount = inner * newBound->cElements;
    // Must run before realloc, which would cut off the slots along with the pointers they hold.
    if (newCount < oldCount) ReleaseElements(array, newCount, oldCount);
    if (newCount != oldCount) {
        void* data = newCount ? std::realloc(array->pvData, newCount * array->cbElements) : nullptr;
        if (newCount && !data) {
            // A failed growth has changed nothing yet: the old block, elements and bounds remain
            // in use.
            if (newCount > oldCount) return E_OUTOFMEMORY;
            data = array->pvData;  // a failed shrink keeps the larger block
        }
        // Zero elements bypass realloc, whose behaviour for size 0 varies; the block is freed here
        // and pvData becomes null.
        if (!newCount) std::free(array->pvData);
        // realloc leaves the added bytes undefined, and ReleaseElements would later treat them as
        // pointers or variants.
        if (newCount > oldCount)
            std::memset(static_cast<char*>(data) + oldCount * array->cbElements, 0, (newCount - oldCount) * array->cbElements);
        array->pvData = data;
    }
    // Replaces the lower bound too, so a call with an unchanged count can renumber the indices.
    array->rgsabound[0] = *newBound;
    return S_OK;
}
