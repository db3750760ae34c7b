/*
 * Counts an integer raster's cells in the file's own cell type, with a separate table for each
 * worker. NativeGridOf tells whether the file lies exactly on the analysis grid; CountNative does
 * not check this itself, so the question comes first. CountNative sizes the partials, then
 * WalkBlockLines hands lines of cells to CountLine, which writes into the partial of the worker it
 * is called for.
 */
#include "platform/legacy/velkor/native_counts.h"

#include "platform/legacy/velkor/block_lines.h"

#include <gdal.h>

#include <algorithm>
#include <concepts>
#include <cstdint>

namespace dalk::eval {

namespace {

template <class T>
void CountLine(const T* cells, size_t n, const LineBand& band, int64_t first, int64_t count, NativePartial& partial) {
    const bool hasNoData = band.hasNoData;
    const double noData = band.noData;
    for (size_t i = 0; i < n; ++i) {
        const T v = cells[i];
        // As the strips see it: a cell equal to NoData as a double is no cell.
        if (hasNoData && double(v) == noData) continue;
        // Widening before the subtraction keeps 32-bit cells from wrapping. With first -5 and
        // count 10, value 4 goes to slot 9 and value 5 to outside.
        const int64_t index = int64_t(v) - first;
        if (index >= 0 && index < count) ++partial.counts[size_t(index)];
        else ++partial.outside;
    }
}

// All five types fit double and int64_t exactly, so neither the NoData test nor the index rounds.
bool IntegerType(GDALDataType type) {
    return type == GDT_Byte || type == GDT_Int16 || type == GDT_UInt16 || type == GDT_Int32 || type == GDT_UInt32;
}

}  // namespace

bool NativeGridOf(const std::string& path, const AnalysisGrid& grid) {
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    CPLPopErrorHandler();
    if (!dataset) return false;
    double t[6] = {0, 0, 0, 0, 0, 0};
    const bool placed = GDALGetGeoTransform(dataset, t) == CE_None;
    // The band count is tested before band 1 is asked for its type. Comparisons are exact, without
    // tolerance; t[5] is negative in a north-up raster, hence the sign change.
    const bool same = placed && GDALGetRasterCount(dataset) >= 1 &&
                      IntegerType(GDALGetRasterDataType(GDALGetRasterBand(dataset, 1))) && t[2] == 0 && t[4] == 0 &&
                      t[1] == grid.cellSize && -t[5] == grid.cellSize && t[0] == grid.xmin && t[3] == grid.ymax &&
                      GDALGetRasterXSize(dataset) == grid.columns && GDALGetRasterYSize(dataset) == grid.rows;
    GDALClose(dataset);
    return same;
}

NativeResult CountNative(const std::string& path, int64_t first, int64_t count, int32_t workers,
                         std::vector<NativePartial>& partials) {
    BlockLayout layout;
    if (!ProbeBlocks(path, false, layout)) return NativeResult::Failed;
    // Asking for 8 workers over 3 block rows gives 3; zero rows still give one.
    const int32_t used = std::clamp(workers, 1, std::max(1, layout.BlockRows()));
    partials.assign(size_t(used), NativePartial{});
    for (NativePartial& partial : partials) partial.counts.assign(size_t(count), 0);
    auto countLine = [&](int32_t worker, const LineBand& band, const std::integral auto* cells, size_t n) -> void {
        CountLine(cells, n, band, first, count, partials[size_t(worker)]);
    };
    switch (WalkBlockLines(path, layout, used, true, countLine)) {
        case WalkResult::Failed: return NativeResult::Failed;
        case WalkResult::Interrupted: return NativeResult::Interrupted;
        case WalkResult::Walked: break;
    }
    return NativeResult::Counted;
}

}  // namespace dalk::eval
