// dalkhost filter and remap on the command layer: the filtered cells land on the input's grid
// (a tiled GeoTIFF, -co honoured), a failed run leaves neither the raster nor the saved
// settings behind, saved settings load back to the same cells, and a remap table is staged
// like every other output (refused over an existing one or over its input, made beside the
// current folder when named without one).
#include "tests/examples/host_process.h"
#include "tests/support/dbf_files.h"

#include <ogr_api.h>

#include <cmath>
#include <sstream>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FileText;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

// Wider than one tile, so that the output is written tiled from the start.
constexpr LONG kWidth = 300, kHeight = 40;
constexpr double kLeft = 5000, kTop = 8000, kCell = 25;

// An entry whose name starts with a dot is taken for a staged output that a run neither moved into
// place nor removed.
bool HasStaging(const std::string& folder) {
    for (const std::string& name : FolderEntries(folder))
        if (name[0] == '.') return true;
    return false;
}

// The six numbers start as NaN, which equals nothing, so a raster that cannot be opened fails the
// caller's comparison instead of passing with zeros.
std::vector<double> GeoTransform(const std::string& path) {
    std::vector<double> transform(6, std::nan(""));
    GDALDatasetH dataset = GDALOpen(path.c_str(), GA_ReadOnly);
    if (!dataset) return transform;
    GDALGetGeoTransform(dataset, transform.data());
    GDALClose(dataset);
    return transform;
}

class HostFilter : public ::testing::Test {
protected:
    // 37 and 1000 share no factor, so the 12000 cells go through all 1000 values 12 times. Each
    // value, the bounds included, therefore also occurs in valid cells, although every 13th cell
    // (4, 17, 30 and so on) is NoData.
    void SetUp() override {
        folder = dalk::test::TempFolder();
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            // Quarters from -50 to 199.75: the bounds 0 and 100 occur exactly.
            values.push_back(double((i * 37) % 1000) * 0.25 - 50.0);
            valid.push_back(i % 13 != 4);
        }
        dalk::test::MakeGeoTiff(Path("in.tif"), PT_FLOAT, kWidth, kHeight, values, valid,
                                dalk::test::RasterOptions().Origin(kLeft, kTop).Cell(kCell));
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }
    // The same rule as the --where text of the first test, worked out apart from the program: 0 is
    // kept and 100 is left out. Change the two together.
    static bool Selected(double value) { return value >= 0 && value < 100; }

    std::string folder;
    std::vector<double> values;
    std::vector<uint8_t> valid;
};

TEST_F(HostFilter, SelectedCellsLandOnTheInputsGrid) {
    const std::string where = "VALUE GE 0 AND VALUE LT 100";
    HostRun run = RunHost({"filter", Path("in.tif"), "--where", where, Path("kept.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("wrote " + Path("kept.tif") + " (300 x 40 x 1)"), std::string::npos) << run.out;
    auto kept = ReadRaster(Path("kept.tif"));
    ASSERT_TRUE(kept.opened);
    ASSERT_EQ(kept.values.size(), values.size());
    // The input is 300 by 40, so blocks of 256 by 256 show that the output is tiled and not
    // written in strips.
    EXPECT_EQ(kept.blockX, 256);
    EXPECT_EQ(kept.blockY, 256);
    // GDAL's order is left, cell width, rotation, top, rotation, cell height. The height is
    // negative because rows run downwards.
    EXPECT_EQ(GeoTransform(Path("kept.tif")), (std::vector<double>{kLeft, kCell, 0, kTop, 0, -kCell}));
    size_t keptCount = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        // A NoData cell is expected to stay out even if the number given for it in values would
        // pass the condition.
        const bool expected = valid[i] && Selected(values[i]);
        keptCount += expected;
        ASSERT_EQ(kept.valid[i] != 0, expected) << "cell " << i << " value " << values[i];
        if (expected) {
            ASSERT_EQ(kept.values[i], values[i]) << "cell " << i;
        }
    }
    // Without this the loop would also pass if the condition selected no cell at all.
    EXPECT_GT(keptCount, 0u);

    // --binary with a creation option: 1 where selected, 0 where not, input NoData stays NoData.
    run = RunHost({"filter", Path("in.tif"), "--where", where, "--binary", "-co", "COMPRESS=DEFLATE", Path("ones.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const auto ones = ReadRaster(Path("ones.tif"));
    ASSERT_TRUE(ones.opened);
    EXPECT_EQ(ones.compression, "DEFLATE");
    for (size_t i = 0; i < values.size(); ++i) {
        // With --binary the valid cells are those of the input and not the selected ones: a cell
        // of 150 is valid and holds 0, where the run above made it NoData.
        ASSERT_EQ(ones.valid[i] != 0, valid[i] != 0) << "cell " << i;
        if (valid[i]) {
            ASSERT_EQ(ones.values[i], Selected(values[i]) ? 1.0 : 0.0) << "cell " << i << " value " << values[i];
        }
    }
    EXPECT_FALSE(HasStaging(folder));
}

TEST_F(HostFilter, SavedSettingsLoadBackToTheSameCells) {
    HostRun run = RunHost({"filter", Path("in.tif"), "--where", "VALUE LT 20 OR VALUE GE 150", "--save", Path("f.flt"),
                           Path("first.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    ASSERT_FALSE(FileText(Path("f.flt")).empty());
    run = RunHost({"filter", Path("in.tif"), "--load", Path("f.flt"), Path("second.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const auto first = ReadRaster(Path("first.tif")), second = ReadRaster(Path("second.tif"));
    ASSERT_TRUE(first.opened && second.opened);
    for (size_t i = 0; i < values.size(); ++i) {
        // The two ranges lie apart, so the settings have to bring back both conditions and the OR
        // between them: 19.75 and 150 are kept, 20 and 149.75 are not.
        const bool expected = valid[i] && (values[i] < 20 || values[i] >= 150);
        ASSERT_EQ(first.valid[i] != 0, expected) << "cell " << i;
        // The second run is compared with the first for validity and with the input for values, so
        // together the checks tie all three rasters to each other.
        ASSERT_EQ(second.valid[i], first.valid[i]) << "cell " << i;
        if (expected) {
            ASSERT_EQ(second.values[i], values[i]) << "cell " << i;
        }
    }
    // The cells come from the raster the settings name: another RASTER is refused, and that
    // raster is an input that no output may replace.
    const std::string before = FileText(Path("in.tif"));
    std::filesystem::copy_file(Path("in.tif"), Path("other.tif"));
    // Both faults are in this one command: the wrong raster and an output over the raster in the
    // settings. The message expected is the one about the wrong raster.
    run = RunHost({"filter", Path("other.tif"), "--load", Path("f.flt"), "--overwrite", Path("in.tif")});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_NE(run.err.find("filters '" + Path("in.tif") + "', not '" + Path("other.tif") + "'"), std::string::npos)
        << Describe(run);
    // Now the raster matches, so the refusal must come from the output being the input, which
    // --overwrite does not lift.
    run = RunHost({"filter", Path("in.tif"), "--load", Path("f.flt"), "--overwrite", Path("in.tif")});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_NE(run.err.find("is also an input"), std::string::npos) << Describe(run);
    EXPECT_EQ(FileText(Path("in.tif")), before);

    // The settings file is an output like the raster: not replaced without --overwrite.
    const std::string saved = FileText(Path("f.flt"));
    run = RunHost({"filter", Path("in.tif"), "--where", "VALUE LT 5", "--save", Path("f.flt"), Path("third.tif")});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_NE(run.err.find("exists; give --overwrite"), std::string::npos) << Describe(run);
    EXPECT_EQ(FileText(Path("f.flt")), saved);
    // One output that may not be replaced stops the whole run, so the raster is not made either,
    // although its own name was free.
    EXPECT_FALSE(std::filesystem::exists(Path("third.tif")));

    // A remap is saved with the settings and loads back.
    std::ofstream(Path("classes.rmp")) << "0 99.75 : 1\n100 : 2\n";
    run = RunHost({"filter", Path("in.tif"), "--remap", Path("classes.rmp"), "--missing-nodata", "--save", Path("r.flt"),
                   Path("remapped.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    run = RunHost({"filter", Path("in.tif"), "--load", Path("r.flt"), Path("reloaded.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    const auto remapped = ReadRaster(Path("remapped.tif")), reloaded = ReadRaster(Path("reloaded.tif"));
    ASSERT_TRUE(remapped.opened && reloaded.opened);
    for (size_t i = 0; i < values.size(); ++i) {
        // The cells go in steps of 0.25, so none lies between 99.75 and 100 and the two entries
        // cover 0 to 100 without a gap. With --missing-nodata the cells outside, such as -0.25 or
        // 100.25, become NoData.
        const bool covered = valid[i] && values[i] >= 0 && values[i] <= 100;
        ASSERT_EQ(remapped.valid[i] != 0, covered) << "cell " << i << " value " << values[i];
        ASSERT_EQ(reloaded.valid[i], remapped.valid[i]) << "cell " << i;
        if (covered) {
            // 100 belongs to the second entry alone, so it shows that the single value was saved
            // and loaded as well as the range.
            ASSERT_EQ(remapped.values[i], values[i] == 100 ? 2 : 1) << "cell " << i;
            ASSERT_EQ(reloaded.values[i], remapped.values[i]) << "cell " << i;
        }
    }
}

TEST_F(HostFilter, RefusedOrFailedRunsLeaveNothingBehind) {
    const std::string before = FileText(Path("in.tif"));
    // This copy is the target of --save in one case below: settings may not replace a raster, even
    // with --overwrite. It also has the bytes of in.tif, so one saved text serves to check both.
    std::filesystem::copy_file(Path("in.tif"), Path("other.tif"));
    std::ofstream(Path("classes.rmp")) << "0 100 : 1\n100 200 : 2\n";
    const std::string remapBefore = FileText(Path("classes.rmp"));
    struct Case {
        std::vector<std::string> args;
        // 2 stands for a command line that is refused, 1 for a run that was accepted and then
        // failed.
        int exitCode;
        const char* says;
    };
    const std::vector<Case> cases = {
        {{"filter", Path("in.tif"), "--where", "VALUE GT 3", Path("in.tif"), "--overwrite"}, 2, "is also an input"},
        {{"filter", Path("in.tif"), "--remap", Path("classes.rmp"), "-of", "GTiff", Path("classes.rmp"), "--overwrite"}, 2,
         "is also an input"},
        {{"filter", Path("in.tif"), "--where", "VALUE GT 3", "--save", Path("other.tif"), Path("o.tif"), "--overwrite"}, 2,
         "is a raster"},
        {{"filter", Path("in.tif"), "--where", "VALUE GT 3", "--select", "VALUE < 3", Path("o.tif")}, 2, "give one of"},
        {{"filter", Path("in.tif"), "--load", Path("f.flt"), "--where", "VALUE GT 3", Path("o.tif")}, 2, "--load reads"},
        {{"filter", Path("in.tif"), "--missing-nodata", "--where", "VALUE GT 3", Path("o.tif")}, 2, "needs --remap"},
        {{"filter", Path("in.tif"), Path("o.tif")}, 2, "give --where"},
        {{"filter", Path("in.tif"), "--where", "VALUE GT 3", Path("o.png")}, 2, "not a GeoTIFF extension"},
        // Failures after the outputs were staged: neither the raster nor the settings appear.
        {{"filter", Path("in.tif"), "--where", "VALUE GT 3 AND", "--save", Path("f.flt"), Path("o.tif")}, 1, "cannot filter"},
        {{"filter", Path("in.tif"), "--load", Path("missing.flt"), Path("o.tif")}, 1, "no such file"},
        {{"filter", Path("missing.tif"), "--where", "VALUE GT 3", Path("o.tif")}, 1, "cannot open the raster"},
    };
    // The cases share one folder and nothing is cleaned between them, so the checks after the loop
    // hold for all of them together. A new case must not use an output name that another case
    // could leave behind unnoticed.
    for (const Case& c : cases) {
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        // rfind with position 0 only matches at the start, so the message must begin with this
        // prefix.
        EXPECT_EQ(run.err.rfind("dalkhost filter: error: ", 0), 0u) << Describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
    }
    EXPECT_EQ(FileText(Path("in.tif")), before);
    EXPECT_EQ(FileText(Path("other.tif")), before);
    EXPECT_EQ(FileText(Path("classes.rmp")), remapBefore);
    EXPECT_FALSE(std::filesystem::exists(Path("o.tif")));
    EXPECT_FALSE(std::filesystem::exists(Path("o.png")));
    EXPECT_FALSE(std::filesystem::exists(Path("f.flt")));
    EXPECT_FALSE(HasStaging(folder));
}

// Recoded cells are written in a type that holds what they are recoded to, whatever the
// input's type: no value wraps at the input's width, real field values keep their fractions,
// and the printed range is that of the written cells.
TEST(HostFilterTypes, RecodedValuesAreWrittenAsTheyAre) {
    const std::string folder = dalk::test::TempFolder();
    constexpr LONG width = 6, height = 2;
    std::vector<double> cells;
    // The cells hold 1 to 6 in each of the two rows, so each value occurs twice, which is the
    // COUNT written to the table below.
    for (LONG i = 0; i < width * height; ++i) cells.push_back(double(i % width + 1));
    dalk::test::MakeGeoTiff(folder + "/b.tif", PT_UCHAR, width, height, cells, {}, dalk::test::RasterOptions().NoData(255));
    dalk::test::MakeGeoTiff(folder + "/s.tif", PT_SHORT, width, height, cells, {}, dalk::test::RasterOptions().NoData(-9));
    // Unsigned 32-bit cells near 3e9 with negative outputs: no integer type holds both, the
    // cells are read as doubles and still meet the remap's entries exactly.
    std::vector<double> wide;
    // Here 1 and 2 stay, and 3, 4, 5, 6 become 3000000000, 3000001000, 3000002000 and 3000003000.
    // The remap below names the first and third of these and 2; the expected values are still
    // looked up by the small number in cells.
    for (double v : cells) wide.push_back(v <= 2 ? v : 3000000000.0 + (v - 3) * 1000);
    dalk::test::MakeGeoTiff(folder + "/u.tif", PT_ULONG, width, height, wide, {}, dalk::test::RasterOptions().NoData(7));
    std::ofstream(folder + "/far.rmp") << "3000000000 : 1\n3000002000 : 3\n2 : -500\n";
    // LANDCODE runs from 100 to 600, past what the 8-bit cells of b.tif can hold, and REAL from
    // 0.25 to 1.5, which an integer type would cut off.
    dalk::test::Dbf vat{{{"VALUE", OFTInteger}, {"COUNT", OFTInteger}, {"LANDCODE", OFTInteger}, {"REAL", OFTReal}}, {}};
    for (int v = 1; v <= 6; ++v)
        vat.rows.push_back({std::to_string(v), "2", std::to_string(v * 100), std::to_string(v * 0.25)});
    dalk::test::WriteDbf(folder + "/b.tif.vat.dbf", vat);
    // 70000 does not fit in 16 bits and -5 does not fit an unsigned type, so neither the type of
    // b.tif nor that of s.tif can hold both outputs.
    std::ofstream(folder + "/wide.rmp") << "1 : 70000\n2 : -5\n";
    struct Case {
        std::string raster;
        std::vector<std::string> how;
        // A plain function pointer, so the lambdas below may capture nothing and must return
        // double exactly: one whose branches are all integers would not convert.
        double (*expected)(double);  // of the cell value; NaN: NoData
    };
    // Without --missing-nodata the values that the remap does not name, 3 to 6, pass through
    // unchanged; with it they become NoData. The same table is used both ways to show the
    // difference.
    const std::vector<Case> cases = {
        {"b.tif", {"--field", "LANDCODE"}, [](double v) { return v * 100; }},
        {"b.tif", {"--field", "REAL"}, [](double v) { return v * 0.25; }},
        {"b.tif", {"--remap", folder + "/wide.rmp"}, [](double v) { return v == 1 ? 70000 : v == 2 ? -5 : v; }},
        {"s.tif", {"--remap", folder + "/wide.rmp"}, [](double v) { return v == 1 ? 70000 : v == 2 ? -5 : v; }},
        {"b.tif", {"--remap", folder + "/wide.rmp", "--missing-nodata"},
         [](double v) { return v == 1 ? 70000 : v == 2 ? -5 : std::nan(""); }},
        {"b.tif", {"--where", "VALUE > 4"}, [](double v) { return v > 4 ? v : std::nan(""); }},
        {"u.tif", {"--remap", folder + "/far.rmp", "--missing-nodata"},
         [](double v) { return v == 2 ? -500 : v == 3 ? 1 : v == 5 ? 3 : std::nan(""); }},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"filter", folder + "/" + c.raster};
        args.insert(args.end(), c.how.begin(), c.how.end());
        args.push_back(folder + "/o.tif");
        // All cases write to the same o.tif, so from the second one on the run needs leave to
        // replace it.
        args.push_back("--overwrite");
        const HostRun run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        const auto out = ReadRaster(folder + "/o.tif");
        ASSERT_TRUE(out.opened) << Describe(run);
        // Starting from the infinities, the first expected value replaces both. Each case leaves
        // at least one valid cell, so the range is finite when it is printed.
        double low = INFINITY, high = -INFINITY;
        for (size_t i = 0; i < cells.size(); ++i) {
            const double want = c.expected(cells[i]);
            ASSERT_EQ(out.valid[i] != 0, !std::isnan(want)) << Describe(run) << " cell " << i;
            if (std::isnan(want)) continue;
            EXPECT_EQ(out.values[i], want) << Describe(run) << " cell " << i;
            low = std::fmin(low, want);
            high = std::fmax(high, want);
        }
        std::ostringstream range;
        // A stream prints six significant digits by default, which is enough for the ranges here,
        // such as "-5 70000" or "0.25 1.5". A case with longer numbers would need the precision
        // that the program prints with.
        range << "range " << low << " " << high << "\n";
        EXPECT_NE(run.out.find(range.str()), std::string::npos) << Describe(run);
        EXPECT_NE(run.out.find("nodata yes (cells left out become NoData)"), std::string::npos) << Describe(run);
    }
}

// The FROM, TO and OUT rows of a remap table, read with OGR.
std::vector<std::array<double, 3>> RemapRows(const std::string& path) {
    // The rows come back in the order of the file, so the callers also check the order. A table
    // that cannot be opened gives no rows, which differs from what each caller expects.
    std::vector<std::array<double, 3>> rows;
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!dataset) return rows;
    OGRLayerH layer = GDALDatasetGetLayer(dataset, 0);
    OGR_L_ResetReading(layer);
    while (OGRFeatureH row = OGR_L_GetNextFeature(layer)) {
        const OGRFeatureDefnH definition = OGR_L_GetLayerDefn(layer);
        rows.push_back({OGR_F_GetFieldAsDouble(row, OGR_FD_GetFieldIndex(definition, "FROM")),
                        OGR_F_GetFieldAsDouble(row, OGR_FD_GetFieldIndex(definition, "TO")),
                        OGR_F_GetFieldAsDouble(row, OGR_FD_GetFieldIndex(definition, "OUT"))});
        // OGR hands each feature over to the caller, who has to free it before the next one is
        // read into row.
        OGR_F_Destroy(row);
    }
    GDALClose(dataset);
    return rows;
}

TEST(HostRemap, TheSavedTableIsAStagedOutput) {
    // RemapRows opens the table in the test itself, and GDAL opens nothing before its drivers are
    // registered.
    GDALAllRegister();
    const std::string folder = dalk::test::TempFolder();
    // Ranges out of order: the table holds them sorted, each with its output.
    const std::vector<std::array<double, 3>> entries = {{300, 400, 7}, {0, 100, 5}, {100, 300, 6}};
    {
        // The block closes the stream, so that the entries are on disk before the first run.
        std::ofstream file(folder + "/c.rmp");
        for (const auto& [from, to, out] : entries) file << from << " " << to << " " << out << "\n";
    }
    std::vector<std::array<double, 3>> sorted = entries;
    // Arrays compare element by element, so this sorts by FROM: {0, 100, 5}, {100, 300, 6}, {300,
    // 400, 7}. The output moves along with its range.
    std::sort(sorted.begin(), sorted.end());

    // A name without a folder is made in the current folder, where the run reads it back.
    const std::filesystem::path here = std::filesystem::current_path();
    std::filesystem::current_path(folder);
    HostRun run = RunHost({"remap", "c.rmp", "--save", "t"});
    // The current folder belongs to the whole process. It is set back before the first assertion,
    // because a failed one leaves the test at once and later tests would run in the wrong folder.
    std::filesystem::current_path(here);
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.out.find("saved t.dbf: 3 entries read back, equal to the remap: yes"), std::string::npos) << run.out;
    EXPECT_EQ(RemapRows(folder + "/t.dbf"), sorted);

    const std::string table = FileText(folder + "/t.dbf");
    run = RunHost({"remap", folder + "/c.rmp", "--save", folder + "/t.dbf"});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_NE(run.err.find("exists; give --overwrite"), std::string::npos) << Describe(run);
    // The refusal must come before the remap is worked on, so nothing may have been printed to
    // standard output.
    EXPECT_TRUE(run.out.empty()) << "refused after it ran: " << run.out;
    // The output is given as "t" and the input as "t.dbf". They are the same file once the
    // extension is added, so the comparison has to be made on the completed name.
    run = RunHost({"remap", "--table", folder + "/t.dbf", "--save", folder + "/t", "--overwrite"});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_NE(run.err.find("is also an input"), std::string::npos) << Describe(run);
    EXPECT_EQ(FileText(folder + "/t.dbf"), table);

    // --overwrite replaces it with the new remap.
    std::ofstream(folder + "/d.rmp") << "1 2 : 9\n";
    run = RunHost({"remap", folder + "/d.rmp", "--save", folder + "/t", "--overwrite"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // Only the new row may remain: the three rows of the old table must be gone, not added to.
    EXPECT_EQ(RemapRows(folder + "/t.dbf"), (std::vector<std::array<double, 3>>{{1, 2, 9}}));
    EXPECT_FALSE(HasStaging(folder));
}

}  // namespace
