#include "platform/legacy/velkor/native_counts.h"

#include "platform/legacy/lumbro/lumbro_state.h"

#include <gdal.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <thread>

namespace dalk::eval {

namespace {

template <class T>
void CountLine(const void* data, size_t n, bool hasNoData, double noData, int64_t first, int64_t count,
               NativePartial& partial) {
    const T* cells = static_cast<const T*>(data);
    for (size_t i = 0; i < n; ++i) {
        const T v = cells[i];
        // As the strips see it: a cell equal to NoData as a double is no cell.
        if (hasNoData && double(v) == noData) continue;
        const int64_t index = int64_t(v) - first;
        if (index >= 0 && index < count) ++partial.counts[size_t(index)];
        else ++partial.outside;
    }
}

// Block rows [firstRow, endRow) through the worker's own handle.
void CountBlocks(const std::string& path, int firstRow, int endRow, int64_t first, int64_t count,
                 const std::atomic<bool>& stop, NativePartial& partial) {
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!dataset) {
        partial.failed = true;
        return;
    }
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    int hasNoData = 0;
    const double noData = GDALGetRasterNoDataValue(band, &hasNoData);
    const int width = GDALGetRasterXSize(dataset), height = GDALGetRasterYSize(dataset);
    int blockWidth = 0, blockHeight = 0;
    GDALGetBlockSize(band, &blockWidth, &blockHeight);
    const GDALDataType type = GDALGetRasterDataType(band);
    const int bytes = GDALGetDataTypeSizeBytes(type);
    std::vector<unsigned char> block(size_t(blockWidth) * size_t(blockHeight) * size_t(bytes));
    const int across = (width + blockWidth - 1) / blockWidth;
    for (int by = firstRow; by < endRow && !partial.failed; ++by) {
        if (stop.load() || dalk::legacy::BreakRequested()) {
            partial.interrupted = true;
            break;
        }
        const int rows = std::min(blockHeight, height - by * blockHeight);
        for (int bx = 0; bx < across; ++bx) {
            if (GDALReadBlock(band, bx, by, block.data()) != CE_None) {
                partial.failed = true;
                break;
            }
            const size_t n = size_t(std::min(blockWidth, width - bx * blockWidth));
            for (int r = 0; r < rows; ++r) {
                const void* line = block.data() + size_t(r) * size_t(blockWidth) * size_t(bytes);
                switch (type) {
                    case GDT_Byte: CountLine<uint8_t>(line, n, hasNoData, noData, first, count, partial); break;
                    case GDT_Int16: CountLine<int16_t>(line, n, hasNoData, noData, first, count, partial); break;
                    case GDT_UInt16: CountLine<uint16_t>(line, n, hasNoData, noData, first, count, partial); break;
                    case GDT_Int32: CountLine<int32_t>(line, n, hasNoData, noData, first, count, partial); break;
                    case GDT_UInt32: CountLine<uint32_t>(line, n, hasNoData, noData, first, count, partial); break;
                    default: partial.failed = true; break;
                }
            }
        }
    }
    GDALClose(dataset);
}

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
    const bool same = placed && GDALGetRasterCount(dataset) >= 1 &&
                      IntegerType(GDALGetRasterDataType(GDALGetRasterBand(dataset, 1))) && t[2] == 0 && t[4] == 0 &&
                      t[1] == grid.cellSize && -t[5] == grid.cellSize && t[0] == grid.xmin && t[3] == grid.ymax &&
                      GDALGetRasterXSize(dataset) == grid.columns && GDALGetRasterYSize(dataset) == grid.rows;
    GDALClose(dataset);
    return same;
}

NativeResult CountNative(const std::string& path, int64_t first, int64_t count, int32_t workers,
                         std::vector<NativePartial>& partials) {
    GDALDatasetH probe = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!probe) return NativeResult::Failed;
    int blockWidth = 0, blockHeight = 1;
    GDALGetBlockSize(GDALGetRasterBand(probe, 1), &blockWidth, &blockHeight);
    const int height = GDALGetRasterYSize(probe);
    GDALClose(probe);
    if (blockWidth < 1 || blockHeight < 1) return NativeResult::Failed;
    // Whole rows of blocks per worker: no block is decoded twice.
    const int units = (height + blockHeight - 1) / blockHeight;
    const int used = std::clamp(workers, 1, std::max(1, units));
    partials.assign(size_t(used), NativePartial{});
    for (NativePartial& partial : partials) partial.counts.assign(size_t(count), 0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int w = 0; w < used; ++w) {
        const int from = units * w / used, to = units * (w + 1) / used;
        threads.emplace_back([&, w, from, to] {
            CountBlocks(path, from, to, first, count, stop, partials[size_t(w)]);
            if (partials[size_t(w)].failed) stop = true;
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (const NativePartial& partial : partials)
        if (partial.failed) return NativeResult::Failed;
    for (const NativePartial& partial : partials)
        if (partial.interrupted) return NativeResult::Interrupted;
    return NativeResult::Counted;
}

}  // namespace dalk::eval
