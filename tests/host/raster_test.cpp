// Rasters over GDAL: reads and writes through MEM and GeoTIFF for every cell type, NoData
// and outside cells, conversion and resampling on read, and the failures a caller meets.
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/tolvek/create_instance.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

using namespace dalk::host;
using dalk::test::BlockCells;
using dalk::test::Cells;

namespace {

// Creates the block from the raster itself, so the cells arrive in the raster's current pixel
// type; tests that call put_PixelType first rely on this. The window may lie partly or wholly
// outside the raster, and the read must still return S_OK. The checks are EXPECT because gtest's
// ASSERT macros need a function returning void, so a failed step is recorded and the block is
// returned as it is.
ComPtr<IPixelBlock> ReadBlock(IRaster* raster, double x, double y, LONG w, LONG h) {
    ComPtr<IPixelBlock> block;
    auto size = CreatePnt(w, h);
    EXPECT_EQ(raster->CreatePixelBlock(size.Get(), &block), S_OK);
    auto origin = CreatePnt(x, y);
    EXPECT_EQ(raster->Read(origin.Get(), block.Get()), S_OK);
    return block;
}

// Cells run row by row, so cell 4 is the middle of the second row.
struct TypeCase {
    rstPixelType type;
    std::vector<double> values;  // 3 x 2 cells; cell 4 is NoData
};

// Float cases are written as float literals so that the double kept here is the float's own value
// and can be compared exactly. The PT_LONGLONG limits of 9e15 stay below 2^53, where a double
// still holds each integer.
const TypeCase kTypes[] = {
    {PT_UCHAR, {0, 1, 254, 17, 0, 200}},
    {PT_CHAR, {-127, -1, 0, 127, 0, 5}},
    {PT_USHORT, {0, 65534, 3, 4, 0, 6}},
    {PT_SHORT, {-32767, 32767, -1, 4, 0, 6}},
    {PT_ULONG, {0, 4294967294.0, 3, 4, 0, 6}},
    {PT_LONG, {-2147483647.0, 2147483647.0, 3, -4, 0, 6}},
    {PT_FLOAT, {-1.5f, 3.25f, 1e30f, -4, 0, 6}},
    {PT_DOUBLE, {-1.5, 1e300, 3, -4e-300, 0, 6}},
    {PT_U4, {0, 14, 3, 4, 0, 6}},
    {PT_LONGLONG, {-9e15, 9e15, 3, 4, 0, 6}},
};
// Shared by all the cases above; the 0 they list at cell 4 is only a filler that is never
// compared.
const std::vector<uint8_t> kValid = {1, 1, 1, 1, 0, 1};

// Compares exactly, without tolerance, so expected values must be representable in the cell type.
// The value of an invalid cell is ignored, which lets callers list anything there. A size mismatch
// ends this helper before the loop can index past the end, but the calling test goes on.
void ExpectCells(const Cells& got, const std::vector<double>& values, const std::vector<uint8_t>& valid) {
    ASSERT_EQ(got.values.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(got.valid[i], valid[i]) << "cell " << i;
        if (valid[i]) {
            EXPECT_EQ(got.values[i], values[i]) << "cell " << i;
        }
    }
}

TEST(Raster, ReadsEveryCellTypeFromMemAndGeoTiff) {
    const std::string folder = dalk::test::TempFolder();
    for (const TypeCase& c : kTypes) {
        SCOPED_TRACE(c.type);
        auto mem = dalk::test::MakeMemRaster(c.type, 3, 2, c.values, kValid);
        // The type number in the name gives each case a file of its own in the shared folder.
        auto tif = dalk::test::MakeGeoTiff(folder + "/t" + std::to_string(c.type) + ".tif", c.type, 3, 2, c.values, kValid);
        // The raw pointers borrow from mem and tif, which must outlive this loop.
        for (IRaster* raster : {mem.raster.Get(), tif.raster.Get()}) {
            ASSERT_TRUE(raster);
            ComPtr<IRasterProps> props = ComPtr<IRaster>(raster).As<IRasterProps>();
            // Starting from PT_UNKNOWN makes a getter that writes nothing fail the check.
            rstPixelType type = PT_UNKNOWN;
            props->get_PixelType(&type);
            EXPECT_EQ(type, c.type);
            ExpectCells(BlockCells(ReadBlock(raster, 0, 0, 3, 2).Get()), c.values, kValid);
        }
    }
}

TEST(Raster, GeoTiffKeepsSignedBytesAfterReopening) {
    const std::string path = dalk::test::TempFolder() + "/signed.tif";
    // Includes -128, which the type table leaves out; no validity list or NoData is passed, so all
    // four cells must come back valid.
    std::vector<double> values = {-128, -3, 0, 127};
    {
        // The holder lives only in this inner scope, so its references are gone before the path is
        // opened again and the signedness has to come from the file.
        auto made = dalk::test::MakeGeoTiff(path, PT_CHAR, 2, 2, values);
        ASSERT_TRUE(made.raster);
    }
    ComPtr<IRasterDataset> reopened;
    ASSERT_EQ(OpenRasterDataset(path, &reopened), S_OK);
    ComPtr<IRaster> raster = DefaultRaster(reopened.Get());
    rstPixelType type = PT_UNKNOWN;
    raster.As<IRasterProps>()->get_PixelType(&type);
    EXPECT_EQ(type, PT_CHAR);
    ExpectCells(BlockCells(ReadBlock(raster.Get(), 0, 0, 2, 2).Get()), values, {1, 1, 1, 1});
}

TEST(Raster, CellsOutsideTheRasterAreInvalid) {
    auto r = dalk::test::MakeMemRaster(PT_LONG, 2, 2, {1, 2, 3, 4});
    // Block cell (c, r) shows raster cell (c - 1, r - 1). The top row and left column fall
    // outside, so cells 4, 5, 7 and 8 hold 1, 2, 3 and 4.
    Cells got = BlockCells(ReadBlock(r.raster.Get(), -1, -1, 3, 3).Get());
    EXPECT_EQ(got.valid, (std::vector<uint8_t>{0, 0, 0, 0, 1, 1, 0, 1, 1}));
    EXPECT_EQ(got.values[4], 1);
    EXPECT_EQ(got.values[8], 4);
    // A window that misses the raster entirely is no error: the read succeeds and marks each cell
    // invalid.
    Cells far = BlockCells(ReadBlock(r.raster.Get(), 10, 10, 2, 2).Get());
    EXPECT_EQ(far.valid, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(Raster, FloatNaNReadsAsNoData) {
    // No NoData value is set here, so the NaN alone must clear the mask.
    auto r = dalk::test::MakeMemRaster(PT_FLOAT, 2, 1, {std::nan(""), 2.0});
    Cells got = BlockCells(ReadBlock(r.raster.Get(), 0, 0, 2, 1).Get());
    EXPECT_EQ(got.valid, (std::vector<uint8_t>{0, 1}));
}

TEST(Raster, FloatMasksKeepEveryCellsPositionInLongRows) {
    // Long rows take the wide mask kernels; NoData and NaN at irregular positions must mark
    // exactly their own cells, also in row tails and in windows that start mid-byte.
    const LONG w = 77, h = 5;
    std::vector<double> values;
    std::vector<uint8_t> valid;
    for (LONG i = 0; i < w * h; ++i) {
        bool nan = i % 11 == 3;
        values.push_back(nan ? std::nan("") : i * 0.25);
        // Cell 2 is plain NoData, cell 3 is NaN, and cell 58 meets both conditions.
        valid.push_back(!nan && i % 7 != 2);
    }
    auto r = dalk::test::MakeMemRaster(PT_FLOAT, w, h, values, valid);
    // The window keeps its full width at offset 3, so columns 74 to 76 fall outside the raster.
    for (double x0 : {0.0, 3.0}) {
        SCOPED_TRACE(x0);
        Cells got = BlockCells(ReadBlock(r.raster.Get(), x0, 0, w, h).Get());
        for (LONG row = 0; row < h; ++row)
            for (LONG col = 0; col < w; ++col) {
                // For outside columns this index runs into the next row, or past the end: row 4,
                // column 76 gives 387 with only 385 cells. The check below tests inside first, so
                // valid is never read there.
                LONG stored = row * w + col + LONG(x0);
                bool inside = col + LONG(x0) < w;
                ASSERT_EQ(got.valid[size_t(row * w + col)], inside && valid[size_t(stored)]) << col << "," << row;
            }
    }
}

TEST(Raster, ReadsConvertToTheRastersPixelType) {
    std::vector<double> values = {-5, 300, 2.5, -2.5, 77.4, 254.6};
    auto r = dalk::test::MakeMemRaster(PT_DOUBLE, 6, 1, values);
    // Changes the type the raster delivers while the stored cells stay double, so the conversion
    // happens during the read.
    ASSERT_EQ(r.raster.As<IRasterProps>()->put_PixelType(PT_UCHAR), S_OK);
    Cells got = BlockCells(ReadBlock(r.raster.Get(), 0, 0, 6, 1).Get());
    for (size_t i = 0; i < values.size(); ++i) {
        // -5 and -2.5 give 0, 300 and 254.6 give 255, 2.5 gives 3 and 77.4 gives 77.
        double expected = std::fmin(255, std::fmax(0, std::round(values[i])));  // clamp, halves away from 0
        EXPECT_EQ(got.values[i], expected) << values[i];
    }
}

TEST(Raster, ViewWithCoarserCellsReadsTheNearestStoredCell) {
    // 4 x 4 cells of size 1, value = 10 * row + column; a view of 2 x 2 cells of size 2.
    std::vector<double> values;
    for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col) values.push_back(10 * row + col);
    auto r = dalk::test::MakeMemRaster(PT_SHORT, 4, 4, values);
    ComPtr<IRasterProps> props = r.raster.As<IRasterProps>();
    // Halving width and height keeps the ground covered, so each view cell spans 2 x 2 stored
    // cells. The centre of view cell (0, 0) then falls on the corner shared by four stored cells,
    // and the one below and to the right is taken: row 1, column 1, value 11.
    ASSERT_EQ(props->put_Width(2), S_OK);
    ASSERT_EQ(props->put_Height(2), S_OK);
    Cells got = BlockCells(ReadBlock(r.raster.Get(), 0, 0, 2, 2).Get());
    // View cell (c, r) has its centre at stored cell (2c + 1, 2r + 1).
    EXPECT_EQ(got.values, (std::vector<double>{11, 13, 31, 33}));
}

TEST(Raster, WriteMarksInvalidCellsWithTheBandsNoData) {
    auto r = dalk::test::MakeMemRaster(PT_SHORT, 3, 1, {0, 0, 0}, {}, dalk::test::RasterOptions().NoData(-9));
    // The block is double while the band is short, so Write has to round and clamp as well as
    // apply the mask.
    auto block = CreatePixelBlock(3, 1, PT_DOUBLE);
    dalk::VariantHolder data, mask;
    block->get_PixelDataByRef(0, &data);
    block->get_NoDataMaskByRef(0, &mask);
    // The arrays are fetched by reference, so cells and mask bits set through pvData are what
    // Write sees; nothing is put back into the block.
    auto* cells = static_cast<double*>(PlaneArrayOf(data)->pvData);
    cells[0] = 41.6;
    cells[1] = 5;
    cells[2] = -70000;
    // The highest bit belongs to the first cell: 0xA0 is 1010 0000.
    static_cast<uint8_t*>(PlaneArrayOf(mask)->pvData)[0] = 0xA0;  // cells 0 and 2 valid
    ComPtr<IRasterEdit> edit = r.raster.As<IRasterEdit>();
    auto origin = CreatePnt(0, 0);
    ASSERT_EQ(edit->Write(origin.Get(), block.Get()), S_OK);
    // Looks at the stored band through the dataset instead of the raster. 41.6 was rounded to 42,
    // the masked 5 became -9, and -70000 was clamped to the lowest short.
    Cells stored = dalk::test::GdalBand(r.dataset.Get());
    EXPECT_EQ(stored.values, (std::vector<double>{42, -9, -32768}));
    EXPECT_EQ(stored.valid, (std::vector<uint8_t>{1, 0, 1}));
}

TEST(Raster, GeoTiffRoundTripThroughTheHost) {
    const std::string path = dalk::test::TempFolder() + "/written.tif";
    RasterSpec layout;
    layout.width = 40;
    layout.height = 30;
    layout.pixelType = PT_FLOAT;
    layout.noData = -1.0;
    // Blocks of 16 do not divide 40 x 30, so the file has three columns and two rows of blocks
    // with partial ones at the right and bottom edges.
    layout.blockWidth = 16;
    layout.blockHeight = 16;
    std::vector<double> expected;
    {
        ComPtr<IRasterDataset> ds;
        ASSERT_EQ(CreateGeoTiffDataset(path, layout, &ds), S_OK);
        ComPtr<IRaster> raster = DefaultRaster(ds.Get());
        auto block = CreatePixelBlock(40, 30, PT_FLOAT);
        dalk::VariantHolder data;
        block->get_PixelDataByRef(0, &data);
        auto* cells = static_cast<float*>(PlaneArrayOf(data)->pvData);
        for (int i = 0; i < 1200; ++i) {
            // Multiples of 0.5 up to 599.5 are exact in float, so the comparison after reopening
            // can be exact; none equals the NoData value -1.
            cells[i] = float(i) * 0.5f;
            expected.push_back(double(float(i) * 0.5f));
        }
        auto origin = CreatePnt(0, 0);
        ASSERT_EQ(raster.As<IRasterEdit>()->Write(origin.Get(), block.Get()), S_OK);
        // Finishes the file while the dataset is still held; the reopening below depends on it.
        ASSERT_EQ(ds.As<IRasterStorage>()->Complete(), S_OK);
    }
    ComPtr<IRasterDataset> reopened;
    ASSERT_EQ(OpenRasterDataset(path, &reopened), S_OK);
    EXPECT_EQ(dalk::test::GdalBand(reopened.Get()).values, expected);
    LONG bw = 0;
    reopened.As<IRasterStorage>()->get_BlockWidth(&bw);
    EXPECT_EQ(bw, 16);
}

TEST(Raster, WritingToAReadOnlyDatasetFailsWithAMessage) {
    const std::string path = dalk::test::TempFolder() + "/ro.tif";
    // The returned holder is dropped at the end of this statement, before the file is opened
    // again.
    dalk::test::MakeGeoTiff(path, PT_UCHAR, 2, 2, {1, 2, 3, 4});
    ComPtr<IRasterDataset> ds;
    ASSERT_EQ(OpenRasterDataset(path, &ds, false), S_OK);
    ComPtr<IRaster> raster = DefaultRaster(ds.Get());
    ComPtr<IPixelBlock> block = ReadBlock(raster.Get(), 0, 0, 2, 2);
    // Comes after the open and the read, so that the single message counted below can only stem
    // from Write.
    ClearThreadMessages();
    auto origin = CreatePnt(0, 0);
    EXPECT_EQ(raster.As<IRasterEdit>()->Write(origin.Get(), block.Get()), E_ACCESSDENIED);
    auto messages = TakeThreadMessages();
    // Must be an ASSERT, since the next lines index the first message.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].hr, E_ACCESSDENIED);
    EXPECT_NE(messages[0].text.find(L"read-only"), std::wstring::npos);
}

TEST(Raster, MissingOrUnreadableFilesFailWithAMessage) {
    const std::string folder = dalk::test::TempFolder();
    std::filesystem::path junk = std::filesystem::path(folder) / "junk.tif";
    { FILE* f = std::fopen(junk.c_str(), "w"); std::fputs("not a raster", f); std::fclose(f); }
    for (const std::string& path : {folder + "/missing.tif", junk.string()}) {
        ClearThreadMessages();
        ComPtr<IRasterDataset> ds;
        EXPECT_TRUE(FAILED(OpenRasterDataset(path, &ds)));
        // A failed open must leave the output pointer empty.
        EXPECT_FALSE(ds);
        auto messages = TakeThreadMessages();
        ASSERT_EQ(messages.size(), 1u);
        // The message carries the path as its first argument. Widening it character by character
        // is enough for a plain ASCII path.
        EXPECT_EQ(messages[0].args.at(0), std::wstring(path.begin(), path.end()));
    }
}

TEST(Raster, SeveralThreadsReadOneRasterAtOnce) {
    std::vector<double> values;
    // 251 does not divide the row length of 64, so neighbouring rows start at different values (0,
    // 64, 128) and a row read from the wrong place shows up.
    for (int i = 0; i < 64 * 64; ++i) values.push_back(i % 251);
    auto r = dalk::test::MakeMemRaster(PT_USHORT, 64, 64, values);
    ASSERT_EQ(r.raster.As<IRasterProps>()->put_PixelType(PT_DOUBLE), S_OK);  // reads convert
    std::vector<std::thread> threads;
    // Worker threads only count mismatches and failed calls; the one gtest check runs after the
    // join.
    std::atomic<int> wrong{0};
    // The threads share the raster, but each pass has its own block and points. The thread number
    // is captured by value because the loop goes on changing it.
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int pass = 0; pass < 20; ++pass) {
                // Thread t covers 20 rows from 16 * t, so neighbours overlap by four rows; thread
                // 3 wraps from row 63 to rows 0 to 3.
                LONG row = (t * 16 + pass) % 64;
                ComPtr<IPixelBlock> block;
                auto size = CreatePnt(64, 1);
                auto origin = CreatePnt(0, row);
                if (FAILED(r.raster->CreatePixelBlock(size.Get(), &block)) || FAILED(r.raster->Read(origin.Get(), block.Get()))) {
                    ++wrong;
                    continue;
                }
                Cells got = BlockCells(block.Get());
                for (int c = 0; c < 64; ++c)
                    if (got.values[size_t(c)] != values[size_t(row * 64 + c)]) ++wrong;
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
}

TEST(Raster, EmptyRasterTakesTheBandsAppendedToIt) {
    // Values run band by band: the first band holds 1 and 2, the second 30 and 40.
    auto r = dalk::test::MakeMemRaster(PT_SHORT, 2, 1, {1, 2, 30, 40}, {}, dalk::test::RasterOptions().Bands(2));
    ComPtr<IRaster> raster;
    ASSERT_EQ(YbCreateInstance(CLSID_Raster, nullptr, 23, uuidof<IRaster>(), raster.AsVoid()), S_OK);
    ComPtr<IRasterBand> second;
    // Item counts from 0, so this is the second band. Reading 30 and 40 later proves that the new
    // raster took this band and not the dataset's first.
    ASSERT_EQ(r.dataset.As<IRasterBandCollection>()->Item(1, &second), S_OK);
    ASSERT_EQ(raster.As<IRasterBandCollection>()->AppendBand(second.Get()), S_OK);
    LONG count = 0;
    raster.As<IRasterBandCollection>()->get_Count(&count);
    EXPECT_EQ(count, 1);
    ExpectCells(BlockCells(ReadBlock(raster.Get(), 0, 0, 2, 1).Get()), {30, 40}, {1, 1});
    // A band of another dataset cannot join.
    auto other = dalk::test::MakeMemRaster(PT_SHORT, 2, 1, {5, 6});
    ComPtr<IRasterBand> foreign;
    other.dataset.As<IRasterBandCollection>()->Item(0, &foreign);
    // The raster already holds a band of the first dataset, so a band of the same size and type is
    // still refused.
    EXPECT_EQ(raster.As<IRasterBandCollection>()->AppendBand(foreign.Get()), E_INVALIDARG);
}

TEST(Raster, MultiBandRasterGivesOnePlanePerBandAndAnArrayNoData) {
    // The validity list also runs band by band, so only the second cell of the first band is
    // NoData.
    auto r = dalk::test::MakeMemRaster(PT_USHORT, 2, 1, {1, 2, 3, 4}, {1, 0, 1, 1}, dalk::test::RasterOptions().Bands(2).NoData(9));
    ComPtr<IPixelBlock> block = ReadBlock(r.raster.Get(), 0, 0, 2, 1);
    ExpectCells(BlockCells(block.Get(), 0), {1, 2}, {1, 0});
    ExpectCells(BlockCells(block.Get(), 1), {3, 4}, {1, 1});
    dalk::VariantHolder nd;
    r.raster.As<IRasterProps>()->get_NoDataValue(&nd);
    // With two bands NoData arrives as an array of doubles, not a single number, so callers must
    // check vt before reading it.
    EXPECT_EQ(nd.vt, VT_ARRAY | VT_R8);
    LONG count = 0;
    r.raster.As<IRasterBandCollection>()->get_Count(&count);
    EXPECT_EQ(count, 2);
}

}  // namespace
