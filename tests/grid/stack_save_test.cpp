// A raster that is no stack of the grid's output workspace saved as a new stack there
// (GetStackPath): bands, their order, cells and NoData read back with GDAL, the stack table
// listing the members, the saved stack reused; the failure of the save reported.
#include "grid/dalk_grid.h"
#include "grid/stacks.h"
#include "platform/com/utf16.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gdal.h>
#include <ogr_api.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace {


constexpr LONG kWidth = 5, kHeight = 4, kBands = 3;

struct Band {
    std::vector<double> values;
    std::vector<uint8_t> valid;
    bool operator==(const Band&) const = default;
};

// Every band of the raster at `path` as GDAL reads it, NoData cells marked invalid (and 0).
std::vector<Band> ReadBands(const std::string& path, double* transform = nullptr) {
    std::vector<Band> bands;
    GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!ds) return bands;
    if (transform) GDALGetGeoTransform(ds, transform);
    for (int b = 1; b <= GDALGetRasterCount(ds); ++b) {
        GDALRasterBandH band = GDALGetRasterBand(ds, b);
        const int w = GDALGetRasterXSize(ds), h = GDALGetRasterYSize(ds);
        Band read{std::vector<double>(size_t(w) * h), std::vector<uint8_t>(size_t(w) * h, 1)};
        EXPECT_EQ(CE_None, GDALRasterIO(band, GF_Read, 0, 0, w, h, read.values.data(), w, h, GDT_Float64, 0, 0));
        int has = 0;
        const double noData = GDALGetRasterNoDataValue(band, &has);
        for (size_t i = 0; i < read.values.size(); ++i)
            if (has && read.values[i] == noData) read.valid[i] = 0, read.values[i] = 0;
        bands.push_back(read);
    }
    GDALClose(ds);
    return bands;
}

std::vector<std::string> StackMembers(const std::string& stack) {
    std::vector<std::string> members;
    GDALDatasetH ds = GDALOpenEx((stack + ".stk.dbf").c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    if (!ds) return members;
    OGRLayerH layer = GDALDatasetGetLayer(ds, 0);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        members.emplace_back(OGR_F_GetFieldAsString(feature, OGR_F_GetFieldIndex(feature, "GRID")));
        OGR_F_Destroy(feature);
    }
    GDALClose(ds);
    return members;
}

struct Grid {
    explicit Grid(const std::string& folder) {
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        ComPtr<IWorkspace> workspace;
        EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::host::CLSID_RasterAnalysisEnvironment, nullptr, 23,
                                         uuidof<IRasterAnalysisEnvironment>(), environment.AsVoid()));
        environment->putref_OutWorkspace(workspace.Get());
        EXPECT_EQ(S_OK, grid->putref_Environment(environment.Get()));
    }
    HRESULT StackPath(const std::string& raster, std::string& path) {
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(raster, &dataset));
        BSTR text = nullptr;
        const HRESULT hr = grid->GetStackPath(dataset.Get(), &text);
        path = text ? dalk::WideToUtf8(text) : "";
        SysFreeString(text);
        return hr;
    }
    ComPtr<IGrid> grid;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

TEST(StackSave, ARasterIsSavedAsANewStackOfTheOutputWorkspace) {
    dalk::test::StartLibrary();
    const std::string folder = dalk::test::TempFolder(), other = dalk::test::TempFolder();
    std::vector<double> cells;
    std::vector<uint8_t> valid;
    for (LONG b = 0; b < kBands; ++b)
        for (LONG i = 0; i < kWidth * kHeight; ++i) {
            cells.push_back(std::sin(i * 0.7 + b) * 100 + b * 1000);
            valid.push_back((i + b) % 7 != 3);
        }
    const std::string input = folder + "/bands.tif";
    dalk::test::MakeGeoTiff(input, PT_FLOAT, kWidth, kHeight, cells, valid,
                            dalk::test::RasterOptions().Bands(kBands).Cell(25).Origin(1000, 2000).NoData(-9999));
    double inputTransform[6], stackTransform[6];
    const std::vector<Band> expected = ReadBands(input, inputTransform);
    ASSERT_EQ(size_t(kBands), expected.size());

    std::string stack;
    {
        Grid grid(folder);
        ASSERT_EQ(S_OK, grid.StackPath(input, stack));
        EXPECT_EQ(std::filesystem::path(folder), std::filesystem::path(stack).parent_path());
        EXPECT_EQ(expected, ReadBands(stack, stackTransform));
        for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(inputTransform[i], stackTransform[i]) << i;
        const std::vector<std::string> members = StackMembers(stack);
        ASSERT_EQ(size_t(kBands), members.size());
        for (size_t m = 0; m < members.size(); ++m) {
            const auto read = ReadBands(members[m]);
            ASSERT_EQ(1u, read.size());
            EXPECT_EQ(expected[m], read[0]) << members[m];
        }
        // The saved stack is a stack of the output workspace: its own path.
        std::string again;
        ASSERT_EQ(S_OK, grid.StackPath(stack, again));
        EXPECT_EQ(stack, again);
    }
    // A stack of another workspace is copied into the output workspace.
    {
        Grid grid(other);
        std::string copied;
        ASSERT_EQ(S_OK, grid.StackPath(stack, copied));
        EXPECT_EQ(std::filesystem::path(other), std::filesystem::path(copied).parent_path());
        EXPECT_EQ(expected, ReadBands(copied));
    }
    std::filesystem::remove_all(folder);
    std::filesystem::remove_all(other);
}

TEST(StackSave, AFailedSaveIsReported) {
    dalk::test::StartLibrary();
    const std::string folder = dalk::test::TempFolder(), gone = dalk::test::TempFolder();
    const std::string input = folder + "/one.tif";
    dalk::test::MakeGeoTiff(input, PT_LONG, 3, 2, {1, 2, 3, 4, 5, 6});
    Grid grid(gone);
    std::filesystem::remove_all(gone);
    dalk::host::ClearThreadMessages();
    std::string path = "unchanged";
    EXPECT_TRUE(FAILED(grid.StackPath(input, path)));
    EXPECT_EQ("", path);
    bool converted = false, member = false;
    for (const auto& m : dalk::host::TakeThreadMessages()) {
        converted = converted || m.number == dalk::analysis::kMsgCannotConvert;
        member = member || m.number == dalk::analysis::kMsgStackMemberNotDataset;
    }
    EXPECT_TRUE(converted);
    EXPECT_TRUE(member);
    EXPECT_FALSE(std::filesystem::exists(gone));
    std::filesystem::remove_all(folder);
}

}  // namespace
