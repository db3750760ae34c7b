/*
 * Runs ParallelFilterRaster and ParallelReduceRasters with two small task classes, one computing 2
 * * in + 1 and one a + b, and compares cells and statistics with references computed here cell by
 * cell. For a block, the assign call on one task hands the block pointers and the part count to
 * the tasks taking part. Execute on those tasks then fills separate row ranges of one shared
 * output block. Other tests cover the number of parts, a locked output, cancelling, a failing task
 * and bad arguments, and look at what was written before the call gave up.
 */
#include "parallel/parallel_filter.h"

#include "drivers_fixture.h"
#include "engine/vu_progressor.h"
#include "parallel/host_classes.h"
#include "platform/tolvek/create_instance.h"

#include <atomic>
#include <mutex>

namespace {

using namespace Vu;
using namespace drivers_test;
using dalk::test::Cells;
using dalk::test::GdalBand;
using dalk::test::MakeMemRaster;

// Bits run from the high end of a byte: cell 10 is bit 0x20 of byte 1. In a block 150 cells wide,
// row 1 begins at cell 150, in byte 18 together with the last cells of row 0. If two tasks met
// there, a plain |= could lose a bit.
void SetBit(unsigned char* mask, int64_t cell) {
    // Neighbouring tasks share the byte where their rows meet.
    std::atomic_ref<unsigned char>(mask[cell / 8]).fetch_or(static_cast<unsigned char>(0x80u >> (cell % 8)));
}

// out = 2 * in + 1 over float cells; cells whose input is a multiple of 5 become NoData.
// Task `failIndex` fails on block `failBlock` (counted by the first task).
class AffineTask final : public IPBFilterTask {
public:
    // Task indexes start at 0 and block numbers at 1, so the default -1 matches neither and the
    // task does not fail. The parts vector is borrowed and must outlive the tasks.
    AffineTask(LONG index, std::vector<LONG>* parts = nullptr, LONG failIndex = -1, LONG failBlock = -1)
        : m_index(index), m_parts(parts), m_failIndex(failIndex), m_failBlock(failBlock) {}

    // Called on one task for the whole block; it passes the same block pointers to the first
    // `parts` tasks. Tasks beyond that count keep the pointers of an earlier block, so they must
    // not be executed for this one. The cast requires that the list holds nothing but AffineTask
    // objects. A non-zero result from applying the mask is returned before any task is set up.
    LONG AssignPixelBlock(LONG parts, std::vector<std::shared_ptr<IPBFilterTask>>& tasks, IPnt*, IPixelBlock* block,
                          IPixelBlock* result, IPixelBlock* maskBlock) override {
        if (m_parts) m_parts->push_back(parts);
        if (maskBlock) {
            // The mask raster's cells restrict the block once, before the tasks run.
            LONG w = 0, h = 0, p = 0;
            std::vector<unsigned char*> data, masks;
            if (LONG hr = s_UnpackPixelBlock(block, maskBlock, w, h, p, data, masks); hr != 0) return hr;
        }
        ++m_blocks;
        for (LONG i = 0; i < parts; ++i) {
            auto* task = static_cast<AffineTask*>(tasks[static_cast<size_t>(i)].get());
            task->m_count = parts;
            task->m_block = block;
            task->m_result = result;
            task->m_blockNumber = m_blocks;
        }
        return 0;
    }
    LONG Execute(Dummy&, const volatile LONG* volatile&) override {
        // This return comes before anything is written, while the other tasks may still fill their
        // rows of the same block.
        if (m_index == m_failIndex && m_blockNumber == m_failBlock) return E_UNEXPECTED;
        LONG width = 0, height = 0, planes = 0;
        std::vector<unsigned char*> data, masks, outData, outMasks;
        if (s_UnpackPixelBlock(m_block, nullptr, width, height, planes, data, masks) != 0) return E_FAIL;
        if (s_UnpackPixelBlock(m_result, nullptr, width, height, planes, outData, outMasks) != 0) return E_FAIL;
        ULONG first = 0, rows = 0;
        PBTaskWithPBResult::s_TaskRowRange(height, width, m_index, m_count, first, rows, nullptr);
        // The casts fix the pixel types: the input has to be PT_SHORT and the output PT_FLOAT.
        // Only the first plane is processed.
        const auto* in = reinterpret_cast<const int16_t*>(data[0]);
        auto* out = reinterpret_cast<float*>(outData[0]);
        for (int64_t cell = int64_t(first) * width; cell < int64_t(first + rows) * width; ++cell) {
            const bool valid = masks[0][cell / 8] & (0x80u >> (cell % 8));
            // A skipped cell leaves its output bit as it is, so the result block's mask has to
            // start out cleared. Input 3 gives 7, while 10, 0 and -5 all have remainder 0 and
            // become NoData.
            if (!valid || in[cell] % 5 == 0) continue;
            out[cell] = 2.0f * in[cell] + 1.0f;
            SetBit(outMasks[0], cell);
        }
        return 0;
    }
    LONG FinishPixelBlock(LONG, std::vector<std::shared_ptr<IPBFilterTask>>&) override { return 0; }

private:
    LONG m_index;
    std::vector<LONG>* m_parts;
    LONG m_failIndex, m_failBlock;
    LONG m_count = 1;
    // Counts up only in the task that receives the assign call; the others learn the number
    // through m_blockNumber.
    LONG m_blocks = 0;
    LONG m_blockNumber = 0;
    // Borrowed for the current block and replaced by the next assign call.
    IPixelBlock* m_block = nullptr;
    IPixelBlock* m_result = nullptr;
};

std::vector<std::shared_ptr<IPBFilterTask>> AffineTasks(LONG n, std::vector<LONG>* parts = nullptr, LONG failIndex = -1,
                                                        LONG failBlock = -1) {
    std::vector<std::shared_ptr<IPBFilterTask>> tasks;
    // A task's index must equal its position in the list: the assign call picks tasks by position,
    // while Execute derives its rows from the index. A mismatch would leave rows out or compute
    // them twice.
    for (LONG i = 0; i < n; ++i) tasks.push_back(std::make_shared<AffineTask>(i, parts, failIndex, failBlock));
    return tasks;
}

// Not a multiple of the 64 x 32 blocks used below, which leaves a right column 22 cells wide and a
// bottom row 6 cells high.
constexpr LONG kWidth = 150, kHeight = 70;

struct Input {
    dalk::test::TestRaster raster;
    Cells cells;
};

Input MakeInput() {
    std::vector<double> values(kWidth * kHeight);
    std::vector<uint8_t> valid(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Whole numbers from -500 to 500, so results stay within -999 to 1001, exact in a float
        // and clear of NoData -9999.
        values[i] = static_cast<double>(static_cast<int>((i * 7919) % 1001) - 500);
        valid[i] = i % 13 != 0;
    }
    Input in{MakeMemRaster(PT_SHORT, kWidth, kHeight, values, valid), {}};
    in.cells = GdalBand(in.raster.dataset.Get());
    return in;
}

// What the affine task makes of the input, cell by cell (and of a mask raster when given).
Cells Expected(const Cells& in, const Cells* mask = nullptr) {
    // Skipped cells stay 0 and invalid. The 0 need not match the output, because ExpectCells looks
    // at values only where a cell is expected valid.
    Cells out{std::vector<double>(in.values.size(), 0), std::vector<uint8_t>(in.values.size(), 0)};
    for (size_t i = 0; i < in.values.size(); ++i) {
        if (!in.valid[i] || (mask && !mask->valid[i]) || static_cast<int>(in.values[i]) % 5 == 0) continue;
        out.values[i] = 2.0 * in.values[i] + 1.0;
        out.valid[i] = 1;
    }
    return out;
}

void ExpectCells(const Cells& actual, const Cells& expected) {
    ASSERT_EQ(actual.valid.size(), expected.valid.size());
    for (size_t i = 0; i < expected.valid.size(); ++i) {
        ASSERT_EQ(actual.valid[i], expected.valid[i]) << "cell " << i;
        if (expected.valid[i]) {
            ASSERT_EQ(actual.values[i], expected.values[i]) << "cell " << i;
        }
    }
}

TEST(ParallelFilterRaster, CellsAndStatisticsMatchTheReferenceForAnyTaskCount) {
    Input in = MakeInput();
    // A mask raster that leaves every third column out.
    std::vector<double> maskValues(kWidth * kHeight, 1);
    std::vector<uint8_t> maskValid(maskValues.size());
    for (size_t i = 0; i < maskValid.size(); ++i) maskValid[i] = (i % kWidth) % 3 != 0;
    auto mask = MakeMemRaster(PT_UCHAR, kWidth, kHeight, maskValues, maskValid);
    Cells maskCells = GdalBand(mask.dataset.Get());

    for (bool withMask : {false, true}) {
        const Cells expected = Expected(in.cells, withMask ? &maskCells : nullptr);
        for (LONG n : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "tasks " << n << " mask " << withMask);
            auto out = EmptyOutput(PT_FLOAT, kWidth, kHeight, -9999);
            auto tasks = AffineTasks(n);
            // 64 x 32 blocks: full blocks run several tasks, the narrow right edge one task.
            ASSERT_EQ(ParallelFilterRaster(nullptr, in.raster.raster.Get(), out.raster.Get(),
                                           withMask ? mask.raster.Get() : nullptr, out.dataset.Get(), eStatsWrite,
                                           Size(64, 32).Get(), tasks, nullptr),
                      S_OK);
            ExpectCells(GdalBand(out.dataset.Get()), expected);
            ExpectStats(BandStats(out.dataset.Get()), Reference(expected));
        }
    }
}

// The first two cases differ only in width: 63 columns run as one part, 64 columns use all 8
// tasks. The other two show that a part needs at least one row: 100 tasks on 64 rows give 64
// parts, and 8 tasks on 3 rows give 3. One block covers the raster, so exactly one count is
// recorded.
TEST(ParallelFilterRaster, TaskCountPerBlock) {
    struct Case { LONG width, height, tasks, expected; };
    const Case cases[] = {{63, 64, 8, 1}, {64, 64, 8, 8}, {64, 64, 100, 64}, {2000, 3, 8, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " n=" << c.tasks);
        auto in = MakeMemRaster(PT_SHORT, c.width, c.height, std::vector<double>(size_t(c.width) * c.height, 1));
        auto out = EmptyOutput(PT_FLOAT, c.width, c.height, -1);
        std::vector<LONG> parts;
        auto tasks = AffineTasks(c.tasks, &parts);
        ASSERT_EQ(ParallelFilterRaster(nullptr, in.raster.Get(), out.raster.Get(), nullptr, out.dataset.Get(), eStatsNone,
                                       Size(c.width, c.height).Get(), tasks, nullptr),
                  S_OK);
        ASSERT_EQ(parts.size(), 1u);
        EXPECT_EQ(parts[0], c.expected);
    }
}

// Passing a place for the statistics object has them computed even with eStatsNone; that setting
// only keeps them out of the dataset. The 70 rows take four blocks of up to 20 rows, so the result
// has to be gathered across blocks.
TEST(ParallelFilterRaster, StatisticsOutPointerWithoutWriting) {
    Input in = MakeInput();
    auto out = EmptyOutput(PT_FLOAT, kWidth, kHeight, -9999);
    auto tasks = AffineTasks(4);
    std::shared_ptr<IStatsHistoTask> stats;
    ASSERT_EQ(ParallelFilterRaster(nullptr, in.raster.raster.Get(), out.raster.Get(), nullptr, out.dataset.Get(),
                                   eStatsNone, Size(kWidth, 20).Get(), tasks, &stats),
              S_OK);
    ASSERT_TRUE(stats);
    EXPECT_FALSE(BandStats(out.dataset.Get()).present);
    ExpectStats(FromStatistics(stats->GetRasterStatistics(0).Get()), Reference(Expected(in.cells)));
}

TEST(ParallelFilterRaster, LockedOutputIsRefused) {
    Input in = MakeInput();
    auto out = EmptyOutput(PT_FLOAT, kWidth, kHeight, -9999);
    auto lock = out.dataset.As<IRasterDatasetLock>();
    ASSERT_EQ(lock->Take(0.0), S_OK);
    auto tasks = AffineTasks(2);
    EXPECT_EQ(ParallelFilterRaster(nullptr, in.raster.raster.Get(), out.raster.Get(), nullptr, out.dataset.Get(),
                                   eStatsWrite, Size(64, 32).Get(), tasks, nullptr),
              static_cast<HRESULT>(0x8000000A));
    lock->ReleaseLock();
    const Cells written = GdalBand(out.dataset.Get());
    EXPECT_EQ(std::count(written.valid.begin(), written.valid.end(), 1), 0);
    EXPECT_FALSE(BandStats(out.dataset.Get()).present);
}

TEST(ParallelFilterRaster, CancelStopsAtTheNextBlockAndReleasesEverything) {
    Input in = MakeInput();
    auto out = EmptyOutput(PT_FLOAT, kWidth, kHeight, -9999);
    // Declared before the tracker because its callback refers to this counter. The first query
    // yields 1 < 2 and lets block 1 run; the second stops the call.
    int calls = 0;
    auto tracker = dalk::host::CreateTrackCancel([&] { return ++calls < 2; });  // stop before block 2
    auto progressor = dalk::host::CreateStepProgressor();
    tracker->putref_Progressor(progressor.Get());
    auto tasks = AffineTasks(2);
    EXPECT_EQ(ParallelFilterRaster(tracker.Get(), in.raster.raster.Get(), out.raster.Get(), nullptr, out.dataset.Get(),
                                   eStatsWrite, Size(kWidth, 35).Get(), tasks, nullptr),
              E_ABORT);
    // Block 1 (rows 0-34) was written, block 2 not; no statistics.
    const Cells written = GdalBand(out.dataset.Get());
    const Cells expected = Expected(in.cells);
    for (size_t i = 0; i < written.valid.size(); ++i)
        ASSERT_EQ(written.valid[i], i < size_t(kWidth) * 35 ? expected.valid[i] : 0) << i;
    EXPECT_FALSE(BandStats(out.dataset.Get()).present);
    EXPECT_EQ(out.dataset.As<IRasterDatasetLock>()->Take(0.0), S_OK) << "the lock was released";
    out.dataset.As<IRasterDatasetLock>()->ReleaseLock();
    ComPtr<IProgressor> back;
    tracker->get_Progressor(&back);
    EXPECT_EQ(back.Get(), static_cast<IProgressor*>(progressor.Get())) << "the caller's progressor is given back";
    // Progress over input cells / block cells + 1 steps, one step per block begun.
    const auto log = dalk::host::ProgressorLog(progressor.Get());
    // 10500 cells / 5250 cells per block + 1 gives "MaxRange 3". Just one step is logged because
    // block 2 is never begun.
    const std::string range = "MaxRange " + std::to_string(kWidth * kHeight / (kWidth * 35) + 1);
    EXPECT_NE(std::find(log.begin(), log.end(), range), log.end());
    EXPECT_EQ(std::count(log.begin(), log.end(), std::string("Step")), 1);
}

// The task's own code must come back unchanged. Blocks are 150 cells wide, enough to be split, so
// task 1 really takes part; in a single-part block it would not run and could not fail. Rows 35 to
// 69 must stay NoData even though tasks 0 and 2 may have finished their share.
TEST(ParallelFilterRaster, FailingTaskFailsTheCallWithoutWritingTheBlock) {
    Input in = MakeInput();
    auto out = EmptyOutput(PT_FLOAT, kWidth, kHeight, -9999);
    auto tasks = AffineTasks(3, nullptr, /*failIndex*/ 1, /*failBlock*/ 2);
    EXPECT_EQ(ParallelFilterRaster(nullptr, in.raster.raster.Get(), out.raster.Get(), nullptr, out.dataset.Get(),
                                   eStatsWrite, Size(kWidth, 35).Get(), tasks, nullptr),
              E_UNEXPECTED);
    const Cells written = GdalBand(out.dataset.Get());
    EXPECT_EQ(std::count(written.valid.begin() + kWidth * 35, written.valid.end(), 1), 0);
    EXPECT_FALSE(BandStats(out.dataset.Get()).present);
}

TEST(ParallelFilterRaster, BadArguments) {
    auto empty = EmptyOutput(PT_SHORT, 1, 1, 0);
    auto out = EmptyOutput(PT_FLOAT, 1, 1, -1);
    std::vector<std::shared_ptr<IPBFilterTask>> none;
    EXPECT_EQ(ParallelFilterRaster(nullptr, empty.raster.Get(), out.raster.Get(), nullptr, out.dataset.Get(), eStatsWrite,
                                   Size(1, 1).Get(), none, nullptr),
              E_INVALIDARG);
    auto tasks = AffineTasks(1);
    EXPECT_EQ(ParallelFilterRaster(nullptr, nullptr, out.raster.Get(), nullptr, out.dataset.Get(), eStatsWrite,
                                   Size(1, 1).Get(), tasks, nullptr),
              E_POINTER);
}

// ---- reduce -------------------------------------------------------------------------------

// out = a + b (signed 32-bit) where both are valid.
class SumTask final : public IPBReduceTask {
public:
    explicit SumTask(LONG index) : m_index(index) {}
    // Each participating task gets its own copy of the input list, but the blocks behind the
    // pointers are shared. The mask block is ignored, so this task suits only calls without a mask
    // raster.
    LONG AssignPixelBlocks(LONG parts, std::vector<IPBReduceTask*>& tasks, IPnt*, std::vector<IPixelBlock*>& inputs,
                           IPixelBlock* output, IPixelBlock*) override {
        for (LONG i = 0; i < parts; ++i) {
            auto* task = static_cast<SumTask*>(tasks[static_cast<size_t>(i)]);
            task->m_count = parts;
            task->m_inputs = inputs;
            task->m_output = output;
        }
        return 0;
    }
    LONG Execute(Dummy&, const volatile LONG* volatile&) override {
        LONG w = 0, h = 0, p = 0;
        std::vector<unsigned char*> a, am, b, bm, o, om;
        if (s_UnpackPixelBlock(m_inputs[0], nullptr, w, h, p, a, am) || s_UnpackPixelBlock(m_inputs[1], nullptr, w, h, p, b, bm) ||
            s_UnpackPixelBlock(m_output, nullptr, w, h, p, o, om))
            return E_FAIL;
        ULONG first = 0, rows = 0;
        PBTaskWithPBResult::s_TaskRowRange(h, w, m_index, m_count, first, rows, nullptr);
        auto* out = reinterpret_cast<int32_t*>(o[0]);
        for (int64_t cell = int64_t(first) * w; cell < int64_t(first + rows) * w; ++cell) {
            const unsigned char bit = static_cast<unsigned char>(0x80u >> (cell % 8));
            const bool valid = (am[0][cell / 8] & bit) && (bm[0][cell / 8] & bit);
            // Both outcomes write the mask bit, so unlike AffineTask this task does not depend on
            // how the output mask starts out. Clearing needs an atomic operation just as setting
            // does, since a neighbouring task may be changing other bits of the same byte. The
            // operands widen to int before the addition, so two 16-bit values cannot overflow.
            if (valid) {
                out[cell] = reinterpret_cast<int16_t*>(a[0])[cell] + reinterpret_cast<int16_t*>(b[0])[cell];
                SetBit(om[0], cell);
            } else {
                std::atomic_ref<unsigned char>(om[0][cell / 8]).fetch_and(static_cast<unsigned char>(~bit));
            }
        }
        return 0;
    }
    LONG FinishPixelBlock(LONG, std::vector<IPBReduceTask*>&) override { return 0; }

private:
    LONG m_index;
    LONG m_count = 1;
    std::vector<IPixelBlock*> m_inputs;
    IPixelBlock* m_output = nullptr;
};

struct ReduceInputs {
    dalk::test::TestRaster a, b;
    Cells expected;
};

ReduceInputs MakeReduceInputs() {
    std::vector<double> va(kWidth * kHeight), vb(va.size());
    std::vector<uint8_t> valid(va.size());
    // Only the first raster has NoData cells, one in eleven, so these alone decide the expected
    // validity. Sums lie between -300 and 1286, clear of the output's NoData -99999.
    for (size_t i = 0; i < va.size(); ++i) {
        va[i] = static_cast<double>(int(i % 611) - 300);
        vb[i] = static_cast<double>(int((i * 31) % 977));
        valid[i] = i % 11 != 3;
    }
    ReduceInputs r{MakeMemRaster(PT_SHORT, kWidth, kHeight, va, valid), MakeMemRaster(PT_SHORT, kWidth, kHeight, vb), {}};
    Cells ca = GdalBand(r.a.dataset.Get()), cb = GdalBand(r.b.dataset.Get());
    r.expected.values.resize(va.size());
    r.expected.valid.resize(va.size());
    for (size_t i = 0; i < va.size(); ++i) {
        r.expected.valid[i] = ca.valid[i] && cb.valid[i];
        r.expected.values[i] = ca.values[i] + cb.values[i];
    }
    return r;
}

// ParallelReduceRasters has no tracker parameter; a tracker set on the object created here reaches
// it all the same, which the cancel test relies on. The creation result is not returned, so a
// caller has to check the pointer for null.
ComPtr<IVUProgressor> ThreadProgressor() {
    ComPtr<IVUProgressor> progressor;
    YbCreateInstance(CLSID_VUProgressor, nullptr, kCreateContext, uuidof<IVUProgressor>(), progressor.AsVoid());
    return progressor;
}

TEST(ParallelReduceRasters, SumMatchesTheReferenceForAnyTaskCount) {
    ReduceInputs in = MakeReduceInputs();
    for (LONG n : {1, 2, 7}) {
        SCOPED_TRACE(n);
        auto out = EmptyOutput(PT_LONG, kWidth, kHeight, -99999);
        std::vector<std::unique_ptr<SumTask>> owned;
        std::vector<IPBReduceTask*> tasks;
        for (LONG i = 0; i < n; ++i) {
            owned.push_back(std::make_unique<SumTask>(i));
            tasks.push_back(owned.back().get());
        }
        // These raw pointers hold no reference, so `in` has to stay alive until the call returns.
        std::vector<IRaster2*> inputs{in.a.raster.As<IRaster2>().Get(), in.b.raster.As<IRaster2>().Get()};
        // Accepts any success code, S_FALSE included.
        ASSERT_GE(ParallelReduceRasters(inputs, out.raster.Get(), nullptr, out.dataset.Get(), eStatsWrite,
                                        Size(64, 32).Get(), tasks),
                  0);
        ExpectCells(GdalBand(out.dataset.Get()), in.expected);
        ExpectStats(BandStats(out.dataset.Get()), Reference(in.expected));
    }
}

TEST(ParallelReduceRasters, CancelThroughTheThreadProgressor) {
    ReduceInputs in = MakeReduceInputs();
    auto out = EmptyOutput(PT_LONG, kWidth, kHeight, -99999);
    int calls = 0;
    auto tracker = dalk::host::CreateTrackCancel([&] { return ++calls < 2; });
    auto progressor = ThreadProgressor();
    ASSERT_TRUE(progressor);
    progressor->putref_TrackCancel(tracker.Get());
    SumTask task(0);
    std::vector<IPBReduceTask*> tasks{&task};
    std::vector<IRaster2*> inputs{in.a.raster.As<IRaster2>().Get(), in.b.raster.As<IRaster2>().Get()};
    EXPECT_EQ(ParallelReduceRasters(inputs, out.raster.Get(), nullptr, out.dataset.Get(), eStatsWrite,
                                    Size(kWidth, 10).Get(), tasks),
              E_ABORT);
    // The tracker must be taken off again: its counter has passed the limit, so it would cancel
    // the next reduce on this thread as well, and its callback refers to a local variable of this
    // test.
    progressor->putref_TrackCancel(nullptr);
    progressor->Reset();
    EXPECT_FALSE(BandStats(out.dataset.Get()).present);
    const Cells written = GdalBand(out.dataset.Get());
    const size_t blockCells = size_t(kWidth) * 10;
    // Only the first block and the rows from 30 on are checked. Blocks 2 and 3 are left open, so
    // the test does not fix how much work may be under way when the cancel is noticed.
    EXPECT_GT(std::count(written.valid.begin(), written.valid.begin() + blockCells, 1), 0) << "first blocks stay written";
    EXPECT_EQ(std::count(written.valid.begin() + 3 * blockCells, written.valid.end(), 1), 0);

    std::vector<IRaster2*> noInputs;
    EXPECT_EQ(ParallelReduceRasters(noInputs, out.raster.Get(), nullptr, out.dataset.Get(), eStatsWrite,
                                    Size(kWidth, 10).Get(), tasks),
              E_INVALIDARG);
}

}  // namespace
