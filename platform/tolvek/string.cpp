/*
 * Implements a wide text with int positions, along with its conversions, searches, formatting,
 * number parsing and stream form. Format, FormatWindows and Formatted all end in FormatV, which
 * retries with a growing buffer. AsLong and AsDouble rest on the Try methods, which both clean
 * their input through AsciiNumber. Write and Read must agree on the layout: a 32-bit count of
 * UTF-16 units, then the units, all little-endian.
 */
#include "platform/tolvek/string.h"

#include "platform/com/stream.h"
#include "platform/com/utf16.h"
#include "platform/win/locale_text.h"

#include <charconv>
#include <cstdio>
#include <cwchar>
#include <new>
#include <vector>

String::String(const char* utf8) : m_text(utf8 ? dalk::Utf8ToWide(utf8) : std::wstring()) {}
String::String(const std::string& utf8) : m_text(dalk::Utf8ToWide(utf8)) {}

std::string String::ToUtf8() const { return dalk::WideToUtf8(m_text); }

// Measures the text as UTF-8, so the result can exceed GetLength: "é" counts as 2.
int String::GetByteLength() const noexcept { return static_cast<int>(dalk::Utf8ByteLength(m_text)); }

wchar_t String::GetAt(int index) const noexcept {
    return index >= 0 && index < GetLength() ? m_text[static_cast<size_t>(index)] : L'\0';
}

void String::SetAt(int index, wchar_t ch) noexcept {
    if (index >= 0 && index < GetLength()) m_text[static_cast<size_t>(index)] = ch;
}

int String::Compare(const wchar_t* other) const noexcept {
    int c = m_text.compare(other ? other : L"");
    // Reduced to -1, 0 or 1, since the size of what compare returns is not specified.
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int String::CompareNoCase(const wchar_t* other) const noexcept {
    return dalk::CompareNoCase(m_text, other ? other : L"");
}

int String::Find(const wchar_t* text, int start) const noexcept {
    // A start equal to the length is allowed; only an empty text can be found there.
    if (!text || start < 0 || start > GetLength()) return npos;
    size_t at = m_text.find(text, static_cast<size_t>(start));
    return at == std::wstring::npos ? npos : static_cast<int>(at);
}

int String::Find(wchar_t ch, int start) const noexcept {
    if (start < 0 || start > GetLength()) return npos;
    size_t at = m_text.find(ch, static_cast<size_t>(start));
    return at == std::wstring::npos ? npos : static_cast<int>(at);
}

int String::FindNoCase(const wchar_t* text, int start) const noexcept {
    if (!text || start < 0 || start > GetLength()) return npos;
    std::wstring_view needle(text);
    // Adding to i, rather than subtracting the needle's size from the text's, avoids unsigned
    // wrap-around when the needle is longer. An empty needle matches at start.
    for (size_t i = static_cast<size_t>(start); i + needle.size() <= m_text.size(); ++i)
        if (dalk::CompareNoCase(std::wstring_view(m_text).substr(i, needle.size()), needle) == 0) return static_cast<int>(i);
    return npos;
}

int String::ReverseFind(wchar_t ch) const noexcept {
    size_t at = m_text.rfind(ch);
    return at == std::wstring::npos ? npos : static_cast<int>(at);
}

bool String::StartsWith(const wchar_t* text) const noexcept {
    std::wstring_view t(text ? text : L"");
    return m_text.size() >= t.size() && std::wstring_view(m_text).substr(0, t.size()) == t;
}

bool String::EndsWith(const wchar_t* text) const noexcept {
    std::wstring_view t(text ? text : L"");
    // The size test must come first: for a longer t the subtraction would wrap and substr would
    // throw out of a noexcept method.
    return m_text.size() >= t.size() && std::wstring_view(m_text).substr(m_text.size() - t.size()) == t;
}

bool String::EndsWithNoCase(const wchar_t* text) const noexcept {
    std::wstring_view t(text ? text : L"");
    return m_text.size() >= t.size() && dalk::CompareNoCase(std::wstring_view(m_text).substr(m_text.size() - t.size()), t) == 0;
}

String String::Left(int count) const {
    if (count <= 0) return String();
    return String(m_text.substr(0, static_cast<size_t>(count)));
}

String String::Right(int count) const {
    if (count <= 0) return String();
    if (count >= GetLength()) return *this;
    return String(m_text.substr(m_text.size() - static_cast<size_t>(count)));
}

String String::Mid(int start, int count) const {
    if (start < 0) start = 0;
    // Returns before substr can throw for a start past the end. A negative count below means
    // everything up to the end.
    if (start >= GetLength()) return String();
    if (count < 0) return String(m_text.substr(static_cast<size_t>(start)));
    return String(m_text.substr(static_cast<size_t>(start), static_cast<size_t>(count)));
}

int String::Replace(const wchar_t* from, const wchar_t* to) {
    // An empty pattern matches at every position, so the loop below would never end.
    if (!from || !*from) return 0;
    std::wstring_view f(from), t(to ? to : L"");
    int count = 0;
    size_t pos = 0;
    while ((pos = m_text.find(f, pos)) != std::wstring::npos) {
        m_text.replace(pos, f.size(), t);
        // Continues behind the inserted text so that it is not searched again: replacing "a" with
        // "aa" in "aba" gives "aabaa" and a count of 2.
        pos += t.size();
        ++count;
    }
    return count;
}

int String::Replace(wchar_t from, wchar_t to) {
    int count = 0;
    for (auto& c : m_text) if (c == from) { c = to; ++count; }
    return count;
}

String& String::MakeUpper() {
    for (auto& c : m_text) c = dalk::ToUpperChar(c);
    return *this;
}

String& String::MakeLower() {
    for (auto& c : m_text) c = dalk::ToLowerChar(c);
    return *this;
}

namespace {
bool IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }
}  // namespace

String& String::TrimLeft() {
    size_t n = 0;
    while (n < m_text.size() && IsBlank(m_text[n])) ++n;
    m_text.erase(0, n);
    return *this;
}

String& String::TrimRight() {
    while (!m_text.empty() && IsBlank(m_text.back())) m_text.pop_back();
    return *this;
}

String& String::Trim() { return TrimRight().TrimLeft(); }

String& String::Trim(const wchar_t* characters) {
    std::wstring_view set(characters ? characters : L"");
    // An empty or null set strips nothing, and a text made up only of characters in the set ends
    // empty.
    size_t begin = m_text.find_first_not_of(set.data(), 0, set.size());
    if (begin == std::wstring::npos) { m_text.clear(); return *this; }
    size_t end = m_text.find_last_not_of(set.data(), std::wstring::npos, set.size());
    // For "xxabx" and the set "x", begin is 2 and end is 3, so two characters remain: "ab".
    m_text = m_text.substr(begin, end - begin + 1);
    return *this;
}

bool String::FormatV(const wchar_t* format, va_list args) {
    if (!format) { m_text.clear(); return false; }
    // vswprintf reports no needed size, so grow until the text fits.
    std::vector<wchar_t> buffer(256);
    for (;;) {
        va_list copy;
        // vswprintf uses up the list it is given, so each attempt needs its own copy of args.
        va_copy(copy, args);
        int n = std::vswprintf(buffer.data(), buffer.size(), format, copy);
        va_end(copy);
        // The text is assigned only after formatting has succeeded, so the arguments may point
        // into this string's own text.
        if (n >= 0 && static_cast<size_t>(n) < buffer.size()) {
            m_text.assign(buffer.data(), static_cast<size_t>(n));
            return true;
        }
        // The buffer grows fourfold from 256 characters and the attempts end at 4194304.
        if (buffer.size() >= (1u << 22)) { m_text.clear(); return false; }  // a bad format, not a long text
        buffer.resize(buffer.size() * 4);
    }
}

bool String::Format(const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    bool ok = FormatV(format, args);
    va_end(args);
    return ok;
}

bool String::FormatWindows(const wchar_t* format, ...) {
    if (!format) { m_text.clear(); return false; }
    std::wstring translated;
    try {
        translated = dalk::win::TranslateWindowsFormat(format);
    } catch (const std::bad_alloc&) {
        m_text.clear();
        return false;
    }
    // Started only after the translation, so the early returns above need no va_end.
    va_list args;
    va_start(args, format);
    bool ok = FormatV(translated.c_str(), args);
    va_end(args);
    return ok;
}

String String::Formatted(const wchar_t* format, ...) {
    String s;
    va_list args;
    va_start(args, format);
    // The result is not passed on: a failed format yields an empty text.
    s.FormatV(format, args);
    va_end(args);
    return s;
}

bool String::FormatMessageW(const wchar_t* templ, const wchar_t* const* args, int count) {
    if (!templ) { m_text.clear(); return false; }
    // Built apart from m_text, because an argument may point into this string. A failure clears
    // the text instead of leaving half a message.
    std::wstring out;
    for (const wchar_t* p = templ; *p; ++p) {
        if (*p != L'%') { out += *p; continue; }
        wchar_t next = p[1];
        if (next == L'\0') { out += L'%'; break; }
        // "%0" ends the message; whatever follows it in the template is dropped.
        if (next == L'0') break;
        if (next == L'n') { out += L"\r\n"; ++p; continue; }
        if (next >= L'1' && next <= L'9') {
            int index = next - L'0';
            ++p;
            // A second digit always belongs to the number, so "%10" is argument 10. To put a 0
            // right after argument 1, the template has to say "%1!s!0".
            if (p[1] >= L'0' && p[1] <= L'9') { index = index * 10 + (p[1] - L'0'); ++p; }
            if (p[1] == L'!') {  // "%1!s!": arguments are texts, the format is not used
                const wchar_t* close = std::wcschr(p + 2, L'!');
                // Skips to the closing "!"; without one, the "!" is copied as ordinary text.
                if (close) p = close;
            }
            // The first digit is 1 to 9, so index - 1 cannot be negative; only the upper end needs
            // a test.
            if (index > count || !args || !args[index - 1]) { m_text.clear(); return false; }
            out += args[index - 1];
            continue;
        }
        out += next;  // "%%" and the other escaped characters stand for themselves
        ++p;
    }
    m_text = std::move(out);
    return true;
}

namespace {
// Prepares a text for std::from_chars, which accepts neither leading blanks nor a plus sign. ok
// must not be null; it becomes false for a text that is blank or not ASCII.
std::string AsciiNumber(std::wstring_view text, bool* ok) {
    size_t begin = 0, end = text.size();
    while (begin < end && IsBlank(text[begin])) ++begin;
    while (end > begin && IsBlank(text[end - 1])) --end;
    std::string s;
    for (size_t i = begin; i < end; ++i) {
        // Without this test the narrowing cast could turn another character into a digit: U+0135
        // would become 0x35, "5".
        if (text[i] > 0x7F) { *ok = false; return {}; }
        s += static_cast<char>(text[i]);
    }
    if (!s.empty() && s[0] == '+') s.erase(0, 1);
    *ok = !s.empty();
    return s;
}
}  // namespace

bool String::TryAsLong(int32_t* value) const noexcept {
    try {
        bool ok = false;
        std::string s = AsciiNumber(m_text, &ok);
        if (!ok) return false;
        int32_t v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // Parsing has to reach the end, so "12abc" fails, as does "3000000000", which is out of
        // range. The caller's value is written only on success and may be null.
        if (ec != std::errc() || ptr != s.data() + s.size()) return false;
        if (value) *value = v;
        return true;
    } catch (...) {
        return false;
    }
}

bool String::TryAsDouble(double* value) const noexcept {
    try {
        bool ok = false;
        std::string s = AsciiNumber(m_text, &ok);
        if (!ok) return false;
        double v = 0;
        auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
        // The same full-length rule as in TryAsLong, but from_chars also reads "inf" and "nan" as
        // doubles, so callers can receive those.
        if (ec != std::errc() || ptr != s.data() + s.size()) return false;
        if (value) *value = v;
        return true;
    } catch (...) {
        return false;
    }
}

int32_t String::AsLong() const noexcept {
    int32_t v = 0;
    if (TryAsLong(&v)) return v;
    // A number with a fraction reads as its integer part, as atol does.
    double d = 0;
    // "3.7" fails as a long and arrives here, giving 3. The bounds lie just outside the int32_t
    // range, so 2147483647.9 still truncates to 2147483647. Larger values, infinities and NaN fail
    // the comparison and give 0, as casting them would be undefined.
    if (TryAsDouble(&d) && d > -2147483649.0 && d < 2147483648.0) return static_cast<int32_t>(d);
    return 0;
}

double String::AsDouble() const noexcept {
    double v = 0;
    // Zero also stands for a text that is no number; TryAsDouble tells the two apart.
    return TryAsDouble(&v) ? v : 0.0;
}

String String::FromLong(int32_t value) { return String(std::to_wstring(value)); }

String String::FromDouble(double value) {
    char buffer[64];
    // to_chars writes the shortest text that reads back as the same value, whatever the locale, so
    // 0.1 gives "0.1". It adds no terminator, hence the explicit end below.
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return String(std::string(buffer, result.ptr));
}

String& String::AnsiTruncate(int maxBytes) {
    if (maxBytes <= 0) { m_text.clear(); return *this; }
    size_t bytes = 0;
    size_t keep = 0;
    for (; keep < m_text.size(); ++keep) {
        size_t n = dalk::Utf8ByteLength(std::wstring_view(&m_text[keep], 1));
        // Stops before a character that would not fit whole: "aéé" limited to 4 bytes keeps "aé",
        // which is 3 bytes, instead of splitting the last one.
        if (bytes + n > static_cast<size_t>(maxBytes)) break;
        bytes += n;
    }
    m_text.resize(keep);
    return *this;
}

HRESULT String::Write(IStream* stream) const noexcept {
    if (!stream) return E_POINTER;
    try {
        std::u16string units = dalk::WideToUtf16(m_text);
        // Keeps the byte length of the units within 31 bits, so the count below fits an int32_t.
        if (units.size() > 0x7FFFFFFF / 2) return E_INVALIDARG;
        int32_t count = static_cast<int32_t>(units.size());
        // Shifting the bytes out one by one fixes the order whatever the host's is: "AB" is stored
        // as 02 00 00 00 41 00 42 00.
        uint8_t header[4] = {static_cast<uint8_t>(count), static_cast<uint8_t>(count >> 8), static_cast<uint8_t>(count >> 16),
                             static_cast<uint8_t>(count >> 24)};
        std::vector<uint8_t> bytes(header, header + 4);
        for (char16_t u : units) {
            bytes.push_back(static_cast<uint8_t>(u & 0xFF));
            bytes.push_back(static_cast<uint8_t>(u >> 8));
        }
        ULONG written = 0;
        HRESULT hr = stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
        if (FAILED(hr)) return hr;
        // A short write that the stream reports as success is still a failure here.
        return written == bytes.size() ? S_OK : STG_E_MEDIUMFULL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT String::Read(IStream* stream) noexcept {
    if (!stream) return E_POINTER;
    try {
        uint8_t header[4];
        ULONG read = 0;
        HRESULT hr = stream->Read(header, 4, &read);
        if (FAILED(hr)) return hr;
        if (read != 4) return E_FAIL;
        int32_t count = static_cast<int32_t>(static_cast<uint32_t>(header[0]) | static_cast<uint32_t>(header[1]) << 8 |
                                             static_cast<uint32_t>(header[2]) << 16 | static_cast<uint32_t>(header[3]) << 24);
        if (count < 0) return E_FAIL;
        // Read in pieces so that a corrupt count cannot demand a huge buffer up front.
        std::u16string units;
        uint8_t chunk[8192];
        // Widened before doubling, since twice a large count would overflow an int32_t.
        uint64_t remaining = static_cast<uint64_t>(count) * 2;
        while (remaining > 0) {
            // Both the remaining length and the chunk size are even, so no unit is split between
            // chunks. A count of 5000 is read as 8192 and then 1808 bytes.
            ULONG want = static_cast<ULONG>(remaining < sizeof chunk ? remaining : sizeof chunk);
            hr = stream->Read(chunk, want, &read);
            if (FAILED(hr)) return hr;
            if (read != want) return E_FAIL;
            for (ULONG i = 0; i + 1 < read; i += 2) units += static_cast<char16_t>(chunk[i] | chunk[i + 1] << 8);
            remaining -= read;
        }
        // The text is replaced only once everything has been read, so a failed Read keeps the old
        // text, although the stream may have moved on.
        m_text = dalk::Utf16ToWide(units);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Lowers each character before mixing it in, so texts that differ only in case get the same hash.
// An equality test used with it has to ignore case in the same way, or equal keys could land in
// different buckets.
size_t StringHashNoCase::operator()(const String& s) const noexcept {
    size_t h = 1469598103934665603ull;
    for (wchar_t c : s.view()) {
        h ^= static_cast<size_t>(dalk::ToLowerChar(c));
        h *= 1099511628211ull;
    }
    return h;
}
