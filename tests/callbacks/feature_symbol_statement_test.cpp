// Statements whose feature inputs are the library's feature symbols: the engine reads them
// only through the feature I/O slots, and the result must equal the same statement on the
// shapefile's path; bad feature symbols fail with the engine's argument keywords.
#include "callbacks/feature_io_callbacks.h"
#include "callbacks/symtbl_callbacks.h"
#include "tests/callbacks/feature_symbols.h"
#include "tests/callbacks/thread_objects.h"
#include "tests/legacy/engine_fixture.h"

#include "platform/tolvek/string816.h"

#include <fstream>
#include <sstream>

namespace {

using dalk::enginetest::Grid;
using dalk::enginetest::HookLog;
using dalk::enginetest::MakeGrid;
using dalk::enginetest::WriteGrid;
using namespace dalk::test;

// Reads the whole file in one go through its stream buffer. A file that can't be opened gives an
// empty string and no error, so a caller that compares two texts must first show that one of them
// holds something.
std::string FileText(const std::string& path) {
    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

class FeatureSymbolStatementTest : public dalk::enginetest::EngineTest {
protected:
    // Goes through the base class first, then installs the hooks, then fetches the thread's
    // objects. A failed assertion here skips the test body but not TearDown, which therefore has
    // to cope with null pointers.
    void SetUp() override {
        EngineTest::SetUp();
        dalk::InstallLegacyEngineHooks();
        dalk::InstallFeatureIoHooks();
        // Held for the statement, as the statement's caller holds them.
        symbols = Thread<IVUSymbolTable>(dalk::kClsidVUSymbolTable);
        manager = Thread<IVUCallbackManager>(dalk::kClsidVUCallbackManager);
        ASSERT_TRUE(symbols && manager);
        // The cross term and the square give neighbouring and transposed cells different values,
        // so a sample from the wrong cell shows up. Column 2, row 1 gives 6.5 - 1 + 1 = 6.5, while
        // column 1, row 2 gives 3.25 - 4 + 1 = 0.25. The second lambda singles out the cell at
        // column 4, row 1.
        Grid dem = MakeGrid(6, 5, true, [](int32_t c, int32_t r) { return c * 3.25 - r * r + 0.5 * c * r; },
                            [](int32_t c, int32_t r) { return c == 4 && r == 1; });
        // With left and top as outer edges, six columns and five rows of size 10 span x 10 to 70
        // and y 10 to 60. The multipoint vertex (55 45) then falls in column 4, row 1, the cell
        // singled out above.
        dem.left = 10;
        dem.top = 60;
        dem.cell = 10;
        WriteGrid(Path("dem.tif"), dem);
    }
    void TearDown() override {
        // The table is cleared while this fixture still holds it and before the engine is torn
        // down. The check covers a SetUp that stopped early.
        if (symbols) symbols->Clear();
        manager = nullptr;
        symbols = nullptr;
        EngineTest::TearDown();
        RestoreLibraryHooks();
    }
    std::string Messages() const {
        std::string all;
        for (const auto& m : HookLog::Messages()) all += m + "; ";
        return all;
    }
    // Compares the whole text, leading number included, so a message with the same keyword and
    // another number does not count.
    bool Reported(const std::string& message) const {
        for (const auto& m : HookLog::Messages())
            if (m == message) return true;
        return false;
    }
    // Registers a new symbol on each call, even for a path seen before, and keeps the record in
    // the fixture so that its feature class stays referenced while the statement runs. The
    // returned name is the narrow text a statement needs.
    std::string Symbol(const std::string& path) {
        held.push_back(RegisterFeatureFile(path, L""));
        return String816Helper::convert(held.back().name.c_str());
    }

    ComPtr<IVUSymbolTable> symbols;
    ComPtr<IVUCallbackManager> manager;
    std::vector<FeatureSymbol> held;
};

TEST_F(FeatureSymbolStatementTest, SampleOfASymbolEqualsSampleOfItsPath) {
    const std::vector<FeatureField> fields = {{"CODE", OFTInteger}};
    // Three points lie inside the grid; the one at x = 200 lies far outside, so the comparison
    // also covers a point with no cell below it.
    ASSERT_TRUE(WriteFeatureFile(Path("wells.shp"), wkbPoint, fields,
                                 {{"POINT (23 41)", {"1"}}, {"POINT (47.5 28.25)", {"2"}}, {"POINT (11 59)", {"3"}},
                                  {"POINT (200 30)", {"4"}}},
                                 0));
    ASSERT_TRUE(WriteFeatureFile(Path("clusters.shp"), wkbMultiPoint, fields,
                                 {{"MULTIPOINT (15 15, 25 25, 35 35)", {"1"}}, {"MULTIPOINT (55 45, 65 55)", {"2"}}},
                                 0));
    for (const char* file : {"wells.shp", "clusters.shp"}) {
        SCOPED_TRACE(file);
        const std::string path = Path(file);
        // The empty text leaves the method argument out of the statement, which covers the default
        // as well as BILINEAR.
        for (const char* method : {"", ", BILINEAR"}) {
            ASSERT_EQ(0, Run(Path("by_path.csv") + " = SAMPLE(" + path + ", " + Path("dem.tif") + method + ")"))
                << Messages();
            ASSERT_EQ(0, Run(Path("by_symbol.csv") + " = SAMPLE(" + Symbol(path) + ", " + Path("dem.tif") + method +
                             ")"))
                << Messages();
            const std::string expected = FileText(Path("by_path.csv"));
            // Guards the comparison below: two missing or empty outputs would be equal too.
            EXPECT_GT(std::count(expected.begin(), expected.end(), '\n'), 2);
            EXPECT_EQ(expected, FileText(Path("by_symbol.csv")));
        }
    }
}

TEST_F(FeatureSymbolStatementTest, BadFeatureSymbolsFailWithTheirKeywords) {
    const std::vector<FeatureField> fields = {{"CODE", OFTInteger}};
    ASSERT_TRUE(WriteFeatureFile(Path("parcels.shp"), wkbPolygon, fields,
                                 {{"POLYGON ((10 10, 40 10, 40 40, 10 10))", {"1"}}}, 0));
    // A valid shapefile with no rows, so opening succeeds and the failure must come from the empty
    // selection.
    ASSERT_TRUE(WriteFeatureFile(Path("none.shp"), wkbPoint, fields, {}, 0));
    const std::string parcels = Symbol(Path("parcels.shp"));
    const std::string none = Symbol(Path("none.shp"));
    struct Case {
        std::string statement;
        std::string message;
    };
    // The slots serve points and lines only: a polygon symbol is no point source and no
    // polygon source either.
    const Case cases[] = {
        {Path("o1.tif") + " = SHAPEGRID(" + parcels + ", CODE, 10)", "22 unsupport shape type"},
        {Path("o2.csv") + " = SAMPLE(" + parcels + ", " + Path("dem.tif") + ")", "22 unsupport shape type"},
        {Path("o3.csv") + " = SAMPLE(" + none + ", " + Path("dem.tif") + ")", "22 select no feature"},
        {Path("o4.csv") + " = SAMPLE(__10999, " + Path("dem.tif") + ")", "22 open file"},
    };
    for (const Case& c : cases) {
        // The first two cases expect the same text, so without this the second could pass on the
        // message left by the first.
        HookLog::Lines().clear();
        mesclrC();
        EXPECT_NE(0, Run(c.statement)) << c.statement;
        EXPECT_TRUE(Reported(c.message)) << c.statement << ": " << Messages();
    }
}

}  // namespace
