// Physical and virtual memory of the machine, from /proc/meminfo (MemTotal, MemAvailable,
// SwapTotal, SwapFree), in the Windows structure of 64 bytes. Tests can pin the answer.
#pragma once

#include "platform/com/types.h"

#include <optional>

struct MEMORYSTATUSEX {
    DWORD dwLength;  // must be sizeof(MEMORYSTATUSEX) = 64
    DWORD dwMemoryLoad;  // percent of physical memory in use
    ULONGLONG ullTotalPhys;
    ULONGLONG ullAvailPhys;
    ULONGLONG ullTotalPageFile;
    ULONGLONG ullAvailPageFile;
    ULONGLONG ullTotalVirtual;
    ULONGLONG ullAvailVirtual;
    ULONGLONG ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64);

// FALSE (ERROR_INVALID_PARAMETER) when dwLength is not 64.
BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) noexcept;

namespace dalk::win {
// Pins the answer of GlobalMemoryStatusEx (dwLength is set by the call); nullopt removes it.
void SetMemoryStatusOverride(std::optional<MEMORYSTATUSEX> status) noexcept;
}  // namespace dalk::win
