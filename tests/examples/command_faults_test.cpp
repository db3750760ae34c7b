// dalkhost commands on inputs that once gave wrong results without a word: a file cut short
// fails every reading command with the read fault and GDAL's reason, integer NoData is met
// exactly, and what cannot be written (per-band NoData in one GeoTIFF, a one-point path, a
// block past 2^31 cells, a range of no valid cells) is refused with nothing left behind.
#include "tests/examples/host_process.h"

#include <cmath>
#include <limits>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

class HostCommandFaults : public ::testing::Test {
protected:
    void SetUp() override { folder = dalk::test::TempFolder(); }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    std::string folder;
};

TEST_F(HostCommandFaults, AFileCutShortFailsEveryReadingCommandWithTheReadFault) {
    constexpr LONG width = 200, height = 160;
    std::vector<double> values(size_t(width) * height);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double((i * 37) % 1000) + 1;
    struct Layout {
        const char* name;
        LONG blockWidth, blockHeight;
    };
    for (const Layout layout : {Layout{"tiled", 32, 32}, Layout{"stripped", width, 8}}) {
        const std::string cut = Path(std::string("cut_") + layout.name + ".tif");
        dalk::test::MakeGeoTiff(cut, PT_FLOAT, width, height, values, {},
                                dalk::test::RasterOptions().Blocks(layout.blockWidth, layout.blockHeight));
        std::filesystem::resize_file(cut, std::filesystem::file_size(cut) * 3 / 5);
        const std::vector<std::vector<std::string>> commands = {
            {"info", cut},
            {"sparse", cut},
            {"composite", cut, "-o", Path("composite.tif")},
            {"convert", cut, "--format", "TIFF", "--out", Path("converted")},
            {"localfn", "0", cut, "-o", Path("identity.tif")},
            {"calc", Path("sum.tif"), "=", cut, "+", "1"},
            {"filter", cut, Path("filtered.tif"), "--where", "VALUE > 5"},
            {"copy", cut, Path("copy.tif")},
        };
        for (const auto& args : commands) {
            SCOPED_TRACE(std::string(layout.name) + ": " + args[0]);
            const HostRun run = RunHost(args);
            EXPECT_EQ(run.exitCode, 1) << Describe(run);
            EXPECT_NE(run.err.find("STG_E_READFAULT"), std::string::npos) << Describe(run);
            EXPECT_NE(run.err.find("TIFFReadEncoded"), std::string::npos) << Describe(run);
            // GDAL's own printing is kept out of the one error line.
            EXPECT_EQ(run.err.find("ERROR 1:"), std::string::npos) << Describe(run);
        }
        std::filesystem::remove(cut);
        EXPECT_TRUE(FolderEntries(folder).empty()) << "left: " << FolderEntries(folder).size();
    }
}

TEST_F(HostCommandFaults, IntegerNoDataIsMetExactly) {
    // Valid cells one step from NoData and a little further; a float tolerance erased them.
    struct Case {
        const char* name;
        rstPixelType type;
        double noData;
    };
    for (const Case c : {Case{"u32", PT_ULONG, 4294967295.0}, Case{"i32", PT_LONG, -2147483647.0},
                         Case{"i32 at its end", PT_LONG, -2147483648.0}}) {
        SCOPED_TRACE(c.name);
        const double step = c.noData > 0 ? -1 : 1;
        const std::vector<double> values = {c.noData, c.noData + step, c.noData + 1300 * step, 7, c.noData, c.noData + 2 * step};
        const std::string in = Path("in.tif");
        dalk::test::MakeGeoTiff(in, c.type, 3, 2, values, {}, dalk::test::RasterOptions().NoData(c.noData));
        const std::vector<std::vector<std::string>> commands = {
            {"convert", in, "--format", "TIFF", "--out", Path("converted")},
            {"composite", in, "-o", Path("composite.tif")},
        };
        for (const auto& args : commands) {
            const HostRun run = RunHost(args);
            ASSERT_EQ(run.exitCode, 0) << Describe(run);
            const auto out = ReadRaster(args[0] == "convert" ? Path("converted/in.tif") : Path("composite.tif"));
            ASSERT_TRUE(out.opened) << args[0];
            ASSERT_EQ(out.values.size(), values.size()) << args[0];
            for (size_t i = 0; i < values.size(); ++i) {
                EXPECT_EQ(bool(out.valid[i]), values[i] != c.noData) << args[0] << " cell " << i;
                if (values[i] != c.noData) {
                    EXPECT_EQ(out.values[i], values[i]) << args[0] << " cell " << i;
                }
            }
        }
        std::filesystem::remove_all(Path("converted"));
        std::filesystem::remove(Path("composite.tif"));
        std::filesystem::remove(in);
    }
}

TEST_F(HostCommandFaults, WhatCannotBeWrittenIsRefusedAndLeavesNothing) {
    // Flow directions: the middle row flows east into the last column, which has none.
    std::vector<double> codes(5 * 3, 0);
    for (size_t c = 0; c < 4; ++c) codes[5 + c] = 1;
    dalk::test::MakeGeoTiff(Path("fdir.tif"), PT_UCHAR, 5, 3, codes);
    std::vector<double> ones(6 * 4, 1);
    dalk::test::MakeGeoTiff(Path("ones.tif"), PT_SHORT, 6, 4, ones);
    const std::string cut = Path("cut.tif");
    std::vector<double> many(size_t(120) * 120, 3);
    dalk::test::MakeGeoTiff(cut, PT_FLOAT, 120, 120, many, {}, dalk::test::RasterOptions().Blocks(16, 16));
    std::filesystem::resize_file(cut, std::filesystem::file_size(cut) / 2);
    struct Case {
        const char* what;
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const Case cases[] = {
        {"a path from a cell without direction", {"flowpath", Path("fdir.tif"), "4", "1", "-o", Path("p.shp")}, 1,
         "a line needs two cells"},
        {"a path that leaves at once", {"flowpath", Path("fdir.tif"), "3", "0"}, 1, "a line needs two cells"},
        {"per-band NoData in one GeoTIFF", {"composite", Path("ones.tif"), Path("ones.tif"), "--nodata", "5,7", "-o", Path("c.tif")},
         2, "different NoData values"},
        {"a block past 2^31 cells", {"sparse", Path("ones.tif"), "--block", "46341"}, 2, "46340"},
        {"a conversion that fails in a folder it made", {"convert", cut, "--format", "TIFF", "--out", Path("made/deeper")}, 1,
         "STG_E_READFAULT"},
    };
    const auto before = FolderEntries(folder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
        EXPECT_EQ(FolderEntries(folder), before);
    }
    // The same cells in reach of a path: two cells, and a line of two points.
    const HostRun run = RunHost({"flowpath", Path("fdir.tif"), "3", "1"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("cells: 2"), std::string::npos) << run.out;
    // The same composite with one NoData for both bands is written.
    const HostRun same = RunHost({"composite", Path("ones.tif"), Path("ones.tif"), "--nodata", "5,5", "-o", Path("c.tif")});
    EXPECT_EQ(same.exitCode, 0) << Describe(same);
}

TEST_F(HostCommandFaults, RangesComeFromTheValidCells) {
    constexpr LONG width = 12, height = 9;
    std::vector<double> values(size_t(width) * height);
    std::vector<uint8_t> valid(values.size());
    double lo = INFINITY, hi = -INFINITY;
    for (size_t i = 0; i < values.size(); ++i) {
        values[i] = double((i * 29) % 83) - 20;
        valid[i] = i % 5 != 0;
        if (valid[i]) lo = std::min(lo, values[i]), hi = std::max(hi, values[i]);
    }
    dalk::test::MakeGeoTiff(Path("v.tif"), PT_SHORT, width, height, values, valid);
    dalk::test::MakeGeoTiff(Path("none.tif"), PT_SHORT, width, height, values, std::vector<uint8_t>(values.size(), 0));
    HostRun run = RunHost({"service", "stats-vat", Path("v.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(run.out, "min " + std::to_string(int(lo)) + " max " + std::to_string(int(hi)) + ", value attribute table: yes\n");
    run = RunHost({"statshisto", Path("v.tif"), "--extent", "0,0,12,9", "--cell", "1", "--against", Path("v.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("min " + std::to_string(int(lo)) + " max " + std::to_string(int(hi))), std::string::npos) << run.out;
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"service", "stats-vat", Path("none.tif")},
          std::vector<std::string>{"statshisto", Path("none.tif"), "--extent", "0,0,12,9", "--cell", "1", "--against", Path("v.tif")}}) {
        run = RunHost(args);
        EXPECT_EQ(run.exitCode, 1) << Describe(run);
        EXPECT_EQ(run.out.find("min 0 max 0"), std::string::npos) << run.out;
    }
}

TEST_F(HostCommandFaults, InfinitiesStayInAFloatCopy) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::vector<double> values = {inf, -inf, 1e300, -2.5};
    dalk::test::MakeGeoTiff(Path("wide.tif"), PT_DOUBLE, 4, 1, values);
    const HostRun run = RunHost({"copy", Path("wide.tif"), Path("narrow.tif"), "--type", "f32"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const auto out = ReadRaster(Path("narrow.tif"));
    ASSERT_TRUE(out.opened);
    const double expected[] = {inf, -inf, double(std::numeric_limits<float>::max()), -2.5};
    for (size_t i = 0; i < 4; ++i) EXPECT_EQ(out.values[i], expected[i]) << i;
}

}  // namespace
