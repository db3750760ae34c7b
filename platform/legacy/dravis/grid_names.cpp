/*
 * Splits a grid path at its last separator and packs path, file name and folder into a zeroed,
 * fixed-layout descriptor that is cleared again if any part fails.
 */
#include "platform/legacy/dravis/grid_names.h"

#include <cstring>
#include <string>

namespace {

// Copies text into a field of `size` bytes; false when it does not fit.
bool Put(char* field, size_t size, const std::string& text) {
    // The NUL needs a byte too, so a 33-byte field takes at most 32 characters.
    if (text.size() >= size) return false;
    std::memcpy(field, text.c_str(), text.size() + 1);
    return true;
}

}  // namespace

extern "C" int32_t NameProc(const char* text, int32_t, char* descriptor, int32_t length) {
    if (!descriptor) return -1;
    std::memset(descriptor, 0, kValueTableDescriptorBytes);
    if (!text || length <= 0) return -1;
    try {
        // The text need not be NUL-terminated within length.
        std::string path(text, strnlen(text, static_cast<size_t>(length)));
        while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.pop_back();
        // "/data/dem/" has lost its trailing slash and gives "dem" and "/data". A lone "/" leaves
        // an empty file name and is refused.
        const size_t cut = path.find_last_of("/\\");
        const std::string file = cut == std::string::npos ? path : path.substr(cut + 1);
        const std::string folder = cut == std::string::npos ? std::string() : path.substr(0, cut);
        if (path.empty() || file.empty() || !Put(descriptor, 256, path) || !Put(descriptor + 256, 33, file) ||
            !Put(descriptor + 289, 33, file) || !Put(descriptor + 322, 256, folder)) {
            std::memset(descriptor, 0, kValueTableDescriptorBytes);
            return -1;
        }
        return 0;
    } catch (...) {
        std::memset(descriptor, 0, kValueTableDescriptorBytes);
        return -1;
    }
}
