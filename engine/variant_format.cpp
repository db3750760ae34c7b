/*
 * Converts VARIANTs, giving only the date-to-text case its own treatment and passing the rest to
 * VariantChangeTypeEx. A date takes one of three paths by its value: the "<?>" marker outside the
 * OLE range, the OLE conversion before 1601, and the user's locale formats from 1601 on.
 */
#include "engine/variant_format.h"

#include "platform/com/bstr.h"
#include "platform/win/locale_text.h"

#include <string>

namespace {

constexpr double kFirstDate = -657435.0;   // 1 January 100; dates must lie above it
constexpr double kEndDate = 2958466.0;     // 1 January 10000; and below this
constexpr double kFirstSystemDate = -109205.0;  // 1 January 1601
constexpr int kFormatChars = 100;

// Allocates before writing, so a failed allocation leaves the destination as it was.
HRESULT PutText(VARIANT* destination, const std::wstring& text) {
    BSTR value = SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
    if (!value) return E_OUTOFMEMORY;
    destination->vt = VT_BSTR;
    destination->bstrVal = value;
    return S_OK;
}

}  // namespace

HRESULT VariantChangeTypeFormatted(VARIANT* destination, VARIANT* source, USHORT /*flags*/, VARTYPE type) {
    if (!destination || !source) return E_INVALIDARG;
    if (type != VT_BSTR || source->vt != VT_DATE)
        return VariantChangeTypeEx(destination, source, LOCALE_USER_DEFAULT, 0, type);

    const double date = source->date;
    // Written as negated comparisons so that a NaN, which fails both, also becomes "<?>".
    if (!(date > kFirstDate) || !(date < kEndDate)) return PutText(destination, L"<?>");
    // The system date formatting functions do not accept years before 1601.
    if (date < kFirstSystemDate) return VariantChangeTypeEx(destination, source, LOCALE_USER_DEFAULT, 0, type);

    SYSTEMTIME time{};
    if (!VariantTimeToSystemTime(date, &time)) return E_FAIL;
    wchar_t locale[LOCALE_NAME_MAX_LENGTH] = {};
    LCIDToLocaleName(LOCALE_USER_DEFAULT, locale, LOCALE_NAME_MAX_LENGTH, 0);
    wchar_t dateText[kFormatChars] = {};
    if (GetDateFormatEx(locale, 0, &time, nullptr, dateText, kFormatChars, nullptr) == 0) return E_FAIL;
    std::wstring text = dateText;
    // Midnight counts as "no time given": 36526.0 yields only the date, 36526.5 the date, a space
    // and noon.
    if (time.wHour != 0 || time.wMinute != 0 || time.wSecond != 0) {
        wchar_t timeText[kFormatChars] = {};
        // A time that cannot be written leaves the date alone.
        if (GetTimeFormatEx(locale, 0, &time, nullptr, timeText, kFormatChars) != 0) text += L' ' + std::wstring(timeText);
    }
    return PutText(destination, text);
}
