// Removal of the files of a temporary raster the grid object or the band made.
#pragma once

#include <string>

namespace dalk::analysis {

// Deletes the raster at `path` with every file GDAL lists for it (its sidecars); nothing
// happens when no such file exists. Failures are ignored: a leftover file must not turn a
// finished statement into a failed one.
void DeleteRasterFiles(const std::wstring& path);

// Deletes a temporary file the object recorded: a shapefile with its companions; a text
// output with its ".prj" and its section of schema.ini beside it (the file itself when no
// section is left); any other file alone. Failures are ignored.
void DeleteTempFile(const std::wstring& path);

}  // namespace dalk::analysis
