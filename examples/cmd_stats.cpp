// dalkhost stats FILE [--bins N] [--approx] [--threads N] [--json] [--write]
//
// Runs the library's parallel statistics driver on a raster file and prints, per band, the
// cell count, minimum, maximum, mean, standard deviation (the sample deviation that the
// library reports, and the population deviation that GDAL reports) and a histogram
// summary. --write stores the statistics and histograms on the dataset (for a GeoTIFF:
// GDAL's statistics metadata, so that gdalinfo shows them). --approx reuses the statistics
// a float raster already holds and reads it once.
#include "examples/command.h"
#include "examples/library.h"

#include "platform/com/variant.h"
#include "platform/host/host.h"

#include <dlfcn.h>
#include <algorithm>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using StatsHistoPair = std::pair<ComPtr<IRasterStatistics>, ComPtr<IRasterHistogram>>;
// dalkParallelCalcStatsHisto of parallel/parallel_stats.h.
using ParallelCalcStatsHistoFn = LONG (*)(ITrackCancel*, LONG, IRaster*, IRaster*, bool, LONG, std::vector<StatsHistoPair>*);

std::string Number(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

std::string Count(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
    return std::string(buf, res.ptr);
}

std::string Hex(HRESULT hr) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(hr), 16);
    return "0x" + std::string(buf, res.ptr);
}

bool ParseLong(const std::string& text, LONG& value) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

struct BandResult {
    double count = 0, minimum = 0, maximum = 0, mean = 0, stddev = 0;
    bool valid = false;
    LONG bins = 0;
    double lower = 0, upper = 0, histogramTotal = 0;
};

BandResult Describe(const StatsHistoPair& pair) {
    BandResult r;
    if (IRasterStatistics* s = pair.first.Get()) {
        VARIANT_BOOL valid = VARIANT_FALSE;
        s->get_IsValid(&valid);
        r.valid = valid != VARIANT_FALSE;
        s->get_Minimum(&r.minimum);
        s->get_Maximum(&r.maximum);
        s->get_Mean(&r.mean);
        s->get_StandardDeviation(&r.stddev);
        if (ComPtr<IRasterStatisticsCount> count = pair.first.As<IRasterStatisticsCount>()) count->get_Count(&r.count);
    }
    if (IRasterHistogram* h = pair.second.Get()) {
        if (ComPtr<IRasterHistogramBins> bins = pair.second.As<IRasterHistogramBins>()) bins->GetBins(&r.bins, &r.lower, &r.upper);
        VARIANT counts;
        counts.vt = VT_EMPTY;
        if (SUCCEEDED(h->get_Counts(&counts)) && (counts.vt & VT_ARRAY) && counts.parray) {
            const double* data = static_cast<const double*>(counts.parray->pvData);
            for (ULONG i = 0; i < counts.parray->rgsabound[0].cElements; ++i) r.histogramTotal += data[i];
        }
        VariantClear(&counts);
    }
    return r;
}

int RunStats(dalkhost::Library& lib, const std::vector<std::string>& args) {
    if (args.empty()) {
        std::fprintf(stderr, "usage: dalkhost stats FILE [--bins N] [--approx] [--threads N] [--json] [--write]\n");
        return 2;
    }
    std::string path;
    LONG bins = 0;
    LONG threads = static_cast<LONG>(std::max(1u, std::thread::hardware_concurrency()));
    bool json = false, write = false, approx = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if ((a == "--bins" || a == "--threads") && i + 1 < args.size()) {
            LONG v = 0;
            if (!ParseLong(args[++i], v)) {
                std::fprintf(stderr, "stats: %s needs a number\n", a.c_str());
                return 2;
            }
            (a == "--bins" ? bins : threads) = v;
        } else if (a == "--json") json = true;
        else if (a == "--write") write = true;
        else if (a == "--approx") approx = true;
        else if (path.empty()) path = a;
        else {
            std::fprintf(stderr, "stats: unexpected argument %s\n", a.c_str());
            return 2;
        }
    }

    auto driver = reinterpret_cast<ParallelCalcStatsHistoFn>(dlsym(lib.handle, "dalkParallelCalcStatsHisto"));
    if (!driver) {
        std::fprintf(stderr, "stats: the library exports no statistics driver\n");
        return 1;
    }

    ComPtr<IRasterDataset> dataset;
    if (HRESULT hr = dalk::host::OpenRasterDataset(path, &dataset, write); FAILED(hr)) {
        std::fprintf(stderr, "stats: cannot open %s (%s)\n", path.c_str(), Hex(hr).c_str());
        return 1;
    }
    ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
    ComPtr<IRasterProps> props = raster.As<IRasterProps>();
    LONG width = 0, height = 0;
    rstPixelType type = PT_UNKNOWN;
    if (props) {
        props->get_Width(&width);
        props->get_Height(&height);
        props->get_PixelType(&type);
    }
    // --approx: float rasters take the statistics the dataset already holds and read their
    // blocks once (the histogram pass); without stored statistics the full two passes run.
    // Integer rasters always take one exact pass.

    // Progress on stderr, once per block, for runs of more than one block.
    const int64_t blocksPerPass = int64_t{(height + 511) / 512} * ((width + 8191) / 8192);
    const int64_t totalBlocks = blocksPerPass * (static_cast<int32_t>(type) < 9 ? 1 : 2);
    int64_t seen = 0;
    auto tracker = dalk::host::CreateTrackCancel([&] {
        ++seen;
        if (totalBlocks > 1) std::fprintf(stderr, "\rstats: block %lld of %lld", static_cast<long long>(seen), static_cast<long long>(totalBlocks));
        return true;
    });

    std::vector<StatsHistoPair> results;
    auto start = std::chrono::steady_clock::now();
    LONG hr = driver(tracker.Get(), threads, raster.Get(), nullptr, approx, bins, &results);
    if (approx && hr == E_FAIL) hr = driver(tracker.Get(), threads, raster.Get(), nullptr, false, bins, &results);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (totalBlocks > 1) std::fprintf(stderr, "\n");
    if (FAILED(hr)) {
        std::fprintf(stderr, "stats: failed with %s\n", Hex(hr).c_str());
        return 1;
    }

    if (write) {
        ComPtr<IRasterBandCollection> bands = dataset.As<IRasterBandCollection>();
        for (LONG b = 0; bands && b < static_cast<LONG>(results.size()); ++b) {
            ComPtr<IRasterBand> band;
            bands->Item(b, &band);
            ComPtr<IRasterBandEdit> edit = band.As<IRasterBandEdit>();
            if (!edit) continue;
            if (results[static_cast<size_t>(b)].first) {
                results[static_cast<size_t>(b)].first->put_SkipFactorX(1);
                results[static_cast<size_t>(b)].first->put_SkipFactorY(1);
                if (HRESULT w = edit->AlterStatistics(results[static_cast<size_t>(b)].first.Get()); FAILED(w)) {
                    std::fprintf(stderr, "stats: writing band %d failed with %s\n", b + 1, Hex(w).c_str());
                    return 1;
                }
            }
            if (results[static_cast<size_t>(b)].second) edit->AlterHistogram(results[static_cast<size_t>(b)].second.Get());
        }
    }

    if (json) std::printf("{\"file\":\"%s\",\"seconds\":%s,\"bands\":[", path.c_str(), Number(seconds).c_str());
    for (size_t b = 0; b < results.size(); ++b) {
        BandResult r = Describe(results[b]);
        double population = r.count > 1 ? r.stddev * std::sqrt((r.count - 1) / r.count) : 0.0;
        if (json) {
            std::printf("%s{\"band\":%zu,\"valid\":%s,\"count\":%s,\"min\":%s,\"max\":%s,\"mean\":%s,\"stddev\":%s,"
                        "\"stddev_population\":%s,\"histogram\":{\"bins\":%d,\"lower\":%s,\"upper\":%s,\"total\":%s}}",
                        b ? "," : "", b + 1, r.valid ? "true" : "false", Count(r.count).c_str(), Number(r.minimum).c_str(),
                        Number(r.maximum).c_str(), Number(r.mean).c_str(), Number(r.stddev).c_str(),
                        Number(population).c_str(), r.bins, Number(r.lower).c_str(), Number(r.upper).c_str(),
                        Count(r.histogramTotal).c_str());
        } else {
            std::printf("band %zu: count %s min %s max %s mean %s stddev %s (population %s)\n", b + 1,
                        Count(r.count).c_str(), Number(r.minimum).c_str(), Number(r.maximum).c_str(),
                        Number(r.mean).c_str(), Number(r.stddev).c_str(), Number(population).c_str());
            std::printf("  histogram: %d bins from %s to %s, %s cells\n", r.bins, Number(r.lower).c_str(),
                        Number(r.upper).c_str(), Count(r.histogramTotal).c_str());
        }
    }
    if (json) std::printf("]}\n");
    else std::printf("%zu band(s) in %s s\n", results.size(), Number(seconds).c_str());
    return 0;
}

}  // namespace

DALKHOST_COMMAND("stats", "stats FILE [--bins N] [--approx] [--threads N] [--json] [--write]",
                 "statistics and histograms of every band, computed in parallel", RunStats);
