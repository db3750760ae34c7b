// Large reads of a read-only GeoTIFF that span only a few rows of blocks (a driver's row of
// tiles) are cut into runs of block columns read on several threads: the block must hold the
// file's cells and a mask that marks NoData and NaN, for windows that start and end inside
// blocks, and a file cut short fails the read with GDAL's reason.
#include "platform/com/errorinfo.h"
#include "platform/host/host.h"
#include "tests/support/full_disk.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>

using namespace dalk::host;

namespace {

constexpr LONG kW = 4133, kH = 300;  // 17 columns of 256 x 256 tiles, two rows of them

std::vector<double> Values() {
    std::vector<double> values(size_t(kW) * kH);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = double(int64_t(i * 2654435761u % 100000)) / 8.0;
        if (i % 97 == 5) values[i] = -9999.0;
        if (i % 89 == 7) values[i] = std::numeric_limits<double>::quiet_NaN();
    }
    return values;
}

TEST(SplitReadColumns, WideWindowsHoldTheFilesCellsAndMask) {
    const std::string path = dalk::test::TempFolder() + "/wide.tif";
    const std::vector<double> values = Values();
    dalk::test::MakeGeoTiff(path, PT_FLOAT, kW, kH, values, {}, dalk::test::RasterOptions().Blocks(256, 256).NoData(-9999.0));
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(OpenRasterDataset(path, &ds), S_OK);
    ComPtr<IRaster> raster = DefaultRaster(ds.Get());
    struct Window { LONG x, y, w, h; };
    // One row of tiles, two rows, and a window that starts inside a tile and runs past the edge.
    for (const Window& win : {Window{0, 0, kW, 256}, Window{0, 0, kW, kH}, Window{37, 11, kW, 270}}) {
        ComPtr<IPixelBlock> block;
        ASSERT_EQ(raster->CreatePixelBlock(CreatePnt(win.w, win.h).Get(), block.GetAddressOf()), S_OK);
        ASSERT_EQ(raster->Read(CreatePnt(win.x, win.y).Get(), block.Get()), S_OK);
        const dalk::test::Cells cells = dalk::test::BlockCells(block.Get());
        for (LONG r = 0; r < win.h; ++r)
            for (LONG c = 0; c < win.w; ++c) {
                const LONG x = win.x + c, y = win.y + r;
                const size_t at = size_t(r) * win.w + c;
                const bool inside = x < kW && y < kH;
                const double v = inside ? double(float(values[size_t(y) * kW + x])) : 0.0;
                const bool valid = inside && !std::isnan(v) && v != -9999.0;
                ASSERT_EQ(cells.valid[at] != 0, valid) << "cell " << x << ", " << y;
                if (valid) {
                    ASSERT_EQ(cells.values[at], v) << "cell " << x << ", " << y;
                }
            }
    }
}

TEST(SplitReadColumns, AFileCutShortFailsWithTheReason) {
    const std::string path = dalk::test::TempFolder() + "/wide_cut.tif";
    dalk::test::MakeGeoTiff(path, PT_FLOAT, kW, kH, Values(), {}, dalk::test::RasterOptions().Blocks(256, 256));
    // The first row of tiles stays whole; the second is gone.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) * 2 / 3);
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(OpenRasterDataset(path, &ds), S_OK);
    ComPtr<IRaster> raster = DefaultRaster(ds.Get());
    ComPtr<IPixelBlock> block;
    ASSERT_EQ(raster->CreatePixelBlock(CreatePnt(kW, kH).Get(), block.GetAddressOf()), S_OK);
    SetErrorInfo(0, nullptr);
    EXPECT_EQ(raster->Read(CreatePnt(0, 0).Get(), block.Get()), STG_E_READFAULT);
    const std::wstring text = dalk::test::TakeErrorText();
    EXPECT_NE(text.find(L"wide_cut.tif"), std::wstring::npos);
    EXPECT_EQ(text.find(L"the library gave no reason"), std::wstring::npos) << std::string(text.begin(), text.end());
}

}  // namespace
