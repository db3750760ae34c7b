/*
 * Checks Windows-style thread ids, named mutexes and critical sections with standard C++ threads.
 * A mutex belongs to the thread that took it and may be taken again by that thread, so a second
 * thread does the asking wherever exclusion matters; the owner's own wait would simply succeed.
 * The thread id can be overridden per thread, which gives the mutex log predictable ids. Both the
 * override and the logging are switched off again so that later tests start clean.
 */
#include "platform/tolvek/sync.h"
#include "platform/win/sync.h"
#include "platform/win/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

using dalk::win::MutexEvent;
using dalk::win::NamedMutexLog;

TEST(ThreadIds, SmallStablePerThreadAndOverridable) {
    DWORD mine = GetCurrentThreadId();
    EXPECT_EQ(GetCurrentThreadId(), mine);
    std::vector<DWORD> ids(4);
    std::vector<std::thread> threads;
    // Each thread writes only its own slot of a vector sized beforehand, so no lock is needed, and
    // the joins make the results visible here.
    for (int t = 0; t < 4; ++t) threads.emplace_back([&ids, t] { ids[t] = GetCurrentThreadId(); });
    for (auto& thread : threads) thread.join();
    std::set<DWORD> distinct(ids.begin(), ids.end());
    distinct.insert(mine);
    // Four workers and the test thread. A worker may have ended before the next one starts, so
    // this also requires that its id is not handed out again.
    EXPECT_EQ(distinct.size(), 5u);
    for (DWORD id : distinct) EXPECT_LT(id, 1000000u);

    dalk::win::SetThreadIdOverride(4242);
    EXPECT_EQ(GetCurrentThreadId(), 4242u);
    // Zero removes the override and brings back the thread's own id.
    dalk::win::SetThreadIdOverride(0);
    EXPECT_EQ(GetCurrentThreadId(), mine);
}

TEST(NamedMutex, RecursiveForItsOwner) {
    HANDLE m = CreateMutexW(nullptr, FALSE, L"dalk-test-recursive");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0);
    // A timeout of 0 is enough because the owner never blocks on its own mutex. Each successful
    // wait adds a hold that needs its own release.
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    EXPECT_TRUE(ReleaseMutex(m));
    // Still owned once: another thread cannot take it.
    DWORD otherResult = 0;
    std::thread([&] { otherResult = WaitForSingleObject(m, 0); }).join();
    EXPECT_EQ(otherResult, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_TRUE(ReleaseMutex(m));
    // Two waits were matched by two releases, so a third finds nothing owned.
    EXPECT_FALSE(ReleaseMutex(m));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_OWNER));
    std::thread([&] {
        otherResult = WaitForSingleObject(m, 0);
        // Without this release the thread would end as the owner and leave the mutex abandoned.
        ReleaseMutex(m);
    }).join();
    EXPECT_EQ(otherResult, WAIT_OBJECT_0);
    EXPECT_TRUE(CloseHandle(m));
    // The first close made the handle invalid, so closing it again and waiting on it must both
    // fail.
    EXPECT_FALSE(CloseHandle(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_FAILED);
}

TEST(NamedMutex, SharedByNameAcrossThreadsAndLogged) {
    // The log is shared by all users of the class, so entries left by earlier tests are dropped
    // before counting.
    NamedMutexLog::Clear();
    NamedMutexLog::Enable(true);
    // TRUE takes ownership on creation, which becomes the first Acquire in the log. ERROR_SUCCESS
    // below confirms that the name was new.
    HANDLE mine = CreateMutexW(nullptr, TRUE, L"dalk-test-shared");
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    dalk::win::SetThreadIdOverride(11);

    std::atomic<bool> waiting{false};
    DWORD createError = 0, blockedResult = 0, finalResult = 0;
    std::thread other([&] {
        dalk::win::SetThreadIdOverride(22);
        HANDLE theirs = CreateMutexW(nullptr, TRUE, L"dalk-test-shared");  // exists: no ownership
        createError = GetLastError();
        // The main thread keeps the mutex until waiting is set, so this wait has to time out. It
        // adds no entry to the log.
        blockedResult = WaitForSingleObject(theirs, 10);
        waiting = true;
        finalResult = WaitForSingleObject(theirs, INFINITE);
        ReleaseMutex(theirs);
        CloseHandle(theirs);
    });
    while (!waiting) std::this_thread::yield();
    // The owner re-enters before letting go; the initial ownership was logged before the id
    // was pinned, so only the later events are compared.
    EXPECT_EQ(WaitForSingleObject(mine, 0), WAIT_OBJECT_0);
    // Two holds exist, one from the creation and one from the wait above. Only the second release
    // lets the other thread in.
    ReleaseMutex(mine);
    ReleaseMutex(mine);
    other.join();
    dalk::win::SetThreadIdOverride(0);
    NamedMutexLog::Enable(false);

    EXPECT_EQ(createError, static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    EXPECT_EQ(blockedResult, static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(finalResult, WAIT_OBJECT_0);
    auto entries = NamedMutexLog::Entries();
    // Recursive holds are logged one by one: two acquires and two releases by the owner, then one
    // of each by the other thread.
    ASSERT_EQ(entries.size(), 6u);
    struct Expected {
        MutexEvent event;
        DWORD thread;
    } expected[] = {{MutexEvent::Acquire, 0}, {MutexEvent::Acquire, 11}, {MutexEvent::Release, 11},
                    {MutexEvent::Release, 11}, {MutexEvent::Acquire, 22}, {MutexEvent::Release, 22}};
    for (size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].name, L"dalk-test-shared");
        EXPECT_EQ(entries[i].event, expected[i].event) << i;
        if (i > 0) {
            EXPECT_EQ(entries[i].threadId, expected[i].thread) << i;
        }
    }
    CloseHandle(mine);
    HANDLE gone = OpenMutexW(SYNCHRONIZE, FALSE, L"dalk-test-shared");
    EXPECT_EQ(gone, nullptr);  // the last handle closed: the name is free again
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST(NamedMutex, OwnerThreadEndingAbandonsIt) {
    HANDLE m = CreateMutexW(nullptr, FALSE, L"dalk-test-abandoned");
    // The thread ends while it still holds the mutex.
    std::thread([&] { EXPECT_EQ(WaitForSingleObject(m, INFINITE), WAIT_OBJECT_0); }).join();
    // WAIT_ABANDONED still grants ownership, which is why the release succeeds. After that release
    // the next wait reports the normal WAIT_OBJECT_0 again.
    EXPECT_EQ(WaitForSingleObject(m, 1000), static_cast<DWORD>(WAIT_ABANDONED));
    EXPECT_TRUE(ReleaseMutex(m));
    EXPECT_EQ(WaitForSingleObject(m, 0), WAIT_OBJECT_0);
    ReleaseMutex(m);
    CloseHandle(m);
}

TEST(YbMutex, GuardThenWaitLeavesNothingOwned) {
    {
        YbMutex mutex(FALSE, L"dalk-test-yb");
        ASSERT_TRUE(mutex.IsValid());
        // Declared after the mutex, so it is destroyed first and releases its hold while the mutex
        // still exists.
        YbAutoLock guard(mutex);
        // No matching release is written out for this hold; the later blocks take the same name
        // and expect it to be free.
        EXPECT_EQ(YbKernel::Wait(mutex, INFINITE), WAIT_OBJECT_0);  // a second, recursive hold
    }
    {
        YbMutex mutex(FALSE, L"dalk-test-yb");
        YbAutoLock guard(mutex);
        // The mutex and the guard both still exist here, so the thread below can get the mutex
        // with a zero timeout only because of this call.
        guard.Unlock();  // early release
        DWORD other = 0;
        std::thread([&] {
            YbMutex same(FALSE, L"dalk-test-yb");
            other = YbKernel::Wait(same, 0);
        }).join();
        EXPECT_EQ(other, WAIT_OBJECT_0);
    }
    // Every hold above was released by its owner: a fresh thread takes the mutex at once,
    // not as abandoned.
    DWORD result = 0;
    std::thread([&] {
        YbMutex mutex(FALSE, L"dalk-test-yb");
        result = mutex.Wait(0);
    }).join();
    EXPECT_EQ(result, WAIT_OBJECT_0);
}

TEST(CriticalSection, RecursiveAndExclusive) {
    CRITICAL_SECTION cs;
    InitializeCriticalSectionAndSpinCount(&cs, 3500);
    int counter = 0;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            // The counter is a plain int: without mutual exclusion, increments would get lost and
            // the total would fall short of 4 * 10000. The double entry checks that the owner can
            // re-enter.
            for (int i = 0; i < 10000; ++i) {
                EnterCriticalSection(&cs);
                EnterCriticalSection(&cs);
                ++counter;
                LeaveCriticalSection(&cs);
                LeaveCriticalSection(&cs);
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(counter, 40000);
    DeleteCriticalSection(&cs);

    volatile LONG value = 5;
    EXPECT_EQ(InterlockedIncrement(&value), 6);
    // The arguments are target, new value, expected value, and the result is the value found. Here
    // 6 is found instead of 5, so nothing is stored.
    EXPECT_EQ(InterlockedCompareExchange(&value, 9, 5), 6);  // no match: unchanged
    EXPECT_EQ(InterlockedCompareExchange(&value, 9, 6), 6);
    EXPECT_EQ(value, 9);
}

}  // namespace
