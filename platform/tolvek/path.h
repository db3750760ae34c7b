// Tolvek's FileSystemPath: a file-system path split into folder, file name, base name and
// extension. Both "/" and "\" separate components on input; joined paths use "/". Windows
// short (8.3) names do not exist here, so the short/long conversions are the identity.
#pragma once

#include "platform/tolvek/string.h"

class FileSystemPath {
public:
    FileSystemPath() = default;
    FileSystemPath(const wchar_t* path) : m_path(path) {}
    FileSystemPath(const String& path) : m_path(path) {}

    const String& GetFullText() const noexcept { return m_path; }
    const wchar_t* c_str() const noexcept { return m_path.c_str(); }
    operator const wchar_t*() const noexcept { return m_path.c_str(); }
    bool IsEmpty() const noexcept { return m_path.IsEmpty(); }

    // The folder part; with withTrailingSeparator it keeps its final separator ("/a/b/"),
    // else not ("/a/b"). A bare file name has an empty folder.
    String GetPath(bool withTrailingSeparator = true) const;
    // The last component ("c.tif" of "/a/b/c.tif"); a trailing separator is ignored.
    String GetFile() const;
    // The file name without its extension.
    String GetBaseName() const;
    // ".tif"; empty when the file name has no dot (a leading dot alone is no extension).
    String GetExtension() const;
    // Parent folder of a folder path ("/a/b" -> "/a"; the root stays the root).
    String GetParent() const;
    // Appends a component with one separator between.
    FileSystemPath& AppendFile(const wchar_t* name);
    // Replaces (or adds) the extension; ext may come with or without its dot, empty removes.
    FileSystemPath& ReplaceExtension(const wchar_t* ext);
    // The absolute, lexically normal form (relative paths against the working folder).
    String FullPath() const;
    bool Exists() const;
    bool IsDirectory() const;

private:
    String m_path;
};

// Identity here (no 8.3 names); answer S_OK, E_POINTER for a null input.
HRESULT YbConvertLong2ShortNames(const wchar_t* longPath, String& shortPath);
HRESULT YbConvertShort2LongNames(const wchar_t* shortPath, String& longPath);
