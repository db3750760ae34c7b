#include "platform/host/cell_loops.h"
#include "platform/win/thread_count.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace dalk::host {

namespace {

struct Loop {
    const std::function<void(int64_t)>* fn = nullptr;
    int64_t pieces = 0;
    std::atomic<int64_t> next{0};
    std::atomic<int64_t> done{0};
    std::mutex mutex;
    std::condition_variable finished;

    // Takes pieces until none is left; fn is read only while a piece is taken, and the
    // caller waits for every taken piece, so a late helper never touches a finished loop's fn.
    void Work() {
        int64_t ran = 0;
        for (int64_t piece = next.fetch_add(1); piece < pieces; piece = next.fetch_add(1)) {
            (*fn)(piece);
            ++ran;
        }
        if (ran > 0 && done.fetch_add(ran) + ran == pieces) {
            std::lock_guard<std::mutex> lock(mutex);
            finished.notify_all();
        }
    }
};

// Helper threads for the process; they live until exit. Not the read pool of the file
// datasets: a split read waits for pieces queued there, so a loop piece that reads (a local
// function's operand) would wait on its own pool; the read pool's threads never run loops.
class Helpers {
public:
    static Helpers& Instance() {
        static Helpers helpers;
        return helpers;
    }
    size_t Count() const { return m_threads.size(); }
    void Submit(std::shared_ptr<Loop> loop, size_t copies) {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            for (size_t i = 0; i < copies; ++i) m_jobs.push_back(loop);
        }
        if (copies == 1) m_ready.notify_one();
        else m_ready.notify_all();
    }

private:
    Helpers() {
        const unsigned cores = static_cast<unsigned>(dalk::win::HardwareThreadCount());
        for (unsigned i = 0; i + 1 < std::min(cores, 16u); ++i) m_threads.emplace_back([this] { Run(); });
    }
    ~Helpers() {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_ready.notify_all();
        for (auto& thread : m_threads) thread.join();
    }
    void Run() {
        for (;;) {
            std::shared_ptr<Loop> loop;
            {
                std::unique_lock<std::mutex> lock(m_mutex);
                m_ready.wait(lock, [&] { return m_stop || !m_jobs.empty(); });
                if (m_jobs.empty()) return;
                loop = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            loop->Work();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::shared_ptr<Loop>> m_jobs;
    bool m_stop = false;
    std::vector<std::thread> m_threads;
};

}  // namespace

void ForEachPiece(int64_t pieces, const std::function<void(int64_t piece)>& fn) {
    if (pieces <= 0) return;
    if (pieces == 1) {
        fn(0);
        return;
    }
    auto loop = std::make_shared<Loop>();
    loop->fn = &fn;
    loop->pieces = pieces;
    Helpers& helpers = Helpers::Instance();
    const size_t copies = std::min<size_t>(helpers.Count(), size_t(pieces - 1));
    if (copies > 0) {
        try {
            helpers.Submit(loop, copies);
        } catch (...) {
            // No room to queue the helpers' share: the calling thread runs every piece.
        }
    }
    loop->Work();
    std::unique_lock<std::mutex> lock(loop->mutex);
    loop->finished.wait(lock, [&] { return loop->done.load() == pieces; });
}

}  // namespace dalk::host
