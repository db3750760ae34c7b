// The operators of the statement grammar and the constant node: the parser builds them
// (parser.cpp), and function families may reuse them. Arithmetic is done in double; an
// integer result that does not fit int32 becomes NoData, and so does a float result that
// is not finite (a zero divisor, the root of a negative number), so no cell value is ever
// undefined.
#pragma once

#include "platform/legacy/velkor/eval/node.h"

namespace dalk::eval {

enum class BinaryOp {
    Add, Subtract, Multiply, Divide, IntegerDivide, Modulo, Power,
    Equal, NotEqual, Less, LessEqual, Greater, GreaterEqual,
    And, Or, Xor,
};
enum class UnaryOp { Negate, Plus, Not };

// Result kinds: + - * DIV MOD ** are int32 when both sides are; / is float; comparisons
// and the logical operators give 0/1 int32. DIV truncates toward zero; MOD has the sign of
// the dividend; both give NoData for a zero divisor. An int32 ** an int32 is truncated.
NodePtr MakeBinary(BinaryOp op, NodePtr left, NodePtr right);
// - keeps the kind, + is the operand itself, NOT (also ! and ~) gives 0/1 int32.
NodePtr MakeUnary(UnaryOp op, NodePtr operand);
// Every cell of the window holds the value; rows outside the window are NoData.
NodePtr MakeConstant(double value, CellKind kind);

// Marks the cells of a float result that are not finite as NoData.
void DropNonFinite(Strip& strip);
// Marks the cells of an int32 result that do not fit int32 as NoData.
void DropOutOfInt32(Strip& strip);

}  // namespace dalk::eval
