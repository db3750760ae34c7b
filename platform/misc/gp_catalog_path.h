// The catalog-path helper of the geoprocessing library: a dataset's catalog path split
// into its parts. The grid-engine callbacks take the file part of a name that is no
// symbol of the statement.
#pragma once

#include "platform/tolvek/path.h"
#include "platform/tolvek/string.h"

class GPCatalogPath {
public:
    explicit GPCatalogPath(const wchar_t* path) : m_path(path ? path : L"") {}
    // The last part of the path ("c.tif" of "/a/b/c.tif").
    String GetFile() const { return m_path.GetFile(); }

private:
    FileSystemPath m_path;
};
