// The count of one integer grid file whose own cells are the analysis grid, read in its own
// type block by block side by side (no strips of doubles): the counts are those of the strip
// pass cell for cell, since each strip cell is the file's cell.
#pragma once

#include "platform/legacy/velkor/eval/node.h"

#include <cstdint>
#include <string>
#include <vector>

namespace dalk::eval {

// A cache line each, as the workers count side by side.
struct alignas(64) NativePartial {
    std::vector<int64_t> counts;
    int64_t outside = 0;
};

// True when the file opens as an integer raster whose grid is `grid` exactly.
bool NativeGridOf(const std::string& path, const AnalysisGrid& grid);

enum class NativeResult { Counted, Failed, Interrupted };
// Counts value - first into [0, count) per worker (cells past it in `outside`); the partials
// are merged by the caller in worker order.
NativeResult CountNative(const std::string& path, int64_t first, int64_t count, int32_t workers,
                         std::vector<NativePartial>& partials);

}  // namespace dalk::eval
