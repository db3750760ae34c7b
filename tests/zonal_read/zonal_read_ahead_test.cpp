// The accumulation's read-ahead: reading the next blocks while a block's statistics run
// must leave every accumulator exactly as the batch-by-batch reads do (same saved state,
// byte for byte), stop cleanly on cancel while reads are in flight, and turn a failed
// read of a block ahead into the run's failure with the host's reason.
#include "zonal/zonal_op.h"

#include "platform/com/stream.h"
#include "tests/support/full_disk.h"
#include "tests/support/host_rasters.h"
#include "tests/zonal_read/zonal_test_environment.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <map>
#include <vector>

namespace {

constexpr LONG kWidth = 64, kHeight = 96;
constexpr LONG kBlockRows = 8;  // 12 full-width blocks: three batches of 4

ComPtr<IGeoDataset> AsGeo(IUnknown* dataset) {
    ComPtr<IGeoDataset> geo;
    EXPECT_EQ(QueryTo(dataset, geo.GetAddressOf()), S_OK);
    return geo;
}

std::vector<double> Grid(double (*cell)(LONG column, LONG row)) {
    std::vector<double> values;
    for (LONG row = 0; row < kHeight; ++row)
        for (LONG column = 0; column < kWidth; ++column) values.push_back(cell(column, row));
    return values;
}

// Zones that come back in every block, in a different order in each; values whose sums
// and coarse summaries depend on the order they arrive in.
struct Files {
    std::string folder = dalk::test::TempFolder();
    std::vector<double> zones = Grid([](LONG c, LONG r) { return double((c / 5 + r * 3) % 7 + 1); });
    std::vector<double> values = Grid([](LONG c, LONG r) { return std::sin(c * 0.91 + r * 0.37) * 1e4 + r * 0.001; });
    std::vector<uint8_t> valid;
    std::vector<uint8_t> maskValid;
    dalk::test::TestRaster zoneTiff, valueTiff, maskTiff;

    Files() {
        for (size_t i = 0; i < values.size(); ++i) {
            valid.push_back(i % 17 == 4 ? 0 : 1);
            maskValid.push_back(i % 23 == 9 ? 0 : 1);
        }
        const auto tiles = dalk::test::RasterOptions().Blocks(16, 16);
        zoneTiff = dalk::test::MakeGeoTiff(folder + "/z.tif", PT_LONG, kWidth, kHeight, zones, {}, tiles);
        valueTiff = dalk::test::MakeGeoTiff(folder + "/v.tif", PT_FLOAT, kWidth, kHeight, values, valid, tiles);
        maskTiff = dalk::test::MakeGeoTiff(folder + "/m.tif", PT_UCHAR, kWidth, kHeight,
                                           std::vector<double>(values.size(), 1.0), maskValid, tiles);
    }
};

struct PassResult {
    HRESULT hr = E_FAIL;
    std::vector<uint8_t> state;  // the saved partial state after the pixel pass
    std::vector<int32_t> zoneOrder;
    std::vector<ZoneStatsRecord> stats;
};

PassResult RunOnce(IUnknown* values, IUnknown* zones, IUnknown* mask, LONG workers, LONG bits, bool readAhead,
                   ITrackCancel* tracker = nullptr) {
    ComPtr<IRasterAnalysisEnvironment> env = ZonalTestEnvironment(workers, mask);
    ZonalOpImpl op(AsGeo(values).Get(), AsGeo(zones).Get(), env.Get(), true, bits, dalkGPRasterizeOverlapFirst);
    ZonalSetMaxBlockSize(kBlockRows, 0);
    ZonalSetReadAhead(readAhead);
    PassResult run;
    run.hr = op.ComputeZonalStats1(tracker);
    ZonalSetReadAhead(true);
    ZonalSetMaxBlockSize(0, 0);
    if (FAILED(run.hr)) return run;
    ComPtr<IStream> stream;
    EXPECT_EQ(dalk::CreateMemoryStream(stream.GetAddressOf()), S_OK);
    EXPECT_EQ(op.SaveTemp(stream.Get()), S_OK);
    EXPECT_EQ(dalk::ReadAllStreamBytes(stream.Get(), &run.state), S_OK);
    EXPECT_EQ(op.ComputeZonalStats2(), S_OK);
    run.zoneOrder = op.Record().integerZoneValues;
    run.stats = op.Record().zoneStats;
    return run;
}

constexpr LONG kSetA = ZonalOpImpl::dalkGeoAnalysisStatsMaximumBit | ZonalOpImpl::dalkGeoAnalysisStatsMeanBit |
                       ZonalOpImpl::dalkGeoAnalysisStatsMinimumBit | ZonalOpImpl::dalkGeoAnalysisStatsStdBit;
constexpr LONG kSetB = kSetA | ZonalOpImpl::dalkGeoAnalysisStatsMedianBit;

TEST(ZonalReadAhead, SameStateAndStatisticsWithReadAheadOnAndOff) {
    Files f;
    for (bool withMask : {false, true}) {
        // Brute force over the stored cells: count, min, max and mean of each zone.
        std::map<int, std::vector<double>> reference;
        for (size_t i = 0; i < f.values.size(); ++i)
            if (f.valid[i] && (!withMask || f.maskValid[i]))
                reference[int(f.zones[i])].push_back(double(float(f.values[i])));
        for (LONG bits : {kSetA, kSetB}) {
            for (LONG workers : {1, 2, 4}) {
                SCOPED_TRACE(::testing::Message() << "workers " << workers << (bits == kSetB ? ", median" : "")
                                                  << (withMask ? ", mask" : ""));
                IUnknown* mask = withMask ? f.maskTiff.dataset.Get() : nullptr;
                const PassResult ahead = RunOnce(f.valueTiff.dataset.Get(), f.zoneTiff.dataset.Get(), mask, workers, bits, true);
                const PassResult batched = RunOnce(f.valueTiff.dataset.Get(), f.zoneTiff.dataset.Get(), mask, workers, bits, false);
                ASSERT_EQ(ahead.hr, S_OK);
                ASSERT_EQ(batched.hr, S_OK);
                EXPECT_FALSE(ahead.state.empty());
                EXPECT_EQ(ahead.state, batched.state);  // accumulators, summaries and zone order
                EXPECT_EQ(ahead.zoneOrder, batched.zoneOrder);
                ASSERT_EQ(ahead.stats.size(), reference.size());
                for (size_t z = 0; z < ahead.stats.size(); ++z) {
                    const ZoneStatsRecord& s = ahead.stats[z];
                    const std::vector<double>& cells = reference.at(ahead.zoneOrder[z]);
                    double sum = 0, lo = cells[0], hi = cells[0];
                    for (double v : cells) {
                        sum += v;
                        lo = std::min(lo, v);
                        hi = std::max(hi, v);
                    }
                    EXPECT_EQ(s.count, cells.size());
                    EXPECT_EQ(s.min, lo);
                    EXPECT_EQ(s.max, hi);
                    EXPECT_NEAR(s.mean, sum / double(cells.size()), 1e-9);
                    EXPECT_EQ(s.mean, batched.stats[z].mean);
                    EXPECT_EQ(s.std, batched.stats[z].std);
                    EXPECT_EQ(s.median, batched.stats[z].median);
                }
            }
        }
    }
}

TEST(ZonalReadAhead, CancelWhileBlocksAheadAreReadStopsAfterThatBlock) {
    Files f;
    for (bool readAhead : {true, false}) {
        SCOPED_TRACE(readAhead ? "read-ahead" : "batches");
        std::atomic<int> asked{0};
        // Continue answers false after the third block, while later blocks are being read.
        ComPtr<ITrackCancel> tracker = dalk::host::CreateTrackCancel([&] { return ++asked < 3; });
        const PassResult run =
            RunOnce(f.valueTiff.dataset.Get(), f.zoneTiff.dataset.Get(), nullptr, 4, kSetB, readAhead, tracker.Get());
        EXPECT_EQ(run.hr, E_ABORT);
        EXPECT_EQ(asked.load(), 3);
        // The workers are free again: the next run completes.
        EXPECT_EQ(RunOnce(f.valueTiff.dataset.Get(), f.zoneTiff.dataset.Get(), nullptr, 4, kSetA, readAhead).hr, S_OK);
    }
}

TEST(ZonalReadAhead, AFailedReadOfABlockAheadFailsTheRunWithTheHostsReason) {
    Files f;
    // The value file loses its last three rows of tiles (4 tiles of 16 x 16 floats each):
    // blocks 0 to 5 read, block 6 (rows 48 on) and the later ones fail.
    const std::string path = f.folder + "/v.tif";
    const auto size = std::filesystem::file_size(path);
    std::filesystem::resize_file(path, size - 3 * 4 * 16 * 16 * 4);
    for (bool readAhead : {true, false}) {
        SCOPED_TRACE(readAhead ? "read-ahead" : "batches");
        dalk::test::TakeErrorText();
        std::atomic<int> asked{0};
        ComPtr<ITrackCancel> tracker = dalk::host::CreateTrackCancel([&] {
            ++asked;
            return true;
        });
        const PassResult run =
            RunOnce(f.valueTiff.dataset.Get(), f.zoneTiff.dataset.Get(), nullptr, 4, kSetA, readAhead, tracker.Get());
        EXPECT_EQ(run.hr, STG_E_READFAULT);
        EXPECT_TRUE(run.state.empty());
        // Read-ahead accumulates every block before the failing one; batches stop before
        // the failing block's batch (blocks 4 to 7).
        EXPECT_EQ(asked.load(), readAhead ? 6 : 4);
        // The reason the worker's read gave reaches the calling thread.
        EXPECT_NE(dalk::test::TakeErrorText().find(L"v.tif"), std::wstring::npos);
    }

    // The zone scan's reads too: a truncated zone file fails the scan with its reason.
    const std::string zonePath = f.folder + "/z.tif";
    std::filesystem::resize_file(zonePath, std::filesystem::file_size(zonePath) - 3 * 4 * 16 * 16 * 4);
    for (bool readAhead : {true, false}) {
        SCOPED_TRACE(readAhead ? "scan read-ahead" : "scan batches");
        dalk::test::TakeErrorText();
        const PassResult run = RunOnce(f.valueTiff.dataset.Get(), f.zoneTiff.dataset.Get(), nullptr, 4, kSetA, readAhead);
        EXPECT_EQ(run.hr, STG_E_READFAULT);
        EXPECT_NE(dalk::test::TakeErrorText().find(L"z.tif"), std::wstring::npos);
    }
}

}  // namespace
