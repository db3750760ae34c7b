// Zonal statistics of multidimensional values through the library's C entry point: every
// slice of a netCDF and of a Zarr variable (3 x 200 x 300) against a brute force over that
// slice's cells as written, one table row per zone and slice holding the slice's time, the
// same rows with 1 and 15 threads, each slice of a run over all slices read as a run of that
// slice alone reads it, a one-slice file giving the table of the same data as a GeoTIFF,
// a slice past the end refused before anything is written, and the raster of a statistic
// written into one slice (or every slice) of a new netCDF or Zarr file, read back with GDAL.
#include "zonal/zonal_host_entry.h"
#include "zonal/zonal_characterization.h"

#include "platform/com/bstr.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/md_raster.h"
#include "platform/host/table/table_host.h"
#include "tests/support/dbf_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/md_files.h"
#include "tests/support/table_literal.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cwchar>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <iomanip>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// The bits are OR-ed into a request's statisticBits, where the four together give 0x22C. In the
// characterization test kMax and kMean each stand alone, as the one statistic of a plain and of a
// multidimensional entry.
constexpr int32_t kMin = 0x20, kMax = 0x4, kMean = 0x8, kSum = 0x200;

using dalk::test::MdFile;
using dalk::test::MdFileShape;

// Input of one test: a zone GeoTIFF and a value variable on the same grid, kept with the cell
// arrays they were written from so that expected values never come from the library. The datasets
// are held here and handed to requests by pointer, so a scene has to outlive the requests it
// makes.
struct Scene {
    MdFile file;
    std::string folder;
    ComPtr<IGeoDataset> zones, values;
    // Zone id and valid flag per cell, row by row from the north. A flag of 0 makes the cell
    // NoData in the GeoTIFF whatever id zoneCells holds there, so both must be read together.
    std::vector<double> zoneCells;
    std::vector<uint8_t> zoneValid;
    // Holds the environment of the latest Request call, which would otherwise be released when
    // that call returns. A further call replaces it, so the tests run one request before they
    // build the next.
    ComPtr<IRasterAnalysisEnvironment> environment;

    // The expectations in here are non-fatal because GoogleTest's ASSERT macros return from the
    // function, which a constructor does not allow. A failed open therefore shows up first as a
    // failed expectation, then as a null dataset.
    Scene(const std::string& extension, bool geographic, int times = 3) : folder(dalk::test::TempFolder()) {
        MdFileShape shape;
        shape.path = folder + "/values" + extension;
        shape.times = times;
        shape.rows = 200;
        shape.columns = 300;
        shape.geographic = geographic;
        // Projected scenes store the southern row first and geographic ones the northern row
        // first, so the two kinds cover both row orders. Expected values go through NorthUp and do
        // not depend on the stored order.
        shape.southUp = !geographic;
        // With 300 columns and 200 rows of 0.01 degree, the grid runs from 5 to 8 degrees east and
        // from 48 down to 46 degrees north, inside the valid range of EPSG 4326.
        if (geographic) {
            shape.left = 5.0;
            shape.top = 48.0;
            shape.cell = 0.01;
        }
        file = dalk::test::MakeMdFile(shape);
        const size_t cells = size_t(shape.rows) * size_t(shape.columns);
        zoneCells.resize(cells);
        zoneValid.assign(cells, 1);
        for (size_t k = 0; k < cells; ++k) {
            const size_t r = k / size_t(shape.columns), c = k % size_t(shape.columns);
            // Zones are blocks of 37 rows by 41 columns. The column part is 0 to 7, so a factor of
            // 9 keeps the ids of different row bands apart. Row 40, column 100 gives 1 * 9 + 2 + 1
            // = 12, and the highest id is 5 * 9 + 7 + 1 = 53.
            zoneCells[k] = double((r / 37) * 9 + c / 41 + 1);
            // Sets thin slanted lines of cells to NoData, such as (0,0), (0,101) and (1,98), so
            // that NoData falls inside the zone blocks and not only along their edges.
            if ((r * 3 + c) % 101 == 0) zoneValid[k] = 0;
        }
        // The zone raster takes the cell size, origin and spatial reference of the values. Cell k
        // of one then lies exactly on cell k of the other, which Reference relies on when it pairs
        // the two arrays by index.
        auto zoneRaster = dalk::test::MakeGeoTiff(
            folder + "/zones.tif", PT_LONG, shape.columns, shape.rows, zoneCells, zoneValid,
            dalk::test::RasterOptions()
                .Cell(shape.cell)
                .Origin(shape.left, shape.top)
                .Srs(dalk::host::CreateSpatialReference(geographic ? 4326 : 32633)));
        EXPECT_EQ(QueryTo(zoneRaster.dataset.Get(), zones.GetAddressOf()), S_OK);
        ComPtr<IRasterDataset> valueDataset;
        // Opens the variable by the same string that the command line test passes to the host
        // program as its value raster.
        EXPECT_EQ(dalk::host::OpenRasterDataset(file.Variable(), valueDataset.GetAddressOf()), S_OK);
        EXPECT_EQ(QueryTo(valueDataset.Get(), values.GetAddressOf()), S_OK);
    }
    // A request for the four statistics with no slice and no output chosen; the tests set those
    // fields on the returned copy. It returns a value, so its check has to be an EXPECT as well.
    ZonalRunRequest Request(LONG threads) {
        ZonalRunRequest request;
        request.zones = zones.Get();
        request.values = values.Get();
        environment = dalk::host::CreateEnvironment();
        ComPtr<IRasterAnalysisSettings> settings;
        EXPECT_EQ(QueryTo(environment.Get(), settings.GetAddressOf()), S_OK);
        settings->put_ParallelFactor(threads);
        request.environment = environment.Get();
        request.statisticBits = kMin | kMax | kMean | kSum;
        // Matches Reference, which leaves out NoData value cells and still counts the remaining
        // cells of their zone.
        request.ignoreNoData = true;
        return request;
    }
    // Valid values per zone of one slice, from the cells as written.
    std::map<int, std::vector<double>> Reference(int slice) const {
        // The map keeps zones in ascending order, and the tests that compare rows one after
        // another depend on it. A zone with no valid value in this slice gets no entry, so the
        // number of zones may differ between slices.
        std::map<int, std::vector<double>> out;
        const std::vector<float> cells = file.NorthUp(slice);
        // A cell counts only if both its zone and its value are valid. The comparison with noData
        // is exact, so the shape's noData has to be a number that a float holds without rounding.
        for (size_t k = 0; k < cells.size(); ++k)
            if (zoneValid[k] && cells[k] != file.shape.noData) out[int(zoneCells[k])].push_back(cells[k]);
        return out;
    }
};

// A file that cannot be opened gives an empty string, not an error, so a caller that compares two
// files must also check that the text is not empty. Binary mode keeps the bytes as they are on
// disk.
std::string FileText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each row of a dBASE table, read with OGR, as text by field name.
std::vector<std::map<std::string, std::string>> ReadRows(const std::string& path) {
    const dalk::test::Dbf table = dalk::test::ReadDbf(path);
    std::vector<std::map<std::string, std::string>> rows;
    for (const auto& cells : table.rows) {
        std::map<std::string, std::string> row;
        // A row with fewer cells than the table has fields just lacks the last names, and the
        // tests' at() then throws instead of comparing an empty text. If two fields shared a name,
        // the later one would win.
        for (size_t i = 0; i < cells.size() && i < table.fields.size(); ++i) row[table.fields[i].first] = cells[i];
        rows.push_back(row);
    }
    return rows;
}

// Compares a record with the values of its zone. The list must not be empty, because min_element
// would then return an end iterator that is dereferenced; lists from Reference hold at least one
// value.
void ExpectRecord(const ZoneStatsRecord& got, const std::vector<double>& v) {
    double sum = 0;
    for (double x : v) sum += x;
    EXPECT_EQ(got.count, v.size());
    EXPECT_EQ(got.min, *std::min_element(v.begin(), v.end()));
    EXPECT_EQ(got.max, *std::max_element(v.begin(), v.end()));
    // Count, minimum and maximum must match exactly, but a sum depends on the order of the
    // additions. The tolerance is relative with a floor: a sum of 5000 may be off by 5e-9, a sum
    // of 0.2 by 1e-12.
    EXPECT_NEAR(got.sum, sum, 1e-12 * std::max(1.0, std::fabs(sum)));
    // The mean gets the absolute tolerance of the sum, not one scaled to its own size.
    EXPECT_NEAR(got.mean, sum / double(v.size()), 1e-12 * std::max(1.0, std::fabs(sum)));
}

// The parameter is the file extension. The instantiation below adds a prefix, so these tests run
// as Files/ZonalMdSlices, and the plain TESTs that use the same name form a separate suite without
// a parameter.
class ZonalMdSlices : public ::testing::TestWithParam<const char*> {};

// Cuts a number to 12 significant digits so that two means which differ only in their last bits
// give equal text and can be keys of a set. Sign, point and exponent fit well within the 40
// characters.
std::wstring Rounded(double value) {
    wchar_t text[40];
    std::swprintf(text, 40, L"%.12g", value);
    return text;
}

TEST_P(ZonalMdSlices, AllSlicesMatchBruteForceWithAnyThreadCount) {
    const std::string extension = GetParam();
    // The extension also picks the layout: .zarr is tested with geographic coordinates and
    // north-up rows, .nc with projected coordinates and south-up rows.
    Scene scene(extension, extension == ".zarr");
    std::vector<std::string> tables;
    std::vector<ZonalRunResult> results;
    // The order matters further down: results[0] and tables[0] are the run with one thread,
    // results[1] and tables[1] the run with 15.
    for (LONG threads : {1, 15}) {
        ZonalRunRequest request = scene.Request(threads);
        request.allSlices = true;
        // The thread count is part of the name (t1.dbf, t15.dbf), so the second run does not
        // replace the table that is read after the loop.
        request.tablePath = scene.folder + "/t" + std::to_string(threads) + ".dbf";
        ZonalRunResult result;
        ASSERT_EQ(dalkZonalStatistics(&request, &result), S_OK);
        tables.push_back(request.tablePath);
        results.push_back(result);
    }
    const ZonalRunResult& result = results[0];
    ASSERT_EQ(result.sliceFieldNames, std::vector<std::string>{"time"});
    ASSERT_EQ(result.sliceFieldValues.size(), 3u);
    size_t expectedRows = 0;
    std::map<std::pair<int, int>, size_t> at;  // (slice, zone) -> record
    // Indexes the records by slice and zone so that the brute force check does not depend on their
    // order. A pair that came twice would overwrite its first entry, which the comparison of
    // totals below brings to light.
    for (size_t i = 0; i < result.records.size(); ++i) at[{int(result.recordSlices[i]), result.zoneValues[i]}] = i;
    for (int slice = 0; slice < 3; ++slice) {
        const auto reference = scene.Reference(slice);
        expectedRows += reference.size();
        for (const auto& [zone, v] : reference) {
            SCOPED_TRACE(::testing::Message() << "slice " << slice << " zone " << zone);
            // The presence check must come first: operator[] on a missing pair would insert index
            // 0 and compare the zone with an unrelated record.
            ASSERT_EQ(at.count({slice, zone}), 1u);
            ExpectRecord(result.records[at[{slice, zone}]], v);
        }
    }
    // Each expected pair has been found by now, so equal totals also rule out additional records
    // and pairs that occur twice.
    ASSERT_EQ(result.records.size(), expectedRows);
    // The table: a row per zone and slice, the slice's time in its own field.
    const auto rows = ReadRows(tables[0]);
    ASSERT_EQ(rows.size(), expectedRows);
    // The steps between the slices are 31 and 28 days and the last date is a leap day, so the
    // dates cannot come out right from a fixed step or a calendar without leap years.
    const std::string dates[] = {"2000-01-01T00:00:00", "2000-02-01T00:00:00", "2000-02-29T00:00:00"};
    size_t row = 0;
    // Here the order is part of the check: rows must come slice by slice, and within a slice by
    // ascending zone, as the reference map yields them.
    for (int slice = 0; slice < 3; ++slice)
        for (const auto& [zone, v] : scene.Reference(slice)) {
            ASSERT_EQ(rows[row].at("time"), dates[slice]) << row;
            // Numbers are parsed before they are compared, so the padding and decimals of the
            // dBASE text do not matter.
            ASSERT_EQ(std::stod(rows[row].at("VALUE")), zone) << row;
            ASSERT_EQ(std::stod(rows[row].at("COUNT")), double(v.size())) << row;
            ++row;
        }
    // 15 threads: the same zones and cells. Sums and means may differ in the last bits, as
    // the partial accumulators merge in another grouping (so they do for a GeoTIFF).
    ASSERT_EQ(results[1].records.size(), result.records.size());
    // Comparing by position also requires the zones to come in the same order from both runs,
    // whatever the thread count.
    for (size_t i = 0; i < result.records.size(); ++i) {
        const ZoneStatsRecord &one = result.records[i], &many = results[1].records[i];
        EXPECT_EQ(results[1].zoneValues[i], result.zoneValues[i]);
        EXPECT_EQ(many.count, one.count);
        EXPECT_EQ(many.min, one.min);
        EXPECT_EQ(many.max, one.max);
        EXPECT_NEAR(many.sum, one.sum, 1e-12 * std::fabs(one.sum));
    }
    // Only the number of rows is compared, because the sums and means written by the two runs may
    // differ in their last digits.
    EXPECT_EQ(ReadRows(tables[1]).size(), rows.size());

    // Workers re-create each slice as a run of that slice alone reads it: with the same
    // threads the records are the same to the bit.
    for (int slice : {1, 2}) {
        ZonalRunRequest request = scene.Request(15);
        // Here allSlices keeps its default and one slice is named instead, so the records hold
        // just that slice's zones.
        request.valueSlice = slice;
        ZonalRunResult one;
        ASSERT_EQ(dalkZonalStatistics(&request, &one), S_OK);
        const auto reference = scene.Reference(slice);
        ASSERT_EQ(one.records.size(), reference.size());
        for (size_t i = 0; i < one.records.size(); ++i) {
            // The index map was built from the run with one thread. It fits the records of the
            // 15-thread run too, since both list their records in the same order.
            const ZoneStatsRecord& all = results[1].records[at[{slice, one.zoneValues[i]}]];
            // These comparisons allow no tolerance. They hold only while a slice's cells are added
            // up in the same grouping whether it is computed alone or among the others.
            EXPECT_EQ(one.records[i].sum, all.sum);
            EXPECT_EQ(one.records[i].mean, all.mean);
            EXPECT_EQ(one.records[i].count, all.count);
        }
    }
}

// The name function skips the leading dot of the extension, giving "nc" and "zarr", because
// GoogleTest accepts only letters, digits and underscores in a parameterized test's name.
INSTANTIATE_TEST_SUITE_P(Files, ZonalMdSlices, ::testing::Values(".nc", ".zarr"),
                         [](const auto& info) { return std::string(info.param + 1); });

TEST(ZonalMdSlices, OneSliceFileGivesTheTableOfTheSameGeoTiff) {
    // One time step, so the variable holds the same amount of data as a single-band GeoTIFF. The
    // request below names no slice.
    Scene scene(".nc", false, 1);
    const std::vector<float> cells = scene.file.NorthUp(0);
    std::vector<double> values(cells.begin(), cells.end());
    std::vector<uint8_t> valid(cells.size());
    // Turns the variable's NoData cells into the valid mask of the GeoTIFF, so both sources lack
    // the same cells.
    for (size_t k = 0; k < cells.size(); ++k) valid[k] = cells[k] != scene.file.shape.noData;
    auto tiff = dalk::test::MakeGeoTiff(scene.folder + "/same.tif", PT_FLOAT, scene.file.shape.columns,
                                        scene.file.shape.rows, values, valid,
                                        dalk::test::RasterOptions()
                                            .Cell(scene.file.shape.cell)
                                            .Origin(scene.file.shape.left, scene.file.shape.top)
                                            .NoData(scene.file.shape.noData)
                                            .Srs(dalk::host::CreateSpatialReference(32633)));
    ComPtr<IGeoDataset> tiffGeo;
    ASSERT_EQ(QueryTo(tiff.dataset.Get(), tiffGeo.GetAddressOf()), S_OK);
    ZonalRunRequest fromVariable = scene.Request(3);
    fromVariable.tablePath = scene.folder + "/variable.csv";
    ZonalRunResult a, b;
    ASSERT_EQ(dalkZonalStatistics(&fromVariable, &a), S_OK);
    ZonalRunRequest fromTiff = scene.Request(3);
    // Only the value raster and the table path change; zones, thread count and statistics stay as
    // they were. The thread count must be equal because the outputs are compared as text, where a
    // difference in the last bits of a sum could show.
    fromTiff.values = tiffGeo.Get();
    fromTiff.tablePath = scene.folder + "/tiff.csv";
    ASSERT_EQ(dalkZonalStatistics(&fromTiff, &b), S_OK);
    // Without this check two tables that were never written would both read as empty text and pass
    // as equal.
    EXPECT_FALSE(FileText(fromTiff.tablePath).empty());
    EXPECT_EQ(FileText(fromVariable.tablePath), FileText(fromTiff.tablePath));
}

TEST(ZonalMdSlices, SlicePastTheEndIsRefusedBeforeAnyOutput) {
    Scene scene(".nc", false);
    // The first round asks for value slice 3 where only 0 to 2 exist. The second asks for slice 1
    // of the zone GeoTIFF, which has a single slice, and expects a differently worded message.
    for (bool zoneSide : {false, true}) {
        ZonalRunRequest request = scene.Request(2);
        (zoneSide ? request.zoneSlice : request.valueSlice) = zoneSide ? 1 : 3;
        request.tablePath = scene.folder + "/never.dbf";
        // Messages are collected per thread, so anything an earlier call left behind must go
        // before exactly one message can be expected.
        dalk::host::ClearThreadMessages();
        ZonalRunResult result;
        EXPECT_EQ(dalkZonalStatistics(&request, &result), E_INVALIDARG);
        EXPECT_FALSE(std::filesystem::exists(request.tablePath));
        const auto messages = dalk::host::TakeThreadMessages();
        // Fatal on purpose: the next check reads messages[0], which must exist.
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_NE(messages[0].text.find(zoneSide ? L"one slice" : L"dimension time of /tas has size 3"),
                  std::wstring::npos)
            << messages[0].text;
    }
}

// All slices of the statistic's variable in the written file, straight from GDAL.
std::vector<std::vector<float>> ReadVariable(const std::string& path, const char* name, double& noData) {
    std::vector<std::vector<float>> slices;
    // The multidimensional mode is what gives access to the root group and its arrays. The
    // unique_ptr closes the file on each way out of the function.
    std::unique_ptr<GDALDataset> ds(GDALDataset::Open(path.c_str(), GDAL_OF_MULTIDIM_RASTER));
    // The function returns a value and cannot use ASSERT, so a failure is recorded and an empty
    // list returned. The caller's check for three slices then stops the test.
    if (!ds) { ADD_FAILURE() << "GDAL cannot open " << path; return slices; }
    auto array = ds->GetRootGroup()->OpenMDArray(name);
    if (!array) { ADD_FAILURE() << "no " << name << " in " << path; return slices; }
    const auto& dims = array->GetDimensions();
    EXPECT_EQ(dims.size(), 3u);
    // The code below indexes three dimensions, so any other number has to end the function here,
    // after the expectation has reported it.
    if (dims.size() != 3) return slices;
    noData = array->GetNoDataValueAsDouble();
    const size_t plane = size_t(dims[1]->GetSize() * dims[2]->GetSize());
    for (GUInt64 t = 0; t < dims[0]->GetSize(); ++t) {
        std::vector<float> cells(plane);
        const GUInt64 start[3] = {t, 0, 0};
        // Reads one step of the first dimension and the whole of the other two, here 200 * 300 =
        // 60000 cells. GDAL converts them to float as they are read.
        const size_t count[3] = {1, size_t(dims[1]->GetSize()), size_t(dims[2]->GetSize())};
        EXPECT_TRUE(array->Read(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Float32), cells.data()));
        slices.push_back(cells);
    }
    return slices;
}

// Each zone cell of `slice` holds the zone's mean of value slice `from`; NoData elsewhere.
void ExpectMeans(const Scene& scene, const std::vector<float>& cells, double noData, int from) {
    const auto reference = scene.Reference(from);
    ASSERT_EQ(cells.size(), scene.zoneCells.size());
    for (size_t k = 0; k < cells.size(); ++k) {
        const auto zone = reference.find(int(scene.zoneCells[k]));
        // Two kinds of cell must be NoData: those without a zone and those whose zone has no valid
        // value in the slice. A cell whose own value is NoData still has to hold its zone's mean.
        if (!scene.zoneValid[k] || zone == reference.end()) {
            ASSERT_EQ(cells[k], float(noData)) << "cell " << k;
            continue;
        }
        double sum = 0;
        for (double v : zone->second) sum += v;
        // The file holds floats while the expected mean is a double, so the tolerance is much
        // wider than the one for records.
        ASSERT_NEAR(cells[k], sum / double(zone->second.size()), 1e-5) << "cell " << k;
    }
}

TEST(ZonalMdSlices, RasterOutputHoldsTheStatisticInItsSliceOnly) {
    Scene scene(".nc", false);
    ZonalRunRequest request = scene.Request(4);
    // The slice read and the slice written differ, so a run that confused the two would put the
    // mean in the wrong place or compute it from the wrong cells.
    request.valueSlice = 1;
    request.outputSlice = 2;
    request.rasterStatistic = "MEAN";
    request.rasterPath = scene.folder + "/mean.nc";
    ZonalRunResult result;
    ASSERT_EQ(dalkZonalStatistics(&request, &result), S_OK);
    double noData = 0;
    const auto slices = ReadVariable(request.rasterPath, "MEAN", noData);
    ASSERT_EQ(slices.size(), 3u);
    // The slices that were not written must exist and hold nothing but NoData.
    for (int slice : {0, 1})
        for (float cell : slices[size_t(slice)]) ASSERT_EQ(cell, float(noData)) << "slice " << slice;
    ExpectMeans(scene, slices[2], noData, 1);

    // Over all slices, each goes into its own slice of a Zarr output.
    ZonalRunRequest all = scene.Request(4);
    // The output slice is left unset here; slice t of the values must end up in slice t of the
    // output.
    all.allSlices = true;
    all.rasterStatistic = "MEAN";
    all.rasterPath = scene.folder + "/means.zarr";
    ASSERT_EQ(dalkZonalStatistics(&all, &result), S_OK);
    const auto every = ReadVariable(all.rasterPath, "MEAN", noData);
    ASSERT_EQ(every.size(), 3u);
    for (int slice = 0; slice < 3; ++slice) ExpectMeans(scene, every[size_t(slice)], noData, slice);

    // An output slice past the value variable's slices leaves no file.
    ZonalRunRequest past = scene.Request(4);
    // The value variable has slices 0 to 2, so 3 is the first index outside it.
    past.outputSlice = 3;
    past.rasterStatistic = "MEAN";
    past.rasterPath = scene.folder + "/past.nc";
    EXPECT_EQ(dalkZonalStatistics(&past, &result), E_INVALIDARG);
    EXPECT_FALSE(std::filesystem::exists(past.rasterPath));
}

// A characterization over a plain GeoTIFF entry and a multidimensional entry (one operation
// per slice, a slice group per time): a row per zone with the plain statistic and null
// slice columns, then per group and zone the group's time and that slice's statistic; and
// the same onto zone features, a copy of each feature per group.
TEST(ZonalMdSlices, CharacterizationRowsPerZoneAndSliceGroup) {
    Scene scene(".nc", false);
    std::vector<double> plainCells(scene.zoneCells.size());
    // Values from 0 to 49 in a repeating pattern; cell 5 holds 55 % 50 = 5. They do not depend on
    // the zones, so the expected maxima are found by a scan further down.
    for (size_t k = 0; k < plainCells.size(); ++k) plainCells[k] = double((k * 11) % 50);
    auto plain = dalk::test::MakeGeoTiff(scene.folder + "/plain.tif", PT_LONG, scene.file.shape.columns,
                                         scene.file.shape.rows, plainCells, {},
                                         dalk::test::RasterOptions()
                                             .Cell(scene.file.shape.cell)
                                             .Origin(scene.file.shape.left, scene.file.shape.top)
                                             .Srs(dalk::host::CreateSpatialReference(32633)));
    ComPtr<IGeoDataset> plainGeo;
    ASSERT_EQ(QueryTo(plain.dataset.Get(), plainGeo.GetAddressOf()), S_OK);
    // Describes the value variable's slices; SliceAt derives the description of each single slice
    // from it in the loop.
    dalk::host::MdSlice md;
    ASSERT_EQ(dalk::host::SliceOf(scene.values.Get(), md), S_OK);

    // The outer index is the entry, the inner one the operation within that entry: ops[0] holds
    // the single plain operation, ops[1] one operation per slice. The arrays of datasets, bits,
    // names and flags below follow the same entry order.
    std::vector<std::vector<ZonalOpImpl>> ops(2);
    ops[0].emplace_back(plainGeo.Get(), scene.zones.Get(), dalk::host::CreateEnvironment().Get(), true, kMax,
                        dalkGPRasterizeOverlapFirst);
    ASSERT_EQ(ops[0][0].ComputeZonalStats(nullptr), S_OK);
    // Maps a slice's time text to pairs of entry and operation index. The pair {1, slice} leads to
    // ops[1][slice], and the expected rows later read the slice number back from the second
    // member.
    ZonalOpImpl::SliceGroups groups;
    ComPtr<IFields> mdFields;
    for (LONG slice = 0; slice < 3; ++slice) {
        ops[1].emplace_back(scene.values.Get(), scene.zones.Get(), dalk::host::CreateEnvironment().Get(), true, kMean,
                            dalkGPRasterizeOverlapFirst);
        // The reference is taken after emplace_back and used only in this round, because a later
        // emplace_back may move the operations to new storage.
        ZonalOpImpl& op = ops[1].back();
        // The slice must be set before ComputeZonalStats runs, as that call reads the values.
        ASSERT_EQ(op.putValueSliceIndex(slice), S_OK);
        ComPtr<IFields> fields;
        ComPtr<IPropertySet> values;
        const dalk::host::MdSlice at = dalk::host::SliceAt(md, slice);
        ASSERT_EQ(dalk::host::SliceTableFields(at, fields.GetAddressOf(), values.GetAddressOf()), S_OK);
        // The operation carries the field and value of its own slice, from which the table's time
        // column is filled.
        op.putMultidimensionalTableFields(fields.Get());
        op.putMultidimensionalTableValues(values.Get());
        // Keeps the fields of the last slice for the table. The slices share one time dimension,
        // so any of the three would describe the same column.
        mdFields = fields;
        ASSERT_EQ(op.ComputeZonalStats(nullptr), S_OK);
        groups[BString(dalk::Utf8ToWide(dalk::host::SliceFieldText(at, 0)))] = {{1, slice}};
    }
    ComPtr<IArray> datasets = dalk::host::table::CreateArray();
    ComPtr<ILongArray> bits = dalk::host::table::CreateLongArray();
    ComPtr<IStringArray> names = dalk::host::table::CreateStringArray();
    datasets->Add(plain.dataset.Get());
    datasets->Add(scene.values.Get());
    bits->Add(kMax);
    bits->Add(kMean);
    names->Add(BString(L"pmax"));
    names->Add(BString(L"tmean"));
    ComPtr<IWorkspace> ws;
    ASSERT_EQ(dalk::host::table::OpenMemoryWorkspace("zonal_md_characterization", ws.GetAddressOf()), S_OK);
    std::vector<double> percentiles;
    BString zoneName;
    ComPtr<IFields> fields;
    // Builds the field set from which the table is created. The test then looks up VALUE, time,
    // pmax and tmean in it by name, so the names given above and here must agree with that lookup.
    ASSERT_EQ(ZonalOpImpl::s_GenerateZonalCharacterizationTableFields2(
                  datasets.Get(), bits.Get(), names.Get(), 0, 0, 1, mdFields.Get(), 0, percentiles, nullptr,
                  BString(L"VALUE"), ws.Get(), zoneName, fields.GetAddressOf()),
              S_OK);
    ComPtr<IFeatureWorkspace> features;
    ASSERT_EQ(dalk::host::table::FeatureWorkspaceOf(ws.Get(), features.GetAddressOf()), S_OK);
    ComPtr<ITable> table;
    ASSERT_EQ(features->CreateTable(BString(L"characterization"), fields.Get(), nullptr, nullptr, nullptr,
                                    table.GetAddressOf()),
              S_OK);
    // One flag per entry, in the order of ops: the plain raster is not multidimensional, the
    // netCDF variable is.
    std::vector<bool> flags{false, true};
    ASSERT_EQ(ZonalOpImpl::s_WriteZonalCharacterizationTable(table.Get(), mdFields.Get(), flags, groups, ops), S_OK);

    // The expected rows, from brute force: pass 1 for every zone, then the groups in key order.
    std::map<int, double> plainMax;
    for (size_t k = 0; k < plainCells.size(); ++k)
        if (scene.zoneValid[k]) {
            // emplace leaves an existing entry as it is, so the first cell of a zone sets the
            // maximum and later cells can only raise it.
            auto [it, fresh] = plainMax.emplace(int(scene.zoneCells[k]), plainCells[k]);
            if (!fresh) it->second = std::max(it->second, plainCells[k]);
        }
    std::vector<std::vector<std::wstring>> want;  // zone, time, pmax, tmean
    // An empty text stands for a null column: plain rows have neither a time nor a mean, and the
    // group rows below have no maximum.
    for (const auto& [zone, max] : plainMax) want.push_back({std::to_wstring(zone), L"", dalk::DoubleToVariantText(max), L""});
    for (const auto& [key, pairs] : groups) {
        const int slice = pairs[0].second;
        for (const auto& [zone, v] : scene.Reference(slice)) {
            double sum = 0;
            for (double x : v) sum += x;
            want.push_back({std::to_wstring(zone), key.c_str(), L"", dalk::DoubleToVariantText(sum / double(v.size()))});
        }
    }
    ComPtr<ICursor> cursor;
    ASSERT_EQ(table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf()), S_OK);
    // Gives -1 for a name the table lacks. The lambda returns a value and cannot assert, so the
    // indexes are checked together after the calls.
    auto column = [&](const wchar_t* name) {
        LONG index = -1;
        table->FindField(BString(name), &index);
        return index;
    };
    const LONG columns[4] = {column(L"VALUE"), column(L"time"), column(L"pmax"), column(L"tmean")};
    for (LONG c : columns) ASSERT_GE(c, 0);
    size_t row = 0;
    for (;; ++row) {
        ComPtr<IRow> got;
        if (cursor->NextRow(got.GetAddressOf()) != S_OK || !got) break;
        // A surplus row stops the test before want is read past its end; too few rows show in the
        // final count.
        ASSERT_LT(row, want.size());
        for (int c = 0; c < 4; ++c) {
            dalk::VariantHolder v;
            ASSERT_EQ(got->get_Value(columns[c], &v), S_OK);
            std::wstring text;
            if (v.vt != VT_NULL && v.vt != VT_EMPTY) v.ToString(&text);
            // A mean is compared as a number because its last digits may differ from the brute
            // force. An empty cell where a mean is due goes to the other branch and fails there on
            // its text.
            if (c == 3 && !text.empty()) {
                double mean = 0, wanted = std::wcstod(want[row][3].c_str(), nullptr);
                ASSERT_EQ(v.ToDouble(&mean), S_OK);
                ASSERT_NEAR(mean, wanted, 1e-12 * std::fabs(wanted)) << "row " << row;
            } else {
                ASSERT_EQ(text, want[row][size_t(c)]) << "row " << row << " column " << c;
            }
        }
    }
    EXPECT_EQ(row, want.size());

    // The same characterization onto zone features (zones 1 and 2 known, 500 not): each known
    // feature keeps the plain statistic, and gains a copy per slice group with its time.
    ComPtr<IFeatureClass> fc = dalk::test::MakeFeatureClass(dalkGeometryPolygon,
                                                            "ZONE:int\n"
                                                            "POLYGON((0 0,1 0,1 1,0 0)); 1\n"
                                                            "POLYGON((0 0,2 0,2 2,0 0)); 2\n"
                                                            "POLYGON((0 0,3 0,3 3,0 0)); 500");
    ASSERT_TRUE(fc);
    ComPtr<IGeoDataDescriptor> descriptor;
    ASSERT_EQ(dalk::host::table::CreateFeatureDescriptor(fc.Get(), L"ZONE", descriptor.GetAddressOf()), S_OK);
    LONG featureZone = -1, tableZone = -1;
    fc->FindField(BString(L"ZONE"), &featureZone);
    table->FindField(BString(L"VALUE"), &tableZone);
    ASSERT_EQ(ZonalOpImpl::s_UpdateZonalCharacterizationFeatures(descriptor.Get(), fc.Get(), ws.Get(), featureZone,
                                                                 table.Get(), tableZone, mdFields.Get(), flags, groups,
                                                                 ops),
              S_OK);
    // The order in which the copies are stored is not part of the check, but their number is,
    // hence multisets and not sets.
    std::multiset<std::vector<std::wstring>> gotFeatures, wantFeatures;
    for (int zone : {1, 2}) {
        // Rows without a mean have three texts and copies have four, in line with how the features
        // are read below. Zones 1 and 2 give four rows each and zone 500 one, so nine are
        // expected.
        wantFeatures.insert({std::to_wstring(zone), L"", dalk::DoubleToVariantText(plainMax.at(zone))});
        for (const auto& [key, pairs] : groups) {
            const std::vector<double> v = scene.Reference(pairs[0].second).at(zone);
            double sum = 0;
            for (double x : v) sum += x;
            wantFeatures.insert({std::to_wstring(zone), key.c_str(), L"", Rounded(sum / double(v.size()))});
        }
    }
    wantFeatures.insert({L"500", L"", L""});
    LONG at[4] = {featureZone, -1, -1, -1};
    fc->FindField(BString(L"time"), &at[1]);
    fc->FindField(BString(L"pmax"), &at[2]);
    fc->FindField(BString(L"tmean"), &at[3]);
    for (LONG p : at) ASSERT_GE(p, 0);
    ComPtr<IFeatureCursor> featureRows;
    ASSERT_EQ(fc->Search(nullptr, VARIANT_FALSE, featureRows.GetAddressOf()), S_OK);
    for (;;) {
        ComPtr<IFeature> feature;
        if (featureRows->NextFeature(feature.GetAddressOf()) != S_OK || !feature) break;
        std::vector<std::wstring> texts;
        for (int c = 0; c < 4; ++c) {
            dalk::VariantHolder v;
            feature->get_Value(at[c], &v);
            std::wstring text;
            if (v.vt != VT_NULL && v.vt != VT_EMPTY) v.ToString(&text);
            // A copy that came back without its mean would also be cut to three texts and so match
            // none of the expected copies.
            if (c == 3 && text.empty()) continue;  // the copies' shape: zone, time, pmax, tmean
            double mean = 0;
            texts.push_back(c == 3 && SUCCEEDED(v.ToDouble(&mean)) ? Rounded(mean) : text);
        }
        gotFeatures.insert(texts);
    }
    // Means compare to 12 digits: the library's moments and the brute force round apart.
    EXPECT_EQ(gotFeatures.size(), wantFeatures.size());
    // With the totals equal and each expected row found as often as wanted, no room is left for an
    // unexpected feature.
    for (const auto& f : wantFeatures) EXPECT_EQ(gotFeatures.count(f), wantFeatures.count(f)) << f[0] << " " << f[1];
}

// Zones from a multidimensional variable too: its slice 1 (columns in bands of 60, NoData -1
// on a diagonal) over value slice 2, against a brute force, also on 15 threads.
TEST(ZonalMdSlices, ZoneSliceOfAVariable) {
    Scene scene(".nc", false);
    const MdFileShape& shape = scene.file.shape;
    const std::string path = scene.folder + "/zones.nc";
    const size_t plane = size_t(shape.rows) * size_t(shape.columns);
    // Slice 0 stays filled with 0, an id the reference does not contain, so a run that read the
    // wrong zone slice would fail on its first record.
    std::vector<int32_t> stored(2 * plane, 0);  // south-up like the values
    std::vector<int32_t> northUp(plane);
    for (size_t k = 0; k < plane; ++k) {
        const size_t r = k / size_t(shape.columns), c = k % size_t(shape.columns);
        // Five bands with ids 100 to 104; column 130 gives 100 + 130 / 60 = 102.
        northUp[k] = (r + c) % 53 == 0 ? -1 : int32_t(100 + c / 60);
        // The offset of one plane selects slice 1, and the row is mirrored because the file is
        // stored from the south. Row 0, column 5 goes to 60000 + 199 * 300 + 5 = 119705.
        stored[plane + (size_t(shape.rows) - 1 - r) * size_t(shape.columns) + c] = northUp[k];
    }
    {
        GDALDriver* driver = dalk::test::MultidimensionalCreator(path);
        ASSERT_TRUE(driver);
        // The dataset lives only inside this block. Its end closes the file and so completes it
        // before the library opens it below.
        std::unique_ptr<GDALDataset> ds(driver->CreateMultiDimensional(path.c_str(), nullptr, nullptr));
        ASSERT_TRUE(ds);
        auto root = ds->GetRootGroup();
        auto f64 = GDALExtendedDataType::Create(GDT_Float64);
        auto band = root->CreateDimension("band", "", "", 2);
        auto y = root->CreateDimension("y", "", "", GUInt64(shape.rows));
        auto x = root->CreateDimension("x", "", "", GUInt64(shape.columns));
        std::vector<double> ys, xs;
        // Coordinates are cell centres, hence the half cell. The loop starts at the southern row,
        // so y ascends and agrees with the mirrored rows in stored.
        for (int r = shape.rows - 1; r >= 0; --r) ys.push_back(shape.top - shape.cell * (r + 0.5));
        for (int c = 0; c < shape.columns; ++c) xs.push_back(shape.left + shape.cell * (c + 0.5));
        const GUInt64 zero[1] = {0};
        const size_t ny[1] = {ys.size()}, nx[1] = {xs.size()};
        ASSERT_TRUE(root->CreateMDArray("y", {y}, f64)->Write(zero, ny, nullptr, nullptr, f64, ys.data()));
        ASSERT_TRUE(root->CreateMDArray("x", {x}, f64)->Write(zero, nx, nullptr, nullptr, f64, xs.data()));
        auto zone = root->CreateMDArray("zone", {band, y, x}, GDALExtendedDataType::Create(GDT_Int32));
        ASSERT_TRUE(zone);
        ASSERT_TRUE(zone->SetNoDataValue(-1.0));
        OGRSpatialReference srs;
        // Uses the spatial reference of the projected value file, so the two grids coincide
        // without a projection between them.
        srs.importFromEPSG(32633);
        zone->SetSpatialRef(&srs);
        const GUInt64 start[3] = {0, 0, 0};
        const size_t count[3] = {2, size_t(shape.rows), size_t(shape.columns)};
        ASSERT_TRUE(zone->Write(start, count, nullptr, nullptr, GDALExtendedDataType::Create(GDT_Int32), stored.data()));
    }
    ComPtr<IRasterDataset> zoneDataset;
    // GDAL's subdataset syntax: driver, quoted path and variable name, which selects the zone
    // array among the coordinate arrays in the file.
    ASSERT_EQ(dalk::host::OpenRasterDataset("NETCDF:\"" + path + "\":zone", zoneDataset.GetAddressOf()), S_OK);
    ComPtr<IGeoDataset> zones;
    ASSERT_EQ(QueryTo(zoneDataset.Get(), zones.GetAddressOf()), S_OK);
    std::map<int, std::vector<double>> reference;
    const std::vector<float> values = scene.file.NorthUp(2);
    // North-up zones are paired with north-up values, and a cell drops out if either side is
    // NoData.
    for (size_t k = 0; k < plane; ++k)
        if (northUp[k] != -1 && values[k] != shape.noData) reference[northUp[k]].push_back(values[k]);
    for (LONG threads : {1, 15}) {
        ZonalRunRequest request = scene.Request(threads);
        // Replaces the scene's GeoTIFF zones, while the environment and statistics of the prepared
        // request stay in use.
        request.zones = zones.Get();
        request.zoneSlice = 1;
        request.valueSlice = 2;
        ZonalRunResult result;
        ASSERT_EQ(dalkZonalStatistics(&request, &result), S_OK);
        ASSERT_EQ(result.records.size(), reference.size());
        for (size_t i = 0; i < result.records.size(); ++i) {
            SCOPED_TRACE(::testing::Message() << threads << " threads, zone " << result.zoneValues[i]);
            // The zone must be in the reference before at() is called, which would otherwise
            // throw.
            ASSERT_EQ(reference.count(result.zoneValues[i]), 1u);
            ExpectRecord(result.records[i], reference.at(result.zoneValues[i]));
        }
    }
}

// The example host on the same files: info lists the variable with its times, zonal over
// all slices prints one CSV row per zone and slice with the slice's time.
TEST(ZonalMdSlices, HostCommandsOnNetcdfAndZarr) {
    for (const char* extension : {".nc", ".zarr"}) {
        SCOPED_TRACE(extension);
        Scene scene(extension, false);
        // The zone GeoTIFF reaches its file when this process lets it go.
        scene.zones = nullptr;
        // The datasets are released before another process opens the same files.
        scene.values = nullptr;
        const std::string host = std::string(DALK_HOST_PATH) + " --lib " + DALK_LIBRARY_PATH;
        const std::string info = scene.folder + "/info.json", csv = scene.folder + "/rows.csv";
        // The JSON goes to a file because std::system gives back only the exit status.
        ASSERT_EQ(std::system((host + " info " + scene.file.shape.path + " --json > " + info + " 2>/dev/null").c_str()), 0);
        const std::string json = FileText(info);
        EXPECT_NE(json.find("\"name\": \"/tas\""), std::string::npos) << json;
        EXPECT_NE(json.find("\"slices\": 3"), std::string::npos) << json;
        EXPECT_NE(json.find("\"2000-02-29T00:00:00\""), std::string::npos) << json;
        // The single quotes keep the shell from interpreting characters of the variable's name.
        const std::string zonal = host + " zonal " + scene.folder + "/zones.tif '" + scene.file.Variable() +
                                  "' --all-slices --stats count,max --ignore-nodata -q > " + csv + " 2>/dev/null";
        ASSERT_EQ(std::system(zonal.c_str()), 0) << zonal;
        std::ifstream in(csv);
        std::string line;
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line, "VALUE,time,COUNT,MAX");
        const std::string dates[] = {"2000-01-01T00:00:00", "2000-02-01T00:00:00", "2000-02-29T00:00:00"};
        for (int slice = 0; slice < 3; ++slice)
            for (const auto& [zone, v] : scene.Reference(slice)) {
                ASSERT_TRUE(std::getline(in, line)) << "slice " << slice << " zone " << zone;
                // The maximum is left out of this prefix and parsed separately, since its text
                // form is not fixed here. For zone 12 in the second slice the prefix starts with
                // "12,2000-02-01T00:00:00," and goes on with the count.
                const std::string expected = std::to_string(zone) + "," + dates[slice] + "," + std::to_string(v.size()) + ",";
                ASSERT_EQ(line.substr(0, expected.size()), expected);
                // The comparison is exact, so the printed maximum needs enough digits to give back
                // the stored float.
                EXPECT_EQ(std::stod(line.substr(expected.size())), *std::max_element(v.begin(), v.end()));
            }
        // After the last expected row the output must end; an additional row would be read here
        // and shown.
        EXPECT_FALSE(std::getline(in, line)) << line;
        // A slice past the end fails and names the dimension.
        const std::string past = host + " zonal " + scene.folder + "/zones.tif '" + scene.file.Variable() +
                                 "' --value-slice 3 -q > /dev/null 2> " + csv;
        // This time the error stream is captured. It replaces the rows in the same file, which
        // have been read in full by now.
        EXPECT_NE(std::system(past.c_str()), 0);
        EXPECT_NE(FileText(csv).find("dimension time of /tas has size 3"), std::string::npos) << FileText(csv);
    }
}

}  // namespace
