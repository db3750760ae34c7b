// Cell conversions of the statistics tasks: a cell of any pixel type read as the task's
// histogram type T. Integer cells keep their low bits (two's-complement wrap); floating
// cells are truncated toward zero first. Out-of-range and NaN truncations give the most
// negative integer, as the x86 conversion instructions do, instead of undefined behaviour.
#pragma once

#include <cstdint>
#include <type_traits>

namespace Vu {

inline int32_t TruncToInt32(double v) {
    return (v > -2147483649.0 && v < 2147483648.0) ? static_cast<int32_t>(v) : INT32_MIN;
}
inline int64_t TruncToInt64(double v) {
    return (v >= -0x1p63 && v < 0x1p63) ? static_cast<int64_t>(v) : INT64_MIN;
}

template <class T, class S>
inline T ConvertCell(S v) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else if constexpr (std::is_integral_v<S>) {
        return static_cast<T>(v);  // modular since C++20
    } else if constexpr (std::is_same_v<T, uint32_t>) {
        return static_cast<uint32_t>(static_cast<uint64_t>(TruncToInt64(static_cast<double>(v))));
    } else {
        return static_cast<T>(TruncToInt32(static_cast<double>(v)));
    }
}

}  // namespace Vu
