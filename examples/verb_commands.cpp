// dalkhost grid|band run FILE and grid merge-vat A B
//
// run names FILE to the engine with its StatementFile command (the grid through RunCommand)
// and runs the file's statements one by one: a statement ends with ";" at the end of a line,
// and may span lines. merge-vat copies the items of B's VAT into A's, rows matched by VALUE,
// and prints A's VAT.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/cli.h"
#include "examples/vat_print.h"

#include "engine/grid_engine.h"
#include "platform/misc/analysis_operands.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace dalkhost::cli;
using dalkhost::Wide;

// The path is made absolute before it is handed to the engine, so the name does not depend on a
// working directory. It is also registered as an input of the command.
std::string Checked(Context& ctx) {
    const std::string file = std::filesystem::absolute(ctx.Positional(1)).string();
    ctx.AddInput(file);
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) ctx.Refuse("FILE '" + ctx.Positional(1) + "' is not a file");
    return file;
}

int RunGridRun(Context& ctx) {
    const std::string file = Checked(ctx);
    ComPtr<IGrid> grid;
    HRESULT hr = YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid());
    // The file has to be named before RunStatementFile, which takes no argument, and both calls go
    // to the same grid object.
    if (SUCCEEDED(hr)) hr = grid->RunCommand(::BString(L"StatementFile").Get(), ::BString(Wide(file).c_str()).Get());
    if (FAILED(hr)) return dalkhost::FailWithMessages(ctx, "cannot name the statement file '" + file + "'", hr);
    // The two failures have separate texts, so that a file that could not be named can be told
    // from a statement that failed while running.
    if (FAILED(hr = grid->RunStatementFile())) return dalkhost::FailWithMessages(ctx, "the statement file '" + file + "' failed", hr);
    std::printf("done: %s\n", ctx.Positional(1).c_str());
    return 0;
}

// Unlike the grid verb, this names the file on the engine object and runs it from a band created
// afterwards. Nothing passes the file from one to the other here, so the naming must succeed
// first.
int RunBandRun(Context& ctx) {
    const std::string file = Checked(ctx);
    ComPtr<IGridEngine> engine;
    ComPtr<IVUBand> band;
    HRESULT hr = YbCreateInstance(dalk::kClsidGridEngine, nullptr, 23, uuidof<IGridEngine>(), engine.AsVoid());
    // ExecuteCommand takes the command and its argument as one string, separated by a blank.
    if (SUCCEEDED(hr)) hr = engine->ExecuteCommand(::BString(Wide("StatementFile " + file).c_str()).Get());
    if (FAILED(hr)) return dalkhost::FailWithMessages(ctx, "cannot name the statement file '" + file + "'", hr);
    hr = YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IVUBand>(), band.AsVoid());
    if (SUCCEEDED(hr)) hr = band->RunStatementFile();
    if (FAILED(hr)) return dalkhost::FailWithMessages(ctx, "the statement file '" + file + "' failed", hr);
    std::printf("done: %s\n", ctx.Positional(1).c_str());
    return 0;
}

HRESULT BindGrid(const std::string& path, ComPtr<IGrid>& grid) {
    HRESULT hr = YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid());
    return SUCCEEDED(hr) ? grid->BindPath(::BString(Wide(path).c_str()).Get(), VARIANT_FALSE, nullptr) : hr;
}

int RunMergeVat(Context& ctx) {
    const std::string target = ctx.Positional(1), source = ctx.Positional(2);
    // Only the source is registered as an input; the target is the grid whose table the merge
    // changes.
    ctx.AddInput(source);
    ComPtr<IGrid> a, b;
    // Both rasters are opened before either is bound, so a bad path is reported under its own name
    // and before anything is merged.
    for (const std::string& path : {target, source}) {
        ComPtr<IRasterDataset> probe;
        if (HRESULT hr = dalk::host::OpenRasterDataset(path, &probe); FAILED(hr))
            return ctx.FailOpen(path, hr, Want::Raster);
    }
    // Each step runs only if the one before it succeeded, so `hr` holds the first failure. The
    // direction matters: `a` is the target and receives the items of `b`.
    HRESULT hr = BindGrid(target, a);
    if (SUCCEEDED(hr)) hr = BindGrid(source, b);
    if (SUCCEEDED(hr)) hr = a->MergeVat(b.Get());
    if (FAILED(hr)) return dalkhost::FailWithMessages(ctx, "cannot merge the VAT of '" + source + "' into '" + target + "'", hr);
    // The table is read again from the target's .vat.dbf file, not taken from the grid object.
    return dalkhost::PrintVat(ctx, target);
}

dalkhost::AnalysisVerb GridRun() {
    // The handler reads FILE as Positional(1); the pair 1, 1 matches that single operand.
    return {"grid", "run", "run FILE", "runs the statements of FILE, each ending with ';', one by one", {}, 1, 1,
            RunGridRun};
}
dalkhost::AnalysisVerb BandRun() {
    return {"band", "run", "run FILE", "runs the statements of FILE, each ending with ';', one by one", {}, 1, 1,
            RunBandRun};
}
dalkhost::AnalysisVerb GridMergeVat() {
    // Here the pair is 2, 2, for A and B, which RunMergeVat reads as Positional(1) and
    // Positional(2).
    return {"grid", "merge-vat", "merge-vat A B",
            "copies the items of B's VAT into A's (rows matched by VALUE) and prints A's VAT", {}, 2, 2, RunMergeVat};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(GridRun);
DALKHOST_ANALYSIS_VERB(BandRun);
DALKHOST_ANALYSIS_VERB(GridMergeVat);
