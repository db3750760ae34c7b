// Tolvek's reports of 64-bit counts and object ids that do not fit the 32 bits a caller
// needs. They write one line to the debugger output (OutputDebugStringW, which tests can
// capture); the caller then fails with its own result.
#pragma once

#include <cstdint>

void LogCountConversionError(int64_t count) noexcept;
void LogOIDConversionError(int64_t objectId) noexcept;
