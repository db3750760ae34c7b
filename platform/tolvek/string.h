// Tolvek's String: the framework's wide text, used by every subsystem. It holds wchar_t
// (32-bit here); lengths it reports are in wchar_t, except GetByteLength, which answers the
// bytes of the 8-bit (ANSI) form, the unit of text field widths and of AnsiTruncate. The
// ANSI form of this build is UTF-8, as are all narrow texts. Streams hold UTF-16 (Write).
// Numbers are read and written locale-independently.
#pragma once

#include "platform/com/types.h"

#include <cstdarg>
#include <initializer_list>
#include <string>
#include <string_view>

struct IStream;

class String {
public:
    static constexpr int npos = -1;

    String() = default;
    String(const wchar_t* text) : m_text(text ? text : L"") {}
    String(const wchar_t* text, size_t length) : m_text(text ? std::wstring(text, length) : std::wstring()) {}
    String(std::wstring text) : m_text(std::move(text)) {}
    String(std::wstring_view text) : m_text(text) {}
    explicit String(const char* utf8);  // null -> empty
    explicit String(const std::string& utf8);
    String(size_t count, wchar_t ch) : m_text(count, ch) {}

    const wchar_t* c_str() const noexcept { return m_text.c_str(); }
    operator const wchar_t*() const noexcept { return m_text.c_str(); }
    const std::wstring& str() const noexcept { return m_text; }
    std::wstring_view view() const noexcept { return m_text; }
    std::string ToUtf8() const;

    int GetLength() const noexcept { return static_cast<int>(m_text.size()); }
    int Length() const noexcept { return GetLength(); }
    bool IsEmpty() const noexcept { return m_text.empty(); }
    void Empty() noexcept { m_text.clear(); }
    // Bytes of the 8-bit (UTF-8) form without a terminator; AnsiTruncate cuts to such a count.
    int GetByteLength() const noexcept;
    wchar_t GetAt(int index) const noexcept;  // 0 outside the text
    void SetAt(int index, wchar_t ch) noexcept;  // ignored outside the text
    wchar_t operator[](int index) const noexcept { return GetAt(index); }

    String& Append(const wchar_t* text) { if (text) m_text += text; return *this; }
    String& Append(const String& text) { m_text += text.m_text; return *this; }
    String& Append(wchar_t ch) { m_text += ch; return *this; }
    String& operator+=(const wchar_t* text) { return Append(text); }
    String& operator+=(const String& text) { return Append(text); }
    String& operator+=(wchar_t ch) { return Append(ch); }
    friend String operator+(const String& a, const String& b) { return String(a.m_text + b.m_text); }
    friend String operator+(const String& a, const wchar_t* b) { String r(a); r.Append(b); return r; }
    friend String operator+(const wchar_t* a, const String& b) { String r(a); r.Append(b); return r; }

    // <0, 0, >0 by code point; NoCase compares the simple lower-case forms.
    int Compare(const wchar_t* other) const noexcept;
    int CompareNoCase(const wchar_t* other) const noexcept;
    bool EqualsNoCase(const wchar_t* other) const noexcept { return CompareNoCase(other) == 0; }
    friend bool operator==(const String& a, const String& b) noexcept { return a.m_text == b.m_text; }
    friend bool operator==(const String& a, const wchar_t* b) noexcept { return a.Compare(b) == 0; }
    friend bool operator<(const String& a, const String& b) noexcept { return a.m_text < b.m_text; }

    // Index of the first match at or after start, or npos.
    int Find(const wchar_t* text, int start = 0) const noexcept;
    int Find(wchar_t ch, int start = 0) const noexcept;
    int FindNoCase(const wchar_t* text, int start = 0) const noexcept;
    int ReverseFind(wchar_t ch) const noexcept;
    bool Contains(const wchar_t* text) const noexcept { return Find(text) != npos; }
    bool StartsWith(const wchar_t* text) const noexcept;
    bool EndsWith(const wchar_t* text) const noexcept;
    bool EndsWithNoCase(const wchar_t* text) const noexcept;

    // Substrings clamp to the text.
    String Left(int count) const;
    String Right(int count) const;
    String Mid(int start, int count = -1) const;
    int Replace(const wchar_t* from, const wchar_t* to);  // answers the replacements made
    int Replace(wchar_t from, wchar_t to);

    String& MakeUpper();
    String& MakeLower();
    String Upper() const { String r(*this); r.MakeUpper(); return r; }
    String Lower() const { String r(*this); r.MakeLower(); return r; }
    String& Trim();  // blanks, tabs, CR, LF
    String& TrimLeft();
    String& TrimRight();
    String& Trim(const wchar_t* characters);

    // printf-style with glibc's wide rules (%ls for a wide string, %hs or %s for narrow).
    // On a formatting failure the text becomes empty and false is answered.
    bool Format(const wchar_t* format, ...);
    bool FormatV(const wchar_t* format, va_list args);
    static String Formatted(const wchar_t* format, ...);
    // The same with the Windows rules ("%s" a wide text, "%ld" a 32-bit LONG), for formats
    // kept as the original platform writes them (dalk::win::TranslateWindowsFormat).
    bool FormatWindows(const wchar_t* format, ...);
    // Message templates: %1..%99 take the n-th text (an optional "!fmt!" after the number is
    // skipped: arguments are texts), %% is '%', %n a line break, %0 ends the text. A
    // reference beyond count leaves false and the text empty.
    bool FormatMessageW(const wchar_t* templ, const wchar_t* const* args, int count);
    bool FormatMessageW(const wchar_t* templ, std::initializer_list<const wchar_t*> args) {
        return FormatMessageW(templ, args.begin(), static_cast<int>(args.size()));
    }

    // Whole-text numbers (blanks around allowed, "." decimal point). Non-numbers give 0;
    // the Try forms say whether the text was a number.
    int32_t AsLong() const noexcept;
    double AsDouble() const noexcept;
    bool TryAsLong(int32_t* value) const noexcept;
    bool TryAsDouble(double* value) const noexcept;
    static String FromLong(int32_t value);
    static String FromDouble(double value);  // shortest exact form

    // Keeps the longest prefix whose UTF-8 form fits maxBytes, without splitting a character.
    String& AnsiTruncate(int maxBytes);

    // Stream form: int32 count of UTF-16 units, then the units little-endian. A count that
    // is negative or larger than the stream yields E_FAIL and leaves the text unchanged.
    HRESULT Write(IStream* stream) const noexcept;
    HRESULT Read(IStream* stream) noexcept;

private:
    std::wstring m_text;
};

struct StringHashNoCase {
    size_t operator()(const String& s) const noexcept;
};
