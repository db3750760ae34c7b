// dalkhost composite, convert, localfn, geocentric, flowpath and symcalc on the command layer: their
// results are staged like every output (never over an input, an existing one only with
// --overwrite, nothing left by a failed run), convert keeps the library's rule of taking
// no existing name, and frames print whole coordinates as integers.
#include "tests/examples/host_process.h"

#include <cmath>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FileText;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

constexpr LONG kWidth = 40, kHeight = 30;
// The extent is 400 by 300 units, from 500000, 4000000 at the lower left to 500400, 4000300 at the
// upper right. These are whole numbers with too many digits for a stream's default format.
constexpr double kLeft = 500000, kTop = 4000300, kCell = 10;

class HostFrames : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        // The values of a are quarters from 0 to 49.75 and those of b halves from -20 to 129.5.
        // Their mean is a multiple of 0.125, which a float holds exactly, so the results can be
        // compared with equality.
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            a.push_back(double((i * 13) % 200) * 0.25);
            b.push_back(double((i * 7) % 300) * 0.5 - 20);
        }
        const auto options = dalk::test::RasterOptions().Origin(kLeft, kTop).Cell(kCell).Srs(dalk::host::CreateSpatialReference(32633));
        dalk::test::MakeGeoTiff(Path("a.tif"), PT_FLOAT, kWidth, kHeight, a, {}, options);
        dalk::test::MakeGeoTiff(Path("b.tif"), PT_FLOAT, kWidth, kHeight, b, {}, options);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    bool HasStaging(const std::string& where) const {
        for (const std::string& name : FolderEntries(where))
            if (name[0] == '.') return true;
        return false;
    }
    // Expects a valid cell everywhere, so it does not suit rasters with NoData. The ASSERT macros
    // need a function that returns void, and a failure only leaves this helper: the calling test
    // goes on with its next line.
    static void ExpectValues(const std::string& path, const std::vector<double>& expected) {
        const auto raster = ReadRaster(path);
        ASSERT_TRUE(raster.opened) << path;
        ASSERT_EQ(raster.values.size(), expected.size()) << path;
        for (size_t i = 0; i < expected.size(); ++i) {
            ASSERT_TRUE(raster.valid[i]) << path << " cell " << i;
            ASSERT_EQ(raster.values[i], expected[i]) << path << " cell " << i;
        }
    }

    std::string folder;
    std::vector<double> a, b;
};

TEST_F(HostFrames, CompositeAndLocalFunctionOutputsAreStaged) {
    HostRun run = RunHost({"composite", Path("a.tif"), Path("b.tif"), "-o", Path("ab.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // Whole coordinates print as integers ("500000", not "5e+05").
    auto whole = [](double v) { return std::to_string(static_cast<int64_t>(v)); };
    // The order is left, bottom, right, top, which gives "500000 4000000 500400 4000300". Both
    // inputs have the same grid, so their union is the extent of either one.
    const std::string extent =
        whole(kLeft) + " " + whole(kTop - kHeight * kCell) + " " + whole(kLeft + kWidth * kCell) + " " + whole(kTop);
    EXPECT_NE(run.out.find("extent (union): " + extent + "\n"), std::string::npos) << run.out;
    // The values read back are as many as the cells of one input and equal those of a, the first
    // raster given.
    ExpectValues(Path("ab.tif"), a);

    std::vector<double> mean(a.size());
    for (size_t i = 0; i < a.size(); ++i) mean[i] = (a[i] + b[i]) / 2;
    run = RunHost({"localfn", "mean", Path("a.tif"), Path("b.tif"), "-o", Path("mean.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    ExpectValues(Path("mean.tif"), mean);

    // The contents are kept so that the refused runs can be shown to have left both an input and
    // an existing output unchanged, byte for byte.
    const std::string before = FileText(Path("a.tif")), composite = FileText(Path("ab.tif"));
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // "grid" has no .tif extension, so creation options are refused for it. For flowpath, b.tif is
    // no input, but it is a raster, and --overwrite does not allow a path to replace one.
    const std::vector<Case> cases = {
        {{"composite", Path("a.tif"), Path("b.tif"), "-o", Path("ab.tif")}, "exists; give --overwrite"},
        {{"composite", Path("a.tif"), Path("b.tif"), "-o", Path("a.tif"), "--overwrite"}, "is also an input"},
        {{"composite", Path("a.tif"), "-o", Path("grid"), "-co", "COMPRESS=LZW"}, "apply to .tif outputs"},
        {{"localfn", "mean", Path("a.tif"), Path("b.tif"), "-o", Path("b.tif"), "--overwrite"}, "is also an input"},
        {{"localfn", "mean", Path("a.tif"), Path("b.tif")}, "-o OUT.tif is needed"},
        {{"geocentric", Path("a.tif"), "-o", Path("a.tif"), "--overwrite"}, "is also an input"},
        {{"flowpath", Path("a.tif"), "1", "1", "-o", Path("b.tif"), "--overwrite"}, "is a raster"},
        {{"flowpath", Path("a.tif"), "1.5", "1"}, "COL takes a whole number"},
        {{"symcalc", "--in", "a=" + Path("a.tif"), Path("a.tif"), "a + 1", "--overwrite"}, "is also an input"},
        {{"symcalc", "--in", "a=" + Path("a.tif"), Path("grid"), "a + 1", "-co", "COMPRESS=LZW"}, "apply to .tif outputs"},
    };
    // These are all refusals of the command line, so one exit code serves for the whole table and
    // nothing may be printed to standard output.
    for (const Case& c : cases) {
        run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, 2) << Describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
        EXPECT_TRUE(run.out.empty()) << "refused after it ran: " << Describe(run);
    }
    EXPECT_EQ(FileText(Path("a.tif")), before);
    EXPECT_EQ(FileText(Path("ab.tif")), composite);
    EXPECT_FALSE(std::filesystem::exists(Path("grid")));
    EXPECT_FALSE(HasStaging(folder));
}

TEST_F(HostFrames, ConvertTakesNewNamesAndWritesNothingWhenOneInputFails) {
    const std::string out = Path("framed");
    HostRun run = RunHost({"convert", Path("a.tif"), Path("b.tif"), "--format", "TIFF", "--out", out});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_EQ(FolderEntries(out), (std::vector<std::string>{"a.tif", "b.tif"}));
    ExpectValues(out + "/a.tif", a);
    ExpectValues(out + "/b.tif", b);
    run = RunHost({"convert", Path("b.tif"), "--format", "TIFF", "--out", out});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // b.tif is taken by the first run, so the second one writes b_1.tif beside it and needs no
    // --overwrite.
    EXPECT_NE(run.out.find(out + "/b_1.tif: 40 x 30 cells"), std::string::npos) << run.out;
    ExpectValues(out + "/b_1.tif", b);

    // a.tif could be converted by itself, to a further name since a.tif is taken. The listing at
    // the end shows no such file, so the failing second input held back the first one's result
    // too.
    run = RunHost({"convert", Path("a.tif"), Path("missing.tif"), "--format", "TIFF", "--out", out});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    EXPECT_NE(run.err.find("cannot open the raster"), std::string::npos) << Describe(run);
    // A creation option with the GRID format is a refused command line, hence 2, where the input
    // that could not be opened gave 1.
    run = RunHost({"convert", Path("a.tif"), "--format", "GRID", "-co", "COMPRESS=LZW", "--out", out});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_EQ(FolderEntries(out), (std::vector<std::string>{"a.tif", "b.tif", "b_1.tif"}));
}

}  // namespace
