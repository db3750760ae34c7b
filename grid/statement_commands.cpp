/*
 * Splits a statement file into statements and passes each, converted to wide text, to a callback
 * in file order. ReadLine hides the kind of line end and bounds the memory a line can take;
 * ForEachStatement gathers lines until one closes the statement. Statements run as they are read,
 * so a fault further down does not undo earlier ones.
 */
#include "grid/statement_commands.h"

#include "platform/com/utf16.h"

#include <fstream>

namespace dalk::analysis {

namespace {

constexpr size_t kMaxStatementBytes = size_t(1) << 20;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Reads up to and without the next line end (LF, CR-LF or a lone CR); false at the end.
bool ReadLine(std::istream& in, std::string& line, size_t limit, bool& tooLong) {
    line.clear();
    tooLong = false;
    int c = in.get();
    if (c == std::char_traits<char>::eof()) return false;
    for (; c != std::char_traits<char>::eof(); c = in.get()) {
        if (c == '\n') break;
        if (c == '\r') {
            if (in.peek() == '\n') in.get();
            break;
        }
        // The rest of an overlong line is read but dropped, so memory stays bounded.
        if (line.size() >= limit) {
            tooLong = true;
            continue;
        }
        line.push_back(static_cast<char>(c));
    }
    return true;
}

}  // namespace

HRESULT ForEachStatement(const std::string& path, const std::function<HRESULT(const std::wstring&)>& run,
                         FileFailure& failure) {
    failure = {};
    std::ifstream in(path, std::ios::binary);
    if (path.empty() || !in) {
        failure = {kMsgCannotOpenScript, Utf8ToWide(path)};
        return E_FAIL;
    }
    std::string statement, line;
    HRESULT last = E_FAIL;
    bool ran = false, tooLong = false;
    while (ReadLine(in, line, kMaxStatementBytes, tooLong)) {
        if (tooLong || statement.size() + line.size() > kMaxStatementBytes) {
            failure = {kMsgCannotReadFile, Utf8ToWide(path) + L" (a statement longer than 1 MiB)"};
            return E_FAIL;
        }
        size_t end = line.size();
        while (end > 0 && IsBlank(line[end - 1])) --end;
        // Only the last non-blank character counts: "a; b;" is one statement, "a; b".
        const bool ends = end > 0 && line[end - 1] == ';';
        // Lines "x = a +" and "b;" become "x = a + b".
        if (!statement.empty()) statement.push_back(' ');
        statement.append(line, 0, ends ? end - 1 : line.size());
        if (!ends) continue;
        for (char& c : statement)
            if (c == '\t') c = ' ';
        size_t first = 0;
        while (first < statement.size() && statement[first] == ' ') ++first;
        // A ";" with nothing but blanks before it is skipped, not run.
        if (first < statement.size()) {
            last = run(Utf8ToWide(statement));
            ran = true;
            if (FAILED(last)) return last;
        }
        statement.clear();
    }
    // ReadLine returns false for a read error as well as for the end, so the two are told apart
    // here.
    if (in.bad()) {
        failure = {kMsgCannotReadFile, Utf8ToWide(path)};
        return E_FAIL;
    }
    for (char c : statement)
        if (!IsBlank(c)) {
            failure = {kMsgCannotReadFile, Utf8ToWide(path) + L" (the last statement does not end with ';')"};
            return E_FAIL;
        }
    return ran ? last : E_FAIL;
}

}  // namespace dalk::analysis
