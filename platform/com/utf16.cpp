/*
 * Converts text between 32-bit wide characters, UTF-16 and UTF-8, and gives a locale-independent
 * case mapping and comparison. Wide input passes through Scalar first, so the encoders and the
 * length functions see valid code points and agree on every replacement. The decoders do the
 * matching check on their own input and put U+FFFD where a sequence is malformed, without
 * reporting an error. The functions share no state; the converters that return strings can throw
 * when memory runs out, while the counting and case functions are noexcept.
 */
#include "platform/com/utf16.h"

namespace dalk {
namespace {
constexpr char32_t kReplacement = 0xFFFD;

bool IsSurrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }
// A wide element that is no Unicode scalar value is written as U+FFFD.
char32_t Scalar(wchar_t ch) {
    // The cast to an unsigned type turns a negative wchar_t into a huge value, so the single
    // upper-bound test rejects it too.
    auto c = static_cast<char32_t>(ch);
    return (c > 0x10FFFF || IsSurrogate(c)) ? kReplacement : c;
}

// Expects a code point that Scalar has already checked. The lead byte tells the length and each
// later byte carries six bits: U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}
}  // namespace

size_t Utf16Length(std::wstring_view text) noexcept {
    size_t units = 0;
    // Counts by the same rule as WideToUtf16, so the result equals the size of its output; change
    // both together.
    for (wchar_t ch : text) units += Scalar(ch) >= 0x10000 ? 2 : 1;
    return units;
}

size_t Utf16ByteLength(std::wstring_view text) noexcept { return 2 * Utf16Length(text); }

std::u16string WideToUtf16(std::wstring_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t ch : text) {
        char32_t c = Scalar(ch);
        if (c >= 0x10000) {
            // The remaining 20 bits are split in two halves of ten. U+1F600 leaves 0xF600, which
            // gives 0xD800 + 0x3D = 0xD83D and 0xDC00 + 0x200 = 0xDE00.
            c -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (c >> 10));
            out += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::wstring Utf16ToWide(std::u16string_view text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        // A high surrogate is joined only with a low one right behind it; the bounds test comes
        // first so that a high surrogate at the very end is not read past.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<char32_t>(text[i + 1]) - 0xDC00);
            ++i;
        } else if (IsSurrogate(c)) {
            c = kReplacement;
        }
        out += static_cast<wchar_t>(c);
    }
    return out;
}

std::string WideToUtf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t ch : text) AppendUtf8(out, Scalar(ch));
    return out;
}

size_t Utf8ByteLength(std::wstring_view text) noexcept {
    size_t bytes = 0;
    for (wchar_t ch : text) {
        char32_t c = Scalar(ch);
        // These thresholds mirror the branches of AppendUtf8 and have to stay equal to them.
        bytes += c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
    }
    return bytes;
}

std::wstring Utf8ToWide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        auto lead = static_cast<unsigned char>(text[i]);
        int extra = 0;
        char32_t c = 0;
        // The smallest value that needs this sequence length. It rejects overlong forms: C0 80
        // decodes to 0, which is below 0x80.
        char32_t minimum = 0;
        if (lead < 0x80) { out += static_cast<wchar_t>(lead); ++i; continue; }
        if ((lead & 0xE0) == 0xC0) { extra = 1; c = lead & 0x1F; minimum = 0x80; }
        else if ((lead & 0xF0) == 0xE0) { extra = 2; c = lead & 0x0F; minimum = 0x800; }
        else if ((lead & 0xF8) == 0xF0) { extra = 3; c = lead & 0x07; minimum = 0x10000; }
        else { out += static_cast<wchar_t>(kReplacement); ++i; continue; }
        size_t j = i + 1;
        bool ok = true;
        for (int k = 0; k < extra; ++k, ++j) {
            if (j >= text.size() || (static_cast<unsigned char>(text[j]) & 0xC0) != 0x80) { ok = false; break; }
            c = (c << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
        }
        if (!ok || c < minimum || c > 0x10FFFF || IsSurrogate(c)) {
            out += static_cast<wchar_t>(kReplacement);
            // A broken sequence yields one U+FFFD and the byte that broke it is read again: E2 82
            // 41 gives U+FFFD and then 'A'. A complete sequence with a bad value, such as ED A0
            // 80, is skipped whole.
            i = ok ? j : (j > i + 1 ? j : i + 1);  // resynchronise at the first non-continuation byte
            continue;
        }
        out += static_cast<wchar_t>(c);
        i = j;
    }
    return out;
}

}  // namespace dalk

namespace dalk {
wchar_t ToLowerChar(wchar_t ch) noexcept {
    auto c = static_cast<uint32_t>(ch);
    if (c < 0x80) return (c >= 'A' && c <= 'Z') ? static_cast<wchar_t>(c + 32) : ch;
    // In these blocks the two cases lie 0x20 apart. The excluded 0xD7 is the multiplication sign
    // and 0x3A2 is unassigned, so neither has a lower-case form.
    if ((c >= 0xC0 && c <= 0xDE && c != 0xD7) || (c >= 0x391 && c <= 0x3AB && c != 0x3A2) || (c >= 0x410 && c <= 0x42F))
        return static_cast<wchar_t>(c + 0x20);
    if (c >= 0x400 && c <= 0x40F) return static_cast<wchar_t>(c + 0x50);
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F) {
        // Pairs: even upper, odd lower, except 0x139..0x148 and 0x179..0x17E where odd is upper.
        bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        // This letter's partner lies in Latin-1, outside the block, so it is handled before the
        // parity rule.
        if (c == 0x178) return static_cast<wchar_t>(0xFF);
        bool isUpper = oddUpper ? (c % 2 == 1) : (c % 2 == 0);
        return isUpper ? static_cast<wchar_t>(c + 1) : ch;
    }
    return ch;
}

wchar_t ToUpperChar(wchar_t ch) noexcept {
    auto c = static_cast<uint32_t>(ch);
    if (c < 0x80) return (c >= 'a' && c <= 'z') ? static_cast<wchar_t>(c - 32) : ch;
    // The exclusions are the division sign 0xF7 and the final sigma 0x3C2, which stays as it is
    // because 0x3A2 is no letter.
    if ((c >= 0xE0 && c <= 0xFE && c != 0xF7) || (c >= 0x3B1 && c <= 0x3CB && c != 0x3C2) || (c >= 0x430 && c <= 0x44F))
        return static_cast<wchar_t>(c - 0x20);
    if (c == 0xFF) return static_cast<wchar_t>(0x178);
    if (c >= 0x450 && c <= 0x45F) return static_cast<wchar_t>(c - 0x50);
    if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149 && c != 0x17F && c != 0x178) {
        bool oddUpper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
        bool isLower = oddUpper ? (c % 2 == 0) : (c % 2 == 1);
        return isLower ? static_cast<wchar_t>(c - 1) : ch;
    }
    return ch;
}

// Orders by code point and not by any language's alphabet. When the common prefix matches, the
// shorter text comes first: "AB" against "abc" gives -1.
int CompareNoCase(std::wstring_view a, std::wstring_view b) noexcept {
    size_t n = a.size() < b.size() ? a.size() : b.size();
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<uint32_t>(ToLowerChar(a[i]));
        auto cb = static_cast<uint32_t>(ToLowerChar(b[i]));
        if (ca != cb) return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
}  // namespace dalk
