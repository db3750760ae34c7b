// The fixed tables that turn the legacy engine's message texts (keywords such as "not grid",
// sentences such as "Grid %1% does not exist") into the library's message numbers, and the
// searches over them. The legacy message hooks and GridMessage use them; the first matching
// row in table order decides. The rows are generated (message_tables_data.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace dalk::messages {

struct MessageRow {
    int32_t number;
    const char* text;
};

extern const MessageRow kArgumentErrorRows[];
extern const MessageRow kWarningRows[];
extern const MessageRow kCommandErrorRows[];
extern const MessageRow kParserErrorRows[];
extern const wchar_t* const kParserSpecialPhrases[];  // ends with a null entry; all stand for 10328
extern const MessageRow kVatNoteRows[];
extern const MessageRow kIoErrorRows[];
extern const size_t kArgumentErrorRowsCount;
extern const size_t kWarningRowsCount;
extern const size_t kCommandErrorRowsCount;
extern const size_t kParserErrorRowsCount;
extern const size_t kParserSpecialPhrasesCount;
extern const size_t kVatNoteRowsCount;
extern const size_t kIoErrorRowsCount;

std::span<const MessageRow> ArgumentErrors();
std::span<const MessageRow> Warnings();
std::span<const MessageRow> CommandErrors();
std::span<const MessageRow> ParserErrors();
std::span<const MessageRow> VatNotes();
std::span<const MessageRow> IoErrors();

inline constexpr int32_t kSyntaxErrorNumber = 10328;
inline constexpr int32_t kOutOfMemoryNumber = 10005;
inline constexpr int32_t kCopyProjectionNumber = 10336;

// The number of the first row whose text equals `text` byte for byte; 0 when none.
int32_t FindWholeText(std::span<const MessageRow> rows, std::string_view text);
// The number of the first row whose text occurs in `text` (case counts); 0 when none.
int32_t FindSubstring(std::span<const MessageRow> rows, std::string_view text);
// True when one of the parser's special phrases occurs in `text`, without regard to case.
bool HasSpecialPhrase(std::wstring_view text);

}  // namespace dalk::messages
