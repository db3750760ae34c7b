// Statements whose inputs and outputs are the library's raster symbols: the engine reaches
// them only through the symbol-table slots; the cells must equal the direct path on the
// same files and a brute-force reference by coordinates.
#include "callbacks/symtbl_callbacks.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/tolvek/create_instance.h"
#include "tests/callbacks/symbol_statement_fixture.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"
#include "tests/legacy/engine_fixture.h"
#include "tests/support/host_rasters.h"

#include <filesystem>
#include <map>

namespace {

using dalk::enginetest::Grid;
using dalk::enginetest::MakeGrid;
using dalk::enginetest::ReadGridFile;
using dalk::enginetest::WriteGrid;


// a (integer, 1-cell) and b (float, 2-cell cells, shifted) overlap in part.
struct Inputs {
    Grid a, b;
};
// The two extents are chosen to overlap without matching: a covers x 0 to 9 and y 0 to 7, b covers
// x 1 to 9 and y 0 to 8. The lambdas work on column and row, so moving or rescaling a grid after
// MakeGrid leaves its cell values as they were.
Inputs MakeInputs() {
    Inputs in;
    in.a = MakeGrid(9, 7, false, [](int32_t c, int32_t r) { return c * 10 + r; }, [](int32_t c, int32_t r) { return c == 2 && r == 3; });
    in.a.isFloat = false;
    in.a.left = 0;
    // With 7 rows of cell size 1, a top of 7 puts the lower edge of the grid at y 0.
    in.a.top = 7;
    in.b = MakeGrid(4, 4, true, [](int32_t c, int32_t r) { return 0.5 + c - r * 0.25; }, [](int32_t c, int32_t r) { return c == 1 && r == 0; });
    // Four columns of size 2 starting at x 1 end at x 9, and four rows down from y 8 end at y 0.
    // The top edge therefore lies one unit above that of a, and the rows of the two grids do not
    // line up.
    in.b.cell = 2;
    in.b.left = 1;
    in.b.top = 8;
    return in;
}

// One expression runs three times: on file paths, on symbols into a file and on symbols into
// memory. Each result is then checked against the same hand-computed cells, so an error shared by
// all three paths still shows.
TEST_F(SymbolStatementTest, SymbolInputsGiveTheCellsOfTheDirectPathAndTheReference) {
    const Inputs in = MakeInputs();
    WriteGrid(Path("a.tif"), in.a);
    WriteGrid(Path("b.tif"), in.b);
    const std::string a = AddInput(Path("a.tif"));
    const std::string b = AddInput(Path("b.tif"));
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    ComPtr<IWorkspace> folderWorkspace;
    // The workspace is opened on the fixture's own folder, which is why the output registered in
    // it can later be read back through Path("symbol_out.tif").
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &folderWorkspace));
    const std::string outFile = AddOutput(folderWorkspace.Get(), "symbol_out.tif");
    const std::string outMemory = AddOutput(dalk::host::InMemoryWorkspace().Get(), "symbol_out_mem");

    ASSERT_EQ(0, Run(Path("direct.tif") + " = " + Path("a.tif") + " + " + Path("b.tif") + " * 2"));
    // The statement names no file at all, so both inputs and the output have to be resolved from
    // their "__<id>" names. The logged engine messages are printed on failure because the return
    // code alone does not tell which step refused.
    ASSERT_EQ(0, Run(outFile + " = " + a + " + " + b + " * 2")) << ::testing::PrintToString(dalk::enginetest::HookLog::Messages());
    ASSERT_EQ(0, Run(outMemory + " = " + a + " + " + b + " * 2"));

    const auto direct = ReadGridFile(Path("direct.tif"));
    const auto viaFile = ReadGridFile(Path("symbol_out.tif"));
    // The in-memory output has no path to read from, so its dataset is fetched back through the
    // symbol table.
    ComPtr<IUnknown> object = OutputObject(outMemory);
    ASSERT_TRUE(object);
    const dalk::test::Cells viaMemory = dalk::test::GdalBand(object.Get());

    // The reference: the largest cell (2) over the intersection, each input by coordinates.
    const double xmin = 1, xmax = 9, ymin = 0, ymax = 7;
    // Width: (9 - 1) / 2 + 0.5 = 4.5, cut to 4 columns. Height: (7 - 0) / 2 = 3.5, rounded up to 4
    // rows. Rows are counted down from y 7, so the last one reaches below the intersection and its
    // centre lies exactly on y 0.
    const int32_t columns = static_cast<int32_t>((xmax - xmin) / 2 + 0.5), rows = static_cast<int32_t>(std::ceil((ymax - ymin) / 2));
    // The size checks are assertions, not expectations, because the loops below index all three
    // results with the reference's column count.
    ASSERT_EQ(direct.columns, columns);
    ASSERT_EQ(direct.rows, rows);
    ASSERT_EQ(viaFile.columns, columns);
    ASSERT_EQ(viaFile.rows, rows);
    ASSERT_EQ(viaMemory.values.size(), static_cast<size_t>(columns * rows));
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            // The centre of output cell 0,0 is x 2, y 6. That point is on a cell border of a, and
            // on a row border of b, so the reference depends on which side At picks for a
            // coordinate on a border.
            const double x = xmin + (c + 0.5) * 2, y = ymax - (r + 0.5) * 2;
            const auto va = in.a.At(x, y), vb = in.b.At(x, y);
            const size_t at = static_cast<size_t>(r * columns + c);
            // A cell missing from either input must be missing from the sum.
            const bool valid = va && vb;
            SCOPED_TRACE(::testing::Message() << "cell " << c << "," << r);
            EXPECT_EQ(valid, direct.valid[at] != 0);
            EXPECT_EQ(valid, viaFile.valid[at] != 0);
            EXPECT_EQ(valid, viaMemory.valid[at] != 0);
            if (!valid) continue;
            // The reference is narrowed to float before it is compared. a holds integers and b * 2
            // holds multiples of 0.5, so the narrowing loses nothing here and a tight comparison
            // is fair.
            const double expected = static_cast<float>(*va + *vb * 2);
            EXPECT_DOUBLE_EQ(expected, direct.values[at]);
            EXPECT_DOUBLE_EQ(expected, viaFile.values[at]);
            EXPECT_DOUBLE_EQ(expected, viaMemory.values[at]);
        }
}

TEST_F(SymbolStatementTest, IntegerOutputOverSeveralRowBlocks) {
    // More rows than one row block holds, so blocks are written back as rows move on.
    Grid g = MakeGrid(37, 300, false, [](int32_t c, int32_t r) { return (c * 7 + r * 3) % 50; },
                      [](int32_t c, int32_t r) { return (c + r) % 11 == 0; });
    // 300 rows of size 1 below a top of 300 bring the lower edge to y 0.
    g.top = 300;
    WriteGrid(Path("g.tif"), g);
    const std::string in = AddInput(Path("g.tif"));
    const std::string out = AddOutput(dalk::host::InMemoryWorkspace().Get(), "rows_out");
    ASSERT_EQ(0, Run(out + " = " + in + " * 2 + 1"));
    ComPtr<IUnknown> object = OutputObject(out);
    ASSERT_TRUE(object);
    const dalk::test::Cells cells = dalk::test::GdalBand(object.Get());
    // Input and output share one grid, so after this check the same index i addresses the same
    // cell in both.
    ASSERT_EQ(cells.values.size(), g.values.size());
    for (size_t i = 0; i < g.values.size(); ++i) {
        ASSERT_EQ(g.Valid(i), cells.valid[i] != 0) << i;
        if (g.Valid(i)) {
            // Integer arithmetic leaves no rounding, so equality is exact. The input values are 0
            // to 49, which makes the results odd numbers from 1 to 99.
            ASSERT_EQ(g.values[i] * 2 + 1, cells.values[i]) << i;
        }
    }
    // An integer output is finished with its value table and statistics.
    std::map<double, double> histogram;
    // The expected table is counted from the input cells, not from the output. The map keeps its
    // keys in ascending order, and the loop below walks it in step with the table's rows, so the
    // table must be ascending too.
    for (size_t i = 0; i < g.values.size(); ++i)
        if (g.Valid(i)) histogram[g.values[i] * 2 + 1] += 1;
    const auto vat = dalk::host::DatasetVat(object.Get());
    ASSERT_TRUE(vat.has_value());
    // Equal sizes are required first, because row is used as an index into the table without a
    // further bound check.
    ASSERT_EQ(histogram.size(), vat->values.size());
    size_t row = 0;
    for (const auto& [value, count] : histogram) {
        EXPECT_EQ(value, vat->values[row]);
        EXPECT_EQ(count, vat->counts[row]);
        ++row;
    }
    // Returns the first band, or null when the dataset offers no band collection or the band
    // cannot be had. Callers therefore assert on the result before using it.
    auto bandOf = [](IUnknown* dataset) {
        ComPtr<IRasterBand> band;
        ComPtr<IRasterBandCollection> bands;
        ComPtr<IUnknown>(dataset).As(bands);
        if (bands) bands->Item(0, &band);
        return band;
    };
    // The flag starts at the opposite of the expected answer, here and again for the input below,
    // so a call that fails without writing it cannot pass the check.
    VARIANT_BOOL has = VARIANT_FALSE;
    ComPtr<IRasterBand> outBand = bandOf(object.Get());
    ASSERT_TRUE(outBand);
    outBand->get_HasStatistics(&has);
    EXPECT_EQ(VARIANT_TRUE, has);
    // The input was only closed: no statistics were added to it.
    ComPtr<IRasterDataset> input;
    // The input is opened afresh from its path, so the answer comes from the dataset on disk and
    // not from the symbol's object.
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(Path("g.tif"), &input));
    ComPtr<IRasterBand> inBand = bandOf(input.Get());
    ASSERT_TRUE(inBand);
    has = VARIANT_TRUE;
    inBand->get_HasStatistics(&has);
    EXPECT_EQ(VARIANT_FALSE, has);
}

TEST_F(SymbolStatementTest, UnknownSymbolFailsWithTheEngineMessage) {
    WriteGrid(Path("a.tif"), MakeInputs().a);
    const std::string a = AddInput(Path("a.tif"));
    const std::string out = AddOutput(dalk::host::InMemoryWorkspace().Get(), "never");
    // The first operand is a registered symbol, so the failure has to come from the second name,
    // whose id was never handed out by this test.
    EXPECT_EQ(-1, Run(out + " = " + a + " + __1000999"));
    const auto messages = dalk::enginetest::HookLog::Messages();
    EXPECT_NE(std::find(messages.begin(), messages.end(), "22 grid not exist"), messages.end())
        << ::testing::PrintToString(messages);
    // Nothing was created for the output.
    ComPtr<IUnknown> object = OutputObject(out);
    // OutputObject still expects the name itself to be found. The failed statement leaves the
    // output symbol registered, but with no dataset behind it.
    EXPECT_FALSE(object);
}

// References a host object holds: one taken and given back.
ULONG References(IUnknown* object) {
    // Release returns the count that remains, which after the matching AddRef is the count before
    // the call. The number includes the caller's own reference, so it is useful for comparing two
    // moments and not as an absolute figure.
    object->AddRef();
    return object->Release();
}

// The mask has cells of size 2 over the same 12 by 10 extent, so each mask cell governs four cells
// of g, and the engine has to match the two by position instead of by index.
TEST_F(SymbolStatementTest, MaskSymbolLimitsTheCellsAndEverythingIsReleased) {
    Grid g = MakeGrid(12, 10, true, [](int32_t c, int32_t r) { return c * 0.5 - r; });
    g.top = 10;
    Grid m = MakeGrid(6, 5, false, [](int32_t c, int32_t r) { return c + r; }, [](int32_t c, int32_t r) { return (c * r) % 3 == 1; });
    m.cell = 2;
    m.top = 10;
    WriteGrid(Path("g.tif"), g);
    WriteGrid(Path("m.tif"), m);
    ComPtr<IRasterDataset> gData, mData;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(Path("g.tif"), &gData));
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(Path("m.tif"), &mData));
    // The counts are taken after opening and before any symbol is registered, so they form the
    // baseline to which the end of the test must return.
    const ULONG gBefore = References(gData.Get()), mBefore = References(mData.Get());
    std::string in, mask, out;
    {
        BString name;
        // The default raster is a temporary that lets go of its reference at the end of the
        // statement. Whatever the symbol needs is then held by the table alone, which keeps the
        // later count meaningful.
        ASSERT_EQ(S_OK, rasters->AddRasterSymbol(dalk::host::DefaultRaster(gData.Get()).Get(), 0, gData.Get(), nullptr,
                                                 nullptr, &name));
        in = String816Helper::convert(name.c_str());
        ASSERT_EQ(S_OK, rasters->AddRasterSymbol(dalk::host::DefaultRaster(mData.Get()).Get(), 0, mData.Get(), nullptr,
                                                 nullptr, &name));
        mask = String816Helper::convert(name.c_str());
    }
    out = AddOutput(dalk::host::InMemoryWorkspace().Get(), "masked_out");
    // The mask is set by a statement of its own and stays in force for the next one.
    ASSERT_EQ(0, Run("SETMASK " + mask));
    ASSERT_EQ(0, Run(out + " = " + in + " + 1"));
    ComPtr<IUnknown> object = OutputObject(out);
    ASSERT_TRUE(object);
    const dalk::test::Cells cells = dalk::test::GdalBand(object.Get());
    object = nullptr;
    ASSERT_EQ(cells.values.size(), g.values.size());
    for (int32_t r = 0; r < 10; ++r)
        for (int32_t c = 0; c < 12; ++c) {
            const size_t at = static_cast<size_t>(r * 12 + c);
            // The mask is looked up at the centre of the cell. For cell 3,2 that is x 3.5, y 7.5,
            // which falls in mask column 1, row 1.
            const bool valid = m.At(c + 0.5, 10 - (r + 0.5)).has_value();
            ASSERT_EQ(valid, cells.valid[at] != 0) << c << "," << r;
            if (valid) {
                ASSERT_FLOAT_EQ(static_cast<float>(g.values[at] + 1), static_cast<float>(cells.values[at]));
            }
        }
    // The symbols hold the datasets until they are removed; then every reference the
    // statement took is given back.
    symbols->Clear();
    // A reference kept by the mask setting or by the finished statement would leave these counts
    // above the baseline.
    EXPECT_EQ(gBefore, References(gData.Get()));
    EXPECT_EQ(mBefore, References(mData.Get()));
}

TEST_F(SymbolStatementTest, TheEnvironmentMaskAppliesToSymbolReadsAndIsLetGoAfterwards) {
    Grid g = MakeGrid(8, 6, false, [](int32_t c, int32_t r) { return c * 100 + r; });
    g.top = 6;
    // Mask values equal the column number, so column 0 holds the value 0. The check below looks at
    // m.Valid and not at the value, so a valid mask cell of 0 must let its input through like any
    // other.
    Grid m = MakeGrid(8, 6, false, [](int32_t c, int32_t) { return c; }, [](int32_t c, int32_t r) { return c < r; });
    m.top = 6;
    WriteGrid(Path("g.tif"), g);
    WriteGrid(Path("m.tif"), m);
    const std::string in = AddInput(Path("g.tif"));
    const std::string out = AddOutput(dalk::host::InMemoryWorkspace().Get(), "env_masked");
    ComPtr<IRasterDataset> maskData;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(Path("m.tif"), &maskData));
    const ULONG before = References(maskData.Get());
    {
        // The environment pointer lives in this block alone. Once it closes, the manager's
        // reference is what keeps the environment, and through it the mask.
        ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
        environment->putref_Mask(maskData.As<IGeoDataset>().Get());
        ASSERT_EQ(S_OK, manager->SetAnalysisEnvironment(environment.Get()));
    }
    // No SETMASK is run here, so the mask can reach the statement through the manager's
    // environment and in no other way.
    ASSERT_EQ(0, Run(out + " = " + in + " - 1"));
    // The mask symbol the statement registered is gone; only the environment holds the mask.
    ASSERT_EQ(S_OK, manager->SetAnalysisEnvironment(dalk::host::CreateEnvironment().Get()));
    EXPECT_EQ(before, References(maskData.Get()));
    ComPtr<IUnknown> object = OutputObject(out);
    ASSERT_TRUE(object);
    const dalk::test::Cells cells = dalk::test::GdalBand(object.Get());
    ASSERT_EQ(cells.values.size(), g.values.size());
    for (size_t i = 0; i < g.values.size(); ++i) {
        ASSERT_EQ(m.Valid(i), cells.valid[i] != 0) << i;
        if (m.Valid(i)) {
            ASSERT_EQ(g.values[i] - 1, cells.values[i]) << i;
        }
    }
}

TEST_F(SymbolStatementTest, AStatementStoppedMidwayLeavesNoOutput) {
    Grid g = MakeGrid(600, 400, true, [](int32_t c, int32_t r) { return c + r; });
    g.top = 400;
    WriteGrid(Path("g.tif"), g);
    const std::string in = AddInput(Path("g.tif"));
    ComPtr<IWorkspace> workspace;
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
    const std::string out = AddOutput(workspace.Get(), "half.tif");
    // The user stops the statement after its first rows were written.
    int32_t steps = 0;
    // The break is raised from inside the running statement, at exactly the second step. The
    // counter is captured by reference, so it can be checked after Run returns.
    dalk::enginetest::HookLog::OnStep() = [&steps](int32_t) {
        if (++steps == 2) brksigC();
    };
    EXPECT_EQ(-1, Run(out + " = " + in + " * 3"));
    // Shows that the break was really raised. Without it, a statement failing early for another
    // reason would also return -1 and leave no file.
    EXPECT_GE(steps, 2);
    EXPECT_FALSE(std::filesystem::exists(Path("half.tif")));
}

}  // namespace

// A focal function reads its symbol input through windows (access mode 6), one window per
// strip of rows with the halo above and below; the cells equal the direct path on the same
// file and a brute-force 3 x 3 mean by coordinates, for an input in a folder and in memory,
// over more rows than one strip holds and under a symbol mask.
TEST_F(SymbolStatementTest, FocalMeanOnSymbolsReadsWindowsAndMatchesTheDirectPath) {
    // The grid sits at x 10 to 310 and y 10 to 140, away from the origin, so code that confuses
    // cell indexes with coordinates gives visibly wrong cells.
    Grid g = MakeGrid(300, 130, true, [](int32_t c, int32_t r) { return (c * 37 + r * 11) % 97 * 0.25 - r; },
                      [](int32_t c, int32_t r) { return (c * 3 + r * 5) % 13 == 0; });
    g.left = 10;
    g.top = 140;
    Grid m = MakeGrid(300, 130, false, [](int32_t, int32_t) { return 1; },
                      [](int32_t c, int32_t r) { return c < 4 || r == 60; });
    m.left = 10;
    m.top = 140;
    WriteGrid(Path("g.tif"), g);
    WriteGrid(Path("m.tif"), m);
    const std::string fileInput = AddInput(Path("g.tif"));
    std::vector<uint8_t> valid(g.values.size());
    for (size_t i = 0; i < valid.size(); ++i) valid[i] = g.Valid(i) ? 1 : 0;
    // The in-memory input repeats the values, validity and origin of the file, so one reference
    // serves both.
    const dalk::test::TestRaster memory = dalk::test::MakeMemRaster(
        PT_FLOAT, g.columns, g.rows, g.values, valid, dalk::test::RasterOptions().Origin(g.left, g.top));
    ASSERT_TRUE(memory.raster);
    BString name;
    ASSERT_EQ(S_OK, rasters->AddRasterSymbol(memory.raster.Get(), 0, memory.dataset.Get(), nullptr, nullptr, &name));
    const std::string memoryInput = String816Helper::convert(name.c_str());
    ComPtr<IWorkspace> folderWorkspace;
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &folderWorkspace));

    // The reference: the mean of the valid cells of the 3 x 3 cells around each cell centre
    // that lie on the window (the input's extent) and inside the mask (the input is read
    // through it), as float32.
    auto reference = [&](const Grid* mask, int32_t c, int32_t r) -> std::optional<double> {
        // Cell 0,0 has its centre at x 10.5, y 139.5. Neighbours are then reached by adding whole
        // units, since the cell size is 1.
        const double x = g.left + c + 0.5, y = g.top - r - 0.5;
        // A masked centre yields nothing even when its neighbours have values. A centre that is
        // merely invalid in the input is not stopped here and still gets the mean of its
        // neighbours.
        if (mask && !mask->At(x, y)) return std::nullopt;
        double sum = 0;
        int count = 0;
        // Positions outside the grid add nothing to sum or count, so the corner cell 0,0 averages
        // at most four cells, not nine.
        for (int dy = -1; dy <= 1; ++dy)
            for (int dx = -1; dx <= 1; ++dx)
                if (auto v = g.At(x + dx, y + dy); v && (!mask || mask->At(x + dx, y + dy))) {
                    sum += *v;
                    ++count;
                }
        // Also keeps the division below from running with a count of zero.
        if (count == 0) return std::nullopt;
        return static_cast<float>(sum / count);
    };
    for (const bool masked : {false, true}) {
        SCOPED_TRACE(masked ? "masked" : "unmasked");
        // The direct run gets its mask by path. The unmasked pass switches the mask off
        // explicitly, so it does not depend on an earlier setting.
        ASSERT_EQ(0, Run(masked ? "SETMASK " + Path("m.tif") : std::string("SETMASK Off")));
        const std::string tag = masked ? "_m" : "";
        ASSERT_EQ(0, Run(Path("direct" + tag + ".tif") + " = FocalMean(" + Path("g.tif") + ", Rectangle 3 3)"));
        const auto direct = ReadGridFile(Path("direct" + tag + ".tif"));
        if (masked) {
            // The same mask as a symbol.
            ComPtr<IRasterDataset> mData;
            ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(Path("m.tif"), &mData));
            ASSERT_EQ(S_OK, rasters->AddRasterSymbol(dalk::host::DefaultRaster(mData.Get()).Get(), 0, mData.Get(),
                                                     nullptr, nullptr, &name));
            // Replaces the path mask for the symbol runs, so it must follow the direct statement
            // above. Overwriting name is harmless, as memoryInput already holds its own converted
            // copy.
            ASSERT_EQ(0, Run("SETMASK " + String816Helper::convert(name.c_str())));
        }
        for (const std::string& input : {fileInput, memoryInput}) {
            SCOPED_TRACE(input);
            // The tag and the input's "__<id>" are both part of the name, which keeps the outputs
            // of the four combinations apart.
            const std::string outFile = AddOutput(folderWorkspace.Get(), "focal" + tag + input + ".tif");
            const std::string outMemory = AddOutput(dalk::host::InMemoryWorkspace().Get(), "focal" + tag + input);
            for (const std::string& out : {outFile, outMemory})
                ASSERT_EQ(0, Run(out + " = FocalMean(" + input + ", Rectangle 3 3)"))
                    << ::testing::PrintToString(dalk::enginetest::HookLog::Messages());
            // The input was served by windows.
            LONG kind = dalk::kSymbolRaster, index = -1, mode = 0;
            // get_IOMode takes a position in the table and not an id, so the name is first turned
            // into an index.
            ASSERT_EQ(S_OK, symbols->Find(BString(input.c_str()), &kind, &index));
            ASSERT_EQ(S_OK, rasters->get_IOMode(index, &mode));
            EXPECT_EQ(6, mode);
            const auto viaFile = ReadGridFile(Path("focal" + tag + input + ".tif"));
            ComPtr<IUnknown> object = OutputObject(outMemory);
            ASSERT_TRUE(object);
            const dalk::test::Cells viaMemory = dalk::test::GdalBand(object.Get());
            ASSERT_EQ(viaFile.columns, g.columns);
            ASSERT_EQ(viaFile.rows, g.rows);
            ASSERT_EQ(viaMemory.values.size(), g.values.size());
            for (int32_t r = 0; r < g.rows; ++r)
                for (int32_t c = 0; c < g.columns; ++c) {
                    const size_t at = static_cast<size_t>(r) * static_cast<size_t>(g.columns) + static_cast<size_t>(c);
                    const auto expected = reference(masked ? &m : nullptr, c, r);
                    ASSERT_EQ(expected.has_value(), direct.valid[at] != 0) << c << "," << r;
                    ASSERT_EQ(expected.has_value(), viaFile.valid[at] != 0) << c << "," << r;
                    ASSERT_EQ(expected.has_value(), viaMemory.valid[at] != 0) << c << "," << r;
                    if (!expected) continue;
                    // The reference may add its cells in another order than the engine, so it is
                    // compared within float tolerance. The two symbol results are held to exact
                    // equality with the direct one.
                    ASSERT_FLOAT_EQ(static_cast<float>(*expected), static_cast<float>(direct.values[at])) << c << "," << r;
                    ASSERT_EQ(direct.values[at], viaFile.values[at]) << c << "," << r;
                    ASSERT_EQ(direct.values[at], viaMemory.values[at]) << c << "," << r;
                }
        }
    }
    // The mask setting outlasts the statement that made it, so it is cleared before the test ends.
    ASSERT_EQ(0, Run("SETMASK Off"));
}

namespace {

// A count of -1 means that no statistics, or no cell count, could be read. A real count is never
// negative, so the comparisons in the tests expose it.
struct BandFigures {
    double count = -1, minimum = 0, maximum = 0, mean = 0, deviation = 0;
};
// The statistics the first band of a host dataset holds.
BandFigures Figures(IUnknown* dataset) {
    BandFigures figures;
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> band;
    ComPtr<IRasterStatistics> stats;
    // The order matters, since each call uses the pointer that the one before it filled. The last
    // is compared with S_OK, so a success code such as S_FALSE also counts as having no
    // statistics.
    if (FAILED(dataset->QueryInterface(uuidof<IRasterBandCollection>(), bands.AsVoid())) || FAILED(bands->Item(0, &band)) ||
        band->get_Statistics(&stats) != S_OK)
        return figures;
    stats->get_Minimum(&figures.minimum);
    stats->get_Maximum(&figures.maximum);
    stats->get_Mean(&figures.mean);
    stats->get_StandardDeviation(&figures.deviation);
    // The cell count comes from a separate interface. If the object lacks it, the other figures
    // are still returned and count stays at -1.
    if (ComPtr<IRasterStatisticsCount> count = stats.As<IRasterStatisticsCount>()) count->get_Count(&figures.count);
    return figures;
}

// An output that a statement on symbols finished from its written rows holds the statistics
// that a full read of it gives, bit for bit, and those of the cells themselves: float and
// integer outputs, in a folder and in memory, on one thread and on workers.
TEST_F(SymbolStatementTest, OutputStatisticsFromTheWrittenRowsEqualAFullRead) {
    Grid g = MakeGrid(310, 230, true, [](int32_t c, int32_t r) { return (c * 13 + r * 7) % 211 * 0.37 - 30; },
                      [](int32_t c, int32_t r) { return (c * 5 + r) % 19 == 0; });
    WriteGrid(Path("g.tif"), g);
    const std::string input = AddInput(Path("g.tif"));
    ComPtr<IWorkspace> folderWorkspace;
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &folderWorkspace));
    // The three forms cover a cell-by-cell float result, an integer result and a focal result.
    const std::string expressions[] = {input + " * 1.5 - 7", "Int(" + input + " * 3)", "FocalMean(" + input + ", Rectangle 3 3)"};
    int k = 0;
    for (const std::string& expression : expressions)
        for (const bool memory : {false, true}) {
            SCOPED_TRACE(expression + (memory ? " in memory" : " in a folder"));
            const std::string name = "stats" + std::to_string(k++);
            const std::string out = memory ? AddOutput(dalk::host::InMemoryWorkspace().Get(), name)
                                           : AddOutput(folderWorkspace.Get(), name + ".tif");
            ASSERT_EQ(0, Run(out + " = " + expression)) << ::testing::PrintToString(dalk::enginetest::HookLog::Messages());
            ComPtr<IUnknown> object = OutputObject(out);
            ASSERT_TRUE(object);
            // These figures must be copied before BuildStatistics runs, because the same band is
            // read again afterwards for the comparison.
            const BandFigures finished = Figures(object.Get());
            ComPtr<IRasterDatasetEdit> edit;
            ASSERT_EQ(S_OK, object->QueryInterface(uuidof<IRasterDatasetEdit>(), edit.AsVoid()));
            ASSERT_EQ(S_OK, edit->BuildStatistics(0));
            const BandFigures read = Figures(object.Get());
            EXPECT_EQ(read.count, finished.count);
            EXPECT_EQ(read.minimum, finished.minimum);
            EXPECT_EQ(read.maximum, finished.maximum);
            EXPECT_EQ(read.mean, finished.mean);
            EXPECT_EQ(read.deviation, finished.deviation);

            // The cells themselves, two passes in long double.
            const dalk::test::Cells cells = dalk::test::GdalBand(object.Get());
            long double sum = 0, squares = 0;
            // The infinite starting values let the first valid cell set both ends of the range.
            double low = INFINITY, high = -INFINITY, count = 0;
            for (size_t i = 0; i < cells.values.size(); ++i)
                if (cells.valid[i]) {
                    sum += cells.values[i];
                    low = std::min(low, cells.values[i]);
                    high = std::max(high, cells.values[i]);
                    ++count;
                }
            // Guards the divisions by count below, and makes sure the comparison is not an empty
            // one.
            ASSERT_GT(count, 0);
            const long double mean = sum / count;
            // The second pass needs the finished mean, so it cannot be folded into the first.
            for (size_t i = 0; i < cells.values.size(); ++i)
                if (cells.valid[i]) squares += (cells.values[i] - mean) * (cells.values[i] - mean);
            EXPECT_EQ(count, finished.count);
            EXPECT_EQ(low, finished.minimum);
            EXPECT_EQ(high, finished.maximum);
            // The absolute part of the tolerance keeps the check usable when the mean is close to
            // zero, where the relative part shrinks to nothing.
            EXPECT_NEAR(static_cast<double>(mean), finished.mean, 1e-12 * std::fabs(static_cast<double>(mean)) + 1e-12);
            // The squares are divided by count and not by count - 1, so this is the deviation of
            // the whole population.
            const double deviation = std::sqrt(static_cast<double>(squares / count));
            EXPECT_NEAR(deviation, finished.deviation, 1e-12 * deviation);
        }
}

}  // namespace

namespace {

// Rows that do not go out once each in order, or a cell put on its own, leave the finish to
// a full read: the statistics are still those of the stored cells.
TEST_F(SymbolStatementTest, OutputStatisticsAfterOtherWritesComeFromTheStoredCells) {
    // The test drives the callbacks itself instead of running a statement, which lets it choose
    // the order of the writes.
    ComPtr<IVURasterIOCallbacks> io = manager.As<IVURasterIOCallbacks>();
    ASSERT_TRUE(io);
    ComPtr<IWorkspace> folderWorkspace;
    ASSERT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &folderWorkspace));
    const LONG columns = 40, rows = 30;
    const double box[4] = {0, 0, double(columns), double(rows)}, cell[2] = {1, 1};
    double snapped[4];
    enum class Order { Reversed, CellAfterRows };
    int k = 0;
    for (const Order order : {Order::Reversed, Order::CellAfterRows}) {
        SCOPED_TRACE(k);
        const std::string out = AddOutput(folderWorkspace.Get(), "other" + std::to_string(k++) + ".tif");
        // The window comes before CreateRaster, whose arguments carry no extent. The box and cell
        // size describe 40 columns by 30 rows, the size the stored cells are checked against
        // below.
        ASSERT_EQ(S_OK, io->SetWindow(box, cell, snapped));
        LONG description[64] = {};
        description[4] = 2;
        LONG id = -1;
        ASSERT_EQ(S_OK, io->CreateRaster(BString(out.c_str()), 4, 4, 1, VARIANT_FALSE, description, 0, 0, &id));
        std::vector<float> line(static_cast<size_t>(columns));
        for (LONG step = 0; step < rows; ++step) {
            // In the reversed case step 0 writes row 29 and step 29 writes row 0, so every row is
            // still written exactly once.
            const LONG row = order == Order::Reversed ? rows - 1 - step : step;
            // Columns stay below 100, so each cell gets a value of its own and a misplaced row
            // would be noticed. The largest is 29 * 100 + 39 = 2939.
            for (LONG c = 0; c < columns; ++c) line[static_cast<size_t>(c)] = static_cast<float>(row * 100 + c);
            ASSERT_EQ(S_OK, io->PutRow(id, row, line.data()));
        }
        if (order == Order::CellAfterRows) {
            // Far above 2939, so it must become the new maximum. Figures gathered from the rows
            // alone would miss it.
            const float high = 1e6f;
            ASSERT_EQ(S_OK, io->PutCell(id, 3, 5, 2, &high));
        }
        ASSERT_EQ(S_OK, io->ComputeStatistics(id, -1, 0));
        ComPtr<IUnknown> object = OutputObject(out);
        ASSERT_TRUE(object);
        const BandFigures figures = Figures(object.Get());
        const dalk::test::Cells cells = dalk::test::GdalBand(object.Get());
        ASSERT_EQ(static_cast<size_t>(columns * rows), cells.values.size());
        double low = INFINITY, top = -INFINITY;
        for (double value : cells.values) {
            low = std::min(low, value);
            top = std::max(top, value);
        }
        EXPECT_EQ(double(columns * rows), figures.count);
        EXPECT_EQ(low, figures.minimum);
        EXPECT_EQ(top, figures.maximum);
        // Checks the stored cells themselves: 2939 after reversed rows, 1e6 after the single cell.
        // Otherwise a lost cell write could go unnoticed, with cells and statistics agreeing on
        // the wrong maximum.
        EXPECT_EQ(order == Order::CellAfterRows ? 1e6 : (rows - 1) * 100.0 + columns - 1, top);
        // The window belongs to the callbacks and not to the raster, so it is cleared before the
        // next pass sets its own.
        ASSERT_EQ(S_OK, io->ClearWindow());
    }
}

}  // namespace

namespace {

// A focal function reads its symbol input from windows read ahead; strips on both sides of
// a window's end (and the halo rows it shares with the next) give the cells of the direct path.
TEST_F(SymbolStatementTest, FocalStripsAcrossReadAheadWindowsMatchTheDirectPath) {
    // The modulo pattern repeats every 253 rows. The term r * 0.01 sets such rows apart by 2.53,
    // so a strip taken from the wrong place cannot pass as the right one.
    Grid g = MakeGrid(1000, 2300, true, [](int32_t c, int32_t r) { return (c * 31 + r * 17) % 253 * 0.5 - r * 0.01; },
                      [](int32_t c, int32_t r) { return (c + r * 3) % 23 == 0 || r == 1791 || r == 1792; });
    WriteGrid(Path("tall.tif"), g);
    const std::string input = AddInput(Path("tall.tif"));
    const std::string out = AddOutput(dalk::host::InMemoryWorkspace().Get(), "tall_focal");
    ASSERT_EQ(0, Run(Path("tall_direct.tif") + " = FocalMean(" + Path("tall.tif") + ", Rectangle 3 5)"));
    ASSERT_EQ(0, Run(out + " = FocalMean(" + input + ", Rectangle 3 5)"))
        << ::testing::PrintToString(dalk::enginetest::HookLog::Messages());
    const auto direct = ReadGridFile(Path("tall_direct.tif"));
    ComPtr<IUnknown> object = OutputObject(out);
    ASSERT_TRUE(object);
    const dalk::test::Cells viaSymbols = dalk::test::GdalBand(object.Get());
    ASSERT_EQ(direct.values.size(), viaSymbols.values.size());
    // Both results must cover all 2,300,000 input cells. There is no separate reference here: the
    // direct path is the yardstick, and the symbol result has to equal it exactly, in validity and
    // in value.
    ASSERT_EQ(g.values.size(), direct.values.size());
    for (size_t i = 0; i < direct.values.size(); ++i) {
        ASSERT_EQ(direct.valid[i] != 0, viaSymbols.valid[i] != 0) << i;
        if (direct.valid[i]) {
            ASSERT_EQ(direct.values[i], viaSymbols.values[i]) << i;
        }
    }
}

}  // namespace
