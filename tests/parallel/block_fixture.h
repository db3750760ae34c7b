// Pixel blocks with given cells and validity for the tests of the statistics tasks.
#pragma once

#include "parallel/pb_task.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "server/type_traits.h"

#include <cstring>
#include <vector>

namespace testblock {

inline unsigned char* PlaneBytes(IPixelBlock3* block, LONG plane) {
    dalk::VariantHolder v;
    block->get_PixelDataByRef(plane, &v);
    return Vu::PlaneData(v);
}
inline unsigned char* MaskBytes(IPixelBlock3* block, LONG plane) {
    dalk::VariantHolder v;
    block->get_NoDataMaskByRef(plane, &v);
    return Vu::PlaneData(v);
}
inline bool Valid(IPixelBlock3* block, LONG plane, size_t cell) {
    return (MaskBytes(block, plane)[cell >> 3] & Vu::s_Bit[cell & 7]) != 0;
}
inline void SetValid(IPixelBlock3* block, LONG plane, size_t cell, bool valid) {
    unsigned char* m = MaskBytes(block, plane);
    if (valid) m[cell >> 3] |= Vu::s_Bit[cell & 7];
    else m[cell >> 3] &= static_cast<unsigned char>(~Vu::s_Bit[cell & 7]);
}

// A block of one cell type whose plane p holds cells[p] (row by row), all valid.
template <class T>
ComPtr<IPixelBlock3> MakeBlock(LONG width, LONG height, rstPixelType type, const std::vector<std::vector<T>>& cells) {
    ComPtr<IPixelBlock3> block = dalk::host::CreatePixelBlock(width, height, type, static_cast<LONG>(cells.size()));
    for (size_t p = 0; p < cells.size(); ++p)
        std::memcpy(PlaneBytes(block.Get(), static_cast<LONG>(p)), cells[p].data(), cells[p].size() * sizeof(T));
    return block;
}

inline ComPtr<IPixelBlock> AsBlock(const ComPtr<IPixelBlock3>& b) { return ComPtr<IPixelBlock>(b.Get()); }

}  // namespace testblock
