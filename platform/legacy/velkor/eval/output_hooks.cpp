#include "platform/legacy/velkor/eval/output_hooks.h"

#include "platform/legacy/velkor/eval/runner.h"
#include "platform/legacy/velkor/features/feature_sink.h"

#include <cmath>
#include <filesystem>

namespace dalk::eval {
namespace {

// Whole cells covering a span; a point layer of one point still gets a cell.
double CellsAcross(double span, double cell) { return std::max(1.0, std::ceil(span / cell - 1e-9)); }

dravis::LayerInfo ExtentInfo(const ExtentNode& node, const EngineSettings& settings) {
    double box[4] = {0, 0, 0, 0};
    double cell = 0;
    std::string wkt;
    node.Extent(box, cell, wkt);
    if (!(cell > 0) && settings.cellRule == EngineSettings::Rule::Explicit) cell = settings.cellSize;
    if (!(cell > 0)) throw EngineError(MessageKind::Parser, "Cellsize or analysis window are not set");
    dravis::LayerInfo info;
    info.geoTransform[0] = box[0];
    info.geoTransform[1] = cell;
    info.geoTransform[3] = box[3];
    info.geoTransform[5] = -cell;
    const double columns = CellsAcross(box[2] - box[0], cell), rows = CellsAcross(box[3] - box[1], cell);
    // Sides past int32 are refused before the cast (the window's own limit comes later).
    if (!(columns <= kMaxWindowSide && rows <= kMaxWindowSide)) CheckWindowSize(columns, rows);
    info.columns = static_cast<int32_t>(columns);
    info.rows = static_cast<int32_t>(rows);
    info.wkt = wkt;
    return info;
}

}  // namespace

std::vector<dravis::LayerInfo> TreeExtents(const Node& root, const EngineSettings& settings) {
    std::vector<dravis::LayerInfo> out;
    VisitTree(root, [&](const Node& node) {
        if (const auto* extentNode = dynamic_cast<const ExtentNode*>(&node)) out.push_back(ExtentInfo(*extentNode, settings));
        return true;
    });
    return out;
}

std::vector<std::pair<std::string, std::string>> TreeFeatureDatasets(const Node& root) {
    std::vector<std::pair<std::string, std::string>> out;
    // Walked with a stack of its own: a tree may be as deep as its statement is long.
    std::vector<const Node*> pending{&root};
    while (!pending.empty()) {
        const Node* node = pending.back();
        pending.pop_back();
        if (const auto* feature = dynamic_cast<const FeatureInputNode*>(node)) {
            std::string path, wkt;
            feature->FeatureDataset(path, wkt);
            out.emplace_back(path, wkt);
        }
        for (auto child = node->Children().rbegin(); child != node->Children().rend(); ++child) pending.push_back(child->get());
    }
    return out;
}

bool OwnOutputExists(const std::string& target) {
    std::error_code ec;
    return std::filesystem::exists(target, ec);
}

}  // namespace dalk::eval
