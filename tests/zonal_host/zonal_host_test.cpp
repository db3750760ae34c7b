// The example host's zonal outputs through the library's C entry point: the results table
// (dBASE and CSV, read back through the host's table files), the raster of one statistic
// (read back with GDAL), saved states of two halves merged into the whole, the refusals,
// and one run of dalkhost itself. Every number is checked against a per-zone brute force.
#include "zonal/zonal_host_entry.h"

#include "platform/com/bstr.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "tests/support/host_rasters.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// A Win32 error code wrapped as an HRESULT: 0x80070000 plus 0xB7 (183, already exists). The
// refusal cases expect it when an output path is taken.
constexpr HRESULT kAlreadyExists = static_cast<HRESULT>(0x800700B7u);
// Each statistic has its own bit, so a request ORs them together: kMin | kMax | kMean | kSum is
// 0x20 + 0x4 + 0x8 + 0x200 = 0x22C.
constexpr int32_t kMin = 0x20, kMax = 0x4, kMean = 0x8, kSum = 0x200, kRange = 0x80, kMedian = 0x10,
                  kVariety = 0x400, kPercentile = 0x1000;

// Zones 1..4 with a few NoData zone cells, integer values with a few NoData cells; zone 5
// lives only in the bottom half, so a merge has a zone that one part never saw.
struct Scene {
    // Cell k lies in row k / 13 and column k % 13. The 130 cells split at k = 65 into two halves
    // of five whole rows, which the zone 5 rule and the merge test both rely on.
    static constexpr LONG w = 13, h = 10;
    // A cell covers 2 x 2 = 4 square units, the factor between COUNT and AREA in the tables. The
    // raster test expects left and top back as the grid's origin.
    static constexpr double cellSize = 2.0, left = 100.0, top = 500.0;
    // Parallel arrays indexed by the same k, as are the two masks below, where 0 marks a NoData
    // cell. They stay as filled by the constructor, so the expected results come from the same
    // numbers the rasters were written from.
    std::vector<double> zones, values;
    std::vector<uint8_t> zoneValid, valueValid;
    std::string folder;
    ComPtr<IGeoDataset> zoneGeo, valueGeo;

    // The fixed seed makes a run repeatable with a given standard library. Distributions may draw
    // other numbers under another library, so tests must derive their expectations from the arrays
    // and not from remembered values. The folder is initialized before the body runs, because Tiff
    // writes into it.
    Scene() : zones(w * h), values(w * h), zoneValid(w * h, 1), valueValid(w * h, 1), folder(dalk::test::TempFolder()) {
        std::mt19937 rng(11);
        std::uniform_int_distribution<int> zoneDist(1, 4), valueDist(-20, 60), pick(0, 12);
        for (LONG k = 0; k < w * h; ++k) {
            zones[k] = zoneDist(rng);
            // Overrides the zone already drawn, so the random sequence does not shift. The first
            // such cell is k = 66 (66 % 7 = 3), in the sixth row. Ten cells get zone 5, all of
            // them at k >= 65.
            if (k >= w * h / 2 && k % 7 == 3) zones[k] = 5;
            values[k] = valueDist(rng);
            // One of thirteen equally likely draws clears the cell. The array keeps its number
            // even then, so readers must test the mask before they use a value.
            if (pick(rng) == 0) valueValid[k] = 0;
            // Hits eight cells: 5, 22, 39 and so on up to 124. Cell 73 is also one of zone 5's, so
            // that zone is left with nine usable zone cells.
            if (k % 17 == 5) zoneValid[k] = 0;
        }
        // The rasters are written from the arrays here, so later changes to the arrays would not
        // reach the files. A test that needs other cells writes another raster through Tiff under
        // a new name.
        zoneGeo = Geo(Tiff("zones.tif", PT_LONG, zones, zoneValid));
        valueGeo = Geo(Tiff("values.tif", PT_LONG, values, valueValid));
    }
    dalk::test::TestRaster Tiff(const std::string& name, rstPixelType type, const std::vector<double>& cells,
                                const std::vector<uint8_t>& valid) const {
        return dalk::test::MakeGeoTiff(folder + "/" + name, type, w, h, cells, valid,
                                       dalk::test::RasterOptions().Cell(cellSize).Origin(left, top));
    }
    static ComPtr<IGeoDataset> Geo(const dalk::test::TestRaster& r) {
        // A value-returning function cannot use gtest's ASSERT macros, so a failed query is
        // recorded by EXPECT and a null pointer goes back to the caller.
        ComPtr<IGeoDataset> geo;
        EXPECT_EQ(QueryTo(r.dataset.Get(), geo.GetAddressOf()), S_OK);
        return geo;
    }
    // Sorted valid values per zone, over the cells `use` selects.
    template <typename Use>
    std::map<int, std::vector<double>> Reference(Use use) const {
        // An entry appears only when a cell is pushed into it, so a zone without a counted cell is
        // absent, not empty. The map's size is therefore the number of rows a table should have.
        std::map<int, std::vector<double>> out;
        for (LONG k = 0; k < w * h; ++k)
            if (zoneValid[k] && valueValid[k] && use(k)) out[static_cast<int>(zones[k])].push_back(values[k]);
        // Sorting lets the tests take front() as the minimum and back() as the maximum.
        for (auto& [zone, v] : out) std::sort(v.begin(), v.end());
        return out;
    }
    std::map<int, std::vector<double>> Reference() const {
        return Reference([](LONG) { return true; });
    }
    // Fills in the inputs and the statistics only; the caller adds output paths, wrap, percentiles
    // and states. The pointers come from ComPtrs the scene holds, so the scene has to outlive the
    // run.
    ZonalRunRequest Request(int32_t bits) const {
        ZonalRunRequest request;
        request.zones = zoneGeo.Get();
        request.values = valueGeo.Get();
        environment = dalk::host::CreateEnvironment();
        request.environment = environment.Get();
        request.statisticBits = bits;
        return request;
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    // Keeps the environment alive after Request returns, and is mutable because Request is const.
    // The next Request call replaces it and drops this reference, so run one request before
    // building another.
    mutable ComPtr<IRasterAnalysisEnvironment> environment;
};

// The scene's values are small integers, so this sum is exact in a double whatever the order of
// adding. That is why SUM can be compared for equality.
double Sum(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return s;
}

bool Near(double got, double want) { return std::fabs(got - want) <= 1e-9 * std::max(1.0, std::fabs(want)); }

using Row = std::map<std::wstring, double>;

// Every row of a table file, by field name (numbers as doubles, text converted).
std::vector<Row> ReadTableFile(const std::string& path) {
    std::vector<Row> rows;
    ComPtr<ITable> table;
    EXPECT_EQ(dalk::host::table::OpenTableFile(path, table.GetAddressOf()), S_OK) << path;
    // The failure is already recorded; the empty list then also fails the caller's check of the
    // row count instead of crashing on a null table.
    if (!table) return rows;
    ComPtr<IFields> fields;
    EXPECT_EQ(table->get_Fields(fields.GetAddressOf()), S_OK);
    LONG count = 0;
    fields->get_FieldCount(&count);
    std::vector<std::wstring> names;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IField> field;
        fields->get_Field(i, field.GetAddressOf());
        BSTR name = nullptr;
        field->get_Name(&name);
        // A name is added even when the field gives none, so that names[i] stays in step with
        // get_Value(i). The text is copied before the BSTR is freed.
        names.emplace_back(name ? name : L"");
        SysFreeString(name);
    }
    ComPtr<ICursor> cursor;
    EXPECT_EQ(table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf()), S_OK);
    for (;;) {
        ComPtr<IRow> row;
        // Any result but S_OK ends the reading, the normal end and an error alike. Callers compare
        // the number of rows, which is what reveals a reading that stopped early.
        if (!cursor || cursor->NextRow(row.GetAddressOf()) != S_OK || !row) break;
        Row values;
        for (LONG i = 0; i < count; ++i) {
            VARIANT v{}, d{};
            EXPECT_EQ(row->get_Value(i, &v), S_OK);
            // Text that does not parse as a number becomes NaN, which equals nothing and so fails
            // the checks. Only v needs clearing, since it may own a string while d holds a plain
            // double.
            values[names[i]] = SUCCEEDED(VariantChangeType(&d, &v, 0, VT_R8)) ? d.dblVal : NAN;
            VariantClear(&v);
        }
        rows.push_back(values);
    }
    return rows;
}

// Checks a results table of MIN, MAX, MEAN and SUM against the brute force.
void ExpectTableMatches(const std::vector<Row>& rows, const std::map<int, std::vector<double>>& reference,
                        double cellArea) {
    // Checked first because the loop walks the rows, not the reference, and would pass over a
    // missing zone in silence. ASSERT leaves only this helper; the calling test goes on.
    ASSERT_EQ(rows.size(), reference.size());
    for (const Row& row : rows) {
        const int zone = static_cast<int>(row.at(L"VALUE"));
        SCOPED_TRACE(::testing::Message() << "zone " << zone);
        ASSERT_EQ(reference.count(zone), 1u);
        const std::vector<double>& v = reference.at(zone);
        // Counts, areas, extremes and sums are whole numbers here and must match exactly: nine
        // cells give COUNT 9 and AREA 36. The mean involves a division, so it gets a tolerance. A
        // missing column makes at() throw, which fails the test.
        EXPECT_EQ(row.at(L"COUNT"), static_cast<double>(v.size()));
        EXPECT_EQ(row.at(L"AREA"), static_cast<double>(v.size()) * cellArea);
        EXPECT_EQ(row.at(L"MIN"), v.front());
        EXPECT_EQ(row.at(L"MAX"), v.back());
        EXPECT_EQ(row.at(L"SUM"), Sum(v));
        EXPECT_TRUE(Near(row.at(L"MEAN"), Sum(v) / v.size())) << row.at(L"MEAN");
    }
}

TEST(ZonalHostTable, DbaseAndCsvRowsMatchBruteForce) {
    const Scene scene;
    const auto reference = scene.Reference();
    // The last without an environment: the library's defaults (the zone raster's cells).
    for (const char* name : {"stats.dbf", "stats.csv", "default_environment.dbf"}) {
        SCOPED_TRACE(name);
        ZonalRunRequest request = scene.Request(kMin | kMax | kMean | kSum);
        // Only the name that starts with "default" drops the environment. Its rows must still
        // match the same reference.
        if (std::string(name).find("default") == 0) request.environment = nullptr;
        request.tablePath = scene.Path(name);
        ZonalRunResult result;
        ASSERT_EQ(dalkZonalStatistics(&request, &result), S_OK);
        ExpectTableMatches(ReadTableFile(request.tablePath), reference, Scene::cellSize * Scene::cellSize);
        // The records handed back are the table's rows.
        ASSERT_EQ(result.records.size(), reference.size());
        for (size_t i = 0; i < result.records.size(); ++i)
            EXPECT_EQ(result.records[i].count, static_cast<int64_t>(reference.at(result.zoneValues[i]).size()));
    }
}

// Reads band 1 of a GeoTIFF with GDAL: its cells, which are NoData, and its grid.
struct GdalRaster {
    std::vector<double> cells;
    std::vector<uint8_t> valid;
    // GDAL's order: [0] left edge, [1] cell width, [3] top edge, [5] cell height, negative because
    // rows run downwards.
    std::array<double, 6> transform{};
    GDALDataType type = GDT_Unknown;
};
GdalRaster ReadWithGdal(const std::string& path) {
    GdalRaster out;
    // Drivers must be registered before GDALOpen can recognize a file. Repeating the call for each
    // raster does no harm.
    GDALAllRegister();
    std::unique_ptr<GDALDataset> ds(static_cast<GDALDataset*>(GDALOpen(path.c_str(), GA_ReadOnly)));
    EXPECT_TRUE(ds) << path;
    if (!ds) return out;
    ds->GetGeoTransform(out.transform.data());
    GDALRasterBand* band = ds->GetRasterBand(1);
    out.type = band->GetRasterDataType();
    const int w = ds->GetRasterXSize(), h = ds->GetRasterYSize();
    out.cells.resize(static_cast<size_t>(w) * h);
    // GDAL converts whatever type the band has to doubles, row by row from the top, so index k
    // means the same cell as in Scene.
    EXPECT_EQ(band->RasterIO(GF_Read, 0, 0, w, h, out.cells.data(), w, h, GDT_Float64, 0, 0), CE_None);
    // GDAL of this age stores signed bytes as bytes with a marker: read them back signed.
    const char* pixelType = band->GetMetadataItem("PIXELTYPE", "IMAGE_STRUCTURE");
    // A stored byte of 200 becomes 200 - 256 = -56. This has to happen before the cells are
    // compared with the NoData value below, so that both are on the signed scale.
    if (out.type == GDT_Byte && pixelType && std::string(pixelType) == "SIGNEDBYTE")
        for (double& c : out.cells) c = c > 127 ? c - 256 : c;
    int hasNoData = 0;
    const double noData = band->GetNoDataValue(&hasNoData);
    EXPECT_TRUE(hasNoData);
    for (double c : out.cells) out.valid.push_back(c != noData);
    return out;
}

TEST(ZonalHostRaster, StatisticCellsOnTheZoneGrid) {
    const Scene scene;
    const auto reference = scene.Reference();
    struct Case {
        const char* keyword;
        // The lambdas capture nothing, so they convert to plain function pointers. They expect a
        // sorted, non-empty list, which is what Reference supplies.
        double (*statistic)(const std::vector<double>&);
        bool exact;  // integer outputs hold the value itself; float ones a 32-bit rounding
    };
    const Case cases[] = {
        {"MAXIMUM", [](const std::vector<double>& v) { return v.back(); }, true},
        {"range", [](const std::vector<double>& v) { return v.back() - v.front(); }, true},
        {"MEAN", [](const std::vector<double>& v) { return Sum(v) / v.size(); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keyword);
        // Only MIN asked for: the raster's statistic is computed too, and the table keeps MIN.
        ZonalRunRequest request = scene.Request(kMin);
        request.rasterStatistic = c.keyword;
        request.rasterPath = scene.Path(std::string("stat_") + c.keyword + ".tif");
        ZonalRunResult result;
        ASSERT_EQ(dalkZonalStatistics(&request, &result), S_OK);
        // The extra statistic computed for the raster must not push out the one that was asked
        // for.
        EXPECT_TRUE(result.statisticBits & kMin);

        const GdalRaster out = ReadWithGdal(request.rasterPath);
        ASSERT_EQ(out.cells.size(), static_cast<size_t>(Scene::w * Scene::h));
        EXPECT_EQ(out.transform[0], Scene::left);
        EXPECT_EQ(out.transform[3], Scene::top);
        EXPECT_EQ(out.transform[1], Scene::cellSize);
        EXPECT_EQ(out.transform[5], -Scene::cellSize);
        for (LONG k = 0; k < Scene::w * Scene::h; ++k) {
            // A zone with counted cells fills all its cells, NoData values or not.
            const bool inZone = scene.zoneValid[k] && reference.count(static_cast<int>(scene.zones[k]));
            ASSERT_EQ(out.valid[k] != 0, inZone) << "cell " << k;
            if (!inZone) continue;
            const double want = c.statistic(reference.at(static_cast<int>(scene.zones[k])));
            // A mean of 20.1 comes back from a 32-bit cell as about 20.10000038, so the expected
            // value takes the same trip through float before the exact comparison.
            const double stored = c.exact ? want : static_cast<double>(static_cast<float>(want));
            ASSERT_EQ(out.cells[k], stored) << "cell " << k;
        }
    }
}

// Two halves of the value raster (the other half NoData) computed apart and saved, then
// merged: the same table and mean raster as the whole raster, linear and circular, and
// the linear table matches the brute force.
TEST(ZonalHostState, SavedHalvesMergeToTheWholeTableAndRaster) {
    const Scene scene;
    // 130 / 2 = 65, the same split that confines zone 5 to the second half.
    const LONG half = Scene::w * Scene::h / 2;
    std::vector<ComPtr<IGeoDataset>> parts;
    for (int part = 0; part < 2; ++part) {
        std::vector<uint8_t> valid = scene.valueValid;
        // Clears the cells outside the part. For k = 70, part 0 compares false with true and
        // clears the cell; part 1 compares false with false and keeps it. The zone raster stays
        // whole for both parts.
        for (LONG k = 0; k < Scene::w * Scene::h; ++k)
            if ((k < half) != (part == 0)) valid[k] = 0;
        parts.push_back(Scene::Geo(scene.Tiff("part" + std::to_string(part) + ".tif", PT_LONG, scene.values, valid)));
    }
    for (double wrap : {0.0, 360.0}) {
        SCOPED_TRACE(::testing::Message() << "wrap " << wrap);
        const std::string tag = wrap > 0 ? "circular" : "linear";
        // Builds the merged and the whole request alike except for values and file names, so a
        // difference in the results can only come from the merging. The tag keeps linear and
        // circular outputs at separate paths, since existing files are refused.
        auto request = [&](IGeoDataset* values, const std::string& name) {
            ZonalRunRequest r = scene.Request(kMin | kMax | kMean | kSum | kMedian | kVariety | kPercentile);
            r.values = values;
            r.circularWrap = wrap;
            r.percentiles = {25, 90};
            r.tablePath = scene.Path(tag + name + ".dbf");
            r.rasterStatistic = "MEAN";
            r.rasterPath = scene.Path(tag + name + ".tif");
            return r;
        };
        std::vector<std::string> states;
        for (int part = 0; part < 2; ++part) {
            // The parts use the same statistics, wrap and percentiles as the later merge, but ask
            // for neither table nor raster: their only output file is the state.
            ZonalRunRequest r = scene.Request(kMin | kMax | kMean | kSum | kMedian | kVariety | kPercentile);
            r.values = parts[part].Get();
            r.circularWrap = wrap;
            r.percentiles = {25, 90};
            r.saveStatePath = scene.Path(tag + std::to_string(part) + ".state");
            ZonalRunResult result;
            ASSERT_EQ(dalkZonalStatistics(&r, &result), S_OK);
            // Each part alone sees only its own cells.
            EXPECT_EQ(result.records.size(),
                      scene.Reference([&](LONG k) { return (k < half) == (part == 0); }).size());
            states.push_back(r.saveStatePath);
        }

        // Part 1 is both the request's value raster and one of the two saved states. The
        // comparison with the whole run expects its cells to count once, not twice.
        ZonalRunRequest merge = request(parts[1].Get(), "merged");
        merge.mergeStatePaths = states;
        ZonalRunResult merged;
        ASSERT_EQ(dalkZonalStatistics(&merge, &merged), S_OK);
        ZonalRunRequest whole = request(scene.valueGeo.Get(), "whole");
        ZonalRunResult wholeResult;
        ASSERT_EQ(dalkZonalStatistics(&whole, &wholeResult), S_OK);

        EXPECT_EQ(merged.statisticBits, wholeResult.statisticBits);
        EXPECT_EQ(merged.circular, wrap > 0);
        EXPECT_EQ(merged.cellArea, wholeResult.cellArea);
        const std::vector<Row> mergedRows = ReadTableFile(merge.tablePath);
        const std::vector<Row> wholeRows = ReadTableFile(whole.tablePath);
        const auto reference = scene.Reference();
        // The brute force knows the linear columns only. Circular rows are held against the whole
        // run instead, plus the row count and the variety below.
        if (wrap == 0) ExpectTableMatches(mergedRows, reference, Scene::cellSize * Scene::cellSize);
        ASSERT_EQ(mergedRows.size(), reference.size());
        ASSERT_EQ(mergedRows.size(), wholeRows.size());
        for (size_t i = 0; i < mergedRows.size(); ++i) {
            // With equal field counts, finding each of the whole run's names in the merged row
            // shows that neither table has a column the other lacks.
            ASSERT_EQ(mergedRows[i].size(), wholeRows[i].size());
            for (const auto& [name, value] : wholeRows[i])
                EXPECT_TRUE(Near(mergedRows[i].at(name), value))
                    << "row " << i << " field " << std::string(name.begin(), name.end());
            const std::vector<double>& v = reference.at(static_cast<int>(mergedRows[i].at(L"VALUE")));
            const std::wstring variety = wrap > 0 ? L"C_VARIETY" : L"VARIETY";
            // The set drops duplicates. The same count serves the circular run: values span -20 to
            // 60, less than one turn of 360, so no two different values fall on the same angle.
            EXPECT_EQ(mergedRows[i].at(variety), static_cast<double>(std::set<double>(v.begin(), v.end()).size()));
        }
        const GdalRaster mergedRaster = ReadWithGdal(merge.rasterPath), wholeRaster = ReadWithGdal(whole.rasterPath);
        EXPECT_EQ(mergedRaster.valid, wholeRaster.valid);
        ASSERT_EQ(mergedRaster.cells.size(), wholeRaster.cells.size());
        // Looser than Near because the mean raster holds 32-bit floats: tiny differences between
        // the two means can round to neighbouring floats, about 1e-7 apart in relative terms.
        for (size_t k = 0; k < wholeRaster.cells.size(); ++k)
            ASSERT_LE(std::fabs(mergedRaster.cells[k] - wholeRaster.cells[k]),
                      1e-6 * std::max(1.0, std::fabs(wholeRaster.cells[k])))
                << "cell " << k;
    }
}

std::string FileText(const std::string& path) {
    // Binary mode keeps the bytes as they are, so two readings can be compared for an unchanged
    // file. A file that cannot be opened reads as empty.
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(ZonalHostRefusals, BadChoicesFailBeforeAnythingIsWrittenAndOutputsAreNeverReplaced) {
    const Scene scene;
    {
        // The stream is a temporary, so the file is flushed and closed at the end of the
        // statement, before the library looks at it.
        std::ofstream(scene.Path("taken.dbf")) << "keep me";
        std::ofstream(scene.Path("damaged.state")) << "abc";
    }
    // A real state, to merge under a wrong wrap.
    ZonalRunRequest save = scene.Request(kMean);
    save.saveStatePath = scene.Path("good.state");
    ZonalRunResult saved;
    ASSERT_EQ(dalkZonalStatistics(&save, &saved), S_OK);

    struct Case {
        const char* what;
        void (*set)(ZonalRunRequest&, const Scene&);
        HRESULT expected;
    };
    // Each case changes one thing in a request that is otherwise good, so the code returned
    // belongs to that change. 0x80070002 wraps Win32 error 2, file not found.
    const Case cases[] = {
        {"raster path without statistic", [](ZonalRunRequest& r, const Scene& s) { r.rasterPath = s.Path("a.tif"); },
         E_INVALIDARG},
        {"unknown statistic",
         [](ZonalRunRequest& r, const Scene& s) { r.rasterStatistic = "BOGUS"; r.rasterPath = s.Path("b.tif"); },
         E_INVALIDARG},
        {"two statistics in one raster",
         [](ZonalRunRequest& r, const Scene& s) { r.rasterStatistic = "MIN_MAX"; r.rasterPath = s.Path("c.tif"); },
         E_INVALIDARG},
        {"table of no known kind", [](ZonalRunRequest& r, const Scene& s) { r.tablePath = s.Path("d.txt"); },
         E_INVALIDARG},
        {"state and table at one path", [](ZonalRunRequest& r, const Scene& s) { r.saveStatePath = s.Path("never.dbf"); },
         E_INVALIDARG},
        {"existing table", [](ZonalRunRequest& r, const Scene& s) { r.tablePath = s.Path("taken.dbf"); },
         kAlreadyExists},
        {"existing state", [](ZonalRunRequest& r, const Scene& s) { r.saveStatePath = s.Path("good.state"); },
         kAlreadyExists},
        {"missing state", [](ZonalRunRequest& r, const Scene& s) { r.mergeStatePaths = {s.Path("none.state")}; },
         static_cast<HRESULT>(0x80070002u)},
        {"damaged state", [](ZonalRunRequest& r, const Scene& s) { r.mergeStatePaths = {s.Path("damaged.state")}; },
         E_FAIL},
        {"linear state merged as circular",
         [](ZonalRunRequest& r, const Scene& s) { r.mergeStatePaths = {s.Path("good.state")}; r.circularWrap = 360; },
         E_INVALIDARG},
        {"merge without zones",
         [](ZonalRunRequest& r, const Scene& s) { r.mergeStatePaths = {s.Path("good.state")}; r.zones = nullptr; },
         E_POINTER},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZonalRunRequest request = scene.Request(kMean);
        c.set(request, scene);
        // Runs after the case's change, so a case may bring its own table path. The others get
        // never.dbf, whose absence afterwards shows that nothing was written. The case with state
        // and table at one path depends on this default, having set its state to the same name.
        request.tablePath = request.tablePath.empty() ? scene.Path("never.dbf") : request.tablePath;
        ZonalRunResult result;
        // An area cannot be negative, so finding -1 again after the call shows that a refused run
        // left the caller's result alone.
        result.cellArea = -1;
        EXPECT_EQ(dalkZonalStatistics(&request, &result), c.expected);
        EXPECT_EQ(result.cellArea, -1);
        EXPECT_FALSE(std::filesystem::exists(scene.Path("never.dbf")));
    }
    EXPECT_EQ(FileText(scene.Path("taken.dbf")), "keep me");
    EXPECT_EQ(dalkZonalStatistics(nullptr, nullptr), E_POINTER);
}

TEST(ZonalHostRefusals, StatisticThatTheValuesCannotHaveWritesNoRaster) {
    const Scene scene;
    std::vector<double> fractions = scene.values;
    // A quarter is exact in binary, so the 32-bit raster holds these values without rounding: 10
    // becomes 10.25. None of them is a whole number any more.
    for (double& v : fractions) v += 0.25;
    ZonalRunRequest request = scene.Request(kMean);
    // Held in a local for the whole test, because the request gets only the pointer from Get().
    const ComPtr<IGeoDataset> floats = Scene::Geo(scene.Tiff("floats.tif", PT_FLOAT, fractions, scene.valueValid));
    request.values = floats.Get();
    request.rasterStatistic = "MAJORITY";  // integer values only
    request.rasterPath = scene.Path("majority.tif");
    ZonalRunResult result;
    EXPECT_EQ(dalkZonalStatistics(&request, &result), E_INVALIDARG);
    EXPECT_FALSE(std::filesystem::exists(request.rasterPath));
}

// dalkhost end to end: options to files, read back.
TEST(ZonalHostCommand, TableAndRasterFromTheCommandLine) {
    const Scene scene;
    const std::string table = scene.Path("cli.dbf"), raster = scene.Path("cli_max.tif");
    // --ignore-nodata asks for the rule that Reference applies: NoData values are left out and the
    // zone's other cells still count.
    const std::string command = std::string(DALK_HOST_PATH) + " --lib " + DALK_LIBRARY_PATH + " zonal " +
                                scene.Path("zones.tif") + " " + scene.Path("values.tif") +
                                " --stats min,max,mean,sum --ignore-nodata -o " + table + " --raster max " + raster +
                                " >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const auto reference = scene.Reference();
    ExpectTableMatches(ReadTableFile(table), reference, Scene::cellSize * Scene::cellSize);
    const GdalRaster out = ReadWithGdal(raster);
    ASSERT_EQ(out.cells.size(), static_cast<size_t>(Scene::w * Scene::h));
    for (LONG k = 0; k < Scene::w * Scene::h; ++k) {
        const auto zone = reference.find(static_cast<int>(scene.zones[k]));
        // A NoData zone cell still has a number in the array, so finding that zone in the
        // reference is not enough; the mask has to agree.
        const bool inZone = scene.zoneValid[k] && zone != reference.end();
        ASSERT_EQ(out.valid[k] != 0, inZone) << "cell " << k;
        if (inZone) {
            ASSERT_EQ(out.cells[k], zone->second.back()) << "cell " << k;
        }
    }
    // The command replaces its outputs with --overwrite (the library never does), only after
    // a run that succeeded, and never an input.
    const std::string min = std::string(DALK_HOST_PATH) + " --lib " + DALK_LIBRARY_PATH + " zonal " +
                            scene.Path("zones.tif") + " " + scene.Path("values.tif") + " --stats min,max --ignore-nodata --overwrite -o " + table;
    ASSERT_EQ(std::system((min + " >/dev/null 2>&1").c_str()), 0);
    const std::vector<Row> replaced = ReadTableFile(table);
    ASSERT_EQ(replaced.size(), reference.size());
    // The first run wrote a MEAN column and this one did not ask for it, so its absence proves
    // that the file was replaced.
    EXPECT_EQ(replaced[0].count(L"MEAN"), 0u);
    EXPECT_NE(std::system((min + " --raster BOGUS " + raster + " >/dev/null 2>&1").c_str()), 0);
    // The failed command named this table as its output, yet the earlier rows must still be
    // readable.
    EXPECT_EQ(ReadTableFile(table).size(), reference.size());
    // Taken before the command that names this input as its raster output, to show byte for byte
    // that --overwrite does not reach an input.
    const std::string values = FileText(scene.Path("values.tif"));
    EXPECT_NE(std::system((min + " --raster max " + scene.Path("values.tif") + " >/dev/null 2>&1").c_str()), 0);
    EXPECT_EQ(FileText(scene.Path("values.tif")), values);
    // Looks through the folder after both successful and failed commands, so neither kind may
    // leave a .partial file behind.
    for (const auto& entry : std::filesystem::directory_iterator(scene.folder))
        EXPECT_EQ(entry.path().string().find(".partial"), std::string::npos) << entry.path();
}

}  // namespace
