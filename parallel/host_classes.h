// Class ids of the host objects that the block-parallel code creates, and the exception
// that carries an HRESULT out of the statistics hand-over.
#pragma once

#include "platform/com/types.h"

#include <stdexcept>

namespace Vu {

inline constexpr CLSID CLSID_RasterStatistics = dalk::ParseGuid("{8446EB83-3251-4F20-8B79-1D5421E39D4A}");
inline constexpr CLSID CLSID_RasterHistogram = dalk::ParseGuid("{B01293EA-88D0-4E7D-AF82-A0B10BAC9B33}");
inline constexpr CLSID CLSID_StatsHistogram = dalk::ParseGuid("{BA3027C1-49CA-4788-8B5A-3A6B387DE78C}");
inline constexpr CLSID CLSID_HistogramSettings = dalk::ParseGuid("{E218975B-E6A0-4EEC-9716-06C10ED2359F}");
inline constexpr CLSID CLSID_ValueCountTable = dalk::ParseGuid("{9C81F1C7-792B-467E-AC80-069E4FDF4DEF}");
inline constexpr CLSID CLSID_HistogramCalculator = dalk::ParseGuid("{B6195CBE-DFC1-4797-A4E2-E9DDD408D323}");
inline constexpr CLSID CLSID_OneItemCollection = dalk::ParseGuid("{8F2B6061-AB00-11D2-87F4-0000F8751720}");
inline constexpr CLSID CLSID_RasterCursor = dalk::ParseGuid("{887501B1-42D0-45D5-8234-E220482803AD}");
inline constexpr CLSID CLSID_Pnt = dalk::ParseGuid("{064087E4-09B9-4892-A893-FCA89BB171D1}");
inline constexpr CLSID CLSID_VUProgressor = dalk::ParseGuid("{06ABC923-75A6-41EC-9C4F-C385AA95EF64}");
inline constexpr CLSID CLSID_VUCallbackManager = dalk::ParseGuid("{082FDD16-2F3A-4B9E-9A24-31800865BD13}");
inline constexpr CLSID CLSID_VuMultiRasterCursorWrapper = dalk::ParseGuid("{82221081-CAF7-4B7B-A9E7-E79E2D13D756}");

// Class context of every creation here (in-process, all kinds).
constexpr DWORD kCreateContext = 23;

// A failing HRESULT thrown by the statistics hand-over; the result builders pass it on.
class HResultError : public std::runtime_error {
public:
    explicit HResultError(HRESULT hr) : std::runtime_error("HRESULT failure"), m_hr(hr) {}
    HRESULT Result() const noexcept { return m_hr; }

private:
    HRESULT m_hr;
};

}  // namespace Vu
