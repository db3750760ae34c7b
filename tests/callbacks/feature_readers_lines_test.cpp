// The stream, contour and cliff readers: lines decoded from the scratch units against runs,
// joins and cut points worked out here from the same vertices.
#include "tests/callbacks/surface_reader_fixture.h"

#include "callbacks/vu_callback_manager.h"
#include "platform/host/host.h"
#include "platform/legacy/quennet/quennet.h"
#include "tests/support/feature_files.h"

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

using dalk::surfacetest::Line;
using dalk::surfacetest::LineRecords;
using dalk::surfacetest::ScratchUnit;
using Vertices = std::vector<std::array<double, 2>>;

std::string Wkt(const std::vector<Vertices>& parts) {
    std::ostringstream text;
    text.precision(17);
    text << "MULTILINESTRING(";
    for (size_t p = 0; p < parts.size(); ++p) {
        text << (p ? ",(" : "(");
        for (size_t i = 0; i < parts[p].size(); ++i) text << (i ? "," : "") << parts[p][i][0] << " " << parts[p][i][1];
        text << ")";
    }
    text << ")";
    return text.str();
}

// A class of polylines, one per entry, with a height H.
std::string Literal(const std::vector<std::vector<Vertices>>& features, const std::vector<double>& heights = {}) {
    std::ostringstream text;
    text.precision(17);
    text << "H:double";
    for (size_t f = 0; f < features.size(); ++f)
        text << "\n" << Wkt(features[f]) << "; " << (heights.empty() ? 0.0 : heights[f]);
    return text.str();
}

// A zigzag that the engine's simplification keeps whole (every turn far beyond half a cell).
Vertices Zigzag(double x0, double y0, int count, double step = 3, double amplitude = 2) {
    Vertices v;
    for (int i = 0; i < count; ++i) v.push_back({x0 + step * i, y0 + (i % 2 ? amplitude : 0)});
    return v;
}

Vertices Joined(std::initializer_list<Vertices> runs) {
    Vertices all;
    for (const Vertices& run : runs) all.insert(all.end(), run.begin() + (all.empty() ? 0 : 1), run.end());
    return all;
}

Vertices Offsets(const Vertices& v, double xmin, double ymin) {
    Vertices out;
    for (const auto& p : v) out.push_back({p[0] - xmin, p[1] - ymin});
    return out;
}

// The engine's simplification of a line, as the reader calls it before writing.
Vertices Simplified(Vertices v, int32_t capacity, double cell) {
    std::vector<double> x, y;
    for (const auto& p : v) x.push_back(p[0]), y.push_back(p[1]);
    int32_t n = static_cast<int32_t>(v.size());
    simlin_(&n, x.data(), y.data(), &capacity, &cell);
    Vertices out;
    for (int32_t i = 0; i < n; ++i) out.push_back({x[i], y[i]});
    return out;
}

struct StreamCounts {
    LONG longest = 0, mostNodes = 0, lines = 0, vertices = 0, read = -1, kept = -1, simplified = -1;
};

class FeatureReadersLinesTest : public dalk::surfacetest::SurfaceReaderTest {
protected:
    HRESULT Streams(const BString& name, ScratchUnit& unit, StreamCounts& c, LONG capacity = 64) {
        xs.assign(static_cast<size_t>(capacity) + 1, -1);
        ys.assign(static_cast<size_t>(capacity) + 1, -1);
        LONG engineArg = 5;
        return readers->ReadSurfaceStreams(name.Get(), &engineArg, unit.Unit(), &xmin, &xmax, &ymin, &ymax, &cell,
                                           xs.data(), ys.data(), &capacity, &c.longest, &c.mostNodes, &c.lines,
                                           &c.vertices, &c.read, &c.kept, &c.simplified);
    }
    std::vector<Vertices> Decoded(const ScratchUnit& unit, bool twoWord = false, std::vector<int32_t>* second = nullptr) {
        std::vector<Vertices> lines;
        for (const Line& line : LineRecords(unit.Bytes(), twoWord)) {
            lines.push_back(line.vertices);
            if (second) second->push_back(line.header2);
        }
        return lines;
    }
    double xmin = 0, xmax = 100, ymin = 0, ymax = 100, cell = 1;
    std::vector<double> xs, ys;
};

// Runs that continue one another join in list order whatever order they come in; where
// two lines end at one vertex the first joins; a line that closes a loop keeps the loop.
TEST_F(FeatureReadersLinesTest, StreamJoins) {
    const Vertices a = Zigzag(10, 10, 5), b = Zigzag(22, 10, 5), c = Zigzag(34, 10, 5), d = Zigzag(46, 10, 3);
    ASSERT_EQ(a.back(), b.front());
    ASSERT_EQ(b.back(), c.front());
    ASSERT_EQ(c.back(), d.front());
    struct Case {
        const char* name;
        std::vector<Vertices> order;
        std::vector<Vertices> expected;
    };
    const Vertices x = {{50, 50}, {53, 54}, {56, 50}}, y = {{50, 60}, {52, 55}, {56, 50}}, z = {{56, 50}, {59, 53}, {62, 50}};
    const Vertices loopA = {{70, 70}, {75, 72}, {80, 70}}, loopB = {{80, 70}, {76, 80}, {70, 70}};
    const Case cases[] = {
        {"C A B", {c, a, b}, {Joined({a, b, c})}},
        {"B C A D", {b, c, a, d}, {Joined({a, b, c, d})}},
        {"two ends meet one start", {x, y, z}, {Joined({x, z}), y}},
        {"closed loop", {loopA, loopB}, {Joined({loopA, loopB})}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::vector<Vertices>> features;
        for (const Vertices& run : k.order) features.push_back({run});
        const BString name = AddSymbol(dalkGeometryPolyline, Literal(features));
        ScratchUnit unit;
        StreamCounts counts;
        ASSERT_EQ(S_OK, Streams(name, unit, counts));
        std::vector<Vertices> expected;
        LONG vertices = 0;
        for (const Vertices& line : k.expected) {
            expected.push_back(Simplified(line, 64, cell));
            vertices += static_cast<LONG>(expected.back().size());
        }
        EXPECT_EQ(Decoded(unit), expected);
        EXPECT_EQ(counts.lines, static_cast<LONG>(expected.size()));
        EXPECT_EQ(counts.vertices, vertices);
        EXPECT_EQ(counts.simplified, vertices);
    }
}

// A polyline that leaves and comes back gives one run per inside stretch, each ending with
// the point where it leaves; a single inside vertex before an outside one gives a run of
// two; the inside part of an entering segment is not kept.
TEST_F(FeatureReadersLinesTest, StreamRunsEndAtTheWindowBorder) {
    xmin = 10, xmax = 60, ymin = 20, ymax = 70;
    const Vertices line = {{20, 30}, {30, 40}, {40, 30}, {80, 50}, {90, 40}, {50, 45}, {45, 60}, {35, 90}, {30, 50}, {20, 10}};
    const BString name = AddSymbol(dalkGeometryPolyline, Literal({{line}}));
    ScratchUnit unit;
    StreamCounts counts;
    ASSERT_EQ(S_OK, Streams(name, unit, counts));
    // where each run leaves: x = 60 on the way to (80, 50); y = 70 towards (35, 90); y = 20 towards (20, 10)
    const double leaveY = (50.0 - 30.0) * (60.0 - 40.0) / (80.0 - 40.0) + 30.0;
    const double leaveX2 = (35.0 - 45.0) * (70.0 - 60.0) / (90.0 - 60.0) + 45.0;
    const double leaveX3 = (20.0 - 30.0) * (20.0 - 50.0) / (10.0 - 50.0) + 30.0;
    const std::vector<Vertices> runs = {{{20, 30}, {30, 40}, {40, 30}, {60, leaveY}},
                                        {{50, 45}, {45, 60}, {leaveX2, 70}},
                                        {{30, 50}, {leaveX3, 20}}};
    std::vector<Vertices> expected;
    for (const Vertices& run : runs) expected.push_back(Simplified(Offsets(run, xmin, ymin), 64, cell));
    const auto decoded = Decoded(unit);
    ASSERT_EQ(decoded.size(), expected.size());
    for (size_t i = 0; i < decoded.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(decoded[i].size(), expected[i].size());
        for (size_t v = 0; v < decoded[i].size(); ++v) {
            EXPECT_NEAR(decoded[i][v][0], expected[i][v][0], 1e-12);
            EXPECT_NEAR(decoded[i][v][1], expected[i][v][1], 1e-12);
        }
    }
    EXPECT_EQ(counts.read, 10);
    EXPECT_EQ(counts.kept, 4 + 3 + 2);
}

// Too many vertices for the work arrays fails before anything is written; the byte limit
// is reported as 10282; no features write nothing and zero the counters.
TEST_F(FeatureReadersLinesTest, StreamLimits) {
    {
        const BString name = AddSymbol(dalkGeometryPolyline, Literal({{Zigzag(10, 10, 4)}, {Zigzag(10, 40, 9)}}));
        ScratchUnit unit;
        StreamCounts counts;
        EXPECT_EQ(E_FAIL, Streams(name, unit, counts, 8));
        EXPECT_TRUE(unit.Bytes().empty());
    }
    {
        const BString name = AddSymbol(dalkGeometryPolyline, Literal({{Zigzag(10, 10, 4)}, {Zigzag(10, 40, 4)}}));
        dalk::surface::RecordStream::SetInitialTotal(dalk::surface::RecordStream::kByteLimit - (12 + 4 * 24) - 11);
        ScratchUnit unit;
        StreamCounts counts;
        dalk::host::ClearThreadMessages();
        EXPECT_EQ(static_cast<HRESULT>(0x80041098), Streams(name, unit, counts));
        const auto posted = dalk::host::TakeThreadMessages();
        ASSERT_EQ(posted.size(), 1u);
        EXPECT_EQ(posted[0].number, 10282);
        EXPECT_EQ(Decoded(unit).size(), 1u);
        dalk::surface::RecordStream::SetInitialTotal(100);
    }
    {
        const BString name = AddSymbol(dalkGeometryPolyline, "H:double");
        ScratchUnit unit;
        StreamCounts counts;
        ASSERT_EQ(S_OK, Streams(name, unit, counts));
        EXPECT_TRUE(unit.Bytes().empty());
        EXPECT_EQ(counts.read, 0);
        EXPECT_EQ(counts.kept, 0);
        EXPECT_EQ(counts.simplified, 0);
    }
}

// A stream class in geographic coordinates under a projected window: the lines are read
// in the window's reference (projected by OGR here for the reference) and shifted to its
// corner.
TEST_F(FeatureReadersLinesTest, StreamsAreProjectedIntoTheWindowsReference) {
    const std::string path = dalk::test::NewTempFolder() + "/rivers.shp";
    ASSERT_TRUE(dalk::test::WriteFeatureFile(path, wkbLineString, {{"H", OFTReal}},
                                             {{"LINESTRING (9.50 47.25,9.51 47.26,9.52 47.25,9.53 47.26)", {"1"}}}, 4326));
    const auto projected = dalk::test::ReadVertices(path, 32632);
    ASSERT_EQ(projected.size(), 1u);
    xmin = projected[0][0].x - 1000, xmax = xmin + 10000, ymin = projected[0][0].y - 2000, ymax = ymin + 10000;
    ComPtr<IFeatureClass> rivers;
    ASSERT_EQ(S_OK, dalk::host::table::OpenFeatureClassFile(path, &rivers));
    BString name;
    ASSERT_EQ(S_OK, features->AddFeatureClass(rivers.Get(), rivers.Get(), BString(L""), &name));
    auto* manager = static_cast<dalk::VUCallbackManager*>(readers.Get());
    manager->WindowEnvironment()->putref_OutSpatialReference(dalk::host::CreateSpatialReference(32632).Get());
    ScratchUnit unit;
    StreamCounts counts;
    const HRESULT hr = Streams(name, unit, counts);
    manager->WindowEnvironment()->putref_OutSpatialReference(nullptr);
    ASSERT_EQ(S_OK, hr);
    Vertices expected;
    for (const auto& v : projected[0]) expected.push_back({v.x - xmin, v.y - ymin});
    const auto decoded = Decoded(unit);
    ASSERT_EQ(decoded.size(), 1u);
    ASSERT_EQ(decoded[0].size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_NEAR(decoded[0][i][0], expected[i][0], 1e-6) << i;
        EXPECT_NEAR(decoded[0][i][1], expected[i][1], 1e-6) << i;
    }
}

struct ContourCounts {
    LONG longest = 0, mostNodes = 0, runs = 0, runNumber = 10, written = 0, read = -1, inRuns = -1, simplified = -1,
         written2 = 0;
    double heightSum = 0;
};

// The contour reader over a grid of 100 columns (null: no grid), heights in [0, 100].
HRESULT ReadContours(IVUFeatureIOCallbacks* readers, const BString& name, ScratchUnit& inUnit, ScratchUnit& outUnit,
                     int8_t* grid, ContourCounts& c, double bounds[4], double cell, std::vector<double>& xs,
                     std::vector<double>& ys) {
    float zLow = 0, zHigh = 100;
    LONG capacity = 64, unused = 0, engineArg = 3, columns = 100;
    xs.assign(65, 0);
    ys.assign(65, 0);
    int cross4 = 0, cross6 = 0, cross7 = 0, cross8 = 0;
    return readers->ReadSurfaceContours(name.Get(), &engineArg, inUnit.Unit(), outUnit.Unit(), grid, nullptr, &columns,
                                        &unused, &bounds[0], &bounds[1], &bounds[2], &bounds[3], &cell, &zLow, &zHigh,
                                        xs.data(), ys.data(), &cross4, &capacity, &c.longest, &c.mostNodes, &c.runs,
                                        &c.runNumber, &cross6, &cross8, &cross7, &c.written, &c.heightSum, &c.read,
                                        &c.inRuns, &c.simplified, &c.written2);
}

// Contours: runs of vertices inside the window in usable cells (a negative cell splits a
// run and belongs to neither); in-range runs go to the first unit with their height, the
// runs of an out-of-range contour longer than four vertices to the second with the next
// run number; without a grid nothing is written.
TEST_F(FeatureReadersLinesTest, ContourRuns) {
    const LONG columns = 100;
    std::vector<int8_t> grid(static_cast<size_t>(columns + 2) * 104, 0);
    auto cellOf = [&](double x, double y) {
        return static_cast<size_t>(std::trunc(x / cell + 1.5) + std::trunc(y / cell + 1.5) * (columns + 2));
    };
    const Vertices split = Zigzag(10, 10, 9);  // its fifth vertex sits in a negative cell
    grid[cellOf(split[4][0], split[4][1])] = -1;
    const Vertices four = Zigzag(10, 40, 4), five = Zigzag(10, 60, 5), edge = Zigzag(10, 80, 3);
    const BString name = AddSymbol(dalkGeometryPolyline, Literal({{split}, {four}, {five}, {edge}}, {50, 200, 300, 100}), L"H");
    ContourCounts c;
    double bounds[4] = {xmin, xmax, ymin, ymax};
    ScratchUnit inUnit, outUnit;
    ASSERT_EQ(S_OK, ReadContours(readers.Get(), name, inUnit, outUnit, grid.data(), c, bounds, cell, xs, ys));
    std::vector<int32_t> heights, numbers;
    const auto inRange = Decoded(inUnit, true, &heights);
    const auto outOfRange = Decoded(outUnit, true, &numbers);
    const Vertices firstRun(split.begin(), split.begin() + 4), secondRun(split.begin() + 5, split.end());
    EXPECT_EQ(inRange, (std::vector<Vertices>{Simplified(firstRun, 64, cell), Simplified(secondRun, 64, cell),
                                              Simplified(edge, 64, cell)}));
    float h50 = 50, h100 = 100;
    int32_t bits50, bits100;
    std::memcpy(&bits50, &h50, 4);
    std::memcpy(&bits100, &h100, 4);
    EXPECT_EQ(heights, (std::vector<int32_t>{bits50, bits50, bits100}));
    EXPECT_EQ(outOfRange, (std::vector<Vertices>{Simplified(five, 64, cell)}));
    EXPECT_EQ(numbers, std::vector<int32_t>{11});
    EXPECT_EQ(c.runNumber, 11);
    EXPECT_EQ(c.runs, 3);
    EXPECT_EQ(c.read, 9 + 4 + 5 + 3);
    EXPECT_EQ(c.inRuns, 8 + 4 + 5 + 3);
    EXPECT_EQ(c.written, 8 + 3);
    EXPECT_EQ(c.written2, c.written);
    EXPECT_EQ(c.heightSum, 4 * 50.0 + 4 * 50.0 + 3 * 100.0);

    ScratchUnit noGridIn, noGridOut;
    ContourCounts none;
    ASSERT_EQ(S_OK, ReadContours(readers.Get(), name, noGridIn, noGridOut, nullptr, none, bounds, cell, xs, ys));
    EXPECT_TRUE(noGridIn.Bytes().empty());
    EXPECT_TRUE(noGridOut.Bytes().empty());
    EXPECT_EQ(none.read, c.read);

    const BString nullHeight = AddSymbol(dalkGeometryPolyline, "H:double\n" + Wkt({four}) + "; null", L"H");
    EXPECT_EQ(E_FAIL, ReadContours(readers.Get(), nullHeight, noGridIn, noGridOut, grid.data(), none, bounds, cell, xs, ys));
}

// Each unit's byte limit: the contours' in-range unit reports 10277, their out-of-range
// unit and the cliffs fail plainly; what came before the refused record stays written.
TEST_F(FeatureReadersLinesTest, ContourAndCliffByteLimits) {
    const Vertices line = Zigzag(10, 10, 5);
    const int64_t oneLine = 16 + 5 * 24;
    double bounds[4] = {xmin, xmax, ymin, ymax};
    std::vector<int8_t> grid(102 * 104, 0);
    struct Case {
        double height;
        HRESULT result;
        int messages;
    };
    for (const Case& k : {Case{50, static_cast<HRESULT>(0x80041098), 1}, Case{500, E_FAIL, 0}}) {
        SCOPED_TRACE(k.height);
        const BString name = AddSymbol(dalkGeometryPolyline, Literal({{line}, {line}}, {k.height, k.height}), L"H");
        dalk::surface::RecordStream::SetInitialTotal(dalk::surface::RecordStream::kByteLimit - oneLine - 1);
        ScratchUnit inUnit, outUnit;
        ContourCounts c;
        dalk::host::ClearThreadMessages();
        EXPECT_EQ(k.result, ReadContours(readers.Get(), name, inUnit, outUnit, grid.data(), c, bounds, cell, xs, ys));
        const auto posted = dalk::host::TakeThreadMessages();
        EXPECT_EQ(static_cast<int>(posted.size()), k.messages);
        if (k.messages) {
            EXPECT_EQ(posted.at(0).number, 10277);
        }
        EXPECT_EQ(Decoded(k.height <= 100 ? inUnit : outUnit, true).size(), 1u);
    }
    cell = 1;
    const BString cliffs = AddSymbol(dalkGeometryPolyline, Literal({{line}, {line}}));
    dalk::surface::RecordStream::SetInitialTotal(dalk::surface::RecordStream::kByteLimit - (12 + 5 * 24) - 1);
    LONG capacity = 64, engineArg = 9, bound = 1000, nodes = 0, lines = 0, vertices = 0, read = 0, kept = 0, simplified = 0;
    xs.assign(65, 0);
    ys.assign(65, 0);
    ScratchUnit unit;
    EXPECT_EQ(E_FAIL, readers->ReadSurfaceCliffs(cliffs.Get(), &engineArg, unit.Unit(), &xmin, &xmax, &ymin, &ymax, &cell,
                                                 xs.data(), ys.data(), &capacity, &bound, &nodes, &lines, &vertices,
                                                 &read, &kept, &simplified));
    EXPECT_EQ(Decoded(unit).size(), 1u);
}

struct CliffCounts {
    LONG bound = 100, mostNodes = 0, lines = 0, vertices = 0, read = -1, kept = -1, simplified = -1;
};

// Cliffs: one run per part inside the window shrunk by half a cell, ending where it leaves
// it; offsets from the window's own corner; the running total of written vertices is held
// to the engine's bound.
TEST_F(FeatureReadersLinesTest, CliffRuns) {
    cell = 10;
    auto run = [&](const BString& name, ScratchUnit& unit, CliffCounts& c) {
        LONG capacity = 200, engineArg = 9;
        xs.assign(201, 0);
        ys.assign(201, 0);
        return readers->ReadSurfaceCliffs(name.Get(), &engineArg, unit.Unit(), &xmin, &xmax, &ymin, &ymax, &cell,
                                          xs.data(), ys.data(), &capacity, &c.bound, &c.mostNodes, &c.lines, &c.vertices,
                                          &c.read, &c.kept, &c.simplified);
    };
    const Vertices leaves = {{5, 30}, {20, 50}, {40, 30}, {97, 40}, {60, 60}, {80, 20}};
    const Vertices close = {{4.999999, 70}, {20, 80}, {40, 72}};
    const Vertices second = {{30, 10}, {50, 25}, {70, 12}};
    const BString name = AddSymbol(dalkGeometryPolyline, Literal({{leaves, second}, {close}}));
    ScratchUnit unit;
    CliffCounts counts;
    ASSERT_EQ(S_OK, run(name, unit, counts));
    const double cutY = (40.0 - 30.0) * (95.0 - 40.0) / (97.0 - 40.0) + 30.0;
    const std::vector<Vertices> expected = {{{5, 30}, {20, 50}, {40, 30}, {95, cutY}},
                                            second,
                                            {{20, 80}, {40, 72}}};
    const auto decoded = Decoded(unit);
    ASSERT_EQ(decoded.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(decoded[i].size(), expected[i].size());
        for (size_t v = 0; v < expected[i].size(); ++v) {
            EXPECT_NEAR(decoded[i][v][0], expected[i][v][0], 1e-12);
            EXPECT_NEAR(decoded[i][v][1], expected[i][v][1], 1e-12);
        }
    }
    EXPECT_EQ(counts.read, 9 + 3);
    EXPECT_EQ(counts.kept, 4 + 3 + 2);
    EXPECT_EQ(counts.simplified, 9);

    // two cliffs of 60 vertices against a bound of 100: the second ends the reader unwritten
    cell = 1;
    const BString many = AddSymbol(dalkGeometryPolyline, Literal({{Zigzag(2, 10, 60, 1.5, 3)}, {Zigzag(2, 40, 60, 1.5, 3)}}));
    ScratchUnit boundUnit;
    CliffCounts bounded;
    EXPECT_EQ(E_FAIL, run(many, boundUnit, bounded));
    EXPECT_EQ(Decoded(boundUnit).size(), 1u);
    EXPECT_EQ(bounded.simplified, 120);
    EXPECT_EQ(bounded.lines, 1);
}

}  // namespace
