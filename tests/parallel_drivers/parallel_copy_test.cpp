/*
 * Checks ParallelCopyRaster by its written cells, its statistics and the codes or messages of
 * refused and failed calls. A test builds an input with known values and validity, copies it,
 * reads the output back through GDAL and compares it with cells computed here without the driver.
 * Block size and task count vary because neither may change a result. The later tests copy into
 * GeoTIFF files, and the failing ones read what the copy left on the thread: the callback
 * manager's message or the COM error object. That state outlives a call, so it is cleared before
 * the copy under test.
 */
#include "parallel/parallel_copy.h"

#include "callbacks/vu_callback_manager.h"
#include "drivers_fixture.h"
#include "platform/win/disk.h"
#include "platform/com/errorinfo.h"
#include "tests/support/full_disk.h"

#include <gdal_priv.h>

#include <cmath>
#include <string>

namespace {

using namespace Vu;
using namespace drivers_test;
using dalk::test::Cells;
using dalk::test::GdalBand;
using dalk::test::MakeMemRaster;

// Validity is compared everywhere, values only where a cell is expected valid, since the number
// stored under NoData carries no meaning. Values must match exactly. An ASSERT leaves only this
// helper: the first bad cell ends the comparison, and the calling test goes on.
void ExpectCells(const Cells& actual, const Cells& expected) {
    ASSERT_EQ(actual.valid.size(), expected.valid.size());
    for (size_t i = 0; i < expected.valid.size(); ++i) {
        ASSERT_EQ(actual.valid[i], expected.valid[i]) << "cell " << i;
        if (expected.valid[i]) {
            ASSERT_EQ(actual.values[i], expected.values[i]) << "cell " << i;
        }
    }
}

// Round half away from zero, then clamp to 0..255 (the unsigned 8-bit conversion).
double ToByte(double v) {
    // Negative input is mirrored before the floor so that halves move away from zero on both
    // sides: 2.5 gives floor(3.0) = 3, and -2.5 gives -floor(3.0) = -3, which the clamp then lifts
    // to 0.
    const double r = v < 0 ? -std::floor(-v + 0.5) : std::floor(v + 0.5);
    return std::clamp(r, 0.0, 255.0);
}

TEST(ParallelCopyRaster, RealToByteConvertsBurnsInAndDescribesTheWrittenCells) {
    constexpr LONG w = 600, h = 260;
    std::vector<double> values(size_t(w) * h);
    std::vector<uint8_t> valid(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // 601 is prime, so the products pass through all 601 half steps before repeating; cell 1
        // gets -50.5 + 37 * 0.5 = -32. Negative values exercise the lower clamp.
        values[i] = -50.5 + static_cast<double>((i * 37) % 601) * 0.5;  // -50.5 .. 249.5 in halves
        valid[i] = i % 17 != 5;
    }
    auto in = MakeMemRaster(PT_DOUBLE, w, h, values, valid);
    const Cells source = GdalBand(in.dataset.Get());
    Cells expected{std::vector<double>(values.size()), source.valid};
    for (size_t i = 0; i < values.size(); ++i) expected.values[i] = ToByte(source.values[i]);

    // 256 x 256 blocks: the edge blocks (cut to the raster by the statistics) cover cells past
    // the raster's edge. Whole-raster blocks: the conversion is split over the tasks too.
    const std::pair<LONG, LONG> runs[] = {{1, 256}, {4, 256}, {1, h}, {4, h}};
    // With 256 x 256 blocks the raster takes 3 x 2 blocks, the last column 88 cells wide and the
    // last row 4 cells high.
    for (auto [n, blockRows] : runs) {
        SCOPED_TRACE(testing::Message() << "tasks " << n << " rows " << blockRows);
        // NoData is 255. The highest input, 249.5, rounds to 250, so no valid cell can turn into
        // NoData by conversion.
        auto out = EmptyOutput(PT_UCHAR, w, h, 255);
        // The copy gets this wrapper as its dataset while the checks read the wrapped one, so the
        // statistics have to arrive there.
        ComPtr<IRasterDataset> burnIn(new BurnInDataset(out.dataset.Get()), false);
        ASSERT_EQ(ParallelCopyRaster(in.raster.Get(), nullptr, out.raster.Get(), burnIn.Get(), eStatsWrite,
                                     Size(blockRows == h ? w : 256, blockRows).Get(), n, false),
                  S_OK);
        ExpectCells(GdalBand(out.dataset.Get()), expected);
        ExpectStats(BandStats(out.dataset.Get()), Reference(expected));
        rstPixelType type = PT_UNKNOWN;
        out.raster.As<IRasterProps>()->get_PixelType(&type);
        EXPECT_EQ(type, PT_UCHAR);
    }
}

TEST(ParallelCopyRaster, MaskRasterPlainAndInvertedOnEveryBand) {
    constexpr LONG w = 70, h = 45;
    const size_t cells = size_t(w) * h;
    std::vector<double> values(2 * cells);
    std::vector<uint8_t> valid(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = static_cast<double>(int(i % 1000) - 400);
        valid[i] = i % 7 != 2;
    }
    auto in = MakeMemRaster(PT_SHORT, w, h, values, valid, dalk::test::RasterOptions().Bands(2));
    std::vector<double> maskValues(cells, 1);
    std::vector<uint8_t> maskValid(cells);
    // A checkerboard with fields 4 columns wide and 3 rows high: column 5 gives (1 + 0) % 2 = 1 in
    // row 0 and is left out, but (1 + 1) % 2 = 0 in row 3 and is kept.
    for (size_t i = 0; i < cells; ++i) maskValid[i] = ((i % w) / 4 + (i / w) / 3) % 2 == 0;
    auto mask = MakeMemRaster(PT_UCHAR, w, h, maskValues, maskValid);

    for (bool invert : {false, true}) {
        SCOPED_TRACE(invert);
        auto out = EmptyOutput(PT_SHORT, w, h, -32768, 2);
        ASSERT_EQ(ParallelCopyRaster(in.raster.Get(), mask.raster.Get(), out.raster.Get(), out.dataset.Get(),
                                     eStatsWrite, Size(32, 16).Get(), 3, invert),
                  S_OK);
        for (int band = 1; band <= 2; ++band) {
            // Comparing the mask flag with invert by != covers both modes: a cell valid in the
            // mask is kept when invert is false and dropped when it is true. A cell that is NoData
            // in the input stays NoData either way.
            Cells expected = GdalBand(in.dataset.Get(), band);
            for (size_t i = 0; i < cells; ++i)
                expected.valid[i] = expected.valid[i] && (maskValid[i] != 0) != invert;
            ExpectCells(GdalBand(out.dataset.Get(), band), expected);
            ExpectStats(BandStats(out.dataset.Get(), band - 1), Reference(expected));
        }
    }
}

// The refused calls share one output with the final copy, so their order matters: no cell may be
// written before the count of untouched cells, and the lock must be released before the last copy.
TEST(ParallelCopyRaster, RefusalsAndTheResultWithoutStatistics) {
    auto in3 = MakeMemRaster(PT_UCHAR, 4, 4, std::vector<double>(48, 7), {}, dalk::test::RasterOptions().Bands(3));
    auto out = EmptyOutput(PT_UCHAR, 4, 4, 0);
    EXPECT_EQ(ParallelCopyRaster(in3.raster.Get(), nullptr, out.raster.Get(), out.dataset.Get(), eStatsWrite,
                                 Size(4, 4).Get(), 1, false),
              E_FAIL);
    const Cells untouched = GdalBand(out.dataset.Get());
    EXPECT_EQ(std::count(untouched.valid.begin(), untouched.valid.end(), 1), 0);

    auto in = MakeMemRaster(PT_UCHAR, 4, 4, std::vector<double>(16, 7));
    EXPECT_EQ(ParallelCopyRaster(in.raster.Get(), nullptr, out.raster.Get(), nullptr, eStatsWrite, Size(4, 4).Get(), 1,
                                 false),
              E_POINTER);
    EXPECT_EQ(ParallelCopyRaster(in.raster.Get(), nullptr, out.raster.Get(), out.dataset.Get(), eStatsWrite,
                                 Size(4, 4).Get(), 0, false),
              E_INVALIDARG);

    auto lock = out.dataset.As<IRasterDatasetLock>();
    ASSERT_EQ(lock->Take(0.0), S_OK);
    EXPECT_EQ(ParallelCopyRaster(in.raster.Get(), nullptr, out.raster.Get(), out.dataset.Get(), eStatsWrite,
                                 Size(4, 4).Get(), 1, false),
              static_cast<HRESULT>(0x8000000A));
    lock->ReleaseLock();

    // Action 0: the cursor's last answer (no more blocks) is the result.
    EXPECT_EQ(ParallelCopyRaster(in.raster.Get(), nullptr, out.raster.Get(), out.dataset.Get(), eStatsNone,
                                 Size(4, 4).Get(), 1, false),
              S_FALSE);
    const Cells copied = GdalBand(out.dataset.Get());
    EXPECT_EQ(std::count(copied.values.begin(), copied.values.end(), 7.0), 16);
    EXPECT_FALSE(BandStats(out.dataset.Get()).present);
}

struct PendingMessage {
    LONG kind = -1, code = -1;
    std::wstring text1, text2;
};

// Has to run on the thread that made the copy, as the manager belongs to the thread. Both BSTRs
// are owned here after the call and freed once their text is taken.
PendingMessage ReadMessage() {
    PendingMessage m;
    auto manager = dalk::ThreadCallbackManager();
    BSTR t1 = nullptr, t2 = nullptr;
    manager->GetMessage(&m.kind, &m.code, &t1, &t2);
    if (t1) m.text1.assign(t1, SysStringLen(t1));
    if (t2) m.text2.assign(t2, SysStringLen(t2));
    SysFreeString(t1);
    SysFreeString(t2);
    return m;
}

void ClearMessage() {
    BSTR empty = SysAllocString(L"");
    dalk::ThreadCallbackManager()->SetMessage(0, 0, empty, empty);
    SysFreeString(empty);
}

// A read-only GeoTIFF as the output: every block write fails.
ComPtr<IRasterDataset> ReadOnlyOutput(const std::string& path, LONG w, LONG h, const char* compress) {
    GDALDriver* driver = GetGDALDriverManager()->GetDriverByName("GTiff");
    char** options = compress ? CSLSetNameValue(nullptr, "COMPRESS", compress) : nullptr;
    GDALDataset* made = driver->Create(path.c_str(), w, h, 1, GDT_Float32, options);
    CSLDestroy(options);
    if (!made) return {};
    made->GetRasterBand(1)->SetNoDataValue(-1);
    GDALClose(made);
    ComPtr<IRasterDataset> dataset;
    EXPECT_EQ(dalk::host::OpenRasterDataset(path, &dataset, false), S_OK);
    return dataset;
}

// All four copies fail, since the output cannot be written; what differs is whether the message
// blames the disk. That takes an uncompressed output and less free space than width * height * 4
// bytes of float cells. The text gives whole megabytes, rounded up: 500 * 250 * 4 = 500,000 bytes
// give 1.
TEST(ParallelCopyRaster, FailedWriteTellsHowMuchRoomAnUncompressedOutputNeeds) {
    struct Case { LONG w, h; const char* compress; uint64_t freeBytes; const wchar_t* expected; };
    const Case cases[] = {
        {2000, 1000, nullptr, 1000000, L"8"},        // 8,000,000 bytes needed
        {500, 250, nullptr, 1000, L"1"},             // 500,000 bytes: at most a megabyte
        {2000, 1000, nullptr, 1000000000, nullptr},  // room enough
        {500, 250, "LZW", 1000, nullptr},            // compressed: size unknown
    };
    const std::string folder = dalk::test::TempFolder();
    // The thread's manager lives while someone holds it: the caller reads what was left.
    auto manager = dalk::ThreadCallbackManager();
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(index);
        const uint64_t freeBytes = c.freeBytes;
        // The lambda holds its own copy of the number because it stays installed after this
        // statement, until the next case replaces it or the end of the test resets it.
        dalk::win::SetDiskSpaceOverride([freeBytes](const std::wstring&, dalk::win::DiskSpace* space) {
            space->availableToCaller = space->free = freeBytes;
            space->total = freeBytes * 2;
            return true;
        });
        auto in = MakeMemRaster(PT_FLOAT, c.w, c.h, std::vector<double>(size_t(c.w) * c.h, 1.5));
        auto out = ReadOnlyOutput(folder + "/out" + std::to_string(index++) + ".tif", c.w, c.h, c.compress);
        ASSERT_TRUE(out);
        auto outRaster = dalk::host::DefaultRaster(out.Get());
        ClearMessage();
        EXPECT_LT(ParallelCopyRaster(in.raster.Get(), nullptr, outRaster.Get(), out.Get(), eStatsWrite,
                                     Size(c.w, 100).Get(), 2, false),
                  0);
        const PendingMessage m = ReadMessage();
        if (c.expected) {
            EXPECT_EQ(m.kind, 100);
            EXPECT_EQ(m.code, kMsgNotEnoughDiskSpace);
            EXPECT_EQ(m.text1, c.expected);
            EXPECT_EQ(m.text2, L"");
        } else {
            EXPECT_NE(m.code, kMsgNotEnoughDiskSpace);
        }
    }
    dalk::win::SetDiskSpaceOverride({});
}

}  // namespace

namespace {

// The cells take 300 * 200 * 4 = 240,000 bytes against the 16,384 given to the disk, so the file
// can be created but not filled.
TEST(ParallelCopyRaster, AFullDiskFailsTheCopyWithTheReason) {
    constexpr LONG w = 300, h = 200;
    std::vector<double> values(size_t(w) * h);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i % 977) * 0.5;
    auto in = MakeMemRaster(PT_FLOAT, w, h, values);
    // Declared before the dataset and the raster, so it is destroyed after them and the file is
    // let go while the disk still exists.
    dalk::test::FullDisk disk(16 * 1024);
    const std::string path = disk.Path("copy.tif");
    dalk::host::RasterSpec layout;
    layout.width = w;
    layout.height = h;
    layout.top = h;
    layout.pixelType = PT_FLOAT;
    layout.noData = -1.0;
    ComPtr<IRasterDataset> outDataset;
    ASSERT_EQ(dalk::host::CreateGeoTiffDataset(path, layout, &outDataset), S_OK);
    ComPtr<IRaster> outRaster = dalk::host::DefaultRaster(outDataset.Get());
    // Clears the thread's COM error object, so that the text found below stems from this copy.
    SetErrorInfo(0, nullptr);
    const HRESULT hr = ParallelCopyRaster(in.raster.Get(), nullptr, outRaster.Get(), outDataset.Get(), eStatsNone,
                                          Size(w, 50).Get(), 2, false);
    // With eStatsNone a complete copy may return S_FALSE, which is a success code, so FAILED is
    // what tells the two apart.
    EXPECT_TRUE(FAILED(hr));
    EXPECT_NE(dalk::test::TakeErrorText().find(L"No space left on device"), std::wstring::npos);
}

}  // namespace

namespace {

// Statistics written to a file follow GDAL's conventions for its other readers: the
// population deviation, the share of valid cells, the default histogram; a band without
// valid cells has no statistics. The host model keeps the library's sample deviation.
TEST(ParallelCopyRaster, StatisticsInTheFileFollowGdalsConventions) {
    constexpr LONG w = 90, h = 70;
    std::vector<double> values(size_t(w) * h * 2);
    std::vector<uint8_t> valid(values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = double((i * 7919) % 500) * 0.25;
        valid[i] = i < size_t(w) * h && i % 13 != 4;  // band 2 holds no valid cell
    }
    auto in = MakeMemRaster(PT_FLOAT, w, h, values, valid, dalk::test::RasterOptions().Bands(2));
    const std::string path = dalk::test::TempFolder() + "/stats.tif";
    dalk::host::RasterSpec layout;
    layout.width = w;
    layout.height = h;
    layout.top = h;
    layout.bandCount = 2;
    layout.pixelType = PT_FLOAT;
    layout.noData = -1.0;
    {
        // Leaving this block drops the dataset, raster and band pointers before the file is opened
        // through GDAL, so the later checks see what reached the file.
        ComPtr<IRasterDataset> out;
        ASSERT_EQ(dalk::host::CreateGeoTiffDataset(path, layout, &out), S_OK);
        ComPtr<IRaster> raster = dalk::host::DefaultRaster(out.Get());
        ASSERT_EQ(ParallelCopyRaster(in.raster.Get(), nullptr, raster.Get(), out.Get(), eStatsWrite, Size(w, 16).Get(),
                                     2, false),
                  S_OK);
        // The host model gives back the library's sample deviation.
        ComPtr<IRasterBandCollection> bands;
        ASSERT_EQ(QueryTo(out.Get(), bands.GetAddressOf()), S_OK);
        ComPtr<IRasterBand> band;
        ASSERT_EQ(bands->Item(0, band.GetAddressOf()), S_OK);
        ComPtr<IRasterStatistics> stats;
        ASSERT_EQ(band->get_Statistics(stats.GetAddressOf()), S_OK);
        double sd = 0;
        stats->get_StandardDeviation(&sd);
        const Cells cells = GdalBand(in.dataset.Get());
        double n = 0, sum = 0;
        for (size_t i = 0; i < cells.valid.size(); ++i)
            if (cells.valid[i]) { n += 1; sum += cells.values[i]; }
        double m2 = 0;
        for (size_t i = 0; i < cells.valid.size(); ++i)
            if (cells.valid[i]) m2 += (cells.values[i] - sum / n) * (cells.values[i] - sum / n);
        // Dividing by n - 1 gives the sample deviation; the file check below divides by n. With
        // 5815 valid cells and a deviation near 36 the two differ by about 0.003, far above the
        // tolerance, so a mix-up would show.
        EXPECT_NEAR(sd, std::sqrt(m2 / (n - 1)), 1e-9);
    }

    const Cells cells = GdalBand(in.dataset.Get());
    double n = 0, sum = 0, lo = 1e300, hi = -1e300;
    for (size_t i = 0; i < cells.valid.size(); ++i) {
        if (!cells.valid[i]) continue;
        n += 1;
        sum += cells.values[i];
        lo = std::min(lo, cells.values[i]);
        hi = std::max(hi, cells.values[i]);
    }
    const double mean = sum / n;
    double m2 = 0;
    for (size_t i = 0; i < cells.valid.size(); ++i)
        if (cells.valid[i]) m2 += (cells.values[i] - mean) * (cells.values[i] - mean);

    std::unique_ptr<GDALDataset> file(GDALDataset::Open(path.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(file);
    GDALRasterBand* first = file->GetRasterBand(1);
    // A missing key becomes NaN, which equals nothing, so the checks fail instead of std::stod
    // receiving a null pointer.
    auto item = [](GDALRasterBand* band, const char* key) {
        const char* text = band->GetMetadataItem(key);
        return text ? std::stod(text) : std::nan("");
    };
    EXPECT_EQ(item(first, "STATISTICS_MINIMUM"), lo);
    EXPECT_EQ(item(first, "STATISTICS_MAXIMUM"), hi);
    EXPECT_NEAR(item(first, "STATISTICS_MEAN"), mean, 1e-9);
    EXPECT_NEAR(item(first, "STATISTICS_STDDEV"), std::sqrt(m2 / n), 1e-9);
    EXPECT_NEAR(item(first, "STATISTICS_VALID_PERCENT"), 100.0 * n / (w * h), 1e-9);
    double histLo = 0, histHi = 0;
    int buckets = 0;
    GUIntBig* counts = nullptr;
    // FALSE forbids computing a histogram on the spot, so success means that one was stored. GDAL
    // allocates the counts, and the caller has to free them.
    ASSERT_EQ(first->GetDefaultHistogram(&histLo, &histHi, &buckets, &counts, FALSE, nullptr, nullptr), CE_None);
    GUIntBig total = 0;
    for (int b = 0; b < buckets; ++b) total += counts[b];
    VSIFree(counts);
    EXPECT_EQ(double(total), n);
    EXPECT_EQ(file->GetRasterBand(2)->GetMetadataItem("STATISTICS_MEAN"), nullptr);  // no valid cell, no statistics
}

}  // namespace
