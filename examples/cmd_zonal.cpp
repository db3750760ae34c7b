// dalkhost zonal: zonal statistics of a value raster over a zone raster or zone features.
// Without -o, one CSV row per zone goes to stdout, sorted by zone: the zone, then COUNT and
// AREA and the statistics in the order asked for (named as the zonal statistics table
// names them; numbers through text.h). The library writes the other outputs: the results
// table (-o OUT.dbf or OUT.csv), a raster of one statistic (--raster STAT OUT.tif) and the
// accumulated state (--save-state FILE); --merge-state FILE... merges states saved by runs
// over parts of the value raster instead of reading values (VALUES then only tells the
// value type: any of the parts will do). Every output is staged by the command layer.
// Zones and values may be variables of netCDF, Zarr or HDF5 files (PREFIX:"FILE":VARIABLE):
// --zone-slice and --value-slice pick their slices, --all-slices runs every slice of the
// values into one table with the slice's indexing values per row.
#include "examples/cli.h"
#include "platform/com/utf16.h"
#include "platform/host/host.h"
#include "platform/host/md_raster.h"
#include "platform/host/table/table_host.h"
#include "zonal/zonal_host_entry.h"

#include <gdal.h>
#include <ogr_api.h>

#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <numeric>
#include <set>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace dalkhost::cli;

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// One statistic of --stats: its word, bits and output column.
struct StatName {
    const char* word;
    int32_t bits;
    const char* column;
    const char* circularColumn;  // its name for circular statistics (null: the same)
    std::function<std::string(const ZoneStatsRecord&)> value;
};

const std::vector<StatName>& StatNames() {
    static const std::vector<StatName> names = {
        {"min", 0x20, "MIN", nullptr, [](const ZoneStatsRecord& s) { return Number(s.min); }},
        {"max", 0x4, "MAX", nullptr, [](const ZoneStatsRecord& s) { return Number(s.max); }},
        {"range", 0x80, "RANGE", nullptr, [](const ZoneStatsRecord& s) { return Number(s.max - s.min); }},
        {"mean", 0x8, "MEAN", "C_MEAN", [](const ZoneStatsRecord& s) { return Number(s.mean); }},
        {"std", 0x100, "STD", "C_STD", [](const ZoneStatsRecord& s) { return Number(s.std); }},
        {"sum", 0x200, "SUM", nullptr, [](const ZoneStatsRecord& s) { return Number(s.sum); }},
        {"variety", 0x400, "VARIETY", "C_VARIETY", [](const ZoneStatsRecord& s) { return Integer(s.variety); }},
        {"majority", 0x2, "MAJORITY", "C_MAJORITY", [](const ZoneStatsRecord& s) { return Number(s.majority); }},
        {"majority_count", 0x4000, "MAJORITY_COUNT", "C_MAJORITY_COUNT",
         [](const ZoneStatsRecord& s) { return Integer(s.majorityCount); }},
        {"majority_percent", 0x10000, "MAJORITY_PERCENT", "C_MAJORITY_PERCENT",
         [](const ZoneStatsRecord& s) { return Number(s.majorityPercent); }},
        {"minority", 0x40, "MINORITY", "C_MINORITY", [](const ZoneStatsRecord& s) { return Number(s.minority); }},
        {"minority_count", 0x8000, "MINORITY_COUNT", "C_MINORITY_COUNT",
         [](const ZoneStatsRecord& s) { return Integer(s.minorityCount); }},
        {"minority_percent", 0x20000, "MINORITY_PERCENT", "C_MINORITY_PERCENT",
         [](const ZoneStatsRecord& s) { return Number(s.minorityPercent); }},
        {"median", 0x10, "MEDIAN", nullptr, [](const ZoneStatsRecord& s) { return Number(s.median); }},
    };
    return names;
}

constexpr int32_t kPercentileBit = 0x1000;
constexpr int32_t kAllBits = 251902;

// What --stats asked for, in its order: a statistic, a percentile, COUNT or AREA.
struct Asked {
    std::string word;
    const StatName* stat = nullptr;
    int percentileIndex = -1;
};

bool ParseStats(const std::string& list, std::vector<Asked>& asked, int32_t& bits, std::vector<double>& percentiles,
                std::string& error) {
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string word = Lower(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (word.empty()) continue;
        if (word == "count" || word == "area") {
            asked.push_back({word});
            continue;
        }
        if (word == "all") {
            for (const StatName& stat : StatNames()) asked.push_back({stat.word, &stat});
            bits |= kAllBits;
            continue;
        }
        const auto stat = std::find_if(StatNames().begin(), StatNames().end(), [&](const StatName& s) { return word == s.word; });
        if (stat != StatNames().end()) {
            asked.push_back({word, &*stat});
            bits |= stat->bits;
            continue;
        }
        double p = 0;
        const auto r = word.size() > 1 && word[0] == 'p' ? std::from_chars(word.data() + 1, word.data() + word.size(), p)
                                                         : std::from_chars_result{word.data(), std::errc::invalid_argument};
        if (r.ec == std::errc() && r.ptr == word.data() + word.size() && p >= 0 && p <= 100) {
            asked.push_back({word, nullptr, static_cast<int>(percentiles.size())});
            percentiles.push_back(p);
            bits |= kPercentileBit;
            continue;
        }
        error = "unknown statistic '" + word + "' (valid: count area min max range mean std sum variety majority "
                "majority_count majority_percent minority minority_count minority_percent median pN all)";
        return false;
    }
    return true;
}

// The statistics a --raster output can hold, as the library names them.
const char* const kRasterKeywords[] = {"MEAN", "MAJORITY", "MAXIMUM", "MEDIAN", "MINIMUM", "MINORITY", "RANGE", "STD",
                                       "SUM", "VARIETY", "MAJORITY_COUNT", "MINORITY_COUNT", "MAJORITY_PERCENT",
                                       "MINORITY_PERCENT"};

// The statistic keyword of --raster: the library's keywords, and min/max as --stats spells
// them; empty for a word that names none.
std::string RasterKeyword(const std::string& word) {
    const std::string lower = Lower(word);
    if (lower == "min") return "MINIMUM";
    if (lower == "max") return "MAXIMUM";
    for (const char* keyword : kRasterKeywords)
        if (lower == Lower(keyword)) return keyword;
    return {};
}

ComPtr<IGeoDataset> OpenGeo(const std::string& path, std::string& error, HRESULT& failure) {
    ComPtr<IRasterDataset> dataset;
    const HRESULT hr = dalk::host::OpenRasterDataset(path, dataset.GetAddressOf());
    ComPtr<IGeoDataset> geo;
    if (FAILED(hr) || !dataset || FAILED(QueryTo(dataset.Get(), geo.GetAddressOf()))) {
        error = path;
        failure = FAILED(hr) ? hr : E_NOINTERFACE;
        return nullptr;
    }
    return geo;
}

// Zone features: a shapefile, its zones named by the field (the object id without one).
ComPtr<IGeoDataset> OpenZoneFeatures(const std::string& path, const std::string& field, std::string& error,
                                     HRESULT& failure) {
    ComPtr<IFeatureClass> features;
    HRESULT hr = dalk::host::table::OpenFeatureClassFile(path, features.GetAddressOf());
    if (FAILED(hr) || !features) {
        error = path;
        failure = FAILED(hr) ? hr : E_NOINTERFACE;
        return nullptr;
    }
    ComPtr<IGeoDataDescriptor> descriptor;
    hr = dalk::host::table::CreateFeatureDescriptor(features.Get(), dalk::Utf8ToWide(field), descriptor.GetAddressOf());
    ComPtr<IGeoDataset> geo;
    if (FAILED(hr) || !descriptor || FAILED(QueryTo(descriptor.Get(), geo.GetAddressOf()))) {
        error = "cannot use the field '" + field + "' of '" + path + "' as zones";
        failure = FAILED(hr) ? hr : E_NOINTERFACE;
        return nullptr;
    }
    return geo;
}


// Distinct zones of a feature class: the values of `field`, or one per feature without one.
std::vector<std::string> FeatureZones(const std::string& path, const std::string& field, size_t* features) {
    std::set<std::string> values;
    *features = 0;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    OGRLayerH layer = dataset ? GDALDatasetGetLayer(dataset, 0) : nullptr;
    const int fieldIndex = layer && !field.empty() ? OGR_FD_GetFieldIndex(OGR_L_GetLayerDefn(layer), field.c_str()) : -1;
    if (layer) {
        OGR_L_ResetReading(layer);
        while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
            ++*features;
            if (fieldIndex >= 0) values.insert(OGR_F_GetFieldAsString(feature, fieldIndex));
            OGR_F_Destroy(feature);
        }
    }
    if (dataset) GDALClose(dataset);
    CPLPopErrorHandler();
    return {values.begin(), values.end()};
}

// The distinct zones of integer cells. Equal bits are an equal value for an integer type, so
// only a cell whose bits differ from the cell before is converted and looked up.
struct ZoneRunScan {
    GDALDataType type;
    bool hasNoData;
    double noData;
    std::set<int64_t> zones;
    uint64_t last = 0;
    bool started = false;

    template <class Bits> void Add(const unsigned char* cells, int count) {
        const int size = static_cast<int>(sizeof(Bits));
        auto at = [cells](int c) {
            Bits bits;
            std::memcpy(&bits, cells + size_t(c) * sizeof(Bits), sizeof(Bits));
            return bits;
        };
        for (int c = 0; c < count; ++c) {
            if (started) {
                // Past the rest of the run eight cells at a time.
                const Bits run = static_cast<Bits>(last);
                for (; c + 8 <= count; c += 8) {
                    Bits differ = 0;
                    for (int k = 0; k < 8; ++k) differ |= static_cast<Bits>(at(c + k) ^ run);
                    if (differ) break;
                }
                if (c == count) break;
            }
            const Bits bits = at(c);
            if (started && bits == static_cast<Bits>(last)) continue;
            started = true;
            last = bits;
            double value = 0.0;
            GDALCopyWords(cells + size_t(c) * sizeof(Bits), type, size, &value, GDT_Float64, 0, 1);
            if (!(hasNoData && value == noData)) zones.insert(static_cast<int64_t>(value));
        }
    }
    void AddCells(const unsigned char* cells, int count, int typeSize) {
        switch (typeSize) {
        case 1: Add<uint8_t>(cells, count); break;
        case 2: Add<uint16_t>(cells, count); break;
        case 4: Add<uint32_t>(cells, count); break;
        default: Add<uint64_t>(cells, count); break;
        }
    }
};

// The zone values of an integer zone raster, in ascending order; empty for another raster,
// past a million distinct zones (then nobody reads the list) or once stop is set. Read block
// by block around GDAL's block cache (a second copy of the zones would stay there for the
// run); blocks too large for one buffer are read as rows, as few at a time as fit one.
std::vector<std::string> RasterZones(const std::string& path, const std::atomic<bool>& stop) {
    std::vector<std::string> names;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    GDALRasterBandH band = dataset ? GDALGetRasterBand(dataset, 1) : nullptr;
    const GDALDataType type = band ? GDALGetRasterDataType(band) : GDT_Unknown;
    const int typeSize = GDALGetDataTypeSizeBytes(type);
    if (band && type != GDT_Float32 && type != GDT_Float64 && typeSize > 0) {
        const int width = GDALGetRasterXSize(dataset), height = GDALGetRasterYSize(dataset);
        int blockWidth = 0, blockHeight = 0;
        GDALGetBlockSize(band, &blockWidth, &blockHeight);
        int hasNoData = 0;
        const double noData = GDALGetRasterNoDataValue(band, &hasNoData);
        constexpr size_t kBufferBytes = size_t{4} << 20;
        const size_t cellBytes = size_t(typeSize);
        const bool byBlocks = blockWidth > 0 && blockHeight > 0 &&
                              size_t(blockWidth) * size_t(blockHeight) <= kBufferBytes / cellBytes;
        try {
            ZoneRunScan scan{type, hasNoData != 0, noData, {}};
            std::vector<unsigned char> buffer;
            bool complete = true;
            auto more = [&] { return complete && scan.zones.size() <= 1000000 && !stop.load(std::memory_order_relaxed); };
            if (byBlocks) {
                buffer.resize(size_t(blockWidth) * size_t(blockHeight) * cellBytes);
                const int across = (width + blockWidth - 1) / blockWidth, down = (height + blockHeight - 1) / blockHeight;
                for (int by = 0; by < down && more(); ++by) {
                    for (int bx = 0; bx < across && more(); ++bx) {
                        int cols = 0, rows = 0;
                        complete = GDALGetActualBlockSize(band, bx, by, &cols, &rows) == CE_None &&
                                   GDALReadBlock(band, bx, by, buffer.data()) == CE_None;
                        for (int r = 0; complete && r < rows; ++r)
                            scan.AddCells(buffer.data() + size_t(r) * size_t(blockWidth) * cellBytes, cols, typeSize);
                    }
                }
            } else {
                const size_t rowBytes = size_t(width) * cellBytes;
                const int step = int(std::clamp<size_t>(kBufferBytes / std::max<size_t>(rowBytes, 1), 1, 64));
                buffer.resize(rowBytes * size_t(step));
                for (int row = 0; row < height && more(); row += step) {
                    const int count = std::min(step, height - row);
                    complete = GDALRasterIO(band, GF_Read, 0, row, width, count, buffer.data(), width, count, type, 0, 0) ==
                               CE_None;
                    for (int r = 0; complete && r < count; ++r)
                        scan.AddCells(buffer.data() + size_t(r) * rowBytes, width, typeSize);
                }
            }
            if (more())
                for (int64_t zone : scan.zones) names.push_back(std::to_string(zone));
        } catch (const std::bad_alloc&) {
            names.clear();  // no list, as past a million zones
        }
    }
    if (dataset) GDALClose(dataset);
    CPLPopErrorHandler();
    return names;
}

Subcommand ZonalCommand() {
    Subcommand command;
    command.name = "zonal";
    command.synopsis = "zonal ZONES VALUES [--stats LIST] [--field F] [--ignore-nodata] [--circular WRAP] [-o OUT.dbf|OUT.csv] "
                    "[--raster STAT OUT.tif] [--save-state FILE] [--merge-state FILE...] [--zone-slice N] [--value-slice N] "
                    "[--all-slices] [--output-slice N]";
    command.summary = "zonal statistics of a value raster per zone of a zone raster or of zone features";
    command.description =
        "Zonal statistics of the value raster VALUES per zone of ZONES: a zone raster, or a shapefile whose features\n"
        "are rasterised on the value raster's grid (a cell belongs to each feature that holds its centre; features\n"
        "may overlap). Without -o the rows go to stdout as CSV, sorted by zone: the zone, COUNT, AREA and the\n"
        "statistics in the order of --stats. A statistic the values cannot have is left out with a warning; zones\n"
        "without a result are named in a note on stderr (zone rasters: without --ignore-nodata). Zone values must\n"
        "fit 32 bits, and a zone raster must meet the values; a damaged state given to --merge-state is refused.";
    command.options = {TextOption("--stats", "LIST", "statistics, comma separated (default: all)"),
                    TextOption("--field", "F", "shapefile zones: the integer or text field naming them (default: the object id)"),
                    Flag("--ignore-nodata", "leave NoData value cells out (else a zone with one has no result)"),
                    PositiveOption("--circular", "WRAP", "circular statistics of values that wrap at WRAP (e.g. 360)"),
                    TextOption("-o", "OUT", "the results table: OUT.csv (what stdout shows) or OUT.dbf (the library's typed table)"),
                    PairOption("--raster", "STAT OUT.tif", "a raster of one statistic per zone on the zone raster's grid (.nc, .zarr: a slice of a new variable)"),
                    TextOption("--save-state", "FILE", "the partial state of this run, to merge later"),
                    ListOption("--merge-state", "FILE...", "merge saved states instead of reading values"),
                    IntegerOption("--zone-slice", "N", "the slice of multidimensional zones (default 0)", 0, 2147483647),
                    IntegerOption("--value-slice", "N", "the slice of multidimensional values (default 0)", 0, 2147483647),
                    Flag("--all-slices", "every slice of the values, one row per zone and slice"),
                    IntegerOption("--output-slice", "N", "the slice of a .nc or .zarr --raster written (default 0)", 0,
                                  2147483647)};
    command.minPositionals = command.maxPositionals = 2;
    command.keywords = {
        {"statistics (--stats)", "count area min max range mean std sum variety majority majority_count\n"
                                 "  majority_percent minority minority_count minority_percent median, pN (a percentile,\n"
                                 "  0 <= N <= 100, e.g. p90 or p2.5), all. variety, majority and minority and their counts\n"
                                 "  need integer values"},
        {"--raster statistics", "MEAN MAJORITY MAXIMUM (max) MEDIAN MINIMUM (min) MINORITY RANGE STD SUM VARIETY\n"
                                "  MAJORITY_COUNT MINORITY_COUNT MAJORITY_PERCENT MINORITY_PERCENT"},
        {"NoData", "without --ignore-nodata a zone with any NoData value cell has no result (it gets no row and is\n"
                   "  named in a note); with it, NoData cells are left out and only zones without valid cells go"},
        {"median and percentiles", "nearest rank of the sorted values, not interpolated: the median of an even\n"
                                   "  count is the lower middle value; exact for few distinct values, else within a\n"
                                   "  small rank error"},
        {"std", "the population standard deviation (over n)"},
        {"multidimensional", "ZONES and VALUES may be variables of netCDF (.nc), Zarr (.zarr) or HDF5 (.h5) files,\n"
                             "  named NETCDF:\"f.nc\":tas (see 'dalkhost info f.nc'); a slice is a 2-D cut at fixed indexes\n"
                             "  of the dimensions before the last two (y, x), counted in row-major order of them (the\n"
                             "  last one fastest). --all-slices adds a column per such dimension holding the slice's\n"
                             "  indexing value (times as ISO 8601 text where the calendar allows, else the value with\n"
                             "  its units). --raster STAT OUT.nc (or OUT.zarr) writes a new file of one variable named STAT over\n"
                             "  the value variable's dimensions before y and x (on the zone raster's grid): the statistic\n"
                             "  goes into --output-slice N, or with --all-slices into each slice; other slices are NoData"}};
    command.example = "dalkhost zonal zones.tif values.tif --stats mean,max,p90 --ignore-nodata -o zonal.csv";
    command.features = kRasterOutputs | kProgress | kThreads;
    return command;
}

int RunZonal(Context& ctx) {
    const std::string zonesPath = ctx.Positional(0), valuesPath = ctx.Positional(1);
    const std::string field = ctx.Text("--field");
    ZonalRunRequest request;
    request.ignoreNoData = ctx.Has("--ignore-nodata");
    request.circularWrap = ctx.Number("--circular", 0.0);
    const LONG threads = ctx.Threads();
    std::vector<Asked> asked;
    std::string error;
    if (!ParseStats(ctx.Text("--stats", "all"), asked, request.statisticBits, request.percentiles, error)) ctx.Refuse(error);
    if (request.statisticBits == 0) request.statisticBits = 0x8;  // count and area only: any cheap statistic
    std::string zoneFile, zoneVariable;
    const bool featureZones = !dalk::host::ParseVariablePath(zonesPath, zoneFile, zoneVariable) &&
                              Lower(std::filesystem::path(zonesPath).extension().string()) == ".shp";
    if (!field.empty() && !featureZones) ctx.Refuse("--field applies to feature-class zones (.shp)");
    const std::string tableTarget = ctx.Text("-o");
    if (!tableTarget.empty() && LowerExtension(tableTarget) != ".dbf" && LowerExtension(tableTarget) != ".csv")
        ctx.Refuse("-o takes OUT.dbf or OUT.csv, not '" + tableTarget + "'");
    std::string rasterTarget;
    if (ctx.Has("--raster")) {
        const std::vector<std::string> pair = ctx.Values("--raster");
        request.rasterStatistic = RasterKeyword(pair[0]);
        if (request.rasterStatistic.empty()) {
            std::string valid;
            for (const char* keyword : kRasterKeywords) valid += std::string(valid.empty() ? "" : " ") + keyword;
            ctx.Refuse("unknown --raster statistic '" + pair[0] + "' (valid: " + valid + ", or min, max)");
        }
        rasterTarget = pair[1];
    }
    request.mergeStatePaths = ctx.Values("--merge-state");
    if (featureZones && !request.mergeStatePaths.empty() && ctx.Has("--raster"))
        ctx.Refuse("--raster with --merge-state needs a zone raster (features are burnt on a grid by the pixel pass)");
    request.zoneSlice = static_cast<LONG>(ctx.Integer("--zone-slice", 0));
    request.valueSlice = static_cast<LONG>(ctx.Integer("--value-slice", 0));
    request.allSlices = ctx.Has("--all-slices");
    if (request.allSlices && ctx.Has("--value-slice")) ctx.Refuse("--all-slices and --value-slice exclude each other");
    request.outputSlice = static_cast<LONG>(ctx.Integer("--output-slice", 0));
    const bool rasterSlices = !rasterTarget.empty() && dalk::host::IsVariableFilePath(rasterTarget);
    if (request.allSlices && ((!rasterTarget.empty() && !rasterSlices) || ctx.Has("--save-state") ||
                              !request.mergeStatePaths.empty()))
        ctx.Refuse("--all-slices: --save-state, --merge-state and a GeoTIFF --raster hold one slice (a .nc or .zarr "
                   "--raster holds them all)");
    if (ctx.Has("--output-slice") && (!rasterSlices || request.allSlices))
        ctx.Refuse("--output-slice takes a .nc or .zarr --raster and no --all-slices");

    ctx.AddInput(zonesPath);
    ctx.AddInput(valuesPath);
    for (const std::string& state : request.mergeStatePaths) ctx.AddInput(state);
    // A CSV table holds what stdout shows, written by the same code; a dBASE table is the
    // library's zonal table with typed fields.
    const bool csvTable = !tableTarget.empty() && LowerExtension(tableTarget) == ".csv";
    std::string csvPath;
    if (csvTable) csvPath = ctx.Output(tableTarget, OutputKind::Table);
    else if (!tableTarget.empty()) request.tablePath = ctx.Output(tableTarget, OutputKind::Table);
    // A multidimensional file is kept as written; the raster finishing step reads GeoTIFFs.
    if (!rasterTarget.empty())
        request.rasterPath = ctx.Output(rasterTarget, rasterSlices ? OutputKind::File : OutputKind::Raster);
    if (ctx.Has("--save-state")) request.saveStatePath = ctx.Output(ctx.Text("--save-state"), OutputKind::File);

    HRESULT failure = S_OK;
    ComPtr<IGeoDataset> zones =
        featureZones ? OpenZoneFeatures(zonesPath, field, error, failure) : OpenGeo(zonesPath, error, failure);
    if (!zones) {
        if (error == zonesPath) return ctx.FailOpen(zonesPath, failure, featureZones ? Want::Features : Want::Raster);
        return ctx.Fail(error, failure);
    }
    ComPtr<IGeoDataset> values = OpenGeo(valuesPath, error, failure);
    if (!values) return ctx.FailOpen(valuesPath, failure, Want::Raster);
    ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
    ComPtr<IRasterAnalysisSettings> settings;
    if (environment && SUCCEEDED(QueryTo(environment.Get(), settings.GetAddressOf()))) settings->put_ParallelFactor(threads);
    if (environment && featureZones) {
        // Features are rasterised on the value raster's grid: its extent, and its cells as
        // they are (a cell size set here would make them square).
        ComPtr<IRaster> valueRaster;
        ComPtr<IRasterDataset> valueDataset;
        ComPtr<IRasterProps> props;
        ComPtr<IPnt> cell;
        ComPtr<IEnvelope> extent;
        if (SUCCEEDED(QueryTo(values.Get(), valueDataset.GetAddressOf())) &&
            (valueRaster = dalk::host::DefaultRaster(valueDataset.Get())) &&
            SUCCEEDED(QueryTo(valueRaster.Get(), props.GetAddressOf())) &&
            SUCCEEDED(props->get_MeanCellSize(cell.GetAddressOf())) && cell &&
            SUCCEEDED(props->get_Extent(extent.GetAddressOf())) && extent) {
            VARIANT box{};
            box.vt = VT_UNKNOWN;
            box.punkVal = extent.Get();
            environment->SetExtent(RSK_AS_SPECIFIED, &box, nullptr);
        }
    }
    request.zones = zones.Get();
    request.values = values.Get();
    request.environment = environment.Get();

    auto run = reinterpret_cast<DalkZonalStatisticsFn>(dlsym(ctx.lib.handle, "dalkZonalStatistics"));
    if (!run) return ctx.Fail("the library has no dalkZonalStatistics");
    // The list of a zone raster's zones is read beside the pass, which leaves cores free (at
    // most 4 workers under 256M cells); read after it, it cost more than the pass itself.
    std::atomic<bool> stopZoneScan{false};
    std::future<std::vector<std::string>> zoneScan;
    if (!featureZones && !request.ignoreNoData && zoneVariable.empty()) {
        try {
            zoneScan = std::async(std::launch::async, [&zonesPath, &stopZoneScan] { return RasterZones(zonesPath, stopZoneScan); });
        } catch (const std::system_error&) {
            // No thread to spare: the list is read after the pass.
        }
    }
    struct StopScan {
        std::atomic<bool>& stop;
        ~StopScan() { stop = true; }
    } stopScanOnExit{stopZoneScan};
    ZonalRunResult result;
    if (HRESULT hr = run(&request, &result); FAILED(hr)) {
        if (hr == E_INVALIDARG && !request.rasterStatistic.empty())
            return ctx.Fail("zonal statistics refused --raster " + request.rasterStatistic +
                                ": the values cannot have it (variety, majority and minority and their counts need "
                                "integer values)",
                            hr);
        return ctx.Fail("zonal statistics of '" + valuesPath + "' over '" + zonesPath + "' failed", hr);
    }

    // Statistics asked for that the values cannot have are named, never dropped in silence.
    const int32_t b = result.statisticBits;
    for (const Asked& item : asked) {
        const int32_t bits = item.stat ? item.stat->bits : item.percentileIndex >= 0 ? kPercentileBit : 0;
        if (bits && !(b & bits))
            ctx.Warn("'" + item.word + "' is left out: " +
                     (result.circular ? std::string("it has no circular form") : std::string("it needs integer values")));
    }
    if (!result.logLine.empty() && !ctx.Quiet()) std::fprintf(stderr, "%s\n", result.logLine.c_str());

    // Zones without a result are named, not left out in silence.
    const bool named = !result.zoneNames.empty();
    std::vector<std::string> allZones;
    size_t zoneCount = 0;
    if (featureZones) {
        size_t features = 0;
        allZones = FeatureZones(zonesPath, field, &features);
        zoneCount = field.empty() ? features : allZones.size();
        if (field.empty()) allZones.clear();  // object ids: counted, not named
    } else if (!request.ignoreNoData && zoneVariable.empty()) {
        allZones = zoneScan.valid() ? zoneScan.get() : RasterZones(zonesPath, stopZoneScan);
        zoneCount = allZones.size();
    }
    const size_t sliceCount = std::max<size_t>(result.sliceFieldValues.size(), 1);
    if (result.records.size() < zoneCount * sliceCount) {
        std::set<std::string> got;
        for (size_t z = 0; z < result.records.size(); ++z)
            got.insert(named ? result.zoneNames[z] : std::to_string(result.zoneValues[z]));
        std::string missing;
        int listed = 0;
        for (const std::string& zone : allZones)
            if (!got.count(zone) && listed++ < 10) missing += (missing.empty() ? " (" : ", ") + zone;
        if (!missing.empty()) missing += listed > 10 ? ", ...)" : ")";
        const std::string of = sliceCount > 1 ? " zone-slice pairs" : " zones";
        ctx.Note(std::to_string(zoneCount * sliceCount - result.records.size()) + " of " +
                 std::to_string(zoneCount * sliceCount) + of + " have no result" + missing + ": no cell " +
                 (featureZones ? "centre inside" : "on the value raster") +
                 (request.ignoreNoData ? "" : ", or a NoData value cell (see --ignore-nodata)"));
    }
    if (!request.tablePath.empty()) return 0;

    struct Column {
        std::string name;
        std::function<std::string(const ZoneStatsRecord&)> value;
    };
    std::vector<Column> columns;
    const double cellArea = result.cellArea;
    const Column count{"COUNT", [](const ZoneStatsRecord& s) { return Integer(s.count); }};
    const Column area{"AREA", [cellArea](const ZoneStatsRecord& s) { return Number(static_cast<double>(s.count) * cellArea); }};
    const bool countNamed = std::any_of(asked.begin(), asked.end(), [](const Asked& a) { return a.word == "count" || a.word == "area"; });
    if (!countNamed) columns = {count, area};
    for (const Asked& item : asked) {
        if (item.word == "count") columns.push_back(count);
        else if (item.word == "area") columns.push_back(area);
        else if (item.stat && (b & item.stat->bits))
            columns.push_back({result.circular && item.stat->circularColumn ? item.stat->circularColumn : item.stat->column,
                               item.stat->value});
        else if (item.percentileIndex >= 0 && (b & kPercentileBit)) {
            const size_t i = static_cast<size_t>(item.percentileIndex);
            if (i >= result.percentileNames.size()) return ctx.Fail("the library named no percentile columns", E_UNEXPECTED);
            columns.push_back({result.percentileNames[i], [i](const ZoneStatsRecord& s) {
                                   return i < s.percentileValues.size() ? Number(s.percentileValues[i]) : std::string();
                               }});
        }
    }

    // Slice after slice (as the table holds them), each sorted by zone.
    std::vector<size_t> order(result.records.size());
    std::iota(order.begin(), order.end(), size_t{0});
    const bool sliced = !result.sliceFieldValues.empty();
    std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
        if (sliced && result.recordSlices[x] != result.recordSlices[y]) return result.recordSlices[x] < result.recordSlices[y];
        return named ? result.zoneNames[x] < result.zoneNames[y] : result.zoneValues[x] < result.zoneValues[y];
    });
    // Text zones go under their field, as the zone table names them.
    std::string text = named ? CsvField(field) : std::string("VALUE");
    if (sliced)
        for (const std::string& name : result.sliceFieldNames) text += "," + CsvField(name);
    for (const Column& col : columns) text += "," + col.name;
    text += "\n";
    for (size_t z : order) {
        const ZoneStatsRecord& s = result.records[z];
        text += named ? CsvField(result.zoneNames[z]) : Integer(result.zoneValues[z]);
        if (sliced)
            for (const std::string& value : result.sliceFieldValues[size_t(result.recordSlices[z])])
                text += "," + CsvField(value);
        for (const Column& col : columns) text += "," + col.value(s);
        text += "\n";
    }
    if (!csvTable) {
        std::fputs(text.c_str(), stdout);
        return 0;
    }
    FILE* file = std::fopen(csvPath.c_str(), "wb");
    if (!file) return ctx.Fail("cannot write '" + tableTarget + "': " + std::strerror(errno));
    const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
    const int writeError = errno;
    if (std::fclose(file) != 0 || !written)
        return ctx.Fail("cannot write '" + tableTarget + "': " + std::strerror(written ? errno : writeError));
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(ZonalCommand, RunZonal);
