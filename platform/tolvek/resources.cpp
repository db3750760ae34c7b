/*
 * Serves the built-in texts by id and tells where the library is installed. LoadStringW copies
 * what FindStringResource finds, and both ignore which module is asked for.
 */
#include "platform/tolvek/resources.h"

#include "platform/com/utf16.h"

#include <dlfcn.h>

namespace {
struct StringResource {
    UINT id;
    const wchar_t* text;
};
// The library's string table.
constexpr StringResource kStrings[] = {
    {201, L"Do you want to delete the output dataset?"},
    {202, L"Computing zonal statistics..."},
    {203, L"Writing zonal statistics raster..."},
    {204, L"Building zone map from raster..."},
};
}  // namespace

namespace dalk {
const wchar_t* FindStringResource(UINT id) noexcept {
    for (const auto& entry : kStrings)
        if (entry.id == id) return entry.text;
    return nullptr;
}

int LoadStringW(HINSTANCE /*module: one table for the library*/, UINT id, wchar_t* buffer, int size) noexcept {
    const wchar_t* text = FindStringResource(id);
    if (!buffer || size <= 0) return 0;
    // An unknown id still leaves a terminated, empty text in the buffer.
    if (!text) {
        buffer[0] = L'\0';
        return 0;
    }
    int n = 0;
    // One place is kept for the terminator: a size of 4 holds at most three characters.
    while (text[n] && n < size - 1) {
        buffer[n] = text[n];
        ++n;
    }
    buffer[n] = L'\0';
    return n;
}
}  // namespace dalk

HINSTANCE DALKLocale::LoadLocalizedRes(HINSTANCE /*module*/) noexcept { return nullptr; }

HRESULT DALKSxS::GetCurrentInstallation(String* product, String* version, String* folder) {
    if (product) *product = L"dalkOstrelin";
    if (version) *version = L"1.0";
    if (folder) {
        Dl_info info{};
        // The address of a static object lies inside this library's image, which is how dladdr
        // finds the library's file; a stack address would not do.
        static const int s_anchor = 0;
        if (dladdr(&s_anchor, &info) && info.dli_fname) {
            std::wstring path = dalk::Utf8ToWide(info.dli_fname);
            // A file name without a slash carries no folder, so the working folder "." stands for
            // it.
            size_t slash = path.rfind(L'/');
            *folder = slash == std::wstring::npos ? String(L".") : String(path.substr(0, slash));
        } else {
            *folder = String();
        }
    }
    return S_OK;
}
