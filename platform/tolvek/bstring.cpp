/*
 * Makes the text that a BString owns and swaps it for new text. Assignments and Append all finish
 * building the new BSTR before Attach frees the old one, so the source may be this string's own
 * text. Failed allocations surface as a null BSTR, an E_OUTOFMEMORY from CopyTo or a false from
 * Append.
 */
#include "platform/tolvek/bstring.h"

#include "platform/com/utf16.h"

#include <cwchar>
#include <memory>
#include <string>

BString::BString(std::wstring_view text) noexcept
    : m_bstr(SysAllocStringLen(text.data(), static_cast<UINT>(text.size()))) {}

BString::BString(const char* text, UINT codePage) noexcept {
    if (!text) return;
    try {
        std::wstring wide;
        if (codePage == 0 || codePage == 65001) {
            wide = dalk::Utf8ToWide(text);
        } else {
            // Going through unsigned char keeps bytes from 0x80 up from being sign-extended: 0xE9
            // becomes U+00E9.
            for (const char* p = text; *p; ++p) wide += static_cast<wchar_t>(static_cast<unsigned char>(*p));
        }
        m_bstr = SysAllocStringLen(wide.data(), static_cast<UINT>(wide.size()));
    } catch (...) {
        m_bstr = nullptr;
    }
}

BString& BString::operator=(const BString& other) noexcept {
    if (this != std::addressof(other)) Attach(dalk::CopyBstr(other.m_bstr));
    return *this;
}

BString& BString::operator=(BString&& other) noexcept {
    if (this != std::addressof(other)) Attach(other.Detach());
    return *this;
}

BString& BString::operator=(const wchar_t* text) noexcept {
    Attach(text ? SysAllocString(text) : nullptr);
    return *this;
}

HRESULT BString::CopyTo(BSTR* out) const noexcept {
    if (!out) return E_POINTER;
    *out = Copy();
    // A null copy means failure only when there was text to copy; a null BSTR copies to null with
    // S_OK.
    return (m_bstr && !*out) ? E_OUTOFMEMORY : S_OK;
}

std::string BString::ToUtf8() const { return dalk::WideToUtf8(std::wstring_view(c_str(), Length())); }

bool BString::operator==(const wchar_t* text) const noexcept {
    std::wstring_view mine(c_str(), Length());
    return mine == std::wstring_view(text ? text : L"");
}

bool BString::Append(const wchar_t* text) noexcept {
    if (!text || !*text) return true;
    UINT mine = Length();
    auto extra = static_cast<UINT>(std::wcslen(text));
    // A null source reserves the characters without filling them, so both copies below are needed.
    // On failure the old text stays as it was.
    BSTR joined = SysAllocStringLen(nullptr, mine + extra);
    if (!joined) return false;
    if (mine) std::wmemcpy(joined, m_bstr, mine);
    std::wmemcpy(joined + mine, text, extra);
    Attach(joined);
    return true;
}
