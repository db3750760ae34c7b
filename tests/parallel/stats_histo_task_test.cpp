/*
 * Runs statistics and histogram tasks over pixel blocks on a real thread pool and compares what
 * they gather with values worked out by hand or by brute force. A factory fills two lists that
 * refer to the same task objects, one for reading results and one for running. For each block,
 * task 0 assigns the work, the pool executes the tasks, and task 0 finishes the block once they
 * are done. Each task collects only its own share, so the others are merged into task 0 before a
 * total is read.
 */
#include "parallel/stats_histo_task.h"
#include "parallel/stats_task_factory.h"
#include "parallel/task_pool.h"

#include "block_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>

namespace {

using namespace Vu;

// The two flags stand for statistics and histogram. Further down, tasks with statistics only use
// <true, false> and tasks with a histogram only use <false, true>.
template <class H>
using SinglePass = PBStatsHistoTaskImpl<true, true, H>;

// Runs one block through n tasks exactly as a driver does, on the real pool.
void RunBlock(FilterTaskList& tasks, LONG n, IPnt* origin, IPixelBlock* block, IPixelBlock* mask = nullptr) {
    ot_ns::task_poolT<IPBFilterTask> pool;
    // Has to come before the first run, because it gives all n tasks their share of this block.
    tasks[0]->AssignPixelBlock(n, tasks, origin, block, nullptr, mask);
    for (LONG i = 0; i < n; ++i) ASSERT_EQ(pool.run(tasks[static_cast<size_t>(i)].get(), &IPBFilterTask::Execute), 0);
    // FinishPixelBlock may follow only after this wait, when no task is still working on the
    // block.
    ASSERT_EQ(pool.wait(), 0);
    tasks[0]->FinishPixelBlock(n, tasks);
}

// The cast gives null if task 0 is of another class, and the callers use the result at once, so
// Impl must name exactly the instance the factory made.
template <class Impl>
Impl* First(StatsTaskList& tasks) { return dynamic_cast<Impl*>(tasks[0].get()); }

// ---- thread-count invariance over random rasters and masks -------------------------------

template <class T> struct Traits;
// Ties a cell type to the pixel type passed to the factory and to the histogram class expected
// back. The two must agree, or First finds no matching task.
template <> struct Traits<uint8_t> { static constexpr rstPixelType type = PT_UCHAR; using H = PBHisto<unsigned char>; };
template <> struct Traits<int16_t> { static constexpr rstPixelType type = PT_SHORT; using H = PBHisto<short>; };
template <> struct Traits<int32_t> { static constexpr rstPixelType type = PT_LONG; using H = PBHisto<int32_t>; };
template <> struct Traits<float> { static constexpr rstPixelType type = PT_FLOAT; using H = PBHisto<float>; };
template <> struct Traits<double> { static constexpr rstPixelType type = PT_DOUBLE; using H = PBHisto<double>; };

template <class T>
class StatsTaskInvariance : public ::testing::Test {};
using CellTypes = ::testing::Types<uint8_t, int16_t, int32_t, float, double>;
TYPED_TEST_SUITE(StatsTaskInvariance, CellTypes);

// A raster of 2 x 2 blocks (the last row and column of blocks reach past the raster),
// two bands, random cells and about a third of them invalid.
template <class T>
struct RandomRaster {
    // Blocks start at rows 0 and 30 and columns 0 and 40, so they reach row 59 and column 79,
    // while the raster ends at row 52 and column 70.
    static constexpr LONG kRows = 53, kCols = 71, kBlockRows = 30, kBlockCols = 40, kBands = 2;
    struct Block { LONG x, y; std::vector<std::vector<T>> cells; std::vector<std::vector<bool>> valid; };
    std::vector<Block> blocks;

    // The seed fixes cells and validity, so all scans and the brute-force reference see the same
    // data.
    explicit RandomRaster(uint64_t seed) {
        std::mt19937_64 rng(seed);
        for (LONG y = 0; y < kRows; y += kBlockRows)
            for (LONG x = 0; x < kCols; x += kBlockCols) {
                Block b{x, y, {}, {}};
                for (LONG band = 0; band < kBands; ++band) {
                    std::vector<T> cells(kBlockRows * kBlockCols);
                    std::vector<bool> valid(cells.size());
                    for (size_t i = 0; i < cells.size(); ++i) {
                        // Small integer types take the low bits of a random number and so cover
                        // their whole range. The 32-bit integers are held to 10001 possible
                        // values, so that repeats can be expected and the histogram counts more
                        // than single hits.
                        if constexpr (std::is_floating_point_v<T>) cells[i] = static_cast<T>(std::uniform_real_distribution<double>(-1e3, 5e3)(rng));
                        else if constexpr (sizeof(T) == 4) cells[i] = static_cast<T>(std::uniform_int_distribution<int32_t>(-5000, 5000)(rng));
                        else cells[i] = static_cast<T>(rng());
                        valid[i] = rng() % 3 != 0;
                    }
                    b.cells.push_back(cells);
                    b.valid.push_back(valid);
                }
                blocks.push_back(std::move(b));
            }
    }

    // Makes a new block each time, because the tasks clear mask bits inside the block they are
    // given. A block kept from an earlier scan would arrive already clipped.
    ComPtr<IPixelBlock3> Make(const Block& b) const {
        auto block = testblock::MakeBlock<T>(kBlockCols, kBlockRows, Traits<T>::type, b.cells);
        for (LONG band = 0; band < kBands; ++band)
            for (size_t i = 0; i < b.valid[static_cast<size_t>(band)].size(); ++i)
                testblock::SetValid(block.Get(), band, i, b.valid[static_cast<size_t>(band)][i]);
        return block;
    }
};

// A whole scan with n tasks: every block goes through the same tasks, so their records grow from
// block to block, and the merge at the end leaves the total in task 0.
template <class H>
StatsTaskList Scan(const auto& raster, LONG n) {
    StatsTaskList stats;
    FilterTaskList filters;
    // Takes the size of the raster, not of the block; the tasks need it to tell which cells of an
    // edge block lie outside.
    PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(true, n, raster.kBands, raster.kRows, raster.kCols,
                                                        Traits<typename H::value_type>::type, stats, filters);
    for (const auto& b : raster.blocks) {
        auto block = raster.Make(b);
        auto origin = dalk::host::CreatePnt(b.x, b.y);
        RunBlock(filters, n, origin.Get(), block.Get());
    }
    // Starts at 1 so that task 0 is not merged into itself; with a single task nothing is left to
    // merge.
    for (size_t i = 1; i < stats.size(); ++i) stats[0]->Merge(stats[i]);
    return stats;
}

TYPED_TEST(StatsTaskInvariance, EveryTaskCountGivesTheBruteForceResult) {
    using T = TypeParam;
    using H = typename Traits<T>::H;
    using Impl = SinglePass<H>;
    RandomRaster<T> raster(42);

    // Brute force over the cells inside the raster.
    struct Ref { uint64_t count = 0; double min = DBL_MAX, max = -DBL_MAX; long double sum = 0, sumSq = 0; std::map<double, uint64_t> counts; };
    std::vector<Ref> ref(raster.kBands);
    for (const auto& b : raster.blocks)
        for (LONG band = 0; band < raster.kBands; ++band)
            for (LONG r = 0; r < raster.kBlockRows; ++r)
                for (LONG c = 0; c < raster.kBlockCols; ++c) {
                    size_t i = static_cast<size_t>(r * raster.kBlockCols + c);
                    // A cell's raster position is the block origin plus its offset: in a block at
                    // y = 30, r = 23 is row 53, the first one past the raster.
                    if (b.y + r >= raster.kRows || b.x + c >= raster.kCols || !b.valid[static_cast<size_t>(band)][i]) continue;
                    double v = static_cast<double>(b.cells[static_cast<size_t>(band)][i]);
                    Ref& R = ref[static_cast<size_t>(band)];
                    ++R.count;
                    R.min = std::min(R.min, v);
                    R.max = std::max(R.max, v);
                    R.sum += v;
                    // Widened before multiplying, so the product is not first rounded to double.
                    R.sumSq += static_cast<long double>(v) * v;
                    ++R.counts[v];
                }

    StatsTaskList one = Scan<H>(raster, 1);
    // Tries every task count up to the number of hardware threads, but no more than 16.
    const unsigned maxTasks = std::min(ot_ns::hardware_thread_count(), 16u);
    for (LONG n = 1; n <= static_cast<LONG>(maxTasks); ++n) {
        StatsTaskList tasks = Scan<H>(raster, n);
        // A second scan with the same count, for the bitwise comparison below.
        StatsTaskList again = Scan<H>(raster, n);
        for (LONG band = 0; band < raster.kBands; ++band) {
            const auto& rec = First<Impl>(tasks)->records[static_cast<size_t>(band)];
            const auto& rep = First<Impl>(again)->records[static_cast<size_t>(band)];
            const auto& single = First<Impl>(one)->records[static_cast<size_t>(band)];
            const Ref& R = ref[static_cast<size_t>(band)];
            SCOPED_TRACE(::testing::Message() << "tasks " << n << " band " << band);
            EXPECT_EQ(rec.stats.count, R.count);
            EXPECT_EQ(rec.stats.min, R.min);
            EXPECT_EQ(rec.stats.max, R.max);
            long double mean = R.sum / R.count;
            // Uses (sumSq - sum * sum / n) / (n - 1), a different route from the task's running
            // moments, with long double to absorb the loss in the subtraction.
            long double var = (R.sumSq - R.sum * R.sum / R.count) / (R.count - 1);
            // The fixed 1e-12 keeps some tolerance when the mean is close to 0.
            EXPECT_NEAR(rec.stats.ReportedMean(), static_cast<double>(mean), 1e-12 * std::abs(static_cast<double>(mean)) + 1e-12);
            EXPECT_NEAR(rec.stats.SampleVariance(), static_cast<double>(var), 1e-9 * static_cast<double>(var));
            // The same task count is reproducible bit for bit; integer sums are exact, so their
            // mean does not depend on the task count at all.
            EXPECT_EQ(std::memcmp(&rec.stats, &rep.stats, sizeof(RunningStats)), 0);
            // Floating-point sums may round differently when the cells are grouped by task, so
            // only integer types are held to the single-task mean.
            if constexpr (std::is_integral_v<T>) {
                EXPECT_EQ(rec.stats.ReportedMean(), single.stats.ReportedMean());
            }
            // Exact histograms are exact.
            std::map<double, uint64_t> got;
            if constexpr (kFixedBins<typename H::value_type>) {
                // Bin i counts the value kFirstValue + i; the index is made signed so that a
                // negative first value stays negative. Empty bins are skipped because the
                // reference map holds only values that occur.
                for (size_t i = 0; i < rec.histogram.bins.size(); ++i)
                    if (rec.histogram.bins[i]) got[static_cast<double>(H::kFirstValue + static_cast<int64_t>(i))] = rec.histogram.bins[i];
            } else {
                // The map can match the reference only if no value was left out, so the flag is
                // checked before the entries are read.
                ASSERT_FALSE(rec.histogram.overflow);
                for (const auto& [v, k] : rec.histogram.map) got[static_cast<double>(v)] = k;
            }
            // Comparing whole maps catches missing values, extra values and wrong counts alike.
            EXPECT_EQ(got, R.counts);
        }
    }
}

// ---- one block, one behaviour ---------------------------------------------------------------

TEST(StatsTask, CellsPastTheRasterAreClearedInTheBlock) {
    StatsTaskList stats;
    FilterTaskList filters;
    // Raster of 25 rows x 30 columns; a 20 x 20 block at column 20, row 15 shows 10 x 10 cells.
    PBStatsHistoTask::s_MakePBStatsTasks(2, 1, 25, 30, PT_UCHAR, stats, filters);
    // All cells are valid and equal, so position alone decides which ones survive.
    auto block = testblock::MakeBlock<uint8_t>(20, 20, PT_UCHAR, {std::vector<uint8_t>(400, 1)});
    auto origin = dalk::host::CreatePnt(20, 15);
    RunBlock(filters, 2, origin.Get(), block.Get());
    for (size_t cell = 0; cell < 400; ++cell)
        EXPECT_EQ(testblock::Valid(block.Get(), 0, cell), cell / 20 < 10 && cell % 20 < 10) << cell;
    // Each of the two tasks counted only its own rows; the 10 x 10 = 100 visible cells appear as
    // one number after the merge.
    stats[0]->Merge(stats[1]);
    using Impl = PBStatsHistoTaskImpl<true, false, PBHisto<unsigned char>>;
    EXPECT_EQ(First<Impl>(stats)->records[0].stats.count, 100u);
}

TEST(StatsTask, MaskBlockIntersectsIntoTheBlock) {
    StatsTaskList stats;
    FilterTaskList filters;
    PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(true, 1, 1, 4, 4, PT_UCHAR, stats, filters);
    std::vector<uint8_t> cells{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    auto block = testblock::MakeBlock<uint8_t>(4, 4, PT_UCHAR, {cells});
    auto mask = testblock::MakeBlock<uint8_t>(4, 4, PT_UCHAR, {std::vector<uint8_t>(16)});
    testblock::SetValid(block.Get(), 0, 0, false);  // 1 invalid in the block
    testblock::SetValid(mask.Get(), 0, 15, false);  // 16 invalid in the mask
    auto origin = dalk::host::CreatePnt(0, 0);
    RunBlock(filters, 1, origin.Get(), block.Get(), mask.Get());
    const auto& rec = First<SinglePass<PBHisto<unsigned char>>>(stats)->records[0];
    // Sixteen cells less one invalid in each of the two blocks leave 14. Those two held the
    // smallest and the largest value, so the range shrinks to 2 to 15.
    EXPECT_EQ(rec.stats.count, 14u);
    EXPECT_EQ(rec.stats.min, 2.0);
    EXPECT_EQ(rec.stats.max, 15.0);
    // For unsigned char the bin index is the cell value, so bins 1 and 16 belong to the two
    // excluded cells.
    EXPECT_EQ(rec.histogram.bins[1], 0u);
    EXPECT_EQ(rec.histogram.bins[16], 0u);
    // The mask block's invalid cell is now invalid in the data block too, so whoever reads the
    // block next sees the combined mask.
    EXPECT_FALSE(testblock::Valid(block.Get(), 0, 15));
}

// The histogram sees the cell converted to the task's type; the statistics see the value.
TEST(StatsTask, CellsOfAnotherTypeAreConverted) {
    auto origin = dalk::host::CreatePnt(0, 0);
    {
        StatsTaskList stats;
        FilterTaskList filters;
        PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(true, 1, 1, 1, 2, PT_UCHAR, stats, filters);
        auto block = testblock::MakeBlock<int16_t>(2, 1, PT_SHORT, {{300, -1}});
        RunBlock(filters, 1, origin.Get(), block.Get());
        const auto& rec = First<SinglePass<PBHisto<unsigned char>>>(stats)->records[0];
        // Conversion keeps the low 8 bits: 300 - 256 = 44, and -1 becomes 255. Minimum and maximum
        // below still show -1 and 300, since the statistics take the cell before conversion.
        EXPECT_EQ(rec.histogram.bins[44], 1u);
        EXPECT_EQ(rec.histogram.bins[255], 1u);
        EXPECT_EQ(rec.stats.max, 300.0);
        EXPECT_EQ(rec.stats.min, -1.0);
    }
    {
        StatsTaskList stats;
        FilterTaskList filters;
        PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(true, 1, 1, 1, 1, PT_CHAR, stats, filters);
        auto block = testblock::MakeBlock<int8_t>(1, 1, PT_CHAR, {{-1}});
        RunBlock(filters, 1, origin.Get(), block.Get());
        // Bins for char start at -128, so -1 falls into bin -1 + 128 = 127.
        EXPECT_EQ(First<SinglePass<PBHisto<char>>>(stats)->records[0].histogram.bins[127], 1u);
    }
    {
        StatsTaskList stats;
        FilterTaskList filters;
        PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(true, 1, 1, 1, 3, PT_ULONG, stats, filters);
        auto block = testblock::MakeBlock<float>(3, 1, PT_FLOAT, {{-1.5f, 2.7f, 5e9f}});
        RunBlock(filters, 1, origin.Get(), block.Get());
        const auto& map = First<SinglePass<PBHisto<uint32_t>>>(stats)->records[0].histogram.map;
        EXPECT_EQ(map.count(0xFFFFFFFFu), 1u);  // -1 in its low 32 bits
        // The fraction is dropped toward zero, so 2.7 counts as 2, just as -1.5 counted as -1
        // above.
        EXPECT_EQ(map.count(2u), 1u);
        // 5e9 is exact as a float but too large for 32 bits; its low 32 bits are 5000000000 -
        // 4294967296 = 705032704.
        EXPECT_EQ(map.count(static_cast<uint32_t>(5000000000ull & 0xFFFFFFFFull)), 1u);
    }
}

TEST(StatsTask, InactiveTaskTouchesNothing) {
    StatsTaskList stats;
    FilterTaskList filters;
    PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(false, 2, 1, 2, 2, PT_UCHAR, stats, filters);
    // Larger than the 2 x 2 raster on purpose: an active task would clear the cells outside, so an
    // unchanged mask shows that the inactive ones left the block alone.
    auto block = testblock::MakeBlock<uint8_t>(4, 4, PT_UCHAR, {std::vector<uint8_t>(16, 9)});
    auto origin = dalk::host::CreatePnt(0, 0);
    RunBlock(filters, 2, origin.Get(), block.Get());
    EXPECT_TRUE(testblock::Valid(block.Get(), 0, 15));  // not clipped to the 2 x 2 raster
    stats[0]->Merge(stats[1]);
    EXPECT_FALSE(stats[0]->IsActive());
    EXPECT_TRUE(stats[0]->IsEmpty());
    // An inactive task reports overflow although its histogram is empty, so this flag does not by
    // itself mean that too many values were seen.
    EXPECT_TRUE(stats[0]->HistogramOverflow(0));
    EXPECT_EQ(First<SinglePass<PBHisto<unsigned char>>>(stats)->records[0].histogram.Total(), 0u);
}

TEST(StatsTask, HistogramOnlyTasksReportEmptyBands) {
    StatsTaskList stats;
    FilterTaskList filters;
    PBStatsHistoTask::s_MakePBHistoTasks(1, 1, 2, 2, PT_SHORT, stats, filters);
    auto block = testblock::MakeBlock<int16_t>(2, 2, PT_SHORT, {{1, 2, 3, 4}});
    auto origin = dalk::host::CreatePnt(0, 0);
    RunBlock(filters, 1, origin.Get(), block.Get());
    // Emptiness is judged by the statistics, which these tasks do not gather. The band counts as
    // empty although its histogram holds all 4 cells, so IsEmpty cannot be used to skip a
    // histogram-only task.
    EXPECT_TRUE(stats[0]->IsBandEmpty(0));
    EXPECT_TRUE(stats[0]->IsEmpty());
    using Impl = PBStatsHistoTaskImpl<false, true, PBHisto<short>>;
    EXPECT_EQ(First<Impl>(stats)->records[0].histogram.Total(), 4u);
}

TEST(StatsTask, ShortBlockLeavesEarlyPartsWithoutRows) {
    StatsTaskList stats;
    FilterTaskList filters;
    PBStatsHistoTask::s_MakePBStatsTasks(3, 1, 2, 3, PT_UCHAR, stats, filters);
    auto block = testblock::MakeBlock<uint8_t>(3, 2, PT_UCHAR, {{1, 2, 3, 4, 5, 6}});
    auto origin = dalk::host::CreatePnt(0, 0);
    RunBlock(filters, 3, origin.Get(), block.Get());
    using Impl = PBStatsHistoTaskImpl<true, false, PBHisto<unsigned char>>;
    // Two rows over three tasks give 2 / 3 = 0 rows each, and the last task takes both rows with
    // all 6 cells. The tasks are read without a merge, since the split itself is being checked.
    EXPECT_EQ(dynamic_cast<Impl*>(stats[0].get())->records[0].stats.count, 0u);
    EXPECT_EQ(dynamic_cast<Impl*>(stats[1].get())->records[0].stats.count, 0u);
    EXPECT_EQ(dynamic_cast<Impl*>(stats[2].get())->records[0].stats.count, 6u);
}

// ---- factories ---------------------------------------------------------------------------------

TEST(StatsTaskFactory, InstancesByPixelTypeAndKind) {
    // Codes 0 to 10 must produce tasks, and 11 is the first one the factory refuses.
    for (int code = 0; code <= 11; ++code) {
        // Kind 0 asks for statistics only, kind 1 for a histogram only and kind 2 for both in a
        // single pass; the two comparisons in the factory call turn the number into these flags.
        for (int kind = 0; kind < 3; ++kind) {
            StatsTaskList stats;
            // Starts with one null entry, so a refused call can be seen to leave the list alone
            // and a successful one to replace its contents.
            FilterTaskList filters{nullptr};
            auto make = [&] {
                PBStatsHistoTask::s_MakePBStatsHistoTasks(false, 3, 2, 10, 10, kind != 1, kind != 0,
                                                          static_cast<rstPixelType>(code), stats, filters);
            };
            if (code > 10) {
                // Caught by hand because the message is checked as well as the type.
                try {
                    make();
                    ADD_FAILURE() << "no exception for code " << code;
                } catch (const std::runtime_error& e) {
                    EXPECT_STREQ(e.what(), "unrecognized pixel types for stats calculation");
                }
                EXPECT_TRUE(stats.empty());
                EXPECT_EQ(filters.size(), 1u);  // untouched
                continue;
            }
            make();
            ASSERT_EQ(stats.size(), 3u);
            ASSERT_EQ(filters.size(), 3u);
            // Both lists must refer to the same objects. The cast to IPBFilterTask makes the
            // addresses comparable, since a base class may lie at an offset within the task.
            for (size_t i = 0; i < 3; ++i) EXPECT_EQ(static_cast<IPBFilterTask*>(stats[i].get()), filters[i].get());
            // Single-pass tasks follow clientSide (false here); the others are always active.
            EXPECT_EQ(stats[0]->IsActive(), kind != 2) << code << "/" << kind;
            // The approximate histogram is expected just for codes 9 and 10 in histogram-only
            // tasks, in its float or double form.
            bool approximate = kind == 1 && code >= 9;
            bool isApprox = dynamic_cast<PBStatsHistoTaskImpl<false, true, PBApproximateHisto<float>>*>(stats[0].get()) ||
                            dynamic_cast<PBStatsHistoTaskImpl<false, true, PBApproximateHisto<double>>*>(stats[0].get());
            EXPECT_EQ(isApprox, approximate) << code << "/" << kind;
        }
    }
    StatsTaskList stats;
    FilterTaskList filters;
    // Asking for neither statistics nor a histogram is an error of the caller and throws
    // logic_error, unlike the runtime_error for an unknown pixel type.
    EXPECT_THROW(PBStatsHistoTask::s_MakePBStatsHistoTasks(true, 1, 1, 1, 1, false, false, PT_UCHAR, stats, filters),
                 std::logic_error);
}

}  // namespace
