// Stacks written by StackMake and the MakeStack command, read back with GDAL (bands, their
// order, cells, NoData) and through the host (its format), the stack table's members, the
// refusals that leave nothing; and the StatementFile command's path through GRIDENG_Call 34.
#include "tests/legacy/engine_fixture.h"

#include "callbacks/info_table_hooks.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/host/host.h"
#include "platform/tolvek/bstring.h"
#include "tests/support/dbf_files.h"

#include <cstring>
#include <filesystem>

namespace dalk::enginetest {
namespace {
namespace fs = std::filesystem;

// Writes three grids of equal size whose formulas differ, so a swapped band shows up: at column 1,
// row 0 they hold 10, 0.5 and 7. ExpectStack then checks a stack against the list of grid indexes
// it should contain.
class EngineStack : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        // The first grid has NoData on its diagonal, the second is the only float one. Between
        // them they cover NoData and mixed types within one stack.
        grids = {MakeGrid(5, 4, false, [](int32_t c, int32_t r) { return c * 10 + r; },
                          [](int32_t c, int32_t r) { return c == r; }),
                 MakeGrid(5, 4, true, [](int32_t c, int32_t r) { return c * 0.5 - r * 1.25; }),
                 MakeGrid(5, 4, false, [](int32_t c, int32_t r) { return 7 - c * r; })};
        for (size_t i = 0; i < grids.size(); ++i) WriteGrid(Path("g" + std::to_string(i)), grids[i]);
    }
    std::vector<std::string> Entries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
    // The stack's bands, in order, against the members named by index.
    void ExpectStack(const std::string& stack, const std::vector<size_t>& members) {
        GDALDatasetH dataset = GDALOpen(stack.c_str(), GA_ReadOnly);
        ASSERT_NE(nullptr, dataset) << stack;
        ASSERT_EQ(static_cast<int>(members.size()), GDALGetRasterCount(dataset));
        // One float member makes every band of the stack float. Members 2, 1, 0 therefore give
        // Float32, while 0 and 2 alone give Int32.
        const bool anyFloat =
            std::any_of(members.begin(), members.end(), [&](size_t m) { return grids[m].isFloat; });
        for (size_t b = 0; b < members.size(); ++b) {
            const Grid& grid = grids[members[b]];
            // GDAL counts bands from 1, the member list from 0.
            GDALRasterBandH band = GDALGetRasterBand(dataset, static_cast<int>(b) + 1);
            EXPECT_EQ(anyFloat ? GDT_Float32 : GDT_Int32, GDALGetRasterDataType(band));
            int hasNoData = 0;
            const double noData = GDALGetRasterNoDataValue(band, &hasNoData);
            std::vector<double> cells(grid.values.size());
            ASSERT_EQ(CE_None, GDALRasterIO(band, GF_Read, 0, 0, 5, 4, cells.data(), 5, 4, GDT_Float64, 0, 0));
            for (size_t i = 0; i < cells.size(); ++i) {
                if (!grid.Valid(i)) {
                    // The band must declare a NoData value as well as hold it, or a reader could
                    // not tell the cell from data.
                    EXPECT_TRUE(hasNoData && cells[i] == noData) << b << " " << i;
                } else {
                    // Both sides go through float because a member's cells may have been stored in
                    // single precision.
                    EXPECT_EQ(static_cast<float>(grid.values[i]), static_cast<float>(cells[i])) << b << " " << i;
                }
            }
        }
        GDALClose(dataset);
        // The table beside the stack has the single field GRID, with one row per band in band
        // order holding the member's full path.
        const dalk::test::Dbf table = dalk::test::ReadDbf(stack + ".stk.dbf");
        ASSERT_EQ(std::vector<std::string>{"GRID"}, dalk::test::FieldNames(table));
        ASSERT_EQ(members.size(), table.rows.size());
        for (size_t b = 0; b < members.size(); ++b) EXPECT_EQ(Path("g" + std::to_string(members[b])), table.rows[b][0]);
    }
    std::vector<Grid> grids;
};

TEST_F(EngineStack, StackMakeWritesBandsInOrderAndTheHostCallsItAStack) {
    char names[4][260] = {};
    // Filled in reverse, g2 to g0, so a writer that sorted its members would fail. The fourth
    // buffer keeps its zeros and is the empty one.
    for (size_t i : {0u, 1u, 2u}) std::strcpy(names[i], Path("g" + std::to_string(2 - i)).c_str());
    // An empty buffer is passed over.
    int32_t word = -1;
    // The count passed is the number of buffers, 4; word comes back as the number of members used,
    // 3. Its start value of -1 shows that it was written.
    ASSERT_EQ(0, StackMake(Path("s").c_str(), "Index", 1, 4, &word, names));
    EXPECT_EQ(3, word);
    ExpectStack(Path("s"), {2, 1, 0});
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(Path("s"), &dataset));
    BString format;
    ASSERT_EQ(S_OK, dataset->get_Format(&format));
    EXPECT_EQ(L"GRID Stack 7.x", std::wstring(format.c_str()));
    BString single;
    ComPtr<IRasterDataset> member;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(Path("g0"), &member));
    member->get_Format(&single);
    // A single grid opened the same way must keep its own format name, so the stack's name is not
    // just given to whatever is opened.
    EXPECT_EQ(L"GRID", std::wstring(single.c_str()));
}

TEST_F(EngineStack, MakeStackCommandIsTheSameWriter) {
    ASSERT_EQ(0, Run("MakeStack " + Path("t") + " LIST " + Path("g0") + " " + Path("g2")))
        << testing::PrintToString(HookLog::Messages());
    // Leaving out g1 shows that the command takes the listed members, not the whole folder, and
    // covers the integer case.
    ExpectStack(Path("t"), {0, 2});
}

TEST_F(EngineStack, RefusalsLeaveNothing) {
    const std::vector<std::string> before = Entries();
    char names[2][260] = {};
    std::strcpy(names[0], Path("g0").c_str());
    int32_t word = 0;
    // A count of zero or below is refused even though the first buffer names a valid grid.
    EXPECT_EQ(-1, StackMake(Path("s").c_str(), "Index", 1, 0, &word, names));
    EXPECT_EQ(-1, StackMake(Path("s").c_str(), "Index", 1, -3, &word, names));
    // A buffer without its terminator.
    std::memset(names[1], 'a', sizeof names[1]);
    EXPECT_EQ(-1, StackMake(Path("s").c_str(), "Index", 1, 2, &word, names));
    // A member on another grid, and a missing one.
    WriteGrid(Path("other"), MakeGrid(3, 3, false, [](int32_t, int32_t) { return 1; }));
    // Copying a name in also ends the buffer again after the unterminated case. This grid is 3 x 3
    // where the first member is 5 x 4.
    std::strcpy(names[1], Path("other").c_str());
    EXPECT_EQ(-1, StackMake(Path("s").c_str(), "Index", 1, 2, &word, names));
    std::strcpy(names[1], Path("missing").c_str());
    EXPECT_EQ(-1, StackMake(Path("s").c_str(), "Index", 1, 2, &word, names));
    // The command needs both the LIST keyword and at least one member; these two lines drop one of
    // them in turn.
    EXPECT_NE(0, Run("MakeStack " + Path("s") + " LIST"));
    EXPECT_NE(0, Run("MakeStack " + Path("s") + " " + Path("g0")));
    // This grid was added after the first listing, so it has to go before the two are compared.
    fs::remove(Path("other"));
    EXPECT_EQ(before, Entries());
}

TEST_F(EngineStack, StatementFileHandsItsPathThroughSlot34) {
    // The command hands its path to whatever function is in slot 34, so the setter must be
    // installed before the first Run.
    CALL_SetCall(GRIDENG_Call(), 34, CALL_AsFunction(&SetEngineWorkspacePath));
    // Blanks around the path are dropped, but the one inside the file name must survive.
    ASSERT_EQ(0, Run("StatementFile   " + Path("a file.txt") + "  "));
    EXPECT_EQ(Path("a file.txt"), dalk::EngineWorkspacePath());
    EXPECT_NE(0, Run("StatementFile"));
    // A path the buffer cannot hold is refused, and the old one is not kept half-written.
    EXPECT_NE(0, Run("StatementFile /" + std::string(300, 'x')));
    // The refused path also clears the one set earlier, so a caller sees an empty path rather than
    // a stale or cut one.
    EXPECT_EQ("", dalk::EngineWorkspacePath());
}

}  // namespace
}  // namespace dalk::enginetest
