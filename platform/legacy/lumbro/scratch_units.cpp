// Scratch units of the surface-interpolation routines: one binary file per unit.
#include "platform/legacy/lumbro/lumbro.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

// An entry in s_units holds an open file: vopenC stores it only after the open succeeds, and
// vcloseC closes the file before erasing it. Unit has no destructor of its own, so erasing an
// entry any other way would leak the handle.
struct Unit {
    std::FILE* file = nullptr;
    std::string path;
};

std::mutex s_mutex;
std::map<int32_t, Unit> s_units;
// A number is used up even when the open fails, so with the process id it keeps the paths of this
// process apart.
int32_t s_nextUnit = 100;

std::string TemporaryFolder() {
    const char* folder = std::getenv("TMPDIR");
    return folder && *folder ? folder : "/tmp";
}

}  // namespace

extern "C" int32_t vopenC() {
    std::lock_guard<std::mutex> lock(s_mutex);
    const int32_t unit = s_nextUnit++;
    Unit made;
    made.path = TemporaryFolder() + "/dalk_scratch_" + std::to_string(getpid()) + "_" + std::to_string(unit) + ".bin";
    made.file = std::fopen(made.path.c_str(), "w+b");
    if (!made.file) return -1;
    s_units.emplace(unit, std::move(made));
    return unit;
}

// Records follow each other with no length or separator between them; 3 words add 12 bytes. The
// second argument is not read.
extern "C" int32_t vwrite_(const int32_t* unit, const int32_t*, const void* record, const int32_t* words) {
    if (!unit || !words || *words < 0 || (*words > 0 && !record)) return -1;
    std::lock_guard<std::mutex> lock(s_mutex);
    auto found = s_units.find(*unit);
    if (found == s_units.end()) return -1;
    const size_t bytes = static_cast<size_t>(*words) * 4;
    return std::fwrite(record, 1, bytes, found->second.file) == bytes ? 0 : -1;
}

// Returns the full path length without the terminator even when the copy is cut: with size 5 and a
// 30-character path, 4 characters are copied and 30 is returned.
extern "C" int32_t vpathC(int32_t unit, char* buffer, int32_t size) {
    std::lock_guard<std::mutex> lock(s_mutex);
    auto found = s_units.find(unit);
    if (found == s_units.end()) return -1;
    // The reader of the file sees every record written so far.
    std::fflush(found->second.file);
    const std::string& path = found->second.path;
    if (buffer && size > 0) {
        const size_t copied = std::min(path.size(), static_cast<size_t>(size) - 1);
        std::memcpy(buffer, path.data(), copied);
        buffer[copied] = '\0';
    }
    return static_cast<int32_t>(path.size());
}

extern "C" int32_t vcloseC(int32_t unit) {
    std::lock_guard<std::mutex> lock(s_mutex);
    auto found = s_units.find(unit);
    if (found == s_units.end()) return -1;
    // Closing goes on after a failed flush, so the unit is gone even when the answer is -1.
    const bool flushed = std::fflush(found->second.file) == 0;
    const bool closed = std::fclose(found->second.file) == 0;
    std::remove(found->second.path.c_str());
    s_units.erase(found);
    return flushed && closed ? 0 : -1;
}
