// dalkhost localfn OP IN... [--whole] [--mask M] -o OUT.tif
//
// Evaluates a local function cell by cell over the input rasters with the library's
// local-function evaluation: the inputs meet on one frame (the first input's spatial
// reference, the coarsest cell, their intersection), the result is limited to the cells
// where the mask M is valid, and it is saved as OUT.tif (never over an existing file).
// OP is a code or one of plus, minus, times, divide (two inputs, first band each), sum,
// min, max, mean (every band of every input; --whole passes multiband inputs whole).
#include "examples/command.h"
#include "examples/raster_command_support.h"
#include "callbacks/vu_callback_manager.h"
#include "platform/host/function/function_raster.h"
#include "platform/host/table/arrays.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <dlfcn.h>

#include <filesystem>
#include <map>

namespace {

using dalkhost::FailureText;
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

int RunLocalFunction(dalkhost::Library& lib, const std::vector<std::string>& args) {
    std::vector<std::string> inputs;
    std::string out, maskPath;
    bool whole = false;
    int32_t operation = -1;
    bool haveOperation = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--whole") whole = true;
        else if (args[i] == "--mask" && i + 1 < args.size()) maskPath = args[++i];
        else if (args[i] == "-o" && i + 1 < args.size()) out = args[++i];
        else if (!haveOperation) {
            if (!OperationCode(args[i], operation)) {
                std::fprintf(stderr, "localfn: unknown operation %s\n", args[i].c_str());
                return 2;
            }
            haveOperation = true;
        } else {
            inputs.push_back(args[i]);
        }
    }
    if (!haveOperation || inputs.empty() || out.empty()) {
        std::fprintf(stderr, "usage: dalkhost localfn OP IN... [--whole] [--mask M] -o OUT.tif\n");
        return 2;
    }
    namespace fs = std::filesystem;
    const fs::path target = fs::absolute(out);
    if (fs::exists(target)) {
        std::fprintf(stderr, "localfn: %s exists already\n", out.c_str());
        return 1;
    }
    auto evaluate = reinterpret_cast<EvaluateFn>(dlsym(lib.handle, "dalkEvaluateLocalFunction"));
    if (!evaluate) {
        std::fprintf(stderr, "localfn: the library exports no local-function evaluation\n");
        return 1;
    }
    std::vector<ComPtr<IRasterDataset>> datasets;
    if (!dalkhost::OpenRasters("localfn", inputs, datasets)) return 1;
    ComPtr<IArray> array = dalk::host::table::CreateArray();
    for (auto& dataset : datasets) array->Add(dataset.Get());
    auto environment = dalk::host::CreateEnvironment();
    if (!maskPath.empty()) {
        std::vector<ComPtr<IRasterDataset>> mask;
        if (!dalkhost::OpenRasters("localfn", {maskPath}, mask)) return 1;
        ComPtr<IGeoDataset> geo;
        QueryTo(mask[0].Get(), &geo);
        environment->putref_Mask(geo.Get());
    }
    ComPtr<IWorkspace> workspace;
    if (HRESULT hr = dalk::host::OpenFileWorkspace(target.parent_path().string(), &workspace); FAILED(hr)) {
        std::fprintf(stderr, "localfn: no folder %s (%s)\n", target.parent_path().c_str(), FailureText(hr).c_str());
        return 1;
    }
    auto name = dalk::host::CreateRasterDatasetName(workspace.Get(), dalk::host::detail::FromUtf8(target.filename().string()));
    // Held for the call, so that the message the evaluation leaves stays to be read.
    ComPtr<IVUCallbackManager> messages;
    YbCreateInstance(dalk::kClsidVUCallbackManager, nullptr, 23, uuidof<IVUCallbackManager>(), messages.AsVoid());
    ComPtr<IGeoDataset> result;
    const HRESULT hr = evaluate(operation, array.Get(), whole, environment.Get(), name.Get(), &result);
    if (FAILED(hr)) {
        LONG kind = 0, code = 0;
        ::BString t1, t2;
        if (messages && SUCCEEDED(messages->GetMessage(&kind, &code, &t1, &t2)) && code != 0)
            std::fprintf(stderr, "localfn: message %d\n", code);
        std::fprintf(stderr, "localfn: failed (%s)\n", FailureText(hr).c_str());
        return 1;
    }
    ComPtr<IRasterProps> props;
    LONG w = 0, h = 0;
    if (SUCCEEDED(QueryTo(result.Get(), &props))) props->get_Width(&w), props->get_Height(&h);
    std::printf("saved %s: %d x %d cells\n", target.c_str(), w, h);
    return 0;
}

}  // namespace

DALKHOST_COMMAND("localfn", "localfn OP IN... [--whole] [--mask M] -o OUT.tif",
                 "a local function cell by cell over rasters on one frame, masked and saved", RunLocalFunction);
