// dalkhost symcalc (inputs as the library's symbols, read through the callbacks) and
// dalkhost mapalg (the engine on the files) give the same cells for the same statement.
#include "tests/legacy/engine_fixture.h"

#include <cpl_conv.h>
#include <ogr_srs_api.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <string>

#ifdef DALK_HOST_PATH

namespace {

using dalk::enginetest::Grid;
using dalk::enginetest::MakeGrid;
using dalk::enginetest::ReadGridFile;
using dalk::enginetest::WriteGrid;

// Runs the host through the shell and returns its exit code, or -1 if it could not be started or
// did not exit normally. Callers must quote any statement holding spaces, parentheses or an
// asterisk. Output is appended, never replaced, so a caller that searches the log for one run's
// text has to clear it first.
int RunHost(const std::string& arguments, std::string* output) {
    const std::string command = std::string(DALK_HOST_PATH) + " " + arguments + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return -1;
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output->append(buffer, n);
    // The pipe has been read to its end by now, so the child cannot be stuck on a full pipe while
    // pclose waits. The result is a wait status, which has to be unpacked to get the exit code.
    const int status = pclose(pipe);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Builds the WKT of a northern WGS 84 UTM zone from its EPSG code: zone 33 gives 32633. Any
// failure returns an empty string, so the caller has to check for that.
std::string Utm(int zone) {
    OGRSpatialReferenceH sr = OSRNewSpatialReference(nullptr);
    char* wkt = nullptr;
    std::string text;
    if (OSRImportFromEPSG(sr, 32600 + zone) == OGRERR_NONE && OSRExportToWkt(sr, &wkt) == OGRERR_NONE) text = wkt;
    // The exported text belongs to the caller and is freed here after being copied. If the import
    // failed the pointer is still null, which CPLFree accepts.
    CPLFree(wkt);
    OSRDestroySpatialReference(sr);
    return text;
}

// Compares the parsed definitions, since the same reference can be written as different WKT after
// a trip through a file. Text that does not parse counts as different.
bool SameReference(const std::string& a, const std::string& b) {
    OGRSpatialReferenceH one = OSRNewSpatialReference(a.c_str()), two = OSRNewSpatialReference(b.c_str());
    const bool same = one && two && OSRIsSame(one, two);
    OSRDestroySpatialReference(one);
    OSRDestroySpatialReference(two);
    return same;
}

// An output's STATISTICS_* items against its own cells.
void ExpectStatisticsOfTheCells(const dalk::enginetest::Cells& cells) {
    // Starting from opposite infinities lets the first valid cell set both extremes.
    double low = std::numeric_limits<double>::infinity(), high = -low, sum = 0;
    size_t count = 0;
    for (size_t i = 0; i < cells.values.size(); ++i) {
        if (!cells.valid[i]) continue;
        low = std::min(low, cells.values[i]);
        high = std::max(high, cells.values[i]);
        sum += cells.values[i];
        ++count;
    }
    // Guards the division for the mean below. A failed ASSERT leaves only this helper; the calling
    // test carries on.
    ASSERT_GT(count, 0u);
    ASSERT_EQ(3u, cells.statistics.size());
    // The cells are float32: the items may be written at that precision.
    EXPECT_FLOAT_EQ(static_cast<float>(low), static_cast<float>(cells.statistics.at("STATISTICS_MINIMUM")));
    EXPECT_FLOAT_EQ(static_cast<float>(high), static_cast<float>(cells.statistics.at("STATISTICS_MAXIMUM")));
    // The tolerance scales with the size of the values: extremes of -20 and 30 allow a difference
    // of 5e-8.
    EXPECT_NEAR(sum / double(count), cells.statistics.at("STATISTICS_MEAN"), 1e-9 * (std::fabs(high) + std::fabs(low)));
}

TEST(SymcalcMatchesMapalg, SameCellsForTheSameStatementAndSettings) {
    const std::string folder = dalk::test::TempFolder();
    Grid a = MakeGrid(11, 9, false, [](int32_t c, int32_t r) { return c * 3 - r; }, [](int32_t c, int32_t r) { return c == r; });
    a.top = 9;
    Grid b = MakeGrid(6, 5, true, [](int32_t c, int32_t r) { return 0.25 * c + r; }, [](int32_t c, int32_t r) { return c == 4 && r == 1; });
    // With cells of 2 and an origin of 1.5, 10 this grid spans x 1.5 to 13.5 and y 0 to 10. Its
    // cell edges are out of step with the other input's, so the two runs must also agree on
    // resampling and extent.
    b.cell = 2;
    b.left = 1.5;
    b.top = 10;
    WriteGrid(folder + "/a.tif", a);
    WriteGrid(folder + "/b.tif", b);
    const std::string inputs = "--in a=" + folder + "/a.tif --in b=" + folder + "/b.tif ";
    struct Case {
        const char* name;
        // Pasted straight into the command line, so a setting that is not empty must end in a
        // space.
        std::string settings;
    };
    const Case cases[] = {{"defaults", ""}, {"cell and extent", "--cell 1.5 --extent 2 1 10.5 8.5 "}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string direct = folder + "/direct" + std::to_string(k) + ".tif";
        const std::string viaSymbols = folder + "/symbols" + std::to_string(k) + ".tif";
        ++k;
        std::string log;
        // The single quotes make the statement one argument and keep the shell from expanding the
        // asterisk. Here the output is named inside the statement, while symcalc below takes it as
        // an argument of its own before the expression.
        ASSERT_EQ(0, RunHost("mapalg " + c.settings + "'" + direct + " = " + folder + "/a.tif + " + folder + "/b.tif * 2'", &log))
            << log;
        ASSERT_EQ(0, RunHost("symcalc " + c.settings + inputs + viaSymbols + " 'a + b * 2'", &log)) << log;
        const auto one = ReadGridFile(direct), two = ReadGridFile(viaSymbols);
        ASSERT_EQ(one.columns, two.columns);
        ASSERT_EQ(one.rows, two.rows);
        // Comparing cells by index only means something if both outputs lie on the same grid, so
        // size and transform are checked first.
        for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(one.transform[i], two.transform[i]) << i;
        ASSERT_EQ(one.values.size(), two.values.size());
        size_t validCells = 0;
        for (size_t i = 0; i < one.values.size(); ++i) {
            ASSERT_EQ(one.valid[i], two.valid[i]) << i;
            if (one.valid[i]) {
                ++validCells;
                ASSERT_EQ(one.values[i], two.values[i]) << i;
            }
        }
        // Two outputs that are NoData throughout would pass the loop above; this rules that out.
        EXPECT_GT(validCells, 0u);
    }
}

// The workspace form: the statement names the folder's rasters, as mapalg names files. Large
// enough for several row chunks, so local statements run on workers over staged rows.
TEST(SymcalcMatchesMapalg, WorkspaceFormGivesTheCellsOfMapalg) {
    const std::string folder = dalk::test::TempFolder();
    // Values go from -20 to 30 in steps of 0.5, so the condition a.tif > 3 in the masked case
    // takes both branches.
    Grid a = MakeGrid(300, 290, true, [](int32_t c, int32_t r) { return (c * 7 + r * 3) % 101 * 0.5 - 20; },
                      [](int32_t c, int32_t r) { return (c + 2 * r) % 17 == 0; });
    a.top = 290;
    Grid b = MakeGrid(160, 150, false, [](int32_t c, int32_t r) { return c - r; }, [](int32_t c, int32_t r) { return c == r; });
    b.cell = 2;
    b.left = 3;
    b.top = 296;
    Grid m = MakeGrid(300, 290, false, [](int32_t, int32_t) { return 1; }, [](int32_t c, int32_t r) { return c < 5 || r % 50 == 0; });
    m.top = 290;
    a.wkt = b.wkt = m.wkt = Utm(33);
    ASSERT_FALSE(a.wkt.empty());
    // Differs from b only in its spatial reference, so the refusals at the end of the test can
    // come from nothing else.
    Grid d = b;
    d.wkt = Utm(32);
    WriteGrid(folder + "/a.tif", a);
    WriteGrid(folder + "/b.tif", b);
    WriteGrid(folder + "/m.tif", m);
    WriteGrid(folder + "/d.tif", d);
    struct Case {
        const char* name;
        // A capital M followed by a space in the settings is a placeholder for the mask, filled in
        // separately for each command.
        std::string settings, expression;
    };
    const Case cases[] = {{"local", "", "a.tif + b.tif * 2"},
                          {"local, masked", "--mask M ", "Con(a.tif > 3, a.tif, b.tif)"},
                          {"cell and extent", "--cell 1.5 --extent 4 10 280 250 ", "a.tif - b.tif"},
                          {"focal", "", "FocalMean(a.tif, Rectangle 3 3)"},
                          {"focal, masked", "--mask M ", "FocalMean(a.tif, Rectangle 3 3)"},
                          {"slope, masked", "--mask M ", "Slope(a.tif)"}};
    int k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string direct = "direct" + std::to_string(k) + ".tif", viaSymbols = "symbols" + std::to_string(k) + ".tif";
        ++k;
        std::string mapalgSettings = c.settings, symcalcSettings = c.settings;
        // Only the one letter is replaced and the space after it stays: "--mask M " becomes
        // "--mask m.tif " for symcalc, which looks the name up in the workspace, and gets the full
        // path for mapalg.
        if (const size_t at = c.settings.find("M "); at != std::string::npos) {
            mapalgSettings.replace(at, 1, folder + "/m.tif");
            symcalcSettings.replace(at, 1, "m.tif");
        }
        // mapalg has no workspace here, so each raster name gets the folder put in front,
        // including repeats such as the two a.tif in the Con statement. The search resumes beyond
        // the start of the name just inserted; otherwise it would find that same name again and
        // never end.
        std::string fileExpression = c.expression;
        for (const std::string name : {"a.tif", "b.tif"})
            for (size_t at = fileExpression.find(name); at != std::string::npos; at = fileExpression.find(name, at + folder.size() + name.size()))
                fileExpression.replace(at, name.size(), folder + "/" + name);
        std::string log;
        ASSERT_EQ(0, RunHost("mapalg " + mapalgSettings + "'" + folder + "/" + direct + " = " + fileExpression + "'", &log)) << log;
        // Drops mapalg's output so that the table checks below see only what symcalc printed.
        log.clear();
        ASSERT_EQ(0, RunHost("symcalc --ws " + folder + " " + symcalcSettings + "'" + viaSymbols + " = " + c.expression + "'", &log))
            << log;
        // Both tables are printed; the inputs are the folder's files.
        const size_t before = log.find("symbol table before:"), after = log.find("symbol table after:");
        ASSERT_NE(std::string::npos, before) << log;
        ASSERT_NE(std::string::npos, after) << log;
        EXPECT_NE(std::string::npos, log.find("/a.tif  float", before)) << log;
        // Searching from the second heading on means an entry in the first table cannot satisfy
        // this.
        EXPECT_NE(std::string::npos, log.find(viaSymbols + "  float", after)) << log;
        const auto one = ReadGridFile(folder + "/" + direct), two = ReadGridFile(folder + "/" + viaSymbols);
        ASSERT_EQ(one.columns, two.columns);
        ASSERT_EQ(one.rows, two.rows);
        for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(one.transform[i], two.transform[i]) << i;
        // Both outputs are in the inputs' spatial reference and carry the statistics of their cells.
        EXPECT_TRUE(SameReference(a.wkt, one.wkt)) << one.wkt;
        EXPECT_TRUE(SameReference(a.wkt, two.wkt)) << two.wkt;
        ExpectStatisticsOfTheCells(one);
        ExpectStatisticsOfTheCells(two);
        size_t validCells = 0;
        for (size_t i = 0; i < one.values.size(); ++i) {
            ASSERT_EQ(one.valid[i], two.valid[i]) << i;
            // Validity has to agree everywhere, but the number stored under a NoData cell is not
            // compared.
            if (!one.valid[i]) continue;
            ++validCells;
            ASSERT_EQ(one.values[i], two.values[i]) << i;
        }
        EXPECT_GT(validCells, 0u);
    }

    // An in-memory output is entered like a file output; words that name nothing stay words.
    std::string log;
    // The doubled backslash is one in the command, and the single quotes carry it through the
    // shell unchanged.
    ASSERT_EQ(0, RunHost("symcalc --ws " + folder + " 'in_memory\\sum = a.tif + 1'", &log)) << log;
    // If the heading is missing the inner find gives npos, the outer search then finds nothing,
    // and the check fails as it should.
    EXPECT_NE(std::string::npos, log.find("in_memory\\sum  float", log.find("symbol table after:"))) << log;
    log.clear();
    EXPECT_EQ(1, RunHost("symcalc --ws " + folder + " 'x.tif = a.tif + nothing.tif'", &log)) << log;
    // A failed statement must leave no output behind. The refusals below reuse the name x.tif and
    // rely on it not existing yet.
    EXPECT_FALSE(std::filesystem::exists(folder + "/x.tif"));
    // A native grid symbol large enough for worker threads is read by its path, not staged
    // through the slots: the cells of the same statement on the file.
    WriteGrid(folder + "/na", a);
    log.clear();
    // The native grid holds the same cells as a.tif, so mapalg on the GeoTIFF below serves as the
    // reference.
    ASSERT_EQ(0, RunHost("symcalc --in z=" + folder + "/na " + folder + "/native.tif 'z * 2 + 1'", &log)) << log;
    ASSERT_EQ(0, RunHost("mapalg '" + folder + "/file.tif = " + folder + "/a.tif * 2 + 1'", &log)) << log;
    {
        const auto one = ReadGridFile(folder + "/file.tif"), two = ReadGridFile(folder + "/native.tif");
        ASSERT_EQ(one.values.size(), two.values.size());
        for (size_t i = 0; i < one.values.size(); ++i) {
            ASSERT_EQ(one.valid[i], two.valid[i]) << i;
            if (one.valid[i]) {
                ASSERT_EQ(one.values[i], two.values[i]) << i;
            }
        }
    }
    // Inputs in two spatial references are refused as files are, whichever way they are named.
    for (const std::string& mixed : {"--ws " + folder + " 'x.tif = a.tif + d.tif'",
                                     "--in x=" + folder + "/a.tif --in y=" + folder + "/d.tif " + folder + "/x.tif 'x + y'",
                                     "--ws " + folder + " --mask d.tif 'x.tif = a.tif + 1'"}) {
        // Needed in each pass, or the message from an earlier refusal would satisfy the search
        // below.
        log.clear();
        EXPECT_EQ(1, RunHost("symcalc " + mixed, &log)) << mixed << "\n" << log;
        EXPECT_NE(std::string::npos, log.find("do NOT match")) << mixed << "\n" << log;
        EXPECT_FALSE(std::filesystem::exists(folder + "/x.tif")) << mixed;
    }
    for (const std::string& refused : {"--ws " + folder + " 'x.tif = 1 + 2'", "--ws " + folder + " 'sub/x.tif = a.tif'",
                                       "--ws " + folder + " --in a=" + folder + "/a.tif 'x.tif = a.tif'",
                                       "--ws " + folder + "/a.tif 'x.tif = a.tif'"}) {
        log.clear();
        // These end with 2, not the 1 of a statement that fails on its inputs. The four cases are
        // an expression without a raster, an output name with a folder in it, --ws together with
        // --in, and a workspace that is a raster file.
        EXPECT_EQ(2, RunHost("symcalc " + refused, &log)) << refused << "\n" << log;
    }
}

}  // namespace

#endif
