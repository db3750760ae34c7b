// RECLASS and SLICE: classes from a remap text file (remap_file.h). RECLASS(G, file
// [, DATA | NODATA]) keeps a cell that no range holds (DATA, the default; a float value
// is cut to its whole part, as Int does) or makes it NoData (NODATA); SLICE(G, TABLE,
// file) makes it NoData. Both give integer cells; a range whose output is _NODATA gives
// NoData, and NoData stays NoData. Lines of the file that the grammar does not take are
// reported as warnings, one each, before the first strip.
#include "platform/legacy/velkor/eval/functions.h"
#include "platform/legacy/velkor/functions/file_argument.h"
#include "platform/legacy/velkor/functions/remap_file.h"

#include <cmath>
#include <memory>
#include <optional>

namespace dalk::eval::functions {
namespace {

class RemapNode final : public Node {
public:
    RemapNode(std::string name, NodePtr child, std::string path, bool keepUnmapped)
        : name_(std::move(name)), path_(std::move(path)), keepUnmapped_(keepUnmapped) {
        Adopt(std::move(child));
    }

    CellKind type() const override { return CellKind::Int32; }
    std::string Name() const override { return name_; }

    // The file is read once per statement: worker trees share the first tree's table, so
    // every tree classes by the same ranges and a bad line is reported once.
    void Prepare(EvalContext& ctx) override {
        Node::Prepare(ctx);
        const std::string path = ResolveFileArgument(path_);
        table_ = std::static_pointer_cast<const RangeTable>(ctx.Shared("remap:" + path, [&]() -> std::shared_ptr<const void> {
            const std::optional<RemapFile> file = ReadRemapFile(path);
            if (!file) throw EngineError(MessageKind::Parser, "Unable to open file", {path}, name_);
            for (const std::string& warning : file->warnings) ctx.Report(MessageKind::Warning, warning);
            return std::make_shared<const RangeTable>(file->entries);
        }));
    }

    // Read uses only the child's strip and the shared table, which nothing changes.
    bool IsLocal() const override { return true; }

    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        Child(0).Read(ctx, row0, rows, out);
        for (size_t cell = 0; cell < out.CellCount(); ++cell) {
            if (!out.valid[cell]) continue;
            const double value = out.values[cell];
            if (const RangeTable::Piece* piece = table_->Find(value)) {
                out.values[cell] = piece->output;
                out.valid[cell] = !piece->toNoData && FitsInt32(piece->output);
            } else if (keepUnmapped_) {
                out.values[cell] = std::trunc(value);
                out.valid[cell] = FitsInt32(out.values[cell]);
            } else {
                out.valid[cell] = 0;
            }
        }
    }

private:
    std::string name_;
    std::string path_;
    bool keepUnmapped_;
    std::shared_ptr<const RangeTable> table_;
};

const bool s_reclass = RegisterFunction({
    "RECLASS", 2, 3,
    {{kExpression, {}}, {kQuoted | kKeyword, {}}, {kKeyword | kDefault, {"DATA", "NODATA"}}},
    TypeRule::Integer,
    [](BuildContext& ctx, std::vector<Arg>& args) -> NodePtr {
        const bool keepUnmapped = args.size() < 3 || args[2].kind == kDefault || args[2].text == "DATA";
        return std::make_unique<RemapNode>(ctx.FunctionName(), std::move(args[0].node), args[1].text, keepUnmapped);
    }});

const bool s_slice = RegisterFunction({
    "SLICE", 3, 3,
    {{kExpression, {}}, {kKeyword, {"TABLE"}}, {kQuoted | kKeyword, {}}},
    TypeRule::Integer,
    [](BuildContext& ctx, std::vector<Arg>& args) -> NodePtr {
        return std::make_unique<RemapNode>(ctx.FunctionName(), std::move(args[0].node), args[2].text, false);
    }});

}  // namespace
}  // namespace dalk::eval::functions
