/*
 * Turns the text of a SELECT condition into a postfix program once, then runs that program for
 * each value it is asked about. The text is cut into upper-case words, a recursive descent parser
 * emits terms with the operands ahead of their operator, and a final pass bounds the stack the
 * program needs. Matches relies on that pass: it indexes a fixed array without testing the bounds
 * itself.
 */
#include "platform/legacy/velkor/eval/select_clause.h"

#include "platform/legacy/velkor/eval/lexer.h"
#include "platform/legacy/velkor/eval/node.h"

#include <algorithm>
#include <cctype>

namespace dalk::eval {
namespace {

constexpr const char* kClauseError = "Unable to construct a SELECT expression";
constexpr size_t kMaxClauseDepth = 64;
// Bounds the parser's own recursion, while kMaxClauseDepth bounds the truth values held during
// evaluation: a run of NOTs nests deeply yet needs a single stack place.
constexpr int kMaxNesting = 200;

// Splits the clause: words, numbers, comparison operators (also written without blanks,
// as in "VALUE>=7") and parentheses.
std::vector<std::string> ClauseWords(const std::string& text) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (std::isspace(static_cast<unsigned char>(c))) { ++at; continue; }
        if (c == '(' || c == ')') { words.emplace_back(1, c); ++at; continue; }
        if (c == '=' || c == '<' || c == '>' || c == '!') {
            std::string op(1, c);
            // Takes the two-character operator where there is one, so that <= is not read as < and
            // =. A lone ! also becomes a word here and is refused in ParseNot.
            if (at + 1 < text.size() && (text[at + 1] == '=' || (c == '<' && text[at + 1] == '>'))) op += text[at + 1];
            words.push_back(op);
            at += op.size();
            continue;
        }
        const size_t start = at;
        // A minus sign or decimal point ends no word: VALUE>-2.5 gives VALUE, > and -2.5.
        while (at < text.size() && !std::isspace(static_cast<unsigned char>(text[at])) &&
               std::string_view("()=<>!").find(text[at]) == std::string_view::npos)
            ++at;
        std::string word = text.substr(start, at - start);
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::toupper(ch)); });
        words.push_back(std::move(word));
    }
    return words;
}

// Has one method per precedence level, loosest first: OR, XOR, AND, then NOT and the comparison.
// VALUE > 3 AND NOT VALUE = 7 becomes Compare, Compare, Not, And. The finished program is moved
// out, so a parser serves one Parse call.
class ClauseParser {
public:
    explicit ClauseParser(std::vector<std::string> words) : m_words(std::move(words)) {}

    std::vector<SelectClause::Term> Parse() {
        ParseOr();
        if (m_at != m_words.size()) Fail();
        return std::move(m_program);
    }

private:
    [[noreturn]] static void Fail() { throw EngineError(MessageKind::Parser, kClauseError); }
    // Past the end this gives an empty word, which ClauseWords never produces, so callers can
    // compare without testing the position.
    const std::string& Peek() const { static const std::string kEnd; return m_at < m_words.size() ? m_words[m_at] : kEnd; }
    void Emit(SelectClause::Term::Op op) { SelectClause::Term term; term.op = op; m_program.push_back(term); }

    void ParseOr() {
        ParseXor();
        // Emitting inside the loop groups from the left: A OR B OR C becomes A B Or C Or, which
        // holds two truth values at most when A, B and C are plain comparisons.
        while (Peek() == "OR") { ++m_at; ParseXor(); Emit(SelectClause::Term::Or); }
    }
    void ParseXor() {
        ParseAnd();
        while (Peek() == "XOR") { ++m_at; ParseAnd(); Emit(SelectClause::Term::Xor); }
    }
    void ParseAnd() {
        ParseNot();
        while (Peek() == "AND") { ++m_at; ParseNot(); Emit(SelectClause::Term::And); }
    }
    void ParseNot() {
        if (Peek() == "NOT") {
            ++m_at;
            if (++m_nesting > kMaxNesting) Fail();
            // Recursing here rather than into ParseOr keeps NOT to the next comparison or group:
            // NOT VALUE = 1 OR VALUE = 2 negates the first comparison alone.
            ParseNot();
            --m_nesting;
            Emit(SelectClause::Term::Not);
            return;
        }
        if (Peek() == "(") {
            ++m_at;
            if (++m_nesting > kMaxNesting) Fail();
            ParseOr();
            --m_nesting;
            if (Peek() != ")") Fail();
            ++m_at;
            return;
        }
        SelectClause::Term term;
        term.op = SelectClause::Term::Compare;
        ParseOperand(term.leftIsValue, term.left);
        const std::string op = Peek();
        if (op == "=" || op == "==") term.cmp = SelectClause::Term::Eq;
        else if (op == "<>" || op == "!=") term.cmp = SelectClause::Term::Ne;
        else if (op == "<") term.cmp = SelectClause::Term::Lt;
        else if (op == "<=") term.cmp = SelectClause::Term::Le;
        else if (op == ">") term.cmp = SelectClause::Term::Gt;
        else if (op == ">=") term.cmp = SelectClause::Term::Ge;
        else Fail();
        ++m_at;
        ParseOperand(term.rightIsValue, term.right);
        m_program.push_back(term);
    }
    void ParseOperand(bool& isValue, double& number) {
        const std::string& word = Peek();
        if (word == "VALUE") { isValue = true; ++m_at; return; }
        bool isInteger = false;
        if (!ParseNumber(word, number, isInteger)) Fail();
        isValue = false;
        ++m_at;
    }

    std::vector<std::string> m_words;
    size_t m_at = 0;
    int m_nesting = 0;
    std::vector<SelectClause::Term> m_program;
};

}  // namespace

SelectClause SelectClause::Parse(const std::string& text) {
    SelectClause clause;
    clause.m_terms = ClauseParser(ClauseWords(text)).Parse();
    if (clause.m_terms.empty()) throw EngineError(MessageKind::Parser, kClauseError);
    // Matches evaluates on a fixed stack; a clause that needs a deeper one is refused here.
    size_t depth = 0;
    // Replays the pushes and pops of Matches without values. Comparisons nested to the right, as
    // in A OR (B OR (C ...)), take one more place per level, so 64 of them pass and 65 are
    // refused.
    for (const Term& term : clause.m_terms) {
        if (term.op == Term::Compare) ++depth;
        else if (term.op != Term::Not) --depth;
        if (depth > kMaxClauseDepth) throw EngineError(MessageKind::Parser, kClauseError);
    }
    return clause;
}

bool SelectClause::Matches(double value) const {
    // A postfix program over a small stack of truth values; clauses are short.
    bool stack[kMaxClauseDepth];
    size_t depth = 0;
    for (const Term& term : m_terms) {
        switch (term.op) {
        case Term::Compare: {
            const double a = term.leftIsValue ? value : term.left;
            const double b = term.rightIsValue ? value : term.right;
            bool result = false;
            // The comparison is exact, with no tolerance.
            switch (term.cmp) {
            case Term::Eq: result = a == b; break;
            case Term::Ne: result = a != b; break;
            case Term::Lt: result = a < b; break;
            case Term::Le: result = a <= b; break;
            case Term::Gt: result = a > b; break;
            case Term::Ge: result = a >= b; break;
            }
            stack[depth++] = result;
            break;
        }
        case Term::Not: stack[depth - 1] = !stack[depth - 1]; break;
        // The right operand is on top: lowering depth first leaves it at stack[depth], and the
        // left one just below takes the result.
        case Term::And: --depth; stack[depth - 1] = stack[depth - 1] && stack[depth]; break;
        case Term::Or: --depth; stack[depth - 1] = stack[depth - 1] || stack[depth]; break;
        case Term::Xor: --depth; stack[depth - 1] = stack[depth - 1] != stack[depth]; break;
        }
    }
    // A default-constructed clause has no terms, ends at depth 0 and matches nothing.
    return depth == 1 && stack[0];
}

}  // namespace dalk::eval
