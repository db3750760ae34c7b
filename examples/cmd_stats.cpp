// dalkhost stats FILE [--bins N] [--approx] [--threads N] [--json] [--write]
//
// Runs the library's parallel statistics driver on a raster file and prints, per band, the
// cell count, minimum, maximum, mean, standard deviation (the sample deviation that the
// library reports, and the population deviation that GDAL reports) and a histogram
// summary. --write stores the statistics and histograms on the dataset (for a GeoTIFF:
// GDAL's statistics metadata, so that gdalinfo shows them). --approx reuses the statistics
// a float raster already holds and reads it once.
#include "examples/cli.h"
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

using namespace dalkhost::cli;

using StatsHistoPair = std::pair<ComPtr<IRasterStatistics>, ComPtr<IRasterHistogram>>;
// dalkParallelCalcStatsHisto of parallel/parallel_stats.h.
using ParallelCalcStatsHistoFn = LONG (*)(ITrackCancel*, LONG, IRaster*, IRaster*, bool, LONG, std::vector<StatsHistoPair>*);

// Counts are whole numbers held in doubles.
std::string Count(double v) { return Integer(static_cast<int64_t>(v)); }

Subcommand StatsCommand() {
    Subcommand command;
    command.name = "stats";
    command.synopsis = "stats FILE [--bins N] [--approx] [--threads N] [--json] [--write]";
    command.summary = "statistics and histograms of every band, computed in parallel";
    command.description =
        "Runs the library's parallel statistics driver and prints, per band, the cell count, minimum, maximum,\n"
        "mean, standard deviation and a histogram summary. NoData cells are left out of everything.";
    command.options = {IntegerOption("--bins", "N", "histogram bins (default: the library's choice for the type)", 1, 65536),
                    Flag("--approx", "float rasters: reuse the statistics the dataset holds and read it once"),
                    Flag("--json", "one JSON object on stdout"),
                    Flag("--write", "store the statistics and histograms in the dataset (GDAL's statistics metadata)")};
    command.minPositionals = command.maxPositionals = 1;
    command.keywords = {{"standard deviation", "stddev is the sample deviation (n - 1) that the library reports; population\n"
                                            "  is the deviation over n, as gdalinfo -stats reports it"}};
    command.example = "dalkhost stats values.tif --bins 256 --json";
    // The --threads of the synopsis is not among the options above. RunStats gets the thread count
    // from ctx.Threads() and the progress tracker from ctx.Tracker().
    command.features = kProgress | kThreads;
    return command;
}

// All members start at zero, so a band whose statistics are missing keeps a count of 0 and is
// printed as a band without valid cells.
struct BandResult {
    double count = 0, minimum = 0, maximum = 0, mean = 0, stddev = 0;
    bool valid = false;
    LONG bins = 0;
    double lower = 0, upper = 0, histogramTotal = 0;
};

// Gathers one band's results from the two COM objects of the pair. Either of them may be null, in
// which case its part of the result keeps the defaults.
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
        // The count comes from a separate interface. If the object lacks it, the count stays 0 and
        // RunStats treats the band as empty, whatever the other values are.
        if (ComPtr<IRasterStatisticsCount> count = pair.first.As<IRasterStatisticsCount>()) count->get_Count(&r.count);
    }
    if (IRasterHistogram* h = pair.second.Get()) {
        if (ComPtr<IRasterHistogramBins> bins = pair.second.As<IRasterHistogramBins>()) bins->GetBins(&r.bins, &r.lower, &r.upper);
        VARIANT counts;
        // The type is set to empty first so that VariantClear below has a valid VARIANT to work on
        // even if get_Counts fails without writing to it.
        counts.vt = VT_EMPTY;
        // The call must succeed and the VARIANT must hold a non-null array before its data is
        // read. Otherwise the total stays 0.
        if (SUCCEEDED(h->get_Counts(&counts)) && (counts.vt & VT_ARRAY) && counts.parray) {
            const double* data = static_cast<const double*>(counts.parray->pvData);
            // The elements are read as doubles, and their number is taken from the array itself
            // rather than from the bins reported by GetBins.
            for (ULONG i = 0; i < counts.parray->rgsabound[0].cElements; ++i) r.histogramTotal += data[i];
        }
        // This releases the array that data points into, so it has to come after the sum.
        VariantClear(&counts);
    }
    return r;
}

// Computes all bands first, then stores them if asked, and prints last. A failure while computing
// or storing therefore returns before anything of the report, including the opening of the JSON
// object, is on stdout.
int RunStats(Context& ctx) {
    const std::string path = ctx.Positional(0);
    // The option accepts 1 to 65536, so 0 cannot come from the user and means that the library
    // chooses the number of bins.
    const LONG bins = static_cast<LONG>(ctx.Integer("--bins", 0));
    const LONG threads = ctx.Threads();
    const bool json = ctx.Has("--json"), write = ctx.Has("--write"), approx = ctx.Has("--approx");
    dalkhost::Library& lib = ctx.lib;

    auto driver = reinterpret_cast<ParallelCalcStatsHistoFn>(dlsym(lib.handle, "dalkParallelCalcStatsHisto"));
    if (!driver) {
        return ctx.Fail("the library exports no statistics driver");
    }

    ComPtr<IRasterDataset> dataset;
    // The dataset is opened for writing only with --write, so a plain run also works on a file
    // that cannot be changed.
    if (HRESULT hr = dalk::host::OpenRasterDataset(path, &dataset, write); FAILED(hr))
        return ctx.FailOpen(path, hr, Want::Raster);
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
    ITrackCancel* tracker = ctx.Tracker();
    // The driver fills this vector across the library boundary, with one pair per band in band
    // order. Both sides must be built with the same layout of the standard library types, which
    // dlsym cannot check.
    std::vector<StatsHistoPair> results;
    auto start = std::chrono::steady_clock::now();
    LONG hr = driver(tracker, threads, raster.Get(), nullptr, approx, bins, &results);
    // Only E_FAIL from the approximate run leads to the full one. Other failures are reported as
    // they are, and without --approx there is no second try. The printed time includes both runs.
    if (approx && hr == E_FAIL) hr = driver(tracker, threads, raster.Get(), nullptr, false, bins, &results);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (FAILED(hr)) return ctx.Fail("the statistics of '" + path + "' failed", hr);

    if (write) {
        ComPtr<IRasterBandCollection> bands = dataset.As<IRasterBandCollection>();
        // Result b belongs to the band at index b of the collection. Indexes start at 0, while
        // messages and output number the bands from 1.
        for (LONG b = 0; bands && b < static_cast<LONG>(results.size()); ++b) {
            ComPtr<IRasterBand> band;
            bands->Item(b, &band);
            ComPtr<IRasterBandEdit> edit = band.As<IRasterBandEdit>();
            if (!edit) continue;
            if (results[static_cast<size_t>(b)].first) {
                // The skip factors are set on the statistics object before AlterStatistics
                // receives it, so that they are stored with the other values. A factor of 1 says
                // that no columns or rows were skipped.
                results[static_cast<size_t>(b)].first->put_SkipFactorX(1);
                results[static_cast<size_t>(b)].first->put_SkipFactorY(1);
                // The first failure ends the command. Bands are stored one after another, so those
                // before the failing one have already been altered.
                if (HRESULT w = edit->AlterStatistics(results[static_cast<size_t>(b)].first.Get()); FAILED(w))
                    return ctx.Fail("cannot store the statistics of band " + std::to_string(b + 1) + " in '" + path + "'", w);
            }
            if (results[static_cast<size_t>(b)].second) {
                if (HRESULT w = edit->AlterHistogram(results[static_cast<size_t>(b)].second.Get()); FAILED(w))
                    return ctx.Fail("cannot store the histogram of band " + std::to_string(b + 1) + " in '" + path + "'", w);
            }
        }
    }

    // The object opened here is closed after the loop. Nothing in between may return early or
    // print other text to stdout, or the JSON would be broken.
    if (json) std::printf("{\"file\":%s,\"seconds\":%s,\"bands\":[", JsonString(path).c_str(), JsonNumber(seconds).c_str());
    for (size_t b = 0; b < results.size(); ++b) {
        BandResult r = Describe(results[b]);
        // The sample deviation divides the squared differences by n - 1 and the population
        // deviation by n, so the factor between them is sqrt((n - 1) / n). With a count of 4 and a
        // stddev of 2 this gives 2 x sqrt(0.75), about 1.732. A count of 0 or 1 gives 0, which
        // also avoids dividing by zero.
        double population = r.count > 1 ? r.stddev * std::sqrt((r.count - 1) / r.count) : 0.0;
        // A band without valid cells has no statistics (null in JSON), not zeros.
        const bool empty = r.count == 0;
        // JsonNumber turns these NaN values into null. The count and the histogram fields are left
        // as they are and still appear in the JSON.
        if (empty) r.minimum = r.maximum = r.mean = r.stddev = population = std::nan("");
        if (json) {
            // The leading %s writes the comma before every band but the first, so the array has no
            // trailing comma.
            std::printf("%s{\"band\":%zu,\"valid\":%s,\"count\":%s,\"min\":%s,\"max\":%s,\"mean\":%s,\"stddev\":%s,"
                        "\"stddev_population\":%s,\"histogram\":{\"bins\":%d,\"lower\":%s,\"upper\":%s,\"total\":%s}}",
                        b ? "," : "", b + 1, r.valid ? "true" : "false", Count(r.count).c_str(), JsonNumber(r.minimum).c_str(),
                        JsonNumber(r.maximum).c_str(), JsonNumber(r.mean).c_str(), JsonNumber(r.stddev).c_str(),
                        JsonNumber(population).c_str(), r.bins, JsonNumber(r.lower).c_str(), JsonNumber(r.upper).c_str(),
                        Count(r.histogramTotal).c_str());
        } else if (empty) {
            // The text form leaves out the histogram line for an empty band, unlike the JSON form,
            // which keeps the same fields for every band.
            std::printf("band %zu: count 0 (no valid cells)\n", b + 1);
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

DALKHOST_CLI_COMMAND(StatsCommand, RunStats);
