// What the feature functions share: a statement-level failure in the function's name, the
// progress run of a feature output, GDAL's polygonizer or contour generator run over the
// analysis grid's cells while they are read, a loop spread over worker threads, cell
// centres, the checks of a feature-class argument, and the write of a line to the output
// (shapefile or the writer callbacks). Used by features_*.cpp only.
#pragma once

#include "platform/legacy/velkor/eval/functions.h"
#include "platform/legacy/velkor/features/feature_source.h"

#include <gdal.h>
#include <ogr_api.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace dalk::eval::functions::features {

[[noreturn]] void FailText(const std::string& function, const std::string& reason);
// A legacy argument keyword ("not item", "unsupport shape type", ...) with its stray word.
[[noreturn]] void FailArgument(const std::string& function, const std::string& keyword, const std::string& word);

// Progress through the grid I/O hook: a run of steps, closed on every way out but a user's
// stop, after which the run is the progressor's, which already closed it.
class ProgressRun {
public:
    ProgressRun(const std::string& title, int32_t steps);
    ~ProgressRun();
    ProgressRun(const ProgressRun&) = delete;
    ProgressRun& operator=(const ProgressRun&) = delete;
    void Step(EvalContext& ctx);   // one step, then the break check
    void Advance();                // one step only (the caller checks the break flag)

private:
    int32_t m_step = 0, m_steps = 0;
    bool m_open = true;
};

struct DatasetCloser {
    void operator()(GDALDatasetH dataset) const {
        if (dataset) GDALClose(dataset);
    }
};
using Dataset = std::unique_ptr<std::remove_pointer_t<GDALDatasetH>, DatasetCloser>;

// GDAL's algorithm (polygonizer, contour generator) run over the node's cells on the whole
// analysis grid, NoData where the node or the mask (may be null) has none, while they are
// still being read: the algorithm runs on a thread of its own with a one-band grid of the
// analysis grid (NoData set), whose reads wait for the rows they ask for, while this thread
// reads the node's strips, so that every read of the node and every hook call stay on the
// statement's thread. Integer cells are served as Int32 with the integer NoData; float
// cells (times zFactor) as Float64 with -FLT_MAX, held as floats while every value is one
// exactly (half the memory, the same values). The algorithm returns GDAL's result; on a
// failure the statement fails with GDAL's reason after `failure`.
void RunOnGrid(const std::string& function, Node& node, Node* mask, EvalContext& ctx, bool isInteger, double zFactor,
               const char* failure, const std::function<CPLErr(GDALRasterBandH)>& algorithm);

// fn(index) for every index in [0, count), spread over worker threads (the calling thread
// among them) when there are enough; the first exception is rethrown here once all stop.
void ParallelFor(size_t count, const std::function<void(size_t)>& fn);

// The mask's cells, whole (an empty strip without a mask); ApplyMask leaves NoData every
// cell of out (any rows of the grid) that the mask does not hold.
Strip ReadMask(Node* mask, EvalContext& ctx);
void ApplyMask(const Strip& mask, Strip& out);

// An OGR layer in memory, for GDAL's generators to write into before the features are
// copied (renumbered, simplified) to the output.
struct MemoryLayer {
    Dataset dataset;
    OGRLayerH layer = nullptr;
};
MemoryLayer MakeMemoryLayer(const std::string& function, OGRwkbGeometryType type,
                            const std::vector<std::pair<std::string, OGRFieldType>>& fields);
// Each feature of the in-memory layer in order, a progress step (and break check) after each.
void ForEachMemoryFeature(const MemoryLayer& memory, const std::string& title, EvalContext& ctx,
                          const std::function<void(OGRFeatureH)>& fn);

// Opens a feature-class argument and checks it: it exists, opens, is of the kind, and is
// not empty (messages "file not exist", "open file", "unsupport shape type",
// "select no feature").
std::unique_ptr<dalk::features::FeatureSource> OpenFeatureArgument(const std::string& function, const std::string& name,
                                                                    dalk::features::GeometryKind kind);

// The target must be a shapefile ("create file" otherwise).
void CheckShapefileTarget(const std::string& function, const std::string& target);

// A line of vertices xy (x, y pairs) as an OGR line string (the caller destroys it).
OGRGeometryH LineGeometry(const std::vector<double>& xy);

}  // namespace dalk::eval::functions::features
