// Tolvek's raw stream helpers: values written to and read from an IStream as their bytes
// (little-endian, as the original platform). A short read or write is a failure (E_FAIL),
// so callers that test only the sign still notice a truncated stream.
#pragma once

#include "platform/com/stream.h"

HRESULT YbStreamWrite(IStream* stream, const void* data, ULONG bytes, ULONG* written = nullptr) noexcept;
HRESULT YbStreamRead(IStream* stream, void* data, ULONG bytes, ULONG* read = nullptr) noexcept;

inline HRESULT YbStreamWrite(IStream* s, int32_t v) noexcept { return YbStreamWrite(s, &v, sizeof v); }
inline HRESULT YbStreamWrite(IStream* s, uint32_t v) noexcept { return YbStreamWrite(s, &v, sizeof v); }
inline HRESULT YbStreamWrite(IStream* s, int64_t v) noexcept { return YbStreamWrite(s, &v, sizeof v); }
inline HRESULT YbStreamWrite(IStream* s, uint8_t v) noexcept { return YbStreamWrite(s, &v, sizeof v); }
inline HRESULT YbStreamWrite(IStream* s, double v) noexcept { return YbStreamWrite(s, &v, sizeof v); }
inline HRESULT YbStreamWrite(IStream* s, float v) noexcept { return YbStreamWrite(s, &v, sizeof v); }
inline HRESULT YbStreamRead(IStream* s, int32_t* v) noexcept { return YbStreamRead(s, v, sizeof *v); }
inline HRESULT YbStreamRead(IStream* s, uint32_t* v) noexcept { return YbStreamRead(s, v, sizeof *v); }
inline HRESULT YbStreamRead(IStream* s, int64_t* v) noexcept { return YbStreamRead(s, v, sizeof *v); }
inline HRESULT YbStreamRead(IStream* s, uint8_t* v) noexcept { return YbStreamRead(s, v, sizeof *v); }
inline HRESULT YbStreamRead(IStream* s, double* v) noexcept { return YbStreamRead(s, v, sizeof *v); }
inline HRESULT YbStreamRead(IStream* s, float* v) noexcept { return YbStreamRead(s, v, sizeof *v); }
