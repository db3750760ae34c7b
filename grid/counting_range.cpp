// The value range of a raster file, read side by side: each worker reads its own rows through
// its own handle, so the range costs a fraction of the count that follows it.
#include "grid/counting_range.h"

#include <gdal.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>
#include <thread>
#include <vector>

namespace dalk::analysis::counting {

namespace {

struct Range {
    double low = INFINITY, high = -INFINITY;
    bool failed = false;
};

template <class T>
void Scan(const void* data, size_t n, bool hasNoData, double noData, Range& range) {
    const T* cells = static_cast<const T*>(data);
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

// Blocks in rows [firstBlockRow, endBlockRow) of block rows, read uncached in their own type.
void ReadBlocks(const std::string& path, int firstBlockRow, int endBlockRow, Range& range) {
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!dataset) {
        range.failed = true;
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
    std::vector<unsigned char> block(static_cast<size_t>(blockWidth) * static_cast<size_t>(blockHeight) *
                                     static_cast<size_t>(bytes));
    const int blocksAcross = (width + blockWidth - 1) / blockWidth;
    for (int by = firstBlockRow; by < endBlockRow && !range.failed; ++by) {
        const int rows = std::min(blockHeight, height - by * blockHeight);
        for (int bx = 0; bx < blocksAcross; ++bx) {
            if (GDALReadBlock(band, bx, by, block.data()) != CE_None) {
                range.failed = true;
                break;
            }
            const int columns = std::min(blockWidth, width - bx * blockWidth);
            for (int r = 0; r < rows; ++r) {
                const void* line = block.data() + static_cast<size_t>(r) * blockWidth * bytes;
                const size_t n = static_cast<size_t>(columns);
                switch (type) {
                    case GDT_Byte: Scan<uint8_t>(line, n, hasNoData, noData, range); break;
                    case GDT_Int16: Scan<int16_t>(line, n, hasNoData, noData, range); break;
                    case GDT_UInt16: Scan<uint16_t>(line, n, hasNoData, noData, range); break;
                    case GDT_Int32: Scan<int32_t>(line, n, hasNoData, noData, range); break;
                    case GDT_UInt32: Scan<uint32_t>(line, n, hasNoData, noData, range); break;
                    case GDT_Float32: Scan<float>(line, n, hasNoData, noData, range); break;
                    case GDT_Float64: Scan<double>(line, n, hasNoData, noData, range); break;
                    default: range.failed = true; break;
                }
            }
        }
    }
    GDALClose(dataset);
}

}  // namespace

bool FileValueRange(const std::string& path, double& minimum, double& maximum, bool& any) {
    any = false;
    CPLPushErrorHandler(CPLQuietErrorHandler);
    GDALDatasetH probe = GDALOpenEx(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    CPLPopErrorHandler();
    if (!probe) return false;
    const int height = GDALGetRasterYSize(probe);
    const bool hasBand = GDALGetRasterCount(probe) > 0;
    int blockHeight = 1, blockWidth = 0;
    if (hasBand) GDALGetBlockSize(GDALGetRasterBand(probe, 1), &blockWidth, &blockHeight);
    GDALClose(probe);
    if (!hasBand || blockWidth < 1 || blockHeight < 1) return false;
    // Workers take whole rows of blocks, so no block is decoded twice.
    const int units = (height + blockHeight - 1) / blockHeight;
    const int workers = std::clamp(static_cast<int>(std::thread::hardware_concurrency()), 1, std::min(8, std::max(1, units)));
    std::vector<Range> ranges(static_cast<size_t>(workers));
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        const int first = units * w / workers, end = units * (w + 1) / workers;
        threads.emplace_back([&, w, first, end] { ReadBlocks(path, first, end, ranges[static_cast<size_t>(w)]); });
    }
    for (std::thread& thread : threads) thread.join();
    minimum = INFINITY;
    maximum = -INFINITY;
    for (const Range& range : ranges) {
        if (range.failed) return false;
        minimum = std::min(minimum, range.low);
        maximum = std::max(maximum, range.high);
    }
    any = minimum <= maximum;
    return true;
}

}  // namespace dalk::analysis::counting
