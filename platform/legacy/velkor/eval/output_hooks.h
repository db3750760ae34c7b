// Hooks through which nodes that are not plain grid functions take part in a statement:
// a node that writes its own output (feature classes, text tables) instead of grid cells,
// and a node whose operand is no grid but still has an extent (a feature class) that the
// default analysis window must cover. The statement runner (runner.cpp) asks for both;
// the feature functions (velkor/functions/features_*.cpp) implement them.
#pragma once

#include "platform/legacy/dravis/direct_layer.h"
#include "platform/legacy/velkor/eval/node.h"

#include <string>
#include <utility>
#include <vector>

namespace dalk::eval {

struct EngineSettings;

// The root of a statement such as "regions.shp = GRIDSHAPE(zones.tif, NOWEED)".
class OwnOutputNode {
public:
    virtual ~OwnOutputNode() = default;
    // Refuses a target this node cannot write (wrong extension) by throwing EngineError.
    virtual void CheckTarget(const std::string& target) const = 0;
    // Writes the whole output once the grid is settled and the tree prepared; an older
    // output of the name is replaced only by a complete new one. Cells outside the mask
    // (prepared, or null without one) count as NoData.
    virtual void WriteOutput(EvalContext& ctx, const std::string& target, Node* mask) = 0;
};

// A node with an extent of its own (box in map units, cell size or 0 when it has none).
class ExtentNode {
public:
    virtual ~ExtentNode() = default;
    virtual void Extent(double box[4], double& cellSize, std::string& wkt) const = 0;
};

// A node that reads a feature dataset: its spatial reference must be the statement's, as
// a grid's must (the engine reprojects nothing).
class FeatureInputNode {
public:
    virtual ~FeatureInputNode() = default;
    // The dataset's path as the engine opens it, and its spatial reference (empty: none).
    virtual void FeatureDataset(std::string& path, std::string& wkt) const = 0;
};

// The feature datasets of every FeatureInputNode of the tree, in tree order, as
// (path, spatial reference).
std::vector<std::pair<std::string, std::string>> TreeFeatureDatasets(const Node& root);

// The extents of every ExtentNode of the tree as layer facts for settling the grid; a node
// without a cell size takes the settings' explicit one (none: "Cellsize or analysis window
// are not set").
std::vector<dravis::LayerInfo> TreeExtents(const Node& root, const EngineSettings& settings);

// True when a file (or a shapefile's companions) of the target exists.
bool OwnOutputExists(const std::string& target);

}  // namespace dalk::eval
