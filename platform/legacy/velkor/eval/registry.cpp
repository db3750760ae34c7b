/*
 * Keeps the table of functions a statement can call and the helpers that node trees share.
 * RegisterFunction fills the table and the parser reads it through FindFunction, both under one
 * mutex and with names in upper case. The other functions settle result types, walk and tear down
 * trees, enforce size limits, and read or mask strips.
 */
#include "platform/legacy/velkor/eval/functions.h"

#include <algorithm>
#include <cstdio>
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
    // Made on first use and never deleted, so it is there for initialisers that run before this
    // file's own and for code that runs at exit.
    static Registry* registry = new Registry;   // used by static initialisers of other files
    return *registry;
}

}  // namespace

bool RegisterFunction(FunctionSpec function) {
    Registry& registry = GetRegistry();
    std::lock_guard guard(registry.lock);
    std::string key = UpperName(function.name);
    // A second registration of a name replaces the stored specification in place.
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
        // Only expression arguments count: one that is not Int32 makes the result Float32, and
        // with none at all it is Int32.
        for (const Arg& arg : args)
            if (arg.kind == kExpression && arg.node && arg.node->type() != CellKind::Int32) return CellKind::Float32;
        return CellKind::Int32;
    case TypeRule::Float:
    case TypeRule::FromBuilder: break;
    }
    return CellKind::Float32;
}

// Moves all descendants into a flat list instead of recursing, so a long chain such as A + B + C +
// ... does not use stack for each level.
Node::~Node() {
    std::vector<NodePtr> pending = std::move(children_);
    while (!pending.empty()) {
        NodePtr node = std::move(pending.back());
        pending.pop_back();
        for (NodePtr& child : node->children_) pending.push_back(std::move(child));
        node->children_.clear();
    }   // each node dies here childless, so its own destructor does not descend
}

void VisitTree(const Node& root, const std::function<bool(const Node&)>& visit) {
    std::vector<const Node*> pending{&root};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        // Answering false skips the node's children only; its siblings are still visited.
        if (!visit(*node)) continue;
        const auto& children = node->Children();
        // Pushed in reverse so that the first child is popped, and visited, first.
        for (auto child = children.rbegin(); child != children.rend(); ++child) pending.push_back(child->get());
    }
}

void Node::Prepare(EvalContext& ctx) {
    for (const NodePtr& child : children_) child->Prepare(ctx);
}

namespace {
std::string Count(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
}
}  // namespace

void CheckWindowSize(double columns, double rows) {
    // Computed in double, since 100000 x 100000 cells would overflow 32 bits.
    const double cells = columns * rows;
    if (columns <= kMaxWindowSide && rows <= kMaxWindowSide && cells <= kMaxWindowCells) return;
    throw EngineError(MessageKind::Parser, "Unable to set analysis window",
                      {Count(columns) + " x " + Count(rows) + " cells (" + Count(cells) + " cells, " +
                       Count(cells * 4) + " bytes) is more than " + Count(kMaxWindowCells) + " cells (" +
                       Count(kMaxWindowCells * 4) + " bytes)"});
}

void CheckWholeWindowBytes(const AnalysisGrid& grid, double bytesPerCell, const std::string& name) {
    const double bytes = static_cast<double>(grid.rows) * static_cast<double>(grid.columns) * bytesPerCell;
    if (bytes > kMaxWholeBytes)
        throw EngineError(MessageKind::Parser, "Unable to allocate memory",
                          {Count(bytes) + " bytes for " + (name.empty() ? std::string("the window") : name) +
                           " is more than " + Count(kMaxWholeBytes) + " bytes"});
}

void ApplyMask(Node& mask, EvalContext& ctx, Strip& strip, Strip& scratch) {
    mask.Read(ctx, strip.row0, strip.rows, scratch);
    // The mask can only take cells away; values stay as they are.
    for (size_t cell = 0; cell < strip.CellCount(); ++cell) strip.valid[cell] &= scratch.valid[cell];
}

void ReadWhole(Node& node, EvalContext& ctx, Strip& out) {
    const AnalysisGrid& grid = ctx.Grid();
    // Checked before Reset sizes the buffers.
    CheckWholeWindowBytes(grid, 9, node.Name());
    out.Reset(0, grid.rows, grid.columns);
    constexpr int32_t kRowsPerPass = 64;
    Strip part;
    for (int32_t row = 0; row < grid.rows; row += kRowsPerPass) {
        // 150 rows are read as 64, 64 and 22, with a chance to stop after each pass.
        const int32_t rows = std::min(kRowsPerPass, grid.rows - row);
        node.Read(ctx, row, rows, part);
        std::copy(part.values.begin(), part.values.end(), out.values.begin() + out.Index(row, 0));
        std::copy(part.valid.begin(), part.valid.end(), out.valid.begin() + out.Index(row, 0));
        ctx.CheckBreak();
    }
}

}  // namespace dalk::eval
