// What dalkhost says: an error text per kind of failure in one prefix form, GDAL's
// progress on request only, JSON that a JSON parser reads back to the right numbers, zonal
// rows in zone order with the columns asked for, and non-ASCII paths everywhere.
#include "tests/examples/host_process.h"

#include <ogr_api.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <map>
#include <numeric>
#include <set>
#include <sstream>
#include "tests/support/feature_files.h"

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FileText;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;
using dalkhost::test::RunProgram;

// With cells of 10 and the origin at (1000, 2000), the grid spans x 1000 to 1900 and y 1400 to
// 2000. The 90 columns split into three zones of 30.
constexpr LONG kWidth = 90, kHeight = 60;

// from_chars ignores the locale, and the pointer check demands that the whole text is the number,
// so "12x" or "null" fails the test. Text with no number leaves NaN, which equals nothing, so a
// comparison made with it fails too.
double Parse(const std::string& text) {
    double value = std::nan("");
    const auto r = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(r.ec == std::errc() && r.ptr == text.data() + text.size()) << "'" << text << "'";
    return value;
}

// getline yields no empty field after a final separator, so "a\nb\n" gives two lines and an empty
// text gives none. The row counts in the tests below rely on this. Empty fields between two
// separators are kept.
std::vector<std::string> Split(const std::string& line, char separator) {
    std::vector<std::string> fields;
    std::stringstream stream(line);
    std::string field;
    while (std::getline(stream, field, separator)) fields.push_back(field);
    return fields;
}

// Writes a value raster and a zone raster on one grid and keeps the numbers behind them in memory.
// The tests work out their expected results from these vectors, row by row from the top left, and
// compare them with what the host prints or writes.
class HostMessages : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
            // The remainder runs from 0 to 210, so the values lie between -7 and 19.25; i = 1
            // gives 53 / 8 - 7 = -0.375.
            values.push_back(std::ldexp(double((i * 53) % 211), -3) - 7.0);  // eighths: float32 holds them
            // One cell in seven is NoData: 2, 9, 16 and so on, 772 of the 5400. A zone is 30
            // columns wide, so each of them holds such cells in each row.
            valid.push_back(i % 7 != 2);
            // Zone codes out of their spatial order: 5 on the left, 2 in the middle, 9 on the right.
            zones.push_back(std::array<double, 3>{5, 2, 9}[(i % kWidth) / 30]);
        }
        dalk::test::MakeGeoTiff(Path("values.tif"), PT_FLOAT, kWidth, kHeight, values, valid,
                                dalk::test::RasterOptions().Origin(1000, 2000).Cell(10));
        dalk::test::MakeGeoTiff(Path("zones.tif"), PT_LONG, kWidth, kHeight, zones, {},
                                dalk::test::RasterOptions().Origin(1000, 2000).Cell(10));
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    std::vector<double> values, zones;
    std::vector<uint8_t> valid;
};

TEST_F(HostMessages, EachKindOfFailureIsSaidInWordsInOneForm) {
    // The unnamed stream is destroyed at the end of the statement, which flushes and closes the
    // file before a host run reads it.
    std::ofstream(Path("junk.tif")) << "not a raster at all";
    std::ofstream(Path("table.csv")) << "A,B\n1,2\n";
    {
        const std::string whole = FileText(Path("values.tif"));
        // The first half keeps the TIFF signature at the start of the file, so this is a raster
        // cut short, unlike junk.tif, which has no signature at all.
        std::ofstream(Path("cut.tif"), std::ios::binary) << whole.substr(0, whole.size() / 2);
    }
    std::filesystem::create_directory(Path("folder.tif"));
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::vector<std::string> says;
    };
    // Exit code 2 goes with a word the command line does not accept, 1 with a failure on the data
    // or files named. Where a word is outside a list, the message must also show words from that
    // list.
    const std::vector<Case> cases = {
        {{"info", Path("missing.tif")}, 1, {"cannot open the raster", "no such file", "message 900001"}},
        {{"info", Path("folder.tif")}, 1, {"it is a folder"}},
        {{"stats", Path("table.csv")}, 1, {"it is not a raster"}},
        {{"sparse", Path("junk.tif")}, 1, {"GDAL: ", "not recognized as a supported file format"}},
        {{"info", Path("cut.tif")}, 1, {"GDAL: ", "TIFF"}},
        {{"copy", Path("values.tif"), Path("o.tif"), "--type", "u12"}, 2, {"unknown pixel type 'u12'", "u8 i8 u16"}},
        {{"zonal", Path("zones.tif"), Path("values.tif"), "--stats", "mean,modal"}, 2,
         {"unknown statistic 'modal'", "majority_percent", "median"}},
        {{"zonal", Path("zones.tif"), Path("values.tif"), "--raster", "MODAL", Path("m.tif")}, 2,
         {"unknown --raster statistic 'MODAL'", "MAJORITY_COUNT"}},
        {{"zonal", Path("zones.tif"), Path("values.tif"), "--raster", "majority", Path("m.tif")}, 1,
         {"refused --raster MAJORITY", "need integer values"}},
        {{"calc", Path("s.tif"), "=", Path("values.tif"), "%", "2"}, 2, {"OP one of + - * /"}},
        {{"zonal", Path("missing.shp"), Path("values.tif")}, 1, {"cannot open the feature class", "no such file"}},
        {{"remap", Path("missing.rmp")}, 1, {"cannot open the file", "no such file"}},
        {{"neighborhood", "weight", "--file", Path("missing.txt"), "--cell", "10"}, 1, {"cannot open the file", "no such file"}},
    };
    for (const Case& c : cases) {
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, c.exitCode) << Describe(run);
        // Searching backwards from position 0 can match only at the very start, so nothing may
        // come before the error on stderr. The prefix names the subcommand alone: for
        // "neighborhood weight" it is "dalkhost neighborhood: error: ".
        EXPECT_EQ(run.err.rfind("dalkhost " + c.args[0] + ": error: ", 0), 0u) << Describe(run);
        for (const std::string& words : c.says) EXPECT_NE(run.err.find(words), std::string::npos) << words << "\n" << Describe(run);
    }
    // These two names were given as outputs in refused commands, so a refusal must not leave a
    // file behind.
    EXPECT_FALSE(std::filesystem::exists(Path("o.tif")));
    EXPECT_FALSE(std::filesystem::exists(Path("m.tif")));
}

// Numbered messages come with their text and their subject: the raster a filter fails on, the
// fields a remap table lacks, the operation a local function refuses.
TEST_F(HostMessages, NumberedMessagesSayWhatAndOfWhat) {
    // Three cells in one row with an infinity in the middle. The filter expression used on this
    // raster is well formed, so its failure comes from the cells, while the first case below fails
    // on the expression over an ordinary raster.
    dalk::test::MakeGeoTiff(Path("odd.tif"), PT_FLOAT, 3, 1, {1, INFINITY, 2});
    {
        GDALAllRegister();
        GDALDriverH driver = dalk::test::DriverServing("shp");
        // A table without geometry that has FROM and OUT but neither TO nor MAPPING. The message
        // has to name exactly those two missing fields.
        GDALDatasetH table = GDALCreate(driver, Path("lacks.dbf").c_str(), 0, 0, 0, GDT_Unknown, nullptr);
        ASSERT_TRUE(table);
        OGRLayerH layer = GDALDatasetCreateLayer(table, "lacks", nullptr, wkbNone, nullptr);
        OGRFieldDefnH from = OGR_Fld_Create("FROM", OFTReal), out = OGR_Fld_Create("OUT", OFTInteger);
        OGR_L_CreateField(layer, from, 1);
        OGR_L_CreateField(layer, out, 1);
        // The layer keeps its own copy of a field definition, so the caller still owns these and
        // frees them.
        OGR_Fld_Destroy(from);
        OGR_Fld_Destroy(out);
        // Closing the dataset writes the table to disk, which must happen before the host process
        // opens it.
        GDALClose(table);
    }
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    const std::vector<Case> cases = {
        {{"filter", Path("values.tif"), "--where", "VALUE > 3 AND", Path("f1.tif")},
         "message 10416: Cannot build the cell filter of values.tif: "},
        {{"filter", Path("odd.tif"), "--where", "VALUE > 0", "--binary", Path("f2.tif")},
         "message 10416: Cannot build the cell filter of odd.tif: "},
        {{"remap", "--table", Path("lacks.dbf")}, "message 10010: Not found (a field of the table, or an entry outside the list): TO, MAPPING"},
        {{"localfn", "7", Path("values.tif"), "-o", Path("l.tif")},
         "message 10571: The local function does not take these arguments: operation 7 on 1 input(s)"},
    };
    for (const Case& c : cases) {
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, 1) << Describe(run);
        // The subject is the file name without its folder, so the temporary path does not enter
        // the expected text.
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
        EXPECT_EQ(run.err.find("Analysis message"), std::string::npos) << Describe(run);
    }
}

// A kernel file that the neighbourhood writes for itself is shown by its path, without the
// library's marker, and is gone when the run ends.
TEST(HostNeighborhood, TheKernelFileOfARunIsShownAndRemoved) {
    // A folder of its own, used as the temporary folder of the run, lets the test recognize the
    // kernel file by its path and see afterwards whether anything stayed.
    const std::string scratch = dalk::test::TempFolder() + "/tmp";
    std::filesystem::create_directory(scratch);
    for (const char* kind : {"lowpass", "highpass"}) {
        // The child inherits the environment of the test, so env sets TMPDIR for this run only.
        // RunProgram adds nothing to the command line, hence the host path and --lib are spelled
        // out. Programs are started without a PATH search, so env needs its full path.
        const HostRun run = RunProgram(
            {"/usr/bin/env", "TMPDIR=" + scratch, DALK_HOST_PATH, "--lib", DALK_LIBRARY_PATH, "neighborhood", kind, "--cell", "10"});
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        EXPECT_EQ(run.out.find("___"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("kernel file:           " + scratch + "/nbr"), std::string::npos) << run.out;
        EXPECT_NE(run.out.find("  | 3 3\n"), std::string::npos) << run.out;
        EXPECT_TRUE(std::filesystem::is_empty(scratch)) << kind;
    }
}

TEST_F(HostMessages, ProgressOnlyWhenAskedOrOnATerminal) {
    // The complete line of GDAL's text progress. Looking for all of it shows that the progress
    // reached 100, not just that it began.
    const std::string line = "0...10...20...30...40...50...60...70...80...90...100 - done.\n";
    HostRun run = RunHost({"copy", Path("values.tif"), Path("p1.tif"), "--progress", "--block-rows", "4"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.err.find(line), std::string::npos) << Describe(run);
    EXPECT_EQ(run.out.find("..."), std::string::npos) << "progress belongs on stderr";
    run = RunHost({"stats", Path("values.tif"), "--progress"});
    EXPECT_NE(run.err.find(line), std::string::npos) << Describe(run);
    // stderr here is a file, not a terminal: nothing unless asked, and -q wins.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"copy", Path("values.tif"), Path("p2.tif")},
          std::vector<std::string>{"copy", Path("values.tif"), Path("p3.tif"), "--progress", "-q"},
          std::vector<std::string>{"stats", Path("values.tif"), "--quiet", "--progress"}}) {
        run = RunHost(args);
        ASSERT_EQ(run.exitCode, 0) << Describe(run);
        // Progress text begins with "0...", so its absence also rules out a line that was started
        // and never finished.
        EXPECT_EQ(run.err.find("0..."), std::string::npos) << Describe(run);
    }
}

// Reads a JSON document with python3's json module and prints the fields asked for.
std::vector<std::string> JsonFields(const std::string& json, const std::string& expression, const std::string& folder) {
    // The document travels as a file and its path as an argument, so quotes and backslashes in the
    // JSON need no escaping. Only the expression becomes part of the Python source.
    const std::string path = folder + "/doc.json";
    std::ofstream(path) << json;
    // Strings are printed bare and other values as JSON, one to a line. A missing value thus reads
    // "null", a list "[1000, 1400]", and an integer stays distinct from a float: 5 against 5.0.
    const HostRun run = RunProgram({"/usr/bin/python3", "-c",
                                    "import json, sys\n"
                                    "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
                                    "for v in " + expression + ":\n"
                                    "    print(v if isinstance(v, str) else json.dumps(v))\n",
                                    path});
    EXPECT_EQ(run.exitCode, 0) << Describe(run) << json;
    // A failed run still returns whatever was printed, so callers check the number of fields
    // before they index them.
    return Split(run.out, '\n');
}

TEST_F(HostMessages, JsonParsesAndHoldsTheNumbers) {
    // A path with a quote, a backslash and non-ASCII letters.
    const std::string odd = Path("välues \"q\\\" ü.tif");
    std::filesystem::copy_file(Path("values.tif"), odd);
    // Starting from the opposite infinities lets the first valid cell replace both limits.
    double sum = 0, minimum = INFINITY, maximum = -INFINITY;
    int64_t count = 0;
    for (size_t i = 0; i < values.size(); ++i) {
        if (!valid[i]) continue;
        ++count;
        sum += values[i];  // eighths summed exactly in a double
        minimum = std::min(minimum, values[i]);
        maximum = std::max(maximum, values[i]);
    }
    HostRun run = RunHost({"info", odd, "--json"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    auto fields = JsonFields(run.out, "[d['file'], d['width'], d['extent'], d['band_stats'][0]['valid_cells'], "
                                      "d['band_stats'][0]['sum']]", folder);
    ASSERT_EQ(fields.size(), 5u) << run.out;
    EXPECT_EQ(fields[0], odd);
    EXPECT_EQ(fields[1], std::to_string(kWidth));
    // The order is left, bottom, right, top: 1000 + 90 * 10 = 1900 and 2000 - 60 * 10 = 1400.
    EXPECT_EQ(fields[2], "[1000, 1400, 1900, 2000]");
    EXPECT_EQ(fields[3], std::to_string(count));
    // Equality is meant: the sum is exact in a double, so the host must print enough digits for
    // the text to read back to the same number.
    EXPECT_EQ(Parse(fields[4]), sum);

    run = RunHost({"stats", odd, "--json"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    fields = JsonFields(run.out, "[d['file'], d['bands'][0]['count'], d['bands'][0]['min'], d['bands'][0]['max'], "
                                 "d['bands'][0]['mean']]", folder);
    ASSERT_EQ(fields.size(), 5u) << run.out;
    EXPECT_EQ(fields[0], odd);
    EXPECT_EQ(fields[1], std::to_string(count));  // an integer, not 1234.0
    EXPECT_EQ(Parse(fields[2]), minimum);
    EXPECT_EQ(Parse(fields[3]), maximum);
    // The mean is a division and may be reached by another sequence of roundings, so it gets a
    // relative tolerance where count, minimum and maximum must match exactly.
    EXPECT_NEAR(Parse(fields[4]), sum / double(count), 1e-12 * std::fabs(sum / double(count)));

    // No valid cell: no statistics, null rather than a made-up 0.
    dalk::test::MakeGeoTiff(Path("empty.tif"), PT_FLOAT, 8, 4, std::vector<double>(32, 1.0), std::vector<uint8_t>(32, 0));
    run = RunHost({"stats", Path("empty.tif"), "--json"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    fields = JsonFields(run.out, "[d['bands'][0]['count'], d['bands'][0]['min'], d['bands'][0]['mean']]", folder);
    EXPECT_EQ(fields, (std::vector<std::string>{"0", "null", "null"})) << run.out;
}

TEST_F(HostMessages, ZonalRowsComeByZoneWithTheColumnsAsked) {
    // The majority is asked for in the middle of the list and the values are not integers. It must
    // drop out with a warning while the other columns keep the order asked for, and p50 appears as
    // PCT50.
    HostRun run = RunHost({"zonal", Path("zones.tif"), Path("values.tif"), "--stats", "max,count,majority,mean,p50",
                           "--ignore-nodata"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.err.find("warning: 'majority' is left out: it needs integer values"), std::string::npos) << Describe(run);
    // The map sorts by zone code, giving 2, 5, 9, whereas the raster has them from left to right
    // as 5, 2, 9. Rows in order of first appearance would therefore fail.
    std::map<int, std::vector<double>> reference;
    for (size_t i = 0; i < values.size(); ++i)
        if (valid[i]) reference[int(zones[i])].push_back(values[i]);
    const std::vector<std::string> lines = Split(run.out, '\n');
    // One header and three zones make four lines. This has to hold before the loop indexes the
    // lines.
    ASSERT_EQ(lines.size(), 1 + reference.size()) << run.out;
    EXPECT_EQ(lines[0], "VALUE,MAX,COUNT,MEAN,PCT50");
    size_t row = 1;
    for (const auto& [zone, cells] : reference) {  // ascending zone order
        const std::vector<std::string> fields = Split(lines[row++], ',');
        ASSERT_EQ(fields.size(), 5u) << lines[row - 1];
        EXPECT_EQ(fields[0], std::to_string(zone));
        EXPECT_EQ(Parse(fields[1]), *std::max_element(cells.begin(), cells.end()));
        EXPECT_EQ(fields[2], std::to_string(cells.size()));
        const double mean = std::accumulate(cells.begin(), cells.end(), 0.0) / double(cells.size());
        // The added absolute term keeps the tolerance from shrinking to nothing when a mean lies
        // close to 0.
        EXPECT_NEAR(Parse(fields[3]), mean, 1e-12 * std::fabs(mean) + 1e-12);
        std::vector<double> sorted = cells;
        std::sort(sorted.begin(), sorted.end());
        // For an even count the median is not averaged: 4 cells take index 1, 5 cells take index
        // 2.
        EXPECT_EQ(Parse(fields[4]), sorted[(sorted.size() - 1) / 2]) << "the lower middle value";
    }
}

TEST_F(HostMessages, ZonesWithoutAResultAreNamed) {
    const std::string shapefile = Path("zones.shp");
    // Zone 11 covers x 1000 to 1300 over the full height, which is the first 30 columns of all 60
    // rows. Zone 44 touches no cell.
    ASSERT_TRUE(dalkhost::test::WriteFeatures(
        shapefile, "ZONE_ID",
        {{11, "POLYGON ((1000 1400, 1300 1400, 1300 2000, 1000 2000, 1000 1400))"},    // the left third
         {44, "POLYGON ((5000 5000, 5100 5000, 5100 5100, 5000 5100, 5000 5000))"}}));  // off the raster
    const HostRun run =
        RunHost({"zonal", shapefile, Path("values.tif"), "--field", "ZONE_ID", "--stats", "count", "--ignore-nodata"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_NE(run.err.find("note: 1 of 2 zones have no result (44)"), std::string::npos) << Describe(run);
    int64_t leftThird = 0;
    // The comparison yields 0 or 1, so the sum counts the valid cells in the first 30 columns.
    for (size_t i = 0; i < values.size(); ++i) leftThird += valid[i] && (i % kWidth) < 30;
    // The line breaks on both sides pin the whole row, so a longer count or a further column would
    // not match.
    EXPECT_NE(run.out.find("\n11," + std::to_string(leftThird) + "\n"), std::string::npos) << run.out;

    // A zone raster without --ignore-nodata: every zone here holds a NoData value cell.
    const HostRun strict = RunHost({"zonal", Path("zones.tif"), Path("values.tif"), "--stats", "mean"});
    ASSERT_EQ(strict.exitCode, 0) << Describe(strict);
    EXPECT_NE(strict.err.find("note: 3 of 3 zones have no result (2, 5, 9)"), std::string::npos) << Describe(strict);
    // With no zone left the table is its header alone, and the run still succeeds. COUNT and AREA
    // stand there although only the mean was asked for.
    EXPECT_EQ(strict.out, "VALUE,COUNT,AREA,MEAN\n");
}

// The zones of the note come from a scan of the zone raster beside the pass: tiles with edge
// blocks, runs that cross tiles, NoData zone cells, for each integer cell width; and one
// compressed strip too large to read at once, read as rows.
TEST_F(HostMessages, ZonesWithoutAResultAreNamedForZoneRastersOfEachLayout) {
    struct Layout { LONG width, height, blockWidth, blockHeight; };
    // 90 by 61 in tiles of 16 leaves a last tile column 10 wide and a last tile row 13 high.
    // Blocks of 0 mark the layout that is turned into a single strip further down.
    for (const Layout layout : {Layout{90, 61, 16, 16}, Layout{1200, 900, 0, 0}}) {
        SCOPED_TRACE(layout.width);
        std::vector<double> codes, cells;
        std::vector<uint8_t> zoneValid, cellValid;
        for (LONG row = 0; row < layout.height; ++row)
            for (LONG col = 0; col < layout.width; ++col) {
                // Codes run from 3 to 25, small enough for the one-byte type. They change each 13
                // columns and 9 rows, which does not line up with tiles of 16. Row 10, column 30
                // gives 3 + (7 + 2) % 23 = 12.
                const int code = 3 + ((row / 9) * 7 + col / 13) % 23;
                codes.push_back(code);
                zoneValid.push_back((row + col) % 17 != 0);
                cells.push_back(double(col % 100));
                // Zones whose code divides by 4 lose the value cells in columns 0, 5, 10 and so
                // on. The other zones keep all their value cells.
                cellValid.push_back(!(code % 4 == 0 && col % 5 == 0));
            }
        std::set<int> all, spoilt;
        for (size_t i = 0; i < codes.size(); ++i) {
            // A NoData zone cell belongs to no zone, so a missing value under it spoils nothing.
            if (!zoneValid[i]) continue;
            all.insert(int(codes[i]));
            if (!cellValid[i]) spoilt.insert(int(codes[i]));
        }
        std::string listed;
        int named = 0;
        // The note names at most ten zones, in ascending order, and marks a longer list with ",
        // ...". The counter runs on past ten so that the ending can be chosen. Here six of 23
        // zones are spoilt: 4, 8, 12, 16, 20 and 24.
        for (int zone : spoilt)
            if (named++ < 10) listed += (listed.empty() ? "" : ", ") + std::to_string(zone);
        const std::string note = "note: " + std::to_string(spoilt.size()) + " of " + std::to_string(all.size()) +
                                 " zones have no result (" + listed + (named > 10 ? ", ...)" : ")");
        const auto grid =
            dalk::test::RasterOptions().Origin(1000, 2000).Cell(10).Blocks(layout.blockWidth, layout.blockHeight);
        dalk::test::MakeGeoTiff(Path("cells.tif"), PT_FLOAT, layout.width, layout.height, cells, cellValid, grid);
        // The small raster is tried with four integer pixel types, the large one with PT_LONG
        // only.
        const std::vector<rstPixelType> types =
            layout.width < 100 ? std::vector<rstPixelType>{PT_UCHAR, PT_SHORT, PT_ULONG, PT_LONG} : std::vector{PT_LONG};
        for (const rstPixelType type : types) {
            SCOPED_TRACE(int(type));
            dalk::test::MakeGeoTiff(Path("tiled.tif"), type, layout.width, layout.height, codes, zoneValid, grid);
            if (layout.blockWidth == 0) {
                GDALDatasetH source = GDALOpen(Path("tiled.tif").c_str(), GA_ReadOnly);
                ASSERT_NE(source, nullptr);
                // A strip height equal to the raster's 900 rows puts the whole image in one
                // compressed block.
                const char* strip[] = {"COMPRESS=DEFLATE", "BLOCKYSIZE=900", nullptr};
                GDALDatasetH copy = GDALCreateCopy(GDALGetDriverByName("GTiff"), Path("strip.tif").c_str(), source,
                                                   FALSE, const_cast<char**>(strip), nullptr, nullptr);
                ASSERT_NE(copy, nullptr);
                int blockWidth = 0, blockHeight = 0;
                GDALGetBlockSize(GDALGetRasterBand(copy, 1), &blockWidth, &blockHeight);
                // The block size is read back because the case would test nothing special if the
                // driver had chosen smaller strips.
                EXPECT_EQ(blockHeight, 900) << "one strip";
                // The copy is complete on disk only after it is closed, so this comes before the
                // rename.
                GDALClose(copy);
                GDALClose(source);
                // Taking over the name of the first file lets both layouts share the run and the
                // checks that follow.
                std::filesystem::rename(Path("strip.tif"), Path("tiled.tif"));
            }
            // Without --ignore-nodata one missing value costs a zone its result, even for a plain
            // count.
            const HostRun run = RunHost({"zonal", Path("tiled.tif"), Path("cells.tif"), "--stats", "count"});
            ASSERT_EQ(run.exitCode, 0) << Describe(run);
            EXPECT_NE(run.err.find(note), std::string::npos) << note << "\n" << Describe(run);
            // The header and the unspoilt zones remain: 1 + 23 - 6 = 18 lines.
            EXPECT_EQ(Split(run.out, '\n').size(), 1 + all.size() - spoilt.size()) << run.out;
            std::filesystem::remove(Path("tiled.tif"));
        }
        std::filesystem::remove(Path("cells.tif"));
    }
}

TEST_F(HostMessages, NonAsciiPathsWorkInEverySubcommand) {
    // This local path hides the fixture's vector of the same name, which is why the numbers are
    // reached through this-> below.
    const std::string values = Path("välues ü.tif"), zonesFile = Path("zönes ü.tif");
    std::filesystem::copy_file(Path("values.tif"), values);
    std::filesystem::copy_file(Path("zones.tif"), zonesFile);
    // The order matters: the table command reads the .dbf that the zonal command before it writes.
    // The shapefile for rasterize is made after this list but before the loop runs.
    const std::vector<std::vector<std::string>> cases = {
        {"info", values},
        {"stats", values},
        {"sparse", values},
        {"calc", Path("sümme ü.tif"), "=", values, "+", values},
        {"copy", values, Path("kopie ü.tif")},
        {"zonal", zonesFile, values, "--stats", "mean", "-o", Path("tabelle ü.csv"), "--raster", "mean", Path("mittel ü.tif")},
        {"zonal", zonesFile, values, "--stats", "max", "-o", Path("tabelle ü.dbf")},
        {"table", Path("tabelle ü.dbf")},
        {"rasterize", Path("flächen ü.shp"), "--cell", "10", "--out", Path("flächen ü.tif")},
    };
    ASSERT_TRUE(dalkhost::test::WriteFeatures(Path("flächen ü.shp"), "ZONE_ID",
                                              {{3, "POLYGON ((1000 1400, 1300 1400, 1300 2000, 1000 2000, 1000 1400))"}}));
    for (const auto& args : cases) {
        const HostRun run = RunHost(args);
        // A failure here does not end the loop, so one run of the test reports each subcommand
        // that fails.
        EXPECT_EQ(run.exitCode, 0) << Describe(run);
    }
    const auto sum = ReadRaster(Path("sümme ü.tif"));
    ASSERT_TRUE(sum.opened);
    for (size_t i = 0; i < sum.values.size(); ++i) {
        // Adding the raster to itself must leave NoData cells NoData and double the rest. Twice an
        // eighth is still exact in float32, so the values are compared for equality.
        ASSERT_EQ(sum.valid[i] != 0, valid[i] != 0) << i;
        if (valid[i]) {
            ASSERT_EQ(sum.values[i], 2 * this->values[i]) << i;
        }
    }
    EXPECT_TRUE(ReadRaster(Path("kopie ü.tif")).opened);
    EXPECT_TRUE(ReadRaster(Path("mittel ü.tif")).opened);
    EXPECT_TRUE(ReadRaster(Path("flächen ü.tif")).opened);
    EXPECT_NE(FileText(Path("tabelle ü.csv")).find("MEAN"), std::string::npos);
}

}  // namespace
