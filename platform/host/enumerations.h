// The host's enumerations of rasters and of names, walked from Reset with Next until it
// answers S_FALSE (and null).
#pragma once

#include "platform/com/unknown.h"

#include <string>
#include <vector>

struct IRaster;

DALK_INTERFACE_(IEnumRaster, IUnknown, "{B5A5D5C1-6E0B-4C8E-9F0A-3D2E7A41C9B2}") {
    virtual HRESULT Next(IRaster** raster) = 0;  // 3: S_FALSE and null after the last
    virtual HRESULT Reset() = 0;                 // 4
};

DALK_INTERFACE_(IEnumBSTR, IUnknown, "{B5A5D5C2-6E0B-4C8E-9F0A-3D2E7A41C9B2}") {
    virtual HRESULT Next(BSTR* text) = 0;  // 3: S_FALSE and null after the last
    virtual HRESULT Reset() = 0;           // 4
};

namespace dalk::host {
ComPtr<IEnumRaster> CreateRasterEnumeration(const std::vector<ComPtr<IRaster>>& rasters);
ComPtr<IEnumBSTR> CreateNameEnumeration(const std::vector<std::wstring>& names);
}  // namespace dalk::host
