// How the example host writes numbers and strings, one way for stdout and for files:
// integers as integers, other doubles in the shortest form that reads back to the same
// value (std::to_chars, never the locale), JSON strings escaped and non-finite numbers as
// null. Every subcommand prints through these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dalkhost::cli {

// 3 -> "3", 0.1 -> "0.1", 1e+300 -> "1e+300"; NaN and infinities as "nan", "inf", "-inf".
std::string Number(double value);
std::string Integer(int64_t value);
// The name of a pixel type: "uint8", "float32" ...; "unknown" for any other value.
const char* PixelTypeName(int type);
// A JSON number, or null for a value that is not finite.
std::string JsonNumber(double value);
// A JSON string literal of UTF-8 text: quotes, backslashes and control characters escaped,
// bytes that are not UTF-8 replaced by U+FFFD so that the document always parses.
std::string JsonString(std::string_view utf8);
// A CSV field: quoted when it holds a separator, a quote or a line break.
std::string CsvField(std::string_view text);

}  // namespace dalkhost::cli
