// The copy driver writes each block on a worker while it reads the next: what a failed write
// says (its error information and the messages it posts) reaches the caller's thread, and
// blocks written whole and in order give the cells of a copy made one block at a time.
#include "parallel/parallel_copy.h"

#include "drivers_fixture.h"
#include "platform/com/errorinfo.h"
#include "platform/host/clsids.h"
#include "platform/host/message_channel.h"
#include "tests/support/full_disk.h"

#include <filesystem>
#include <string>

namespace {

using namespace Vu;
using namespace drivers_test;

constexpr int32_t kMsgReadOnlyRaster = 900002;

TEST(ParallelCopyRasterWorkerWrites, AReadOnlyOutputsMessageReachesTheCaller) {
    constexpr LONG w = 300, h = 200;
    std::vector<double> values(size_t(w) * h);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i % 977) * 0.5;
    auto in = dalk::test::MakeMemRaster(PT_FLOAT, w, h, values);
    const std::string path = dalk::test::TempFolder() + "/read_only.tif";
    dalk::test::MakeGeoTiff(path, PT_FLOAT, w, h, std::vector<double>(values.size(), 1.0));
    ComPtr<IRasterDataset> outDataset;
    ASSERT_EQ(dalk::host::OpenRasterDataset(path, &outDataset), S_OK);  // read-only
    ComPtr<IRaster> outRaster = dalk::host::DefaultRaster(outDataset.Get());
    dalk::host::ClearThreadMessages();
    const HRESULT hr = ParallelCopyRaster(in.raster.Get(), nullptr, outRaster.Get(), outDataset.Get(), eStatsNone,
                                          Size(w, 50).Get(), 3, false);
    EXPECT_EQ(hr, E_ACCESSDENIED);
    // The raster's own refusal to write, posted where the write ran (deleting the read-only
    // output is refused too, by the dataset).
    bool told = false;
    for (const auto& m : dalk::host::TakeThreadMessages())
        told = told || (m.number == kMsgReadOnlyRaster && m.source == dalk::host::CLSID_Raster);
    EXPECT_TRUE(told);
}

// A read that fails in the middle of a converting copy reaches the caller with GDAL's reason as
// the error information, and the half-written output is deleted.
TEST(ParallelCopyRasterWorkerWrites, AFailedReadInAConvertingCopyFailsWithItsReason) {
    constexpr LONG w = 300, h = 600;
    const std::string folder = dalk::test::TempFolder();
    std::vector<double> values(size_t(w) * h);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i % 251) + 0.25;
    dalk::test::MakeGeoTiff(folder + "/cut.tif", PT_FLOAT, w, h, values, {}, dalk::test::RasterOptions().Blocks(64, 64));
    std::filesystem::resize_file(folder + "/cut.tif", std::filesystem::file_size(folder + "/cut.tif") / 2);
    ComPtr<IRasterDataset> inDataset;
    ASSERT_EQ(dalk::host::OpenRasterDataset(folder + "/cut.tif", &inDataset), S_OK);
    ComPtr<IRaster> inRaster = dalk::host::DefaultRaster(inDataset.Get());
    dalk::host::RasterSpec layout;
    layout.width = w;
    layout.height = h;
    layout.top = h;
    layout.pixelType = PT_UCHAR;
    layout.noData = 255;
    const std::string out = folder + "/out.tif";
    ComPtr<IRasterDataset> outDataset;
    ASSERT_EQ(dalk::host::CreateGeoTiffDataset(out, layout, &outDataset), S_OK);
    ComPtr<IRaster> outRaster = dalk::host::DefaultRaster(outDataset.Get());
    SetErrorInfo(0, nullptr);
    const HRESULT hr = ParallelCopyRaster(inRaster.Get(), nullptr, outRaster.Get(), outDataset.Get(), eStatsWrite,
                                          Size(w, 64).Get(), 3, false);
    EXPECT_EQ(hr, STG_E_READFAULT);
    const std::wstring reason = dalk::test::TakeErrorText();
    EXPECT_NE(reason.find(L"cut.tif: "), std::wstring::npos) << std::string(reason.begin(), reason.end());
    EXPECT_EQ(reason.find(L"gave no reason"), std::wstring::npos);
    EXPECT_FALSE(std::filesystem::exists(out));
}

TEST(ParallelCopyRasterWorkerWrites, ManyBlocksWithStatisticsMatchTheInput) {
    constexpr LONG w = 513, h = 700;  // blocks of 513 x 64, the last one cut by the raster
    std::vector<double> values(size_t(w) * h);
    std::vector<uint8_t> valid(values.size(), 1);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = double(int64_t(i * 2654435761u % 100003)) / 16.0;
        valid[i] = i % 31 != 4;
    }
    auto in = dalk::test::MakeMemRaster(PT_FLOAT, w, h, values, valid);
    dalk::host::RasterSpec layout;
    layout.width = w;
    layout.height = h;
    layout.top = h;
    layout.pixelType = PT_FLOAT;
    layout.noData = -1.0;
    ComPtr<IRasterDataset> outDataset;
    ASSERT_EQ(dalk::host::CreateGeoTiffDataset(dalk::test::TempFolder() + "/many.tif", layout, &outDataset), S_OK);
    ComPtr<IRaster> outRaster = dalk::host::DefaultRaster(outDataset.Get());
    ASSERT_GE(ParallelCopyRaster(in.raster.Get(), nullptr, outRaster.Get(), outDataset.Get(), eStatsWrite,
                                 Size(w, 64).Get(), 4, false),
              0);
    const dalk::test::Cells out = dalk::test::GdalBand(outDataset.Get());
    double count = 0, minimum = 1e300, maximum = -1e300;
    for (size_t i = 0; i < values.size(); ++i) {
        ASSERT_EQ(out.valid[i], valid[i]) << "cell " << i;
        if (!valid[i]) continue;
        ASSERT_EQ(out.values[i], values[i]) << "cell " << i;
        count += 1;
        minimum = std::min(minimum, values[i]);
        maximum = std::max(maximum, values[i]);
    }
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> band;
    ComPtr<IRasterStatistics> stats;
    ASSERT_TRUE(SUCCEEDED(QueryTo(outDataset.Get(), &bands)) && SUCCEEDED(bands->Item(0, &band)) && band);
    ASSERT_EQ(band->get_Statistics(&stats), S_OK);
    double gotMin = 0, gotMax = 0;
    stats->get_Minimum(&gotMin);
    stats->get_Maximum(&gotMax);
    EXPECT_EQ(gotMin, minimum);
    EXPECT_EQ(gotMax, maximum);
    if (auto counted = stats.As<IRasterStatisticsCount>()) {
        double got = 0;
        counted->get_Count(&got);
        EXPECT_EQ(got, count);
    }
}

}  // namespace
