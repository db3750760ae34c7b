/*
 * Checks paths over raster cells against a restated direction table, a cell-by-cell trace and
 * positions worked out by hand. A path is started with InitPath, grown with AddPoint and closed
 * with FinishPath, then read back through Begin and Next or turned into point arrays and
 * polylines. The direction form derives its cells from the start cell and packed moves, while the
 * angle form keeps the fractional positions it is given. Rows grow downwards, so south is +1 in y,
 * whereas map Y grows upwards.
 */
#include "filters/cell_path.h"

#include "platform/host/host.h"
#include "platform/host/table/feature.h"
#include "platform/pramlet/vu_error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

using Vu::CellPos;
using Vu::enumBLDirection;
using DirPath = Vu::CellPath<enumBLDirection>;
using AnglePath = Vu::CellPath<float>;

namespace {

// The direction table restated: D8 code and (dx, dy) of each direction 1 to 8.
struct Row {
    // A single bit, 1 shifted by direction - 1: direction 4 has code 8.
    uint8_t code;
    int dx;
    int dy;
};
// Directions run clockwise from east. Kept apart from the code under test, so an error in its
// table is not repeated here.
const std::map<int, Row> kTable = {{1, {1, 1, 0}},   {2, {2, 1, 1}},   {3, {4, 0, 1}},    {4, {8, -1, 1}},
                                   {5, {16, -1, 0}}, {6, {32, -1, -1}}, {7, {64, 0, -1}}, {8, {128, 1, -1}}};

// Begin rewinds, so one path can be walked repeatedly, finished or not. The start cell comes
// first, so the result has one cell more than there are moves.
std::vector<CellPos<int32_t>> Walk(DirPath& path) {
    std::vector<CellPos<int32_t>> cells;
    CellPos<int32_t> p;
    enumBLDirection d;
    path.Begin();
    while (path.Next(p, d)) cells.push_back(p);
    return cells;
}

}  // namespace

TEST(CellDirections, FlowCodesAndNeighbours) {
    // Tries every byte: any code that is not a single bit, such as 0 or 3, must give 0.
    for (int code = 0; code < 256; ++code) {
        int expected = 0;
        for (const auto& [dir, row] : kTable)
            if (row.code == code) expected = dir;
        EXPECT_EQ(expected, Vu::s_CellDirectionFromFlowDirection(uint8_t(code))) << code;
    }
    const CellPos<int32_t> from{5, 7};
    for (const auto& [dir, row] : kTable) {
        const CellPos<int32_t> to{from.x + row.dx, from.y + row.dy};
        EXPECT_EQ(to, Vu::s_GetNeighbor(from, enumBLDirection(dir)));
        EXPECT_EQ(dir, Vu::s_CellDirectionFromNeighbor(from, to));
    }
    // Values that name no move leave the cell where it is instead of failing.
    EXPECT_EQ(from, Vu::s_GetNeighbor(from, Vu::BLDirectionNone));
    EXPECT_EQ(from, Vu::s_GetNeighbor(from, Vu::BLDirectionInvalid));
    EXPECT_EQ(Vu::BLDirectionNone, Vu::s_CellDirectionFromNeighbor(from, from));
    // Two columns away is not a neighbour, which is told apart from the same cell: Invalid here,
    // None above.
    EXPECT_EQ(Vu::BLDirectionInvalid, Vu::s_CellDirectionFromNeighbor(from, {from.x + 2, from.y}));
}

TEST(DirectionPath, PacksTwoMovesPerByte) {
    struct Case {
        int moves;
        size_t bytesAfterFinish;
    };
    // The start cell takes an entry too. Two moves make three entries and so two bytes; four moves
    // make five entries and three bytes.
    for (const Case c : {Case{0, 1}, Case{1, 1}, Case{2, 2}, Case{3, 2}, Case{4, 3}}) {
        DirPath path({0, 0});
        path.InitPath();
        // The point is left empty because the direction form uses only the direction.
        for (int i = 0; i < c.moves; ++i) path.AddPoint({}, enumBLDirection(1 + i % 8));
        const size_t before = path.Moves().size();
        path.FinishPath();
        EXPECT_EQ(c.bytesAfterFinish, path.Moves().size()) << c.moves;
        // Only an odd cell count leaves a pending byte for FinishPath to append.
        EXPECT_EQ((c.moves + 1) % 2 == 1 ? before + 1 : before, path.Moves().size()) << c.moves;
        EXPECT_EQ(c.moves + 1, path.cCells());
        // The first entry lies in the low four bits of its byte and is 0, as no move leads to the
        // start cell.
        EXPECT_EQ(0, path.Moves()[0] & 0x0F);  // entry 0: the start cell
    }
}

TEST(DirectionPath, WalkMatchesBruteForceD8Trace) {
    // A flow-direction grid traced cell by cell from a start; the path must give the same cells.
    std::mt19937 random(7);
    // Together with the fixed seed, this makes the same grid and starts on each run.
    const int width = 40, height = 30;
    std::vector<uint8_t> fdir(size_t(width * height));
    // Exactly one bit is set, so the table search below always finds a direction and
    // kTable.at(dir) cannot throw.
    for (auto& code : fdir) code = uint8_t(1u << (random() % 8));
    for (int start = 0; start < 20; ++start) {
        CellPos<int32_t> at{int32_t(random() % width), int32_t(random() % height)};
        DirPath path(at);
        path.InitPath();
        std::vector<CellPos<int32_t>> expected{at};
        // Random directions can lead back to earlier cells, so the trace needs a cap; cells
        // visited twice must appear twice in the walk.
        for (int step = 0; step < 60; ++step) {
            const uint8_t code = fdir[size_t(at.y * width + at.x)];
            int dir = 0;
            for (const auto& [d, row] : kTable)
                if (row.code == code) dir = d;
            const Row& row = kTable.at(dir);
            const CellPos<int32_t> next{at.x + row.dx, at.y + row.dy};
            // Tested before AddPoint, so neither the path nor the expected list holds a cell
            // outside the grid.
            if (next.x < 0 || next.y < 0 || next.x >= width || next.y >= height) break;
            path.AddPoint(next, Vu::s_CellDirectionFromFlowDirection(code));
            expected.push_back(next);
            at = next;
        }
        // Unfinished first (the last move may still be pending), then finished.
        EXPECT_EQ(expected, Walk(path));
        path.FinishPath();
        EXPECT_EQ(expected, Walk(path));
        path.CalcExtent();
        // Starts from the first cell, so a trace that leaves the grid at once still has a box of
        // one cell.
        Vu::CellExt<int32_t> box{expected[0].x, expected[0].y, expected[0].x, expected[0].y};
        for (const auto& p : expected) {
            box.xMin = std::min(box.xMin, p.x);
            box.xMax = std::max(box.xMax, p.x);
            box.yMin = std::min(box.yMin, p.y);
            box.yMax = std::max(box.yMax, p.y);
        }
        EXPECT_EQ(box, path.Extent());
    }
}

TEST(DirectionPath, PointArraysMergeStraightRuns) {
    const WKSEnvelope env{100.0, 0.0, 200.0, 50.0};
    const double cell = 2.0;
    DirPath path({3, 4});
    path.InitPath();
    for (int i = 0; i < 4; ++i) path.AddPoint({}, Vu::BLDirectionEast);  // five cells in a row
    path.FinishPath();
    // Maps a cell to its centre: column 3, row 4 lies at X = 100 + 3.5 * 2 = 107 and Y = 50 - 4.5
    // * 2 = 41.
    auto map = [&](int c, int r) { return WKSPoint{env.XMin + (c + 0.5) * cell, env.YMax - (r + 0.5) * cell}; };
    auto all = path.AsPointArray(env, cell, false);
    ASSERT_EQ(5u, all.size());
    for (int i = 0; i < 5; ++i) {
        EXPECT_DOUBLE_EQ(map(3 + i, 4).X, all[size_t(i)].X);
        EXPECT_DOUBLE_EQ(map(3 + i, 4).Y, all[size_t(i)].Y);
    }
    auto merged = path.AsPointArray(env, cell, true);
    // Five cells in a straight line reduce to their ends, columns 3 and 7.
    ASSERT_EQ(2u, merged.size());
    EXPECT_DOUBLE_EQ(map(3, 4).X, merged[0].X);
    EXPECT_DOUBLE_EQ(map(7, 4).X, merged[1].X);

    // A turn keeps the turning cell.
    path.EmptyPath();
    // The start cell survives EmptyPath: the turn expected below at column 5 is two steps east of
    // column 3.
    path.InitPath();
    path.AddPoint({}, Vu::BLDirectionEast);
    path.AddPoint({}, Vu::BLDirectionEast);
    path.AddPoint({}, Vu::BLDirectionSouth);
    merged = path.AsPointArray(env, cell, true);
    ASSERT_EQ(3u, merged.size());
    EXPECT_DOUBLE_EQ(map(5, 4).X, merged[1].X);
    EXPECT_DOUBLE_EQ(map(5, 5).Y, merged[2].Y);

    auto line = path.AsPolyline(dalk::host::CreateSpatialReference(32633).Get(), env, cell, true, true);
    ASSERT_TRUE(line);
    ComPtr<IPointCollection> points;
    ASSERT_EQ(S_OK, QueryTo(line.Get(), &points));
    LONG count = 0;
    points->get_PointCount(&count);
    // The merged start, turn and end, the same three points as in the array.
    EXPECT_EQ(3, count);
    DirPath single({0, 0});
    single.InitPath();
    // A path of one cell has no length, so no polyline is returned.
    EXPECT_FALSE(single.AsPolyline(nullptr, env, cell, true, false));
}

TEST(DirectionPath, UnknownDirectionsThrow) {
    EXPECT_THROW(DirPath::s_CellPosFromDirection({0, 0}, enumBLDirection(9)), Vu::wruntime_error);
    DirPath path({0, 0});
    path.InitPath();
    // 12 fits in the four bits of an entry and is stored without complaint; the error appears only
    // when the moves are read back.
    path.AddPoint({}, enumBLDirection(12));
    CellPos<int32_t> p;
    enumBLDirection d;
    path.Begin();
    EXPECT_TRUE(path.Next(p, d));  // the start cell
    EXPECT_THROW(path.Next(p, d), Vu::wruntime_error);
    EXPECT_THROW(path.AsPointArray({}, 1.0, false), Vu::wruntime_error);
}

TEST(CellPath, LoopsAndAngleSteps) {
    struct DirCase {
        int a, b;
        bool loop;
    };
    // A loop is a pair of opposite directions, four apart. 0 and 4 are also four apart, but 0 is
    // no direction, so in either order they make no loop.
    for (const DirCase c : {DirCase{2, 6, true}, DirCase{1, 5, true}, DirCase{0, 4, false}, DirCase{4, 0, false},
                            DirCase{1, 2, false}, DirCase{8, 4, true}})
        EXPECT_EQ(c.loop, DirPath::s_bIsLoop(enumBLDirection(c.a), enumBLDirection(c.b))) << c.a << " " << c.b;
    EXPECT_TRUE(AnglePath::s_bIsLoop(10.0f, 190.0f));
    EXPECT_FALSE(AnglePath::s_bIsLoop(10.0f, 191.0f));

    // Angle 0 means no move, so the position comes back unchanged.
    EXPECT_EQ((CellPos<double>{2.0, 3.0}), AnglePath::s_CellPosFromDirection({2.0, 3.0}, 0.0f));
    // Angles run clockwise from north: 90 adds one column and leaves the row alone.
    const auto east = AnglePath::s_CellPosFromDirection({2.0, 3.0}, 90.0f);
    EXPECT_NEAR(3.0, east.x, 1e-12);
    EXPECT_NEAR(3.0, east.y, 1e-12);
    // 45 degrees from a centre reaches the next column and row at once.
    const auto diagonal = AnglePath::s_CellPosFromDirection({2.0, 3.0}, 45.0f);
    EXPECT_NEAR(3.0, diagonal.x, 1e-12);
    EXPECT_NEAR(2.0, diagonal.y, 1e-12);
    // A shallow step reaches the next column's centre line first: t = 1 / sin a.
    const double a = 80.0 * 3.141592653589793 / 180.0;
    // Here t is about 1.015, so x rises by exactly 1 and y falls by cot 80, about 0.176, to 2.824.
    const auto shallow = AnglePath::s_CellPosFromDirection({2.0, 3.0}, 80.0f);
    EXPECT_NEAR(3.0, shallow.x, 1e-6);
    EXPECT_NEAR(3.0 - std::cos(a) / std::sin(a), shallow.y, 1e-6);

    struct Sector {
        float angle;
        int direction;
    };
    // 0 means no direction, while north is written as 360 and gives 7, as does 10. 44 already
    // belongs to the north-east sector, 8. Above 360 the result is 9, which lies outside the
    // directions 1 to 8.
    for (const Sector s : {Sector{0.0f, 0}, Sector{90.0f, 1}, Sector{135.0f, 2}, Sector{180.0f, 3}, Sector{225.0f, 4},
                           Sector{270.0f, 5}, Sector{315.0f, 6}, Sector{360.0f, 7}, Sector{10.0f, 7},
                           Sector{44.0f, 8}, Sector{361.0f, 9}})
        EXPECT_EQ(s.direction, AnglePath::s_DirectionFromAngle(s.angle)) << s.angle;
}

TEST(AnglePath, PartsSnapOnlyTheLastPointAndBuildPolylines) {
    const WKSEnvelope env{0.0, 0.0, 10.0, 10.0};
    // The start (1, 1) belongs to the first part, which so has three points; the part after the
    // break has two.
    AnglePath path({1.0, 1.0});
    path.InitPath();
    path.AddPoint({2.0, 1.4}, 90.0f);
    path.AddPoint({3.0, 1.6}, 90.0f);
    path.AddBreak();
    path.AddPoint({4.0, 2.3}, 135.0f);
    path.AddPoint({5.2, 3.4}, 135.0f);
    path.FinishPath();
    // This path was closed by FinishPath, and closing it as an edge path afterwards is refused.
    EXPECT_THROW(path.FinishEdgePath(), std::logic_error);
    EXPECT_FALSE(path.IsEdgePath());

    auto part0 = path.AsPointArray(0, env, 1.0, false);
    ASSERT_EQ(3u, part0.size());
    // Row 1.4 plus the half cell gives 1.9, so Y is 8.1.
    EXPECT_DOUBLE_EQ(10.0 - 1.9, part0[1].Y);  // fractional rows stay fractional
    auto part1 = path.AsPointArray(1, env, 1.0, false);
    ASSERT_EQ(2u, part1.size());
    EXPECT_DOUBLE_EQ(4.5, part1[0].X);
    EXPECT_DOUBLE_EQ(10.0 - 2.8, part1[0].Y);
    // Only the path's last point is moved to a cell centre: (5.2, 3.4) becomes column 5, row 3,
    // hence X = 5.5 and Y = 6.5. The first point of this part keeps its row 2.3.
    EXPECT_DOUBLE_EQ(5.5, part1[1].X);  // the last point snapped to (5, 3)
    EXPECT_DOUBLE_EQ(10.0 - 3.5, part1[1].Y);
    // An index past the last part gives an empty array rather than an error.
    EXPECT_TRUE(path.AsPointArray(2, env, 1.0, false).empty());
    // Merging keeps the last of each run of equal angles.
    EXPECT_EQ(2u, path.AsPointArray(0, env, 1.0, true).size());

    auto line = path.AsPolyline(nullptr, env, 1.0, true, false);
    ASSERT_TRUE(line);
    ComPtr<IGeometryCollection> parts;
    ASSERT_EQ(S_OK, QueryTo(line.Get(), &parts));
    LONG partCount = 0;
    parts->get_GeometryCount(&partCount);
    EXPECT_EQ(2, partCount);
    ComPtr<IPointCollection> points;
    ASSERT_EQ(S_OK, QueryTo(line.Get(), &points));
    LONG pointCount = 0;
    points->get_PointCount(&pointCount);
    // Three points and two: both parts are in one polyline and nothing was merged.
    EXPECT_EQ(5, pointCount);

    CellPos<int32_t> cell;
    enumBLDirection d;
    path.Begin();
    ASSERT_TRUE(path.Next(cell, d));
    EXPECT_EQ((CellPos<int32_t>{1, 1}), cell);
    // The start cell is reported with direction 0; the next step turns its angle of 90 into
    // direction 1.
    EXPECT_EQ(0, d);
    ASSERT_TRUE(path.Next(cell, d));
    EXPECT_EQ(1, d);
}
