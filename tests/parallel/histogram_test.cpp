/*
 * Feeds values into the histogram kinds and reads their bins, maps and totals directly. Small
 * integer types have one bin per possible value; int32, float and double count distinct values in
 * a map up to a limit; the approximate kind spreads a range over equal bins once Init has set it.
 * MergeBins adds one histogram to another, and what happens to the source differs: the map and
 * approximate kinds empty it, while fixed bins leave it unchanged.
 */
#include "parallel/histogram.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Vu::PBApproximateHisto;
using Vu::PBHisto;

// The bin is the value less the type's minimum: for char, -128 goes to 0, -1 to 127 and 127 to
// 255.
TEST(FixedBinHistogram, SignedKindsStartAtTheirMinimum) {
    PBHisto<char> s8;
    s8.AddValue(-128);
    s8.AddValue(127);
    s8.AddValue(-1);
    EXPECT_EQ(s8.bins.size(), 256u);
    EXPECT_EQ(s8.bins[0], 1u);
    EXPECT_EQ(s8.bins[255], 1u);
    EXPECT_EQ(s8.bins[127], 1u);

    PBHisto<int16_t> s16;
    s16.AddValue(-32768);
    EXPECT_EQ(s16.bins.size(), 65536u);
    EXPECT_EQ(s16.bins[0], 1u);

    PBHisto<uint16_t> u16;
    u16.AddValue(65535);
    EXPECT_EQ(u16.bins[65535], 1u);
}

TEST(FixedBinHistogram, MergeAddsAndLeavesOtherUnchanged) {
    PBHisto<unsigned char> a, b;
    a.AddValue(3);
    b.AddValue(3);
    b.AddValue(200);
    a.MergeBins(b);
    EXPECT_EQ(a.bins[3], 2u);
    EXPECT_EQ(a.bins[200], 1u);
    EXPECT_EQ(b.Total(), 2u);
    EXPECT_FALSE(a.Overflow());
}

TEST(ValueMapHistogram, LimitIsInclusiveAndOverflowIsFinal) {
    PBHisto<int32_t> h(3);
    for (int32_t v : {5, 6, 7, 5}) h.AddValue(v);
    EXPECT_FALSE(h.Overflow());
    EXPECT_EQ(h.map.size(), 3u);
    EXPECT_EQ(h.map.at(5), 2u);
    // A fourth distinct value passes the limit of 3: the counts are dropped and later values are
    // ignored.
    h.AddValue(8);
    EXPECT_TRUE(h.Overflow());
    EXPECT_TRUE(h.map.empty());
    h.AddValue(5);  // known before, not counted any more
    EXPECT_TRUE(h.map.empty());
    EXPECT_EQ(h.Total(), 0u);
}

TEST(ValueMapHistogram, NaNUsesUpTheLimitAndSignedZerosAreOneValue) {
    PBHisto<double> h(3);
    h.AddValue(0.0);
    h.AddValue(-0.0);
    EXPECT_EQ(h.map.size(), 1u);
    EXPECT_EQ(h.map.begin()->second, 2u);
    // NaN is not equal to itself, so each one takes a new place: the zero and two NaNs fill the
    // limit of 3, and the third NaN passes it.
    h.AddValue(std::nan(""));
    h.AddValue(std::nan(""));
    EXPECT_EQ(h.map.size(), 3u);
    h.AddValue(std::nan(""));
    EXPECT_TRUE(h.Overflow());
}

TEST(ValueMapHistogram, MergeSpreadsOverflowAndEmptiesTheOther) {
    struct Case {
        const char* name;
        std::vector<float> a, b;
        bool overflowA, overflowB;
        bool expectOverflow;
        size_t expectSize;
    };
    const Case cases[] = {
        {"union within limit", {1, 2}, {2, 3}, false, false, false, 3},
        {"union past limit", {1, 2}, {3, 4}, false, false, true, 0},
        {"into overflowed", {}, {1}, true, false, true, 0},
        {"from overflowed", {1}, {}, false, true, true, 0},
    };
    for (const Case& c : cases) {
        PBHisto<float> a(3), b(3);
        for (float v : c.a) a.AddValue(v);
        for (float v : c.b) b.AddValue(v);
        // Four distinct values against a limit of 3 push the histogram into overflow before the
        // merge.
        if (c.overflowA) for (float v : {10.f, 11.f, 12.f, 13.f}) a.AddValue(v);
        if (c.overflowB) for (float v : {10.f, 11.f, 12.f, 13.f}) b.AddValue(v);
        a.MergeBins(b);
        EXPECT_EQ(a.Overflow(), c.expectOverflow) << c.name;
        EXPECT_EQ(a.map.size(), c.expectSize) << c.name;
        EXPECT_TRUE(b.map.empty()) << c.name;
    }
    PBHisto<float> a(3), b(3);
    a.AddValue(2);
    b.AddValue(2);
    b.AddValue(2);
    a.MergeBins(b);
    EXPECT_EQ(a.map.at(2.f), 3u);
}

TEST(ApproximateHistogram, BinsOfZeroToTen) {
    PBApproximateHisto<double> h;
    h.Init(0.0, 10.0, 10);
    EXPECT_EQ(h.binWidth, (10.0 * 1e-5 + 10.0) / 10);
    EXPECT_EQ(h.inverseBinWidth, 1.0 / h.binWidth);
    // The width is 1.00001, so the upper end 10.0 falls at 9.9999 in bin 9, and 5.0 at 4.99995 in
    // bin 4. Values outside the range count in the nearest end bin.
    struct { double value; size_t bin; } cases[] = {{10.0, 9}, {-3.0, 0}, {25.0, 9}, {0.0, 0}, {4.99, 4}, {5.0, 4}};
    for (auto c : cases) {
        PBApproximateHisto<double> one;
        one.Init(0.0, 10.0, 10);
        one.AddValue(c.value);
        EXPECT_EQ(one.bins[c.bin], 1u) << c.value;
        EXPECT_EQ(one.Total(), 1u) << c.value;
    }
}

TEST(ApproximateHistogram, FloatKindWorksInSinglePrecision) {
    PBApproximateHisto<float> h;
    h.Init(0.1, 0.7, 3);
    EXPECT_EQ(h.min, 0.1f);
    EXPECT_EQ(h.max, 0.7f);
    // The ends are rounded to float first, while the 1e-5 widening uses the double range; the
    // finished width is then rounded again.
    double widened = ((0.7 - 0.1) * 1e-5 + static_cast<double>(0.7f)) - static_cast<double>(0.1f);
    EXPECT_EQ(h.binWidth, static_cast<float>(widened / 3));
    h.AddValue(0.7f);
    EXPECT_EQ(h.bins[2], 1u);
}

TEST(ApproximateHistogram, InvalidSetUpThrows) {
    PBApproximateHisto<double> h;
    for (auto [lo, hi, n] : {std::tuple{0.0, 1.0, 0}, std::tuple{2.0, 1.0, 5}}) {
        try {
            h.Init(lo, hi, n);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "histogram construction error");
        }
    }
    EXPECT_TRUE(h.bins.empty());
}

// Values that no bin can hold (NaN; any value before Init) count nowhere, and a range
// wider than float can span keeps every index inside the bins.
TEST(ApproximateHistogram, OutOfRangeArithmeticStaysInsideTheBins) {
    PBApproximateHisto<float> none;
    none.AddValue(1.0f);
    EXPECT_TRUE(none.bins.empty());

    PBApproximateHisto<float> wide;
    // The span of 6e38 is beyond the largest float, about 3.4e38. The index must still be held in
    // range: 3e38 and infinity both land in bin 15.
    wide.Init(-3e38, 3e38, 16);
    for (float v : {-3e38f, 0.0f, 3e38f, std::numeric_limits<float>::infinity(), std::nanf("")}) wide.AddValue(v);
    EXPECT_EQ(wide.bins.size(), 16u);
    EXPECT_EQ(wide.Total(), 4u);  // NaN not counted
    EXPECT_EQ(wide.bins[0], 1u);
    EXPECT_EQ(wide.bins[15], 2u);

    PBApproximateHisto<double> a, b;
    a.Init(0, 1, 4);
    b.Init(0, 1, 4);
    // The bins are a quarter wide: 0.6 / 0.25 = 2.4, so bin 2.
    b.AddValue(0.6);
    a.MergeBins(b);
    EXPECT_EQ(a.bins[2], 1u);
    EXPECT_TRUE(b.bins.empty());
}

}  // namespace
