// dalkhost mapalg [--cell C|MaxOf|MinOf] [--extent XMIN YMIN XMAX YMAX|MaxOf|MinOf] [--mask M]
//                 [--verify off|on|error] 'OUT = EXPR'
//
// Runs one map-algebra statement through the library's GridEngine: the options become an
// analysis environment of the host, which GridEngine turns into the engine's set-up
// commands; then the statement runs. OUT is a .tif path, an extensionless native grid or
// in_memory\name. A file output is staged like every other: the statement the engine runs
// names the staging path, and the layer renames it over OUT once the statement succeeded.
#include "examples/analysis_options.h"
#include "examples/cli.h"
#include "examples/raster_command_support.h"

#include "engine/grid_engine.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <cpl_port.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace dalkhost::cli;
using dalk::host::PostedMessage;

std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsInMemory(const std::string& name) {
    return name.size() > 10 && EQUALN(name.c_str(), "in_memory", 9) && (name[9] == '\\' || name[9] == '/');
}

// Whether `name` stands in `expression` as a whole word of a path, so that the output would
// replace a raster the statement reads.
bool NamesInput(const std::string& expression, const std::string& name) {
    auto pathCharacter = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == '\\' || c == '-' ||
               static_cast<unsigned char>(c) >= 0x80;
    };
    for (size_t at = expression.find(name); at != std::string::npos; at = expression.find(name, at + 1)) {
        const size_t end = at + name.size();
        if ((at == 0 || !pathCharacter(expression[at - 1])) && (end == expression.size() || !pathCharacter(expression[end])))
            return true;
    }
    return false;
}

// One message as the error line carries it: its number, when it has one, and its text on one line.
std::string MessageWords(const PostedMessage& message) {
    std::string text = String(message.text).ToUtf8();
    for (char& c : text)
        if (c == '\n' || c == '\r') c = ' ';
    return message.number != 0 ? "message " + Integer(message.number) + ": " + text : text;
}

Subcommand MapalgCommand() {
    Subcommand command;
    command.name = "mapalg";
    command.synopsis = "mapalg [--cell C|MaxOf|MinOf] [--extent XMIN YMIN XMAX YMAX|MaxOf|MinOf] [--mask M] "
                       "[--verify off|on|error] 'OUT = EXPR'";
    command.summary = "runs one map-algebra statement through the library's grid engine";
    command.description =
        "Runs one map-algebra statement through the library's GridEngine. The options become the host's analysis\n"
        "environment, which the engine receives as its set-up commands; then the statement runs. OUT is a .tif path,\n"
        "an extensionless native grid or in_memory\\name. The engine's messages are printed on stderr.";
    command.options = {TextOption("--cell", "C|MaxOf|MinOf", "the analysis cell size: a size greater than 0, or of the inputs"),
                       WordsOption("--extent", "XMIN YMIN XMAX YMAX|MaxOf|MinOf",
                                   "the analysis extent: a box, or the union (MaxOf) or intersection (MinOf) of the inputs", 4,
                                   {"MaxOf", "MinOf"}),
                       TextOption("--mask", "M", "a raster: only cells where M has values are computed"),
                       TextOption("--verify", "off|on|error", "what the engine does when an output exists")};
    command.minPositionals = 1;
    command.maxPositionals = 4096;
    command.keywords = {{"outputs (OUT)", "NAME.tif (a GeoTIFF), NAME without extension (a native grid), in_memory\\NAME,\n"
                                          "  NAME.shp for feature statements, NAME.csv for SAMPLE (ID,X,Y, then each\n"
                                          "  grid's own cell under each point; NoData where a point lies off a grid);\n"
                                          "  -of and -co apply to .tif outputs"},
                        {"limits", "nesting of parentheses, calls, unary operators and ** at most 150 deep;\n"
                                   "  operator chains of any length; an analysis window of at most 2^34 cells"}};
    command.example = "dalkhost mapalg --cell 10 'slope.tif = values.tif * 3'";
    command.features = kRasterOutputs | kProgress;
    return command;
}

int RunMapalg(Context& ctx) {
    std::string statement;
    for (const std::string& word : ctx.Positionals()) statement += (statement.empty() ? "" : " ") + word;
    const size_t equals = statement.find('=');
    if (equals == std::string::npos) ctx.Refuse("the statement must be OUT = EXPR");
    const std::string target = Trim(statement.substr(0, equals)), expression = statement.substr(equals + 1);
    if (target.empty()) ctx.Refuse("the statement names no output before '='");

    auto environment = dalk::host::CreateEnvironment();
    if (!environment) return ctx.Fail("the host made no analysis environment");
    if (HRESULT hr = dalkhost::ApplyCellAndExtent(ctx, environment.Get()); FAILED(hr))
        return ctx.Fail("the extent was refused", hr);
    if (ctx.Has("--verify")) {
        const std::string value = ctx.Text("--verify");
        const LONG type = value == "off" ? 1 : value == "on" ? 2 : value == "error" ? 3 : 0;
        if (!type) ctx.Refuse("--verify takes off, on or error, not '" + value + "'");
        environment->put_VerifyType(type);
    }
    const std::string maskPath = ctx.Text("--mask");
    if (!maskPath.empty()) ctx.AddInput(maskPath);

    // A file output is written under its staging path; in_memory outputs live in the process.
    std::string written = target;
    if (IsInMemory(target)) {
        if (ctx.Has("-of") || ctx.Has("-co")) ctx.Refuse("-of and -co apply to file outputs, not to '" + target + "'");
    } else {
        const std::string ext = LowerExtension(target);
        if ((ctx.Has("-of") || ctx.Has("-co")) && ext != ".tif" && ext != ".tiff")
            ctx.Refuse("-of and -co apply to .tif outputs; '" + target + "' is a native grid of the engine");
        if (NamesInput(expression, target) ||
            NamesInput(expression, std::filesystem::absolute(target).lexically_normal().string()))
            ctx.AddInput(target);
        // Feature statements (GRIDSHAPE, CONTOUR, ...) write a shapefile, SAMPLE a CSV table.
        const OutputKind kind = ext == ".shp" ? OutputKind::Features : ext == ".csv" ? OutputKind::Table : OutputKind::Raster;
        if (kind != OutputKind::Raster && (ctx.Has("-of") || ctx.Has("-co")))
            ctx.Refuse("-of and -co apply to raster outputs, not to '" + target + "'");
        written = ctx.Output(target, kind);
    }

    ComPtr<IRasterDataset> mask;
    if (!maskPath.empty()) {
        if (HRESULT hr = dalk::host::OpenRasterDataset(maskPath, &mask); FAILED(hr)) return ctx.FailOpen(maskPath, hr, Want::Raster);
        environment->putref_Mask(mask.As<IGeoDataset>().Get());
    }
    ComPtr<IGridEngine> engine;
    if (HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidGridEngine, engine); FAILED(hr) || !engine)
        return ctx.Fail("the grid engine could not be made", FAILED(hr) ? hr : E_NOINTERFACE);
    if (HRESULT hr = engine->SetAnalysisEnvironment(environment.Get()); FAILED(hr))
        return ctx.Fail("the analysis environment was refused", hr);

    const HRESULT hr = engine->ExecuteCommand(BString(String(written + " =" + expression).c_str()));
    std::string errors;
    for (const PostedMessage& message : dalk::host::TakeThreadMessages()) {
        if (FAILED(message.hr)) errors += (errors.empty() ? "" : "; ") + MessageWords(message);
        else if (message.hr == 1) ctx.Warn(MessageWords(message));
        else ctx.Note(MessageWords(message));
    }
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? "the statement '" + statement + "' failed" : errors, hr);
    if (!errors.empty()) ctx.Warn(errors);
    std::printf("done: %s\n", statement.c_str());
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(MapalgCommand, RunMapalg);
