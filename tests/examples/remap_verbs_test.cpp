// dalkhost grid reclass, reclass-table and sign-slice, and band sign-slice on real GeoTIFFs:
// the cells of OUT against the ranges applied here, and nothing but OUT left in the folder,
// also after overlapping ranges or a refused range text.
#include "tests/examples/host_process.h"
#include "tests/support/feature_files.h"

#include <cmath>
#include <map>
#include <optional>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

constexpr LONG kWidth = 30, kHeight = 20;

class HostRemapVerbs : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            // Eighths from -15 to 22.5, which float32 holds exactly. As 37 and 301 share no
            // factor, the 600 cells run through all 301 values, and each occurs in at least one
            // valid cell. Range bounds such as -5, 0 and 10 are therefore really tested.
            a.push_back(double((i * 37) % 301) * 0.125 - 15.0);
            valid.push_back(i % 17 != 3);
        }
        dalk::test::MakeGeoTiff(Path("a.tif"), PT_FLOAT, kWidth, kHeight, a, valid,
                                dalk::test::RasterOptions().Origin(100, 500).Cell(5).NoData(-9999));
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    // OUT's cells against want(value) for valid cells (nullopt: NoData); NoData stays NoData
    // unless noData gives a value.
    void Expect(const std::string& out, const std::function<std::optional<double>(double)>& want,
                std::optional<double> noData = {}) {
        const auto raster = ReadRaster(Path(out));
        ASSERT_TRUE(raster.opened) << out;
        ASSERT_EQ(raster.values.size(), a.size());
        for (size_t i = 0; i < a.size(); ++i) {
            // want is asked about valid cells only; for a NoData cell the expectation is noData,
            // which by default means that it stays NoData.
            const std::optional<double> expected = valid[i] ? want(a[i]) : noData;
            // Validity is compared first, so the values below are compared only where both sides
            // have one.
            ASSERT_EQ(raster.valid[i] != 0, expected.has_value()) << out << " cell " << i << " value " << a[i];
            if (expected) {
                ASSERT_EQ(raster.values[i], *expected) << out << " cell " << i;
            }
        }
    }

    std::string folder;
    std::vector<double> a;
    std::vector<uint8_t> valid;
};

TEST_F(HostRemapVerbs, ReclassByRangesWithSharedBoundsAndNoDataSteps) {
    // Neighbouring ranges share the bounds -5, 0 and 10, and each shared value belongs to the
    // lower range: -5 becomes 1, 0 becomes 2 and 10 becomes NoData. The text mixes "," and ", "
    // between ranges on purpose of the check: both must be read alike.
    HostRun run = RunHost({"grid", "reclass", Path("a.tif"), "--ranges", "-15 -5:1, -5 0:2,0 10:NODATA,10 30:4",
                           "--missing-nodata", "-o", Path("o.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    Expect("o.tif", [](double v) -> std::optional<double> {
        if (v >= -15 && v <= -5) return 1;   // -5 goes to the range starting lower
        if (v > -5 && v <= 0) return 2;
        if (v > 0 && v <= 10) return std::nullopt;
        if (v > 10 && v <= 30) return 4;
        return std::nullopt;
    });
    // Without --missing-nodata a value outside the ranges is kept, cut to a whole number towards
    // zero: -4.875 becomes -4, not -5. The NoData cells become 99.
    run = RunHost({"grid", "reclass", Path("a.tif"), "--ranges", "0 10:7", "--nodata-value", "99", "-o", Path("k.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    Expect("k.tif", [](double v) -> std::optional<double> { return v >= 0 && v <= 10 ? 7 : std::trunc(v); }, 99);
    // The whole listing is compared, in order, so any temporary left behind fails the test.
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"a.tif", "k.tif", "o.tif"}));
}

TEST_F(HostRemapVerbs, OverlapsAndBadRangeTextsWriteNothing) {
    // The ranges overlap from 9 to 10, more than a shared bound. The text can be read, so this
    // fails as a run, with exit code 1 and an error number, and not as a usage error.
    HostRun run = RunHost({"grid", "reclass", Path("a.tif"), "--ranges", "0 10:1,9 20:2", "-o", Path("o.tif")});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    EXPECT_NE(run.err.find("10231"), std::string::npos) << run.err;
    // Texts that must be refused with exit code 2: no output value, bounds that are not numbers, a
    // lower bound above the upper one, an output that is not whole, one too large for 32 bits, an
    // empty item between commas, and a trailing line end.
    for (const char* ranges : {"0 10", "a b:1", "5 1:2", "0 1:2.5", "0 1:9999999999", "0 1:1,,2 3:4", "0 1:1\r\n"}) {
        run = RunHost({"grid", "reclass", Path("a.tif"), "--ranges", ranges, "-o", Path("o.tif")});
        EXPECT_EQ(run.exitCode, 2) << ranges << " " << Describe(run);
    }
    const auto left = FolderEntries(folder);
    EXPECT_EQ(std::count(left.begin(), left.end(), "o.tif"), 0);
    // No entry may start with "remap"; rfind from position 0 returns 0 only for such a name.
    for (const auto& name : left) EXPECT_NE(name.rfind("remap", 0), 0u) << name;
}

TEST_F(HostRemapVerbs, SignSliceOfBothTwins) {
    // Both verbs must give the same codes on the same input: 1 below zero, 0 at zero, 2 above, so
    // -0.125 becomes 1 and 0.125 becomes 2.
    for (const char* twin : {"grid", "band"}) {
        HostRun run = RunHost({twin, "sign-slice", Path("a.tif"), "-o", Path(std::string(twin) + ".tif")});
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        Expect(std::string(twin) + ".tif", [](double v) -> std::optional<double> { return v < 0 ? 1 : v > 0 ? 2 : 0; });
    }
    for (const auto& name : FolderEntries(folder)) EXPECT_NE(name.rfind("remap", 0), 0u) << name;
}

TEST_F(HostRemapVerbs, ReclassByTableRows) {
    std::string reason;
    // With wkbNone the shapefile driver writes no geometry, only t.dbf, which is the file the tool
    // is given. The rows are not sorted by their lower bound, so the tool must not depend on their
    // order.
    ASSERT_TRUE(dalk::test::WriteFeatureFile(Path("t.shp"), wkbNone,
                                             {{"LO", OFTReal}, {"HI", OFTReal}, {"CLS", OFTInteger}},
                                             {{"", {"5", "20", "3"}}, {"", {"-15", "-0.5", "1"}}}, 0, &reason))
        << reason;
    HostRun run = RunHost({"grid", "reclass-table", Path("a.tif"), Path("t.dbf"), "LO", "HI", "CLS", "--missing-nodata",
                           "-o", Path("o.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // Values between -0.5 and 5, and those above 20, are in no row and become NoData through
    // --missing-nodata.
    Expect("o.tif", [](double v) -> std::optional<double> {
        if (v >= -15 && v <= -0.5) return 1;
        if (v >= 5 && v <= 20) return 3;
        return std::nullopt;
    });
    // A field name that the table lacks is found out only with the table open, hence exit code 1.
    // No p.tif may remain.
    run = RunHost({"grid", "reclass-table", Path("a.tif"), Path("t.dbf"), "LO", "NOPE", "CLS", "-o", Path("p.tif")});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    for (const auto& name : FolderEntries(folder)) {
        EXPECT_NE(name.rfind("remap", 0), 0u) << name;
        EXPECT_NE(name, "p.tif");
    }
}

}  // namespace

namespace {

TEST(HostLookupVerb, TextFieldThroughTheVats) {
    const std::string folder = dalk::test::TempFolder();
    const std::vector<double> cells = {1, 2, 3, 4, 4, 3, 2, 1, 5, 5, 1, 2};
    dalk::test::MakeGeoTiff(folder + "/z.tif", PT_LONG, 4, 3, cells, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
    const std::vector<std::string> names = {"oak", "pine", "oak", "water", "pine"};
    std::vector<dalk::test::FeatureRow> rows;
    // Row v describes cell value v. "oak" and "pine" occur twice, so different values must end up
    // with the same code.
    for (int v = 1; v <= 5; ++v) rows.push_back({"", {std::to_string(v), "1", names[v - 1]}});
    // Written as .shp without geometry, this leaves just z.tif.vat.dbf, the table belonging to
    // z.tif.
    ASSERT_TRUE(dalk::test::WriteFeatureFile(folder + "/z.tif.vat.shp", wkbNone,
                                             {{"VALUE", OFTInteger}, {"COUNT", OFTInteger}, {"COVER", OFTString}}, rows, 0));
    HostRun run = RunHost({"grid", "lookup", folder + "/z.tif", "COVER", "-o", folder + "/o.tif"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const auto raster = ReadRaster(folder + "/o.tif");
    ASSERT_TRUE(raster.opened);
    // Codes by first appearance in the VAT: oak 1, pine 2, water 3.
    const std::map<std::string, double> code = {{"oak", 1}, {"pine", 2}, {"water", 3}};
    // Goes from cell to name to code: a cell of 4 is "water" and must be 3, a cell of 5 is "pine"
    // and must be 2, the same as a cell of 2.
    for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(code.at(names[size_t(cells[i]) - 1]), raster.values[i]) << i;
    // The output gets a VAT of its own, and no other file may appear.
    EXPECT_EQ(FolderEntries(folder), (std::vector<std::string>{"o.tif", "o.tif.vat.dbf", "z.tif", "z.tif.vat.dbf"}));
    run = RunHost({"grid", "lookup", folder + "/z.tif", "NOPE", "-o", folder + "/p.tif"});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
}

}  // namespace

namespace {

TEST(HostSelectVerb, RowsMaskClauseAndTheQuestion) {
    const std::string folder = dalk::test::TempFolder();
    const std::vector<double> cells = {1, 2, 3, 4, 5, 6, 6, 5, 4, 3, 2, 1};
    // v.tif and n.tif hold the same cells, but only v.tif gets a VAT below, so the two differ in
    // nothing else.
    dalk::test::MakeGeoTiff(folder + "/v.tif", PT_LONG, 4, 3, cells, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
    dalk::test::MakeGeoTiff(folder + "/n.tif", PT_LONG, 4, 3, cells, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
    std::vector<dalk::test::FeatureRow> rows;
    // Value v is in the v-th row, so "--rows 2,5" selects the cells that hold 2 and 5.
    for (int v = 1; v <= 6; ++v) rows.push_back({"", {std::to_string(v), "2"}});
    ASSERT_TRUE(dalk::test::WriteFeatureFile(folder + "/v.tif.vat.shp", wkbNone,
                                             {{"VALUE", OFTInteger}, {"COUNT", OFTInteger}}, rows, 0));
    HostRun run = RunHost({"grid", "select", folder + "/v.tif", "--rows", "2,5", "--as-mask", "-o", folder + "/m.tif"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    auto raster = ReadRaster(folder + "/m.tif");
    // With --as-mask the unselected cells are 0 and not NoData: the first row 1, 2, 3, 4 becomes
    // 0, 1, 0, 0.
    for (size_t i = 0; i < cells.size(); ++i) EXPECT_EQ(cells[i] == 2 || cells[i] == 5 ? 1 : 0, raster.values[i]) << i;
    // A clause on VALUE works on a grid without a VAT. Without --as-mask, selected cells keep
    // their value and the others become NoData: 1, 2, 3, 4 leaves only the 3.
    run = RunHost({"grid", "select", folder + "/n.tif", "--where", "VALUE = 3 OR VALUE >= 5", "-o", folder + "/w.tif"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    raster = ReadRaster(folder + "/w.tif");
    for (size_t i = 0; i < cells.size(); ++i) {
        ASSERT_EQ(cells[i] == 3 || cells[i] >= 5, raster.valid[i] != 0) << i;
        if (raster.valid[i]) {
            EXPECT_EQ(cells[i], raster.values[i]) << i;
        }
    }
    // Rows of a grid without a VAT: asked, "no" unless --yes.
    run = RunHost({"grid", "select", folder + "/n.tif", "--rows", "2", "-o", folder + "/q.tif"});
    EXPECT_EQ(run.exitCode, 1) << Describe(run);
    // The question and the answer "no" both appear on stderr: the run does not wait for input but
    // declines and fails.
    EXPECT_NE(run.err.find("Selection will not be used. Would you like to continue ? no"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("10017"), std::string::npos) << run.err;
    // The same request with --yes goes through, so the missing VAT alone does not stop the run.
    run = RunHost({"grid", "select", folder + "/n.tif", "--rows", "2", "--yes", "-o", folder + "/y.tif"});
    EXPECT_EQ(run.exitCode, 0) << Describe(run);
    // q.tif is absent from the list: the declined run wrote nothing.
    EXPECT_EQ(FolderEntries(folder),
              (std::vector<std::string>{"m.tif", "n.tif", "v.tif", "v.tif.vat.dbf", "w.tif", "y.tif"}));
}

}  // namespace
