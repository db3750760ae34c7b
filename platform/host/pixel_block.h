// The host's pixel block: a rectangle of cells with one plane per band. Each plane holds a
// SAFEARRAY of cells row by row (cell (r, c) at r*width + c, element type per
// PixelTypeVarType) and a validity mask of (width*height+7)/8 bytes, one bit per cell, most
// significant bit first, set = valid. Several threads may read one block at once; callers
// write into the plane arrays and masks in place through the by-reference accessors.
//
// Both getters of each array (slots 10 and 11 for cells, 14 and 15 for masks) hand out the
// block's own array by reference: VT_BYREF|VT_ARRAY|<element type> with `byref` pointing at
// the block's SAFEARRAY* (standard COM form), so callers write cells and masks in place and
// VariantClear leaves the block alone. VariantCopyInd makes an owned copy; PlaneArrayOf()
// reads either form. The setters (12, 16) copy an array in.
#pragma once

#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"
#include "platform/host/pixel_type.h"

DALK_INTERFACE_(IPixelBlock, IUnknown, "{169BAFE0-40F6-11D2-9CFA-00A0249480F0}") {
    virtual HRESULT get_PlaneCount(LONG* count) = 0;                       // 3
    virtual HRESULT get_Width(LONG* width) = 0;                            // 4
    virtual HRESULT get_Height(LONG* height) = 0;                          // 5
    virtual HRESULT get_PixelType(LONG plane, rstPixelType* type) = 0;     // 6
};

DALK_INTERFACE_(IPixelBlock3, IPixelBlock, "{0ED55C8F-1EC2-4B40-A5D9-F3DA548F1F40}") {
    // 7: retypes one plane; its cells are reset to 0 and its mask to all valid.
    virtual HRESULT put_PixelType(LONG plane, rstPixelType type) = 0;
    DALK_RESERVED_SLOTS(8, 9)
    virtual HRESULT get_PixelDataByRef(LONG plane, VARIANT* data) = 0;     // 10
    virtual HRESULT get_PixelData(LONG plane, VARIANT* data) = 0;          // 11: same as 10
    // 12: copies a VT_ARRAY (or by-reference array) of the plane's element type and size in.
    virtual HRESULT put_PixelData(LONG plane, VARIANT data) = 0;
    DALK_RESERVED_SLOTS(13, 13)
    virtual HRESULT get_NoDataMaskByRef(LONG plane, VARIANT* mask) = 0;    // 14
    virtual HRESULT get_NoDataMask(LONG plane, VARIANT* mask) = 0;         // 15: same as 14
    virtual HRESULT put_NoDataMask(LONG plane, VARIANT mask) = 0;          // 16
    DALK_RESERVED_SLOTS(17, 17)
    virtual HRESULT get_NoDataValue(VARIANT* value) = 0;                   // 18
    virtual HRESULT put_NoDataValue(VARIANT value) = 0;                    // 19
};

// Sizes a block afresh: every plane gets the type, zero cells and an all-valid mask.
DALK_INTERFACE_(IPixelBlockShape, IUnknown, "{7007286C-BE43-4C88-8DB6-B6EE88BAD01B}") {
    virtual HRESULT Reshape(LONG planeCount, LONG width, LONG height, rstPixelType type) = 0;  // 3
};

namespace dalk::host {

// The SAFEARRAY behind a plane VARIANT in either the VT_ARRAY or the VT_BYREF|VT_ARRAY form;
// null for anything else.
inline SAFEARRAY* PlaneArrayOf(const VARIANT& v) {
    if (!(v.vt & VT_ARRAY)) return nullptr;
    if (v.vt & VT_BYREF) return v.byref ? *static_cast<SAFEARRAY**>(v.byref) : nullptr;
    return v.parray;
}

// Mask bytes of a width x height plane.
constexpr int64_t MaskBytes(int64_t width, int64_t height) { return (width * height + 7) / 8; }

}  // namespace dalk::host
