/*
 * Turns a command line into a checked Context, runs a subcommand's body on it and makes its
 * outputs appear only if the run succeeds. Run matches each word against the subcommand's own and
 * the standard options, applies the GDAL, output and thread settings, and then calls the body with
 * stdout held back. The body stages outputs through the Context; Run commits them after a zero
 * return and discards them after a failure or an interrupt. Errors travel either as a returned
 * code from Fail or as a thrown Exit, and both end in Run. The exit code is 0 for success, 1 for a
 * failure, 2 for a refused command line and 128 plus the signal number for an interrupt.
 */
#include "examples/cli.h"
#include "platform/host/md_raster.h"

#include "examples/interrupt.h"
#include "examples/progress.h"
#include "engine/vu_progressor.h"
#include "platform/com/bstr.h"
#include "platform/com/errorinfo.h"
#include "platform/com/utf16.h"
#include "platform/host/host.h"
#include "platform/pramlet/output_names.h"
#include "platform/win/thread_count.h"
#include "server/class_map.h"

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace dalkhost::cli {

namespace fs = std::filesystem;

Option Flag(std::string name, std::string help, std::string shortName) {
    Option option;
    option.name = std::move(name);
    option.shortName = std::move(shortName);
    option.help = std::move(help);
    return option;
}

Option TextOption(std::string name, std::string metavar, std::string help, bool repeat) {
    Option option = Flag(std::move(name), std::move(help));
    option.arg = Arg::Text;
    option.metavar = std::move(metavar);
    option.repeat = repeat;
    return option;
}

Option IntegerOption(std::string name, std::string metavar, std::string help, double minimum, double maximum) {
    Option option = TextOption(std::move(name), std::move(metavar), std::move(help));
    option.arg = Arg::Integer;
    option.minimum = minimum;
    option.maximum = maximum;
    return option;
}

// Differs from the integer option only in the argument type, which decides how CheckValue parses
// the word.
Option NumberOption(std::string name, std::string metavar, std::string help, double minimum, double maximum) {
    Option option = IntegerOption(std::move(name), std::move(metavar), std::move(help), minimum, maximum);
    option.arg = Arg::Number;
    return option;
}

// The minimum of the other numeric options is inclusive and cannot express 'greater than 0', so a
// separate flag refuses 0 itself.
Option PositiveOption(std::string name, std::string metavar, std::string help) {
    Option option = TextOption(std::move(name), std::move(metavar), std::move(help));
    option.arg = Arg::Number;
    option.positive = true;
    return option;
}

// The two words of a pair are stored one after the other in the same value list, and readers step
// through it by two.
Option PairOption(std::string name, std::string metavar, std::string help, bool repeat) {
    Option option = TextOption(std::move(name), std::move(metavar), std::move(help), repeat);
    option.arg = Arg::Pair;
    return option;
}

Option ListOption(std::string name, std::string metavar, std::string help) {
    Option option = TextOption(std::move(name), std::move(metavar), std::move(help));
    option.arg = Arg::List;
    return option;
}

// Takes exactly `count` words, unless the first one is among `alone`; then that word is the whole
// value.
Option WordsOption(std::string name, std::string metavar, std::string help, size_t count, std::vector<std::string> alone) {
    Option option = TextOption(std::move(name), std::move(metavar), std::move(help));
    option.arg = Arg::Words;
    option.count = count;
    option.alone = std::move(alone);
    return option;
}

namespace {

const Option kHelp = Flag("--help", "print this help and exit", "-h");
const Option kConfig = PairOption("--config", "KEY VALUE", "set a GDAL configuration option for this run", true);
const Option kOverwrite = Flag("--overwrite", "replace outputs that exist (else an existing output is refused)");
const Option kFormat = TextOption("-of", "FORMAT", "raster output format, a GDAL short name (default GTiff: a tiled GeoTIFF)");
const Option kCreation = TextOption("-co", "NAME=VALUE", "a creation option of the raster format, e.g. COMPRESS=DEFLATE", true);
const Option kQuiet = Flag("--quiet", "no progress", "-q");
const Option kProgressOption = Flag("--progress", "progress on stderr even when it is not a terminal");
// The upper bound keeps the value within int32_t; Run lowers it to the processors available.
const Option kThreadsOption =
    IntegerOption("--threads", "N", "worker threads (default and most: the processors this process may run on)", 1, 2147483647);

// The processors the process may run on (taskset, a container's cpuset), not the machine's.
int32_t HardwareThreads() { return static_cast<int32_t>(dalk::win::AffinityThreadCount()); }

// The subcommand's own options come first. Run takes the first match, so an own option hides a
// standard one of the same long or short name.
std::vector<Option> AllOptions(const Subcommand& command) {
    std::vector<Option> options = command.options;
    // Compared with the whole mask, since a plain & would already be true when just one of several
    // bits is set.
    if ((command.features & kRasterOutputs) == kRasterOutputs) {
        options.push_back(kFormat);
        options.push_back(kCreation);
    }
    if (command.features & kOutputs) options.push_back(kOverwrite);
    if (command.features & kThreads) options.push_back(kThreadsOption);
    if (command.features & kProgress) {
        options.push_back(kQuiet);
        options.push_back(kProgressOption);
    }
    options.push_back(kConfig);
    options.push_back(kHelp);
    return options;
}

// Tells '-5' and '-.5' from options, so negative coordinates can be given as plain arguments.
// '-inf' still counts as an option.
bool LooksLikeNumber(const std::string& word) {
    return word.size() > 1 && word[0] == '-' && (std::isdigit(static_cast<unsigned char>(word[1])) || word[1] == '.');
}

// A single '-' is an ordinary argument, while '--' counts as an option word; Run relies on that to
// see the end-of-options mark, and a list option stops at it.
bool IsOptionWord(const std::string& word) { return word.size() > 1 && word[0] == '-' && !LooksLikeNumber(word); }

std::string RangeText(const Option& option) {
    if (option.positive) return " greater than 0";
    // Bounds of about 1e308 mean no bound, and a maximum of 2147483647 is a type limit not worth
    // showing. For --threads, 1 to 2147483647, low is true and high is false, which gives ' of at
    // least 1'.
    const bool low = option.minimum > -1e308, high = option.maximum < 1e308 && option.maximum < 2147483647.0;
    if (low && high) return " from " + Number(option.minimum) + " to " + Number(option.maximum);
    if (low) return " of at least " + Number(option.minimum);
    if (high) return " of at most " + Number(option.maximum);
    return "";
}

// Checks a numeric value; empty when it is good.
std::string CheckValue(const Option& option, const std::string& value) {
    if (option.arg != Arg::Integer && option.arg != Arg::Number) return {};
    double number = 0;
    bool parsed = false;
    if (option.arg == Arg::Integer) {
        int64_t whole = 0;
        // The whole word has to be consumed, so '12x' fails, and so does '+5', because from_chars
        // takes no plus sign. A number too large for int64_t sets an error code and fails as well.
        const auto r = std::from_chars(value.data(), value.data() + value.size(), whole);
        parsed = r.ec == std::errc() && r.ptr == value.data() + value.size();
        number = static_cast<double>(whole);
    } else {
        const auto r = std::from_chars(value.data(), value.data() + value.size(), number);
        // from_chars also reads 'inf' and 'nan', which are refused here.
        parsed = r.ec == std::errc() && r.ptr == value.data() + value.size() && std::isfinite(number);
    }
    if (parsed && number >= option.minimum && number <= option.maximum && (!option.positive || number > 0)) return {};
    return option.name + " takes " + (option.arg == Arg::Integer ? "a whole number" : "a number") + RangeText(option) +
           ", not '" + value + "'";
}

std::string Utf8(const wchar_t* text) { return text ? dalk::WideToUtf8(text) : std::string(); }

// "0x80004005 E_FAIL": the code first, then its name when it has one.
std::string HresultText(HRESULT hr) {
    std::string text = ResultText(hr);  // "E_FAIL (0x80004005)" or "0x80041098"
    const size_t open = text.find(" (");
    // For 'E_FAIL (0x80004005)' open is 6 and the size 19, so the first substr takes 19 - 6 - 3 =
    // 10 characters from position 8: the code without its brackets.
    if (open != std::string::npos) return text.substr(open + 2, text.size() - open - 3) + " " + text.substr(0, open);
    return text;
}

}  // namespace

std::string NumberedMessage(int32_t number, const std::vector<std::wstring>& args) {
    return "message " + std::to_string(number) + ": " + dalk::WideToUtf8(dalk::host::FormatMessageText(number, args));
}

namespace {

// What the library, COM and GDAL left behind about the last failure, each once.
std::vector<std::string> Reasons() {
    // Collecting also clears: GetErrorInfo removes the thread's error object and CPLErrorReset
    // forgets GDAL's last error, so a later failure does not report these reasons again. The order
    // is library, COM, GDAL, and a text already in the list is dropped.
    std::vector<std::string> reasons;
    auto add = [&](std::string text) {
        if (!text.empty() && std::find(reasons.begin(), reasons.end(), text) == reasons.end())
            reasons.push_back(std::move(text));
    };
    for (const dalk::host::PostedMessage& message : dalk::host::TakeThreadMessages())
        add(message.number ? NumberedMessage(message.number, message.args) : dalk::WideToUtf8(message.text));
    IErrorInfo* info = nullptr;
    if (GetErrorInfo(0, &info) == S_OK && info) {
        BSTR description = nullptr;
        if (SUCCEEDED(info->GetDescription(&description)) && description) add(Utf8(description));
        SysFreeString(description);
        // GetErrorInfo hands its reference to the caller, who has to release it.
        info->Release();
    }
    // Warnings that GDAL left behind are not reasons for a failure and are passed over.
    if (CPLGetLastErrorType() >= CE_Failure) {
        const char* message = CPLGetLastErrorMsg();
        if (message && *message) add(std::string("GDAL: ") + message);
    }
    CPLErrorReset();
    return reasons;
}

void PrintLine(const Subcommand& command, const char* kind, const std::string& text) {
    std::fprintf(stderr, "dalkhost %s: %s: %s\n", command.name.c_str(), kind, text.c_str());
}

// Hands the tracker to the calling thread's VUProgressor, where the drivers look for it,
// and takes it back when the run ends.
class ThreadTracker {
public:
    // A failure on the way leaves m_progressor empty and is not reported: the run goes on without
    // a tracker in the progressor, and the destructor then has nothing to undo.
    ThreadTracker(Library& lib, ITrackCancel* tracker) {
        IClassFactory* factory = nullptr;
        if (!lib.DllGetClassObject ||
            FAILED(lib.DllGetClassObject(dalk::kClsidVUProgressor, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory))) ||
            !factory)
            return;
        IVUProgressor* progressor = nullptr;
        if (SUCCEEDED(factory->CreateInstance(nullptr, uuidof<IVUProgressor>(), reinterpret_cast<void**>(&progressor))) &&
            progressor) {
            m_progressor = ComPtr<IVUProgressor>::Attach(progressor);
            m_progressor->putref_TrackCancel(tracker);
        }
        factory->Release();
    }
    ~ThreadTracker() {
        if (m_progressor) m_progressor->putref_TrackCancel(nullptr);
    }
    // A copy would take the tracker away from the thread when it is destroyed, while the original
    // still counts on it.
    ThreadTracker(const ThreadTracker&) = delete;
    ThreadTracker& operator=(const ThreadTracker&) = delete;

private:
    ComPtr<IVUProgressor> m_progressor;
};

}  // namespace

// Searches from the back, so the last of several uses wins. The pointer goes into m_given and
// stays good only while nothing is added, which holds once Run has finished parsing.
const Context::Given* Context::Last(const std::string& option) const {
    for (auto it = m_given.rbegin(); it != m_given.rend(); ++it)
        if (it->option == option) return &*it;
    return nullptr;
}

// Names come in the order of first use and in their long form even when the short one was typed,
// because Run stores the name of the matched option.
std::vector<std::string> Context::GivenOptions() const {
    std::vector<std::string> names;
    for (const Given& given : m_given)
        if (std::find(names.begin(), names.end(), given.option) == names.end()) names.push_back(given.option);
    return names;
}

bool Context::Has(const std::string& option) const { return Last(option) != nullptr; }

// A flag has no values and so yields the fallback, as an absent option does.
std::string Context::Text(const std::string& option, const std::string& fallback) const {
    const Given* given = Last(option);
    return given && !given->values.empty() ? given->values.back() : fallback;
}

// Joins the values of every use into one flat list: '--config A 1 --config B 2' gives A, 1, B, 2.
std::vector<std::string> Context::Values(const std::string& option) const {
    std::vector<std::string> values;
    for (const Given& given : m_given)
        if (given.option == option) values.insert(values.end(), given.values.begin(), given.values.end());
    return values;
}

// The result of from_chars is not examined, because CheckValue has already accepted the text of an
// Integer option. Text that does not start with a number leaves the fallback in place.
int64_t Context::Integer(const std::string& option, int64_t fallback) const {
    const Given* given = Last(option);
    if (!given || given->values.empty()) return fallback;
    int64_t value = fallback;
    std::from_chars(given->values.back().data(), given->values.back().data() + given->values.back().size(), value);
    return value;
}

double Context::Number(const std::string& option, double fallback) const {
    const Given* given = Last(option);
    if (!given || given->values.empty()) return fallback;
    double value = fallback;
    std::from_chars(given->values.back().data(), given->values.back().data() + given->values.back().size(), value);
    return value;
}

// Stages the target and returns the path to write to, which becomes the target only when Run
// commits. It does not return on failure: the error is printed and Exit carries the code that
// Stage gave, so a body can use the result unchecked.
std::string Context::Output(const std::string& target, OutputKind kind) {
    // Without -of the format is GeoTIFF, so 'out.png' would get contents that do not fit its name.
    // A target without an extension is let through.
    if (kind == OutputKind::Raster && !Has("-of")) {
        const std::string ext = LowerExtension(target);
        if (!ext.empty() && ext != ".tif" && ext != ".tiff")
            Refuse("'" + target + "': " + ext + " is not a GeoTIFF extension (.tif); give -of FORMAT for another format");
    }
    int code = 1;
    std::string error;
    std::string staged = m_outputs.Stage(target, kind, &code, &error);
    if (staged.empty()) {
        PrintLine(m_command, "error", error);
        throw Exit{code};
    }
    return staged;
}

namespace {

// Blanks, brackets, commas and quotes have a meaning in statement text, so a path that contains
// one cannot be written into it as it stands.
bool StatementCarries(const std::string& path) { return path.find_first_of(" \t\r\n(),'") == std::string::npos; }

}  // namespace

// Like Output, but returns a link whose name a statement can carry. The file is staged first,
// because the link has to point at the staged path.
std::string Context::StatementOutput(const std::string& target, OutputKind kind) {
    // The engine's limit holds for the path written, not for the link it is written through.
    std::error_code ec;
    // Measured on the absolute path with '.' and '..' folded away, so a short relative path in a
    // deep folder can still be too long.
    const size_t length = fs::absolute(target, ec).lexically_normal().string().size();
    if (length >= kDatasetPathLimit)
        Refuse("the output path '" + target + "' is " + std::to_string(length) + " characters long; the engine writes paths of at most " +
               std::to_string(kDatasetPathLimit - 1));
    const std::string staged = Output(target, kind);
    const std::string name = fs::path(staged).filename().string();
    std::string error;
    // A staged name such as 'my out.tif' contains a blank and is linked as 'output.tif'; the
    // extension is kept.
    const std::string link = m_outputs.LinkOutput(staged, StatementCarries(name) ? name : "output" + fs::path(name).extension().string(), &error);
    if (link.empty()) {
        PrintLine(m_command, "error", error);
        throw Exit{1};
    }
    // Both the link and the staged path can turn up in a library message, and AsTyped turns either
    // back into what the user wrote.
    m_typed.emplace_back(link, target);
    m_typed.emplace_back(staged, target);
    return link;
}

// The path is recorded as an input even when no link is needed. '/data/my maps/a.tif' has its
// blank in the folder, so the link is called 'a.tif'; 'my a.tif' becomes 'input.tif'.
std::string Context::StatementInput(const std::string& path) {
    AddInput(path);
    if (StatementCarries(path)) return path;
    const fs::path file(path);
    const std::string name = StatementCarries(file.filename().string()) ? file.filename().string() : "input" + file.extension().string();
    std::string error;
    const std::string link = m_outputs.Link(path, name, &error);
    if (link.empty()) {
        PrintLine(m_command, "error", error);
        throw Exit{1};
    }
    m_typed.emplace_back(link, path);
    return link;
}

std::string Context::AsTyped(std::string text) const {
    // The search goes on behind the inserted text. Were it to start at the replacement, a typed
    // path that contains the seen one would be replaced without end.
    for (const auto& [seen, typed] : m_typed)
        for (size_t at = text.find(seen); at != std::string::npos; at = text.find(seen, at + typed.size()))
            text.replace(at, seen.size(), typed);
    return text;
}

std::string Context::Scratch(const std::string& folder) {
    std::string error;
    std::string scratch = m_outputs.Scratch(folder, &error);
    if (scratch.empty()) {
        PrintLine(m_command, "error", error);
        throw Exit{1};
    }
    return scratch;
}

void Context::MakeFolder(const std::string& folder) {
    std::string error;
    if (!m_outputs.MakeFolder(folder, &error)) {
        PrintLine(m_command, "error", error);
        throw Exit{1};
    }
}

// Prints one line and returns 1, so a body can write 'return ctx.Fail(...)'. Reasons are joined
// with '; ' and the result code is added only when it is a failure code. Calling it twice for one
// failure prints two lines, the second without the reasons the first has used up.
int Context::Fail(const std::string& what, HRESULT hr) {
    // A run stopped by Ctrl-C fails with E_ABORT; Run says "interrupted" once.
    if (InterruptRequested()) return 1;
    std::string line = what;
    for (const std::string& reason : Reasons()) line += "; " + reason;
    if (FAILED(hr)) line += " (" + HresultText(hr) + ")";
    PrintLine(m_command, "error", AsTyped(line));
    return 1;
}

int Context::FailOpen(const std::string& path, HRESULT hr, Want want) {
    const char* noun = want == Want::Raster ? "raster" : want == Want::Features ? "feature class" : want == Want::Table ? "table" : "file";
    // Worked out before Fail collects its reasons. When this step opens the file with GDAL it also
    // clears GDAL's last error, so GDAL's explanation appears once, from here.
    std::string reason = OpenFailureReason(path, want);
    return Fail("cannot open the " + std::string(noun) + " '" + path + "'" + (reason.empty() ? "" : ": " + reason), hr);
}

// Does not return: Exit unwinds to Run with code 2, the code for a command line that cannot be
// accepted. Failures while working use 1.
void Context::Refuse(const std::string& message) {
    PrintLine(m_command, "error", message);
    std::fprintf(stderr, "Try 'dalkhost %s --help'.\n", m_command.name.c_str());
    throw Exit{2};
}

void Context::Warn(const std::string& text) const { PrintLine(m_command, "warning", AsTyped(text)); }

// --quiet silences notes but not warnings. m_quiet is set only after parsing, so a note before
// that would be printed regardless.
void Context::Note(const std::string& text) const {
    if (!m_quiet) PrintLine(m_command, "note", AsTyped(text));
}

// Finds out why an open failed by checking from the simplest cause to the costliest: existence,
// folder, read permission, then a trial open with GDAL. An empty answer means none of these
// explains it, and the caller's result code has to.
std::string OpenFailureReason(const std::string& path, Want want) {
    struct stat info {};
    // A path that names a variable within a file is no path on disk, so stat has to be given the
    // file part. This test comes before the plain stat, which would report such a path as missing.
    if (std::string file, variable; dalk::host::ParseVariablePath(path, file, variable)) {
        if (stat(file.c_str(), &info) != 0) return errno == ENOENT ? "no such file" : std::strerror(errno);
        return {};  // the host's message names what is wrong with the variable
    }
    if (stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT) return "no such file";
        return std::strerror(errno);
    }
    // A folder goes on to GDAL when a table is wanted, since some of its vector drivers open
    // folders as datasets.
    if (S_ISDIR(info.st_mode) && want != Want::Table) return "it is a folder";
    if (access(path.c_str(), R_OK) != 0) return std::strerror(errno);
    if (want == Want::File) return {};
    // The quiet handler keeps GDAL from printing, yet the message is still recorded and can be
    // read back below.
    CPLPushErrorHandler(CPLQuietErrorHandler);
    CPLErrorReset();
    // Opened for raster and vector at once, so that a file of the wrong kind opens and can be
    // described instead of just failing.
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_VECTOR | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                      nullptr, nullptr, nullptr);
    std::string reason;
    if (!dataset) {
        const char* message = CPLGetLastErrorMsg();
        reason = message && *message ? std::string("GDAL: ") + message : "GDAL does not read it";
    } else {
        const bool raster = GDALGetRasterCount(dataset) > 0, vector = GDALDatasetGetLayerCount(dataset) > 0;
        if (want == Want::Raster && !raster) reason = "it is not a raster (it holds " + std::string(vector ? "a table or features" : "no raster bands") + ")";
        if (want != Want::Raster && !vector) reason = raster ? "it is a raster, not a table or feature class" : "it holds no layer";
        GDALClose(dataset);
    }
    // Clears what the trial open left behind, so that Reasons does not report it a second time.
    CPLErrorReset();
    CPLPopErrorHandler();
    return reason;
}

std::string HelpText(const Subcommand& command) {
    std::string text = "usage: dalkhost " + command.synopsis + "\n\n";
    if (!command.description.empty()) text += command.description + "\n\n";
    text += "options:\n";
    for (const Option& option : AllOptions(command)) {
        std::string left = "  " + (option.shortName.empty() ? "" : option.shortName + ", ") + option.name;
        if (!option.metavar.empty()) left += " " + option.metavar;
        std::string help = option.help;
        if (option.arg == Arg::Integer || option.arg == Arg::Number) {
            const std::string range = RangeText(option);
            // RangeText starts with a blank so that it can follow other words; it is cut off here
            // inside the brackets.
            if (!range.empty()) help += " (" + range.substr(1) + ")";
        }
        // The help column starts at 28. '  -q, --quiet' has 13 characters and is padded with 15
        // blanks; a left part of 28 or more gets its help on the next line, as no blank would
        // separate them.
        if (left.size() < 28) left.resize(28, ' ');
        else left += "\n" + std::string(28, ' ');
        text += left + help + "\n";
    }
    for (const auto& [title, words] : command.keywords) text += "\n" + title + ":\n  " + words + "\n";
    if (!command.example.empty()) text += "\nexample:\n  " + command.example + "\n";
    return text;
}


namespace {

// What a subcommand prints on stdout speaks of outputs that exist only once they are
// committed: it is held in a temporary file until then, so a run whose commit fails prints
// no success line. A run that fails by itself shows what it printed.
class HeldStdout {
public:
    // Redirects the file descriptor and not just the stream, so output that library code writes
    // straight to descriptor 1 is held too. The flush comes first, or text already buffered would
    // end up in the temporary file.
    HeldStdout() {
        std::fflush(stdout);
        m_file = std::tmpfile();
        if (m_file) m_saved = dup(STDOUT_FILENO);
        // If a step fails, Drop leaves m_file null and output goes directly to the real stdout.
        // When tmpfile fails, m_saved is still -1 and the test stops before fileno sees a null
        // pointer.
        if (m_saved < 0 || dup2(fileno(m_file), STDOUT_FILENO) < 0) Drop();
    }
    HeldStdout(const HeldStdout&) = delete;
    HeldStdout& operator=(const HeldStdout&) = delete;
    // Reached without an earlier Release only when the run is left by an exception; the held text
    // is then thrown away.
    ~HeldStdout() { Release(false); }

    // Works once: Drop clears m_file, so later calls and the destructor do nothing.
    void Release(bool show) {
        if (!m_file) return;
        // What stdio still buffers belongs in the temporary file, so it is flushed while
        // descriptor 1 points there. After dup2 it would reach the real stdout, even when show is
        // false.
        std::fflush(stdout);
        dup2(m_saved, STDOUT_FILENO);
        if (show) {
            // Descriptor 1 shares its file position with m_file, so the position is at the end
            // after the writes.
            std::rewind(m_file);
            char buffer[65536];
            for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, m_file)) > 0;) std::fwrite(buffer, 1, n, stdout);
            std::fflush(stdout);
        }
        Drop();
    }

private:
    void Drop() {
        if (m_saved >= 0) close(m_saved);
        if (m_file) std::fclose(m_file);
        m_saved = -1;
        m_file = nullptr;
    }
    std::FILE* m_file = nullptr;
    int m_saved = -1;
};

}  // namespace

// The order matters: settings that the parser finds are applied before the body runs, and the
// body's result is settled before anything is committed. A refused command line returns before
// stdout is held and before an output is staged.
int Run(Library& library, const std::vector<std::string>& args, const Subcommand& command, int (*body)(Context&)) {
    Context ctx(library, command);
    const std::vector<Option> options = AllOptions(command);
    auto refuse = [&](const std::string& message) {
        PrintLine(command, "error", message);
        std::fprintf(stderr, "Try 'dalkhost %s --help'.\n", command.name.c_str());
        return 2;
    };
    // Help is looked for before parsing, so it is shown even when other words are wrong or
    // missing. A '--' ends the search, and a help word standing as an option's value is found too.
    for (const std::string& word : args)
        if (word == "--") break;
        else if (word == "--help" || word == "-h") {
            std::fputs(HelpText(command).c_str(), stdout);
            return 0;
        }
    bool optionsEnded = false;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& word = args[i];
        if (optionsEnded || !IsOptionWord(word)) {
            ctx.m_positionals.push_back(word);
            continue;
        }
        if (word == "--") {
            optionsEnded = true;
            continue;
        }
        std::string name = word, inlineValue;
        bool hasInline = false;
        // Only long names are split at '='. In '-co COMPRESS=DEFLATE' the sign belongs to the
        // value, which is a word of its own.
        if (word.rfind("--", 0) == 0) {
            if (const size_t equals = word.find('='); equals != std::string::npos) {
                name = word.substr(0, equals);
                inlineValue = word.substr(equals + 1);
                hasInline = true;
            }
        }
        const auto option = std::find_if(options.begin(), options.end(),
                                         [&](const Option& o) { return o.name == name || (!o.shortName.empty() && o.shortName == name); });
        if (option == options.end()) return refuse("unknown option '" + name + "'");
        Context::Given given{option->name, {}};
        // Moves the outer loop's index past the value. It takes the next word whatever it looks
        // like, so '--cell -5' reaches the value check instead of being read as an option.
        auto take = [&]() -> bool {
            if (i + 1 >= args.size()) return false;
            given.values.push_back(args[++i]);
            return true;
        };
        switch (option->arg) {
        case Arg::Flag:
            if (hasInline) return refuse(option->name + " takes no value");
            break;
        case Arg::Text:
        case Arg::Integer:
        case Arg::Number:
            if (hasInline) given.values.push_back(inlineValue);
            else if (!take()) return refuse(option->name + " needs " + option->metavar);
            break;
        case Arg::Pair:
            // Only the first word of a pair can be given inline: '--config=KEY VALUE' takes KEY
            // here and VALUE from the next argument.
            if (hasInline) given.values.push_back(inlineValue);
            else if (!take()) return refuse(option->name + " needs " + option->metavar);
            if (!take()) return refuse(option->name + " needs " + option->metavar);
            break;
        case Arg::Words: {
            if (hasInline) given.values.push_back(inlineValue);
            else if (!take()) return refuse(option->name + " needs " + option->metavar);
            // The comparison ignores case. With a count of 4 and MaxOf among the lone words,
            // '--extent maxof' stops after one word, while '--extent 0 0 10 10' goes on to four.
            const bool alone = std::any_of(option->alone.begin(), option->alone.end(),
                                           [&](const std::string& word) { return EQUAL(word.c_str(), given.values[0].c_str()); });
            while (!alone && given.values.size() < option->count)
                if (!take()) return refuse(option->name + " needs " + option->metavar);
            break;
        }
        case Arg::List:
            // A list runs up to the next option word. Negative numbers stay in it, and so do words
            // meant as positionals, which therefore have to stand before the list or after '--'.
            if (hasInline) given.values.push_back(inlineValue);
            while (i + 1 < args.size() && !IsOptionWord(args[i + 1])) given.values.push_back(args[++i]);
            if (given.values.empty()) return refuse(option->name + " needs " + option->metavar);
            break;
        }
        for (const std::string& value : given.values)
            if (std::string problem = CheckValue(*option, value); !problem.empty()) return refuse(problem);
        // Checked before the new use is stored, or it would find itself. A list may be given
        // again, and Values then joins the parts.
        if (!option->repeat && ctx.Has(option->name) && option->arg != Arg::List)
            return refuse(option->name + " is given twice");
        ctx.m_given.push_back(std::move(given));
    }
    // When there are too many, the one named is at index maxPositionals, the first beyond the
    // limit.
    if (ctx.m_positionals.size() < command.minPositionals || ctx.m_positionals.size() > command.maxPositionals)
        return refuse(ctx.m_positionals.size() < command.minPositionals ? "missing arguments (usage: dalkhost " + command.synopsis + ")"
                                                                     : "unexpected argument '" + ctx.m_positionals[command.maxPositionals] + "'");

    const std::vector<std::string> config = ctx.Values("--config");
    // The settings come before GDALAllRegister below, because registering drivers reads some of
    // them, for example GDAL_SKIP.
    for (size_t k = 0; k + 1 < config.size(); k += 2) CPLSetConfigOption(config[k].c_str(), config[k + 1].c_str());
    // An entry without '=' or with an empty name is refused. The first test also covers an empty
    // string, so front() is not called on one.
    for (const std::string& option : ctx.Values("-co"))
        if (option.find('=') == std::string::npos || option.front() == '=')
            return refuse("-co takes NAME=VALUE, not '" + option + "'");
    if (ctx.Has("-of")) {
        GDALAllRegister();
        const std::string format = ctx.Text("-of");
        GDALDriverH driver = GDALGetDriverByName(format.c_str());
        // An unknown name gives a null driver, and the && keeps it from being asked for metadata.
        // Either way of writing, Create or CreateCopy, is enough.
        const bool writes = driver && GDALGetMetadataItem(driver, GDAL_DCAP_RASTER, nullptr) &&
                            (GDALGetMetadataItem(driver, GDAL_DCAP_CREATECOPY, nullptr) ||
                             GDALGetMetadataItem(driver, GDAL_DCAP_CREATE, nullptr));
        if (!writes) return refuse("-of " + format + " is not a raster format GDAL can write here (gdalinfo --formats lists them)");
    }
    if (ctx.Has("-co")) {
        // GDAL's own check of the options, as its tools make it: what it says is a warning,
        // and the format then ignores what it does not take.
        GDALAllRegister();
        const std::string format = ctx.Text("-of", "GTiff");
        std::vector<std::string> complaints;
        // GDAL takes a plain function as handler, so the lambda captures nothing and reaches the
        // list through the user data. At most 16 messages are kept.
        CPLPushErrorHandlerEx(
            [](CPLErr level, CPLErrorNum, const char* message) {
                auto* kept = static_cast<std::vector<std::string>*>(CPLGetErrorHandlerUserData());
                if (level >= CE_Warning && message && kept->size() < 16) kept->emplace_back(message);
            },
            &complaints);
        CPLStringList options;
        for (const std::string& option : ctx.Values("-co")) options.AddString(option.c_str());
        GDALValidateCreationOptions(GDALGetDriverByName(format.c_str()), options.List());
        // Removed before `complaints` goes out of scope, since the handler holds a pointer to it.
        CPLPopErrorHandler();
        for (const std::string& complaint : complaints) ctx.Warn("-co: " + complaint);
    }
    // The outputs have to know these before the body stages its first file.
    ctx.m_outputs.SetOverwrite(ctx.Has("--overwrite"));
    ctx.m_outputs.SetRasterFormat(ctx.Text("-of"), ctx.Values("-co"));
    ctx.m_quiet = ctx.Has("--quiet");
    const int32_t hardware = HardwareThreads();
    // Compared as int64_t, then narrowed without loss because the smaller value fits. '--threads
    // 64' where 8 processors may be used gives 8 and the note below.
    ctx.m_threads = static_cast<int32_t>(std::min<int64_t>(ctx.Integer("--threads", hardware), hardware));
    if (ctx.Integer("--threads", hardware) > hardware)
        ctx.Note("--threads " + ctx.Text("--threads") + " is capped at the " + std::to_string(hardware) + " threads this process may run on");
    // Every pool of the library sizes from this limit, so the statement engine follows --threads too.
    if (ctx.Has("--threads")) dalk::win::SetThreadLimit(static_cast<DWORD>(ctx.m_threads));

    // --quiet wins over --progress. Without either, progress is drawn only when stderr is a
    // terminal.
    const bool drawProgress = (command.features & kProgress) && !ctx.m_quiet && (ctx.Has("--progress") || isatty(STDERR_FILENO));
    ComPtr<IStepProgressor> progress = CreateTerminalProgress(stderr, drawProgress);
    // Made even when no progress is drawn, because the tracker is also how an interrupt reaches
    // the work.
    ctx.m_tracker = CreateInterruptTracker(progress.Get());
    int code = 1;
    // Declared outside the block below, so stdout stays held until the commit is decided.
    HeldStdout held;
    {
        // The block ends the tracker's stay in the thread's progressor before outputs are
        // committed or discarded.
        ThreadTracker handed(library, ctx.m_tracker.Get());
        SetInterruptGrace(std::chrono::seconds(3));
        // Messages left from before the body would otherwise be given as reasons for its failure.
        dalk::host::ClearThreadMessages();
        CPLErrorReset();
        try {
            code = body(ctx);
        } catch (const Exit& exit) {
            code = exit.code;
        } catch (const std::bad_alloc&) {
            code = ctx.Fail("out of memory", E_OUTOFMEMORY);
        } catch (const std::exception& failure) {
            code = ctx.Fail(failure.what());
        }
        FinishTerminalProgress(progress.Get(), code == 0 && !InterruptRequested());
    }
    // Tested before the code, so a body that returns 0 although a signal arrived still leaves no
    // output. With SIGINT, signal 2, the exit code is 130.
    if (InterruptRequested()) {
        held.Release(false);
        ctx.m_outputs.Discard();
        PrintLine(command, "error", "interrupted; no output was written");
        return 128 + InterruptSignal();
    }
    if (code != 0) {
        held.Release(true);
        ctx.m_outputs.Discard();
        return code;
    }
    std::string error;
    const bool committed = ctx.m_outputs.Commit(&error);
    // After a failed commit the held text is dropped, because it speaks of files that are not
    // there.
    held.Release(committed);
    if (!committed) {
        ctx.m_outputs.Discard();
        // An interrupt can also arrive during the commit; it is then reported as one and not as
        // the commit's own error.
        if (InterruptRequested()) {
            PrintLine(command, "error", "interrupted; no output was written");
            return 128 + InterruptSignal();
        }
        PrintLine(command, "error", error);
        return 1;
    }
    // These are warnings about files already in place, so the exit code stays 0.
    for (const std::string& empty : ctx.m_outputs.EmptyRasters()) {
        std::string shown = empty;
        std::error_code ec;
        // Compares full normalised paths, so 'out/../a.tif' is still recognised and shown as
        // typed. With no match the full path is shown.
        for (const auto& [seen, typed] : ctx.m_typed)
            if (fs::absolute(typed, ec).lexically_normal() == fs::path(empty)) shown = typed;
        ctx.Warn("'" + shown + "' holds NoData in every cell" + (ctx.m_emptyCause.empty() ? "" : ": " + ctx.m_emptyCause));
    }
    return 0;
}

}  // namespace dalkhost::cli
