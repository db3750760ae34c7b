// dalkhost symcalc [--cell C] [--extent XMIN YMIN XMAX YMAX] [--overwrite] --in NAME=RASTER ...
//                  OUT 'EXPR'
//
// Runs one map-algebra statement on the host's rasters through the library's symbols: each
// --in raster is registered in the thread's symbol table and NAME in EXPR stands for its
// symbol; OUT (a .tif path, an extensionless native grid or in_memory\name) is entered by
// the symbol utility, so the engine reads and writes everything through the callbacks on
// the analysis window. A file output is staged by the command layer and renamed over OUT when
// the statement succeeded; an existing OUT is kept unless --overwrite is given.
#include "examples/cli.h"
#include "examples/raster_command_support.h"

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

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

namespace {

using namespace dalkhost::cli;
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

Subcommand SymcalcCommand() {
    Subcommand command;
    command.name = "symcalc";
    command.synopsis = "symcalc [--cell C] [--extent XMIN YMIN XMAX YMAX] [--overwrite] --in NAME=RASTER ... OUT 'EXPR'";
    command.summary = "runs one statement on the host's rasters through the library's symbols";
    command.description =
        "Runs one map-algebra statement on the host's rasters through the library's symbols: each --in raster is\n"
        "registered in the thread's symbol table and NAME in EXPR stands for its symbol; OUT (a .tif path, an\n"
        "extensionless native grid or in_memory\\name) is entered by the symbol utility, so the engine reads and\n"
        "writes everything through the callbacks on the analysis window.";
    command.options = {PositiveOption("--cell", "C", "the analysis cell size"),
                       WordsOption("--extent", "XMIN YMIN XMAX YMAX", "the analysis extent", 4),
                       TextOption("--in", "NAME=RASTER", "a raster the expression names NAME (letters, digits and '_')", true)};
    command.minPositionals = 2;
    command.maxPositionals = 4096;
    command.keywords = {{"outputs (OUT)", "NAME.tif (a GeoTIFF), NAME without extension (a native grid), in_memory\\NAME;\n"
                                          "  -of and -co apply to .tif outputs"}};
    command.example = "dalkhost symcalc --in a=values.tif --in b=other.tif sum.tif 'a + b * 2'";
    command.features = kRasterOutputs | kProgress;
    return command;
}

int RunSymcalc(Context& ctx) {
    auto environment = dalk::host::CreateEnvironment();
    if (!environment) return ctx.Fail("the host made no analysis environment");
    if (ctx.Has("--cell")) {
        dalk::VariantHolder value(ctx.Number("--cell", 0));
        environment->SetCellSize(RSK_AS_SPECIFIED, &value, nullptr);
    }
    if (ctx.Has("--extent")) {
        const std::vector<std::string> words = ctx.Values("--extent");
        double box[4];
        for (size_t index = 0; index < 4; ++index)
            if (!dalkhost::ParseNumber(words[index], box[index]) || !std::isfinite(box[index]))
                ctx.Refuse("--extent takes XMIN YMIN XMAX YMAX as numbers, not '" + words[index] + "'");
        if (!(box[0] < box[2]) || !(box[1] < box[3])) ctx.Refuse("--extent needs XMIN < XMAX and YMIN < YMAX");
        dalk::VariantHolder value(static_cast<IUnknown*>(dalk::host::CreateEnvelope(box[0], box[1], box[2], box[3]).Get()));
        environment->SetExtent(RSK_AS_SPECIFIED, &value, nullptr);
    }
    std::vector<std::pair<std::string, std::string>> inputs;  // NAME, RASTER
    for (const std::string& pair : ctx.Values("--in")) {
        const size_t eq = pair.find('=');
        if (eq == 0 || eq == std::string::npos || eq + 1 == pair.size()) ctx.Refuse("--in takes NAME=RASTER, not '" + pair + "'");
        const std::string name = pair.substr(0, eq);
        if (!std::all_of(name.begin(), name.end(), IsNameChar)) ctx.Refuse("an input NAME is letters, digits and '_', not '" + name + "'");
        inputs.emplace_back(name, pair.substr(eq + 1));
    }
    if (inputs.empty()) ctx.Refuse("give --in NAME=RASTER, OUT and EXPR");
    const std::string out = ctx.Positional(0);
    std::string expression;
    for (size_t i = 1; i < ctx.Positionals().size(); ++i) expression += (i > 1 ? " " : "") + ctx.Positional(i);
    for (const auto& [name, path] : inputs) ctx.AddInput(path);

    // The output: in memory by name, else a file written under its staging path.
    const bool inMemory = out.rfind("in_memory\\", 0) == 0 || out.rfind("in_memory/", 0) == 0;
    ComPtr<IWorkspace> workspace;
    std::string outputFile;
    if (inMemory) {
        if (ctx.Has("-of") || ctx.Has("-co")) ctx.Refuse("-of and -co apply to file outputs, not to '" + out + "'");
        workspace = dalk::host::InMemoryWorkspace();
        outputFile = out.substr(10);
    } else {
        const std::string ext = LowerExtension(out);
        if ((ctx.Has("-of") || ctx.Has("-co")) && ext != ".tif" && ext != ".tiff")
            ctx.Refuse("-of and -co apply to .tif outputs; '" + out + "' is a native grid of the engine");
        const fs::path staged = ctx.Output(out, OutputKind::Raster);
        outputFile = staged.filename().string();
        if (HRESULT hr = dalk::host::OpenFileWorkspace(staged.parent_path().string(), &workspace); FAILED(hr))
            return ctx.Fail("cannot write '" + out + "'", hr);
    }

    ComPtr<IVURasterSymbolTable> rasters;
    ComPtr<IVUSymbolUtil> util;
    ComPtr<IGridEngine> engine;
    // The callbacks serve symbols on the window of the thread's callback manager.
    ComPtr<IVUCallbackManager> callbacks;
    if (HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidVUSymbolTable, rasters); FAILED(hr)) return ctx.Fail("no symbol table", hr);
    if (HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidVUSymbolUtil, util); FAILED(hr)) return ctx.Fail("no symbol utility", hr);
    if (HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidGridEngine, engine); FAILED(hr)) return ctx.Fail("no grid engine", hr);
    if (HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidVUCallbackManager, callbacks); FAILED(hr))
        return ctx.Fail("no callback manager", hr);
    if (HRESULT hr = callbacks->SetAnalysisEnvironment(environment.Get()); FAILED(hr))
        return ctx.Fail("the analysis environment was refused", hr);

    std::vector<ComPtr<IRasterDataset>> held;
    std::vector<std::pair<std::string, std::string>> symbols;
    for (const auto& [name, path] : inputs) {
        ComPtr<IRasterDataset> dataset;
        if (HRESULT hr = dalk::host::OpenRasterDataset(path, &dataset); FAILED(hr)) return ctx.FailOpen(path, hr, Want::Raster);
        BString symbol;
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
        if (HRESULT hr = rasters->AddRasterSymbol(raster.Get(), 0, dataset.Get(), nullptr, nullptr, &symbol); FAILED(hr))
            return ctx.Fail("'" + path + "' was not registered as a symbol", hr);
        held.push_back(dataset);
        symbols.emplace_back(name, String(symbol.c_str()).ToUtf8());
    }

    ReplaceOutputs replace;
    ComPtr<IUnknown> outputSymbol;
    dalk::VariantHolder none;
    HRESULT hr = util->CheckOutputName(workspace.Get(), BString(String(outputFile).c_str()), 1, -1, none,
                                       inMemory && ctx.Has("--overwrite") ? static_cast<IUnknown*>(&replace) : nullptr,
                                       nullptr, &outputSymbol, nullptr);
    ComPtr<IVUSymbol> output = outputSymbol.As<IVUSymbol>();
    if (FAILED(hr) || !output) return ctx.Fail("the output '" + out + "' was refused", FAILED(hr) ? hr : E_NOINTERFACE);
    BString outputName;
    output->get_Name(&outputName);

    const std::string statement = String(outputName.c_str()).ToUtf8() + " = " + Substitute(expression, symbols);
    hr = engine->SetAnalysisEnvironment(environment.Get());
    if (SUCCEEDED(hr)) hr = engine->ExecuteCommand(BString(String(statement).c_str()));
    std::string errors;
    for (const dalk::host::PostedMessage& m : dalk::host::TakeThreadMessages()) {
        std::string text = String(m.text).ToUtf8();
        if (m.number) text = "message " + Integer(m.number) + ": " + text;
        if (FAILED(m.hr)) errors += (errors.empty() ? "" : "; ") + text;
        else ctx.Note(text);
    }
    // Let go of the written dataset (and the inputs) before the layer renames its file.
    if (ComPtr<IVUSymbolTable> table = rasters.As<IVUSymbolTable>()) {
        table->Remove(outputName, dalk::kSymbolRaster, nullptr);
        for (const auto& [name, symbol] : symbols) table->Remove(BString(String(symbol).c_str()), dalk::kSymbolRaster, nullptr);
    }
    if (FAILED(hr) || !errors.empty())
        return ctx.Fail(errors.empty() ? "the statement failed" : errors, FAILED(hr) ? hr : E_FAIL);
    std::printf("done: %s\n", out.c_str());
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(SymcalcCommand, RunSymcalc);
