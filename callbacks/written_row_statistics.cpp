/*
 * Sums rows of raw 32-bit cells into running statistics on one worker thread. Add copies a row
 * into a queue guarded by m_mutex, Run takes rows from the front and sums them outside the lock,
 * and Drain blocks until queue and worker are both empty. Call Drain before reading the
 * statistics.
 */
#include "callbacks/written_row_statistics.h"

#include "callbacks/raster_io_shared.h"
#include "platform/legacy/dravis/dravis.h"

#include <cmath>
#include <cstring>
#include <system_error>

namespace dalk {

void AddLegacyRow(host::RunningStatistics& stats, LONG kind, LONG columns, const uint32_t* cells) {
    if (kind == 1) {
        stats.AddRow(columns, [&](int64_t c, double& value) {
            const int32_t cell = static_cast<int32_t>(cells[c]);
            value = cell;
            return cell != raster_io::kIntNoData;
        });
    } else {
        stats.AddRow(columns, [&](int64_t c, double& value) {
            float cell;
            // The bits of the word are the float, so they are copied; a cast would convert the
            // integer's value instead.
            std::memcpy(&cell, &cells[c], 4);
            value = cell;
            return cell != MISSINGFLOAT && !std::isnan(cell);
        });
    }
}

WrittenRowStatistics::~WrittenRowStatistics() {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stop = true;
    }
    // The stop flag does not discard work: Run leaves only once the queue is empty, so the join
    // waits for the remaining rows.
    m_ready.notify_all();
    if (m_thread.joinable()) m_thread.join();
}

void WrittenRowStatistics::Add(host::RunningStatistics* stats, LONG kind, LONG columns, const uint32_t* cells) {
    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_thread.joinable()) {
        try {
            m_thread = std::thread([this] { Run(); });
        } catch (const std::system_error&) {
            lock.unlock();
            AddLegacyRow(*stats, kind, columns, cells);
            return;
        }
    }
    std::vector<uint32_t> buffer;
    if (!m_spare.empty()) {
        buffer = std::move(m_spare.back());
        m_spare.pop_back();
    }
    // The copy runs without the lock, so the worker can go on taking rows meanwhile.
    lock.unlock();
    buffer.assign(cells, cells + columns);
    lock.lock();
    m_rows.push_back(Row{stats, kind, std::move(buffer)});
    // A thread that is adding rows takes this one without a wake-up.
    const bool wake = m_idle;
    lock.unlock();
    if (wake) m_ready.notify_one();
}

void WrittenRowStatistics::Drain() {
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [&] { return m_rows.empty() && m_busy == 0; });
}

void WrittenRowStatistics::Run() {
    std::unique_lock<std::mutex> lock(m_mutex);
    for (;;) {
        m_idle = true;
        m_ready.wait(lock, [&] { return m_stop || !m_rows.empty(); });
        m_idle = false;
        if (m_rows.empty()) return;  // stopped with nothing left
        Row row = std::move(m_rows.front());
        m_rows.pop_front();
        // Counts the row that has left the queue but is not summed yet; without it Drain could
        // return too early.
        ++m_busy;
        lock.unlock();
        AddLegacyRow(*row.stats, row.kind, static_cast<LONG>(row.cells.size()), row.cells.data());
        lock.lock();
        --m_busy;
        // A few buffers are enough for a queue that keeps up.
        if (m_spare.size() < 64) m_spare.push_back(std::move(row.cells));
        if (m_rows.empty() && m_busy == 0) m_done.notify_all();
    }
}

}  // namespace dalk
