#include "platform/legacy/velkor/histogram_counts.h"

#include "platform/legacy/dravis/remap_channels.h"
#include "platform/legacy/velkor/eval/runner.h"
#include "platform/legacy/velkor/velkor.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <limits>
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace dalk::eval {
namespace {

struct CountShape {
    int32_t zones = 0, classes = 0;
};
// Stated per thread and taken by the next count, so a stale shape never outlives its arrays.
thread_local CountShape t_shape;
std::atomic<int32_t> g_workers{0};

// Cells per strip; the workers split a strip's rows.
constexpr int64_t kCountStripCells = int64_t(1) << 20;
// Memory the workers' partial tables may take together before fewer workers count.
constexpr int64_t kPartialBytes = int64_t(1) << 28;

CountShape TakeShape() {
    const CountShape shape = t_shape;
    t_shape = {};
    if (shape.zones < 1 || shape.classes < 1)
        throw EngineError(MessageKind::ErrorText, "The shape of the count table was not stated");
    return shape;
}

// Maps a cell's value to its row or column: a remap channel's output, else the truncated
// value, less the first one. kNoClass: a value no remap range holds; kOutside: past the table.
constexpr int64_t kNoClass = -1;
constexpr int64_t kOutside = -2;

class Classifier {
public:
    Classifier(int32_t channel, int32_t first, int32_t count) : m_first(first), m_count(count) {
        if (channel < 0) return;
        m_channel = dravis::FindRemapChannel(channel);
        if (!m_channel)
            throw EngineError(MessageKind::ErrorText, "Remap channel " + std::to_string(channel) + " does not exist");
    }
    int64_t Index(double value) const {
        int64_t number = 0;
        if (m_channel) {
            const auto* piece = m_channel->table.Find(value);
            if (!piece) return kNoClass;
            number = piece->output;
        } else {
            const double whole = std::trunc(value);
            // Checked before the cast: a value past 32 bits has no row.
            if (!(whole >= double(INT32_MIN) && whole <= double(INT32_MAX))) return kOutside;
            number = static_cast<int64_t>(whole);
        }
        const int64_t index = number - m_first;
        return index >= 0 && index < m_count ? index : kOutside;
    }

private:
    std::shared_ptr<const dravis::RemapChannel> m_channel;
    int64_t m_first, m_count;
};

struct Partial {
    std::vector<int64_t> counts;
    int64_t outside = 0;
};

// Counts rows [first, end) of the strip into the partial table.
void CountRows(const Strip& values, const Strip* zones, const Classifier& classes, const Classifier* zoneRule,
               int32_t classCount, int32_t first, int32_t end, Partial& partial) {
    const size_t begin = values.Index(first, 0), stop = values.Index(end, 0);
    for (size_t cell = begin; cell < stop; ++cell) {
        if (!values.valid[cell] || (zones && !zones->valid[cell])) continue;
        const int64_t column = classes.Index(values.values[cell]);
        if (column == kNoClass) continue;
        int64_t row = 0;
        if (zoneRule) {
            row = zoneRule->Index(zones->values[cell]);
            if (row == kNoClass) continue;
        }
        if (column == kOutside || row == kOutside) {
            ++partial.outside;
            continue;
        }
        ++partial.counts[static_cast<size_t>(row * classCount + column)];
    }
}

template <typename Counter>
void CountGrid(const char* valueName, int32_t channel, int32_t lowClass, const char* zoneName, int32_t zoneChannel,
               int32_t zoneMin, Counter** rows) {
    const CountShape shape = TakeShape();
    if (!valueName || !*valueName) throw EngineError(MessageKind::Argument, "grid not exist", {""});
    if (!rows) throw EngineError(MessageKind::ErrorText, "No count table was given");
    for (int32_t zone = 0; zone < shape.zones; ++zone)
        if (!rows[zone]) throw EngineError(MessageKind::ErrorText, "A row of the count table is missing");
    const bool zoned = zoneName && *zoneName;
    const Classifier classes(channel, lowClass, shape.classes);
    std::unique_ptr<Classifier> zoneRule;
    if (zoned) zoneRule = std::make_unique<Classifier>(zoneChannel, zoneMin, shape.zones);

    const int64_t tableCells = int64_t(shape.zones) * shape.classes;
    const int64_t hardware = std::max<int64_t>(1, std::thread::hardware_concurrency());
    const int64_t asked = g_workers.load();
    int64_t workers = asked > 0 ? asked : std::min<int64_t>(hardware, 8);
    workers = std::clamp<int64_t>(std::min(workers, kPartialBytes / std::max<int64_t>(1, tableCells * 8)), 1, 64);
    std::vector<Partial> partials(static_cast<size_t>(workers));
    for (Partial& partial : partials) partial.counts.assign(static_cast<size_t>(tableCells), 0);

    std::vector<std::string> names{valueName};
    if (zoned) names.emplace_back(zoneName);
    ReadGridStrips("HISTOGRAM", names, kCountStripCells, [&](const AnalysisGrid&, const std::vector<Strip>& strips) {
        const Strip& values = strips[0];
        const Strip* zones = zoned ? &strips[1] : nullptr;
        const int32_t used = static_cast<int32_t>(std::min<int64_t>(workers, values.rows));
        if (used <= 1) {
            CountRows(values, zones, classes, zoneRule.get(), shape.classes, 0, values.rows, partials[0]);
            return;
        }
        std::vector<std::thread> threads;
        for (int32_t worker = 0; worker < used; ++worker) {
            const int32_t first = static_cast<int32_t>(int64_t(values.rows) * worker / used);
            const int32_t end = static_cast<int32_t>(int64_t(values.rows) * (worker + 1) / used);
            threads.emplace_back([&, first, end, worker] {
                CountRows(values, zones, classes, zoneRule.get(), shape.classes, first, end, partials[static_cast<size_t>(worker)]);
            });
        }
        for (std::thread& thread : threads) thread.join();
    });

    // Merged in worker order into the first partial.
    Partial& total = partials[0];
    for (size_t worker = 1; worker < partials.size(); ++worker) {
        for (size_t cell = 0; cell < total.counts.size(); ++cell) total.counts[cell] += partials[worker].counts[cell];
        total.outside += partials[worker].outside;
    }
    // A 32-bit table that a count would overflow fails whole, before a row is touched.
    for (int32_t zone = 0; zone < shape.zones; ++zone)
        for (int32_t column = 0; column < shape.classes; ++column) {
            const int64_t sum = int64_t(rows[zone][column]) + total.counts[size_t(zone) * size_t(shape.classes) + size_t(column)];
            if (sum > int64_t(std::numeric_limits<Counter>::max()))
                throw EngineError(MessageKind::ErrorText,
                                  "A count passes 2147483647 cells; the 64-bit counts hold it");
        }
    for (int32_t zone = 0; zone < shape.zones; ++zone)
        for (int32_t column = 0; column < shape.classes; ++column)
            rows[zone][column] = static_cast<Counter>(
                rows[zone][column] + total.counts[size_t(zone) * size_t(shape.classes) + size_t(column)]);
    if (total.outside > 0)
        ReportWarning(std::to_string(total.outside) + " cells outside the count table of " + std::to_string(shape.zones) +
                      " zones and " + std::to_string(shape.classes) + " classes were skipped");
}

}  // namespace

void SetCountWorkers(int32_t workers) { g_workers = std::max(0, workers); }

}  // namespace dalk::eval

extern "C" {

int32_t HSTsetCountShape(int32_t zones, int32_t classes) {
    if (zones < 1 || classes < 1) return -1;
    dalk::eval::t_shape = {zones, classes};
    return 0;
}

int32_t HSTgridCounts(const char* valueName, int32_t channel, int32_t lowClass, const char* zoneName,
                      int32_t zoneChannel, int32_t zoneMin, int32_t** rows) {
    return dalk::eval::RunReported("HISTOGRAM", [&] {
        dalk::eval::CountGrid(valueName, channel, lowClass, zoneName, zoneChannel, zoneMin, rows);
    });
}

int32_t HSTgridCounts64(const char* valueName, int32_t channel, int32_t lowClass, const char* zoneName,
                        int32_t zoneChannel, int32_t zoneMin, int64_t** rows) {
    return dalk::eval::RunReported("HISTOGRAM", [&] {
        dalk::eval::CountGrid(valueName, channel, lowClass, zoneName, zoneChannel, zoneMin, rows);
    });
}

}
