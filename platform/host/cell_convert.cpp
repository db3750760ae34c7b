// The per-type conversion kernels: one template instance per (source, target) pair, chosen
// once per call so the inner loop runs on the cell types.
#include "platform/host/cell_convert.h"

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace dalk::host {
namespace {

template <class T> struct IsComplex : std::false_type {};
template <class T> struct IsComplex<std::complex<T>> : std::true_type {};
template <class T> auto RealOf(T v) { if constexpr (IsComplex<T>::value) return v.real(); else return v; }
template <class T> struct RealType { using type = T; };
template <class T> struct RealType<std::complex<T>> { using type = T; };

// Converts one real value to real type D; nan reports a NaN source.
template <class D, class S>
D ConvertReal(S v, bool& nan) {
    if constexpr (std::is_floating_point_v<S>) {
        // NaN has to leave first: it fails both range tests below, and casting it to an integer is
        // undefined.
        if (std::isnan(v)) { nan = true; return D(0); }
        if constexpr (std::is_integral_v<D>) {
            double r = std::round(static_cast<double>(v));
            constexpr double lo = static_cast<double>(std::numeric_limits<D>::min());
            constexpr double hi = static_cast<double>(std::numeric_limits<D>::max());
            // The bounds answer on equality too, because the double nearest to a 64-bit maximum
            // lies one above it: 2^63 for int64_t, which the cast could not hold. For uint8_t,
            // 254.5 rounds to 255 and returns from the upper test, while -3 returns 0.
            if (r <= lo) return std::numeric_limits<D>::min();
            if (r >= hi) return std::numeric_limits<D>::max();
            return static_cast<D>(r);
        } else {
            if constexpr (sizeof(D) < sizeof(S)) {
                // Finite values beyond the type clamp; infinities fit every float type.
                constexpr S hi = static_cast<S>(std::numeric_limits<D>::max());
                if (std::isinf(v)) return static_cast<D>(v);
                if (v > hi) return std::numeric_limits<D>::max();
                if (v < -hi) return -std::numeric_limits<D>::max();
            }
            return static_cast<D>(v);
        }
    } else {
        if constexpr (std::is_integral_v<D>) {
            // std::cmp_less compares by value across signedness. A plain < would turn an int32_t
            // of -1 into a huge unsigned number, and the uint32_t result would be 4294967295 where
            // it must be 0.
            if (std::cmp_less(v, std::numeric_limits<D>::min())) return std::numeric_limits<D>::min();
            if (std::cmp_greater(v, std::numeric_limits<D>::max())) return std::numeric_limits<D>::max();
            return static_cast<D>(v);
        } else {
            return static_cast<D>(v);
        }
    }
}

#if defined(__x86_64__)
// float to double four cells at a time (SSE2, x86-64 baseline): exact, NaN to +0.
void WidenFloats(const float* src, double* dst, size_t count) {
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        __m128 v = _mm_loadu_ps(src + i);
        __m128d lo = _mm_cvtps_pd(v), hi = _mm_cvtps_pd(_mm_movehl_ps(v, v));
        // The unordered compare is all ones exactly in NaN lanes; and-not wipes those lanes to +0
        // and passes the others bit for bit.
        _mm_storeu_pd(dst + i, _mm_andnot_pd(_mm_cmpunord_pd(lo, lo), lo));
        _mm_storeu_pd(dst + i + 2, _mm_andnot_pd(_mm_cmpunord_pd(hi, hi), hi));
    }
    for (; i < count; ++i) dst[i] = std::isnan(src[i]) ? 0.0 : double(src[i]);
}
#endif

inline void ClearMaskBit(uint8_t* mask, size_t bit) {
    // Bit 10 is byte 1, pattern 0x80 >> 2 = 0x20. Bits are cleared and never set, so a cell
    // already marked invalid stays so whatever its source holds.
    mask[bit >> 3] = static_cast<uint8_t>(mask[bit >> 3] & ~(0x80u >> (bit & 7)));
}

// Float to an integer of up to 32 bits, the same as the rule above (round half away from
// zero, clamp, NaN to 0) without a libm call per cell: the float is exact as a double, the
// clamp bounds are integers, and for a clamped float d, d + copysign(0.5, d) either is exact
// or lies within 2^-31 of +-0.5, so truncating it rounds as std::round does.
template <class D>
inline D RoundFloatCell(float v, double hi) {
    if (v != v) return D(0);
    double d = v;
    constexpr double lo = static_cast<double>(std::numeric_limits<D>::min());
    d = d < lo ? lo : d;
    d = d > hi ? hi : d;
    // The step through int64_t leaves room for uint32_t values above the int32_t range. 2.5 gives
    // 3.0 and so 3; -0.3 gives -0.8, which truncates to 0.
    return static_cast<D>(static_cast<int64_t>(d + std::copysign(0.5, d)));
}

#if defined(__x86_64__)
// The four-cell kernel below eight cells at a time: the same double operations lane by lane,
// then the clamped lanes packed to the target (saturating packs are exact on values already
// inside the target's range). Answers how many cells it converted.
template <class D>
__attribute__((target("avx2"))) size_t RoundFloatsAvx2(const float* src, D* dst, size_t count, double hi,
                                                       uint8_t* mask, size_t bit0) {
    const __m256d low = _mm256_set1_pd(static_cast<double>(std::numeric_limits<D>::min()));
    const __m256d high = _mm256_set1_pd(hi);
    // -0.0 has just the sign bit set: masking a lane with it and or-ing in 0.5 builds
    // copysign(0.5, lane) without a branch.
    const __m256d sign = _mm256_set1_pd(-0.0), half = _mm256_set1_pd(0.5);
    size_t i = 0;
    for (; i + 8 <= count; i += 8) {
        const __m256 v = _mm256_loadu_ps(src + i);
        const __m256 nan = _mm256_cmp_ps(v, v, _CMP_UNORD_Q);
        // max_pd answers its second operand when the first is NaN, so NaN lanes turn into the low
        // bound here and need the later and-not to become 0.
        __m256d a = _mm256_min_pd(_mm256_max_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(v)), low), high);
        __m256d b = _mm256_min_pd(_mm256_max_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(v, 1)), low), high);
        a = _mm256_add_pd(a, _mm256_or_pd(_mm256_and_pd(a, sign), half));
        b = _mm256_add_pd(b, _mm256_or_pd(_mm256_and_pd(b, sign), half));
        const __m128i nanLo = _mm_castps_si128(_mm256_castps256_ps128(nan));
        const __m128i nanHi = _mm_castps_si128(_mm256_extractf128_ps(nan, 1));
        const __m128i lo = _mm_andnot_si128(nanLo, _mm256_cvttpd_epi32(a));
        const __m128i up = _mm_andnot_si128(nanHi, _mm256_cvttpd_epi32(b));
        if constexpr (std::is_same_v<D, int32_t>) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), lo);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i + 4), up);
        } else if constexpr (std::is_same_v<D, uint16_t>) {
            // The unsigned pack is needed here, since the signed one would cap 40000 at 32767.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_packus_epi32(lo, up));
        } else {
            const __m128i words = _mm_packs_epi32(lo, up);
            if constexpr (std::is_same_v<D, int16_t>) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), words);
            } else {
                const __m128i bytes = std::is_signed_v<D> ? _mm_packs_epi16(words, words) : _mm_packus_epi16(words, words);
                _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + i), bytes);
            }
        }
        if (mask) {
            // A block without NaN costs one test. Otherwise bit k of lanes stands for cell i + k,
            // which is mask bit bit0 + i + k.
            if (int lanes = _mm256_movemask_ps(nan)) {
                for (size_t k = 0; k < 8; ++k)
                    if (lanes & (1 << k)) ClearMaskBit(mask, bit0 + i + k);
            }
        }
    }
    return i;
}

// Guards RoundFloatsAvx2, whose instructions would fault on a processor lacking them. The
// processor is asked once and the answer kept.
bool HasAvx2() {
    static const bool has = __builtin_cpu_supports("avx2");
    return has;
}
#endif

// Runs up to three loops over one shared index, each starting where the last stopped. With AVX2,
// 22 cells go as 16, then 4, then 2. The results must agree between loops, because the split
// depends on count and on the processor.
template <class D>
void RoundFloats(const float* src, D* dst, size_t count, double hi, uint8_t* mask, size_t bit0) {
    size_t i = 0;
#if defined(__x86_64__)
    // uint32_t stays with the scalar loop: the vector conversion yields signed 32-bit lanes, which
    // cannot hold 3000000000.
    if constexpr (sizeof(D) < 4 || std::is_same_v<D, int32_t>) {
        if (HasAvx2()) i = RoundFloatsAvx2<D>(src, dst, count, hi, mask, bit0);
        const __m128d low = _mm_set1_pd(static_cast<double>(std::numeric_limits<D>::min()));
        const __m128d high = _mm_set1_pd(hi);
        const __m128d sign = _mm_set1_pd(-0.0), half = _mm_set1_pd(0.5);
        alignas(16) int32_t lanes[4];
        for (; i + 4 <= count; i += 4) {
            const __m128 v = _mm_loadu_ps(src + i);
            const __m128 nan = _mm_cmpunord_ps(v, v);
            __m128d a = _mm_min_pd(_mm_max_pd(_mm_cvtps_pd(v), low), high);
            __m128d b = _mm_min_pd(_mm_max_pd(_mm_cvtps_pd(_mm_movehl_ps(v, v)), low), high);
            a = _mm_add_pd(a, _mm_or_pd(_mm_and_pd(a, sign), half));
            b = _mm_add_pd(b, _mm_or_pd(_mm_and_pd(b, sign), half));
            __m128i r = _mm_unpacklo_epi64(_mm_cvttpd_epi32(a), _mm_cvttpd_epi32(b));
            r = _mm_andnot_si128(_mm_castps_si128(nan), r);
            _mm_store_si128(reinterpret_cast<__m128i*>(lanes), r);
            for (int k = 0; k < 4; ++k) dst[i + size_t(k)] = static_cast<D>(lanes[k]);
            if (mask && _mm_movemask_ps(nan)) {
                for (size_t k = i; k < i + 4; ++k) {
                    if (src[k] != src[k]) ClearMaskBit(mask, bit0 + k);
                }
            }
        }
    }
#endif
    for (; i < count; ++i) {
        dst[i] = RoundFloatCell<D>(src[i], hi);
        if (mask && src[i] != src[i]) ClearMaskBit(mask, bit0 + i);
    }
}

template <class D, class S>
void Kernel(const S* src, D* dst, size_t count, uint8_t smallMax, uint8_t* mask, size_t bit0) {
#if defined(__x86_64__)
    if constexpr (std::is_same_v<S, float> && std::is_same_v<D, double>) {
        // WidenFloats has no way to report NaN, so a call with a mask takes the general loop.
        if (!mask) {
            WidenFloats(src, dst, count);
            return;
        }
    }
#endif
    if constexpr (std::is_same_v<S, float> && std::is_integral_v<D> && sizeof(D) <= 4) {
        // The small-integer limit becomes the clamp bound itself, so 20.0 into PT_U4 gives 15 in
        // one step. 64-bit targets stay out, as their maximum is not exact as a double.
        const double hi = std::is_same_v<D, uint8_t> ? double(smallMax) : double(std::numeric_limits<D>::max());
        RoundFloats<D>(src, dst, count, hi, mask, bit0);
        return;
    }
    using DR = typename RealType<D>::type;
    for (size_t i = 0; i < count; ++i) {
        bool nan = false;
        DR value = ConvertReal<DR>(RealOf(src[i]), nan);
        if constexpr (std::is_same_v<DR, uint8_t>) {
            // ConvertReal knows only the storage type: 200 into PT_U2 comes back as 200 and is cut
            // to 3 here.
            if (value > smallMax) value = smallMax;
        }
        if (nan && mask) ClearMaskBit(mask, bit0 + i);
        if constexpr (IsComplex<D>::value) dst[i] = D(value, DR(0));
        else dst[i] = value;
    }
}

// Gives the largest value of a type stored in uint8_t. The 255 for wider types is inert, as the
// kernels apply the limit to uint8_t targets alone.
uint8_t SmallMax(int32_t type) {
    switch (type) {
    case PT_U1: return 1;
    case PT_U2: return 3;
    case PT_U4: return 15;
    default: return 255;
    }
}

}  // namespace

void ConvertCells(const void* source, int32_t sourceType, void* target, int32_t targetType, size_t count,
                  uint8_t* mask, size_t maskBitOffset) {
    uint8_t smallMax = SmallMax(targetType);
    // Same storage and no narrower small-integer range: a byte copy, except that NaN must
    // still clear mask bits for float types.
    if (PixelTypeVarType(sourceType) == PixelTypeVarType(targetType) &&
        PixelTypeBytes(sourceType) == PixelTypeBytes(targetType) && SmallMax(sourceType) <= smallMax &&
        (!mask || (sourceType != PT_FLOAT && sourceType != PT_DOUBLE && !IsComplexPixelType(sourceType)))) {
        // PT_UCHAR into PT_U4 never gets here, as 200 must become 15. memmove allows the two
        // buffers to overlap.
        if (source != target) std::memmove(target, source, count * static_cast<size_t>(PixelTypeBytes(sourceType)));
        return;
    }
    // Two nested dispatches fix both cell types before the loop starts. An invalid type on either
    // side calls nothing, and the target keeps its content.
    DispatchCellType(sourceType, [&](auto s) {
        using S = typename decltype(s)::type;
        DispatchCellType(targetType, [&](auto d) {
            using D = typename decltype(d)::type;
            Kernel<D, S>(static_cast<const S*>(source), static_cast<D*>(target), count, smallMax, mask,
                         maskBitOffset);
        });
    });
}

double CellAsDouble(const void* cell, int32_t type) {
    double out = 0.0;
    DispatchCellType(type, [&](auto t) {
        using T = typename decltype(t)::type;
        T v;
        // Copying the bytes out lets the cell lie at any address, aligned or not. An invalid type
        // leaves out at 0.
        std::memcpy(&v, cell, sizeof(T));
        out = static_cast<double>(RealOf(v));
    });
    return out;
}

bool StoreDouble(double value, void* cell, int32_t type) {
    // One valid bit at position 0, which NaN clears. Passing a mask also keeps a PT_DOUBLE target
    // off the byte-copy path, so NaN is stored as 0 there too.
    uint8_t mask = 0x80;
    ConvertCells(&value, PT_DOUBLE, cell, type, 1, &mask, 0);
    return mask != 0;
}

bool CellIsNaN(const void* cell, int32_t type) {
    // std::complex stores its real part first, so the leading float or double is enough: a NaN in
    // the imaginary part does not count, as in the conversion.
    if (type == PT_FLOAT || type == PT_COMPLEX) { float v; std::memcpy(&v, cell, 4); return std::isnan(v); }
    if (type == PT_DOUBLE || type == PT_DCOMPLEX) { double v; std::memcpy(&v, cell, 8); return std::isnan(v); }
    return false;
}

}  // namespace dalk::host
