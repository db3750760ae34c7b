// Host writes to a tiled GeoTIFF: whole-block windows go straight to the file, blocks that a
// read put in GDAL's cache and unaligned windows take the cached path. Whatever the path, the
// file must hold the last cells written, NoData where the mask said invalid.
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "tests/support/full_disk.h"
#include "tests/support/host_rasters.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

using namespace dalk::host;

namespace {

constexpr LONG kW = 100, kH = 70;
constexpr float kNoData = -1.0f;

// A block whose cell i holds value(i); every cell whose index % 11 == 3 invalid.
template <class Value>
ComPtr<IPixelBlock> Block(LONG w, LONG h, Value value) {
    auto block = CreatePixelBlock(w, h, PT_FLOAT);
    dalk::VariantHolder data, mask;
    block->get_PixelDataByRef(0, &data);
    block->get_NoDataMaskByRef(0, &mask);
    auto* cells = static_cast<float*>(PlaneArrayOf(data)->pvData);
    auto* bits = static_cast<uint8_t*>(PlaneArrayOf(mask)->pvData);
    std::memset(bits, 0, size_t((int64_t(w) * h + 7) / 8));
    for (LONG i = 0; i < w * h; ++i) {
        cells[i] = value(i);
        if (i % 11 != 3) bits[i >> 3] = static_cast<uint8_t>(bits[i >> 3] | (0x80u >> (i & 7)));
    }
    return ComPtr<IPixelBlock>(block);
}

// A block whose cell (r, c) holds seed + r * w + c.
ComPtr<IPixelBlock> Block(LONG w, LONG h, float seed) {
    return Block(w, h, [seed](LONG i) { return seed + float(i); });
}

void Apply(std::vector<float>& file, LONG x, LONG y, LONG w, LONG h, float seed) {
    for (LONG r = 0; r < h; ++r)
        for (LONG c = 0; c < w; ++c) {
            if (x + c >= kW || y + r >= kH) continue;
            const LONG i = r * w + c;
            file[size_t((y + r) * kW + x + c)] = i % 11 == 3 ? kNoData : seed + float(i);
        }
}

// The test files: kW x kH cells in 32 x 32 tiles, so that writes meet whole, edge and partial tiles.
RasterSpec SmallTiles(rstPixelType type, double noData) {
    RasterSpec layout;
    layout.width = kW;
    layout.height = kH;
    layout.pixelType = type;
    layout.noData = noData;
    layout.blockWidth = 32;
    layout.blockHeight = 32;
    return layout;
}

// The file's first band read back through GDAL, as cells of type T, and its stored type.
template <class T>
void ReadBack(const std::string& path, GDALDataType as, std::vector<T>& cells, GDALDataType* stored = nullptr) {
    GDALDataset* gdal = GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    ASSERT_NE(gdal, nullptr);
    EXPECT_EQ(gdal->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, kW, kH, cells.data(), kW, kH, as, 0, 0, nullptr), CE_None);
    if (stored) *stored = gdal->GetRasterBand(1)->GetRasterDataType();
    GDALClose(gdal);
}

TEST(DirectWrite, WholeBlocksCachedBlocksAndUnalignedWindowsAllReachTheFile) {
    const std::string path = dalk::test::TempFolder() + "/direct.tif";
    const RasterSpec layout = SmallTiles(PT_FLOAT, kNoData);
    std::vector<float> expected(size_t(kW * kH), 0.0f);
    {
        ComPtr<IRasterDataset> ds;
        ASSERT_EQ(CreateGeoTiffDataset(path, layout, &ds), S_OK);
        ComPtr<IRaster> raster = DefaultRaster(ds.Get());
        auto edit = raster.As<IRasterEdit>();
        struct Write { LONG x, y, w, h; float seed; bool readFirst; };
        const Write writes[] = {
            {0, 0, kW, kH, 1000.0f, false},   // whole and edge blocks, straight to the file
            {32, 32, 64, 32, 5000.0f, true},  // a block read before: the cached path
            {64, 64, 40, 10, 9000.0f, false}, // the bottom-right edge blocks only
            {5, 7, 50, 30, 20000.0f, false},  // unaligned
            {0, 32, 32, 32, 30000.0f, false}, // one whole block after the unaligned write
        };
        for (const Write& w : writes) {
            if (w.readFirst) {
                ComPtr<IPixelBlock> probe;
                auto size = CreatePnt(32, 32);
                ASSERT_EQ(raster->CreatePixelBlock(size.Get(), probe.GetAddressOf()), S_OK);
                auto at = CreatePnt(w.x, w.y);
                ASSERT_EQ(raster->Read(at.Get(), probe.Get()), S_OK);
            }
            auto origin = CreatePnt(w.x, w.y);
            ASSERT_EQ(edit->Write(origin.Get(), Block(w.w, w.h, w.seed).Get()), S_OK);
            Apply(expected, w.x, w.y, w.w, w.h, w.seed);
        }
        ASSERT_EQ(ds.As<IRasterStorage>()->Complete(), S_OK);
    }
    std::vector<float> file(expected.size());
    ReadBack(path, GDT_Float32, file);
    ASSERT_FALSE(HasFatalFailure());
    for (size_t i = 0; i < file.size(); ++i) ASSERT_EQ(file[i], expected[i]) << "cell " << i;
}

// A float block written to integer GeoTIFFs: each block's cells are converted (rounded to
// nearest, clamped to the type) and get NoData straight into the buffer that goes to the
// file, edge blocks padded; unaligned windows and erases take the window path. The file read
// back through GDAL must hold what the rule gives for the last write of every cell.
TEST(DirectWrite, ConvertedCellsAndNoDataReachTheFileOnEveryPath) {
    struct Case { rstPixelType type; GDALDataType gdalType; double noData, low, high; };
    const Case cases[] = {{PT_UCHAR, GDT_Byte, 255, 0, 255}, {PT_SHORT, GDT_Int16, -32768, -32768, 32767}};
    // Values past both ends of either type, halves and negatives.
    auto value = [](float seed, LONG i) { return (seed + float(i % 997) - 498.0f) * 70.25f + (i % 2 ? 0.5f : 0.0f); };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.type);
        const std::string path = dalk::test::TempFolder() + "/converted.tif";
        const RasterSpec layout = SmallTiles(k.type, k.noData);
        std::vector<double> expected(size_t(kW * kH), 0.0);
        auto stored = [&](float v) { return std::clamp(double(std::roundf(v)), k.low, k.high); };
        {
            ComPtr<IRasterDataset> ds;
            ASSERT_EQ(CreateGeoTiffDataset(path, layout, &ds), S_OK);
            ComPtr<IRaster> raster = DefaultRaster(ds.Get());
            auto edit = raster.As<IRasterEdit>();
            struct Write { LONG x, y, w, h; float seed; bool erase; };
            const Write writes[] = {
                {0, 0, kW, kH, 3.0f, false},      // whole and edge blocks
                {64, 32, 36, 38, 7.0f, false},    // the right and bottom edge blocks
                {5, 7, 50, 30, 11.0f, false},     // unaligned
                {32, 0, 32, 32, 13.0f, true},     // an erased whole block
                {40, 40, 20, 20, 17.0f, true},    // an erased unaligned window
            };
            for (const Write& w : writes) {
                auto origin = CreatePnt(w.x, w.y);
                auto block = Block(w.w, w.h, [&](LONG i) { return value(w.seed, i); });
                ASSERT_EQ(w.erase ? edit->Erase(origin.Get(), block.Get()) : edit->Write(origin.Get(), block.Get()), S_OK);
                for (LONG r = 0; r < w.h; ++r)
                    for (LONG c = 0; c < w.w; ++c) {
                        if (w.x + c >= kW || w.y + r >= kH) continue;
                        const LONG i = r * w.w + c;
                        expected[size_t((w.y + r) * kW + w.x + c)] =
                            w.erase || i % 11 == 3 ? k.noData : stored(value(w.seed, i));
                    }
            }
            ASSERT_EQ(ds.As<IRasterStorage>()->Complete(), S_OK);
        }
        std::vector<double> file(expected.size());
        GDALDataType storedType = GDT_Unknown;
        ReadBack(path, GDT_Float64, file, &storedType);
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_EQ(storedType, k.gdalType);
        for (size_t i = 0; i < file.size(); ++i) ASSERT_EQ(file[i], expected[i]) << "cell " << i;
    }
}

// The last bytes of a new GeoTIFF (blocks never written, the directory) go out at close: a
// close that cannot write them must say so, not pass in silence.
TEST(DirectWrite, AFailedCloseIsPostedWithTheReason) {
    dalk::test::FullDisk disk(8 * 1024);
    RasterSpec layout;
    layout.width = 256;
    layout.height = 256;
    layout.pixelType = PT_FLOAT;
    layout.blockWidth = 64;
    layout.blockHeight = 64;
    ClearThreadMessages();
    {
        ComPtr<IRasterDataset> ds;
        ASSERT_EQ(CreateGeoTiffDataset(disk.Path("closing.tif"), layout, &ds), S_OK);
    }
    bool posted = false;
    for (const PostedMessage& m : TakeThreadMessages())
        if (m.number == 900006 && m.hr == STG_E_WRITEFAULT && m.text.find(L"closing.tif") != std::wstring::npos &&
            m.text.find(L"No space left on device") != std::wstring::npos)
            posted = true;
    EXPECT_TRUE(posted);
}

}  // namespace
