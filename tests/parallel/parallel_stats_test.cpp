/*
 * Runs ParallelCalcStatsHisto on rasters built from known cells and compares the outcome with a
 * plain loop over the same cells. A successful call gives one pair of statistics and histogram per
 * band, which Read and Counts turn into plain values. Reference is fed the cells that are neither
 * NoData nor masked and holds the expected figures. Integer cells asked for 0 bins get one bin per
 * value, while float and double cells get the requested number of equal bins. The bad-argument and
 * cancel tests check that the result vector keeps its size.
 */
#include "parallel/parallel_stats.h"

#include "raster_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace {

using namespace Vu;

struct Stats { bool valid = false; double count = 0, min = 0, max = 0, mean = 0, sd = 0; };
// A null pointer gives the default Stats, with valid false and the figures 0. The count comes from
// a separate interface and stays 0 if the object does not offer it.
Stats Read(IRasterStatistics* s) {
    Stats r;
    if (!s) return r;
    VARIANT_BOOL v = VARIANT_FALSE;
    s->get_IsValid(&v);
    r.valid = v != VARIANT_FALSE;
    s->get_Minimum(&r.min);
    s->get_Maximum(&r.max);
    s->get_Mean(&r.mean);
    s->get_StandardDeviation(&r.sd);
    ComPtr<IRasterStatisticsCount> c;
    if (SUCCEEDED(QueryTo(s, &c)) && c) c->get_Count(&r.count);
    return r;
}

// Copies the counts while the variant through which the array is reached is still in scope. A
// histogram without an array gives an empty vector.
std::vector<double> Counts(IRasterHistogram* h) {
    dalk::VariantHolder v;
    h->get_Counts(&v);
    SAFEARRAY* a = dalk::host::PlaneArrayOf(v);
    if (!a) return {};
    const double* d = static_cast<const double*>(a->pvData);
    return std::vector<double>(d, d + a->rgsabound[0].cElements);
}

// Brute-force statistics of the cells that are not NoData (and, with a mask, valid there).
struct Reference {
    uint64_t count = 0;
    double min = DBL_MAX, max = -DBL_MAX;
    long double sum = 0, sumSq = 0;
    std::map<double, double> counts;
    void Add(double v) {
        ++count;
        min = std::min(min, v);
        max = std::max(max, v);
        sum += v;
        sumSq += static_cast<long double>(v) * v;
        counts[v] += 1;
    }
    double Mean() const { return static_cast<double>(sum / count); }
    // Divides by count - 1, so it needs at least two values: 1, 2, 3 give sum 6 and sumSq 14, then
    // (14 - 36 / 3) / 2 = 1 and a deviation of 1.
    double SampleSd() const { return static_cast<double>(std::sqrt((sumSq - sum * sum / count) / (count - 1))); }
};

constexpr LONG kWidth = 203, kHeight = 1300;  // three blocks of up to 512 rows

TEST(ParallelCalcStatsHisto, BadArgumentsLeaveResultsAlone) {
    auto ds = testraster::Make<uint8_t>(10, 10, PT_UCHAR, {std::vector<uint8_t>(100, 1)});
    auto raster = dalk::host::DefaultRaster(ds.Get());
    // The raster has one band, so a call that filled in results would leave one entry; three
    // entries show that the vector was not rebuilt.
    std::vector<StatsHistoPair> results(3);
    EXPECT_EQ(ParallelCalcStatsHisto(nullptr, 2, raster.Get(), nullptr, false, -1, results), E_INVALIDARG);
    EXPECT_EQ(ParallelCalcStatsHisto(nullptr, 0, raster.Get(), nullptr, false, 0, results), E_INVALIDARG);
    EXPECT_EQ(results.size(), 3u);
}

TEST(ParallelCalcStatsHisto, IntegerRasterOnePassAtEveryTaskCount) {
    std::mt19937_64 rng(3);
    std::vector<uint8_t> band1(kWidth * kHeight), band2(kWidth * kHeight);
    Reference ref1, ref2;
    for (size_t i = 0; i < band1.size(); ++i) {
        band1[i] = static_cast<uint8_t>(rng() % 200);  // 0 is NoData
        band2[i] = static_cast<uint8_t>(50 + rng() % 10);
        if (band1[i] != 0) ref1.Add(band1[i]);
        ref2.Add(band2[i]);
    }
    auto ds = testraster::Make<uint8_t>(kWidth, kHeight, PT_UCHAR, {band1, band2}, 0.0);
    ASSERT_TRUE(ds);
    auto raster = dalk::host::DefaultRaster(ds.Get());

    std::vector<StatsHistoPair> first;
    // Tries each task count from 1 up to the number of hardware threads, 16 at most. How the cells
    // are shared out must not show in the figures.
    for (LONG n = 1; n <= static_cast<LONG>(std::min(ot_ns::hardware_thread_count(), 16u)); ++n) {
        std::vector<StatsHistoPair> results;
        ASSERT_EQ(ParallelCalcStatsHisto(nullptr, n, raster.Get(), nullptr, false, 0, results), 0) << n;
        ASSERT_EQ(results.size(), 2u);
        for (int b = 0; b < 2; ++b) {
            const Reference& ref = b == 0 ? ref1 : ref2;
            Stats s = Read(results[static_cast<size_t>(b)].first.Get());
            SCOPED_TRACE(::testing::Message() << "tasks " << n << " band " << b);
            EXPECT_TRUE(s.valid);
            EXPECT_EQ(s.count, static_cast<double>(ref.count));
            EXPECT_EQ(s.min, ref.min);
            EXPECT_EQ(s.max, ref.max);
            EXPECT_NEAR(s.mean, ref.Mean(), 1e-12 * ref.Mean());
            EXPECT_NEAR(s.sd, ref.SampleSd(), 1e-10 * ref.SampleSd());
            ASSERT_TRUE(results[static_cast<size_t>(b)].second);
            std::vector<double> expected;
            // One bin per whole number from min to max, including numbers that no cell has, which
            // count 0. Band 2 thus gives ten bins, for 50 to 59.
            for (double v = ref.min; v <= ref.max; ++v) expected.push_back(ref.counts.count(v) ? ref.counts.at(v) : 0.0);
            EXPECT_EQ(Counts(results[static_cast<size_t>(b)].second.Get()), expected);
            if (n > 1) {
                // Integer sums are exact: the mean is the same at every task count.
                EXPECT_EQ(s.mean, Read(first[static_cast<size_t>(b)].first.Get()).mean);
            }
        }
        // The run with one task is the yardstick for the later ones. It comes first in the loop,
        // so first is filled before n = 2 reads it.
        if (n == 1) first = results;
    }
}

TEST(ParallelCalcStatsHisto, FloatRasterStatisticsThenApproximateHistogram) {
    std::mt19937_64 rng(5);
    std::uniform_real_distribution<float> dist(-40.f, 90.f);
    std::vector<float> cells(kWidth * kHeight);
    Reference ref;
    for (float& c : cells) {
        c = dist(rng);
        ref.Add(c);
    }
    auto ds = testraster::Make<float>(kWidth, kHeight, PT_FLOAT, {cells});
    auto raster = dalk::host::DefaultRaster(ds.Get());
    std::vector<StatsHistoPair> results;
    const LONG bins = 64;
    ASSERT_EQ(ParallelCalcStatsHisto(nullptr, 4, raster.Get(), nullptr, false, bins, results), 0);
    Stats s = Read(results[0].first.Get());
    EXPECT_EQ(s.count, static_cast<double>(ref.count));
    EXPECT_EQ(s.min, ref.min);
    EXPECT_EQ(s.max, ref.max);
    EXPECT_NEAR(s.mean, ref.Mean(), 1e-12 * std::abs(ref.Mean()));
    EXPECT_NEAR(s.sd, ref.SampleSd(), 1e-10 * ref.SampleSd());

    // Bins in single precision over [min, max], widened by 1e-5.
    const float lo = static_cast<float>(ref.min), hi = static_cast<float>(ref.max);
    // The steps must keep the task's order and precision, because the counts are compared exactly
    // and a tiny difference could move a cell across a bin edge. For a range of -40 to 90 the
    // width is 130.0013 / 64 = 2.0313, so a cell of 0 falls at 19.69, in bin 19.
    const float width = static_cast<float>((((ref.max - ref.min) * 1e-5 + hi) - lo) / bins);
    const float inverse = 1.0f / width;
    std::vector<double> expected(bins, 0.0);
    for (float c : cells) expected[std::min<size_t>(bins - 1, static_cast<size_t>((c - lo) * inverse))] += 1;
    ASSERT_TRUE(results[0].second);
    EXPECT_EQ(Counts(results[0].second.Get()), expected);
}

TEST(ParallelCalcStatsHisto, MaskRasterRestrictsTheCells) {
    std::vector<int16_t> cells(kWidth * kHeight), mask(kWidth * kHeight);
    Reference ref;
    for (size_t i = 0; i < cells.size(); ++i) {
        cells[i] = static_cast<int16_t>(static_cast<int>(i % 977) - 400);
        // Masks each third cell from cell 0 on: 87967 of the 263900 cells go and 175933 stay. The
        // extremes -400 and 576 also occur in cells that stay, so the count is the figure that
        // shows the mask at work.
        mask[i] = static_cast<int16_t>(i % 3 == 0 ? 0 : 1);  // 0 is NoData in the mask
        if (mask[i] != 0) ref.Add(cells[i]);
    }
    auto ds = testraster::Make<int16_t>(kWidth, kHeight, PT_SHORT, {cells});
    auto maskDs = testraster::Make<int16_t>(kWidth, kHeight, PT_SHORT, {mask}, 0.0);
    std::vector<StatsHistoPair> results;
    ASSERT_EQ(ParallelCalcStatsHisto(nullptr, 3, dalk::host::DefaultRaster(ds.Get()).Get(),
                                     dalk::host::DefaultRaster(maskDs.Get()).Get(), false, 0, results),
              0);
    Stats s = Read(results[0].first.Get());
    EXPECT_EQ(s.count, static_cast<double>(ref.count));
    EXPECT_EQ(s.min, ref.min);
    EXPECT_EQ(s.max, ref.max);
}

TEST(ParallelCalcStatsHisto, CancelEndsWithAbortAndRestoresTheProgressor) {
    auto ds = testraster::Make<float>(kWidth, kHeight, PT_FLOAT, {std::vector<float>(kWidth * kHeight, 2.f)});
    int calls = 0;
    // True means go on: the first query passes and the second one cancels.
    auto tracker = dalk::host::CreateTrackCancel([&] { return ++calls < 2; });
    auto progressor = dalk::host::CreateStepProgressor();
    tracker->putref_Progressor(progressor.Get());
    std::vector<StatsHistoPair> results(5);
    EXPECT_EQ(ParallelCalcStatsHisto(tracker.Get(), 2, dalk::host::DefaultRaster(ds.Get()).Get(), nullptr, false, 0, results),
              E_ABORT);
    EXPECT_EQ(results.size(), 5u);
    EXPECT_FALSE(results[0].first);
    ComPtr<IRasterDatasetLock> lock = ds.As<IRasterDatasetLock>();
    VARIANT_BOOL locked = VARIANT_TRUE;
    lock->get_IsLocked(&locked);
    EXPECT_EQ(locked, VARIANT_FALSE);  // the cursor's lock went with it
    ComPtr<IProgressor> back;
    tracker->get_Progressor(&back);
    EXPECT_TRUE(back);
    auto log = dalk::host::ProgressorLog(progressor.Get());
    // front and back need a log that is not empty. The last entry must be Hide even after a
    // cancel, so that the progress display does not stay open.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.front(), "MinRange 0");
    EXPECT_EQ(log.back(), "Hide");
}

TEST(ParallelCalcStatsHisto, GivenStatisticsSkipTheStatisticsPass) {
    auto ds = testraster::Make<double>(20, 20, PT_DOUBLE, {std::vector<double>(400, 1.5)});
    auto raster = dalk::host::DefaultRaster(ds.Get());
    std::vector<StatsHistoPair> results;
    // No statistics on the band yet: nothing to use.
    EXPECT_EQ(ParallelCalcStatsHisto(nullptr, 2, raster.Get(), nullptr, true, 10, results), E_FAIL);

    ComPtr<IRasterBandCollection> bands = ds.As<IRasterBandCollection>();
    ComPtr<IRasterBand> band;
    bands->Item(0, &band);
    // The cells are all 1.5, so a minimum of 0, a maximum of 3 and a mean of 1 can only come from
    // the statistics attached here.
    ComPtr<IRasterStatistics> given = dalk::host::CreateRasterStatistics();
    given->put_IsValid(VARIANT_TRUE);
    given->put_Minimum(0.0);
    given->put_Maximum(3.0);
    given->put_Mean(1.0);
    band.As<IRasterBandEdit>()->AlterStatistics(given.Get());
    ASSERT_EQ(ParallelCalcStatsHisto(nullptr, 2, raster.Get(), nullptr, true, 10, results), 0);
    Stats s = Read(results[0].first.Get());
    EXPECT_EQ(s.min, 0.0);
    EXPECT_EQ(s.max, 3.0);
    EXPECT_EQ(s.mean, 1.0);  // the band's own, not recomputed
    std::vector<double> expected(10, 0.0);
    // The width is 3.00003 / 10 = 0.300003 and 1.5 / 0.300003 = 4.99995, so all 400 cells land in
    // bin 4, not 5.
    expected[static_cast<size_t>(1.5 / ((3.0 * 1e-5 + 3.0) / 10))] = 400;
    EXPECT_EQ(Counts(results[0].second.Get()), expected);
}

// The host reads NaN cells as invalid, so a band of only NaN has no valid statistics; then
// no band gets a histogram pass, and the call still succeeds with the statistics pass.
TEST(ParallelCalcStatsHisto, BandWithoutValidCellsSkipsTheHistogramPass) {
    std::vector<float> nan(400, std::nanf("")), ok(400);
    // The second band holds 0 to 399. The NaN band before it must not keep it from getting its own
    // statistics, with a count of 400 and a maximum of 399.
    for (size_t i = 0; i < ok.size(); ++i) ok[i] = static_cast<float>(i);
    auto ds = testraster::Make<float>(20, 20, PT_FLOAT, {nan, ok});
    std::vector<StatsHistoPair> results;
    ASSERT_EQ(ParallelCalcStatsHisto(nullptr, 2, dalk::host::DefaultRaster(ds.Get()).Get(), nullptr, false, 8, results), 0);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_FALSE(Read(results[0].first.Get()).valid);
    Stats s = Read(results[1].first.Get());
    EXPECT_TRUE(s.valid);
    EXPECT_EQ(s.count, 400.0);
    EXPECT_EQ(s.max, 399.0);
    EXPECT_FALSE(results[0].second);
    EXPECT_FALSE(results[1].second);
}

}  // namespace
