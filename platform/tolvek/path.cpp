/*
 * Splits and joins paths as plain text, and turns to std::filesystem only for the absolute form
 * and the questions about the disk. The splitting methods first drop trailing separators and then
 * cut at the last one left, so "/a/b/" and "/a/b" give the same parts. GetBaseName and
 * GetExtension cut what GetFile returns, and ReplaceExtension joins folder and base name again.
 */
#include "platform/tolvek/path.h"

#include "platform/com/utf16.h"

#include <filesystem>
#include <system_error>

namespace {
bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// The path without trailing separators, keeping a lone root separator.
std::wstring_view Core(std::wstring_view path) {
    while (path.size() > 1 && IsSeparator(path.back())) path.remove_suffix(1);
    return path;
}

size_t LastSeparator(std::wstring_view path) {
    // The decrement in the condition lets an unsigned index run down to 0 and skips the loop for
    // an empty path.
    for (size_t i = path.size(); i-- > 0;)
        if (IsSeparator(path[i])) return i;
    return std::wstring_view::npos;
}

std::filesystem::path ToNative(const String& path) {
    std::wstring text = path.str();
    // A backslash is an ordinary file name character to a POSIX file system, so it has to become
    // "/" before the path is used there.
    for (auto& c : text) if (c == L'\\') c = L'/';
    return std::filesystem::path(dalk::WideToUtf8(text));
}
}  // namespace

String FileSystemPath::GetPath(bool withTrailingSeparator) const {
    std::wstring_view core = Core(m_path.view());
    size_t sep = LastSeparator(core);
    if (sep == std::wstring_view::npos) return String();
    if (core.size() == 1) return String(core);  // the root itself
    // For "/a" the separator is at 0 and is itself the root folder, so it is kept even when no
    // trailing separator is wanted.
    if (withTrailingSeparator || sep == 0) return String(core.substr(0, sep + 1));
    return String(core.substr(0, sep));
}

String FileSystemPath::GetFile() const {
    std::wstring_view core = Core(m_path.view());
    if (core.size() == 1 && IsSeparator(core[0])) return String();
    size_t sep = LastSeparator(core);
    return String(sep == std::wstring_view::npos ? core : core.substr(sep + 1));
}

String FileSystemPath::GetExtension() const {
    String file = GetFile();
    int dot = file.ReverseFind(L'.');
    // A dot at 0 belongs to the name: ".profile" has no extension, while "a.tar.gz" gives ".gz".
    if (dot <= 0) return String();
    return file.Mid(dot);
}

String FileSystemPath::GetBaseName() const {
    String file = GetFile();
    int dot = file.ReverseFind(L'.');
    if (dot <= 0) return file;
    return file.Left(dot);
}

String FileSystemPath::GetParent() const { return GetPath(false); }

FileSystemPath& FileSystemPath::AppendFile(const wchar_t* name) {
    // Leading separators are dropped, so a name such as "/x" is still placed below the current
    // path.
    std::wstring_view n(name ? name : L"");
    while (!n.empty() && IsSeparator(n.front())) n.remove_prefix(1);
    if (m_path.IsEmpty()) {
        m_path = String(n);
    } else {
        if (!IsSeparator(m_path.str().back())) m_path += L'/';
        m_path += String(n);
    }
    return *this;
}

FileSystemPath& FileSystemPath::ReplaceExtension(const wchar_t* ext) {
    String folder = GetPath(true);
    // "/a/b.tif" with "img" is rebuilt as "/a/" + "b" + "." + "img".
    String base = GetBaseName();
    std::wstring_view e(ext ? ext : L"");
    String file = base;
    if (!e.empty()) {
        if (e.front() != L'.') file += L'.';
        file += String(e);
    }
    m_path = folder + file;
    return *this;
}

String FileSystemPath::FullPath() const {
    if (m_path.IsEmpty()) return String();
    std::error_code error;
    std::filesystem::path full = std::filesystem::absolute(ToNative(m_path), error);
    if (error) return m_path;
    return String(dalk::Utf8ToWide(full.lexically_normal().string()));
}

bool FileSystemPath::Exists() const {
    std::error_code error;
    // With an error code the query does not throw on a file system error; it answers false.
    return !m_path.IsEmpty() && std::filesystem::exists(ToNative(m_path), error);
}

bool FileSystemPath::IsDirectory() const {
    std::error_code error;
    return !m_path.IsEmpty() && std::filesystem::is_directory(ToNative(m_path), error);
}

HRESULT YbConvertLong2ShortNames(const wchar_t* longPath, String& shortPath) {
    if (!longPath) return E_POINTER;
    shortPath = String(longPath);
    return S_OK;
}

HRESULT YbConvertShort2LongNames(const wchar_t* shortPath, String& longPath) {
    if (!shortPath) return E_POINTER;
    longPath = String(shortPath);
    return S_OK;
}
