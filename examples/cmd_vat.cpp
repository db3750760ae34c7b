// dalkhost vat GRID [--build] [--merge SOURCE] [--print]
//
// The value-attribute table of a native grid (an extensionless grid file of the engine),
// kept beside it as GRID.vat.dbf. --build counts the grid's cells into a new VAT (BuildVat),
// --merge copies the items of SOURCE's VAT into GRID's, rows matched by VALUE (MergeVAT),
// both through the library's GridEngine; --print (also the default) writes the table as CSV
// read through the host's table model. The engine writes a table under a temporary name
// and renames it into place, so a failed run leaves the old table.
#include "examples/cli.h"
#include "examples/vat_print.h"

#include "engine/grid_engine.h"
#include "platform/com/variant.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace dalkhost::cli;
namespace fs = std::filesystem;

Subcommand VatCommand() {
    Subcommand command;
    command.name = "vat";
    command.synopsis = "vat GRID [--build] [--merge SOURCE] [--print]";
    command.summary = "build, merge or print the value-attribute table of a native grid";
    command.description =
        "GRID is a native grid of the engine (an extensionless grid file); its VAT is the dBASE table GRID.vat.dbf\n"
        "beside it, VALUE and COUNT first, then the items. --build counts the cells of the integer grid into a new\n"
        "VAT; --merge copies the items of SOURCE's VAT (all but VALUE and COUNT) into GRID's, rows matched by VALUE;\n"
        "--print writes the table as CSV on stdout (the default when no other option is given). Build runs\n"
        "before merge, print last.";
    command.options = {Flag("--build", "build the VAT from the grid's cells"),
                       TextOption("--merge", "SOURCE", "copy SOURCE's VAT items into GRID's VAT"),
                       Flag("--print", "print the VAT as CSV")};
    command.minPositionals = command.maxPositionals = 1;
    command.keywords = {{"table", "VAT value attribute table items merge"}};
    command.example = "dalkhost vat zones --build --merge landuse --print";
    return command;
}

// A grid as the engine's command text names it: absolute, and a single word.
std::string GridWord(Context& ctx, const std::string& path) {
    if (path.find_first_of(" \t,()'") != std::string::npos)
        ctx.Refuse("'" + path + "': a grid named in an engine command may hold no blank, comma, quote or parenthesis");
    if (!fs::path(path).extension().empty())
        ctx.Refuse("'" + path + "' is not a native grid (VATs belong to extensionless grid files)");
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) ctx.Refuse("'" + path + "' does not exist");
    return fs::absolute(path).lexically_normal().string();
}

// Runs one engine command; the engine's messages join the error line on failure.
int RunEngine(Context& ctx, const std::string& command) {
    ComPtr<IGridEngine> engine;
    if (HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidGridEngine, engine); FAILED(hr) || !engine)
        return ctx.Fail("the grid engine could not be made", FAILED(hr) ? hr : E_NOINTERFACE);
    const HRESULT hr = engine->ExecuteCommand(BString(String(command).c_str()));
    std::string failures;
    for (const dalk::host::PostedMessage& posted : dalk::host::TakeThreadMessages()) {
        std::string line = String(posted.text).ToUtf8();
        for (char& c : line)
            if (c == '\n' || c == '\r') c = ' ';
        if (posted.number != 0) line = "message " + Integer(posted.number) + ": " + line;
        if (!FAILED(posted.hr)) ctx.Note(line);
        else failures += (failures.empty() ? "" : "; ") + line;
    }
    if (FAILED(hr)) return ctx.Fail(failures.empty() ? "'" + command + "' failed" : failures, hr);
    return 0;
}

int RunVat(Context& ctx) {
    const std::string grid = GridWord(ctx, ctx.Positional(0));
    const bool build = ctx.Has("--build");
    const std::string source = ctx.Has("--merge") ? GridWord(ctx, ctx.Text("--merge")) : std::string();
    if (!source.empty() && fs::equivalent(source, grid)) ctx.Refuse("--merge names GRID itself");
    if (build)
        if (int code = RunEngine(ctx, "BuildVat " + grid)) return code;
    if (!source.empty())
        if (int code = RunEngine(ctx, "MergeVAT " + grid + " " + source)) return code;
    if (ctx.Has("--print") || (!build && source.empty())) return dalkhost::PrintVat(ctx, grid);
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(VatCommand, RunVat);
