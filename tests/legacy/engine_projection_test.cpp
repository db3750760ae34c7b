// The engine's projection rule without the library's callbacks: datasets of a statement
// in different spatial references fail it before any output exists; otherwise the output
// carries the first spatial reference known.
#include "platform/legacy/lumbro/lumbro_projection.h"
#include "tests/legacy/engine_fixture.h"
#include "tests/support/srs_grids.h"

#include <filesystem>

namespace dalk::enginetest {
namespace {

using dalk::test::SameSrs;
using dalk::test::WktOfEpsg;
using dalk::test::WktOfFile;
using dalk::test::WriteSrsGrid;

class EngineProjectionTest : public EngineTest {
protected:
    void SetUp() override {
        EngineTest::SetUp();
        dalk::legacy::ResetProjectionState();
    }
    void TearDown() override {
        dalk::legacy::ResetProjectionState();
        EngineTest::TearDown();
    }
    std::vector<std::string> FolderEntries() const {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(EngineProjectionTest, InputsMustShareOneSpatialReference) {
    const std::string utm33 = WktOfEpsg(32633), utm34 = WktOfEpsg(32634);
    struct Case {
        const char* label;
        std::string a, b;
        int32_t level;
    };
    const Case cases[] = {
        {"same", utm33, utm33, 2},
        {"other zone", utm33, utm34, 2},
        {"first without", "", utm33, 2},
        {"second without", utm33, "", 2},
        {"first without, strict", "", utm33, 3},
        {"both without", "", "", 2},
        {"other zone, comparison off", utm33, utm34, 1},
    };
    int index = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::string id = std::to_string(index++);
        const std::string a = Path("a" + id + ".tif"), b = Path("b" + id + ".tif"), out = Path("o" + id + ".tif");
        WriteSrsGrid(a, c.a, 1);
        WriteSrsGrid(b, c.b, 100);
        const std::string wktA = WktOfFile(a), wktB = WktOfFile(b);
        bool same = c.level == 1 || wktA.empty() || wktB.empty() ? true : SameSrs(wktA, wktB);
        if ((wktA.empty() || wktB.empty()) && c.level == 3) same = false;
        prj_set_cmplvl_(&c.level);
        HookLog::Lines().clear();
        mesclrC();

        const int32_t result = Run(out + " = " + a + " + " + b);
        if (!same) {
            EXPECT_EQ(result, -1);
            const std::vector<std::string> expected = {"18 GRID", "18 " + a, "18 GRID", "18 " + b,
                                                       "26 Projections for %1% %2% and %3% %4% do NOT match."};
            EXPECT_EQ(HookLog::Messages(), expected);
            // Reported once, through the error hook; the pending list keeps only I/O sentences.
            char pending[1024];
            meslstC(pending);
            EXPECT_EQ(std::string(pending), "");
            EXPECT_FALSE(std::filesystem::exists(out));
            continue;
        }
        ASSERT_EQ(result, 0) << ::testing::PrintToString(HookLog::Messages());
        const std::string expectedWkt = !wktA.empty() ? wktA : wktB;
        EXPECT_TRUE(SameSrs(WktOfFile(out), expectedWkt));
        const Cells cells = ReadGridFile(out);
        ASSERT_EQ(cells.columns, 3);
        ASSERT_EQ(cells.rows, 2);
        for (int r = 0; r < 2; ++r)
            for (int col = 0; col < 3; ++col)
                EXPECT_EQ(cells.values[static_cast<size_t>(r * 3 + col)], (1.0 + col + 10 * r) + (100.0 + col + 10 * r));
    }
}

TEST_F(EngineProjectionTest, MismatchLeavesAnExistingOutputAndNoTemporaries) {
    WriteSrsGrid(Path("a.tif"), WktOfEpsg(32633), 1);
    WriteSrsGrid(Path("m.tif"), WktOfEpsg(32634), 1);
    WriteSrsGrid(Path("o.tif"), WktOfEpsg(32633), 7);
    const std::vector<std::string> before = FolderEntries();
    ASSERT_EQ(Run("SetMask " + Path("m.tif")), 0);
    HookLog::Lines().clear();
    EXPECT_EQ(Run(Path("o.tif") + " = " + Path("a.tif") + " * 2"), -1);   // the mask counts too
    const std::vector<std::string> messages = HookLog::Messages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.back(), "26 Projections for %1% %2% and %3% %4% do NOT match.");
    EXPECT_EQ(FolderEntries(), before);
    EXPECT_EQ(ReadGridFile(Path("o.tif")).values.front(), 7.0);   // untouched
}

int32_t FailingCopy(const char*, int32_t) { return -1; }

TEST_F(EngineProjectionTest, AFailedCopyToTheOutputRemovesIt) {
    WriteSrsGrid(Path("a.tif"), WktOfEpsg(32633), 1);
    CALL_SetCall(GRIDENG_Call(), 53, CALL_AsFunction(&FailingCopy));
    EXPECT_EQ(Run(Path("o.tif") + " = " + Path("a.tif") + " * 2"), -1);
    EXPECT_EQ(FolderEntries(), std::vector<std::string>{"a.tif"});
    // An I/O failure: its sentence is the pending text, not a second hook message.
    char pending[1024];
    meslstC(pending);
    EXPECT_NE(std::string(pending).find("fail to create GRID"), std::string::npos) << pending;
    EXPECT_NE(std::string(pending).find(Path("o.tif")), std::string::npos) << pending;
}

}  // namespace
}  // namespace dalk::enginetest
