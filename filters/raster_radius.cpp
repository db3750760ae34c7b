/*
 * Turns the arguments of either setter into one line of radius text and hands it out as a fresh
 * BSTR. Each setter replaces the whole text, so the last call that succeeded decides it. A VARIANT
 * that cannot be converted makes the setter fail before the text is touched, and an absent one
 * becomes "#".
 */
#include "filters/raster_radius.h"

#include "platform/com/bstr.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/pramlet/pramlet.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <new>
#include <string>

namespace dalk {

DALK_CLASS_FACTORY(kClsidRasterRadius, ClassFactory<RasterRadius>);

HRESULT RasterRadius::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IRasterRadius>()) return AnswerInterface(static_cast<IRasterRadius*>(this), ppv);
    if (riid == uuidof<IRasterRadiusPrivate>()) return AnswerInterface(static_cast<IRasterRadiusPrivate*>(this), ppv);
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT RasterRadius::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidRasterRadius); }

// The point count is converted first, so a bad VARIANT fails even where a distance of zero or less
// would drop the count. SetFixed(2.5, 12) gives "RADIUS, 2.5, 12".
HRESULT RasterRadius::SetFixed(double distance, VARIANT minimumPoints) {
    try {
        bool absent = GEOUTIL_IsVariantNothing(minimumPoints);
        LONG points = 0;
        if (!absent && !GEOUTIL_GetVariantLong(minimumPoints, &points)) return E_FAIL;
        if (distance <= 0) {
            m_text = L"RADIUS, #, #";
            return S_OK;
        }
        std::wstring text = L"RADIUS, " + GEOUTIL_FormatG(distance, 17) + L", ";
        text += absent ? std::wstring(L"#") : std::to_wstring(points);
        m_text = String(std::move(text));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// A maximum distance of exactly 0 counts as absent: SetVariable(12, 0) gives "SAMPLE, 12, #".
HRESULT RasterRadius::SetVariable(LONG pointCount, VARIANT maximumDistance) {
    try {
        double distance = 0.0;
        bool absent = GEOUTIL_IsVariantNothing(maximumDistance);
        if (!absent && !GEOUTIL_GetVariantDouble(maximumDistance, &distance)) return E_FAIL;
        std::wstring text = L"SAMPLE, " + std::to_wstring(pointCount) + L", ";
        text += (absent || distance == 0.0) ? std::wstring(L"#") : GEOUTIL_FormatG(distance, 17);
        m_text = String(std::move(text));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT RasterRadius::GetRadiusString(BSTR* text) {
    if (!text) return E_POINTER;
    *text = nullptr;
    // An empty text is a success with a null BSTR, so S_OK alone does not promise a string.
    if (m_text.IsEmpty()) return S_OK;
    *text = SysAllocString(m_text.c_str());
    return *text ? S_OK : E_OUTOFMEMORY;
}

}  // namespace dalk
