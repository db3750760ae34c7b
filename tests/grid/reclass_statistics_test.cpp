// The statistics a reclassification reads from its input (the minimum decides the NoData class
// and the first bound): a band of several read strips, summed while the next strip is read,
// gives the figures of the same rows summed one after another here.
#include "platform/host/dataset.h"
#include "platform/host/host.h"
#include "platform/host/running_statistics.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

namespace {

TEST(ReclassInputStatistics, StripsSummedInRasterOrderWhileTheNextIsRead) {
    dalk::test::StartLibrary();
    const std::string folder = dalk::test::TempFolder();
    // 4096 x 700: three strips of 256 rows and a short one; NoData cells scattered.
    const LONG width = 4096, height = 700;
    std::vector<double> values(size_t(width) * height);
    std::vector<uint8_t> valid(values.size(), 1);
    std::mt19937 random(7);
    std::uniform_real_distribution<float> cell(-500.0f, 1500.0f);
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = cell(random);
        if (random() % 97 == 0) valid[i] = 0;
    }
    dalk::test::MakeGeoTiff(folder + "/big.tif", PT_FLOAT, width, height, values, valid,
                            dalk::test::RasterOptions().NoData(-9999));
    dalk::host::RunningStatistics expected;
    double lowest = std::numeric_limits<double>::infinity(), highest = -lowest;
    for (LONG r = 0; r < height; ++r) {
        const size_t row = size_t(r) * width;
        expected.AddRow(width, [&](int64_t i, double& v) {
            v = values[row + i];
            return valid[row + i] != 0;
        });
        for (LONG c = 0; c < width; ++c)
            if (valid[row + c]) lowest = std::min(lowest, values[row + c]), highest = std::max(highest, values[row + c]);
    }
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(folder + "/big.tif", &dataset));
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> band;
    ASSERT_EQ(S_OK, QueryTo(dataset.Get(), &bands));
    ASSERT_EQ(S_OK, bands->Item(0, &band));
    ASSERT_EQ(S_OK, band->ComputeStatsAndHist());
    ComPtr<IRasterStatistics> stats;
    ASSERT_EQ(S_OK, band->get_Statistics(&stats));
    double minimum = 0, maximum = 0, mean = 0, deviation = 0;
    ASSERT_EQ(S_OK, stats->get_Minimum(&minimum));
    ASSERT_EQ(S_OK, stats->get_Maximum(&maximum));
    ASSERT_EQ(S_OK, stats->get_Mean(&mean));
    ASSERT_EQ(S_OK, stats->get_StandardDeviation(&deviation));
    EXPECT_EQ(lowest, minimum);
    EXPECT_EQ(highest, maximum);
    EXPECT_EQ(expected.Mean(), mean);
    EXPECT_EQ(expected.StandardDeviation(), deviation);
}

}  // namespace
