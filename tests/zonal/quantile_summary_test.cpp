/*
 * Tests a quantile summary that answers rank queries within a fraction epsilon of the value count.
 * Inserted values wait in a buffer until a flush turns them into entries, held from largest to
 * smallest, each with a weight, a delta and a number of extra copies. Small inputs pin the exact
 * entries and answers, while larger random inputs are judged against a sorted copy of the same
 * data. Merging, caching of query results and the saved stream form are covered as well, the last
 * through an in-memory stream.
 */
#include "zonal/quantile_summary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace {

struct ByteStream {
    std::vector<uint8_t> bytes;
    size_t position = 0;
    size_t failAfter = SIZE_MAX;  // bytes accepted before writes or reads fail
    HRESULT Write(const void* data, ULONG size, ULONG* written) {
        // A write that would pass the limit is refused whole: nothing is appended and *written
        // keeps its old value.
        if (bytes.size() + size > failAfter) return STG_E_INVALIDFUNCTION;
        const auto* p = static_cast<const uint8_t*>(data);
        bytes.insert(bytes.end(), p, p + size);
        *written = size;
        return S_OK;
    }
    HRESULT Read(void* data, ULONG size, ULONG* read) {
        // At the end of the data this yields a short or zero count and still returns S_OK, so a
        // caller has to compare the count with the size it asked for.
        const size_t n = std::min<size_t>(size, bytes.size() - position);
        std::memcpy(data, bytes.data() + position, n);
        position += n;
        *read = static_cast<ULONG>(n);
        return S_OK;
    }
};

// The values may still sit in the buffer on return, since no flush is forced here.
QuantileSummary Filled(double epsilon, const std::vector<double>& values) {
    QuantileSummary s(epsilon);
    for (double v : values) s.Insert(v);
    return s;
}

// Expected entries are listed from the largest value down, as value, weight, delta, duplicates.
void ExpectEntries(const QuantileSummary& s, const std::vector<QuantileEntry>& expected) {
    const std::vector<QuantileEntry> list = s.EntryList();
    // A size mismatch leaves this helper at once, which keeps the loop from indexing past the
    // shorter list. The calling test carries on.
    ASSERT_EQ(list.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(list[i].value, expected[i].value) << "entry " << i;
        EXPECT_EQ(list[i].weight, expected[i].weight) << "entry " << i;
        EXPECT_EQ(list[i].delta, expected[i].delta) << "entry " << i;
        EXPECT_EQ(list[i].duplicates, expected[i].duplicates) << "entry " << i;
    }
}

TEST(QuantileSummary, BufferCapacityFollowsEpsilon) {
    // A quarter of 1/epsilon: 0.25 / 1e-6 is 250,000.
    EXPECT_EQ(QuantileSummary(1e-6).bufferCapacity, 250000u);
    EXPECT_EQ(QuantileSummary(0.2).bufferCapacity, 100u);
    // The quarter rule does not apply here; it would give 2,500,000.
    EXPECT_EQ(QuantileSummary(1e-7).bufferCapacity, 10000000u);
    EXPECT_EQ(QuantileSummary(0.01).bufferCapacity, 100u);  // 0.25 / 0.01 is 25, below the floor
}

TEST(QuantileSummary, ThreeDistinctValuesStayExact) {
    QuantileSummary s = Filled(1e-6, {2, 1, 3});
    // Ranks count from 1. With three values, 0 and 4 lie outside the range and are answered as
    // ranks 1 and 3, under the keys that were passed.
    s.Query({0, 1, 2, 3, 4});
    ExpectEntries(s, {{3, 1, 0, 0}, {2, 1, 0, 0}, {1, 1, 0, 0}});
    EXPECT_EQ(s.rankValues.at(0), 1);
    EXPECT_EQ(s.rankValues.at(1), 1);
    EXPECT_EQ(s.rankValues.at(2), 2);
    EXPECT_EQ(s.rankValues.at(3), 3);
    EXPECT_EQ(s.rankValues.at(4), 3);
    // 0.5 * 3 is 1.5, which rounds up to rank 2.
    EXPECT_EQ(s.QueryQuantiles({0.5}).at(0.5), 2);
}

TEST(QuantileSummary, NearestRankAndInterpolatedQuantiles) {
    QuantileSummary s = Filled(1e-6, {4, 1, 3, 2});
    EXPECT_EQ(s.QueryQuantiles({0.5}).at(0.5), 2);
    auto interpolated = s.QueryQuantilesInterpolated({0.5, 0.25});
    // Interpolation places p at 1 + p * (n - 1). For 0.5 that is position 2.5, halfway between 2
    // and 3; for 0.25 it is 1.75, three quarters of the way from 1 to 2.
    EXPECT_EQ(interpolated.at(0.5), 2.5);
    EXPECT_EQ(interpolated.at(0.25), 1.75);
    // Out-of-range probabilities answer as 0 and 1 and stay keyed as passed.
    auto clamped = s.QueryQuantiles({-0.5, 1.5});
    EXPECT_EQ(clamped.at(-0.5), 1);
    EXPECT_EQ(clamped.at(1.5), 4);
    EXPECT_EQ(s.QueryQuantilesInterpolated({2.0}).at(2.0), 4);
    EXPECT_TRUE(QuantileSummary(1e-6).QueryQuantilesInterpolated({0.5}).empty());
}

TEST(QuantileSummary, RepeatedValuesCountRuns) {
    QuantileSummary s = Filled(1e-6, {5, 7, 5, 5});
    s.Query({1, 2, 3, 4});
    // Three 5s take two entries: a run of weight 2 with one extra copy, and a single entry for the
    // smallest position. Anything counting occurrences of a value must add up neighbouring
    // entries, here 2 + 1 = 3.
    ExpectEntries(s, {{7, 1, 0, 0}, {5, 2, 0, 1}, {5, 1, 0, 0}});
    for (uint64_t rank : {1u, 2u, 3u}) EXPECT_EQ(s.rankValues.at(rank), 5) << rank;
    EXPECT_EQ(s.rankValues.at(4), 7);
    EXPECT_EQ(s.distinctCount, 2u);
    EXPECT_EQ(s.Majority(), 5);
    EXPECT_EQ(s.MajorityCount(), 3u);
    EXPECT_EQ(s.Minority(), 7);
    EXPECT_EQ(s.MinorityCount(), 1u);
    EXPECT_TRUE(s.isExact);
    EXPECT_EQ(s.EstimateDistinctCount(), 2u);
}

TEST(QuantileSummary, CoarseEpsilonAbsorbsNeighbours) {
    QuantileSummary s = Filled(0.2, {3, 8, 1, 10, 6, 2, 9, 5, 7, 4});
    s.Query({5, 6});
    // 2 * epsilon * count, here 2 * 0.2 * 10. It limits how much weight entries may gather when
    // neighbours are combined.
    EXPECT_EQ(s.threshold, 4u);
    // The entry for 9 has taken in 6, 7 and 8, reaching the threshold with weight 4. The weights
    // still add up to 10, and the largest and smallest values keep entries of their own.
    ExpectEntries(s, {{10, 1, 0, 0}, {9, 4, 0, 0}, {5, 1, 3, 0}, {4, 1, 3, 0},
                      {3, 1, 3, 0}, {2, 1, 3, 0}, {1, 1, 0, 0}});
    EXPECT_FALSE(s.isExact);
    EXPECT_EQ(s.distinctCount, 7u);
    // Seven entries without extra copies account for 7 of the total weight 10, so the estimate is
    // 7 * 10 / 7.
    EXPECT_EQ(s.EstimateDistinctCount(), 10u);
    // The true values at ranks 5 and 6 are 5 and 6. Both answers are off by one rank, within the
    // allowed 0.2 * 10 = 2.
    EXPECT_EQ(s.rankValues.at(5), 4);
    EXPECT_EQ(s.rankValues.at(6), 5);
    EXPECT_EQ(s.QueryQuantiles({0.5}).at(0.5), 4);
    // Position 1 + 0.5 * 9 is 5.5, so the result is the mean of the approximate answers for ranks
    // 5 and 6, 4 and 5.
    EXPECT_EQ(s.QueryQuantilesInterpolated({0.5}).at(0.5), 4.5);
}

TEST(QuantileSummary, TiesGoToTheSmallestValue) {
    QuantileSummary s = Filled(1e-6, {2, 1});
    EXPECT_EQ(s.Majority(), 1);
    EXPECT_EQ(s.Minority(), 1);
    EXPECT_EQ(s.majorityTies, 2u);
    EXPECT_EQ(s.minorityTies, 2u);
}

TEST(QuantileSummary, DistinctEstimateScalesUncountedWeight) {
    QuantileSummary s(0.2);
    // Ten entries of which the counted copies add up to 50 out of a weight of 150.
    for (int i = 0; i < 10; ++i) s.entries.push_back({double(10 - i), 15, 0, 4});
    // Entries were added without Insert, so the count has to be set by hand to match their weight,
    // 10 * 15.
    s.count = 150;
    // Each entry accounts for one value plus 4 copies, 50 in all. Ten distinct values scaled by
    // 150 / 50 give 30.
    EXPECT_EQ(s.EstimateDistinctCount(), 30u);
    EXPECT_EQ(s.exactCount, 50u);
    EXPECT_EQ(s.totalWeight, 150u);
    EXPECT_EQ(QuantileSummary(0.2).EstimateDistinctCount(), 0u);
}

TEST(QuantileSummary, QueryCachesUntilNewRanksOrValues) {
    QuantileSummary s = Filled(1e-6, {1, 2, 3});
    s.Query({2});
    EXPECT_FALSE(s.dirty);
    s.distinctCount = 99;  // a recomputation would overwrite this
    s.Query({2});
    // An empty request adds no new rank, so the cached results still serve.
    s.Query({});
    EXPECT_EQ(s.distinctCount, 99u);
    s.Query({3});
    EXPECT_EQ(s.distinctCount, 3u);
    EXPECT_EQ(s.rankValues.at(3), 3);
    s.distinctCount = 99;
    s.Insert(4);
    // Insert invalidates the cache, so even a request without ranks recomputes.
    s.Query({});
    EXPECT_EQ(s.distinctCount, 4u);
}

TEST(QuantileSummary, MergeWithEmptySides) {
    QuantileSummary empty(0.2);
    QuantileSummary full = Filled(1e-6, {1, 2, 2});
    empty.Merge(full);
    // An empty target takes over the source's epsilon and buffer capacity along with its values,
    // dropping the 0.2 it was built with.
    EXPECT_EQ(empty.epsilon, 1e-6);
    EXPECT_EQ(empty.bufferCapacity, 250000u);
    EXPECT_EQ(empty.count, 3u);
    EXPECT_EQ(empty.QueryQuantiles({0.5}).at(0.5), 2);

    QuantileSummary nothing(0.2);
    const size_t before = full.BufferedCount();
    full.Merge(nothing);
    EXPECT_EQ(full.count, 3u);
    EXPECT_EQ(full.BufferedCount(), before);  // not even flushed
}

TEST(QuantileSummary, MergeOfExactSummariesStaysExact) {
    std::vector<double> left{4, 4, 1, 9}, right{4, 2, 9, 9, 9};
    QuantileSummary a = Filled(1e-6, left), b = Filled(1e-6, right);
    a.Merge(b);
    std::vector<double> all = left;
    all.insert(all.end(), right.begin(), right.end());
    std::sort(all.begin(), all.end());
    std::set<uint64_t> ranks;
    for (uint64_t r = 1; r <= all.size(); ++r) ranks.insert(r);
    a.Query(ranks);
    // While the summary is exact, rank r must give precisely the r-th smallest value, with no
    // tolerance.
    for (uint64_t r = 1; r <= all.size(); ++r) EXPECT_EQ(a.rankValues.at(r), all[r - 1]) << r;
    EXPECT_TRUE(a.isExact);
    EXPECT_EQ(a.Majority(), 9);
    EXPECT_EQ(a.MajorityCount(), 4u);
    EXPECT_EQ(a.Minority(), 1);  // 1 and 2 appear once; the smaller wins
    EXPECT_EQ(a.EstimateDistinctCount(), 4u);
    EXPECT_EQ(b.BufferedCount(), 0u);  // the source was flushed
    // Flushing moves the source's values from buffer to entries; its count does not change.
    EXPECT_EQ(b.count, right.size());
}

// Largest distance between the rank range of the answered value and the asked rank.
uint64_t RankError(const std::vector<double>& sorted, uint64_t rank, double value) {
    auto lo = std::lower_bound(sorted.begin(), sorted.end(), value) - sorted.begin() + 1;
    auto hi = std::upper_bound(sorted.begin(), sorted.end(), value) - sorted.begin();
    if (static_cast<int64_t>(rank) < lo) return uint64_t(lo - static_cast<int64_t>(rank));
    if (static_cast<int64_t>(rank) > hi) return uint64_t(static_cast<int64_t>(rank) - hi);
    return 0;
}

TEST(QuantileSummary, RandomizedRankErrorStaysWithinEpsilon) {
    std::mt19937_64 rng(12345);
    struct Case { double epsilon; size_t n; int parts; };
    // One summary, and two summaries merged (the pairwise step of the task merge).
    for (const Case& c : {Case{0.01, 20000, 1}, Case{0.01, 30000, 2}, Case{0.05, 5000, 2}, Case{0.2, 3000, 1},
                          Case{1e-3, 60000, 2}, Case{1e-3, 60000, 1}}) {
        std::uniform_real_distribution<double> dist(-1000.0, 1000.0);
        std::vector<QuantileSummary> parts(c.parts, QuantileSummary(c.epsilon));
        std::vector<double> all;
        for (size_t i = 0; i < c.n; ++i) {
            const double v = dist(rng);
            all.push_back(v);
            // Values are dealt out in turn, so merged parts have equal sizes and overlapping
            // ranges.
            parts[i % c.parts].Insert(v);
        }
        for (int p = 1; p < c.parts; ++p) parts[0].Merge(parts[p]);
        QuantileSummary& s = parts[0];
        std::sort(all.begin(), all.end());
        std::set<uint64_t> ranks;
        for (uint64_t r = 1; r <= c.n; r += 37) ranks.insert(r);
        // Steps of 37 from 1 need not land on the last rank, so it is added explicitly.
        ranks.insert(c.n);
        s.Query(ranks);
        EXPECT_FALSE(s.isExact);
        // The bound uses the combined count, so a merge may not add error beyond it: 0.01 * 30,000
        // allows 300 ranks.
        const double allowed = c.epsilon * static_cast<double>(c.n);
        for (uint64_t r : ranks) {
            EXPECT_LE(double(RankError(all, r, s.rankValues.at(r))), allowed) << "eps " << c.epsilon << " rank " << r;
        }
        // The extremes keep their own entries.
        EXPECT_EQ(s.LargestValue(), all.back());
        EXPECT_EQ(s.SmallestValue(), all.front());
        // Shows that entries were really combined; a summary keeping everything would pass the
        // rank checks trivially.
        EXPECT_LT(s.EntryCount(), c.n / 4);
    }
}

TEST(QuantileSummary, FewDistinctValuesStayExactPastTheCompressionPoint) {
    // 700,000 values over several flushes: without the copy counts the fine epsilon would
    // start compressing at 500,000 values.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<int> dist(0, 5);
    QuantileSummary a(1e-6), b(1e-6);
    std::vector<double> all;
    std::vector<uint64_t> frequency(6, 0);
    for (int i = 0; i < 700000; ++i) {
        const int v = dist(rng);
        all.push_back(v);
        ++frequency[v];
        (i % 2 ? a : b).Insert(v);
    }
    // Each side holds 350,000 values, so it is the merge that takes the count past 500,000.
    a.Merge(b);
    std::sort(all.begin(), all.end());
    std::set<uint64_t> ranks;
    for (uint64_t r = 1; r <= all.size(); r += 1013) ranks.insert(r);
    a.Query(ranks);
    EXPECT_TRUE(a.isExact);
    for (uint64_t r : ranks) EXPECT_EQ(a.rankValues.at(r), all[r - 1]) << r;
    // max_element and min_element return the first match, the smallest value on a tie, which
    // agrees with the tie rule of Majority and Minority.
    const auto most = std::max_element(frequency.begin(), frequency.end());
    const auto least = std::min_element(frequency.begin(), frequency.end());
    EXPECT_EQ(a.Majority(), double(most - frequency.begin()));
    EXPECT_EQ(a.MajorityCount(), *most);
    EXPECT_EQ(a.Minority(), double(least - frequency.begin()));
    EXPECT_EQ(a.MinorityCount(), *least);
    EXPECT_EQ(a.EstimateDistinctCount(), 6u);
}

TEST(QuantileSummary, StreamFormRoundTrips) {
    QuantileSummary s = Filled(1e-6, {5, 7, 5, 5});
    ByteStream stream;
    ASSERT_EQ(s.Save(&stream), S_OK);
    const size_t k = s.EntryCount();
    // A 4-byte entry count, 32 bytes per entry, then 24 bytes for epsilon, count and duplicates.
    // Three entries make 4 + 96 + 24 = 124 bytes.
    ASSERT_EQ(stream.bytes.size(), 4 + 32 * k + 24);
    uint32_t storedK;
    std::memcpy(&storedK, stream.bytes.data(), 4);
    EXPECT_EQ(storedK, k);
    double storedEpsilon;
    uint64_t storedCount, storedDuplicates;
    // Fields after the 4-byte count are not 8-byte aligned, so they are copied out rather than
    // read through a pointer.
    std::memcpy(&storedEpsilon, stream.bytes.data() + 4 + 32 * k, 8);
    std::memcpy(&storedCount, stream.bytes.data() + 12 + 32 * k, 8);
    std::memcpy(&storedDuplicates, stream.bytes.data() + 20 + 32 * k, 8);
    EXPECT_EQ(storedEpsilon, 1e-6);
    EXPECT_EQ(storedCount, 4u);
    EXPECT_EQ(storedDuplicates, 1u);

    QuantileSummary loaded(0.2);
    ASSERT_EQ(loaded.Load(&stream), S_OK);
    EXPECT_EQ(loaded.epsilon, 1e-6);
    EXPECT_EQ(loaded.bufferCapacity, 100u);  // capacity is not part of the stream
    EXPECT_TRUE(loaded.dirty);
    ExpectEntries(loaded, {{7, 1, 0, 0}, {5, 2, 0, 1}, {5, 1, 0, 0}});
    EXPECT_EQ(loaded.Majority(), 5);
    EXPECT_EQ(loaded.count, 4u);

    ByteStream empty;
    ASSERT_EQ(QuantileSummary(0.2).Save(&empty), S_OK);
    EXPECT_EQ(empty.bytes.size(), 28u);
}

TEST(QuantileSummary, StreamFailuresAreReported) {
    QuantileSummary s = Filled(1e-6, {1, 2, 3});
    ByteStream full;
    // Ten bytes have room for the entry count but not for a complete entry.
    full.failAfter = 10;
    EXPECT_EQ(s.Save(&full), STG_E_INVALIDFUNCTION);

    // A damaged entry count fails on the short read, not on an allocation.
    ByteStream damaged;
    const uint32_t hugeCount = 0xFFFFFFF0u;
    ULONG written;
    damaged.Write(&hugeCount, 4, &written);
    QuantileSummary target(1e-6);
    EXPECT_EQ(target.Load(&damaged), E_FAIL);
    // The stream announces over four billion entries, so storage must not be sized from that
    // number before the data arrives.
    EXPECT_LE(target.entries.size(), 65536u);
}

TEST(QuantileSummary, DamagedValuesAreRefusedAndLeaveTheSummaryAlone) {
    // An approximate summary with copies, as a real run saves it.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> dist(0, 40);
    QuantileSummary source(0.2);
    for (int i = 0; i < 3000; ++i) source.Insert(dist(rng));
    ByteStream good;
    ASSERT_EQ(source.Save(&good), S_OK);
    const size_t k = source.entries.size();
    // The cases below patch entries 0, 1 and 2.
    ASSERT_GE(k, 3u);
    const size_t trailer = 4 + 32 * k;
    // Fields are numbered value 0, weight 1, delta 2, duplicates 3. Entry 2, field 0 starts at 4 +
    // 64 = 68.
    auto entryField = [](size_t entry, size_t field) { return 4 + 32 * entry + 8 * field; };
    size_t copied = k;  // an entry holding copies of its value
    for (size_t i = 0; i < k && copied == k; ++i)
        if (source.entries[i].duplicates > 0) copied = i;
    ASSERT_LT(copied, k);

    // Each case overwrites one 8-byte field, and isDouble selects which of the two replacement
    // values is written.
    struct Case { const char* what; size_t offset; double asDouble; uint64_t asInteger; bool isDouble; };
    const Case cases[] = {
        {"epsilon NaN", trailer, std::nan(""), 0, true},
        {"epsilon infinite", trailer, INFINITY, 0, true},
        {"epsilon negative", trailer, -0.1, 0, true},
        {"epsilon huge", trailer, 1e300, 0, true},
        {"duplicates beyond the count", trailer + 16, 0, source.count + 1, false},
        {"entry copies beyond its weight", entryField(copied, 3), 0, source.entries[copied].weight, false},
        {"entry of no weight", entryField(0, 1), 0, 0, false},
        {"weights beyond the count", entryField(1, 1), 0, source.entries[1].weight + 1, false},
        {"weights short of the count", trailer + 8, 0, source.count + 5, false},
        {"entries out of order", entryField(2, 0), source.entries[0].value + 1, 0, true},
    };
    // Epsilon, count and contents all differ from the source, so a partly applied load would show
    // up in the checks.
    QuantileSummary before = Filled(1e-6, {4, 4, 9});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ByteStream damaged;
        damaged.bytes = good.bytes;
        if (c.isDouble) std::memcpy(damaged.bytes.data() + c.offset, &c.asDouble, 8);
        else std::memcpy(damaged.bytes.data() + c.offset, &c.asInteger, 8);
        QuantileSummary target = before;
        // Flushed first so that the entries compared afterwards are the settled ones and not an
        // empty list with values still buffered.
        target.Flush();
        const std::vector<QuantileEntry> entries = target.entries;
        EXPECT_EQ(target.Load(&damaged), E_FAIL);
        EXPECT_EQ(target.epsilon, 1e-6);
        EXPECT_EQ(target.count, 3u);
        EXPECT_EQ(target.duplicateCount, before.duplicateCount);
        EXPECT_EQ(target.entries.size(), entries.size());
        EXPECT_EQ(target.Majority(), 4);
    }
    // The undamaged stream still loads into the same ranks.
    QuantileSummary loaded(0.2);
    ASSERT_EQ(loaded.Load(&good), S_OK);
    EXPECT_EQ(loaded.QueryQuantiles({0.5}), source.QueryQuantiles({0.5}));
}

}  // namespace
