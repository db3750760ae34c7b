// Projection comparison: the comparison levels over pairs of real spatial references, the
// reference the engine checks a statement's datasets against, copying it to an output,
// the mismatch message, and the grid-engine callbacks that let symbols pass.
#include "callbacks/projection_compare.h"
#include "platform/host/legacy_rasters.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/legacy_log.h"
#include "platform/legacy/lumbro/lumbro_projection.h"
#include "platform/legacy/velkor/velkor.h"
#include "server/module.h"
#include "tests/support/host_rasters.h"
#include "tests/support/srs_grids.h"

#include <gtest/gtest.h>
#include <ogr_spatialref.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

using dalk::test::WriteSrsGrid;
using dalk::test::WktOfEpsg;

// The list is static and outlives a test, so SetUp clears it. A test that makes several
// comparisons clears it again wherever it checks the whole record.
std::vector<std::string>& Sent() {
    static std::vector<std::string> lines;
    return lines;
}
// A hook receives only the text, so the slot number is a template argument and each slot gets a
// function of its own. Record<18> called with "GRID" adds "18 GRID", which keeps both the slot and
// the order of calls.
template <int Slot>
void Record(const char* text) { Sent().push_back(std::to_string(Slot) + " " + text); }

// Two calls that differ only in dz give references with the same datum and a different shift. The
// text exported by GDAL is copied into the string before CPLFree releases it.
std::string WithShift(int epsg, double dz) {
    OGRSpatialReference srs;
    srs.importFromEPSG(epsg);
    srs.SetTOWGS84(1, 2, dz);
    char* text = nullptr;
    srs.exportToWkt(&text);
    std::string wkt = text;
    CPLFree(text);
    return wkt;
}

class ProjectionTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Tests lean on the state these resets leave: CopyReferenceToAnOutput expects no reference
        // to be set, and ReferenceIsTheFirstDatasetWithAProjection expects level 2, although the
        // levels test ends at level 3.
        dalk::legacy::ResetForTests();
        dalk::legacy::ResetProjectionState();
        dalk::legacy::FillProjectionTable();
        mesclrC();
        Sent().clear();
        // Slot 18 receives the kind and the name of a dataset, slot 24 the copy message, and slot
        // 26 the text of a failure.
        CALL_SetCall(GRIDIO_Call(), 18, CALL_AsFunction(&Record<18>));
        CALL_SetCall(GRIDIO_Call(), 24, CALL_AsFunction(&Record<24>));
        CALL_SetCall(GRIDIO_Call(), 26, CALL_AsFunction(&Record<26>));
        folder = dalk::test::TempFolder();
    }
    void TearDown() override {
        dalk::legacy::ResetForTests();
        dalk::legacy::ResetProjectionState();
        mesclrC();
    }
    // An in-memory grid keeps its spatial reference exactly (GeoTIFF keys drop a datum shift).
    static std::string MemGrid(const std::string& name, const std::string& wkt) {
        GDALDatasetH dataset = GDALCreate(GDALGetDriverByName("MEM"), "", 3, 2, 1, GDT_Float32, nullptr);
        // Origin and cell size in GDAL's order: x runs from 500000 to 500030 over 3 columns, y
        // from 4000000 down to 3999980 over 2 rows.
        double transform[6] = {500000, 10, 0, 4000000, 0, -10};
        GDALSetGeoTransform(dataset, transform);
        GDALSetProjection(dataset, wkt.c_str());
        EXPECT_EQ(dalkInMemoryRaster(kDalkInMemoryRegister, name.c_str(), dataset, nullptr, nullptr), 0);
        return "in_memory\\" + name;
    }
    // An empty wkt gives a grid without a spatial reference, which is how the tests make a dataset
    // with a missing projection.
    std::string Grid(const std::string& name, const std::string& wkt) {
        const std::string path = folder + "/" + name;
        WriteSrsGrid(path, wkt);
        return path;
    }
    // The level is passed by address and stays in force for later comparisons until it is set
    // again.
    static void SetLevel(int32_t level) { prj_set_cmplvl_(&level); }
    static std::string Pending() {
        char buffer[1024];
        meslstC(buffer);
        return buffer;
    }
    std::string folder;
};

// Each pair is compared at all four levels. The expected result is worked out from GDAL's view of
// the two references, and a mismatch must also send exactly one complete message.
TEST_F(ProjectionTest, LevelsOverPairsOfSpatialReferences) {
    struct Pair {
        const char* label;
        std::string a, b;
    };
    const std::string utm33 = WktOfEpsg(32633), utm34 = WktOfEpsg(32634);
    const Pair pairs[] = {
        {"same", utm33, WktOfEpsg(32633)},
        {"same datum, other zone", utm33, utm34},
        {"same datum, other projection", utm33, WktOfEpsg(3857)},
        {"other datum", WktOfEpsg(4326), WktOfEpsg(4267)},
        {"other datum shift", WithShift(4267, 3), WithShift(4267, 4)},
        {"same datum shift", WithShift(4267, 3), WithShift(4267, 3)},
        {"second missing", utm33, ""},
        {"first missing", "", utm33},
        {"both missing", "", ""},
    };
    int index = 0;
    for (const Pair& pair : pairs) {
        const std::string id = std::to_string(index++);
        // Looking at the first reference is enough, because the pairs with a shift have one on
        // both sides.
        const bool inMemory = pair.a.find("TOWGS84") != std::string::npos;
        const std::string a = inMemory ? MemGrid("a" + id, pair.a) : Grid("a" + id + ".tif", pair.a);
        const std::string b = inMemory ? MemGrid("b" + id, pair.b) : Grid("b" + id + ".tif", pair.b);
        // For files the expectation comes from what was read back, since the GeoTIFF may not carry
        // the reference exactly as it was given.
        const std::string wktA = inMemory ? pair.a : dalk::test::WktOfFile(a);
        const std::string wktB = inMemory ? pair.b : dalk::test::WktOfFile(b);
        for (int32_t level : {0, 1, 2, 3}) {
            SCOPED_TRACE(std::string(pair.label) + ", level " + std::to_string(level));
            // GDAL's own comparison of what the files carry, with the level's rule for a
            // dataset without one.
            bool match;
            // Level 1 accepts everything. With one reference missing, level 2 also accepts, while
            // 0 and 3 refuse. With both missing, 0 and 2 accept and 3 still refuses. Where both
            // are present, levels 0, 2 and 3 all follow GDAL's comparison.
            if (level == 1) match = true;
            else if (wktA.empty() || wktB.empty())
                match = level == 2 || (level != 3 && wktA.empty() && wktB.empty());
            else match = dalk::test::SameSrs(wktA, wktB);
            SetLevel(level);
            Sent().clear();
            EXPECT_EQ(PrjCompareDatasets(a.c_str(), 3, b.c_str(), 3), match ? 0 : -1);
            if (match) {
                EXPECT_TRUE(Sent().empty());
            } else {
                // Kind and name go out as four separate calls to slot 18, first dataset before
                // second. The text for slot 26 follows with its %1% to %4% markers still unfilled.
                const std::vector<std::string> expected = {"18 GRID", "18 " + a, "18 GRID", "18 " + b,
                                                           "26 Projections for %1% %2% and %3% %4% do NOT match."};
                EXPECT_EQ(Sent(), expected);
            }
        }
    }
    // The fixtures cover both outcomes.
    EXPECT_FALSE(dalk::test::SameSrs(utm33, utm34));
    // If these two counted as equal, the shift pair above would expect a match at every level and
    // no longer test a differing shift.
    EXPECT_FALSE(dalk::test::SameSrs(WithShift(4267, 3), WithShift(4267, 4)));
    // The numbers are the positions of the two shift pairs in the array, counted from 0. A pair
    // inserted before them moves the numbers, and this list has to follow.
    for (const char* name : {"a4", "b4", "a5", "b5"}) dalkInMemoryRaster(kDalkInMemoryRemove, name, nullptr, nullptr, nullptr);
}

TEST_F(ProjectionTest, MismatchNamesKindsAndDatasetsInOrder) {
    const std::string grid = Grid("g.tif", WktOfEpsg(32633));
    const std::string stack = Grid("s.tif", WktOfEpsg(4326));
    // Cleared after the grids are written, so that the pending list and severity checked below
    // belong to the comparison alone.
    mesclrC();
    // Kind 3 is reported as GRID and kind 7 as STACK.
    EXPECT_EQ(PrjCompareDatasets(grid.c_str(), 3, stack.c_str(), 7), -1);
    const std::vector<std::string> expected = {"18 GRID", "18 " + grid, "18 STACK", "18 " + stack,
                                               "26 Projections for %1% %2% and %3% %4% do NOT match."};
    EXPECT_EQ(Sent(), expected);
    // Through the hooks only: the pending list as well would show it twice.
    EXPECT_EQ(Pending(), "");
    EXPECT_EQ(messevC(), 0);
}

int32_t s_reads = 0;
// Takes the place of entry 0 of the projection table, through which datasets are read. The counter
// shows whether a comparison got as far as reading.
void CountingRecord(const char*, const int32_t*, double*, double*, double*, int32_t*, int32_t* code, int32_t*,
                    int32_t*, double*, int32_t*, double*, char*, int32_t*, double*, char*, int32_t*, int32_t*,
                    int32_t*, int32_t*, int32_t*, int32_t* status, int32_t, int32_t, int32_t) {
    ++s_reads;
    *code = 7;
    *status = -1;   // every read would be a mismatch
}

// Equal name and kind, a blank name, and names such as __1000001 must be settled before any read.
// A single read would give -1 through the replaced entry and raise the counter.
TEST_F(ProjectionTest, SameDatasetBlankNameAndSymbolsReadNothing) {
    CALL_SetCall(PROJECT_Call(), 0, CALL_AsFunction(&CountingRecord));
    s_reads = 0;
    EXPECT_EQ(PrjCompareDatasets("x.tif", 3, "x.tif", 3), 0);
    EXPECT_EQ(PrjCompareDatasets("x.tif", 3, " ", 3), 0);
    EXPECT_EQ(GRIDENG_Callback52("__1000001", 3), 0);
    EXPECT_EQ(GRIDENG_Callback49("x.tif", 3, "__1000002", 3), 0);
    EXPECT_EQ(GRIDENG_Callback49("__1000002", 3, "x.tif", 3), 0);
    EXPECT_EQ(GRIDENG_Callback53("__1000001", 3), 0);
    EXPECT_EQ(s_reads, 0);
    // The same name of another kind is another dataset, and is read.
    EXPECT_EQ(PrjCompareDatasets("x.tif", 3, "x.tif", 7), -1);
    EXPECT_EQ(s_reads, 1);   // the first unread dataset ends the comparison
    // An empty entry 0 reads every dataset as one without a projection.
    CALL_SetCall(PROJECT_Call(), 0, nullptr);
    // Neither dataset has a projection now, so the level alone decides: 3 refuses the pair and 2
    // accepts it.
    SetLevel(3);
    EXPECT_EQ(PrjCompareDatasets("x.tif", 3, "y.tif", 3), -1);
    SetLevel(2);
    EXPECT_EQ(PrjCompareDatasets("x.tif", 3, "y.tif", 3), 0);
}

TEST_F(ProjectionTest, ReferenceIsTheFirstDatasetWithAProjection) {
    const std::string none = Grid("none.tif", "");
    const std::string a = Grid("a.tif", WktOfEpsg(32633));
    const std::string a2 = Grid("a2.tif", WktOfEpsg(32633));
    const std::string b = Grid("b.tif", WktOfEpsg(32634));
    EXPECT_EQ(PrjResetReference(), 0);
    EXPECT_EQ(PrjCompareWithReference(none.c_str(), 3), 0);   // becomes the reference
    EXPECT_EQ(PrjCompareWithReference(a.c_str(), 3), 0);      // level 2; takes its place
    EXPECT_EQ(PrjCompareWithReference(a2.c_str(), 3), 0);
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(PrjCompareWithReference(b.c_str(), 3), -1);
    // Four calls to slot 18 and one to slot 26. The assertion also guards the indexing below.
    ASSERT_EQ(Sent().size(), 5u);
    EXPECT_EQ(Sent()[1], "18 " + a);   // the reference comes first
    EXPECT_EQ(Sent()[3], "18 " + b);

    char name[PRJ_NameLength];
    int32_t kind = 0, code = 0;
    // This runs after the mismatch with b, so it also shows that a refused dataset does not
    // replace the reference. Only the first a.size() characters of the buffer are compared; what
    // follows the name is not looked at.
    prj_get_cmp1_(name, &kind, &code, PRJ_NameLength);
    EXPECT_EQ(std::string(name, a.size()), a);
    EXPECT_NE(code, PRJ_NoProjection);

    // After a reset the next dataset is the reference again.
    EXPECT_EQ(GRIDENG_Callback51(), 0);
    // The order is now b before a. Had the old reference survived the reset, b would be refused
    // here instead of a on the next line.
    EXPECT_EQ(GRIDENG_Callback52(b.c_str(), 3), 0);
    EXPECT_EQ(GRIDENG_Callback52(a.c_str(), 3), -1);
}

TEST_F(ProjectionTest, LongNamesAreNotCut) {
    std::string deep = folder;
    while (deep.size() < 300) deep += "/folder_with_a_long_name";
    std::filesystem::create_directories(deep);
    const std::string far = deep + "/g.tif";
    WriteSrsGrid(far, WktOfEpsg(32633));
    const std::string near = Grid("n.tif", WktOfEpsg(32633));
    ASSERT_GT(far.size(), static_cast<size_t>(PRJ_NameLength));
    EXPECT_EQ(PrjCompareDatasets(near.c_str(), 3, far.c_str(), 3), 0);
    EXPECT_EQ(PrjCompareWithReference(far.c_str(), 3), 0);
    EXPECT_EQ(PrjCompareWithReference(near.c_str(), 3), 0);
    const std::string other = Grid("o.tif", WktOfEpsg(32634));
    EXPECT_EQ(PrjCompareWithReference(other.c_str(), 3), -1);
    ASSERT_GE(Sent().size(), 2u);
    // The full path shows that the stored name was not cut. It also shows that far was read with
    // its projection, since otherwise near would have taken its place as reference.
    EXPECT_EQ(Sent()[1], "18 " + far);
}

TEST_F(ProjectionTest, CopyReferenceToAnOutput) {
    const std::string a = Grid("a.tif", WktOfEpsg(32633));
    const std::string out = Grid("out.tif", "");
    EXPECT_EQ(PrjCopyReferenceTo(out.c_str(), 3), -1);   // no reference yet

    ASSERT_EQ(PrjCompareWithReference(a.c_str(), 3), 0);
    EXPECT_EQ(PrjCopyReferenceTo(out.c_str(), 3), 0);
    EXPECT_TRUE(dalk::test::SameSrs(dalk::test::WktOfFile(out), dalk::test::WktOfFile(a)));
    // The whole record is compared, so a successful copy sends this one line and no mismatch
    // message, although the target differed from the reference.
    EXPECT_EQ(Sent(), std::vector<std::string>{"24 copy projection"});
    Sent().clear();
    EXPECT_EQ(GRIDENG_Callback53(out.c_str(), 3), 0);   // already carries it: nothing copied
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(PrjCopyReferenceTo(a.c_str(), 3), 0);      // the reference itself

    // A missing target is a failure with GDAL's reason.
    EXPECT_EQ(PrjCopyReferenceTo((folder + "/missing.tif").c_str(), 3), -1);
    ASSERT_FALSE(Sent().empty());
    // rfind with position 0 tests for a prefix, which leaves the reason at the end of the message
    // free to vary.
    EXPECT_EQ(Sent().back().rfind("26 Unable to copy the projection of " + a, 0), 0u) << Sent().back();

    // A reference that is gone and a target that is not there give no path to compare:
    // that is a failure, not two equal blank paths.
    std::filesystem::remove(a);
    EXPECT_EQ(PrjCopyReferenceTo((folder + "/missing.tif").c_str(), 3), -1);
}

int32_t s_compares = 0;
// Counts the call and passes it on, so the engine still gets the real result of the comparison.
int32_t CountingCompare(const char* name, int32_t kind) {
    ++s_compares;
    return GRIDENG_Callback52(name, kind);
}

TEST_F(ProjectionTest, EngineChecksItsDatasetsThroughTheCallbacks) {
    CALL_SetCall(GRIDENG_Call(), 51, CALL_AsFunction(&GRIDENG_Callback51));
    CALL_SetCall(GRIDENG_Call(), 52, CALL_AsFunction(&CountingCompare));
    CALL_SetCall(GRIDENG_Call(), 53, CALL_AsFunction(&GRIDENG_Callback53));
    const std::string a = Grid("a.tif", WktOfEpsg(32633));
    const std::string b = Grid("b.tif", WktOfEpsg(32634));
    const std::string c = Grid("c.tif", WktOfEpsg(32633));
    const std::string out = folder + "/o.tif";

    s_compares = 0;
    EXPECT_EQ(GridEval((out + " = " + a + " + " + b).c_str(), 0, 0), -1);
    // The first call makes a the reference and the second refuses b. The statement then fails
    // before an output exists.
    EXPECT_EQ(s_compares, 2);
    EXPECT_FALSE(std::filesystem::exists(out));
    const std::vector<std::string> expected = {"18 GRID", "18 " + a, "18 GRID", "18 " + b,
                                               "26 Projections for %1% %2% and %3% %4% do NOT match."};
    EXPECT_EQ(Sent(), expected);   // once: the engine adds nothing of its own

    // The reference starts again with every statement.
    Sent().clear();
    s_compares = 0;
    ASSERT_EQ(GridEval((out + " = " + b + " + " + b).c_str(), 0, 0), 0);
    // A dataset used twice in a statement is checked once.
    EXPECT_EQ(s_compares, 1);
    // The statement before had b as its reference. Zone 33 inputs pass here only because the
    // engine starts a new one.
    ASSERT_EQ(GridEval((out + " = " + a + " - " + c).c_str(), 0, 0), 0);
    EXPECT_TRUE(dalk::test::SameSrs(dalk::test::WktOfFile(out), dalk::test::WktOfFile(a)));
    EXPECT_TRUE(Sent().empty());
}

// Serves only as an address that differs from GRIDENG_Callback52.
int32_t ForeignCompare(const char*, int32_t) { return 99; }

TEST_F(ProjectionTest, StartupInstallsTheCallbacksAndTheProjectionTable) {
    CALL_SetCall(GRIDENG_Call(), 52, CALL_AsFunction(&ForeignCompare));   // replaced all the same
    CALL_SetCall(PROJECT_Call(), 0, nullptr);
    dalk::server::ModuleState state;
    state.hookRows = dalk::server::ModuleHookRows();
    dalk::server::RunLegacyStartup(state);
    // Entries 35 and 53 hold the same function.
    const std::pair<int32_t, CALL_Function> expected[] = {
        {35, CALL_AsFunction(&GRIDENG_Callback53)}, {49, CALL_AsFunction(&GRIDENG_Callback49)},
        {50, CALL_AsFunction(&GRIDENG_Callback50)}, {51, CALL_AsFunction(&GRIDENG_Callback51)},
        {52, CALL_AsFunction(&GRIDENG_Callback52)}, {53, CALL_AsFunction(&GRIDENG_Callback53)},
    };
    for (const auto& [index, function] : expected) EXPECT_EQ(CALL_GetCall(GRIDENG_Call(), index), function) << index;
    // This entry was emptied above, so a function here was put in by the startup and is not left
    // over from SetUp.
    EXPECT_NE(CALL_GetCall(PROJECT_Call(), 0), nullptr);
    EXPECT_NE(CALL_GetCall(PROJECT_Call(), 4), nullptr);
}

}  // namespace
