// dalkhost grid calc and band calc with a polygon feature class as --mask: the cells inside
// the polygon (by their centres) are computed, as with a raster mask of the same polygon,
// and the burnt copy of the mask is gone after the run.
#include "tests/examples/host_process.h"

#include <ogrsf_frmts.h>

#include <cmath>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

constexpr LONG kWidth = 40, kHeight = 30;
// The input covers 200 by 150 units, so a run at 15 gives 14 columns (13.33 rounded up) and
// exactly 10 rows. 15 is an odd multiple of 5, so each output centre is also the centre of an
// input cell and no tie between two cells can arise.
constexpr double kLeft = 500000, kTop = 5000000, kCell = 5, kOut = 15;
// A concave polygon, corners off the cell lines.
const std::vector<std::pair<double, double>> kRing = {
    {kLeft + 12.3, kTop - 8.1},   {kLeft + 171.7, kTop - 21.4}, {kLeft + 95.2, kTop - 60.6},
    {kLeft + 160.9, kTop - 139.3}, {kLeft + 31.8, kTop - 118.7}, {kLeft + 12.3, kTop - 8.1}};

// Even-odd test: a ray from the point towards larger x flips the answer at each edge it crosses,
// which also holds for a concave ring. kRing repeats its first corner at the end, so one edge has
// no length; both its ends lie on the same side of y, and the condition stops before the division
// by zero.
bool Inside(double x, double y) {
    bool in = false;
    for (size_t i = 0, j = kRing.size() - 1; i < kRing.size(); j = i++) {
        const auto [xi, yi] = kRing[i];
        const auto [xj, yj] = kRing[j];
        if ((yi > y) != (yj > y) && x < (xj - xi) * (y - yi) / (yj - yi) + xi) in = !in;
    }
    return in;
}

class HostFeatureMask : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        const ComPtr<ISpatialReference> utm = dalk::host::CreateSpatialReference(32633);
        // Steps of 0.25 from -20 to 54.75 are exact as floats, and so are their doubles, so the
        // test can compare with equality. Adjacent cells differ, so a value taken from a neighbour
        // shows up.
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) a.push_back(double((i * 37) % 300) * 0.25 - 20.0);
        dalk::test::MakeGeoTiff(Path("a.tif"), PT_FLOAT, kWidth, kHeight, a, {},
                                dalk::test::RasterOptions().Origin(kLeft, kTop).Cell(kCell).Srs(utm));
        // The same polygon as a raster on the output's cells.
        const LONG w = LONG(std::ceil(kWidth * kCell / kOut)), h = LONG(std::ceil(kHeight * kCell / kOut));
        std::vector<double> ones(size_t(w) * h, 1.0);
        std::vector<uint8_t> valid(ones.size());
        for (LONG r = 0; r < h; ++r)
            for (LONG c = 0; c < w; ++c)
                valid[size_t(r) * w + c] = Inside(kLeft + (c + 0.5) * kOut, kTop - (r + 0.5) * kOut);
        dalk::test::MakeGeoTiff(Path("rmask.tif"), PT_FLOAT, w, h, ones, valid,
                                dalk::test::RasterOptions().Origin(kLeft, kTop).Cell(kOut).Srs(utm).NoData(-9999));
        GDALDriverH driver = nullptr;
        for (int i = 0; i < GDALGetDriverCount() && !driver; ++i) {
            const char* ext = GDALGetMetadataItem(GDALGetDriver(i), GDAL_DMD_EXTENSION, nullptr);
            // A driver may state no extension, in which case ext is null.
            if (ext && std::string(ext) == "shp") driver = GDALGetDriver(i);
        }
        ASSERT_TRUE(driver);
        GDALDataset* shp = GDALDataset::FromHandle(
            GDALCreate(driver, Path("poly.shp").c_str(), 0, 0, 0, GDT_Unknown, nullptr));
        ASSERT_TRUE(shp);
        OGRSpatialReference sr;
        sr.importFromEPSG(32633);
        OGRLayer* layer = shp->CreateLayer("poly", &sr, wkbPolygon, nullptr);
        ASSERT_TRUE(layer);
        OGRLinearRing ring;
        for (const auto& [x, y] : kRing) ring.addPoint(x, y);
        OGRPolygon polygon;
        // addRing and SetGeometry copy what they are given, so ring and polygon can live on the
        // stack.
        polygon.addRing(&ring);
        OGRFeature* feature = OGRFeature::CreateFeature(layer->GetLayerDefn());
        feature->SetGeometry(&polygon);
        ASSERT_EQ(OGRERR_NONE, layer->CreateFeature(feature));
        OGRFeature::DestroyFeature(feature);
        // Closing writes the shapefile out. The listing below must come after it, so that the side
        // files count as inputs too.
        GDALClose(shp);
        inputs = FolderEntries(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    std::vector<double> a;
    std::vector<std::string> inputs;
};

TEST_P(HostFeatureMask, APolygonMasksTheCellsARasterOfItMasks) {
    const std::string expr = Path("a.tif") + " * 2";
    for (const char* mask : {"poly.shp", "rmask.tif"}) {
        SCOPED_TRACE(mask);
        const std::string out = std::string("o_") + mask[0] + ".tif";
        HostRun run = RunHost({GetParam(), "--ws", folder, "--cell", "15", "--mask", Path(mask), "calc", expr, "-o",
                               Path(out)});
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        std::vector<std::string> expected = inputs;
        expected.push_back(out);
        // The first pass has left o_p.tif in the folder. The listings must match whole, so a burnt
        // mask left behind would fail the comparison.
        if (mask[0] == 'r') expected.push_back("o_p.tif");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(FolderEntries(folder), expected);
        const auto raster = ReadRaster(Path(out));
        ASSERT_TRUE(raster.opened);
        // Cells of 15 from the input's top-left corner: the last column runs past the input.
        ASSERT_EQ(14, raster.width);
        ASSERT_EQ(10, raster.height);
        int inside = 0;
        for (int row = 0; row < raster.height; ++row)
            for (int column = 0; column < raster.width; ++column) {
                const double x = kLeft + (column + 0.5) * kOut, y = kTop - (row + 0.5) * kOut;
                const size_t i = size_t(row) * raster.width + column;
                // Column 13 has its centre at 202.5, past the input's 200, where k below would run
                // into the next input row.
                const bool in = x < kLeft + kWidth * kCell && Inside(x, y);
                inside += in;
                ASSERT_EQ(in, raster.valid[i] != 0) << row << "," << column;
                if (in) {
                    // For example, row 2, column 3 has its centre 52.5 right and 37.5 down: input
                    // column 10, row 7, so k = 290, a[k] = 37.5 and the output holds 75.
                    const size_t k = size_t((kTop - y) / kCell) * kWidth + size_t((x - kLeft) / kCell);
                    ASSERT_EQ(static_cast<float>(a[k] * 2), raster.values[i]) << row << "," << column;
                }
            }
        // The polygon's area is about 54 of the 140 output cells, so these bounds catch a mask
        // that lets nothing or everything through.
        EXPECT_GT(inside, 20);
        EXPECT_LT(inside, 80);
    }
}

INSTANTIATE_TEST_SUITE_P(Twins, HostFeatureMask, ::testing::Values("grid", "band"));

}  // namespace
