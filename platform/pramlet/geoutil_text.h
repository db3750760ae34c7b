// Utility-library helpers for texts and files that the remap, neighbourhood and radius
// classes write: locale-free number texts, temporary file names in a workspace folder,
// short paths and temporary INFO table paths.
#pragma once

#include "platform/com/types.h"

#include <string>

// The shortest text that reads back as the same double, with "." as decimal point
// whatever the process locale.
std::wstring GEOUTIL_DoubleToString(double value);
// printf's "%.<precision>g" in the "C" locale (not the process locale).
std::wstring GEOUTIL_FormatG(double value, int precision);
// A path folder/<prefix><digits> that names no existing file, with at most `length`
// characters in its file name (at least the prefix and 4 digits); empty when none is free.
std::wstring GEOUTIL_CreateTempNameShort(const std::wstring& folder, const std::wstring& prefix, int length);
// The short form of a path: the identity here (no 8.3 names).
std::wstring GEOUTIL_GetShortenFilePath(const std::wstring& path);
// A free INFO table path folder/<prefix><digits><extension> (no table file of that name).
HRESULT GRID_GetTempInfoTablePathShortExt(const std::wstring& folder, const std::wstring& prefix,
                                          const std::wstring& extension, std::wstring& path);
