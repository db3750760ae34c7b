// The point and sink readers: the records on the scratch unit, the counters and the count
// grid against the rules applied here point by point; the byte limit, the cancel, the value
// fields and the empty symbol.
#include "tests/callbacks/surface_reader_fixture.h"

#include "platform/legacy/quennet/quennet.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

using dalk::surfacetest::PointRecord;
using dalk::surfacetest::PointRecords;
using dalk::surfacetest::ScratchUnit;

struct Input {
    double x, y, v;
};

std::string PointLiteral(const std::vector<Input>& points) {
    std::ostringstream text;
    text.precision(17);
    text << "V:double";
    for (const Input& p : points) text << "\nPOINT(" << p.x << " " << p.y << "); " << p.v;
    return text.str();
}

struct Window {
    double xmin = 100, xmax = 200, ymin = 50, ymax = 150, cell = 10;
    LONG columns = 10;
    size_t GridCells() const { return static_cast<size_t>(columns + 2) * 14; }
    int64_t Cell(double dx, double dy) const {
        const auto column = static_cast<int64_t>(std::trunc(dx / cell + 1.5));
        const auto row = static_cast<int64_t>(std::trunc(dy / cell + 1.5));
        return column + row * (columns + 2);
    }
};

struct Counts {
    LONG written = 0, recordCounter = 0, read = 0, inRange = 0, counted = 0;
    double zSum = 0;
};

class FeatureReadersPointsTest : public dalk::surfacetest::SurfaceReaderTest {
protected:
    template <class Cell>
    HRESULT ReadPoints(const BString& name, ScratchUnit& unit, std::vector<Cell>& grid, LONG cellLimit, Counts& c,
                       float zLow = 0, float zHigh = 100) {
        LONG unused = 0;
        Window w = window;
        int8_t* grid8 = nullptr;
        int16_t* grid16 = nullptr;
        if constexpr (sizeof(Cell) == 1) grid8 = grid.data();
        else grid16 = grid.data();
        return readers->ReadSurfacePoints(name.Get(), unit.Unit(), grid8, grid16, &cellLimit, &w.columns, &unused, &w.xmin,
                                          &w.xmax, &w.ymin, &w.ymax, &w.cell, &zLow, &zHigh, &c.written, &c.recordCounter,
                                          &c.zSum, &c.read, &c.inRange, &c.counted);
    }
    Window window;
};

// The reference: the reader's rules applied to each point in order.
template <class Cell>
std::vector<PointRecord> ExpectedPoints(const std::vector<Input>& points, const Window& w, std::vector<Cell>& grid,
                                        int32_t cellLimit, float zLow, float zHigh, Counts& c) {
    std::vector<PointRecord> records;
    for (const Input& p : points) {
        ++c.read;
        const float z = static_cast<float>(p.v);
        if (p.x < w.xmin || p.x > w.xmax || p.y < w.ymin || p.y > w.ymax) continue;
        const float zlo = zminxy_(&p.x, &p.y, &zLow);
        if (z < zlo || z > zHigh) continue;
        ++c.inRange;
        const double dx = std::max(0.0, p.x - w.xmin), dy = std::max(0.0, p.y - w.ymin);
        Cell& cell = grid[static_cast<size_t>(w.Cell(dx, dy))];
        if (cell < 0 || cell >= cellLimit) continue;
        ++cell;
        ++c.counted;
        ++c.recordCounter;
        c.zSum += z;
        records.push_back({dx, dy, z});
    }
    c.written += static_cast<LONG>(records.size());
    return records;
}

// Corners and edges are inside, the cell limit takes the first points of a cell, negative
// cells and values outside the z range are passed over; (0, 0) lies in column 1, row 1 and
// dx 14.999 in column 2.
TEST_F(FeatureReadersPointsTest, PointsInTheWindowAndTheGrid) {
    const std::vector<Input> points = {
        {100, 50, 5},   {200, 150, 7},  {200.0001, 100, 5}, {114.999, 50, 3}, {101, 51, 150}, {102, 52, 1},
        {103, 53, 2},   {155, 95, 4},   {-10, 60, 5},       {150, 49.999, 5}, {130, 140, -1}, {130, 140, 100},
        {131, 141, 99}, {132, 142, 98}, {160, 70, 0}};
    const BString name = AddSymbol(dalkGeometryPoint, PointLiteral(points), L"V");
    std::vector<int8_t> grid(window.GridCells(), 0), expectedGrid;
    grid[static_cast<size_t>(window.Cell(55, 45))] = -1;
    expectedGrid = grid;
    Counts counts, expected;
    counts.written = expected.written = 3;  // the engine's total grows
    ScratchUnit unit;
    ASSERT_EQ(S_OK, ReadPoints(name, unit, grid, 2, counts));
    const auto reference = ExpectedPoints(points, window, expectedGrid, 2, 0.0f, 100.0f, expected);
    EXPECT_EQ(PointRecords(unit.Bytes()), reference);
    EXPECT_EQ(grid, expectedGrid);
    EXPECT_EQ(counts.written, expected.written);
    EXPECT_EQ(counts.recordCounter, expected.recordCounter);
    EXPECT_EQ(counts.read, 15);
    EXPECT_EQ(counts.inRange, expected.inRange);
    EXPECT_EQ(counts.counted, expected.counted);
    EXPECT_EQ(counts.zSum, expected.zSum);
    // the cases the table is for
    EXPECT_EQ(reference.front(), (PointRecord{0, 0, 5}));
    EXPECT_EQ(expectedGrid[static_cast<size_t>(window.Cell(0, 0))], 2);
    EXPECT_EQ(expectedGrid[static_cast<size_t>(window.Cell(14.999, 0))], 1);
    EXPECT_EQ(window.Cell(14.999, 0), 2 + 1 * 12);
    EXPECT_LT(expected.counted, expected.inRange);
}

// A 16-bit grid with a cell limit of 200 counts one cell up to 200.
TEST_F(FeatureReadersPointsTest, SixteenBitGridCountsToItsLimit) {
    std::vector<Input> points;
    for (int i = 0; i < 250; ++i) points.push_back({120 + (i % 7) * 0.1, 90 + (i % 5) * 0.1, 10.0 + i});
    const BString name = AddSymbol(dalkGeometryPoint, PointLiteral(points), L"V");
    std::vector<int16_t> grid(window.GridCells(), 0), expectedGrid(window.GridCells(), 0);
    Counts counts, expected;
    ScratchUnit unit;
    ASSERT_EQ(S_OK, ReadPoints(name, unit, grid, 200, counts, 0, 1000));
    const auto reference = ExpectedPoints(points, window, expectedGrid, 200, 0.0f, 1000.0f, expected);
    EXPECT_EQ(PointRecords(unit.Bytes()), reference);
    EXPECT_EQ(counts.counted, 200);
    EXPECT_EQ(counts.inRange, 250);
    EXPECT_EQ(grid, expectedGrid);
    EXPECT_EQ(*std::max_element(grid.begin(), grid.end()), 200);
}

// The records before the one that would pass the byte limit are written; the reader fails.
TEST_F(FeatureReadersPointsTest, ByteLimitStopsBeforeTheRecordThatPassesIt) {
    const std::vector<Input> points = {{110, 60, 1}, {120, 70, 2}, {130, 80, 3}, {140, 90, 4}};
    const BString name = AddSymbol(dalkGeometryPoint, PointLiteral(points), L"V");
    dalk::surface::RecordStream::SetInitialTotal(dalk::surface::RecordStream::kByteLimit - 2 * 28);
    std::vector<int8_t> grid(window.GridCells(), 0);
    Counts counts;
    ScratchUnit unit;
    EXPECT_EQ(E_FAIL, ReadPoints(name, unit, grid, 5, counts));
    const auto written = PointRecords(unit.Bytes());
    ASSERT_EQ(written.size(), 2u);
    EXPECT_EQ(written[1], (PointRecord{20, 20, 2}));
    EXPECT_EQ(counts.recordCounter, 2);
    EXPECT_EQ(counts.written, 0);  // the total grows only when the reader completes
}

// Value fields: an attribute of a class that is not of points fails; "Shape" on points
// without z or m gives 0 for each point; "Shape.Z" reads z.
TEST_F(FeatureReadersPointsTest, ValueFields) {
    std::vector<int8_t> grid(window.GridCells(), 0);
    {
        const BString name = AddSymbol(dalkGeometryMultipoint, "V:double\nMULTIPOINT((110 60),(111 61)); 4", L"V");
        Counts counts;
        ScratchUnit unit;
        EXPECT_EQ(E_FAIL, ReadPoints(name, unit, grid, 5, counts));
        EXPECT_TRUE(unit.Bytes().empty());
    }
    {
        const BString name = AddSymbol(dalkGeometryPoint, "V:double\nPOINT(110 60); 4\nPOINT(150 90); 6", L"Shape");
        Counts counts;
        ScratchUnit unit;
        ASSERT_EQ(S_OK, ReadPoints(name, unit, grid, 5, counts));
        EXPECT_EQ(PointRecords(unit.Bytes()), (std::vector<PointRecord>{{10, 10, 0}, {50, 40, 0}}));
    }
    {
        const BString name = AddSymbol(dalkGeometryPoint, "V:double\nPOINT Z (110 60 12.5); 4", L"shape.z");
        Counts counts;
        ScratchUnit unit;
        ASSERT_EQ(S_OK, ReadPoints(name, unit, grid, 5, counts));
        EXPECT_EQ(PointRecords(unit.Bytes()), (std::vector<PointRecord>{{10, 10, 12.5f}}));
    }
}

// No features: nothing written, the engine's total untouched. A cancel ends the reader with
// the result of the 10017 report.
TEST_F(FeatureReadersPointsTest, EmptySymbolAndCancel) {
    std::vector<int8_t> grid(window.GridCells(), 0);
    const BString empty = AddSymbol(dalkGeometryPoint, "V:double", L"V");
    Counts counts;
    counts.written = 7;
    ScratchUnit unit;
    ASSERT_EQ(S_OK, ReadPoints(empty, unit, grid, 5, counts));
    EXPECT_TRUE(unit.Bytes().empty());
    EXPECT_EQ(counts.written, 7);
    EXPECT_EQ(counts.read, 0);

    const BString name = AddSymbol(dalkGeometryPoint, "V:double\nPOINT(110 60); 4", L"V");
    CancelSteps();
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(static_cast<HRESULT>(0x80041098), ReadPoints(name, unit, grid, 5, counts));
    const auto posted = dalk::host::TakeThreadMessages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].number, 10017);
    EXPECT_TRUE(unit.Bytes().empty());
}

// Sinks: every sink inside is written, one above the z range too, but only those in the
// range are counted in their cell; a sink in a negative cell is lowered to at most the
// lower bound less 100.
TEST_F(FeatureReadersPointsTest, SinksWrittenInsideCountedInRange) {
    const std::vector<Input> sinks = {{110, 60, 5}, {112, 62, 500}, {155, 95, 7}, {300, 60, 5}, {111, 61, 6}, {113, 63, 8}};
    const BString name = AddSymbol(dalkGeometryPoint, PointLiteral(sinks), L"V");
    std::vector<int8_t> grid(window.GridCells(), 0);
    grid[static_cast<size_t>(window.Cell(55, 45))] = -3;
    std::vector<int8_t> expectedGrid = grid;
    float zLow = 0, zHigh = 100;
    LONG cellLimit = 2, unused = 0, written = 1, inRange = 4, read = 9, inside = 9;
    double sum = 1.5;
    Window w = window;
    ScratchUnit unit;
    ASSERT_EQ(S_OK, readers->ReadSurfaceSinks(name.Get(), unit.Unit(), grid.data(), nullptr, &cellLimit, &w.columns,
                                              &unused, &w.xmin, &w.xmax, &w.ymin, &w.ymax, &w.cell, &zLow, &zHigh,
                                              &written, &inRange, &sum, &read, &inside));
    std::vector<PointRecord> expected;
    LONG expectedInRange = 4;
    double expectedSum = 1.5;
    for (const Input& s : sinks) {
        if (s.x < w.xmin || s.x > w.xmax || s.y < w.ymin || s.y > w.ymax) continue;
        const double dx = s.x - w.xmin, dy = s.y - w.ymin;
        int8_t& cell = expectedGrid[static_cast<size_t>(w.Cell(dx, dy))];
        float v = static_cast<float>(s.v);
        if (cell < 0) v = std::min(v, zLow - 100.0f);
        expected.push_back({dx, dy, v});
        if (v >= zLow && v <= zHigh) {
            cell = static_cast<int8_t>(std::min<int32_t>(cell + 1, cellLimit));
            ++expectedInRange;
            expectedSum += v;
        }
    }
    EXPECT_EQ(PointRecords(unit.Bytes()), expected);
    EXPECT_EQ(expected[1].z, 500.0f);
    EXPECT_EQ(expected[2].z, -100.0f);
    EXPECT_EQ(grid, expectedGrid);
    EXPECT_EQ(inRange, expectedInRange);
    EXPECT_EQ(sum, expectedSum);
    EXPECT_EQ(read, 6);
    EXPECT_EQ(inside, 5);
    EXPECT_EQ(written, 1 + 5);
}

}  // namespace
