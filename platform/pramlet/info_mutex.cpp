/*
 * Reduces a workspace path to one normal text, so that callers who spell the folder differently
 * wait on the same lock.
 */
#include "platform/pramlet/info_mutex.h"

#include "platform/pramlet/geoutil_text.h"

#include <filesystem>
#include <system_error>

HRESULT GEOUTIL_GetWorkspaceForMutex(const wchar_t* path, std::wstring& name, void*) {
    if (!path) return E_INVALIDARG;
    namespace fs = std::filesystem;
    std::wstring text = path;
    // Backslashes are replaced before absolute() sees the path, because on this platform they are
    // ordinary name characters.
    for (wchar_t& c : text)
        if (c == L'\\') c = L'/';
    std::error_code ec;
    fs::path folder = text.empty() ? fs::current_path(ec) : fs::absolute(fs::path(text), ec);
    if (ec) return E_FAIL;
    // Normalising keeps a trailing slash, so "/a/b/" is trimmed to "/a/b" below; the size test
    // leaves the root "/" whole.
    std::wstring normal = folder.lexically_normal().wstring();
    while (normal.size() > 1 && normal.back() == L'/') normal.pop_back();
    name = L"INFO_Workspace:" + normal;
    return S_OK;
}

std::wstring GEOUTIL_GetShortenDataPath(const std::wstring& path) { return GEOUTIL_GetShortenFilePath(path); }
