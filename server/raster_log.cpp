/*
 * Appends timestamped lines to a per-process log file, switched on by an environment variable or
 * by a file in the temporary directory. Write is the usual way in: under the lock it loads the
 * configuration once, looks up this library's module in the enabled map and hands the message to
 * AppendLine, which opens, writes and closes the file. One shared LogState holds the paths, the
 * map and the configured flag. An empty map means logging is off, so LoadConfig clears it first
 * and fills it last.
 */
#include "server/raster_log.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <locale>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr int32_t kThisModule = 6;

// The error_code overload keeps an unusable temporary directory from throwing; /tmp is taken
// instead.
std::string TempFile(const char* name) {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    return (dir / name).string();
}

// The mutex guards the other fields. logPath must stay declared before defaultLogPath, because
// members are initialised in declaration order and the second copies the first.
struct LogState {
    std::mutex lock;
    std::string logPath = TempFile("raster_log.log");
    std::string defaultLogPath = logPath;
    std::string switchFilePath = TempFile("enable_log.txt");
    std::map<int32_t, bool> moduleEnabled;
    bool configured = false;
};

LogState& State() {
    static LogState* state = new LogState;  // writers may log during static destruction
    return *state;
}

// Missing file or path: the errors that mean "no switch file".
bool IsMissing(const std::error_code& ec) {
    // Other errors, such as a denied permission, do not count as absence: SwitchFileUsable turns
    // them into an exception.
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
           ec == std::errc::filename_too_long || ec == std::errc::invalid_argument;
}

// The switch file exists for us: a regular file, not a link, owned by this user.
bool SwitchFileUsable(const std::string& path) {
    struct stat info {};
    // lstat examines a link itself rather than its target, so a link fails the S_ISREG test below.
    if (::lstat(path.c_str(), &info) != 0) {
        std::error_code ec(errno, std::generic_category());
        if (IsMissing(ec)) return false;
        throw std::filesystem::filesystem_error("switch file test", path, ec);
    }
    return S_ISREG(info.st_mode) && info.st_uid == ::getuid();
}

}  // namespace

std::string RasterLog::ModuleName(int32_t index) {
    static const char* const kNames[] = {"Wendrake", "Bexhold", "Cobbleton", "Tallowmere",
                                         "Harrowgate", "Silverbeck", "Quillbox", "Default"};
    if (index < 0 || index > 7) return "";
    return kNames[index];
}

// With process id 42, "/var/log/run.txt" splits into "/var/log/", "run" and ".txt" and gives
// "/var/log/run_42.txt". The dot is sought in the name alone, so a dot in a directory is not taken
// for an extension.
std::string RasterLog::BuildLogPath(const std::string& configured, int64_t processId) {
    size_t slash = configured.rfind('/');
    std::string directory = slash == std::string::npos ? "" : configured.substr(0, slash + 1);
    std::string name = slash == std::string::npos ? configured : configured.substr(slash + 1);
    std::string stem = name, extension;
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && name != "." && name != "..") {
        stem = name.substr(0, dot);
        extension = name.substr(dot);
    }
    // The directory part keeps its separator; none is added when it is empty.
    return directory + stem + "_" + std::to_string(processId) + extension;
}

std::string RasterLog::FormatLine(const std::string& timeStamp, const std::string& moduleName,
                                  const std::string& message, const std::string& tag) {
    std::string line = "[" + timeStamp;
    // Module "Quillbox" with tag "io" gives "[time][Quillbox!io]: message"; without a module the
    // tag takes its place, and without both the time stands alone.
    if (!moduleName.empty()) {
        line += "][" + moduleName;
        if (!tag.empty()) line += "!" + tag;
    } else if (!tag.empty()) {
        line += "][" + tag;
    }
    line += "]: " + message + "\n";
    return line;
}

// Takes no lock itself: Write calls it with the mutex held, and that mutex is not recursive.
void RasterLog::LoadConfig() {
    LogState& state = State();
    state.moduleEnabled.clear();
    std::string configured;
    if (const char* value = std::getenv("RASTER_LOG_FILE")) {
        std::string text = value;
        // A value of 4096 bytes or more is dropped, and the switch file then decides, as it does
        // for an empty value.
        if (text.size() < 4096) configured = text;
    }
    if (configured.empty()) {
        if (!SwitchFileUsable(state.switchFilePath)) return;  // logging stays off
        configured = state.defaultLogPath;
        std::ifstream file(state.switchFilePath, std::ios::binary);
        if (file) {
            std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
            if (!content.empty()) configured = content;  // byte for byte, untrimmed
        }
    }
    state.logPath = BuildLogPath(configured, static_cast<int64_t>(::getpid()));
    for (int32_t index = 0; index <= 7; ++index) state.moduleEnabled[index] = true;
}

void RasterLog::AppendLine(const std::string& moduleName, const std::string& message, const std::string& tag) {
    const std::string path = State().logPath;
    int fd = -1;
    // Up to eight tries, pausing 100 microseconds after each failure, bound the time a caller can
    // be held up here.
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    if (fd < 0) return;  // the line is lost without a report
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string line = FormatLine(stamp, moduleName, message, tag);
    size_t written = 0;
    // write may accept fewer bytes than asked, so the loop continues from the first unwritten
    // byte.
    while (written < line.size()) {
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
}

void RasterLog::Write(const std::string& message, const std::string& tag) {
    LogState& state = State();
    std::lock_guard guard(state.lock);
    if (!state.configured) {
        LoadConfig();  // an exception leaves the flag clear: the next message tries again
        state.configured = true;
    }
    // find, unlike operator[], adds no entry; LogPath reads a non-empty map as logging being on.
    auto it = state.moduleEnabled.find(kThisModule);
    if (it != state.moduleEnabled.end() && it->second) AppendLine(ModuleName(kThisModule), message, tag);
}

std::string RasterLog::LogPath() {
    LogState& state = State();
    std::lock_guard guard(state.lock);
    return state.configured && !state.moduleEnabled.empty() ? state.logPath : std::string();
}

void RasterLog::ResetForTests(const std::string& defaultLogPath, const std::string& switchFilePath) {
    LogState& state = State();
    std::lock_guard guard(state.lock);
    // Clearing the flag makes the next Write run LoadConfig again with the new paths.
    state.configured = false;
    state.moduleEnabled.clear();
    state.defaultLogPath = defaultLogPath;
    state.logPath = defaultLogPath;
    state.switchFilePath = switchFilePath;
}

std::string RasterLog::DefaultLogPath() {
    std::lock_guard guard(State().lock);
    return State().defaultLogPath;
}

std::string RasterLog::SwitchFilePath() {
    std::lock_guard guard(State().lock);
    return State().switchFilePath;
}

std::string FormatFixed1(double value) {
    std::ostringstream text;
    // The classic locale fixes the decimal point and leaves out digit grouping: 1234.56 gives
    // "1234.6".
    text.imbue(std::locale::classic());
    text.setf(std::ios::fixed, std::ios::floatfield);
    text.precision(1);
    text << value;
    return text.str();
}
