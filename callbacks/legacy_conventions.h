// How a legacy callback turns the HRESULT of the method it called into the integer the
// legacy engine expects. Every slot function of the call tables (symtbl_callbacks.cpp)
// names its convention by one of these.
#pragma once

#include "platform/com/types.h"

#include <cstdint>

namespace dalk::legacy_result {

constexpr int32_t Status(HRESULT hr) { return hr >= 0 ? 1 : -1; }
constexpr int32_t ZeroStatus(HRESULT hr) { return hr >= 0 ? 0 : -1; }
constexpr int32_t FlippedStatus(HRESULT hr) { return hr >= 0 ? 0 : 1; }
constexpr int32_t ExactStatus(HRESULT hr) { return hr == 0 ? 1 : -1; }
constexpr int32_t ExactZeroStatus(HRESULT hr) { return hr == 0 ? 0 : -1; }
constexpr int32_t SuccessTest(HRESULT hr) { return hr >= 0 ? 1 : 0; }
constexpr int32_t NotFailedTest(HRESULT hr) { return hr == static_cast<HRESULT>(0x80004005) ? 0 : 1; }
constexpr int32_t GuardedValue(HRESULT hr, int32_t value) { return hr >= 0 ? value : -1; }
constexpr int32_t PlainValue(HRESULT, int32_t value) { return value; }
// A VARIANT_BOOL compared with 0 as a 16-bit value.
constexpr int32_t Test(int16_t flag) { return flag != 0 ? 1 : 0; }

}  // namespace dalk::legacy_result
