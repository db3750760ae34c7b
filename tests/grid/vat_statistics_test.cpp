// Statistics, VAT field ranges over selections, VAT building and zonal area and volume,
// once over the grid object and once over the band, on GeoTIFFs and dBASE tables written
// through GDAL directly; every expected number is computed here from the cells.
#include "band/vu_band.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "grid/dalk_grid.h"
#include "grid/vat_statistics.h"
#include "platform/com/safearray.h"
#include "platform/com/utf16.h"
#include "platform/host/host.h"
#include "platform/host/table/selection_descriptor.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/symbol_object.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/grid/twin_setup.h"
#include "tests/support/dbf_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"
#include "platform/pramlet/geoutil_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <filesystem>
#include <map>

namespace {

using dalk::analysis::kStateMessageResult;
// Checks raster statistics and value attribute tables by comparing what a face returns or writes
// with figures worked out from two small cell arrays. The fixture writes both arrays as rasters
// into a temporary folder, and a twin binds a face to one of them. Tests that need a VAT have it
// built first and bind afterwards; tables are then read back from disk, so the check does not go
// through the face itself. Zones in ascending order are the common thread: the cell counts, the
// VAT rows and the rows of a sums table are all lined up that way.
std::wstring W(const std::string& s) { return dalk::Utf8ToWide(s); }

// 4 x 3 zones of 30-unit cells, and a float raster over them.
const std::vector<double> kZones = {1, 1, 2, 3, 1, 2, 2, 3, 5, 5, 5, 5};
// Element i lies over element i of the zones. Zone 1 holds 3 cells with the sum -1.749, zone 2
// holds 3 with 22.5, zone 3 holds 2 with -5 and zone 5 holds 4 with 10.75. There is no zone 4, so
// a zone number cannot pass for a row number.
const std::vector<double> kHeights = {0.5, -2.25, 7, 3, 1e-3, 4, 11.5, -8, 2, 2, 6.75, 0};

// Each test gets its own folder, so a VAT or sums table written by one test is not there for the
// next. The destructor removes everything in it, including files the tests added.
struct Files {
    Files() {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        const auto options = dalk::test::RasterOptions().Cell(30).Origin(0, 90);
        dalk::test::MakeGeoTiff(folder + "/zones.tif", PT_LONG, 4, 3, kZones, {}, options);
        dalk::test::MakeGeoTiff(folder + "/heights.tif", PT_FLOAT, 4, 3, kHeights, {}, options);
    }
    ~Files() { std::filesystem::remove_all(folder); }
    std::string Path(const std::string& file) const { return folder + "/" + file; }
    std::string folder;
};

// Binds straight from a path and keeps nothing between calls, so a temporary twin is enough to
// make a grid.
struct GridTwin {
    using Face = IGrid;
    static constexpr const CLSID& kClsid = dalk::kClsidDalkGrid;
    ComPtr<IGrid> Bind(const std::string& path) {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        EXPECT_EQ(S_OK, grid->BindPath(BString(W(path).c_str()).Get(), VARIANT_FALSE, nullptr));
        return grid;
    }
};

// A band is reached through a symbol entered in the table, so the twin has to outlive the bands it
// makes: its base holds the datasets open and removes the names on destruction. Bind returns null
// when the symbol could not be entered.
struct BandTwin : dalk::gridtest::BandSymbols {
    using Face = IVUBand;
    static constexpr const CLSID& kClsid = dalk::kClsidVUBand;
    ComPtr<IVUBand> Bind(const std::string& path) {
        ComPtr<IVUSymbol> symbol = Enter(path);
        return symbol ? BandOver(symbol.Get()) : ComPtr<IVUBand>();
    }
};

template <class Twin>
class VatStatistics : public ::testing::Test {
protected:
    // Declared before the twin so that the twin, which may hold datasets in this folder, is
    // destroyed before the folder is removed.
    Files files;
    Twin twin;
    // The VAT of zones.tif, built by the grid object, and the twin bound to it afterwards.
    ComPtr<typename Twin::Face> ZonesWithVat() {
        // The grid builds the VAT for the band's tests too, so those do not depend on the band's
        // own BuildVat, which is tested separately.
        auto builder = GridTwin().Bind(files.Path("zones.tif"));
        EXPECT_EQ(S_OK, builder->BuildVat(BString(W(files.Path("zones.tif")).c_str()).Get()));
        return twin.Bind(files.Path("zones.tif"));
    }
    ComPtr<ITable> OpenTable(const std::string& file) {
        ComPtr<ITable> table;
        EXPECT_EQ(S_OK, dalk::host::table::OpenTableFile(files.Path(file), &table));
        return table;
    }
};

using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
TYPED_TEST_SUITE(VatStatistics, TwinTypes);

// The cells per zone, the reference for the VAT and the selections.
std::map<int, int> CountsOf(const std::vector<double>& zones) {
    // The map sorts by zone, and the tests rely on that order when they walk it alongside the VAT
    // rows. For kZones it gives 1:3, 2:3, 3:2, 5:4.
    std::map<int, int> counts;
    for (double z : zones) ++counts[static_cast<int>(z)];
    return counts;
}

TYPED_TEST(VatStatistics, StatisticsAreTheCellRange) {
    auto face = this->twin.Bind(this->files.Path("heights.tif"));
    double minimum = 0, maximum = 0;
    ASSERT_EQ(S_OK, face->get_Statistics(&minimum, &maximum));
    // For these heights the range is -8 to 11.5.
    EXPECT_EQ(*std::min_element(kHeights.begin(), kHeights.end()), minimum);
    EXPECT_FLOAT_EQ(static_cast<float>(*std::max_element(kHeights.begin(), kHeights.end())), maximum);
    EXPECT_EQ(E_POINTER, face->get_Statistics(nullptr, &maximum));
    // Without a selection the range is the plain statistics.
    double low = 1, high = 1;
    EXPECT_EQ(S_OK, face->GetSelectionRange(nullptr, &low, &high, nullptr));
    EXPECT_EQ(minimum, low);
    EXPECT_EQ(maximum, high);
}

TYPED_TEST(VatStatistics, SelectionRangesOverTheVat) {
    auto face = this->ZonesWithVat();
    auto vat = this->OpenTable("zones.tif.vat.dbf");
    ASSERT_TRUE(vat);
    ComPtr<IFields> fields;
    vat->get_Fields(&fields);
    LONG countIndex = -1;
    fields->FindField(BString(L"COUNT").Get(), &countIndex);
    ComPtr<IField> count;
    ASSERT_EQ(S_OK, fields->get_Field(countIndex, &count));
    const std::map<int, int> counts = CountsOf(kZones);

    struct Case {
        const wchar_t* where;
        int minimumZone;  // the zones the clause keeps: VALUE >= minimumZone
    };
    // The clause filters on VALUE but the range is taken over COUNT. VALUE >= 2 keeps the counts
    // 3, 2, 4 and so gives 2 to 4; VALUE >= 1 keeps 3, 3, 2, 4, where the repeated 3 must appear
    // twice; VALUE > 4 keeps just zone 5, giving 4 to 4.
    for (const Case& c : {Case{L"VALUE >= 2", 2}, Case{L"VALUE >= 1", 1}, Case{L"VALUE > 4", 5}}) {
        ComPtr<IQueryFilter> filter;
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::host::table::CLSID_QueryFilter, nullptr, 23, uuidof<IQueryFilter>(),
                                         filter.AsVoid()));
        filter->put_WhereClause(BString(c.where).Get());
        auto selection = dalk::host::MakeSelectionDescriptor(count.Get(), L"COUNT", nullptr, filter.Get());
        std::vector<int32_t> expected;
        for (const auto& [zone, cells] : counts)
            if (zone >= c.minimumZone) expected.push_back(cells);
        double minimum = 0, maximum = 0;
        // A null array asks the call to create one, which then belongs to the caller and is
        // destroyed at the end of the loop body.
        SAFEARRAY* values = nullptr;
        ASSERT_EQ(S_OK, face->GetSelectionRange(selection.Get(), &minimum, &maximum, &values)) << c.where;
        EXPECT_EQ(*std::min_element(expected.begin(), expected.end()), minimum) << c.where;
        EXPECT_EQ(*std::max_element(expected.begin(), expected.end()), maximum) << c.where;
        ASSERT_TRUE(values);
        LONG upper = -1;
        SafeArrayGetUBound(values, 1, &upper);
        // Stops the test on a wrong length, since the loop below indexes the expected values by
        // the array's own bound.
        ASSERT_EQ(static_cast<LONG>(expected.size()) - 1, upper);
        for (LONG i = 0; i <= upper; ++i) {
            int32_t v = 0;
            SafeArrayGetElement(values, &i, &v);
            EXPECT_EQ(expected[static_cast<size_t>(i)], v);
        }
        // A caller's array too small for the rows is refused and left as it was.
        SAFEARRAY* small = SafeArrayCreateVector(VT_I4, 0, 1);
        int32_t sentinel = -7;
        LONG zero = 0;
        SafeArrayPutElement(small, &zero, &sentinel);
        SAFEARRAY* given = small;
        const HRESULT hr = face->GetSelectionRange(selection.Get(), &minimum, &maximum, &given);
        int32_t kept = 0;
        SafeArrayGetElement(small, &zero, &kept);
        // The array has one element, so it fits only the single row of VALUE > 4, where the
        // sentinel is replaced by 4. The other clauses keep three and four rows.
        if (expected.size() > 1) {
            EXPECT_EQ(E_INVALIDARG, hr) << c.where;
            EXPECT_EQ(-7, kept);
        } else {
            EXPECT_EQ(S_OK, hr);
            EXPECT_EQ(expected[0], kept);
        }
        // The caller's array is filled in place and never exchanged for another, so destroying it
        // once through the first pointer is enough.
        EXPECT_EQ(small, given);
        SafeArrayDestroy(small);
        SafeArrayDestroy(values);
    }
    // No row selected: S_FALSE, the range left at its start values.
    ComPtr<IQueryFilter> none;
    YbCreateInstance(dalk::host::table::CLSID_QueryFilter, nullptr, 23, uuidof<IQueryFilter>(), none.AsVoid());
    none->put_WhereClause(BString(L"VALUE > 100").Get());
    double minimum = 0, maximum = 0;
    auto empty = dalk::host::MakeSelectionDescriptor(count.Get(), L"COUNT", nullptr, none.Get());
    EXPECT_EQ(S_FALSE, face->GetSelectionRange(empty.Get(), &minimum, &maximum, nullptr));
    // The call overwrites the zeros with an inverted range, minimum above maximum, which is how an
    // empty selection can be told from a real range even without the result code.
    EXPECT_EQ(DBL_MAX, minimum);
    EXPECT_EQ(-DBL_MAX, maximum);
    // No field, and a field of no number.
    auto fieldless = dalk::host::MakeSelectionDescriptor(nullptr, L"COUNT", nullptr, nullptr);
    EXPECT_EQ(kStateMessageResult, face->GetSelectionRange(fieldless.Get(), &minimum, &maximum, nullptr));
    ComPtr<IField> text;
    YbCreateInstance(dalk::host::table::CLSID_Field, nullptr, 23, uuidof<IField>(), text.AsVoid());
    ComPtr<IFieldEdit> edit;
    text.As(edit);
    edit->put_Name(BString(L"NAME").Get());
    // This field belongs to no table; its string type is what the descriptor brings to the call.
    edit->put_Type(dalkFieldTypeString);
    auto textual = dalk::host::MakeSelectionDescriptor(text.Get(), L"NAME", nullptr, nullptr);
    EXPECT_EQ(kStateMessageResult, face->GetSelectionRange(textual.Get(), &minimum, &maximum, nullptr));
}

TYPED_TEST(VatStatistics, BuildVatFailsForAFloatGrid) {
    auto face = this->twin.Bind(this->files.Path("zones.tif"));
    // The raster is named by the argument and not by the binding: the face is bound to the integer
    // zones, yet the call fails because the path leads to the float raster.
    EXPECT_EQ(E_FAIL, face->BuildVat(BString(W(this->files.Path("heights.tif")).c_str()).Get()));
    // The failure must not leave a table behind.
    EXPECT_FALSE(std::filesystem::exists(this->files.Path("heights.tif.vat.dbf")));
    EXPECT_EQ(E_INVALIDARG, face->BuildVat(nullptr));
    ASSERT_EQ(S_OK, face->BuildVat(BString(W(this->files.Path("zones.tif")).c_str()).Get()));
    const dalk::test::Dbf vat = dalk::test::ReadDbf(this->files.Path("zones.tif.vat.dbf"));
    const std::map<int, int> counts = CountsOf(kZones);
    ASSERT_EQ(counts.size(), vat.rows.size());
    size_t row = 0;
    for (const auto& [zone, cells] : counts) {
        // Rows are expected in ascending zone order with the zone in the first column and the
        // count in the second, so the last row reads 5 and 4.
        EXPECT_EQ(std::to_string(zone), vat.rows[row][0]);
        EXPECT_EQ(std::to_string(cells), vat.rows[row][1]);
        ++row;
    }
}

TYPED_TEST(VatStatistics, ZonalAreaVolume) {
    auto face = this->ZonesWithVat();
    const std::map<int, int> counts = CountsOf(kZones);
    std::map<int, double> sums;
    for (size_t i = 0; i < kZones.size(); ++i) sums[static_cast<int>(kZones[i])] += kHeights[i];
    // One cell covers 900 square units. Zone 2 should therefore get the volume 22.5 * 900 = 20250
    // and the area 3 * 900 = 2700.
    const double area = 30.0 * 30.0;

    // A sums table one zone short, in VAT order: the last zone's items stay unset.
    dalk::test::Dbf table{{{"VALUE", OFTInteger}, {"SUM", OFTReal}}, {}};
    auto it = sums.begin();
    // Stops one short of the end, so zones 1, 2 and 3 get a row and zone 5 does not. Seventeen
    // significant digits are enough to carry a double through text unchanged.
    for (size_t i = 0; i + 1 < sums.size(); ++i, ++it)
        table.rows.push_back({std::to_string(it->first), dalk::WideToUtf8(GEOUTIL_FormatG(it->second, 17))});
    dalk::test::WriteDbf(this->files.Path("sums.dbf"), table);
    ASSERT_EQ(S_OK, face->ZonalAreaVolume(this->OpenTable("sums.dbf").Get()));
    dalk::test::Dbf vat = dalk::test::ReadDbf(this->files.Path("zones.tif.vat.dbf"));
    // The two result fields are added behind the existing ones, volume before area; the column
    // numbers 2 and 3 below depend on this.
    ASSERT_EQ((std::vector<std::string>{"VALUE", "COUNT", "VOLUME", "AREA"}), dalk::test::FieldNames(vat));
    size_t row = 0;
    for (const auto& [zone, cells] : counts) {
        if (row + 1 < counts.size()) {
            // Both the sum and the volume pass through decimal text, so the tolerance is relative,
            // with a floor of 1e-9 for volumes smaller than 1.
            EXPECT_NEAR(sums[zone] * area, std::stod(vat.rows[row][2]), 1e-9 * std::max(1.0, std::abs(sums[zone] * area)));
            EXPECT_DOUBLE_EQ(cells * area, std::stod(vat.rows[row][3]));
        } else {
            // An unset item reads back as empty text, which is different from a stored zero.
            EXPECT_EQ("", vat.rows[row][2]);
            EXPECT_EQ("", vat.rows[row][3]);
        }
        ++row;
    }

    // Zones without a result drop out of a sums table: a row of another zone fails and
    // leaves the VAT as it was.
    dalk::test::Dbf shifted{{{"VALUE", OFTInteger}, {"SUM", OFTReal}}, {{"1", "10"}, {"3", "20"}}};
    dalk::test::WriteDbf(this->files.Path("shifted.dbf"), shifted);
    // Rows are paired by position: the second row names zone 3 where the VAT has zone 2, so the
    // whole call fails.
    EXPECT_EQ(kStateMessageResult, face->ZonalAreaVolume(this->OpenTable("shifted.dbf").Get()));
    // The first row did match, and its sum of 10 would have made the volume 9000. That the old
    // figures are still there shows that nothing is written before a mismatch is found, or that it
    // is undone.
    EXPECT_EQ(vat.rows, dalk::test::ReadDbf(this->files.Path("zones.tif.vat.dbf")).rows);
    // A sums table without SUM.
    dalk::test::Dbf lacking{{{"VALUE", OFTInteger}}, {{"1"}}};
    dalk::test::WriteDbf(this->files.Path("lacking.dbf"), lacking);
    EXPECT_EQ(kStateMessageResult, face->ZonalAreaVolume(this->OpenTable("lacking.dbf").Get()));
    EXPECT_EQ(E_POINTER, face->ZonalAreaVolume(nullptr));
}

TYPED_TEST(VatStatistics, WithoutVatZonalAreaVolumeFails) {
    auto face = this->twin.Bind(this->files.Path("zones.tif"));
    // The row names an existing zone and has both fields, so the missing VAT is the one thing left
    // to fail on.
    dalk::test::Dbf table{{{"VALUE", OFTInteger}, {"SUM", OFTReal}}, {{"1", "1"}}};
    dalk::test::WriteDbf(this->files.Path("sums.dbf"), table);
    EXPECT_EQ(kStateMessageResult, face->ZonalAreaVolume(this->OpenTable("sums.dbf").Get()));
    // The call does not build the missing VAT on its own; that takes a separate BuildVat
    // beforehand.
    EXPECT_FALSE(std::filesystem::exists(this->files.Path("zones.tif.vat.dbf")));
}

}  // namespace
