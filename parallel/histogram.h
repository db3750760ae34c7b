// The histogram policies of the statistics tasks (stats_histo_task.h), one per band and
// task, merged into the first task after a parallel scan.
//
//  - PBHisto<T> counts exactly. For 8- and 16-bit cells one counter per possible value;
//    for 32-bit integer, float and double cells a map from each distinct value to its
//    count, up to the host's unique-value limit. Passing the limit drops the map for good
//    (overflow): such a band has no exact histogram.
//  - PBApproximateHisto<T> (float, double) counts into a fixed number of equal-width bins
//    over a range that a previous statistics pass found.
//
// The hand-over of the counts to the host's histogram objects and to a table sink is in
// histogram_handover.h.
#pragma once

#include "parallel/cell_convert.h"
#include "platform/com/types.h"

#include <climits>
#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace Vu {

static_assert(std::is_signed_v<char>, "the signed 8-bit cell type is char");

// The unique-value limit of exact value-map histograms, read from the host's histogram
// settings; kDefaultUniqueValueLimit when the settings cannot be read.
constexpr int32_t kDefaultUniqueValueLimit = 65536;
int32_t ReadUniqueValueLimit();

template <class T>
constexpr bool kFixedBins = sizeof(T) <= 2 && std::is_integral_v<T>;

template <class T, bool Fixed = kFixedBins<T>>
class PBHisto;

// 8- and 16-bit cells: bin i counts the value (first value + i).
template <class T>
class PBHisto<T, true> {
public:
    using value_type = T;
    static constexpr int64_t kFirstValue = std::numeric_limits<T>::min();
    static constexpr size_t kBinCount = size_t{1} << (8 * sizeof(T));

    PBHisto() : bins(kBinCount, 0) {}

    void AddValue(T value) { ++bins[static_cast<size_t>(static_cast<int64_t>(value) - kFirstValue)]; }
    void MergeBins(const PBHisto& other) {
        for (size_t i = 0; i < kBinCount; ++i) bins[i] += other.bins[i];
    }
    bool Overflow() const { return false; }
    uint64_t Total() const {
        uint64_t total = 0;
        for (uint64_t c : bins) total += c;
        return total;
    }
    // Index of the bin that counts `value`; values outside T give an index outside the bins.
    static int64_t BinOf(double value) { return TruncToInt64(value) - kFirstValue; }

    std::vector<uint64_t> bins;
};

// 32-bit integer, float and double cells: a value map under the unique-value limit.
template <class T>
class PBHisto<T, false> {
public:
    using value_type = T;
    PBHisto() : PBHisto(ReadUniqueValueLimit()) {}
    explicit PBHisto(int32_t limit) : uniqueValueLimit(limit) {
        map.max_load_factor(1.0f);
        double quarter = std::trunc(static_cast<double>(limit) * 0.25);
        int64_t buckets = (quarter >= 1024.0 && quarter <= static_cast<double>(INT32_MAX))
                              ? static_cast<int64_t>(quarter) : 1024;
        map.rehash(static_cast<size_t>(buckets));
    }
    PBHisto(PBHisto&& o) noexcept
        : map(std::move(o.map)), overflow(o.overflow), uniqueValueLimit(o.uniqueValueLimit) {
        o.map.clear();
    }
    PBHisto& operator=(PBHisto&& o) noexcept {
        map = std::move(o.map);
        o.map.clear();
        overflow = o.overflow;
        uniqueValueLimit = o.uniqueValueLimit;
        return *this;
    }

    void AddValue(T value) {
        if (overflow) return;
        try {
            ++map[value];
            if (static_cast<int64_t>(map.size()) > uniqueValueLimit) SetOverflow();
        } catch (const std::bad_alloc&) {
            // A map that cannot grow has no exact histogram; the scan goes on.
            SetOverflow();
        }
    }

    // Takes B's counts into this histogram and empties B; an overflow on either side, or
    // a failed allocation, leaves this histogram overflowed.
    void MergeBins(PBHisto& other) {
        try {
            if (overflow) {
                other.map.clear();
                return;
            }
            overflow = other.overflow;
            if (overflow) {
                map.clear();
                return;
            }
            for (const auto& [value, count] : other.map) {
                map[value] += count;
                if (static_cast<int64_t>(map.size()) > uniqueValueLimit) {
                    SetOverflow();
                    other.map.clear();
                    return;
                }
            }
            other.map.clear();
        } catch (const std::exception&) {
            SetOverflow();
            other.map.clear();
        }
    }

    bool Overflow() const { return overflow; }
    uint64_t Total() const {
        uint64_t total = 0;
        for (const auto& entry : map) total += entry.second;
        return total;
    }

    std::unordered_map<T, uint64_t> map;
    bool overflow = false;
    int32_t uniqueValueLimit;

private:
    void SetOverflow() {
        overflow = true;
        std::unordered_map<T, uint64_t>().swap(map);  // frees the memory at once
    }
};

// Equal-width bins over [min, max] for float and double rasters; arithmetic in T.
template <class T>
class PBApproximateHisto {
    static_assert(std::is_floating_point_v<T>);

public:
    using value_type = T;
    void Init(double minimum, double maximum, int32_t binCount) {
        if (binCount < 1 || minimum > maximum) throw std::runtime_error("histogram construction error");
        min = static_cast<T>(minimum);
        max = static_cast<T>(maximum);
        if constexpr (std::is_same_v<T, float>) {
            // The first difference in double, the widening with the float-rounded ends.
            double widened = ((maximum - minimum) * 1e-5 + static_cast<double>(max)) - static_cast<double>(min);
            binWidth = static_cast<float>(widened / binCount);
        } else {
            binWidth = (((maximum - minimum) * 1e-5 + maximum) - minimum) / binCount;
        }
        inverseBinWidth = binWidth != T(0) ? T(1) / binWidth : T(0);
        bins.assign(static_cast<size_t>(binCount), 0);
    }

    // Values below the range count in the first bin, above it in the last. A NaN value,
    // and any value while no bins exist, counts nowhere; an index that the arithmetic
    // pushes outside the bins (ranges wider than T can hold) is clamped to them.
    void AddValue(T value) {
        if (bins.empty() || value != value) return;
        T c = (min > value) ? min : (max < value ? max : value);
        T scaled = (c - min) * inverseBinWidth;
        size_t last = bins.size() - 1;
        size_t index;
        if (!(scaled >= T(0))) index = 0;
        else if (scaled >= static_cast<T>(last)) index = last;
        else index = static_cast<size_t>(scaled);
        ++bins[index];
    }

    void MergeBins(PBApproximateHisto& other) {
        size_t n = bins.size() < other.bins.size() ? bins.size() : other.bins.size();
        for (size_t i = 0; i < n; ++i) bins[i] += other.bins[i];
        std::vector<uint64_t>().swap(other.bins);
    }

    bool Overflow() const { return overflowFlag; }
    uint64_t Total() const {
        uint64_t total = 0;
        for (uint64_t c : bins) total += c;
        return total;
    }

    std::vector<uint64_t> bins;
    T min = T(0);
    T max = T(0);
    T binWidth = T(0);
    T inverseBinWidth = T(0);
    bool overflowFlag = false;  // never set: the approximate kind cannot overflow
};

}  // namespace Vu
