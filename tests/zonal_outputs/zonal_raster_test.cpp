// The zonal statistics raster: the cell kernel's keys and conversions, bands that share mask
// bytes, and whole rasters written from a real run, checked cell by cell against a brute
// force reference, for several thread counts, with their statistics and value table.
#include "zonal/zonal_op.h"
#include "zonal/zonal_raster.h"
#include "zonal/zonal_write_task.h"

#include "platform/bexhold/bexhold.h"
#include "platform/host/host.h"
#include "platform/host/clsids.h"
#include "platform/host/environment.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/type_traits.h"
#include "tests/support/host_rasters.h"
#include "tests/zonal_outputs/zonal_outputs_fixtures.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using zonal_outputs_test::AsGeo;
using zonal_outputs_test::MakeRaster;

// One zone (value 7, index 0) with the given record; one cell.
struct OneCell {
    ZoneMap map{{7, 0}};
    std::vector<ZoneStatsRecord> stats{1};
    ZoneValidBits valid{1, true};
};

// Runs the kernel on one valid cell of zone 7 and returns whether it set the output mask bit. Cell
// 0 is the top bit of its mask byte, hence 0x80. Out must match the width that outputType stands
// for, because the kernel writes through a pointer to it. The value is reset first, so nothing
// from an earlier call can pass for a result.
template <class Out>
bool WriteOne(OneCell& c, dalkGeoAnalysisStatisticsEnum statistic, LONG outputType, Out& value) {
    const int32_t zone = 7;
    const uint8_t zoneMask = 0x80;
    uint8_t outMask = 0;
    value = Out{};
    WriteZonalStatRows(PT_LONG, &zone, &zoneMask, outputType, &value, &outMask, 1, 0, 1, statistic, c.map, c.stats,
                       c.valid);
    return outMask == 0x80;
}

TEST(ZonalWriteKernel, ConversionsKeepTheLowBitsAndRefuseTheUnrepresentable) {
    OneCell c;
    ZoneStatsRecord& s = c.stats[0];
    // The fields are chosen so that each conversion has something to lose: a fraction, a sign,
    // bits above the output width, or any integer form at all.
    s.mean = 300.7;
    s.min = -1.5;
    s.sum = 3000000000.9;
    s.variety = 300;
    s.majorityCount = 70000;
    s.majorityPercent = 12.5f;
    // This NaN serves two checks below: the maximum is refused for an integer output, while the
    // range, which also comes out as NaN, is stored in a double.
    s.max = std::nan("");
    s.std = 1e20;
    uint8_t u8 = 0;
    ASSERT_TRUE(WriteOne(c, dalkGeoAnalysisStatsMean, PT_UCHAR, u8));
    // The fraction is dropped first and the low byte kept after that: 300.7 becomes 300, and 300 -
    // 256 = 44. Clamping would give 255.
    EXPECT_EQ(u8, 300 % 256);
    ASSERT_TRUE(WriteOne(c, dalkGeoAnalysisStatsMinimum, PT_UCHAR, u8));
    EXPECT_EQ(u8, 255);  // -1 as a byte
    ASSERT_TRUE(WriteOne(c, dalkGeoAnalysisStatsVariety, PT_UCHAR, u8));
    EXPECT_EQ(u8, 300 - 256);
    ASSERT_TRUE(WriteOne(c, dalkGeoAnalysisStatsMajorityPercent, PT_UCHAR, u8));
    EXPECT_EQ(u8, 12);
    uint16_t u16 = 0;
    // 70000 does not fit 16 bits, so the low 16 bits remain: 4464.
    ASSERT_TRUE(WriteOne(c, dalkGeoAnalysisStatsMajorityCount, 5, u16));
    EXPECT_EQ(u16, 70000 - 65536);
    uint32_t u32 = 0;
    // 3000000000.9 is above the signed 32-bit maximum of 2147483647 but below the unsigned one of
    // 4294967295, so this output accepts it and the signed output below does not.
    ASSERT_TRUE(WriteOne(c, dalkGeoAnalysisStatsSum, 7, u32));
    EXPECT_EQ(u32, 3000000000u);
    int32_t s32 = 0;
    EXPECT_FALSE(WriteOne(c, dalkGeoAnalysisStatsSum, PT_LONG, s32));  // beyond the 32-bit step
    EXPECT_FALSE(WriteOne(c, dalkGeoAnalysisStatsMaximum, PT_LONG, s32));  // NaN
    // 1e20 is beyond the unsigned 32-bit range too, so the cell is refused and no low bits are
    // kept.
    EXPECT_FALSE(WriteOne(c, dalkGeoAnalysisStatsStd, 7, u32));
    double d = 0;
    ASSERT_TRUE(WriteOne(c, dalkGeoAnalysisStatsMajorityPercent, PT_DOUBLE, d));
    EXPECT_EQ(d, 12.5);
    ASSERT_TRUE(WriteOne(c, dalkGeoAnalysisStatsRange, PT_DOUBLE, d));
    EXPECT_TRUE(std::isnan(d));  // a double output holds NaN itself
    float f = 0;
    ASSERT_TRUE(WriteOne(c, dalkGeoAnalysisStatsMean, PT_FLOAT, f));
    EXPECT_EQ(f, static_cast<float>(300.7));
    // No percentile values (none asked, or loaded from a result stream): NoData.
    EXPECT_FALSE(WriteOne(c, dalkGeoAnalysisStatsPercentile, PT_DOUBLE, d));
    // With several percentiles in the record, the raster gets the first one, 4.25, and the 9 is
    // ignored.
    s.percentileValues = {4.25, 9};
    ASSERT_TRUE(WriteOne(c, dalkGeoAnalysisStatsPercentile, PT_DOUBLE, d));
    EXPECT_EQ(d, 4.25);
    // A statistic number of 11 yields no value, so the cell stays NoData.
    EXPECT_FALSE(WriteOne(c, static_cast<dalkGeoAnalysisStatisticsEnum>(11), PT_DOUBLE, d));
}

TEST(ZonalWriteKernel, ZoneKeysPerZoneType) {
    ZoneMap map{{-5, 0}, {251, 1}, {3, 2}, {-3, 3}, {40000, 4}};
    std::vector<ZoneStatsRecord> stats(5);
    // Each zone's mean is 100 plus its index, so the value written shows which map entry the key
    // found.
    for (size_t z = 0; z < stats.size(); ++z) stats[z].mean = 100.0 + z;
    ZoneValidBits valid(5, true);
    struct Case {
        LONG zoneType;
        std::vector<uint8_t> bytes;  // one cell
        double want;                 // NaN: NoData
    };
    // Keeps a value as raw bytes, so that one table can hold zone cells of differing types and the
    // kernel reads them by zoneType alone.
    auto bytesOf = [](auto v) {
        std::vector<uint8_t> b(sizeof v);
        std::memcpy(b.data(), &v, sizeof v);
        return b;
    };
    const double none = std::nan("");
    // Bytes 0xFB must give key -5 as int8_t but 251 as uint8_t. Floats truncate toward zero: -3.9
    // finds zone -3, whereas rounding down would look for -4, which is not in the map. 40000 must
    // not turn negative as a 16-bit key. The last cases have no usable key: 9 is not in the map,
    // 3e10 exceeds 32 bits, NaN has no integer form, and type 11 is refused although its bytes
    // hold the existing zone 3.
    const std::vector<Case> cases = {
        {4, bytesOf(int8_t{-5}), 100},  {PT_UCHAR, bytesOf(uint8_t{251}), 101}, {9, bytesOf(3.9f), 102},
        {9, bytesOf(-3.9f), 103},       {10, bytesOf(-3.9), 103},               {5, bytesOf(uint16_t{40000}), 104},
        {6, bytesOf(int16_t{-5}), 100}, {PT_UCHAR, bytesOf(uint8_t{9}), none},  {9, bytesOf(3e10f), none},
        {10, bytesOf(std::nan("")), none}, {11, bytesOf(int32_t{3}), none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << "zone type " << c.zoneType << " want " << c.want);
        const uint8_t zoneMask = 0x80;
        uint8_t outMask = 0;
        // A marker that no zone mean equals, so a cell the kernel skipped can be told from one it
        // wrote.
        double out = -1;
        WriteZonalStatRows(c.zoneType, c.bytes.data(), &zoneMask, PT_DOUBLE, &out, &outMask, 1, 0, 1,
                           dalkGeoAnalysisStatsMean, map, stats, valid);
        if (std::isnan(c.want)) {
            EXPECT_EQ(outMask, 0);
            EXPECT_EQ(out, -1);  // left untouched
        } else {
            EXPECT_EQ(outMask, 0x80);
            EXPECT_EQ(out, c.want);
        }
    }
    // A NoData zone cell and an invalid zone stay NoData.
    const int32_t zones[2] = {3, 3};
    const uint8_t zoneMask = 0x40;  // first cell NoData
    // The valid bits are addressed by zone index, not zone value: zone 3 has index 2.
    valid.clear(2);
    uint8_t outMask = 0;
    double out[2] = {0, 0};
    WriteZonalStatRows(PT_LONG, zones, &zoneMask, PT_DOUBLE, out, &outMask, 2, 0, 1, dalkGeoAnalysisStatsMean, map,
                       stats, valid);
    EXPECT_EQ(outMask, 0);
}

// The bands of one block run at once; widths that make neighbouring bands share mask bytes
// must still give every bit.
TEST(ZonalWriteKernel, ConcurrentBandsGiveTheSingleBandResult) {
    ZoneMap map{{1, 0}, {2, 1}};
    std::vector<ZoneStatsRecord> stats(2);
    stats[0].variety = 3;
    stats[1].variety = 4;
    ZoneValidBits valid(2, true);
    // With 11 rows and four tasks each band starts at a multiple of two rows. At width 3 the
    // second band starts at cell 6, inside the first mask byte, so two threads set bits in the
    // same byte. None of the band starts for these widths falls on a multiple of 8.
    for (LONG width : {3, 5, 13}) {
        const LONG height = 11;
        std::vector<int32_t> zones(width * height);
        std::vector<uint8_t> zoneMask((zones.size() + 7) / 8, 0);
        for (size_t i = 0; i < zones.size(); ++i) {
            zones[i] = static_cast<int32_t>(i % 3);  // 0 is no zone
            // Each fifth cell, starting with cell 0, is NoData. Five shares no factor with the
            // zone pattern of three, so zones and gaps combine in every way.
            if (i % 5 != 0) zoneMask[i >> 3] |= Vu::s_Bit[i & 7];
        }
        std::vector<int16_t> single(zones.size(), 0);
        std::vector<uint8_t> singleMask(zoneMask.size(), 0);
        WriteZonalStatRows(PT_LONG, zones.data(), zoneMask.data(), 6, single.data(), singleMask.data(), width, 0,
                           height, dalkGeoAnalysisStatsVariety, map, stats, valid);
        // Reference from the cells themselves.
        for (size_t i = 0; i < zones.size(); ++i) {
            const bool expectValid = (i % 5 != 0) && zones[i] != 0;
            ASSERT_EQ((singleMask[i >> 3] & Vu::s_Bit[i & 7]) != 0, expectValid) << i;
            if (expectValid) {
                ASSERT_EQ(single[i], zones[i] == 1 ? 3 : 4);
            }
        }
        // A lost bit would depend on thread timing, so one passing run proves little; the repeats
        // give a race more chances to show.
        for (int repeat = 0; repeat < 50; ++repeat) {
            std::vector<int16_t> cells(zones.size(), 0);
            std::vector<uint8_t> mask(zoneMask.size(), 0);
            const LONG tasks = 4;
            std::vector<std::thread> threads;
            for (LONG t = 0; t < tasks; ++t) {
                // The task number is captured by value because the loop changes t while the
                // threads are already running.
                threads.emplace_back([&, t] {
                    // 11 rows over four tasks give bands of 2 rows starting at 0, 2, 4 and 6; the
                    // last task also takes the remainder, 11 - 6 = 5 rows.
                    const LONG band = height / tasks;
                    const LONG first = band * t;
                    const LONG rows = t == tasks - 1 ? height - first : band;
                    // Each thread passes the start of the whole block, and first and rows pick its
                    // band. The kernel therefore computes bit positions from the block's first
                    // cell, not from the band's.
                    WriteZonalStatRows(PT_LONG, zones.data(), zoneMask.data(), 6, cells.data(), mask.data(), width,
                                       first, rows, dalkGeoAnalysisStatsVariety, map, stats, valid);
                });
            }
            for (auto& th : threads) th.join();
            ASSERT_EQ(mask, singleMask) << "width " << width;
            ASSERT_EQ(cells, single);
        }
    }
}

TEST(ZonalRasterWriteFactor, Rule) {
    // With 16 and 8 the result stops at 4 for the smaller third argument and reaches the second
    // argument, 8, at 4e8. A first argument of 0 gives 1, while -1 gives the 2 of the second
    // argument. A second argument of 0 still gives 1, so there is always a task to do the work in
    // these cases.
    EXPECT_EQ(ZonalRasterWriteFactor(16, 8, 1e8), 4);
    EXPECT_EQ(ZonalRasterWriteFactor(16, 8, 4e8), 8);
    EXPECT_EQ(ZonalRasterWriteFactor(0, 8, 4e8), 1);
    EXPECT_EQ(ZonalRasterWriteFactor(8, 8, 900), 4);
    EXPECT_EQ(ZonalRasterWriteFactor(-1, 2, 900), 2);
    EXPECT_EQ(ZonalRasterWriteFactor(3, 0, 900), 1);
}

// ---- whole rasters ----------------------------------------------------------------------

struct ZoneRun {
    // The datasets feed the operation, and the vectors hold the same cells for the reference
    // calculations. maskDs stays empty when the run has no mask.
    ComPtr<IRasterDataset> zoneDs, valueDs, maskDs;
    std::vector<double> zones, values, mask;
    LONG w = 0, h = 0;
    double noData = -9999;
};

// Builds zones 1 to 7 and values 0 to 60 from a fixed seed, so a failure repeats with the same
// cells. The value range matters to the outputs: their NoData of 255 or -1 can never be a real
// result.
ZoneRun MakeRun(LONG w, LONG h, bool withMask) {
    ZoneRun run;
    run.w = w;
    run.h = h;
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> zoneDist(1, 7);
    std::uniform_int_distribution<int> valueDist(0, 60);
    run.zones.resize(w * h);
    run.values.resize(w * h);
    // Starts as all ones, so the reference loops can test the mask without asking whether the run
    // has one.
    run.mask.assign(w * h, 1);
    for (LONG k = 0; k < w * h; ++k) {
        run.zones[k] = zoneDist(rng);
        // Cells 3, 32, 61 and so on have no zone. The value is still drawn for them, which keeps
        // the random sequence independent of the gaps.
        if (k % 29 == 3) run.zones[k] = run.noData;
        run.values[k] = valueDist(rng);
        // k / w is the row, so rows 1, 5, 9 and so on lie outside the mask in full.
        if (withMask && (k / w) % 4 == 1) run.mask[k] = 0;
    }
    run.zoneDs = MakeRaster(w, h, PT_LONG, run.zones, run.noData);
    run.valueDs = MakeRaster(w, h, PT_LONG, run.values, run.noData);
    // NoData is 0 here, so the zero cells of the mask read as NoData and count as outside it.
    if (withMask) run.maskDs = MakeRaster(w, h, PT_UCHAR, run.mask, 0.0);
    return run;
}

// An empty in-memory float output of the run's size, NoData -1.
ComPtr<IRasterDataset> FloatOutput(const ZoneRun& run) {
    // Means of values from 0 to 60 are never negative, so -1 cannot collide with a written cell.
    dalk::host::RasterSpec layout;
    layout.width = run.w;
    layout.height = run.h;
    layout.pixelType = PT_FLOAT;
    layout.noData = -1;
    ComPtr<IRasterDataset> out;
    EXPECT_EQ(dalk::host::CreateMemRasterDataset(layout, out.GetAddressOf()), S_OK);
    return out;
}

// Reads straight through GDAL, apart from the code under test, and marks a cell invalid when it
// equals the band's NoData value. A real result equal to NoData would be taken for a gap, so
// callers choose a NoData value outside the result range.
std::vector<double> ReadAll(IRasterDataset* dataset, LONG w, LONG h, std::vector<uint8_t>& valid) {
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(dataset));
    std::vector<double> cells(w * h);
    EXPECT_EQ(gdal->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, w, h, cells.data(), w, h, GDT_Float64, 0, 0), CE_None);
    int hasNoData = 0;
    const double nd = gdal->GetRasterBand(1)->GetNoDataValue(&hasNoData);
    valid.assign(cells.size(), 1);
    for (size_t i = 0; i < cells.size(); ++i)
        if (hasNoData && cells[i] == nd) valid[i] = 0;
    return cells;
}

TEST(ZonalStatsRaster, MatchesBruteForceForEveryThreadCountWithStatisticsAndVat) {
    for (bool withMask : {false, true}) {
        SCOPED_TRACE(withMask ? "with mask" : "no mask");
        ZoneRun run = MakeRun(150, 101, withMask);
        // Reference: the zone's majority over cells inside the mask.
        std::map<int, std::map<double, int>> frequency;
        for (LONG k = 0; k < run.w * run.h; ++k)
            if (run.zones[k] != run.noData && run.mask[k] != 0) ++frequency[static_cast<int>(run.zones[k])][run.values[k]];
        std::map<int, double> majority;
        for (const auto& [zone, counts] : frequency) {
            // The inner map runs in ascending order and only a strictly larger count replaces the
            // choice, so a tie goes to the smallest value: with 2 and 9 both seen five times, the
            // majority is 2.
            int most = 0;
            for (const auto& [value, n] : counts)
                if (n > most) { most = n; majority[zone] = value; }
        }

        std::vector<double> firstCells;
        const std::string folder = dalk::test::TempFolder();
        // Runs 0 to 3 write to memory with 1 to 4 threads; runs 4 to 7 repeat the same thread
        // counts on a GeoTIFF.
        for (LONG run8 = 0; run8 < 8; ++run8) {
            const LONG threads = run8 % 4 + 1;
            const bool tiff = run8 >= 4;
            SCOPED_TRACE(::testing::Message() << "threads " << threads << (tiff ? " GeoTIFF" : " MEM"));
            ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
            ComPtr<IRasterAnalysisSettings> settings;
            ASSERT_EQ(QueryTo(env.Get(), settings.GetAddressOf()), S_OK);
            settings->put_ParallelFactor(threads);
            if (run.maskDs) env->putref_Mask(AsGeo(run.maskDs.Get()).Get());
            ZonalOpImpl op(AsGeo(run.valueDs.Get()).Get(), AsGeo(run.zoneDs.Get()).Get(), env.Get(), true,
                           ZonalOpImpl::dalkGeoAnalysisStatsMajorityBit, dalkGPRasterizeOverlapFirst);
            ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
            dalk::host::RasterSpec layout;
            layout.width = run.w;
            layout.height = run.h;
            layout.pixelType = PT_UCHAR;
            layout.noData = 255;
            ComPtr<IRasterDataset> out;
            if (tiff) {
                // 32 by 32 blocks do not divide 150 by 101, so the last block column is 22 cells
                // wide and the last block row 5 cells high. The writer must handle these partial
                // blocks.
                layout.blockWidth = 32;
                layout.blockHeight = 32;
                const std::string path = folder + "/majority" + std::to_string(run8) + ".tif";
                ASSERT_EQ(dalk::host::CreateGeoTiffDataset(path, layout, out.GetAddressOf()), S_OK);
            } else {
                ASSERT_EQ(dalk::host::CreateMemRasterDataset(layout, out.GetAddressOf()), S_OK);
            }
            ASSERT_EQ(op.WriteZonalStatsRaster(out.Get(), nullptr, nullptr), S_OK);

            std::vector<uint8_t> valid;
            const std::vector<double> cells = ReadAll(out.Get(), run.w, run.h, valid);
            // Keyed by cell value, not by zone: two zones with the same majority share one table
            // row and their counts add up. The map's ascending order is also the order expected of
            // the value table.
            std::map<double, double> vatCounts;
            for (LONG k = 0; k < run.w * run.h; ++k) {
                const bool inZone = run.zones[k] != run.noData && run.mask[k] != 0;
                ASSERT_EQ(valid[k] != 0, inZone) << "cell " << k;
                if (!inZone) continue;
                ASSERT_EQ(cells[k], majority.at(static_cast<int>(run.zones[k]))) << "cell " << k;
                ++vatCounts[cells[k]];
            }
            // The first run sets the cells, and each later thread count and format must give
            // exactly the same ones, NoData cells included.
            if (run8 == 0) firstCells = cells;
            else EXPECT_EQ(cells, firstCells);

            auto vat = dalk::host::DatasetVat(out.Get());
            ASSERT_TRUE(vat);
            std::vector<double> values, counts;
            for (const auto& [v, n] : vatCounts) {
                values.push_back(v);
                counts.push_back(n);
            }
            EXPECT_EQ(vat->values, values);
            EXPECT_EQ(vat->counts, counts);
        }
    }
}

TEST(ZonalStatsRaster, FloatOutputGetsStatisticsOrKeepsThemWhenCached) {
    ZoneRun run = MakeRun(33, 21, false);
    // Sum and cell count per zone, from which the expected means are taken.
    std::map<int, std::pair<double, int>> sums;
    for (LONG k = 0; k < run.w * run.h; ++k) {
        if (run.zones[k] == run.noData) continue;
        auto& s = sums[static_cast<int>(run.zones[k])];
        s.first += run.values[k];
        ++s.second;
    }
    double lo = 1e300, hi = -1e300, total = 0;
    int cellsInZones = 0;
    for (LONG k = 0; k < run.w * run.h; ++k) {
        if (run.zones[k] == run.noData) continue;
        const auto& s = sums[static_cast<int>(run.zones[k])];
        // The raster stores floats, so the reference rounds the mean to float as well; without
        // this the exact comparisons of minimum and maximum would fail. Each cell adds its zone's
        // mean to the total, so a large zone weighs more than a small one.
        const double mean = static_cast<float>(s.first / s.second);
        lo = std::min(lo, mean);
        hi = std::max(hi, mean);
        total += mean;
        ++cellsInZones;
    }
    // The same raster is written twice. Without caching the statistics must land on the band and
    // GetPartialStats must be empty; with caching they must come from GetPartialStats and the band
    // must have none.
    for (bool cached : {false, true}) {
        SCOPED_TRACE(cached ? "cached" : "written");
        ZonalOpImpl op(AsGeo(run.valueDs.Get()).Get(), AsGeo(run.zoneDs.Get()).Get(),
                       dalk::host::CreateEnvironment().Get(), true, ZonalOpImpl::dalkGeoAnalysisStatsMeanBit,
                       dalkGPRasterizeOverlapFirst);
        op.SetCachePartialStats(cached);
        ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
        ComPtr<IRasterDataset> out = FloatOutput(run);
        ASSERT_TRUE(out);
        ASSERT_EQ(op.WriteZonalStatsRaster(out.Get(), nullptr, nullptr), S_OK);
        // A float output gets no value table, unlike the byte output of the majority test.
        EXPECT_FALSE(dalk::host::DatasetVat(out.Get()));

        double mn = 0, mx = 0, mean = 0;
        ComPtr<IRasterBandCollection> bands;
        ASSERT_EQ(QueryTo(out.Get(), bands.GetAddressOf()), S_OK);
        ComPtr<IRasterBand> band;
        bands->Item(0, &band);
        if (cached) {
            ComPtr<IStatsHistogram> partial = op.GetPartialStats();
            ASSERT_TRUE(partial);
            // Starts as true, so the check passes only if the call really reports false.
            VARIANT_BOOL has = VARIANT_TRUE;
            band->get_HasStatistics(&has);
            EXPECT_EQ(has, VARIANT_FALSE);  // nothing written to the dataset
            ComPtr<IStatsHistogramValues> values;
            ASSERT_EQ(partial.As(values), S_OK);
            values->get_Minimum(&mn);
            values->get_Maximum(&mx);
            values->get_Mean(&mean);
        } else {
            EXPECT_FALSE(op.GetPartialStats());
            ComPtr<IRasterStatistics> stats;
            band->get_Statistics(&stats);
            ASSERT_TRUE(stats);
            stats->get_Minimum(&mn);
            stats->get_Maximum(&mx);
            stats->get_Mean(&mean);
        }
        EXPECT_EQ(mn, lo);
        EXPECT_EQ(mx, hi);
        // The mean has a tolerance because the order of the additions can change its last bits;
        // minimum and maximum involve no sum over cells and must match exactly.
        EXPECT_NEAR(mean, total / cellsInZones, 1e-9);
    }
}

TEST(ZonalStatsRaster, RefusalsLeaveTheOutputAlone) {
    ZoneRun run = MakeRun(10, 10, false);
    // Two statistic bits are set on purpose, so that the write must be refused although the
    // computation itself succeeds.
    ZonalOpImpl op(AsGeo(run.valueDs.Get()).Get(), AsGeo(run.zoneDs.Get()).Get(), dalk::host::CreateEnvironment().Get(),
                   true, ZonalOpImpl::dalkGeoAnalysisStatsMeanBit | ZonalOpImpl::dalkGeoAnalysisStatsMaximumBit,
                   dalkGPRasterizeOverlapFirst);
    ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
    dalk::host::RasterSpec layout;
    layout.width = 10;
    layout.height = 10;
    layout.pixelType = PT_FLOAT;
    layout.noData = -1;
    ComPtr<IRasterDataset> out;
    ASSERT_EQ(dalk::host::CreateMemRasterDataset(layout, out.GetAddressOf()), S_OK);
    EXPECT_EQ(op.WriteZonalStatsRaster(nullptr, nullptr, nullptr), E_POINTER);
    // Two statistics cannot share one raster.
    EXPECT_EQ(op.WriteZonalStatsRaster(out.Get(), nullptr, nullptr), E_INVALIDARG);
    // Built from the statistic bits alone, with no rasters and no computed result, so even a
    // usable output is refused.
    ZonalOpImpl bare(ZonalOpImpl::dalkGeoAnalysisStatsMeanBit);
    EXPECT_EQ(bare.WriteZonalStatsRaster(out.Get(), nullptr, nullptr), E_POINTER);
}

TEST(ZonalStatsRaster, ProgressCancelAndLock) {
    ZoneRun run = MakeRun(120, 90, false);
    ZonalOpImpl op(AsGeo(run.valueDs.Get()).Get(), AsGeo(run.zoneDs.Get()).Get(), dalk::host::CreateEnvironment().Get(),
                   true, ZonalOpImpl::dalkGeoAnalysisStatsMeanBit, dalkGPRasterizeOverlapFirst);
    ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
    // Each write gets a fresh output, so a finished or aborted one cannot affect the next.
    auto makeOutput = [&] { return FloatOutput(run); };

    // The tracker's progressor shows the writing message and gets itself back afterwards.
    ComPtr<ITrackCancel> tracker = dalk::host::CreateTrackCancel();
    ComPtr<IStepProgressor> progressor = dalk::host::CreateStepProgressor();
    tracker->putref_Progressor(progressor.Get());
    ASSERT_EQ(op.WriteZonalStatsRaster(makeOutput().Get(), tracker.Get(), nullptr), S_OK);
    const std::vector<std::string> log = dalk::host::ProgressorLog(progressor.Get());
    EXPECT_NE(std::find(log.begin(), log.end(), "Message Writing zonal statistics raster..."), log.end());
    ComPtr<IProgressor> back;
    tracker->get_Progressor(&back);
    // The cast makes both sides IProgressor pointers, so the comparison is between addresses of
    // the same interface.
    EXPECT_EQ(back.Get(), static_cast<IProgressor*>(progressor.Get()));

    // A tracker whose callback returns false asks to stop, and the write must report that as
    // E_ABORT.
    ComPtr<ITrackCancel> stop = dalk::host::CreateTrackCancel([] { return false; });
    EXPECT_EQ(op.WriteZonalStatsRaster(makeOutput().Get(), stop.Get(), nullptr), E_ABORT);

    ComPtr<IRasterDataset> locked = makeOutput();
    ComPtr<IRaster> raster = dalk::host::DefaultRaster(locked.Get());
    // The lock must still be held during the write below, so it is a named object that lives to
    // the end of the test. The writer receives the same raster and must return the pending code
    // 0x8000000A, neither waiting nor reporting success.
    RasterUtil::AutoLock held(raster.Get());
    EXPECT_EQ(op.WriteZonalStatsRaster(locked.Get(), nullptr, raster.Get()), static_cast<HRESULT>(0x8000000A));
}

}  // namespace

namespace {

// The host's settings component reads 0 while the raster is written and gets its text and
// number back afterwards, also when the write is cancelled.
TEST(ZonalStatsRaster, HostSettingIsZeroWhileWritingAndComesBack) {
    ZoneRun run = MakeRun(60, 40, false);
    ZonalOpImpl op(AsGeo(run.valueDs.Get()).Get(), AsGeo(run.zoneDs.Get()).Get(), dalk::host::CreateEnvironment().Get(),
                   true, ZonalOpImpl::dalkGeoAnalysisStatsMeanBit, dalkGPRasterizeOverlapFirst);
    ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
    // The test sets and reads the setting through its own instance and expects the writer's
    // temporary change to be visible there.
    ComPtr<ISettingsComponent> settings;
    ASSERT_EQ(YbCreateInstance(dalk::host::CLSID_SettingsComponent, nullptr, 23, uuidof<ISettingsComponent>(),
                               settings.AsVoid()),
              S_OK);
    // Text and number are set again in each round, so the cancelled round does not depend on what
    // the first one left behind.
    for (bool cancel : {false, true}) {
        SCOPED_TRACE(cancel);
        BString kept(L"kept text");
        ASSERT_EQ(settings->put_Text(kept.Get()), S_OK);
        ASSERT_EQ(settings->put_Number(7), S_OK);
        // Stays -1 if the tracker is never asked, so the later check for 0 also proves that the
        // callback ran during the write.
        LONG during = -1;
        // The callback samples the setting from inside the write, the only moment at which it
        // should read 0, and then lets the write go on or stops it. It captures locals by
        // reference, so the tracker must not be used after this round.
        ComPtr<ITrackCancel> tracker = dalk::host::CreateTrackCancel([&] {
            settings->get_Number(&during);
            return !cancel;
        });
        ComPtr<IRasterDataset> out = FloatOutput(run);
        ASSERT_TRUE(out);
        EXPECT_EQ(op.WriteZonalStatsRaster(out.Get(), tracker.Get(), nullptr), cancel ? E_ABORT : S_OK);
        EXPECT_EQ(during, 0);
        LONG after = -1;
        settings->get_Number(&after);
        EXPECT_EQ(after, 7);
        BString text;
        settings->get_Text(text.GetAddress());
        // A BSTR may be null for empty text, and building a std::wstring from null is undefined,
        // hence the fallback.
        EXPECT_EQ(std::wstring(text.Get() ? text.Get() : L""), L"kept text");
    }
}

}  // namespace
