#include "parallel/task_pool.h"
#include "platform/win/thread_count.h"

#include <thread>

namespace ot_ns {

namespace {
std::atomic<uint64_t> g_runningThreads{0};
std::atomic<uint64_t> g_startedThreads{0};
}  // namespace

unsigned hardware_thread_count() {
    return static_cast<unsigned>(dalk::win::HardwareThreadCount());
}

// ---- static_thread_pool ------------------------------------------------------------------

static_thread_pool& static_thread_pool::instance() {
    static static_thread_pool pool(hardware_thread_count());
    return pool;
}

static_thread_pool::static_thread_pool(unsigned workers) {
    m_workers.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        auto info = std::make_unique<thread_info>();
        info->pool = this;
        info->index = static_cast<int32_t>(i);
        m_workers.push_back(std::move(info));
    }
    // Pushed in reverse so that worker 0 is on top: the first task starts worker 0.
    for (size_t i = m_workers.size(); i-- > 0;) {
        thread_info* w = m_workers[i].get();
        w->next = m_freeHead.load(std::memory_order_relaxed);
        m_freeHead.store(w, std::memory_order_relaxed);
    }
}

static_thread_pool::~static_thread_pool() {
    for (auto& w : m_workers) {
        if (!w->thread.valid()) continue;
        {
            std::lock_guard lk(w->mutex);
            w->work_item = closure{};
        }
        w->notify();
        w->thread.wait();
    }
    m_workers.clear();
}

uint64_t static_thread_pool::running_threads() { return g_runningThreads.load(); }
uint64_t static_thread_pool::started_threads() { return g_startedThreads.load(); }

void static_thread_pool::thread_info::notify() {
    std::unique_lock lk(mutex);
    if (work) return;
    work = true;
    lk.unlock();
    cv.notify_one();
}

void static_thread_pool::worker_main(thread_info* worker) {
    g_startedThreads.fetch_add(1);
    g_runningThreads.fetch_add(1);
    worker->hasThreadId.store(true);
    for (;;) {
        {
            std::unique_lock lk(worker->mutex);
            worker->cv.wait(lk, [&] { return worker->work; });
            worker->work = false;
        }
        if (!worker->work_item) break;
        worker->work_item.invoke(worker->work_item);
        worker->work_item = closure{};
        worker->pool->push_free(worker);
    }
    g_runningThreads.fetch_sub(1);
}

void static_thread_pool::push_free(thread_info* worker) {
    thread_info* head = m_freeHead.load(std::memory_order_relaxed);
    do {
        worker->next = head;
    } while (!m_freeHead.compare_exchange_weak(head, worker, std::memory_order_release,
                                               std::memory_order_relaxed));
    if (head == nullptr) {
        std::lock_guard lk(m_mutex);
        m_cv.notify_all();
    }
}

static_thread_pool::thread_info* static_thread_pool::acquire_thread() {
    std::unique_lock lk(m_mutex);
    for (;;) {
        m_cv.wait(lk, [&] { return m_freeHead.load(std::memory_order_acquire) != nullptr; });
        // Pops happen only under m_mutex, so the top cannot be popped and pushed back
        // between our load and the exchange (no ABA); pushes only make the exchange retry.
        thread_info* top = m_freeHead.load(std::memory_order_acquire);
        if (top && m_freeHead.compare_exchange_strong(top, top->next, std::memory_order_acquire,
                                                      std::memory_order_relaxed)) {
            top->next = nullptr;
            return top;
        }
        lk.unlock();
        lk.lock();
    }
}

void static_thread_pool::release_thread(thread_info* worker) {
    worker->work_item = closure{};
    push_free(worker);
}

void static_thread_pool::start_thread(thread_info* worker) {
    if (!worker->thread.valid()) worker->thread = std::async(std::launch::async, &worker_main, worker);
    worker->notify();
}

void static_thread_pool::add_user() {
    std::lock_guard lk(m_mutex);
    ++m_users;
}

void static_thread_pool::remove_user() {
    {
        std::lock_guard lk(m_mutex);
        if (--m_users != 0) return;
    }
    stop_all_threads();
}

// The last task pool is gone: stop every worker thread. A worker that has just counted
// its task done may still be emptying its closure or taking m_mutex to announce itself,
// so first take every worker off the free list (each one is idle once it is there), and
// only then, without holding m_mutex, stop and join the threads. A task pool that is made
// meanwhile blocks in acquire_thread until the workers are back, threadless.
void static_thread_pool::stop_all_threads() {
    std::lock_guard stopLock(m_stopMutex);
    {
        std::lock_guard lk(m_mutex);
        if (m_users != 0) return;  // a new user arrived and keeps the threads
    }
    std::vector<thread_info*> idle;
    idle.reserve(m_workers.size());
    for (size_t i = 0; i < m_workers.size(); ++i) idle.push_back(acquire_thread());
    for (thread_info* w : idle) {
        if (!w->thread.valid()) continue;
        {
            std::lock_guard lk(w->mutex);
            w->work_item = closure{};
        }
        w->notify();
        w->thread.wait();
        w->hasThreadId.store(false);
        w->thread = std::future<void>();
    }
    // Back in the original order, worker 0 on top.
    for (auto it = idle.rbegin(); it != idle.rend(); ++it) push_free(*it);
}

// ---- task_pool -----------------------------------------------------------------------------

task_pool::task_pool() : m_pool(&static_thread_pool::instance()), m_stopPtr(&m_stop) {
    m_pool->add_user();
    m_workerCount = m_pool->worker_count();
}

task_pool::~task_pool() { m_pool->remove_user(); }

LONG task_pool::refusal() const {
    if (LONG err = m_firstError.load(); err != 0) return err;
    if (__atomic_load_n(&m_stop, __ATOMIC_SEQ_CST) != 0) return m_stoppedResult;
    return 0;
}

void task_pool::record_result(LONG result) {
    LONG expected = 0;
    m_firstError.compare_exchange_strong(expected, result);
    (void)__atomic_exchange_n(&m_stop, 1, __ATOMIC_SEQ_CST);
    (void)__atomic_exchange_n(&m_stopPtr, &m_stop, __ATOMIC_SEQ_CST);
}

void task_pool::task_done() {
    // Notify under the lock: once it is released the owner may return from wait() and
    // destroy this pool, so the worker must not touch it afterwards.
    std::lock_guard lk(m_pendingMutex);
    m_pending.fetch_sub(1, std::memory_order_relaxed);
    m_pendingCv.notify_one();
}

LONG task_pool::wait() {
    {
        std::unique_lock lk(m_pendingMutex);
        m_pendingCv.wait(lk, [&] { return m_pending.load(std::memory_order_relaxed) == 0; });
    }
    LONG result = m_firstError.load();
    if (result == 0 && __atomic_load_n(&m_stop, __ATOMIC_SEQ_CST) != 0) result = m_stoppedResult;
    (void)__atomic_exchange_n(&m_stop, 0, __ATOMIC_SEQ_CST);
    (void)__atomic_exchange_n(&m_stopPtr, &m_stop, __ATOMIC_SEQ_CST);
    m_firstError.exchange(0);
    return result;
}

}  // namespace ot_ns
