/*
 * Adapts MultiRasterCursor to COM callers, turning a SAFEARRAY of rasters into the cursor's inputs
 * and its blocks into a new SAFEARRAY per step. Init must succeed before Next or Pos can; Reset
 * without a cursor does nothing and reports success. Between calls the wrapper keeps its own
 * references to the current input blocks and output block, which go back into the cursor on the
 * following Next.
 */
#include "parallel/multi_raster_cursor_wrapper.h"

#include "parallel/host_classes.h"
#include "platform/com/safearray.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <new>

namespace Vu {

VuMultiRasterCursorWrapper::~VuMultiRasterCursorWrapper() { ReleaseBlocks(); }

void VuMultiRasterCursorWrapper::ReleaseBlocks() {
    // Each slot is nulled before its reference is dropped, so a repeated call releases nothing
    // twice.
    for (IPixelBlock*& block : m_blocks)
        if (block) std::exchange(block, nullptr)->Release();
}

HRESULT VuMultiRasterCursorWrapper::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IVUMultiRasterCursor>()) return AnswerInterface(static_cast<IVUMultiRasterCursor*>(this), ppv);
    return dalk::Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT VuMultiRasterCursorWrapper::GetClassID(CLSID* clsid) {
    return WriteClassID(clsid, CLSID_VuMultiRasterCursorWrapper);
}

HRESULT VuMultiRasterCursorWrapper::Init(IPnt* blockSize, SAFEARRAY* inputs, LONG count, IRaster* output, LONG margin) {
    if (!blockSize || !inputs) return E_FAIL;
    try {
        // The client's array is checked, not trusted: one dimension of object pointers with
        // at least count elements, each a raster.
        VARTYPE vt = VT_EMPTY;
        if (SafeArrayGetDim(inputs) != 1 || FAILED(SafeArrayGetVartype(inputs, &vt)) ||
            (vt != VT_UNKNOWN && vt != VT_DISPATCH))
            return E_INVALIDARG;
        // These defaults describe an empty array, so if the bounds cannot be read the count check
        // below rejects the call.
        LONG lower = 0, upper = -1;
        SafeArrayGetLBound(inputs, 1, &lower);
        SafeArrayGetUBound(inputs, 1, &upper);
        // Bounds 0 and 2 hold three elements, so a count of 3 passes and 4 fails. The 64-bit
        // arithmetic keeps extreme bounds from overflowing.
        if (count < 1 || static_cast<int64_t>(count) > int64_t{upper} - lower + 1) return E_INVALIDARG;
        void* data = nullptr;
        if (HRESULT hr = SafeArrayAccessData(inputs, &data); FAILED(hr)) return hr;
        std::vector<ComPtr<IRaster2>> rasters(static_cast<size_t>(count));
        bool allRasters = true;
        IUnknown** items = static_cast<IUnknown**>(data);
        // A bad element only clears the flag instead of returning, because the array data must be
        // unaccessed first.
        for (LONG i = 0; i < count; ++i)
            if (!items[i] || FAILED(QueryTo(items[i], &rasters[static_cast<size_t>(i)]))) allRasters = false;
        SafeArrayUnaccessData(inputs);
        if (!allRasters) return E_INVALIDARG;

        std::vector<IRaster2*> raw;
        for (auto& r : rasters) raw.push_back(r.Get());
        // Built before the old state is touched: if the constructor throws, the previous cursor
        // and its blocks stay in place.
        auto cursor = std::make_shared<MultiRasterCursor>(blockSize, raw, output, margin);
        // Must come before the assign below, which would overwrite the raw pointers without
        // releasing them.
        ReleaseBlocks();
        m_outputBlock.Reset();
        m_cursor = std::move(cursor);
        m_count = count;
        m_blocks.assign(static_cast<size_t>(count), nullptr);
        return S_OK;
    } catch (const CursorSetupError& e) {
        return e.Result();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT VuMultiRasterCursorWrapper::Next(SAFEARRAY** blocks, IPixelBlock** outputBlock, SHORT* more) {
    if (!blocks || !more || !m_cursor) return E_FAIL;
    *blocks = nullptr;
    if (outputBlock) *outputBlock = nullptr;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UNKNOWN, 0, static_cast<ULONG>(m_count));
    if (!array) return E_OUTOFMEMORY;
    if (HRESULT hr = SafeArrayLock(array); FAILED(hr)) {
        SafeArrayDestroy(array);
        return hr;
    }
    // The cursor takes the block as an in/out pointer. Ownership is detached for the call and
    // whatever comes back is attached again before the failure check, so the reference is held on
    // both paths.
    IPixelBlock* out = m_outputBlock.Detach();
    HRESULT hr = m_cursor->Next(m_blocks, &out, more);
    m_outputBlock = ComPtr<IPixelBlock>::Attach(out);
    if (FAILED(hr)) {
        SafeArrayUnlock(array);
        SafeArrayDestroy(array);
        return hr;
    }
    // Blocks are handed out whenever some remain (also on the first call after Reset).
    if (*more != 0) {
        for (LONG i = 0; i < m_count; ++i) {
            IUnknown* block = m_blocks[static_cast<size_t>(i)];
            SafeArrayPutElement(array, &i, block);  // adds its own reference
        }
        if (outputBlock && m_outputBlock) {
            *outputBlock = m_outputBlock.Get();
            (*outputBlock)->AddRef();
        }
    }
    // With no blocks remaining, the caller still receives an array of m_count null elements.
    SafeArrayUnlock(array);
    *blocks = array;
    return hr;
}

HRESULT VuMultiRasterCursorWrapper::Pos(IPnt** position) {
    if (!position) return E_FAIL;
    *position = m_cursor ? m_cursor->Pos() : nullptr;
    // The caller gets a reference of its own; a missing cursor or position gives null and E_FAIL.
    if (*position) (*position)->AddRef();
    return *position ? S_OK : E_FAIL;
}

HRESULT VuMultiRasterCursorWrapper::Reset() {
    if (m_cursor) m_cursor->Reset();
    return S_OK;
}

}  // namespace Vu

DALK_CLASS_FACTORY(dalk::kClsidVuMultiRasterCursorWrapper, dalk::ClassFactory<Vu::VuMultiRasterCursorWrapper>);
