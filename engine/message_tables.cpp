/*
 * Wraps the generated row arrays as spans and searches them from the first row on. A caller picks
 * a table, passes its span to a search and reads 0 as "no match".
 */
#include "engine/message_tables.h"

#include "platform/win/locale_text.h"

#include <string>

namespace dalk::messages {

std::span<const MessageRow> ArgumentErrors() { return {kArgumentErrorRows, kArgumentErrorRowsCount}; }
std::span<const MessageRow> Warnings() { return {kWarningRows, kWarningRowsCount}; }
std::span<const MessageRow> CommandErrors() { return {kCommandErrorRows, kCommandErrorRowsCount}; }
std::span<const MessageRow> ParserErrors() { return {kParserErrorRows, kParserErrorRowsCount}; }
std::span<const MessageRow> VatNotes() { return {kVatNoteRows, kVatNoteRowsCount}; }
std::span<const MessageRow> IoErrors() { return {kIoErrorRows, kIoErrorRowsCount}; }

int32_t FindWholeText(std::span<const MessageRow> rows, std::string_view text) {
    for (const MessageRow& row : rows)
        if (text == row.text) return row.number;
    return 0;
}

// The row text is what is looked for and `text` is what is searched, so a short keyword placed
// before a longer one containing it wins.
int32_t FindSubstring(std::span<const MessageRow> rows, std::string_view text) {
    for (const MessageRow& row : rows)
        if (text.find(row.text) != std::string_view::npos) return row.number;
    return 0;
}

bool HasSpecialPhrase(std::wstring_view text) {
    for (const wchar_t* const* phrase = kParserSpecialPhrases; *phrase; ++phrase) {
        std::wstring_view p(*phrase);
        if (p.size() > text.size()) continue;
        for (size_t at = 0; at + p.size() <= text.size(); ++at) {
            // The count limits the comparison to the phrase's length, so the view needs no
            // terminating null.
            if (_wcsnicmp(text.data() + at, p.data(), p.size()) == 0) return true;
        }
    }
    return false;
}

}  // namespace dalk::messages
