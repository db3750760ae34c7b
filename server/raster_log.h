// RasterLog: the optional append-only diagnostic log. It is off unless the environment
// variable RASTER_LOG_FILE names a log file or the switch file exists; the configuration
// is read once per process. Lines are "[time][Quillbox]: message" in a file whose name
// carries the process id. Zonal statistics logs its parallel factor here.
//
// On Linux the default paths live in the system temporary directory
// (std::filesystem::temp_directory_path(), i.e. $TMPDIR or /tmp): raster_log.log and
// enable_log.txt. Because that directory is shared, a switch file counts only when it is a
// regular file (not a link) owned by the user running the process, and the log file is
// never opened through a symbolic link.
#pragma once

#include <cstdint>
#include <map>
#include <string>

class RasterLog {
public:
    // Logs one line for this library's module ("Quillbox", index 6).
    static void Write(const std::string& message, const std::string& tag = "");
    static void AppendLine(const std::string& moduleName, const std::string& message, const std::string& tag);
    // Reads the configuration (environment variable, then switch file). May throw
    // std::filesystem::filesystem_error when the switch file cannot be tested.
    static void LoadConfig();
    static std::string ModuleName(int32_t index);

    // <directory>/<stem>_<pid><extension> of a configured path.
    static std::string BuildLogPath(const std::string& configured, int64_t processId);
    // The composed line, without writing it.
    static std::string FormatLine(const std::string& timeStamp, const std::string& moduleName,
                                  const std::string& message, const std::string& tag);

    // The path lines go to (empty while logging is off or not configured yet).
    static std::string LogPath();
    // Tests: forget the configuration and use other default paths.
    static void ResetForTests(const std::string& defaultLogPath, const std::string& switchFilePath);
    static std::string DefaultLogPath();
    static std::string SwitchFilePath();
};

// The value in fixed notation with one decimal, whatever the locale: 2 -> "2.0".
std::string FormatFixed1(double value);
