// dalkhost mapalg on the command layer: the engine writes the statement's output under the
// staging path, so a .tif or a native grid appears only after the statement succeeded, an
// existing one is replaced only with --overwrite, and -co re-encodes a .tif output.
#include "tests/examples/host_process.h"

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FileText;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

constexpr LONG kWidth = 70, kHeight = 50;

class HostMapalg : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            values.push_back(double((i * 29) % 400) * 0.5 - 60.0);  // halves: exact in float32, also times 3
            valid.push_back(i % 9 != 5);
        }
        dalk::test::MakeGeoTiff(Path("a.tif"), PT_FLOAT, kWidth, kHeight, values, valid,
                                dalk::test::RasterOptions().Origin(300, 900).Cell(5));
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    bool HasStaging() const { return dalkhost::test::HasHiddenEntry(folder); }
    // The raster at `path` holds f(value) where the input is valid and NoData elsewhere.
    template <class F>
    void ExpectCells(const std::string& path, F f) const {
        dalkhost::test::ExpectCells(path, values, valid, f);
    }

    std::string folder;
    std::vector<double> values;
    std::vector<uint8_t> valid;
};

TEST_F(HostMapalg, OutputsAppearOnlyAfterTheStatementSucceeded) {
    HostRun run = RunHost({"mapalg", Path("o.tif") + " = " + Path("a.tif") + " * 3", "-co", "COMPRESS=DEFLATE"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("done: " + Path("o.tif") + " = "), std::string::npos) << run.out;
    EXPECT_EQ(ReadRaster(Path("o.tif")).compression, "DEFLATE");
    ExpectCells(Path("o.tif"), [](double v) { return v * 3; });

    // A native grid: refused over an existing one, replaced with --overwrite.
    run = RunHost({"mapalg", Path("g") + " = " + Path("a.tif") + " + 1"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    ExpectCells(Path("g"), [](double v) { return v + 1; });
    const std::string grid = FileText(Path("g"));
    run = RunHost({"mapalg", Path("g") + " = " + Path("a.tif") + " + 2"});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_NE(run.err.find("exists; give --overwrite"), std::string::npos) << Describe(run);
    EXPECT_EQ(FileText(Path("g")), grid);
    run = RunHost({"mapalg", Path("g") + " = " + Path("a.tif") + " + 2", "--overwrite"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    ExpectCells(Path("g"), [](double v) { return v + 2; });

    struct Case {
        std::vector<std::string> args;
        int exitCode;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"mapalg", Path("bad.tif") + " = " + Path("a.tif") + " + " + Path("missing.tif")}, 1, "missing.tif"},
        {{"mapalg", Path("bad.tif") + " = (" + Path("a.tif") + " +"}, 1, "error: "},
        {{"mapalg", Path("a.tif") + " = " + Path("a.tif") + " + 1", "--overwrite"}, 2, "is also an input"},
        {{"mapalg", Path("bad") + " = " + Path("a.tif") + " + 1", "-co", "COMPRESS=LZW"}, 2, "apply to .tif outputs"},
        {{"mapalg", "--extent", "0", "0", "ten", "10", Path("bad.tif") + " = 1"}, 2, "as numbers, not 'ten'"},
        {{"mapalg", "--cell", "0", Path("bad.tif") + " = 1"}, 2, "--cell takes a size greater than 0"},
    };
    const std::string input = FileText(Path("a.tif"));
    for (const Case& c : cases) {
        run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        EXPECT_EQ(run.err.rfind("dalkhost mapalg: error: ", 0), 0u) << Describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
    }
    EXPECT_EQ(FileText(Path("a.tif")), input);
    EXPECT_FALSE(std::filesystem::exists(Path("bad.tif")));
    EXPECT_FALSE(std::filesystem::exists(Path("bad")));
    EXPECT_FALSE(HasStaging());
}

}  // namespace
