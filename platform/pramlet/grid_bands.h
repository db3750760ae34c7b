// The grid object over one band of a raster: what the grid's builders append for each band
// of a raster argument. The engine reads grids by path, so a band is a grid when a path
// names it alone: the band of a single-band raster, a member of a stack, or a small
// single-band description of a later band of any other file (no cells are copied).
#pragma once

#include "platform/misc/analysis_operands.h"

#include <gdal.h>

#include <string>

struct IRasterBand;

// A grid bound to the band: the band itself when it is a grid object, else a new grid bound
// to the path of the band. A later band of a multi-band file is bound to a description of it
// in the system's temporary folder, which the grid deletes with itself. E_POINTER for null
// arguments; E_INVALIDARG for a band without a dataset path or one GDAL cannot describe
// (message 10160 with GDAL's reason).
HRESULT GRID_BandToGrid(IRasterBand* band, IGrid** grid);

// The path that names band `number` (1-based) of the raster at `path` alone: `path` itself for
// the first band, a stack's member grid beside it where it has one, else a new description of
// the band, also named in `description` (the caller deletes it). GDAL's reason on failure.
HRESULT BandPath(const std::wstring& path, bool stack, LONG number, std::wstring& bandPath, std::string& description,
                 std::wstring& reason);

// A new path in the system's temporary folder for a scratch file of `kind`.
std::string ScratchPath(const char* kind, const char* extension);
// Band `number` (1-based) of the raster at `path` as a single-band description of its own in
// the temporary folder (`written`), with the file's georeferencing and NoData; GDAL's reason
// on failure, when nothing is left behind.
HRESULT DescribeBand(const std::string& path, int number, std::string& written, std::wstring& reason);
// True for the driver of such descriptions: GDAL lists the files a description refers to
// among its own, so its files are not the ones to delete.
bool IsDescriptionDriver(GDALDriverH driver);
// Deletes a scratch file by its name with what GDAL and the value tables write beside it;
// the files a description refers to stay. Failures are ignored.
void DeleteScratchFile(const std::string& path);
