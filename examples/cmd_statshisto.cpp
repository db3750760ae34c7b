// dalkhost statshisto RASTER --extent XMIN,YMIN,XMAX,YMAX --cell C [--sr EPSG:N] --against R2...
//
// Gathers the statistics of RASTER in an AnalysisStatsHistogram that holds the given
// analysis extent, cell size and spatial reference, then asks for each raster R2 whether
// those statistics may be reused for it (IsCompatible and IsCompatible2).
#include "examples/cli.h"
#include "examples/raster_command_support.h"
#include "filters/analysis_stats_histogram.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cstdio>

namespace {

using namespace dalkhost::cli;

// Only the exact value VARIANT_TRUE prints as "yes"; every other value, nonzero ones included,
// prints as "no".
const char* YesNo(VARIANT_BOOL v) { return v == VARIANT_TRUE ? "yes" : "no"; }

Subcommand StatsHistoCommand() {
    Subcommand command;
    command.name = "statshisto";
    command.synopsis = "statshisto RASTER --extent XMIN,YMIN,XMAX,YMAX --cell C [--sr EPSG:N] --against R2...";
    command.summary = "whether a raster's statistics gathered under analysis settings hold for other rasters";
    command.description =
        "Keeps the statistics of RASTER in an AnalysisStatsHistogram with the given analysis extent, cell size and\n"
        "spatial reference, then asks for each raster R2 whether they may be reused for it (IsCompatible and\n"
        "IsCompatible2).";
    command.options = {TextOption("--extent", "XMIN,YMIN,XMAX,YMAX", "the analysis extent"),
                       PositiveOption("--cell", "C", "the analysis cell size"),
                       TextOption("--sr", "EPSG:N", "the analysis spatial reference (EPSG code, WKT or PROJ text)"),
                       ListOption("--against", "R2...", "the rasters to ask about")};
    // Equal bounds make RASTER the one positional argument; the rasters to compare come through
    // --against instead.
    command.minPositionals = command.maxPositionals = 1;
    command.example = "dalkhost statshisto values.tif --extent 0,0,1000,1000 --cell 10 --against other.tif";
    return command;
}

// Works in three stages: check the arguments, open every raster, then fill one statistics object
// and put the questions to it. A raster that cannot be opened therefore ends the command before a
// line of results is printed.
int RunStatsHisto(Context& ctx) {
    const std::string input = ctx.Positional(0), srText = ctx.Text("--sr");
    std::vector<double> extent;
    // The option table does not mark these three as required, so their presence is checked here.
    // The code below counts on Refuse not returning: extent[0] to extent[3] are read later without
    // another size check.
    if (!ctx.Has("--extent") || !ctx.Has("--cell") || !ctx.Has("--against"))
        ctx.Refuse("--extent, --cell and --against are needed");
    if (!dalkhost::ParseNumbers(ctx.Text("--extent"), extent) || extent.size() != 4)
        ctx.Refuse("--extent takes XMIN,YMIN,XMAX,YMAX, not '" + ctx.Text("--extent") + "'");
    const double cell = ctx.Number("--cell", 0);
    const std::vector<std::string> against = ctx.Values("--against");
    ComPtr<ISpatialReference> sr;
    // The condition also assigns sr. Without --sr the text is empty, the right side is not
    // evaluated and sr stays null, which the later steps allow for.
    if (!srText.empty() && !(sr = dalk::host::CreateSpatialReferenceFromText(srText)))
        ctx.Refuse("unknown spatial reference '" + srText + "'");
    ComPtr<IRasterDataset> dataset;
    if (HRESULT hr = dalk::host::OpenRasterDataset(input, &dataset); FAILED(hr)) return ctx.FailOpen(input, hr, Want::Raster);
    // Sized up front so that others[i] belongs to against[i]; the loop at the end uses the same
    // index for the raster and for its name in the output.
    std::vector<ComPtr<IRasterDataset>> others(against.size());
    for (size_t i = 0; i < against.size(); ++i)
        if (HRESULT hr = dalk::host::OpenRasterDataset(against[i], &others[i]); FAILED(hr))
            return ctx.FailOpen(against[i], hr, Want::Raster);
    ComPtr<IAnalysisStatsHistogram> stats;
    HRESULT hr = YbCreateInstance(dalk::kClsidAnalysisStatsHistogram, nullptr, 23, uuidof<IAnalysisStatsHistogram>(),
                                  stats.AsVoid());
    if (FAILED(hr)) return ctx.Fail("the library has no statistics-histogram object", hr);
    double minimum = 0, maximum = 0;
    ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
    // A nonzero result is already the command's exit status and is passed on as it is; zero means
    // minimum and maximum may be used.
    if (int failed = dalkhost::ValidRange(ctx, raster.Get(), 0, input, &minimum, &maximum)) return failed;
    ComPtr<IStatsHistogramValues> values;
    // A second interface of the same object: the range set through values belongs to the
    // statistics that stats is asked about below.
    QueryTo(stats.Get(), &values);
    values->put_Minimum(minimum);
    values->put_Maximum(maximum);
    // The temporary envelope lives until the end of this statement, so the raw pointer is valid
    // during the call without a named variable. The same holds for the cell size below.
    stats->put_AnalysisExtent(dalk::host::CreateEnvelope(extent[0], extent[1], extent[2], extent[3], sr.Get()).Get());
    // One number serves both directions, so --cell 10 gives a cell of 10 by 10.
    stats->put_CellSize(dalk::host::CreatePnt(cell, cell).Get());
    if (sr) stats->put_SpatialReference(sr.Get());
    std::printf("statistics of %s: min %s max %s\n", input.c_str(), Number(minimum).c_str(), Number(maximum).c_str());
    int status = 0;
    for (size_t i = 0; i < others.size(); ++i) {
        ComPtr<IRaster> other = dalk::host::DefaultRaster(others[i].Get());
        VARIANT_BOOL first = VARIANT_FALSE, second = VARIANT_FALSE;
        const HRESULT a = stats->IsCompatible(other.Get(), &first);
        const HRESULT b = stats->IsCompatible2(other.Get(), &second);
        if (FAILED(a) || FAILED(b)) {
            // A failed comparison does not stop the loop: the remaining rasters are still asked
            // about, and a later success leaves the failure status in place. If both calls failed,
            // the first one's code is reported.
            status = ctx.Fail("cannot compare with '" + against[i] + "'", FAILED(a) ? a : b);
            continue;
        }
        std::printf("%s: compatible %s, compatible2 %s\n", against[i].c_str(), YesNo(first), YesNo(second));
    }
    return status;
}

}  // namespace

DALKHOST_CLI_COMMAND(StatsHistoCommand, RunStatsHisto);
