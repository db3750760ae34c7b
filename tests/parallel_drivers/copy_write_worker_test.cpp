// The copy driver writes each block on a worker while it reads the next: what a failed write
// says (its error information and the messages it posts) reaches the caller's thread, and
// blocks written whole and in order give the cells of a copy made one block at a time.
#include "parallel/parallel_copy.h"

#include "drivers_fixture.h"
#include "platform/com/errorinfo.h"
#include "platform/host/clsids.h"
#include "platform/host/message_channel.h"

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
