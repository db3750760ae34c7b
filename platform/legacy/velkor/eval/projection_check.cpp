/*
 * Checks that a statement's datasets agree on their spatial reference and passes the projection on
 * to the output. The callbacks are fetched anew on each call; if the reset or compare callback is
 * missing, the comparison is made here with OGR. Both ways answer through FirstKnown, so a
 * successful check gives the same result whichever was used. The check belongs before the output
 * is made, the copy after it.
 */
#include "platform/legacy/velkor/eval/projection_check.h"

#include "platform/legacy/lumbro/lumbro_projection.h"
#include "platform/legacy/velkor/eval/node.h"
#include "platform/legacy/velkor/velkor.h"

#include <ogr_spatialref.h>

namespace dalk::eval {
namespace {

constexpr int32_t kGridKind = 3;
constexpr const char* kMismatch = "Projections for %1% %2% and %3% %4% do NOT match.";

using CompareFn = int32_t (*)(const char*, int32_t);
using ResetFn = int32_t (*)();

bool SameSpatialReference(const std::string& a, const std::string& b) {
    OGRSpatialReference first, second;
    // Text that OGR cannot import is compared as plain strings.
    if (first.importFromWkt(a.c_str()) != OGRERR_NONE || second.importFromWkt(b.c_str()) != OGRERR_NONE) return a == b;
    const char* const options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES", nullptr};
    return first.IsSame(&second, options) != 0;
}

const char* KindWord(int32_t kind) { return kind == 1 ? "COVERAGE" : "GRID"; }

std::string FirstKnown(const std::vector<ProjectedDataset>& datasets) {
    for (const ProjectedDataset& dataset : datasets)
        if (!dataset.wkt.empty()) return dataset.wkt;
    return {};
}

// The same rule as the library's routines, on the spatial references themselves.
std::string CompareHere(const std::vector<ProjectedDataset>& datasets) {
    int32_t level = 2;
    prj_get_cmplvl_(&level);
    const ProjectedDataset* reference = nullptr;
    for (const ProjectedDataset& dataset : datasets) {
        if (!reference) { reference = &dataset; continue; }
        if (level == 1) continue;
        const std::string& known = reference->wkt;
        const std::string& other = dataset.wkt;
        // Level 1 never gets here. With an unknown reference on either side, level 2 accepts the
        // pair, level 3 refuses it, and other levels accept it only when both are unknown.
        bool match;
        if (known.empty() || other.empty())
            match = level == 2 || (level != 3 && known.empty() && other.empty());
        else
            match = SameSpatialReference(known, other);
        if (!match)
            throw EngineError(MessageKind::ErrorText, kMismatch,
                              {KindWord(reference->kind), reference->name, KindWord(dataset.kind), dataset.name});
        // Move on to the first known reference. For unknown, X, Y at level 2, Y is then compared
        // with X; against the unknown one it would pass unchecked.
        if (known.empty() && !other.empty()) reference = &dataset;
    }
    return FirstKnown(datasets);
}

}  // namespace

std::string CheckInputProjections(const std::vector<ProjectedDataset>& datasets) {
    auto reset = reinterpret_cast<ResetFn>(CALL_GetCall(GRIDENG_Call(), 51));
    auto compare = reinterpret_cast<CompareFn>(CALL_GetCall(GRIDENG_Call(), 52));
    if (!reset || !compare) return CompareHere(datasets);
    reset();
    for (const ProjectedDataset& dataset : datasets)
        if (compare(dataset.name.c_str(), dataset.kind) != 0) throw ReportedFailure{};
    return FirstKnown(datasets);
}

bool CopyProjectionToOutput(const std::string& target, bool haveInputs) {
    auto copy = reinterpret_cast<CompareFn>(CALL_GetCall(GRIDENG_Call(), 53));
    if (!copy || !haveInputs) return true;   // the output was made with the reference's
    // The callback answers zero for success; on false the runner deletes the output.
    return copy(target.c_str(), kGridKind) == 0;
}

}  // namespace dalk::eval
