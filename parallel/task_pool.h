// The process-wide worker pool and the per-operation task pools that feed it.
//
// Every block-parallel operation of the library (the statistics driver, the filter and
// copy drivers, zonal statistics) owns an ot_ns::task_poolT for its lifetime, hands tasks
// to it with run() and collects a batch with wait(). The workers themselves belong to one
// ot_ns::static_thread_pool per process: threads start lazily, one per worker actually
// used, and all of them stop when the last task pool dies.
//
// A task interface qualifies when it declares a nested type Dummy and
//   LONG Execute(Dummy&, const volatile LONG* volatile& stop);
// A non-zero result (positive ones too) is a failure: the batch keeps the first one,
// raises the stop flag and refuses every later run() of the batch.
#pragma once

#include "platform/com/types.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

namespace ot_ns {

// The platform's hardware concurrency, 1 when it reports 0.
unsigned hardware_thread_count();

class task_pool;

class static_thread_pool {
public:
    // A piece of work for one worker: a task, its member function and the task pool it
    // reports to. Four pointers' worth of state, no allocation per hand-over.
    struct closure {
        void (*invoke)(closure&) = nullptr;  // empty closure: the worker leaves its loop
        task_pool* pool = nullptr;
        void* dummy = nullptr;
        void* task = nullptr;
        alignas(std::max_align_t) unsigned char method[16] = {};
        explicit operator bool() const { return invoke != nullptr; }
    };

    struct thread_info {
        std::condition_variable cv;
        std::mutex mutex;
        bool work = false;
        std::future<void> thread;
        std::atomic<bool> hasThreadId{false};  // the worker's "thread id is not 0"
        static_thread_pool* pool = nullptr;
        int32_t index = 0;
        closure work_item;
        thread_info* next = nullptr;

        void notify();
    };

    // The pool of the process, created on first use; destroyed at process exit.
    static static_thread_pool& instance();

    uint64_t worker_count() const { return m_workers.size(); }

    thread_info* acquire_thread();
    void release_thread(thread_info* worker);
    void start_thread(thread_info* worker);

    void add_user();
    void remove_user();

    // Observers for tests and benchmarks: threads currently running a worker loop and
    // threads started since the process began.
    static uint64_t running_threads();
    static uint64_t started_threads();

    ~static_thread_pool();
    static_thread_pool(const static_thread_pool&) = delete;
    static_thread_pool& operator=(const static_thread_pool&) = delete;

private:
    explicit static_thread_pool(unsigned workers);
    static void worker_main(thread_info* worker);
    void push_free(thread_info* worker);
    void stop_all_threads();

    std::vector<std::unique_ptr<thread_info>> m_workers;
    std::atomic<thread_info*> m_freeHead{nullptr};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    uint32_t m_users = 0;
    // Serialises the stop of the workers when the last task pool dies (see remove_user).
    std::mutex m_stopMutex;
};

class task_pool {
public:
    task_pool();
    virtual ~task_pool();
    task_pool(const task_pool&) = delete;
    task_pool& operator=(const task_pool&) = delete;

    // Blocks until every task of the batch is done; then the first error, else 1 when
    // the batch was stopped, else 0. Leaves the pool clean for the next batch.
    LONG wait();

    uint64_t worker_count() const { return m_workerCount; }

protected:
    void add_pending() { m_pending.fetch_add(1, std::memory_order_relaxed); }
    void task_done();
    void record_result(LONG result);
    // Result of run() before a hand-over: the first error, the stopped result, or 0.
    LONG refusal() const;

    std::atomic<uint32_t> m_pending{0};
    std::mutex m_pendingMutex;
    std::condition_variable m_pendingCv;
    static_thread_pool* m_pool;
    std::atomic<LONG> m_firstError{0};
    const LONG m_stoppedResult = 1;
    const volatile LONG* volatile m_stopPtr;
    volatile LONG m_stop = 0;
    uint64_t m_workerCount = 0;
};

template <class Task, class Dummy = typename Task::Dummy, int Reserved0 = 0, int Reserved1 = -1>
class task_poolT : public task_pool {
public:
    using method_type = LONG (Task::*)(Dummy&, const volatile LONG* volatile&);
    static_assert(sizeof(method_type) <= sizeof(static_thread_pool::closure::method));

    task_poolT() : m_dummies(static_cast<size_t>(worker_count())) {}

    // Hands one task to a free worker; blocks while every worker is busy. 0 when the
    // task was handed over, else the batch's first error or the stopped result.
    LONG run(Task* task, method_type method) {
        static_thread_pool::thread_info* worker = m_pool->acquire_thread();
        if (LONG refused = refusal(); refused != 0) {
            m_pool->release_thread(worker);
            return refused;
        }
        add_pending();
        static_thread_pool::closure& c = worker->work_item;
        c.pool = this;
        c.dummy = &m_dummies[static_cast<size_t>(worker->index)];
        c.task = task;
        std::memcpy(c.method, &method, sizeof(method));
        c.invoke = &begin_task;
        m_pool->start_thread(worker);
        return 0;
    }

private:
    static void begin_task(static_thread_pool::closure& c) {
        auto* self = static_cast<task_poolT*>(c.pool);
        method_type method;
        std::memcpy(&method, c.method, sizeof(method));
        LONG result = 0;
        // A task that throws fails its batch; left to escape, the exception would end the
        // worker's thread and the batch's wait would never return.
        try {
            result = (static_cast<Task*>(c.task)->*method)(*static_cast<Dummy*>(c.dummy), self->m_stopPtr);
        } catch (const std::bad_alloc&) {
            result = E_OUTOFMEMORY;
        } catch (...) {
            result = E_FAIL;
        }
        if (result != 0) self->record_result(result);
        self->task_done();
    }

    std::vector<Dummy> m_dummies;
};

}  // namespace ot_ns
