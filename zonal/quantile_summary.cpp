#include "zonal/quantile_summary.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

uint64_t QuantileSummary::s_BufferCapacityFor(double epsilon) {
    if (epsilon < 4e-7) return 10000000;
    const double byError = 0.25 / epsilon;
    const uint64_t capacity = byError >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(byError);
    return std::max<uint64_t>(100, capacity);
}

QuantileSummary::QuantileSummary(double e)
    : epsilon(e), bufferCapacity(s_BufferCapacityFor(e)), tieValue(std::numeric_limits<double>::lowest()) {}

uint64_t QuantileSummary::CurrentThreshold() const {
    return static_cast<uint64_t>(std::floor(2.0 * epsilon * static_cast<double>(count - duplicateCount)));
}

void QuantileSummary::Clear() {
    entries.clear();
    buffer.clear();
    scratch.clear();
    count = 0;
    duplicateCount = 0;
    dirty = true;
}

void QuantileSummary::InsertBufferedValue(double x, bool forced) {
    dirty = true;
    if (forced || scratch.empty()) {
        scratch.push_back({x, 1, 0, 0});
        return;
    }
    QuantileEntry& last = scratch.back();
    if (scratch.size() == 1) {
        scratch.push_back({x, 1, last.weight - last.duplicates + last.delta - 1, 0});
    } else if (x == last.value) {
        // Copies are always folded in, whatever the threshold.
        ++last.duplicates;
        ++last.weight;
        ++duplicateCount;
    } else if (last.delta + 1 + last.weight > threshold) {
        scratch.push_back({x, 1, last.weight - last.duplicates + last.delta - 1, 0});
    } else {
        ++last.weight;
    }
}

void QuantileSummary::InsertEntry(const QuantileEntry& e, bool forced) {
    dirty = true;
    if (forced || scratch.size() < 2) {
        scratch.push_back(e);
        return;
    }
    QuantileEntry& last = scratch.back();
    uint64_t limit = threshold + last.duplicates;
    const bool sameValue = e.value == last.value;
    if (sameValue) {
        const bool bothPure = e.weight == e.duplicates + 1 && last.weight == last.duplicates + 1;
        if (bothPure) {
            last.weight += e.weight;
            last.duplicates += e.duplicates + 1;
            ++duplicateCount;
            return;
        }
        limit += 1 + e.duplicates;
    }
    if (last.weight + last.delta + e.weight > limit) {
        scratch.push_back(e);
        return;
    }
    last.weight += e.weight;
    if (sameValue) {
        last.duplicates += e.duplicates + 1;
        ++duplicateCount;
    } else {
        // Those copies are no longer known as copies of the surviving value.
        duplicateCount -= e.duplicates;
    }
}

void QuantileSummary::Flush() {
    if (buffer.empty()) return;
    std::sort(buffer.begin(), buffer.end(), std::greater<double>());
    threshold = CurrentThreshold();
    scratch.clear();
    scratch.reserve(entries.size() + buffer.size());

    size_t bufferIndex = 0, entryIndex = 0;
    const size_t bufferSize = buffer.size(), entryCount = entries.size();
    bool first = true;
    while (bufferIndex < bufferSize && entryIndex < entryCount) {
        const double b = buffer[bufferIndex];
        if (b >= entries[entryIndex].value) {
            InsertBufferedValue(b, first);
            ++bufferIndex;
        } else {
            InsertEntry(entries[entryIndex], first);
            ++entryIndex;
        }
        first = false;
    }
    for (; bufferIndex < bufferSize; ++bufferIndex) {
        InsertBufferedValue(buffer[bufferIndex], first || bufferIndex + 1 == bufferSize);
        first = false;
    }
    for (; entryIndex < entryCount; ++entryIndex) {
        InsertEntry(entries[entryIndex], first || entryIndex + 1 == entryCount);
        first = false;
    }
    buffer.clear();
    entries.swap(scratch);
    scratch.clear();
}

void QuantileSummary::Merge(QuantileSummary& other) {
    if (&other == this) {
        // Folding a summary into itself: work from a copy so both sides stay readable.
        QuantileSummary copy(other);
        Merge(copy);
        return;
    }
    if (other.count == 0) return;
    if (count == 0) {
        *this = other;
        return;
    }
    count += other.count;
    duplicateCount += other.duplicateCount;
    Flush();
    other.Flush();
    threshold = CurrentThreshold();
    scratch.clear();
    scratch.reserve(entries.size() + other.entries.size());

    const std::vector<QuantileEntry>& a = entries;
    const std::vector<QuantileEntry>& b = other.entries;
    size_t ai = 0, bi = 0;
    bool first = true;
    auto take = [&](const QuantileEntry& source, bool forced) {
        QuantileEntry e = source;
        if (scratch.empty()) {
            e.delta = std::max(e.delta, threshold / 2);
        } else if (threshold > e.weight) {
            e.delta = std::max(e.delta, threshold - e.weight);
        }
        InsertEntry(e, forced);
    };
    while (ai < a.size() && bi < b.size()) {
        if (b[bi].value >= a[ai].value) {
            take(b[bi++], first);
        } else {
            take(a[ai++], first);
        }
        first = false;
    }
    for (; ai < a.size(); ++ai) {
        take(a[ai], first || ai + 1 == a.size());
        first = false;
    }
    for (; bi < b.size(); ++bi) {
        take(b[bi], first || bi + 1 == b.size());
        first = false;
    }
    entries.swap(scratch);
    scratch.clear();
}

void QuantileSummary::CloseRun(uint64_t length, double value) {
    if (length < minorityCount) {
        minorityCount = length;
        minorityTies = 1;
        minorityValue = value;
    } else if (length == minorityCount && minorityValue != value) {
        ++minorityTies;
        if (value == tieValue) minorityValue = value;
    }
    if (length > majorityCount) {
        majorityCount = length;
        majorityTies = 1;
        majorityValue = value;
    } else if (length == majorityCount && majorityValue != value) {
        ++majorityTies;
        if (value == tieValue) majorityValue = value;
    }
}

void QuantileSummary::Query(std::set<uint64_t> ranks) {
    Flush();
    for (uint64_t rank : ranks) {
        if (!rankValues.count(rank)) {
            dirty = true;
            break;
        }
    }
    if (!dirty) return;

    const uint64_t t = CurrentThreshold();
    const double halfThreshold = static_cast<double>(t) * 0.5;
    distinctCount = exactCount = totalWeight = 0;
    majorityTies = minorityTies = 0;
    majorityValue = minorityValue = 0.0;
    majorityCount = 0;
    minorityCount = std::numeric_limits<uint64_t>::max();
    rankValues.clear();

    if (!entries.empty()) {
        auto pending = ranks.begin();
        uint64_t weightSum = 0;
        uint64_t runLength = 0;
        double previous = 0.0;
        bool havePrevious = false;
        for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
            const QuantileEntry& e = *it;
            exactCount += 1 + e.duplicates;
            totalWeight += e.weight;
            weightSum += e.weight;
            const double before = havePrevious ? previous : e.value;
            while (pending != ranks.end() &&
                   static_cast<double>(e.delta) + static_cast<double>(weightSum) >
                       static_cast<double>(*pending) + halfThreshold + static_cast<double>(e.duplicates)) {
                rankValues[*pending] = before;
                ++pending;
            }
            if (havePrevious && e.value == previous) {
                runLength += e.duplicates + 1;
            } else {
                if (runLength != 0) CloseRun(runLength, previous);
                ++distinctCount;
                runLength = e.duplicates + 1;
            }
            previous = e.value;
            havePrevious = true;
        }
        for (; pending != ranks.end(); ++pending) rankValues[*pending] = entries.front().value;
        if (runLength != 0) CloseRun(runLength, previous);
        isExact = exactCount == totalWeight;
    }
    dirty = false;
}

namespace {
// x = clamp(p, 0, 1) x (n - 1) + 1, a NaN probability counting as 1.
double RankPosition(double p, uint64_t n) {
    const double clamped = std::isnan(p) ? 1.0 : std::min(std::max(p, 0.0), 1.0);
    return clamped * static_cast<double>(n - 1) + 1.0;
}
}  // namespace

std::map<double, double> QuantileSummary::QueryQuantiles(const std::set<double>& probabilities) {
    std::map<double, uint64_t> rankOf;
    std::set<uint64_t> ranks;
    for (double p : probabilities) {
        const double x = count == 0 ? 0.0 : RankPosition(p, count);
        const uint64_t rank = static_cast<uint64_t>(std::ceil(x - 0.5));
        rankOf[p] = rank;
        ranks.insert(rank);
    }
    Query(ranks);
    std::map<double, double> result;
    for (const auto& [p, rank] : rankOf) {
        auto found = rankValues.find(rank);
        if (found != rankValues.end()) result[p] = found->second;
    }
    return result;
}

std::map<double, double> QuantileSummary::QueryQuantilesInterpolated(const std::set<double>& probabilities) {
    std::map<double, double> result;
    if (count == 0) return result;
    struct Position { double x; uint64_t lo, hi; };
    std::map<double, Position> positions;
    std::set<uint64_t> ranks;
    for (double p : probabilities) {
        const double x = RankPosition(p, count);
        const Position pos{x, static_cast<uint64_t>(std::floor(x)), static_cast<uint64_t>(std::ceil(x))};
        positions[p] = pos;
        ranks.insert(pos.lo);
        ranks.insert(pos.hi);
    }
    Query(ranks);
    for (const auto& [p, pos] : positions) {
        auto lo = rankValues.find(pos.lo);
        if (lo == rankValues.end()) continue;
        if (pos.lo == pos.hi) {
            result[p] = lo->second;
            continue;
        }
        auto hi = rankValues.find(pos.hi);
        const double f = pos.x - static_cast<double>(pos.lo);
        const double hiValue = hi != rankValues.end() ? hi->second : lo->second;
        result[p] = (1.0 - f) * lo->second + f * hiValue;
    }
    return result;
}

uint64_t QuantileSummary::EstimateDistinctCount() {
    Query({});
    if (distinctCount == 0) return 0;
    const double uncounted = static_cast<double>(totalWeight - exactCount);
    const double perValue = static_cast<double>(exactCount) / static_cast<double>(distinctCount) - 1.0 + 1.0;
    return distinctCount + static_cast<uint64_t>(uncounted / perValue);
}
