// Progress and cancel of a zonal run through the C entry point: the pixel pass reports to
// and stops for the tracker the caller handed to the thread's VUProgressor, as the example
// host's command layer does.
#include "zonal/zonal_host_entry.h"

#include "engine/vu_progressor.h"
#include "platform/host/host.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "zonal/zonal_op.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

ComPtr<IGeoDataset> Geo(const dalk::test::TestRaster& r) {
    ComPtr<IGeoDataset> geo;
    EXPECT_EQ(QueryTo(r.dataset.Get(), geo.GetAddressOf()), S_OK);
    return geo;
}

bool Logged(IStepProgressor* progressor, const std::string& line) {
    const auto log = dalk::host::ProgressorLog(progressor);
    return std::find(log.begin(), log.end(), line) != log.end();
}

TEST(ZonalHostCancel, CancelFromAnotherThreadEndsThePixelPassWithinABatch) {
    constexpr LONG w = 256, h = 256;
    const std::string folder = dalk::test::TempFolder();
    std::vector<double> zones(w * h), values(w * h);
    for (LONG k = 0; k < w * h; ++k) {
        zones[k] = 1 + (k % w) / 64;
        values[k] = k % 97;
    }
    const auto zoneGeo = Geo(dalk::test::MakeGeoTiff(folder + "/zones.tif", PT_LONG, w, h, zones));
    const auto valueGeo = Geo(dalk::test::MakeGeoTiff(folder + "/values.tif", PT_LONG, w, h, values));
    ZonalSetMaxBlockSize(16, 16);  // 256 blocks: far more than one batch

    // The tracker blocks on the first check of the pixel pass (its progress message is up)
    // until another thread has asked to stop.
    std::atomic<bool> stop{false};
    std::promise<void> passStarted;
    bool signalled = false;
    int checksAfterStop = 0;
    ComPtr<IStepProgressor> progressor = dalk::host::CreateStepProgressor();
    ComPtr<ITrackCancel> tracker = dalk::host::CreateTrackCancel([&] {
        if (stop) {
            ++checksAfterStop;
            return false;
        }
        if (!signalled && Logged(progressor.Get(), "Message Computing zonal statistics...")) {
            signalled = true;
            passStarted.set_value();
            for (int i = 0; i < 10000 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            if (stop) ++checksAfterStop;
        }
        return !stop;
    });
    tracker->putref_Progressor(progressor.Get());
    std::thread canceller([&, started = passStarted.get_future()]() mutable {
        if (started.wait_for(std::chrono::seconds(30)) == std::future_status::ready) stop = true;
    });

    ComPtr<IVUProgressor> relay;
    ASSERT_EQ(YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), relay.AsVoid()), S_OK);
    relay->putref_TrackCancel(tracker.Get());
    ZonalRunRequest request;
    request.zones = zoneGeo.Get();
    request.values = valueGeo.Get();
    const auto environment = dalk::host::CreateEnvironment();
    request.environment = environment.Get();
    request.statisticBits = 0x8;  // mean
    request.tablePath = folder + "/never.dbf";
    request.saveStatePath = folder + "/never.state";
    ZonalRunResult result;
    const HRESULT hr = dalkZonalStatistics(&request, &result);
    relay->putref_TrackCancel(nullptr);
    if (!signalled) passStarted.set_value();  // let the canceller end
    canceller.join();
    ZonalSetMaxBlockSize(0, 0);

    EXPECT_EQ(hr, E_ABORT);
    EXPECT_TRUE(signalled) << "the pixel pass never asked the caller's tracker";
    EXPECT_EQ(checksAfterStop, 1);  // the run ended at the first check after the stop
    EXPECT_FALSE(std::filesystem::exists(request.tablePath));
    EXPECT_FALSE(std::filesystem::exists(request.saveStatePath));
    EXPECT_TRUE(result.records.empty());
    // The pass showed its progress.
    const auto log = dalk::host::ProgressorLog(progressor.Get());
    const auto pass = std::find(log.begin(), log.end(), "Message Computing zonal statistics...");
    EXPECT_NE(std::find(pass, log.end(), "Show"), log.end());
}

}  // namespace
