// dalkhost never loses or destroys an output: outputs are staged and renamed over their
// targets only after a run that succeeded; inputs, datasets of another kind and (without
// --overwrite) existing files are refused before anything runs; Ctrl-C and SIGTERM leave
// the target as it was; concurrent runs each end whole or failing.
#include "tests/examples/host_process.h"

#include <csignal>
#include <cmath>
#include <set>

namespace {

using dalkhost::test::Describe;
using dalkhost::test::FileText;
using dalkhost::test::FolderEntries;
using dalkhost::test::HostProcess;
using dalkhost::test::HostRun;
using dalkhost::test::ReadRaster;
using dalkhost::test::RunHost;

constexpr LONG kWidth = 300, kHeight = 200;

// Cells row by row: index i is row * kWidth + column in both vectors, which have equal length. A
// nonzero valid marks a cell with a value.
struct Grid {
    std::vector<double> values;
    std::vector<uint8_t> valid;
};

// Values are quarter steps from -50 to 199.75. The seed shifts the sequence by 101 steps, so grids
// 1 and 2 differ in each cell: cell 0 is 101 * 0.25 - 50 = -24.75 in one and 0.5 in the other. The
// NoData pattern (cells 3, 14, 25, ...) does not depend on the seed.
Grid MakeGrid(int seed) {
    Grid grid;
    for (size_t i = 0; i < size_t(kWidth) * kHeight; ++i) {
        grid.values.push_back(double((i * 37 + size_t(seed) * 101) % 1000) * 0.25 - 50.0);
        grid.valid.push_back(i % 11 != 3);
    }
    return grid;
}

// The written raster holds the grid's cells (float32 holds these quarter values exactly).
void ExpectRasterHolds(const std::string& path, const Grid& grid) {
    // A failing ASSERT returns from this helper alone: the test is marked as failed, but the
    // caller goes on.
    const auto raster = ReadRaster(path);
    ASSERT_TRUE(raster.opened) << path;
    // Checked before the loop, which indexes both vectors with the same i.
    ASSERT_EQ(raster.values.size(), grid.values.size());
    for (size_t i = 0; i < grid.values.size(); ++i) {
        ASSERT_EQ(raster.valid[i] != 0, grid.valid[i] != 0) << path << " cell " << i;
        // Only valid cells are compared, so what the raster stores under NoData is left open.
        if (grid.valid[i]) {
            ASSERT_EQ(raster.values[i], grid.values[i]) << path << " cell " << i;
        }
    }
}

// Any entry whose name starts with a dot counts as staging, so tests using this must not put dot
// files of their own into the folder.
bool HasStaging(const std::string& folder) {
    for (const std::string& name : FolderEntries(folder))
        if (!name.empty() && name[0] == '.') return true;
    return false;
}

class HostOutputs : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        a = MakeGrid(1);
        b = MakeGrid(2);
        dalk::test::MakeGeoTiff(Path("a.tif"), PT_FLOAT, kWidth, kHeight, a.values, a.valid);
        dalk::test::MakeGeoTiff(Path("b.tif"), PT_FLOAT, kWidth, kHeight, b.values, b.valid);
        std::vector<double> zones(a.values.size());
        // Three vertical zones, each 100 columns wide: column 0 is in zone 1, column 250 in zone 1
        // + 250 / 100 = 3.
        for (size_t i = 0; i < zones.size(); ++i) zones[i] = double(1 + (i % kWidth) / 100);
        dalk::test::MakeGeoTiff(Path("zones.tif"), PT_LONG, kWidth, kHeight, zones);
    }
    std::string Path(const std::string& name) const { return folder + "/" + name; }

    std::string folder;
    Grid a, b;
};

TEST_F(HostOutputs, AnInputIsNeverAnOutput) {
    const std::string before = FileText(Path("a.tif"));
    // The input comes back as the output under the same path, through "/./" and through "/sub/..",
    // and in the roles of source, mask, value raster and saved state. Comparing path strings would
    // miss some of these. All cases pass --overwrite, so the refusal cannot come from the check
    // for existing files.
    const std::vector<std::vector<std::string>> cases = {
        {"calc", Path("a.tif"), "=", Path("a.tif"), "+", "1", "--overwrite"},
        {"copy", Path("a.tif"), folder + "/./a.tif", "--overwrite"},
        {"copy", Path("b.tif"), Path("a.tif"), "--mask", folder + "/sub/../a.tif", "--overwrite"},
        {"zonal", Path("zones.tif"), Path("a.tif"), "--raster", "mean", Path("a.tif"), "--overwrite"},
        {"zonal", Path("zones.tif"), Path("a.tif"), "--save-state", Path("a.tif"), "--overwrite"},
    };
    // The folder has to exist, or the system could not resolve "sub/../a.tif" to a.tif.
    std::filesystem::create_directory(Path("sub"));
    for (const auto& args : cases) {
        const HostRun run = RunHost(args);
        EXPECT_EQ(run.exitCode, 2) << args[0] << "\n" << Describe(run);
        EXPECT_NE(run.err.find("is also an input"), std::string::npos) << Describe(run);
        EXPECT_EQ(run.err.find("Parallel Processing Factor"), std::string::npos) << "refused after it ran";
        // Compares the bytes of the file, so even a rewrite with equal cells would show.
        EXPECT_EQ(FileText(Path("a.tif")), before) << args[0];
    }
    EXPECT_FALSE(HasStaging(folder));
}

TEST_F(HostOutputs, AnExistingOutputIsReplacedOnlyWithOverwrite) {
    const std::string out = Path("out.tif"), table = Path("zonal.csv");
    {
        // Both streams are temporaries, destroyed at the end of their statements, so the texts are
        // flushed and closed before the tool starts.
        std::ofstream(out) << "a previous result";
        std::ofstream(table) << "VALUE,COUNT\n";
    }
    HostRun run = RunHost({"copy", Path("a.tif"), out});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_NE(run.err.find("exists; give --overwrite to replace it"), std::string::npos) << Describe(run);
    // The old content is no raster at all, yet it counts as an existing output and must survive
    // the refusal unchanged.
    EXPECT_EQ(FileText(out), "a previous result");
    run = RunHost({"zonal", Path("zones.tif"), Path("a.tif"), "-o", table, "--stats", "mean"});
    EXPECT_EQ(run.exitCode, 2) << Describe(run);
    EXPECT_EQ(FileText(table), "VALUE,COUNT\n");

    // The same command as the refused one plus --overwrite, so the flag alone makes the
    // difference.
    run = RunHost({"copy", Path("a.tif"), out, "--overwrite"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    ExpectRasterHolds(out, a);
    run = RunHost({"zonal", Path("zones.tif"), Path("a.tif"), "-o", table, "--stats", "mean", "--overwrite"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    // The old table had no MEAN column, so finding the word proves that the content is new.
    EXPECT_NE(FileText(table).find("MEAN"), std::string::npos) << FileText(table);
    EXPECT_FALSE(HasStaging(folder));
}

// A replaced raster goes whole: its cells, its stale companions and the staged copy; a
// symbolic link at the target is replaced itself, the file it named is left alone.
TEST_F(HostOutputs, AReplacedRasterLeavesNothingOfItselfBehind) {
    const std::string out = Path("out.tif"), aux = Path("out.tif.aux.xml");
    // --stats makes the copy write an .aux.xml file next to the raster. Its presence is asserted
    // so that its absence after the next run means something.
    HostRun run = RunHost({"copy", Path("b.tif"), out, "--stats"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    ASSERT_TRUE(std::filesystem::exists(aux));
    // This copy runs without --stats and writes no companion of its own. One left over would
    // describe b's cells beside a raster that now holds a's.
    run = RunHost({"copy", Path("a.tif"), out, "--overwrite"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    ExpectRasterHolds(out, a);
    EXPECT_FALSE(std::filesystem::exists(aux)) << "a stale companion stayed";
    // The opposite case: with --stats the companion has to arrive at the target together with the
    // raster.
    run = RunHost({"copy", Path("b.tif"), out, "--stats", "--overwrite"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    ExpectRasterHolds(out, b);
    EXPECT_TRUE(std::filesystem::exists(aux));
    // Catches leftovers under any name, not just staging folders: an entry outside this set fails.
    const std::set<std::string> names = {"a.tif", "b.tif", "zones.tif", "out.tif", "out.tif.aux.xml"};
    for (const std::string& name : FolderEntries(folder)) EXPECT_TRUE(names.count(name)) << name;

    const std::string linked = Path("linked.tif");
    // The link is relative and resolves within its own folder to a.tif. Writing through it would
    // change a.tif, which the byte comparison below would show.
    std::filesystem::create_symlink("a.tif", linked);
    const std::string before = FileText(Path("a.tif"));
    run = RunHost({"copy", Path("b.tif"), linked, "--overwrite"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    EXPECT_FALSE(std::filesystem::is_symlink(linked));
    ExpectRasterHolds(linked, b);
    EXPECT_EQ(FileText(Path("a.tif")), before);
    EXPECT_FALSE(HasStaging(folder));
}

TEST_F(HostOutputs, ADatasetOfAnotherKindIsRefused) {
    ASSERT_TRUE(dalkhost::test::WriteFeatures(Path("polys.shp"), "ZONE_ID", {{7, "POLYGON ((10 10, 60 10, 60 60, 10 60, 10 10))"}}));
    std::map<std::string, std::string> shapefile;
    // Keeps the bytes of all three parts, because damage to one of them breaks the shapefile even
    // if the output named another.
    for (const char* ext : {".shp", ".shx", ".dbf"}) shapefile[ext] = FileText(Path(std::string("polys") + ext));
    // Guards the comparison at the end, which would prove nothing between two empty texts.
    ASSERT_FALSE(shapefile[".shp"].empty());
    struct Case {
        std::vector<std::string> args;
        const char* says;
    };
    // In the copy cases "-of GTiff" gets past the extension check that stops the first case, so
    // they reach the check of what the target really is. With --overwrite on all of them, the flag
    // is shown to permit replacing a file of the same kind only.
    const std::vector<Case> cases = {
        {{"rasterize", Path("polys.shp"), "--cell", "5", "--out", Path("polys.shp"), "--overwrite"}, "not a GeoTIFF extension"},
        {{"copy", Path("a.tif"), Path("polys.shp"), "-of", "GTiff", "--overwrite"}, "is a table or feature class"},
        {{"copy", Path("a.tif"), Path("polys.dbf"), "-of", "GTiff", "--overwrite"}, "is a table or feature class"},
        {{"zonal", Path("zones.tif"), Path("a.tif"), "-o", Path("polys.dbf"), "--overwrite"}, "belongs to the shapefile"},
        {{"zonal", Path("zones.tif"), Path("a.tif"), "--save-state", Path("b.tif"), "--overwrite"}, "is a raster"},
    };
    const std::string bBefore = FileText(Path("b.tif"));
    for (const Case& c : cases) {
        const HostRun run = RunHost(c.args);
        EXPECT_EQ(run.exitCode, 2) << Describe(run);
        EXPECT_NE(run.err.find(c.says), std::string::npos) << Describe(run);
    }
    for (const auto& [ext, bytes] : shapefile) EXPECT_EQ(FileText(Path("polys" + ext)), bytes) << ext;
    EXPECT_EQ(FileText(Path("b.tif")), bBefore);
    EXPECT_FALSE(HasStaging(folder));
}

TEST_F(HostOutputs, TheOutputFolderIsCheckedBeforeTheRun) {
    // An ordinary file in the place of a folder, so that "plain/out.csv" has a parent that exists
    // but cannot hold it.
    std::ofstream(Path("plain")) << "a file, not a folder";
    const std::vector<std::vector<std::string>> cases = {
        {"copy", Path("a.tif"), Path("missing/out.tif")},
        {"zonal", Path("zones.tif"), Path("a.tif"), "-o", Path("plain/out.csv")},
        {"calc", Path("missing/sum.tif"), "=", Path("a.tif"), "+", Path("b.tif")},
    };
    for (const auto& args : cases) {
        const HostRun run = RunHost(args);
        // Exit code 1, not 2: the command line itself is well formed, and it is the file system
        // that stands in the way.
        EXPECT_EQ(run.exitCode, 1) << Describe(run);
        EXPECT_NE(run.err.find("error: cannot write"), std::string::npos) << Describe(run);
        EXPECT_EQ(run.err.find("Parallel Processing Factor"), std::string::npos) << "the run went ahead";
    }
}

TEST_F(HostOutputs, InterruptLeavesTheTargetUntouchedAndNoTemporary) {
    // Large enough that one task takes a moment.
    constexpr LONG kSide = 3000;
    std::vector<double> values(size_t(kSide) * kSide);
    for (size_t i = 0; i < values.size(); ++i) values[i] = double(i % 977);
    dalk::test::MakeGeoTiff(Path("big.tif"), PT_FLOAT, kSide, kSide, values);
    const std::string out = Path("out.tif");
    // A target with known content, so that any write to it before the final rename would show.
    std::ofstream(out) << "the result of yesterday";
    struct Case {
        int signal;
        std::vector<std::string> args;
        bool duringEncoding;  // signalled while the output is re-encoded for -co, after the library wrote it
    };
    // Four cases are signalled as soon as staging begins, the last one only while its output is
    // compressed. The single thread, the one-row blocks and the highest deflate level draw the
    // work out, so that the signal arrives before the run is over.
    const std::vector<Case> cases = {
        {SIGINT, {"calc", out, "=", Path("big.tif"), "+", "1", "--threads", "1", "--overwrite"}, false},
        {SIGTERM, {"calc", out, "=", Path("big.tif"), "+", "1", "--threads", "1", "--overwrite"}, false},
        {SIGINT, {"copy", Path("big.tif"), out, "--threads", "1", "--block-rows", "1", "--overwrite"}, false},
        {SIGINT, {"zonal", Path("big.tif"), Path("big.tif"), "--stats", "mean", "--raster", "mean", out, "--overwrite"}, false},
        {SIGINT, {"copy", Path("big.tif"), out, "-co", "COMPRESS=DEFLATE", "-co", "ZLEVEL=9", "--overwrite"}, true},
    };
    // The staging folder appears once the checks passed and the run begins; its "encoded"
    // folder once the library's part is done.
    auto staged = [&](bool encoding) {
        // With encoding set, the staging folder alone is not enough: it must already contain
        // "encoded".
        for (const std::string& name : FolderEntries(folder))
            if (name[0] == '.' && (!encoding || std::filesystem::exists(folder + "/" + name + "/encoded"))) return true;
        return false;
    };
    for (const Case& c : cases) {
        HostProcess host(c.args);
        // kill treats 0 and negative ids as process groups, and -1 as every process it may signal.
        // A failed start must therefore end the test before the kill below.
        ASSERT_GT(host.Pid(), 0);
        bool ready = false;
        // Polls in short steps so that the signal falls early in the run, and gives up after 4000
        // waits of 2 ms, about 8 seconds. A run that ended before its staging was seen also ends
        // up here, with ready still false.
        for (int wait = 0; wait < 4000 && !ready; ++wait) {
            ready = staged(c.duringEncoding);
            if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        ASSERT_TRUE(ready) << c.args[0];
        kill(host.Pid(), c.signal);
        const HostRun run = host.Wait();
        // The shell's convention for a process ended by a signal: SIGINT (2) gives 130, SIGTERM
        // (15) gives 143.
        EXPECT_EQ(run.exitCode, 128 + c.signal) << Describe(run);
        EXPECT_NE(run.err.find("interrupted"), std::string::npos) << Describe(run);
        EXPECT_EQ(FileText(out), "the result of yesterday") << c.args[0];
        EXPECT_FALSE(HasStaging(folder)) << c.args[0];
    }
}

TEST_F(HostOutputs, ConcurrentRunsOfOneOutputEachEndWhole) {
    const std::string out = Path("same.tif");
    for (int round = 0; round < 3; ++round) {
        // Each round starts without the output. remove does not mind a missing file, as in the
        // first round.
        std::filesystem::remove(out);
        // Without --overwrite one run wins, the other fails: never success without the file.
        HostProcess first({"copy", Path("a.tif"), out}), second({"copy", Path("b.tif"), out});
        // Both processes are already running when the first Wait is called, so their runs can
        // overlap.
        const HostRun one = first.Wait(), two = second.Wait();
        // Adds two truth values: exactly one run may succeed. An ASSERT, because the choice of
        // winner and loser below makes no sense otherwise.
        ASSERT_EQ((one.exitCode == 0) + (two.exitCode == 0), 1) << Describe(one) << Describe(two);
        const HostRun& failed = one.exitCode == 0 ? two : one;
        // Timing decides which message appears: the loser may find the target already there when
        // it starts, or only when it tries to put its own output in place.
        EXPECT_TRUE(failed.err.find("exists") != std::string::npos ||
                    failed.err.find("made by someone else") != std::string::npos)
            << Describe(failed);
        // The loser prints no success line: what a run prints is shown only once its output is in place.
        EXPECT_EQ(failed.out.find("copied"), std::string::npos) << Describe(failed);
        EXPECT_NE((one.exitCode == 0 ? one : two).out.find("copied"), std::string::npos);
        ExpectRasterHolds(out, one.exitCode == 0 ? a : b);

        // With --overwrite both runs must succeed, and the one that renames last stays.
        HostProcess third({"copy", Path("a.tif"), out, "--overwrite"}), fourth({"copy", Path("b.tif"), out, "--overwrite"});
        const HostRun three = third.Wait(), four = fourth.Wait();
        ASSERT_EQ(three.exitCode, 0) << Describe(three);
        ASSERT_EQ(four.exitCode, 0) << Describe(four);
        const auto raster = ReadRaster(out);
        ASSERT_TRUE(raster.opened);
        // Cell 0 is valid in both grids and differs (-24.75 in a, 0.5 in b), so it tells whose
        // raster this is. The full comparison then fails on any mixture of the two.
        const bool isA = raster.values[0] == a.values[0];
        ExpectRasterHolds(out, isA ? a : b);
    }
    EXPECT_FALSE(HasStaging(folder));
}

TEST_F(HostOutputs, RasterOutputsAreTiledGeoTiffsAndTakeCreationOptions) {
    HostRun run = RunHost({"copy", Path("a.tif"), Path("plain.tif")});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    auto raster = ReadRaster(Path("plain.tif"));
    // The block size is a full 256 by 256 although the raster is only 200 rows high, which tells
    // tiles from strips.
    EXPECT_EQ(raster.blockX, 256);
    EXPECT_EQ(raster.blockY, 256);
    ExpectRasterHolds(Path("plain.tif"), a);

    // After "--" the second "-co" and its value are operands, which calc refuses. The run must
    // also leave no packed.tif, or the next one, which has no --overwrite, would be refused.
    run = RunHost({"calc", Path("packed.tif"), "=", Path("a.tif"), "+", "0", "-co", "COMPRESS=DEFLATE", "--", "-co",
                   "BLOCKYSIZE=32"});
    EXPECT_EQ(run.exitCode, 2) << "-co after -- is no option: " << Describe(run);
    // Adding 0 leaves the cells as they were, so the result can be compared with a while block
    // size and compression change.
    run = RunHost({"calc", Path("packed.tif"), "=", Path("a.tif"), "+", "0", "-co", "COMPRESS=DEFLATE", "-co",
                   "BLOCKXSIZE=64", "-co", "BLOCKYSIZE=32"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    raster = ReadRaster(Path("packed.tif"));
    EXPECT_EQ(raster.compression, "DEFLATE");
    EXPECT_EQ(raster.blockX, 64);
    EXPECT_EQ(raster.blockY, 32);
    ExpectRasterHolds(Path("packed.tif"), a);

    // PNG stores whole numbers, hence --type u8. Only the format of the result is checked, not its
    // cells.
    run = RunHost({"copy", Path("a.tif"), Path("a8.png"), "--type", "u8", "-of", "PNG"});
    ASSERT_EQ(run.exitCode, 0) << Describe(run);
    GDALDatasetH png = GDALOpen(Path("a8.png").c_str(), GA_ReadOnly);
    ASSERT_NE(png, nullptr);
    EXPECT_STREQ(GDALGetDriverShortName(GDALGetDatasetDriver(png)), "PNG");
    GDALClose(png);

    struct Refused {
        std::vector<std::string> args;
        const char* says;
    };
    // A .png name is refused only without -of; the run above wrote one with "-of PNG".
    const std::vector<Refused> refused = {
        {{"copy", Path("a.tif"), Path("x.png")}, "not a GeoTIFF extension"},
        {{"copy", Path("a.tif"), Path("x.tif"), "-of", "NoSuchFormat"}, "is not a raster format"},
        {{"copy", Path("a.tif"), Path("x.tif"), "-co", "COMPRESS"}, "-co takes NAME=VALUE"},
    };
    for (const Refused& r : refused) {
        run = RunHost(r.args);
        EXPECT_EQ(run.exitCode, 2) << Describe(run);
        EXPECT_NE(run.err.find(r.says), std::string::npos) << Describe(run);
    }
    // A refusal must not leave even an empty file under the requested name.
    EXPECT_FALSE(std::filesystem::exists(Path("x.png")));
    EXPECT_FALSE(std::filesystem::exists(Path("x.tif")));
    EXPECT_FALSE(HasStaging(folder));
}

}  // namespace
