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

bool OwnOutputExists(const std::string& target) {
    std::error_code ec;
    return std::filesystem::exists(target, ec);
}

}  // namespace dalk::eval
