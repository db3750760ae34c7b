// The block-line walk under the native counts and the exact value range: every cell of a tiled
// file reaches the visitor once, edge tiles cut to the raster, at every worker count; a band
// the visitor cannot take, a handle that does not match the probe and an unreadable block fail
// the walk.
#include "platform/legacy/velkor/block_lines.h"
#include "tests/support/host_rasters.h"

#include <gdal.h>
#include <gtest/gtest.h>

#include <new>

#include <algorithm>
#include <atomic>
#include <concepts>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace dalk::eval {
namespace {

constexpr int kWidth = 40, kHeight = 37, kTile = 16;

int32_t CellOf(int x, int y) { return y * 1000 + x; }

// 40 x 37 cells in 16 x 16 tiles (3 x 3 tiles, the last column and row cut), each cell its own
// value; NoData 7 when asked.
std::string WriteTiles(const std::string& name, GDALDataType type, bool noData = false) {
    const std::string path = dalk::test::TempFolder() + "/" + name;
    const char* options[] = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", nullptr};
    GDALDatasetH dataset =
        GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), kWidth, kHeight, 1, type, const_cast<char**>(options));
    EXPECT_NE(dataset, nullptr);
    if (!dataset) return path;
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    if (noData) GDALSetRasterNoDataValue(band, 7);
    std::vector<int32_t> cells;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) cells.push_back(CellOf(x, y));
    EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, kWidth, kHeight, cells.data(), kWidth, kHeight, GDT_Int32, 0, 0),
              CE_None);
    GDALClose(dataset);
    return path;
}

struct Seen {
    std::mutex lock;
    std::vector<int32_t> cells;
    std::vector<int32_t> lineWorkers;
    size_t longest = 0;
    bool hasNoData = false;
    double noData = 0;
};

TEST(BlockLines, EveryCellOnceAtEveryWorkerCount) {
    GDALAllRegister();
    const std::string path = WriteTiles("cells.tif", GDT_Int32, true);
    BlockLayout layout;
    ASSERT_TRUE(ProbeBlocks(path, false, layout));
    EXPECT_EQ(layout.BlockRows(), 3);
    std::vector<int32_t> expected;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) expected.push_back(CellOf(x, y));
    for (const int32_t workers : {1, 2, 3}) {
        Seen seen;
        auto visit = [&](int32_t worker, const LineBand& band, const int32_t* cells, size_t count) -> void {
            std::lock_guard guard(seen.lock);
            seen.cells.insert(seen.cells.end(), cells, cells + count);
            seen.lineWorkers.push_back(worker);
            seen.longest = std::max(seen.longest, count);
            seen.hasNoData = band.hasNoData;
            seen.noData = band.noData;
        };
        ASSERT_EQ(WalkBlockLines(path, layout, workers, false, visit), WalkResult::Walked) << workers;
        std::sort(seen.cells.begin(), seen.cells.end());
        EXPECT_EQ(seen.cells, expected) << workers;
        // A line per tile row: 3 tiles across each of the 37 rows.
        EXPECT_EQ(seen.lineWorkers.size(), size_t(3 * kHeight)) << workers;
        EXPECT_EQ(seen.longest, size_t(kTile));
        for (int32_t w = 0; w < workers; ++w)
            EXPECT_NE(std::find(seen.lineWorkers.begin(), seen.lineWorkers.end(), w), seen.lineWorkers.end()) << w;
        EXPECT_TRUE(seen.hasNoData);
        EXPECT_EQ(seen.noData, 7);
    }
}

TEST(BlockLines, FailuresStopTheWalk) {
    GDALAllRegister();
    const std::string whole = WriteTiles("whole.tif", GDT_Int16);
    const std::string floats = WriteTiles("floats.tif", GDT_Float32);
    const std::string cut = WriteTiles("cut.tif", GDT_Int16);
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    struct Case {
        const char* what;
        std::string path;
        int blockHeightChange;
    };
    const Case cases[] = {
        {"a band type the visitor does not take", floats, 0},
        {"a handle whose blocks differ from the probe's", whole, 8},
        {"an unreadable block", cut, 0},
    };
    for (const Case& c : cases) {
        BlockLayout layout;
        ASSERT_TRUE(ProbeBlocks(c.path, true, layout)) << c.what;
        layout.blockHeight += c.blockHeightChange;
        std::atomic<int> lines{0};
        auto visit = [&](int32_t, const LineBand&, const std::integral auto*, size_t) -> void { ++lines; };
        // The workers' threads report too: quiet for every thread.
        const CPLErrorHandler previous = CPLSetErrorHandler(CPLQuietErrorHandler);
        const WalkResult result = WalkBlockLines(c.path, layout, 2, false, visit);
        CPLSetErrorHandler(previous);
        EXPECT_EQ(result, WalkResult::Failed) << c.what;
        if (c.path != cut) {
            EXPECT_EQ(lines.load(), 0) << c.what;
        }
    }
    // What a visitor throws (a buffer it cannot hold) fails the walk; the process goes on.
    BlockLayout layout;
    ASSERT_TRUE(ProbeBlocks(whole, true, layout));
    auto throwing = [](int32_t, const LineBand&, const std::integral auto*, size_t) -> void { throw std::bad_alloc(); };
    EXPECT_EQ(WalkBlockLines(whole, layout, 3, false, throwing), WalkResult::Failed);
    BlockLayout none;
    EXPECT_FALSE(ProbeBlocks(dalk::test::TempFolder() + "/missing.tif", true, none));
}

}  // namespace
}  // namespace dalk::eval
