// Utility-library helpers for naming and checking outputs: unique temporary names in a
// folder, the path-length limit of datasets, the default folder for outputs, the full path
// of a workspace name, a spatial-reference validity test, and the yes/no question that
// asks before an existing output is removed. The symbol utility (VUSymbolUtil) calls them.
#pragma once

#include "platform/pramlet/geoutil_frames.h"  // GEOUTIL_IsValidSpatialReference

#include "platform/com/unknown.h"
#include "platform/host/host.h"

#include <functional>
#include <string>

// Paths of this many characters or more cannot be written as datasets (message 10424).
inline constexpr size_t kDatasetPathLimit = 243;

// A name `prefix` + number + `extension` that names no file in `folder`; the full path.
// E_FAIL when the folder does not exist. The short form is the same here (no 8.3 names).
HRESULT GEOUTIL_CreateTempNameExt(const std::wstring& folder, const std::wstring& prefix,
                                  const std::wstring& extension, std::wstring& path);
HRESULT GEOUTIL_CreateTempNameExtShort(const std::wstring& folder, const std::wstring& prefix,
                                       const std::wstring& extension, std::wstring& path);
// 1 when the dataset path of `name` in the workspace stays below kDatasetPathLimit, else 0.
LONG GEOUTIL_CheckDataPathLengthLimit(IWorkspace* workspace, const std::wstring& name);
// The folder for outputs when the caller names none: $TMPDIR, else the system's temporary folder.
std::wstring GEOUTIL_GetDefaultFileSystemWorkspacePath();
// The path text of a workspace name (its name string).
std::wstring GEOUTIL_GetWorkspaceNameFullPath(IName* name);
// The file-system folder workspace of a path (the raster side of the host).
HRESULT GEOUTIL_OpenWorkspace(const std::wstring& folder, IWorkspace** workspace);

class RasterAnalysisMsg {
public:
    // Asks the user; true for "yes". Without an answerer set, the answer is "no", so that
    // nothing is removed behind the back of a caller that cannot ask.
    static bool DisplayYesNoMsg(const std::wstring& question);
    // The host's way to ask (null: answer "no"); returns the previous answerer.
    using Answerer = std::function<bool(const std::wstring&)>;
    static Answerer SetYesNoAnswerer(Answerer answerer);
};

// The name a feature class is opened by in its workspace: folders and a ".shp" extension
// (any case) removed; "rivers.shp" and "/data/rivers.SHP" both give "rivers".
std::wstring GEOUTIL_GetShapefileBaseName(const std::wstring& name);
