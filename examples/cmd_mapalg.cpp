// dalkhost mapalg [--cell C|MaxOf|MinOf] [--extent XMIN YMIN XMAX YMAX|MaxOf|MinOf] [--mask M]
//                 [--verify off|on|error] [--in NAME=PATH ...] 'OUT = EXPR'
//
// Runs one map-algebra statement through the library's GridEngine: the options become an
// analysis environment of the host, which GridEngine turns into the engine's set-up
// commands; then the statement runs. OUT is a .tif path, an extensionless native grid or
// in_memory\name. A file output is staged like every other: the statement the engine runs
// names it through a short link to the staging folder (statement.h), messages show OUT as
// typed, and the layer renames it over OUT once the statement succeeded.
#include "examples/analysis_options.h"
#include "examples/cli.h"
#include "examples/raster_command_support.h"
#include "examples/statement.h"

#include "engine/grid_engine.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <cpl_port.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace dalkhost::cli;

// Turns typed words into one engine statement and runs it under an analysis environment. The text
// is split at its first '=', names bound by options are replaced by paths, and inputs and output
// are registered with the command context, which supplies the spelling the engine gets for the
// output. Refusals of the typed text come before the mask is opened and the engine is made. The
// environment must be complete before the engine receives it, and the statement runs last.
std::string Trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    // The last non-blank exists here because an all-blank text has already returned; "  a b "
    // gives first 2, last 4 and a length of 3.
    return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}


Subcommand MapalgCommand() {
    Subcommand command;
    command.name = "mapalg";
    command.synopsis = "mapalg [--cell C|MaxOf|MinOf] [--extent XMIN YMIN XMAX YMAX|MaxOf|MinOf] [--mask M] "
                       "[--verify off|on|error] [--in NAME=PATH ...] 'OUT = EXPR'";
    command.summary = "runs one map-algebra statement through the library's grid engine";
    command.description =
        "Runs one map-algebra statement through the library's GridEngine. The options become the host's analysis\n"
        "environment, which the engine receives as its set-up commands; then the statement runs. OUT is a .tif path,\n"
        "an extensionless native grid or in_memory\\name. The engine's messages are printed on stderr, its warnings\n"
        "also under -q; progress is drawn as for the other commands. A path may be written with '/' or '\\'. Words of\n"
        "a statement end at blanks, commas and parentheses: name a path that holds one with --in NAME=PATH and write\n"
        "NAME (or NAME.ITEM) in EXPR; OUT may hold blanks as it is. An output that is also an input (by any path to the\n"
        "same file, a link, or the grid of GRID.ITEM) is refused. An output without a single value is warned about.";
    command.options = {TextOption("--cell", "C|MaxOf|MinOf", "the analysis cell size: a size greater than 0, or of the inputs"),
                       WordsOption("--extent", "XMIN YMIN XMAX YMAX|MaxOf|MinOf",
                                   "the analysis extent: a box, or the union (MaxOf) or intersection (MinOf) of the inputs", 4,
                                   {"MaxOf", "MinOf"}),
                       TextOption("--mask", "M", "a raster: only cells where M has values are computed"),
                       TextOption("--verify", "off|on|error",
                                  "an existing OUT: error keeps it and refuses the run (even with --overwrite), on replaces it\n"
                                  "                            with a note, off leaves it to --overwrite"),
                       TextOption("--in", "NAME=PATH", "NAME in EXPR stands for PATH (letters, digits and '_')", true)};
    command.minPositionals = 1;
    // The limit is high because a statement typed without quotes arrives as many words, which
    // RunMapalg joins again.
    command.maxPositionals = 4096;
    command.keywords = {{"outputs (OUT)", "NAME.tif (a GeoTIFF), NAME without extension (a native grid), in_memory\\NAME,\n"
                                          "  NAME.shp for feature statements, NAME.csv for SAMPLE (ID,X,Y, then each\n"
                                          "  grid's own cell under each point; NoData where a point lies off a grid);\n"
                                          "  -of and -co apply to .tif outputs"},
                        {"limits", "nesting of parentheses, calls, unary operators and ** at most 150 deep;\n"
                                   "  operator chains of any length; an analysis window of at most 2^34 cells"},
                        {"functions (any case)", FunctionFamilies()}};
    command.example = "dalkhost mapalg --cell 10 --in dem='my data/dem.tif' 'slope.tif = Slope(dem) * 3'";
    command.features = kRasterOutputs | kProgress | kThreads;
    return command;
}

// Keeps three spellings apart: typed for the final messages, target for messages and checks on the
// output, and written for the engine alone.
int RunMapalg(Context& ctx) {
    std::string typed;
    // Words are joined by one blank each, so longer gaps between unquoted words are not kept.
    for (const std::string& word : ctx.Positionals()) typed += (typed.empty() ? "" : " ") + word;
    // Paths written with '\' name the same files as with '/'.
    const std::string statement = WithForwardSlashes(typed);
    // Only the first '=' splits, so comparisons in the expression survive: "out = a == b" gives
    // the target "out" and the expression " a == b".
    const size_t equals = statement.find('=');
    // The code below uses equals without another test and so depends on Refuse not returning; the
    // same holds for the other refusals here.
    if (equals == std::string::npos) ctx.Refuse("the statement must be OUT = EXPR");
    const std::string target = Trim(statement.substr(0, equals));
    std::string expression = statement.substr(equals + 1);
    if (target.empty()) ctx.Refuse("the statement names no output before '='");

    auto environment = dalk::host::CreateEnvironment();
    if (!environment) return ctx.Fail("the host made no analysis environment");
    double box[4] = {};
    bool boxGiven = false;
    if (HRESULT hr = dalkhost::ApplyCellAndExtent(ctx, environment.Get(), box, &boxGiven); FAILED(hr))
        return ctx.Fail("the extent was refused", hr);
    LONG verify = 0;
    if (ctx.Has("--verify")) {
        const std::string value = ctx.Text("--verify");
        // Zero marks an unknown word and is refused, so after this block 0 can only mean that the
        // option was not given.
        verify = value == "off" ? 1 : value == "on" ? 2 : value == "error" ? 3 : 0;
        if (!verify) ctx.Refuse("--verify takes off, on or error, not '" + value + "'");
        environment->put_VerifyType(verify);
    }
    const std::string maskPath = ctx.Text("--mask");
    if (!maskPath.empty()) ctx.AddInput(maskPath);

    // Names bound to paths, which a statement could not carry itself (blanks, commas).
    std::vector<std::pair<std::string, std::string>> bound;
    for (const std::string& pair : ctx.Values("--in")) {
        // The first '=' ends the name, so a path may contain more of them: "a=b=c" binds a to
        // "b=c". An empty name or an empty path is refused.
        const size_t eq = pair.find('=');
        if (eq == 0 || eq == std::string::npos || eq + 1 == pair.size()) ctx.Refuse("--in takes NAME=PATH, not '" + pair + "'");
        const std::string name = pair.substr(0, eq);
        // The cast is needed because isalnum is undefined for negative char values. Bytes from
        // 0x80 up are accepted so that names may hold UTF-8 letters.
        if (!std::all_of(name.begin(), name.end(), [](char c) {
                return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || static_cast<unsigned char>(c) >= 0x80;
            }))
            ctx.Refuse("an input NAME is letters, digits and '_', not '" + name + "'");
        bound.emplace_back(name, ctx.StatementInput(pair.substr(eq + 1)));
    }
    // Names are replaced before the inputs are collected; in the other order the bare names would
    // be taken for datasets instead of the paths they stand for.
    expression = ReplaceNames(expression, bound);
    AddStatementInputs(ctx, expression);

    // A file output is written under its staging path; in_memory outputs live in the process.
    std::string written = target;
    // In-memory targets skip staging and the check for an existing file, so written stays equal to
    // target.
    if (StartsInMemory(target, 0)) {
        if (ctx.Has("-of") || ctx.Has("-co")) ctx.Refuse("-of and -co apply to file outputs, not to '" + target + "'");
    } else {
        const std::string ext = LowerExtension(target);
        if ((ctx.Has("-of") || ctx.Has("-co")) && ext != ".tif" && ext != ".tiff")
            ctx.Refuse("-of and -co apply to .tif outputs; '" + target + "' is a native grid of the engine");
        // Feature statements (GRIDSHAPE, CONTOUR, ...) write a shapefile, SAMPLE a CSV table.
        const OutputKind kind = ext == ".shp" ? OutputKind::Features : ext == ".csv" ? OutputKind::Table : OutputKind::Raster;
        if (kind != OutputKind::Raster && (ctx.Has("-of") || ctx.Has("-co")))
            ctx.Refuse("-of and -co apply to raster outputs, not to '" + target + "'");
        // The engine never sees the output under its staging path, so --verify is decided here.
        std::error_code ec;
        // Without the option, or with off, an existing file is left for StatementOutput to deal
        // with. The error_code overload does not throw; if the path cannot be examined it counts
        // as not existing.
        if (verify != 0 && std::filesystem::exists(target, ec)) {
            if (verify == 3) ctx.Refuse("'" + target + "' exists and --verify error keeps it");
            if (verify == 2) {
                ctx.Note("--verify on: '" + target + "' is replaced");
                // Has to come before StatementOutput, which is where the output is registered.
                ctx.ReplaceExisting();
            }
        }
        written = ctx.StatementOutput(target, kind);
    }
    std::vector<std::string> inputs;
    // Scans the expression after replacement, so the hint about empty outputs works with real
    // paths. Words that yield no dataset name are skipped.
    for (const auto& [begin, end] : StatementWords(expression)) {
        const std::string dataset = DatasetOfWord(expression.substr(begin, end - begin));
        if (!dataset.empty()) inputs.push_back(dataset);
    }
    // The box is passed only if one was given as numbers; otherwise its four zeros would look like
    // a real extent.
    ctx.WarnEmptyOutputs(EmptyOutputCause(inputs, boxGiven ? box : nullptr));

    ComPtr<IRasterDataset> mask;
    if (!maskPath.empty()) {
        if (HRESULT hr = dalk::host::OpenRasterDataset(maskPath, &mask); FAILED(hr)) return ctx.FailOpen(maskPath, hr, Want::Raster);
        environment->putref_Mask(mask.As<IGeoDataset>().Get());
    }
    // A call that succeeds but leaves no object is also a failure; it is reported as E_NOINTERFACE
    // because its own code would say success.
    ComPtr<IGridEngine> engine;
    if (HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidGridEngine, engine); FAILED(hr) || !engine)
        return ctx.Fail("the grid engine could not be made", FAILED(hr) ? hr : E_NOINTERFACE);
    // Cell size, extent, verify type and mask are all set by now; the environment is handed over
    // once, before the statement.
    if (HRESULT hr = engine->SetAnalysisEnvironment(environment.Get()); FAILED(hr))
        return ctx.Fail("the analysis environment was refused", hr);

    // The expression keeps whatever followed the '=' as typed, so "out = a + b" becomes the
    // written name, " =" and " a + b".
    const HRESULT hr = engine->ExecuteCommand(BString(String(written + " =" + expression).c_str()));
    // Messages are collected whether or not the statement succeeded. On failure their errors
    // become the failure text; on success they are only a warning and the exit code stays 0.
    const std::string errors = ReportEngineMessages(ctx);
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? "the statement '" + typed + "' failed" : errors, hr);
    if (!errors.empty()) ctx.Warn(errors);
    std::printf("done: %s\n", typed.c_str());
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(MapalgCommand, RunMapalg);
