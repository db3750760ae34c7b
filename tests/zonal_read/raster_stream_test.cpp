// SaveRaster / LoadRaster: a GeoTIFF view comes back as a new raster over a new GDAL
// handle that reads exactly what the original view reads.
#include "platform/bexhold/raster_stream.h"

#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/tolvek/create_instance.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

namespace {

using dalk::test::BlockCells;
using dalk::test::Cells;

Cells ReadView(IRaster* raster, LONG column, LONG row, LONG width, LONG height) {
    ComPtr<IPixelBlock> block;
    auto size = dalk::host::CreatePnt(width, height);
    EXPECT_EQ(raster->CreatePixelBlock(size.Get(), block.GetAddressOf()), S_OK);
    EXPECT_EQ(raster->Read(dalk::host::CreatePnt(column, row).Get(), block.Get()), S_OK);
    return BlockCells(block.Get());
}

ComPtr<IRaster> RoundTrip(IRaster* raster) {
    ComPtr<IStream> stream;
    EXPECT_EQ(dalk::CreateMemoryStream(stream.GetAddressOf()), S_OK);
    EXPECT_EQ(SaveRaster(stream.Get(), raster, false, 1), S_OK);
    LARGE_INTEGER start{};
    stream->Seek(start, 0, nullptr);
    ComPtr<IRaster> loaded;
    EXPECT_EQ(LoadRaster(stream.Get(), loaded.GetAddressOf()), S_OK);
    return loaded;
}

// Two bands of 6 x 5 cells; band 2 = 100 + band 1, with a NoData cell in each band.
dalk::test::TestRaster TwoBandTiff(const std::string& path) {
    std::vector<double> values;
    std::vector<uint8_t> valid;
    for (int band = 0; band < 2; ++band)
        for (int cell = 0; cell < 30; ++cell) {
            values.push_back(band * 100 + cell);
            valid.push_back(cell == 7 + band ? 0 : 1);
        }
    return dalk::test::MakeGeoTiff(path, PT_SHORT, 6, 5, values, valid,
                                   dalk::test::RasterOptions().Bands(2).NoData(-1).Cell(2.0).Origin(10, 50));
}

TEST(RasterStream, ReopensTheViewOnAHandleOfItsOwn) {
    const std::string path = dalk::test::TempFolder() + "/two.tif";
    auto tiff = TwoBandTiff(path);
    ASSERT_TRUE(tiff.raster);

    // The view: band 2 only, as doubles, a window one cell in from the left and top with
    // cells half the stored size, and a NoData value of its own.
    ComPtr<IRaster> view = dalk::host::DefaultRaster(tiff.dataset.Get());
    ComPtr<IRasterBandCollection> bands;
    ASSERT_EQ(QueryTo(view.Get(), bands.GetAddressOf()), S_OK);
    ComPtr<IRasterBand> second;
    ASSERT_EQ(bands->Item(1, second.GetAddressOf()), S_OK);
    bands->Clear();
    ASSERT_EQ(bands->AppendBand(second.Get()), S_OK);
    ComPtr<IRasterProps> props;
    ASSERT_EQ(QueryTo(view.Get(), props.GetAddressOf()), S_OK);
    ASSERT_EQ(props->put_Extent(dalk::host::CreateEnvelope(12, 42, 20, 48).Get()), S_OK);
    ASSERT_EQ(props->put_Width(8), S_OK);
    ASSERT_EQ(props->put_Height(6), S_OK);
    ASSERT_EQ(props->put_PixelType(PT_DOUBLE), S_OK);
    VARIANT noData;
    VariantInit(&noData);
    noData.vt = VT_R8;
    noData.dblVal = -5;
    ASSERT_EQ(props->put_NoDataValue(noData), S_OK);

    ComPtr<IRaster> loaded = RoundTrip(view.Get());
    ASSERT_TRUE(loaded);
    EXPECT_NE(dalk::host::GdalDatasetOf(loaded.Get()), dalk::host::GdalDatasetOf(view.Get()));

    ComPtr<IRasterProps> loadedProps;
    ASSERT_EQ(QueryTo(loaded.Get(), loadedProps.GetAddressOf()), S_OK);
    LONG width = 0, height = 0;
    rstPixelType type = PT_UNKNOWN;
    loadedProps->get_Width(&width);
    loadedProps->get_Height(&height);
    loadedProps->get_PixelType(&type);
    EXPECT_EQ(width, 8);
    EXPECT_EQ(height, 6);
    EXPECT_EQ(type, PT_DOUBLE);
    double x0, y0, x1, y1;
    ComPtr<IEnvelope> extent;
    ASSERT_EQ(loadedProps->get_Extent(extent.GetAddressOf()), S_OK);
    extent->QueryCoords(&x0, &y0, &x1, &y1);
    EXPECT_EQ(std::vector<double>({x0, y0, x1, y1}), std::vector<double>({12, 42, 20, 48}));

    // Cells of the window, worked out from the stored grid: view cell (c, r) has its centre
    // at x = 12.5 + c, y = 47.5 - r, in stored cell ((x - 10) / 2, (50 - y) / 2).
    const Cells got = ReadView(loaded.Get(), 0, 0, 9, 6);
    ASSERT_EQ(got.values.size(), 54u);
    for (int r = 0; r < 6; ++r)
        for (int c = 0; c < 9; ++c) {
            const size_t i = size_t(r) * 9 + c;
            SCOPED_TRACE(::testing::Message() << "cell " << c << ", " << r);
            if (c == 8) {  // past the window's right edge
                EXPECT_EQ(got.valid[i], 0);
                continue;
            }
            const int storedColumn = int((12.5 + c - 10) / 2);
            const int storedRow = int((50 - (47.5 - r)) / 2);
            const int cell = storedRow * 6 + storedColumn;
            // The stored NoData -1 of cell 8 is a plain value under the view's NoData -5.
            EXPECT_EQ(got.valid[i], 1);
            EXPECT_EQ(got.values[i], cell == 8 ? -1 : 100 + cell);
        }
    EXPECT_EQ(got.values, ReadView(view.Get(), 0, 0, 9, 6).values);
}

TEST(RasterStream, InMemoryRasterComesBackOverTheSameStoredDataset) {
    auto mem = dalk::test::MakeMemRaster(PT_FLOAT, 4, 3, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    ASSERT_TRUE(mem.raster);
    ComPtr<IRaster> loaded = RoundTrip(mem.raster.Get());
    ASSERT_TRUE(loaded);
    EXPECT_EQ(dalk::host::GdalDatasetOf(loaded.Get()), dalk::host::GdalDatasetOf(mem.raster.Get()));
    const Cells cells = ReadView(loaded.Get(), 0, 0, 4, 3);
    EXPECT_EQ(cells.values, dalk::test::GdalBand(mem.dataset.Get()).values);
}

TEST(RasterStream, RefusesWhatItCannotCarry) {
    ComPtr<IStream> stream;
    ASSERT_EQ(dalk::CreateMemoryStream(stream.GetAddressOf()), S_OK);
    ComPtr<IRaster> out;
    EXPECT_EQ(SaveRaster(nullptr, nullptr, false, 1), E_POINTER);
    EXPECT_EQ(LoadRaster(stream.Get(), nullptr), E_POINTER);

    // A raster over no stored dataset.
    ComPtr<IRaster> empty;
    ASSERT_EQ(YbCreateInstance(dalk::host::CLSID_Raster, empty.GetAddressOf(), 23), S_OK);
    EXPECT_EQ(SaveRaster(stream.Get(), empty.Get(), false, 1), E_INVALIDARG);
    EXPECT_FALSE(CanSaveRaster(empty.Get()));

    // Bytes that SaveRaster did not write, and a description cut short.
    const char junk[] = "not a raster at all";
    ComPtr<IStream> junkStream;
    ASSERT_EQ(dalk::CreateMemoryStream(junk, sizeof junk, junkStream.GetAddressOf()), S_OK);
    EXPECT_EQ(LoadRaster(junkStream.Get(), out.GetAddressOf()), E_INVALIDARG);
    EXPECT_FALSE(out);

    const std::string path = dalk::test::TempFolder() + "/cut.tif";
    auto tiff = TwoBandTiff(path);
    ASSERT_EQ(SaveRaster(stream.Get(), tiff.raster.Get(), false, 1), S_OK);
    std::vector<uint8_t> bytes;
    ASSERT_EQ(dalk::ReadAllStreamBytes(stream.Get(), &bytes), S_OK);
    ComPtr<IStream> cut;
    ASSERT_EQ(dalk::CreateMemoryStream(bytes.data(), bytes.size() - 3, cut.GetAddressOf()), S_OK);
    EXPECT_EQ(LoadRaster(cut.Get(), out.GetAddressOf()), E_INVALIDARG);

    // The file is gone: the host still knows the dataset, but it cannot be opened again.
    ASSERT_EQ(std::remove(path.c_str()), 0);
    ComPtr<IStream> whole;
    ASSERT_EQ(dalk::CreateMemoryStream(bytes.data(), bytes.size(), whole.GetAddressOf()), S_OK);
    EXPECT_EQ(LoadRaster(whole.Get(), out.GetAddressOf()), E_FAIL);
    EXPECT_FALSE(out);
}

}  // namespace
