// Host reads of tiled GeoTIFFs through both read paths: a raster over the shared dataset
// (GDAL's block cache) and a raster re-created from a stream (its own handle, reading around
// the cache). Each block must hold exactly the cells GDAL's RasterIO gives for the part
// inside the raster, zero elsewhere, and a mask that marks NoData, NaN and outside cells.
#include "platform/bexhold/raster_stream.h"

#include "platform/com/stream.h"
#include "platform/host/cell_convert.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "tests/support/host_rasters.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <limits>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

struct Shape {
    int width, height, tile;
};
constexpr Shape kSmall{70, 45, 16};  // edge tiles are partial

struct Case {
    const char* name;
    GDALDataType gdalType;
    rstPixelType hostType;
    std::optional<double> noData;
};

// Cells: a pseudo-random spread of values with NoData on about one cell in eight and, for
// float types, NaN on about one in sixteen.
double CellValue(uint32_t& state, const Case& c) {
    state = state * 1664525u + 1013904223u;
    uint32_t r = state >> 8;
    if (c.noData && r % 8 == 0) return *c.noData;
    if ((c.gdalType == GDT_Float32 || c.gdalType == GDT_Float64) && r % 16 == 3) return std::nan("");
    switch (c.gdalType) {
    case GDT_Byte: return r % 256;
    case GDT_Int16: return double(int(r % 65536) - 32768);
    case GDT_UInt16: return r % 65536;
    case GDT_Int32: return double(int64_t(r) - 8000000) * 97.0;
    case GDT_UInt32: return double(r) * 211.0;
    default: return (double(r) - 8e6) / 1024.0;
    }
}

std::string MakeTiff(const std::string& path, const Case& c, int bands, bool pixelInterleaved, Shape shape = kSmall) {
    const int width = shape.width, height = shape.height, tile = shape.tile;
    GDALAllRegister();
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    char** options = nullptr;
    options = CSLSetNameValue(options, "TILED", "YES");
    options = CSLSetNameValue(options, "BLOCKXSIZE", std::to_string(tile).c_str());
    options = CSLSetNameValue(options, "BLOCKYSIZE", std::to_string(tile).c_str());
    options = CSLSetNameValue(options, "INTERLEAVE", pixelInterleaved ? "PIXEL" : "BAND");
    GDALDataset* ds = driver->Create(path.c_str(), width, height, bands, c.gdalType, options);
    CSLDestroy(options);
    if (!ds) return {};
    double gt[6] = {1000.0, 5.0, 0.0, 2000.0, 0.0, -5.0};
    ds->SetGeoTransform(gt);
    uint32_t state = 12345u + uint32_t(c.gdalType);
    std::vector<double> values(size_t(width) * height);
    for (int b = 1; b <= bands; ++b) {
        for (double& v : values) v = CellValue(state, c);
        GDALRasterBand* band = ds->GetRasterBand(b);
        if (c.noData) band->SetNoDataValue(*c.noData);
        if (band->RasterIO(GF_Write, 0, 0, width, height, values.data(), width, height, GDT_Float64, 0, 0,
                           nullptr) != CE_None) {
            GDALClose(ds);
            return {};
        }
    }
    GDALClose(ds);
    return path;
}

ComPtr<IRaster> Reloaded(IRaster* raster) {
    ComPtr<IStream> stream;
    if (FAILED(dalk::CreateMemoryStream(stream.GetAddressOf()))) return nullptr;
    if (FAILED(SaveRaster(stream.Get(), raster, false, 1))) return nullptr;
    LARGE_INTEGER start{};
    stream->Seek(start, 0, nullptr);
    ComPtr<IRaster> loaded;
    if (FAILED(LoadRaster(stream.Get(), loaded.GetAddressOf()))) return nullptr;
    return loaded;
}

// What a block at (x0, y0) of bw x bh must hold for one band, from GDAL itself: raw cells
// in the band's type and the expected validity of every cell.
struct Expected {
    std::vector<uint8_t> cells;
    std::vector<bool> valid;
};

Expected Reference(GDALRasterBand* band, const std::optional<double>& noData, LONG x0, LONG y0, LONG bw, LONG bh) {
    const GDALDataType type = band->GetRasterDataType();
    const int nb = GDALGetDataTypeSizeBytes(type);
    Expected e;
    e.cells.assign(size_t(bw) * bh * nb, 0);
    e.valid.assign(size_t(bw) * bh, false);
    const LONG a = std::max<LONG>(x0, 0), b = std::min<LONG>(x0 + bw, band->GetXSize());
    const LONG c = std::max<LONG>(y0, 0), d = std::min<LONG>(y0 + bh, band->GetYSize());
    if (b <= a || d <= c) return e;
    uint8_t* at = e.cells.data() + (int64_t(c - y0) * bw + (a - x0)) * nb;
    EXPECT_EQ(band->RasterIO(GF_Read, a, c, b - a, d - c, at, b - a, d - c, type, nb, int64_t(bw) * nb, nullptr),
              CE_None);
    for (LONG y = c; y < d; ++y)
        for (LONG x = a; x < b; ++x) {
            const size_t i = size_t(y - y0) * bw + (x - x0);
            double v = 0;
            GDALCopyWords(e.cells.data() + i * nb, type, 0, &v, GDT_Float64, 0, 1);
            e.valid[i] = !std::isnan(v) && !(noData && v == *noData);
        }
    return e;
}

void ExpectBlock(IRaster* raster, GDALDataset* reference, const std::optional<double>& noData, LONG x0, LONG y0,
                 LONG bw, LONG bh, const std::string& what) {
    SCOPED_TRACE(what + " block at " + std::to_string(x0) + "," + std::to_string(y0) + " size " +
                 std::to_string(bw) + "x" + std::to_string(bh));
    ComPtr<IPixelBlock> block;
    ASSERT_EQ(raster->CreatePixelBlock(dalk::host::CreatePnt(bw, bh).Get(), block.GetAddressOf()), S_OK);
    // Leftovers of an earlier read must not survive into this one.
    ASSERT_EQ(raster->Read(dalk::host::CreatePnt(x0 + 3, y0 + 1).Get(), block.Get()), S_OK);
    ASSERT_EQ(raster->Read(dalk::host::CreatePnt(x0, y0).Get(), block.Get()), S_OK);
    ComPtr<IPixelBlock3> b3;
    ASSERT_EQ(block->QueryInterface(uuidof<IPixelBlock3>(), b3.AsVoid()), S_OK);
    LONG planes = 0;
    b3->get_PlaneCount(&planes);
    for (LONG p = 0; p < planes; ++p) {
        Expected e = Reference(reference->GetRasterBand(p + 1), noData, x0, y0, bw, bh);
        dalk::VariantHolder data, mask;
        ASSERT_EQ(b3->get_PixelDataByRef(p, &data), S_OK);
        ASSERT_EQ(b3->get_NoDataMaskByRef(p, &mask), S_OK);
        const auto* cells = static_cast<const uint8_t*>(dalk::host::PlaneArrayOf(data)->pvData);
        const auto* bits = static_cast<const uint8_t*>(dalk::host::PlaneArrayOf(mask)->pvData);
        EXPECT_EQ(std::memcmp(cells, e.cells.data(), e.cells.size()), 0) << "cells of plane " << p;
        size_t wrong = 0;
        for (size_t i = 0; i < e.valid.size(); ++i)
            if (bool(bits[i >> 3] & (0x80u >> (i & 7))) != e.valid[i]) ++wrong;
        EXPECT_EQ(wrong, 0u) << "mask bits of plane " << p;
        const size_t count = e.valid.size();
        if (count % 8) {
            EXPECT_EQ(bits[count / 8] & (0xFFu >> (count % 8)), 0u) << "padding bits of plane " << p;
        }
    }
}

// Tile-aligned, whole-raster, unaligned interior, partly outside on the top left (rows
// start mid mask byte), the partial edge tile and a block larger than the raster.
const LONG kBlocks[][4] = {{0, 0, 16, 16},  {0, 0, 70, 45},  {5, 3, 33, 20},  {-3, -2, 21, 11},
                           {64, 32, 16, 16}, {-5, -5, 81, 57}, {17, 9, 1, 30}, {2, 44, 69, 1}};

class ReadPath : public ::testing::TestWithParam<Case> {};

TEST_P(ReadPath, SharedAndReloadedRastersHoldGdalsCells) {
    const Case& c = GetParam();
    const std::string path = MakeTiff(dalk::test::TempFolder() + "/cells.tif", c, 1, false);
    ASSERT_FALSE(path.empty());
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(dalk::host::OpenRasterDataset(path, &ds), S_OK);
    ComPtr<IRaster> shared = dalk::host::DefaultRaster(ds.Get());
    ComPtr<IRaster> reloaded = Reloaded(shared.Get());
    ASSERT_TRUE(reloaded);
    std::unique_ptr<GDALDataset> reference(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(reference);
    for (const auto& b : kBlocks) {
        ExpectBlock(shared.Get(), reference.get(), c.noData, b[0], b[1], b[2], b[3], "shared");
        ExpectBlock(reloaded.Get(), reference.get(), c.noData, b[0], b[1], b[2], b[3], "reloaded");
    }
}

INSTANTIATE_TEST_SUITE_P(
    CellTypes, ReadPath,
    ::testing::Values(Case{"Byte", GDT_Byte, PT_UCHAR, 7.0}, Case{"Int16", GDT_Int16, PT_SHORT, -32768.0},
                      Case{"UInt16", GDT_UInt16, PT_USHORT, 65535.0}, Case{"Int32", GDT_Int32, PT_LONG, -99.0},
                      Case{"Int32NoNoData", GDT_Int32, PT_LONG, std::nullopt},
                      Case{"UInt32", GDT_UInt32, PT_ULONG, 4294967295.0},
                      Case{"UInt16FractionalNoData", GDT_UInt16, PT_USHORT, 2.5},
                      Case{"Float32", GDT_Float32, PT_FLOAT, -9999.0},
                      Case{"Float32NoNoData", GDT_Float32, PT_FLOAT, std::nullopt},
                      Case{"Float64", GDT_Float64, PT_DOUBLE, -1e30},
                      Case{"Float64NoNoData", GDT_Float64, PT_DOUBLE, std::nullopt}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Pixel-interleaved bands: reading band 1 around the cache leaves band 2's blocks in it,
// so the second plane comes from the cache branch of the reloaded raster's read.
TEST(ReadPathBands, PixelInterleavedBandsReadTheSameThroughBothPaths) {
    const Case c{"Int16", GDT_Int16, PT_SHORT, -1.0};
    const std::string path = MakeTiff(dalk::test::TempFolder() + "/two.tif", c, 2, true);
    ASSERT_FALSE(path.empty());
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(dalk::host::OpenRasterDataset(path, &ds), S_OK);
    ComPtr<IRaster> shared = dalk::host::DefaultRaster(ds.Get());
    ComPtr<IRaster> reloaded = Reloaded(shared.Get());
    ASSERT_TRUE(reloaded);
    std::unique_ptr<GDALDataset> reference(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(reference);
    for (const auto& b : kBlocks) {
        ExpectBlock(shared.Get(), reference.get(), c.noData, b[0], b[1], b[2], b[3], "shared");
        ExpectBlock(reloaded.Get(), reference.get(), c.noData, b[0], b[1], b[2], b[3], "reloaded");
    }
}

// Blocks of several hundred kilobytes: the shared raster reads them in runs of rows that
// do not line up with the tiles, the reloaded one tile by tile.
TEST(ReadPathLarge, LargeBlocksReadInPiecesHoldGdalsCells) {
    for (const Case& c : {Case{"Float64", GDT_Float64, PT_DOUBLE, -1e30}, Case{"Int16", GDT_Int16, PT_SHORT, 5.0}}) {
        SCOPED_TRACE(c.name);
        const std::string path = MakeTiff(dalk::test::TempFolder() + "/large.tif", c, 1, false, Shape{600, 500, 64});
        ASSERT_FALSE(path.empty());
        ComPtr<IRasterDataset> ds;
        ASSERT_EQ(dalk::host::OpenRasterDataset(path, &ds), S_OK);
        ComPtr<IRaster> shared = dalk::host::DefaultRaster(ds.Get());
        ComPtr<IRaster> reloaded = Reloaded(shared.Get());
        ASSERT_TRUE(reloaded);
        std::unique_ptr<GDALDataset> reference(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
        ASSERT_TRUE(reference);
        for (const auto& b : {std::array<LONG, 4>{0, 0, 600, 500}, std::array<LONG, 4>{-7, -3, 613, 300},
                              std::array<LONG, 4>{101, 37, 333, 463}}) {
            ExpectBlock(shared.Get(), reference.get(), c.noData, b[0], b[1], b[2], b[3], "shared");
            ExpectBlock(reloaded.Get(), reference.get(), c.noData, b[0], b[1], b[2], b[3], "reloaded");
        }
    }
}

// A view at half the stored cell size maps every view cell to stored cell (c / 2, r / 2);
// its reads go through whole stored rows, on the reloaded raster around the cache.
TEST(ReadPathResampled, HalfCellViewsReadTheNearestStoredCells) {
    const Case c{"Float32", GDT_Float32, PT_FLOAT, -9999.0};
    const std::string path = MakeTiff(dalk::test::TempFolder() + "/half.tif", c, 1, false);
    ASSERT_FALSE(path.empty());
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(dalk::host::OpenRasterDataset(path, &ds), S_OK);
    ComPtr<IRaster> shared = dalk::host::DefaultRaster(ds.Get());
    ComPtr<IRasterProps> props;
    ASSERT_EQ(shared->QueryInterface(uuidof<IRasterProps>(), props.AsVoid()), S_OK);
    ASSERT_EQ(props->put_Width(2 * kSmall.width), S_OK);
    ASSERT_EQ(props->put_Height(2 * kSmall.height), S_OK);
    ComPtr<IRaster> reloaded = Reloaded(shared.Get());
    ASSERT_TRUE(reloaded);
    std::unique_ptr<GDALDataset> reference(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(reference);
    Expected stored = Reference(reference->GetRasterBand(1), c.noData, 0, 0, kSmall.width, kSmall.height);
    const LONG x0 = 37, y0 = 20, bw = 60, bh = 80;  // runs past the right and bottom edges
    for (IRaster* raster : {shared.Get(), reloaded.Get()}) {
        ComPtr<IPixelBlock> block;
        ASSERT_EQ(raster->CreatePixelBlock(dalk::host::CreatePnt(bw, bh).Get(), block.GetAddressOf()), S_OK);
        ASSERT_EQ(raster->Read(dalk::host::CreatePnt(x0, y0).Get(), block.Get()), S_OK);
        dalk::test::Cells got = dalk::test::BlockCells(block.Get());
        ASSERT_EQ(got.values.size(), size_t(bw) * bh);
        for (LONG r = 0; r < bh; ++r)
            for (LONG col = 0; col < bw; ++col) {
                const size_t i = size_t(r) * bw + col;
                const LONG sc = (x0 + col) / 2, sr = (y0 + r) / 2;
                const bool inside = sc < kSmall.width && sr < kSmall.height;
                float cell = 0;
                if (inside) std::memcpy(&cell, stored.cells.data() + (size_t(sr) * kSmall.width + sc) * 4, 4);
                const bool valid = inside && stored.valid[size_t(sr) * kSmall.width + sc];
                EXPECT_EQ(bool(got.valid[i]), valid) << "cell " << col << "," << r;
                if (valid) {
                    EXPECT_EQ(got.values[i], double(cell)) << "cell " << col << "," << r;
                }
            }
    }
}

// A block of another pixel type converts the stored cells; outside cells are 0 even when
// the scratch buffer held a whole block of other cells just before.
TEST(ReadPathConvert, ConvertedBlocksMatchGdalsCellsAsDoubles) {
    const Case c{"Int16", GDT_Int16, PT_SHORT, -32768.0};
    const std::string path = MakeTiff(dalk::test::TempFolder() + "/convert.tif", c, 1, false);
    ASSERT_FALSE(path.empty());
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(dalk::host::OpenRasterDataset(path, &ds), S_OK);
    ComPtr<IRaster> shared = dalk::host::DefaultRaster(ds.Get());
    ComPtr<IRasterProps> props;
    ASSERT_EQ(shared->QueryInterface(uuidof<IRasterProps>(), props.AsVoid()), S_OK);
    ASSERT_EQ(props->put_PixelType(PT_DOUBLE), S_OK);
    ComPtr<IRaster> reloaded = Reloaded(shared.Get());
    ASSERT_TRUE(reloaded);
    std::unique_ptr<GDALDataset> reference(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(reference);
    for (IRaster* raster : {shared.Get(), reloaded.Get()}) {
        for (const auto& b : {std::array<LONG, 4>{0, 0, 16, 16}, std::array<LONG, 4>{60, 40, 16, 16}}) {
            const LONG x0 = b[0], y0 = b[1], bw = b[2], bh = b[3];
            SCOPED_TRACE("block at " + std::to_string(x0) + "," + std::to_string(y0));
            ComPtr<IPixelBlock> block;
            ASSERT_EQ(raster->CreatePixelBlock(dalk::host::CreatePnt(bw, bh).Get(), block.GetAddressOf()), S_OK);
            // A whole block first fills the per-thread scratch buffer with cells.
            ASSERT_EQ(raster->Read(dalk::host::CreatePnt(16, 16).Get(), block.Get()), S_OK);
            ASSERT_EQ(raster->Read(dalk::host::CreatePnt(x0, y0).Get(), block.Get()), S_OK);
            Expected e = Reference(reference->GetRasterBand(1), c.noData, x0, y0, bw, bh);
            dalk::test::Cells got = dalk::test::BlockCells(block.Get());
            ASSERT_EQ(got.values.size(), e.valid.size());
            for (size_t i = 0; i < e.valid.size(); ++i) {
                int16_t stored = 0;
                std::memcpy(&stored, e.cells.data() + i * 2, 2);
                EXPECT_EQ(got.values[i], double(stored)) << "cell " << i;
                EXPECT_EQ(bool(got.valid[i]), e.valid[i]) << "cell " << i;
            }
        }
    }
}

// Converted reads widen float cells to double: exact for every finite value, infinities
// kept, NaN (quiet or signalling) to +0, whatever the count's remainder.
TEST(ReadPathConvert, FloatsWidenToDoublesExactly) {
    const float special[] = {0.0f, -0.0f, 1.5f, -3.25e-41f /* subnormal */, std::numeric_limits<float>::max(),
                             -std::numeric_limits<float>::infinity(), std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::signaling_NaN(), 1e-45f, -7.0f, 123456.789f};
    for (size_t count : {size_t(0), size_t(1), size_t(4), size_t(7), size_t(11), size_t(19), size_t(37)}) {
        std::vector<float> source(count);
        for (size_t i = 0; i < count; ++i) source[i] = special[i % std::size(special)] * (i < 11 ? 1.0f : 0.5f);
        std::vector<double> target(count + 1, 99.0);
        dalk::host::ConvertCells(source.data(), PT_FLOAT, target.data(), PT_DOUBLE, count);
        for (size_t i = 0; i < count; ++i) {
            const double want = std::isnan(source[i]) ? 0.0 : static_cast<double>(source[i]);
            EXPECT_EQ(std::memcmp(&target[i], &want, sizeof want), 0) << "cell " << i << " of " << count;
        }
        EXPECT_EQ(target[count], 99.0) << "past the end, count " << count;
    }
}

}  // namespace
