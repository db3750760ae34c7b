/*
 * Checks an accumulator that gathers count, minimum, maximum, mean and variance in one pass, with
 * sums kept as a high and a low part. Values enter through Add, and accumulators filled separately
 * are joined through Merge, as needed when several tasks share a scan. Results are compared with
 * hand-made values or with a slower two-pass calculation; they must match exactly where rounding
 * plays no part and within a tolerance elsewhere.
 */
#include "parallel/running_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using Vu::RunningStats;

RunningStats Accumulate(const std::vector<double>& values) {
    RunningStats s;
    for (double v : values) s.Add(v);
    return s;
}

// Two-pass reference in long double.
struct Reference {
    // The first pass finishes the mean and the second sums squared distances from it, which avoids
    // subtracting two large sums. The list must not be empty, because the mean divides by its
    // size.
    long double mean = 0, ssd = 0;
    explicit Reference(const std::vector<double>& values) {
        for (double v : values) mean += v;
        mean /= values.size();
        for (double v : values) ssd += (v - mean) * (v - mean);
    }
};

TEST(RunningStats, EmptyAccumulator) {
    RunningStats s;
    EXPECT_EQ(s.count, 0u);
    // Minimum and maximum start at the opposite ends of the range, so the first number replaces
    // both.
    EXPECT_EQ(s.min, DBL_MAX);
    EXPECT_EQ(s.max, -DBL_MAX);
    EXPECT_EQ(s.ReportedMean(), 0.0);
    EXPECT_EQ(s.SampleVariance(), 0.0);
    EXPECT_EQ(s.SquaredDeviationSum(), 0.0);
}

TEST(RunningStats, SingleValue) {
    RunningStats s = Accumulate({-3.25});
    EXPECT_EQ(s.count, 1u);
    EXPECT_EQ(s.min, -3.25);
    EXPECT_EQ(s.max, -3.25);
    EXPECT_EQ(s.ReportedMean(), -3.25);
    EXPECT_EQ(s.m2, 0.0);
    // Sample variance divides by count - 1, which is 0 here; the result must be 0 and not NaN.
    EXPECT_EQ(s.SampleVariance(), 0.0);
    EXPECT_EQ(s.SquaredDeviationSum(), 0.0);
}

// Comparisons with NaN are false, so it cannot replace a minimum or maximum, but it passes into
// the sums and the mean. With 2, NaN and -1 the count is 3 and the range still -1 to 2.
TEST(RunningStats, NaNIsCountedButNeverMinOrMax) {
    RunningStats onlyNaN = Accumulate({std::nan("")});
    EXPECT_EQ(onlyNaN.count, 1u);
    EXPECT_EQ(onlyNaN.min, DBL_MAX);
    EXPECT_EQ(onlyNaN.max, -DBL_MAX);
    EXPECT_TRUE(std::isnan(onlyNaN.ReportedMean()));
    EXPECT_TRUE(std::isnan(onlyNaN.mean));

    RunningStats mixed = Accumulate({2.0, std::nan(""), -1.0});
    EXPECT_EQ(mixed.count, 3u);
    EXPECT_EQ(mixed.min, -1.0);
    EXPECT_EQ(mixed.max, 2.0);
    EXPECT_TRUE(std::isnan(mixed.sumHigh));
}

// 2^53 followed by ones: a plain double sum never moves, the compensated pair keeps
// every unit.
TEST(RunningStats, CompensatedSumKeepsLowOrderUnits) {
    // Above 2^53 doubles lie 2 apart, so 2^53 + 1 is a tie that rounds back to 2^53.
    std::vector<double> values{0x1p53};
    for (int i = 0; i < 1000; ++i) values.push_back(1.0);
    RunningStats s = Accumulate(values);
    double naive = 0;
    for (double v : values) naive += v;
    // Confirms the premise: without the loss in the plain sum the next check would prove nothing.
    ASSERT_EQ(naive, 0x1p53);
    EXPECT_EQ(s.sumHigh + s.sumLow, 0x1p53 + 1000.0);
    EXPECT_EQ(s.ReportedMean(), (0x1p53 + 1000.0) / 1001.0);
}

// The square of each value is held exactly by the pair: its low part is the rounding
// error of the product, which fma computes independently.
TEST(RunningStats, SumOfSquaresHoldsExactProducts) {
    // 134217729 is 2^27 + 1 and its square, 2^54 + 2^28 + 1, needs 55 bits, so the low part must
    // be 1. 3.0e150 squares to a finite 9e300, while the squares of the two tiny values underflow
    // to 0.
    for (double y : {0.1, 1.0 / 3.0, 134217729.0, -7.123456789e-200, 3.0e150, 1e-310}) {
        RunningStats s;
        s.Add(y);
        double p = y * y;
        EXPECT_EQ(s.sumSquaresHigh, p) << y;
        EXPECT_EQ(s.sumSquaresLow, std::fma(y, y, -p)) << y;
    }
}

TEST(RunningStats, HugeValuesTakeTheScaledSplit) {
    RunningStats s = Accumulate({1e300, -1e300});
    EXPECT_EQ(s.count, 2u);
    EXPECT_EQ(s.min, -1e300);
    EXPECT_EQ(s.max, 1e300);
    // The two values cancel exactly, so the mean is 0 although their squares are infinite.
    EXPECT_EQ(s.ReportedMean(), 0.0);
    EXPECT_TRUE(std::isinf(s.sumSquaresHigh));  // the squares overflow and propagate
    EXPECT_FALSE(std::isnan(s.sumHigh));
}

TEST(RunningStats, MomentsAgreeWithTwoPassReference) {
    std::mt19937_64 rng(7);
    std::normal_distribution<double> dist(1e6, 3.0);  // large offset: naive sums lose digits
    std::vector<double> values(100000);
    for (double& v : values) v = dist(rng);
    RunningStats s = Accumulate(values);
    Reference ref(values);
    // The tolerance is relative to the offset of 1e6, which makes it 1e-6 in absolute terms.
    EXPECT_NEAR(s.ReportedMean(), static_cast<double>(ref.mean), 1e-12 * 1e6);
    double variance = static_cast<double>(ref.ssd / (values.size() - 1));
    EXPECT_NEAR(s.SampleVariance(), variance, 1e-9 * variance);
    // The squared-deviation sum subtracts n*m*m from the sum of squares: it is exact to a
    // few units in the last place of that sum, not of the result.
    EXPECT_NEAR(s.SquaredDeviationSum(), static_cast<double>(ref.ssd), 8 * DBL_EPSILON * s.sumSquaresHigh);
}

TEST(RunningStats, MergeOfPartsEqualsOneScan) {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> dist(-50.0, 250.0);
    std::vector<double> values(9999);
    for (double& v : values) v = dist(rng);
    RunningStats whole = Accumulate(values);
    RunningStats merged;
    // Three parts of 3333 cover all 9999 values with no remainder.
    for (size_t part = 0; part < 3; ++part) {
        RunningStats p;
        for (size_t i = part * 3333; i < (part + 1) * 3333; ++i) p.Add(values[i]);
        merged.Merge(p);
    }
    // Count, minimum and maximum do not depend on grouping and must match exactly. Mean and
    // variance round differently when added in parts, hence the tolerances below.
    EXPECT_EQ(merged.count, whole.count);
    EXPECT_EQ(merged.min, whole.min);
    EXPECT_EQ(merged.max, whole.max);
    EXPECT_NEAR(merged.ReportedMean(), whole.ReportedMean(), 1e-13 * std::abs(whole.ReportedMean()));
    EXPECT_NEAR(merged.SampleVariance(), whole.SampleVariance(), 1e-12 * whole.SampleVariance());
}

TEST(RunningStats, MergeWithEmptyAccumulators) {
    RunningStats filled = Accumulate({4.0, 8.0, 15.0});
    RunningStats before = filled;
    filled.Merge(RunningStats{});
    EXPECT_EQ(filled.count, before.count);
    EXPECT_EQ(filled.min, before.min);
    EXPECT_EQ(filled.max, before.max);
    EXPECT_EQ(filled.ReportedMean(), before.ReportedMean());
    EXPECT_EQ(filled.SampleVariance(), before.SampleVariance());

    RunningStats empty;
    // With both counts 0 a weighted mean would be 0 / 0, so mean and m2 must stay 0.
    empty.Merge(RunningStats{});
    EXPECT_EQ(empty.count, 0u);
    EXPECT_EQ(empty.mean, 0.0);
    EXPECT_EQ(empty.m2, 0.0);

    RunningStats other = Accumulate({1.0, 2.0});
    RunningStats into;
    into.Merge(other);
    EXPECT_EQ(other.count, 2u);  // the merged-from side is unchanged
    EXPECT_EQ(into.ReportedMean(), 1.5);
    // The mean is 1.5 and both deviations are 0.5, so the variance is (0.25 + 0.25) / 1 = 0.5.
    EXPECT_EQ(into.SampleVariance(), 0.5);
}

}  // namespace
