// Thread and process identity, sleeping and the per-thread last-error value.
// Thread ids are small numbers handed out in order of first use (1, 2, ...), stable for the
// life of the thread; a test can pin the calling thread's id with SetThreadIdOverride.
#pragma once

#include "platform/com/types.h"
#include "platform/win/thread_count.h"

DWORD GetCurrentThreadId() noexcept;
DWORD GetCurrentProcessId() noexcept;
void Sleep(DWORD milliseconds) noexcept;
DWORD GetLastError() noexcept;
void SetLastError(DWORD error) noexcept;

// The process environment (UTF-8 values as wide text). Answers the length without the
// terminator when it fits, the size needed with the terminator when it does not, and 0 with
// ERROR_ENVVAR_NOT_FOUND when the variable is not set.
constexpr LONG ERROR_ENVVAR_NOT_FOUND = 203;
DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) noexcept;

namespace dalk::win {
// Makes GetCurrentThreadId answer id on the calling thread; 0 removes the override.
void SetThreadIdOverride(DWORD id) noexcept;
}  // namespace dalk::win
