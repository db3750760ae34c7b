// dalkhost band [--ws DIR] [--cell C] [--extent X0 Y0 X1 Y1] [--mask M] cutfill BEFORE AFTER -o OUT [--z F]
//
// The analysis band's cut and fill: BEFORE and AFTER become symbols of the thread's symbol
// table, a band named OUT by the symbol utility computes the regions where BEFORE - AFTER
// (times F) keeps one sign, and the value-attribute table of OUT (VALUE, COUNT, VOLUME,
// AREA) is printed as CSV. A positive VOLUME marks a region where BEFORE lies above AFTER.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/band_tree.h"
#include "examples/cli.h"
#include "examples/raster_command_support.h"
#include "examples/vat_print.h"

#include "platform/host/host.h"
#include "platform/misc/analysis_operands.h"

#include <filesystem>
#include <string>

namespace {

using namespace dalkhost::cli;

int RunCutFill(Context& ctx) {
    const std::string out = ctx.Text("-o");
    if (out.empty()) ctx.Refuse("cutfill needs -o OUT");
    const std::string before = ctx.Positional(1), after = ctx.Positional(2);
    ctx.AddInput(before);
    ctx.AddInput(after);
    if (!ctx.Text("--mask").empty()) ctx.AddInput(ctx.Text("--mask"));
    const double z = ctx.Number("--z", 1.0);
    const std::filesystem::path written = ctx.Output(out, OutputKind::Raster);

    int failed = 0;
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, written.string(), failed);
    if (!environment) return failed;
    for (const std::string& path : {before, after}) {
        ComPtr<IRasterDataset> probe;
        if (HRESULT hr = dalk::host::OpenRasterDataset(path, &probe); FAILED(hr)) return ctx.FailOpen(path, hr, Want::Raster);
    }
    ComPtr<IWorkspace> workspace;
    if (HRESULT hr = dalk::host::OpenFileWorkspace(written.parent_path().string(), &workspace); FAILED(hr))
        return ctx.Fail("cannot write '" + out + "'", hr);
    HRESULT hr = S_OK;
    {
        dalkhost::BandTree tree(ctx, environment.Get());
        ComPtr<IVUSymbol> a, b;
        ComPtr<IVUBand> band;
        hr = tree.Start("");
        if (SUCCEEDED(hr)) hr = tree.RasterSymbol(before, a);
        if (SUCCEEDED(hr)) hr = tree.RasterSymbol(after, b);
        if (SUCCEEDED(hr)) hr = tree.OutputBand(workspace.Get(), written.filename().string(), band);
        if (SUCCEEDED(hr)) hr = band->CutFill(a.Get(), b.Get(), nullptr, z);
    }
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? "cut and fill failed" : errors, hr);
    return dalkhost::PrintVat(ctx, written.string());
}

dalkhost::AnalysisVerb CutFillVerb() {
    return {"band",
            "cutfill",
            "cutfill BEFORE AFTER -o OUT [--z F]",
            "the regions where BEFORE - AFTER (times F) keeps one sign, written to OUT; prints OUT's table of VALUE,\n"
            "      COUNT, VOLUME (summed difference x cell area) and AREA (COUNT x cell area) as CSV",
            {NumberOption("--z", "F", "the factor of the difference (default 1)", -1e300, 1e300)},
            2,
            2,
            RunCutFill};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(CutFillVerb);
