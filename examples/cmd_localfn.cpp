// dalkhost localfn OP IN... [--whole] [--mask M] -o OUT.tif
//
// Evaluates a local function cell by cell over the input rasters with the library's
// local-function evaluation: the inputs meet on one frame (the first input's spatial
// reference, the coarsest cell, their intersection), the result is limited to the cells
// where the mask M is valid, and it is saved as OUT.tif (never over an existing file).
// OP is a code or one of plus, minus, times, divide (two inputs, first band each), sum,
// min, max, mean (every band of every input; --whole passes multiband inputs whole).
#include "examples/cli.h"
#include "callbacks/vu_callback_manager.h"
#include "platform/host/object.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/table/arrays.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <dlfcn.h>

#include <charconv>
#include <filesystem>
#include <map>

namespace {

using namespace dalkhost::cli;
using EvaluateFn = LONG (*)(int32_t, IArray*, bool, IRasterAnalysisEnvironment*, IDatasetName*, IGeoDataset**);

bool OperationCode(const std::string& text, int32_t& code) {
    static const std::map<std::string, int32_t> names = {{"plus", 1}, {"minus", 2}, {"times", 3}, {"divide", 4},
                                                         {"sum", 40}, {"min", 41},  {"max", 42},   {"mean", 43}};
    if (auto it = names.find(text); it != names.end()) {
        code = it->second;
        return true;
    }
    auto res = std::from_chars(text.data(), text.data() + text.size(), code);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

Subcommand LocalFunctionCommand() {
    Subcommand command;
    command.name = "localfn";
    command.synopsis = "localfn OP IN... [--whole] [--mask M] -o OUT.tif";
    command.summary = "a local function cell by cell over rasters on one frame, masked and saved";
    command.description =
        "Evaluates a local function cell by cell over the input rasters with the library's local-function\n"
        "evaluation: the inputs meet on one frame (the first input's spatial reference, the coarsest cell, their\n"
        "intersection), the result is limited to the cells where the mask M is valid, and it is saved as OUT.";
    command.options = {Flag("--whole", "pass multiband inputs whole"),
                       TextOption("--mask", "M", "a raster: only cells where M is valid are computed"),
                       TextOption("-o", "OUT.tif", "the output raster (needed)")};
    command.minPositionals = 2;
    command.maxPositionals = 4096;
    command.keywords = {{"operations (OP)", "plus, minus, times, divide (two inputs, first band each); sum, min, max, mean\n"
                                            "  (every band of every input); or the operation's code"}};
    command.example = "dalkhost localfn mean a.tif b.tif --mask m.tif -o mean.tif";
    command.features = kRasterOutputs | kProgress;
    return command;
}

int RunLocalFunction(Context& ctx) {
    int32_t operation = -1;
    if (!OperationCode(ctx.Positional(0), operation)) ctx.Refuse("unknown operation '" + ctx.Positional(0) + "' (see --help)");
    const std::vector<std::string> inputs(ctx.Positionals().begin() + 1, ctx.Positionals().end());
    const std::string out = ctx.Text("-o"), maskPath = ctx.Text("--mask");
    if (out.empty()) ctx.Refuse("-o OUT.tif is needed");
    for (const std::string& input : inputs) ctx.AddInput(input);
    if (!maskPath.empty()) ctx.AddInput(maskPath);
    const std::filesystem::path staged = ctx.Output(out, OutputKind::Raster);
    auto evaluate = reinterpret_cast<EvaluateFn>(dlsym(ctx.lib.handle, "dalkEvaluateLocalFunction"));
    if (!evaluate) return ctx.Fail("the library exports no local-function evaluation");
    ComPtr<IArray> array = dalk::host::table::CreateArray();
    for (const std::string& input : inputs) {
        ComPtr<IRasterDataset> dataset;
        if (HRESULT hr = dalk::host::OpenRasterDataset(input, &dataset); FAILED(hr)) return ctx.FailOpen(input, hr, Want::Raster);
        array->Add(dataset.Get());
    }
    auto environment = dalk::host::CreateEnvironment();
    ComPtr<IRasterDataset> mask;
    if (!maskPath.empty()) {
        if (HRESULT hr = dalk::host::OpenRasterDataset(maskPath, &mask); FAILED(hr)) return ctx.FailOpen(maskPath, hr, Want::Raster);
        ComPtr<IGeoDataset> geo;
        QueryTo(mask.Get(), &geo);
        environment->putref_Mask(geo.Get());
    }
    ComPtr<IWorkspace> workspace;
    if (HRESULT hr = dalk::host::OpenFileWorkspace(staged.parent_path().string(), &workspace); FAILED(hr))
        return ctx.Fail("cannot write '" + out + "'", hr);
    auto name = dalk::host::CreateRasterDatasetName(workspace.Get(), dalk::host::detail::FromUtf8(staged.filename().string()));
    // Held for the call, so that the message the evaluation leaves stays to be read.
    ComPtr<IVUCallbackManager> messages;
    YbCreateInstance(dalk::kClsidVUCallbackManager, nullptr, 23, uuidof<IVUCallbackManager>(), messages.AsVoid());
    ComPtr<IGeoDataset> result;
    const HRESULT hr = evaluate(operation, array.Get(), ctx.Has("--whole"), environment.Get(), name.Get(), &result);
    if (FAILED(hr)) {
        LONG kind = 0, code = 0;
        ::BString t1, t2;
        std::string what = "the local function failed";
        // The message the evaluation leaves names no subject: the operation and its inputs are it.
        if (messages && SUCCEEDED(messages->GetMessage(&kind, &code, &t1, &t2)) && code != 0) {
            const std::wstring subject = t1.IsEmpty() ? String816Helper::convert("operation " + ctx.Positional(0) + " on " +
                                                                                 Integer(int64_t(inputs.size())) + " input(s)").str()
                                                      : std::wstring(t1.c_str());
            what += "; " + NumberedMessage(code, {subject, t2.IsEmpty() ? std::wstring() : std::wstring(t2.c_str())});
        }
        return ctx.Fail(what, hr);
    }
    ComPtr<IRasterProps> props;
    LONG w = 0, h = 0;
    if (SUCCEEDED(QueryTo(result.Get(), &props))) props->get_Width(&w), props->get_Height(&h);
    std::printf("saved %s: %d x %d cells\n", std::filesystem::absolute(out).lexically_normal().c_str(), w, h);
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(LocalFunctionCommand, RunLocalFunction);
