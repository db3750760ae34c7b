// Utility-library answers about the format and block size that an output will be stored
// with, from its workspace and dataset text. The raster callbacks (ParseOutputFormat) and
// the symbol utility's output creation call them.
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/environment.h"

#include <string>

// The format name of a new output: "MEM" in memory, "WOLMR" in a geodatabase workspace,
// and in a folder "GRID" for a name without extension, "IMAGINE Image" for ".img", "TIFF"
// for ".tif"/".tiff", else the extension itself in capitals.
HRESULT GEOUTIL_GetOutputRasterFormat(IWorkspace* workspace, const std::wstring& text, std::wstring& format,
                                      LONG reserved, bool reserved2);
// The block size outputs get: the environment's output block size when both values are
// set, else the format's own (a grid writes 256 x 16 blocks, other formats 128 x 128).
HRESULT GEOUTIL_GetOutputBlockSize(IWorkspace* workspace, const std::wstring& text, LONG* columns, LONG* rows,
                                   IRasterAnalysisEnvironment* environment, bool grid, bool reserved);
