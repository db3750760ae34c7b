// dalkhost gpu [--target 1|3]
//
// Runs the library's CPU-or-GPU decision of GPU raster functions and prints it: whether a
// device program was set up, the result, and the message left for the thread.
#include "examples/cli.h"
#include "callbacks/vu_callback_manager.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

using namespace dalkhost::cli;
using DecisionFn = HRESULT (*)(int32_t, GUID, bool*);
constexpr GUID kProbeProgram = dalk::ParseGuid("{6A1F3C52-7E0B-4D4B-9C61-2B9E4A1D0F33}");

Subcommand GpuCommand() {
    Subcommand command;
    command.name = "gpu";
    command.synopsis = "gpu [--target 1|3]";
    command.summary = "whether GPU functions run on a device here, and why";
    command.description =
        "Runs the library's CPU-or-GPU decision of GPU raster functions and prints whether a device program was set\n"
        "up, the result and the message left for the thread.";
    command.options = {TextOption("--target", "1|3", "the processor type asked for: 1 CPU or GPU, 3 GPU only")};
    command.keywords = {{"targets (--target)", "1 (a device when there is one, else the CPU), 3 (a device or failure)"}};
    command.example = "dalkhost gpu --target 3";
    return command;
}

int RunGpu(Context& ctx) {
    int32_t target = 0;
    if (ctx.Has("--target")) {
        const std::string value = ctx.Text("--target");
        if (value != "1" && value != "3") ctx.Refuse("--target takes 1 or 3, not '" + value + "'");
        target = value == "1" ? 1 : 3;
    }
    auto decide = reinterpret_cast<DecisionFn>(dlsym(ctx.lib.handle, "dalkGpuDecision"));
    if (!decide) return ctx.Fail("the library exports no GPU decision");
    // Held for the call, so that the message the decision leaves stays to be read.
    ComPtr<IVUCallbackManager> messages;
    YbCreateInstance(dalk::kClsidVUCallbackManager, nullptr, 23, uuidof<IVUCallbackManager>(), messages.AsVoid());
    if (messages) messages->SetMessage(dalk::kMessageNone, 0, nullptr, nullptr);
    bool device = false;
    const HRESULT hr = decide(target, kProbeProgram, &device);
    LONG kind = dalk::kMessageNone, code = 0;
    ::BString t1, t2;
    if (messages) messages->GetMessage(&kind, &code, &t1, &t2);
    std::printf("device: %s\nresult: %s\n", device ? "GPU" : "CPU", dalkhost::ResultText(hr).c_str());
    // A first text that is the catalogue's own text of the number is no subject.
    if (kind != dalk::kMessageNone && code != 0) {
        std::wstring first = t1.IsEmpty() ? std::wstring() : std::wstring(t1.c_str());
        if (first == dalk::host::MessageText(code)) first.clear();
        std::printf("%s (kind %d)\n",
                    NumberedMessage(code, {first, t2.IsEmpty() ? std::wstring() : std::wstring(t2.c_str())}).c_str(), kind);
    }
    if (FAILED(hr)) return ctx.Fail("no device runs GPU functions here", hr);
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(GpuCommand, RunGpu);
