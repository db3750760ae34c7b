/*
 * Computes each output cell from the cells around it: sum, mean, minimum, maximum, standard
 * deviation or most frequent value. A node is built from the statement, turns its neighbourhood
 * text into cells in Prepare, and must be prepared before Read, which needs the window's reach to
 * ask its child for extra rows above and below. Read passes that taller strip to FocalStrip, which
 * picks a column-aggregate pass for plain rectangles or a member-by-member pass for the rest. Both
 * passes shrink the window at the grid's border, and both work in scratch buffers owned by the
 * node.
 */
#include "platform/legacy/velkor/functions/focal.h"

#include "platform/legacy/velkor/eval/functions.h"
#include "platform/legacy/velkor/functions/file_argument.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dalk::eval::functions {
namespace {

// Splits the statistics that RectangleStrip handles: these two fill the column sums, the others
// the column minima and maxima.
bool NeedsSum(FocalStatistic s) { return s == FocalStatistic::Sum || s == FocalStatistic::Mean; }

// Rectangles without weights: column aggregates over the window's rows, then a pass along
// the row. Counts slide always; sums slide only for whole numbers, where double sums are
// exact, so a spike or an infinity in float data cannot spoil the cells after it.
void RectangleStrip(FocalStatistic statistic, const Neighbourhood& nbr, bool noDataRule, bool integerInput,
                    const Strip& in, int32_t gridRows, int32_t outRow0, int32_t outRows, Strip& out,
                    FocalScratch& scratch) {
    const int32_t columns = in.columns;
    const size_t width = static_cast<size_t>(columns);
    // Sizes the buffers once for the strip's width; the fills inside the row loop then only reset
    // them.
    scratch.columnSum.assign(width, 0.0);
    scratch.columnMin.assign(width, 0.0);
    scratch.columnMax.assign(width, 0.0);
    scratch.columnCount.assign(width, 0);
    scratch.columnBad.assign(width, 0);
    const bool sum = NeedsSum(statistic);
    const double inf = std::numeric_limits<double>::infinity();

    for (int32_t row = 0; row < outRows; ++row) {
        const int32_t gridRow = outRow0 + row;
        // Window rows off the grid are cut away, so they count neither as values nor as NoData.
        // With up = down = 1, grid row 0 uses rows 0 and 1 only.
        const int32_t firstRow = std::max(0, gridRow - nbr.up), lastRow = std::min(gridRows - 1, gridRow + nbr.down);
        std::fill(scratch.columnSum.begin(), scratch.columnSum.end(), 0.0);
        // The infinities are neutral starts: a column without a valid cell keeps them and cannot
        // win the minimum or maximum taken along the row.
        std::fill(scratch.columnMin.begin(), scratch.columnMin.end(), inf);
        std::fill(scratch.columnMax.begin(), scratch.columnMax.end(), -inf);
        std::fill(scratch.columnCount.begin(), scratch.columnCount.end(), 0);
        std::fill(scratch.columnBad.begin(), scratch.columnBad.end(), 0);
        for (int32_t windowRow = firstRow; windowRow <= lastRow; ++windowRow) {
            // The input strip starts at its own row0, so a grid row has to be shifted before
            // indexing. The strip must hold every grid row from firstRow to lastRow.
            const size_t base = in.Index(windowRow - in.row0, 0);
            const double* values = in.values.data() + base;
            const uint8_t* valid = in.valid.data() + base;
            for (size_t c = 0; c < width; ++c) {
                if (!valid[c]) {
                    ++scratch.columnBad[c];
                    continue;
                }
                ++scratch.columnCount[c];
                if (sum) scratch.columnSum[c] += values[c];
                else {
                    scratch.columnMin[c] = std::min(scratch.columnMin[c], values[c]);
                    scratch.columnMax[c] = std::max(scratch.columnMax[c], values[c]);
                }
            }
        }

        const size_t outBase = out.Index(row, 0);
        int64_t count = 0, bad = 0;
        double slidingSum = 0;
        // The main loop adds only the entering column, so the columns before it must already be
        // in. With right = 1, column 0 is added here, c = 0 then adds column 1, and c = 2 with
        // left = 1 adds column 3 and drops column 0.
        for (int32_t c = 0; c < std::min(columns, nbr.right); ++c) {   // the span of column -1
            count += scratch.columnCount[c];
            bad += scratch.columnBad[c];
            slidingSum += scratch.columnSum[c];
        }
        for (int32_t c = 0; c < columns; ++c) {
            const int32_t enter = c + nbr.right, leave = c - nbr.left - 1;
            if (enter < columns) {
                count += scratch.columnCount[enter];
                bad += scratch.columnBad[enter];
                slidingSum += scratch.columnSum[enter];
            }
            if (leave >= 0) {
                count -= scratch.columnCount[leave];
                bad -= scratch.columnBad[leave];
                slidingSum -= scratch.columnSum[leave];
            }
            double& result = out.values[outBase + c];
            uint8_t& ok = out.valid[outBase + c];
            // Under the NODATA rule one missing cell in the window blanks the result; otherwise
            // only a window without valid cells does. Columns beyond the border never reach bad,
            // so the rule does not blank the grid's edge.
            if (count == 0 || (noDataRule && bad > 0)) {
                ok = 0;
                result = 0;
                continue;
            }
            ok = 1;
            const int32_t spanFirst = std::max(0, c - nbr.left), spanLast = std::min(columns - 1, c + nbr.right);
            if (sum) {
                double total = slidingSum;
                // For float input the column sums are added afresh for each cell, which costs the
                // window's width per cell but never subtracts anything.
                if (!integerInput) {
                    total = 0;
                    for (int32_t s = spanFirst; s <= spanLast; ++s) total += scratch.columnSum[s];
                }
                result = statistic == FocalStatistic::Sum ? total : total / static_cast<double>(count);
            } else if (statistic == FocalStatistic::Minimum) {
                // count > 0 here, so at least one column of the span holds a real value rather
                // than the starting infinity.
                result = *std::min_element(scratch.columnMin.begin() + spanFirst, scratch.columnMin.begin() + spanLast + 1);
            } else {
                result = *std::max_element(scratch.columnMax.begin() + spanFirst, scratch.columnMax.begin() + spanLast + 1);
            }
        }
        // Lets a caller act between rows; FocalNode uses it to check for a break during long
        // strips.
        if (scratch.afterRow) scratch.afterRow();
    }
}

double Majority(std::vector<double>& values) {
    // Sorting puts equal values side by side, so one pass finds the longest run: 3 1 3 1 2 becomes
    // 1 1 2 3 3, and 1 wins the tie with 3. The list must not be empty, and the caller's order is
    // lost.
    std::sort(values.begin(), values.end());
    double best = values[0];
    size_t bestRun = 0;
    for (size_t start = 0; start < values.size();) {
        size_t end = start + 1;
        while (end < values.size() && values[end] == values[start]) ++end;
        if (end - start > bestRun) {   // strictly more: the smaller value keeps a tie
            bestRun = end - start;
            best = values[start];
        }
        start = end;
    }
    return best;
}

// Divides by the number of values, not by one less, so a single value gives 0; for 2 and 4 the
// mean is 3 and the result 1. An empty list would divide by zero, so ShapeStrip calls it only with
// count > 0.
double PopulationStd(const std::vector<double>& values) {
    double mean = 0;
    for (const double v : values) mean += v;
    mean /= static_cast<double>(values.size());
    double squares = 0;
    for (const double v : values) squares += (v - mean) * (v - mean);
    return std::sqrt(squares / static_cast<double>(values.size()));
}

// Any shape: the members grouped by row; interior columns skip the column test. One copy
// per statistic, so that the inner loop keeps only the sums that statistic needs.
template <FocalStatistic statistic>
void ShapeStrip(const Neighbourhood& nbr, bool noDataRule, const Strip& in, int32_t gridRows, int32_t outRow0,
                int32_t outRows, Strip& out, FocalScratch& scratch) {
    // The groups outlive the call, so members left by the previous strip must go before the new
    // ones are added; clearing each group rather than the outer vector keeps its memory.
    for (std::vector<NeighbourCell>& group : scratch.rowsOfCells) group.clear();
    scratch.rowsOfCells.resize(static_cast<size_t>(nbr.up + nbr.down + 1));
    // Group 0 is the window's top row: with up = 2 a member at row -2 goes to group 0 and one at
    // row 0 to group 2. Member rows must therefore lie between -up and down.
    for (const NeighbourCell& cell : nbr.cells) scratch.rowsOfCells[static_cast<size_t>(cell.row + nbr.up)].push_back(cell);
    const int32_t columns = in.columns;
    constexpr bool collect = statistic == FocalStatistic::Std || statistic == FocalStatistic::Majority;
    const double inf = std::numeric_limits<double>::infinity();

    for (int32_t row = 0; row < outRows; ++row) {
        const int32_t gridRow = outRow0 + row;
        for (int32_t c = 0; c < columns; ++c) {
            // True when the whole window fits between the side borders; with left = right = 1 and
            // 5 columns that is columns 1 to 3.
            const bool interior = c - nbr.left >= 0 && c + nbr.right < columns;
            double total = 0, weights = 0, low = inf, high = -inf;
            int64_t count = 0;
            bool bad = false;
            scratch.values.clear();
            // The break below leaves only the inner loop, so bad is tested here too, to stop the
            // remaining rows.
            for (size_t group = 0; group < scratch.rowsOfCells.size() && !bad; ++group) {
                const int32_t windowRow = gridRow + static_cast<int32_t>(group) - nbr.up;
                if (windowRow < 0 || windowRow >= gridRows) continue;
                const size_t base = in.Index(windowRow - in.row0, 0);
                for (const NeighbourCell& cell : scratch.rowsOfCells[group]) {
                    const int32_t column = c + cell.column;
                    if (!interior && (column < 0 || column >= columns)) continue;
                    const size_t index = base + static_cast<size_t>(column);
                    if (!in.valid[index]) {
                        if (noDataRule) {
                            bad = true;
                            break;
                        }
                        continue;
                    }
                    const double value = in.values[index];
                    ++count;
                    if constexpr (statistic == FocalStatistic::Sum || statistic == FocalStatistic::Mean) {
                        // Only weights of valid cells are added. For weights 1, 2, 1 over 10, 20
                        // and NoData the total is 50 and the weights 3, so the mean is 50 / 3,
                        // while the sum stays 50 without rescaling.
                        total += cell.weight * value;
                        weights += cell.weight;
                    }
                    if constexpr (statistic == FocalStatistic::Minimum) low = std::min(low, value);
                    if constexpr (statistic == FocalStatistic::Maximum) high = std::max(high, value);
                    if constexpr (collect) scratch.values.push_back(value);
                }
            }
            const size_t outIndex = out.Index(row, c);
            bool ok = !bad && count > 0;
            double result = 0;
            if (ok) {
                if constexpr (statistic == FocalStatistic::Sum) result = total;
                if constexpr (statistic == FocalStatistic::Mean) {
                    // Weights can cancel, as -1 and 1 do; the mean is then NoData instead of a
                    // division by zero.
                    ok = weights != 0;
                    result = ok ? total / weights : 0;
                }
                if constexpr (statistic == FocalStatistic::Minimum) result = low;
                if constexpr (statistic == FocalStatistic::Maximum) result = high;
                if constexpr (statistic == FocalStatistic::Std) result = PopulationStd(scratch.values);
                if constexpr (statistic == FocalStatistic::Majority) result = Majority(scratch.values);
            }
            out.values[outIndex] = result;
            out.valid[outIndex] = ok ? 1 : 0;
        }
        if (scratch.afterRow) scratch.afterRow();
    }
}

}  // namespace

void FocalStrip(FocalStatistic statistic, const Neighbourhood& nbr, bool noDataIfAnyMissing, bool integerInput,
                const Strip& in, int32_t gridRows, int32_t outRow0, int32_t outRows, Strip& out, FocalScratch& scratch) {
    out.Reset(outRow0, outRows, in.columns);
    // A standard deviation or a majority cannot be had from column sums, minima and maxima, so
    // even rectangles take the member-by-member way for them.
    const bool rectangleKernel = nbr.shape == NeighbourhoodShape::Rectangle && statistic != FocalStatistic::Std &&
                                 statistic != FocalStatistic::Majority;
    if (rectangleKernel)
        RectangleStrip(statistic, nbr, noDataIfAnyMissing, integerInput, in, gridRows, outRow0, outRows, out, scratch);
    else
        switch (statistic) {
        // Turns the run-time statistic into a template argument, one instance for each.
        case FocalStatistic::Mean:
            return ShapeStrip<FocalStatistic::Mean>(nbr, noDataIfAnyMissing, in, gridRows, outRow0, outRows, out, scratch);
        case FocalStatistic::Sum:
            return ShapeStrip<FocalStatistic::Sum>(nbr, noDataIfAnyMissing, in, gridRows, outRow0, outRows, out, scratch);
        case FocalStatistic::Minimum:
            return ShapeStrip<FocalStatistic::Minimum>(nbr, noDataIfAnyMissing, in, gridRows, outRow0, outRows, out, scratch);
        case FocalStatistic::Maximum:
            return ShapeStrip<FocalStatistic::Maximum>(nbr, noDataIfAnyMissing, in, gridRows, outRow0, outRows, out, scratch);
        case FocalStatistic::Std:
            return ShapeStrip<FocalStatistic::Std>(nbr, noDataIfAnyMissing, in, gridRows, outRow0, outRows, out, scratch);
        case FocalStatistic::Majority:
            return ShapeStrip<FocalStatistic::Majority>(nbr, noDataIfAnyMissing, in, gridRows, outRow0, outRows, out, scratch);
        }
}

namespace {

std::string LowerWord(const std::string& text) {
    const size_t start = text.find_first_not_of(" \t");
    if (start == std::string::npos) return {};
    // Without a blank after the word the length is huge and substr cuts it at the end of the text.
    // "  Weight k.txt" gives "Weight", lowered below.
    std::string word = text.substr(start, text.find_first_of(" \t", start) - start);
    for (char& c : word)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return word;
}

// Keeps the neighbourhood as text until Prepare, since parsing needs the analysis cell size; the
// result type is settled earlier, from the first word alone.
class FocalNode final : public Node {
public:
    FocalNode(std::string name, FocalStatistic statistic, NodePtr child, std::string neighbourhood, bool noDataRule)
        : name_(std::move(name)), statistic_(statistic), text_(std::move(neighbourhood)), noDataRule_(noDataRule) {
        Adopt(std::move(child));
        const std::string shape = LowerWord(text_);
        const bool weighted = shape == "weight" || shape == "lowpass" || shape == "highpass";
        const bool integerInput = Child(0).type() == CellKind::Int32;
        // Means and deviations are fractional, and so may be weighted sums, hence Float32. An
        // unweighted sum of integers stays Int32, and the remaining statistics return one of the
        // input's values, so they keep its type.
        switch (statistic_) {
        case FocalStatistic::Mean:
        case FocalStatistic::Std: type_ = CellKind::Float32; break;
        case FocalStatistic::Sum: type_ = integerInput && !weighted ? CellKind::Int32 : CellKind::Float32; break;
        default: type_ = Child(0).type(); break;
        }
    }

    CellKind type() const override { return type_; }
    std::string Name() const override { return name_; }
    bool ReadsHalo() const override { return true; }

    void Prepare(EvalContext& ctx) override {
        Node::Prepare(ctx);
        // File names in the text go through ResolveFileArgument, so a relative kernel file is
        // sought in the engine workspace.
        ParsedNeighbourhood parsed = ParseNeighbourhood(text_, ctx.Grid().cellSize, ResolveFileArgument);
        switch (parsed.error) {
        case NeighbourhoodError::None: break;
        // The detail goes as the argument, so the numbered text shows it at its "%1".
        case NeighbourhoodError::UnknownShape:
            throw EngineError(MessageKind::Parser, "Unknown keyword", {parsed.detail}, name_);
        case NeighbourhoodError::BadSize: throw EngineError(MessageKind::Command, "nbrhood size", {}, name_);
        case NeighbourhoodError::BadIrregular:
            throw EngineError(MessageKind::Parser, "Invalid IRREGULAR neighborhood mask", {parsed.detail}, name_);
        case NeighbourhoodError::BadWeight:
            throw EngineError(MessageKind::Parser, "Invalid WEIGHT neighborhood mask", {parsed.detail}, name_);
        case NeighbourhoodError::KernelFile:
            throw EngineError(MessageKind::Parser, "Unable to open file", {parsed.detail}, name_);
        }
        // Reached only without an error, as every other case throws.
        nbr_ = std::move(parsed.neighbourhood);
    }

    void Read(EvalContext& ctx, int32_t row0, int32_t rows, Strip& out) override {
        // For rows 10 to 19 with up = down = 1 the child is asked for 12 rows from row 9. At the
        // grid's edge the request runs past it, but FocalStrip skips such rows.
        Child(0).Read(ctx, row0 - nbr_.up, rows + nbr_.up + nbr_.down, halo_);
        // Only neighbourhoods of many cells make a strip's rows slow enough to matter.
        if (nbr_.cells.size() >= 1024) scratch_.afterRow = [&ctx] { ctx.CheckBreak(); };
        // The child's type is passed, not this node's: a mean of integers is Float32 yet may still
        // use sliding sums.
        FocalStrip(statistic_, nbr_, noDataRule_, Child(0).type() == CellKind::Int32, halo_, ctx.Grid().rows, row0,
                   rows, out, scratch_);
    }

private:
    std::string name_;
    FocalStatistic statistic_;
    std::string text_;
    bool noDataRule_;
    CellKind type_ = CellKind::Float32;
    Neighbourhood nbr_;
    // Refilled by each Read, as the scratch is, so two Reads of one node must not run at the same
    // time.
    Strip halo_;
    FocalScratch scratch_;
};

bool RegisterFocal(const char* name, FocalStatistic statistic) {
    return RegisterFunction({
        name, 2, 3,
        {{kExpression, {}}, {kNeighbourhood | kKeyword | kQuoted | kDefault, {}}, {kKeyword | kDefault, {"DATA", "NODATA"}}},
        TypeRule::FromBuilder,
        [name, statistic](BuildContext&, std::vector<Arg>& args) -> NodePtr {
            // "#" takes the neighbourhood object's default, 3 by 3 cells.
            std::string text = args[1].kind == kDefault ? "Rectangle 3 3" : args[1].text;
            // A missing third argument, "#" and DATA all ignore NoData cells in the window.
            const bool noDataRule = args.size() > 2 && args[2].kind == kKeyword && args[2].text == "NODATA";
            // Successive reads share rows: with a 3 by 3 window, strips 0 to 9 and 10 to 19 both
            // need rows 9 and 10. The child must be told before it is moved into the node below.
            args[0].node->ReadsOverlappingStrips();
            return std::make_unique<FocalNode>(name, statistic, std::move(args[0].node), std::move(text), noDataRule);
        }});
}

// Initialising this constant performs the registrations; the && chain would stop at the first one
// that returned false.
const bool s_registered = RegisterFocal("FocalMean", FocalStatistic::Mean) &&
                          RegisterFocal("FocalSum", FocalStatistic::Sum) &&
                          RegisterFocal("FocalMin", FocalStatistic::Minimum) &&
                          RegisterFocal("FocalMax", FocalStatistic::Maximum) &&
                          RegisterFocal("FocalStd", FocalStatistic::Std) &&
                          RegisterFocal("FocalMajority", FocalStatistic::Majority);

}  // namespace
}  // namespace dalk::eval::functions
