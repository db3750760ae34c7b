#include "platform/legacy/velkor/eval/output_hooks.h"

#include "platform/legacy/velkor/eval/runner.h"
#include "platform/legacy/velkor/features/feature_sink.h"

#include <cmath>
#include <filesystem>

namespace dalk::eval {
namespace {

// A whole cell count of the box, refused before the cast when it cannot be one.
int32_t CellsAcross(double span, double cell) {
    const double cells = std::ceil(span / cell - 1e-9);
    if (!(cells <= kMaxWindowSide)) CheckWindowSize(cells, 1);
    return std::max(1, static_cast<int32_t>(cells));
}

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
    // Whole cells covering the box; a point layer of one point still gets a cell.
    info.columns = CellsAcross(box[2] - box[0], cell);
    info.rows = CellsAcross(box[3] - box[1], cell);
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

bool OwnOutputExists(const std::string& target) {
    std::error_code ec;
    return std::filesystem::exists(target, ec);
}

}  // namespace dalk::eval
