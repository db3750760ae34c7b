// Finishing a raster through the callback manager: an input without a stored dataset is
// only reset, an entry without a raster dataset is written back and let go, and the
// written-row statistics of an output left unfinished do not survive the manager's Reset.
// Cells and statistics are checked against the stored cells read here.
#include "platform/host/table/table_host.h"
#include "tests/callbacks/symbol_statement_fixture.h"
#include "tests/support/host_rasters.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

class RasterFinishTest : public SymbolStatementTest {
protected:
    void SetUp() override {
        SymbolStatementTest::SetUp();
        manager.As(io);
        ASSERT_TRUE(io);
    }
    void TearDown() override {
        io = nullptr;
        SymbolStatementTest::TearDown();
    }
    ComPtr<IWorkspace> Folder() {
        ComPtr<IWorkspace> workspace;
        EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        return workspace;
    }
    LONG IndexOf(const std::string& symbol) {
        LONG kind = dalk::kSymbolRaster, index = -1;
        symbols->Find(BString(symbol.c_str()), &kind, &index);
        return index;
    }
    void SetWindow(double columns, double rows) {
        const double box[4] = {0, 0, columns, rows}, cell[2] = {1, 1};
        double out[4];
        ASSERT_EQ(S_OK, io->SetWindow(box, cell, out));
    }
    ComPtr<IVURasterIOCallbacks> io;
};

// The statistics the first band of a dataset holds; false when it holds none.
bool StoredStatistics(IUnknown* dataset, double& minimum, double& maximum) {
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> band;
    ComPtr<IRasterStatistics> stats;
    if (FAILED(dataset->QueryInterface(uuidof<IRasterBandCollection>(), bands.AsVoid())) || FAILED(bands->Item(0, &band)) ||
        band->get_Statistics(&stats) != S_OK || !stats)
        return false;
    stats->get_Minimum(&minimum);
    stats->get_Maximum(&maximum);
    return true;
}

void ValidRange(const dalk::test::Cells& cells, double& low, double& high) {
    low = INFINITY;
    high = -INFINITY;
    for (size_t i = 0; i < cells.values.size(); ++i)
        if (cells.valid[i]) {
            low = std::min(low, cells.values[i]);
            high = std::max(high, cells.values[i]);
        }
}

// An entry registered from a raster alone holds no stored dataset. Made for reading
// (second flag 1) it is only reset: the modified row block is not written and the raster
// stays. Made for writing it is written back, and without a raster dataset behind it the
// entry lets its raster go.
TEST_F(RasterFinishTest, EntriesWithoutADatasetAreResetByTheirSecondFlag) {
    const LONG columns = 6, rows = 4;
    for (const LONG flag2 : {1, 4}) {
        SCOPED_TRACE(flag2);
        std::vector<double> values(size_t(columns * rows));
        for (size_t i = 0; i < values.size(); ++i) values[i] = double(i);
        dalk::test::TestRaster source = dalk::test::MakeMemRaster(PT_LONG, columns, rows, values);
        BString name;
        ASSERT_EQ(S_OK, rasters->AddRasterSymbol(source.raster.Get(), 0, nullptr, nullptr, nullptr, &name));
        const LONG index = IndexOf(String816Helper::convert(name.c_str()));
        ASSERT_GE(index, 0);
        ComPtr<IWorkspace> workspace;
        ASSERT_EQ(S_OK, symbols->GetDatasetAt(index, dalk::kSymbolRaster, &workspace));
        ASSERT_FALSE(workspace);
        ASSERT_EQ(S_OK, symbols->put_Flag2(index, dalk::kSymbolRaster, flag2));
        SetWindow(columns, rows);
        LONG cellType = 0, id = -1;
        LONG description[64] = {};
        double cellSize[2];
        ASSERT_EQ(S_OK, io->OpenRaster(name, 0, 4, &cellType, description, cellSize, &id));
        std::vector<int32_t> line(size_t{columns}, 777);
        ASSERT_EQ(S_OK, io->PutRow(id, 1, line.data()));
        ASSERT_EQ(S_OK, io->ComputeStatistics(id, -1, -1));

        const dalk::test::Cells stored = dalk::test::GdalBand(source.dataset.Get());
        ASSERT_EQ(values.size(), stored.values.size());
        // Kept: every cell as it was. Written back: the row put reaches the dataset (the
        // rest of a row block made for writing is not the point here).
        for (LONG r = 0; r < rows; ++r)
            for (LONG c = 0; c < columns; ++c) {
                const size_t at = size_t(r * columns + c);
                if (flag2 == 1) {
                    EXPECT_EQ(values[at], stored.values[at]) << c << "," << r;
                } else if (r == 1) {
                    EXPECT_EQ(777.0, stored.values[at]) << c;
                }
            }
        ComPtr<IRaster> held;
        ComPtr<IUnknown> block;
        LONG mode = 0, flagAfter = 0;
        rasters->GetRasterAt(index, &held);
        rasters->get_CachedPixelBlock(index, &block);
        rasters->get_IOMode(index, &mode);
        symbols->get_Flag2(index, dalk::kSymbolRaster, &flagAfter);
        EXPECT_EQ(flag2 == 1, held != nullptr);
        EXPECT_FALSE(block);
        EXPECT_EQ(3, mode);
        EXPECT_EQ(1, flagAfter);
        ASSERT_EQ(S_OK, io->ClearWindow());
    }
}

// An output whose first rows were written and that was never finished leaves no record
// behind the manager's Reset: the next output of the same entry index, written from a
// later row on, gets the statistics of its own stored cells.
TEST_F(RasterFinishTest, WrittenRowsOfAnUnfinishedOutputDoNotOutliveReset) {
    const LONG columns = 8, rows = 6, first = 3;
    SetWindow(columns, rows);
    BString stale;
    dalk::VariantHolder none;
    ASSERT_EQ(S_OK, rasters->AddRaster(Folder().Get(), BString(L"stale.tif"), 1, -1, none, &stale));
    const LONG staleIndex = IndexOf(String816Helper::convert(stale.c_str()));
    LONG description[64] = {};
    description[4] = 2;
    LONG id = -1;
    ASSERT_EQ(S_OK, io->CreateRaster(stale, 4, 4, 1, VARIANT_FALSE, description, 0, 0, &id));
    std::vector<float> line(size_t{columns});
    for (LONG r = 0; r < first; ++r) {
        std::fill(line.begin(), line.end(), 5000.0f + float(r));
        ASSERT_EQ(S_OK, io->PutRow(id, r, line.data()));
    }
    ASSERT_EQ(S_OK, manager->Reset());
    symbols->Clear();

    SetWindow(columns, rows);
    BString fresh;
    ASSERT_EQ(S_OK, rasters->AddRaster(Folder().Get(), BString(L"fresh.tif"), 1, -1, none, &fresh));
    ASSERT_EQ(staleIndex, IndexOf(String816Helper::convert(fresh.c_str())));
    ASSERT_EQ(S_OK, io->CreateRaster(fresh, 4, 4, 1, VARIANT_FALSE, description, 0, 0, &id));
    for (LONG r = first; r < rows; ++r) {
        for (LONG c = 0; c < columns; ++c) line[size_t(c)] = float(r * 10 + c);
        ASSERT_EQ(S_OK, io->PutRow(id, r, line.data()));
    }
    ASSERT_EQ(S_OK, io->ComputeStatistics(id, -1, 0));
    ComPtr<IUnknown> object = OutputObject(String816Helper::convert(fresh.c_str()));
    ASSERT_TRUE(object);
    const dalk::test::Cells stored = dalk::test::GdalBand(object.Get());
    double low = 0, high = 0, minimum = 0, maximum = 0;
    ValidRange(stored, low, high);
    ASSERT_TRUE(StoredStatistics(object.Get(), minimum, maximum));
    EXPECT_EQ(low, minimum);
    EXPECT_EQ(high, maximum);
    EXPECT_LT(high, 5000.0);
}

}  // namespace
