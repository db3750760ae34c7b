// The clause of SELECT(G, 'clause'): comparisons of VALUE with numbers joined by AND, OR,
// XOR and NOT, with parentheses, evaluated per cell by the SELECT node (local_functions.cpp).
// Our own small evaluator: the clause text never reaches a database.
//   clause := or ;  or := xor { OR xor } ;  xor := and { XOR and } ;  and := not { AND not }
//   not := NOT not | "(" clause ")" | operand cmp operand ;  operand := VALUE | number
//   cmp := "=" | "==" | "<>" | "!=" | "<" | "<=" | ">" | ">="
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace dalk::eval {

class SelectClause {
public:
    // Throws EngineError "Unable to construct a SELECT expression" for a text that is no clause.
    static SelectClause Parse(const std::string& text);
    bool Matches(double value) const;

    struct Term;

private:
    std::vector<Term> m_terms;   // postfix program
};

struct SelectClause::Term {
    enum Op { Compare, And, Or, Xor, Not } op = Compare;
    enum Cmp { Eq, Ne, Lt, Le, Gt, Ge } cmp = Eq;
    bool leftIsValue = true, rightIsValue = false;
    double left = 0, right = 0;
};

}  // namespace dalk::eval
