// Where zones come from: a field of a raster's attribute table (through a raster
// descriptor, optionally narrowed by a filter) and a text field of zone features that do
// not overlap. Each run is compared with a per-zone reference gathered here from the cells.
#include "zonal/zonal_op.h"

#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "tests/support/table_literal.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

using dalk::host::RasterSpec;

// Writes the cells row by row, top row first, into a new in-memory raster; there must be width *
// height of them. The vector is taken by value because RasterIO wants a writable buffer even when
// it only reads from it.
ComPtr<IRasterDataset> MemRaster(LONG width, LONG height, rstPixelType type, std::vector<double> cells,
                                 std::optional<double> noData) {
    RasterSpec layout;
    layout.width = width;
    layout.height = height;
    layout.pixelType = type;
    layout.noData = noData;
    // With unit cells this puts the bottom edge at y 0, in line with the box from UnitGrid.
    layout.top = height;
    ComPtr<IRasterDataset> dataset;
    // EXPECT rather than ASSERT, here and in the other helpers that return a value: ASSERT leaves
    // with a bare return, which compiles only in void functions.
    EXPECT_EQ(dalk::host::CreateMemRasterDataset(layout, dataset.GetAddressOf()), S_OK);
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(dataset.Get()));
    // The buffer holds doubles whatever the pixel type; GDAL converts to the band's type while
    // writing.
    EXPECT_EQ(gdal->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, width, height, cells.data(), width, height,
                                               GDT_Float64, 0, 0),
              CE_None);
    return dataset;
}

// Callers often use the result as a temporary. Its reference then ends with the full expression,
// so a raw pointer from Get() must not be kept past that on the strength of this one.
ComPtr<IGeoDataset> AsGeo(IUnknown* object) {
    ComPtr<IGeoDataset> geo;
    EXPECT_EQ(QueryTo(object, geo.GetAddressOf()), S_OK);
    return geo;
}

// Fixes the analysis grid to unit cells over (0, 0) to (width, height). Grid cells and raster
// cells then coincide, so a reference can be gathered straight from the cell arrays by index.
ComPtr<IRasterAnalysisEnvironment> UnitGrid(double width, double height) {
    ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
    VARIANT cellSize{};
    cellSize.vt = VT_R8;
    cellSize.dblVal = 1.0;
    env->SetCellSize(RSK_AS_SPECIFIED, &cellSize, nullptr);
    ComPtr<IEnvelope> box = dalk::host::CreateEnvelope(0, 0, width, height);
    VARIANT extent{};
    extent.vt = VT_UNKNOWN;
    // The variant borrows box without adding a reference, so box must outlive the SetExtent call
    // and the variant must not be cleared, which would release it once too often.
    extent.punkVal = box.Get();
    env->SetExtent(RSK_AS_SPECIFIED, &extent, nullptr);
    return env;
}

// Count, min, max and sum of the values whose zone key (from zoneOf; empty = no zone) is k.
struct Reference {
    uint64_t count = 0;
    // The starting extremes lie beyond the test values, so the first value replaces both.
    double min = 1e300, max = -1e300, sum = 0;
};
// Callers have to name Key, since it cannot be deduced from a lambda. A zone gets its entry when
// its first value arrives, so each entry has a count of at least 1 and the mean can be divided
// out. A zone without cells has no entry, and at() then throws in the test that asks for it.
template <class Key>
std::map<Key, Reference> Gather(const std::vector<double>& values,
                                const std::function<std::optional<Key>(size_t)>& zoneOf) {
    std::map<Key, Reference> out;
    for (size_t k = 0; k < values.size(); ++k) {
        const std::optional<Key> zone = zoneOf(k);
        if (!zone) continue;
        Reference& r = out[*zone];
        ++r.count;
        r.min = std::min(r.min, values[k]);
        r.max = std::max(r.max, values[k]);
        r.sum += values[k];
    }
    return out;
}

void ExpectMatches(const ZoneStatsRecord& got, const Reference& want, const std::string& zone) {
    EXPECT_EQ(got.count, want.count) << zone;
    EXPECT_EQ(got.min, want.min) << zone;
    EXPECT_EQ(got.max, want.max) << zone;
    // The reference divides one plain sum, which may round differently from the run's mean, so the
    // margin scales with that sum. Count, minimum and maximum are counted or picked, not computed,
    // and must match exactly.
    EXPECT_NEAR(got.mean, want.sum / double(want.count), 1e-12 * std::abs(want.sum)) << zone;
}

constexpr LONG kStats = 0x3C;  // maximum, mean, median, minimum

// A 12 x 5 zone raster of cell values 1..6 (two columns each) with a table that groups them
// into classes and names; values vary per cell.
struct TableZones {
    static constexpr LONG kWidth = 12, kHeight = 5;
    std::vector<double> zoneCells, valueCells;
    ComPtr<IRasterDataset> zones, values;
    ComPtr<IRaster> zoneRaster;
    ComPtr<ITable> table;
    TableZones() {
        for (LONG row = 0; row < kHeight; ++row) {
            for (LONG column = 0; column < kWidth; ++column) {
                // Columns 0 and 1 give 1, columns 10 and 11 give 6.
                zoneCells.push_back(column / 2 + 1);
                // Row 2, column 3 gives (14 + 9) % 11 + 0.5 = 1.5. Quarters of this size are exact
                // in a float raster, so the extremes read back unchanged.
                valueCells.push_back(double((row * 7 + column * 3) % 11) + 0.25 * row);
            }
        }
        // No cell is -1, so no zone cell counts as NoData.
        zones = MemRaster(kWidth, kHeight, PT_LONG, zoneCells, -1.0);
        values = MemRaster(kWidth, kHeight, PT_FLOAT, valueCells, std::nullopt);
        table = dalk::test::MakeTable(
            "VALUE:int, CLASS:int, NAME:text(6)\n1, 10, ash\n2, 10, ash\n3, 20, birch\n4, 20, birch\n5, 30, cedar\n"
            "6, 30, cedar");
        EXPECT_EQ(GEOUTIL_GetRaster(zones.Get(), zoneRaster.GetAddressOf(), 0), S_OK);
        ComPtr<IRaster2> raster2;
        EXPECT_EQ(QueryTo(zoneRaster.Get(), raster2.GetAddressOf()), S_OK);
        // The table is attached to this raster object, and RunOnField builds its descriptor on the
        // same object, so the fields can be found there.
        raster2->putref_AttributeTable(table.Get());
    }
    // The CLASS column of the table written as a rule; a change to one needs the same change to
    // the other.
    static int ClassOf(double cell) { return cell <= 2 ? 10 : cell <= 4 ? 20 : 30; }
};

// A zonal run over the table zones named by `field` (narrowed by `filter`).
std::unique_ptr<ZonalOpImpl> RunOnField(const TableZones& t, const wchar_t* field, IQueryFilter* filter = nullptr) {
    // The descriptor ties raster, field and filter together and goes in as the zone input. The
    // field name is not passed to the op separately.
    ComPtr<IRasterDescriptor> descriptor;
    EXPECT_EQ(dalk::host::table::CreateRasterDescriptor(t.zoneRaster.Get(), field, filter, nullptr,
                                                         descriptor.GetAddressOf()),
              S_OK);
    auto op = std::make_unique<ZonalOpImpl>(AsGeo(t.values.Get()).Get(), AsGeo(descriptor.Get()).Get(),
                                            UnitGrid(12, 5).Get(), true, kStats, dalkGPRasterizeOverlapFirst);
    // The op is returned after its run, so the tests can read its Record straight away.
    EXPECT_EQ(op->ComputeZonalStats(nullptr), S_OK);
    return op;
}

TEST(ZoneSources, RasterDescriptorGroupsCellValuesByAnIntegerField) {
    TableZones t;
    auto op = RunOnField(t, L"CLASS");
    const ZonalOpRecord& r = op->Record();
    EXPECT_TRUE(r.zoneSource);
    EXPECT_FALSE(r.stringZones);
    // Six cell values fold into three zones of four columns each, 20 cells apiece.
    EXPECT_EQ(r.integerZoneValues, (std::vector<int32_t>{10, 20, 30}));
    const auto want = Gather<int>(t.valueCells, [&](size_t k) -> std::optional<int> {
        return TableZones::ClassOf(t.zoneCells[k]);
    });
    ASSERT_EQ(r.zoneStats.size(), 3u);
    // zoneStats runs parallel to integerZoneValues, so one index serves both.
    for (size_t i = 0; i < 3; ++i)
        ExpectMatches(r.zoneStats[i], want.at(r.integerZoneValues[i]), std::to_string(r.integerZoneValues[i]));

    // The zone raster was told how it will be read.
    ComPtr<IRasterReadHint> hint;
    ASSERT_EQ(QueryTo(r.zoneRaster.Get(), hint.GetAddressOf()), S_OK);
    LONG value = 0;
    hint->get_ReadHint(&value);
    EXPECT_EQ(value, 4);
}

TEST(ZoneSources, RasterDescriptorWithAFilterKeepsTheSelectedRowsOnly) {
    TableZones t;
    ComPtr<IQueryFilter> filter = dalk::host::table::CreateQueryFilter(L"CLASS <> 20");
    auto op = RunOnField(t, L"CLASS", filter.Get());
    const ZonalOpRecord& r = op->Record();
    // With class 20 filtered out, cell values 3 and 4 belong to no zone, and their 20 cells drop
    // out instead of forming a zone of their own.
    EXPECT_EQ(r.integerZoneValues, (std::vector<int32_t>{10, 30}));
    const auto want = Gather<int>(t.valueCells, [&](size_t k) -> std::optional<int> {
        const int c = TableZones::ClassOf(t.zoneCells[k]);
        // An empty key makes Gather pass the cell over, as the filtered run must.
        if (c == 20) return std::nullopt;
        return c;
    });
    ASSERT_EQ(r.zoneStats.size(), 2u);
    for (size_t i = 0; i < 2; ++i)
        ExpectMatches(r.zoneStats[i], want.at(r.integerZoneValues[i]), std::to_string(r.integerZoneValues[i]));
}

TEST(ZoneSources, RasterDescriptorWithATextFieldNamesTheZones) {
    TableZones t;
    auto op = RunOnField(t, L"NAME");
    const ZonalOpRecord& r = op->Record();
    EXPECT_TRUE(r.stringZones);
    EXPECT_EQ(r.stringZoneValues, (std::vector<std::wstring>{L"ash", L"birch", L"cedar"}));
    // In the table each class has one name, so the reference can go from cell to class to name.
    const std::map<int, std::wstring> nameOf{{10, L"ash"}, {20, L"birch"}, {30, L"cedar"}};
    const auto want = Gather<std::wstring>(t.valueCells, [&](size_t k) -> std::optional<std::wstring> {
        return nameOf.at(TableZones::ClassOf(t.zoneCells[k]));
    });
    ASSERT_EQ(r.zoneStats.size(), 3u);
    // The names are plain ASCII, so copying them character by character into a narrow string for
    // the message loses nothing.
    for (size_t i = 0; i < 3; ++i)
        ExpectMatches(r.zoneStats[i], want.at(r.stringZoneValues[i]), std::string(r.stringZoneValues[i].begin(),
                                                                                   r.stringZoneValues[i].end()));
}

TEST(ZoneSources, DescriptorOfARasterWithoutTheFieldIsRefused) {
    TableZones t;
    ComPtr<IRasterDescriptor> descriptor;
    // The raster has a table, but the table has no field of this name.
    EXPECT_EQ(dalk::host::table::CreateRasterDescriptor(t.zoneRaster.Get(), L"NOPE", nullptr, nullptr,
                                                         descriptor.GetAddressOf()),
              E_INVALIDARG);
    ComPtr<IRaster> plain;
    ASSERT_EQ(GEOUTIL_GetRaster(t.values.Get(), plain.GetAddressOf(), 0), S_OK);
    // The value raster was given no table here, so a field name that works on the zone raster is
    // refused with the same code.
    EXPECT_EQ(dalk::host::table::CreateRasterDescriptor(plain.Get(), L"CLASS", nullptr, nullptr,
                                                         descriptor.GetAddressOf()),
              E_INVALIDARG);
}

TEST(ZoneSources, TextZoneFeaturesWithoutOverlapAreGroupedByName) {
    // On a 10 x 4 grid of unit cells: "west" covers x 0..3, "east" x 3..5 and x 5..10 (two
    // features of one name).
    auto features = dalk::test::MakeFeatureClass(
        dalkGeometryPolygon,
        "NAME:text(8)\nPOLYGON((5 0,10 0,10 4,5 4,5 0)); east\nPOLYGON((0 0,3 0,3 4,0 4,0 0)); west\n"
        "POLYGON((3 0,5 0,5 4,3 4,3 0)); east");
    ASSERT_TRUE(features);
    ComPtr<IGeoDataDescriptor> descriptor;
    ASSERT_EQ(dalk::host::table::CreateFeatureDescriptor(features.Get(), L"NAME", descriptor.GetAddressOf()), S_OK);

    std::vector<double> valueCells;
    // Values run from -4.5 to 11.5, so the extremes are tried on both sides of zero; k = 1 gives
    // 13 - 4.5 = 8.5.
    for (int k = 0; k < 40; ++k) valueCells.push_back(double((k * 13) % 17) - 4.5);
    ComPtr<IRasterDataset> values = MemRaster(10, 4, PT_DOUBLE, valueCells, std::nullopt);

    {
        ZonalOpImpl op(AsGeo(values.Get()).Get(), AsGeo(descriptor.Get()).Get(), UnitGrid(10, 4).Get(), true, kStats,
                       dalkGPRasterizeOverlapFirst);
        ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
        const ZonalOpRecord& r = op.Record();
        EXPECT_TRUE(r.stringZones);
        // Sorted in a copy, because the test leaves the order of the zones open, while the loop
        // below needs the run's own order to pair names with zoneStats.
        std::vector<std::wstring> names = r.stringZoneValues;
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::wstring>{L"east", L"west"}));
        const auto want = Gather<std::wstring>(valueCells, [&](size_t k) -> std::optional<std::wstring> {
            // The features reach over the full height, so the column, k % 10, decides alone: 12
            // cells go to west and 28 to east.
            return (k % 10) < 3 ? L"west" : L"east";
        });
        ASSERT_EQ(r.zoneStats.size(), r.stringZoneValues.size());
        for (size_t i = 0; i < r.zoneStats.size(); ++i)
            ExpectMatches(r.zoneStats[i], want.at(r.stringZoneValues[i]),
                          std::string(r.stringZoneValues[i].begin(), r.stringZoneValues[i].end()));
    }
    {
        // Features that may overlap are zones one by one, in feature order, with their names.
        ZonalOpImpl op(AsGeo(values.Get()).Get(), AsGeo(descriptor.Get()).Get(), UnitGrid(10, 4).Get(), true, kStats,
                       dalkGPRasterizeOverlapDistinct);
        ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
        const ZonalOpRecord& r = op.Record();
        EXPECT_TRUE(r.stringZones);
        // The name east stands twice, so a name no longer identifies a zone and the reference
        // below goes by feature number.
        EXPECT_EQ(r.stringZoneValues, (std::vector<std::wstring>{L"east", L"west", L"east"}));
        const auto want = Gather<int>(valueCells, [&](size_t k) -> std::optional<int> {
            const size_t column = k % 10;
            // The numbers follow the order in the feature text: 1 is x 5 to 10, 2 is west and 3 is
            // x 3 to 5, with 20, 12 and 8 cells.
            return column >= 5 ? 1 : column < 3 ? 2 : 3;
        });
        ASSERT_EQ(r.zoneStats.size(), 3u);
        // Feature numbers start at 1, positions in zoneStats at 0.
        for (int feature = 1; feature <= 3; ++feature)
            ExpectMatches(r.zoneStats[feature - 1], want.at(feature), "feature " + std::to_string(feature));
    }
}

}  // namespace

namespace {

// Integer zone features over values of 30 x 20 m cells, with no grid in the environment:
// the zones are burnt on the values' own cells, and a feature whose zone is null belongs to
// no zone (it is not zone 0).
TEST(ZoneSources, IntegerZoneFeaturesOnNonSquareCellsAndNullZones) {
    auto features = dalk::test::MakeFeatureClass(
        dalkGeometryPolygon,
        "ZONE:int\nPOLYGON((0 0,120 0,120 180,0 180,0 0)); 0\nPOLYGON((120 0,240 0,240 90,120 90,120 0)); null\n"
        "POLYGON((240 0,360 0,360 180,240 180,240 0)); 5");
    ASSERT_TRUE(features);
    ComPtr<IGeoDataDescriptor> descriptor;
    ASSERT_EQ(dalk::host::table::CreateFeatureDescriptor(features.Get(), L"ZONE", descriptor.GetAddressOf()), S_OK);

    // 12 columns of 30 m and 9 rows of 20 m make 360 x 180 m, the box that the three features
    // span.
    const LONG columns = 12, rows = 9;
    const double cellX = 30, cellY = 20;
    RasterSpec layout;
    layout.width = columns;
    layout.height = rows;
    layout.pixelType = PT_DOUBLE;
    layout.cellSize = cellX;
    // Given apart from cellSize, which then stands for the width alone. A run that took 30 m for
    // both would lay the zones on other rows and miscount.
    layout.cellHeight = cellY;
    layout.top = rows * cellY;
    ComPtr<IRasterDataset> values;
    ASSERT_EQ(dalk::host::CreateMemRasterDataset(layout, values.GetAddressOf()), S_OK);
    std::vector<double> valueCells;
    for (int k = 0; k < columns * rows; ++k) valueCells.push_back(double((k * 7) % 23));
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(values.Get()));
    ASSERT_EQ(gdal->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, columns, rows, valueCells.data(), columns, rows,
                                               GDT_Float64, 0, 0),
              CE_None);

    ZonalOpImpl op(AsGeo(values.Get()).Get(), AsGeo(descriptor.Get()).Get(), dalk::host::CreateEnvironment().Get(),
                   true, kStats, dalkGPRasterizeOverlapFirst);
    ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
    const ZonalOpRecord& r = op.Record();
    // Each value cell by its centre: zone 0 west of x 120, zone 5 east of x 240, none between.
    const auto want = Gather<int>(valueCells, [&](size_t k) -> std::optional<int> {
        // Centres lie at 15, 45, 75, 105, 135 and so on up to 345. None falls on 120 or 240, so
        // the strict comparisons leave no cell undecided. Zones 0 and 5 get four columns of nine
        // rows, 36 cells each.
        const double x = (double(k % columns) + 0.5) * cellX;
        if (x < 120) return 0;
        if (x > 240) return 5;
        // The middle strip: the null feature covers its lower half and no feature covers the rest,
        // and both belong to no zone.
        return std::nullopt;
    });
    // Two zones are expected. A third would mean the null feature had become a zone of its own;
    // read as 0, it would instead push the count of zone 0 above 36.
    EXPECT_EQ(r.integerZoneValues.size(), want.size());
    for (const auto& [zone, reference] : want) {
        LONG index = -1;
        // The position comes from the map, since the order of the zones is not fixed here. A
        // missing zone ends the test before index -1 can be used.
        ASSERT_EQ(op.LookupZoneMap(zone, &index), S_OK) << zone;
        ExpectMatches(r.zoneStats[size_t(index)], reference, "zone " + std::to_string(zone));
    }
}

}  // namespace
