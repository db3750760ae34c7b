/*
 * Builds the operator and constant nodes of an expression tree and evaluates them strip by strip.
 * A binary node has its leftmost operand fill the caller's strip, then folds each right operand
 * into that same strip, so one output buffer carries the running result up the chain. Result kinds
 * are settled at construction from the operand kinds, and every combined cell is checked against
 * the range of its kind. Since nodes keep scratch strips between reads, a tree serves one thread
 * at a time.
 */
#include "platform/legacy/velkor/eval/operators.h"

#include <cmath>

namespace dalk::eval {
namespace {

bool IsInt(const Node& node) { return node.type() == CellKind::Int32; }

// Values of NoData cells are unspecified; they must still convert without undefined
// behaviour, so anything outside int64 becomes 0.
int64_t ToInt64(double value) {
    // The limit sits just below 2^63 (about 9.22e18), so the cast is defined and the smallest
    // int64, whose division by -1 would overflow, cannot occur. NaN fails the comparison and
    // becomes 0 too.
    return std::fabs(value) < 9.0e18 ? static_cast<int64_t>(value) : 0;
}

class ConstantNode final : public Node {
public:
    ConstantNode(double value, CellKind kind) : m_value(value), m_kind(kind) {}
    CellKind type() const override { return m_kind; }
    bool IsLocal() const override { return true; }
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        const AnalysisGrid& grid = ctx.Grid();
        out.Reset(row0, rows, grid.columns);
        for (int32_t row = 0; row < rows; ++row) {
            // A halo may ask for rows beyond the window: with row0 = -2 and rows = 5, the first
            // two rows are NoData and rows 0 to 2 hold the value, if the window has that many.
            const bool inside = row0 + row >= 0 && row0 + row < grid.rows;
            const size_t first = out.Index(row, 0);
            std::fill_n(out.values.begin() + first, grid.columns, m_value);
            std::fill_n(out.valid.begin() + first, grid.columns, inside ? 1 : 0);
        }
    }

private:
    double m_value;
    CellKind m_kind;
};

// Applies op cell by cell and keeps the result only where it is a value of the result's
// kind; the loop is instantiated per operator so that it inlines.
template <bool FloatResult, class Op>
void Combine(Strip& out, const Strip& right, Op op) {
    // The left operand's strip is overwritten in place, and its cell count drives the loop, so
    // right must cover the same rows and columns.
    double* values = out.values.data();
    uint8_t* valid = out.valid.data();
    const double* rightValues = right.values.data();
    const uint8_t* rightValid = right.valid.data();
    const size_t cells = out.CellCount();
    for (size_t cell = 0; cell < cells; ++cell) {
        // Flags are joined bit by bit without a branch, and op answers 1 for success, so a valid
        // cell must be marked 1: a 2 would be lost in the and. NoData on either side gives NoData,
        // even for OR with a true operand.
        const uint8_t both = valid[cell] & rightValid[cell];
        double result = 0;
        // The operator runs on NoData cells as well, so it has to be defined for whatever value
        // they hold.
        const uint8_t ok = op(values[cell], rightValues[cell], result);
        // For integers 2147483647 + 1 is exact in double, fails the check and becomes NoData
        // instead of wrapping. NaN fails both checks, which is how a float 0 / 0 drops out.
        const bool fits = FloatResult ? std::isfinite(result) : FitsInt32(result);
        values[cell] = result;
        valid[cell] = both & ok & static_cast<uint8_t>(fits);
    }
}

class BinaryNode final : public Node {
public:
    BinaryNode(BinaryOp op, NodePtr left, NodePtr right) : m_op(op) {
        // The kinds must be read before the operands are moved into the child list below, which
        // leaves left and right null.
        const bool ints = IsInt(*left) && IsInt(*right);
        switch (op) {
        case BinaryOp::Divide: m_kind = CellKind::Float32; break;
        case BinaryOp::Equal: case BinaryOp::NotEqual: case BinaryOp::Less: case BinaryOp::LessEqual:
        case BinaryOp::Greater: case BinaryOp::GreaterEqual: case BinaryOp::And: case BinaryOp::Or:
        case BinaryOp::Xor: m_kind = CellKind::Int32; break;
        default: m_kind = ints ? CellKind::Int32 : CellKind::Float32; break;
        }
        // Kept apart from the result kind because a comparison of floats has an int32 result; DIV,
        // MOD and ** choose their arithmetic by it.
        m_integerOperands = ints;
        Adopt(std::move(left));
        Adopt(std::move(right));
    }
    CellKind type() const override { return m_kind; }
    bool IsLocal() const override { return true; }

    // A chain "a + b + c ..." is a tree as deep as it is long, its left operands nested. The
    // walks go down that left spine in a loop, so no chain overflows the stack; they visit
    // and combine in the order a recursion would, so the cells are the same.
    void Prepare(EvalContext& ctx) override {
        const std::vector<BinaryNode*>& spine = Spine();
        spine.back()->Child(0).Prepare(ctx);
        for (auto node = spine.rbegin(); node != spine.rend(); ++node) (*node)->Child(1).Prepare(ctx);
    }

    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        const std::vector<BinaryNode*>& spine = Spine();
        // For (a + b) + c the spine is the outer then the inner +. The strip first receives a, the
        // inner node adds b, the outer adds c. Each step applies its own node's range check, so an
        // int32 intermediate that overflows stays NoData even if a later step would bring it back.
        // Right operands are still read by recursion.
        spine.back()->Child(0).Read(ctx, row0, rows, out);
        for (auto node = spine.rbegin(); node != spine.rend(); ++node) (*node)->CombineRight(ctx, row0, rows, out);
    }

private:
    // This node and its left operands while they are operators too, top first; kept by the
    // node the walks start at (the spine's inner nodes are never asked themselves).
    const std::vector<BinaryNode*>& Spine() {
        // Built on first use and then kept. The raw pointers stay good because each node owns its
        // children and adopts them only in its constructor. The last entry's left child is the
        // first operand that is no binary node.
        if (m_spine.empty())
            for (BinaryNode* node = this; node; node = dynamic_cast<BinaryNode*>(&node->Child(0))) m_spine.push_back(node);
        return m_spine;
    }

    // out holds the left operand's strip; combines the right operand's into it.
    void CombineRight(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) {
        Child(1).Read(ctx, row0, rows, m_right);
        const bool ints = m_integerOperands;
        const bool floatResult = m_kind == CellKind::Float32;
        auto apply = [&](auto op) {
            if (floatResult) Combine<true>(out, m_right, op);
            else Combine<false>(out, m_right, op);
        };
        // Stores a result that needs no check of its own; a bool from a comparison becomes 1.0 or
        // 0.0 on the way in.
        auto put = [](double v, double& r) { r = v; return uint8_t{1}; };
        switch (m_op) {
        case BinaryOp::Add: apply( [&](double a, double b, double& r) { return put(a + b, r); }); break;
        case BinaryOp::Subtract: apply( [&](double a, double b, double& r) { return put(a - b, r); }); break;
        case BinaryOp::Multiply: apply( [&](double a, double b, double& r) { return put(a * b, r); }); break;
        case BinaryOp::Divide: apply( [&](double a, double b, double& r) { return put(a / b, r); }); break;
        case BinaryOp::IntegerDivide:
            if (ints)
                apply( [](double a, double b, double& r) {
                    // The zero test must come before the division, which is undefined for int64
                    // and would be reached even by NoData cells. The quotient truncates toward
                    // zero: -7 DIV 2 is -3.
                    const int64_t divisor = ToInt64(b);
                    if (divisor == 0) { r = 0; return uint8_t{0}; }
                    r = static_cast<double>(ToInt64(a) / divisor);
                    return uint8_t{1};
                });
            else
                apply( [](double a, double b, double& r) { r = std::trunc(a / b); return uint8_t{1}; });
            break;
        case BinaryOp::Modulo:
            if (ints)
                apply( [](double a, double b, double& r) {
                    const int64_t divisor = ToInt64(b);
                    if (divisor == 0) { r = 0; return uint8_t{0}; }
                    // The remainder takes the dividend's sign: -7 MOD 3 is -1.
                    r = static_cast<double>(ToInt64(a) % divisor);
                    return uint8_t{1};
                });
            else
                apply( [](double a, double b, double& r) { r = std::fmod(a, b); return uint8_t{1}; });
            break;
        case BinaryOp::Power:
            // 2 ** -1 is 0.5 and truncates to 0, while 0 ** -1 is infinite and fails the int32
            // check in Combine.
            if (ints)
                apply( [](double a, double b, double& r) { r = std::trunc(std::pow(a, b)); return uint8_t{1}; });
            else
                apply( [](double a, double b, double& r) { r = std::pow(a, b); return uint8_t{1}; });
            break;
        case BinaryOp::Equal: apply( [&](double a, double b, double& r) { return put(a == b, r); }); break;
        case BinaryOp::NotEqual: apply( [&](double a, double b, double& r) { return put(a != b, r); }); break;
        case BinaryOp::Less: apply( [&](double a, double b, double& r) { return put(a < b, r); }); break;
        case BinaryOp::LessEqual: apply( [&](double a, double b, double& r) { return put(a <= b, r); }); break;
        case BinaryOp::Greater: apply( [&](double a, double b, double& r) { return put(a > b, r); }); break;
        case BinaryOp::GreaterEqual: apply( [&](double a, double b, double& r) { return put(a >= b, r); }); break;
        case BinaryOp::And: apply( [&](double a, double b, double& r) { return put(a != 0 && b != 0, r); }); break;
        case BinaryOp::Or: apply( [&](double a, double b, double& r) { return put(a != 0 || b != 0, r); }); break;
        case BinaryOp::Xor: apply( [&](double a, double b, double& r) { return put((a != 0) != (b != 0), r); }); break;
        }
    }

    BinaryOp m_op;
    CellKind m_kind = CellKind::Float32;
    bool m_integerOperands = false;
    // Scratch for the right operand, one per node, so its buffers are reused from strip to strip.
    Strip m_right;
    std::vector<BinaryNode*> m_spine;
};

// Works in place on the operand's strip and leaves its validity alone, so NOT of NoData stays
// NoData. Read treats every operator but Negate as NOT, so Plus must not reach this class;
// MakeUnary sees to that.
class UnaryNode final : public Node {
public:
    UnaryNode(UnaryOp op, NodePtr operand) : m_op(op) {
        m_kind = op == UnaryOp::Not ? CellKind::Int32 : operand->type();
        Adopt(std::move(operand));
    }
    CellKind type() const override { return m_kind; }
    bool IsLocal() const override { return true; }
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        Child(0).Read(ctx, row0, rows, out);
        const size_t cells = out.CellCount();
        double* values = out.values.data();
        if (m_op == UnaryOp::Negate)
            for (size_t cell = 0; cell < cells; ++cell) values[cell] = -values[cell];
        else
            for (size_t cell = 0; cell < cells; ++cell) values[cell] = values[cell] == 0 ? 1.0 : 0.0;
        // -(-2147483647) fits; nothing else can leave the range, but keep the rule in one place.
        if (m_kind == CellKind::Int32) DropOutOfInt32(out);
    }

private:
    UnaryOp m_op;
    CellKind m_kind;
};

}  // namespace

// Only clears flags: a cell that is already NoData stays so, whatever its value.
void DropNonFinite(Strip& strip) {
    const size_t cells = strip.CellCount();
    for (size_t cell = 0; cell < cells; ++cell)
        strip.valid[cell] &= static_cast<uint8_t>(std::isfinite(strip.values[cell]));
}

// The range kept is -2147483646 to 2147483647, since -2147483647 is the NoData code itself. Like
// its float counterpart, it never makes a cell valid again.
void DropOutOfInt32(Strip& strip) {
    const size_t cells = strip.CellCount();
    for (size_t cell = 0; cell < cells; ++cell)
        strip.valid[cell] &= static_cast<uint8_t>(FitsInt32(strip.values[cell]));
}

// Takes ownership of both operands, which must not be null: the constructor asks them for their
// kinds at once.
NodePtr MakeBinary(BinaryOp op, NodePtr left, NodePtr right) {
    return std::make_unique<BinaryNode>(op, std::move(left), std::move(right));
}

NodePtr MakeUnary(UnaryOp op, NodePtr operand) {
    if (op == UnaryOp::Plus) return operand;
    return std::make_unique<UnaryNode>(op, std::move(operand));
}

NodePtr MakeConstant(double value, CellKind kind) { return std::make_unique<ConstantNode>(value, kind); }

}  // namespace dalk::eval
