// dalkhost grid histogram over a raster of three bands (a table per band, each equal to
// numpy's count of that band, written as T.dbf, T_2.dbf, T_3.dbf) and dalkhost band
// zone-values (the distinct values of a zone field, texts numbered in the order met).
#include "tests/examples/host_process.h"

#include <fstream>
#include <map>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::RunHost;
using dalkhost::test::RunProgram;

// numpy: "value,count" of band B's valid cells.
constexpr const char* kReference = R"(
import sys
import numpy as np
from osgeo import gdal
ds = gdal.Open(sys.argv[1])
band = ds.GetRasterBand(int(sys.argv[2]))
a = band.ReadAsArray()
ok = a != band.GetNoDataValue()
for v, c in zip(*np.unique(a[ok], return_counts=True)): print(f"{v},{c}")
)";

// A value table beside the raster: VALUE and KIND per row.
constexpr const char* kTable = R"(
import sys
from osgeo import ogr
ds = ogr.GetDriverByName("ESRI Shapefile").CreateDataSource(sys.argv[1])
layer = ds.CreateLayer(sys.argv[1].split("/")[-1][:-4], geom_type=ogr.wkbNone)
layer.CreateField(ogr.FieldDefn("VALUE", ogr.OFTInteger))
layer.CreateField(ogr.FieldDefn("CODE", ogr.OFTInteger))
layer.CreateField(ogr.FieldDefn("KIND", ogr.OFTString))
for value, code, kind in [(1, 5, "Oak"), (2, 5, "Pine"), (3, 7, "Oak"), (5, 9, "Birch")]:
    f = ogr.Feature(layer.GetLayerDefn()); f["VALUE"] = value; f["CODE"] = code; f["KIND"] = kind
    layer.CreateFeature(f)
)";

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

class HostCountingBands : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        const HostRun probe = RunProgram({"/usr/bin/python3", "-c", "import numpy, osgeo"});
        if (probe.exitCode != 0) GTEST_SKIP() << "no numpy with GDAL for the reference";
        std::vector<double> cells;
        std::vector<uint8_t> ok;
        uint32_t seed = 5;
        auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 8) % 1000; };
        for (LONG b = 0; b < 3; ++b)
            for (LONG i = 0; i < kWidth * kHeight; ++i) {
                cells.push_back(double(1 + 3 * b + next() % (4 + b)));
                ok.push_back(next() % 23 != 0);
            }
        dalk::test::MakeGeoTiff(Path("b.tif"), PT_LONG, kWidth, kHeight, cells, ok,
                                dalk::test::RasterOptions().Bands(3).Cell(20).Origin(100, 900));
        std::ofstream(Path("ref.py")) << kReference;
        std::ofstream(Path("vat.py")) << kTable;
    }
    void TearDown() override {
        std::error_code error;
        std::filesystem::remove_all(folder, error);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    static constexpr LONG kWidth = 37, kHeight = 29;
    std::string folder;
};

TEST_F(HostCountingBands, GridHistogramWritesATablePerBand) {
    const HostRun run = RunHost({"grid", "histogram", Path("b.tif"), "--mode", "1", "-o", Path("h.dbf")});
    ASSERT_EQ(0, run.exitCode) << Describe(run);
    // The tables one after another, a blank line between.
    std::vector<std::string> printed[3];
    size_t band = 0;
    for (const std::string& line : Lines(run.out)) {
        if (line.empty()) {
            ++band;
            continue;
        }
        ASSERT_LT(band, 3u);
        if (line != "VALUE,COUNT") printed[band].push_back(line);
    }
    ASSERT_EQ(2u, band);
    for (int b = 0; b < 3; ++b) {
        const HostRun reference = RunProgram({"/usr/bin/python3", Path("ref.py"), Path("b.tif"), std::to_string(b + 1)});
        ASSERT_EQ(0, reference.exitCode) << Describe(reference);
        std::vector<std::string> expected = Lines(reference.out);
        while (!expected.empty() && expected.back().empty()) expected.pop_back();
        EXPECT_EQ(expected, printed[b]) << "band " << b + 1;
    }
    EXPECT_EQ((std::vector<std::string>{"b.tif", "h.dbf", "h_2.dbf", "h_3.dbf", "ref.py", "vat.py"}),
              FolderEntries(folder));
}

TEST_F(HostCountingBands, ZoneValuesKeepEachValueOnce) {
    std::vector<double> cells;
    for (LONG i = 0; i < 40; ++i) cells.push_back(double(std::vector<int>{1, 2, 3, 5}[size_t(i % 4)]));
    dalk::test::MakeGeoTiff(Path("z.tif"), PT_LONG, 8, 5, cells);
    const HostRun made = RunProgram({"/usr/bin/python3", Path("vat.py"), Path("z.tif.vat.dbf")});
    ASSERT_EQ(0, made.exitCode) << Describe(made);
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    const Case cases[] = {
        {{}, "VALUE\n1\n2\n3\n5\n"},
        // 5, 5, 7, 9: each once.
        {{"--field", "CODE"}, "VALUE\n5\n7\n9\n"},
        // Texts numbered in the order first met, not the cells' values.
        {{"--field", "KIND"}, "VALUE,KIND\n1,Oak\n2,Pine\n3,Birch\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"band", "zone-values", Path("z.tif")};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const HostRun run = RunHost(args);
        EXPECT_EQ(0, run.exitCode) << Describe(run);
        EXPECT_EQ(c.out, run.out);
    }
    const HostRun missing = RunHost({"band", "zone-values", Path("z.tif"), "--field", "NONE"});
    EXPECT_EQ(1, missing.exitCode);
    EXPECT_NE(std::string::npos, missing.err.find("10010")) << Describe(missing);
}

}  // namespace
