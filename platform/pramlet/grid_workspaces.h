// The utility library's workspace steps of the grid object and the band: a workspace opened
// through a factory named by its class, the default raster workspace, and the full short
// path of a name in a workspace.
#pragma once

#include "platform/com/unknown.h"

#include <string>

struct IWorkspace;
struct IRaster;
struct IRasterAnalysisEnvironment;

// Opens `path` through the workspace factory of class `factory` (class context 23).
HRESULT GRID_OpenWorkspace(const GUID& factory, const std::wstring& path, IWorkspace** workspace);
// The raster workspace of the default file-system workspace path.
HRESULT GRID_OpenDefaultRasterWorkspace(IWorkspace** workspace);
// The short full path of `name` in the workspace's folder; the folder alone for an empty name.
HRESULT GRID_GetFullPathShort(IWorkspace* workspace, const std::wstring& name, std::wstring& path);
// The short full path of the dataset a raster is bound to; E_INVALIDARG for a raster of no
// stored dataset. The environment is where a converted copy would be made; it makes none.
HRESULT GRID_GetBindedRasterDataFullPathShort(IRaster* raster, IRasterAnalysisEnvironment* environment,
                                              std::wstring& path);
