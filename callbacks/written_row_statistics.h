// The statistics of an output's written rows, added on a thread of their own: the statement's
// thread only copies each row into a queue (a memcpy against the per-cell sums), and the
// rows are added in the order they came, so the figures are the same bit for bit.
#pragma once

#include "platform/com/types.h"
#include "platform/host/running_statistics.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace dalk {

// Adds one row of legacy cells (kind 1: 32-bit integers, else floats) to `stats`.
void AddLegacyRow(host::RunningStatistics& stats, LONG kind, LONG columns, const uint32_t* cells);

class WrittenRowStatistics {
public:
    WrittenRowStatistics() = default;
    WrittenRowStatistics(const WrittenRowStatistics&) = delete;
    WrittenRowStatistics& operator=(const WrittenRowStatistics&) = delete;
    ~WrittenRowStatistics();

    // Queues the row for `stats`, which must stay where it is until Drain returned. Adds it
    // here when no thread can be started.
    void Add(host::RunningStatistics* stats, LONG kind, LONG columns, const uint32_t* cells);
    // Waits until every queued row is added.
    void Drain();

private:
    struct Row {
        host::RunningStatistics* stats;
        LONG kind;
        std::vector<uint32_t> cells;
    };
    void Run();

    std::mutex m_mutex;
    std::condition_variable m_ready, m_done;
    std::deque<Row> m_rows;
    std::vector<std::vector<uint32_t>> m_spare;  // buffers of added rows, used again
    size_t m_busy = 0;                           // rows taken and not yet added
    bool m_stop = false;
    bool m_idle = false;  // the thread waits for rows
    std::thread m_thread;
};

}  // namespace dalk
