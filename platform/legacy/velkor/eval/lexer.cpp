/*
 * Cuts a statement into tokens in one pass from left to right and closes the list with an End
 * token. Punctuation and quoted texts are handled first; any other word runs to the next separator
 * or quote and is classified as a whole, as "#", then an operator, then a number, else a name.
 * Operators must therefore stand apart: "a + b" gives three tokens, but "a+b" is one name.
 */
#include "platform/legacy/velkor/eval/lexer.h"

#include "platform/legacy/velkor/eval/node.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <string_view>

namespace dalk::eval {
namespace {

bool IsSeparator(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '(' || c == ')' || c == ',';
}

std::string Upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

bool IsOperatorWord(const std::string& upper) {
    static constexpr std::array<std::string_view, 22> kOperators = {
        "+", "-", "*", "/", "**", "==", "=", "<>", "!=", "<", "<=", ">", ">=", "&", "|", "!", "~",
        "AND", "OR", "XOR", "NOT", "DIV"};
    return std::find(kOperators.begin(), kOperators.end(), upper) != kOperators.end() || upper == "MOD";
}

}  // namespace

// Scans the form by hand before converting, because from_chars alone would also take "inf" or
// ".5". Thus "-3" is an integer, "2.5e3" and "1." are reals, and "1e" is refused. On false, value
// is left alone but isInteger may have been set.
bool ParseNumber(const std::string& text, double& value, bool& isInteger) {
    // [-]d[.d][e[+-]d]: digits are required before the point, so "-" and "." stay names.
    size_t at = 0;
    const size_t n = text.size();
    if (at < n && text[at] == '-') ++at;
    const size_t digitsStart = at;
    while (at < n && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    if (at == digitsStart) return false;
    isInteger = true;
    if (at < n && text[at] == '.') {
        isInteger = false;
        ++at;
        while (at < n && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
    }
    if (at < n && (text[at] == 'e' || text[at] == 'E')) {
        isInteger = false;
        ++at;
        if (at < n && (text[at] == '+' || text[at] == '-')) ++at;
        const size_t expStart = at;
        while (at < n && std::isdigit(static_cast<unsigned char>(text[at]))) ++at;
        if (at == expStart) return false;
    }
    if (at != n) return false;
    // The conversion must use up the whole text. A number outside the range of double, such as
    // 1e999, fails here and becomes a Name in Tokenize.
    const auto result = std::from_chars(text.data(), text.data() + n, value);
    return result.ec == std::errc() && result.ptr == text.data() + n;
}

std::vector<Token> Tokenize(const std::string& statement) {
    std::vector<Token> tokens;
    size_t at = 0;
    const size_t n = statement.size();
    while (at < n) {
        const char c = statement[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') { ++at; continue; }
        Token token;
        token.position = at;
        if (c == '(' || c == ')' || c == ',') {
            token.kind = c == '(' ? TokenKind::LParen : c == ')' ? TokenKind::RParen : TokenKind::Comma;
            token.text = token.upper = std::string(1, c);
            ++at;
            tokens.push_back(std::move(token));
            continue;
        }
        if (c == '\'') {
            std::string text;
            ++at;
            bool closed = false;
            while (at < n) {
                if (statement[at] == '\'') {
                    // A doubled quote adds one quote and the text goes on, so 'it''s' yields it's.
                    if (at + 1 < n && statement[at + 1] == '\'') { text += '\''; at += 2; continue; }
                    ++at;
                    closed = true;
                    break;
                }
                text += statement[at++];
            }
            // The error points at the opening quote, since token.position was set before the scan.
            if (!closed)
                throw EngineError(MessageKind::Parser, "Syntax error at or near symbol '", {"'"}, {}, token.position);
            token.kind = TokenKind::Quoted;
            token.upper = Upper(text);
            token.text = std::move(text);
            tokens.push_back(std::move(token));
            continue;
        }
        // A quote also ends a word, so abc'x' gives a Name and a Quoted. Separators and quotes
        // were dealt with above, so at least one character is consumed and the loop moves on.
        const size_t start = at;
        while (at < n && !IsSeparator(statement[at]) && statement[at] != '\'') ++at;
        token.text = statement.substr(start, at - start);
        token.upper = Upper(token.text);
        bool isInteger = false;
        if (token.text == "#") {
            token.kind = TokenKind::Default;
        } else if (IsOperatorWord(token.upper)) {
            // Only a lone "-" is an operator; "-5" falls through to the number test, so "3 -5"
            // gives two numbers and no operator.
            token.kind = TokenKind::Operator;
        } else if (ParseNumber(token.text, token.number, isInteger)) {
            token.kind = isInteger ? TokenKind::Integer : TokenKind::Real;
        } else {
            token.kind = TokenKind::Name;
        }
        tokens.push_back(std::move(token));
    }
    Token end;
    end.kind = TokenKind::End;
    // End sits one past the last character, and even an empty statement yields this one token.
    end.position = n;
    tokens.push_back(std::move(end));
    return tokens;
}

}  // namespace dalk::eval
