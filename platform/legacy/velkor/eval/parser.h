// Recursive-descent parser of one engine statement: a set-up command or an assignment
// "OUT = expr". Each grammar rule is one function named for it (parser.cpp); operators
// become nodes of operators.h, calls go through the function registry (functions.h), and
// names become input nodes through the resolver the runner hands in. Errors are
// EngineErrors with the legacy parser texts and the offset where they were found.
// Called by the statement runner (runner.cpp).
//
//   statement := command | target "=" expr
//   expr := or ;  or := xor { (OR | "|") xor } ;  xor := and { XOR and }
//   and := cmp { (AND | "&") cmp } ;  cmp := sum [ ("==" | "<>" | "!=" | "<" | "<=" | ">" | ">=") sum ]
//   sum := prod { ("+" | "-") prod } ;  prod := pow { ("*" | "/" | DIV | MOD) pow }
//   pow := unary [ "**" pow ] ;  unary := ("-" | "+" | NOT | "!" | "~") unary | primary
//   primary := number | name | name "(" [ arg { "," arg } ] ")" | "(" expr ")"
#pragma once

#include "platform/legacy/velkor/eval/node.h"

#include <string>
#include <vector>

namespace dalk::eval {

enum class StatementKind { Assignment, SetCell, SetWindow, SetMask, Verify, BuildVat, MergeVat, StatementFile, MakeStack };

struct Statement {
    StatementKind kind = StatementKind::Assignment;
    std::string target;              // the output name of an assignment
    size_t targetPosition = 0;
    NodePtr expression;
    std::vector<std::string> words;  // a command's arguments as written
};

class NameResolver {
public:
    virtual ~NameResolver() = default;
    // The node that reads the named dataset; throws EngineError when there is none.
    virtual NodePtr Resolve(const std::string& name, size_t position) = 0;
};

Statement ParseStatement(const std::string& text, NameResolver& resolver);

}  // namespace dalk::eval
