// Free disk space of the volume holding a directory (statvfs). Tests can replace the
// answer with SetDiskSpaceOverride.
#pragma once

#include "platform/com/types.h"

#include <cstdint>
#include <functional>
#include <string>

// Any out-pointer may be null. FALSE when the directory cannot be examined.
BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeBytesAvailableToCaller,
                         ULARGE_INTEGER* totalBytes, ULARGE_INTEGER* totalFreeBytes) noexcept;

namespace dalk::win {
struct DiskSpace {
    uint64_t availableToCaller = 0;  // f_bavail * f_frsize
    uint64_t total = 0;
    uint64_t free = 0;
};
// Answers false for "cannot be examined". An empty function removes the override.
using DiskSpaceQuery = std::function<bool(const std::wstring& directory, DiskSpace* space)>;
void SetDiskSpaceOverride(DiskSpaceQuery query);
}  // namespace dalk::win
