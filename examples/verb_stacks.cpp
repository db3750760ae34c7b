// dalkhost grid|band stack OUT A B C ... and grid stack-path R
//
// stack writes the stack OUT of the grids A, B, C, ... in that band order (an extensionless
// multi-band native grid with its stack table OUT.stk.dbf) through the grid's MakeIndexStack
// or the band's MakeStack. stack-path prints the path of the stack that holds R: R itself
// when it is a stack in its own folder, else a new stack of R's bands saved in that folder.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/cli.h"
#include "examples/vat_print.h"
#include "examples/outputs.h"

#include "grid/stacks.h"
#include "platform/misc/analysis_operands.h"
#include "platform/host/environment.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace dalkhost::cli;
using dalkhost::Wide;

// Positional 1 is OUT and the member grids start at 2. The member paths are joined in argument
// order, which fixes the band order, and go to the grid or the band with the same three arguments.
// kGrid picks the object at compile time.
template <bool kGrid>
int RunStack(Context& ctx) {
    const std::string out = std::filesystem::absolute(ctx.Positional(1)).string();
    std::string list;
    for (size_t i = 2; i < ctx.Positionals().size(); ++i) {
        const std::string member = std::filesystem::absolute(ctx.Positional(i)).string();
        ctx.AddInput(member);
        // Opening the member here lets the message name the one that cannot be read; the probe is
        // released at the end of its turn, before the stack is made.
        ComPtr<IRasterDataset> probe;
        if (HRESULT hr = dalk::host::OpenRasterDataset(member, &probe); FAILED(hr))
            return ctx.FailOpen(ctx.Positional(i), hr, Want::Raster);
        if (SameFile(member, out)) ctx.Refuse("OUT is one of the grids");
        // Absolute paths keep the list independent of the working directory. The separator follows
        // the last member too: a and b in /d give "/d/a;/d/b;".
        list += member + ";";
    }
    // A dot in the name is enough to refuse: "/d/run.2" has the extension ".2".
    if (std::filesystem::path(out).has_extension()) ctx.Refuse("OUT is a stack: a name without an extension");
    // Two positionals are not members: the one at index 0 and OUT. For OUT A B C the size is 5 and
    // the count 3, matching the paths in the list.
    const LONG count = static_cast<LONG>(ctx.Positionals().size() - 2);
    ::BString stack(Wide(out).c_str()), paths(Wide(list).c_str());
    HRESULT hr = S_OK;
    if constexpr (kGrid) {
        ComPtr<IGrid> grid;
        hr = YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid());
        if (SUCCEEDED(hr)) hr = grid->MakeIndexStack(stack.Get(), count, paths.Get());
    } else {
        ComPtr<IBandStackMaker> band;
        hr = YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IBandStackMaker>(), band.AsVoid());
        if (SUCCEEDED(hr)) hr = band->MakeStack(stack.Get(), count, paths.Get());
    }
    if (FAILED(hr)) return dalkhost::FailWithMessages(ctx, "cannot make the stack '" + ctx.Positional(1) + "'", hr);
    std::printf("stack: %s (%ld grids)\n", ctx.Positional(1).c_str(), static_cast<long>(count));
    return 0;
}

int RunStackPath(Context& ctx) {
    const std::string path = std::filesystem::absolute(ctx.Positional(1)).string();
    ctx.AddInput(path);
    ComPtr<IRasterDataset> dataset;
    if (HRESULT hr = dalk::host::OpenRasterDataset(path, &dataset); FAILED(hr))
        return ctx.FailOpen(ctx.Positional(1), hr, Want::Raster);
    ComPtr<IGrid> grid;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
    // hr carries the first failure down the chain: the steps after it are skipped, so one check
    // covers them.
    HRESULT hr = YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid());
    // The folder is R's parent: /d/run/a gives /d/run. GetStackPath takes no folder argument, so
    // it is set as the output workspace of an environment, and the environment is handed to the
    // grid before the call.
    if (SUCCEEDED(hr)) hr = dalk::host::OpenFileWorkspace(std::filesystem::path(path).parent_path().string(), &workspace);
    if (SUCCEEDED(hr))
        hr = YbCreateInstance(dalk::host::CLSID_RasterAnalysisEnvironment, nullptr, 23,
                              uuidof<IRasterAnalysisEnvironment>(), environment.AsVoid());
    if (SUCCEEDED(hr)) hr = environment->putref_OutWorkspace(workspace.Get());
    if (SUCCEEDED(hr)) hr = grid->putref_Environment(environment.Get());
    BSTR stack = nullptr;
    if (SUCCEEDED(hr)) hr = grid->GetStackPath(dataset.Get(), &stack);
    if (FAILED(hr)) return dalkhost::FailWithMessages(ctx, "no stack of '" + ctx.Positional(1) + "' in its folder", hr);
    // A null string prints as an empty line; SysFreeString accepts null as well.
    std::printf("%s\n", String(stack ? stack : L"").ToUtf8().c_str());
    SysFreeString(stack);
    return 0;
}

// The least count, 2, is OUT and one member.
dalkhost::AnalysisVerb GridStack() {
    return {"grid", "stack", "stack OUT A B ...", "writes the stack OUT of the grids A, B, ... in that band order", {},
            2, 10000, RunStack<true>};
}
dalkhost::AnalysisVerb BandStack() {
    return {"band", "stack", "stack OUT A B ...", "writes the stack OUT of the grids A, B, ... in that band order", {},
            2, 10000, RunStack<false>};
}
dalkhost::AnalysisVerb GridStackPath() {
    return {"grid", "stack-path", "stack-path R", "the stack holding R: R when it is a stack of its folder, else R saved there as a new stack", {}, 1,
            1, RunStackPath};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(GridStack);
DALKHOST_ANALYSIS_VERB(BandStack);
DALKHOST_ANALYSIS_VERB(GridStackPath);
