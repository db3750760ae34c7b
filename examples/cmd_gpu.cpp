// dalkhost gpu [--target 1|3]
//
// Runs the library's CPU-or-GPU decision of GPU raster functions and prints it: whether a
// device program was set up, the result, and the message left for the thread.
#include "examples/command.h"
#include "examples/library.h"
#include "callbacks/vu_callback_manager.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <dlfcn.h>

#include <cstdio>

namespace {

using DecisionFn = HRESULT (*)(int32_t, GUID, bool*);
constexpr GUID kProbeProgram = dalk::ParseGuid("{6A1F3C52-7E0B-4D4B-9C61-2B9E4A1D0F33}");

int RunGpu(dalkhost::Library& lib, const std::vector<std::string>& args) {
    int32_t target = 0;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--target" && i + 1 < args.size() && (args[i + 1] == "1" || args[i + 1] == "3")) {
            target = args[++i] == "1" ? 1 : 3;
        } else {
            std::fprintf(stderr, "usage: dalkhost gpu [--target 1|3]\n");
            return 2;
        }
    }
    auto decide = reinterpret_cast<DecisionFn>(dlsym(lib.handle, "dalkGpuDecision"));
    if (!decide) {
        std::fprintf(stderr, "gpu: the library exports no GPU decision\n");
        return 1;
    }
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
    if (kind != dalk::kMessageNone && code != 0)
        std::printf("message %d (kind %d): %ls\n", code, kind, t1.c_str());
    return FAILED(hr) ? 1 : 0;
}

}  // namespace

DALKHOST_COMMAND("gpu", "gpu [--target 1|3]", "whether GPU functions run on a device here, and why", RunGpu);
