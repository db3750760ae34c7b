/*
 * Turns numbers and strings into text that does not depend on the locale, for plain, JSON and CSV
 * output. Number sends whole values to Integer and JsonNumber builds on Number, so a change to
 * Number shows in JSON as well. JsonString walks its input one UTF-8 sequence at a time.
 */
#include "examples/text.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace dalkhost::cli {

const char* PixelTypeName(int type) {
    // The type value is the index, so the order matters; 13 is itself "unknown", and int64 and
    // uint64 follow it at 14 and 15.
    static const char* const names[] = {"uint1", "uint2", "uint4", "uint8", "int8", "uint16", "int16", "uint32",
                                        "int32", "float32", "float64", "complex64", "complex128", "unknown",
                                        "int64", "uint64"};
    return (type >= 0 && type <= 15) ? names[type] : "unknown";
}

std::string Number(double value) {
    if (std::isnan(value)) return "nan";
    // NaN and infinities must be gone before the cast to int64_t below, which is undefined for
    // them.
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Whole numbers up to 2^53 as integers: the shortest form would write 500000 as "5e+05".
    if (value == std::trunc(value) && std::fabs(value) <= 9007199254740992.0) return Integer(static_cast<int64_t>(value));
    char text[64];
    const auto result = std::to_chars(text, text + sizeof text, value);
    // to_chars writes no terminating zero, so the end comes from result.ptr.
    return std::string(text, result.ptr);
}

std::string Integer(int64_t value) {
    char text[32];
    const auto result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

std::string JsonNumber(double value) { return std::isfinite(value) ? Number(value) : "null"; }

namespace {

// Length of the UTF-8 sequence that starts at text[at], or 0 when it is not one.
size_t Utf8Length(std::string_view text, size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    // The lead byte's high bits give the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte
    // in lead position gives 0.
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || at + length > text.size()) return 0;
    for (size_t k = 1; k < length; ++k)
        if ((static_cast<unsigned char>(text[at + k]) & 0xC0) != 0x80) return 0;
    return length;
}

}  // namespace

std::string JsonString(std::string_view utf8) {
    std::string out = "\"";
    for (size_t at = 0; at < utf8.size();) {
        const char c = utf8[at];
        const size_t length = Utf8Length(utf8, at);
        if (length == 0) {
            // Only one byte is given up, so a valid character right after a bad byte is still
            // kept.
            out += "\\ufffd";
            ++at;
            continue;
        }
        if (length > 1) {
            out.append(utf8.substr(at, length));
        } else if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\t') {
            out += "\\t";
        } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escaped;
        } else {
            out += c;
        }
        at += length;
    }
    return out + "\"";
}

std::string CsvField(std::string_view text) {
    if (text.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(text);
    std::string quoted = "\"";
    for (char c : text) {
        // Quotes inside a quoted field are doubled: a"b becomes "a""b".
        if (c == '"') quoted += '"';
        quoted += c;
    }
    return quoted + "\"";
}

}  // namespace dalkhost::cli
