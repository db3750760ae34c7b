// Tolvek's DelimitedList: a text split into tokens at any of a set of delimiter characters.
// A run of delimiters counts as one, and leading or trailing delimiters make no empty token.
#pragma once

#include "platform/tolvek/string.h"

#include <vector>

class DelimitedList {
public:
    DelimitedList() = default;
    DelimitedList(const wchar_t* text, const wchar_t* delimiters) { Parse(text, delimiters); }
    void Parse(const wchar_t* text, const wchar_t* delimiters);
    int GetCount() const noexcept { return static_cast<int>(m_tokens.size()); }
    int Count() const noexcept { return GetCount(); }
    // Outside the list: an empty text.
    const String& GetAt(int index) const noexcept;
    const String& operator[](int index) const noexcept { return GetAt(index); }
    auto begin() const noexcept { return m_tokens.begin(); }
    auto end() const noexcept { return m_tokens.end(); }
private:
    std::vector<String> m_tokens;
};
