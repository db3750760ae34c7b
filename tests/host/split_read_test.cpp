// Large reads of a read-only GeoTIFF, which the host splits into runs of block rows read on
// several threads with handles of their own: the block must hold GDAL's cells and a mask
// that marks NoData and NaN, for windows that start and end inside blocks; a file cut short
// fails the read with GDAL's reason, whichever thread met the damage.
#include "platform/com/errorinfo.h"
#include "platform/host/host.h"
#include "tests/support/full_disk.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

using namespace dalk::host;

namespace {

constexpr LONG kW = 1203, kH = 1130;  // about 5 MB of float cells, edge tiles partial

std::vector<double> Values() {
    std::vector<double> values(size_t(kW) * kH);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = double(int64_t(i * 2654435761u % 100000)) / 8.0;
        if (i % 97 == 5) values[i] = -9999.0;
        if (i % 89 == 7) values[i] = std::numeric_limits<double>::quiet_NaN();
    }
    return values;
}

TEST(SplitRead, LargeWindowsHoldGdalsCellsAndMask) {
    const std::string path = dalk::test::TempFolder() + "/large.tif";
    const std::vector<double> values = Values();
    dalk::test::MakeGeoTiff(path, PT_FLOAT, kW, kH, values, {}, dalk::test::RasterOptions().Blocks(64, 64).NoData(-9999.0));
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(OpenRasterDataset(path, &ds), S_OK);
    ComPtr<IRaster> raster = DefaultRaster(ds.Get());
    struct Window { LONG x, y, w, h; };
    for (const Window& win : {Window{0, 0, kW, kH}, Window{13, 37, 1150, 1050}, Window{-20, 100, kW + 40, 1100}}) {
        ComPtr<IPixelBlock> block;
        auto size = CreatePnt(win.w, win.h);
        ASSERT_EQ(raster->CreatePixelBlock(size.Get(), block.GetAddressOf()), S_OK);
        auto origin = CreatePnt(win.x, win.y);
        ASSERT_EQ(raster->Read(origin.Get(), block.Get()), S_OK);
        const dalk::test::Cells cells = dalk::test::BlockCells(block.Get());
        for (LONG r = 0; r < win.h; ++r)
            for (LONG c = 0; c < win.w; ++c) {
                const LONG x = win.x + c, y = win.y + r;
                const size_t at = size_t(r) * win.w + c;
                const bool inside = x >= 0 && y >= 0 && x < kW && y < kH;
                const double v = inside ? double(float(values[size_t(y) * kW + x])) : 0.0;
                const bool valid = inside && !std::isnan(v) && v != -9999.0;
                ASSERT_EQ(cells.valid[at] != 0, valid) << "cell " << x << ", " << y;
                if (valid) {
                    ASSERT_EQ(cells.values[at], v) << "cell " << x << ", " << y;
                }
            }
    }
}

TEST(SplitRead, AFileCutShortFailsWithTheReason) {
    const std::string path = dalk::test::TempFolder() + "/cut_large.tif";
    dalk::test::MakeGeoTiff(path, PT_FLOAT, kW, kH, Values(), {}, dalk::test::RasterOptions().Blocks(64, 64));
    // The first tiles stay whole: the damage lies in runs read by other threads.
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 3);
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(OpenRasterDataset(path, &ds), S_OK);
    ComPtr<IRaster> raster = DefaultRaster(ds.Get());
    ComPtr<IPixelBlock> block;
    auto size = CreatePnt(kW, kH);
    ASSERT_EQ(raster->CreatePixelBlock(size.Get(), block.GetAddressOf()), S_OK);
    SetErrorInfo(0, nullptr);
    auto origin = CreatePnt(0, 0);
    EXPECT_EQ(raster->Read(origin.Get(), block.Get()), STG_E_READFAULT);
    const std::wstring text = dalk::test::TakeErrorText();
    EXPECT_NE(text.find(L"cut_large.tif"), std::wstring::npos);
    EXPECT_EQ(text.find(L"the library gave no reason"), std::wstring::npos) << std::string(text.begin(), text.end());
}

}  // namespace
