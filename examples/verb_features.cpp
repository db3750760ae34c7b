// dalkhost grid rasterize F.shp FIELD -o OUT and band rasterize: the features of a shapefile
// burnt by a grid object's (or a band's) features-to-raster conversion, with the cell size of
// --cell and optionally only the features --where selects. Prints the route the conversion
// took: the SHAPEGRID statement or the shape fill.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/cli.h"

#include "engine/vu_symbol_util.h"
#include "grid/feature_route.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/feature_descriptor.h"
#include "platform/host/table/table_host.h"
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

// The features and the field as the conversion takes them.
HRESULT FeatureInput(Context& ctx, ComPtr<IUnknown>& descriptor) {
    // Positional 0 is the verb's own word, so the shapefile is 1 and the field 2.
    const std::string path = ctx.Positional(1), field = ctx.Positional(2);
    ComPtr<IFeatureClass> featureClass;
    // The path is resolved against the current directory here, before the host opens it.
    HRESULT hr = dalk::host::table::OpenFeatureClassFile(std::filesystem::absolute(path).string(), &featureClass);
    if (FAILED(hr)) return hr;
    // Without --where the clause is empty text, the same that the kriging verb passes for its
    // points.
    return dalk::host::table::CreateFeatureInput(featureClass.Get(), Wide(field), Wide(ctx.Text("--where")), 0,
                                                 &descriptor);
}

// Asks the object that ran the conversion, so it must be called while that object is still held.
// An object without the route interface, or one that gives no text, prints an empty route.
void PrintRoute(IUnknown* object) {
    ComPtr<IFeatureConversionRoute> view;
    BSTR route = nullptr;
    if (SUCCEEDED(QueryTo(object, &view))) view->get_LastRoute(&route);
    std::printf("route: %s\n", String(route ? route : L"").ToUtf8().c_str());
    SysFreeString(route);
}

// The grid or band that writes `written`, over `environment`.
HRESULT OutputObject(Context& ctx, bool band, const std::filesystem::path& written,
                     IRasterAnalysisEnvironment* environment, ComPtr<IUnknown>& object) {
    HRESULT hr = S_OK;
    // A grid is told its output as one full path. A band needs it split: for /w/out.tif the
    // workspace is /w and the name out.tif.
    if (!band) {
        ComPtr<IGrid> grid;
        if (FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid))) return hr;
        if (FAILED(hr = grid->putref_Environment(environment))) return hr;
        if (FAILED(hr = grid->put_OutputName(::BString(Wide(written.string()).c_str()).Get()))) return hr;
        // The caller's pointer holds a reference of its own, so the grid outlives the local one.
        object = ComPtr<IUnknown>(grid.Get());
        return S_OK;
    }
    ComPtr<IWorkspace> workspace;
    ComPtr<IVUSymbolUtil> util;
    // The second call runs only if the first succeeded, so hr holds the code of the step that
    // failed.
    if (FAILED(hr = dalk::host::OpenFileWorkspace(written.parent_path().string(), &workspace)) ||
        FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidVUSymbolUtil, util)))
        return hr;
    ComPtr<IUnknown> madeSymbol, made;
    ComPtr<IVUBand> analysis;
    dalk::VariantHolder none;
    // Two objects come back, and only the second is asked for the band interface. The reference to
    // the first ends with this function.
    hr = util->CheckOutputName(workspace.Get(), ::BString(Wide(written.filename().string()).c_str()).Get(),
                               dalk::kSymbolRaster, -1, none, nullptr, nullptr, &madeSymbol, &made);
    if (FAILED(hr) || FAILED(hr = QueryTo(made.Get(), &analysis))) return hr;
    if (FAILED(hr = analysis->putref_Environment(environment))) return hr;
    object = ComPtr<IUnknown>(analysis.Get());
    return S_OK;
}

// The band's output symbol leaves the thread's symbol table with the run.
void DropSymbol(Context& ctx, IUnknown* object) {
    // The name to remove is read from the band itself, so the band must still be alive. A failure
    // on the way just ends the clean-up and leaves the run's own result as it is.
    ComPtr<IVUBand> band;
    ComPtr<IVUSymbolTable> table;
    BSTR name = nullptr;
    if (FAILED(QueryTo(object, &band)) || FAILED(band->get_OutputName(&name)) || !name) return;
    if (SUCCEEDED(CreateLibraryObject(ctx.lib, dalk::kClsidVUSymbolTable, table)))
        table->Remove(name, dalk::kSymbolRaster, nullptr);
    // Reached whether or not the table could be had, so the name is freed either way.
    SysFreeString(name);
}

// Both verbs run through here; the flag chooses the class of the output object and the interface
// that converts.
int RunRasterize(Context& ctx, bool band) {
    const std::string out = ctx.Text("-o");
    if (out.empty()) ctx.Refuse("rasterize needs -o OUT");
    // Features have no cells whose size could serve as a default, so the size must be given.
    if (!ctx.Has("--cell")) ctx.Refuse("rasterize needs --cell C");
    ctx.AddInput(ctx.Positional(1));
    if (!ctx.Text("--mask").empty()) ctx.AddInput(ctx.Text("--mask"));
    const std::filesystem::path written = ctx.Output(out, OutputKind::Raster);
    int failed = 0;
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, written.string(), failed);
    if (!environment) return failed;
    ComPtr<IUnknown> descriptor;
    // The features come before the output object, so a wrong field ends the run before a band's
    // symbol is made.
    HRESULT hr = FeatureInput(ctx, descriptor);
    if (FAILED(hr))
        return ctx.Fail("cannot read the field '" + ctx.Positional(2) + "' of '" + ctx.Positional(1) + "'", hr);
    ComPtr<IUnknown> object;
    if (FAILED(hr = OutputObject(ctx, band, written, environment.Get(), object))) {
        const std::string errors = dalkhost::TakeMessageErrors(ctx);
        return ctx.Fail(errors.empty() ? "cannot make the output '" + out + "'" : errors, hr);
    }
    // The same flag chose the object in OutputObject, so the interface asked for in each branch is
    // the one that was put there.
    if (band) {
        ComPtr<IVUBand> analysis;
        QueryTo(object.Get(), &analysis);
        hr = analysis->FeaturesToRaster(descriptor.Get());
    } else {
        ComPtr<IGrid> grid;
        QueryTo(object.Get(), &grid);
        hr = grid->FeaturesToRaster(descriptor.Get());
    }
    // Printed before hr is looked at, so a failed conversion shows its route too.
    PrintRoute(object.Get());
    // Must come before the Reset below, as the band gives the name of the symbol to remove.
    if (band) DropSymbol(ctx, object.Get());
    object.Reset();
    // The messages are taken in either case, but only a failure prints them, in place of the
    // general text.
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? "the conversion failed" : errors, hr);
    std::printf("done: %s\n", out.c_str());
    return 0;
}

// One list serves both verbs, so an option added here appears in the grid's and the band's form
// alike.
std::vector<Option> RasterizeOptions() {
    return {TextOption("--where", "W", "only the features this clause selects (they are converted by the shape fill)")};
}

// The two counts match what RunRasterize reads after the verb's word: F.shp and FIELD.
dalkhost::AnalysisVerb GridRasterizeVerb() {
    return {"grid", "rasterize", "rasterize F.shp FIELD --cell C [--where W] -o OUT",
            "burns FIELD of the features into OUT (a cell takes the feature that covers its centre, the last one\n"
            "      wins); prints the route: the SHAPEGRID statement or the shape fill",
            RasterizeOptions(), 2, 2, [](Context& ctx) { return RunRasterize(ctx, false); }};
}
// Differs from the grid's verb in the flag: true sends the run through the workspace and the
// symbol table.
dalkhost::AnalysisVerb BandRasterizeVerb() {
    return {"band", "rasterize", "rasterize F.shp FIELD --cell C [--where W] -o OUT",
            "the band's twin of 'grid rasterize': OUT is the band's symbol", RasterizeOptions(), 2, 2,
            [](Context& ctx) { return RunRasterize(ctx, true); }};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(GridRasterizeVerb);
DALKHOST_ANALYSIS_VERB(BandRasterizeVerb);
