// The grid object's histogram table of a raster with several bands: one table per band, each
// counted from that band's own cells (checked against a count made here), labelled alike
// under a remap, and no band description left behind.
#include "grid/dalk_grid.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/filters/filter_fixture.h"
#include "tests/support/dbf_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Writes a raster whose three bands hold different classes in different patterns, has the grid
// object count it, and compares each table with a count made from the same arrays. SetUp keeps the
// cells and their validity in memory after writing the file, and `Expected` recounts from them.
// `Tables` unpacks the returned array in band order, and `CountsOf` turns a table into a map keyed
// by text, so number classes and range labels compare in the same way. Two of the tests also count
// the scratch files of this process to see that the call removed its own.
constexpr LONG kWidth = 19, kHeight = 13, kBands = 3;

// Counts by the first cell (as an integer class value or a label) of each row.
std::map<std::string, int64_t> CountsOf(ITable* table) {
    std::map<std::string, int64_t> counts;
    ComPtr<ICursor> cursor;
    EXPECT_EQ(S_OK, table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf()));
    LONG countField = -1;
    table->FindField(BString(L"COUNT"), &countField);
    for (;;) {
        ComPtr<IRow> row;
        // Ends the loop on a failure as well as at the last row, so an error while reading shows
        // up as missing classes in the comparison.
        if (cursor->NextRow(row.GetAddressOf()) != S_OK || !row) break;
        dalk::VariantHolder key, count;
        row->get_Value(1, &key);
        row->get_Value(countField, &count);
        // A remapped table has text labels in field 1 and an unmapped one has numbers. Both become
        // text, so class 3 is the key "3".
        const std::string text = key.vt == VT_BSTR ? dalk::WideToUtf8(key.bstrVal) : std::to_string(key.lVal);
        // The count may come as a 64-bit or a shorter integer, and reading the member that matches
        // the variant's type covers both.
        counts[text] = count.vt == VT_I8 ? count.llVal : count.lVal;
    }
    return counts;
}

// Asks by process id, so the count is about files of this test process.
size_t Descriptions(const char* kind = "band") { return dalk::test::ScratchFiles(kind, ::getpid()); }

class CountingBands : public ::testing::Test {
protected:
    void SetUp() override {
        dalk::test::StartLibrary();
        dalk::host::ClearThreadMessages();
        folder = dalk::test::TempFolder();
        // Band b holds classes b+1 .. b+5, in a pattern of its own; some cells NoData.
        for (LONG b = 0; b < kBands; ++b)
            for (LONG i = 0; i < kWidth * kHeight; ++i) {
                // For band 1 and cell 6 this gives 2 + (6 * 3 + 6 / 4) % 5 = 2 + 19 % 5 = 6. The
                // factor b + 2 changes the pattern with the band, so a table counted from the
                // wrong band would not match.
                cells.push_back(double(b + 1 + (i * (b + 2) + i / 4) % 5));
                // Every ninth cell is NoData, shifted by one from band to band: cells 0, 9, 18 in
                // band 0 but 8, 17, 26 in band 1. A validity mask taken from another band would
                // therefore change the counts.
                valid.push_back((i + b) % 9 != 0);
            }
        // The arrays hold all of band 0, then band 1, then band 2. `Expected` depends on this
        // order to find its cells.
        dalk::test::MakeGeoTiff(folder + "/bands.tif", PT_LONG, kWidth, kHeight, cells, valid,
                                dalk::test::RasterOptions().Bands(kBands).Cell(10).Origin(500, 900));
        ComPtr<IWorkspace> workspace;
        ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        environment = dalk::host::CreateEnvironment();
        ASSERT_EQ(S_OK, environment->putref_OutWorkspace(workspace.Get()));
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        ASSERT_EQ(S_OK, grid->putref_Environment(environment.Get()));
        ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(folder + "/bands.tif", &dataset));
    }
    void TearDown() override {
        // The error code overload keeps a failed removal from throwing out of TearDown. The grid
        // and the dataset are still held here, since the fixture's members are released later.
        std::error_code error;
        fs::remove_all(folder, error);
    }
    // The cells of band b per class, through `classOf` (a class name per value).
    template <class ClassOf>
    std::map<std::string, int64_t> Expected(LONG b, ClassOf classOf) const {
        std::map<std::string, int64_t> counts;
        for (LONG i = 0; i < kWidth * kHeight; ++i) {
            const size_t at = size_t(b * kWidth * kHeight + i);
            if (valid[at]) ++counts[classOf(int64_t(cells[at]))];
        }
        return counts;
    }
    // Returns the tables in the order of the array; the tests take element k as band k. A null
    // `remap` counts the cell values as they are.
    std::vector<ComPtr<ITable>> Tables(IUnknown* remap, LONG mode) {
        ComPtr<IUnknown> tables;
        EXPECT_EQ(S_OK, grid->HistogramTable(dataset.Get(), mode, remap, nullptr, tables.GetAddressOf()));
        ComPtr<IArray> array;
        EXPECT_EQ(S_OK, QueryTo(tables.Get(), &array));
        LONG count = 0;
        array->get_Count(&count);
        std::vector<ComPtr<ITable>> out;
        for (LONG k = 0; k < count; ++k) {
            ComPtr<IUnknown> element;
            ComPtr<ITable> table;
            EXPECT_EQ(S_OK, array->get_Element(k, element.GetAddressOf()));
            EXPECT_EQ(S_OK, QueryTo(element.Get(), &table));
            out.push_back(table);
        }
        return out;
    }

    std::string folder;
    std::vector<double> cells;
    std::vector<uint8_t> valid;
    ComPtr<IRasterAnalysisEnvironment> environment;
    ComPtr<IGrid> grid;
    ComPtr<IRasterDataset> dataset;
};

TEST_F(CountingBands, EveryBandGetsItsOwnTable) {
    // Compared with the number before the call instead of with zero, so files that were already
    // there do not fail the test.
    const size_t before = Descriptions();
    const std::vector<ComPtr<ITable>> tables = Tables(nullptr, 1);
    // Fatal, because the loop below indexes one table per band.
    ASSERT_EQ(size_t(kBands), tables.size());
    for (LONG b = 0; b < kBands; ++b)
        EXPECT_EQ(Expected(b, [](int64_t v) { return std::to_string(v); }), CountsOf(tables[size_t(b)].Get())) << b;
    EXPECT_EQ(before, Descriptions());
}

TEST_F(CountingBands, ARemapServesEveryBandAlike) {
    // The two ranges cover the classes of all three bands: band 0 has 1 to 5, band 1 has 2 to 6
    // and band 2 has 3 to 7. Each band has cells in both ranges, and the rows are named by range,
    // not by the outputs 1 and 2.
    auto remap = dalk::test::NumberRemapOf({{1, 3, 1}, {4, 8, 2}});
    const std::vector<ComPtr<ITable>> tables = Tables(remap.Get(), 2);
    ASSERT_EQ(size_t(kBands), tables.size());
    for (LONG b = 0; b < kBands; ++b)
        EXPECT_EQ(Expected(b, [](int64_t v) { return std::string(v <= 3 ? "1 - 3" : "4 - 8"); }),
                  CountsOf(tables[size_t(b)].Get()))
            << b;
}

// A descriptor with a number field counts the field's values (the raster of that field):
// CODE groups the cell values, a cell whose VALUE has no row counts nowhere.
TEST_F(CountingBands, ADescriptorFieldIsCounted) {
    // The first 19 * 13 = 247 entries are band 0, with classes 1 to 5.
    const std::vector<double> one(cells.begin(), cells.begin() + kWidth * kHeight);
    const std::vector<uint8_t> oneValid(valid.begin(), valid.begin() + kWidth * kHeight);
    const std::string path = folder + "/one.tif";
    dalk::test::MakeGeoTiff(path, PT_LONG, kWidth, kHeight, one, oneValid, dalk::test::RasterOptions().Cell(10));
    // VALUE 1..4 have a CODE (value 5 has none).
    const std::map<int, int> codes = {{1, 30}, {2, 20}, {3, 30}, {4, 50}};
    dalk::test::Dbf vat{{{"VALUE", OFTInteger}, {"CODE", OFTInteger}}, {}};
    for (const auto& [value, code] : codes) vat.rows.push_back({std::to_string(value), std::to_string(code)});
    // The table sits beside the raster under the raster's full name plus .vat.dbf, and is written
    // before the dataset is opened.
    ASSERT_NO_FATAL_FAILURE(dalk::test::WriteDbf(path + ".vat.dbf", vat));
    ComPtr<IRasterDataset> single;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &single));
    ComPtr<IRasterDescriptor> descriptor;
    ASSERT_EQ(S_OK, dalk::host::table::CreateRasterDescriptor(dalk::host::DefaultRaster(single.Get()).Get(), L"CODE",
                                                              nullptr, nullptr, descriptor.GetAddressOf()));
    ComPtr<IUnknown> tables;
    ASSERT_EQ(S_OK, grid->HistogramTable(descriptor.Get(), 1, nullptr, nullptr, tables.GetAddressOf()));
    ComPtr<IArray> array;
    ComPtr<IUnknown> element;
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, QueryTo(tables.Get(), &array));
    ASSERT_EQ(S_OK, array->get_Element(0, element.GetAddressOf()));
    ASSERT_EQ(S_OK, QueryTo(element.Get(), &table));
    LONG classField = -1;
    table->FindField(BString(L"CODE"), &classField);
    // The class column is named after the counted field and not after VALUE.
    EXPECT_GE(classField, 0);
    std::map<std::string, int64_t> expected;
    // At most three keys can come out: 30 from values 1 and 3, 20 from value 2 and 50 from value
    // 4. Cells of value 5 are dropped.
    for (size_t i = 0; i < one.size(); ++i)
        if (oneValid[i] && codes.count(int(one[i]))) ++expected[std::to_string(codes.at(int(one[i])))];
    EXPECT_EQ(expected, CountsOf(table.Get()));
    // The raster of the field is gone with the call.
    EXPECT_EQ(0u, Descriptions("field"));
}

}  // namespace
