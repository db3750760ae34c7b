// Where the zonal pass finds its mask: a mask with a stored dataset of its own must tell
// whether that lies in memory, and a failure to tell fails the run.
#include "zonal/zonal_op.h"

#include "platform/host/host.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr LONG kW = 40, kH = 36;

ComPtr<IGeoDataset> Geo(IUnknown* object) {
    ComPtr<IGeoDataset> geo;
    EXPECT_EQ(QueryTo(object, geo.GetAddressOf()), S_OK);
    return geo;
}

struct Scene {
    std::vector<double> zones, values, mask;
    std::vector<uint8_t> maskValid;
    dalk::test::TestRaster zoneDs, valueDs;
    Scene() : zones(kW * kH), values(kW * kH), mask(kW * kH, 1.0), maskValid(kW * kH) {
        for (LONG k = 0; k < kW * kH; ++k) {
            zones[k] = 1 + (k % kW) / 10;
            values[k] = (k * 7) % 53;
            maskValid[k] = (k / kW) % 4 != 0 && (k % kW) % 3 != 1;
        }
        zoneDs = dalk::test::MakeMemRaster(PT_LONG, kW, kH, zones);
        valueDs = dalk::test::MakeMemRaster(PT_LONG, kW, kH, values);
    }
    // Per-zone sum of the values under valid mask cells.
    std::map<int, double> Sums() const {
        std::map<int, double> out;
        for (LONG k = 0; k < kW * kH; ++k)
            if (maskValid[k]) out[static_cast<int>(zones[k])] += values[k];
        return out;
    }
    HRESULT Run(IUnknown* maskSource, std::map<int, double>* sums) const {
        ComPtr<IRasterAnalysisEnvironment> env = dalk::host::CreateEnvironment();
        env->putref_Mask(Geo(maskSource).Get());
        ZonalOpImpl op(Geo(valueDs.dataset.Get()).Get(), Geo(zoneDs.dataset.Get()).Get(), env.Get(), true, 0x200,
                       dalkGPRasterizeOverlapFirst);
        const HRESULT hr = op.ComputeZonalStats(nullptr);
        if (SUCCEEDED(hr) && sums) {
            for (const int zone : {1, 2, 3, 4}) {
                LONG index = -1;
                if (op.LookupZoneMap(zone, &index) == S_OK) (*sums)[zone] = op.Record().zoneStats[size_t(index)].sum;
            }
        }
        return hr;
    }
};

TEST(ZonalMaskSource, AStoredMaskWhoseWorkspaceIsGoneFailsTheRun) {
    const Scene scene;
    const std::string folder = dalk::test::TempFolder() + "/gone";
    std::filesystem::create_directory(folder);
    auto maskDs = dalk::test::MakeGeoTiff(folder + "/mask.tif", PT_UCHAR, kW, kH, scene.mask, scene.maskValid);
    ASSERT_TRUE(maskDs.dataset);
    std::map<int, double> sums;
    ASSERT_EQ(scene.Run(maskDs.dataset.Get(), &sums), S_OK);  // the mask works while its folder is there
    EXPECT_EQ(sums, scene.Sums());
    std::filesystem::remove_all(folder);
    EXPECT_EQ(scene.Run(maskDs.dataset.Get(), nullptr), E_FAIL);
}

}  // namespace
