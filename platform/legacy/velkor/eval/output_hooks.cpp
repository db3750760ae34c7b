#include "platform/legacy/velkor/eval/output_hooks.h"

#include "platform/legacy/velkor/eval/runner.h"
#include "platform/legacy/velkor/features/feature_sink.h"

#include <cmath>
#include <filesystem>

namespace dalk::eval {
namespace {

void CollectExtents(const Node& node, const EngineSettings& settings, std::vector<dravis::LayerInfo>& out) {
    if (const auto* extentNode = dynamic_cast<const ExtentNode*>(&node)) {
        double box[4] = {0, 0, 0, 0};
        double cell = 0;
        std::string wkt;
        extentNode->Extent(box, cell, wkt);
        if (!(cell > 0) && settings.cellRule == EngineSettings::Rule::Explicit) cell = settings.cellSize;
        if (!(cell > 0)) throw EngineError(MessageKind::Parser, "Cellsize or analysis window are not set");
        dravis::LayerInfo info;
        info.geoTransform[0] = box[0];
        info.geoTransform[1] = cell;
        info.geoTransform[3] = box[3];
        info.geoTransform[5] = -cell;
        // Whole cells covering the box; a point layer of one point still gets a cell.
        info.columns = std::max(1, static_cast<int32_t>(std::ceil((box[2] - box[0]) / cell - 1e-9)));
        info.rows = std::max(1, static_cast<int32_t>(std::ceil((box[3] - box[1]) / cell - 1e-9)));
        info.wkt = wkt;
        out.push_back(info);
    }
    for (const NodePtr& child : node.Children()) CollectExtents(*child, settings, out);
}

}  // namespace

std::vector<dravis::LayerInfo> TreeExtents(const Node& root, const EngineSettings& settings) {
    std::vector<dravis::LayerInfo> out;
    CollectExtents(root, settings, out);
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
