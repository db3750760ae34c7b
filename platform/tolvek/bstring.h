// Tolvek's BString: the owner of one BSTR. It frees its text on destruction; the address-of
// operator frees what is held and hands out the slot for an out-parameter.
#pragma once

#include "platform/com/bstr.h"

#include <string>
#include <string_view>

class BString {
public:
    BString() noexcept = default;
    BString(const wchar_t* text) noexcept : m_bstr(text ? SysAllocString(text) : nullptr) {}
    BString(std::wstring_view text) noexcept;
    // From 8-bit text; code page 0 (the default ANSI page) and 65001 are UTF-8 here, any
    // other code page is read as Latin-1.
    BString(const char* text, UINT codePage) noexcept;
    explicit BString(const char* text) noexcept : BString(text, 0) {}
    BString(const BString& other) noexcept : m_bstr(dalk::CopyBstr(other.m_bstr)) {}
    BString(BString&& other) noexcept : m_bstr(other.Detach()) {}
    ~BString() { SysFreeString(m_bstr); }
    BString& operator=(const BString& other) noexcept;
    BString& operator=(BString&& other) noexcept;
    BString& operator=(const wchar_t* text) noexcept;

    operator BSTR() const noexcept { return m_bstr; }
    BSTR Get() const noexcept { return m_bstr; }
    // Never null: "" for a null BSTR.
    const wchar_t* c_str() const noexcept { return m_bstr ? m_bstr : L""; }
    BSTR* operator&() noexcept { Empty(); return &m_bstr; }
    BSTR* GetAddress() noexcept { Empty(); return &m_bstr; }

    BSTR Detach() noexcept { BSTR b = m_bstr; m_bstr = nullptr; return b; }
    void Attach(BSTR text) noexcept { SysFreeString(m_bstr); m_bstr = text; }
    // A new copy for the caller to own (null stays null).
    BSTR Copy() const noexcept { return dalk::CopyBstr(m_bstr); }
    HRESULT CopyTo(BSTR* out) const noexcept;
    void Empty() noexcept { SysFreeString(m_bstr); m_bstr = nullptr; }

    UINT Length() const noexcept { return SysStringLen(m_bstr); }
    UINT ByteLength() const noexcept { return SysStringByteLen(m_bstr); }
    bool IsEmpty() const noexcept { return Length() == 0; }
    std::string ToUtf8() const;
    bool operator==(const wchar_t* text) const noexcept;
    // False when out of memory.
    bool Append(const wchar_t* text) noexcept;

private:
    BSTR m_bstr = nullptr;
};
