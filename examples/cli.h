// The example host's command layer: one set of rules for every subcommand. A subcommand
// declares its options once (a Subcommand); the layer parses them (--opt VALUE, --opt=VALUE,
// "--" ends options, numbers checked against their range), prints --help, applies
// --config KEY VALUE as GDAL's tools do, draws progress on stderr (-q, --progress), hands
// a cancel tracker to the library, stages every output and commits it by rename once the
// run succeeded (outputs.h), and prints errors in one form:
//     dalkhost NAME: error: WHAT: REASON; message N: TEXT; GDAL: REASON (0x80004005 E_FAIL)
// Exit codes: 0 done, 1 failed, 2 refused (usage, a bad value, an output that may not be
// written), 128 + the signal when interrupted.
//
// How to write a subcommand (examples/cmd_NAME.cpp, nothing else to edit):
//
//     #include "examples/cli.h"
//     namespace {
//     using namespace dalkhost::cli;
//     Subcommand InvertCommand() {
//         Subcommand command;
//         command.name = "invert";
//         command.synopsis = "invert IN OUT [options]";
//         command.summary = "one line for dalkhost help";
//         command.description = "What it does, in a few lines.";
//         command.options = {IntegerOption("--bins", "N", "histogram bins", 1, 65536), Flag("--json", "JSON on stdout")};
//         command.minPositionals = command.maxPositionals = 2;
//         command.keywords = {{"statistics", "min max mean"}};
//         command.example = "dalkhost invert in.tif out.tif";
//         command.features = kRasterOutputs | kProgress | kThreads;
//         return command;
//     }
//     int RunInvert(Context& ctx) {
//         const std::string in = ctx.Positional(0);
//         ctx.AddInput(in);                                         // an output may not be it
//         const std::string out = ctx.Output(ctx.Positional(1), OutputKind::Raster);  // write here
//         ComPtr<IRasterDataset> source;
//         if (HRESULT hr = dalk::host::OpenRasterDataset(in, &source); FAILED(hr))
//             return ctx.FailOpen(in, hr, Want::Raster);            // says missing / not a raster / damaged
//         ... the library's drivers find ctx's tracker on the thread (progress, Ctrl-C);
//         ... pass ctx.Tracker() where a driver takes one, ctx.Threads() for a task count
//         if (FAILED(hr)) return ctx.Fail("cannot save '" + ctx.Positional(1) + "'", hr);
//         std::printf("%s\n", Number(value).c_str());               // numbers through text.h
//         return 0;                                                 // the layer commits `out`
//     }
//     }  // namespace
//     DALKHOST_CLI_COMMAND(InvertCommand, RunInvert);
//
// Also: ctx.Refuse("message") for a bad combination of arguments (exit 2), ctx.Warn and
// ctx.Note for stderr, PositiveOption / TextOption / PairOption / ListOption for other kinds.
//
// Porting a subcommand written on plain DALKHOST_COMMAND (command.h), which still runs as it
// is: move its argument loop into a Subcommand, make its function take Context& (ctx.lib is
// the Library, ctx.Positionals() the remaining words), route each output path through
// ctx.Output and each failure through ctx.Fail, and register it with DALKHOST_CLI_COMMAND.
#pragma once

#include "examples/command.h"
#include "examples/library.h"
#include "examples/outputs.h"
#include "examples/text.h"
#include "platform/host/progress.h"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace dalkhost::cli {

enum class Arg {
    Flag,     // --json
    Text,     // --field NAME
    Integer,  // --bins N, checked against [minimum, maximum]
    Number,   // --cell SIZE, finite and checked against [minimum, maximum]
    Pair,     // --raster STAT OUT
    List,     // --merge-state FILE... : every following word up to the next option
    Words,    // --extent XMIN YMIN XMAX YMAX|MaxOf : `count` words, or one of `alone` by itself
};

struct Option {
    std::string name;       // "--bins" or "-o"
    std::string shortName;  // "-b", or empty
    Arg arg = Arg::Flag;
    std::string metavar;    // "N"; for a pair "STAT OUT"
    std::string help;
    double minimum = -1.7976931348623157e308;
    double maximum = 1.7976931348623157e308;
    bool repeat = false;    // may be given more than once (every value kept)
    bool positive = false;  // Number: greater than 0 (and at most maximum)
    size_t count = 0;                // Words: how many
    std::vector<std::string> alone;  // Words: a first word that stands alone (any case)
};

Option Flag(std::string name, std::string help, std::string shortName = {});
Option TextOption(std::string name, std::string metavar, std::string help, bool repeat = false);
Option IntegerOption(std::string name, std::string metavar, std::string help, double minimum, double maximum);
Option NumberOption(std::string name, std::string metavar, std::string help, double minimum, double maximum);
// A finite number greater than 0.
Option PositiveOption(std::string name, std::string metavar, std::string help);
Option PairOption(std::string name, std::string metavar, std::string help, bool repeat = false);
Option ListOption(std::string name, std::string metavar, std::string help);
// `count` words, or one word of `alone` by itself; the words are checked by the subcommand.
Option WordsOption(std::string name, std::string metavar, std::string help, size_t count, std::vector<std::string> alone = {});

// Standard options a subcommand takes on by its features.
enum Feature : unsigned {
    kOutputs = 1,        // --overwrite
    kRasterOutputs = 3,  // and -of FORMAT, -co NAME=VALUE
    kProgress = 4,       // -q, --quiet, --progress
    kThreads = 8,        // --threads N, capped at the processors the process may run on
};

struct Subcommand {
    std::string name;
    std::string synopsis;     // "copy IN OUT [options]"
    std::string summary;      // one line for dalkhost help
    std::string description;
    std::vector<Option> options;
    size_t minPositionals = 0;
    size_t maxPositionals = 0;
    std::vector<std::pair<std::string, std::string>> keywords;  // title, text
    std::string example;
    unsigned features = 0;
};

enum class Want { Raster, Features, Table, File };

// Thrown by the layer's own calls (Output, Refuse) to end the run with an exit code.
struct Exit {
    int code;
};

class Context {
public:
    Context(Library& library, const Subcommand& command) : lib(library), m_command(command) {}
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    Library& lib;

    const std::vector<std::string>& Positionals() const { return m_positionals; }
    const std::string& Positional(size_t index) const { return m_positionals.at(index); }
    bool Has(const std::string& option) const;
    // The options given, each once, in the order first given.
    std::vector<std::string> GivenOptions() const;
    // The last value given, or `fallback`.
    std::string Text(const std::string& option, const std::string& fallback = {}) const;
    // Every value given (repeatable options, lists, pairs: flattened in order).
    std::vector<std::string> Values(const std::string& option) const;
    int64_t Integer(const std::string& option, int64_t fallback) const;
    double Number(const std::string& option, double fallback) const;
    // --threads, else the processors the process may run on (its CPU affinity); never more.
    int32_t Threads() const { return m_threads; }
    bool Quiet() const { return m_quiet; }
    // The tracker the layer handed to the library (Ctrl-C, progress).
    ITrackCancel* Tracker() const { return m_tracker.Get(); }

    void AddInput(const std::string& path) { m_outputs.AddInput(path); }
    // The path the run writes instead of `target`; refuses (throws Exit) before anything ran.
    std::string Output(const std::string& target, OutputKind kind);
    // For a statement of the engine, whose words end at blanks, commas and parentheses: the
    // output staged as Output stages it, under a short link path without blanks (the engine
    // then sees no staging folder in the path it checks against its length limit).
    std::string StatementOutput(const std::string& target, OutputKind kind);
    // An input of a statement (also checked against the outputs): `path` itself, or a link
    // path to it when a statement cannot carry it (a blank, a comma, ...).
    std::string StatementInput(const std::string& path);
    // `text` with the link and staging paths of StatementOutput and StatementInput put back
    // as the user typed them; Fail, Warn and Note show every text so.
    std::string AsTyped(std::string text) const;
    // Existing outputs are replaced as with --overwrite.
    void ReplaceExisting() { m_outputs.SetOverwrite(true); }
    // After the run, a raster output without a single value is warned about, with `cause`.
    void WarnEmptyOutputs(std::string cause) {
        m_outputs.SetFindEmpty(true);
        m_emptyCause = std::move(cause);
    }
    // A hidden working folder in `folder`, removed when the run ends (fails with exit 1).
    std::string Scratch(const std::string& folder);
    // Makes an output folder (and its missing parents), removed again when the run fails and
    // leaves it empty; fails with exit 1 when it cannot be made.
    void MakeFolder(const std::string& folder);

    // "dalkhost NAME: error: WHAT: ..." with the reasons the library, COM and GDAL left; 1.
    int Fail(const std::string& what, HRESULT hr = S_OK);
    // Why `path` did not open: missing, a folder, not readable, not of the wanted kind, or
    // GDAL's own reason (not a format it knows, or damaged); 1.
    int FailOpen(const std::string& path, HRESULT hr, Want want);
    // An argument refused: the message and a pointer to --help; throws Exit{2}.
    [[noreturn]] void Refuse(const std::string& message);
    void Warn(const std::string& text) const;
    void Note(const std::string& text) const;

private:
    friend int Run(Library&, const std::vector<std::string>&, const Subcommand&, int (*)(Context&));
    struct Given {
        std::string option;
        std::vector<std::string> values;
    };
    const Given* Last(const std::string& option) const;

    const Subcommand& m_command;
    std::vector<std::string> m_positionals;
    std::vector<Given> m_given;
    int32_t m_threads = 1;
    bool m_quiet = false;
    ComPtr<ITrackCancel> m_tracker;
    StagedOutputs m_outputs;
    std::vector<std::pair<std::string, std::string>> m_typed;  // a path the engine sees, as typed
    std::string m_emptyCause;
};

// An object of one of the library's classes, made through its class factory as a COM host
// makes it.
template <class T>
HRESULT CreateLibraryObject(Library& lib, const CLSID& clsid, ComPtr<T>& object) {
    ComPtr<IClassFactory> factory;
    if (!lib.DllGetClassObject) return E_FAIL;
    HRESULT hr = lib.DllGetClassObject(clsid, uuidof<IClassFactory>(), factory.AsVoid());
    if (FAILED(hr)) return hr;
    return factory->CreateInstance(nullptr, uuidof<T>(), object.AsVoid());
}

// The command of a subcommand, made once.
template <Subcommand (*make)()>
const Subcommand& Once() {
    static const Subcommand command = make();
    return command;
}

// Parses `args` by `command`, runs `body` and commits its outputs; the exit code.
int Run(Library& library, const std::vector<std::string>& args, const Subcommand& command, int (*body)(Context&));
// The --help text of a command.
std::string HelpText(const Subcommand& command);
// Why a dataset at `path` cannot be opened as `want`, in words (empty when it can).
std::string OpenFailureReason(const std::string& path, Want want);

// "message N: TEXT" of a numbered message, TEXT with `args` (the message's subjects) put in.
std::string NumberedMessage(int32_t number, const std::vector<std::wstring>& args);

}  // namespace dalkhost::cli

// describe: a function answering the Subcommand (called once).
#define DALKHOST_CLI_COMMAND(describe, body)                                                                  \
    DALKHOST_COMMAND(::dalkhost::cli::Once<describe>().name, ::dalkhost::cli::Once<describe>().synopsis,      \
                     ::dalkhost::cli::Once<describe>().summary,                                             \
                     [](::dalkhost::Library& library, const std::vector<std::string>& args) {              \
                         return ::dalkhost::cli::Run(library, args, ::dalkhost::cli::Once<describe>(), body); \
                     })
