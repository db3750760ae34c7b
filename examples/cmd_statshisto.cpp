// dalkhost statshisto RASTER --extent XMIN,YMIN,XMAX,YMAX --cell C [--sr EPSG:N] --against R2...
//
// Gathers the statistics of RASTER in an AnalysisStatsHistogram that holds the given
// analysis extent, cell size and spatial reference, then asks for each raster R2 whether
// those statistics may be reused for it (IsCompatible and IsCompatible2).
#include "examples/command.h"
#include "examples/library.h"
#include "examples/raster_command_support.h"
#include "filters/analysis_stats_histogram.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cstdio>

namespace {

const char* YesNo(VARIANT_BOOL v) { return v == VARIANT_TRUE ? "yes" : "no"; }

int RunStatsHisto(dalkhost::Library&, const std::vector<std::string>& args) {
    std::string input, srText;
    std::vector<double> extent;
    double cell = 0;
    std::vector<std::string> against;
    bool inAgainst = false, ok = true;
    for (size_t i = 0; i < args.size() && ok; ++i) {
        if (args[i] == "--extent" && i + 1 < args.size()) ok = dalkhost::ParseNumbers(args[++i], extent) && extent.size() == 4, inAgainst = false;
        else if (args[i] == "--cell" && i + 1 < args.size()) ok = dalkhost::ParseNumber(args[++i], cell) && cell > 0, inAgainst = false;
        else if (args[i] == "--sr" && i + 1 < args.size()) srText = args[++i], inAgainst = false;
        else if (args[i] == "--against") inAgainst = true;
        else if (inAgainst) against.push_back(args[i]);
        else if (input.empty()) input = args[i];
        else ok = false;
    }
    if (!ok || input.empty() || extent.size() != 4 || cell <= 0 || against.empty()) {
        std::fprintf(stderr, "usage: dalkhost statshisto RASTER --extent XMIN,YMIN,XMAX,YMAX --cell C [--sr EPSG:N] "
                             "--against R2...\n");
        return 2;
    }
    ComPtr<ISpatialReference> sr;
    if (!srText.empty() && !(sr = dalk::host::CreateSpatialReferenceFromText(srText))) {
        std::fprintf(stderr, "statshisto: unknown spatial reference %s\n", srText.c_str());
        return 2;
    }
    std::vector<ComPtr<IRasterDataset>> datasets, others;
    if (!dalkhost::OpenRasters("statshisto", {input}, datasets) || !dalkhost::OpenRasters("statshisto", against, others))
        return 1;
    ComPtr<IAnalysisStatsHistogram> stats;
    HRESULT hr = YbCreateInstance(dalk::kClsidAnalysisStatsHistogram, nullptr, 23, uuidof<IAnalysisStatsHistogram>(),
                                  stats.AsVoid());
    if (FAILED(hr)) {
        std::fprintf(stderr, "statshisto: no statistics-histogram object (%s)\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    double minimum = 0, maximum = 0;
    ComPtr<IRaster> raster = dalk::host::DefaultRaster(datasets[0].Get());
    if (FAILED(hr = GEOUTIL_GetRasterInfo(raster.Get(), 0, &minimum, &maximum, nullptr, nullptr, nullptr, nullptr))) {
        std::fprintf(stderr, "statshisto: no statistics of %s (%s)\n", input.c_str(), dalkhost::FailureText(hr).c_str());
        return 1;
    }
    ComPtr<IStatsHistogramValues> values;
    QueryTo(stats.Get(), &values);
    values->put_Minimum(minimum);
    values->put_Maximum(maximum);
    stats->put_AnalysisExtent(dalk::host::CreateEnvelope(extent[0], extent[1], extent[2], extent[3], sr.Get()).Get());
    stats->put_CellSize(dalk::host::CreatePnt(cell, cell).Get());
    if (sr) stats->put_SpatialReference(sr.Get());
    std::printf("statistics of %s: min %s max %s\n", input.c_str(), dalkhost::NumberText(minimum).c_str(),
                dalkhost::NumberText(maximum).c_str());
    int status = 0;
    for (size_t i = 0; i < others.size(); ++i) {
        ComPtr<IRaster> other = dalk::host::DefaultRaster(others[i].Get());
        VARIANT_BOOL first = VARIANT_FALSE, second = VARIANT_FALSE;
        const HRESULT a = stats->IsCompatible(other.Get(), &first);
        const HRESULT b = stats->IsCompatible2(other.Get(), &second);
        if (FAILED(a) || FAILED(b)) {
            std::fprintf(stderr, "statshisto: %s: %s\n", against[i].c_str(), dalkhost::ResultText(FAILED(a) ? a : b).c_str());
            status = 1;
            continue;
        }
        std::printf("%s: compatible %s, compatible2 %s\n", against[i].c_str(), YesNo(first), YesNo(second));
    }
    return status;
}

}  // namespace

DALKHOST_COMMAND("statshisto", "statshisto RASTER --extent XMIN,YMIN,XMAX,YMAX --cell C [--sr EPSG:N] --against R2...",
                 "whether a raster's statistics gathered under analysis settings hold for other rasters",
                 RunStatsHisto);
