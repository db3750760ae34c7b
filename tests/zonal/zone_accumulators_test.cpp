/*
 * Checks the running statistics kept for each zone: count, mean and squared deviations, a circular
 * variant for directions, a summary of the values, the defaults of the result record and the
 * validity bits. Values go in through Add and partial results are joined through Merge; both are
 * compared with figures worked out by hand or by a second pass over the same values. Merging lets
 * a stream be split and joined again, so apart from rounding its result must not depend on where
 * the cuts fall.
 */
#include "zonal/zone_accumulators.h"
#include "zonal/zone_results.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

RunningMoments MomentsOf(const std::vector<double>& values) {
    RunningMoments m;
    for (double v : values) m.Add(v);
    return m;
}

// Two-pass reference: mean, then the sum of squared deviations.
void ExpectMoments(const RunningMoments& m, const std::vector<double>& values) {
    double sum = 0;
    for (double v : values) sum += v;
    const double mean = values.empty() ? 0.0 : sum / values.size();
    double m2 = 0;
    for (double v : values) m2 += (v - mean) * (v - mean);
    EXPECT_EQ(m.count, values.size());
    // Both tolerances grow with the reference but stop shrinking at a size of 1, so a reference
    // near 0 does not demand an exact match.
    EXPECT_NEAR(m.mean, mean, 1e-12 * std::max(1.0, std::fabs(mean)));
    EXPECT_NEAR(m.m2, m2, 1e-9 * std::max(1.0, m2));
}

TEST(RunningMoments, AddAndMerge) {
    const RunningMoments one = MomentsOf({3.5});
    EXPECT_EQ(one.count, 1u);
    EXPECT_EQ(one.mean, 3.5);
    EXPECT_EQ(one.m2, 0.0);

    const RunningMoments eight = MomentsOf({2, 4, 4, 4, 5, 5, 7, 9});
    EXPECT_EQ(eight.mean, 5.0);
    // Squared distances from 5: 9 + 1 + 1 + 1 + 0 + 0 + 4 + 16 = 32. m2 is this sum, not yet
    // divided by the count.
    EXPECT_EQ(eight.m2, 32.0);

    RunningMoments a = MomentsOf({1, 2});
    a.Merge(MomentsOf({3, 4}));
    EXPECT_EQ(a.count, 4u);
    EXPECT_EQ(a.mean, 2.5);
    // Each half has m2 0.5; the means 1.5 and 3.5 lie 2 apart, which adds 2 * 2 * (2 * 2 / 4) = 4.
    EXPECT_EQ(a.m2, 5.0);

    // An empty side, left or right, must leave the other side's numbers exactly as they were,
    // hence no tolerance.
    RunningMoments empty;
    empty.Merge(eight);
    EXPECT_EQ(empty.count, eight.count);
    EXPECT_EQ(empty.mean, eight.mean);
    EXPECT_EQ(empty.m2, eight.m2);
    RunningMoments same = eight;
    same.Merge(RunningMoments{});
    EXPECT_EQ(same.mean, eight.mean);
    EXPECT_EQ(same.m2, eight.m2);

    // Split a random stream at uneven points: the merge agrees with the two-pass reference.
    std::mt19937 rng(3);
    // A spread of 25 around a million: summing plain squares would lose digits here that running
    // deviations keep.
    std::normal_distribution<double> dist(1e6, 25.0);
    std::vector<double> all;
    RunningMoments parts[3];
    for (int i = 0; i < 3000; ++i) {
        const double v = dist(rng);
        all.push_back(v);
        // The parts get 100, 1900 and 1000 values.
        parts[i < 100 ? 0 : i < 2000 ? 1 : 2].Add(v);
    }
    parts[0].Merge(parts[1]);
    parts[0].Merge(parts[2]);
    ExpectMoments(parts[0], all);
}

TEST(CircularZoneAccumulator, ReducesByTheWrap) {
    CircularZoneAccumulator acc;
    EXPECT_EQ(acc.wrap, 360.0);
    acc.Add(0);
    acc.Add(90);
    // The sines of 0 and 90 degrees are 0 and 1. The cosine of 90 degrees, taken from a rounded
    // pi, is a tiny number instead of 0, so the next line allows a margin.
    EXPECT_EQ(acc.sinMoments.mean, 0.5);
    EXPECT_NEAR(acc.cosMoments.mean, 0.5, 1e-15);

    CircularZoneAccumulator reduced;
    for (double v : {360.0, 370.0, 720.0, 359.5, -10.0}) reduced.Add(v);
    reduced.summary.Flush();
    std::vector<double> held;
    // Spreads each entry out again by its weight; the values come in descending order.
    for (const auto& e : reduced.summary.EntryList())
        for (uint64_t c = 0; c < e.weight; ++c) held.push_back(e.value);
    // 360 and 720 count as 0, 370 as 10, and -10 as 350 (the summary holds [0, wrap)).
    EXPECT_EQ(held, (std::vector<double>{359.5, 350, 10, 0, 0}));
    // 0 wins because 360 and 720 both fold onto it.
    EXPECT_EQ(reduced.summary.Majority(), 0.0);
    // The direction of -10 equals that of 350.
    CircularZoneAccumulator minus, plus;
    minus.Add(-10);
    plus.Add(350);
    EXPECT_NEAR(minus.sinMoments.mean, plus.sinMoments.mean, 1e-15);
    EXPECT_NEAR(minus.cosMoments.mean, plus.cosMoments.mean, 1e-15);
}

TEST(ZoneAccumulators, ResetEmptiesAndMarksTheSummaryDirty) {
    ZoneAccumulator acc(0.2);
    for (double v : {1.0, 2.0, 3.0}) acc.Add(v);
    // Queried first, so that Reset is tried on a summary that has already been read.
    acc.summary.Query({});
    acc.Reset();
    EXPECT_EQ(acc.moments.count, 0u);
    EXPECT_EQ(acc.summary.count, 0u);
    EXPECT_TRUE(acc.summary.dirty);
    EXPECT_TRUE(acc.summary.EntryCount() == 0);
    EXPECT_EQ(acc.summary.epsilon, 0.2);
    acc.Add(7);
    EXPECT_EQ(acc.summary.Majority(), 7.0);
    // The 1, 2 and 3 from before the reset no longer count.
    EXPECT_EQ(acc.summary.distinctCount, 1u);
}

TEST(ZoneAccumulators, VectorMergesAreElementWise) {
    std::vector<ZoneAccumulator> target(2), source(2);
    target[0].Add(1);
    source[0].Add(3);
    source[1].Add(10);
    source[1].Add(20);
    MergeZoneAccumulators(target, source);
    EXPECT_EQ(target[0].moments.count, 2u);
    EXPECT_EQ(target[0].moments.mean, 2.0);
    EXPECT_EQ(target[1].moments.mean, 15.0);
    EXPECT_EQ(target[1].summary.QueryQuantiles({1.0}).at(1.0), 20.0);
    EXPECT_EQ(source[1].moments.count, 2u);  // the source keeps its values

    std::vector<CircularZoneAccumulator> circularTarget(1, CircularZoneAccumulator(1e-6, 100.0));
    std::vector<CircularZoneAccumulator> circularSource(1, CircularZoneAccumulator(1e-6, 360.0));
    circularSource[0].Add(90);
    MergeCircularZoneAccumulators(circularTarget, circularSource);
    // The target keeps its own wrap of 100 although the source folded by 360.
    EXPECT_EQ(circularTarget[0].wrap, 100.0);
    EXPECT_EQ(circularTarget[0].sinMoments.count, 1u);
    EXPECT_EQ(circularTarget[0].cosMoments.count, 1u);

    // A shorter source merges only the common zones instead of reading past its end.
    std::vector<ZoneAccumulator> longTarget(3), shortSource(1);
    shortSource[0].Add(5);
    MergeZoneAccumulators(longTarget, shortSource);
    EXPECT_EQ(longTarget[0].moments.count, 1u);
    EXPECT_EQ(longTarget[2].moments.count, 0u);
}

TEST(ZoneStatsRecord, Defaults) {
    std::vector<ZoneStatsRecord> records(2);
    // Reversed extremes let the first value compared replace both. The lowest double is -DBL_MAX;
    // DBL_MIN would be a tiny positive number.
    EXPECT_EQ(records[1].min, DBL_MAX);
    EXPECT_EQ(records[1].max, -DBL_MAX);
    EXPECT_EQ(records[1].count, 0u);
    EXPECT_TRUE(records[1].percentileValues.empty());
    EXPECT_EQ(records[1].majorityPercent, 0.0f);
}

TEST(ZoneValidBits, WordsAreLeastSignificantBitFirst) {
    ZoneValidBits bits(40, true);
    EXPECT_EQ(bits.words().size(), 2u);
    // Bits 32 to 39 are the low eight of the second 32-bit word. Bit 33 is bit 1 of that word, so
    // clearing it takes 2 off 0xFF.
    EXPECT_EQ(bits.words()[1], 0xFFu);
    bits.clear(33);
    EXPECT_EQ(bits.words()[1], 0xFDu);
    ZoneValidBits other(40, true);
    other.clear(0);
    bits.AndWith(other);
    EXPECT_FALSE(bits.test(0));
    EXPECT_FALSE(bits.test(33));
    EXPECT_TRUE(bits.test(39));
    // The new bits 40 to 44 land in the word already in use and must be set there without reviving
    // bit 33.
    bits.resize(45, true);
    EXPECT_TRUE(bits.test(44));
    EXPECT_FALSE(bits.test(33));
}

}  // namespace
