// dalkhost mapalg [--cell C|MaxOf|MinOf] [--extent XMIN YMIN XMAX YMAX|MaxOf|MinOf] [--mask M]
//                 [--verify off|on|error] 'OUT = EXPR'
//
// Runs one map-algebra statement through the library's GridEngine: the options become an
// analysis environment of the host, which GridEngine turns into the engine's set-up
// commands; then the statement runs. OUT is a .tif path, an extensionless native grid or
// in_memory\name. The engine's messages are printed; the exit code is 1 when the statement
// failed, 2 for a usage error.
#include "examples/command.h"
#include "examples/library.h"

#include "engine/grid_engine.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <vector>

namespace {

using dalk::host::PostedMessage;

// Setting types as the engine reads them.
constexpr LONG kMaxOf = 1;
constexpr LONG kMinOf = 2;
constexpr LONG kAsSpecified = 3;

bool ParseNumber(const std::string& text, double& value) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

LONG KindWord(const std::string& word) {
    if (word == "MaxOf" || word == "maxof") return kMaxOf;
    if (word == "MinOf" || word == "minof") return kMinOf;
    return 0;
}

int Usage(const char* why) {
    std::fprintf(stderr, "mapalg: %s\nusage: dalkhost mapalg [--cell C|MaxOf|MinOf] "
                         "[--extent XMIN YMIN XMAX YMAX|MaxOf|MinOf] [--mask M] [--verify off|on|error] 'OUT = EXPR'\n",
                 why);
    return 2;
}

// Prints the messages the library posted on this thread; true when one was an error.
bool PrintMessages() {
    bool error = false;
    for (const PostedMessage& m : dalk::host::TakeThreadMessages()) {
        const char* kind = FAILED(m.hr) ? "error" : m.hr == 1 ? "warning" : "message";
        error = error || FAILED(m.hr);
        const std::string text = String(m.text).ToUtf8();
        size_t start = 0;
        while (start <= text.size()) {
            size_t end = text.find('\n', start);
            std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (m.number != 0)
                std::fprintf(stderr, "%s %d: %s\n", kind, m.number, line.c_str());
            else
                std::fprintf(stderr, "%s: %s\n", kind, line.c_str());
            if (end == std::string::npos) break;
            start = end + 1;
        }
    }
    return error;
}

int RunMapalg(dalkhost::Library& lib, const std::vector<std::string>& args) {
    auto environment = dalk::host::CreateEnvironment();
    if (!environment) {
        std::fprintf(stderr, "mapalg: the host made no analysis environment\n");
        return 1;
    }
    std::vector<ComPtr<IRasterDataset>> keep;
    std::string statement;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--cell") {
            if (i + 1 >= args.size()) return Usage("--cell needs a size, MaxOf or MinOf");
            const std::string& v = args[++i];
            double size = 0;
            if (LONG kind = KindWord(v)) {
                environment->SetCellSize(kind, nullptr, nullptr);
            } else if (ParseNumber(v, size) && size > 0) {
                dalk::VariantHolder value(size);
                environment->SetCellSize(kAsSpecified, &value, nullptr);
            } else {
                return Usage("--cell needs a positive size, MaxOf or MinOf");
            }
        } else if (a == "--extent") {
            if (i + 1 >= args.size()) return Usage("--extent needs four numbers, MaxOf or MinOf");
            if (LONG kind = KindWord(args[i + 1])) {
                ++i;
                environment->SetExtent(kind, nullptr, nullptr);
                continue;
            }
            double box[4];
            if (i + 4 >= args.size()) return Usage("--extent needs XMIN YMIN XMAX YMAX");
            for (double& v : box)
                if (!ParseNumber(args[++i], v)) return Usage("--extent needs XMIN YMIN XMAX YMAX as numbers");
            if (!(box[0] < box[2]) || !(box[1] < box[3])) return Usage("--extent needs XMIN < XMAX and YMIN < YMAX");
            dalk::VariantHolder value(static_cast<IUnknown*>(dalk::host::CreateEnvelope(box[0], box[1], box[2], box[3]).Get()));
            if (FAILED(environment->SetExtent(kAsSpecified, &value, nullptr))) return Usage("--extent was refused");
        } else if (a == "--mask") {
            if (i + 1 >= args.size()) return Usage("--mask needs a raster");
            ComPtr<IRasterDataset> mask;
            if (HRESULT hr = dalk::host::OpenRasterDataset(args[++i], &mask); FAILED(hr)) {
                std::fprintf(stderr, "mapalg: cannot open the mask %s (%s)\n", args[i].c_str(), dalkhost::ResultText(hr).c_str());
                PrintMessages();
                return 1;
            }
            keep.push_back(mask);
            environment->putref_Mask(mask.As<IGeoDataset>().Get());
        } else if (a == "--verify") {
            if (i + 1 >= args.size()) return Usage("--verify needs off, on or error");
            const std::string& v = args[++i];
            LONG type = v == "off" ? 1 : v == "on" ? 2 : v == "error" ? 3 : 0;
            if (!type) return Usage("--verify needs off, on or error");
            environment->put_VerifyType(type);
        } else if (a.rfind("--", 0) == 0) {
            return Usage(("unknown option " + a).c_str());
        } else {
            statement += (statement.empty() ? "" : " ") + a;
        }
    }
    if (statement.find('=') == std::string::npos) return Usage("the statement must be OUT = EXPR");

    IClassFactory* factory = nullptr;
    HRESULT hr = lib.DllGetClassObject(dalk::kClsidGridEngine, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory));
    if (FAILED(hr) || !factory) {
        std::fprintf(stderr, "mapalg: no GridEngine class (%s)\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    ComPtr<IGridEngine> engine;
    hr = factory->CreateInstance(nullptr, uuidof<IGridEngine>(), engine.AsVoid());
    factory->Release();
    if (FAILED(hr) || !engine) {
        std::fprintf(stderr, "mapalg: GridEngine could not be made (%s)\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    hr = engine->SetAnalysisEnvironment(environment.Get());
    if (FAILED(hr)) {
        std::fprintf(stderr, "mapalg: the analysis environment was refused (%s)\n", dalkhost::ResultText(hr).c_str());
        PrintMessages();
        return 1;
    }
    BString text(String(statement).c_str());
    hr = engine->ExecuteCommand(text);
    PrintMessages();
    if (FAILED(hr)) {
        std::fprintf(stderr, "mapalg: the statement failed (%s)\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    std::printf("done: %s\n", statement.c_str());
    return 0;
}

}  // namespace

DALKHOST_COMMAND("mapalg",
                 "mapalg [--cell C|MaxOf|MinOf] [--extent XMIN YMIN XMAX YMAX|MaxOf|MinOf] [--mask M] "
                 "[--verify off|on|error] 'OUT = EXPR'",
                 "runs one map-algebra statement through the library's grid engine", RunMapalg);
