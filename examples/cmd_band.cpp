// dalkhost band [--ws DIR] [--cell C] [--extent X0 Y0 X1 Y1] [--mask M] calc 'EXPR' -o OUT
//
// The analysis band's twin of `dalkhost grid calc`: every raster becomes a symbol of the
// thread's symbol table, every operator or function a band made by the symbol utility and
// written by the band's builders; OUT is named by the symbol utility, and a band that must
// run on its own writes into a scratch folder removed with the run. Prints the statement
// text the bands composed, evaluates it and saves the result.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/band_tree.h"
#include "examples/cli.h"
#include "examples/raster_command_support.h"

#include "engine/vu_symbol_table_interfaces.h"
#include "engine/vu_symbol_util.h"
#include "platform/com/variant.h"
#include "platform/misc/analysis_operands.h"
#include "platform/pramlet/symbol_object.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace dalkhost::cli;
using dalkhost::ExprNode;

using dalkhost::Wide;

int RunBandInfo(Context& ctx) {
    dalkhost::BandTree tree(ctx, nullptr);
    return dalkhost::BandInfo(ctx, "band", [&](const std::string& path, ComPtr<IUnknown>& object) {
        ComPtr<IVUBand> band;
        HRESULT hr = tree.Start("");
        if (SUCCEEDED(hr)) hr = tree.Wrap(path, band);
        if (SUCCEEDED(hr)) object = ComPtr<IUnknown>(band.Get());
        return hr;
    });
}

int RunBandCalc(Context& ctx) {
    const std::string out = ctx.Text("-o");
    if (out.empty()) ctx.Refuse("calc needs -o OUT");
    ExprNode root;
    std::string why;
    if (!dalkhost::ParseExpression(ctx.Positional(1), root, why)) ctx.Refuse("EXPR: " + why);
    if (root.kind == ExprNode::Kind::Raster) ctx.Refuse("EXPR names a raster and computes nothing");
    std::vector<std::string> rasters;
    dalkhost::CollectRasters(root, rasters);
    for (const std::string& path : rasters) ctx.AddInput(path);
    if (!ctx.Text("--mask").empty()) ctx.AddInput(ctx.Text("--mask"));
    const std::filesystem::path written = ctx.Output(out, OutputKind::Raster);

    int failed = 0;
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, written.string(), failed);
    if (!environment) return failed;
    for (const std::string& path : rasters) {
        ComPtr<IRasterDataset> probe;
        if (HRESULT hr = dalk::host::OpenRasterDataset(path, &probe); FAILED(hr)) return ctx.FailOpen(path, hr, Want::Raster);
    }
    ComPtr<IWorkspace> workspace;
    if (HRESULT hr = dalk::host::OpenFileWorkspace(written.parent_path().string(), &workspace); FAILED(hr))
        return ctx.Fail("cannot write '" + out + "'", hr);
    ComPtr<IVUBand> band;
    HRESULT hr = S_OK;
    {
        dalkhost::BandTree tree(ctx, environment.Get());
        hr = tree.Start(ctx.Scratch(written.parent_path().string()));
        if (SUCCEEDED(hr)) hr = tree.BuildRoot(root, workspace.Get(), written.filename().string(), band);
        LONG counter = 0;
        if (SUCCEEDED(hr)) hr = band->BuildExpression(&counter);
        if (FAILED(hr)) {
            const std::string errors = dalkhost::TakeMessageErrors(ctx);
            return ctx.Fail(errors.empty() ? "the bands could not be built" : errors, hr);
        }
        BSTR text = nullptr;
        band->get_ExpressionText(&text);
        std::printf("statement: %s = %s\n", out.c_str(), String(text ? text : L"").ToUtf8().c_str());
        SysFreeString(text);
        hr = band->Evaluate();
        band.Reset();
    }
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? "the statement failed" : errors, hr);
    std::printf("done: %s\n", out.c_str());
    return 0;
}

dalkhost::AnalysisVerb CalcVerb() {
    return {"band", "calc", "calc 'EXPR' -o OUT",
            "writes EXPR as a tree of analysis bands over symbols (functions of one to three arguments), prints the\n"
            "      statement they composed, evaluates it into OUT",
            {}, 1, 1, RunBandCalc};
}
dalkhost::AnalysisVerb InfoVerb() {
    return {"band", "info", "info R", "what a band bound to R through its symbol answers, as 'grid info' does", {}, 1, 1,
            RunBandInfo};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(CalcVerb);
DALKHOST_ANALYSIS_VERB(InfoVerb);
