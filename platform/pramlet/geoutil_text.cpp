/*
 * Formats doubles with std::to_chars, which ignores the process locale, and finds unused file
 * names by trying numbered candidates. Both name functions go through FreeName, which draws
 * numbers from one process-wide counter, pads them and asks the caller's test whether the path is
 * taken. A name is only found free, not reserved: creating the file is left to the caller.
 */
#include "platform/pramlet/geoutil_text.h"

#include "platform/tolvek/string816.h"

#include <atomic>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

std::wstring Widen(const char* begin, const char* end) { return std::wstring(begin, end); }

// A counter shared by the temporary names of this process, started from the clock and the
// process id so that two processes on one folder seldom try the same names.
uint32_t NextTempNumber() {
    static std::atomic<uint32_t> counter{static_cast<uint32_t>(
        std::chrono::steady_clock::now().time_since_epoch().count() ^ (static_cast<uint32_t>(getpid()) << 8))};
    // Relaxed order is enough: callers need distinct numbers, not any ordering of other memory.
    return counter.fetch_add(1, std::memory_order_relaxed);
}

std::wstring JoinFolder(const std::wstring& folder, const std::wstring& name) {
    if (folder.empty()) return name;
    wchar_t last = folder.back();
    return (last == L'/' || last == L'\\') ? folder + name : folder + L"/" + name;
}

// Tries numbered names until one is free; `taken` says whether a candidate is in use.
template <class Taken>
std::wstring FreeName(const std::wstring& folder, const std::wstring& prefix, const std::wstring& extension,
                      int digits, Taken taken) {
    // The modulus keeps the number within its digits: 6 digits give 1000000, so 12345678 becomes
    // 345678, and 42 is padded to 000042.
    uint32_t modulus = 1;
    for (int i = 0; i < digits && modulus < 100000000u; ++i) modulus *= 10;
    // The limit ends the search when names keep being taken; the empty result tells the caller so.
    for (int attempt = 0; attempt < 10000; ++attempt) {
        std::wstring number = std::to_wstring(NextTempNumber() % modulus);
        number.insert(0, static_cast<size_t>(digits) - std::min<size_t>(number.size(), static_cast<size_t>(digits)), L'0');
        std::wstring candidate = JoinFolder(folder, prefix + number + extension);
        if (!taken(candidate)) return candidate;
    }
    return {};
}

}  // namespace

std::wstring GEOUTIL_DoubleToString(double value) {
    char buffer[64];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return Widen(buffer, result.ptr);
}

std::wstring GEOUTIL_FormatG(double value, int precision) {
    char buffer[128];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, precision);
    // A precision whose text outgrows the buffer gives an empty string.
    if (result.ec != std::errc()) return {};
    return Widen(buffer, result.ptr);
}

std::wstring GEOUTIL_CreateTempNameShort(const std::wstring& folder, const std::wstring& prefix, int length) {
    // The four-digit minimum wins over length: prefix tmp gets 5 digits for length 8, but for
    // length 5 it gets 4 and the name has 7 characters.
    int digits = std::max(4, length - static_cast<int>(prefix.size()));
    return FreeName(folder, prefix, L"", std::min(digits, 8), [](const std::wstring& candidate) {
        std::error_code ec;
        return fs::exists(String816Helper::convert(candidate.c_str()), ec);
    });
}

std::wstring GEOUTIL_GetShortenFilePath(const std::wstring& path) { return path; }

HRESULT GRID_GetTempInfoTablePathShortExt(const std::wstring& folder, const std::wstring& prefix,
                                          const std::wstring& extension, std::wstring& path) {
    path = FreeName(folder, prefix, extension, 6, [](const std::wstring& candidate) {
        std::error_code ec;
        std::string narrow = String816Helper::convert(candidate.c_str());
        // Either the bare name or the name with .dbf added makes the candidate taken.
        return fs::exists(narrow, ec) || fs::exists(narrow + ".dbf", ec);
    });
    return path.empty() ? E_FAIL : S_OK;
}
