/*
 * Keeps one process-wide directory buffer behind a mutex and lends it to the grid library's name
 * generator. The generator hook takes a private copy under the lock and calls gennamC only after
 * releasing it, so a slow directory search does not hold up the setter.
 */
#include "engine/info_name.h"

#include "platform/legacy/lumbro/lumbro.h"

#include <cstring>
#include <mutex>

namespace dalk {

namespace {
// 272 bytes, used as 260 characters.
char g_infoNameWorkspace[272] = {};
std::mutex g_infoNameLock;
}  // namespace

bool SetInfoNameWorkspace(const char* directory) {
    // Tested before the buffer is touched; 259 characters plus the terminator is the longest that
    // fits.
    if (directory && std::strlen(directory) >= kInfoNameWorkspaceChars) return false;
    std::lock_guard<std::mutex> hold(g_infoNameLock);
    std::memset(g_infoNameWorkspace, 0, sizeof g_infoNameWorkspace);
    if (directory) std::strncpy(g_infoNameWorkspace, directory, kInfoNameWorkspaceChars - 1);
    return true;
}

const char* InfoNameWorkspace() { return g_infoNameWorkspace; }

std::string CopyInfoNameWorkspace() {
    std::lock_guard<std::mutex> hold(g_infoNameLock);
    return std::string(g_infoNameWorkspace);
}

}  // namespace dalk

extern "C" int32_t GenerateInfoName(const char* stem, char* name) {
    char directory[dalk::kInfoNameWorkspaceChars] = {};
    {
        std::lock_guard<std::mutex> hold(dalk::g_infoNameLock);
        // One byte short of the array, so the zeroed last byte still ends the string.
        std::memcpy(directory, dalk::g_infoNameWorkspace, sizeof directory - 1);
    }
    if (!name) return -1;
    if (gennamC(directory, stem, name, 1) != 0) {
        name[0] = '\0';
        return -1;
    }
    return 0;
}
