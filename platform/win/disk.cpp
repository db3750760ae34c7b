/*
 * Answers disk space queries from an installed override or, without one, from statvfs. Both routes
 * fill the same DiskSpace record, and the caller's out-pointers are written only after success.
 * Failures set the last error and answer FALSE.
 */
#include "platform/win/disk.h"

#include "platform/com/utf16.h"
#include "platform/win/thread.h"

#include <mutex>
#include <sys/statvfs.h>

namespace {
std::mutex s_overrideMutex;
dalk::win::DiskSpaceQuery& Override() {
    static dalk::win::DiskSpaceQuery query;
    return query;
}
}  // namespace

BOOL GetDiskFreeSpaceExW(LPCWSTR directory, ULARGE_INTEGER* freeBytesAvailableToCaller, ULARGE_INTEGER* totalBytes,
                         ULARGE_INTEGER* totalFreeBytes) noexcept {
    try {
        // A null or empty directory means the current one.
        std::wstring path = directory && *directory ? directory : L".";
        dalk::win::DiskSpace space;
        dalk::win::DiskSpaceQuery query;
        {
            std::lock_guard lock(s_overrideMutex);
            // Copied under the lock but called after it is released, so a query may itself call
            // SetDiskSpaceOverride without deadlock.
            query = Override();
        }
        if (query) {
            if (!query(path, &space)) {
                SetLastError(ERROR_PATH_NOT_FOUND);
                return FALSE;
            }
        } else {
            struct statvfs info {};
            if (::statvfs(dalk::WideToUtf8(path).c_str(), &info) != 0) {
                SetLastError(ERROR_PATH_NOT_FOUND);
                return FALSE;
            }
            // statvfs counts blocks in f_frsize units; f_bsize serves only when that is zero.
            uint64_t unit = info.f_frsize ? info.f_frsize : info.f_bsize;
            // Widened before multiplying: 2,000,000 blocks of 4096 bytes are 8,192,000,000, beyond
            // 32 bits. f_bavail leaves out blocks reserved for privileged users, which f_bfree
            // includes.
            space.availableToCaller = static_cast<uint64_t>(info.f_bavail) * unit;
            space.total = static_cast<uint64_t>(info.f_blocks) * unit;
            space.free = static_cast<uint64_t>(info.f_bfree) * unit;
        }
        if (freeBytesAvailableToCaller) freeBytesAvailableToCaller->QuadPart = space.availableToCaller;
        if (totalBytes) totalBytes->QuadPart = space.total;
        if (totalFreeBytes) totalFreeBytes->QuadPart = space.free;
        return TRUE;
    } catch (...) {
        // The function is noexcept, so whatever is thrown, even by the override, ends here with
        // this one error code.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
}

namespace dalk::win {
void SetDiskSpaceOverride(DiskSpaceQuery query) {
    std::lock_guard lock(s_overrideMutex);
    Override() = std::move(query);
}
}  // namespace dalk::win
