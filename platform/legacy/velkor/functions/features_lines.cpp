// Grids of line cells to polylines:
//   GRIDLINESHAPE(G, POSITIVE | DATA, <tolerance>, WEED | NOWEED)   line cells (data cells,
//       or only those above 0 with POSITIVE) joined centre to centre into arcs, with nodes
//       where lines end or meet; fields ARCID, GRID_CODE, FROM_NODE, TO_NODE.
//   STREAMSHAPE(<streams>, <flow direction>[, WEED | NOWEED])   stream cells followed down
//       the D8 flow direction (1 east, 2 south-east, 4 south, ..., 128 north-east), one arc
//       from each source or junction to the next junction or the outlet; the same fields.
//       The arcs go to the library's stream writer callbacks when it installed them.
// Cells join 4-connected, and diagonally only where no line cell shares both neighbours
// (so an L of cells is one bend, not a triangle); cells of different values never join.
// WEED thins each arc with Douglas-Peucker at the tolerance (half a cell when it is 0 or
// missing).
#include "platform/legacy/quennet/quennet.h"
#include "platform/legacy/velkor/eval/output_hooks.h"
#include "platform/legacy/velkor/features/feature_sink.h"
#include "platform/legacy/velkor/features/writer_callbacks.h"
#include "platform/legacy/velkor/functions/features_common.h"

#include <array>
#include <cmath>

namespace dalk::eval::functions::features {
namespace {
namespace df = dalk::features;

// Neighbour offsets in D8 order: east, south-east, south, south-west, west, north-west,
// north, north-east (code 1 << index).
constexpr std::array<int32_t, 8> kDColumn = {1, 1, 0, -1, -1, -1, 0, 1};
// Rows count southwards, so south is +1. Two properties of this order are relied on below: odd
// indices are the diagonals, and the opposite of d is (d + 4) % 8. South-east, index 1, steps (+1,
// +1) and its opposite, index 5, steps (-1, -1).
constexpr std::array<int32_t, 8> kDRow = {0, 1, 1, 1, 0, -1, -1, -1};

// One polyline from node to node, its points running from fromNode to toNode. On a closed loop
// both ends are the same node.
struct Arc {
    std::vector<quennet::Point> points;
    int32_t gridCode = 0;
    int32_t fromNode = 0, toNode = 0;
};

// Writes arcs to a shapefile or the stream callbacks.
class ArcOutput {
public:
    // Opens the output at once, through the callbacks if they are asked for and installed, else as
    // a shapefile. Afterwards m_sink is null exactly when the callbacks are in use, which Write
    // and Commit go by. If open fails the constructor throws, so the destructor does not run and
    // close is not called.
    ArcOutput(std::string function, const std::string& target, const AnalysisGrid& grid, bool callbacks)
        : m_function(std::move(function)), m_target(target) {
        if (callbacks) m_callbacks = df::InstalledStreamCallbacks();
        if (m_callbacks.Installed()) {
            if (m_callbacks.open(target.c_str()) != 0) FailArgument(m_function, "create file", target);
            return;
        }
        std::string reason;
        m_sink = df::FeatureSink::Create(target, wkbLineString,
                                         {{"ARCID", OFTInteger, 9, 0}, {"GRID_CODE", OFTInteger, 9, 0},
                                          {"FROM_NODE", OFTInteger, 9, 0}, {"TO_NODE", OFTInteger, 9, 0}},
                                         grid.wkt, reason);
        if (!m_sink) FailArgument(m_function, "create file", target + " (" + reason + ")");
    }
    // Closes the library's writer on success and on an exception alike. A shapefile is finished by
    // Commit instead, which the caller must reach.
    ~ArcOutput() {
        if (m_callbacks.Installed()) m_callbacks.close();
    }
    // A copy would call close a second time for the same open.
    ArcOutput(const ArcOutput&) = delete;
    ArcOutput& operator=(const ArcOutput&) = delete;

    // Numbers the arc and hands it to whichever output is open. ARCID counts the arcs that get
    // here, from 1, so those dropped by Emit leave no gaps.
    void Write(const Arc& arc) {
        ++m_arcId;
        std::vector<double> xy;
        for (const quennet::Point& point : arc.points) {
            xy.push_back(point.x);
            xy.push_back(point.y);
        }
        if (!m_sink) {
            // The count is in points while xy holds two doubles for each: an arc of 3 points
            // passes 3 and six doubles.
            const int32_t result = m_callbacks.line(m_arcId, arc.gridCode, arc.fromNode, arc.toNode,
                                                    static_cast<int32_t>(arc.points.size()), xy.data());
            if (result == -11) throw EngineError(MessageKind::Io, "out of memory");
            if (result != 0) FailText(m_function, "the arc could not be written to " + m_target + " (" + std::to_string(result) + ")");
            return;
        }
        OGRGeometryH line = LineGeometry(xy);
        std::string reason;
        const bool ok = m_sink->Add(line, {static_cast<double>(m_arcId), static_cast<double>(arc.gridCode),
                                           static_cast<double>(arc.fromNode), static_cast<double>(arc.toNode)},
                                    reason);
        // Freed before the result is looked at, because FailText leaves the function and the
        // geometry would leak.
        OGR_G_DestroyGeometry(line);
        if (!ok) FailText(m_function, reason);
    }
    void Commit() {
        std::string reason;
        if (m_sink && !m_sink->Commit(reason)) FailText(m_function, "cannot write " + m_target + " (" + reason + ")");
    }

private:
    std::string m_function, m_target;
    df::StreamCallbacks m_callbacks;
    std::unique_ptr<df::FeatureSink> m_sink;
    int32_t m_arcId = 0;
};

// Base of the two line tracers, holding what they share: node numbering, and the thinning and
// length test before an arc is written. ResetNodes must run before the first NodeId of an output,
// since it sizes the table that NodeId indexes unchecked.
class LinesNode : public Node, public OwnOutputNode {
public:
    LinesNode(std::string name, bool weed, double tolerance) : name_(std::move(name)), weed_(weed), tolerance_(tolerance) {}
    CellKind type() const override { return CellKind::Int32; }
    std::string Name() const override { return name_; }
    void Read(EvalContext&, int32_t, int32_t, Strip&) override { FailText(name_, "writes features, not cells"); }

protected:
    // Node ids by cell, numbered from 1 in the order they are first met.
    int32_t NodeId(size_t cell) {
        // Zero marks a cell without a number yet, which is why ids start at 1. Arcs that end on
        // the same cell get the same id, and this is what connects them in FROM_NODE and TO_NODE.
        int32_t& id = nodes_[cell];
        if (id == 0) id = ++nodeCount_;
        return id;
    }
    void Emit(ArcOutput& output, Arc& arc, const AnalysisGrid& grid) {
        // A stream head that drains to no stream cell gives an arc of a single point, which is no
        // line.
        if (arc.points.size() < 2) return;
        // A tolerance of 0 stands for half a cell: 15 on a grid of 30 unit cells. The arc is
        // changed in place, so the caller's points are the thinned ones afterwards.
        if (weed_) arc.points = quennet::Simplify(arc.points, tolerance_ > 0 ? tolerance_ : grid.cellSize / 2);
        output.Write(arc);
    }
    void ResetNodes(size_t cells) {
        nodes_.assign(cells, 0);
        nodeCount_ = 0;
    }
    std::string name_;
    bool weed_;
    double tolerance_;

private:
    std::vector<int32_t> nodes_;
    int32_t nodeCount_ = 0;
};

class GridLineShapeNode final : public LinesNode {
public:
    GridLineShapeNode(NodePtr child, bool positive, double tolerance, bool weed)
        : LinesNode("GRIDLINESHAPE", weed, tolerance), positive_(positive) {
        Adopt(std::move(child));
    }
    void CheckTarget(const std::string& target) const override { CheckShapefileTarget(name_, target); }

    // Turns the line cells into a graph held as link bits, marks the cells that are nodes, then
    // walks the links and removes each as it is crossed. Since a crossed link is gone from both of
    // its ends, no stretch is written twice.
    void WriteOutput(EvalContext& ctx, const std::string& target, Node* mask) override {
        const AnalysisGrid& grid = ctx.Grid();
        Strip cells;
        ReadWhole(Child(0), ctx, cells);
        ApplyMask(ReadMask(mask, ctx), cells);
        const int32_t rows = grid.rows, columns = grid.columns;
        // The bounds are tested before the index is formed, so neighbours beyond the edge can be
        // asked about and simply count as no line.
        auto isLine = [&](int32_t row, int32_t column) {
            if (row < 0 || column < 0 || row >= rows || column >= columns) return false;
            const size_t index = cells.Index(row, column);
            return cells.valid[index] && (!positive_ || cells.values[index] > 0);
        };
        auto value = [&](int32_t row, int32_t column) { return cells.values[cells.Index(row, column)]; };
        // links[cell] bit d: the cell joins its neighbour in direction d.
        std::vector<uint8_t> links(cells.CellCount(), 0);
        for (int32_t row = 0; row < rows; ++row)
            for (int32_t column = 0; column < columns; ++column) {
                if (!isLine(row, column)) continue;
                uint8_t bits = 0;
                for (int32_t d = 0; d < 8; ++d) {
                    const int32_t r = row + kDRow[d], c = column + kDColumn[d];
                    if (!isLine(r, c) || value(r, c) != value(row, column)) continue;
                    // With line cells at (0,0), (0,1) and (1,1), the diagonal from the first to
                    // the last is refused because (0,1) is a line cell, leaving one arc of three
                    // points. A corner cell blocks the diagonal whatever its value. The test looks
                    // at the same two corners from either end, so links are always mutual, as
                    // trace requires.
                    if (d % 2 == 1 && (isLine(row + kDRow[d], column) || isLine(row, column + kDColumn[d]))) continue;
                    bits = static_cast<uint8_t>(bits | (1u << d));
                }
                links[cells.Index(row, column)] = bits;
            }
        auto degree = [&](size_t cell) { return __builtin_popcount(links[cell]); };
        ResetNodes(cells.CellCount());
        // The stream callbacks are not asked for here, so the output is a shapefile even when they
        // are installed, in keeping with CheckTarget.
        ArcOutput output(name_, target, grid, false);
        // Two passes over the rows, each row a step.
        ProgressRun progress(name_, 2 * rows);
        auto centre = [&](int32_t row, int32_t column) { return quennet::Point{grid.CellCentreX(column), grid.CellCentreY(row)}; };
        // Follows the arc leaving (row, column) in direction d, using up the links it crosses.
        auto trace = [&](int32_t row, int32_t column, int32_t d) {
            Arc arc;
            arc.gridCode = static_cast<int32_t>(value(row, column));
            arc.fromNode = NodeId(cells.Index(row, column));
            arc.points.push_back(centre(row, column));
            for (;;) {
                // The link is cleared here and, after the step, in the cell arrived at, where it
                // is the opposite direction. Clearing only one side would let the arc turn back at
                // once or be traced again from its far end.
                links[cells.Index(row, column)] = static_cast<uint8_t>(links[cells.Index(row, column)] & ~(1u << d));
                row += kDRow[d];
                column += kDColumn[d];
                const size_t here = cells.Index(row, column);
                links[here] = static_cast<uint8_t>(links[here] & ~(1u << ((d + 4) % 8)));
                arc.points.push_back(centre(row, column));
                // The test for no links left also guards the next step, as __builtin_ctz of zero
                // is undefined.
                if (nodeCell_[here] || links[here] == 0) {
                    arc.toNode = NodeId(here);
                    break;
                }
                // A cell that is no node had two links and has just lost the one it was entered
                // by, so a single bit is left and the way on is unambiguous.
                d = __builtin_ctz(links[here]);
            }
            Emit(output, arc, grid);
        };
        nodeCell_.assign(cells.CellCount(), 0);
        // Ends have one link and junctions three or more; a cell with two is passed through, and
        // one without links yields nothing. This is recorded before tracing starts because trace
        // removes links, and a junction with two left would no longer look like one.
        for (size_t cell = 0; cell < cells.CellCount(); ++cell) nodeCell_[cell] = links[cell] != 0 && degree(cell) != 2;
        // Arcs between nodes first, then the closed loops that are left.
        for (int32_t pass = 0; pass < 2; ++pass)
            for (int32_t row = 0; row < rows; ++row) {
                for (int32_t column = 0; column < columns; ++column) {
                    const size_t cell = cells.Index(row, column);
                    if (pass == 0 && !nodeCell_[cell]) continue;
                    // Whatever links survive the first pass lie on rings without a node. A 2 by 2
                    // block of equal cells is one: the walk leaves its top left cell eastwards,
                    // goes round and stops on the mark, giving five points and the same node at
                    // both ends.
                    if (pass == 1 && links[cell]) nodeCell_[cell] = 1;   // a loop starts and ends here
                    while (links[cell]) trace(row, column, __builtin_ctz(links[cell]));
                    // The mark served only the loop just traced.
                    if (pass == 1) nodeCell_[cell] = 0;
                }
                progress.Step(ctx);
            }
        output.Commit();
    }

private:
    bool positive_;
    std::vector<uint8_t> nodeCell_;
};

const bool s_gridlineshape = RegisterFunction({
    "GRIDLINESHAPE", 1, 4,
    {{kExpression, {}}, {kKeyword | kDefault, {"POSITIVE", "DATA"}}, {kNumber | kDefault, {}},
     {kKeyword | kDefault, {"WEED", "NOWEED"}}},
    TypeRule::Integer,
    [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
        if (args[0].node->type() != CellKind::Int32) FailArgument("GRIDLINESHAPE", "integer grid only", args[0].node->Name());
        // Only an explicit POSITIVE restricts the cells; left out or "#", zero and negative values
        // are lines too. WEED likewise has to be given for any thinning.
        const bool positive = args.size() > 1 && args[1].kind == kKeyword && args[1].text == "POSITIVE";
        const double tolerance = args.size() > 2 && args[2].kind == kNumber ? args[2].number : 0.0;
        // The text can be read here because a missing or default tolerance is 0 and passes, so a
        // failing one came from args[2].
        if (!std::isfinite(tolerance) || tolerance < 0) FailArgument("GRIDLINESHAPE", "weed tolerance", args[2].text);
        const bool weed = args.size() > 3 && args[3].kind == kKeyword && args[3].text == "WEED";
        return std::make_unique<GridLineShapeNode>(std::move(args[0].node), positive, tolerance, weed);
    }});

class StreamShapeNode final : public LinesNode {
public:
    StreamShapeNode(NodePtr streams, NodePtr directions, bool weed) : LinesNode("STREAMSHAPE", weed, 0) {
        Adopt(std::move(streams));
        Adopt(std::move(directions));
    }
    // Mirrors the choice made in ArcOutput: the target has to suit a shapefile only when no
    // callbacks will take the arcs.
    void CheckTarget(const std::string& target) const override {
        if (!df::InstalledStreamCallbacks().Installed()) CheckShapefileTarget(name_, target);
    }

    // Reduces both grids to one downstream cell per stream cell, then walks down from every head
    // to the next. In a row draining east with values 3, 3, 5, 5, the heads are the first and
    // third cells: one arc of code 3 covers the first three cells from node 1 to 2, another of
    // code 5 the last two from node 2 to 3.
    void WriteOutput(EvalContext& ctx, const std::string& target, Node* mask) override {
        const AnalysisGrid& grid = ctx.Grid();
        Strip streams, directions;
        ReadWhole(Child(0), ctx, streams);
        // Masking the streams is enough: a direction is used only where the stream cell is valid,
        // and a masked cell is not accepted as a downstream neighbour either.
        ApplyMask(ReadMask(mask, ctx), streams);
        ReadWhole(Child(1), ctx, directions);
        const int32_t rows = grid.rows, columns = grid.columns;
        const size_t cellCount = streams.CellCount();
        constexpr size_t kNone = static_cast<size_t>(-1);
        // The stream cell each stream cell drains to, or none.
        std::vector<size_t> down(cellCount, kNone);
        // Counts the stream cells that drain into each cell. lastUpstream keeps just the latest of
        // them, so it identifies the upstream cell only where the count is 1.
        std::vector<int32_t> upstream(cellCount, 0);
        std::vector<size_t> lastUpstream(cellCount, kNone);
        for (int32_t row = 0; row < rows; ++row)
            for (int32_t column = 0; column < columns; ++column) {
                const size_t cell = streams.Index(row, column);
                if (!streams.valid[cell] || !directions.valid[cell]) continue;
                const double code = directions.values[cell];
                int32_t d = -1;
                // Only exact powers of two match: 4 gives index 2, south, while 0 or a combined
                // code such as 3 leaves d at -1.
                for (int32_t bit = 0; bit < 8; ++bit)
                    if (code == static_cast<double>(1 << bit)) d = bit;
                if (d < 0) continue;   // a sink or an undefined direction ends the stream here
                const int32_t r = row + kDRow[d], c = column + kDColumn[d];
                // A direction off the grid makes this cell an outlet, as does one towards a cell
                // that is no stream, below.
                if (r < 0 || c < 0 || r >= rows || c >= columns) continue;
                const size_t next = streams.Index(r, c);
                if (!streams.valid[next]) continue;
                down[cell] = next;
                ++upstream[next];
                lastUpstream[next] = cell;
            }
        // Heads are sources (nothing upstream), junctions (two or more) and cells whose single
        // upstream cell has another value. The count is tested first, so lastUpstream is read only
        // when it holds a cell and not kNone.
        auto isHead = [&](size_t cell) {
            return streams.valid[cell] &&
                   (upstream[cell] != 1 || streams.values[lastUpstream[cell]] != streams.values[cell]);
        };
        ResetNodes(cellCount);
        ArcOutput output(name_, target, grid, true);
        ProgressRun progress(name_, rows);
        auto centre = [&](size_t cell) {
            // Undoes the row by row numbering: with 5 columns, cell 7 is column 2 of row 1.
            return quennet::Point{grid.CellCentreX(static_cast<int32_t>(cell % static_cast<size_t>(columns))),
                                  grid.CellCentreY(static_cast<int32_t>(cell / static_cast<size_t>(columns)))};
        };
        for (int32_t row = 0; row < rows; ++row) {
            for (int32_t column = 0; column < columns; ++column) {
                const size_t head = streams.Index(row, column);
                if (!isHead(head)) continue;
                Arc arc;
                arc.gridCode = static_cast<int32_t>(streams.values[head]);
                arc.fromNode = NodeId(head);
                arc.points.push_back(centre(head));
                size_t at = head;
                // A loop in the directions has no head on it, and a walk from a head into
                // one stops after as many steps as there are cells.
                for (size_t steps = 0; steps < cellCount; ++steps) {
                    const size_t next = down[at];
                    // The outlet: the arc ends on the last cell reached, which is the head itself
                    // if it drains nowhere.
                    if (next == kNone) break;
                    arc.points.push_back(centre(next));
                    at = next;
                    // Tested after the point is added, so the arc reaches the centre of the
                    // junction and meets the arc that starts there. A cell that is no head has one
                    // upstream cell, so arcs do not overlap between heads.
                    if (isHead(next)) break;
                }
                arc.toNode = NodeId(at);
                Emit(output, arc, grid);
            }
            progress.Step(ctx);
        }
        output.Commit();
    }
};

const bool s_streamshape = RegisterFunction({
    "STREAMSHAPE", 2, 3, {{kExpression, {}}, {kExpression, {}}, {kKeyword | kDefault, {"WEED", "NOWEED"}}},
    TypeRule::Integer,
    [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
        // The direction codes are compared for equality with whole numbers, so a float grid is
        // refused here.
        if (args[1].node->type() != CellKind::Int32) FailArgument("STREAMSHAPE", "integer grid only", args[1].node->Name());
        const bool weed = args.size() > 2 && args[2].kind == kKeyword && args[2].text == "WEED";
        return std::make_unique<StreamShapeNode>(std::move(args[0].node), std::move(args[1].node), weed);
    }});

}  // namespace
}  // namespace dalk::eval::functions::features
