/*
 * Compares the disk-space and memory queries with figures from the host or with basic limits, then
 * checks that an installed override replaces them. Each test removes its override at the end,
 * since it would otherwise answer later queries too.
 */
#include "platform/com/utf16.h"
#include "platform/tolvek/system.h"
#include "platform/win/disk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/statvfs.h>

namespace {

TEST(DiskSpace, StatvfsAndOverride) {
    std::filesystem::path dir = std::filesystem::temp_directory_path();
    ULARGE_INTEGER available{}, total{}, free{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(dalk::Utf8ToWide(dir.string()).c_str(), &available, &total, &free));
    struct statvfs reference {};
    ASSERT_EQ(::statvfs(dir.c_str(), &reference), 0);
    // Only the total is compared exactly, because free space can change between the two calls.
    // statvfs counts f_blocks in units of f_frsize.
    EXPECT_EQ(total.QuadPart, static_cast<uint64_t>(reference.f_blocks) * reference.f_frsize);
    // Free space can include blocks reserved for privileged users, which are not available to the
    // caller.
    EXPECT_LE(available.QuadPart, free.QuadPart);
    EXPECT_FALSE(GetDiskFreeSpaceExW(L"/no/such/dalk/folder", &available, nullptr, nullptr));

    std::wstring asked;
    // The callback holds a reference to the local variable asked, so it must be uninstalled before
    // the test returns.
    dalk::win::SetDiskSpaceOverride([&](const std::wstring& d, dalk::win::DiskSpace* space) {
        asked = d;
        space->availableToCaller = 1234;
        return true;
    });
    ASSERT_TRUE(GetDiskFreeSpaceExW(L"/out", &available, nullptr, nullptr));
    EXPECT_EQ(available.QuadPart, 1234u);
    EXPECT_EQ(asked, L"/out");
    dalk::win::SetDiskSpaceOverride(nullptr);
}

TEST(MemoryStatus, ReadsProcMeminfoAndChecksTheLength) {
    MEMORYSTATUSEX status{};
    EXPECT_FALSE(GlobalMemoryStatusEx(&status));  // dwLength not set
    ASSERT_TRUE(YbGlobalMemoryStatusEx(&status));
    // The wrapper fills in the length itself: two 4-byte fields and seven 8-byte fields make 64.
    EXPECT_EQ(status.dwLength, 64u);
    EXPECT_GT(status.ullTotalPhys, 0u);
    EXPECT_LE(status.ullAvailPhys, status.ullTotalPhys);
    EXPECT_LE(status.dwMemoryLoad, 100u);

    MEMORYSTATUSEX pinned{};
    pinned.ullAvailPhys = 1ull << 30;
    dalk::win::SetMemoryStatusOverride(pinned);
    MEMORYSTATUSEX read{};
    ASSERT_TRUE(YbGlobalMemoryStatusEx(&read));
    EXPECT_EQ(read.ullAvailPhys, 1ull << 30);
    // The pinned structure has a dwLength of 0, so this also shows that an override does not spoil
    // the length.
    EXPECT_EQ(read.dwLength, 64u);
    dalk::win::SetMemoryStatusOverride(std::nullopt);
}

}  // namespace
