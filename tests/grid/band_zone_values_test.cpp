// The band's zone-value enumeration on real GeoTIFFs: a value table's texts numbered in the
// order first met, numeric values kept once, a table built from the cells when the raster
// has none, a selection read alone, feature data read from its converted raster, and the
// refusals.
#include "band/band_zone_values.h"
#include "platform/host/dataset.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/com/variant.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/dbf_files.h"
#include "tests/support/feature_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <algorithm>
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
    ComPtr<IRasterDataset> Raster(const std::vector<double>& cells, const std::vector<std::pair<int, const char*>>& rows,
                                  bool withTable = false) {
        const std::string path = folder + "/r" + std::to_string(++made) + ".tif";
        dalk::test::MakeGeoTiff(path, PT_LONG, LONG(cells.size()), 1, cells, {}, dalk::test::RasterOptions().Cell(1));
        if (withTable || !rows.empty()) {
            // The raster's value table beside it: VALUE and NAME.
            dalk::test::Dbf vat{{{"VALUE", OFTInteger}, {"NAME", OFTString}}, {}};
            for (const auto& [v, text] : rows) vat.rows.push_back({std::to_string(v), text});
            dalk::test::WriteDbf(path + ".vat.dbf", vat);
        }
        ComPtr<IRasterDataset> dataset;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &dataset));
        return dataset;
    }
    // The rows of the raster's table whose VALUE is listed.
    static ComPtr<ISelectionSet> RowsOf(IRasterDataset* raster, const std::vector<int>& values) {
        ComPtr<ITable> table;
        EXPECT_EQ(S_OK, GEOUTIL_GetRasterTableAndWorkspace(raster, table.GetAddressOf(), nullptr));
        ComPtr<ISelectionSet> rows;
        if (!table || FAILED(table->Select(nullptr, 0, kSelectionOptionEmpty, nullptr, rows.GetAddressOf()))) return rows;
        LONG value = -1;
        table->FindField(BString(L"VALUE"), &value);
        ComPtr<ICursor> cursor;
        EXPECT_EQ(S_OK, table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf()));
        for (ComPtr<IRow> row; cursor && cursor->NextRow(row.GetAddressOf()) == S_OK && row;) {
            dalk::VariantHolder v;
            LONGLONG oid = 0;
            row->get_Value(value, &v);
            row->get_OID(&oid);
            if (std::find(values.begin(), values.end(), v.lVal) != values.end()) rows->Add(oid);
        }
        return rows;
    }
    // A feature class to stand for feature zones (its rows are not read).
    ComPtr<IFeatureClass> Features() {
        const std::string path = folder + "/zones.shp";
        EXPECT_TRUE(dalk::test::WriteFeatureFile(path, wkbPolygon, {{"NAME", OFTString}},
                                                 {{"POLYGON((0 0,3 0,3 1,0 1,0 0))", {"Oak"}}}, 0));
        ComPtr<IFeatureClass> features;
        EXPECT_EQ(S_OK, dalk::host::table::OpenFeatureClassFile(path, features.GetAddressOf()));
        return features;
    }
    static ComPtr<IRaster> RasterOf(IRasterDataset* dataset) { return dalk::host::DefaultRaster(dataset); }
    std::string folder;
    int made = 0;
};

TEST_F(BandZoneValues, TextsAreNumberedInTheOrderFirstMet) {
    auto raster = Raster({1, 2, 3}, {{1, "Oak"}, {2, "Pine"}, {3, "Oak"}});
    dalk::BandValueList list;
    ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(raster.Get(), nullptr, nullptr, L"NAME", true, list));
    EXPECT_EQ((std::vector<std::wstring>{L"Oak", L"Pine"}), list.texts);
    EXPECT_EQ((std::vector<int32_t>{0, 1}), list.offsets);
    EXPECT_EQ(1, list.minimum);
    EXPECT_EQ(2, list.maximum);
    EXPECT_EQ(4, list.longest);
}

TEST_F(BandZoneValues, NumericValuesAreKeptOnce) {
    auto raster = Raster({5, 5, 7}, {{5, "a"}, {5, "b"}, {7, "c"}});
    dalk::BandValueList list;
    ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(raster.Get(), nullptr, nullptr, L"VALUE", false, list));
    EXPECT_EQ((std::vector<int32_t>{0, 2}), list.offsets);
    EXPECT_EQ(5, list.minimum);
    EXPECT_EQ(7, list.maximum);
    EXPECT_EQ(-1, list.longest);
}

TEST_F(BandZoneValues, ARasterWithoutATableGetsOneFromItsCells) {
    auto raster = Raster({9, 4, 9}, {});
    dalk::BandValueList list;
    ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(raster.Get(), nullptr, nullptr, L"VALUE", false, list));
    EXPECT_EQ(4, list.minimum);
    EXPECT_EQ(9, list.maximum);
    EXPECT_EQ(2u, list.offsets.size());
}

TEST_F(BandZoneValues, AMissingFieldIsRefused) {
    auto raster = Raster({1, 2, 3}, {{1, "Oak"}, {2, "Pine"}, {3, "Oak"}});
    dalk::BandValueList list;
    EXPECT_TRUE(FAILED(dalk::EnumerateBandVatValues(raster.Get(), nullptr, nullptr, L"KIND", true, list)));
    const auto messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(10010, messages.back().number);
    EXPECT_EQ(E_POINTER, dalk::EnumerateBandVatValues(nullptr, nullptr, nullptr, L"VALUE", false, list));
}

TEST_F(BandZoneValues, ASelectionReadsOnlyItsRows) {
    auto raster = Raster({1, 2, 3, 4, 5}, {{1, "a"}, {2, "b"}, {3, "c"}, {4, "d"}, {5, "e"}});
    struct Case {
        std::vector<int> selected;
        std::vector<int32_t> offsets;
        int32_t minimum, maximum;
    };
    // Two rows give two values; none gives the empty list with its sentinels.
    for (const Case& c : {Case{{2, 4}, {0, 2}, 2, 4}, Case{{5, 1}, {0, 4}, 1, 5},
                          Case{{}, {}, 2147483647, -2147483647 - 1}}) {
        auto rows = RowsOf(raster.Get(), c.selected);
        ASSERT_TRUE(rows);
        dalk::BandValueList list;
        ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(raster.Get(), nullptr, rows.Get(), L"VALUE", false, list));
        EXPECT_EQ(c.offsets, list.offsets);
        EXPECT_EQ(c.minimum, list.minimum);
        EXPECT_EQ(c.maximum, list.maximum);
    }
}

TEST_F(BandZoneValues, ATableWithoutRowsGivesTheSentinels) {
    auto raster = Raster({1, 2, 3}, {}, true);
    dalk::BandValueList list;
    ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(raster.Get(), nullptr, nullptr, L"NAME", true, list));
    EXPECT_TRUE(list.offsets.empty());
    EXPECT_TRUE(list.texts.empty());
    EXPECT_EQ(2147483647, list.minimum);
    EXPECT_EQ(-2147483647 - 1, list.maximum);
    EXPECT_EQ(-1, list.longest);
}

// Feature zones are read from the converted raster: its VALUE is what the cells hold.
TEST_F(BandZoneValues, FeatureDataKeepsTheFirstValueOfAText) {
    auto features = Features();
    auto converted = Raster({4, 7, 9}, {{4, "Oak"}, {7, "Pine"}, {9, "Oak"}});
    dalk::BandValueList list;
    ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(features.Get(), RasterOf(converted.Get()).Get(), nullptr, L"NAME",
                                                 true, list));
    EXPECT_EQ((std::vector<std::wstring>{L"Oak", L"Pine"}), list.texts);
    EXPECT_EQ((std::vector<int32_t>{0, 3}), list.offsets);
    EXPECT_EQ(4, list.minimum);
    EXPECT_EQ(7, list.maximum);
    EXPECT_EQ(4, list.longest);
}

TEST_F(BandZoneValues, FeatureDataAcceptsEveryNumberRow) {
    auto features = Features();
    // The number field is burnt as VALUE: the converted table need not hold it.
    auto converted = Raster({5, 5, 7}, {{5, "a"}, {5, "b"}, {7, "c"}});
    dalk::BandValueList list;
    ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(features.Get(), RasterOf(converted.Get()).Get(), nullptr, L"ZONE_ID",
                                                 false, list));
    EXPECT_EQ((std::vector<int32_t>{0, 0, 2}), list.offsets);
    EXPECT_EQ(5, list.minimum);
    EXPECT_EQ(7, list.maximum);
    // A converted raster without a table gets one from its cells.
    auto bare = Raster({3, 8, 3}, {});
    ASSERT_EQ(S_OK, dalk::EnumerateBandVatValues(features.Get(), RasterOf(bare.Get()).Get(), nullptr, L"ZONE_ID",
                                                 false, list));
    EXPECT_EQ((std::vector<int32_t>{0, 5}), list.offsets);
    EXPECT_EQ(3, list.minimum);
    // A text field the converted table lacks is refused; no converted raster is a failure.
    dalk::host::ClearThreadMessages();
    EXPECT_TRUE(FAILED(dalk::EnumerateBandVatValues(features.Get(), RasterOf(bare.Get()).Get(), nullptr, L"NAME", true,
                                                    list)));
    const auto messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(10010, messages.back().number);
    EXPECT_EQ(E_FAIL, dalk::EnumerateBandVatValues(features.Get(), nullptr, nullptr, L"NAME", true, list));
}

}  // namespace
