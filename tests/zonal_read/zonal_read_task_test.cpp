// The zonal read task on its own, and the driver reading GeoTIFFs through it: the same
// cells give the same statistics as from memory at every worker count.
#include "zonal/zonal_read_task.h"

#include "platform/com/apartment.h"
#include "tests/support/host_rasters.h"
#include "tests/zonal_read/zonal_test_environment.h"
#include "zonal/zonal_op.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

namespace {

using dalk::test::BlockCells;
using dalk::test::Cells;

// A failed query is a non-fatal EXPECT, so the caller then gets an empty pointer. Callers pass
// AsGeo(x).Get() straight on, which works because the temporary holds its reference until the full
// call expression ends.
ComPtr<IGeoDataset> AsGeo(IUnknown* dataset) {
    ComPtr<IGeoDataset> geo;
    EXPECT_EQ(QueryTo(dataset, geo.GetAddressOf()), S_OK);
    return geo;
}

// Cells of a W x H grid, row by row.
std::vector<double> Grid(LONG width, LONG height, double (*cell)(LONG column, LONG row)) {
    // Row-major order is relied on by the tests: cell (column, row) sits at index row * width +
    // column, and the validity vectors are built over the same index.
    std::vector<double> values;
    for (LONG row = 0; row < height; ++row)
        for (LONG column = 0; column < width; ++column) values.push_back(cell(column, row));
    return values;
}

// Pairs an in-memory zone raster with a file-backed value raster, so one task meets both ways of
// reading. Columns 0 to 2 are zone 0, columns 3 to 5 zone 1 and column 6 zone 2. The values are
// multiples of 0.5 up to 43, which a float holds exactly, so the test can compare them with
// EXPECT_EQ.
struct ReadFixture {
    static constexpr LONG kWidth = 7, kHeight = 5;
    dalk::test::TestRaster zoneMem, valueTiff;
    ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
    std::string path = dalk::test::TempFolder() + "/values.tif";

    ReadFixture() {
        zoneMem = dalk::test::MakeMemRaster(PT_UCHAR, kWidth, kHeight,
                                            Grid(kWidth, kHeight, [](LONG c, LONG) { return double(c / 3); }));
        valueTiff = dalk::test::MakeGeoTiff(path, PT_FLOAT, kWidth, kHeight,
                                            Grid(kWidth, kHeight, [](LONG c, LONG r) { return c * 0.5 + r * 10; }));
    }
    // Reads the zone (in memory) and the value (from the file); no mask.
    ZonalRasterReadTask Task() const {
        // The 4 and 3 are the block's columns and rows: the cell checks below walk 3 rows of 4
        // cells.
        return ZonalRasterReadTask(true, true, false, false, false, 4, 3, true, false, false, 0, 0);
    }
};

TEST(ZonalRasterReadTask, InMemoryBlocksOnAssignFileBlocksOnTheWorker) {
    ReadFixture f;
    ZonalRasterReadTask task = f.Task();
    // Order matters: a block assigned before PackRasters has run is refused.
    EXPECT_EQ(task.AssignBlock(0, 0, f.zoneMem.raster.Get(), f.valueTiff.raster.Get(), nullptr), E_UNEXPECTED);
    ASSERT_EQ(task.PackRasters(f.zoneMem.raster.Get(), f.valueTiff.raster.Get(), nullptr, f.env.Get()), S_OK);
    EXPECT_TRUE(task.valueStream);
    EXPECT_FALSE(task.zoneStream);  // in-memory: never packed

    // Block at column 4, row 3: 3 x 2 cells of the raster, the rest outside it.
    ASSERT_EQ(task.AssignBlock(4, 3, f.zoneMem.raster.Get(), f.valueTiff.raster.Get(), nullptr), S_OK);
    // Taken between AssignBlock and Execute, this first look shows which blocks were read on the
    // assigning thread.
    ComPtr<IPixelBlock> zone, value, mask;
    ASSERT_EQ(task.GetPixelBlocks(zone.GetAddressOf(), value.GetAddressOf(), mask.GetAddressOf()), S_OK);
    ASSERT_TRUE(zone);
    EXPECT_FALSE(value);  // not read until the worker runs
    EXPECT_FALSE(mask);

    IPBZonalTask::Dummy dummy;
    const volatile LONG stopFlag = 0;
    const volatile LONG* volatile stop = &stopFlag;
    // Execute may enter an apartment to re-create the raster from its stream. An equal count
    // afterwards shows that each entry it made was matched by a leave.
    const int apartments = dalk::com::ApartmentInitCount();
    ASSERT_EQ(task.Execute(dummy, stop), 0);
    EXPECT_EQ(dalk::com::ApartmentInitCount(), apartments);
    ASSERT_EQ(task.GetPixelBlocks(zone.GetAddressOf(), value.GetAddressOf(), mask.GetAddressOf()), S_OK);
    ASSERT_TRUE(zone && value);
    EXPECT_FALSE(mask);

    const Cells zoneCells = BlockCells(zone.Get()), valueCells = BlockCells(value.Get());
    for (LONG r = 0; r < 3; ++r)
        for (LONG c = 0; c < 4; ++c) {
            // Cells come row by row, 4 to a row. For r = 1, c = 2 the index is 6 and the raster
            // cell is column 6, row 4: inside, zone 6 / 3 = 2, value 3 + 40 = 43. One step right
            // is column 7, outside the 7 columns, so both blocks must mark it invalid.
            const size_t i = size_t(r) * 4 + c;
            const LONG column = 4 + c, row = 3 + r;
            const bool inside = column < ReadFixture::kWidth && row < ReadFixture::kHeight;
            SCOPED_TRACE(::testing::Message() << "cell " << column << ", " << row);
            EXPECT_EQ(zoneCells.valid[i], inside ? 1 : 0);
            EXPECT_EQ(valueCells.valid[i], inside ? 1 : 0);
            // Outside the raster just the validity flag is checked; the stored value there is left
            // open.
            if (!inside) continue;
            // Integer division, as in the fixture's zone formula.
            EXPECT_EQ(zoneCells.values[i], column / 3);
            EXPECT_EQ(valueCells.values[i], column * 0.5 + row * 10);
        }

    EXPECT_EQ(task.GetPixelBlocks(nullptr, value.GetAddressOf(), mask.GetAddressOf()), E_POINTER);
    EXPECT_EQ(task.GetPixelBlocks(zone.GetAddressOf(), value.GetAddressOf(), nullptr), E_POINTER);
}

// Swaps the packed value stream for junk after the block is assigned, so the failure arises inside
// Execute and has to come back through GetException.
TEST(ZonalRasterReadTask, AFailedReCreationIsStoredWithItsResult) {
    ReadFixture f;
    ZonalRasterReadTask task = f.Task();
    ASSERT_EQ(task.PackRasters(f.zoneMem.raster.Get(), f.valueTiff.raster.Get(), nullptr, f.env.Get()), S_OK);
    ASSERT_EQ(task.AssignBlock(0, 0, f.zoneMem.raster.Get(), f.valueTiff.raster.Get(), nullptr), S_OK);
    const char junk[] = "junk";
    // The good stream is released before its pointer is used as an out parameter for the new one.
    task.valueStream = nullptr;
    ASSERT_EQ(dalk::CreateMemoryStream(junk, sizeof junk, task.valueStream.GetAddressOf()), S_OK);

    // A thread already in another apartment: the task must not leave it.
    ASSERT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // Counted after the test's own CoInitializeEx, so that a difference could come from Execute
    // alone.
    const int apartments = dalk::com::ApartmentInitCount();
    IPBZonalTask::Dummy dummy;
    const volatile LONG stopFlag = 0;
    const volatile LONG* volatile stop = &stopFlag;
    // The failure is reported as a return value; no exception may leave Execute on the worker's
    // thread.
    EXPECT_EQ(task.Execute(dummy, stop), -1);
    EXPECT_EQ(dalk::com::ApartmentInitCount(), apartments);
    // Balances the CoInitializeEx above, ahead of the ASSERTs below that could leave the test
    // early.
    CoUninitialize();

    // Fatal on purpose: rethrowing an empty exception_ptr is undefined behaviour.
    ASSERT_TRUE(task.GetException());
    // Starts as S_OK so that an exception of another type, swallowed by the catch-all, still fails
    // the E_INVALIDARG check.
    HRESULT stored = S_OK;
    try {
        std::rethrow_exception(task.GetException());
    } catch (const ZonalTaskException& e) {
        stored = e.hr;
    } catch (...) {
    }
    EXPECT_EQ(stored, E_INVALIDARG);
    ComPtr<IPixelBlock> zone, value, mask;
    ASSERT_EQ(task.GetPixelBlocks(zone.GetAddressOf(), value.GetAddressOf(), mask.GetAddressOf()), S_OK);
    // The zone block was read during AssignBlock, so the worker's failure leaves it in place while
    // the value block stays empty.
    EXPECT_TRUE(zone);
    EXPECT_FALSE(value);
}

// Zones of a 61 x 47 grid (2867 cells: parallel runs are allowed) in stripes and
// checks, values with NoData holes; the same cells as GeoTIFFs and in memory.
struct ZonalRun {
    static constexpr LONG kWidth = 61, kHeight = 47;
    // Zones run from 1 to 6 and each comes back in separate places: column 20, row 30 gives (2 +
    // 4) % 6 + 1 = 1, the same zone as the top left corner.
    std::vector<double> zones = Grid(kWidth, kHeight, [](LONG c, LONG r) { return double((c / 9 + r / 7) % 6 + 1); });
    std::vector<double> values = Grid(kWidth, kHeight, [](LONG c, LONG r) { return std::sin(c * 0.37 + r) * 100; });
    std::vector<uint8_t> valid;
    std::vector<uint8_t> maskValid;

    ZonalRun() {
        for (size_t i = 0; i < values.size(); ++i) {
            // Holes in the values and in the mask follow different periods, so they mostly fall on
            // different cells. The first cell hit by both is index 135 (135 % 13 = 5, 135 % 11 =
            // 3).
            valid.push_back(i % 13 == 5 ? 0 : 1);
            maskValid.push_back(i % 11 == 3 ? 0 : 1);
        }
    }
};

// Replaces the caller's op with one set up for this run, so the caller can inspect its record
// afterwards, also when the run fails. The block size is not a parameter here: callers set it
// beforehand through ZonalSetMaxBlockSize.
HRESULT RunZonal(IUnknown* values, IUnknown* zones, IUnknown* mask, LONG workers, ZonalOpImpl& op,
                 ITrackCancel* tracker = nullptr) {
    ComPtr<IRasterAnalysisEnvironment> env = ZonalTestEnvironment(workers, mask);
    op = ZonalOpImpl(AsGeo(values).Get(), AsGeo(zones).Get(), env.Get(), true,
                     ZonalOpImpl::dalkGeoAnalysisStatsMaximumBit | ZonalOpImpl::dalkGeoAnalysisStatsMeanBit |
                         ZonalOpImpl::dalkGeoAnalysisStatsMedianBit | ZonalOpImpl::dalkGeoAnalysisStatsMinimumBit |
                         ZonalOpImpl::dalkGeoAnalysisStatsStdBit,
                     dalkGPRasterizeOverlapFirst);
    return op.ComputeZonalStats(tracker);
}

// Runs the same cells once from files and once from memory, then checks the file run against sums
// made directly from the arrays.
TEST(ZonalReadDriver, GeoTiffRunsMatchTheInMemoryRunAtEveryWorkerCount) {
    ZonalRun data;
    const std::string folder = dalk::test::TempFolder();
    auto zoneTiff = dalk::test::MakeGeoTiff(folder + "/z.tif", PT_UCHAR, ZonalRun::kWidth, ZonalRun::kHeight, data.zones);
    auto valueTiff = dalk::test::MakeGeoTiff(folder + "/v.tif", PT_FLOAT, ZonalRun::kWidth, ZonalRun::kHeight,
                                             data.values, data.valid);
    auto maskTiff = dalk::test::MakeGeoTiff(folder + "/m.tif", PT_UCHAR, ZonalRun::kWidth, ZonalRun::kHeight,
                                            std::vector<double>(data.values.size(), 1.0), data.maskValid);
    auto zoneMem = dalk::test::MakeMemRaster(PT_UCHAR, ZonalRun::kWidth, ZonalRun::kHeight, data.zones);
    auto valueMem = dalk::test::MakeMemRaster(PT_FLOAT, ZonalRun::kWidth, ZonalRun::kHeight, data.values, data.valid);
    auto maskMem = dalk::test::MakeMemRaster(PT_UCHAR, ZonalRun::kWidth, ZonalRun::kHeight,
                                             std::vector<double>(data.values.size(), 1.0), data.maskValid);

    // Brute force over the cells as stored (float values).
    std::map<int, std::vector<double>> reference;
    // Rounded to float as the rasters store them; otherwise the exact min and max comparisons
    // would fail. Cells dropped by either the value holes or the mask are left out, so this
    // reference fits the masked runs alone.
    for (size_t i = 0; i < data.values.size(); ++i)
        if (data.valid[i] && data.maskValid[i]) reference[int(data.zones[i])].push_back(float(data.values[i]));

    // At most 6 rows by 17 columns. At full size, 47 rows give seven strips of 6 and one of 5, and
    // 61 columns give three of 17 and one of 10.
    ZonalSetMaxBlockSize(6, 17);  // many blocks, ragged at the right and bottom edges
    for (bool withMask : {false, true}) {
        for (LONG workers = 1; workers <= 4; ++workers) {
            SCOPED_TRACE(::testing::Message() << "workers " << workers << (withMask ? ", mask" : ""));
            ZonalOpImpl fromFiles(0x8), fromMemory(0x8);
            ASSERT_EQ(RunZonal(valueTiff.dataset.Get(), zoneTiff.dataset.Get(), withMask ? maskTiff.dataset.Get() : nullptr,
                               workers, fromFiles),
                      S_OK);
            ASSERT_EQ(RunZonal(valueMem.dataset.Get(), zoneMem.dataset.Get(), withMask ? maskMem.dataset.Get() : nullptr,
                               workers, fromMemory),
                      S_OK);
            const auto& a = fromFiles.Record().zoneStats;
            const auto& b = fromMemory.Record().zoneStats;
            // Fatal because the loop indexes both lists by the same z. Comparing by position also
            // requires both runs to list the zones in the same order.
            ASSERT_EQ(a.size(), b.size());
            for (size_t z = 0; z < a.size(); ++z) {
                EXPECT_EQ(a[z].count, b[z].count);
                EXPECT_EQ(a[z].min, b[z].min);
                EXPECT_EQ(a[z].max, b[z].max);
                EXPECT_EQ(a[z].mean, b[z].mean);  // same cells in the same order: bit for bit
                EXPECT_EQ(a[z].std, b[z].std);
                EXPECT_EQ(a[z].median, b[z].median);
            }
            if (!withMask) continue;
            // The loop below would notice a missing zone but not an extra one; the size check
            // covers that.
            ASSERT_EQ(fromFiles.Record().integerZoneValues.size(), reference.size());
            for (const auto& [zone, cells] : reference) {
                LONG index = -1;
                // Zones are looked up by value since the record's order need not be the map's
                // ascending order. The ASSERT stops the test before an index of -1 could be used.
                ASSERT_EQ(fromFiles.LookupZoneMap(zone, &index), S_OK);
                const ZoneStatsRecord& s = a[size_t(index)];
                double sum = 0;
                for (double v : cells) sum += v;
                EXPECT_EQ(s.count, cells.size());
                EXPECT_EQ(s.min, *std::min_element(cells.begin(), cells.end()));
                EXPECT_EQ(s.max, *std::max_element(cells.begin(), cells.end()));
                // The reference adds cells row by row while the run adds them block by block, so
                // rounding may differ. Values lie within 100 of zero, and the tolerance is 1e-10.
                EXPECT_NEAR(s.mean, sum / cells.size(), 1e-12 * 100);
            }
        }
    }
    // The block size lives outside the op and would carry over into later tests.
    ZonalSetMaxBlockSize(0, 0);
}

TEST(ZonalReadDriver, AValueFileThatCannotBeReopenedFailsTheRunAndCancelStillAborts) {
    ZonalRun data;
    const std::string folder = dalk::test::TempFolder();
    auto zoneTiff = dalk::test::MakeGeoTiff(folder + "/z.tif", PT_UCHAR, ZonalRun::kWidth, ZonalRun::kHeight, data.zones);
    auto valueTiff = dalk::test::MakeGeoTiff(folder + "/v.tif", PT_FLOAT, ZonalRun::kWidth, ZonalRun::kHeight,
                                             data.values, data.valid);
    // Small blocks leave plenty of work after the first one, so the cancelled run is stopped
    // midway.
    ZonalSetMaxBlockSize(6, 17);

    // Continue answers false after the first block: E_ABORT, and nothing reaches the record.
    ComPtr<ITrackCancel> tracker = dalk::host::CreateTrackCancel([] { return false; });
    ZonalOpImpl cancelled(0x8);
    EXPECT_EQ(RunZonal(valueTiff.dataset.Get(), zoneTiff.dataset.Get(), nullptr, 4, cancelled, tracker.Get()), E_ABORT);
    EXPECT_TRUE(cancelled.Record().linearAccumulators.empty());

    // The host still holds the dataset, but the workers cannot open the file again.
    ASSERT_EQ(std::remove((folder + "/v.tif").c_str()), 0);
    // One worker is covered as well as four: that run also depends on opening the file again.
    for (LONG workers : {1, 4}) {
        ZonalOpImpl failed(0x8);
        EXPECT_EQ(RunZonal(valueTiff.dataset.Get(), zoneTiff.dataset.Get(), nullptr, workers, failed), E_FAIL);
        // A failed run must leave no partial accumulators or statistics that a caller could take
        // for results.
        EXPECT_TRUE(failed.Record().linearAccumulators.empty());
        EXPECT_TRUE(failed.Record().zoneStats.empty());
    }
    ZonalSetMaxBlockSize(0, 0);
}

}  // namespace
