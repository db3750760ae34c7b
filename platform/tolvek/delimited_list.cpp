/*
 * Collects characters into a token and stores it at each delimiter or at the end of the text, if
 * it is not empty.
 */
#include "platform/tolvek/delimited_list.h"

#include <cwchar>

void DelimitedList::Parse(const wchar_t* text, const wchar_t* delimiters) {
    m_tokens.clear();
    if (!text) return;
    // With null delimiters the whole text becomes one token.
    const wchar_t* set = delimiters ? delimiters : L"";
    std::wstring token;
    for (const wchar_t* p = text;; ++p) {
        bool end = *p == L'\0';
        if (end || std::wcschr(set, *p)) {
            if (!token.empty()) m_tokens.emplace_back(std::move(token));
            token.clear();
            if (end) break;
        } else {
            token += *p;
        }
    }
}

const String& DelimitedList::GetAt(int index) const noexcept {
    // Static, so that the returned reference outlives the call.
    static const String empty;
    return index >= 0 && index < GetCount() ? m_tokens[static_cast<size_t>(index)] : empty;
}
