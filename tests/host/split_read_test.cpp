// Large reads of a read-only GeoTIFF, which the host splits over several threads with handles
// of their own: into runs of block rows, or, for a window only a few blocks high (a driver's
// row of tiles), into runs of block columns. The block must hold GDAL's cells and a mask that
// marks NoData and NaN, for windows that start and end inside blocks; a file cut short fails
// the read with GDAL's reason, whichever thread met the damage.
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

struct Window { LONG x, y, w, h; };

// One file shape and the windows read from it.
struct Layout {
    const char* name;
    LONG width, height, tile;
    std::vector<Window> windows;
    double keptOfCutFile;  // the share of the file left when it is cut short
};

const Layout kLayouts[] = {
    // About 5 MB of float cells in 64 x 64 tiles, edge tiles partial: runs of block rows. The
    // first tiles of the cut file stay whole, so the damage lies in runs read by other threads.
    {"large", 1203, 1130, 64, {{0, 0, 1203, 1130}, {13, 37, 1150, 1050}, {-20, 100, 1243, 1100}}, 1.0 / 3},
    // 17 columns of 256 x 256 tiles, two rows of them: runs of block columns. One row of tiles,
    // two rows, and a window that starts inside a tile and runs past the edge; the cut file
    // keeps its first row of tiles whole.
    {"wide", 4133, 300, 256, {{0, 0, 4133, 256}, {0, 0, 4133, 300}, {37, 11, 4133, 270}}, 2.0 / 3},
};

std::vector<double> Values(const Layout& layout) {
    std::vector<double> values(size_t(layout.width) * layout.height);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = double(int64_t(i * 2654435761u % 100000)) / 8.0;
        if (i % 97 == 5) values[i] = -9999.0;
        if (i % 89 == 7) values[i] = std::numeric_limits<double>::quiet_NaN();
    }
    return values;
}

TEST(SplitRead, LargeWindowsHoldGdalsCellsAndMask) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const LONG kW = layout.width, kH = layout.height;
        const std::string path = dalk::test::TempFolder() + "/" + layout.name + ".tif";
        const std::vector<double> values = Values(layout);
        dalk::test::MakeGeoTiff(path, PT_FLOAT, kW, kH, values, {},
                                dalk::test::RasterOptions().Blocks(layout.tile, layout.tile).NoData(-9999.0));
        ComPtr<IRasterDataset> ds;
        ASSERT_EQ(OpenRasterDataset(path, &ds), S_OK);
        ComPtr<IRaster> raster = DefaultRaster(ds.Get());
        for (const Window& win : layout.windows) {
            ComPtr<IPixelBlock> block;
            ASSERT_EQ(raster->CreatePixelBlock(CreatePnt(win.w, win.h).Get(), block.GetAddressOf()), S_OK);
            ASSERT_EQ(raster->Read(CreatePnt(win.x, win.y).Get(), block.Get()), S_OK);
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
}

TEST(SplitRead, AFileCutShortFailsWithTheReason) {
    for (const Layout& layout : kLayouts) {
        SCOPED_TRACE(layout.name);
        const std::string file = std::string("cut_") + layout.name + ".tif";
        const std::string path = dalk::test::TempFolder() + "/" + file;
        dalk::test::MakeGeoTiff(path, PT_FLOAT, layout.width, layout.height, Values(layout), {},
                                dalk::test::RasterOptions().Blocks(layout.tile, layout.tile));
        std::filesystem::resize_file(path, uintmax_t(double(std::filesystem::file_size(path)) * layout.keptOfCutFile));
        ComPtr<IRasterDataset> ds;
        ASSERT_EQ(OpenRasterDataset(path, &ds), S_OK);
        ComPtr<IRaster> raster = DefaultRaster(ds.Get());
        ComPtr<IPixelBlock> block;
        ASSERT_EQ(raster->CreatePixelBlock(CreatePnt(layout.width, layout.height).Get(), block.GetAddressOf()), S_OK);
        SetErrorInfo(0, nullptr);
        EXPECT_EQ(raster->Read(CreatePnt(0, 0).Get(), block.Get()), STG_E_READFAULT);
        const std::wstring text = dalk::test::TakeErrorText();
        EXPECT_NE(text.find(std::wstring(file.begin(), file.end())), std::wstring::npos);
        EXPECT_EQ(text.find(L"the library gave no reason"), std::wstring::npos) << std::string(text.begin(), text.end());
    }
}

}  // namespace
