/*
 * Combines accumulators built over separate sets of cells, zone by zone, as if one accumulator had
 * seen them all.
 */
#include "zonal/zone_accumulators.h"

#include <algorithm>
#include <stdexcept>

void RunningMoments::Merge(const RunningMoments& b) {
    // Also avoids 0 / 0 when both sides are empty. An empty target needs no case, since the weight
    // is then 1.
    if (b.count == 0) return;
    const uint64_t n = count + b.count;
    const double nD = static_cast<double>(n);
    const double newMean = mean + (static_cast<double>(b.count) / nD) * (b.mean - mean);
    const double da = mean - newMean;
    const double db = b.mean - newMean;
    // Needs the old count and mean, so those are replaced last. Merging {0, 2} with {4, 6} gives
    // mean 3 and m2 = 4 + 2 x 4 + 2 x 4 = 20.
    m2 = (b.m2 + m2) + static_cast<double>(count) * (da * da) + static_cast<double>(b.count) * (db * db);
    count = n;
    mean = newMean;
}

namespace {
int32_t MergeCount(size_t targetSize, size_t sourceSize) {
    // A shorter source would be read past its end; merge only the common part.
    const size_t n = std::min(targetSize, sourceSize);
    return n > static_cast<size_t>(INT32_MAX) ? INT32_MAX : static_cast<int32_t>(n);
}
}  // namespace

void MergeZoneAccumulators(std::vector<ZoneAccumulator>& target, std::vector<ZoneAccumulator>& source) {
    const int32_t n = MergeCount(target.size(), source.size());
    for (int32_t i = 0; i < n; ++i) {
        target[i].moments.Merge(source[i].moments);
        target[i].summary.Merge(source[i].summary);
    }
}

void MergeCircularZoneAccumulators(std::vector<CircularZoneAccumulator>& target,
                                   std::vector<CircularZoneAccumulator>& source) {
    const int32_t n = MergeCount(target.size(), source.size());
    for (int32_t i = 0; i < n; ++i) {
        target[i].sinMoments.Merge(source[i].sinMoments);
        target[i].cosMoments.Merge(source[i].cosMoments);
        target[i].summary.Merge(source[i].summary);
    }
}
