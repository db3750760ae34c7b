// Per-zone rank summary behind the zonal order statistics (median, percentiles, majority,
// minority, variety). It is an epsilon-approximate quantile summary after Greenwald and
// Khanna ("Space-efficient online computation of quantile summaries", SIGMOD 2001), with two
// changes: every entry also counts the known copies of its own value, so data with few
// distinct values stays exact and runs of equal values can be counted; and values are
// buffered, then sorted and merged into the entries in one pass when the buffer is full.
//
// Each zone accumulator holds one; the statistics tasks insert, the accumulate tasks merge,
// the final statistics query, and the partial state saves and loads the stream form:
//   u32 k | k x (f64 value, u64 weight, u64 delta, u64 duplicates) | f64 eps | u64 count | u64 dups
// (little-endian, no padding).
#pragma once

#include "platform/com/types.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

struct QuantileEntry {
    double value = 0.0;
    uint64_t weight = 1;
    uint64_t delta = 0;
    uint64_t duplicates = 0;
};
static_assert(sizeof(QuantileEntry) == 32, "the stream form holds entries as 32 raw bytes");

// An entry of an exact summary: pure (weight duplicates + 1) with delta 0. While the
// compression threshold stays at 1 or below every flush and merge keeps entries so, and
// the summary holds them in half the room, or a quarter while every value is a float32
// value and every entry's copies fit 32 bits (all of a float32 raster's zones, as a rule).
template <class Value, class Copies>
struct ExactEntry {
    using ValueType = Value;
    using CopiesType = Copies;
    Value value{};
    Copies duplicates{};
};
using CompactEntry = ExactEntry<double, uint64_t>;
using NarrowEntry = ExactEntry<float, uint32_t>;
static_assert(sizeof(CompactEntry) == 16 && sizeof(NarrowEntry) == 8);

class QuantileSummary {
public:
    explicit QuantileSummary(double epsilon);
    QuantileSummary(const QuantileSummary&) = default;
    QuantileSummary(QuantileSummary&&) noexcept = default;
    QuantileSummary& operator=(const QuantileSummary&) = default;
    QuantileSummary& operator=(QuantileSummary&&) noexcept = default;

    void Insert(double value) {
        if (!buffer32.empty()) WidenBuffer();
        buffer.push_back(value);
        ++count;
        if (buffer.size() >= bufferCapacity) Flush();
    }
    // A float32 value is buffered as such (widening is exact) while nothing else is buffered.
    void InsertSingle(float value) {
        if (buffer.empty()) buffer32.push_back(value);
        else buffer.push_back(value);
        ++count;
        if (BufferedCount() >= bufferCapacity) Flush();
    }
    size_t BufferedCount() const { return buffer.size() + buffer32.size(); }
    void Flush();
    // Folds other into this summary; other is flushed on the way.
    void Merge(QuantileSummary& other);
    // Empties the summary (entries, buffer, counts); epsilon and capacity stay.
    void Clear();

    void Query(std::set<uint64_t> ranks);
    std::map<double, double> QueryQuantiles(const std::set<double>& probabilities);
    std::map<double, double> QueryQuantilesInterpolated(const std::set<double>& probabilities);
    uint64_t EstimateDistinctCount();
    double Majority() { Query({}); return majorityValue; }
    double Minority() { Query({}); return minorityValue; }
    uint64_t MajorityCount() { Query({}); return majorityCount; }
    uint64_t MinorityCount() { Query({}); return minorityCount; }

    // Stream is any COM-style stream: Write(const void*, ULONG, ULONG*) and
    // Read(void*, ULONG, ULONG*) returning an HRESULT.
    template <class Stream> HRESULT Save(Stream* stream);
    template <class Stream> HRESULT Load(Stream* stream);

    // The summary's entries, whichever form holds them (decreasing value).
    size_t EntryCount() const { return entries.size() + compact.size() + narrow.size(); }
    std::vector<QuantileEntry> EntryList() const;
    // Exact entries, in either form.
    bool IsCompact() const { return entries.empty() && (!compact.empty() || !narrow.empty()); }
    bool IsNarrow() const { return !narrow.empty(); }
    // Largest and smallest entry values; only for a summary with entries.
    double LargestValue() const;
    double SmallestValue() const;

    static uint64_t s_BufferCapacityFor(double epsilon);
    template <class Value, class Copies>
    static QuantileEntry s_FullEntry(const ExactEntry<Value, Copies>& e) {
        const uint64_t copies = e.duplicates;
        return {static_cast<double>(e.value), copies + 1, 0, copies};
    }
    // Whether loaded parts can form a summary: an epsilon in [0, 1], entries of decreasing
    // value whose copies fit their weights, and weights that add up to the count.
    static bool s_IsConsistent(const std::vector<QuantileEntry>& entries, double epsilon, uint64_t count,
                               uint64_t duplicateCount);

    double epsilon;
    uint64_t count = 0;
    uint64_t duplicateCount = 0;
    // The entries are held in one of three forms: entries; compact while every entry is
    // pure with delta 0; narrow while, besides, every value is a float32 value and no
    // entry's copies pass narrowCopiesLimit. At most one of them is non-empty. A summary
    // leaves the narrow form for good: its values and copies stay in its entries.
    std::vector<QuantileEntry> entries;  // decreasing value
    std::vector<QuantileEntry> scratch;
    std::vector<CompactEntry> compact;  // decreasing value
    std::vector<CompactEntry> compactScratch;
    std::vector<NarrowEntry> narrow;  // decreasing value
    std::vector<NarrowEntry> narrowScratch;
    // The narrow form's largest copy count; lowered only by tests.
    uint64_t narrowCopiesLimit = UINT32_MAX;
    uint64_t bufferCapacity;
    std::vector<double> buffer;
    std::vector<float> buffer32;  // float32 values, buffered before any in buffer
    uint64_t threshold = 0;
    uint64_t distinctCount = 0;
    uint64_t exactCount = 0;
    uint64_t totalWeight = 0;
    uint64_t majorityTies = 0;
    uint64_t minorityTies = 0;
    double majorityValue = 0.0;
    double minorityValue = 0.0;
    uint64_t majorityCount = 0;
    uint64_t minorityCount = 0;
    double tieValue;
    bool isExact = true;
    std::map<uint64_t, double> rankValues;
    bool dirty = true;

private:
    uint64_t CurrentThreshold() const;
    void InsertBufferedValue(double value, bool forced);
    void InsertEntry(const QuantileEntry& entry, bool forced);
    bool FlushByGaps(double lowest, double highest);
    void ReleaseScratch();
    void WidenBuffer();
    void FlushBuffered(bool floatValues);
    void FlushCompact(bool floatValues);
    bool FlushNarrowFloats();
    void MergeCompact(QuantileSummary& other);
    void ExpandCompact();
    void DropExact();
    template <class F> void VisitExact(F&& f) const;
    template <class Out, class First, class Second>
    bool WalkExact(const First& first, const Second& second, std::vector<Out>& out);
    template <class List> void Walk(const List& list, const std::set<uint64_t>& ranks, double halfThreshold);
    void CloseRun(uint64_t length, double value);
};

// Calls f with the exact entries in the form that holds them (the compact one when none does).
template <class F>
void QuantileSummary::VisitExact(F&& f) const {
    if (!narrow.empty()) f(narrow);
    else f(compact);
}

namespace zonal_stream {
// Exact transfers: anything short of the full byte count is a failure.
template <class Stream>
HRESULT WriteBytes(Stream* stream, const void* data, size_t size) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    while (size > 0) {
        const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        ULONG written = 0;
        const HRESULT hr = stream->Write(bytes, chunk, &written);
        if (FAILED(hr)) return hr;
        if (written != chunk) return E_FAIL;
        bytes += chunk;
        size -= chunk;
    }
    return S_OK;
}
template <class Stream>
HRESULT ReadBytes(Stream* stream, void* data, size_t size) {
    auto* bytes = static_cast<uint8_t*>(data);
    while (size > 0) {
        const ULONG chunk = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        ULONG read = 0;
        const HRESULT hr = stream->Read(bytes, chunk, &read);
        if (FAILED(hr)) return hr;
        if (read != chunk) return E_FAIL;
        bytes += chunk;
        size -= chunk;
    }
    return S_OK;
}
}  // namespace zonal_stream

template <class Stream>
HRESULT QuantileSummary::Save(Stream* stream) {
    if (!stream) return E_POINTER;
    try {
        Flush();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (EntryCount() > UINT32_MAX) return E_FAIL;  // k is stored in 32 bits
    const uint32_t k = static_cast<uint32_t>(EntryCount());
    HRESULT hr = zonal_stream::WriteBytes(stream, &k, sizeof k);
    if (FAILED(hr)) return hr;
    if (!entries.empty()) {
        hr = zonal_stream::WriteBytes(stream, entries.data(), sizeof(QuantileEntry) * entries.size());
        if (FAILED(hr)) return hr;
    } else {
        // The stream holds full entries: written out in slices.
        VisitExact([&](const auto& exact) {
            QuantileEntry slice[512];
            for (size_t done = 0; done < exact.size() && SUCCEEDED(hr);) {
                const size_t n = std::min<size_t>(exact.size() - done, 512);
                for (size_t i = 0; i < n; ++i) slice[i] = s_FullEntry(exact[done + i]);
                hr = zonal_stream::WriteBytes(stream, slice, sizeof(QuantileEntry) * n);
                done += n;
            }
        });
        if (FAILED(hr)) return hr;
    }
    const struct { double e; uint64_t c; uint64_t d; } trailer{epsilon, count, duplicateCount};
    static_assert(sizeof trailer == 24);
    return zonal_stream::WriteBytes(stream, &trailer, sizeof trailer);
}

template <class Stream>
HRESULT QuantileSummary::Load(Stream* stream) {
    if (!stream) return E_POINTER;
    uint32_t k = 0;
    HRESULT hr = zonal_stream::ReadBytes(stream, &k, sizeof k);
    if (FAILED(hr)) return hr;
    std::vector<QuantileEntry> loaded;
    try {
        // Read in slices so that a damaged count fails on the short read rather than on a
        // huge allocation.
        constexpr uint32_t kSlice = 1u << 16;
        for (uint32_t done = 0; done < k;) {
            const uint32_t n = (k - done) < kSlice ? (k - done) : kSlice;
            loaded.resize(done + n);
            hr = zonal_stream::ReadBytes(stream, loaded.data() + done, sizeof(QuantileEntry) * n);
            if (FAILED(hr)) return hr;
            done += n;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    struct { double e; uint64_t c; uint64_t d; } trailer{};
    hr = zonal_stream::ReadBytes(stream, &trailer, sizeof trailer);
    if (FAILED(hr)) return hr;
    if (!s_IsConsistent(loaded, trailer.e, trailer.c, trailer.d)) return E_FAIL;
    entries.swap(loaded);
    DropExact();
    buffer.clear();
    buffer32.clear();
    dirty = true;
    epsilon = trailer.e;
    count = trailer.c;
    duplicateCount = trailer.d;
    threshold = CurrentThreshold();
    return S_OK;
}
