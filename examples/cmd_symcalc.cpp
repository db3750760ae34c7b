// dalkhost symcalc [--cell C] [--extent XMIN YMIN XMAX YMAX] [--overwrite] --in NAME=RASTER ...
//                  OUT 'EXPR'
//
// Runs one map-algebra statement on the host's rasters through the library's symbols: each
// --in raster is registered in the thread's symbol table and NAME in EXPR stands for its
// symbol; OUT (a .tif path, an extensionless native grid or in_memory\name) is entered by
// the symbol utility, so the engine reads and writes everything through the callbacks on
// the analysis window. A file output is written under a staged name and renamed when the
// statement succeeded; an existing OUT is kept unless --overwrite is given. Exit code 1 when
// the statement failed, 2 for a usage error.
#include "examples/command.h"
#include "examples/library.h"

#include "callbacks/vu_callback_manager.h"
#include "engine/grid_engine.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "engine/vu_symbol_util.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/pramlet/symbol_object.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <unistd.h>

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Overwrite settings that let the symbol utility replace an existing output.
class ReplaceOutputs final : public IVUOverwriteSettings {
public:
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        if (riid != uuidof<IUnknown>() && riid != uuidof<IVUOverwriteSettings>()) return E_NOINTERFACE;
        *ppv = static_cast<IVUOverwriteSettings*>(this);
        return S_OK;
    }
    ULONG AddRef() override { return 2; }  // lives on the command's stack
    ULONG Release() override { return 1; }
    HRESULT get_KeepExistingOutputs(SHORT* keep) override { *keep = 0; return S_OK; }
    HRESULT get_OverwriteMode(LONG* mode) override { *mode = 1; return S_OK; }
};

int Usage(const char* why) {
    std::fprintf(stderr, "symcalc: %s\nusage: dalkhost symcalc [--cell C] [--extent XMIN YMIN XMAX YMAX] "
                         "[--overwrite] --in NAME=RASTER ... OUT 'EXPR'\n",
                 why);
    return 2;
}

bool Number(const std::string& text, double& value) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// One line per posted message; true when one of them was an error.
bool Report() {
    bool error = false;
    for (const dalk::host::PostedMessage& m : dalk::host::TakeThreadMessages()) {
        error = error || FAILED(m.hr);
        std::fprintf(stderr, "%s%s%s: %s\n", FAILED(m.hr) ? "error" : "message", m.number ? " " : "",
                     m.number ? std::to_string(m.number).c_str() : "", String(m.text).ToUtf8().c_str());
    }
    return error;
}

template <class T>
ComPtr<T> Make(dalkhost::Library& lib, REFCLSID clsid, const char* what) {
    IClassFactory* factory = nullptr;
    ComPtr<T> object;
    HRESULT hr = lib.DllGetClassObject(clsid, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory));
    if (SUCCEEDED(hr) && factory) {
        hr = factory->CreateInstance(nullptr, uuidof<T>(), object.AsVoid());
        factory->Release();
    }
    if (!object) std::fprintf(stderr, "symcalc: no %s (%s)\n", what, dalkhost::ResultText(hr).c_str());
    return object;
}

bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The expression with every whole-word NAME replaced by its symbol.
std::string Substitute(const std::string& expression, const std::vector<std::pair<std::string, std::string>>& names) {
    std::string out;
    size_t at = 0;
    while (at < expression.size()) {
        if (!IsNameChar(expression[at])) {
            out += expression[at++];
            continue;
        }
        size_t end = at;
        while (end < expression.size() && IsNameChar(expression[end])) ++end;
        std::string word = expression.substr(at, end - at);
        for (const auto& [name, symbol] : names)
            if (word == name) {
                word = symbol;
                break;
            }
        out += word;
        at = end;
    }
    return out;
}

int RunSymcalc(dalkhost::Library& lib, const std::vector<std::string>& args) {
    auto environment = dalk::host::CreateEnvironment();
    if (!environment) return Usage("the host made no analysis environment");
    std::vector<std::pair<std::string, std::string>> inputs;  // NAME, RASTER
    std::vector<std::string> rest;
    bool overwrite = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "--cell") {
            double size = 0;
            if (i + 1 >= args.size() || !Number(args[++i], size) || !(size > 0)) return Usage("--cell needs a positive size");
            dalk::VariantHolder value(size);
            environment->SetCellSize(RSK_AS_SPECIFIED, &value, nullptr);
        } else if (a == "--extent") {
            double box[4];
            if (i + 4 >= args.size()) return Usage("--extent needs XMIN YMIN XMAX YMAX");
            for (double& v : box)
                if (!Number(args[++i], v)) return Usage("--extent needs four numbers");
            if (!(box[0] < box[2]) || !(box[1] < box[3])) return Usage("--extent needs XMIN < XMAX and YMIN < YMAX");
            dalk::VariantHolder value(static_cast<IUnknown*>(dalk::host::CreateEnvelope(box[0], box[1], box[2], box[3]).Get()));
            environment->SetExtent(RSK_AS_SPECIFIED, &value, nullptr);
        } else if (a == "--overwrite") {
            overwrite = true;
        } else if (a == "--in") {
            if (i + 1 >= args.size()) return Usage("--in needs NAME=RASTER");
            const std::string& pair = args[++i];
            size_t eq = pair.find('=');
            if (eq == 0 || eq == std::string::npos || eq + 1 == pair.size()) return Usage("--in needs NAME=RASTER");
            std::string name = pair.substr(0, eq);
            for (char c : name)
                if (!IsNameChar(c)) return Usage("an input NAME is letters, digits and '_'");
            inputs.emplace_back(name, pair.substr(eq + 1));
        } else if (a.rfind("--", 0) == 0) {
            return Usage(("unknown option " + a).c_str());
        } else {
            rest.push_back(a);
        }
    }
    if (rest.size() < 2 || inputs.empty()) return Usage("give --in NAME=RASTER, OUT and EXPR");
    const std::string out = rest[0];
    std::string expression;
    for (size_t i = 1; i < rest.size(); ++i) expression += (i > 1 ? " " : "") + rest[i];

    ComPtr<IVURasterSymbolTable> rasters = Make<IVURasterSymbolTable>(lib, dalk::kClsidVUSymbolTable, "symbol table");
    ComPtr<IVUSymbolUtil> util = Make<IVUSymbolUtil>(lib, dalk::kClsidVUSymbolUtil, "symbol utility");
    ComPtr<IGridEngine> engine = Make<IGridEngine>(lib, dalk::kClsidGridEngine, "grid engine");
    // The callbacks serve symbols on the window of the thread's callback manager.
    ComPtr<IVUCallbackManager> callbacks = Make<IVUCallbackManager>(lib, dalk::kClsidVUCallbackManager, "callback manager");
    if (!rasters || !util || !engine || !callbacks) return 1;
    if (HRESULT hr = callbacks->SetAnalysisEnvironment(environment.Get()); FAILED(hr)) {
        Report();
        std::fprintf(stderr, "symcalc: the analysis environment was refused (%s)\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }

    std::vector<ComPtr<IRasterDataset>> held;
    std::vector<std::pair<std::string, std::string>> symbols;
    for (const auto& [name, path] : inputs) {
        ComPtr<IRasterDataset> dataset;
        if (HRESULT hr = dalk::host::OpenRasterDataset(path, &dataset); FAILED(hr)) {
            Report();
            std::fprintf(stderr, "symcalc: cannot open %s (%s)\n", path.c_str(), dalkhost::ResultText(hr).c_str());
            return 1;
        }
        BString symbol;
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
        if (HRESULT hr = rasters->AddRasterSymbol(raster.Get(), 0, dataset.Get(), nullptr, nullptr, &symbol); FAILED(hr)) {
            Report();
            std::fprintf(stderr, "symcalc: %s was not registered (%s)\n", path.c_str(), dalkhost::ResultText(hr).c_str());
            return 1;
        }
        held.push_back(dataset);
        symbols.emplace_back(name, String(symbol.c_str()).ToUtf8());
    }

    // The output: in memory by name, else a file written under a staged name first.
    const bool inMemory = out.rfind("in_memory\\", 0) == 0 || out.rfind("in_memory/", 0) == 0;
    ComPtr<IWorkspace> workspace;
    std::string finalName, stagedName;
    fs::path folder;
    if (inMemory) {
        workspace = dalk::host::InMemoryWorkspace();
        finalName = stagedName = out.substr(10);
    } else {
        folder = fs::absolute(fs::path(out)).parent_path();
        finalName = fs::path(out).filename().string();
        std::error_code error;
        if (fs::exists(folder / finalName, error) && !overwrite) {
            std::fprintf(stderr, "symcalc: %s exists (give --overwrite to replace it)\n", out.c_str());
            return 1;
        }
        stagedName = ".symcalc" + std::to_string(::getpid()) + "_" + finalName;
        if (HRESULT hr = dalk::host::OpenFileWorkspace(folder.string(), &workspace); FAILED(hr)) {
            Report();
            std::fprintf(stderr, "symcalc: no folder %s (%s)\n", folder.string().c_str(), dalkhost::ResultText(hr).c_str());
            return 1;
        }
    }
    ReplaceOutputs replace;
    ComPtr<IUnknown> outputSymbol;
    dalk::VariantHolder none;
    HRESULT hr = util->CheckOutputName(workspace.Get(), BString(String(stagedName).c_str()), 1, -1, none,
                                       overwrite ? static_cast<IUnknown*>(&replace) : nullptr, nullptr, &outputSymbol,
                                       nullptr);
    ComPtr<IVUSymbol> output = outputSymbol.As<IVUSymbol>();
    if (FAILED(hr) || !output) {
        Report();
        std::fprintf(stderr, "symcalc: the output was refused (%s)\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    BString outputName;
    output->get_Name(&outputName);

    const std::string statement = String(outputName.c_str()).ToUtf8() + " = " + Substitute(expression, symbols);
    hr = engine->SetAnalysisEnvironment(environment.Get());
    if (SUCCEEDED(hr)) hr = engine->ExecuteCommand(BString(String(statement).c_str()));
    bool failed = Report() || FAILED(hr);
    // Let go of the written dataset (and the inputs) before its file is renamed or removed.
    if (ComPtr<IVUSymbolTable> table = rasters.As<IVUSymbolTable>()) {
        table->Remove(outputName, dalk::kSymbolRaster, nullptr);
        for (const auto& [name, symbol] : symbols) table->Remove(BString(String(symbol).c_str()), dalk::kSymbolRaster, nullptr);
    }
    output.Reset();
    outputSymbol.Reset();
    if (!inMemory) {
        std::error_code error;
        const fs::path staged = folder / stagedName, target = folder / finalName;
        for (const char* side : {"", ".aux.xml"}) {
            fs::path from = staged.string() + side, to = target.string() + side;
            if (!fs::exists(from, error)) continue;
            if (failed) fs::remove(from, error);
            else fs::rename(from, to, error);
            if (error && !failed) {
                std::fprintf(stderr, "symcalc: %s could not be renamed to %s: %s\n", from.string().c_str(),
                             to.string().c_str(), error.message().c_str());
                return 1;
            }
        }
    }
    if (failed) {
        std::fprintf(stderr, "symcalc: the statement failed (%s)\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    std::printf("done: %s\n", out.c_str());
    return 0;
}

}  // namespace

DALKHOST_COMMAND("symcalc",
                 "symcalc [--cell C] [--extent XMIN YMIN XMAX YMAX] [--overwrite] --in NAME=RASTER ... OUT 'EXPR'",
                 "runs one statement on the host's rasters through the library's symbols", RunSymcalc);
