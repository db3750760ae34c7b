// Small pieces shared by the files of VUCallbackManager's raster interface
// (vu_callback_manager_raster.cpp, vu_callback_manager_open.cpp): the report of a numbered
// message with this class as source, the legacy markers and a case-blind name compare.
#pragma once

#include "platform/com/types.h"
#include "platform/pramlet/pramlet.h"
#include "server/class_map.h"

#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>

namespace dalk::raster_io {

inline constexpr HRESULT kReported = static_cast<HRESULT>(0x80041098);
inline constexpr LONG kNoRow = static_cast<LONG>(0x80000001);   // no row block held
inline constexpr int32_t kIntNoData = -2147483647;

inline HRESULT Report(LONG number, const std::wstring& text, HRESULT hr = kReported) {
    return VUErrorMgr::SetGpmMessageString(hr, number, kClsidVUCallbackManager, text);
}

inline bool EqualsNoCase(const std::wstring& a, const wchar_t* b) {
    const size_t n = std::wcslen(b);
    if (a.size() != n) return false;
    for (size_t i = 0; i < n; ++i)
        if (std::towlower(a[i]) != std::towlower(b[i])) return false;
    return true;
}

}  // namespace dalk::raster_io
