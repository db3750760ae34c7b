/*
 * Turns the text of one statement into a Statement, with the right-hand side of an assignment as a
 * tree of nodes. The text is cut into tokens first; after that one cursor, m_at, moves forward
 * over them and the parsing functions share it. Each precedence level reads its operands from the
 * next tighter one and leaves the cursor on the first token it cannot use, so the caller decides
 * whether that token may stand there. Names are resolved and calls are built during the parse. An
 * error is thrown and ends the parse.
 */
#include "platform/legacy/velkor/eval/parser.h"

#include "platform/legacy/velkor/eval/functions.h"
#include "platform/legacy/velkor/eval/lexer.h"
#include "platform/legacy/velkor/eval/operators.h"

#include <algorithm>

namespace dalk::eval {
namespace {

// "2 or 3 arguments, not 1": what a function takes, for the count message.
std::string ArgumentsTaken(const FunctionSpec& function, int32_t given) {
    const int32_t low = function.minArgs, high = function.maxArgs;
    std::string taken = std::to_string(low);
    // A negative maxArgs means no upper limit, as in ParseCall's count check. Limits 1 and -1 give
    // "1 or more arguments", limits 1 and 4 give "1 to 4 arguments".
    if (high < 0) taken += " or more";
    else if (high == low + 1) taken += " or " + std::to_string(high);
    else if (high > low) taken += " to " + std::to_string(high);
    taken += high == 1 && low == 1 ? " argument" : " arguments";
    return taken + ", not " + std::to_string(given);
}

// The phrase alone; its subject (the symbol, keyword or function) goes as the argument.
[[noreturn]] void ParserError(const std::string& text, size_t position, std::vector<std::string> args = {}) {
    throw EngineError(MessageKind::Parser, text, std::move(args), {}, position);
}

// Serves one statement. m_tokens does not change after construction, so the Token references the
// functions hold stay good while the cursor moves on.
class Parser {
public:
    // The resolver is kept by reference and must outlive the parser.
    Parser(const std::string& text, NameResolver& resolver) : m_tokens(Tokenize(text)), m_resolver(resolver) {}

    Statement ParseStatement() {
        Statement statement;
        const Token& first = Peek();
        if (first.kind == TokenKind::End) ParserError("Syntax error at or near symbol end of statement", first.position, {"end of statement"});
        // The second token is checked first so that an output may share its name with a command:
        // "SetMask = A" is an assignment.
        const bool assignment = Peek(1).kind == TokenKind::Operator && Peek(1).text == "=";
        // ParseCommand answers false without moving the cursor when the word is no command, so
        // ParseAssignment still starts at the first token.
        if (first.kind == TokenKind::Name && !assignment && ParseCommand(statement)) return statement;
        ParseAssignment(statement);
        return statement;
    }

private:
    // Looking past the end gives the last token, so Peek(1) needs no bounds check by its callers.
    // The token list must not be empty, or size() - 1 would wrap around.
    const Token& Peek(size_t ahead = 0) const { return m_tokens[std::min(m_at + ahead, m_tokens.size() - 1)]; }
    // Answers the token the cursor was on before the move. On the last token the cursor stays put.
    const Token& Next() { const Token& token = Peek(); if (m_at + 1 < m_tokens.size()) ++m_at; return token; }
    // Compares with the token's upper-case form, so the texts passed in must be upper case; "and"
    // then matches "AND". A word matches only if the lexer marked it as an operator.
    bool PeekOperator(std::initializer_list<const char*> texts) const {
        const Token& token = Peek();
        if (token.kind != TokenKind::Operator) return false;
        for (const char* text : texts)
            if (token.upper == text) return true;
        return false;
    }
    [[noreturn]] void SyntaxErrorAtNext() const {
        const Token& token = Peek();
        const std::string symbol = token.kind == TokenKind::End ? "end of statement" : token.text;
        ParserError("Syntax error at or near symbol " + symbol, token.position, {symbol});
    }

    // command := SetCell [...] | SetWindow [...] | SetMask name|Off | Verify [Off|On|Error]
    bool ParseCommand(Statement& statement) {
        const std::string& word = Peek().upper;
        if (word == "SETCELL") statement.kind = StatementKind::SetCell;
        else if (word == "SETWINDOW") statement.kind = StatementKind::SetWindow;
        else if (word == "SETMASK") statement.kind = StatementKind::SetMask;
        else if (word == "VERIFY") statement.kind = StatementKind::Verify;
        else if (word == "BUILDVAT") statement.kind = StatementKind::BuildVat;
        else if (word == "MERGEVAT") statement.kind = StatementKind::MergeVat;
        else if (word == "MAKESTACK") statement.kind = StatementKind::MakeStack;
        else if (word == "STATEMENTFILE") {
            // Its path is the rest of the text as written (statement_file.cpp).
            statement.kind = StatementKind::StatementFile;
            // The cursor has not moved and words stays empty; the runner hands the statement's raw
            // text to RunStatementFileCommand instead.
            return true;
        }
        else return false;
        Next();
        while (Peek().kind != TokenKind::End) {
            const Token& token = Next();
            // Only the form of the words is checked here. Their number and values are left to the
            // runner: "SetWindow 0 0 100 50" yields four words, which RunSetWindow converts and
            // orders.
            if (token.kind != TokenKind::Name && token.kind != TokenKind::Integer && token.kind != TokenKind::Real)
                ParserError("Syntax error at or near symbol " + token.text, token.position, {token.text});
            statement.words.push_back(token.text);
        }
        return true;
    }

    // target "=" expr
    void ParseAssignment(Statement& statement) {
        const Token& target = Peek();
        if (target.kind != TokenKind::Name) {
            // A number on the left, as in "5 = A", gets a message of its own; anything else that
            // is no name is a plain syntax error.
            if (target.kind == TokenKind::Integer || target.kind == TokenKind::Real)
                ParserError("Assignment to a predefined constant", target.position);
            SyntaxErrorAtNext();
        }
        Next();
        // The failures are told apart for the message: a lone "OUT" lacks its '=', a known
        // function name before '(' lacks an output and is reported at the parenthesis, and an
        // unknown name before '(' is reported at the name itself.
        if (!(Peek().kind == TokenKind::Operator && Peek().text == "=")) {
            if (Peek().kind == TokenKind::End) ParserError("Missing '='", Peek().position);
            // A name and '(' is a call without an output.
            if (Peek().kind == TokenKind::LParen && FindFunction(target.text))
                ParserError("Missing '='", Peek().position);
            if (Peek().kind == TokenKind::LParen) ParserError("Unknown keyword", target.position, {target.text});
            SyntaxErrorAtNext();
        }
        Next();
        statement.kind = StatementKind::Assignment;
        // The target is stored as text and not resolved, since the output need not exist yet. The
        // names in the expression are resolved inside ParseExpr.
        statement.target = target.text;
        statement.targetPosition = target.position;
        statement.expression = ParseExpr();
        // "=" is not among the comparison operators, so ParseExpr stops at the second one in "A =
        // B = C".
        if (Peek().kind == TokenKind::Operator && Peek().text == "=")
            ParserError("Multiple assignment", Peek().position);
        if (Peek().kind == TokenKind::RParen) SyntaxErrorAtNext();
        // The expression must use up the statement: "A = B C" fails at C.
        if (Peek().kind != TokenKind::End) SyntaxErrorAtNext();
    }

    // The loosest level, where assignments, parentheses and expression arguments all enter.
    NodePtr ParseExpr() { return ParseOr(); }

    NodePtr ParseOr() {
        NodePtr left = ParseXor();
        // The loop groups from the left: "A | B | C" becomes (A | B) | C. The other loops of
        // binary operators work the same way.
        while (PeekOperator({"OR", "|"})) {
            Next();
            left = MakeBinary(BinaryOp::Or, std::move(left), ParseXor());
        }
        return left;
    }

    NodePtr ParseXor() {
        NodePtr left = ParseAnd();
        while (PeekOperator({"XOR"})) {
            Next();
            left = MakeBinary(BinaryOp::Xor, std::move(left), ParseAnd());
        }
        return left;
    }

    NodePtr ParseAnd() {
        NodePtr left = ParseCmp();
        while (PeekOperator({"AND", "&"})) {
            Next();
            left = MakeBinary(BinaryOp::And, std::move(left), ParseCmp());
        }
        return left;
    }

    // Takes at most one comparison. In "A < B < C" the second "<" is left for the caller, which
    // reports it as a syntax error; "(A < B) < C" is accepted.
    NodePtr ParseCmp() {
        NodePtr left = ParseSum();
        static const std::pair<const char*, BinaryOp> kComparisons[] = {
            {"==", BinaryOp::Equal}, {"<>", BinaryOp::NotEqual}, {"!=", BinaryOp::NotEqual},
            {"<", BinaryOp::Less}, {"<=", BinaryOp::LessEqual}, {">", BinaryOp::Greater},
            {">=", BinaryOp::GreaterEqual}};
        // Whole token texts are compared, so "<" does not match a "<=" token and the order of the
        // table does not matter.
        for (const auto& [text, op] : kComparisons) {
            if (PeekOperator({text})) {
                Next();
                return MakeBinary(op, std::move(left), ParseSum());
            }
        }
        return left;
    }

    NodePtr ParseSum() {
        NodePtr left = ParseProd();
        // Grouping from the left matters for subtraction: 10 - 4 - 3 is (10 - 4) - 3 = 3, not 10 -
        // (4 - 3) = 9.
        while (PeekOperator({"+", "-"})) {
            const BinaryOp op = Next().text == "+" ? BinaryOp::Add : BinaryOp::Subtract;
            left = MakeBinary(op, std::move(left), ParseProd());
        }
        return left;
    }

    NodePtr ParseProd() {
        NodePtr left = ParsePow();
        // DIV and MOD rank with "*" and "/", so "7 * 2 DIV 4" groups as (7 * 2) DIV 4.
        while (PeekOperator({"*", "/", "DIV", "MOD"})) {
            const std::string op = Next().upper;
            const BinaryOp binary = op == "*"   ? BinaryOp::Multiply
                                    : op == "/" ? BinaryOp::Divide
                                    : op == "DIV" ? BinaryOp::IntegerDivide
                                                  : BinaryOp::Modulo;
            left = MakeBinary(binary, std::move(left), ParsePow());
        }
        return left;
    }

    // The base is a whole unary, so a sign binds tighter than the power: -2 ** 2 is (-2) ** 2 = 4.
    // The exponent is read by ParsePow again, which makes 2 ** 3 ** 2 equal 2 ** 9 = 512 and also
    // allows a signed exponent.
    NodePtr ParsePow() {
        NodePtr base = ParseUnary();
        if (PeekOperator({"**"})) {
            Next();
            NestingGuard guard(*this);   // right-associative, so each ** nests
            return MakeBinary(BinaryOp::Power, std::move(base), ParsePow());
        }
        return base;
    }

    // Nesting is bounded so that a hostile text cannot exhaust the stack.
    struct NestingGuard {
        // If this throws, the destructor does not run and the count stays one too high. That does
        // no harm, because the error ends the parse and nothing reads the count again.
        explicit NestingGuard(Parser& parser) : m_parser(parser) {
            if (++m_parser.m_nesting > kMaxNesting) ParserError("yacc stack overflow", m_parser.Peek().position);
        }
        ~NestingGuard() { --m_parser.m_nesting; }
        Parser& m_parser;
    };
    // Each ParseUnary on the stack counts one, so a name inside 149 pairs of parentheses reaches
    // 150 and passes, while one more pair fails.
    static constexpr int kMaxNesting = 150;   // the legacy parser's stack depth

    NodePtr ParseUnary() {
        // Parentheses, call arguments and repeated signs all come back through here, so this guard
        // bounds each of them.
        NestingGuard guard(*this);
        if (PeekOperator({"-", "+", "NOT", "!", "~"})) {
            const std::string op = Next().upper;
            // A unary operator takes only the next unary, so "NOT A == B" means (NOT A) == B.
            const UnaryOp unary = op == "-" ? UnaryOp::Negate : op == "+" ? UnaryOp::Plus : UnaryOp::Not;
            return MakeUnary(unary, ParseUnary());
        }
        return ParsePrimary();
    }

    NodePtr ParsePrimary() {
        const Token& token = Peek();
        switch (token.kind) {
        case TokenKind::Integer:
            Next();
            // An integer too large for 32 bits, such as 3000000000, is not an error but becomes a
            // Float32 constant.
            return MakeConstant(token.number, FitsInt32(token.number) ? CellKind::Int32 : CellKind::Float32);
        case TokenKind::Real:
            Next();
            return MakeConstant(token.number, CellKind::Float32);
        case TokenKind::LParen: {
            Next();
            NodePtr inner = ParseExpr();
            if (Peek().kind != TokenKind::RParen) {
                // "Missing ')'" is kept for a text that ends too early; in "(A B" the error is a
                // syntax error at B.
                if (Peek().kind == TokenKind::End) ParserError("Missing ')'", Peek().position);
                SyntaxErrorAtNext();
            }
            Next();
            return inner;   // the copy (G) is G itself
        }
        case TokenKind::Name:
            // A name directly before '(' is taken as a call and any other name as a dataset, even
            // when a function has that name.
            if (Peek(1).kind == TokenKind::LParen) return ParseCall();
            Next();
            return m_resolver.Resolve(token.text, token.position);
        case TokenKind::Quoted:
        case TokenKind::Default:
            // Quoted texts and "#" have a meaning only as arguments, where ParseArg takes them
            // before an expression is tried.
            ParserError("Incorrect data types", token.position);
        default:
            SyntaxErrorAtNext();
        }
    }

    // name "(" [ arg { "," arg } ] ")"
    NodePtr ParseCall() {
        const Token& name = Next();
        // The function is looked up before its arguments are read, because its specification
        // decides how ParseArg reads each of them.
        const FunctionSpec* function = FindFunction(name.text);
        if (!function) ParserError("Unknown keyword", name.position, {name.text});
        Next();   // "("
        std::vector<Arg> args;
        if (Peek().kind == TokenKind::RParen) {
            Next();
        } else {
            for (;;) {
                // A comma must be followed by another argument: in "F(A,)" ParseArg finds an empty
                // one and fails at the parenthesis.
                args.push_back(ParseArg(*function, args.size()));
                if (Peek().kind == TokenKind::Comma) { Next(); continue; }
                if (Peek().kind == TokenKind::RParen) { Next(); break; }
                if (Peek().kind == TokenKind::End) ParserError("Missing ')'", Peek().position);
                SyntaxErrorAtNext();
            }
        }
        // The count is checked after the arguments are parsed, so an error inside an argument is
        // reported before a wrong count.
        const auto count = static_cast<int32_t>(args.size());
        if (count < function->minArgs || (function->maxArgs >= 0 && count > function->maxArgs))
            ParserError("Incorrect # of arguments", name.position, {name.upper + " (" + ArgumentsTaken(*function, count) + ")"});
        BuildContext context(function->name, name.position);
        NodePtr node = function->build(context, args);
        // A null answer from the builder becomes an error here, so the caller always gets a node.
        if (!node) ParserError("Incorrect data types", name.position);
        return node;
    }

    // The end of the argument that starts at the current token: the index of the comma or
    // closing parenthesis at depth zero, or of the end token.
    size_t ArgumentEnd() const {
        int depth = 0;
        for (size_t index = m_at; index < m_tokens.size(); ++index) {
            const TokenKind kind = m_tokens[index].kind;
            if (kind == TokenKind::End) return index;
            // Commas inside nested calls are skipped: from G in "F(G(A,B),C)" the answer is the
            // comma before C.
            if (kind == TokenKind::LParen) ++depth;
            else if (kind == TokenKind::RParen) { if (depth == 0) return index; --depth; }
            else if (kind == TokenKind::Comma && depth == 0) return index;
        }
        return m_tokens.size() - 1;
    }

    Arg ParseArg(const FunctionSpec& function, size_t index) {
        static const ArgSpec kExpressionOnly{};
        // Arguments beyond the last specification share it: with two entries, the fifth argument
        // uses the second. Without any, a default ArgSpec applies.
        const ArgSpec& argKinds = function.args.empty() ? kExpressionOnly : function.args[std::min(index, function.args.size() - 1)];
        // The end is found before anything is read, since the choice of kind depends on whether
        // the argument is a single token.
        const size_t end = ArgumentEnd();
        const size_t length = end - m_at;
        const Token& first = Peek();
        Arg arg;
        arg.position = first.position;
        const auto accepts = [&](uint32_t kind) { return (argKinds.kinds & kind) != 0; };
        if (length == 0) SyntaxErrorAtNext();
        if (length == 1) {
            if (first.kind == TokenKind::Default && accepts(kDefault)) {
                Next();
                arg.kind = kDefault;
                arg.text = "#";
                return arg;
            }
            if (first.kind == TokenKind::Quoted && accepts(kQuoted)) {
                Next();
                arg.kind = kQuoted;
                arg.text = first.text;
                return arg;
            }
            // Where an expression is also accepted, the number is left to ParseExpr and becomes a
            // constant node instead of a literal.
            if ((first.kind == TokenKind::Integer || first.kind == TokenKind::Real) && accepts(kNumber) &&
                !accepts(kExpression)) {
                Next();
                arg.kind = kNumber;
                arg.text = first.text;
                arg.number = first.number;
                return arg;
            }
            if (first.kind == TokenKind::Name && accepts(kKeyword)) {
                // An empty keyword list accepts any name, which is kept as written.
                if (argKinds.keywords.empty()) {
                    Next();
                    arg.kind = kKeyword;
                    arg.text = first.text;
                    return arg;
                }
                for (const std::string& keyword : argKinds.keywords) {
                    if (std::equal(keyword.begin(), keyword.end(), first.upper.begin(), first.upper.end(),
                                   [](char a, char b) { return std::toupper(static_cast<unsigned char>(a)) == b; })) {
                        Next();
                        arg.kind = kKeyword;
                        // The specification's spelling is stored, not the user's, so a builder
                        // sees one form whatever the letter case.
                        arg.text = keyword;
                        return arg;
                    }
                }
                // Where expressions are accepted too, a name that is no listed keyword goes on to
                // be read as a dataset; a listed keyword wins over a dataset of the same name.
                if (!accepts(kExpression) || Peek(1).kind == TokenKind::LParen)
                    ParserError("Unknown keyword", first.position, {first.text});
            }
        } else if (first.kind == TokenKind::Name && accepts(kNeighbourhood) &&
                   std::all_of(m_tokens.begin() + static_cast<std::ptrdiff_t>(m_at),
                               m_tokens.begin() + static_cast<std::ptrdiff_t>(end), [](const Token& token) {
                                   return token.kind == TokenKind::Name || token.kind == TokenKind::Integer ||
                                          token.kind == TokenKind::Real;
                               })) {
            // Two or more tokens, all names or numbers, are joined with single spaces whatever the
            // original spacing. An operator or parenthesis among them sends the argument to the
            // expression path below.
            std::string words;
            while (m_at < end) {
                if (!words.empty()) words += ' ';
                words += Next().text;
            }
            arg.kind = kNeighbourhood;
            arg.text = std::move(words);
            return arg;
        }
        if (!accepts(kExpression)) ParserError("Incorrect data types", first.position);
        arg.kind = kExpression;
        arg.node = ParseExpr();
        // The expression must stop exactly at the end found above; "F(A B)" stops at B and fails
        // there.
        if (m_at != end) SyntaxErrorAtNext();
        return arg;
    }

    std::vector<Token> m_tokens;
    // Index of the next unread token; Next keeps it below m_tokens.size().
    size_t m_at = 0;
    int m_nesting = 0;
    NameResolver& m_resolver;
};

}  // namespace

// Each call builds a tree of its own. The runner relies on this when it parses the same text again
// for each worker thread.
Statement ParseStatement(const std::string& text, NameResolver& resolver) {
    Parser parser(text, resolver);
    return parser.ParseStatement();
}

}  // namespace dalk::eval
