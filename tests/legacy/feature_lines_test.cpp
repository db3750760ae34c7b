// GRIDLINESHAPE and STREAMSHAPE through GridEval against a brute-force statement of the
// joins: every join of two cells is one segment of exactly one arc, arcs end at nodes, and
// node numbers name one place each. Streams also through the writer callbacks.
#include "tests/legacy/engine_fixture.h"

#include "platform/legacy/velkor/features/writer_callbacks.h"

#include <ogr_api.h>

#include <filesystem>
#include <map>
#include <set>

namespace {

using namespace dalk::enginetest;

struct ArcRecord {
    int32_t arcId = 0, gridCode = 0, fromNode = 0, toNode = 0;
    std::vector<std::pair<double, double>> points;
};

std::vector<ArcRecord> ReadArcs(const std::string& path) {
    std::vector<ArcRecord> arcs;
    GDALDatasetH dataset = GDALOpenEx(path.c_str(), GDAL_OF_VECTOR, nullptr, nullptr, nullptr);
    EXPECT_NE(dataset, nullptr) << path;
    if (!dataset) return arcs;
    OGRLayerH layer = GDALDatasetGetLayer(dataset, 0);
    while (OGRFeatureH feature = OGR_L_GetNextFeature(layer)) {
        ArcRecord arc{OGR_F_GetFieldAsInteger(feature, 0), OGR_F_GetFieldAsInteger(feature, 1),
                      OGR_F_GetFieldAsInteger(feature, 2), OGR_F_GetFieldAsInteger(feature, 3), {}};
        OGRGeometryH line = OGR_F_GetGeometryRef(feature);
        for (int index = 0; index < OGR_G_GetPointCount(line); ++index)
            arc.points.push_back({OGR_G_GetX(line, index), OGR_G_GetY(line, index)});
        arcs.push_back(arc);
        OGR_F_Destroy(feature);
    }
    GDALClose(dataset);
    return arcs;
}

using Cell = std::pair<int32_t, int32_t>;   // row, column
using Join = std::pair<Cell, Cell>;         // ordered, smaller first

Join MakeJoin(Cell a, Cell b) { return a < b ? Join{a, b} : Join{b, a}; }

// The cell whose centre is (x, y) on a grid of unit cells with its top at `top`.
Cell CellAt(const std::pair<double, double>& point, double top) {
    return {static_cast<int32_t>(std::floor(top - point.second)), static_cast<int32_t>(std::floor(point.first))};
}

// Every segment of the arcs as a join, counted; and checks that node numbers name one cell each.
std::map<Join, int> Segments(const std::vector<ArcRecord>& arcs, double top, std::map<int32_t, Cell>& nodes) {
    std::map<Join, int> joins;
    for (const ArcRecord& arc : arcs) {
        EXPECT_GE(arc.points.size(), 2u);
        for (size_t index = 0; index + 1 < arc.points.size(); ++index)
            ++joins[MakeJoin(CellAt(arc.points[index], top), CellAt(arc.points[index + 1], top))];
        for (const auto& [node, point] : {std::pair{arc.fromNode, arc.points.front()}, {arc.toNode, arc.points.back()}}) {
            auto [found, added] = nodes.emplace(node, CellAt(point, top));
            EXPECT_EQ(found->second, CellAt(point, top)) << "node " << node;
        }
    }
    return joins;
}

class FeatureLinesTest : public EngineTest {
protected:
    std::string Messages() const { return ::testing::PrintToString(HookLog::Messages()); }
};

TEST_F(FeatureLinesTest, GridLineShapeJoinsEveryLineCellOnce) {
    // A cross, an L with a diagonal tail, a closed ring, a value change and a lone cell.
    const std::vector<std::string> picture = {
        "..1.....22.",
        "..1....2..2",
        "11111..2..2",
        "..1.....22.",
        "..1..3.....",
        "......3.4..",
        "33333..-4..",
        "........4.9",
    };
    const int32_t rows = static_cast<int32_t>(picture.size()), columns = static_cast<int32_t>(picture[0].size());
    auto code = [&](int32_t r, int32_t c) -> int {
        if (r < 0 || c < 0 || r >= rows || c >= columns) return 0;
        const char ch = picture[static_cast<size_t>(r)][static_cast<size_t>(c)];
        return ch == '.' ? 0 : ch == '-' ? -5 : ch - '0';
    };
    Grid grid = MakeGrid(columns, rows, false, [&](int32_t c, int32_t r) { return code(r, c); },
                         [&](int32_t c, int32_t r) { return code(r, c) == 0; });
    WriteGrid(Path("lines.tif"), grid);
    ASSERT_EQ(Run(Path("arcs.shp") + " = GRIDLINESHAPE(" + Path("lines.tif") + ", POSITIVE, 0, NOWEED)"), 0) << Messages();
    const std::vector<ArcRecord> arcs = ReadArcs(Path("arcs.shp"));

    // Brute force: which cells join (POSITIVE drops the -5 cell).
    auto isLine = [&](int32_t r, int32_t c) { return code(r, c) > 0; };
    std::map<Join, int> expected;
    std::map<Cell, int> degree;
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c)
            for (int32_t dr = -1; dr <= 1; ++dr)
                for (int32_t dc = -1; dc <= 1; ++dc) {
                    if ((dr == 0 && dc == 0) || !isLine(r, c) || !isLine(r + dr, c + dc) || code(r, c) != code(r + dr, c + dc)) continue;
                    if (dr != 0 && dc != 0 && (isLine(r + dr, c) || isLine(r, c + dc))) continue;
                    if (expected.emplace(MakeJoin({r, c}, {r + dr, c + dc}), 1).second) {
                        ++degree[{r, c}];
                        ++degree[{r + dr, c + dc}];
                    }
                }
    std::map<int32_t, Cell> nodes;
    EXPECT_EQ(Segments(arcs, rows, nodes), expected);
    for (const ArcRecord& arc : arcs) {
        const Cell from = CellAt(arc.points.front(), rows), to = CellAt(arc.points.back(), rows);
        EXPECT_EQ(arc.gridCode, code(from.first, from.second));
        // An arc ends where lines end or meet, unless it is a closed loop.
        if (from != to) {
            EXPECT_NE(degree[from], 2) << arc.arcId;
            EXPECT_NE(degree[to], 2) << arc.arcId;
        } else {
            EXPECT_EQ(arc.fromNode, arc.toNode);
        }
        for (size_t index = 1; index + 1 < arc.points.size(); ++index)
            EXPECT_EQ(degree[CellAt(arc.points[index], rows)], 2) << arc.arcId;
    }
    for (size_t index = 0; index < arcs.size(); ++index) EXPECT_EQ(arcs[index].arcId, static_cast<int32_t>(index + 1));

    // WEED keeps the arcs' ends and drops the straight runs' inner vertices.
    ASSERT_EQ(Run(Path("weeded.shp") + " = GRIDLINESHAPE(" + Path("lines.tif") + ", POSITIVE, 0, WEED)"), 0) << Messages();
    const std::vector<ArcRecord> weeded = ReadArcs(Path("weeded.shp"));
    ASSERT_EQ(weeded.size(), arcs.size());
    size_t dropped = 0;
    for (size_t index = 0; index < arcs.size(); ++index) {
        EXPECT_EQ(weeded[index].points.front(), arcs[index].points.front());
        EXPECT_EQ(weeded[index].points.back(), arcs[index].points.back());
        dropped += arcs[index].points.size() - weeded[index].points.size();
    }
    EXPECT_GT(dropped, 0u);
}

struct StreamLog {
    static std::vector<ArcRecord>& Arcs() {
        static std::vector<ArcRecord> arcs;
        return arcs;
    }
    static int32_t Open(const char*) { return 0; }
    static int32_t Line(int32_t arcId, int32_t code, int32_t from, int32_t to, int32_t count, double* xy) {
        ArcRecord arc{arcId, code, from, to, {}};
        for (int32_t index = 0; index < count; ++index) arc.points.push_back({xy[2 * index], xy[2 * index + 1]});
        Arcs().push_back(arc);
        return 0;
    }
    static void Close() {}
};

TEST_F(FeatureLinesTest, StreamShapeFollowsFlowDirections) {
    // Two branches join and run to the outlet at the bottom; a third stream of another
    // code; flow directions point everywhere, stream cells marked.
    const std::vector<std::string> streams = {
        "1...1.",
        ".1.1..",
        "..1...",
        "..1..7",
        "..1..7",
    };
    // D8 codes by hand: 2 south-east, 8 south-west, 4 south.
    const std::vector<std::vector<int>> flow = {
        {2, 4, 4, 4, 8, 4},
        {4, 2, 4, 8, 4, 4},
        {4, 4, 4, 4, 4, 4},
        {4, 4, 4, 4, 4, 4},
        {4, 4, 4, 4, 4, 4},
    };
    const int32_t rows = 5, columns = 6;
    auto stream = [&](int32_t r, int32_t c) { return streams[r][c] == '.' ? 0 : streams[r][c] - '0'; };
    WriteGrid(Path("streams.tif"), MakeGrid(columns, rows, false, [&](int32_t c, int32_t r) { return stream(r, c); },
                                            [&](int32_t c, int32_t r) { return stream(r, c) == 0; }));
    WriteGrid(Path("fdir.tif"), MakeGrid(columns, rows, false, [&](int32_t c, int32_t r) { return flow[r][c]; }));
    ASSERT_EQ(Run(Path("rivers.shp") + " = STREAMSHAPE(" + Path("streams.tif") + ", " + Path("fdir.tif") + ", NOWEED)"), 0)
        << Messages();
    const std::vector<ArcRecord> arcs = ReadArcs(Path("rivers.shp"));

    // Brute force: each stream cell joins the stream cell its direction points at.
    std::map<Join, int> expected;
    std::map<Cell, int> upstream;
    const int dRow[8] = {0, 1, 1, 1, 0, -1, -1, -1}, dColumn[8] = {1, 1, 0, -1, -1, -1, 0, 1};
    for (int32_t r = 0; r < rows; ++r)
        for (int32_t c = 0; c < columns; ++c) {
            if (!stream(r, c)) continue;
            const int d = __builtin_ctz(static_cast<unsigned>(flow[r][c]));
            const int32_t nr = r + dRow[d], nc = c + dColumn[d];
            if (nr >= rows || nc < 0 || nc >= columns || !stream(nr, nc)) continue;
            expected[MakeJoin({r, c}, {nr, nc})] = 1;
            ++upstream[{nr, nc}];
        }
    std::map<int32_t, Cell> nodes;
    EXPECT_EQ(Segments(arcs, rows, nodes), expected);
    // Sources (3) and the junction (1) start arcs; the junction is the branches' end node.
    ASSERT_EQ(arcs.size(), 4u);
    std::set<int32_t> intoJunction;
    for (const ArcRecord& arc : arcs) {
        const Cell from = CellAt(arc.points.front(), rows);
        EXPECT_NE(upstream[from], 1);
        EXPECT_EQ(arc.gridCode, stream(from.first, from.second));
        if (CellAt(arc.points.back(), rows) == Cell{2, 2}) intoJunction.insert(arc.toNode);
    }
    EXPECT_EQ(intoJunction.size(), 1u);   // both branches end on one node

    StreamLog::Arcs().clear();
    Set_SHAPEW_Stream_Callbacks(&StreamLog::Open, &StreamLog::Line, &StreamLog::Close);
    const int32_t result = Run("__10002 = STREAMSHAPE(" + Path("streams.tif") + ", " + Path("fdir.tif") + ")");
    Set_SHAPEW_Stream_Callbacks(nullptr, nullptr, nullptr);
    ASSERT_EQ(result, 0) << Messages();
    ASSERT_EQ(StreamLog::Arcs().size(), arcs.size());
    for (size_t index = 0; index < arcs.size(); ++index) {
        EXPECT_EQ(StreamLog::Arcs()[index].points, arcs[index].points);
        EXPECT_EQ(StreamLog::Arcs()[index].toNode, arcs[index].toNode);
    }
}

}  // namespace
