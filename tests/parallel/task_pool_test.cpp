/*
 * Exercises a pool that runs a member function of task objects on worker threads and reports one
 * result per batch. Tasks are handed over with run, and wait blocks until the batch is done,
 * returns its first non-zero result and resets the pool for the next batch. The threads belong to
 * a static pool shared by all pool objects, so the tests that check thread counts need every other
 * pool to be gone.
 */
#include "parallel/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <latch>
#include <new>
#include <stdexcept>
#include <thread>
#include <sched.h>

namespace {

// Gives a lambda the shape the pool expects: a nested Dummy type and an Execute taking the stop
// pointer by reference. One object may run on several workers at once, so a body touching shared
// data needs atomics or latches.
struct FnTask {
    struct Dummy {};
    std::function<LONG(const volatile LONG* volatile&)> body;
    LONG Execute(Dummy&, const volatile LONG* volatile& stop) { return body(stop); }
};

using Pool = ot_ns::task_poolT<FnTask>;

// Returns 0 when the task was accepted, otherwise the failure already recorded for the batch. The
// pool gets a pointer, so the task has to live until wait returns.
LONG Hand(Pool& pool, FnTask& task) { return pool.run(&task, &FnTask::Execute); }

TEST(TaskPool, WorkerCountFollowsHardware) {
    // The processors the process may run on, as taskset or a container's cpuset leave them.
    cpu_set_t set;
    CPU_ZERO(&set);
    // Process id 0 asks about the calling thread. The expected count is the allowed processors,
    // which can be fewer than the machine has.
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    EXPECT_EQ(ot_ns::hardware_thread_count(), static_cast<unsigned>(CPU_COUNT(&set)));
    Pool pool;
    EXPECT_EQ(pool.worker_count(), ot_ns::hardware_thread_count());
}

TEST(TaskPool, EmptyBatchWaitsAtOnce) {
    Pool pool;
    EXPECT_EQ(pool.wait(), 0);
}

TEST(TaskPool, PositiveResultIsAFailureAndRefusesLaterTasks) {
    Pool pool;
    FnTask fails{[](auto&) { return LONG{1}; }};
    std::atomic<int> ran{0};
    FnTask counts{[&](auto&) { ++ran; return LONG{0}; }};
    // Acceptance says nothing about the outcome: the task is taken with 0 and its failure turns up
    // later.
    ASSERT_EQ(Hand(pool, fails), 0);
    // Once the failure is recorded every later run of the batch is refused with it.
    int accepted = 0;
    while (Hand(pool, counts) == 0) ++accepted;
    EXPECT_EQ(Hand(pool, counts), 1);
    EXPECT_EQ(pool.wait(), 1);
    EXPECT_EQ(ran.load(), accepted);  // refused tasks never ran
    int ranBefore = ran.load();

    // The next batch starts clean.
    EXPECT_EQ(Hand(pool, counts), 0);
    EXPECT_EQ(pool.wait(), 0);
    EXPECT_EQ(ran.load(), ranBefore + 1);
}

TEST(TaskPool, ThrowingTaskFailsItsBatchAndKeepsEveryWorker) {
    Pool pool;
    struct Case { std::function<void()> thrower; LONG expected; };
    // Memory exhaustion keeps its own code; other exceptions become E_FAIL, even a thrown int that
    // is no std::exception.
    const Case cases[] = {{[] { throw std::bad_alloc(); }, E_OUTOFMEMORY},
                          {[] { throw std::runtime_error("broken block"); }, E_FAIL},
                          {[] { throw 7; }, E_FAIL}};
    for (const Case& c : cases) {
        FnTask throws{[&](auto&) -> LONG { c.thrower(); return 0; }};
        ASSERT_EQ(Hand(pool, throws), 0);
        EXPECT_EQ(pool.wait(), c.expected);
    }
    // Every worker still runs: as many tasks as workers are all in flight at once.
    const auto workers = static_cast<std::ptrdiff_t>(pool.worker_count());
    // The latch opens only when all workers are inside the task together. A worker lost to an
    // exception above would make this test hang rather than fail.
    std::latch allRunning(workers);
    FnTask meets{[&](auto&) { allRunning.arrive_and_wait(); return LONG{0}; }};
    for (std::ptrdiff_t i = 0; i < workers; ++i) ASSERT_EQ(Hand(pool, meets), 0);
    EXPECT_EQ(pool.wait(), 0);
}

TEST(TaskPool, FirstOfTwoFailuresWinsAndStopFlagIsVisible) {
    // With one worker, the first task would hold it while waiting for the latch, and handing over
    // the second would block before the latch is opened.
    if (ot_ns::hardware_thread_count() < 2) GTEST_SKIP() << "needs two workers";
    Pool pool;
    std::latch go(1);
    FnTask first{[&](auto&) { go.wait(); return LONG{-5}; }};
    // The second task sees the stop flag raised by the first, then fails too.
    FnTask second{[&](const volatile LONG* volatile& stop) {
        while (__atomic_load_n(__atomic_load_n(&stop, __ATOMIC_ACQUIRE), __ATOMIC_ACQUIRE) == 0) std::this_thread::yield();
        return LONG{-7};
    }};
    // The latch holds the first task until both are accepted; otherwise its failure could get the
    // second one refused. The second returns only after seeing the stop flag, so -5 is recorded
    // before -7.
    ASSERT_EQ(Hand(pool, first), 0);
    ASSERT_EQ(Hand(pool, second), 0);
    go.count_down();
    EXPECT_EQ(pool.wait(), -5);
    EXPECT_EQ(pool.wait(), 0);  // reset after the failed batch
}

TEST(TaskPool, NeverMoreTasksInFlightThanWorkers) {
    Pool pool;
    const uint64_t workers = pool.worker_count();
    std::atomic<uint64_t> inFlight{0}, peak{0}, done{0};
    FnTask task{[&](auto&) {
        uint64_t now = ++inFlight;
        uint64_t seen = peak.load();
        // Raises the peak to now. A failed exchange reloads seen, so the loop ends once another
        // thread has stored a value at least as high.
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {}
        // Keeps tasks running long enough to overlap; without it the peak might stay low and prove
        // little.
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        --inFlight;
        ++done;
        return LONG{0};
    }};
    for (uint64_t i = 0; i < workers * 4 + 3; ++i) ASSERT_EQ(Hand(pool, task), 0);
    EXPECT_EQ(pool.wait(), 0);
    EXPECT_EQ(done.load(), workers * 4 + 3);
    EXPECT_LE(peak.load(), workers);
}

TEST(TaskPool, RunBlocksWhileEveryWorkerIsBusy) {
    Pool pool;
    const uint64_t workers = pool.worker_count();
    std::latch release(1);
    FnTask hold{[&](auto&) { release.wait(); return LONG{0}; }};
    for (uint64_t i = 0; i < workers; ++i) ASSERT_EQ(Hand(pool, hold), 0);
    std::atomic<bool> handedOver{false};
    FnTask extra{[](auto&) { return LONG{0}; }};
    // The hand-over has to block here, so it runs on its own thread and leaves this one free to
    // open the latch.
    std::thread owner([&] {
        Hand(pool, extra);
        handedOver = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(handedOver.load());
    release.count_down();
    // Joining before wait makes sure the extra task is already part of the batch.
    owner.join();
    EXPECT_TRUE(handedOver.load());
    EXPECT_EQ(pool.wait(), 0);
}

TEST(TaskPool, LastPoolStopsThreadsAndNextPoolRestartsThem) {
    {
        Pool pool;
        FnTask task{[](auto&) { return LONG{0}; }};
        ASSERT_EQ(Hand(pool, task), 0);
        ASSERT_EQ(pool.wait(), 0);
        EXPECT_GE(ot_ns::static_thread_pool::running_threads(), 1u);
    }
    EXPECT_EQ(ot_ns::static_thread_pool::running_threads(), 0u);
    // This counter is cumulative and does not drop when threads stop, so a snapshot is needed to
    // see what the next pool adds.
    uint64_t started = ot_ns::static_thread_pool::started_threads();
    {
        Pool pool;
        EXPECT_EQ(ot_ns::static_thread_pool::running_threads(), 0u);  // lazily started
        FnTask task{[](auto&) { return LONG{0}; }};
        ASSERT_EQ(Hand(pool, task), 0);
        ASSERT_EQ(pool.wait(), 0);
        // A single task starts a single thread, not the full worker count.
        EXPECT_EQ(ot_ns::static_thread_pool::started_threads(), started + 1);
        EXPECT_GE(ot_ns::static_thread_pool::running_threads(), 1u);
    }
    EXPECT_EQ(ot_ns::static_thread_pool::running_threads(), 0u);
}

// Several operations on different threads create and destroy their pools over and over
// while others are running: no task is lost and no shutdown deadlocks.
TEST(TaskPool, ConcurrentOwnersCreateAndDestroyPools) {
    constexpr int kOwners = 4, kRounds = 200, kTasks = 6;
    std::atomic<int> executed{0};
    std::vector<std::thread> owners;
    for (int o = 0; o < kOwners; ++o) {
        owners.emplace_back([&] {
            FnTask task{[&](auto&) { ++executed; return LONG{0}; }};
            for (int r = 0; r < kRounds; ++r) {
                Pool pool;
                for (int t = 0; t < kTasks; ++t) EXPECT_EQ(Hand(pool, task), 0);
                EXPECT_EQ(pool.wait(), 0);
            }
        });
    }
    for (auto& t : owners) t.join();
    // 4 owners * 200 rounds * 6 tasks = 4800 runs; a lower count would mean a task was lost while
    // another pool was shutting down.
    EXPECT_EQ(executed.load(), kOwners * kRounds * kTasks);
    EXPECT_EQ(ot_ns::static_thread_pool::running_threads(), 0u);
}

}  // namespace
