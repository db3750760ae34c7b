// dalkhost zonal: zonal statistics of a value raster over a zone raster. Without -o, one
// CSV row per zone goes to stdout (the zone value, COUNT, AREA and one column per
// statistic, named as the zonal statistics table names them; numbers in the shortest form
// that reads back to the same double). The library writes the other outputs: the results
// table (-o OUT.dbf or OUT.csv), a raster of one statistic (--raster STAT OUT.tif) and the
// accumulated state (--save-state FILE); --merge-state FILE... merges states saved by runs
// over parts of the value raster instead of reading values (VALUES then only tells the
// value type: any of the parts will do).
#include "examples/command.h"
#include "examples/library.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "zonal/zonal_host_entry.h"

#include <dlfcn.h>

#include <charconv>
#include <functional>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

// A CSV field: quoted when it holds a separator, a quote or a line break.
std::string CsvText(const std::string& text) {
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char ch : text) {
        if (ch == '"') quoted += '"';
        quoted += ch;
    }
    return quoted + "\"";
}

std::string Number(double value) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return text;
}

// "90" -> "PCT90", "2.5" -> "PCT2_5": six significant digits, separators become "_".
std::string PercentileName(double p) {
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, p, std::chars_format::general, 6);
    std::string name = "PCT" + std::string(text, result.ptr);
    for (char& c : name)
        if (c == '.' || c == ',') c = '_';
    return name;
}

struct StatName { const char* word; int32_t bits; };
const StatName kStatNames[] = {
    {"count", 0}, {"area", 0}, {"min", 0x20}, {"max", 0x4}, {"range", 0x80}, {"mean", 0x8}, {"std", 0x100},
    {"sum", 0x200}, {"variety", 0x400}, {"majority", 0x2}, {"majority_count", 0x4000},
    {"majority_percent", 0x10000}, {"minority", 0x40}, {"minority_count", 0x8000},
    {"minority_percent", 0x20000}, {"median", 0x10}, {"all", 251902},
};

bool ParseStats(const std::string& list, int32_t& bits, std::vector<double>& percentiles, std::string& error) {
    size_t start = 0;
    while (start <= list.size()) {
        const size_t comma = list.find(',', start);
        const std::string word = Lower(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        start = comma == std::string::npos ? list.size() + 1 : comma + 1;
        if (word.empty()) continue;
        bool known = false;
        for (const StatName& s : kStatNames) {
            if (word == s.word) {
                bits |= s.bits;
                known = true;
            }
        }
        if (!known && word.size() > 1 && word[0] == 'p') {
            double p = 0;
            const auto r = std::from_chars(word.data() + 1, word.data() + word.size(), p);
            if (r.ec == std::errc() && r.ptr == word.data() + word.size() && p >= 0 && p <= 100) {
                percentiles.push_back(p);
                bits |= 0x1000;
                known = true;
            }
        }
        if (!known) {
            error = "unknown statistic \"" + word + "\"";
            return false;
        }
    }
    return true;
}

// The statistic keyword of --raster: the library's keywords, and min/max as --stats spells them.
std::string RasterKeyword(const std::string& word) {
    const std::string lower = Lower(word);
    if (lower == "min") return "MINIMUM";
    if (lower == "max") return "MAXIMUM";
    return word;
}

ComPtr<IGeoDataset> OpenGeo(const std::string& path, std::string& error) {
    ComPtr<IRasterDataset> dataset;
    const HRESULT hr = dalk::host::OpenRasterDataset(path, dataset.GetAddressOf());
    ComPtr<IGeoDataset> geo;
    if (FAILED(hr) || !dataset || FAILED(QueryTo(dataset.Get(), geo.GetAddressOf()))) {
        error = "cannot open raster " + path + " (" + dalkhost::ResultText(hr) + ")";
        return nullptr;
    }
    return geo;
}

bool EndsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && Lower(text.substr(text.size() - suffix.size())) == suffix;
}

// Zone features: a shapefile, its zones named by the field (the object id without one).
ComPtr<IGeoDataset> OpenZoneFeatures(const std::string& path, const std::string& field, std::string& error) {
    ComPtr<IFeatureClass> features;
    HRESULT hr = dalk::host::table::OpenFeatureClassFile(path, features.GetAddressOf());
    if (FAILED(hr) || !features) {
        error = "cannot open feature class " + path + " (" + dalkhost::ResultText(hr) + ")";
        return nullptr;
    }
    ComPtr<IGeoDataDescriptor> descriptor;
    hr = dalk::host::table::CreateFeatureDescriptor(features.Get(), std::wstring(field.begin(), field.end()),
                                                    descriptor.GetAddressOf());
    ComPtr<IGeoDataset> geo;
    if (FAILED(hr) || !descriptor || FAILED(QueryTo(descriptor.Get(), geo.GetAddressOf()))) {
        error = "cannot use field \"" + field + "\" of " + path + " (" + dalkhost::ResultText(hr) + ")";
        return nullptr;
    }
    return geo;
}

// Outputs named on the command line replace files of those names, as -o always did, but
// only once the run succeeded: the library writes beside them under a temporary name
// (it never replaces a file itself) and each is renamed over its target at the end, with
// the sidecars GDAL keeps beside it (".csvt" of a CSV, ".aux.xml" of a GeoTIFF).
class StagedOutputs {
public:
    // What was not renamed (a failed run, or a failed rename) is removed.
    ~StagedOutputs() {
        std::error_code ec;
        for (const Entry& e : m_entries) {
            std::filesystem::remove(e.staged, ec);
            std::filesystem::remove(Sidecar(e.staged), ec);
        }
    }
    // The path the library is to write instead of `target`.
    std::string Stage(const std::string& target) {
        namespace fs = std::filesystem;
        const fs::path path(target);
        fs::path staged = path.parent_path() / (path.stem().string() + ".partial" + path.extension().string());
        std::error_code ec;
        fs::remove(staged, ec);
        fs::remove(Sidecar(staged), ec);
        m_entries.push_back({path, staged});
        return staged.string();
    }
    bool Commit(std::string& error) {
        namespace fs = std::filesystem;
        for (const Entry& e : m_entries) {
            std::error_code ec;
            if (!fs::exists(e.staged, ec)) continue;  // a state merged and not saved, say
            fs::rename(e.staged, e.target, ec);
            if (ec) {
                error = "cannot replace " + e.target.string() + ": " + ec.message();
                return false;
            }
            const fs::path stagedSidecar = Sidecar(e.staged), sidecar = Sidecar(e.target);
            if (sidecar.empty()) continue;
            if (fs::exists(stagedSidecar, ec)) fs::rename(stagedSidecar, sidecar, ec);
            else fs::remove(sidecar, ec);  // it described the file just replaced
        }
        return true;
    }

private:
    struct Entry { std::filesystem::path target, staged; };
    static std::filesystem::path Sidecar(const std::filesystem::path& file) {
        const std::string ext = Lower(file.extension().string());
        if (ext == ".csv") return std::filesystem::path(file).replace_extension(".csvt");
        if (ext == ".tif" || ext == ".tiff") return file.string() + ".aux.xml";
        return {};
    }
    std::vector<Entry> m_entries;
};

// Whether two paths name one file (an output must not overwrite an input).
bool SameFile(const std::string& a, const std::string& b) {
    std::error_code ec;
    return std::filesystem::equivalent(a, b, ec) && !ec;
}

int RunZonal(dalkhost::Library& lib, const std::vector<std::string>& args) {
    std::vector<std::string> positional;
    std::string statsList = "all", field;
    ZonalRunRequest request;
    request.ignoreNoData = false;
    LONG threads = static_cast<LONG>(std::max(1u, std::thread::hardware_concurrency()));
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](const char* option) -> const std::string* {
            if (i + 1 >= args.size()) {
                std::fprintf(stderr, "zonal: %s needs a value\n", option);
                return nullptr;
            }
            return &args[++i];
        };
        if (a == "--stats") { auto v = value("--stats"); if (!v) return 2; statsList = *v; }
        else if (a == "--field") { auto v = value("--field"); if (!v) return 2; field = *v; }
        else if (a == "--ignore-nodata") request.ignoreNoData = true;
        else if (a == "--circular") {
            auto v = value("--circular");
            if (!v) return 2;
            const auto r = std::from_chars(v->data(), v->data() + v->size(), request.circularWrap);
            if (r.ec != std::errc() || request.circularWrap <= 0) { std::fprintf(stderr, "zonal: bad wrap value\n"); return 2; }
        } else if (a == "--threads") {
            auto v = value("--threads");
            if (!v) return 2;
            const auto r = std::from_chars(v->data(), v->data() + v->size(), threads);
            if (r.ec != std::errc() || threads < 1) { std::fprintf(stderr, "zonal: bad thread count\n"); return 2; }
        } else if (a == "-o") {
            auto v = value("-o");
            if (!v) return 2;
            if (!EndsWith(*v, ".dbf") && !EndsWith(*v, ".csv")) {
                std::fprintf(stderr, "zonal: -o takes OUT.dbf or OUT.csv\n");
                return 2;
            }
            request.tablePath = *v;
        } else if (a == "--raster") {
            if (i + 2 >= args.size()) { std::fprintf(stderr, "zonal: --raster needs STAT and OUT.tif\n"); return 2; }
            request.rasterStatistic = RasterKeyword(args[++i]);
            request.rasterPath = args[++i];
        } else if (a == "--save-state") { auto v = value("--save-state"); if (!v) return 2; request.saveStatePath = *v; }
        else if (a == "--merge-state") {
            // Every following argument up to the next option is a state file.
            while (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1][0] == '-'))
                request.mergeStatePaths.push_back(args[++i]);
            if (request.mergeStatePaths.empty()) { std::fprintf(stderr, "zonal: --merge-state needs FILE...\n"); return 2; }
        }
        else if (!a.empty() && a[0] == '-') { std::fprintf(stderr, "zonal: unknown option %s\n", a.c_str()); return 2; }
        else positional.push_back(a);
    }
    if (positional.size() != 2) {
        std::fprintf(stderr, "zonal: need ZONES and VALUES\n");
        return 2;
    }
    const bool featureZones = EndsWith(positional[0], ".shp");
    if (!field.empty() && !featureZones) {
        std::fprintf(stderr, "zonal: --field applies to feature-class zones (.shp)\n");
        return 2;
    }
    std::string error;
    if (!ParseStats(statsList, request.statisticBits, request.percentiles, error)) {
        std::fprintf(stderr, "zonal: %s\n", error.c_str());
        return 2;
    }
    if (request.statisticBits == 0) request.statisticBits = 0x8;  // count and area only: any cheap statistic
    ComPtr<IGeoDataset> zones =
        featureZones ? OpenZoneFeatures(positional[0], field, error) : OpenGeo(positional[0], error);
    ComPtr<IGeoDataset> values = zones ? OpenGeo(positional[1], error) : nullptr;
    if (!zones || !values) {
        std::fprintf(stderr, "zonal: %s\n", error.c_str());
        return 1;
    }
    ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
    ComPtr<IRasterAnalysisSettings> settings;
    if (environment && SUCCEEDED(QueryTo(environment.Get(), settings.GetAddressOf()))) settings->put_ParallelFactor(threads);
    if (environment && featureZones) {
        // Features are rasterised on the value raster's grid: its cell size and extent.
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
            double cellX = 0.0;
            cell->get_X(&cellX);
            VARIANT size{};
            size.vt = VT_R8;
            size.dblVal = cellX;
            environment->SetCellSize(RSK_AS_SPECIFIED, &size, nullptr);
            VARIANT box{};
            box.vt = VT_UNKNOWN;
            box.punkVal = extent.Get();
            environment->SetExtent(RSK_AS_SPECIFIED, &box, nullptr);
        }
    }
    std::vector<std::string> inputs = positional;
    inputs.insert(inputs.end(), request.mergeStatePaths.begin(), request.mergeStatePaths.end());
    StagedOutputs staged;
    for (std::string* output : {&request.tablePath, &request.rasterPath, &request.saveStatePath}) {
        if (output->empty()) continue;
        for (const std::string& input : inputs) {
            if (SameFile(*output, input)) {
                std::fprintf(stderr, "zonal: the output %s is also an input\n", output->c_str());
                return 2;
            }
        }
        *output = staged.Stage(*output);
    }
    request.zones = zones.Get();
    request.values = values.Get();
    request.environment = environment.Get();

    auto run = reinterpret_cast<DalkZonalStatisticsFn>(dlsym(lib.handle, "dalkZonalStatistics"));
    if (!run) {
        std::fprintf(stderr, "zonal: the library has no dalkZonalStatistics\n");
        return 1;
    }
    ZonalRunResult result;
    const HRESULT hr = run(&request, &result);
    if (FAILED(hr)) {
        std::fprintf(stderr, "zonal: %s\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    if (!staged.Commit(error)) {
        std::fprintf(stderr, "zonal: %s\n", error.c_str());
        return 1;
    }

    const int32_t b = result.statisticBits;
    const bool c = result.circular;
    struct Column { std::string name; std::function<std::string(const ZoneStatsRecord&)> value; };
    std::vector<Column> columns;
    auto add = [&](int32_t bit, const char* name, const char* circularName, auto get) {
        if (b & bit) columns.push_back({c && circularName ? circularName : name, get});
    };
    add(0x20, "MIN", nullptr, [](const ZoneStatsRecord& s) { return Number(s.min); });
    add(0x4, "MAX", nullptr, [](const ZoneStatsRecord& s) { return Number(s.max); });
    add(0x80, "RANGE", nullptr, [](const ZoneStatsRecord& s) { return Number(s.max - s.min); });
    add(0x8, "MEAN", "C_MEAN", [](const ZoneStatsRecord& s) { return Number(s.mean); });
    add(0x100, "STD", "C_STD", [](const ZoneStatsRecord& s) { return Number(s.std); });
    add(0x200, "SUM", nullptr, [](const ZoneStatsRecord& s) { return Number(s.sum); });
    add(0x400, "VARIETY", "C_VARIETY", [](const ZoneStatsRecord& s) { return std::to_string(s.variety); });
    add(0x2, "MAJORITY", "C_MAJORITY", [](const ZoneStatsRecord& s) { return Number(s.majority); });
    add(0x4000, "MAJORITY_COUNT", "C_MAJORITY_COUNT", [](const ZoneStatsRecord& s) { return std::to_string(s.majorityCount); });
    add(0x10000, "MAJORITY_PERCENT", "C_MAJORITY_PERCENT", [](const ZoneStatsRecord& s) { return Number(s.majorityPercent); });
    add(0x40, "MINORITY", "C_MINORITY", [](const ZoneStatsRecord& s) { return Number(s.minority); });
    add(0x8000, "MINORITY_COUNT", "C_MINORITY_COUNT", [](const ZoneStatsRecord& s) { return std::to_string(s.minorityCount); });
    add(0x20000, "MINORITY_PERCENT", "C_MINORITY_PERCENT", [](const ZoneStatsRecord& s) { return Number(s.minorityPercent); });
    add(0x10, "MEDIAN", nullptr, [](const ZoneStatsRecord& s) { return Number(s.median); });
    if (b & 0x1000) {
        for (size_t i = 0; i < request.percentiles.size(); ++i) {
            columns.push_back({PercentileName(request.percentiles[i]), [i](const ZoneStatsRecord& s) {
                                   return i < s.percentileValues.size() ? Number(s.percentileValues[i]) : std::string();
                               }});
        }
    }

    if (!result.logLine.empty()) std::fprintf(stderr, "%s\n", result.logLine.c_str());
    if (!request.tablePath.empty()) return 0;
    FILE* out = stdout;
    // Text zones go under their field, as the zone table names them.
    const bool named = !result.zoneNames.empty();
    std::string line = (named ? CsvText(field) : std::string("VALUE")) + ",COUNT,AREA";
    for (const Column& col : columns) line += "," + col.name;
    std::fprintf(out, "%s\n", line.c_str());
    for (size_t z = 0; z < result.records.size(); ++z) {
        const ZoneStatsRecord& s = result.records[z];
        line = (named ? CsvText(result.zoneNames[z]) : std::to_string(result.zoneValues[z])) + "," +
               std::to_string(s.count) + "," + Number(static_cast<double>(s.count) * result.cellArea);
        for (const Column& col : columns) line += "," + col.value(s);
        std::fprintf(out, "%s\n", line.c_str());
    }
    return 0;
}

}  // namespace

DALKHOST_COMMAND("zonal",
                 "zonal ZONES VALUES [--stats count,mean,min,max,std,median,p90,majority,...] [--field F] "
                 "[--ignore-nodata] [--circular WRAP] [--threads N] [-o OUT.dbf|OUT.csv] [--raster STAT OUT.tif] "
                 "[--save-state FILE] [--merge-state FILE...]",
                 "zonal statistics of a value raster per zone of a zone raster: CSV on stdout, a table, a raster "
                 "of one statistic; partial states saved and merged",
                 RunZonal);
