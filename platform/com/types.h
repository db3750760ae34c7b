// Windows and COM base types on Linux: the sizes of the 64-bit Windows ABI that the
// library's interfaces assume (every "long" is 32-bit), HRESULT codes, GUIDs and the
// interface-to-IID binding. Every other header of the platform builds on this one.
#pragma once

#include <boost/preprocessor/arithmetic/inc.hpp>
#include <boost/preprocessor/cat.hpp>
#include <boost/preprocessor/repetition/repeat_from_to.hpp>

#include <atomic>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

// ---- scalar types --------------------------------------------------------------------
using HRESULT = int32_t;
using LONG = int32_t;
using ULONG = uint32_t;
using DWORD = uint32_t;
using UINT = uint32_t;
using INT = int32_t;
using BOOL = int32_t;
using BYTE = uint8_t;
using WORD = uint16_t;
using SHORT = int16_t;
using USHORT = uint16_t;
using LONGLONG = int64_t;
using ULONGLONG = uint64_t;
using LCID = uint32_t;
using WCHAR = wchar_t;
using OLECHAR = wchar_t;
using LPWSTR = wchar_t*;
using LPCWSTR = const wchar_t*;
using LPOLESTR = wchar_t*;
using LPCOLESTR = const wchar_t*;
using BSTR = wchar_t*;
using VARIANT_BOOL = int16_t;
using VARTYPE = uint16_t;
using DATE = double;
using SCODE = int32_t;
using HANDLE = void*;
using HINSTANCE = void*;
using HMODULE = void*;

constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
// Minus one has all sixteen bits set, so a bitwise NOT turns VARIANT_TRUE into VARIANT_FALSE and
// back. It differs from TRUE (1), so test a VARIANT_BOOL against VARIANT_FALSE, not against TRUE.
constexpr VARIANT_BOOL VARIANT_TRUE = -1;
constexpr VARIANT_BOOL VARIANT_FALSE = 0;

// ---- HRESULT ---------------------------------------------------------------------------
constexpr bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
constexpr bool FAILED(HRESULT hr) { return hr < 0; }
// Brings a code written in its usual hexadecimal form into the signed type. The top bit marks
// failure, so 0x80004005 becomes -2147467259 and FAILED sees a negative number.
constexpr HRESULT MakeHResult(uint32_t value) { return static_cast<HRESULT>(value); }

constexpr HRESULT S_OK = 0;
// A success code for SUCCEEDED, since 1 is not negative; a caller that must tell it from S_OK has
// to compare the value.
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = MakeHResult(0x80004001u);
constexpr HRESULT E_NOINTERFACE = MakeHResult(0x80004002u);
constexpr HRESULT E_POINTER = MakeHResult(0x80004003u);
constexpr HRESULT E_ABORT = MakeHResult(0x80004004u);
constexpr HRESULT E_FAIL = MakeHResult(0x80004005u);
constexpr HRESULT E_UNEXPECTED = MakeHResult(0x8000FFFFu);
constexpr HRESULT E_PENDING = MakeHResult(0x8000000Au);  // also the "raster already locked" answer
constexpr HRESULT E_ACCESSDENIED = MakeHResult(0x80070005u);
constexpr HRESULT E_HANDLE = MakeHResult(0x80070006u);
constexpr HRESULT E_OUTOFMEMORY = MakeHResult(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = MakeHResult(0x80070057u);
constexpr HRESULT CLASS_E_NOAGGREGATION = MakeHResult(0x80040110u);
constexpr HRESULT CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111u);
constexpr HRESULT REGDB_E_CLASSNOTREG = MakeHResult(0x80040154u);
constexpr HRESULT CO_E_NOTINITIALIZED = MakeHResult(0x800401F0u);
constexpr HRESULT RPC_E_CHANGED_MODE = MakeHResult(0x80010106u);
constexpr HRESULT DISP_E_TYPEMISMATCH = MakeHResult(0x80020005u);
constexpr HRESULT DISP_E_OVERFLOW = MakeHResult(0x8002000Au);
constexpr HRESULT DISP_E_BADVARTYPE = MakeHResult(0x80020008u);
constexpr HRESULT DISP_E_PARAMNOTFOUND = MakeHResult(0x80020004u);
constexpr HRESULT DISP_E_BADINDEX = MakeHResult(0x8002000Bu);
constexpr HRESULT DISP_E_ARRAYISLOCKED = MakeHResult(0x8002000Du);
constexpr HRESULT STG_E_READFAULT = MakeHResult(0x8003001Eu);
constexpr HRESULT STG_E_INVALIDFUNCTION = MakeHResult(0x80030001u);
constexpr HRESULT STG_E_INVALIDPOINTER = MakeHResult(0x80030009u);
constexpr HRESULT STG_E_MEDIUMFULL = MakeHResult(0x80030070u);
constexpr HRESULT STG_E_WRITEFAULT = MakeHResult(0x8003001Du);
constexpr HRESULT STG_E_INVALIDFLAG = MakeHResult(0x800300FFu);
constexpr HRESULT CO_E_CLASSSTRING = MakeHResult(0x800401F3u);
constexpr HRESULT RPC_E_WRONG_THREAD = MakeHResult(0x8001010Eu);
constexpr HRESULT DISP_E_UNKNOWNLCID = MakeHResult(0x8002000Cu);
constexpr HRESULT TYPE_E_TYPEMISMATCH = MakeHResult(0x80028CA0u);
constexpr HRESULT REGDB_E_READREGDB = MakeHResult(0x80040150u);
constexpr HRESULT REGDB_E_KEYMISSING = MakeHResult(0x80040152u);
constexpr HRESULT REGDB_E_IIDNOTREG = MakeHResult(0x80040155u);
// The analysis-failure result that accompanies numbered messages.
constexpr HRESULT DALK_E_ANALYSIS = MakeHResult(0x80041098u);

// ---- Win32 error codes (GetLastError and the registry functions answer these) -------
constexpr LONG ERROR_SUCCESS = 0;
// These codes are positive, so FAILED(ERROR_FILE_NOT_FOUND) is false. Compare them with
// ERROR_SUCCESS instead.
constexpr LONG ERROR_FILE_NOT_FOUND = 2;
constexpr LONG ERROR_PATH_NOT_FOUND = 3;
constexpr LONG ERROR_ACCESS_DENIED = 5;
constexpr LONG ERROR_INVALID_HANDLE = 6;
constexpr LONG ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr LONG ERROR_INVALID_PARAMETER = 87;
constexpr LONG ERROR_INSUFFICIENT_BUFFER = 122;
constexpr LONG ERROR_ALREADY_EXISTS = 183;
constexpr LONG ERROR_MORE_DATA = 234;
constexpr LONG ERROR_NO_MORE_ITEMS = 259;
constexpr LONG ERROR_NOT_OWNER = 288;

// ---- 64-bit integers split as Windows passes them; only QuadPart is used here ------------
struct LARGE_INTEGER { int64_t QuadPart; };
struct ULARGE_INTEGER { uint64_t QuadPart; };

// ---- time --------------------------------------------------------------------------------
struct FILETIME {
    DWORD dwLowDateTime;
    DWORD dwHighDateTime;
};
struct SYSTEMTIME {
    WORD wYear;
    WORD wMonth;
    WORD wDayOfWeek;  // 0 = Sunday
    WORD wDay;
    WORD wHour;
    WORD wMinute;
    WORD wSecond;
    WORD wMilliseconds;
};

// ---- locale identifiers ----------------------------------------------------------------
// Every locale answers as the one fixed user locale of this build ("." decimal point, no
// grouping, M/d/yyyy dates); the identifiers are kept so that callers can pass them.
constexpr LCID LOCALE_USER_DEFAULT = 0x0400;
constexpr LCID LOCALE_SYSTEM_DEFAULT = 0x0800;
constexpr LCID LOCALE_INVARIANT = 0x007F;
constexpr LCID LOCALE_NEUTRAL = 0x0000;
constexpr LCID LANG_ENGLISH_US = 0x0409;

// ---- GUID ------------------------------------------------------------------------------
struct GUID {
    // The first three fields are native integers, while Data4 is bytes in text order. The sizes 4
    // + 2 + 2 + 8 leave no padding, which the bytewise comparisons depend on.
    uint32_t Data1;
    uint16_t Data2;
    uint16_t Data3;
    uint8_t Data4[8];

    friend bool operator==(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
    friend bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }
    // An order for sorted containers, not the order of the text form. On a little-endian machine a
    // Data1 of 0x100 is stored as 00 01 00 00 and sorts before a Data1 of 1, stored as 01 00 00
    // 00.
    friend bool operator<(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof(GUID)) < 0; }
};
// GuidHash reads two 8-byte halves, so another size would make it skip bytes or read past the
// object.
static_assert(sizeof(GUID) == 16);
using IID = GUID;
using CLSID = GUID;
using CATID = GUID;
using REFIID = const IID&;
using REFCLSID = const CLSID&;
using REFGUID = const GUID&;

inline constexpr GUID GUID_NULL{};

namespace dalk {
// Parses "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" (braces optional) at compile time.
constexpr int HexDigit(char c) {
    // A throw cannot be evaluated at compile time, so a wrong character in a constexpr IID stops
    // the build. For 'C' the result is 67 - 65 + 10 = 12.
    return (c >= '0' && c <= '9') ? c - '0'
         : (c >= 'a' && c <= 'f') ? c - 'a' + 10
         : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                  : throw "invalid hex digit in GUID";
}
// The lambdas hex and dash advance one shared cursor, text, so the groups must be read in the
// order they are written. Reading stops after the last hex digit; a closing brace is not looked
// at.
constexpr GUID ParseGuid(const char* text) {
    if (*text == '{') ++text;
    // Reads exactly the given number of digits, most significant first: "2A" gives 2 * 16 + 10 =
    // 42.
    auto hex = [&](int digits) {
        uint64_t v = 0;
        for (int i = 0; i < digits; ++i) v = v * 16 + static_cast<uint64_t>(HexDigit(*text++));
        return v;
    };
    auto dash = [&] { if (*text++ != '-') throw "missing '-' in GUID"; };
    GUID g{};
    g.Data1 = static_cast<uint32_t>(hex(8)); dash();
    g.Data2 = static_cast<uint16_t>(hex(4)); dash();
    g.Data3 = static_cast<uint16_t>(hex(4)); dash();
    // The last two groups are stored byte by byte in reading order, with the dash after the second
    // byte: "ADE5-00AA0044077A" becomes AD E5 00 AA 00 44 07 7A.
    g.Data4[0] = static_cast<uint8_t>(hex(2));
    g.Data4[1] = static_cast<uint8_t>(hex(2)); dash();
    for (int i = 2; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(hex(2));
    return g;
}
}  // namespace dalk

// Hash for unordered containers, consistent with operator== because both cover the same 16 bytes.
// The first half is multiplied before the XOR; without that, GUIDs with two equal halves would all
// fold to zero.
struct GuidHash {
    size_t operator()(const GUID& g) const noexcept {
        uint64_t a, b;
        // GUID is aligned for its 4-byte member, so the halves are copied out and not read through
        // a uint64_t pointer.
        std::memcpy(&a, &g, 8);
        std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
        return std::hash<uint64_t>{}(a * 0x9E3779B97F4A7C15ull ^ b);
    }
};

// ---- interface to IID binding ---------------------------------------------------------
// Each interface is bound to its IID once:  DALK_INTERFACE(IFoo, "{...}") { methods };
template <class T> struct InterfaceTraits;  // specialised by DALK_DECLARE_IID
// The primary InterfaceTraits template has no definition, so asking for the IID of an unbound type
// fails to compile. The reference points at a static member and stays valid for the whole run.
template <class T> constexpr const IID& uuidof() { return InterfaceTraits<T>::iid; }

// The forward declaration lets the traits be specialised before the interface body exists. Use it
// at global scope, because a template cannot be specialised from inside an unrelated namespace.
#define DALK_DECLARE_IID(Interface, text)                                   \
    struct Interface;                                                       \
    template <> struct InterfaceTraits<Interface> {                         \
        static constexpr IID iid = ::dalk::ParseGuid(text);                 \
    };

// The expansion ends in an open struct head, so the braces and the closing semicolon come from the
// place of use.
#define DALK_INTERFACE(Interface, text) \
    DALK_DECLARE_IID(Interface, text)   \
    struct Interface

#define DALK_INTERFACE_(Interface, Base, text) \
    DALK_DECLARE_IID(Interface, text)          \
    struct Interface : public Base

// Vtable slots first..last of a host interface that nothing here calls: they keep the later
// methods at their slot numbers. Each answers E_NOTIMPL.
#define DALK_RESERVED_SLOT_(z, slot, unused) \
    virtual HRESULT BOOST_PP_CAT(Reserved, slot)() { return E_NOTIMPL; }
// BOOST_PP_REPEAT_FROM_TO leaves out its upper bound, hence the increment: (3, 5) declares
// Reserved3, Reserved4 and Reserved5. The bounds must be plain number literals, since the
// preprocessor pastes them into the names.
#define DALK_RESERVED_SLOTS(first, last) BOOST_PP_REPEAT_FROM_TO(first, BOOST_PP_INC(last), DALK_RESERVED_SLOT_, ~)

#define IID_OF(Interface) (uuidof<Interface>())
