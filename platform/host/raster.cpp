// Rasters and bands over a stored dataset: the raster is a view with its own size, extent,
// pixel type and NoData; reads map view cells to stored cells (directly when the grids
// line up, by nearest cell otherwise, across spatial references when they differ), then
// convert to the block's type and mark NoData, NaN and outside cells invalid.
#include "platform/host/raster_impl.h"

#include "platform/com/safearray.h"
#include "platform/host/cell_convert.h"
#include "platform/host/geometry_impl.h"
#include "platform/host/pixel_block_impl.h"
#include "platform/host/pixel_filter.h"
#include "platform/host/table/table_host.h"

#include <cpl_vsi.h>

#include <ogr_spatialref.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dalk::host {
using detail::FromBstr;
using detail::Guard;
using detail::Object;
using detail::ReturnBstr;

namespace {

// Serves blocks of cells from a shared dataset core and writes them back. Read goes through
// DoRead, which finds the stored cells behind a block, fetches them with ReadNative, fills the
// validity mask and converts the cells; an attached filter then rewrites the block. Write and
// Erase go through DoWrite, which needs the view and the stored grid to line up. A Band is a core
// plus a 1-based number, and a Raster lists such numbers as its planes. Reads and writes of stored
// cells hold the core's io mutex. Mask bits run from the top bit of a byte down.
inline void SetBit(uint8_t* mask, int64_t bit) { mask[bit >> 3] = static_cast<uint8_t>(mask[bit >> 3] | (0x80u >> (bit & 7))); }
inline void ClearBit(uint8_t* mask, int64_t bit) { mask[bit >> 3] = static_cast<uint8_t>(mask[bit >> 3] & ~(0x80u >> (bit & 7))); }
// Cell 10 lies in byte 1 under 0x20: 10 >> 3 is 1, and 0x80 >> 2 is 0x20.
inline bool TestBit(const uint8_t* mask, int64_t bit) { return (mask[bit >> 3] & (0x80u >> (bit & 7))) != 0; }

// Clears the bit of every valid cell that holds the NoData value or NaN.
template <class T>
void ClearInvalid(const T* cells, int64_t count, uint8_t* mask, const std::optional<double>& noData) {
    if constexpr (std::is_floating_point_v<T>) {
        // The comparison is made in the cell's own type. A NoData value of 0.1 becomes the nearest
        // float, which is what a float cell written as 0.1 holds; compared as a double it would
        // match none of them.
        const T nd = noData ? static_cast<T>(*noData) : T(0);
        const bool hasNd = noData.has_value();
        for (int64_t i = 0; i < count; ++i) {
            T v = cells[i];
            // v != v holds just for NaN, which is invalid even when the band has no NoData value.
            if (v != v || (hasNd && v == nd)) ClearBit(mask, i);
        }
    } else if constexpr (std::is_integral_v<T>) {
        if (!noData) return;
        double nd = *noData;
        // For byte cells, -9999, 256 and 1.5 all leave here. So does NaN, which is unequal to its
        // own floor.
        if (nd != std::floor(nd) || nd < double(std::numeric_limits<T>::min()) || nd > double(std::numeric_limits<T>::max()))
            return;  // a NoData value the type cannot hold marks nothing
        const T ndT = static_cast<T>(nd);
        for (int64_t i = 0; i < count; ++i)
            if (cells[i] == ndT) ClearBit(mask, i);
    } else {  // complex: the real part decides
        for (int64_t i = 0; i < count; ++i) {
            auto v = cells[i].real();
            if (v != v || (noData && double(v) == *noData)) ClearBit(mask, i);
        }
    }
}

// Works on a mask that already has ones for the cells that were read and takes some away, whereas
// MaskCellRun starts from zeros. DoRead needs this form when the grids do not line up, because the
// cells it found may then lie scattered over the block.
void ClearInvalidCells(const void* cells, rstPixelType type, int64_t count, uint8_t* mask, const std::optional<double>& nd) {
    DispatchCellType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        ClearInvalid(static_cast<const T*>(cells), count, mask, nd);
    });
}

// Writes the validity bits of `count` consecutive cells starting at mask bit `bit0`: valid
// unless NaN or equal to the NoData value. Whole bytes are assembled without branches; the
// inner loop is the host's share of every read.
template <class T>
void MaskCells(const T* cells, int64_t count, uint8_t* mask, int64_t bit0, const std::optional<double>& noData) {
    // The outer lambda runs once and returns the test for this cell type with the NoData value
    // already converted. The conditions are joined with & instead of &&, so that a cell costs no
    // branch, and the result is 0 or 1, ready to be shifted into place.
    auto validOf = [&]() {
        if constexpr (std::is_floating_point_v<T>) {
            const T nd = noData ? static_cast<T>(*noData) : T(0);
            const bool hasNd = noData.has_value();
            return [nd, hasNd](T v) { return static_cast<unsigned>((v == v) & !(hasNd & (v == nd))); };
        } else if constexpr (std::is_integral_v<T>) {
            bool usable = noData && *noData == std::floor(*noData) && *noData >= double(std::numeric_limits<T>::min()) &&
                          *noData <= double(std::numeric_limits<T>::max());
            const T nd = usable ? static_cast<T>(*noData) : T(0);
            return [nd, usable](T v) { return static_cast<unsigned>(!(usable & (v == nd))); };
        } else {
            const bool hasNd = noData.has_value();
            const double nd = noData.value_or(0.0);
            return [nd, hasNd](T v) {
                auto re = v.real();
                return static_cast<unsigned>((re == re) & !(hasNd & (double(re) == nd)));
            };
        }
    }();
    // Single bits up to the next byte boundary, then whole bytes, then the rest. With bit0 = 5 and
    // count = 20, cells 0-2 set bits 5-7, cells 3-18 fill bytes 1 and 2, and cell 19 sets bit 24.
    // The first and last loops can just add ones, so those bits must be zero beforehand.
    int64_t i = 0, bit = bit0;
    for (; i < count && (bit & 7); ++i, ++bit)
        if (validOf(cells[i])) SetBit(mask, bit);
    for (; i + 8 <= count; i += 8, bit += 8) {
        unsigned byte = 0;
        for (int k = 0; k < 8; ++k) byte |= validOf(cells[i + k]) << (7 - k);
        // A plain store is right here because all eight bits of the byte belong to this run.
        mask[bit >> 3] = static_cast<uint8_t>(byte);
    }
    for (; i < count; ++i, ++bit)
        if (validOf(cells[i])) SetBit(mask, bit);
}

#if defined(__x86_64__)
// Float cells eight at a time with AVX2 when the processor has it (the build targets the
// x86-64 baseline, so the wide path is chosen at run time).
const uint8_t* ReversedBytes() {
    // A movemask result has the first cell in bit 0, while the mask wants it in bit 7, so the
    // kernels pass their results through this table: 0x01 becomes 0x80 and 0x13 becomes 0xC8. It
    // is built on first use; the language makes the initialisation of a local static thread-safe.
    static const auto table = [] {
        std::array<uint8_t, 256> t{};
        for (int v = 0; v < 256; ++v) {
            int r = 0;
            for (int k = 0; k < 8; ++k) r |= ((v >> k) & 1) << (7 - k);
            t[size_t(v)] = static_cast<uint8_t>(r);
        }
        return t;
    }();
    return table.data();
}

// cells[0] belongs to the top bit of mask byte byte0, so the run must start on a byte boundary.
// Returns the cells done, a multiple of 8, and leaves up to 7 to the caller. The target attribute
// permits AVX2 instructions in this function, so call it just when HasAvx2 is true.
__attribute__((target("avx2"))) int64_t MaskFloatsAvx2(const float* cells, int64_t count, uint8_t* mask,
                                                       int64_t byte0, bool hasNd, float nd) {
    const uint8_t* reversed = ReversedBytes();
    const __m256 ndv = _mm256_set1_ps(nd);
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m256 v = _mm256_loadu_ps(cells + i);
        // An ordered comparison of v with itself fails for NaN and for nothing else.
        __m256 valid = _mm256_cmp_ps(v, v, _CMP_ORD_Q);
        // The unordered not-equal is true for NaN, so the result of the comparison above must be
        // kept by the and.
        if (hasNd) valid = _mm256_and_ps(valid, _mm256_cmp_ps(v, ndv, _CMP_NEQ_UQ));
        mask[byte0 + i / 8] = reversed[_mm256_movemask_ps(valid)];
    }
    return i;
}

// Follows the same contract as the AVX2 kernel with 32 cells a round in two registers; it returns
// a multiple of 32 and may leave up to 31 cells. Needs HasAvx512.
__attribute__((target("avx512f"))) int64_t MaskFloatsAvx512(const float* cells, int64_t count, uint8_t* mask,
                                                             int64_t byte0, bool hasNd, float nd) {
    const uint8_t* reversed = ReversedBytes();
    const __m512 ndv = _mm512_set1_ps(nd);
    int64_t i = 0;
    for (; i + 32 <= count; i += 32) {
        __m512 a = _mm512_loadu_ps(cells + i), b = _mm512_loadu_ps(cells + i + 16);
        __mmask16 ma = _mm512_cmp_ps_mask(a, a, _CMP_ORD_Q), mb = _mm512_cmp_ps_mask(b, b, _CMP_ORD_Q);
        if (hasNd) {
            // Lanes that are 0 in ma stay 0 in a masked comparison, so NaN cells remain invalid
            // without a separate and.
            ma = _mm512_mask_cmp_ps_mask(ma, a, ndv, _CMP_NEQ_UQ);
            mb = _mm512_mask_cmp_ps_mask(mb, b, ndv, _CMP_NEQ_UQ);
        }
        uint8_t* out = mask + byte0 + i / 8;
        // Lane 0 is bit 0 of the 16-bit result, so the low half holds the earlier eight cells and
        // is written first.
        out[0] = reversed[ma & 0xFF];
        out[1] = reversed[ma >> 8];
        out[2] = reversed[mb & 0xFF];
        out[3] = reversed[mb >> 8];
    }
    return i;
}

// The processor is asked once and the answer kept, because this is checked for each run of float
// cells.
bool HasAvx512() {
    static const bool has = __builtin_cpu_supports("avx512f");
    return has;
}

bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Sets the bits of `count` cells from bit0 on a zeroed mask, whole bytes at once.
void SetBitRun(uint8_t* mask, int64_t bit0, int64_t count) {
    // With bit0 = 6 and count = 13, bits 6 and 7 are set singly, byte 1 by memset, and bits 16-18
    // singly again. A run that ends before the first byte boundary never reaches the memset, since
    // no whole byte is left.
    int64_t bit = bit0;
    const int64_t end = bit0 + count;
    for (; bit < end && (bit & 7); ++bit) SetBit(mask, bit);
    if (const int64_t bytes = (end - bit) >> 3; bytes > 0) {
        std::memset(mask + (bit >> 3), 0xFF, size_t(bytes));
        bit += bytes * 8;
    }
    for (; bit < end; ++bit) SetBit(mask, bit);
}

// The integer NoData value as a cell of T, or none when T cannot hold it (it marks nothing).
template <class T>
std::optional<T> IntegerNoData(const std::optional<double>& noData) {
    // An empty result lets MaskCellRun mark the whole run valid without looking at a cell. For
    // int16_t, -9999 gives a value, while 40000, 0.5 and NaN give none.
    if (!noData || *noData != std::floor(*noData) || *noData < double(std::numeric_limits<T>::min()) ||
        *noData > double(std::numeric_limits<T>::max()))
        return std::nullopt;
    return static_cast<T>(*noData);
}

#if defined(__x86_64__)
// Integer and double cells eight at a time with SSE2 (part of the x86-64 baseline); mask
// bytes from byte0 on. Returns the cells done, a multiple of 8.
int64_t MaskInt8Sse2(const uint8_t* cells, int64_t count, uint8_t* mask, int64_t byte0, uint8_t nd) {
    const uint8_t* reversed = ReversedBytes();
    // Signed bytes can use this kernel as well, because equality looks at the bit pattern alone:
    // -1 and 255 are the same byte.
    const __m128i ndv = _mm_set1_epi8(static_cast<char>(nd));
    int64_t i = 0;
    for (; i + 16 <= count; i += 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i));
        // One bit for each byte that equals NoData. Inverting turns it into a valid bit but also
        // sets the 16 unused upper bits, which the & 0xFF below removes.
        unsigned eq = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(v, ndv)));
        mask[byte0 + i / 8] = reversed[~eq & 0xFF];
        mask[byte0 + i / 8 + 1] = reversed[(~eq >> 8) & 0xFF];
    }
    return i;
}

int64_t MaskInt16Sse2(const uint16_t* cells, int64_t count, uint8_t* mask, int64_t byte0, uint16_t nd) {
    const uint8_t* reversed = ReversedBytes();
    const __m128i ndv = _mm_set1_epi16(static_cast<short>(nd));
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i eq = _mm_cmpeq_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i)), ndv);
        // Packing narrows the lanes with signed saturation, so an all-ones lane stays 0xFF and a
        // zero lane stays 0, which leaves one movemask bit per cell. The zero vector merely fills
        // the upper half, and & 0xFF drops its bits after the inversion.
        unsigned bits = unsigned(_mm_movemask_epi8(_mm_packs_epi16(eq, _mm_setzero_si128())));
        mask[byte0 + i / 8] = reversed[~bits & 0xFF];
    }
    return i;
}

int64_t MaskInt32Sse2(const uint32_t* cells, int64_t count, uint8_t* mask, int64_t byte0, uint32_t nd) {
    const uint8_t* reversed = ReversedBytes();
    const __m128i ndv = _mm_set1_epi32(static_cast<int>(nd));
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i)), ndv);
        __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(cells + i + 4)), ndv);
        // Two registers of four results are narrowed from 32 to 16 to 8 bits. Packing keeps a
        // before b, so bit k of the result belongs to cell i + k.
        unsigned bits = unsigned(_mm_movemask_epi8(_mm_packs_epi16(_mm_packs_epi32(a, b), _mm_setzero_si128())));
        mask[byte0 + i / 8] = reversed[~bits & 0xFF];
    }
    return i;
}

int64_t MaskDoublesSse2(const double* cells, int64_t count, uint8_t* mask, int64_t byte0, bool hasNd, double nd) {
    const uint8_t* reversed = ReversedBytes();
    const __m128d ndv = _mm_set1_pd(nd);
    int64_t i = 0;
    for (; i + 8 <= count; i += 8) {
        unsigned bits = 0;
        // A register holds two doubles, so four rounds gather the bits of one mask byte; round k =
        // 2 supplies bits 4 and 5.
        for (int k = 0; k < 4; ++k) {
            __m128d v = _mm_loadu_pd(cells + i + 2 * k);
            __m128d valid = _mm_cmpord_pd(v, v);
            // The not-equal comparison is true for NaN; the and with the ordered comparison keeps
            // such a cell invalid.
            if (hasNd) valid = _mm_and_pd(valid, _mm_cmpneq_pd(v, ndv));
            bits |= unsigned(_mm_movemask_pd(valid)) << (2 * k);
        }
        mask[byte0 + i / 8] = reversed[bits];
    }
    return i;
}

// The cells from a byte boundary of the mask on that a wide kernel did; 0 when none fits.
int64_t MaskAlignedWide(const void* cells, rstPixelType type, int64_t count, uint8_t* mask, int64_t byte0,
                        const std::optional<double>& nd) {
    switch (type) {
    case PT_FLOAT: {
        // Without AVX2 the float cells go to the scalar loop, which gives the same bits.
        if (!HasAvx2()) return 0;
        const auto* f = static_cast<const float*>(cells);
        const bool hasNd = nd.has_value();
        const float ndf = float(nd.value_or(0.0));
        // AVX-512 takes groups of 32 and AVX2 the groups of 8 that remain: of 77 cells they do 64
        // and 8, and the caller does the last 5. done is a multiple of 32, so done / 8 is an exact
        // byte offset.
        int64_t done = HasAvx512() ? MaskFloatsAvx512(f, count, mask, byte0, hasNd, ndf) : 0;
        return done + MaskFloatsAvx2(f + done, count - done, mask, byte0 + done / 8, hasNd, ndf);
    }
    case PT_DOUBLE:
        return MaskDoublesSse2(static_cast<const double*>(cells), count, mask, byte0, nd.has_value(), nd.value_or(0.0));
    case PT_UCHAR:
        // MaskCellRun sends integer cells here just when their type can hold the NoData value; the
        // 0 below covers the opposite case.
        if (auto v = IntegerNoData<uint8_t>(nd)) return MaskInt8Sse2(static_cast<const uint8_t*>(cells), count, mask, byte0, *v);
        return 0;
    case PT_CHAR:
        // The range is checked as a signed type, then the value is passed on as the unsigned
        // pattern of the same bits: -128 becomes 0x80.
        if (auto v = IntegerNoData<int8_t>(nd))
            return MaskInt8Sse2(static_cast<const uint8_t*>(cells), count, mask, byte0, static_cast<uint8_t>(*v));
        return 0;
    case PT_USHORT:
        if (auto v = IntegerNoData<uint16_t>(nd)) return MaskInt16Sse2(static_cast<const uint16_t*>(cells), count, mask, byte0, *v);
        return 0;
    case PT_SHORT:
        if (auto v = IntegerNoData<int16_t>(nd))
            return MaskInt16Sse2(static_cast<const uint16_t*>(cells), count, mask, byte0, static_cast<uint16_t>(*v));
        return 0;
    case PT_ULONG:
        if (auto v = IntegerNoData<uint32_t>(nd)) return MaskInt32Sse2(static_cast<const uint32_t*>(cells), count, mask, byte0, *v);
        return 0;
    case PT_LONG:
        if (auto v = IntegerNoData<int32_t>(nd))
            return MaskInt32Sse2(static_cast<const uint32_t*>(cells), count, mask, byte0, static_cast<uint32_t>(*v));
        return 0;
    // The 64-bit integers, the complex types and the 1-, 2- and 4-bit types have no wide kernel
    // and are left to the scalar loop.
    default:
        return 0;
    }
}
#endif

// Writes the validity bits of `count` cells from mask bit bit0 on a zeroed mask: integer
// cells with no NoData the type can hold are all valid; other runs go through a wide kernel
// from the first whole mask byte on, and the cells around it one by one.
void MaskCellRun(const void* cells, rstPixelType type, int64_t count, uint8_t* mask, int64_t bit0,
                 const std::optional<double>& nd) {
    bool allValid = false;
    DispatchCellType(type, [&](auto tag) {
        using T = typename decltype(tag)::type;
        // Floating-point and complex types leave allValid false even without a NoData value,
        // because their cells may be NaN and have to be looked at.
        if constexpr (std::is_integral_v<T>) allValid = !IntegerNoData<T>(nd);
    });
    if (allValid) {
        SetBitRun(mask, bit0, count);
        return;
    }
    // Runs the scalar version over n cells from cell `first` on, with the mask bit moved along by
    // the same number.
    auto scalar = [&](int64_t first, int64_t n) {
        DispatchCellType(type, [&](auto tag) {
            using T = typename decltype(tag)::type;
            MaskCells(static_cast<const T*>(cells) + first, n, mask, bit0 + first, nd);
        });
    };
#if defined(__x86_64__)
    // The cells before the next byte boundary of the mask: bit0 = 13 gives 3, and the outer & 7
    // turns the 8 of an aligned start into 0. The wide kernels write whole bytes and would
    // otherwise overwrite the bits of the cells before the run.
    const int64_t head = std::min<int64_t>(count, (8 - (bit0 & 7)) & 7);
    if (head) scalar(0, head);
    const int64_t nb = PixelTypeBytes(type);
    const int64_t wide = MaskAlignedWide(static_cast<const uint8_t*>(cells) + head * nb, type, count - head, mask,
                                         (bit0 + head) >> 3, nd);
    // Covers the last cells short of a group of 8, or all cells after the head when no wide kernel
    // ran.
    if (head + wide < count) scalar(head + wide, count - head - wide);
#else
    scalar(0, count);
#endif
}

// Zeroes the cells of a bw x bh block outside the window at (wx, wy) of ww x wh.
void ZeroOutside(uint8_t* cells, int64_t nb, LONG bw, LONG bh, LONG wx, LONG wy, LONG ww, LONG wh) {
    // With no window nothing will be read into the block, so all of it is cleared.
    if (ww <= 0 || wh <= 0) {
        std::memset(cells, 0, size_t(int64_t(bw) * bh * nb));
        return;
    }
    const int64_t line = int64_t(bw) * nb;
    // Clears the rows above the window, then the left and right margins of the window's rows, then
    // the rows below. The window itself keeps its old cells, as the read that follows overwrites
    // them. In a block 5 cells wide with wx = 1 and ww = 3, one cell goes on either side.
    std::memset(cells, 0, size_t(wy * line));
    for (LONG r = wy; r < wy + wh; ++r) {
        uint8_t* row = cells + r * line;
        std::memset(row, 0, size_t(wx * nb));
        std::memset(row + int64_t(wx + ww) * nb, 0, size_t(int64_t(bw - wx - ww) * nb));
    }
    std::memset(cells + int64_t(wy + wh) * line, 0, size_t(int64_t(bh - wy - wh) * line));
}

// Tells whether stored cells can be read straight into the plane. PT_U1, PT_U2 and PT_U4 take a
// byte per cell just as PT_UCHAR does, so they fit a PT_UCHAR plane unchanged. The reverse is not
// allowed: a stored byte of 200 has no place in a PT_U1 plane and must go through conversion.
bool SameStorage(rstPixelType stored, rstPixelType plane) {
    return stored == plane || (stored <= PT_UCHAR && plane == PT_UCHAR);
}

// Plane data and mask of a block, through the host class or the by-reference VARIANTs.
struct PlaneAccess {
    rstPixelType type = PT_UNKNOWN;
    uint8_t* data = nullptr;
    // The bit of a cell is row * width + column. Rows are not padded, so a row may start in the
    // middle of a byte; in a block 10 cells wide, row 1 starts at bit 10.
    uint8_t* mask = nullptr;
};

// Fetches raw pointers into a block so that the loops need no interface calls per cell. The
// pointers belong to the block and PlaneAccess frees nothing, so the block must outlive their use.
// A block of the host's class is asked directly, another one through its by-reference VARIANTs.
HRESULT AccessPlane(IPixelBlock3* block, LONG plane, PlaneAccess& out) {
    if (PixelBlock* hb = AsHostBlock(block)) {
        if (plane >= hb->PlaneCount()) return E_INVALIDARG;
        out.type = hb->Type(plane);
        out.data = static_cast<uint8_t*>(hb->Data(plane));
        out.mask = hb->Mask(plane);
        return S_OK;
    }
    HRESULT hr = block->get_PixelType(plane, &out.type);
    if (FAILED(hr)) return hr;
    VARIANT data, mask;
    VariantInit(&data);
    VariantInit(&mask);
    if (FAILED(hr = block->get_PixelDataByRef(plane, &data))) return hr;
    if (FAILED(hr = block->get_NoDataMaskByRef(plane, &mask))) return hr;
    // By-reference VARIANTs own nothing; anything else would be a copy we cannot fill.
    if (!(data.vt & VT_BYREF) || !(mask.vt & VT_BYREF)) { VariantClear(&data); VariantClear(&mask); return E_INVALIDARG; }
    SAFEARRAY* d = PlaneArrayOf(data);
    SAFEARRAY* m = PlaneArrayOf(mask);
    if (!d || !m) return E_FAIL;
    out.data = static_cast<uint8_t*>(d->pvData);
    out.mask = static_cast<uint8_t*>(m->pvData);
    return S_OK;
}

class Raster;

// The value attribute table "<path>.vat.dbf" of a stored dataset, or null.
template <class Core>
ComPtr<IUnknown> ValueTableOf(const Core& core) {
    // A dataset in memory or without a path has no file that a table could lie beside.
    if (core.inMemory || core.path.empty()) return {};
    const std::string vat = core.path + ".vat.dbf";
    VSIStatBufL stat;
    ComPtr<ITable> opened;
    // The stat keeps a raster without a table from going through a failing open, and VSIStatL also
    // understands GDAL's virtual paths. A table that exists but does not open counts as none.
    if (VSIStatL(vat.c_str(), &stat) == 0 && SUCCEEDED(table::OpenTableFile(vat, &opened)) && opened)
        return ComPtr<IUnknown>(opened.Get());
    return {};
}
Raster* AsHostRaster(IUnknown* object);

// ---- raster ---------------------------------------------------------------------------------
class Raster final : public Object<IRaster2, IRasterProps, IRasterEdit, IRasterBandCollection, IGeoDataset,
                                   IRawBlocks, IRasterAnalysisProps, IClone, IRasterReadHint, IRasterPixelFilter> {
public:
    // Starts without a core. The first band added supplies one, through HostBandNumber; until then
    // methods that need stored data fail or do nothing.
    Raster() = default;
    explicit Raster(const CorePtr& core) { Bind(core); }

    const CorePtr& Core() const { return m_core; }

    // IRaster
    HRESULT Read(IPnt* topLeft, IPixelBlock* block) override {
        if (!topLeft || !block) return E_POINTER;
        HRESULT hr = Guard([&] { return DoRead(topLeft, block); });
        if (FAILED(hr)) return hr;
        // Every reader sees the attached filter's cells.
        ComPtr<IPixelFilter> filter = PixelFilter();
        // The filter runs after DoRead has finished, so it sees cells already converted to the
        // block's type and runs outside the io lock.
        if (!filter) return hr;
        HRESULT filtered = filter->Filter(block);
        // A failing filter fails the whole read; otherwise DoRead's own success code is passed on.
        return FAILED(filtered) ? filtered : hr;
    }
    HRESULT CreatePixelBlock(IPnt* size, IPixelBlock** block) override {
        if (!size || !block) return E_POINTER;
        *block = nullptr;
        if (!m_core) return E_FAIL;
        return Guard([&]() -> HRESULT {
            double w = 0, h = 0;
            size->get_X(&w);
            size->get_Y(&h);
            // The negated form also rejects NaN, for which each comparison is false. The upper
            // limit keeps the casts to LONG below in range.
            if (!(w >= 1 && h >= 1 && w <= 0x7FFFFFFF && h <= 0x7FFFFFFF)) return E_INVALIDARG;
            // The block gets one plane per band of the view and the view's pixel type, which may
            // differ from the stored one; DoRead converts. The name is qualified because the
            // member functions called CreatePixelBlock hide the free function.
            auto made = dalk::host::CreatePixelBlock(static_cast<LONG>(w), static_cast<LONG>(h), m_type,
                                                     static_cast<LONG>(m_bands.size()));
            if (!made) return E_INVALIDARG;
            made->put_NoDataValue(m_noData);
            return made->QueryInterface(uuidof<IPixelBlock>(), reinterpret_cast<void**>(block));
        });
    }

    // IRaster2
    HRESULT PixelToMap(LONG column, LONG row, double* x, double* y) override {
        return GridPixelToMap(m_xMin, m_yMax, CellX(), CellY(), column, row, x, y);
    }
    HRESULT MapToPixel(double x, double y, LONG* column, LONG* row) override {
        return GridMapToPixel(m_xMin, m_yMax, CellX(), CellY(), x, y, column, row);
    }
    HRESULT get_RasterDataset(IRasterDataset** dataset) override {
        if (!dataset) return E_POINTER;
        *dataset = nullptr;
        if (!m_core) return E_FAIL;
        return Guard([&] { *dataset = MakeDatasetObject(m_core).Detach(); return S_OK; });
    }
    HRESULT get_AttributeTable(IUnknown** table) override {
        if (!table) return E_POINTER;
        return Guard([&] { return detail::ReturnInterface(AttributeTable().Get(), table); });
    }
    HRESULT putref_AttributeTable(IUnknown* table) override {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        m_table = ComPtr<IUnknown>(table);
        // Set for a null table as well, so that an explicit null keeps AttributeTable() from
        // looking for a file.
        m_tableLooked = true;
        return S_OK;
    }

    // IRasterPixelFilter
    HRESULT get_PixelFilter(IPixelFilter** filter) override {
        if (!filter) return E_POINTER;
        return detail::ReturnInterface(PixelFilter().Get(), filter);
    }
    HRESULT putref_PixelFilter(IPixelFilter* filter) override {
        std::lock_guard<std::mutex> lock(m_filterMutex);
        m_filter = ComPtr<IPixelFilter>(filter);
        return S_OK;
    }

    // IRasterReadHint
    HRESULT get_ReadHint(LONG* hint) override { if (!hint) return E_POINTER; *hint = m_readHint; return S_OK; }
    HRESULT put_ReadHint(LONG hint) override { m_readHint = hint; return S_OK; }

    // IRasterProps
    HRESULT get_Width(LONG* w) override { if (!w) return E_POINTER; *w = m_width; return S_OK; }
    // The extent stays, so a new count changes the cell size. Going from 100 to 50 columns over
    // 100 map units makes cells of 2 units instead of 1, and reads of a dataset with 1-unit cells
    // then take the nearest-cell path.
    HRESULT put_Width(LONG w) override { if (w <= 0) return E_INVALIDARG; m_width = w; return S_OK; }
    HRESULT get_Height(LONG* h) override { if (!h) return E_POINTER; *h = m_height; return S_OK; }
    HRESULT put_Height(LONG h) override { if (h <= 0) return E_INVALIDARG; m_height = h; return S_OK; }
    HRESULT get_PixelType(rstPixelType* t) override { if (!t) return E_POINTER; *t = m_type; return S_OK; }
    // Decides the type of blocks this view creates from now on. The stored cells do not change,
    // and Read converts to the type of the block it is given.
    HRESULT put_PixelType(rstPixelType t) override { if (!IsValidPixelType(t)) return E_INVALIDARG; m_type = t; return S_OK; }
    HRESULT get_NoDataValue(VARIANT* value) override {
        if (!value) return E_POINTER;
        // VariantCopy clears its target first, so the caller's VARIANT, which may be
        // uninitialised, has to be made empty before.
        VariantInit(value);
        return VariantCopy(value, &m_noData);
    }
    HRESULT put_NoDataValue(VARIANT value) override {
        return Guard([&]() -> HRESULT {
            // The view keeps the value exactly as given, scalar or array; the loop below reduces
            // it to one number per band.
            m_noData = value;
            // On a writable dataset the value becomes the stored bands' NoData as well, so
            // that written invalid cells read back as NoData.
            if (!m_core || m_core->readOnly) return S_OK;
            std::lock_guard<std::mutex> io(m_core->io);
            for (size_t p = 0; p < m_bands.size(); ++p) {
                std::optional<double> nd = NoDataOfPlane(m_noData, static_cast<LONG>(p));
                int band = m_bands[p];
                // Band numbers start at 1 and the core's vectors at 0, hence the - 1. This entry
                // is what reads and writes consult, so it is set even when there is no GDAL
                // dataset to tell.
                m_core->bandNoData[size_t(band) - 1] = nd;
                if (!m_core->gdal) continue;
                // A plane for which no number can be derived, for example from an empty VARIANT,
                // loses its stored NoData value instead of keeping the old one.
                if (nd) SetBandNoData(m_core->gdal->GetRasterBand(band), *nd);
                else m_core->gdal->GetRasterBand(band)->DeleteNoDataValue();
            }
            return S_OK;
        });
    }
    HRESULT get_MeanCellSize(IPnt** cellSize) override {
        if (!cellSize) return E_POINTER;
        *cellSize = CreatePnt(CellX(), CellY()).Detach();
        return *cellSize ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT get_IsInteger(VARIANT_BOOL* integer) override {
        if (!integer) return E_POINTER;
        *integer = IsIntegerPixelType(m_type) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_SpatialReference(ISpatialReference** sr) override { return detail::ReturnInterface(m_sr.Get(), sr); }
    HRESULT put_SpatialReference(ISpatialReference* sr) override { m_sr = ComPtr<ISpatialReference>(sr); return S_OK; }
    HRESULT get_Extent(IEnvelope** extent) override {
        if (!extent) return E_POINTER;
        *extent = CreateEnvelope(m_xMin, m_yMin, m_xMax, m_yMax, m_sr.Get()).Detach();
        return *extent ? S_OK : E_OUTOFMEMORY;
    }
    HRESULT put_Extent(IEnvelope* extent) override {
        if (!extent) return E_POINTER;
        double x0, y0, x1, y1;
        HRESULT hr = extent->QueryCoords(&x0, &y0, &x1, &y1);
        if (FAILED(hr)) return hr;
        // Also turns away NaN. The members are assigned after this check, so a refused extent
        // leaves the view as it was. The cell count stays and the cell size follows the new
        // extent.
        if (!(x1 > x0 && y1 > y0)) return E_INVALIDARG;
        m_xMin = x0; m_yMin = y0; m_xMax = x1; m_yMax = y1;
        return S_OK;
    }

    // IRasterEdit
    HRESULT get_CanEdit(VARIANT_BOOL* can) override {
        if (!can) return E_POINTER;
        *can = (m_core && !m_core->readOnly) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT Write(IPnt* topLeft, IPixelBlock* block) override {
        if (!topLeft || !block) return E_POINTER;
        return Guard([&] { return DoWrite(topLeft, block, false); });
    }
    HRESULT Erase(IPnt* topLeft, IPixelBlock* block) override {
        if (!topLeft || !block) return E_POINTER;
        // With erase set, the block's cells and mask are not consulted for the result: the covered
        // cells all become NoData. Write does that just for the invalid ones.
        return Guard([&] { return DoWrite(topLeft, block, true); });
    }
    HRESULT Refresh() override { return Complete(); }

    // IRasterBandCollection
    HRESULT Add(IRasterBand* band, LONG index) override {
        return Guard([&]() -> HRESULT {
            int number = 0;
            HRESULT hr = HostBandNumber(band, number);
            if (FAILED(hr)) return hr;
            // A negative index or one past the end appends. The list merely says which stored band
            // feeds which plane, so nothing in the dataset changes, and a band may be listed twice
            // to feed two planes.
            if (index < 0 || size_t(index) > m_bands.size()) index = static_cast<LONG>(m_bands.size());
            m_bands.insert(m_bands.begin() + index, number);
            return S_OK;
        });
    }
    HRESULT get_Count(LONG* count) override { if (!count) return E_POINTER; *count = static_cast<LONG>(m_bands.size()); return S_OK; }
    HRESULT Remove(LONG index) override {
        if (index < 0 || size_t(index) >= m_bands.size()) return E_INVALIDARG;
        m_bands.erase(m_bands.begin() + index);
        return S_OK;
    }
    // The core stays bound, so bands added afterwards must still come from the same dataset.
    HRESULT Clear() override { m_bands.clear(); return S_OK; }
    HRESULT AppendBand(IRasterBand* band) override { return Add(band, -1); }
    HRESULT AppendBands(IRasterBandCollection* bands) override {
        if (!bands) return E_POINTER;
        LONG n = 0;
        HRESULT hr = bands->get_Count(&n);
        // The count was taken before the loop, so appending a raster's bands to itself ends after
        // the original ones. The loop stops at the first failure and keeps the bands appended up
        // to then.
        for (LONG i = 0; SUCCEEDED(hr) && i < n; ++i) {
            ComPtr<IRasterBand> band;
            if (SUCCEEDED(hr = bands->Item(i, &band))) hr = AppendBand(band.Get());
        }
        return hr;
    }
    HRESULT get_BandIndex(IRasterBand* band, LONG* index) override {
        if (!index) return E_POINTER;
        *index = -1;
        int number = 0;
        // A band that does not belong here is no error: the index stays -1 and the result is
        // S_FALSE, the same as for a band of this dataset that is not listed. For a band listed
        // twice the first plane is returned.
        if (FAILED(HostBandNumber(band, number))) return S_FALSE;
        auto it = std::find(m_bands.begin(), m_bands.end(), number);
        if (it == m_bands.end()) return S_FALSE;
        *index = static_cast<LONG>(it - m_bands.begin());
        return S_OK;
    }
    HRESULT Item(LONG index, IRasterBand** band) override {
        if (!band) return E_POINTER;
        *band = nullptr;
        if (index < 0 || size_t(index) >= m_bands.size()) return E_INVALIDARG;
        // Makes a new Band object on each call, so bands have to be compared by core and number,
        // as get_BandIndex does, and not by pointer.
        return Guard([&] { *band = MakeBandObject(m_core, m_bands[size_t(index)]).Detach(); return S_OK; });
    }
    HRESULT get_BandByName(BSTR name, IRasterBand** band) override {
        if (!band) return E_POINTER;
        *band = nullptr;
        std::wstring text = FromBstr(name);
        // Names follow the stored band number, not the plane. With m_bands = {3, 1}, "Band_1"
        // finds plane index 1 and "Band_2" finds nothing.
        for (size_t i = 0; i < m_bands.size(); ++i)
            if (text == L"Band_" + std::to_wstring(m_bands[i])) return Item(static_cast<LONG>(i), band);
        return E_INVALIDARG;
    }

    // IGeoDataset (get_SpatialReference and get_Extent are shared with IRasterProps)

    // IRawBlocks
    HRESULT get_RasterInfo(IRasterInfo** info) override {
        if (!info) return E_POINTER;
        *info = nullptr;
        if (!m_core) return E_FAIL;
        return Guard([&] { *info = MakeRasterInfo(m_core).Detach(); return S_OK; });
    }
    HRESULT CreatePixelBlock(IPixelBlock** block) override {
        if (!block) return E_POINTER;
        *block = nullptr;
        if (!m_core) return E_FAIL;
        // The block has the dataset's own block size, so WriteBlock can place it by tile column
        // and row.
        auto size = CreatePnt(m_core->blockWidth, m_core->blockHeight);
        return CreatePixelBlock(size.Get(), block);
    }
    HRESULT get_IsMultidimensional(VARIANT_BOOL* md) override {
        if (!md) return E_POINTER;
        *md = m_core && m_core->md ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT WriteBlock(LONG tileColumn, LONG tileRow, LONG, IPixelBlock* block) override {
        if (!m_core) return E_FAIL;
        // With blocks of 128 x 128, tile (2, 1) starts at cell (256, 128). Multiplying as doubles
        // keeps a large tile number from overflowing a LONG. The unnamed third argument is not
        // used.
        auto origin = CreatePnt(double(tileColumn) * m_core->blockWidth, double(tileRow) * m_core->blockHeight);
        return Write(origin.Get(), block);
    }
    // Flushes the core under its io lock, so it waits for a read or write in progress. Without a
    // core there is nothing to flush and the call succeeds. Refresh does the same.
    HRESULT Complete() override {
        if (!m_core) return S_OK;
        return Guard([&]() -> HRESULT {
            std::lock_guard<std::mutex> io(m_core->io);
            return FlushCore(*m_core);
        });
    }

    // IRasterAnalysisProps: the cell size; the extent stays, the cell count follows.
    HRESULT get_PixelHeight(double* h) override { if (!h) return E_POINTER; *h = CellY(); return S_OK; }
    HRESULT put_PixelHeight(double h) override {
        if (!(h > 0)) return E_INVALIDARG;
        // Rounds to a whole number of rows, at least one. For a height of 100 and h = 30 that is 3
        // rows, and the next line moves the lower edge to 90 below the top, so that the cell
        // height comes out as exactly the one asked for.
        m_height = std::max<LONG>(1, static_cast<LONG>(std::llround((m_yMax - m_yMin) / h)));
        m_yMin = m_yMax - m_height * h;
        return S_OK;
    }
    HRESULT get_PixelWidth(double* w) override { if (!w) return E_POINTER; *w = CellX(); return S_OK; }
    HRESULT put_PixelWidth(double w) override {
        if (!(w > 0)) return E_INVALIDARG;
        m_width = std::max<LONG>(1, static_cast<LONG>(std::llround((m_xMax - m_xMin) / w)));
        // Moves the right edge and keeps the left one, as put_PixelHeight keeps the top. The upper
        // left corner thus stays fixed, and with it the origin from which cells are counted.
        m_xMax = m_xMin + m_width * w;
        return S_OK;
    }

    // IClone
    HRESULT Clone(IClone** copy) override {
        if (!copy) return E_POINTER;
        return Guard([&]() -> HRESULT {
            auto* r = new Raster();
            // Both rasters share the core and so the same stored cells, while bands, grid, type
            // and NoData are copied: changing these on one does not affect the other.
            r->m_core = m_core; r->m_bands = m_bands; r->m_width = m_width; r->m_height = m_height;
            r->m_xMin = m_xMin; r->m_yMin = m_yMin; r->m_xMax = m_xMax; r->m_yMax = m_yMax;
            r->m_type = m_type; r->m_noData = m_noData; r->m_sr = m_sr; r->m_table = m_table; r->m_tableLooked = m_tableLooked; r->m_readHint = m_readHint;
            *copy = r;
            return S_OK;
        });
    }
    HRESULT Assign(IClone*) override { return E_NOTIMPL; }

    // The same window over another stored dataset of the same layout (another slice).
    ComPtr<IRaster> Rebound(const CorePtr& core) {
        auto* r = new Raster();
        // Attached before the copies below, so that an exception in one of them releases the new
        // raster. The cast goes through IRaster2, the interface by which this class has IRaster.
        ComPtr<IRaster> out = ComPtr<IRaster>::Attach(static_cast<IRaster*>(static_cast<IRaster2*>(r)));
        r->m_core = core; r->m_bands = m_bands; r->m_width = m_width; r->m_height = m_height;
        r->m_xMin = m_xMin; r->m_yMin = m_yMin; r->m_xMax = m_xMax; r->m_yMax = m_yMax;
        r->m_type = m_type; r->m_noData = m_noData; r->m_sr = m_sr; r->m_readHint = m_readHint;
        // The filter goes along, so another slice is seen through it too. The attribute table does
        // not: the new raster looks beside its own dataset's file when first asked.
        r->m_filter = PixelFilter();
        return out;
    }
    HRESULT IsEqual(IClone* other, VARIANT_BOOL* equal) override {
        if (!equal) return E_POINTER;
        // Null or a raster of another class gives no pointer here and so compares as unequal.
        // Datasets are compared by core object, not by content: two cores with the same cells are
        // different.
        Raster* r = AsHostRaster(other);
        *equal = (r && r->m_core == m_core && r->m_bands == m_bands && r->m_width == m_width &&
                  r->m_height == m_height && r->m_xMin == m_xMin && r->m_yMax == m_yMax && r->m_type == m_type)
                     ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }

protected:
    void* FindInterface(REFIID riid) override {
        // IRaster is not listed among the class's interfaces, being a base of IRaster2, so its id
        // is answered here.
        if (riid == uuidof<IRaster>()) return As<IRaster, IRaster2>();
        return Object::FindInterface(riid);
    }

private:
    void Bind(const CorePtr& core) {
        m_core = core;
        m_bands.clear();
        // Band numbers start at 1, as in GDAL. At first the view has all bands in stored order.
        for (int b = 1; b <= core->BandCount(); ++b) m_bands.push_back(b);
        m_width = core->width;
        m_height = core->height;
        m_xMin = core->XMin(); m_yMin = core->YMin(); m_xMax = core->XMax(); m_yMax = core->YMax();
        // The first band decides the type of the view although the others may differ; DoRead looks
        // up the stored type for each plane. A core must therefore have at least one band.
        m_type = core->bandTypes[0];
        m_sr = core->spatialReference;
        // Comes last because StoredNoData reads m_core and m_bands.
        m_noData = StoredNoData();
    }
    VariantHolder StoredNoData() const {
        VariantHolder out;
        // One band gives a plain number, or an empty value when it has no NoData. Several bands
        // give an array with one element per plane, unless none of them has a value.
        if (m_bands.size() == 1) {
            const auto& nd = m_core->bandNoData[size_t(m_bands[0]) - 1];
            if (nd) out = VariantHolder(*nd);
            return out;
        }
        bool any = false;
        for (int b : m_bands) any = any || m_core->bandNoData[size_t(b) - 1].has_value();
        if (!any) return out;
        SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(m_bands.size()));
        if (!array) return out;
        // NaN stands for a band without a value, and NoDataOfPlane turns it back into none. A band
        // with -9999 beside one without NoData gives {-9999, NaN}.
        auto* values = static_cast<double*>(array->pvData);
        for (size_t p = 0; p < m_bands.size(); ++p)
            values[p] = m_core->bandNoData[size_t(m_bands[p]) - 1].value_or(std::nan(""));
        VARIANT v;
        VariantInit(&v);
        v.vt = VT_ARRAY | VT_R8;
        v.parray = array;
        out = v;
        VariantClear(&v);
        return out;
    }
    static std::optional<double> NoDataOfPlane(const VARIANT& noData, LONG plane) {
        VARIANT element;
        VariantInit(&element);
        SAFEARRAY* array = PlaneArrayOf(noData);
        const VARIANT* scalar = &noData;
        if (array) {
            LONG n = static_cast<LONG>(array->rgsabound[0].cElements);
            if (n <= 0) return std::nullopt;
            // A plane past the end of the array takes the last element: with {0, 255}, plane 5
            // gets 255. A value that is not an array serves all planes.
            LONG index = std::min(plane, n - 1);
            // The members of a VARIANT's union share one address, so the element can be written
            // through dblVal whatever its type; the vt set below tells VariantChangeType how to
            // read it.
            if (FAILED(SafeArrayGetElement(array, &index, &element.dblVal))) return std::nullopt;
            VARTYPE vt = VT_EMPTY;
            SafeArrayGetVartype(array, &vt);
            element.vt = vt;
            scalar = &element;
            if (vt != VT_R8 && vt != VT_R4 && vt != VT_I4 && vt != VT_I2 && vt != VT_UI1 && vt != VT_I1 &&
                vt != VT_UI2 && vt != VT_UI4 && vt != VT_I8 && vt != VT_UI8)
                return std::nullopt;
        }
        VariantHolder d;
        if (scalar->vt == VT_EMPTY || scalar->vt == VT_NULL || FAILED(VariantChangeType(&d, scalar, 0, VT_R8)))
            return std::nullopt;
        // NaN counts as no NoData value. That loses nothing, since NaN cells are marked invalid in
        // any case.
        if (std::isnan(d.dblVal)) return std::nullopt;
        return d.dblVal;
    }

    // Derived on each call, so a change of the extent or the count takes effect at once and the
    // three values cannot disagree.
    double CellX() const { return (m_xMax - m_xMin) / m_width; }
    double CellY() const { return (m_yMax - m_yMin) / m_height; }

    HRESULT HostBandNumber(IRasterBand* band, int& number);

    // The stored cell offsets of view cell (0, 0) when the grids line up.
    bool Aligned(LONG& colOffset, LONG& rowOffset) const {
        const double tol = 1e-9;
        double cx = m_core->CellX(), cy = m_core->CellY();
        // A relative tolerance, as extents carry rounding errors. A difference of 1e-9 per cell
        // adds up to a ten-thousandth of a cell over 100,000 columns, too little to pick a wrong
        // one.
        if (std::fabs(CellX() - cx) > tol * cx || std::fabs(CellY() - cy) > tol * cy) return false;
        // A view that begins 30 units right of the dataset with cells of 10 gets c = 3, so view
        // column 0 is stored column 3. A view that begins left of it gets a negative offset. Rows
        // are counted down from the upper edge.
        double c = (m_xMin - m_core->XMin()) / cx, r = (m_core->YMax() - m_yMax) / cy;
        // The shift must be a whole number of cells up to rounding. A view moved by half a cell
        // fails here and is read by nearest cell.
        if (std::fabs(c - std::round(c)) > 1e-6 || std::fabs(r - std::round(r)) > 1e-6) return false;
        if (NeedsTransform()) return false;
        colOffset = static_cast<LONG>(std::llround(c));
        rowOffset = static_cast<LONG>(std::llround(r));
        return true;
    }
    bool NeedsTransform() const {
        // The same object, or null on both sides, needs no closer comparison. This is the usual
        // case, since Bind takes over the core's reference.
        if (m_sr.Get() == m_core->spatialReference.Get()) return false;
        const OGRSpatialReference* mine = OgrOf(m_sr.Get());
        const OGRSpatialReference* stored = OgrOf(m_core->spatialReference.Get());
        if (!mine || !stored) return false;  // an unknown system on either side: same coordinates
        // Makes IsSame ignore how the data axes map to the axes of the system, so that two
        // references differing just in that count as the same.
        const char* options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
        return !mine->IsSame(stored, options);
    }

    HRESULT DoRead(IPnt* topLeft, IPixelBlock* block);
    HRESULT DoWrite(IPnt* topLeft, IPixelBlock* block, bool erase);

    // The copy is made under the lock, so the caller owns a reference and the filter lives through
    // its use even if putref_PixelFilter replaces it meanwhile.
    ComPtr<IPixelFilter> PixelFilter() {
        std::lock_guard<std::mutex> lock(m_filterMutex);
        return m_filter;
    }
    // The table set on the raster, else a GeoTIFF's dBASE value attribute table beside it
    // ("<file>.vat.dbf"), opened once.
    ComPtr<IUnknown> AttributeTable() {
        std::lock_guard<std::mutex> lock(m_tableMutex);
        if (!m_tableLooked && m_core) {
            // Set before the search, so that a missing file is not looked for again. The lock is
            // held across the opening, and a second thread waits for the table instead of opening
            // it too.
            m_tableLooked = true;
            m_table = ValueTableOf(*m_core);
        }
        return m_table;
    }

    // Shared with the bands and clones made from this raster, and null until Bind.
    CorePtr m_core;
    // Stored band numbers from 1 on, one per plane and in plane order.
    std::vector<int> m_bands;
    LONG m_width = 0, m_height = 0;
    double m_xMin = 0, m_yMin = 0, m_xMax = 0, m_yMax = 0;
    rstPixelType m_type = PT_UNKNOWN;
    // What the view reports and gives to new blocks. The validity bits of a read come from the
    // core's bandNoData instead.
    VariantHolder m_noData;
    ComPtr<ISpatialReference> m_sr;
    ComPtr<IUnknown> m_table;
    // Tells a null m_table that means "none" from one that means "not looked for yet".
    bool m_tableLooked = false;
    std::mutex m_tableMutex;
    ComPtr<IPixelFilter> m_filter;
    std::mutex m_filterMutex;
    LONG m_readHint = 0;
};

// Null for a null object, for one without IRaster2 and for another class's raster. The result
// carries no reference of its own, since r gives its one back on return, so the object passed in
// must outlive it.
Raster* AsHostRaster(IUnknown* object) {
    if (!object) return nullptr;
    ComPtr<IRaster2> r;
    if (FAILED(object->QueryInterface(uuidof<IRaster2>(), r.AsVoid()))) return nullptr;
    return dynamic_cast<Raster*>(r.Get());
}

HRESULT Raster::DoRead(IPnt* topLeft, IPixelBlock* block) {
    if (!m_core || m_core->deleted) return E_FAIL;
    ComPtr<IPixelBlock3> b3;
    if (FAILED(block->QueryInterface(uuidof<IPixelBlock3>(), b3.AsVoid()))) return E_INVALIDARG;
    double tx = 0, ty = 0;
    topLeft->get_X(&tx);
    topLeft->get_Y(&ty);
    // floor and not a plain cast, which would round towards zero: -0.5 belongs to cell -1. A block
    // may well start left of or above the view; those cells are clipped below.
    const LONG x0 = static_cast<LONG>(std::floor(tx)), y0 = static_cast<LONG>(std::floor(ty));
    LONG bw = 0, bh = 0, planes = 0;
    b3->get_Width(&bw);
    b3->get_Height(&bh);
    b3->get_PlaneCount(&planes);
    if (bw <= 0 || bh <= 0) return E_INVALIDARG;
    const int64_t cells = int64_t(bw) * bh;
    // Extra planes of the block are left untouched, and bands without a plane are not read.
    planes = std::min<LONG>(planes, static_cast<LONG>(m_bands.size()));

    LONG colOffset = 0, rowOffset = 0;
    const bool aligned = Aligned(colOffset, rowOffset);
    // The view cells' stored cells; -1 = outside. Only for grids that do not line up.
    std::vector<int64_t> srcCol, srcRow;
    std::vector<int64_t> srcCell;
    // The window is kept in view cells: subtracting x0 gives its place in the block, adding
    // colOffset its place in the dataset.
    LONG winX = 0, winY = 0, winW = 0, winH = 0;
    if (aligned) {
        // The part of the block inside both the view and the stored raster.
        LONG a = std::max({x0, LONG(0), -colOffset});
        // -colOffset is the view column of stored column 0. A block 256 wide at x0 = 200, in a
        // view and dataset both 300 wide and without offset, gives a = 200 and b = 300, so 100
        // columns are read. The ends are computed in 64 bits because x0 + bw may exceed a LONG.
        LONG b = std::min<int64_t>({int64_t(x0) + bw, int64_t(m_width), int64_t(m_core->width) - colOffset});
        LONG c = std::max({y0, LONG(0), -rowOffset});
        LONG d = std::min<int64_t>({int64_t(y0) + bh, int64_t(m_height), int64_t(m_core->height) - rowOffset});
        // Without an overlap the window stays empty, and the block comes back as zeros with no
        // valid cell.
        if (b > a && d > c) { winX = a; winY = c; winW = b - a; winH = d - c; }
    } else {
        // Starting at -1 means that each skipped row or cell below counts as outside without
        // further work.
        srcCell.assign(size_t(cells), -1);
        std::vector<double> xs(static_cast<size_t>(bw)), ys(static_cast<size_t>(bw));
        std::unique_ptr<OGRCoordinateTransformation> ct;
        // Goes from the view's system to the dataset's, because the loop starts from a cell of the
        // block and looks for the stored cell under it.
        if (NeedsTransform())
            ct.reset(OGRCreateCoordinateTransformation(OgrOf(m_sr.Get()), OgrOf(m_core->spatialReference.Get())));
        for (LONG r = 0; r < bh; ++r) {
            LONG viewRow = y0 + r;
            if (viewRow < 0 || viewRow >= m_height) continue;
            for (LONG c = 0; c < bw; ++c) {
                // A cell is looked up by its centre: with m_xMin = 0 and cells of 10, column 2
                // stands for x = 25. The points are made a row at a time so that the
                // transformation is called once per row.
                xs[size_t(c)] = m_xMin + (x0 + c + 0.5) * CellX();
                ys[size_t(c)] = m_yMax - (viewRow + 0.5) * CellY();
            }
            // Preset to 1, so that without a transformation all points count as good.
            std::vector<int> ok(size_t(bw), 1);
            if (ct && !ct->Transform(bw, xs.data(), ys.data(), nullptr, ok.data())) continue;
            for (LONG c = 0; c < bw; ++c) {
                LONG viewCol = x0 + c;
                if (viewCol < 0 || viewCol >= m_width || !ok[size_t(c)]) continue;
                // The indices stay doubles until the range check, as a point far outside could
                // overflow an integer. floor sends a point just left of the dataset to -1, where a
                // cast would give column 0.
                double sc = std::floor((xs[size_t(c)] - m_core->XMin()) / m_core->CellX());
                double sr = std::floor((m_core->YMax() - ys[size_t(c)]) / m_core->CellY());
                if (sc < 0 || sr < 0 || sc >= m_core->width || sr >= m_core->height) continue;
                // Row and column packed into one number: row 2, column 5 of a dataset 100 wide is
                // 205. The copy loop below unpacks it again.
                srcCell[size_t(int64_t(r) * bw + c)] = int64_t(sr) * m_core->width + int64_t(sc);
            }
        }
    }

    for (LONG p = 0; p < planes; ++p) {
        PlaneAccess plane;
        HRESULT hr = AccessPlane(b3.Get(), p, plane);
        if (FAILED(hr)) return hr;
        const int band = m_bands[size_t(p)];
        const rstPixelType stored = m_core->bandTypes[size_t(band) - 1];
        const int64_t nb = PixelTypeBytes(stored);
        const bool direct = SameStorage(stored, plane.type);
        const bool whole = aligned && winW == bw && winH == bh;
        const size_t maskBytes = size_t(MaskBytes(bw, bh));
        // The mask code adds ones, so it has to start from zeros, and cells that nothing reads
        // thereby stay invalid.
        std::memset(plane.mask, 0, maskBytes);
        uint8_t* buffer = plane.data;
        // Stored cells of one block before conversion; per thread, since tasks on several
        // threads may read through one raster object. Cells outside the window stay 0.
        thread_local std::vector<uint8_t> scratch;
        if (!direct) {
            // When the window covers the whole block the read replaces all its cells, so old
            // contents do no harm and the buffer needs growing at most. Otherwise the cells around
            // the window must be zero.
            if (whole) {
                if (scratch.size() < size_t(cells * nb)) scratch.resize(size_t(cells * nb));
            } else {
                scratch.assign(size_t(cells * nb), 0);
            }
            buffer = scratch.data();
        }
        if (aligned) {
            // A direct read goes into the caller's plane, which may still hold an earlier block's
            // cells around the window. With conversion the zeros come from scratch instead.
            if (direct && !whole) ZeroOutside(plane.data, nb, bw, bh, winX - x0, winY - y0, winW, winH);
            if (winW > 0) {
                // The address of the window's first cell inside the block-sized buffer.
                uint8_t* at = buffer + (int64_t(winY - y0) * bw + (winX - x0)) * nb;
                const auto& nd = m_core->bandNoData[size_t(band) - 1];
                // Pieces may be scanned on several threads at once. A run of cells that starts
                // and ends on whole mask bytes owns its bytes; one that does not may share its
                // first or last byte with a neighbouring piece's run, which then does not
                // either, and both take the lock.
                std::mutex sharedBytes;
                auto maskRun = [&](const uint8_t* cells, int64_t count, int64_t bit) {
                    // 64 cells from bit 128 take no lock. 100 cells from bit 0 end in the middle
                    // of byte 12, whose other bits may belong to the next piece, and do take it.
                    if ((bit & 7) == 0 && ((bit + count) & 7) == 0) {
                        MaskCellRun(cells, stored, count, plane.mask, bit, nd);
                        return;
                    }
                    std::lock_guard<std::mutex> lock(sharedBytes);
                    MaskCellRun(cells, stored, count, plane.mask, bit, nd);
                };
                // The validity bits of a piece of the window (window-relative rows and columns).
                auto maskPiece = [&](LONG row, LONG rows, LONG column, LONG columns) {
                    // Rows as wide as the block follow each other without a gap in both buffer and
                    // mask, so one run covers them all. column and winX - x0 are 0 in this case.
                    if (columns == bw) {
                        maskRun(at + int64_t(row) * bw * nb, int64_t(rows) * bw, int64_t(winY - y0 + row) * bw);
                        return;
                    }
                    for (LONG r = row; r < row + rows; ++r) {
                        // The number of the cell within the block serves twice: times nb as the
                        // byte offset of the cell, and as its mask bit.
                        int64_t first = int64_t(winY - y0 + r) * bw + (winX - x0 + column);
                        maskRun(buffer + first * nb, columns, first);
                    }
                };
                const int64_t lineBytes = int64_t(bw) * nb;
                if (m_core->uncachedReads || !m_core->inMemory) {
                    // Read around the cache (a handle of this raster's own, or a file
                    // dataset): the mask follows each block as it lands. A writable dataset
                    // stays locked for the whole window, so a concurrent write is seen
                    // entirely or not at all.
                    std::lock_guard<std::mutex> io(m_core->io);
                    // lineBytes is the row length of the block, not of the window, so that the
                    // rows land at their places in the block. The offsets turn view cells into
                    // stored ones.
                    hr = m_core->ReadNative(band, winX + colOffset, winY + rowOffset, winW, winH, at, lineBytes,
                                            maskPiece);
                } else {
                    // An in-memory dataset: rows of a few hundred kilobytes at a time, each
                    // scanned while it is still in the cache. Nothing writes to a read-only
                    // dataset, so there the scans run outside the lock; a writable one stays
                    // locked for the whole window.
                    const LONG chunk = static_cast<LONG>(std::clamp<int64_t>(
                        (int64_t(256) << 10) / std::max<int64_t>(1, int64_t(winW) * nb), 1, winH));
                    // Just one of the two locks on io is ever taken: this one for a writable
                    // dataset, `piece` inside the loop for a read-only one. Taking both would
                    // deadlock, as a std::mutex cannot be locked twice by one thread.
                    std::unique_lock<std::mutex> window(m_core->io, std::defer_lock);
                    if (!m_core->readOnly) window.lock();
                    // A window 1000 floats wide is read 65 rows at a time (262144 / 4000 bytes),
                    // and one whose row exceeds 256 KB a single row at a time.
                    for (LONG row = 0; row < winH && SUCCEEDED(hr); row += chunk) {
                        const LONG rows = std::min(chunk, winH - row);
                        {
                            std::unique_lock<std::mutex> piece(m_core->io, std::defer_lock);
                            if (m_core->readOnly) piece.lock();
                            hr = m_core->ReadNative(band, winX + colOffset, winY + rowOffset + row, winW, rows,
                                                    at + int64_t(row) * lineBytes, lineBytes);
                        }
                        if (SUCCEEDED(hr)) maskPiece(row, rows, 0, winW);
                    }
                }
                if (FAILED(hr)) {
                    std::memset(plane.mask, 0, maskBytes);  // a failed read leaves no valid cell
                    return hr;
                }
            }
        } else {
            if (direct) std::memset(plane.data, 0, size_t(cells * nb));
            int64_t lo = INT64_MAX, hi = -1;
            // Finds the first and last stored row that a cell needs, so that one read of whole
            // rows serves them all. hi stays -1 when no cell lies inside the dataset, and nothing
            // is read.
            for (int64_t s : srcCell) if (s >= 0) { lo = std::min(lo, s / m_core->width); hi = std::max(hi, s / m_core->width); }
            if (hi >= 0) {
                LONG rows = static_cast<LONG>(hi - lo + 1);
                std::vector<uint8_t> window(size_t(int64_t(rows) * m_core->width * nb));
                {
                    std::lock_guard<std::mutex> io(m_core->io);
                    hr = m_core->ReadNative(band, 0, static_cast<LONG>(lo), m_core->width, rows, window.data(),
                                            int64_t(m_core->width) * nb);
                }
                // The mask is still all zeros here, so a failed read leaves no valid cell on this
                // path either.
                if (FAILED(hr)) return hr;
                for (int64_t i = 0; i < cells; ++i) {
                    int64_t s = srcCell[size_t(i)];
                    if (s < 0) continue;
                    // The window starts at stored row lo, so its cells come off the index: with a
                    // width of 100, lo = 2 and s = 305, the cell is number 105 of the window.
                    std::memcpy(buffer + i * nb, window.data() + (s - lo * m_core->width) * nb, size_t(nb));
                    SetBit(plane.mask, i);
                }
            }
        }
        // NoData is a value of the stored type, so the cells are tested before conversion, which
        // could alter it. On the aligned path maskPiece has done this already.
        if (!aligned) ClearInvalidCells(buffer, stored, cells, plane.mask, m_core->bandNoData[size_t(band) - 1]);
        // Must follow the mask, and converts the zeros outside the window along with the rest.
        if (!direct) ConvertCells(buffer, stored, plane.data, plane.type, size_t(cells));
    }
    return S_OK;
}

HRESULT Raster::DoWrite(IPnt* topLeft, IPixelBlock* block, bool erase) {
    if (!m_core || m_core->deleted) return E_FAIL;
    if (m_core->readOnly) {
        PostNumberedMessage(E_ACCESSDENIED, kMsgReadOnly, CLSID_Raster, {detail::FromUtf8(m_core->path)});
        return E_ACCESSDENIED;
    }
    LONG colOffset = 0, rowOffset = 0;
    if (!Aligned(colOffset, rowOffset)) return E_FAIL;  // writes go to the stored grid only
    ComPtr<IPixelBlock3> b3;
    if (FAILED(block->QueryInterface(uuidof<IPixelBlock3>(), b3.AsVoid()))) return E_INVALIDARG;
    double tx = 0, ty = 0;
    topLeft->get_X(&tx);
    topLeft->get_Y(&ty);
    const LONG x0 = static_cast<LONG>(std::floor(tx)), y0 = static_cast<LONG>(std::floor(ty));
    LONG bw = 0, bh = 0, planes = 0;
    b3->get_Width(&bw);
    b3->get_Height(&bh);
    b3->get_PlaneCount(&planes);
    planes = std::min<LONG>(planes, static_cast<LONG>(m_bands.size()));
    // The same clipping as in DoRead: a to b and c to d are view cells, and the part of the block
    // outside view or dataset is dropped without an error.
    LONG a = std::max({x0, LONG(0), -colOffset});
    LONG b = std::min<int64_t>({int64_t(x0) + bw, int64_t(m_width), int64_t(m_core->width) - colOffset});
    LONG c = std::max({y0, LONG(0), -rowOffset});
    LONG d = std::min<int64_t>({int64_t(y0) + bh, int64_t(m_height), int64_t(m_core->height) - rowOffset});
    if (b <= a || d <= c) return S_OK;
    const LONG winW = b - a, winH = d - c;
    // Planes are written one after another; when one fails, those before it stay written.
    for (LONG p = 0; p < planes; ++p) {
        PlaneAccess plane;
        HRESULT hr = AccessPlane(b3.Get(), p, plane);
        if (FAILED(hr)) return hr;
        const int band = m_bands[size_t(p)];
        const rstPixelType stored = m_core->bandTypes[size_t(band) - 1];
        const int64_t nb = PixelTypeBytes(stored), pb = PixelTypeBytes(plane.type);
        // 16 bytes hold the largest cell, a pair of doubles. A band without a NoData value gets 0
        // in its erased and invalid cells.
        uint8_t noDataCell[16] = {};
        StoreDouble(m_core->bandNoData[size_t(band) - 1].value_or(0.0), noDataCell, stored);
        // The stored cells of a piece of the window, converted and with NoData where the mask
        // says so, straight into the buffer the write sends to the file.
        const DatasetCore::PieceFill fill = [&](LONG row, LONG rows, LONG column, LONG columns, uint8_t* target,
                                                int64_t targetLine) {
            for (LONG r = 0; r < rows; ++r) {
                // The number of the piece's first cell within the block, used for the source cell
                // as well as for its mask bit. c - y0 and a - x0 are the parts of the block cut
                // off above and to the left.
                const int64_t first = int64_t(c - y0 + row + r) * bw + (a - x0) + column;
                uint8_t* cells = target + int64_t(r) * targetLine;
                // The whole row is converted first, invalid cells included; the loop below then
                // puts NoData over those.
                ConvertCells(plane.data + first * pb, plane.type, cells, stored, size_t(columns));
                for (LONG col = 0; col < columns; ++col) {
                    const int64_t bit = first + col;
                    // Whole mask bytes of valid cells are passed over at once.
                    if (!erase && (bit & 7) == 0 && col + 8 <= columns && plane.mask[bit >> 3] == 0xFF) {
                        // Adds 7 because the loop itself adds the eighth. The test needs a bit on
                        // a byte boundary and eight cells left in the row, or the mask byte would
                        // speak for cells of another row or piece.
                        col += 7;
                        continue;
                    }
                    if (erase || !TestBit(plane.mask, bit)) std::memcpy(cells + col * nb, noDataCell, size_t(nb));
                }
            }
        };
        // Held for one plane at a time: a reader on another thread may come in between two bands,
        // but not in the middle of one. `fill` runs under this lock and so must not take it.
        std::lock_guard<std::mutex> io(m_core->io);
        hr = m_core->WriteNative(band, a + colOffset, c + rowOffset, winW, winH, fill);
        if (FAILED(hr)) return hr;
    }
    return S_OK;
}

// ---- band ---------------------------------------------------------------------------------
class Band final : public Object<IRasterBand, IRasterProps, IRasterBandEdit, IGeoDataset, IRasterBandValue> {
public:
    // The number counts from 1 and is taken as it is; MakeBandObject checks the range.
    Band(CorePtr core, int number) : m_core(std::move(core)), m_number(number) {}
    const CorePtr& Core() const { return m_core; }
    int Number() const { return m_number; }

    HRESULT get_Name(BSTR* name) override { return ReturnBstr(L"Band_" + std::to_wstring(m_number), name); }
    HRESULT get_HasStatistics(VARIANT_BOOL* has) override {
        if (!has) return E_POINTER;
        *has = m_core->Record(m_number).hasStats ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_Statistics(IRasterStatistics** stats) override {
        if (!stats) return E_POINTER;
        *stats = nullptr;
        return Guard([&]() -> HRESULT {
            BandRecord record = m_core->Record(m_number);
            // Missing statistics are not an error: the caller gets S_FALSE and a null pointer.
            // get_Histogram answers in the same way.
            if (!record.hasStats) return S_FALSE;
            *stats = MakeStatistics(record).Detach();
            return S_OK;
        });
    }
    HRESULT get_Histogram(IRasterHistogram** histogram) override {
        if (!histogram) return E_POINTER;
        *histogram = nullptr;
        return Guard([&]() -> HRESULT {
            BandRecord record = m_core->Record(m_number);
            if (!record.hasHistogram) return S_FALSE;
            *histogram = MakeHistogram(record).Detach();
            return S_OK;
        });
    }
    HRESULT ComputeStatsAndHist() override {
        // The work is passed to a dataset object over the same core, whose BuildStatistics does
        // it.
        ComPtr<IRasterDataset> ds = MakeDatasetObject(m_core);
        ComPtr<IRasterDatasetEdit> edit;
        HRESULT hr = ds.As(edit);
        return SUCCEEDED(hr) ? edit->BuildStatistics(0) : hr;
    }
    // The VAT of the first band of a stored grid as it is now (one built since is found).
    HRESULT get_AttributeTable(IUnknown** table) override {
        if (!table) return E_POINTER;
        *table = nullptr;
        if (m_number != 1) return S_FALSE;
        // Opens the table anew on each call, where a raster keeps the one it found first.
        return Guard([&] { return detail::ReturnInterface(ValueTableOf(*m_core).Get(), table); });
    }
    HRESULT get_RasterDataset(IRasterDataset** dataset) override {
        if (!dataset) return E_POINTER;
        return Guard([&] { *dataset = MakeDatasetObject(m_core).Detach(); return S_OK; });
    }

    HRESULT get_SingleValue(VARIANT* value) override {
        if (!value) return E_POINTER;
        VariantInit(value);
        return Guard([&] {
            BandRecord record = m_core->Record(m_number);
            // An equal minimum and maximum mean that the band holds one value throughout. In other
            // cases, and without statistics, the result is S_OK with VT_EMPTY.
            if (record.hasStats && record.minimum == record.maximum) {
                value->vt = VT_R8;
                value->dblVal = record.minimum;
            }
            return S_OK;
        });
    }

    // IRasterProps of the stored band
    HRESULT get_Width(LONG* w) override { if (!w) return E_POINTER; *w = m_core->width; return S_OK; }
    // A band shows the stored data, so its size, type, extent and spatial reference cannot be set;
    // a Raster view over it can change them for itself.
    HRESULT put_Width(LONG) override { return E_NOTIMPL; }
    HRESULT get_Height(LONG* h) override { if (!h) return E_POINTER; *h = m_core->height; return S_OK; }
    HRESULT put_Height(LONG) override { return E_NOTIMPL; }
    HRESULT get_PixelType(rstPixelType* t) override { if (!t) return E_POINTER; *t = m_core->bandTypes[size_t(m_number) - 1]; return S_OK; }
    HRESULT put_PixelType(rstPixelType) override { return E_NOTIMPL; }
    HRESULT get_NoDataValue(VARIANT* value) override {
        if (!value) return E_POINTER;
        VariantInit(value);
        const auto& nd = m_core->bandNoData[size_t(m_number) - 1];
        if (nd) { value->vt = VT_R8; value->dblVal = *nd; }
        return S_OK;
    }
    HRESULT put_NoDataValue(VARIANT value) override {
        ComPtr<IRaster> raster = MakeRasterObject(m_core);
        auto* r = AsHostRaster(raster.Get());
        // A one-band view of this band sets the stored value.
        r->Clear();
        // Going through a raster keeps the handling of read-only datasets and of GDAL's own value
        // in one method. The new raster lists all bands at first, and without the Clear above each
        // of them would receive the value. The band is accepted because both share m_core.
        auto self = MakeBandObject(m_core, m_number);
        r->AppendBand(self.Get());
        return r->put_NoDataValue(value);
    }
    HRESULT get_MeanCellSize(IPnt** cellSize) override {
        if (!cellSize) return E_POINTER;
        *cellSize = CreatePnt(m_core->CellX(), m_core->CellY()).Detach();
        return S_OK;
    }
    HRESULT get_IsInteger(VARIANT_BOOL* integer) override {
        if (!integer) return E_POINTER;
        *integer = IsIntegerPixelType(m_core->bandTypes[size_t(m_number) - 1]) ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_SpatialReference(ISpatialReference** sr) override { return detail::ReturnInterface(m_core->spatialReference.Get(), sr); }
    HRESULT put_SpatialReference(ISpatialReference*) override { return E_NOTIMPL; }
    HRESULT get_Extent(IEnvelope** extent) override {
        if (!extent) return E_POINTER;
        *extent = CreateEnvelope(m_core->XMin(), m_core->YMin(), m_core->XMax(), m_core->YMax(),
                                 m_core->spatialReference.Get()).Detach();
        return S_OK;
    }
    HRESULT put_Extent(IEnvelope*) override { return E_NOTIMPL; }

    // IRasterBandEdit
    HRESULT AlterStatistics(IRasterStatistics* stats) override {
        if (!stats) return E_POINTER;
        return Guard([&]() -> HRESULT {
            // Starts from the present record so that the histogram survives; just the statistics
            // fields are replaced below.
            BandRecord record = m_core->Record(m_number);
            BandRecord given = RecordFromStatistics(stats);
            record.hasStats = true;
            record.statsValid = given.statsValid;
            record.minimum = given.minimum; record.maximum = given.maximum;
            record.mean = given.mean; record.stddev = given.stddev; record.count = given.count;
            return KeepStatistics(*m_core, m_number, record);
        });
    }
    HRESULT AlterHistogram(IRasterHistogram* histogram) override {
        if (!histogram) return E_POINTER;
        return Guard([&]() -> HRESULT {
            BandRecord record = m_core->Record(m_number);
            // Reads into a local copy, so a histogram that cannot be read leaves the kept record
            // unchanged.
            if (!ReadHistogram(histogram, record)) return E_INVALIDARG;
            m_core->SetRecord(m_number, record);
            // GDAL datasets do not allow concurrent use, so the histogram is stored under the io
            // lock.
            std::lock_guard<std::mutex> io(m_core->io);
            if (m_core->gdal && !m_core->readOnly && !m_core->inMemory)
                StoreGdalHistogram(*m_core, m_number, record);
            return S_OK;
        });
    }

private:
    CorePtr m_core;
    int m_number;
};

// Checks that a band may join this raster and returns its stored number. Null and bands of other
// classes fail the dynamic_cast. Defined down here because it needs the complete Band class.
HRESULT Raster::HostBandNumber(IRasterBand* band, int& number) {
    auto* b = dynamic_cast<Band*>(band);
    if (!b) return E_INVALIDARG;  // only the host's own bands can be combined
    // A raster without a core takes over the band's dataset with its grid, type and NoData. The
    // band list that Bind fills is emptied again, so that the caller adds just the band it asked
    // for.
    if (!m_core) Bind(b->Core()), m_bands.clear();
    // The planes of a raster share one core, so bands of two datasets cannot be combined.
    if (b->Core() != m_core) return E_INVALIDARG;
    number = b->Number();
    return S_OK;
}

// ---- raster info ------------------------------------------------------------------------------
class RasterInfo final : public Object<IRasterInfo> {
public:
    // The object is a plain holder: its setters store what they are given and do not reach the
    // dataset it was made from.
    HRESULT get_PixelType(rstPixelType* t) override { if (!t) return E_POINTER; *t = type; return S_OK; }
    HRESULT put_PixelType(rstPixelType t) override { type = t; return S_OK; }
    HRESULT get_BlockWidth(LONG* w) override { if (!w) return E_POINTER; *w = blockWidth; return S_OK; }
    HRESULT put_BlockWidth(LONG w) override { blockWidth = w; return S_OK; }
    HRESULT get_BlockHeight(LONG* h) override { if (!h) return E_POINTER; *h = blockHeight; return S_OK; }
    HRESULT put_BlockHeight(LONG h) override { blockHeight = h; return S_OK; }
    HRESULT get_SpatialReference(ISpatialReference** s) override { return detail::ReturnInterface(sr.Get(), s); }
    HRESULT putref_SpatialReference(ISpatialReference* s) override { sr = ComPtr<ISpatialReference>(s); return S_OK; }
    HRESULT get_CellSize(IPnt** p) override { if (!p) return E_POINTER; *p = CreatePnt(cellX, cellY).Detach(); return S_OK; }
    HRESULT put_CellSize(IPnt* p) override { if (!p) return E_POINTER; p->get_X(&cellX); p->get_Y(&cellY); return S_OK; }
    HRESULT get_Extent(IEnvelope** e) override { return detail::ReturnInterface(extent.Get(), e); }
    HRESULT put_Extent(IEnvelope* e) override { extent = ComPtr<IEnvelope>(e); return S_OK; }
    HRESULT get_BandCount(LONG* n) override { if (!n) return E_POINTER; *n = bands; return S_OK; }
    HRESULT put_BandCount(LONG n) override { bands = n; return S_OK; }

    // Public, so that MakeRasterInfo can fill them in without going through the interface.
    rstPixelType type = PT_UNKNOWN;
    LONG blockWidth = 0, blockHeight = 0, bands = 0;
    double cellX = 0, cellY = 0;
    ComPtr<ISpatialReference> sr;
    ComPtr<IEnvelope> extent;
};

}  // namespace

ComPtr<IRaster> MakeRasterLike(IRaster* view, const CorePtr& core) {
    Raster* host = AsHostRaster(view);
    // The view's band numbers are reused on the new core, so both must have the same number of
    // bands. Sizes and types are not compared; the caller has to supply a dataset of the same
    // layout.
    if (!host || !core || !host->Core() || host->Core()->BandCount() != core->BandCount()) return nullptr;
    return host->Rebound(core);
}

ComPtr<IRaster> MakeRasterObject(const CorePtr& core) {
    if (!core) return nullptr;
    auto* r = new Raster(core);
    return ComPtr<IRaster>::Attach(static_cast<IRaster*>(static_cast<IRaster2*>(r)));
}

// A number outside 1 to BandCount gives null, so a Band made here can index the core's vectors
// with number - 1.
ComPtr<IRasterBand> MakeBandObject(const CorePtr& core, int band) {
    if (!core || band < 1 || band > core->BandCount()) return nullptr;
    return ComPtr<IRasterBand>::Attach(new Band(core, band));
}

// Needs a core with at least one band and takes the first band's type for all. The result is a
// snapshot: sizes and type do not follow later changes of the core.
ComPtr<IRasterInfo> MakeRasterInfo(const CorePtr& core) {
    auto* info = new RasterInfo();
    info->type = core->bandTypes[0];
    info->blockWidth = core->blockWidth;
    info->blockHeight = core->blockHeight;
    info->bands = core->BandCount();
    info->cellX = core->CellX();
    info->cellY = core->CellY();
    info->sr = core->spatialReference;
    info->extent = CreateEnvelope(core->XMin(), core->YMin(), core->XMax(), core->YMax(), core->spatialReference.Get());
    return ComPtr<IRasterInfo>::Attach(info);
}

// Tries a raster first, then a band, and leaves anything else to CoreOfDataset. The result shares
// ownership of the core, so it stays usable after the object is released.
CorePtr CoreOf(IUnknown* object) {
    if (!object) return nullptr;
    if (Raster* r = AsHostRaster(object)) return r->Core();
    ComPtr<IRasterBand> band;
    if (SUCCEEDED(object->QueryInterface(uuidof<IRasterBand>(), band.AsVoid())))
        if (auto* b = dynamic_cast<Band*>(band.Get())) return b->Core();
    return CoreOfDataset(object);
}

HRESULT CreateRasterObject(REFIID riid, void** ppv) { return detail::CreateAs<Raster>(riid, ppv); }
HRESULT CreateRasterInfoObject(REFIID riid, void** ppv) { return detail::CreateAs<RasterInfo>(riid, ppv); }

// Calls fn with the GDAL dataset and the 1-based band number while holding the io lock, and
// returns its result. fn must not read or write through a raster of the same core, which would
// lock io a second time, and must not use the dataset pointer after it returns. A band whose core
// has no GDAL dataset gives E_INVALIDARG.
HRESULT WithGdalBand(IUnknown* band, const std::function<HRESULT(void*, int)>& fn) {
    ComPtr<IRasterBand> itf;
    if (!band || FAILED(band->QueryInterface(uuidof<IRasterBand>(), itf.AsVoid()))) return E_INVALIDARG;
    auto* b = dynamic_cast<Band*>(itf.Get());
    if (!b || !b->Core() || !b->Core()->gdal) return E_INVALIDARG;
    std::lock_guard<std::mutex> io(b->Core()->io);
    return fn(b->Core()->gdal.get(), b->Number());
}

}  // namespace dalk::host
