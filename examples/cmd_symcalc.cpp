// dalkhost symcalc [--cell C] [--extent XMIN YMIN XMAX YMAX] [--overwrite] --in NAME=RASTER ...
//                  OUT 'EXPR'
// dalkhost symcalc --ws DIR [--cell C] [--extent XMIN YMIN XMAX YMAX] [--mask M] [--overwrite]
//                  'OUT = EXPR'
//
// Runs one map-algebra statement on the host's rasters through the library's symbols, as a
// client of the library would: every input is registered in the thread's symbol table and the
// statement is rewritten to the symbols' names; OUT (a .tif path, an extensionless native grid
// or in_memory\name) is entered by the symbol utility, so the engine reads and writes
// everything through the callbacks on the analysis window. With --in, NAME in EXPR stands for
// its RASTER; with --ws, every whole word of the statement that names a raster file of DIR
// (or in_memory\name) is one, a word naming another file of DIR becomes its path there,
// OUT is written in DIR, and the symbol table is printed before
// and after the run. A file output is staged by the command layer and renamed over OUT when
// the statement succeeded; an existing OUT is kept unless --overwrite is given.
#include "examples/cli.h"
#include "examples/raster_command_support.h"
#include "examples/statement.h"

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

#include <cpl_error.h>
#include <cpl_port.h>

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

// Letters of any script (UTF-8 bytes of 0x80 and above), digits and '_'.
bool IsNameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80; }

// The expression with every whole-word NAME replaced by its symbol.
std::string Substitute(const std::string& expression, const std::vector<std::pair<std::string, std::string>>& names) {
    std::string out;
    size_t at = 0;
    while (at < expression.size()) {
        if (expression[at] == '\'') {
            const size_t end = QuotedEnd(expression, at);
            out += expression.substr(at, end - at);
            at = end;
            continue;
        }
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

bool IsPathWordChar(char c) { return IsNameChar(c) || c == '.'; }

// A word of a workspace statement: in_memory\NAME, or a run of letters, digits, '_' and '.'.
size_t WordEnd(const std::string& text, size_t at) {
    size_t end = at;
    if (StartsInMemory(text, at)) end = at + 10;
    while (end < text.size() && (StartsInMemory(text, at) ? IsNameChar(text[end]) : IsPathWordChar(text[end]))) ++end;
    return end;
}

// The symbol table's entries, one a line: symbol name, kind, the dataset's name and, for
// rasters, the cell kind.
void PrintSymbolTable(const Context& ctx, IVUSymbolTable* table, const char* title) {
    std::printf("symbol table %s:\n", title);
    size_t shown = 0;
    for (const auto& [kind, word] : {std::pair<LONG, const char*>{dalk::kSymbolRaster, "raster"},
                                     {dalk::kSymbolFeature, "features"}, {dalk::kSymbolTable, "table"}}) {
        for (LONG index = 0;; ++index) {
            BString symbol, name;
            if (FAILED(table->GetSymbolName(index, kind, &symbol)) || !symbol.c_str()) break;
            // The dataset's path as the table gives it for messages, else the entry's name.
            dalk::VariantHolder missing;
            if (FAILED(table->GetDatasetName(symbol, kind, &name, missing, missing, missing)) || !name.c_str() || !*name.c_str())
                table->GetNameAt(index, kind, &name);
            std::string line = "  " + String(symbol.c_str()).ToUtf8() + "  " + word + "  " +
                               (name.c_str() && *name.c_str() ? String(name.c_str()).ToUtf8() : std::string("-"));
            if (kind == dalk::kSymbolRaster) {
                LONG flag = 0;
                table->get_IntegerFlag(index, kind, &flag);
                line += flag == 1 ? "  integer" : "  float";
            }
            std::printf("%s\n", ctx.AsTyped(line).c_str());
            ++shown;
        }
    }
    if (shown == 0) std::printf("  (empty)\n");
}

Subcommand SymcalcCommand() {
    Subcommand command;
    command.name = "symcalc";
    command.synopsis = "symcalc [--cell C] [--extent XMIN YMIN XMAX YMAX] [--overwrite] --in NAME=RASTER ... OUT 'EXPR'\n"
                       "       dalkhost symcalc --ws DIR [--cell C] [--extent XMIN YMIN XMAX YMAX] [--mask M] [--overwrite] "
                       "'OUT = EXPR'";
    command.summary = "runs one statement on the host's rasters through the library's symbols";
    command.description =
        "Runs one map-algebra statement on the host's rasters through the library's symbols: each --in raster is\n"
        "registered in the thread's symbol table and NAME in EXPR stands for its symbol; OUT (a .tif path, an\n"
        "extensionless native grid or in_memory\\name) is entered by the symbol utility, so the engine reads and\n"
        "writes everything through the callbacks on the analysis window.\n"
        "With --ws DIR the statement is 'OUT = EXPR' as for mapalg: every word of EXPR that names a raster file of DIR\n"
        "(or in_memory\\name) is registered and replaced by its symbol, a word naming another file of DIR (a remap\n"
        "table, a kernel) by its path there, OUT is written in DIR, and the symbol table is printed before and after the\n"
        "run. Words are letters of any script, digits, '_' and '.'; quoted text is left as it is.\n"
        "An OUT that is one of the inputs is refused; warnings are printed also under -q; an OUT without a single value\n"
        "is warned about; the engine's progress is drawn; --threads limits its workers.";
    command.options = {PositiveOption("--cell", "C", "the analysis cell size"),
                       WordsOption("--extent", "XMIN YMIN XMAX YMAX", "the analysis extent", 4),
                       TextOption("--in", "NAME=RASTER", "a raster the expression names NAME (letters, digits and '_')", true),
                       TextOption("--ws", "DIR", "the folder whose rasters the statement names"),
                       TextOption("--mask", "M", "with --ws: a raster of DIR; only cells where M has values are computed")};
    command.minPositionals = 1;
    command.maxPositionals = 4096;
    command.keywords = {{"outputs (OUT)", "NAME.tif (a GeoTIFF), NAME without extension (a native grid), in_memory\\NAME;\n"
                                          "  -of and -co apply to .tif outputs"}};
    command.example = "dalkhost symcalc --ws data 'sum.tif = values.tif + other.tif * 2'";
    command.features = kRasterOutputs | kProgress | kThreads;
    return command;
}

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// The statement of the workspace form with every word that names a raster of the folder (or
// in_memory\NAME) replaced by its symbol.
// Words naming other files of the folder (remap tables, kernels) become their paths there.
std::string SubstituteWords(const std::string& expression, const std::vector<std::pair<std::string, std::string>>& symbols,
                            const std::vector<std::pair<std::string, std::string>>& files) {
    std::string out;
    for (size_t at = 0; at < expression.size();) {
        if (expression[at] == '\'') {
            const size_t end = QuotedEnd(expression, at);
            out += expression.substr(at, end - at);
            at = end;
            continue;
        }
        if (!IsPathWordChar(expression[at])) {
            out += expression[at++];
            continue;
        }
        const size_t end = WordEnd(expression, at);
        const std::string word = expression.substr(at, end - at);
        auto named = [&](const std::vector<std::pair<std::string, std::string>>& list) {
            return std::find_if(list.begin(), list.end(), [&](const auto& entry) { return entry.first == word; });
        };
        if (const auto symbol = named(symbols); symbol != symbols.end()) out += symbol->second;
        else if (const auto file = named(files); file != files.end()) out += file->second;
        else out += word;
        at = end;
    }
    return out;
}

int RunSymcalc(Context& ctx) {
    const bool workspaceForm = ctx.Has("--ws");
    if (workspaceForm && ctx.Has("--in")) ctx.Refuse("--ws and --in are two forms of the command; give one of them");
    if (!workspaceForm && ctx.Has("--mask")) ctx.Refuse("--mask goes with --ws");
    auto environment = dalk::host::CreateEnvironment();
    if (!environment) return ctx.Fail("the host made no analysis environment");
    if (ctx.Has("--cell")) {
        dalk::VariantHolder value(ctx.Number("--cell", 0));
        environment->SetCellSize(RSK_AS_SPECIFIED, &value, nullptr);
    }
    double box[4] = {};
    const bool boxGiven = ctx.Has("--extent");
    if (boxGiven) {
        const std::vector<std::string> words = ctx.Values("--extent");
        for (size_t index = 0; index < 4; ++index)
            if (!dalkhost::ParseNumber(words[index], box[index]) || !std::isfinite(box[index]))
                ctx.Refuse("--extent takes XMIN YMIN XMAX YMAX as numbers, not '" + words[index] + "'");
        if (!(box[0] < box[2]) || !(box[1] < box[3])) ctx.Refuse("--extent needs XMIN < XMAX and YMIN < YMAX");
        dalk::VariantHolder value(static_cast<IUnknown*>(dalk::host::CreateEnvelope(box[0], box[1], box[2], box[3]).Get()));
        environment->SetExtent(RSK_AS_SPECIFIED, &value, nullptr);
    }
    std::vector<std::pair<std::string, std::string>> inputs;  // the name in EXPR, the raster
    std::vector<std::pair<std::string, std::string>> files;   // other files of the folder: the word, the path
    std::string out, outputPath, expression, maskPath;
    if (workspaceForm) {
        const std::string folder = ctx.Text("--ws");
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) ctx.Refuse("--ws takes a folder, not '" + folder + "'");
        std::string statement;
        for (const std::string& word : ctx.Positionals()) statement += (statement.empty() ? "" : " ") + word;
        const size_t equals = statement.find('=');
        if (equals == std::string::npos) ctx.Refuse("the statement must be OUT = EXPR");
        out = Trim(statement.substr(0, equals));
        expression = statement.substr(equals + 1);
        if (out.empty()) ctx.Refuse("the statement names no output before '='");
        const bool memoryOut = StartsInMemory(out, 0);
        if (!memoryOut && (out.find_first_of("/\\") != std::string::npos || out.find_first_not_of('.') == std::string::npos))
            ctx.Refuse("OUT is a name in the folder or in_memory\\NAME, not '" + out + "'");
        outputPath = memoryOut ? out : (fs::path(folder) / out).string();
        for (size_t at = 0; at < expression.size();) {
            if (expression[at] == '\'') {
                at = QuotedEnd(expression, at);
                continue;
            }
            if (!IsPathWordChar(expression[at])) {
                ++at;
                continue;
            }
            const size_t end = WordEnd(expression, at);
            const std::string word = expression.substr(at, end - at);
            at = end;
            if (std::any_of(inputs.begin(), inputs.end(), [&](const auto& input) { return input.first == word; })) continue;
            if (StartsInMemory(word, 0)) {
                inputs.emplace_back(word, word);
                continue;
            }
            const fs::path file = fs::path(folder) / word;
            if (word.find_first_not_of('.') == std::string::npos) continue;
            if (!fs::is_regular_file(file, ec)) {
                // GRID.ITEM reads the grid's value table: the grid may not be an output.
                const std::string grid = DatasetOfWord(file.string());
                if (!grid.empty()) ctx.AddInput(grid);
                continue;
            }
            // Only what opens as a raster is one; other files (remap tables, kernels) stay
            // words, and what the probe said of them goes with it.
            ComPtr<IRasterDataset> probe;
            if (SUCCEEDED(dalk::host::OpenRasterDataset(file.string(), &probe))) {
                inputs.emplace_back(word, file.string());
            } else {
                dalk::host::ClearThreadMessages();
                CPLErrorReset();
                files.emplace_back(word, ctx.StatementInput(file.string()));
            }
        }
        if (inputs.empty()) ctx.Refuse("the statement names no raster of '" + folder + "'");
        if (ctx.Has("--mask")) {
            const std::string mask = ctx.Text("--mask");
            maskPath = StartsInMemory(mask, 0) || fs::path(mask).is_absolute() ? mask : (fs::path(folder) / mask).string();
        }
    } else {
        for (const std::string& pair : ctx.Values("--in")) {
            const size_t eq = pair.find('=');
            if (eq == 0 || eq == std::string::npos || eq + 1 == pair.size()) ctx.Refuse("--in takes NAME=RASTER, not '" + pair + "'");
            const std::string name = pair.substr(0, eq);
            if (!std::all_of(name.begin(), name.end(), IsNameChar)) ctx.Refuse("an input NAME is letters, digits and '_', not '" + name + "'");
            inputs.emplace_back(name, pair.substr(eq + 1));
        }
        if (inputs.empty() || ctx.Positionals().size() < 2) ctx.Refuse("give --in NAME=RASTER, OUT and EXPR");
        out = outputPath = ctx.Positional(0);
        for (size_t i = 1; i < ctx.Positionals().size(); ++i) expression += (i > 1 ? " " : "") + ctx.Positional(i);
    }
    std::vector<std::string> inputFiles;
    for (const auto& [name, path] : inputs)
        if (!StartsInMemory(path, 0)) {
            ctx.AddInput(path);
            inputFiles.push_back(path);
        }
    ctx.WarnEmptyOutputs(EmptyOutputCause(inputFiles, boxGiven ? box : nullptr));
    if (!maskPath.empty() && !StartsInMemory(maskPath, 0)) ctx.AddInput(maskPath);

    // The output: in memory by name, else a file written under its staging path.
    const bool inMemory = StartsInMemory(outputPath, 0);
    ComPtr<IWorkspace> workspace;
    std::string outputFile;
    if (inMemory) {
        if (ctx.Has("-of") || ctx.Has("-co")) ctx.Refuse("-of and -co apply to file outputs, not to '" + out + "'");
        workspace = dalk::host::InMemoryWorkspace();
        outputFile = outputPath.substr(10);
    } else {
        const std::string ext = LowerExtension(outputPath);
        if ((ctx.Has("-of") || ctx.Has("-co")) && ext != ".tif" && ext != ".tiff")
            ctx.Refuse("-of and -co apply to .tif outputs; '" + out + "' is a native grid of the engine");
        // Written through a short link to the staging folder: the symbol utility checks the
        // length of the path it writes, which is then the target's own.
        const fs::path staged = ctx.StatementOutput(outputPath, OutputKind::Raster);
        outputFile = staged.filename().string();
        if (HRESULT hr = dalk::host::OpenFileWorkspace(staged.parent_path().string(), &workspace); FAILED(hr))
            return ctx.Fail("cannot write '" + out + "'", hr);
    }

    ComPtr<IRasterDataset> mask;
    if (!maskPath.empty()) {
        const std::string opened = StartsInMemory(maskPath, 0) ? maskPath.substr(10) : maskPath;
        if (HRESULT hr = dalk::host::OpenRasterDataset(opened, &mask); FAILED(hr)) return ctx.FailOpen(maskPath, hr, Want::Raster);
        environment->putref_Mask(mask.As<IGeoDataset>().Get());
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
    ComPtr<IVUSymbolTable> table = rasters.As<IVUSymbolTable>();
    if (!table) return ctx.Fail("no symbol table", E_NOINTERFACE);

    std::vector<ComPtr<IRasterDataset>> held;
    std::vector<std::pair<std::string, std::string>> symbols;
    // Every entry made here goes again on every way out, so the written dataset (and the
    // inputs) are let go before the layer renames its file.
    struct Entries {
        IVUSymbolTable* table;
        std::vector<BString> names;
        ~Entries() {
            for (const BString& name : names) table->Remove(name, dalk::kSymbolRaster, nullptr);
        }
    } entries{table.Get(), {}};
    for (const auto& [name, path] : inputs) {
        ComPtr<IRasterDataset> dataset;
        const std::string opened = StartsInMemory(path, 0) ? path.substr(10) : path;
        if (HRESULT hr = dalk::host::OpenRasterDataset(opened, &dataset); FAILED(hr)) return ctx.FailOpen(path, hr, Want::Raster);
        BString symbol;
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
        if (HRESULT hr = rasters->AddRasterSymbol(raster.Get(), 0, dataset.Get(), nullptr, nullptr, &symbol); FAILED(hr))
            return ctx.Fail("'" + path + "' was not registered as a symbol", hr);
        entries.names.push_back(symbol);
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
    entries.names.push_back(outputName);

    const std::string statement = String(outputName.c_str()).ToUtf8() + " = " +
                                  (workspaceForm ? Trim(SubstituteWords(expression, symbols, files)) : Substitute(expression, symbols));
    if (workspaceForm) {
        PrintSymbolTable(ctx, table.Get(), "before");
        std::printf("statement: %s\n", statement.c_str());
    }
    hr = engine->SetAnalysisEnvironment(environment.Get());
    if (SUCCEEDED(hr)) hr = engine->ExecuteCommand(BString(String(statement).c_str()));
    const std::string errors = ReportEngineMessages(ctx);
    if (workspaceForm) PrintSymbolTable(ctx, table.Get(), "after");
    if (FAILED(hr) || !errors.empty())
        return ctx.Fail(errors.empty() ? "the statement failed" : errors, FAILED(hr) ? hr : E_FAIL);
    std::printf("done: %s\n", out.c_str());
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(SymcalcCommand, RunSymcalc);
