/*
 * Gathers the analysis verbs that register themselves and runs them as two commands, grid and
 * band. A registrar stores only a function pointer; the first lookup calls the stored functions,
 * sorts what they answer and keeps that list for the rest of the process. TwinCommand turns a
 * twin's verbs into one option table and one help text, so the parser in cli::Run accepts an
 * option of one verb in front of another. RunVerb settles that afterwards: it picks the verb by
 * the first positional, checks its argument count and options, and then calls it.
 */
#include "examples/analysis_verbs.h"

#include "examples/analysis_options.h"

#include <algorithm>
#include <map>

namespace dalkhost {
namespace {

using namespace cli;

// A static inside the function exists as soon as the first registrar asks for it, whatever order
// the source files are initialised in. A namespace-level vector could be used before it is
// constructed.
std::vector<AnalysisVerb (*)()>& Describers() {
    static std::vector<AnalysisVerb (*)()> describers;
    return describers;
}

// Made on first use: every verb has registered by then.
const std::vector<AnalysisVerb>& AllVerbs() {
    // The list is built once, so a verb that registers after the first call never shows up.
    // Nothing that runs during static initialisation may reach this function.
    static const std::vector<AnalysisVerb> verbs = [] {
        std::vector<AnalysisVerb> all;
        for (auto describe : Describers()) all.push_back(describe());
        std::sort(all.begin(), all.end(), [](const AnalysisVerb& a, const AnalysisVerb& b) {
            return a.twin != b.twin ? a.twin < b.twin : a.name < b.name;
        });
        return all;
    }();
    return verbs;
}

// The empty short name is skipped, or an option without one would match an empty name.
bool Declares(const std::vector<Option>& options, const std::string& name) {
    return std::any_of(options.begin(), options.end(),
                       [&](const Option& o) { return o.name == name || (!o.shortName.empty() && o.shortName == name); });
}

Subcommand TwinCommand(const std::string& twin, const std::string& summary, const std::string& about) {
    Subcommand command;
    command.name = twin;
    command.synopsis = twin + " [--ws DIR] [--cell C] [--extent X0 Y0 X1 Y1] [--mask M] VERB ...";
    command.summary = summary;
    command.description = about + "\nVerbs:\n";
    command.options = AnalysisOptions();
    // An option that several verbs share enters the table once. The window options come first,
    // then the verbs by name, and the first declaration wins: its argument type, range and help
    // serve the others too, so verbs that share a name must agree on these.
    for (const AnalysisVerb& verb : AnalysisVerbs(twin)) {
        command.description += "  " + twin + " " + verb.synopsis + "\n      " + verb.summary + "\n";
        for (const Option& option : verb.options)
            if (!Declares(command.options, option.name)) command.options.push_back(option);
    }
    // The one required positional is the verb itself. The real limits differ by verb and are
    // checked in RunVerb.
    command.minPositionals = 1;
    command.maxPositionals = 1000000;
    command.example = "dalkhost " + twin + " --cell 10 calc 'CON(a.tif > 5, a.tif, b.tif + 1)' -o out.tif";
    command.features = kRasterOutputs | kProgress;
    return command;
}

int RunVerb(const std::string& twin, Context& ctx) {
    const std::string& name = ctx.Positional(0);
    const std::vector<AnalysisVerb> verbs = AnalysisVerbs(twin);
    // The iterator points into the local copy of the verbs, which has to live until the verb has
    // run.
    const auto verb = std::find_if(verbs.begin(), verbs.end(), [&](const AnalysisVerb& v) { return v.name == name; });
    if (verb == verbs.end()) {
        std::string known;
        for (const AnalysisVerb& v : verbs) known += (known.empty() ? "'" : ", '") + v.name + "'";
        // Refuse throws, so the code below has a valid verb.
        ctx.Refuse("the " + twin + " command knows " + known + ", not '" + name + "'");
    }
    // For 'reclass a.tif' there are two positionals and args is 1. The subtraction cannot wrap,
    // because Run has already insisted on at least one positional.
    const size_t args = ctx.Positionals().size() - 1;
    if (args < verb->minArgs || args > verb->maxArgs)
        ctx.Refuse(twin + " " + verb->synopsis + ": " + std::to_string(args) + " argument(s) given");
    // Options of other verbs are refused here; the window and standard options pass.
    std::vector<Option> declared = AnalysisOptions();
    declared.insert(declared.end(), verb->options.begin(), verb->options.end());
    for (const std::string& option : ctx.GivenOptions()) {
        bool ofOtherVerb = false;
        // The loop includes the chosen verb, whose own options are let through by the Declares
        // test that follows. An option that no verb declares, such as --quiet, leaves the flag
        // false and passes.
        for (const AnalysisVerb& other : verbs) ofOtherVerb = ofOtherVerb || Declares(other.options, option);
        if (ofOtherVerb && !Declares(declared, option))
            ctx.Refuse(twin + " " + name + " does not take " + option);
    }
    return verb->run(ctx);
}

const Subcommand& GridTwin() {
    // Built at the first call and not at static initialisation, because TwinCommand reads the verb
    // list and so fixes it.
    static const Subcommand command = TwinCommand(
        "grid", "statements on grid objects: calc, info and the grid's operations",
        "Runs the grid object's operations as a client of it would. calc writes EXPR (rasters by path, numbers,\n"
        "+ - * / < > <= >= == <> & |, unary -, NAME(args)) as one grid per operator or function, prints the\n"
        "statement text the grids composed, evaluates it and saves OUT; blanks are needed around '-' and '/' as\n"
        "operators (inside a word they are part of a path).");
    return command;
}

const Subcommand& BandTwin() {
    static const Subcommand command = TwinCommand(
        "band", "statements on analysis bands over symbols: calc, info and the band's operations",
        "The analysis band's twin of 'dalkhost grid': every raster becomes a symbol of the thread's symbol table,\n"
        "every operator or function a band of the symbol utility written by the band's builders.");
    return command;
}

int RunGridVerb(Context& ctx) { return RunVerb("grid", ctx); }
int RunBandVerb(Context& ctx) { return RunVerb("band", ctx); }

}  // namespace

// Only the pointer is stored here; calling describe now could touch statics of its own file that
// are not constructed yet.
AnalysisVerbRegistrar::AnalysisVerbRegistrar(AnalysisVerb (*describe)()) { Describers().push_back(describe); }

std::vector<AnalysisVerb> AnalysisVerbs(const std::string& twin) {
    std::vector<AnalysisVerb> verbs;
    for (const AnalysisVerb& verb : AllVerbs())
        if (verb.twin == twin) verbs.push_back(verb);
    return verbs;
}

}  // namespace dalkhost

// GridTwin is called inside the lambda, when the command runs, and not while commands register.
// The synopsis and summary are therefore written out a second time and have to be changed together
// with those in TwinCommand and GridTwin.
DALKHOST_COMMAND("grid", "grid [--ws DIR] [--cell C] [--extent X0 Y0 X1 Y1] [--mask M] VERB ...",
                 "statements on grid objects: calc, info and the grid's operations",
                 [](::dalkhost::Library& library, const std::vector<std::string>& args) {
                     return ::dalkhost::cli::Run(library, args, ::dalkhost::GridTwin(), ::dalkhost::RunGridVerb);
                 });
DALKHOST_COMMAND("band", "band [--ws DIR] [--cell C] [--extent X0 Y0 X1 Y1] [--mask M] VERB ...",
                 "statements on analysis bands over symbols: calc, info and the band's operations",
                 [](::dalkhost::Library& library, const std::vector<std::string>& args) {
                     return ::dalkhost::cli::Run(library, args, ::dalkhost::BandTwin(), ::dalkhost::RunBandVerb);
                 });
