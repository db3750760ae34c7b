// The exact value range of a raster file's first band (NoData and NaN left out), read side
// by side by several workers.
#pragma once

#include <string>

namespace dalk::analysis::counting {

// False when the file cannot be read as a raster; `any` false when it holds no data cell.
bool FileValueRange(const std::string& path, double& minimum, double& maximum, bool& any);

}  // namespace dalk::analysis::counting
