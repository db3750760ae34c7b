/*
 * Converts text between wide and UTF-8, answering null with an empty text before any conversion.
 */
#include "platform/tolvek/string816.h"

#include "platform/com/utf16.h"

std::string String816Helper::convert(const wchar_t* wide) { return wide ? dalk::WideToUtf8(wide) : std::string(); }
String String816Helper::convert(const char* narrow) { return narrow ? String(dalk::Utf8ToWide(narrow)) : String(); }
