// Results of the statistics tasks as the host's objects see them: raster statistics, raster
// histograms, stats-histograms and table rows.
#include "parallel/stats_histo_task.h"
#include "parallel/stats_task_factory.h"

#include "block_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace Vu;

// Copies the doubles out, so the result stays usable after the variant is cleared. A variant
// without an array gives an empty vector, which a comparison with expected counts then reports.
// The cast relies on double elements, and the length comes from the first bound alone.
std::vector<double> CountsOf(const VARIANT& v) {
    std::vector<double> out;
    SAFEARRAY* a = dalk::host::PlaneArrayOf(v);
    if (!a) return out;
    const double* d = static_cast<const double*>(a->pvData);
    out.assign(d, d + a->rgsabound[0].cElements);
    return out;
}

// The holder owns the array until this function returns, so the counts have to be copied out
// before then.
std::vector<double> RasterCounts(IRasterHistogram* h) {
    dalk::VariantHolder v;
    h->get_Counts(&v);
    return CountsOf(v);
}

// The zero defaults survive when the histogram does not offer the bins interface, so n == 0 in a
// failed test can mean a missing interface as well as no bins.
struct Bins { LONG n = 0; double lower = 0, upper = 0; };
Bins BinsOf(IRasterHistogram* h) {
    Bins b;
    ComPtr<IRasterHistogramBins> bins;
    QueryTo(h, &bins);
    if (bins) bins->GetBins(&b.n, &b.lower, &b.upper);
    return b;
}

// One block holding `cells`, all valid, through one task of the given maker.
template <class T>
StatsTaskList Scanned(rstPixelType type, std::vector<T> cells, int kind = 2) {
    StatsTaskList stats;
    FilterTaskList filters;
    // The cells form a single row: the makers below take height 1 before width n, while MakeBlock
    // takes n first.
    const LONG n = static_cast<LONG>(cells.size());
    // Kind 2 collects statistics and histogram in one pass, 1 the histogram alone and 0 the
    // statistics alone. Another value would leave the filter list empty, and filters[0] below
    // would be out of range.
    if (kind == 2) PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(true, 1, 1, 1, n, type, stats, filters);
    if (kind == 1) PBStatsHistoTask::s_MakePBHistoTasks(1, 1, 1, n, type, stats, filters);
    if (kind == 0) PBStatsHistoTask::s_MakePBStatsTasks(1, 1, 1, n, type, stats, filters);
    auto block = testblock::MakeBlock<T>(n, 1, type, {cells});
    auto origin = dalk::host::CreatePnt(0, 0);
    IPBFilterTask::Dummy dummy;
    LONG stop = 0;
    // Execute takes the stop pointer by reference, so it needs a named variable of exactly this
    // type. The flag stays 0 and the scan runs to its end.
    const volatile LONG* volatile stopPtr = &stop;
    // The block has to be assigned before Execute. Execute then runs on the calling thread, so the
    // results are complete on return without a pool or a wait.
    filters[0]->AssignPixelBlock(1, filters, origin.Get(), block.Get(), nullptr, nullptr);
    filters[0]->Execute(dummy, stopPtr);
    return stats;
}

TEST(StatsResults, Uint8ThreeFourFourFive) {
    StatsTaskList t = Scanned<uint8_t>(PT_UCHAR, {3, 4, 4, 5});
    ComPtr<IRasterStatistics> s = t[0]->GetRasterStatistics(0);
    ASSERT_TRUE(s);
    VARIANT_BOOL valid = VARIANT_FALSE;
    double mn = 0, mx = 0, mean = 0, sd = 0, count = 0;
    s->get_IsValid(&valid);
    s->get_Minimum(&mn);
    s->get_Maximum(&mx);
    s->get_Mean(&mean);
    s->get_StandardDeviation(&sd);
    s.As<IRasterStatisticsCount>()->get_Count(&count);
    EXPECT_NE(valid, VARIANT_FALSE);
    EXPECT_EQ(mn, 3);
    EXPECT_EQ(mx, 5);
    EXPECT_EQ(mean, 4);
    // The deviations from 4 are -1, 0, 0 and 1, so their squares add up to 2. Dividing by n - 1 =
    // 3 shows that this is the sample form, not the population form.
    EXPECT_DOUBLE_EQ(sd, std::sqrt(2.0 / 3.0));
    EXPECT_EQ(count, 4);

    ComPtr<IRasterHistogram> h = t[0]->GetRasterHistogram(0);
    ASSERT_TRUE(h);
    Bins b = BinsOf(h.Get());
    // One bin per integer value: 5 - 3 + 1 = 3. The upper bound is the last value itself, not the
    // far edge of its bin.
    EXPECT_EQ(b.n, 3);
    EXPECT_EQ(b.lower, 3.0);
    EXPECT_EQ(b.upper, 5.0);
    EXPECT_EQ(RasterCounts(h.Get()), (std::vector<double>{1, 2, 1}));

    ComPtr<IStatsHistogram> shortForm = t[0]->GetStatsHistogram(0, false);
    ASSERT_TRUE(shortForm);
    auto values = shortForm.As<IStatsHistogramValues>();
    LONG binCount = 0;
    double width = 0;
    values->get_BinCount(&binCount);
    values->get_BinWidth(&width);
    values->get_Mean(&mean);
    values->get_StandardDeviation(&sd);
    EXPECT_EQ(binCount, 3);
    EXPECT_EQ(width, 1.0);
    EXPECT_EQ(mean, 4.0);
    EXPECT_DOUBLE_EQ(sd, std::sqrt(2.0 / 3.0));
    dalk::VariantHolder counts;
    values->get_Counts(&counts);
    EXPECT_EQ(CountsOf(counts), (std::vector<double>{1, 2, 1}));

    ComPtr<IStatsHistogram> full = t[0]->GetStatsHistogram(0, true);
    double m[5] = {};
    full.As<IStatsHistogramMoments>()->GetMoments(&m[0], &m[1], &m[2], &m[3], &m[4]);
    // The order is minimum, maximum, count, mean and sum of squared deviations; the last is 2
    // before any division. Count and mean are both 4 here, so this line cannot notice them being
    // swapped; the single cell of -2.5 in the next test can.
    EXPECT_EQ(std::vector<double>(m, m + 5), (std::vector<double>{3, 5, 4, 4, 2}));
}

TEST(StatsResults, ConstantBandAndSingleCell) {
    StatsTaskList constant = Scanned<uint8_t>(PT_UCHAR, {7, 7, 7});
    ComPtr<IRasterHistogram> h = constant[0]->GetRasterHistogram(0);
    ASSERT_TRUE(h);
    Bins b = BinsOf(h.Get());
    // Equal minimum and maximum still give one bin, holding all three cells, instead of an empty
    // histogram.
    EXPECT_EQ(b.n, 1);
    EXPECT_EQ(b.lower, 7.0);
    EXPECT_EQ(b.upper, 7.0);
    EXPECT_EQ(RasterCounts(h.Get()), std::vector<double>{3});

    StatsTaskList single = Scanned<double>(PT_DOUBLE, {-2.5});
    // Starts at 1 so that a getter that leaves its output alone cannot pass for the expected 0.
    // With one cell n - 1 is 0, and the deviation has to come out as 0 rather than as the result
    // of 0 / 0.
    double sd = 1, mean = 0;
    ComPtr<IRasterStatistics> s = single[0]->GetRasterStatistics(0);
    s->get_StandardDeviation(&sd);
    s->get_Mean(&mean);
    EXPECT_EQ(sd, 0.0);
    EXPECT_EQ(mean, -2.5);
    double m[5] = {};
    single[0]->GetStatsHistogram(0, true).As<IStatsHistogramMoments>()->GetMoments(&m[0], &m[1], &m[2], &m[3], &m[4]);
    EXPECT_EQ(m[2], 1.0);
    EXPECT_EQ(m[3], -2.5);
    EXPECT_EQ(m[4], 0.0);
}

TEST(StatsResults, KindsWithoutAHalfGiveNull) {
    // The half a task did not collect comes back as null, so callers have to test the pointer
    // before using it.
    EXPECT_FALSE(Scanned<int16_t>(PT_SHORT, {1, 2}, 1)[0]->GetStatsHistogram(0, true));
    EXPECT_FALSE(Scanned<int16_t>(PT_SHORT, {1, 2}, 0)[0]->GetRasterHistogram(0));
    // A histogram-only task reports statistics marked not valid.
    ComPtr<IRasterStatistics> s = Scanned<int16_t>(PT_SHORT, {1, 2}, 1)[0]->GetRasterStatistics(0);
    VARIANT_BOOL valid = VARIANT_TRUE;
    s->get_IsValid(&valid);
    EXPECT_EQ(valid, VARIANT_FALSE);
}

TEST(StatsResults, FixedBinWindowOfUint16) {
    StatsTaskList t = Scanned<uint16_t>(PT_USHORT, {100, 103, 101, 101});
    ComPtr<IRasterHistogram> h = t[0]->GetRasterHistogram(0);
    EXPECT_EQ(BinsOf(h.Get()).n, 4);
    // Bins are offsets from the minimum 100: 101 occurs twice and lands in bin 1, and 103 lands in
    // bin 3. The unused value 102 keeps its zero bin, so positions still map to values.
    EXPECT_EQ(RasterCounts(h.Get()), (std::vector<double>{1, 2, 0, 1}));
    auto values = t[0]->GetStatsHistogram(0, false).As<IStatsHistogramValues>();
    dalk::VariantHolder counts;
    values->get_Counts(&counts);
    EXPECT_EQ(CountsOf(counts), (std::vector<double>{1, 2, 0, 1}));
}

// Value maps re-bin into 256 bins between minimum and maximum; the reference is the plain
// formula over the same cells.
TEST(StatsResults, ValueMapReBinsInto256) {
    std::vector<int32_t> cells;
    for (int32_t v = -1000; v <= 3000; v += 7) cells.push_back(v);
    // Steps of 7 from -1000 end at 2997, so 3000 is added to make the range exactly 4000 wide.
    cells.push_back(3000);
    StatsTaskList t = Scanned<int32_t>(PT_LONG, cells);
    ComPtr<IRasterHistogram> h = t[0]->GetRasterHistogram(0);
    ASSERT_TRUE(h);
    std::vector<double> expected(256, 0.0);
    // The value -979 gives 21 * 256 / 4000 = 1.344 and goes to bin 1. The maximum gives exactly
    // 256, one past the end, and is clamped to bin 255.
    for (int32_t v : cells) expected[std::min<size_t>(255, static_cast<size_t>((v + 1000.0) * 256.0 / 4000.0))] += 1;
    Bins b = BinsOf(h.Get());
    EXPECT_EQ(b.n, 256);
    EXPECT_EQ(b.lower, -1000.0);
    EXPECT_EQ(b.upper, 3000.0);
    EXPECT_EQ(RasterCounts(h.Get()), expected);
    auto values = t[0]->GetStatsHistogram(0, false).As<IStatsHistogramValues>();
    double width = 0;
    values->get_BinWidth(&width);
    EXPECT_EQ(width, 4000.0 / 256.0);
    dalk::VariantHolder counts;
    values->get_Counts(&counts);
    EXPECT_EQ(CountsOf(counts), expected);
}

// Ranges wider than the largest double re-bin through the half scale in both hand-overs.
TEST(StatsResults, RangeWiderThanTheLargestDouble) {
    StatsTaskList t = Scanned<double>(PT_DOUBLE, {-1e308, 0.0, 1e308});
    // The plain difference of 2e308 overflows to infinity. Halving both ends first keeps it
    // finite: 0.0 lies at half the range and goes to bin 128, and the maximum is clamped from 256
    // to 255.
    std::vector<double> expected(256, 0.0);
    expected[0] = 1;
    expected[128] = 1;
    expected[255] = 1;
    EXPECT_EQ(RasterCounts(t[0]->GetRasterHistogram(0).Get()), expected);
    ComPtr<IStatsHistogram> sh;
    ASSERT_NO_THROW(sh = t[0]->GetStatsHistogram(0, false));
    dalk::VariantHolder counts;
    sh.As<IStatsHistogramValues>()->get_Counts(&counts);
    EXPECT_EQ(CountsOf(counts), expected);
}

TEST(StatsResults, OverflowedMapKeepsStatisticsButNoCounts) {
    // The limit outlives this test, so it is put back right after the scan. Five distinct values
    // against a limit of 3 force the overflow.
    dalk::host::SetUniqueValueLimit(3);
    StatsTaskList t = Scanned<float>(PT_FLOAT, {1, 2, 3, 4, 5});
    dalk::host::SetUniqueValueLimit(65536);
    EXPECT_TRUE(t[0]->HistogramOverflow(0));
    EXPECT_FALSE(t[0]->GetRasterHistogram(0));
    ComPtr<IStatsHistogram> sh = t[0]->GetStatsHistogram(0, false);
    // Unlike the raster histogram, the stats-histogram still exists after an overflow. It carries
    // the mean 15 / 5 = 3 and reports that it has no counts.
    ASSERT_TRUE(sh);
    auto values = sh.As<IStatsHistogramValues>();
    double mean = 0;
    values->get_Mean(&mean);
    EXPECT_EQ(mean, 3.0);
    VARIANT_BOOL has = VARIANT_TRUE;
    values->get_HasHistogram(&has);
    EXPECT_EQ(has, VARIANT_FALSE);
}

TEST(StatsResults, ApproximateBinsOfZeroToTen) {
    ComPtr<IRasterStatistics> s = dalk::host::CreateRasterStatistics();
    s->put_IsValid(VARIANT_TRUE);
    s->put_Minimum(0);
    s->put_Maximum(10);
    StatsTaskList fresh;
    FilterTaskList filters;
    PBStatsHistoTask::s_MakePBHistoTasks(1, 1, 1, 3, PT_DOUBLE, fresh, filters);
    // The bins are laid out from these statistics before any cell is read, so this has to come
    // before Execute. The range is 0 to 10 whatever the cells hold.
    fresh[0]->InitHistogram(0, s.Get(), 10);
    auto block = testblock::MakeBlock<double>(3, 1, PT_DOUBLE, {{0.0, 10.0, 25.0}});
    auto origin = dalk::host::CreatePnt(0, 0);
    IPBFilterTask::Dummy dummy;
    LONG stop = 0;
    const volatile LONG* volatile stopPtr = &stop;
    filters[0]->AssignPixelBlock(1, filters, origin.Get(), block.Get(), nullptr, nullptr);
    filters[0]->Execute(dummy, stopPtr);

    ComPtr<IRasterHistogram> h = fresh[0]->GetRasterHistogram(0);
    ASSERT_TRUE(h);
    Bins b = BinsOf(h.Get());
    // The range is widened by a small fraction, giving a width of 1.00001 and an upper bound of
    // 10.0001. A cell equal to the maximum 10 then falls inside bin 9 instead of on its edge.
    const double width = (10.0 * 1e-5 + 10.0) / 10;
    EXPECT_EQ(b.n, 10);
    EXPECT_EQ(b.lower, 0.0);
    EXPECT_EQ(b.upper, 10 * width);
    EXPECT_GT(b.upper, 10.0);
    std::vector<double> expected(10, 0.0);
    expected[0] = 1;
    // Bin 9 counts the 10 and also the 25, which lies beyond the upper bound and goes into the
    // last bin instead of being dropped.
    expected[9] = 2;
    EXPECT_EQ(RasterCounts(h.Get()), expected);

    auto values = fresh[0]->GetStatsHistogram(0, false);
    EXPECT_FALSE(values);  // a histogram-only task has no statistics to go with it

    // The table rows of an approximate histogram are bin indices.
    ComPtr<IValueCountSink> sink = CreateHostObject<IValueCountSink>(CLSID_ValueCountTable);
    fresh[0]->WriteHistogramToTable(0, sink.Get());
    auto table = sink.As<IValueCountTable>();
    LONG size = 0;
    table->get_Size(&size);
    // Ten bins give two rows because empty bins are not written.
    ASSERT_EQ(size, 2);
    double value = 0, count = 0;
    table->get_Value(1, &value);
    table->get_Count(1, &count);
    EXPECT_EQ(value, 9.0);
    EXPECT_EQ(count, 2.0);
}

TEST(StatsResults, TableRowsOfFixedBinsInAscendingOrder) {
    // The input is out of order and has both ends of the signed range, so rows sorted by raw byte
    // would put -128 after 127.
    StatsTaskList t = Scanned<int8_t>(PT_CHAR, {127, -128, 5, 5});
    ComPtr<IValueCountSink> sink = CreateHostObject<IValueCountSink>(CLSID_ValueCountTable);
    t[0]->WriteHistogramToTable(0, sink.Get());
    auto table = sink.As<IValueCountTable>();
    LONG size = 0;
    table->get_Size(&size);
    ASSERT_EQ(size, 3);
    std::vector<double> values, counts;
    for (LONG i = 0; i < size; ++i) {
        double v = 0, c = 0;
        table->get_Value(i, &v);
        table->get_Count(i, &c);
        values.push_back(v);
        counts.push_back(c);
    }
    EXPECT_EQ(values, (std::vector<double>{-128, 5, 127}));
    EXPECT_EQ(counts, (std::vector<double>{1, 2, 1}));
}

}  // namespace
