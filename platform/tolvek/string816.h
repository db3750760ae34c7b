// Tolvek's 8/16-bit text conversion: texts towards the legacy libraries are 8-bit, made
// here as UTF-8 (the ANSI page of this build), so no character is lost; texts back become
// wide. Invalid UTF-8 becomes U+FFFD.
#pragma once

#include "platform/tolvek/string.h"

#include <string>

struct String816Helper {
    static std::string convert(const wchar_t* wide);  // null -> ""
    static std::string convert(const String& wide) { return convert(wide.c_str()); }
    static String convert(const char* narrow);         // null -> ""
    static String convert(const std::string& narrow) { return convert(narrow.c_str()); }
};

// An 8-bit copy of a wide text (or a wide copy of an 8-bit one), kept alive for a call.
class String816 {
public:
    explicit String816(const wchar_t* wide) : m_narrow(String816Helper::convert(wide)), m_wide(wide) {}
    explicit String816(const char* narrow) : m_narrow(narrow ? narrow : ""), m_wide(String816Helper::convert(narrow)) {}
    const char* c_str() const noexcept { return m_narrow.c_str(); }
    operator const char*() const noexcept { return m_narrow.c_str(); }
    const wchar_t* wide() const noexcept { return m_wide.c_str(); }
    operator const wchar_t*() const noexcept { return m_wide.c_str(); }
    const std::string& narrow() const noexcept { return m_narrow; }
private:
    std::string m_narrow;
    String m_wide;
};
