// Utility-library helpers behind the INFO lock: the name of the named mutex that
// serialises INFO-table work on one workspace (callbacks/info_table_hooks.cpp, the grid
// object and the band), and the short form of a data path.
#pragma once

#include "platform/com/types.h"

#include <string>

// The mutex name of an INFO workspace: the workspace's absolute, normal path without a
// trailing separator behind a fixed prefix, so that every spelling of one folder ("a/b",
// "a/./b/", its absolute form) names one mutex and two folders never share one. An empty
// path is the current folder. E_INVALIDARG for a null path.
HRESULT GEOUTIL_GetWorkspaceForMutex(const wchar_t* path, std::wstring& name, void* reserved);
// The short form of a data path (no 8.3 names here: the path itself).
std::wstring GEOUTIL_GetShortenDataPath(const std::wstring& path);
