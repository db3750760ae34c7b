// SAMPLE(<locations>, B1, ..., Bn[, NEAREST | BILINEAR]): the values of the grids at each
// location, as a CSV text table "X,Y,<B1>,...,<Bn>" (a grid's column is named as the
// statement names it). Locations are the points of a point feature class, or the centres
// of the data cells of a grid. NEAREST (the default) takes the cell under the point;
// BILINEAR weighs the four cell centres around it (at the window's border the outer row or
// column is repeated), NoData when any of them is NoData. A point outside the analysis
// window is left out with the warning "SAMPLE point outside". Empty fields are NoData.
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
        std::vector<Strip> bands(Children().size());
        const Strip maskCells = ReadMask(mask, ctx);
        for (size_t index = 0; index < Children().size(); ++index) {
            ReadWhole(*Children()[index], ctx, bands[index]);
            ApplyMask(maskCells, bands[index]);
        }

        std::string reason;
        auto sink = df::TextSink::Create(target, reason);
        if (!sink) FailArgument("SAMPLE", "create file", target + " (" + reason + ")");
        std::string line = "X,Y";
        for (size_t index = firstBand; index < names_.size(); ++index) line += "," + names_[index];
        sink->Stream() << line << '\n';
        bool warned = false;
        auto writePoint = [&](double x, double y) {
            const double fx = (x - grid.xmin) / grid.cellSize, fy = (grid.ymax - y) / grid.cellSize;
            if (!(fx >= 0 && fy >= 0 && fx <= grid.columns && fy <= grid.rows)) {
                if (!warned) ctx.Report(MessageKind::Warning, "SAMPLE point outside");
                warned = true;
                return;
            }
            line.clear();
            AppendNumber(line, x);
            line += ',';
            AppendNumber(line, y);
            for (size_t index = firstBand; index < bands.size(); ++index) {
                line += ',';
                double value = 0;
                if (Value(grid, bands[index], fx, fy, value)) AppendNumber(line, value);
            }
            sink->Stream() << line << '\n';
        };
        ProgressRun progress("SAMPLE", cellLocations_ ? grid.rows : 1);
        if (cellLocations_) {
            const Strip& locations = bands[0];
            for (int32_t row = 0; row < grid.rows; ++row) {
                for (int32_t column = 0; column < grid.columns; ++column)
                    if (locations.valid[locations.Index(row, column)]) writePoint(grid.CellCentreX(column), grid.CellCentreY(row));
                progress.Step(ctx);
            }
        } else {
            const bool read = points_->ForEach(
                [&](OGRFeatureH feature) {
                    OGRGeometryH geometry = OGR_F_GetGeometryRef(feature);
                    if (!geometry) return true;
                    // A multipoint gives every one of its points.
                    const int parts = wkbFlatten(OGR_G_GetGeometryType(geometry)) == wkbMultiPoint ? OGR_G_GetGeometryCount(geometry) : 0;
                    if (parts == 0) writePoint(OGR_G_GetX(geometry, 0), OGR_G_GetY(geometry, 0));
                    for (int part = 0; part < parts; ++part) {
                        OGRGeometryH point = OGR_G_GetGeometryRef(geometry, part);
                        writePoint(OGR_G_GetX(point, 0), OGR_G_GetY(point, 0));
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
    // (fx, fy): the point in cells from the window's top-left corner.
    bool Value(const AnalysisGrid& grid, const Strip& band, double fx, double fy, double& value) const {
        if (!bilinear_) {
            const int32_t column = std::min(grid.columns - 1, static_cast<int32_t>(std::floor(fx)));
            const int32_t row = std::min(grid.rows - 1, static_cast<int32_t>(std::floor(fy)));
            if (!band.valid[band.Index(row, column)]) return false;
            value = band.values[band.Index(row, column)];
            return true;
        }
        // Cell centres lie at half cells; clamp so the border repeats the outer centres.
        const double cx = std::clamp(fx - 0.5, 0.0, static_cast<double>(grid.columns - 1));
        const double cy = std::clamp(fy - 0.5, 0.0, static_cast<double>(grid.rows - 1));
        const int32_t c0 = std::min(static_cast<int32_t>(std::floor(cx)), std::max(0, grid.columns - 2));
        const int32_t r0 = std::min(static_cast<int32_t>(std::floor(cy)), std::max(0, grid.rows - 2));
        const int32_t c1 = std::min(c0 + 1, grid.columns - 1), r1 = std::min(r0 + 1, grid.rows - 1);
        const double tx = cx - c0, ty = cy - r0;
        const size_t corners[4] = {band.Index(r0, c0), band.Index(r0, c1), band.Index(r1, c0), band.Index(r1, c1)};
        for (size_t corner : corners)
            if (!band.valid[corner]) return false;
        const double top = band.values[corners[0]] * (1 - tx) + band.values[corners[1]] * tx;
        const double bottom = band.values[corners[2]] * (1 - tx) + band.values[corners[3]] * tx;
        value = top * (1 - ty) + bottom * ty;
        return true;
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
