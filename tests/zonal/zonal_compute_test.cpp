// End to end: in-memory zone and value rasters through ComputeZonalStats, compared with a
// brute-force per-zone reference computed here from the same cells.
#include "zonal/zonal_op.h"

#include "engine/vu_progressor.h"
#include "parallel/task_pool.h"
#include "platform/tolvek/create_instance.h"
#include "tests/support/host_rasters.h"
#include "tests/support/table_literal.h"
#include "platform/win/memory_status.h"
#include "server/class_map.h"
#include "server/raster_log.h"
#include "platform/host/host.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <cmath>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <vector>

namespace {

using dalk::host::RasterSpec;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// A MEM raster dataset holding `cells` (row by row) as `type`, with an optional NoData;
// `stored` (when given) receives the cells as the dataset holds them.
ComPtr<IRasterDataset> MakeRaster(LONG width, LONG height, rstPixelType type, const std::vector<double>& cells,
                                  std::optional<double> noData, std::vector<double>* stored = nullptr) {
    RasterSpec layout;
    layout.width = width;
    layout.height = height;
    layout.pixelType = type;
    layout.noData = noData;
    ComPtr<IRasterDataset> dataset;
    // Checks in here are EXPECT, because a failed ASSERT returns without a value, which a function
    // returning a ComPtr cannot do.
    EXPECT_EQ(dalk::host::CreateMemRasterDataset(layout, dataset.GetAddressOf()), S_OK);
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(dataset.Get()));
    EXPECT_NE(gdal, nullptr);
    std::vector<double> copy = cells;
    EXPECT_EQ(gdal->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, width, height, copy.data(), width, height, GDT_Float64,
                                               0, 0),
              CE_None);
    if (stored) {
        // Reading the band back as doubles shows what the pixel type kept. A value of 63.25 loses
        // its fraction in a PT_SHORT band, so a reference built from the input cells would not
        // match what the operation reads.
        stored->assign(cells.size(), 0.0);
        EXPECT_EQ(gdal->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, width, height, stored->data(), width, height,
                                                   GDT_Float64, 0, 0),
                  CE_None);
    }
    return dataset;
}

// Queries the dataset for the interface the ZonalOpImpl constructors take. Call sites pass Get()
// of the returned temporary, which stays alive until the full expression, and so the constructor
// call, has ended.
ComPtr<IGeoDataset> AsGeo(IRasterDataset* dataset) {
    ComPtr<IGeoDataset> geo;
    EXPECT_EQ(QueryTo(dataset, geo.GetAddressOf()), S_OK);
    return geo;
}

// What the reference holds for one zone: the values counted so far, and whether the zone still has
// a result. Once valid is false the values stay empty and later cells are passed over.
struct ZoneReference {
    std::vector<double> values;
    bool valid = true;
};

struct Scenario {
    LONG width, height;
    rstPixelType zoneType, valueType;
    bool mask;
    bool ignoreNoData;
};

class ZonalEndToEnd : public ::testing::TestWithParam<Scenario> {};

// Builds the rasters, computes a reference from the stored cells, then runs the operation with a
// parallel factor of 1 to 4 and checks each run against that reference. Runs 2 to 4 are also
// compared with run 1.
TEST_P(ZonalEndToEnd, MatchesBruteForceForEveryThreadCount) {
    const Scenario sc = GetParam();
    const LONG w = sc.width, h = sc.height;
    std::mt19937 rng(w * 131 + h);
    std::uniform_int_distribution<int> zoneDist(0, 11);
    std::uniform_real_distribution<double> valueDist(-50.0, 120.0);
    // -9999 does not fit an unsigned byte, so byte rasters use 255. Both lie outside the zone
    // numbers 0 to 11 and the values -50 to 120, so no ordinary cell turns into NoData by
    // accident.
    const double zoneNoData = sc.zoneType == PT_UCHAR ? 255 : -9999;
    const double valueNoData = sc.valueType == PT_UCHAR ? 255 : -9999;
    std::vector<double> zones(w * h), values(w * h), mask(w * h, 1);
    for (LONG k = 0; k < w * h; ++k) {
        // Zones come in horizontal runs with sprinkled NoData; zone 11 exists only under
        // the masked-out cells when there is a mask.
        zones[k] = (k / 7 + zoneDist(rng)) % 11;
        if (k % 97 == 5) zones[k] = zoneNoData;
        values[k] = std::round(valueDist(rng) * 4) / 4;
        if (sc.valueType == PT_UCHAR) values[k] = std::fabs(values[k]);
        if (k % 113 == 7) values[k] = valueNoData;
        // Integer pixels cannot hold NaN, so the case is limited to the floating types. It comes
        // after the NoData line and wins where a cell matches both.
        if (sc.valueType >= PT_FLOAT && k % 89 == 3) values[k] = kNaN;
        if (sc.mask && (k % w) < 3) {
            mask[k] = 0;
            zones[k] = 11;
        }
    }
    // Zone 4 meets NoData early: with NoData not ignored it must disappear.
    for (LONG k = 0; k < w * h; ++k) {
        if (zones[k] == 4) {
            values[k] = valueNoData;
            break;
        }
    }

    std::vector<double> storedZones, storedValues;
    auto zoneDs = MakeRaster(w, h, sc.zoneType, zones, zoneNoData, &storedZones);
    auto valueDs = MakeRaster(w, h, sc.valueType, values, valueNoData, &storedValues);
    ComPtr<IRasterDataset> maskDs;
    if (sc.mask) maskDs = MakeRaster(w, h, PT_UCHAR, mask, 0.0);

    // Reference, by zone value.
    std::map<int32_t, ZoneReference> ref;
    for (LONG k = 0; k < w * h; ++k) {
        const double z = storedZones[k];
        if (z == zoneNoData || (sc.mask && mask[k] == 0)) continue;
        // Truncation toward zero turns a floating zone cell into its integer key. The entry
        // appears here, before the value is looked at, so a zone whose values are all NoData still
        // counts in ref.size().
        ZoneReference& zr = ref[static_cast<int32_t>(std::trunc(z))];
        if (!zr.valid) continue;
        const double v = storedValues[k];
        if (v == valueNoData || std::isnan(v)) {
            if (!sc.ignoreNoData) {
                zr.valid = false;
                zr.values.clear();
            }
            continue;
        }
        zr.values.push_back(v);
    }

    const bool integerValues = sc.valueType != PT_FLOAT && sc.valueType != PT_DOUBLE;
    // Small blocks of 16 rows by 24 columns cut a 53 x 37 raster into 3 x 3 blocks, so zones span
    // several blocks and partial results have to be combined.
    ZonalSetMaxBlockSize(16, 24);
    std::vector<ZoneStatsRecord> firstRun;
    for (LONG threads = 1; threads <= 4; ++threads) {
        SCOPED_TRACE(::testing::Message() << "threads " << threads);
        ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
        ComPtr<IRasterAnalysisSettings> settings;
        ASSERT_EQ(QueryTo(env.Get(), settings.GetAddressOf()), S_OK);
        settings->put_ParallelFactor(threads);
        if (maskDs) env->putref_Mask(AsGeo(maskDs.Get()).Get());

        // The value raster is the first argument and the zone raster the second. Both have the
        // same interface type, so the compiler would not notice a swap.
        ZonalOpImpl op(AsGeo(valueDs.Get()).Get(), AsGeo(zoneDs.Get()).Get(), env.Get(), sc.ignoreNoData,
                       ZonalOpImpl::s_AllStats(), dalkGPRasterizeOverlapFirst);
        // Given out of ascending order, because the results must follow the order of the request:
        // percentileValues[0] is checked against 90 and percentileValues[1] against 10.
        op.putPercentileValues({90, 10});
        ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
        // The expected factor is 1 under 1024 cells and otherwise the requested one, capped by the
        // hardware threads. The 25 x 30 scenario has 750 cells and so expects 1 even when 4 is
        // asked for; the 40 x 33 one has 1320 and follows the request up to that cap.
        EXPECT_EQ(ZonalLastParallelFactorLogLine(),
                  MakeParallelFactorLogText(w * h < 1024 ? 1 : std::min<LONG>(threads, LONG(ot_ns::hardware_thread_count()))));
        const ZonalOpRecord& r = op.Record();
        EXPECT_EQ(r.integerValues, integerValues);
        // 5052 is 0x13BC, the mask passed for float values in later tests. The majority bit 0x2 is
        // not in it, since a run on floating values drops the statistics that need integers.
        EXPECT_EQ(r.statisticBits, integerValues ? ZonalOpImpl::s_AllStats() : 5052);
        EXPECT_EQ(r.integerZoneValues.size(), ref.size());  // masked-only zone 11 has no index
        EXPECT_EQ(r.zoneMap.count(11), 0u);
        EXPECT_TRUE(op.IsExact());

        for (const auto& [zoneValue, zr] : ref) {
            LONG index = -1;
            // The returned index addresses both zoneValid and zoneStats. Lookup must succeed for
            // an invalid zone too: it keeps its index, though its statistics are not compared.
            ASSERT_EQ(op.LookupZoneMap(zoneValue, &index), S_OK) << "zone " << zoneValue;
            ASSERT_EQ(r.zoneValid.test(index), zr.valid) << "zone " << zoneValue;
            if (!zr.valid) continue;
            const ZoneStatsRecord& s = r.zoneStats[index];
            std::vector<double> v = zr.values;
            std::sort(v.begin(), v.end());
            ASSERT_EQ(s.count, v.size()) << "zone " << zoneValue;
            // A zone can be valid and empty when its values were all ignored NoData. The steps
            // below divide by v.size() and read v.front(), so they need at least one value.
            if (v.empty()) continue;
            double sum = 0;
            for (double x : v) sum += x;
            const double mean = sum / v.size();
            // Population form: the squared deviations are divided by n, not n - 1. Values 1 and 3
            // give mean 2, m2 = 2 and a deviation of sqrt(2 / 2) = 1.
            double m2 = 0;
            for (double x : v) m2 += (x - mean) * (x - mean);
            EXPECT_EQ(s.min, v.front());
            EXPECT_EQ(s.max, v.back());
            EXPECT_NEAR(s.mean, mean, 1e-12 * std::max(1.0, std::fabs(mean)));
            EXPECT_NEAR(s.std, std::sqrt(m2 / v.size()), 1e-12 * std::max(1.0, s.std));
            EXPECT_NEAR(s.sum, integerValues ? std::round(sum) : sum, 1e-9 * std::max(1.0, std::fabs(sum)));
            // Nearest rank on the sorted list, a tie going to the lower rank. With n = 4 and p =
            // 0.5 the rank is 2.5, and ceil(2.0) = 2 picks the second value; with p = 0.9 it is
            // 3.7, and ceil(3.2) = 4 picks the last.
            auto rank = [&](double p) { return v[static_cast<size_t>(std::ceil(p * (v.size() - 1) + 1 - 0.5)) - 1]; };
            EXPECT_EQ(s.median, rank(0.5));
            ASSERT_EQ(s.percentileValues.size(), 2u);
            EXPECT_EQ(s.percentileValues[0], rank(0.9));
            EXPECT_EQ(s.percentileValues[1], rank(0.1));
            if (integerValues) {
                std::map<double, uint64_t> frequency;
                for (double x : v) ++frequency[x];
                double majority = 0, minority = 0;
                // Starting at the opposite extremes lets the first value win both places. With 5
                // and 7 seen twice each, the strict comparisons leave 5 as majority and as
                // minority, both with a count of 2.
                uint64_t most = 0, least = UINT64_MAX;
                for (const auto& [value, n] : frequency) {  // ascending: ties keep the smallest
                    if (n > most) { most = n; majority = value; }
                    if (n < least) { least = n; minority = value; }
                }
                EXPECT_EQ(s.majority, majority);
                EXPECT_EQ(s.majorityCount, most);
                EXPECT_EQ(s.minority, minority);
                EXPECT_EQ(s.minorityCount, least);
                EXPECT_EQ(s.variety, static_cast<int32_t>(frequency.size()));
            }
        }
        // Exact statistics do not depend on the thread count; mean and std agree to rounding.
        if (threads == 1) {
            firstRun = r.zoneStats;
        } else {
            ASSERT_EQ(r.zoneStats.size(), firstRun.size());
            for (size_t z = 0; z < firstRun.size(); ++z) {
                EXPECT_EQ(r.zoneStats[z].count, firstRun[z].count);
                EXPECT_EQ(r.zoneStats[z].min, firstRun[z].min);
                EXPECT_EQ(r.zoneStats[z].median, firstRun[z].median);
                EXPECT_EQ(r.zoneStats[z].majority, firstRun[z].majority);
                EXPECT_EQ(r.zoneStats[z].percentileValues, firstRun[z].percentileValues);
                EXPECT_NEAR(r.zoneStats[z].mean, firstRun[z].mean, 1e-12 * std::max(1.0, std::fabs(firstRun[z].mean)));
            }
        }
        EXPECT_EQ(r.valueDataset, nullptr);  // released at the end of a successful run
    }
    // Later tests in the process must not inherit the 16 x 24 limit.
    ZonalSetMaxBlockSize(0, 0);
}

// Three scenarios have floating values and three integer ones. The two with ignoreNoData false are
// where zone 4 has to become invalid, and the last, with 750 cells, is the one below the 1024-cell
// limit.
INSTANTIATE_TEST_SUITE_P(
    Rasters, ZonalEndToEnd,
    ::testing::Values(Scenario{53, 37, PT_LONG, PT_FLOAT, false, true}, Scenario{53, 37, PT_LONG, PT_FLOAT, true, false},
                      Scenario{61, 45, PT_UCHAR, PT_SHORT, true, true}, Scenario{61, 45, PT_FLOAT, PT_UCHAR, false, false},
                      Scenario{40, 33, PT_SHORT, PT_DOUBLE, true, true}, Scenario{25, 30, PT_LONG, PT_LONG, false, true}));

// Fixture for the shorter tests: 64 x 40 cells, above the limit under which the factor is forced
// to 1. Zones repeat 0 to 4 and values 0, 10 and so on to 160; since 5 and 17 share no factor,
// each of the five zones of 512 cells meets all 17 values. No cell equals the NoData of -1.
struct SmallRun {
    ComPtr<IRasterDataset> zones, values;
    ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
    SmallRun() {
        std::vector<double> z(64 * 40), v(64 * 40);
        for (size_t k = 0; k < z.size(); ++k) {
            z[k] = k % 5;
            v[k] = double(k % 17) * 10;
        }
        zones = MakeRaster(64, 40, PT_LONG, z, -1.0);
        values = MakeRaster(64, 40, PT_FLOAT, v, -1.0);
    }
};

TEST(ZonalCompute, StatisticBitsThatDoNotSuitTheData) {
    SmallRun run;
    {
        ZonalOpImpl op(AsGeo(run.values.Get()).Get(), AsGeo(run.zones.Get()).Get(), run.env.Get(), true, 0x2, dalkGPRasterizeOverlapFirst);
        EXPECT_EQ(op.ComputeZonalStats1(nullptr), E_UNEXPECTED);  // majority of float values
    }
    {
        ZonalOpImpl op(AsGeo(run.values.Get()).Get(), AsGeo(run.zones.Get()).Get(), run.env.Get(), true, 0x20, dalkGPRasterizeOverlapFirst);
        op.putCircularWrapValue(360);
        EXPECT_EQ(op.ComputeZonalStats1(nullptr), E_UNEXPECTED);  // minimum of a circular run
    }
    {
        // 0x38 is 0x8, 0x10 and 0x20 together. The wrap value makes the run circular, 0x10 and
        // 0x20 are dropped, and the 0x8 that remains is enough to go on.
        ZonalOpImpl op(AsGeo(run.values.Get()).Get(), AsGeo(run.zones.Get()).Get(), run.env.Get(), true, 0x38, dalkGPRasterizeOverlapFirst);
        op.putCircularWrapValue(360);
        ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
        EXPECT_EQ(op.Record().statisticBits, 0x8);
        EXPECT_TRUE(op.Record().circular);
        EXPECT_EQ(op.ZoneCount(), 5);
        EXPECT_EQ(op.ComputeZonalStats1(nullptr), E_POINTER);  // the value dataset is gone
    }
    // Both rasters are present here, so E_FAIL comes from the null environment alone.
    ZonalOpImpl noEnvironment(AsGeo(run.values.Get()).Get(), AsGeo(run.zones.Get()).Get(), nullptr, true, 0x8, dalkGPRasterizeOverlapFirst);
    EXPECT_EQ(noEnvironment.ComputeZonalStats1(nullptr), E_FAIL);
}

// A cancelled statistics run must look as if it had not happened: no accumulators in the record,
// the value dataset still held and the caller's progressor back in the tracker.
TEST(ZonalCompute, CancelAfterTheFirstBlockLeavesTheRecordAlone) {
    SmallRun run;
    ZonalSetMaxBlockSize(8, 64);
    int calls = 0;
    // The callback returns true to go on. ++calls < 1 is false on its first call, so the first
    // check cancels, and the count of 1 below shows that nothing asks again after that.
    ComPtr<ITrackCancel> tracker = dalk::host::CreateTrackCancel([&] { return ++calls < 1; });
    ComPtr<IStepProgressor> progressor = dalk::host::CreateStepProgressor();
    tracker->putref_Progressor(progressor.Get());
    ZonalOpImpl op(AsGeo(run.values.Get()).Get(), AsGeo(run.zones.Get()).Get(), run.env.Get(), true, 0x8, dalkGPRasterizeOverlapFirst);
    EXPECT_EQ(op.ComputeZonalStats1(tracker.Get()), E_ABORT);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(op.Record().linearAccumulators.empty());
    EXPECT_NE(op.Record().valueDataset, nullptr);
    ComPtr<IProgressor> back;
    tracker->get_Progressor(back.GetAddressOf());
    EXPECT_EQ(static_cast<IUnknown*>(back.Get()), static_cast<IUnknown*>(static_cast<IProgressor*>(progressor.Get())));
    const auto log = dalk::host::ProgressorLog(progressor.Get());
    EXPECT_NE(std::find(log.begin(), log.end(), "Message Computing zonal statistics..."), log.end());
    EXPECT_EQ(log.back(), "Hide");
    ZonalSetMaxBlockSize(0, 0);
}

// Runs the same request twice, first with plenty of memory reported and then with almost none. The
// second must report a reduced factor and still reach the same statistics.
TEST(ZonalCompute, MemoryRuleRunsOneStatisticsTaskWithTheSameResults) {
    SmallRun run;
    ZonalSetMaxBlockSize(8, 64);
    ComPtr<IRasterAnalysisSettings> settings;
    ASSERT_EQ(QueryTo(run.env.Get(), settings.GetAddressOf()), S_OK);
    settings->put_ParallelFactor(4);
    std::vector<ZoneStatsRecord> results[2];
    for (int lowMemory = 0; lowMemory < 2; ++lowMemory) {
        MEMORYSTATUSEX status{};
        status.ullAvailPhys = lowMemory ? 1000 : (1ull << 40);
        dalk::win::SetMemoryStatusOverride(status);
        ZonalOpImpl op(AsGeo(run.values.Get()).Get(), AsGeo(run.zones.Get()).Get(), run.env.Get(), true, 0x13BC, dalkGPRasterizeOverlapFirst);
        ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
        EXPECT_EQ(op.PPFHasBeenReduced(), lowMemory == 1);
        results[lowMemory] = op.Record().zoneStats;
    }
    // Removed before the comparisons, because a failing ASSERT there returns at once and would
    // leave the override to later tests.
    dalk::win::SetMemoryStatusOverride(std::nullopt);
    ZonalSetMaxBlockSize(0, 0);
    ASSERT_EQ(results[0].size(), results[1].size());
    for (size_t z = 0; z < results[0].size(); ++z) {
        EXPECT_EQ(results[0][z].count, results[1][z].count);
        EXPECT_EQ(results[0][z].median, results[1][z].median);
        EXPECT_NEAR(results[0][z].mean, results[1][z].mean, 1e-12 * std::fabs(results[1][z].mean));
    }
}

TEST(ZonalCompute, SmallRasterLogsFactorOneToTheDebugLog) {
    // 30 x 30 cells (under 1024): factor 1 whatever the environment says.
    std::vector<double> cells(900, 1.0);
    auto zones = MakeRaster(30, 30, PT_LONG, cells, -1.0);
    auto values = MakeRaster(30, 30, PT_FLOAT, cells, -1.0);
    ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
    ComPtr<IRasterAnalysisSettings> settings;
    ASSERT_EQ(QueryTo(env.Get(), settings.GetAddressOf()), S_OK);
    settings->put_ParallelFactor(8);

    const std::string folder = dalk::test::NewTempFolder();
    const std::string configured = folder + "/zonal.log";
    const std::string defaultPath = RasterLog::DefaultLogPath(), switchPath = RasterLog::SwitchFilePath();
    // The variable names the log file in a fresh folder, while the default log and the switch file
    // are pointed away from the ones in normal use.
    setenv("RASTER_LOG_FILE", configured.c_str(), 1);
    RasterLog::ResetForTests(folder + "/unused.log", folder + "/no_switch.txt");
    ZonalOpImpl op(AsGeo(values.Get()).Get(), AsGeo(zones.Get()).Get(), env.Get(), true, 0x8,
                   dalkGPRasterizeOverlapFirst);
    ASSERT_EQ(op.ComputeZonalStats1(nullptr), S_OK);
    // Read while the variable is still set; the next two lines undo the setup.
    const std::string path = RasterLog::LogPath();
    unsetenv("RASTER_LOG_FILE");
    RasterLog::ResetForTests(defaultPath, switchPath);
    ASSERT_FALSE(path.empty());
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_NE(text.str().find("Zonal Statistics - Parallel Processing Factor value used: 1.0"), std::string::npos)
        << text.str();
}

// This constructor makes the zone raster itself, so it is there before any compute call. Having no
// return code, it reports failure by throwing the HRESULT as a LONG.
TEST(ZonalCompute, PrepareForWriteMakesTheZoneRaster) {
    SmallRun run;
    ZonalOpImpl op(AsGeo(run.zones.Get()).Get(), 0x8, run.env.Get(), nullptr);
    ASSERT_TRUE(op.getCachedZoneRaster());
    EXPECT_EQ(op.Record().statisticBits, 0x8);
    ComPtr<IRasterProps> props;
    ASSERT_EQ(QueryTo(op.getCachedZoneRaster().Get(), props.GetAddressOf()), S_OK);
    LONG width = 0;
    props->get_Width(&width);
    EXPECT_EQ(width, 64);
    try {
        ZonalOpImpl failing(nullptr, 0x8, run.env.Get(), nullptr);
        ADD_FAILURE() << "no throw";
    } catch (LONG hr) {
        EXPECT_EQ(hr, E_POINTER);
    }
}

TEST(ZonalCompute, OverlappingZoneFeaturesCountSharedCellsForEach) {
    // Squares A (zone 1) over x 0..6 and B (zone 2) over x 4..10 on a 10 x 6 grid of unit
    // cells: the cells of columns 4 and 5 lie in both.
    auto features = dalk::test::MakeFeatureClass(
        dalkGeometryPolygon, "ZONE:int\nPOLYGON((0 0,6 0,6 6,0 6,0 0)); 1\nPOLYGON((4 0,10 0,10 6,4 6,4 0)); 2");
    ASSERT_TRUE(features);
    ComPtr<IGeoDataDescriptor> descriptor;
    ASSERT_EQ(dalk::host::table::CreateFeatureDescriptor(features.Get(), L"ZONE", descriptor.GetAddressOf()), S_OK);
    ComPtr<IGeoDataset> zones;
    ASSERT_EQ(QueryTo(descriptor.Get(), zones.GetAddressOf()), S_OK);

    RasterSpec layout;
    layout.width = 10;
    layout.height = 6;
    layout.pixelType = PT_FLOAT;
    layout.top = 6.0;
    ComPtr<IRasterDataset> values;
    ASSERT_EQ(dalk::host::CreateMemRasterDataset(layout, values.GetAddressOf()), S_OK);
    std::vector<double> cells(60);
    // Column plus ten times the row is simply k, so cell values are unique and a cell counted in
    // the wrong zone shifts the count or the mean.
    for (int k = 0; k < 60; ++k) cells[k] = (k % 10) + 10.0 * (k / 10);
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(values.Get()));
    ASSERT_EQ(gdal->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, 10, 6, cells.data(), 10, 6, GDT_Float64, 0, 0), CE_None);

    ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
    VARIANT cellSize{};
    // Polygons have no cells of their own, so the grid is spelled out: cell size 1 and extent 0 0
    // 10 6. The vt tag has to match the union member that is filled.
    cellSize.vt = VT_R8;
    cellSize.dblVal = 1.0;
    env->SetCellSize(RSK_AS_SPECIFIED, &cellSize, nullptr);
    VARIANT extent{};
    extent.vt = VT_UNKNOWN;
    ComPtr<IEnvelope> box = dalk::host::CreateEnvelope(0, 0, 10, 6);
    // A borrowed pointer without AddRef. box owns the envelope and has to stay in scope over
    // SetExtent, and the VARIANT must not be cleared.
    extent.punkVal = box.Get();
    env->SetExtent(RSK_AS_SPECIFIED, &extent, nullptr);

    // Overlap mode Distinct is the point of the test: a cell under both squares is added to both
    // zones, where the raster tests pass First.
    ZonalOpImpl op(AsGeo(values.Get()).Get(), zones.Get(), env.Get(), true, 0x13BC, dalkGPRasterizeOverlapDistinct);
    ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
    const ZonalOpRecord& r = op.Record();
    EXPECT_EQ(r.integerZoneValues, (std::vector<int32_t>{1, 2}));
    ASSERT_EQ(r.zoneStats.size(), 2u);
    for (int zone = 1; zone <= 2; ++zone) {
        std::vector<double> expected;
        for (int k = 0; k < 60; ++k) {
            // A cell belongs to a square if its centre does. Zone 1 takes columns 0 to 5 and zone
            // 2 columns 4 to 9, 36 cells each, so the counts add up to 72 over 60 cells. Zone 1
            // runs from 0 to 55, zone 2 from 4 to 59.
            const double x = (k % 10) + 0.5;
            if ((zone == 1 && x < 6) || (zone == 2 && x > 4)) expected.push_back(cells[k]);
        }
        std::sort(expected.begin(), expected.end());
        const ZoneStatsRecord& s = r.zoneStats[r.zoneMap.at(zone)];
        EXPECT_EQ(s.count, expected.size()) << "zone " << zone;
        EXPECT_EQ(s.min, expected.front());
        EXPECT_EQ(s.max, expected.back());
        double sum = 0;
        for (double v : expected) sum += v;
        EXPECT_NEAR(s.mean, sum / expected.size(), 1e-12 * sum);
    }
}

TEST(ZoneMapScan, ListsZonesInOrderOfFirstAppearanceAndHonoursTheThreadsTracker) {
    // Valid cells 7, 3, 7, 9 in scan order, then a block that would add zone 5.
    std::vector<double> cells(8 * 4, -1.0);
    cells[0] = 7; cells[1] = 3; cells[2] = 7; cells[9] = 9;
    // Truncation makes 2.9 zone 2 and -2.9 zone -2, where rounding down would give -3.
    cells[20] = 5; cells[21] = 2.9; cells[22] = -2.9;
    auto zones = MakeRaster(8, 4, PT_DOUBLE, cells, -1.0);
    ZonalSetMaxBlockSize(2, 8);

    ZonalOpImpl op(0x8);
    // This op gets no rasters or environment from its constructor; the scan needs nothing but the
    // zone raster handed over here.
    op.putCachedZoneRaster(dalk::host::DefaultRaster(zones.Get()).Get());
    ASSERT_EQ(op.BuildZoneMapFromRaster(), S_OK);
    EXPECT_EQ(op.Record().integerZoneValues, (std::vector<int32_t>{7, 3, 9, 5, 2, -2}));
    EXPECT_EQ(op.Record().zoneMap.at(9), 2);
    EXPECT_EQ(op.Record().zoneMap.at(-2), 5);

    // BuildZoneMapFromRaster takes no tracker argument, and the relay is not handed to op either.
    // The scan finds the tracker through state shared behind IVUProgressor objects, which is why
    // it has to be taken out again below.
    ComPtr<IVUProgressor> relay;
    ASSERT_EQ(YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), relay.AsVoid()), S_OK);
    int calls = 0;
    ComPtr<ITrackCancel> tracker = dalk::host::CreateTrackCancel([&] { return ++calls < 2; });
    ComPtr<IStepProgressor> progressor = dalk::host::CreateStepProgressor();
    tracker->putref_Progressor(progressor.Get());
    relay->putref_TrackCancel(tracker.Get());
    EXPECT_EQ(op.BuildZoneMapFromRaster(), E_ABORT);
    relay->putref_TrackCancel(nullptr);
    // Unlike a cancelled statistics run, a cancelled scan leaves its partial list. The six zones
    // of the first scan are gone, so a scan starts from an empty list.
    EXPECT_EQ(op.Record().integerZoneValues, (std::vector<int32_t>{7, 3, 9}));  // the first block's zones
    const auto log = dalk::host::ProgressorLog(progressor.Get());
    EXPECT_NE(std::find(log.begin(), log.end(), "Message Building zone map from raster..."), log.end());
    EXPECT_NE(std::find(log.begin(), log.end(), "MaxRange 6"), log.end());  // (4/2 + 1) x (8/8 + 1)
    ZonalSetMaxBlockSize(0, 0);
}

TEST(ZonalCompute, FinalStatisticsOfManyZonesAreTheSameOnOneOrManyWorkers) {
    // 300 zones with sorted-reference medians and percentiles; the final statistics run on
    // several workers when the factor allows.
    constexpr LONG kWidth = 150, kHeight = 120;
    std::mt19937 random(5);
    std::vector<double> zoneCells(kWidth * kHeight), valueCells(kWidth * kHeight);
    for (size_t k = 0; k < zoneCells.size(); ++k) {
        zoneCells[k] = double(random() % 300);
        valueCells[k] = double(random() % 1000) / 8.0;
    }
    auto zones = MakeRaster(kWidth, kHeight, PT_LONG, zoneCells, -1.0);
    auto values = MakeRaster(kWidth, kHeight, PT_DOUBLE, valueCells, std::nullopt);
    std::map<int32_t, std::vector<double>> byZone;
    for (size_t k = 0; k < zoneCells.size(); ++k) byZone[int32_t(zoneCells[k])].push_back(valueCells[k]);
    for (auto& [zone, list] : byZone) std::sort(list.begin(), list.end());

    std::vector<std::vector<ZoneStatsRecord>> runs;
    for (LONG workers : {1, 4}) {
        ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
        ComPtr<IRasterAnalysisSettings> settings;
        ASSERT_EQ(QueryTo(env.Get(), settings.GetAddressOf()), S_OK);
        settings->put_ParallelFactor(workers);
        ZonalOpImpl op(AsGeo(values.Get()).Get(), AsGeo(zones.Get()).Get(), env.Get(), true, 0x13BC | 0x1000,
                       dalkGPRasterizeOverlapFirst);
        op.putPercentileValues(std::vector<double>{10.0, 90.0});
        ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
        const ZonalOpRecord& r = op.Record();
        ASSERT_EQ(r.zoneStats.size(), byZone.size());
        for (const auto& [zone, list] : byZone) {
            const ZoneStatsRecord& got = r.zoneStats[r.zoneMap.at(zone)];
            const size_t n = list.size();
            // The library's nearest rank: the rank p (n - 1) + 1, rounded half up.
            auto rank = [&](double p) { return list[size_t(std::ceil(p * double(n - 1) + 1 - 0.5)) - 1]; };
            EXPECT_EQ(got.count, n) << zone;
            EXPECT_EQ(got.median, rank(0.5)) << zone;
            ASSERT_EQ(got.percentileValues.size(), 2u);
            EXPECT_EQ(got.percentileValues[0], rank(0.1)) << zone;
            EXPECT_EQ(got.percentileValues[1], rank(0.9)) << zone;
        }
        runs.push_back(r.zoneStats);
    }
    for (size_t z = 0; z < runs[0].size(); ++z) {
        EXPECT_EQ(runs[0][z].median, runs[1][z].median);
        EXPECT_EQ(runs[0][z].majority, runs[1][z].majority);
        EXPECT_EQ(runs[0][z].variety, runs[1][z].variety);
        EXPECT_EQ(runs[0][z].min, runs[1][z].min);
        EXPECT_EQ(runs[0][z].max, runs[1][z].max);
    }
}

TEST(ZoneMapScan, WorkersListFileZonesInTheOrderOfOneScan) {
    // 97 x 53 cells of 40 zones with NoData, read in 8 x 16 blocks: the expected order is
    // the order of first appearance walking the blocks row by row, cells row by row.
    constexpr LONG kWidth = 97, kHeight = 53, kBlockRows = 8, kBlockColumns = 16;
    std::mt19937 random(11);
    std::vector<double> cells(kWidth * kHeight);
    std::vector<uint8_t> valid(cells.size(), 1);
    for (size_t k = 0; k < cells.size(); ++k) {
        cells[k] = double(int(random() % 40) - 7);
        valid[k] = random() % 9 != 0;
    }
    std::vector<int32_t> expected;
    std::set<int32_t> seen;
    // 97 columns in steps of 16 make seven block columns, the last one cell wide, and 53 rows in
    // steps of 8 make seven block rows, the last five high. std::min below trims those edge
    // blocks.
    for (LONG row0 = 0; row0 < kHeight; row0 += kBlockRows)
        for (LONG col0 = 0; col0 < kWidth; col0 += kBlockColumns)
            for (LONG row = row0; row < std::min(row0 + kBlockRows, kHeight); ++row)
                for (LONG col = col0; col < std::min(col0 + kBlockColumns, kWidth); ++col) {
                    const size_t k = size_t(row) * kWidth + col;
                    // valid[k] is tested first, so a NoData cell does not mark its zone as seen
                    // and move it forward in the order.
                    if (valid[k] && seen.insert(int32_t(cells[k])).second) expected.push_back(int32_t(cells[k]));
                }

    const std::string folder = dalk::test::NewTempFolder();
    auto zones = dalk::test::MakeGeoTiff(folder + "/zones.tif", PT_SHORT, kWidth, kHeight, cells, valid);
    ASSERT_TRUE(zones.raster);
    ZonalSetMaxBlockSize(kBlockRows, kBlockColumns);
    for (LONG workers : {1, 4}) {
        ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
        ComPtr<IRasterAnalysisSettings> settings;
        ASSERT_EQ(QueryTo(env.Get(), settings.GetAddressOf()), S_OK);
        settings->put_ParallelFactor(workers);
        ZonalOpImpl op(nullptr, nullptr, env.Get(), true, 0x8, dalkGPRasterizeOverlapFirst);
        op.putCachedZoneRaster(zones.raster.Get());
        ASSERT_EQ(op.BuildZoneMapFromRaster(), S_OK) << workers;
        // With four workers blocks may finish in another order; the list must still be that of the
        // plain walk above.
        EXPECT_EQ(op.Record().integerZoneValues, expected) << workers;
        // zoneMap has to be the inverse of the list: the zone at position i maps to i.
        for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(op.Record().zoneMap.at(expected[i]), int32_t(i));
    }
    ZonalSetMaxBlockSize(0, 0);
}

}  // namespace
