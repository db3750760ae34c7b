// UTF-16 and UTF-8 helpers. wchar_t is 32-bit on Linux, so every place that counts, hashes
// or stores text in the 16-bit form of the original platform (BSTR byte lengths, string
// hashes, text written to streams) goes through these functions to get the same numbers
// and bytes. Malformed input (lone surrogates, invalid UTF-8) becomes U+FFFD.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dalk {

// Number of UTF-16 code units that the wide text needs (a non-BMP character counts 2).
size_t Utf16Length(std::wstring_view text) noexcept;
// Bytes of the UTF-16 form, without a terminator: 2 * Utf16Length.
size_t Utf16ByteLength(std::wstring_view text) noexcept;

std::u16string WideToUtf16(std::wstring_view text);
std::wstring Utf16ToWide(std::u16string_view text);
std::string WideToUtf8(std::wstring_view text);
std::wstring Utf8ToWide(std::string_view text);

// Number of bytes of the UTF-8 form of a wide text.
size_t Utf8ByteLength(std::wstring_view text) noexcept;

// Simple case mapping of one character (ASCII, Latin-1, Latin Extended-A, Greek and
// Cyrillic), independent of the process locale.
wchar_t ToLowerChar(wchar_t ch) noexcept;
wchar_t ToUpperChar(wchar_t ch) noexcept;
// Compares by the lower-case forms: <0, 0, >0.
int CompareNoCase(std::wstring_view a, std::wstring_view b) noexcept;

}  // namespace dalk
