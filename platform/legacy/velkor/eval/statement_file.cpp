/*
 * Carries out two commands: one passes a path to a library hook, the other writes a stack from a
 * list of grids. The first works on the raw statement text so that blanks inside the path survive,
 * the second on words already split. Both turn a failure into an EngineError for the caller to
 * report.
 */
#include "platform/legacy/velkor/eval/statement_file.h"

#include "platform/legacy/dravis/stack_writer.h"
#include "platform/legacy/velkor/eval/node.h"
#include "platform/legacy/velkor/velkor.h"

#include <cctype>

namespace dalk::eval {

namespace {

// Requires from to be at most text.size(), since substr throws beyond it; a rest of blanks gives
// an empty string.
std::string Trimmed(const std::string& text, size_t from) {
    size_t begin = from, end = text.size();
    while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
    return text.substr(begin, end - begin);
}

}  // namespace

void RunStatementFileCommand(const std::string& text) {
    size_t at = 0;
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    // Skips the keyword by its length without comparing it, so the caller must have recognised it
    // already. With two leading blanks, at goes from 2 to 15.
    at += std::string("StatementFile").size();
    const std::string path = Trimmed(text, at);
    if (path.empty()) throw EngineError(MessageKind::Parser, "Incorrect # of arguments in STATEMENTFILE");
    using SetPath = int32_t (*)(const char*);
    auto set = reinterpret_cast<SetPath>(CALL_GetCall(GRIDENG_Call(), 34));
    if (!set) throw EngineError(MessageKind::ErrorText, "No statement file path hook");
    // The library's buffer holds 259 characters: a longer path is refused, never cut.
    if (set(path.c_str()) != 0) throw EngineError(MessageKind::Io, "Path %1% is too long", {path});
}

void RunMakeStack(const Statement& statement) {
    const auto& words = statement.words;
    // Needs the stack name, the keyword and at least one grid; the keyword passes in all capitals
    // or all small letters, not mixed.
    if (words.size() < 3 || (words[1] != "LIST" && words[1] != "list"))
        throw EngineError(MessageKind::Parser, "Incorrect # of arguments in MAKESTACK");
    std::vector<std::string> members(words.begin() + 2, words.end());
    std::string reason;
    if (!dravis::WriteStack(words[0], members, reason)) throw EngineError(MessageKind::ErrorText, reason);
}

}  // namespace dalk::eval
