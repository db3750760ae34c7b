// What a copy carries besides cells: NoData in the output type (with word of a change) and
// the band properties GDAL keeps in a copy, read back from the written file.
#include "platform/host/host.h"
#include "tests/support/host_rasters.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>

using namespace dalk::host;

namespace {

// Tests two parts of copying a raster: choosing the NoData value for the output type, and carrying
// over the properties that sit beside the cells. The first test feeds NoDataForCopy a table of
// values and checks both the result and its changed flag. The second sets properties on an open
// source dataset, copies them to a new GeoTIFF, lets go of that output and opens the file again
// through GDAL to compare the two band by band.
TEST(RasterCopy, NoDataInTheOutputType) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* what;
        // Empty means that the source has no NoData value, which differs from a NoData of 0.
        std::optional<double> given;
        rstPixelType type;
        // With a mask and no given value, a value must be picked to mark the invalid cells;
        // without a mask the result stays empty.
        bool mask;
        std::optional<double> expected;
        // Set only when a given value had to be replaced; picking one where none was given does
        // not count as a change.
        bool changed;
    };
    // Out-of-range values go to the nearest limit, so 70000 becomes 32767 for PT_SHORT. NaN has no
    // nearest limit: signed integers take their lowest value and unsigned ones their highest.
    const Case cases[] = {
        {"held as it is", -9999, PT_SHORT, false, -9999, false},
        {"below the type", -9999, PT_UCHAR, false, 0, true},
        {"above the type", 70000, PT_SHORT, false, 32767, true},
        {"a fraction for integers", 3.5, PT_LONG, false, 4, true},
        {"NaN for integers", nan, PT_SHORT, false, -32768, true},
        {"NaN for unsigned integers", nan, PT_USHORT, false, 65535, true},
        {"beyond float", 1e40, PT_FLOAT, false, double(FLT_MAX), true},
        {"an infinity for float", -HUGE_VAL, PT_FLOAT, false, -HUGE_VAL, false},
        {"an infinity for integers", HUGE_VAL, PT_SHORT, false, 32767, true},
        {"none, with a mask", std::nullopt, PT_SHORT, true, -32768, false},
        {"none, without a mask", std::nullopt, PT_UCHAR, false, std::nullopt, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const CopyNoData got = NoDataForCopy(c.given, c.type, c.mask);
        // Must stop the test on a mismatch, because got.value is dereferenced next.
        ASSERT_EQ(got.value.has_value(), c.expected.has_value());
        if (c.expected) {
            EXPECT_EQ(*got.value, *c.expected);
        }
        EXPECT_EQ(got.changed, c.changed);
    }
    // NaN kept as NaN cannot go in the table, since NaN never compares equal to itself.
    const CopyNoData floatNaN = NoDataForCopy(nan, PT_FLOAT, false);
    ASSERT_TRUE(floatNaN.value);
    EXPECT_TRUE(std::isnan(*floatNaN.value));
    EXPECT_FALSE(floatNaN.changed);
}

TEST(RasterCopy, BandPropertiesReachTheWrittenFile) {
    const std::string folder = dalk::test::TempFolder();
    // 24 values fill 4 x 3 cells in each of 2 bands.
    auto in = dalk::test::MakeGeoTiff(folder + "/in.tif", PT_UCHAR, 4, 3, std::vector<double>(24, 7), {},
                                      dalk::test::RasterOptions().Bands(2));
    ASSERT_TRUE(in.dataset);
    {
        auto* gdal = static_cast<GDALDataset*>(GdalDatasetOf(in.dataset.Get()));
        gdal->SetMetadataItem("SOURCE", "survey 7");
        GDALRasterBand* band = gdal->GetRasterBand(1);
        band->SetScale(0.5);
        band->SetOffset(-10);
        band->SetUnitType("m");
        band->SetDescription("height");
        band->SetMetadataItem("SENSOR", "lidar");
        GDALColorTable colours;
        GDALColorEntry red{255, 0, 0, 255}, blue{0, 0, 255, 255};
        colours.SetColorEntry(0, &red);
        colours.SetColorEntry(7, &blue);
        band->SetColorTable(&colours);
        // Band 2 gets a description only, so the loop below also compares properties that were not
        // set here.
        gdal->GetRasterBand(2)->SetDescription("quality");
    }
    RasterSpec layout;
    layout.width = 4;
    layout.height = 3;
    layout.bandCount = 2;
    layout.pixelType = PT_UCHAR;
    const std::string outPath = folder + "/out.tif";
    {
        // The inner scope makes out release its reference before the file is opened again, as GDAL
        // may hold changes back until a dataset is closed.
        ComPtr<IRasterDataset> out;
        ASSERT_EQ(CreateGeoTiffDataset(outPath, layout, &out), S_OK);
        ASSERT_EQ(CopyRasterProperties(in.dataset.Get(), out.Get()), S_OK);
    }
    auto* source = static_cast<GDALDataset*>(GdalDatasetOf(in.dataset.Get()));
    std::unique_ptr<GDALDataset> written(GDALDataset::Open(outPath.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY));
    ASSERT_TRUE(written);
    EXPECT_STREQ(written->GetMetadataItem("SOURCE"), source->GetMetadataItem("SOURCE"));
    for (int b = 1; b <= 2; ++b) {
        SCOPED_TRACE(b);
        GDALRasterBand* from = source->GetRasterBand(b);
        GDALRasterBand* to = written->GetRasterBand(b);
        EXPECT_EQ(to->GetScale(), from->GetScale());
        EXPECT_EQ(to->GetOffset(), from->GetOffset());
        EXPECT_STREQ(to->GetUnitType(), from->GetUnitType());
        EXPECT_STREQ(to->GetDescription(), from->GetDescription());
        // EXPECT_STREQ takes two null pointers as equal, which covers an item that neither band
        // has.
        EXPECT_STREQ(to->GetMetadataItem("SENSOR"), from->GetMetadataItem("SENSOR"));
        const GDALColorTable* want = from->GetColorTable();
        const GDALColorTable* got = to->GetColorTable();
        // Both tables must exist or both be absent; otherwise the entry lookups would go through a
        // null pointer.
        ASSERT_EQ(got == nullptr, want == nullptr);
        if (!want) continue;
        // Entry 0 is red (c1 255, c3 0) and entry 7 is blue (c1 0, c3 255), so swapped channels or
        // swapped entries would both fail.
        for (int entry : {0, 7}) {
            EXPECT_EQ(got->GetColorEntry(entry)->c1, want->GetColorEntry(entry)->c1);
            EXPECT_EQ(got->GetColorEntry(entry)->c3, want->GetColorEntry(entry)->c3);
        }
    }
}

}  // namespace
