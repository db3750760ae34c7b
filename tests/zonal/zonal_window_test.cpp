// Zone, value and mask rasters of different extents, offsets and systems meet by
// coordinates: the zonal run reads every input on the zone raster's grid. The reference is
// computed here cell by cell from the centres of the zone cells.
#include "zonal/zonal_op.h"

#include "platform/host/host.h"
#include "tests/support/host_rasters.h"

#include <ogr_spatialref.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using dalk::test::RasterOptions;

constexpr LONG kZoneW = 30, kZoneH = 20, kValueW = 40, kValueH = 30;
constexpr double kCell = 100.0;
constexpr double kZoneLeft = 500000.0, kZoneTop = 4000000.0;
// Two transverse Mercator systems that differ only in their false easting.
const char* kZoneSystem = "+proj=tmerc +lat_0=0 +lon_0=15 +k=0.9996 +x_0=500000 +y_0=0 +ellps=WGS84 +units=m +no_defs";
// Going from the zone system to this one takes 500000 off x and leaves y as it is, so easting
// 500050 becomes 50.
const char* kShiftedSystem = "+proj=tmerc +lat_0=0 +lon_0=15 +k=0.9996 +x_0=0 +y_0=0 +ellps=WGS84 +units=m +no_defs";

struct WindowCase {
    // Becomes part of the test's name, where GoogleTest accepts letters, digits and underscores.
    const char* name;
    double zoneDx;          // zone raster moved by this much (metres)
    double valueLeft, valueTop;
    bool valueOtherSystem;  // value raster stored in the shifted system
    bool mask;              // a mask over part of the zones, of its own extent
};

struct Layer {
    std::vector<double> cells;
    double left, top;
    LONG width, height;
    // The cell under (x, y), or -1 outside.
    int64_t At(double x, double y) const {
        // Floor, not a bare cast: a point just left of the layer gives a small negative quotient,
        // which a cast would turn into column 0. For a layer that starts 230 m left of the zones,
        // the first zone centre gives (230 + 50) / 100 = 2.8, so column 2.
        const double c = std::floor((x - left) / kCell), r = std::floor((top - y) / kCell);
        // Tested while still floating point, so a far-off coordinate is turned away before the
        // cast. The left and top edges belong to the layer, the right and bottom edges do not.
        if (c < 0 || r < 0 || c >= width || r >= height) return -1;
        return int64_t(r) * width + int64_t(c);
    }
};

class ZonalWindow : public ::testing::TestWithParam<WindowCase> {};

TEST_P(ZonalWindow, StatisticsFollowTheCellsByCoordinates) {
    const WindowCase wc = GetParam();
    // The fixed seed keeps a failure repeatable.
    std::mt19937 rng(17);
    std::uniform_int_distribution<int> zoneDist(1, 5), valueDist(0, 200);
    const double noData = -9999;
    Layer zones{std::vector<double>(size_t(kZoneW * kZoneH)), kZoneLeft + wc.zoneDx, kZoneTop, kZoneW, kZoneH};
    Layer values{std::vector<double>(size_t(kValueW * kValueH)), wc.valueLeft, wc.valueTop, kValueW, kValueH};
    for (double& z : zones.cells) z = zoneDist(rng);
    // NoData falls on cells 3, 40, 77 and so on; the step of 37 drifts across the 40 columns. The
    // other cells hold whole numbers up to 200, so the sums are exact and can be compared with
    // EXPECT_EQ.
    for (size_t k = 0; k < values.cells.size(); ++k) values.cells[k] = k % 37 == 3 ? noData : valueDist(rng);
    // The mask: 12 x 9 cells whose corner lies 7.5 cells into the zones.
    Layer mask{std::vector<double>(12 * 9, 1.0), kZoneLeft + 750, kZoneTop - 450, 12, 9};

    auto zoneSr = dalk::host::CreateSpatialReferenceFromText(kZoneSystem);
    auto valueSr = wc.valueOtherSystem ? dalk::host::CreateSpatialReferenceFromText(kShiftedSystem) : zoneSr;
    auto zoneDs = dalk::test::MakeMemRaster(PT_LONG, kZoneW, kZoneH, zones.cells, {},
                                            RasterOptions().NoData(noData).Cell(kCell).Origin(zones.left, zones.top).Srs(zoneSr));
    auto valueDs = dalk::test::MakeMemRaster(PT_LONG, kValueW, kValueH, values.cells, {},
                                             RasterOptions().NoData(noData).Cell(kCell).Origin(values.left, values.top).Srs(valueSr));
    // Built for each case, but handed to the environment only where the case asks for a mask. Its
    // cells are all 1, so what it cuts away is what lies outside its extent.
    auto maskDs = dalk::test::MakeMemRaster(PT_UCHAR, mask.width, mask.height, mask.cells, {},
                                            RasterOptions().NoData(0).Cell(kCell).Origin(mask.left, mask.top).Srs(zoneSr));
    ASSERT_TRUE(zoneDs.dataset && valueDs.dataset && maskDs.dataset);

    // Reference: each zone cell's centre, moved into the value system where it is another.
    OGRSpatialReference from, to;
    from.importFromProj4(kZoneSystem);
    to.importFromProj4(kShiftedSystem);
    // Keeps x first and y second whatever axis order the systems declare, which is how the points
    // are passed to Transform below.
    from.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    to.SetAxisMappingStrategy(OAMS_TRADITIONAL_GIS_ORDER);
    std::unique_ptr<OGRCoordinateTransformation> toValues(OGRCreateCoordinateTransformation(&from, &to));
    ASSERT_TRUE(toValues);
    struct Expected { uint64_t count = 0; double sum = 0, min = 1e300, max = -1e300; };
    std::map<int, Expected> expected;
    for (LONG row = 0; row < kZoneH; ++row) {
        for (LONG col = 0; col < kZoneW; ++col) {
            const int zone = static_cast<int>(zones.cells[size_t(row * kZoneW + col)]);
            // Made before the cell can be dropped, so a zone that loses all its cells still stands
            // here with count 0 and is checked below.
            Expected& e = expected[zone];
            double x = zones.left + (col + 0.5) * kCell, y = zones.top - (row + 0.5) * kCell;
            // The mask is in the zone system, so it is tested before the transform overwrites x
            // and y. Its corner, 750 m right and 450 m down, is exactly the centre of column 7,
            // row 4. That edge counts as inside, so columns 7 to 18 and rows 4 to 12 remain.
            if (wc.mask && mask.At(x, y) < 0) continue;
            if (wc.valueOtherSystem) {
                ASSERT_TRUE(toValues->Transform(1, &x, &y));
            }
            const int64_t at = values.At(x, y);
            // The test for outside comes first, since -1 must not index the cells.
            if (at < 0 || values.cells[size_t(at)] == noData) continue;
            const double v = values.cells[size_t(at)];
            ++e.count;
            e.sum += v;
            e.min = std::min(e.min, v);
            e.max = std::max(e.max, v);
        }
    }

    ComPtr<IGeoDataset> valueGeo, zoneGeo, maskGeo;
    ASSERT_EQ(QueryTo(valueDs.dataset.Get(), valueGeo.GetAddressOf()), S_OK);
    ASSERT_EQ(QueryTo(zoneDs.dataset.Get(), zoneGeo.GetAddressOf()), S_OK);
    ASSERT_EQ(QueryTo(maskDs.dataset.Get(), maskGeo.GetAddressOf()), S_OK);
    ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
    if (wc.mask) env->putref_Mask(maskGeo.Get());
    ZonalOpImpl op(valueGeo.Get(), zoneGeo.Get(), env.Get(), true, ZonalOpImpl::s_AllStats(),
                   dalkGPRasterizeOverlapFirst);
    ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
    const ZonalOpRecord& r = op.Record();
    uint64_t total = 0;
    for (const auto& [zone, e] : expected) {
        SCOPED_TRACE(::testing::Message() << "zone " << zone);
        LONG index = -1;
        if (op.LookupZoneMap(zone, &index) != S_OK) {
            EXPECT_EQ(e.count, 0u);  // a zone wholly masked out has no entry
            continue;
        }
        // The map gives a position in zoneStats, not a zone number.
        const ZoneStatsRecord& s = r.zoneStats[size_t(index)];
        EXPECT_EQ(s.count, e.count);
        total += s.count;
        // An empty zone keeps its starting extremes, which are 1e300 in the reference and DBL_MAX
        // in a new record, so they are not compared.
        if (e.count == 0) continue;
        EXPECT_EQ(s.sum, e.sum);
        EXPECT_EQ(s.min, e.min);
        EXPECT_EQ(s.max, e.max);
    }
    // The values are 4 km wide and the zones start 400 km to the east, so no zone centre can meet
    // a value cell.
    if (wc.zoneDx > 0) {
        EXPECT_EQ(total, 0u);  // zones far from every value
    }
}

// Shifts of 500 and 300 m are whole cells: zone cell (0, 0) reads value column 5, row 3. Shifts of
// 230 and 170 m put that centre at 280 and 220 m, so column 2, row 2. The other_system case lies
// on the same ground as the half-cell case, written with an easting 500000 lower, so both must
// read the same cells.
INSTANTIATE_TEST_SUITE_P(
    Grids, ZonalWindow,
    ::testing::Values(WindowCase{"aligned", 0, kZoneLeft, kZoneTop, false, false},
                      WindowCase{"shifted_500m", 0, kZoneLeft - 500, kZoneTop + 300, false, false},
                      WindowCase{"shifted_half_cells", 0, kZoneLeft - 230, kZoneTop + 170, false, false},
                      WindowCase{"other_system", 0, kZoneLeft - 500000 - 230, kZoneTop + 170, true, false},
                      WindowCase{"zones_400km_away", 400000, kZoneLeft, kZoneTop, false, false},
                      WindowCase{"mask_of_another_extent", 0, kZoneLeft - 500, kZoneTop + 300, false, true}),
    [](const ::testing::TestParamInfo<WindowCase>& info) { return std::string(info.param.name); });

}  // namespace

namespace {

// A value file cut short: the blocks past the cut cannot be read, and the run fails rather
// than counting only the cells before it.
TEST(ZonalInputs, ATruncatedValueFileFailsTheRun) {
    const LONG w = 300, h = 300;
    std::vector<double> zones(size_t(w * h)), values(size_t(w * h));
    for (size_t k = 0; k < zones.size(); ++k) {
        zones[k] = double(k % 7);
        values[k] = double(k % 101);
    }
    const std::string path = dalk::test::TempFolder() + "/values.tif";
    dalk::test::MakeGeoTiff(path, PT_FLOAT, w, h, values, {}, RasterOptions().Blocks(64, 64));
    // The front of the file survives, so the open below still succeeds and the damage shows when
    // the missing blocks are read.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 6 / 10);
    ComPtr<IRasterDataset> valueDs;
    ASSERT_EQ(dalk::host::OpenRasterDataset(path, valueDs.GetAddressOf()), S_OK);
    auto zoneDs = dalk::test::MakeMemRaster(PT_LONG, w, h, zones);
    ComPtr<IGeoDataset> valueGeo, zoneGeo;
    ASSERT_EQ(QueryTo(valueDs.Get(), valueGeo.GetAddressOf()), S_OK);
    ASSERT_EQ(QueryTo(zoneDs.dataset.Get(), zoneGeo.GetAddressOf()), S_OK);
    // With one thread and with four, the read error has to reach the caller as the same code.
    // Environment and op are new in each pass, so neither carries state over.
    for (LONG threads : {1, 4}) {
        SCOPED_TRACE(threads);
        ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
        ComPtr<IRasterAnalysisSettings> settings;
        ASSERT_EQ(QueryTo(env.Get(), settings.GetAddressOf()), S_OK);
        settings->put_ParallelFactor(threads);
        ZonalOpImpl op(valueGeo.Get(), zoneGeo.Get(), env.Get(), true, ZonalOpImpl::s_AllStats(),
                       dalkGPRasterizeOverlapFirst);
        EXPECT_EQ(op.ComputeZonalStats(nullptr), STG_E_READFAULT);
    }
}

}  // namespace
