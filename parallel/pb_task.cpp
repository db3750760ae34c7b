/*
 * Holds the shared groundwork of the pixel-block tasks: splitting rows, keeping the result block
 * and its NoData value, reaching raw plane memory and restoring a tracker's progressor. A
 * result-writing task gets its index and NoData value once through Init, then its blocks through
 * SetNextBlock, which derives the sizes for each block. s_UnpackPixelBlock and s_TaskRowRange work
 * on the same validity-mask layout, one bit per cell with rows following each other without
 * padding.
 */
#include "parallel/pb_task.h"

#include "platform/com/safearray.h"
#include "platform/com/variant.h"

#include <cstring>

namespace Vu {

unsigned char* PlaneData(const VARIANT& plane) {
    SAFEARRAY* array = dalk::host::PlaneArrayOf(plane);
    return array ? static_cast<unsigned char*>(array->pvData) : nullptr;
}

// ---- PBTaskWithPBResult -----------------------------------------------------------------

PBTaskWithPBResult& PBTaskWithPBResult::operator=(const PBTaskWithPBResult& other) {
    // Unlike the copy constructor, assignment takes over the whole state, including the error and
    // shared references to the same blocks.
    if (this == &other) return *this;
    m_error = other.m_error;
    m_maskBlock = other.m_maskBlock;
    m_resultBlock = other.m_resultBlock;
    m_noDataValue = other.m_noDataValue;
    m_maskBytes = other.m_maskBytes;
    m_height = other.m_height;
    m_width = other.m_width;
    m_taskIndex = other.m_taskIndex;
    m_taskCount = other.m_taskCount;
    return *this;
}

PBTaskWithPBResult::~PBTaskWithPBResult() {
    m_resultBlock.Reset();
    m_maskBlock.Reset();
    VariantClear(&m_noDataValue);
}

// A scalar NoData value is stored as it is. An array is replaced by its first element, and by an
// empty value when that element cannot be read.
void PBTaskWithPBResult::Init(LONG taskIndex, const VARIANT& noDataValue) {
    m_taskIndex = taskIndex;
    m_noDataValue = noDataValue;
    if ((noDataValue.vt & VT_ARRAY) == 0) return;
    SAFEARRAY* array = dalk::host::PlaneArrayOf(noDataValue);
    VARTYPE elementType = VT_EMPTY;
    LONG lower = 0;
    Variant element;
    if (array && SUCCEEDED(SafeArrayGetVartype(array, &elementType)) && SUCCEEDED(SafeArrayGetLBound(array, 1, &lower))) {
        // Elements that are VARIANTs carry their own type and are copied whole.
        if (elementType == VT_VARIANT) {
            SafeArrayGetElement(array, &lower, static_cast<VARIANT*>(&element));
        } else {
            VARIANT scalar;
            VariantInit(&scalar);
            // Other elements are written as raw bytes to the start of the union, which all its
            // members share, and become readable once vt names their type. A VT_R4 element fills
            // the first four bytes and is then read as fltVal.
            if (SUCCEEDED(SafeArrayGetElement(array, &lower, &scalar.llVal))) {
                scalar.vt = elementType;
                element.Attach(scalar);
            }
        }
    }
    m_noDataValue = element;
}

// Called again for each block. Without a result block, width, height and mask size all become 0
// instead of keeping the previous block's values.
void PBTaskWithPBResult::SetNextBlock(LONG taskCount, IPixelBlock* resultBlock, IPixelBlock* maskBlock) {
    if (m_resultBlock.Get() != resultBlock) m_resultBlock = ComPtr<IPixelBlock>(resultBlock);
    if (m_maskBlock.Get() != maskBlock) m_maskBlock = ComPtr<IPixelBlock>(maskBlock);
    m_width = 0;
    m_height = 0;
    if (m_resultBlock) {
        m_resultBlock->get_Width(&m_width);
        m_resultBlock->get_Height(&m_height);
    }
    // Rounds up to whole bytes: 10 by 5 cells are 50 bits, and (50 + 7) / 8 gives 7 bytes.
    m_maskBytes = (m_width * m_height + 7) / 8;
    m_taskCount = taskCount;
}

// With 10 rows and 3 tasks the share is 3: tasks 0 and 1 start at rows 0 and 3 with 3 rows each,
// and task 2 starts at row 6 with the remaining 4.
void PBTaskWithPBResult::s_TaskRowRange(LONG rows, LONG cols, LONG taskIndex, LONG taskCount, ULONG& firstRow,
                                        ULONG& rowCount, unsigned char* mask) {
    LONG share = rows / taskCount;
    firstRow = static_cast<ULONG>(share * taskIndex);
    rowCount = static_cast<ULONG>(taskIndex == taskCount - 1 ? rows - share * taskIndex : share);
    if (!mask) return;
    // The tables follow the mask's bit order, in which the first cell of a byte is its highest
    // bit. Each entry keeps the bits from, or up to, that position.
    static constexpr unsigned char kKeepFrom[8] = {0xFF, 0x7F, 0x3F, 0x1F, 0x0F, 0x07, 0x03, 0x01};
    static constexpr unsigned char kKeepTo[8] = {0x80, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF};
    const uint32_t first = static_cast<uint32_t>(cols) * firstRow;
    // Index of the task's last cell, inclusive, so the range needs at least one cell. For task 1
    // of the 10-row example with 10 columns, first is 30 and last is 59.
    const uint32_t last = static_cast<uint32_t>(cols) * rowCount - 1 + first;
    const size_t maskBytes = (static_cast<size_t>(rows) * static_cast<size_t>(cols) + 7) / 8;
    const size_t firstByte = first / 8, lastByte = last / 8;
    std::memset(mask, 0, firstByte);
    if (lastByte + 1 < maskBytes) std::memset(mask + lastByte + 1, 0, maskBytes - lastByte - 1);
    // Border bytes may be shared with a neighbouring task, so they are trimmed by bit: cell 30 is
    // bit 6 of byte 3 (0x03), cell 59 is bit 3 of byte 7 (0xF0). If both ends lie in one byte,
    // both trims apply to it.
    mask[firstByte] &= kKeepFrom[first % 8];
    mask[lastByte] &= kKeepTo[last % 8];
}

// ---- TrackCancelProgressorGuard ----------------------------------------------------------

TrackCancelProgressorGuard::TrackCancelProgressorGuard(ITrackCancel* tracker) : m_tracker(tracker) {
    if (m_tracker) m_tracker->get_Progressor(&m_progressor);
}

TrackCancelProgressorGuard::~TrackCancelProgressorGuard() {
    if (m_tracker) m_tracker->putref_Progressor(m_progressor.Get());
    if (m_progressor) m_progressor->Hide();
}

// ---- s_UnpackPixelBlock ---------------------------------------------------------------------

LONG s_UnpackPixelBlock(IPixelBlock* block, IPixelBlock* maskBlock, LONG& width, LONG& height, LONG& planes,
                        std::vector<unsigned char*>& data, std::vector<unsigned char*>& masks) {
    // The vectors are sized before the planes are read, so after a failure they may be only partly
    // filled and must not be used.
    if (!block) return E_POINTER;
    block->get_Width(&width);
    block->get_Height(&height);
    block->get_PlaneCount(&planes);
    const LONG maskBytes = (width * height + 7) / 8;
    data.resize(static_cast<size_t>(planes));
    masks.resize(static_cast<size_t>(planes));

    ComPtr<IPixelBlock3> raw;
    if (FAILED(QueryTo(block, &raw))) return E_NOINTERFACE;
    ComPtr<IPixelBlock3> rawMask;
    if (maskBlock) QueryTo(maskBlock, &rawMask);

    for (LONG p = 0; p < planes; ++p) {
        dalk::VariantHolder pixels, mask;
        if (HRESULT hr = raw->get_PixelDataByRef(p, &pixels); FAILED(hr)) return hr;
        unsigned char* pixelPtr = PlaneData(pixels);
        if (!pixelPtr) return E_FAIL;
        if (HRESULT hr = raw->get_NoDataMaskByRef(p, &mask); FAILED(hr)) return hr;
        unsigned char* maskPtr = PlaneData(mask);
        if (!maskPtr) return E_FAIL;
        data[static_cast<size_t>(p)] = pixelPtr;
        masks[static_cast<size_t>(p)] = maskPtr;
        if (rawMask) {
            dalk::VariantHolder other;
            if (HRESULT hr = rawMask->get_NoDataMaskByRef(p, &other); FAILED(hr)) return hr;
            const unsigned char* otherPtr = PlaneData(other);
            if (!otherPtr) return E_FAIL;
            // A cell stays valid only if both masks have its bit set: 0xF0 and 0x3C leave 0x30.
            // The mask block must have the same width and height, as bits are matched by position
            // alone. If a later plane fails, earlier planes keep their combined masks.
            for (LONG i = 0; i < maskBytes; ++i) maskPtr[i] &= otherPtr[i];
        }
    }
    return 0;
}

}  // namespace Vu
