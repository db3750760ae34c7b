// What the function-family tests share: an evaluation context on a chosen grid that keeps
// the warnings, a node that serves a grid held in memory, and a call of a registered
// function's builder the way the parser makes it.
#pragma once

#include "platform/legacy/velkor/eval/functions.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dalk::test::functions {

class TestContext final : public eval::EvalContext {
public:
    explicit TestContext(eval::AnalysisGrid grid) : grid_(std::move(grid)) {}
    const eval::AnalysisGrid& Grid() const override { return grid_; }
    // Throws the break failure on the breakAfter-th check (never when negative).
    void CheckBreak() override {
        ++breakChecks;
        if (breakAfter >= 0 && breakChecks >= breakAfter)
            throw eval::EngineError(eval::MessageKind::Io, "Program interrupted by user");
    }
    int breakAfter = -1;
    int breakChecks = 0;
    void Report(eval::MessageKind, const std::string& text, const std::vector<std::string>&) override {
        reports.push_back(text);
    }
    std::vector<std::string> reports;

private:
    eval::AnalysisGrid grid_;
};

// A whole grid held in memory; rows outside it come back invalid, as the evaluator's do.
class CellsNode final : public eval::Node {
public:
    CellsNode(eval::CellKind kind, int32_t columns, std::vector<double> values, std::vector<uint8_t> valid)
        : kind_(kind), columns_(columns), values_(std::move(values)), valid_(std::move(valid)) {}
    eval::CellKind type() const override { return kind_; }
    void Read(eval::EvalContext&, int32_t row0, int32_t rows, eval::Strip& out) override {
        out.Reset(row0, rows, columns_);
        const int32_t gridRows = static_cast<int32_t>(values_.size()) / columns_;
        for (int32_t row = 0; row < rows; ++row)
            for (int32_t column = 0; column < columns_; ++column) {
                const int32_t gridRow = row0 + row;
                const bool inside = gridRow >= 0 && gridRow < gridRows;
                const size_t from = static_cast<size_t>(gridRow) * columns_ + column;
                out.values[out.Index(row, column)] = inside ? values_[from] : 0.0;
                out.valid[out.Index(row, column)] = inside ? valid_[from] : 0;
            }
    }

private:
    eval::CellKind kind_;
    int32_t columns_;
    std::vector<double> values_;
    std::vector<uint8_t> valid_;
};

inline eval::Arg NodeArg(eval::NodePtr node) {
    eval::Arg arg;
    arg.kind = eval::kExpression;
    arg.node = std::move(node);
    return arg;
}

inline eval::Arg NumberArg(double value) {
    eval::Arg arg;
    arg.kind = eval::kNumber;
    arg.number = value;
    return arg;
}

inline eval::Arg TextArg(eval::ArgKindBits kind, std::string text) {
    eval::Arg arg;
    arg.kind = kind;
    arg.text = std::move(text);
    return arg;
}

// The registered function's node for these arguments (the parser has already checked
// their count and kinds).
inline eval::NodePtr Build(const std::string& name, std::vector<eval::Arg> args) {
    const eval::FunctionSpec* function = eval::FindFunction(name);
    if (!function) {
        ADD_FAILURE() << name << " is not registered";
        return nullptr;
    }
    eval::BuildContext build(function->name, 0);
    return function->build(build, args);
}

// Every row of the node's output, read in strips of stripRows.
inline eval::Strip ReadAll(eval::Node& node, eval::EvalContext& ctx, int32_t stripRows) {
    node.Prepare(ctx);
    const eval::AnalysisGrid& grid = ctx.Grid();
    eval::Strip all;
    all.Reset(0, grid.rows, grid.columns);
    eval::Strip part;
    for (int32_t row0 = 0; row0 < grid.rows; row0 += stripRows) {
        node.Read(ctx, row0, std::min(stripRows, grid.rows - row0), part);
        std::copy(part.values.begin(), part.values.end(), all.values.begin() + all.Index(row0, 0));
        std::copy(part.valid.begin(), part.valid.end(), all.valid.begin() + all.Index(row0, 0));
    }
    return all;
}

inline eval::AnalysisGrid SmallGrid(int32_t rows, int32_t columns, double cellSize = 1.0) {
    eval::AnalysisGrid grid;
    grid.rows = rows;
    grid.columns = columns;
    grid.cellSize = cellSize;
    grid.xmax = columns * cellSize;
    grid.ymax = rows * cellSize;
    return grid;
}

// Horn's gradients at a cell, in height per map unit, x to the east and y to the south;
// height(dRow, dColumn) gives the neighbours (rows run north to south). False when one of
// the nine cells is missing.
inline bool HornGradient(const std::function<std::optional<double>(int, int)>& height, double cellSize, double& dzdx,
                         double& dzdy) {
    double z[3][3];
    for (int dRow = -1; dRow <= 1; ++dRow)
        for (int dColumn = -1; dColumn <= 1; ++dColumn) {
            const std::optional<double> value = height(dRow, dColumn);
            if (!value) return false;
            z[dRow + 1][dColumn + 1] = *value;
        }
    dzdx = ((z[0][2] + 2 * z[1][2] + z[2][2]) - (z[0][0] + 2 * z[1][0] + z[2][0])) / (8 * cellSize);
    dzdy = ((z[2][0] + 2 * z[2][1] + z[2][2]) - (z[0][0] + 2 * z[0][1] + z[0][2])) / (8 * cellSize);
    return true;
}

}  // namespace dalk::test::functions
