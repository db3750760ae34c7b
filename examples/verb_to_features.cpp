// dalkhost grid to-features IN --points|--lines|--polygons [--weed] [--positive] [--lookup ITEM]
// -o OUT.shp, its band twin, and band streams STREAMS FLOWDIR -o OUT.shp: a raster's cells
// as points, lines or polygons through the grid object's (or the band's) raster-to-features
// conversion; with --lookup the grid converts the Lookup of ITEM of IN's value table, and the
// features carry its texts; and a band's stream arcs.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/band_tree.h"
#include "examples/cli.h"
#include "examples/grid_tree.h"
#include "examples/vat_field.h"

#include "engine/vu_symbol_util.h"
#include "grid/feature_route.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/feature.h"
#include "platform/misc/analysis_operands.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace dalkhost::cli;
using dalkhost::Wide;

LONG GeometryType(Context& ctx) {
    const int given = int(ctx.Has("--points")) + int(ctx.Has("--lines")) + int(ctx.Has("--polygons"));
    if (given != 1) ctx.Refuse("to-features needs one of --points, --lines, --polygons");
    return ctx.Has("--points") ? 1 : ctx.Has("--lines") ? 3 : 4;
}

// A band whose symbol names the shapefile `written`.
HRESULT FeatureBand(Context& ctx, const std::filesystem::path& written, IRasterAnalysisEnvironment* environment,
                    ComPtr<IVUBand>& band) {
    ComPtr<IWorkspace> workspace;
    ComPtr<IVUSymbolUtil> util;
    // The output path is split for CheckOutputName: /d/arcs.shp becomes the workspace /d and the
    // bare name arcs.shp.
    HRESULT hr = dalk::host::OpenFileWorkspace(written.parent_path().string(), &workspace);
    if (SUCCEEDED(hr)) hr = CreateLibraryObject(ctx.lib, dalk::kClsidVUSymbolUtil, util);
    if (FAILED(hr)) return hr;
    ComPtr<IUnknown> symbol, made;
    dalk::VariantHolder none;
    hr = util->CheckOutputName(workspace.Get(), ::BString(Wide(written.filename().string()).c_str()).Get(),
                               dalk::kSymbolFeature, -1, none, nullptr, nullptr, &symbol, &made);
    // The band comes from the second object handed out, made; the symbol beside it is released
    // when this function returns.
    if (FAILED(hr) || FAILED(hr = QueryTo(made.Get(), &band))) return FAILED(hr) ? hr : E_FAIL;
    return band->putref_Environment(environment);
}

// Shared ending of RunToFeatures and RunStreams. The messages are taken before the result is
// looked at, and a success code without a feature class still counts as a failure, reported as
// E_FAIL, so the count below has an object to ask.
int Finish(Context& ctx, HRESULT hr, IFeatureClass* featureClass, const std::string& out) {
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    if (FAILED(hr) || !featureClass) return ctx.Fail(errors.empty() ? "the conversion failed" : errors, FAILED(hr) ? hr : E_FAIL);
    LONGLONG count = 0;
    featureClass->FeatureCount(nullptr, &count);
    std::printf("features: %lld\ndone: %s\n", static_cast<long long>(count), out.c_str());
    return 0;
}

// Runs in two halves: the grid half returns from inside its block, the band half follows it. The
// command line is checked before the input and the output are registered, so a refused one gets no
// further.
int RunToFeatures(Context& ctx, bool band) {
    const std::string in = ctx.Positional(1), out = ctx.Text("-o");
    if (out.empty()) ctx.Refuse("to-features needs -o OUT.shp");
    const LONG type = GeometryType(ctx);
    ctx.AddInput(in);
    const std::filesystem::path written = ctx.Output(out, OutputKind::Features);
    int failed = 0;
    // Without an environment the run ends here, and failed is the exit code.
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, written.string(), failed);
    if (!environment) return failed;
    // VARIANT_TRUE is -1, not 1, so the flags are converted rather than passed as bool.
    const VARIANT_BOOL weed = ctx.Has("--weed") ? VARIANT_TRUE : VARIANT_FALSE;
    const VARIANT_BOOL positive = ctx.Has("--positive") ? VARIANT_TRUE : VARIANT_FALSE;
    // The band's option list has no --lookup, so it is not asked for there.
    const std::string item = band ? std::string() : ctx.Text("--lookup");
    ComPtr<IFeatureClass> featureClass;
    HRESULT hr = S_OK;
    if (!band) {
        ComPtr<IGrid> input, grid;
        ComPtr<IField> field;
        // A nonzero code ends the run as it stands; otherwise field decides below whether a Lookup
        // is put in front.
        if (!item.empty())
            if (int code = dalkhost::VatFieldOf(ctx, in, item, field)) return code;
        hr = dalkhost::BindGrid(ctx, in, environment.Get(), input);
        if (FAILED(hr)) return ctx.FailOpen(in, hr, Want::Raster);
        // The labels come through a Lookup of the field: the conversion evaluates it.
        if (field) {
            ComPtr<IGrid> lookup;
            hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, lookup);
            if (SUCCEEDED(hr)) hr = lookup->putref_Environment(environment.Get());
            if (SUCCEEDED(hr)) hr = lookup->Lookup(input.Get(), field.Get());
            if (FAILED(hr)) return ctx.Fail("cannot look up '" + item + "' of '" + in + "'", hr);
            // From here input is the Lookup, so the conversion below needs no case of its own; the
            // reference held by input keeps the object after the local pointer goes.
            input = lookup;
        }
        if (SUCCEEDED(hr)) hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid);
        if (SUCCEEDED(hr)) hr = grid->putref_Environment(environment.Get());
        // The output name and the geometry type are settings of the grid, not arguments of
        // RasterToFeatures, so they are set before it is called.
        if (SUCCEEDED(hr)) hr = grid->put_OutputName(::BString(Wide(written.string()).c_str()).Get());
        if (SUCCEEDED(hr)) hr = grid->put_OutputGeometryType(type);
        if (SUCCEEDED(hr)) hr = grid->RasterToFeatures(input.Get(), weed, positive, 0.0, &featureClass);
        return Finish(ctx, hr, featureClass.Get(), out);
    }
    // Declared before the bands and the symbol, the tree is destroyed after them.
    dalkhost::BandTree tree(ctx, nullptr);
    ComPtr<IVUBand> input, output;
    ComPtr<IVUSymbol> symbol;
    hr = tree.Start("");
    if (SUCCEEDED(hr)) hr = tree.Wrap(std::filesystem::absolute(in).string(), input);
    // The band's RasterToFeatures takes a symbol, not a band. A failure up to here is reported as
    // one of opening IN, so the output band is made after the check.
    if (SUCCEEDED(hr)) hr = input->get_Symbol(&symbol);
    if (FAILED(hr)) return ctx.FailOpen(in, hr, Want::Raster);
    // The output name is not set here as on the grid: it is already in the symbol of the band that
    // FeatureBand makes.
    hr = FeatureBand(ctx, written, environment.Get(), output);
    if (SUCCEEDED(hr)) hr = output->put_OutputGeometryType(type);
    if (SUCCEEDED(hr)) hr = output->RasterToFeatures(symbol.Get(), weed, positive, 0.0, &featureClass);
    return Finish(ctx, hr, featureClass.Get(), out);
}

int RunStreams(Context& ctx) {
    const std::string streams = ctx.Positional(1), directions = ctx.Positional(2), out = ctx.Text("-o");
    if (out.empty()) ctx.Refuse("streams needs -o OUT.shp");
    ctx.AddInput(streams);
    ctx.AddInput(directions);
    const std::filesystem::path written = ctx.Output(out, OutputKind::Features);
    int failed = 0;
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, written.string(), failed);
    if (!environment) return failed;
    dalkhost::BandTree tree(ctx, nullptr);
    ComPtr<IVUBand> streamBand, directionBand, output;
    ComPtr<IVUSymbol> streamSymbol, directionSymbol;
    HRESULT hr = tree.Start("");
    if (SUCCEEDED(hr)) hr = tree.Wrap(std::filesystem::absolute(streams).string(), streamBand);
    if (SUCCEEDED(hr)) hr = streamBand->get_Symbol(&streamSymbol);
    // The two inputs share one tree but are checked separately, so that the message names the
    // raster that failed.
    if (FAILED(hr)) return ctx.FailOpen(streams, hr, Want::Raster);
    if (SUCCEEDED(hr)) hr = tree.Wrap(std::filesystem::absolute(directions).string(), directionBand);
    if (SUCCEEDED(hr)) hr = directionBand->get_Symbol(&directionSymbol);
    if (FAILED(hr)) return ctx.FailOpen(directions, hr, Want::Raster);
    hr = FeatureBand(ctx, written, environment.Get(), output);
    ::BString function(L"STREAMSHAPE"), none(L"");
    // The order of the symbols matters: streams first, then directions. This call hands over the
    // function and its operands and returns no features; the feature class comes from
    // EvaluateToFeatureClass, and a failure in either reaches Finish.
    if (SUCCEEDED(hr)) hr = output->Function2(function.Get(), streamSymbol.Get(), directionSymbol.Get(), none.Get());
    ComPtr<IFeatureClass> featureClass;
    if (SUCCEEDED(hr)) hr = output->EvaluateToFeatureClass(&featureClass);
    return Finish(ctx, hr, featureClass.Get(), out);
}

std::vector<Option> ToFeaturesOptions(bool band) {
    std::vector<Option> options = {Flag("--points", "a point at every data cell"),
                                   Flag("--lines", "the line cells as polylines"),
                                   Flag("--polygons", "regions of equal value as polygons"),
                                   Flag("--weed", "thin the lines or rings (Douglas-Peucker at half a cell)"),
                                   Flag("--positive", "lines of the cells above 0 only (else every data cell)")};
    // The band labels features by its filter labels, not by a Lookup.
    if (!band)
        options.push_back(TextOption("--lookup", "ITEM",
                                     "convert the Lookup of the text item ITEM of IN's value table, labelled with its texts"));
    return options;
}

// RunToFeatures needs the band flag as well, so a lambda without captures fixes it. The same value
// must go to ToFeaturesOptions, or the options offered would not match the path taken.
dalkhost::AnalysisVerb GridToFeaturesVerb() {
    return {"grid", "to-features", "to-features IN --points|--lines|--polygons [--weed] [--positive] [--lookup ITEM] -o OUT.shp",
            "the cells of IN as points, lines or polygons (GRIDCODE or GRID_CODE the cell value); with --lookup,\n"
            "      of the codes of ITEM's texts (one per distinct text), each feature labelled with its text",
            ToFeaturesOptions(false), 1, 1, [](Context& ctx) { return RunToFeatures(ctx, false); }};
}
dalkhost::AnalysisVerb BandToFeaturesVerb() {
    return {"band", "to-features", "to-features IN --points|--lines|--polygons [--weed] [--positive] -o OUT.shp",
            "the band's twin of 'grid to-features'", ToFeaturesOptions(true), 1, 1,
            [](Context& ctx) { return RunToFeatures(ctx, true); }};
}
dalkhost::AnalysisVerb StreamsVerb() {
    return {"band", "streams", "streams STREAMS FLOWDIR -o OUT.shp",
            "the stream cells of STREAMS followed down the D8 directions of FLOWDIR, one arc between junctions",
            {}, 2, 2, RunStreams};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(GridToFeaturesVerb);
DALKHOST_ANALYSIS_VERB(BandToFeaturesVerb);
DALKHOST_ANALYSIS_VERB(StreamsVerb);
