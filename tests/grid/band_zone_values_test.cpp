// The band's zone-value enumeration on real GeoTIFFs: a value table's texts numbered in the
// order first met, numeric values kept once, a table built from the cells when the raster
// has none, a selection read alone, and the refusals.
#include "band/band_zone_values.h"
#include "platform/host/dataset.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/dbf_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

class BandZoneValues : public ::testing::Test {
protected:
    void SetUp() override {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        dalk::host::ClearThreadMessages();
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    // A 3 x 1 raster of the values, with a table of VALUE and NAME rows when given.
    ComPtr<IRasterDataset> Raster(const std::vector<double>& cells, const std::vector<std::pair<int, const char*>>& rows) {
        const std::string path = folder + "/r" + std::to_string(++made) + ".tif";
        dalk::test::MakeGeoTiff(path, PT_LONG, LONG(cells.size()), 1, cells, {}, dalk::test::RasterOptions().Cell(1));
        if (!rows.empty()) {
            // The raster's value table beside it: VALUE and NAME.
            dalk::test::Dbf vat{{{"VALUE", OFTInteger}, {"NAME", OFTString}}, {}};
            for (const auto& [v, text] : rows) vat.rows.push_back({std::to_string(v), text});
            dalk::test::WriteDbf(path + ".vat.dbf", vat);
        }
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &dataset));
        return dataset;
    }
    std::string folder;
    int made = 0;
};

TEST_F(BandZoneValues, TextsAreNumberedInTheOrderFirstMet) {
    auto raster = Raster({1, 2, 3}, {{1, "Oak"}, {2, "Pine"}, {3, "Oak"}});
    dalk::BandValueList list;
    ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(raster.Get(), nullptr, L"NAME", true, list));
    EXPECT_EQ((std::vector<std::wstring>{L"Oak", L"Pine"}), list.texts);
    EXPECT_EQ((std::vector<int32_t>{0, 1}), list.offsets);
    EXPECT_EQ(1, list.minimum);
    EXPECT_EQ(2, list.maximum);
    EXPECT_EQ(4, list.longest);
}

TEST_F(BandZoneValues, NumericValuesAreKeptOnce) {
    auto raster = Raster({5, 5, 7}, {{5, "a"}, {5, "b"}, {7, "c"}});
    dalk::BandValueList list;
    ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(raster.Get(), nullptr, L"VALUE", false, list));
    EXPECT_EQ((std::vector<int32_t>{0, 2}), list.offsets);
    EXPECT_EQ(5, list.minimum);
    EXPECT_EQ(7, list.maximum);
    EXPECT_EQ(-1, list.longest);
}

TEST_F(BandZoneValues, ARasterWithoutATableGetsOneFromItsCells) {
    auto raster = Raster({9, 4, 9}, {});
    dalk::BandValueList list;
    ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(raster.Get(), nullptr, L"VALUE", false, list));
    EXPECT_EQ(4, list.minimum);
    EXPECT_EQ(9, list.maximum);
    EXPECT_EQ(2u, list.offsets.size());
}

TEST_F(BandZoneValues, AMissingFieldIsRefused) {
    auto raster = Raster({1, 2, 3}, {{1, "Oak"}, {2, "Pine"}, {3, "Oak"}});
    dalk::BandValueList list;
    EXPECT_TRUE(FAILED(dalk::EnumerateBandVatValues(raster.Get(), nullptr, L"KIND", true, list)));
    const auto messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(10010, messages.back().number);
    EXPECT_EQ(E_POINTER, dalk::EnumerateBandVatValues(nullptr, nullptr, L"VALUE", false, list));
}

}  // namespace
