// VARIANT functions with the OLE Automation rules, and dalk::VariantHolder, the RAII owner
// of one VARIANT (what _variant_t is elsewhere).
//
// Conversion rules of VariantChangeType(Ex):
// - numbers out of the target's range: DISP_E_OVERFLOW; text that is no number:
//   DISP_E_TYPEMISMATCH; types that cannot convert: DISP_E_TYPEMISMATCH; unknown VARTYPE:
//   DISP_E_BADVARTYPE;
// - float to integer rounds half to even (2.5 -> 2, 3.5 -> 4);
// - BOOL is -1 (VARIANT_TRUE) or 0; any non-zero number becomes VARIANT_TRUE; text reads
//   "True"/"False" (any case) or a number;
// - text is read and written in one fixed "C"-like locale, whatever LCID is passed: "."
//   decimal point, no grouping, R8 written with the shortest text that reads back exactly
//   (R4 likewise at float precision), non-finite reals as "NaN", "Infinity", "-Infinity"
//   (read back too); DATE as text is "M/d/yyyy h:mm:ss tt" (the time part
//   left out at midnight, the date part left out for a pure time);
// - EMPTY converts to 0, "" or FALSE; NULL converts only to NULL (else DISP_E_TYPEMISMATCH);
// - UNKNOWN/DISPATCH convert only to each other (through QueryInterface);
// - BOOL as text is "-1"/"0", or "True"/"False" with VARIANT_ALPHABOOL or VARIANT_LOCALBOOL;
//   TRUE into an unsigned type gives its all-ones value (UI1 255), as OLE does;
// - ERROR converts only to ERROR;
// - arrays (VT_ARRAY|vt) are only copied, not converted.
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"

#include <string>
#include <string_view>

// wFlags of VariantChangeType(Ex).
constexpr USHORT VARIANT_NOVALUEPROP = 0x01;
constexpr USHORT VARIANT_ALPHABOOL = 0x02;
constexpr USHORT VARIANT_NOUSEROVERRIDE = 0x04;
constexpr USHORT VARIANT_LOCALBOOL = 0x10;

void VariantInit(VARIANT* v) noexcept;
// Frees what the VARIANT owns (BSTR, interface reference, array) and leaves it VT_EMPTY.
HRESULT VariantClear(VARIANT* v) noexcept;
// Deep copy; dest is cleared first. dest == src is a no-op.
HRESULT VariantCopy(VARIANT* dest, const VARIANT* src) noexcept;
// Copies through one level of VT_BYREF.
HRESULT VariantCopyInd(VARIANT* dest, const VARIANT* src) noexcept;
// dest may equal src (converted in place). On failure dest is left untouched unless it
// aliases src.
HRESULT VariantChangeType(VARIANT* dest, const VARIANT* src, USHORT flags, VARTYPE vt) noexcept;
HRESULT VariantChangeTypeEx(VARIANT* dest, const VARIANT* src, LCID lcid, USHORT flags, VARTYPE vt) noexcept;

// OLE Automation dates: days since 30 December 1899; the fraction is the time of day, taken
// as the absolute value for dates before the epoch. TRUE on success.
int VariantTimeToSystemTime(DATE date, SYSTEMTIME* st) noexcept;
int SystemTimeToVariantTime(const SYSTEMTIME* st, DATE* date) noexcept;

// The missing-argument VARIANT: VT_ERROR holding DISP_E_PARAMNOTFOUND. Pass it for an
// optional parameter that is left out.
extern const VARIANT vtMissing;

namespace dalk {

// True for VT_ERROR holding DISP_E_PARAMNOTFOUND.
bool IsMissingArgument(const VARIANT& v) noexcept;

// The fixed-locale text of a number, as VariantChangeType writes it (std::to_chars).
std::wstring DoubleToVariantText(double value);
std::wstring FloatToVariantText(float value);
// The date text, as VariantChangeType writes it.
std::wstring DateToVariantText(DATE value);

// Owns one VARIANT and clears it on destruction; copy is a deep VariantCopy. It derives from
// VARIANT so that its address passes wherever a VARIANT* is wanted. A failing copy leaves
// the target VT_ERROR holding the failure code (no exception).
class VariantHolder : public VARIANT {
public:
    VariantHolder() noexcept { VariantInit(this); }
    VariantHolder(const VARIANT& v) noexcept;
    VariantHolder(const VariantHolder& other) noexcept;
    VariantHolder(VariantHolder&& other) noexcept;
    ~VariantHolder() { VariantClear(this); }
    VariantHolder& operator=(const VARIANT& v) noexcept;
    VariantHolder& operator=(const VariantHolder& other) noexcept;
    VariantHolder& operator=(VariantHolder&& other) noexcept;

    // Typed constructors. A 16-bit and a 32-bit integer may name the VARTYPE to store as
    // (VT_I1, VT_UI2, VT_BOOL...: the value is converted by the rules above; VT_ERROR takes
    // the value as its SCODE). A value the type cannot hold gives VT_ERROR holding the
    // conversion's failure (DISP_E_OVERFLOW), never a silently different number.
    explicit VariantHolder(int16_t value, VARTYPE vt = VT_I2) noexcept;
    explicit VariantHolder(int32_t value, VARTYPE vt = VT_I4) noexcept;
    explicit VariantHolder(uint8_t value) noexcept;
    explicit VariantHolder(uint16_t value) noexcept;
    explicit VariantHolder(uint32_t value) noexcept;
    explicit VariantHolder(int64_t value) noexcept;
    explicit VariantHolder(uint64_t value) noexcept;
    explicit VariantHolder(float value) noexcept;
    explicit VariantHolder(double value, VARTYPE vt = VT_R8) noexcept;  // VT_R8 or VT_DATE
    explicit VariantHolder(bool value) noexcept;
    explicit VariantHolder(const wchar_t* text) noexcept;  // null -> VT_BSTR holding null
    explicit VariantHolder(std::wstring_view text) noexcept;
    // Holds a reference (AddRef) to the object; null stays a null VT_UNKNOWN.
    explicit VariantHolder(IUnknown* object) noexcept;

    // Releases what is held and takes over v (which is left VT_EMPTY).
    void Attach(VARIANT& v) noexcept;
    // Hands the content over to the caller and leaves this VT_EMPTY.
    VARIANT Detach() noexcept;
    void Clear() noexcept { VariantClear(this); }
    // Converts in place; on failure the content is unchanged.
    HRESULT ChangeType(VARTYPE vt, const VARIANT* src = nullptr) noexcept;

    VARTYPE Type() const noexcept { return vt; }
    bool IsEmpty() const noexcept { return vt == VT_EMPTY; }

    // Typed reads through VariantChangeType; the held value stays as it is.
    HRESULT ToInt32(int32_t* out) const noexcept;
    HRESULT ToInt64(int64_t* out) const noexcept;
    HRESULT ToDouble(double* out) const noexcept;
    HRESULT ToFloat(float* out) const noexcept;
    HRESULT ToBool(bool* out) const noexcept;
    HRESULT ToString(std::wstring* out) const noexcept;

    VARIANT* Address() noexcept { return this; }  // for out-parameters: clears first
    const VARIANT* Get() const noexcept { return this; }

private:
    void StoreAs(VARTYPE vt) noexcept;
};

}  // namespace dalk
