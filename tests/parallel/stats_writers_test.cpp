/*
 * Scans small rasters with statistics tasks, writes the results to the dataset and reads them back
 * from its bands or its value table. ScanDataset reads the whole raster as one block, shares it
 * among several tasks on a pool and returns the statistics list that the static writers take. The
 * last test goes through InlineCalcStats instead, which is fed blocks and does its own writing.
 * The unique-value limit and the thread's callback manager outlive a single test, so tests that
 * change them put them back.
 */
#include "parallel/inline_stats.h"
#include "parallel/stats_task_factory.h"
#include "parallel/task_pool.h"

#include "callbacks/vu_callback_manager.h"
#include "parallel/host_classes.h"
#include "raster_fixture.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace Vu;

// Statistics tasks of the dataset's raster, fed every block of it through `n` tasks.
StatsTaskList ScanDataset(IRasterDataset* dataset, LONG n, bool clientSide = true) {
    auto raster = dalk::host::DefaultRaster(dataset);
    auto props = raster.As<IRasterProps>();
    LONG width = 0, height = 0, bands = 0;
    rstPixelType type = PT_UNKNOWN;
    props->get_Width(&width);
    props->get_Height(&height);
    props->get_PixelType(&type);
    raster.As<IRasterBandCollection>()->get_Count(&bands);
    StatsTaskList stats;
    FilterTaskList filters;
    // Height comes before width here, the reverse of the point made for the block below. With
    // clientSide false the tasks are inactive and leave the statistics to the dataset.
    PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(clientSide, n, bands, height, width, type, stats, filters);
    auto size = dalk::host::CreatePnt(width, height);
    ComPtr<IPixelBlock> block;
    raster->CreatePixelBlock(size.Get(), &block);
    auto origin = dalk::host::CreatePnt(0, 0);
    raster->Read(origin.Get(), block.Get());
    ot_ns::task_poolT<IPBFilterTask> pool;
    // One call on the first filter, given the whole list, covers all n tasks. It has to come
    // before any of them is handed to the pool.
    filters[0]->AssignPixelBlock(n, filters, origin.Get(), block.Get(), nullptr, nullptr);
    // The pool gets raw pointers; the filter list keeps ownership and has to live until wait
    // returns.
    for (LONG i = 0; i < n; ++i) pool.run(filters[static_cast<size_t>(i)].get(), &IPBFilterTask::Execute);
    // The results may be read only after every task has finished, and the block and filters are
    // released when this function returns.
    pool.wait();
    return stats;
}

ComPtr<IRasterBand> Band(IRasterDataset* dataset, LONG index) {
    ComPtr<IRasterBand> band;
    ComPtr<IRasterBandCollection> bands;
    QueryTo(dataset, &bands);
    bands->Item(index, &band);
    return band;
}

TEST(StatsWriters, StatisticsAndHistogramReachTheBands) {
    std::vector<int16_t> a(60), b(60);
    // The bands differ on purpose, so results written to the wrong band show up. Band 0 cycles
    // through 0 to 6 with a mean of 174 / 60 = 2.9, and band 1 runs from 0 down to -59 with a mean
    // of -29.5.
    for (size_t i = 0; i < a.size(); ++i) {
        a[i] = static_cast<int16_t>(i % 7);
        b[i] = static_cast<int16_t>(-static_cast<int>(i));
    }
    auto ds = testraster::Make<int16_t>(10, 6, PT_SHORT, {a, b});
    StatsTaskList tasks = ScanDataset(ds.Get(), 4);
    ASSERT_EQ(PBStatsHistoTask::s_WriteStatistics(ds.Get(), tasks), S_OK);
    for (LONG band = 0; band < 2; ++band) {
        ComPtr<IRasterStatistics> s;
        Band(ds.Get(), band)->get_Statistics(&s);
        ASSERT_TRUE(s);
        double mn = 0, mx = 0, mean = 0;
        s->get_Minimum(&mn);
        s->get_Maximum(&mx);
        s->get_Mean(&mean);
        const auto& cells = band == 0 ? a : b;
        double sum = 0;
        for (int16_t v : cells) sum += v;
        EXPECT_EQ(mn, *std::min_element(cells.begin(), cells.end()));
        EXPECT_EQ(mx, *std::max_element(cells.begin(), cells.end()));
        EXPECT_DOUBLE_EQ(mean, sum / 60);
        ComPtr<IRasterHistogram> h;
        Band(ds.Get(), band)->get_Histogram(&h);
        EXPECT_TRUE(h);
    }
}

TEST(StatsWriters, EmptyResultWritesNothing) {
    // Every cell equals the 9.0 passed as the last argument, so the scan has no cell left to
    // count.
    auto ds = testraster::Make<uint8_t>(4, 4, PT_UCHAR, {std::vector<uint8_t>(16, 9)}, 9.0);
    StatsTaskList tasks = ScanDataset(ds.Get(), 1);
    ASSERT_TRUE(tasks[0]->IsEmpty());
    // A scan that counted nothing is a success that leaves the band without statistics, whereas an
    // empty task list is an invalid argument.
    EXPECT_EQ(PBStatsHistoTask::s_WriteStatistics(ds.Get(), tasks), S_OK);
    VARIANT_BOOL has = VARIANT_TRUE;
    Band(ds.Get(), 0)->get_HasStatistics(&has);
    EXPECT_EQ(has, VARIANT_FALSE);
    StatsTaskList none;
    EXPECT_EQ(PBStatsHistoTask::s_WriteStatistics(ds.Get(), none), E_INVALIDARG);
}

TEST(StatsWriters, InactiveTasksLeaveTheStatisticsToTheDataset) {
    auto ds = testraster::Make<uint8_t>(4, 4, PT_UCHAR, {std::vector<uint8_t>(16, 3)});
    StatsTaskList tasks = ScanDataset(ds.Get(), 2, false);
    // The writer reports success although the inactive tasks have nothing to write, so S_OK alone
    // does not show that these tasks supplied the statistics.
    EXPECT_EQ(PBStatsHistoTask::s_WriteStatistics(ds.Get(), tasks), S_OK);
    ComPtr<IRasterStatistics> s;
    Band(ds.Get(), 0)->get_Statistics(&s);
    ASSERT_TRUE(s);  // computed by the dataset itself
    double mean = 0;
    s->get_Mean(&mean);
    EXPECT_EQ(mean, 3.0);
}

TEST(StatsWriters, VatOfTheHistogramRows) {
    std::vector<uint8_t> cells{1, 1, 2, 5, 5, 5, 9, 1, 2};
    auto ds = testraster::Make<uint8_t>(3, 3, PT_UCHAR, {cells});
    // Three tasks share the nine cells, so the counts below hold only if the partial histograms
    // are merged. The value 1, for example, occurs at positions 0, 1 and 7.
    StatsTaskList tasks = ScanDataset(ds.Get(), 3);
    ASSERT_EQ(PBStatsHistoTask::s_WriteStatisticsAndVAT(ds.Get(), tasks), S_OK);
    auto rows = dalk::host::DatasetVat(ds.Get());
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->values, (std::vector<double>{1, 2, 5, 9}));
    EXPECT_EQ(rows->counts, (std::vector<double>{3, 2, 3, 1}));
}

TEST(StatsWriters, UnsignedValuesAboveTheSignedRangeGetNoVat) {
    // The thread's callback manager keeps its pending message while someone holds it.
    ComPtr<IUnknown> unknown;
    ASSERT_EQ(YbCreateInstance(CLSID_VUCallbackManager, nullptr, kCreateContext, uuidof<IUnknown>(), unknown.AsVoid()), S_OK);
    auto callbacks = unknown.As<IVUCallbackManager>();
    // The two values sit on either side of the largest signed 32-bit number: 2147483647 still gets
    // a table, one more does not.
    for (uint32_t maximum : {2147483647u, 2147483648u}) {
        auto ds = testraster::Make<uint32_t>(2, 1, PT_ULONG, {{7u, maximum}});
        StatsTaskList tasks = ScanDataset(ds.Get(), 1);
        HRESULT hr = PBStatsHistoTask::s_WriteStatisticsAndVAT(ds.Get(), tasks);
        LONG kind = 0, code = 0;
        BSTR t1 = nullptr, t2 = nullptr;
        // The caller owns the two returned strings and frees them; SysFreeString accepts null if
        // none were set.
        callbacks->GetMessage(&kind, &code, &t1, &t2);
        SysFreeString(t1);
        SysFreeString(t2);
        if (maximum > 2147483647u) {
            EXPECT_EQ(hr, kStatsNoVatUnsignedRange);
            EXPECT_EQ(kind, 50);
            EXPECT_EQ(code, 10663);
            EXPECT_FALSE(dalk::host::DatasetVat(ds.Get()));
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_TRUE(dalk::host::DatasetVat(ds.Get()));
        }
        // Clears the message, since the same manager serves the next round and whatever runs later
        // on this thread.
        BString empty(L"");
        callbacks->SetMessage(0, 0, empty, empty);
    }
}

TEST(StatsWriters, OverflowedBandZeroGetsNoVat) {
    // Three distinct values against a limit of 2 overflow the histogram. The limit is restored
    // before the writer runs, so the refusal below comes from the overflow recorded in the task.
    dalk::host::SetUniqueValueLimit(2);
    auto ds = testraster::Make<int32_t>(3, 1, PT_LONG, {{1, 2, 3}});
    StatsTaskList tasks = ScanDataset(ds.Get(), 1);
    dalk::host::SetUniqueValueLimit(65536);
    EXPECT_EQ(PBStatsHistoTask::s_WriteStatisticsAndVAT(ds.Get(), tasks), kStatsNoVatTooManyValues);
    EXPECT_FALSE(dalk::host::DatasetVat(ds.Get()));
}

// A band whose exact histogram passed the unique-value limit gets its histogram from the
// host's calculator: 256 bins over the band's minimum and maximum, counted here cell by cell.
TEST(StatsWriters, OverflowedBandGetsTheCalculatorsHistogram) {
    std::vector<int32_t> cells(40 * 25);
    // The modulus 3001 is prime and does not divide 7919, so the 1000 cells are all different, far
    // above the limit of 100. They lie between -1000 and 2000.
    for (size_t i = 0; i < cells.size(); ++i) cells[i] = int32_t((i * 7919) % 3001) - 1000;
    auto ds = testraster::Make<int32_t>(40, 25, PT_LONG, {cells});
    dalk::host::SetUniqueValueLimit(100);
    StatsTaskList tasks = ScanDataset(ds.Get(), 2);
    dalk::host::SetUniqueValueLimit(65536);
    ASSERT_TRUE(tasks[0]->HistogramOverflow(0));
    ASSERT_EQ(PBStatsHistoTask::s_WriteStatistics(ds.Get(), tasks), S_OK);
    ComPtr<IRasterHistogram> histogram;
    Band(ds.Get(), 0)->get_Histogram(&histogram);
    ASSERT_TRUE(histogram);
    dalk::VariantHolder counts;
    ASSERT_EQ(histogram->get_Counts(&counts), S_OK);
    SAFEARRAY* array = dalk::host::PlaneArrayOf(counts);
    ASSERT_TRUE(array);
    // The size is asserted first because the loop below reads exactly 256 elements.
    ASSERT_EQ(array->rgsabound[0].cElements, 256u);
    const double lo = *std::min_element(cells.begin(), cells.end()), hi = *std::max_element(cells.begin(), cells.end());
    std::vector<double> expected(256, 0.0);
    // The bin is the distance from the minimum divided by the bin width, rounded down. The maximum
    // would give 256 and is clamped to 255.
    for (int32_t v : cells) expected[size_t(std::min<double>(255, std::floor((v - lo) / ((hi - lo) / 256))))] += 1;
    std::vector<double> got(256);
    for (LONG i = 0; i < 256; ++i) {
        VARIANT element;
        VariantInit(&element);
        // SafeArrayGetElement copies the bare element to the given address, here a double. The
        // variant only provides the storage; its type field is not set.
        ASSERT_EQ(SafeArrayGetElement(array, &i, &element.dblVal), S_OK);
        got[size_t(i)] = element.dblVal;
    }
    EXPECT_EQ(got, expected);
}

TEST(InlineCalcStats, FeedsOneTaskSharedByCopies) {
    // Without a raster there is nothing to collect: Update accepts null arguments without effect
    // and Write reports failure.
    InlineCalcStats none(nullptr, true);
    none.Update(nullptr, nullptr);
    EXPECT_EQ(none.Write(eStatsNone, nullptr), E_FAIL);

    std::vector<uint8_t> cells{4, 8, 15, 16, 23, 42};
    auto ds = testraster::Make<uint8_t>(3, 2, PT_UCHAR, {cells});
    auto raster = dalk::host::DefaultRaster(ds.Get());
    InlineCalcStats stats(raster.Get(), true);
    // The copy is made before any block is seen and is the only one fed, so what stats writes
    // later has to come from the shared task.
    InlineCalcStats copy = stats;
    auto size = dalk::host::CreatePnt(3, 2);
    ComPtr<IPixelBlock> block;
    raster->CreatePixelBlock(size.Get(), &block);
    auto origin = dalk::host::CreatePnt(0, 0);
    raster->Read(origin.Get(), block.Get());
    copy.Update(origin.Get(), block.Get());
    // Asking to write nothing fails but does not use up the results: the next call still writes
    // them.
    EXPECT_EQ(stats.Write(eStatsNone, ds.Get()), E_FAIL);
    ASSERT_EQ(stats.Write(eStatsWrite, ds.Get()), S_OK);
    ComPtr<IRasterStatistics> s;
    Band(ds.Get(), 0)->get_Statistics(&s);
    ASSERT_TRUE(s);
    double mean = 0, count = 0;
    s->get_Mean(&mean);
    s.As<IRasterStatisticsCount>()->get_Count(&count);
    EXPECT_EQ(count, 6.0);  // counted once, through the copy
    // 4 + 8 + 15 + 16 + 23 + 42 = 108, so the mean is 18.
    EXPECT_EQ(mean, 108.0 / 6);

    EXPECT_TRUE(InlineCalcStats::s_bDefaultClientStatsHisto(nullptr));
    EXPECT_TRUE(InlineCalcStats::s_bDefaultClientStatsHisto(ds.Get()));
}

}  // namespace
