// The grid I/O and base-library routines the library calls directly, on real files.
#include "tests/legacy/engine_fixture.h"

#include "platform/legacy/dravis/dravis.h"

#include <ogrsf_frmts.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

namespace dalk::enginetest {
namespace {
namespace fs = std::filesystem;

// Exercises the C-style grid routines on real files in the fixture's folder, checking return codes
// as well as what ends up on disk. One test sends float rows through an output channel, reads them
// back through an input channel and recomputes the statistics independently. Another builds a
// value table from a grid and reads it with GDAL's vector calls, so the library does not vouch for
// its own output. The last covers free-name generation and the workspace string. Success is 0 or a
// positive channel number, and failure is -1.
TEST_F(EngineTest, ChannelsWriteAGridThatAppearsOnlyWhenClosed) {
    int32_t description[64] = {};
    description[4] = 2;
    const double cell[2] = {2.0, 2.0};
    const double box[4] = {100, 50, 110, 57};   // 5 by 4 cells (3.5 rows round up)
    const std::string path = Path("chan");
    const int32_t out = CellLyrCreateTiled(path.c_str(), 0, 4, description, cell, box, 256, 256);
    ASSERT_GT(out, 0);
    ASSERT_LT(out, 1000000);
    for (int32_t row = 0; row < 4; ++row) {
        // The second column is missing in each row, so both the round trip and the statistics have
        // to cope with gaps. Row 3, for example, holds 4.5, missing, -3, 7.25 and 3.
        std::vector<float> cells = {row * 1.5f, MISSINGFLOAT, -row * 1.0f, 7.25f, float(row)};
        ASSERT_EQ(CellLyrPutRow(out, row, cells.data()), 0);
    }
    EXPECT_EQ(CellLyrPutRow(out, 4, std::vector<float>(5).data()), -1);   // outside the grid
    // Nothing may stand at the final path while the channel is open. The refused row above also
    // must not spoil the close that follows.
    EXPECT_FALSE(fs::exists(path));
    ASSERT_EQ(CellLyrClose(out), 0);
    ASSERT_TRUE(fs::exists(path));
    EXPECT_EQ(CellLyrClose(out), -1);

    int32_t type = 0;
    int32_t readDescription[64];
    double cellSize[2] = {};
    const int32_t in = CellLyrOpen(path.c_str(), "VALUE", 0, 1, &type, readDescription, cellSize);
    ASSERT_GT(in, 0);
    EXPECT_EQ(type, 2);
    EXPECT_EQ(readDescription[3], 32);
    EXPECT_EQ(readDescription[4], 2);
    EXPECT_EQ(readDescription[5], 1);
    float one = 0;
    // This slot carries the bits of a float inside an integer array, so they are copied out;
    // converting the integer would give 1065353216 instead of 1.0.
    std::memcpy(&one, &readDescription[7], sizeof one);
    EXPECT_EQ(one, 1.0f);
    EXPECT_EQ(cellSize[0], 2.0);
    for (int32_t row = 0; row < 4; ++row) {
        std::vector<float> cells(5);
        ASSERT_EQ(CellLyrGetRow(in, row, cells.data()), 0);
        EXPECT_EQ(cells, (std::vector<float>{row * 1.5f, MISSINGFLOAT, -row * 1.0f, 7.25f, float(row)}));
    }
    EXPECT_EQ(CellLyrClose(in), 0);

    double minimum, maximum, mean, stddev;
    ASSERT_EQ(StaGetDbl(path.c_str(), &minimum, &maximum, &mean, &stddev), 0);
    std::vector<double> data;
    // Only the sixteen data cells enter the expected figures, four from each row. The float values
    // written are exact in double, so the minimum and maximum below can be compared for equality.
    for (int32_t row = 0; row < 4; ++row)
        for (double v : {row * 1.5, -row * 1.0, 7.25, double(row)}) data.push_back(v);
    double sum = 0;
    for (double v : data) sum += v;
    const double expectedMean = sum / double(data.size());
    double squares = 0;
    for (double v : data) squares += (v - expectedMean) * (v - expectedMean);
    EXPECT_EQ(minimum, -3.0);
    EXPECT_EQ(maximum, 7.25);
    EXPECT_NEAR(mean, expectedMean, 1e-12);
    // The squares are divided by the full count, 16 and not 15: this is the population deviation.
    EXPECT_NEAR(stddev, std::sqrt(squares / double(data.size())), 1e-12);

    // These figures deliberately disagree with the cells, whose range is -3 to 7.25, so reading
    // them back proves that stored statistics are returned without a recount.
    ASSERT_EQ(StaPutDbl(path.c_str(), -10, 10, 1, 2), 0);
    ASSERT_EQ(StaGetMinmaxDbl(path.c_str(), &minimum, &maximum), 0);
    EXPECT_EQ(minimum, -10);
    EXPECT_EQ(maximum, 10);
    EXPECT_EQ(StaGetDbl(Path("none").c_str(), &minimum, &maximum, &mean, &stddev), -1);
    EXPECT_EQ(CellLyrOpen(Path("none").c_str(), "VALUE", 0, 1, &type, readDescription, cellSize), -1);
}

// Statistics of a grid without stored ones are computed over its data cells.
TEST_F(EngineTest, StatisticsAndValueTables) {
    const Grid grid = MakeGrid(37, 23, false, [](int32_t c, int32_t r) { return (c * r) % 9 - 4; },
                               [](int32_t c, int32_t r) { return (c + r) % 5 == 0; });
    WriteGrid(Path("vat"), grid);
    std::map<int64_t, int64_t> expected;
    double lo = 1e300, hi = -1e300;
    for (size_t index = 0; index < grid.values.size(); ++index)
        if (grid.Valid(index)) {
            // Cells without data get no entry here, so a table row for them would make the maps
            // differ.
            ++expected[int64_t(grid.values[index])];
            lo = std::min(lo, grid.values[index]);
            hi = std::max(hi, grid.values[index]);
        }
    double minimum = 0, maximum = 0;
    ASSERT_EQ(StaGetMinmaxDbl(Path("vat").c_str(), &minimum, &maximum), 0);
    EXPECT_EQ(minimum, lo);
    EXPECT_EQ(maximum, hi);

    ASSERT_EQ(VatBuild(Path("vat").c_str(), 0, 1, 0), 0);
    const std::string table = Path("vat") + ".vat.dbf";
    ASSERT_TRUE(fs::exists(table));
    GDALDatasetH dataset = GDALOpenEx(table.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    ASSERT_NE(dataset, nullptr);
    OGRLayerH layer = GDALDatasetGetLayer(dataset, 0);
    std::map<int64_t, int64_t> actual;
    int64_t previous = INT64_MIN;
    OGR_L_ResetReading(layer);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        const int64_t value = OGR_F_GetFieldAsInteger64(feature, OGR_F_GetFieldIndex(feature, "VALUE"));
        // Strictly rising values prove two things at once: the records are sorted, and no value
        // has a second record that would overwrite its count in the map. Starting from INT64_MIN
        // lets the first record pass.
        EXPECT_GT(value, previous);
        previous = value;
        actual[value] = OGR_F_GetFieldAsInteger64(feature, OGR_F_GetFieldIndex(feature, "COUNT"));
        OGR_F_Destroy(feature);
    }
    GDALClose(dataset);
    EXPECT_EQ(actual, expected);
    std::set<std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) files.insert(entry.path().filename().string());
    // Comparing the whole folder also catches stray files left behind by the statistics or the
    // table build.
    EXPECT_EQ(files, (std::set<std::string>{"vat", "vat.vat.dbf"}));

    WriteGrid(Path("flt"), MakeGrid(3, 3, true, [](int32_t c, int32_t) { return c * 0.5; }));
    mesclrC();
    EXPECT_EQ(VatBuild(Path("flt").c_str(), 0, 1, 0), -1);
    // The grid library's sentence goes to the pending list only, so it is shown once.
    EXPECT_TRUE(HookLog::Messages().empty());
    char pending[1024];
    meslstC(pending);
    EXPECT_STREQ(pending, "Can't create VAT for float-type cell layer");

    // Deleting the grid has to take its value table along; a second delete finds nothing and
    // fails.
    ASSERT_EQ(GridDelete(Path("vat").c_str()), 0);
    EXPECT_FALSE(fs::exists(Path("vat")));
    EXPECT_FALSE(fs::exists(table));
    EXPECT_EQ(GridDelete(Path("vat").c_str()), -1);
}

// A name counts as taken when any file has it as its stem: info1.dbf blocks info1 although no
// plain info1 exists, and the bare file info2 blocks the next, which leaves info3. The prefix
// comes back in lower case.
TEST_F(EngineTest, FreeNamesSkipEveryFileOfADataset) {
    char name[260];
    ASSERT_EQ(gennamC(folder.c_str(), "Info", name, 1), 0);
    EXPECT_STREQ(name, "info1");
    std::ofstream(Path("info1.dbf")) << "x";
    std::ofstream(Path("info2")) << "x";
    ASSERT_EQ(gennamC(folder.c_str(), "info", name, 1), 0);
    EXPECT_STREQ(name, "info3");
    EXPECT_STREQ(GetInfoTempName(folder.c_str()), "info3");
    EXPECT_STREQ(GetInfoTempName2(folder.c_str(), "zh", "ist"), "zhist1");
    // A prefix that would lead out of the folder is refused.
    EXPECT_EQ(gennamC(folder.c_str(), "../up", name, 1), -1);

    dsetC("/some/workspace");
    char buffer[8];
    // The result is the full length of the string, 15, even though the buffer holds only seven
    // characters and the terminator. A caller can therefore detect truncation by comparing the
    // result with the buffer size.
    EXPECT_EQ(dgetC(buffer, sizeof buffer), 15);
    EXPECT_STREQ(buffer, "/some/w");
    dsetC(nullptr);
    EXPECT_EQ(dgetC(buffer, sizeof buffer), 0);
}

}  // namespace
}  // namespace dalk::enginetest
