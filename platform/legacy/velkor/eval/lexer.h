// Splits one statement into tokens for the parser (parser.cpp). Words are separated by
// blanks, parentheses and commas; a word is an operator only when it is exactly an
// operator's text, so "/data/dem-2020.tif" and "in_memory\x" stay whole names. Numbers
// are read without regard to the process locale.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace dalk::eval {

enum class TokenKind {
    Name,      // any other word: a dataset, a function, a keyword
    Integer,   // digits, with an optional leading minus
    Real,      // a number with "." or an exponent
    Quoted,    // 'text' ('' inside stands for ')
    Default,   // #
    Operator,  // + - * / ** == = <> != < <= > >= & | ! ~ and the words AND OR XOR NOT DIV MOD
    LParen,
    RParen,
    Comma,
    End,
};

struct Token {
    TokenKind kind = TokenKind::End;
    std::string text;      // as written (for Quoted: the text inside the quotes)
    std::string upper;     // text in upper case (operator words, keywords)
    double number = 0;     // Integer and Real
    size_t position = 0;   // offset in the statement
};

// Throws EngineError ("Syntax error ...") for a quoted text that is not closed.
std::vector<Token> Tokenize(const std::string& statement);

// True when the whole text is a number as the lexer reads one; value receives it.
bool ParseNumber(const std::string& text, double& value, bool& isInteger);

}  // namespace dalk::eval
