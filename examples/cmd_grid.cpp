// dalkhost grid calc 'EXPR' -o OUT and grid info R.
//
// calc writes EXPR as a client of the grid object would (GridTree), prints the statement
// text the grids composed, evaluates it and saves the result as OUT (staged, renamed over OUT
// once it succeeded). info prints what a grid bound to R answers as a raster band.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/cli.h"
#include "examples/grid_tree.h"
#include "examples/raster_command_support.h"

#include "platform/misc/analysis_operands.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace dalkhost::cli;
using dalkhost::ExprNode;
using dalkhost::Wide;

// Two verbs over grid objects that share only the command context. The info verb hands a helper a
// factory, which makes a grid, binds it to a path and passes on any failing HRESULT in place of
// the object. The calc verb parses its text, registers inputs and output, prepares an analysis
// environment, and lets a tree of grids compose one statement before the root grid evaluates it.
// Paths are registered and probed before the tree is built, so that a bad path is reported by its
// name and not as a failure of the grids.
int RunGridInfo(Context& ctx) {
    return dalkhost::BandInfo(ctx, "grid", [](const std::string& path, ComPtr<IUnknown>& object) {
        ComPtr<IGrid> grid;
        HRESULT hr = YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid());
        if (SUCCEEDED(hr)) hr = grid->BindPath(::BString(Wide(path).c_str()).Get(), VARIANT_FALSE, nullptr);
        if (SUCCEEDED(hr)) object = ComPtr<IUnknown>(grid.Get());
        return hr;
    });
}

// Two names for the output run through this method: out is what was typed and appears in the
// printed lines, while written is the path the grids are given. Swapping them would write past the
// staging or show the staging path.
int RunGridCalc(Context& ctx) {
    const std::string out = ctx.Text("-o");
    if (out.empty()) ctx.Refuse("calc needs -o OUT");
    ExprNode root;
    std::string why;
    if (!dalkhost::ParseExpression(ctx.Positional(1), root, why)) ctx.Refuse("EXPR: " + why);
    std::vector<std::string> rasters;
    dalkhost::CollectRasters(root, rasters);
    for (const std::string& path : rasters) ctx.AddInput(path);
    if (!ctx.Text("--mask").empty()) ctx.AddInput(ctx.Text("--mask"));
    const std::string written = ctx.Output(out, OutputKind::Raster);

    int failed = 0;
    // A null environment means that the helper has already put the exit code in failed, so it is
    // returned as it is.
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, written, failed);
    if (!environment) return failed;
    // Each raster is opened once just to test it, and the dataset is released at the end of its
    // turn of the loop.
    for (const std::string& path : rasters) {
        ComPtr<IRasterDataset> probe;
        if (HRESULT hr = dalk::host::OpenRasterDataset(path, &probe); FAILED(hr)) return ctx.FailOpen(path, hr, Want::Raster);
    }
    ComPtr<IGrid> grid;
    HRESULT hr = dalkhost::GridTree(ctx, environment.Get()).Build(root, grid);
    // The root grid gets its output name before BuildExpression. Each step runs only if the one
    // before succeeded, so the check below sees the first failure.
    if (SUCCEEDED(hr)) hr = grid->put_OutputName(::BString(Wide(written).c_str()).Get());
    LONG counter = 0;
    if (SUCCEEDED(hr)) hr = grid->BuildExpression(&counter);
    if (FAILED(hr)) {
        const std::string errors = dalkhost::TakeMessageErrors(ctx);
        return ctx.Fail(errors.empty() ? "the grids could not be built" : errors, hr);
    }
    BSTR text = nullptr;
    // The string belongs to the caller and is freed after printing; a null text prints as empty,
    // and SysFreeString accepts null.
    grid->get_ExpressionText(&text);
    std::printf("statement: %s = %s\n", out.c_str(), String(text ? text : L"").ToUtf8().c_str());
    SysFreeString(text);
    hr = grid->Evaluate();
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? "the statement failed" : errors, hr);
    std::printf("done: %s\n", out.c_str());
    return 0;
}

dalkhost::AnalysisVerb CalcVerb() {
    return {"grid", "calc", "calc 'EXPR' -o OUT",
            "writes EXPR as a tree of grid objects, prints the statement they composed, evaluates it into OUT",
            {}, 1, 1, RunGridCalc};
}
dalkhost::AnalysisVerb InfoVerb() {
    return {"grid", "info", "info R",
            "what a grid bound to R answers as a raster band: size, cell size, extent, spatial reference, pixel type,\n"
            "      NoData and statistics (computed and stored when R has none, as gdalinfo -stats does)",
            {}, 1, 1, RunGridInfo};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(CalcVerb);
DALKHOST_ANALYSIS_VERB(InfoVerb);
