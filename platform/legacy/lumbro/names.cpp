// The base library's name routines that the INFO-table hooks use to find the INFO
// directory of a name.
#include "platform/legacy/lumbro/lumbro.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <strings.h>

namespace {
constexpr size_t kNameBuffer = 260;
}

extern "C" {

int32_t anameC(const char* name, char* out, int32_t) {
    if (!out) return -1;
    out[0] = '\0';
    if (!name || !*name) return -1;
    std::string text = name;
    for (char& c : text)
        if (c == '\\') c = '/';
    std::string normal = std::filesystem::path(text).lexically_normal().string();
    while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
    if (normal.empty() || normal.size() >= kNameBuffer) return -1;
    std::memcpy(out, normal.c_str(), normal.size() + 1);
    return 0;
}

int32_t strincmp(const char* a, const char* b, int32_t n) {
    if (n <= 0) return 0;
    return strncasecmp(a ? a : "", b ? b : "", static_cast<size_t>(n));
}

}  // extern "C"
