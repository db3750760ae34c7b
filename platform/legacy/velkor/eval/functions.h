// The function registry of the map-algebra engine: each function family registers its
// functions from its own .cpp file at load, and the parser looks a call's name up here
// (without regard to case), checks the argument count, sorts each argument into its kind
// and hands the arguments to the function's builder, which makes the node.
// Callers: the parser (velkor/eval/parser.cpp) and every family (velkor/eval/local_*.cpp,
// velkor/functions/*.cpp).
//
// Registering a function (at namespace scope in the family's .cpp):
//
//   namespace ev = dalk::eval;
//   const bool s_registered = ev::RegisterFunction({
//       "FocalMean", 2, 2,
//       {{ev::kExpression, {}}, {ev::kNeighbourhood, {}}},
//       ev::TypeRule::Float,
//       [](ev::BuildContext& ctx, std::vector<ev::Arg>& args) -> ev::NodePtr {
//           if (args[0].node->type() != ev::CellKind::Int32) ctx.Fail(ev::MessageKind::Argument, "integer grid only");
//           return std::make_unique<FocalMeanNode>(std::move(args[0].node), args[1].text);
//       }});
//
// Argument kinds: an argument is sorted into the first kind of its position's mask that
// fits, in this order: "#" (kDefault), a quoted text 'a b' (kQuoted, the text without the
// quotes, '' read as '), a lone number (kNumber; only when kExpression is not accepted,
// else the number becomes a constant node), a lone word (kKeyword; when the position lists
// keywords, only one of them, matched without case and returned as listed; else any word,
// as written, e.g. a file path), several
// words that start with a word, as "Rectangle 3 3" (kNeighbourhood, the words joined by one
// blank), and last any expression (kExpression: args[i].node). An argument that fits no
// kind fails with "Incorrect data types" (or "Unknown keyword" for a word that is not one
// of the keywords and cannot be an expression).
#pragma once

#include "platform/legacy/velkor/eval/node.h"

#include <functional>
#include <string>
#include <vector>

namespace dalk::eval {

enum ArgKindBits : uint32_t {
    kExpression = 1u << 0,
    kKeyword = 1u << 1,
    kQuoted = 1u << 2,
    kNumber = 1u << 3,
    kDefault = 1u << 4,        // the "#" of a defaulted argument
    kNeighbourhood = 1u << 5,  // blank-separated words such as "Circle 2.5 MAP"
};

struct ArgSpec {
    uint32_t kinds = kExpression;
    std::vector<std::string> keywords;   // for kKeyword; empty = any word
};

// One parsed argument.
struct Arg {
    ArgKindBits kind = kExpression;
    NodePtr node;              // kExpression
    std::string text;          // kKeyword, kQuoted, kNeighbourhood, kNumber (as written)
    double number = 0;         // kNumber
    size_t position = 0;       // offset of the argument in the statement text
};

// The result type of a call, used by the builder through ResultKind.
enum class TypeRule : int32_t {
    FromBuilder,   // the builder decides (its node's type())
    Integer,       // always int32
    Float,         // always float32
    LikeInputs,    // int32 when every expression argument is int32, else float32
};

// Applies the rule to the parsed arguments (FromBuilder answers Float32).
CellKind ResultKind(TypeRule rule, const std::vector<Arg>& args);

class BuildContext {
public:
    BuildContext(std::string functionName, size_t position) : name_(std::move(functionName)), position_(position) {}
    const std::string& FunctionName() const { return name_; }   // as registered
    size_t Position() const { return position_; }                // offset of the call in the text
    // Fails the statement with a legacy message; the function's name prefixes an I/O sentence.
    [[noreturn]] void Fail(MessageKind kind, const std::string& text, std::vector<std::string> args = {}) const {
        throw EngineError(kind, text, std::move(args), name_);
    }

private:
    std::string name_;
    size_t position_;
};

using Builder = std::function<NodePtr(BuildContext&, std::vector<Arg>&)>;

struct FunctionSpec {
    std::string name;                // matched without regard to case
    int32_t minArgs = 0;
    int32_t maxArgs = 0;             // -1: no upper bound
    std::vector<ArgSpec> args;       // per position; positions past the end repeat the last one
    TypeRule typeRule = TypeRule::FromBuilder;
    Builder build;
};

// Adds the function; a second function of the same name replaces the first. Returns true
// so that it can initialise a namespace-scope constant.
bool RegisterFunction(FunctionSpec function);

// The function of that name (any case), or null.
const FunctionSpec* FindFunction(const std::string& name);

}  // namespace dalk::eval
