// SAMPLE(<locations>, B1, ..., Bn[, NEAREST | BILINEAR]): the values of the grids at each
// location, as a CSV text table "X,Y,<B1>,...,<Bn>" (a grid's column is named as the
// statement names it). Locations are the points of a point feature class, or the centres
// of the data cells of a grid. NEAREST (the default) takes the cell under the point;
// BILINEAR weighs the four cell centres around it (at a grid's border the outer row or
// column is repeated), NoData when any of them is NoData. At the points of a feature class
// the table starts with the point's number in the class's order ("ID,X,Y,..."), and a
// dataset's value is its own cell under the point; a point outside a dataset (or, for an
// expression, the analysis window) keeps its row with NoData there and the warning
// "SAMPLE point outside". Empty fields are NoData.
#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/velkor/eval/input_node.h"
#include "platform/legacy/velkor/eval/output_hooks.h"
#include "platform/legacy/velkor/features/feature_sink.h"
#include "platform/legacy/velkor/functions/features_common.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>

namespace dalk::eval::functions::features {
namespace {
namespace df = dalk::features;

void AppendNumber(std::string& line, double value) {
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    line.append(buffer, result.ptr);
}

class SampleNode final : public Node, public OwnOutputNode, public FeatureInputNode {
public:
    SampleNode(std::unique_ptr<df::FeatureSource> points, std::vector<NodePtr> bands, std::vector<std::string> names,
               bool bilinear, bool cellLocations)
        : points_(std::move(points)), names_(std::move(names)), bilinear_(bilinear), cellLocations_(cellLocations) {
        for (NodePtr& band : bands) Adopt(std::move(band));
    }
    // Cell locations read no feature dataset: nothing to check then.
    void FeatureDataset(std::string& path, std::string& wkt) const override {
        if (!points_) return;
        path = points_->Path();
        wkt = points_->Wkt();
    }
    CellKind type() const override { return CellKind::Float32; }
    std::string Name() const override { return "SAMPLE"; }
    void Read(EvalContext&, int32_t, int32_t, Strip&) override { FailText("SAMPLE", "writes a table, not cells"); }

    void CheckTarget(const std::string& target) const override {
        if (dravis::ParseLayerName(target).kind == dravis::LayerName::Kind::Symbol)
            FailArgument("SAMPLE", "create file", target);
    }

    void WriteOutput(EvalContext& ctx, const std::string& target, Node* mask) override {
        const AnalysisGrid& grid = ctx.Grid();
        // With grid locations the first child is the location grid.
        const size_t firstBand = cellLocations_ ? 1 : 0;
        // At points a dataset's own cell under the point is read, as a location query of
        // the dataset would (so no resampling to the analysis cell); expressions and
        // symbols, and every band at grid locations, are read on the analysis grid.
        std::vector<InputNode*> own(Children().size(), nullptr);
        std::vector<Strip> bands(Children().size());
        const Strip maskCells = ReadMask(mask, ctx);
        for (size_t index = 0; index < Children().size(); ++index) {
            if (!cellLocations_) own[index] = dynamic_cast<InputNode*>(Children()[index].get());
            if (own[index]) continue;
            ReadWhole(*Children()[index], ctx, bands[index]);
            ApplyMask(maskCells, bands[index]);
        }

        std::string reason;
        auto sink = df::TextSink::Create(target, reason);
        if (!sink) FailArgument("SAMPLE", "create file", target + " (" + reason + ")");
        // The point's id leads, so the rows join back to the points.
        std::string line = cellLocations_ ? "X,Y" : "ID,X,Y";
        for (size_t index = firstBand; index < names_.size(); ++index) line += "," + names_[index];
        sink->Stream() << line << '\n';
        bool warned = false;
        auto writePoint = [&](double x, double y, int64_t id) {
            const double fx = (x - grid.xmin) / grid.cellSize, fy = (grid.ymax - y) / grid.cellSize;
            const bool inWindow = fx >= 0 && fy >= 0 && fx <= grid.columns && fy <= grid.rows;
            // Outside the window the mask says nothing, so a masked statement gives NoData there.
            const bool masked = mask && (!inWindow || !maskCells.valid[maskCells.Index(
                                                          std::min(grid.rows - 1, static_cast<int32_t>(fy)),
                                                          std::min(grid.columns - 1, static_cast<int32_t>(fx)))]);
            line.clear();
            if (!cellLocations_) {
                line += std::to_string(id);
                line += ',';
            }
            AppendNumber(line, x);
            line += ',';
            AppendNumber(line, y);
            for (size_t index = firstBand; index < bands.size(); ++index) {
                line += ',';
                double value = 0;
                bool outside = false;
                if (own[index]) {
                    const dravis::LayerInfo& info = own[index]->Layer().Info();
                    const double cx = (x - info.XMin()) / info.CellX(), cy = (info.YMax() - y) / info.CellY();
                    outside = !(bilinear_ ? cx >= 0 && cy >= 0 && cx <= info.columns && cy <= info.rows
                                          : cx >= 0 && cy >= 0 && cx < info.columns && cy < info.rows);
                    if (!outside && !masked && OwnValue(*own[index], cx, cy, value)) AppendNumber(line, value);
                } else {
                    outside = !inWindow;
                    if (!outside && Value(grid.columns, grid.rows, fx, fy, [&](int32_t row, int32_t column, double& v) {
                            const size_t at = bands[index].Index(row, column);
                            v = bands[index].values[at];
                            return bands[index].valid[at] != 0;
                        }, value))
                        AppendNumber(line, value);
                }
                if (outside && !warned) {
                    std::string where;
                    AppendNumber(where, x);
                    where += ", ";
                    AppendNumber(where, y);
                    ctx.Report(MessageKind::Warning, "SAMPLE point outside",
                               {where + " (" + (own[index] ? own[index]->Name() : std::string("the analysis window")) + ")"});
                    warned = true;
                }
            }
            sink->Stream() << line << '\n';
        };
        ProgressRun progress("SAMPLE", cellLocations_ ? grid.rows : 1);
        if (cellLocations_) {
            const Strip& locations = bands[0];
            for (int32_t row = 0; row < grid.rows; ++row) {
                for (int32_t column = 0; column < grid.columns; ++column)
                    if (locations.valid[locations.Index(row, column)])
                        writePoint(grid.CellCentreX(column), grid.CellCentreY(row), 0);
                progress.Step(ctx);
            }
        } else {
            // The point's number in the order read, from 0: a point shapefile's feature id.
            // Feature symbols reach the engine point by point without ids, so both paths
            // number them alike.
            int64_t pointId = 0;
            const bool read = points_->ForEach(
                [&](OGRFeatureH feature) {
                    OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
                    if (!geometry) return true;
                    // A multipoint gives every one of its points.
                    const int parts = wkbFlatten(OGR_G_GetGeometryType(geometry)) == wkbMultiPoint ? OGR_G_GetGeometryCount(geometry) : 0;
                    if (parts == 0) writePoint(OGR_G_GetX(geometry, 0), OGR_G_GetY(geometry, 0), pointId++);
                    for (int part = 0; part < parts; ++part) {
                        OGRGeometryH point = OGR_G_GetGeometryRef(geometry, part);
                        writePoint(OGR_G_GetX(point, 0), OGR_G_GetY(point, 0), pointId++);
                    }
                    return true;
                },
                reason);
            if (!read) FailText("SAMPLE", reason);
            progress.Step(ctx);
        }
        if (!sink->Stream()) FailText("SAMPLE", "cannot write " + target);
        if (!sink->Commit(reason)) FailText("SAMPLE", reason);
    }

private:
    // (fx, fy): the point in cells from the top-left corner of a grid of columns x rows, on
    // it or its edge; cell(row, column, v) gives a cell, false for NoData. NEAREST takes the
    // cell under the point, BILINEAR the four cell centres around it, the outer row or
    // column repeated at the border.
    template <class Cell>
    bool Value(int32_t columns, int32_t rows, double fx, double fy, const Cell& cell, double& value) const {
        if (!bilinear_) {
            const int32_t column = std::min(columns - 1, static_cast<int32_t>(std::floor(fx)));
            const int32_t row = std::min(rows - 1, static_cast<int32_t>(std::floor(fy)));
            return cell(row, column, value);
        }
        const double cx = std::clamp(fx - 0.5, 0.0, static_cast<double>(columns - 1));
        const double cy = std::clamp(fy - 0.5, 0.0, static_cast<double>(rows - 1));
        const int32_t c0 = std::min(static_cast<int32_t>(std::floor(cx)), std::max(0, columns - 2));
        const int32_t r0 = std::min(static_cast<int32_t>(std::floor(cy)), std::max(0, rows - 2));
        const int32_t c1 = std::min(c0 + 1, columns - 1), r1 = std::min(r0 + 1, rows - 1);
        const double tx = cx - c0, ty = cy - r0;
        double corners[4];
        if (!cell(r0, c0, corners[0]) || !cell(r0, c1, corners[1]) || !cell(r1, c0, corners[2]) || !cell(r1, c1, corners[3]))
            return false;
        const double top = corners[0] * (1 - tx) + corners[1] * tx;
        const double bottom = corners[2] * (1 - tx) + corners[3] * tx;
        value = top * (1 - ty) + bottom * ty;
        return true;
    }

    // The value at (cx, cy) cells of the input's own grid, from the (up to) 2 x 2 cells
    // around the point.
    bool OwnValue(InputNode& input, double cx, double cy, double& value) const {
        const dravis::LayerInfo& info = input.Layer().Info();
        // The first corner as Value finds it.
        const auto first = [&](double at, int32_t cells) {
            if (!bilinear_) return std::min(cells - 1, static_cast<int32_t>(std::floor(at)));
            return std::min(static_cast<int32_t>(std::floor(std::clamp(at - 0.5, 0.0, static_cast<double>(cells - 1)))),
                            std::max(0, cells - 2));
        };
        const int32_t column0 = first(cx, info.columns), row0 = first(cy, info.rows);
        const int32_t width = bilinear_ ? std::min(2, info.columns - column0) : 1;
        const int32_t height = bilinear_ ? std::min(2, info.rows - row0) : 1;
        double cells[4];
        uint8_t valid[4];
        input.Source().ReadOwnCells(column0, row0, width, height, cells, valid);
        return Value(info.columns, info.rows, cx, cy, [&](int32_t row, int32_t column, double& v) {
            // Value asks only for cells of this window (one cell wide on a one-cell side).
            const size_t at = static_cast<size_t>(std::clamp(row - row0, 0, height - 1) * width +
                                                  std::clamp(column - column0, 0, width - 1));
            v = cells[at];
            return valid[at] != 0;
        }, value);
    }

    std::unique_ptr<df::FeatureSource> points_;
    std::vector<std::string> names_;
    bool bilinear_;
    bool cellLocations_;
};

bool IsFeatureClassName(const std::string& text) {
    if (df::FeatureSource::IsSymbolName(text)) return true;
    std::string extension = std::filesystem::path(text).extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return extension == ".shp";
}

const bool s_sample = RegisterFunction({
    "SAMPLE", 2, -1,
    {{kKeyword | kExpression, {}}, {kKeyword | kExpression, {"NEAREST", "BILINEAR"}}},
    TypeRule::FromBuilder,
    [](BuildContext&, std::vector<Arg>& args) -> NodePtr {
        bool bilinear = false;
        if (args.back().kind == kKeyword && (args.back().text == "NEAREST" || args.back().text == "BILINEAR")) {
            bilinear = args.back().text == "BILINEAR";
            args.pop_back();
        }
        if (args.size() < 2) FailArgument("SAMPLE", "less arguments", "");
        std::unique_ptr<df::FeatureSource> points;
        std::vector<NodePtr> bands;
        std::vector<std::string> names;
        const bool cellLocations = args[0].kind == kExpression;
        if (!cellLocations) {
            if (!IsFeatureClassName(args[0].text)) FailArgument("SAMPLE", "not covshp or point file", args[0].text);
            points = OpenFeatureArgument("SAMPLE", args[0].text, df::GeometryKind::Point);
        }
        for (size_t index = cellLocations ? 0 : 1; index < args.size(); ++index) {
            if (args[index].kind != kExpression) FailArgument("SAMPLE", "not grid", args[index].text);
            const auto* input = dynamic_cast<const InputNode*>(args[index].node.get());
            // Appended, not "B" + ...: that form trips a false overlap warning of the compiler.
            std::string name = "B";
            name += std::to_string(names.size() + (cellLocations ? 0 : 1));
            names.push_back(input ? input->Name() : name);
            bands.push_back(std::move(args[index].node));
        }
        return std::make_unique<SampleNode>(std::move(points), std::move(bands), std::move(names), bilinear, cellLocations);
    }});

}  // namespace
}  // namespace dalk::eval::functions::features
