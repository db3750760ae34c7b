// The evaluator's building blocks: the analysis grid a statement runs on, the two cell
// kinds, a strip of rows with its validity, the node base class every operator and
// function derives from, and the error a node throws to fail the statement with a legacy
// message. Used by the statement runner (velkor/eval/*.cpp) and by every function family
// (velkor/functions/*.cpp, registered through functions.h).
//
// How a statement runs: the parser builds a tree of nodes; the runner settles the analysis
// grid, calls Prepare on the root once (children first), then asks the root for strips of
// rows, top to bottom, and writes each strip to the output. A node fills a strip by
// reading strips of its children and combining them cell by cell, so that local
// operators are fused per strip and no whole-raster temporary is made.
//
//   class NegateNode final : public dalk::eval::Node {
//   public:
//       explicit NegateNode(dalk::eval::NodePtr child) { Adopt(std::move(child)); }
//       dalk::eval::CellKind type() const override { return Child(0).type(); }
//       void Read(dalk::eval::EvalContext& ctx, int32_t row0, int32_t rows, dalk::eval::Strip& out) override {
//           Child(0).Read(ctx, row0, rows, out);       // same rows, same cells
//           for (size_t cell = 0; cell < out.values.size(); ++cell)
//               if (out.valid[cell]) out.values[cell] = -out.values[cell];
//       }
//   };
//
// A focal node asks its child for a halo: Child(0).Read(ctx, row0 - k, rows + 2 * k, wide);
// rows outside the analysis window come back invalid, and a strip always spans every
// column of the window. A global node reads its child whole in Prepare with ReadWhole and
// serves strips from what it kept.
#pragma once

#include <cfloat>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace dalk::eval {

// Legacy cell kinds: integer cells are int32, float cells float32; arithmetic is in double.
enum class CellKind : int32_t { Int32 = 1, Float32 = 2 };

constexpr int32_t kIntNoData = -2147483647;   // 0x80000001
constexpr float kFloatNoData = -FLT_MAX;      // the grid I/O library's MISSINGFLOAT

// The grid every input is read on and every output is written on: north-up, square cells,
// row 0 at the top. The window's edges are cell edges.
struct AnalysisGrid {
    double xmin = 0, ymin = 0, xmax = 0, ymax = 0;
    double cellSize = 0;
    int32_t rows = 0;
    int32_t columns = 0;
    std::string wkt;   // spatial reference of the output; empty when unknown

    double CellCentreX(int32_t column) const { return xmin + (column + 0.5) * cellSize; }
    double CellCentreY(int32_t row) const { return ymax - (row + 0.5) * cellSize; }
};

// The largest analysis window: its output alone is then 64 GiB, and a statement over more
// would run for days. Refused before anything is allocated.
constexpr double kMaxWindowCells = 17179869184.0;   // 2^34
constexpr double kMaxWindowSide = 2147483647.0;     // rows or columns, as int32
// The most a node may hold of a whole window at once (ReadWhole: 9 bytes a cell).
constexpr double kMaxWholeBytes = 8589934592.0;     // 8 GiB

// Throws "Unable to set analysis window", naming the window's cells and bytes and the limits,
// when columns x rows passes kMaxWindowCells or a side passes kMaxWindowSide.
void CheckWindowSize(double columns, double rows);
// Throws "Unable to allocate memory", naming the bytes and the limit, before a node of the
// name allocates bytesPerCell for every cell of the window past kMaxWholeBytes.
void CheckWholeWindowBytes(const AnalysisGrid& grid, double bytesPerCell, const std::string& name);

// Rows [row0, row0 + rows) of the analysis grid, every column, row by row. Cell values are
// doubles; valid[i] == 0 marks NoData (its value is then meaningless). Row numbers may lie
// outside the window (a focal halo): such rows are invalid.
struct Strip {
    int32_t row0 = 0;
    int32_t rows = 0;
    int32_t columns = 0;
    std::vector<double> values;
    std::vector<uint8_t> valid;

    // Sizes the strip for the rows; keeps the buffers' room, so a strip reused per pass
    // allocates once. Contents are unspecified afterwards.
    void Reset(int32_t firstRow, int32_t rowCount, int32_t columnCount) {
        row0 = firstRow;
        rows = rowCount;
        columns = columnCount;
        const size_t cells = static_cast<size_t>(rowCount) * static_cast<size_t>(columnCount);
        values.resize(cells);
        valid.resize(cells);
    }
    size_t Index(int32_t row, int32_t column) const {   // row counted from row0
        return static_cast<size_t>(row) * static_cast<size_t>(columns) + static_cast<size_t>(column);
    }
    size_t CellCount() const { return values.size(); }
};

class EvalContext;

// One node of the expression tree. A node owns its children; its cell kind is fixed when
// it is built (the typing rules), before the analysis grid is known.
class Node {
public:
    // Frees the subtree without recursion: a long operator chain is a tree as deep as it is long.
    virtual ~Node();
    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;

    virtual CellKind type() const = 0;

    // Fills out with rows [row0, row0 + rows) of ctx.Grid(); out is reset by the node.
    // Throws EngineError to fail the statement.
    virtual void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) = 0;

    // Once per statement after the grid is settled and before the first Read; the default
    // prepares the children. A node that needs the grid (cell size, extent) or must see
    // its input whole does it here.
    virtual void Prepare(EvalContext& ctx);

    // Told by a parent that reads this node in strips overlapping by a halo (a focal
    // function), before Prepare; an input may choose a way of reading that suits it.
    virtual void ReadsOverlappingStrips() {}

    // A short name for messages (the function's name); empty for plain operators.
    virtual std::string Name() const { return {}; }

    // True when Read depends only on the children's strips of the same rows, keeps nothing
    // between calls but scratch buffers and reports nothing through the context. When every
    // node of a tree is local, the runner evaluates copies of the tree (parsed again) side by
    // side on worker threads, each on rows of its own.
    virtual bool IsLocal() const { return false; }

    // True for a node like a local one except that it reads its children a few rows beyond
    // the strip it fills (a focal or surface node). Trees of such and local nodes also run
    // on worker trees, in strips of about a tile row, so that the halo stays a small part
    // of the work.
    virtual bool ReadsHalo() const { return false; }

    const std::vector<std::unique_ptr<Node>>& Children() const { return children_; }

protected:
    void Adopt(std::unique_ptr<Node> child) { children_.push_back(std::move(child)); }
    Node& Child(size_t index) const { return *children_.at(index); }

private:
    std::vector<std::unique_ptr<Node>> children_;
};

using NodePtr = std::unique_ptr<Node>;

// The analysis mask's one rule: where the mask is NoData, a strip is NoData. Every input is
// read through it (so a focal function sees no cell outside the mask), and so is the output.
// scratch holds the mask's rows.
void ApplyMask(Node& mask, EvalContext& ctx, Strip& strip, Strip& scratch);

// The mask a leaf that reads a dataset applies to each strip it reads.
class LeafMask {
public:
    void SetMask(NodePtr mask) { m_mask = std::move(mask); }

protected:
    void PrepareMask(EvalContext& ctx) {
        if (m_mask) m_mask->Prepare(ctx);
    }
    void MaskOverlappingStrips() {
        if (m_mask) m_mask->ReadsOverlappingStrips();
    }
    void Mask(EvalContext& ctx, Strip& strip) {
        if (m_mask) ApplyMask(*m_mask, ctx, strip, m_strip);
    }

private:
    NodePtr m_mask;
    Strip m_strip;
};

// Where a legacy message goes (the grid I/O library's message hooks), which decides how
// the library's tables number it.
enum class MessageKind : int32_t {
    Argument = 22,   // argument-error keyword: "grid not exist", "integer grid only", ...
    Warning = 23,    // warning keyword: "ignore mask", ...
    Info = 24,       // informative keyword
    Parser = 25,     // parser sentence: "Syntax error ...", "Incorrect # of arguments in F", ...
    ErrorText = 26,  // a plain error sentence
    Command = 29,    // command-error keyword: "float grid only", "nbrhood size", ...
    Io = 30,         // I/O sentence with %1% places: "Grid %1% does not exist", ...
    WarningText = 27,  // a plain warning sentence
    InfoText = 28,     // a plain informative sentence
};

// Thrown by the parser, a builder or a node to fail the statement. The runner pushes the
// arguments (slot 18, in order), then the text to the slot of the kind; an I/O sentence goes
// to the pending-message list instead, with its prefix and its %n% places filled. GridEval
// answers -1. A sentence's subject (keyword, file or grid name) goes in args, not the text.
class EngineError : public std::runtime_error {
public:
    EngineError(MessageKind kind, std::string text, std::vector<std::string> args = {}, std::string prefix = {},
                size_t position = kNoPosition)
        : std::runtime_error(text), kind_(kind), text_(std::move(text)), args_(std::move(args)),
          prefix_(std::move(prefix)), position_(position) {}
    static constexpr size_t kNoPosition = static_cast<size_t>(-1);
    MessageKind kind() const { return kind_; }
    const std::string& text() const { return text_; }
    const std::vector<std::string>& args() const { return args_; }
    const std::string& prefix() const { return prefix_; }
    // Offset in the statement text where the fault lies (parser errors), else kNoPosition.
    size_t position() const { return position_; }

private:
    MessageKind kind_;
    std::string text_;
    std::vector<std::string> args_;
    std::string prefix_;
    size_t position_;
};

// What a node sees of the running statement.
class EvalContext {
public:
    virtual ~EvalContext() = default;
    virtual const AnalysisGrid& Grid() const = 0;
    // Throws the "Program interrupted by user" failure once the break signal was sent. Long
    // work inside one Read (a global node in Prepare) calls it now and then; the runner
    // calls it after every strip.
    virtual void CheckBreak() = 0;
    // Warnings and notes that do not fail the statement (slots 23, 24, 27, 28).
    virtual void Report(MessageKind kind, const std::string& text, const std::vector<std::string>& args = {}) = 0;
    // What a node reads once per statement and every tree of the statement then shares
    // read-only (a remap file's table): the first call for a key makes it, later calls (the
    // worker trees, prepared with the same context) get the same object. Called from Prepare,
    // on the statement's thread. The default shares nothing.
    virtual std::shared_ptr<const void> Shared(const std::string& key,
                                               const std::function<std::shared_ptr<const void>()>& make) {
        (void)key;
        return make();
    }
};

// Calls visit on every node of the tree, parents before children and children in order,
// without recursion; a visit answering false skips that node's children.
void VisitTree(const Node& root, const std::function<bool(const Node&)>& visit);

// Reads every row of the node's output, in strips, checking the break signal between
// them (for global nodes; memory is rows x columns x 9 bytes).
void ReadWhole(Node& node, EvalContext& ctx, Strip& out);

// Cell value helpers shared by the families.
// An integer result that does not fit int32 (or hits the NoData code) is NoData.
inline bool FitsInt32(double value) {
    return value > static_cast<double>(kIntNoData) && value <= 2147483647.0;
}

}  // namespace dalk::eval
