/*
 * Fills the Windows memory structure from /proc, or from a pinned answer if one is set. A mutex
 * guards the pinned value and is released before any file is read. The kernel's kB figures become
 * bytes; the page-file fields are physical memory plus swap, and the available virtual space is
 * what the process's own VmSize leaves over.
 */
#include "platform/win/memory_status.h"

#include "platform/win/thread.h"

#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

namespace {
std::mutex s_overrideMutex;
std::optional<MEMORYSTATUSEX> s_override;

// Values of /proc files in "Name:   1234 kB" lines, in bytes; missing names stay 0.
uint64_t ReadKilobytes(const std::string& file, const std::string& name) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        // The colon test makes the match exact, so a longer name that merely starts with name is
        // passed over.
        if (line.compare(0, name.size(), name) == 0 && line.size() > name.size() && line[name.size()] == ':') {
            std::istringstream fields(line.substr(name.size() + 1));
            uint64_t kb = 0;
            fields >> kb;
            return kb * 1024;
        }
    }
    return 0;
}

// A 64-bit process on x86-64 Linux has 128 TiB of user address space.
constexpr uint64_t kUserAddressSpace = 1ull << 47;
}  // namespace

BOOL GlobalMemoryStatusEx(MEMORYSTATUSEX* status) noexcept {
    if (!status || status->dwLength != sizeof(MEMORYSTATUSEX)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    {
        std::lock_guard lock(s_overrideMutex);
        if (s_override) {
            *status = *s_override;
            // The copy has just replaced dwLength with the pinned one, which need not be set.
            status->dwLength = sizeof(MEMORYSTATUSEX);
            return TRUE;
        }
    }
    try {
        uint64_t total = ReadKilobytes("/proc/meminfo", "MemTotal");
        uint64_t available = ReadKilobytes("/proc/meminfo", "MemAvailable");
        // Kernels without a MemAvailable line get the MemFree figure instead.
        if (available == 0) available = ReadKilobytes("/proc/meminfo", "MemFree");
        uint64_t swapTotal = ReadKilobytes("/proc/meminfo", "SwapTotal");
        uint64_t swapFree = ReadKilobytes("/proc/meminfo", "SwapFree");
        uint64_t used = ReadKilobytes("/proc/self/status", "VmSize");
        // With 16 GB in total and 4 GB available this gives 75; a total of 0 would divide by zero.
        status->dwMemoryLoad = total ? static_cast<DWORD>((total - available) * 100 / total) : 0;
        status->ullTotalPhys = total;
        status->ullAvailPhys = available;
        status->ullTotalPageFile = total + swapTotal;
        status->ullAvailPageFile = available + swapFree;
        status->ullTotalVirtual = kUserAddressSpace;
        status->ullAvailVirtual = used < kUserAddressSpace ? kUserAddressSpace - used : 0;
        status->ullAvailExtendedVirtual = 0;
        // A total of 0 means /proc/meminfo gave no usable figure; the fields are written all the
        // same.
        return total ? TRUE : FALSE;
    } catch (...) {
        return FALSE;
    }
}

namespace dalk::win {
void SetMemoryStatusOverride(std::optional<MEMORYSTATUSEX> status) noexcept {
    std::lock_guard lock(s_overrideMutex);
    s_override = status;
}
}  // namespace dalk::win
