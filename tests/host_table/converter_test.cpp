// The dataset converter: zone rasters of overlapping polygons under each overlap policy,
// checked cell by cell against a point-in-rectangle test of the cell centre done here.
#include "platform/com/class_registry.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/table_literal.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <vector>

namespace {

using namespace dalk::host::table;
using dalk::VariantHolder;

// Rasterizes three rectangles through the dataset converter and compares the cells with an answer
// worked out here from the same rectangles. kRects feeds both sides: Literal turns it into the
// text the fixture builds its feature class from, and Covering tells which rectangles hold a
// cell's centre. A test picks a zone field with Zones, runs Convert under a policy and reads the
// result with Cells. The converter keeps state between calls: the environment and the policy must
// be set before ToRaster, and the overlap information is fetched from it afterwards.
struct Rect { double x0, y0, x1, y1; int zone; const char* name; };

// Three zones on a 10 x 5 area: A and B overlap in x 4..6, y 1..4; C stands alone.
const std::vector<Rect> kRects = {
    {0, 0, 6, 4, 11, "alpha"},
    {4, 1, 10, 5, 22, "beta"},
    {8, 0, 9, 1, 33, "gamma"},
};
// Matches the 10 x 5 area only with cells of 1, which SetUp puts on the environment.
constexpr LONG kColumns = 10, kRows = 5;

// The first line names the fields; after it comes one line per rectangle, with the shape, a
// semicolon and the attributes, as in "POLYGON((...)); 11, alpha".
std::string Literal() {
    std::string text = "ZONE:int, NAME:text(8)";
    for (const Rect& r : kRects) {
        auto n = [](double v) { return std::to_string(v); };
        // The ring has five points, as WKT wants the first corner repeated at the end.
        text += "\nPOLYGON((" + n(r.x0) + " " + n(r.y0) + "," + n(r.x1) + " " + n(r.y0) + "," + n(r.x1) + " " + n(r.y1) + "," +
                n(r.x0) + " " + n(r.y1) + "," + n(r.x0) + " " + n(r.y0) + ")); " + std::to_string(r.zone) + ", " + r.name;
    }
    return text;
}

// Indexes into kRects of the rectangles holding the centre of cell (column, row).
std::vector<size_t> Covering(LONG column, LONG row) {
    // Rows count from the top while y grows upward: row 0 has its centre at y = 4.5 and row 4 at
    // 0.5. Centres end in .5 and the rectangles have whole-number edges, so a centre never lies on
    // an edge and the strict comparisons leave no doubtful case.
    const double x = column + 0.5, y = kRows - row - 0.5;
    std::vector<size_t> found;
    // Indexes come out in ascending order, the order in which Literal writes the features. The
    // first and last policy test relies on this.
    for (size_t k = 0; k < kRects.size(); ++k)
        if (x > kRects[k].x0 && x < kRects[k].x1 && y > kRects[k].y0 && y < kRects[k].y1) found.push_back(k);
    return found;
}

// Reads band 1 as 32-bit integers, row by row from the top, so cell (column, row) is at row *
// kColumns + column.
std::vector<int32_t> Cells(IRaster* raster) {
    // The dataset is only borrowed from the raster here, and is not closed.
    auto* ds = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(raster));
    EXPECT_TRUE(ds);
    std::vector<int32_t> cells;
    if (!ds) return cells;
    EXPECT_EQ(ds->GetRasterXSize(), kColumns);
    EXPECT_EQ(ds->GetRasterYSize(), kRows);
    // Sized from the dataset rather than the constants, so that RasterIO stays inside the buffer
    // even when the size checks above have failed.
    cells.resize(static_cast<size_t>(ds->GetRasterXSize() * ds->GetRasterYSize()));
    EXPECT_EQ(ds->GetRasterBand(1)->RasterIO(GF_Read, 0, 0, ds->GetRasterXSize(), ds->GetRasterYSize(), cells.data(),
                                             ds->GetRasterXSize(), ds->GetRasterYSize(), GDT_Int32, 0, 0, nullptr),
              CE_None);
    return cells;
}

class ConverterTest : public ::testing::Test {
protected:
    // Runs before each test, which therefore starts with a fresh feature class and converter and
    // cells of 1.
    void SetUp() override {
        featureClass = dalk::test::MakeFeatureClass(dalkGeometryPolygon, Literal());
        ASSERT_TRUE(featureClass);
        ASSERT_EQ(CoCreateInstance(CLSID_DatasetConverter, nullptr, CLSCTX_ALL, uuidof<IRasterOpBaseSPS>(),
                                   converter.AsVoid()), S_OK);
        ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
        VariantHolder cell(1.0);
        ASSERT_EQ(environment->SetCellSize(RSK_AS_SPECIFIED, &cell, nullptr), S_OK);
        // Hands the environment's settings to the converter; later ToRaster calls use them until
        // another CopySettings.
        ASSERT_EQ(converter.As<IRasterAnalysisSettings>()->CopySettings(environment.Get()), S_OK);
    }
    // The descriptor ties the feature class to the field whose values become the zones, ZONE for
    // numbers or NAME for text.
    ComPtr<IGeoDataset> Zones(const wchar_t* field) {
        ComPtr<IGeoDataDescriptor> descriptor;
        EXPECT_EQ(CreateFeatureDescriptor(featureClass.Get(), field, &descriptor), S_OK);
        return descriptor.As<IGeoDataset>();
    }
    ComPtr<IRaster> Convert(LONG policy, IGeoDataset* zones) {
        // The policy is a setting of the converter, not an argument of ToRaster, so it has to be
        // set first.
        EXPECT_EQ(converter.As<IRasterizeOverlap>()->put_OverlapPolicy(policy), S_OK);
        ComPtr<IRaster> raster;
        EXPECT_EQ(converter->ToRaster(nullptr, zones, &raster, 0, -1), S_OK);
        return raster;
    }

    ComPtr<IFeatureClass> featureClass;
    ComPtr<IRasterOpBaseSPS> converter;
};

// Each distinct set of overlapping features has its own code, numbered in order of first
// appearance, and the overlap information lists the zone values of its features.
TEST_F(ConverterTest, DistinctSetsGetCodesAndOverlapInfo) {
    ComPtr<IRaster> raster = Convert(dalkGPRasterizeOverlapDistinct, Zones(L"ZONE").Get());
    ASSERT_TRUE(raster);
    std::vector<int32_t> cells = Cells(raster.Get());
    ComPtr<IRasterizeOverlapInfoPS> info;
    ASSERT_EQ(converter.As<IRasterizeOverlap>()->get_OverlapInfo(&info), S_OK);
    ComPtr<IArray> codes;
    ASSERT_EQ(info->get_Codes(&codes), S_OK);
    ComPtr<IStringArray> names;
    EXPECT_EQ(info->get_Names(&names), S_FALSE);  // numeric zones have no names

    // Looks a cell code up in the overlap information: the code is the position in the list, and
    // the entry there holds zone values as doubles. A set is returned, so the order within an
    // entry does not matter.
    auto idsOf = [&](int32_t code) {
        std::set<int> ids;
        ComPtr<IUnknown> entry;
        EXPECT_EQ(codes->get_Element(code, &entry), S_OK);
        ComPtr<IDoubleArray> array = entry.As<IDoubleArray>();
        LONG count = 0;
        array->get_Count(&count);
        for (LONG j = 0; j < count; ++j) { double id = 0; array->get_Element(j, &id); ids.insert(static_cast<int>(id)); }
        return ids;
    };
    std::set<std::set<int>> distinct;
    // The lowest code not met so far. Scanning from the top left, row 0 meets only beta, code 0;
    // row 1 brings alpha, code 1, and alpha with beta, code 2; gamma gets code 3 in row 4, column
    // 8.
    int32_t nextNew = 0;
    for (LONG row = 0; row < kRows; ++row) {
        for (LONG column = 0; column < kColumns; ++column) {
            std::set<int> expected;
            for (size_t k : Covering(column, row)) expected.insert(kRects[k].zone);
            const int32_t code = cells[static_cast<size_t>(row * kColumns + column)];
            if (expected.empty()) {
                // Cells that no rectangle covers hold the lowest 32-bit integer as NoData.
                EXPECT_EQ(code, std::numeric_limits<int32_t>::min()) << column << "," << row;
                continue;
            }
            // These stop the test at once, because the code is used as a list position just below.
            ASSERT_GE(code, 0);
            ASSERT_LE(code, nextNew) << "codes are numbered as they first appear";
            if (code == nextNew) ++nextNew;
            EXPECT_EQ(idsOf(code), expected) << column << "," << row;
            distinct.insert(expected);
        }
    }
    LONG codeCount = 0;
    info->get_CodeCount(&codeCount);
    // Besides being right for each cell, the list must hold no code that is not used by some cell.
    EXPECT_EQ(codeCount, static_cast<LONG>(distinct.size()));
    EXPECT_EQ(distinct.size(), 4u);  // {A}, {A, B}, {B}, {C}
}

// Text zones: ids are positions from 1 and the names list the zone texts at id - 1.
TEST_F(ConverterTest, TextZonesListNames) {
    ComPtr<IRaster> raster = Convert(dalkGPRasterizeOverlapDistinct, Zones(L"NAME").Get());
    ASSERT_TRUE(raster);
    std::vector<int32_t> cells = Cells(raster.Get());
    ComPtr<IRasterizeOverlapInfoPS> info;
    converter.As<IRasterizeOverlap>()->get_OverlapInfo(&info);
    ComPtr<IArray> codes;
    info->get_Codes(&codes);
    ComPtr<IStringArray> names;
    ASSERT_EQ(info->get_Names(&names), S_OK);
    for (LONG row = 0; row < kRows; ++row) {
        for (LONG column = 0; column < kColumns; ++column) {
            std::set<std::wstring> expected;
            // Widens the plain ASCII name character by character, to compare it with the BSTR
            // text.
            for (size_t k : Covering(column, row)) expected.insert(std::wstring(kRects[k].name, kRects[k].name + std::strlen(kRects[k].name)));
            const int32_t code = cells[static_cast<size_t>(row * kColumns + column)];
            // Uncovered cells hold NoData, which is no list position, so they must be skipped
            // before the lookup.
            if (expected.empty()) continue;
            ComPtr<IUnknown> entry;
            ASSERT_EQ(codes->get_Element(code, &entry), S_OK);
            ComPtr<IDoubleArray> ids = entry.As<IDoubleArray>();
            LONG count = 0;
            ids->get_Count(&count);
            std::set<std::wstring> got;
            for (LONG j = 0; j < count; ++j) {
                double id = 0;
                ids->get_Element(j, &id);
                BString name;
                // Ids start at 1 and list positions at 0: id 1 is the name at position 0.
                ASSERT_EQ(names->get_Element(static_cast<LONG>(id) - 1, &name), S_OK);
                got.insert(name.c_str());
            }
            // Both sides are sets, so the order in which names are listed for a code is left open.
            EXPECT_EQ(got, expected) << column << "," << row;
        }
    }
}

// Without distinct sets a cell takes the zone value of the first or the last feature.
TEST_F(ConverterTest, FirstAndLastPolicies) {
    // Where alpha and beta overlap, as in column 4 of row 1, the first policy gives 11 and the
    // last 22. Cells under a single rectangle are the same for both.
    for (LONG policy : {dalkGPRasterizeOverlapFirst, dalkGPRasterizeOverlapLast}) {
        ComPtr<IRaster> raster = Convert(policy, Zones(L"ZONE").Get());
        ASSERT_TRUE(raster);
        std::vector<int32_t> cells = Cells(raster.Get());
        for (LONG row = 0; row < kRows; ++row) {
            for (LONG column = 0; column < kColumns; ++column) {
                std::vector<size_t> covering = Covering(column, row);
                int32_t expected = std::numeric_limits<int32_t>::min();
                if (!covering.empty())
                    expected = kRects[policy == dalkGPRasterizeOverlapFirst ? covering.front() : covering.back()].zone;
                EXPECT_EQ(cells[static_cast<size_t>(row * kColumns + column)], expected) << policy << ":" << column << "," << row;
            }
        }
        ComPtr<IRasterizeOverlapInfoPS> info;
        // Under these policies cells hold zone values instead of codes, so there is no overlap
        // information and the call answers S_FALSE, not an error.
        EXPECT_EQ(converter.As<IRasterizeOverlap>()->get_OverlapInfo(&info), S_FALSE);
    }
}

TEST_F(ConverterTest, RastersPassAndBadInputFails) {
    // Only size and pixel type are set; the checks below rely on the default cell size being 1.
    dalk::host::RasterSpec layout;
    layout.width = 3;
    layout.height = 2;
    layout.pixelType = PT_LONG;
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(dalk::host::CreateMemRasterDataset(layout, &dataset), S_OK);
    ComPtr<IRaster> raster;
    ASSERT_EQ(converter->ToRaster(nullptr, dataset.As<IGeoDataset>().Get(), &raster, 0, -1), S_OK);
    // The same GDAL dataset behind both shows that the cells were not copied.
    EXPECT_EQ(dalk::host::GdalDatasetOf(raster.Get()), dalk::host::GdalDatasetOf(dataset.Get()));
    // A dataset comes back on the environment's grid: cells of 1 become 3 x 2 cells of 1,
    // and with cells of 2 over the same 3 x 2 area, 2 x 1.
    ComPtr<IRasterProps> props = raster.As<IRasterProps>();
    LONG width = 0, height = 0;
    props->get_Width(&width);
    props->get_Height(&height);
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 2);
    ComPtr<IRasterAnalysisEnvironment> coarse = dalk::host::CreateEnvironment();
    VariantHolder two(2.0);
    coarse->SetCellSize(RSK_AS_SPECIFIED, &two, nullptr);
    // Replaces the settings from SetUp, so the same dataset now comes back on a coarser grid.
    converter.As<IRasterAnalysisSettings>()->CopySettings(coarse.Get());
    ASSERT_EQ(converter->ToRaster(nullptr, dataset.As<IGeoDataset>().Get(), &raster, 0, -1), S_OK);
    props = raster.As<IRasterProps>();
    props->get_Width(&width);
    props->get_Height(&height);
    EXPECT_EQ(width, 2);   // ceil(3 / 2)
    EXPECT_EQ(height, 1);  // 2 / 2
    // A raster the caller made is its own view and passes unchanged.
    ComPtr<IRaster> same;
    // The converter still has its cell size of 2 here, but a raster, unlike a dataset, is handed
    // back as the same object.
    ASSERT_EQ(converter->ToRaster(nullptr, raster.As<IGeoDataset>().Get(), &same, 0, -1), S_OK);
    EXPECT_EQ(same.Get(), raster.Get());

    EXPECT_EQ(converter->ToRaster(nullptr, nullptr, &raster, 0, -1), E_POINTER);
    EXPECT_EQ(converter.As<IRasterizeOverlap>()->put_OverlapPolicy(3), E_INVALIDARG);
    ComPtr<IGeoDataDescriptor> descriptor;
    // An unknown field is refused when the descriptor is made, before a converter is involved.
    EXPECT_EQ(CreateFeatureDescriptor(featureClass.Get(), L"NOSUCH", &descriptor), E_INVALIDARG);
}

}  // namespace
