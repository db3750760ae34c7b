/*
 * Checks the tables that turn pieces of text into message numbers. The first test looks at the
 * shape of six tables and at the phrase list, the second runs lookups by whole text or by
 * substring, and the third tries the phrase search. The lookups take a table and a text and share
 * no state, so the tests can run in any order.
 */
#include "engine/message_tables.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

namespace m = dalk::messages;

TEST(MessageTables, RowsAreInRangeAndListsEnd) {
    for (auto table : {m::ArgumentErrors(), m::Warnings(), m::CommandErrors(), m::ParserErrors(), m::VatNotes(),
                       m::IoErrors()}) {
        ASSERT_FALSE(table.empty());
        for (const m::MessageRow& row : table) {
            // Both bounds are inclusive; 10482 is in use, as the number of the last command row.
            EXPECT_GE(row.number, 10004) << row.text;
            EXPECT_LE(row.number, 10482) << row.text;
            EXPECT_NE(row.text[0], '\0');
        }
    }
    // At most 63 characters, so a parser text and its terminator fit in 64 bytes.
    for (const m::MessageRow& row : m::ParserErrors()) EXPECT_LT(std::string(row.text).size(), 64u) << row.text;
    size_t phrases = 0;
    while (m::kParserSpecialPhrases[phrases]) ++phrases;
    // The list ends with a null pointer and also has a count. The count must leave the terminator
    // out.
    EXPECT_EQ(phrases, m::kParserSpecialPhrasesCount);
}

struct MatchCase {
    const char* name;
    std::span<const m::MessageRow> table;
    // True compares the whole text through FindWholeText, false looks for a row inside a longer
    // text through FindSubstring.
    bool whole;
    const char* text;
    // 0 stands for no matching row. Numbers need not be unique: two different io texts below both
    // give 10429.
    int32_t number;
};

TEST(MessageTables, FirstMatchingRowDecides) {
    const MatchCase cases[] = {
        {"argument keyword", m::ArgumentErrors(), true, "open grid", 10160},
        {"case counts", m::ArgumentErrors(), true, "Open grid", 0},
        {"whole text only", m::ArgumentErrors(), true, "open grid now", 0},
        {"memory as a keyword", m::ArgumentErrors(), true, "memory", 10005},
        {"last argument row", m::ArgumentErrors(), true, "write file", 10295},
        {"warning", m::Warnings(), true, "copy projection", 10336},
        {"command", m::CommandErrors(), true, "set window & csize", 10184},
        {"last command row", m::CommandErrors(), true, "larger than", 10482},
        {"io out of memory comes first", m::IoErrors(), true, "out of memory", 10005},
        {"io repeated STA row", m::IoErrors(), true, "error in building STA for %1%", 10237},
        {"io sentence", m::IoErrors(), true, "Grid %1% does not exist", 10429},
        {"io last row", m::IoErrors(), true, "Zone assignment table has no data", 10429},
        {"io inside pending text", m::IoErrors(), false, "SLOPE: out of memory while reading", 10005},
        {"vat note", m::VatNotes(), false, "zone: VAT will not be built here", 10366},
        {"parser phrase", m::ParserErrors(), false, "Incorrect # of arguments in SLOPE", 10299},
    };
    for (const MatchCase& c : cases) {
        int32_t got = c.whole ? m::FindWholeText(c.table, c.text) : m::FindSubstring(c.table, c.text);
        EXPECT_EQ(got, c.number) << c.name;
    }
}

TEST(MessageTables, SpecialPhrasesIgnoreCase) {
    EXPECT_TRUE(m::HasSpecialPhrase(L"Error NEAR LINE 3"));
    EXPECT_TRUE(m::HasSpecialPhrase(L"grid/scalar name conflict: x"));
    // The word "near" alone is not enough; a whole phrase such as "near line" has to occur.
    EXPECT_FALSE(m::HasSpecialPhrase(L"Syntax error at or near symbol x"));
    EXPECT_FALSE(m::HasSpecialPhrase(L""));
}

}  // namespace
