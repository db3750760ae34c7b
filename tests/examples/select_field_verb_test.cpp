// dalkhost grid select --field on a real GeoTIFF with a VAT: the selected values become those
// of another VAT item, a number as it is, a text as codes whose labels OUT's VAT holds.
#include "tests/examples/host_process.h"
#include "tests/support/feature_files.h"

#include <gdal_priv.h>
#include <ogrsf_frmts.h>

#include <map>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

// VALUE -> the text item of a VAT, read by OGR.
std::map<int, std::string> Labels(const std::string& path, const char* item) {
    // A table that does not open gives an empty map, so the caller's count() assertion fails at
    // the first selected cell instead of at(), which would throw. If a VALUE occurs twice, the
    // later row's text wins.
    std::map<int, std::string> labels;
    GDALDatasetUniquePtr table(GDALDataset::Open(path.c_str(), GDAL_OF_VECTOR));
    if (!table) return labels;
    OGRLayer* layer = table->GetLayer(0);
    for (const auto& feature : *layer) labels[feature->GetFieldAsInteger("VALUE")] = feature->GetFieldAsString(item);
    return labels;
}

// Runs the same selection twice, once on a number item and once on a text item, then asks for an
// item that does not exist. The folder listing at the end covers all three runs, so leftovers from
// any of them show there.
TEST(HostSelectFieldVerb, NumberAndTextItemsOfTheSelectedRows) {
    const std::string folder = dalk::test::TempFolder();
    // Four columns by three rows, with each value from 1 to 6 in exactly two cells, which is why
    // COUNT is 2 in every row below.
    const std::vector<double> cells = {1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1};
    // No selected value equals its own code (2 gives 20, 4 gives 40, 5 gives 50), so a raster that
    // kept VALUE cannot pass.
    const std::map<int, int> code = {{1, 70}, {2, 20}, {3, 90}, {4, 40}, {5, 50}, {6, 60}};
    const std::map<int, std::string> name = {{1, "oak"}, {2, "pine"}, {3, "fir"}, {4, "oak"}, {5, "ash"}, {6, "elm"}};
    dalk::test::MakeGeoTiff(folder + "/v.tif", PT_LONG, 4, 3, cells, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
    std::vector<dalk::test::FeatureRow> rows;
    for (int v = 1; v <= 6; ++v) rows.push_back({"", {std::to_string(v), "2", std::to_string(code.at(v)), name.at(v)}});
    ASSERT_TRUE(dalk::test::WriteFeatureFile(
        folder + "/v.tif.vat.shp", wkbNone,
        {{"VALUE", OFTInteger}, {"COUNT", OFTInteger}, {"CODE", OFTInteger}, {"NAME", OFTString}}, rows, 0));
    // Mirrors --rows 2,4,5 for this table, in which row v holds VALUE v.
    auto selected = [](double v) { return v == 2 || v == 4 || v == 5; };

    HostRun run = RunHost({"grid", "select", folder + "/v.tif", "--rows", "2,4,5", "--field", "CODE", "-o", folder + "/c.tif"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    auto raster = ReadRaster(folder + "/c.tif");
    ASSERT_TRUE(raster.opened);
    // Cell 1 holds 2 and must read 20; cell 0 holds 1, which is not selected, and must be NoData.
    for (size_t i = 0; i < cells.size(); ++i) {
        ASSERT_EQ(selected(cells[i]), raster.valid[i] != 0) << i;
        if (raster.valid[i]) {
            EXPECT_EQ(code.at(int(cells[i])), raster.values[i]) << i;
        }
    }

    run = RunHost({"grid", "select", folder + "/v.tif", "--rows", "2,4,5", "--field", "NAME", "-o", folder + "/t.tif"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    raster = ReadRaster(folder + "/t.tif");
    ASSERT_TRUE(raster.opened);
    const std::map<int, std::string> labels = Labels(folder + "/t.tif.vat.dbf", "NAME");
    std::map<std::string, double> codeOf;
    // The codes given to the texts are not fixed by the test. It looks each cell's code up in the
    // output's VAT and compares the label with the name the source value had.
    for (size_t i = 0; i < cells.size(); ++i) {
        ASSERT_EQ(selected(cells[i]), raster.valid[i] != 0) << i;
        if (!raster.valid[i]) continue;
        ASSERT_TRUE(labels.count(int(raster.values[i]))) << i;
        EXPECT_EQ(name.at(int(cells[i])), labels.at(int(raster.values[i]))) << i;
        // emplace keeps the first code seen for a text and returns that entry, so a second code
        // for the same text fails here.
        EXPECT_EQ(codeOf.emplace(name.at(int(cells[i])), raster.values[i]).first->second, raster.values[i]) << i;
    }
    EXPECT_EQ(3u, codeOf.size());  // pine, oak, ash

    // An unknown item must fail with 1, and the listing below has no n.tif.
    run = RunHost({"grid", "select", folder + "/v.tif", "--rows", "2", "--field", "NOPE", "-o", folder + "/n.tif"});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    // The selection's temporary grid and its VAT are gone.
    EXPECT_EQ(FolderEntries(folder),
              (std::vector<std::string>{"c.tif", "t.tif", "t.tif.vat.dbf", "v.tif", "v.tif.vat.dbf"}));
}

}  // namespace
