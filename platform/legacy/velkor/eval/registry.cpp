#include "platform/legacy/velkor/eval/functions.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <mutex>

namespace dalk::eval {
namespace {

std::string UpperName(const std::string& name) {
    std::string upper = name;
    std::transform(upper.begin(), upper.end(), upper.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return upper;
}

struct Registry {
    std::mutex lock;
    std::map<std::string, FunctionSpec> functions;   // by upper-case name
};

Registry& GetRegistry() {
    static Registry* registry = new Registry;   // used by static initialisers of other files
    return *registry;
}

}  // namespace

bool RegisterFunction(FunctionSpec function) {
    Registry& registry = GetRegistry();
    std::lock_guard guard(registry.lock);
    std::string key = UpperName(function.name);
    registry.functions.insert_or_assign(std::move(key), std::move(function));
    return true;
}

const FunctionSpec* FindFunction(const std::string& name) {
    Registry& registry = GetRegistry();
    std::lock_guard guard(registry.lock);
    auto found = registry.functions.find(UpperName(name));
    // Entries are never erased, so the pointer stays good after the lock.
    return found == registry.functions.end() ? nullptr : &found->second;
}

CellKind ResultKind(TypeRule rule, const std::vector<Arg>& args) {
    switch (rule) {
    case TypeRule::Integer: return CellKind::Int32;
    case TypeRule::LikeInputs:
        for (const Arg& arg : args)
            if (arg.kind == kExpression && arg.node && arg.node->type() != CellKind::Int32) return CellKind::Float32;
        return CellKind::Int32;
    case TypeRule::Float:
    case TypeRule::FromBuilder: break;
    }
    return CellKind::Float32;
}

void Node::Prepare(EvalContext& ctx) {
    for (const NodePtr& child : children_) child->Prepare(ctx);
}

void ApplyMask(Node& mask, EvalContext& ctx, Strip& strip, Strip& scratch) {
    mask.Read(ctx, strip.row0, strip.rows, scratch);
    for (size_t cell = 0; cell < strip.CellCount(); ++cell) strip.valid[cell] &= scratch.valid[cell];
}

void ReadWhole(Node& node, EvalContext& ctx, Strip& out) {
    const AnalysisGrid& grid = ctx.Grid();
    out.Reset(0, grid.rows, grid.columns);
    constexpr int32_t kRowsPerPass = 64;
    Strip part;
    for (int32_t row = 0; row < grid.rows; row += kRowsPerPass) {
        const int32_t rows = std::min(kRowsPerPass, grid.rows - row);
        node.Read(ctx, row, rows, part);
        std::copy(part.values.begin(), part.values.end(), out.values.begin() + out.Index(row, 0));
        std::copy(part.valid.begin(), part.valid.end(), out.valid.begin() + out.Index(row, 0));
        ctx.CheckBreak();
    }
}

}  // namespace dalk::eval
