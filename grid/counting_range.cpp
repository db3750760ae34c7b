// The value range of a raster file, read side by side: each worker reads its own rows through
// its own handle, so the range costs a fraction of the count that follows it.
#include "grid/counting_range.h"

#include "platform/legacy/velkor/block_lines.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <thread>
#include <vector>

namespace dalk::analysis::counting {

namespace {

// A cache line each: the workers update theirs line by line.
struct alignas(64) Range {
    double low = INFINITY, high = -INFINITY;
};

template <class T>
void Scan(const T* cells, size_t n, bool hasNoData, double noData, Range& range) {
    T low = std::numeric_limits<T>::max(), high = std::numeric_limits<T>::lowest();
    bool seen = false;
    const T skip = hasNoData && noData >= double(std::numeric_limits<T>::lowest()) &&
                           noData <= double(std::numeric_limits<T>::max()) && double(T(noData)) == noData
                       ? T(noData)
                       : T(0);
    const bool skipping = hasNoData && double(skip) == noData;
    for (size_t i = 0; i < n; ++i) {
        const T v = cells[i];
        if constexpr (std::is_floating_point_v<T>) {
            if (std::isnan(v)) continue;
        }
        if (skipping && v == skip) continue;
        low = std::min(low, v);
        high = std::max(high, v);
        seen = true;
    }
    if (!seen) return;
    range.low = std::min(range.low, double(low));
    range.high = std::max(range.high, double(high));
}

}  // namespace

bool FileValueRange(const std::string& path, double& minimum, double& maximum, bool& any) {
    any = false;
    eval::BlockLayout layout;
    if (!eval::ProbeBlocks(path, true, layout)) return false;
    // Workers take whole rows of blocks, so no block is decoded twice.
    const int32_t workers = std::clamp(static_cast<int32_t>(std::thread::hardware_concurrency()), 1,
                                       std::min(8, std::max(1, layout.BlockRows())));
    std::vector<Range> ranges(static_cast<size_t>(workers));
    auto scan = [&](int32_t worker, const eval::LineBand& band, const auto* cells, size_t n) -> void {
        Scan(cells, n, band.hasNoData, band.noData, ranges[static_cast<size_t>(worker)]);
    };
    if (eval::WalkBlockLines(path, layout, workers, false, scan) != eval::WalkResult::Walked) return false;
    minimum = INFINITY;
    maximum = -INFINITY;
    for (const Range& range : ranges) {
        minimum = std::min(minimum, range.low);
        maximum = std::max(maximum, range.high);
    }
    any = minimum <= maximum;
    return true;
}

}  // namespace dalk::analysis::counting
