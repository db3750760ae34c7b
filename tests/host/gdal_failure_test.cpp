// GDAL failures under the host's rasters: a write or flush that runs out of disk and a read
// of a truncated file fail with an HRESULT and leave GDAL's reason as the COM error
// information; nothing reports success over lost cells.
#include "platform/com/errorinfo.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "tests/support/full_disk.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

using namespace dalk::host;

namespace {

ComPtr<IPixelBlock> FilledBlock(LONG w, LONG h) {
    auto block = CreatePixelBlock(w, h, PT_FLOAT);
    dalk::VariantHolder data, mask;
    block->get_PixelDataByRef(0, &data);
    block->get_NoDataMaskByRef(0, &mask);
    auto* cells = static_cast<float*>(PlaneArrayOf(data)->pvData);
    for (LONG i = 0; i < w * h; ++i) cells[i] = float(i % 1000) * 0.25f;
    SAFEARRAY* bits = PlaneArrayOf(mask);
    std::memset(bits->pvData, 0xFF, bits->rgsabound[0].cElements);
    return block;
}

TEST(GdalFailures, WritesPastAFullDiskFailWithTheReason) {
    RasterSpec layout;
    layout.width = 256;
    layout.height = 256;
    layout.pixelType = PT_FLOAT;
    layout.noData = -1.0;
    layout.blockWidth = 64;
    layout.blockHeight = 64;
    dalk::test::FullDisk disk(8 * 1024);  // room for a header and a few tiles, not 256 KB
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(CreateGeoTiffDataset(disk.Path("out.tif"), layout, &ds), S_OK);
    ComPtr<IRaster> raster = DefaultRaster(ds.Get());
    auto origin = CreatePnt(0, 0);
    SetErrorInfo(0, nullptr);
    // The cells may sit in GDAL's cache until the flush: one of the two must fail.
    HRESULT written = raster.As<IRasterEdit>()->Write(origin.Get(), FilledBlock(256, 256).Get());
    HRESULT flushed = SUCCEEDED(written) ? ds.As<IRasterStorage>()->Complete() : written;
    EXPECT_TRUE(FAILED(flushed));
    EXPECT_NE(dalk::test::TakeErrorText().find(L"No space left on device"), std::wstring::npos);
}

TEST(GdalFailures, ReadsOfATruncatedFileFailWithTheReason) {
    const std::string path = dalk::test::TempFolder() + "/cut.tif";
    std::vector<double> values(200 * 200);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i % 251);
    dalk::test::MakeGeoTiff(path, PT_FLOAT, 200, 200, values, {}, dalk::test::RasterOptions().Blocks(64, 64));
    std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(OpenRasterDataset(path, &ds), S_OK);
    ComPtr<IRaster> raster = DefaultRaster(ds.Get());
    ComPtr<IPixelBlock> block;
    auto size = CreatePnt(200, 200);
    ASSERT_EQ(raster->CreatePixelBlock(size.Get(), block.GetAddressOf()), S_OK);
    SetErrorInfo(0, nullptr);
    auto origin = CreatePnt(0, 0);
    EXPECT_EQ(raster->Read(origin.Get(), block.Get()), STG_E_READFAULT);
    EXPECT_NE(dalk::test::TakeErrorText().find(L"cut.tif"), std::wstring::npos);
}

}  // namespace
