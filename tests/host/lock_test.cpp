// Dataset locks: a second take is refused, another thread waits for the release, and
// RasterUtil::AutoLock sees a lock someone else holds.
#include "platform/bexhold/bexhold.h"
#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"
#include "platform/host/host.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace dalk::host;

namespace {

TEST(DatasetLock, SecondTakeIsRefusedAndReleaseFreesIt) {
    auto r = dalk::test::MakeMemRaster(PT_UCHAR, 1, 1, {1});
    ComPtr<IRasterDatasetLock> lock = r.dataset.As<IRasterDatasetLock>();
    // Another object over the same dataset shares the lock.
    ComPtr<IRasterDataset> other;
    r.raster.As<IRaster2>()->get_RasterDataset(&other);
    ComPtr<IRasterDatasetLock> otherLock = other.As<IRasterDatasetLock>();

    // A negative timeout waits without limit when another thread holds the lock, while 0 tries
    // once and returns.
    ASSERT_EQ(lock->Take(-1.0), S_OK);
    EXPECT_EQ(otherLock->Take(-1.0), E_PENDING);  // same thread: refused at once, never a hang
    EXPECT_EQ(otherLock->Take(0.0), E_PENDING);
    VARIANT_BOOL locked = VARIANT_FALSE;
    otherLock->get_IsLocked(&locked);
    EXPECT_EQ(locked, VARIANT_TRUE);
    // The lock belongs to the dataset and not to the object that took it, so it can be released
    // through the other one. Releasing again finds nothing held and gives S_FALSE.
    EXPECT_EQ(otherLock->ReleaseLock(), S_OK);
    EXPECT_EQ(lock->ReleaseLock(), S_FALSE);
    EXPECT_EQ(lock->Take(0.0), S_OK);
    lock->ReleaseLock();
}

TEST(DatasetLock, AnotherThreadWaitsUntilTheRelease) {
    auto r = dalk::test::MakeMemRaster(PT_UCHAR, 1, 1, {1});
    ComPtr<IRasterDatasetLock> lock = r.dataset.As<IRasterDatasetLock>();
    ASSERT_EQ(lock->Take(-1.0), S_OK);
    std::atomic<bool> got{false};
    // Needs no atomic: the waiter writes it and this thread reads it only after the join. got is
    // read while the waiter still runs, so it is atomic.
    HRESULT timed = S_OK;
    std::thread waiter([&] {
        timed = lock->Take(0.01);  // gives up while held
        if (lock->Take(-1.0) == S_OK) got = true;
    });
    // Leaves the waiter time to give up its short take and enter the unlimited one. If that one
    // did not wait, got would be true by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(got);
    // Has to come before the join, or the waiter would wait for the lock and this thread for the
    // waiter.
    lock->ReleaseLock();
    waiter.join();
    EXPECT_EQ(timed, E_PENDING);
    EXPECT_TRUE(got);
    // Frees the lock the waiter took; the thread itself has ended.
    lock->ReleaseLock();
}

TEST(AutoLock, DetectsAHeldLockAndChainsTheError) {
    auto r = dalk::test::MakeMemRaster(PT_UCHAR, 1, 1, {1});
    ComPtr<IRasterDatasetLock> lock = r.dataset.As<IRasterDatasetLock>();
    {
        // The constructor takes the lock. LockExists is false when this object got it and true
        // when it was already held.
        RasterUtil::AutoLock first(r.raster.Get());
        EXPECT_FALSE(first.LockExists());
        VARIANT_BOOL locked = VARIANT_FALSE;
        lock->get_IsLocked(&locked);
        EXPECT_EQ(locked, VARIANT_TRUE);
        // Finds the lock taken and returns at once instead of waiting.
        RasterUtil::AutoLock second(r.raster.Get());
        EXPECT_TRUE(second.LockExists());
        first.UnLock();
        lock->get_IsLocked(&locked);
        EXPECT_EQ(locked, VARIANT_FALSE);
    }
    // Succeeds only if neither AutoLock above left the lock held when its scope ended.
    ASSERT_EQ(lock->Take(0.0), S_OK);
    {
        RasterUtil::AutoLock blocked(r.raster.Get());
        ASSERT_TRUE(blocked.LockExists());
        const GUID source = CLSID_Raster;
        // Error only builds the text. ChainError then puts it in the thread's error object and
        // hands back the code it was given, so it can be used in a return statement.
        std::wstring text = RasterUtil::AutoLock::Error(L"READ", r.raster.Get());
        EXPECT_EQ(RasterUtil::ChainError(E_PENDING, source, text), E_PENDING);
        ComPtr<IErrorInfo> info;
        ASSERT_EQ(GetErrorInfo(0, &info), S_OK);
        BSTR description = nullptr;
        info->GetDescription(&description);
        std::wstring got(description, SysStringLen(description));
        SysFreeString(description);
        EXPECT_EQ(got, text);
        EXPECT_NE(got.find(L"READ"), std::wstring::npos);
    }
    // S_OK and not S_FALSE shows that the lock was still held after the blocked object was
    // destroyed.
    EXPECT_EQ(lock->ReleaseLock(), S_OK);  // the blocked AutoLock released nothing
}

}  // namespace
