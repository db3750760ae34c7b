// Local functions of the engine: CON, SETNULL, ISNULL, SELECT, the one-argument math
// functions, Int, Float, Round, Min and Max. Each node reads its children's strips for the
// same rows and combines them cell by cell.
#include "platform/legacy/velkor/eval/functions.h"
#include "platform/legacy/velkor/eval/operators.h"
#include "platform/legacy/velkor/eval/select_clause.h"

#include <cmath>

namespace dalk::eval {
namespace {

// Chooses the check by the result's kind. MathNode calls it after computing, because results such
// as sqrt(-1), which is NaN, or ln(0), which is minus infinity, are not caught in its loop.
void Finish(CellKind kind, Strip& out) {
    if (kind == CellKind::Int32) DropOutOfInt32(out);
    else DropNonFinite(out);
}

// Applies one function to the child's strip in place, so it needs no strip of its own and the
// child's valid flags carry over.
template <class F>
class MathNode final : public Node {
public:
    MathNode(std::string name, CellKind kind, NodePtr child, F f) : m_name(std::move(name)), m_kind(kind), m_f(f) {
        Adopt(std::move(child));
    }
    CellKind type() const override { return m_kind; }
    bool IsLocal() const override { return true; }
    std::string Name() const override { return m_name; }
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        Child(0).Read(ctx, row0, rows, out);
        double* values = out.values.data();
        const size_t cells = out.CellCount();
        // Runs over NoData cells too, so the function must accept whatever value lies under them.
        // An input grid leaves 0 there, for which LN computes minus infinity; the cell's valid
        // flag is already 0.
        for (size_t cell = 0; cell < cells; ++cell) values[cell] = m_f(values[cell]);
        Finish(m_kind, out);
    }

private:
    std::string m_name;
    CellKind m_kind;
    F m_f;
};

// The name is captured as a pointer, not copied, so it must outlive the registry entry; the string
// literals used below do.
template <class F>
void RegisterMath(const char* name, TypeRule rule, F f) {
    RegisterFunction({name, 1, 1, {}, rule, [name, rule, f](BuildContext&, std::vector<Arg>& args) -> NodePtr {
                          // The kind has to be worked out before the next line moves the node out
                          // of args, as LikeInputs depends on the types of the argument nodes.
                          const CellKind kind = ResultKind(rule, args);
                          return std::make_unique<MathNode<F>>(name, kind, std::move(args[0].node), f);
                      }});
}

// CON(condition, true[, false]): a NoData condition gives NoData; without the false branch
// cells whose condition is 0 are NoData.
class ConNode final : public Node {
public:
    // The order of adoption fixes the child numbers used by Read: 0 is the condition, 1 the true
    // branch, 2 the false branch. A null false branch is not adopted, and Read recognises that by
    // the number of children.
    ConNode(CellKind kind, NodePtr condition, NodePtr whenTrue, NodePtr whenFalse) : m_kind(kind) {
        Adopt(std::move(condition));
        Adopt(std::move(whenTrue));
        if (whenFalse) Adopt(std::move(whenFalse));
    }
    CellKind type() const override { return m_kind; }
    bool IsLocal() const override { return true; }
    std::string Name() const override { return "CON"; }
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        Child(0).Read(ctx, row0, rows, m_condition);
        // The true branch goes straight into out, so the loop only has to change cells where the
        // condition is 0 or NoData. Each branch is read for the whole strip, whichever cells end
        // up using it.
        Child(1).Read(ctx, row0, rows, out);
        const bool hasFalse = Children().size() > 2;
        if (hasFalse) Child(2).Read(ctx, row0, rows, m_false);
        const size_t cells = out.CellCount();
        for (size_t cell = 0; cell < cells; ++cell) {
            if (!m_condition.valid[cell]) { out.valid[cell] = 0; continue; }
            // Keeps the true branch as read, including its NoData. For conditions 1, 0 and NoData,
            // with 5 as true and 9 as false, the cells become 5, 9 and NoData; without a false
            // branch they become 5, NoData and NoData.
            if (m_condition.values[cell] != 0) continue;
            if (hasFalse) {
                out.values[cell] = m_false.values[cell];
                // The flag is copied along with the value, so NoData in the false branch carries
                // over, and a valid false cell replaces a NoData true cell.
                out.valid[cell] = m_false.valid[cell];
            } else {
                out.valid[cell] = 0;
            }
        }
    }

private:
    CellKind m_kind;
    Strip m_condition;
    Strip m_false;
};

// SETNULL(condition, value): NoData where the condition is not 0 or is NoData, else value.
class SetNullNode final : public Node {
public:
    SetNullNode(NodePtr condition, NodePtr value) {
        // Must come before the moves below, after which value is null.
        m_kind = value->type();
        Adopt(std::move(condition));
        Adopt(std::move(value));
    }
    CellKind type() const override { return m_kind; }
    bool IsLocal() const override { return true; }
    std::string Name() const override { return "SETNULL"; }
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        Child(0).Read(ctx, row0, rows, m_condition);
        Child(1).Read(ctx, row0, rows, out);
        const size_t cells = out.CellCount();
        // The flag is only ever cleared, so NoData in the value stays NoData. Conditions 0, 1 and
        // NoData over the value 7 give 7, NoData and NoData.
        for (size_t cell = 0; cell < cells; ++cell)
            out.valid[cell] &= static_cast<uint8_t>(m_condition.valid[cell] && m_condition.values[cell] == 0);
    }

private:
    CellKind m_kind;
    Strip m_condition;
};

// ISNULL(G): 1 where G is NoData, else 0; NoData only outside the window.
class IsNullNode final : public Node {
public:
    explicit IsNullNode(NodePtr child) { Adopt(std::move(child)); }
    CellKind type() const override { return CellKind::Int32; }
    bool IsLocal() const override { return true; }
    std::string Name() const override { return "ISNULL"; }
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        Child(0).Read(ctx, row0, rows, out);
        const int32_t windowRows = ctx.Grid().rows;
        for (int32_t row = 0; row < rows; ++row) {
            // The strip may reach above or below the window, where an input grid reports NoData.
            // Without this test those rows would come out as valid ones.
            const bool inside = row0 + row >= 0 && row0 + row < windowRows;
            for (size_t cell = out.Index(row, 0), end = cell + static_cast<size_t>(out.columns); cell < end; ++cell) {
                // The value is taken from the child's flag, so it must be set before the next line
                // overwrites that flag.
                out.values[cell] = out.valid[cell] ? 0.0 : 1.0;
                out.valid[cell] = inside ? 1 : 0;
            }
        }
    }
};

// SELECT(G, 'clause'): G where the clause holds for the cell's value, else NoData.
class SelectNode final : public Node {
public:
    SelectNode(NodePtr child, SelectClause clause) : m_clause(std::move(clause)) { Adopt(std::move(child)); }
    // Values pass through unchanged and only flags are cleared, so the child's type holds for the
    // result.
    CellKind type() const override { return Child(0).type(); }
    bool IsLocal() const override { return true; }
    std::string Name() const override { return "SELECT"; }
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        Child(0).Read(ctx, row0, rows, out);
        const size_t cells = out.CellCount();
        // The flag is tested first, so the clause is never asked about the value under a NoData
        // cell.
        for (size_t cell = 0; cell < cells; ++cell)
            if (out.valid[cell] && !m_clause.Matches(out.values[cell])) out.valid[cell] = 0;
    }

private:
    SelectClause m_clause;
};

// Min and Max of two or more: NoData when any argument is NoData.
class ExtremeNode final : public Node {
public:
    // Takes the nodes out of args, leaving null pointers behind, so the caller must have worked
    // out the kind beforehand.
    ExtremeNode(bool maximum, CellKind kind, std::vector<Arg>& args) : m_maximum(maximum), m_kind(kind) {
        for (Arg& arg : args) Adopt(std::move(arg.node));
    }
    CellKind type() const override { return m_kind; }
    bool IsLocal() const override { return true; }
    std::string Name() const override { return m_maximum ? "MAX" : "MIN"; }
    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        // The first argument seeds out, and each further one is folded into it through the single
        // strip m_other. MAX of 3, 7 and 5 goes from 3 to 7 and stays 7.
        Child(0).Read(ctx, row0, rows, out);
        for (size_t index = 1; index < Children().size(); ++index) {
            Child(index).Read(ctx, row0, rows, m_other);
            const size_t cells = out.CellCount();
            for (size_t cell = 0; cell < cells; ++cell) {
                const double other = m_other.values[cell];
                out.values[cell] = m_maximum ? std::max(out.values[cell], other) : std::min(out.values[cell], other);
                // One NoData argument clears the flag for good. The value under it may still enter
                // the comparison above, but the cell is no longer valid.
                out.valid[cell] &= m_other.valid[cell];
            }
        }
    }

private:
    bool m_maximum;
    CellKind m_kind;
    Strip m_other;
};

// Halves move away from zero: 2.5 gives 3 and -2.5 gives -3.
double RoundHalfAway(double value) { return std::round(value); }

// The constant exists to run this lambda during static initialisation, which fills the registry.
const bool s_registered = [] {
    RegisterFunction({"CON", 2, 3, {}, TypeRule::FromBuilder, [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
                          // The condition does not count for the result's kind.
                          bool ints = true;
                          // Starts at 1 to skip the condition: a float condition with two int32
                          // branches still gives Int32, while branches 1 and 2.5 give Float32. The
                          // loop must finish before the nodes are moved out.
                          for (size_t index = 1; index < args.size(); ++index)
                              ints = ints && args[index].node->type() == CellKind::Int32;
                          NodePtr whenFalse = args.size() > 2 ? std::move(args[2].node) : nullptr;
                          return std::make_unique<ConNode>(ints ? CellKind::Int32 : CellKind::Float32,
                                                           std::move(args[0].node), std::move(args[1].node),
                                                           std::move(whenFalse));
                      }});
    RegisterFunction({"SETNULL", 2, 2, {}, TypeRule::FromBuilder, [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
                          return std::make_unique<SetNullNode>(std::move(args[0].node), std::move(args[1].node));
                      }});
    RegisterFunction({"ISNULL", 1, 1, {}, TypeRule::Integer, [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
                          return std::make_unique<IsNullNode>(std::move(args[0].node));
                      }});
    RegisterFunction({"SELECT", 2, 2, {{kExpression, {}}, {kQuoted, {}}}, TypeRule::FromBuilder,
                      [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
                          // The clause is parsed once, when the node is built, and then reused for
                          // each strip. It arrives as text without quotes, so only the first
                          // argument has a node to move.
                          return std::make_unique<SelectNode>(std::move(args[0].node), SelectClause::Parse(args[1].text));
                      }});
    // Computed in double, so the absolute value of -2147483648 is exactly 2147483648. That exceeds
    // int32, which is why integer results go through Finish as well.
    RegisterMath("ABS", TypeRule::LikeInputs, [](double v) { return std::fabs(v); });
    RegisterMath("SQRT", TypeRule::Float, [](double v) { return std::sqrt(v); });
    RegisterMath("EXP", TypeRule::Float, [](double v) { return std::exp(v); });
    RegisterMath("LN", TypeRule::Float, [](double v) { return std::log(v); });
    RegisterMath("LOG10", TypeRule::Float, [](double v) { return std::log10(v); });
    RegisterMath("SIN", TypeRule::Float, [](double v) { return std::sin(v); });
    RegisterMath("COS", TypeRule::Float, [](double v) { return std::cos(v); });
    RegisterMath("TAN", TypeRule::Float, [](double v) { return std::tan(v); });
    // Cuts towards zero, so -2.7 gives -2, where a floor would give -3.
    RegisterMath("INT", TypeRule::Integer, [](double v) { return std::trunc(v); });
    // The values stay as they are; only the node's kind changes to float.
    RegisterMath("FLOAT", TypeRule::Float, [](double v) { return v; });
    RegisterMath("ROUND", TypeRule::Integer, &RoundHalfAway);
    for (const bool maximum : {false, true})
        RegisterFunction({maximum ? "MAX" : "MIN", 2, -1, {}, TypeRule::LikeInputs,
                          [maximum](BuildContext&, std::vector<Arg>& args) -> NodePtr {
                              // ResultKind is evaluated before the constructor runs, so it still
                              // finds the nodes in args, which is passed by reference.
                              return std::make_unique<ExtremeNode>(maximum, ResultKind(TypeRule::LikeInputs, args), args);
                          }});
    return true;
}();

}  // namespace
}  // namespace dalk::eval
