/*
 * Turns GUIDs into braced text and back. Output runs through FormatGuid, whose callers supply room
 * for 39 characters, and input runs through dalk::TryParseGuid. CLSIDFromString also passes
 * unbraced text to CLSIDFromProgID, which in turn parses the registry's value with TryParseGuid.
 */
#include "platform/com/guid_text.h"

#include "platform/com/memory.h"
#include "platform/com/progid.h"

#include <cwchar>

namespace {
constexpr int kGuidChars = 38;  // "{8-4-4-4-12}"

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9') return c - L'0';
    if (c >= L'a' && c <= L'f') return c - L'a' + 10;
    if (c >= L'A' && c <= L'F') return c - L'A' + 10;
    return -1;
}

void FormatGuid(const GUID& g, wchar_t* out) {
    static const wchar_t kDigits[] = L"0123456789ABCDEF";
    // Emits the highest hex digit first: put(0x1A, 2) writes '1' at shift 4, then 'A' at shift 0.
    // Capturing out by reference lets successive calls continue where the last one stopped.
    auto put = [&out](uint64_t value, int digits) {
        for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) *out++ = kDigits[(value >> shift) & 0xF];
    };
    *out++ = L'{';
    put(g.Data1, 8); *out++ = L'-';
    put(g.Data2, 4); *out++ = L'-';
    put(g.Data3, 4); *out++ = L'-';
    put(g.Data4[0], 2); put(g.Data4[1], 2); *out++ = L'-';
    for (int i = 2; i < 8; ++i) put(g.Data4[i], 2);
    *out++ = L'}';
    *out = L'\0';
}

HRESULT AllocGuidText(const GUID& guid, LPOLESTR* text) noexcept {
    if (!text) return E_INVALIDARG;
    *text = static_cast<LPOLESTR>(CoTaskMemAlloc((kGuidChars + 1) * sizeof(wchar_t)));
    if (!*text) return E_OUTOFMEMORY;
    FormatGuid(guid, *text);
    return S_OK;
}
}  // namespace

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) noexcept {
    if (!buffer || cchMax < kGuidChars + 1) return 0;
    FormatGuid(guid, buffer);
    return kGuidChars + 1;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) noexcept { return AllocGuidText(clsid, text); }
HRESULT StringFromIID(REFIID iid, LPOLESTR* text) noexcept { return AllocGuidText(iid, text); }

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) noexcept {
    if (!clsid) return E_INVALIDARG;
    // Null or empty text counts as success and yields GUID_NULL, so S_OK alone does not prove that
    // a class was named.
    if (!text || !*text) { *clsid = GUID_NULL; return S_OK; }
    if (text[0] == L'{') {
        if (std::wcslen(text) == static_cast<size_t>(kGuidChars) && dalk::TryParseGuid(text, clsid)) return S_OK;
        *clsid = GUID_NULL;
        return CO_E_CLASSSTRING;
    }
    // Each failure of the lookup, running out of memory included, becomes CO_E_CLASSSTRING.
    return CLSIDFromProgID(text, clsid) == S_OK ? S_OK : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) noexcept {
    if (!iid) return E_INVALIDARG;
    if (!text) { *iid = GUID_NULL; return S_OK; }
    // Empty text fails here, unlike null. On failure *iid keeps its old value, because
    // TryParseGuid stores only a complete result.
    if (text[0] == L'{' && std::wcslen(text) == static_cast<size_t>(kGuidChars) && dalk::TryParseGuid(text, iid)) return S_OK;
    return E_INVALIDARG;
}

namespace dalk {
std::wstring GuidToString(const GUID& guid) {
    wchar_t buffer[kGuidChars + 1];
    FormatGuid(guid, buffer);
    return buffer;
}

bool TryParseGuid(std::wstring_view text, GUID* guid) noexcept {
    if (text.size() == static_cast<size_t>(kGuidChars)) {
        if (text.front() != L'{' || text.back() != L'}') return false;
        text = text.substr(1, kGuidChars - 2);
    }
    if (text.size() != 36) return false;
    size_t pos = 0;
    bool ok = true;
    auto hex = [&](int digits) {
        uint64_t v = 0;
        for (int i = 0; i < digits; ++i) {
            int d = HexValue(text[pos++]);
            // A bad digit only clears ok and parsing goes on. The fixed pattern consumes 32 digits
            // and 4 dashes, exactly the 36 characters checked above, so pos stays in range.
            if (d < 0) ok = false;
            v = v * 16 + static_cast<uint64_t>(d < 0 ? 0 : d);
        }
        return v;
    };
    auto dash = [&] { if (text[pos++] != L'-') ok = false; };
    GUID g{};
    g.Data1 = static_cast<uint32_t>(hex(8)); dash();
    g.Data2 = static_cast<uint16_t>(hex(4)); dash();
    g.Data3 = static_cast<uint16_t>(hex(4)); dash();
    g.Data4[0] = static_cast<uint8_t>(hex(2));
    g.Data4[1] = static_cast<uint8_t>(hex(2)); dash();
    for (int i = 2; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(hex(2));
    if (!ok) return false;
    // A null guid makes this a pure syntax check.
    if (guid) *guid = g;
    return true;
}
}  // namespace dalk
