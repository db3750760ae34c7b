// The polygon and lake readers: rings decoded from the scratch units against the rings cut,
// simplified and oriented here with the engine's routines in the order the readers owe
// them; the ring area, the drop rules, the extended window and the lake line numbers.
#include "tests/callbacks/surface_reader_fixture.h"

#include "platform/legacy/quennet/quennet.h"

#include <algorithm>
#include <sstream>

namespace {

using dalk::surfacetest::Line;
using dalk::surfacetest::LineRecords;
using dalk::surfacetest::ScratchUnit;
using Vertices = std::vector<std::array<double, 2>>;

TEST(ClosedRingArea, ClosedOpenAndTolerance) {
    const double x[] = {0, 1, 1, 0, 0}, y[] = {0, 0, 1, 1, 0};
    struct Case {
        int32_t n;
        double tolerance, area;
    };
    for (const Case& c : {Case{5, 0, 1}, Case{4, 0, -1}, Case{4, 1, 1}, Case{1, 5, -1}}) {
        SCOPED_TRACE(c.n * 10 + c.tolerance);
        EXPECT_EQ(dalk::ClosedRingArea(c.n, x, y, c.tolerance), c.area);
    }
    const double tx[] = {0, 4, 0, 0}, ty[] = {0, 0, 3, 0};
    EXPECT_EQ(dalk::ClosedRingArea(4, tx, ty, 0), 6);
}

std::string PolygonWkt(const std::vector<Vertices>& rings) {
    std::ostringstream text;
    text.precision(17);
    text << "POLYGON(";
    for (size_t r = 0; r < rings.size(); ++r) {
        text << (r ? ",(" : "(");
        for (size_t i = 0; i < rings[r].size(); ++i) text << (i ? "," : "") << rings[r][i][0] << " " << rings[r][i][1];
        text << ")";
    }
    return text.str() + ")";
}

Vertices Square(double x0, double y0, double side) {
    return {{x0, y0}, {x0 + side, y0}, {x0 + side, y0 + side}, {x0, y0 + side}, {x0, y0}};
}

class FeatureReadersAreasTest : public dalk::surfacetest::SurfaceReaderTest {
protected:
    // The ring as the reader must write it, or empty when it must drop it.
    Vertices Expected(const Vertices& ring) {
        std::vector<double> x(capacity + 1, 0), y(capacity + 1, 0);
        for (size_t i = 0; i < ring.size(); ++i) x[101 + i] = ring[i][0], y[101 + i] = ring[i][1];
        int32_t count = 100 + static_cast<int32_t>(ring.size()), mode = 0, offset = 100, status = 0;
        const double wxmin = xmin - cell / 2, wxmax = xmax + cell / 2 + margin * cell;
        const double wymin = ymin - cell / 2, wymax = ymax + cell / 2 + margin * cell;
        window_(&count, x.data() + 1, y.data() + 1, &capacity, &wxmin, &wxmax, &wymin, &wymax, &offset, &mode, &status);
        for (int32_t i = 1; i <= count; ++i) x[i] -= xmin, y[i] -= ymin;
        double scratch = 0;
        simclf_(&count, x.data() + 1, y.data() + 1, &capacity, &cell, &scratch);
        chkpol_(&count, x.data() + 1, y.data() + 1, &capacity);
        double sum = 0;
        for (int32_t i = 2; i <= count; ++i) sum += (x[i] - x[i - 1]) * (y[i] + y[i - 1]);
        if (!(std::abs(sum) / 2 > static_cast<float>(cell * cell * 0.25)) || count <= 3) return {};
        int32_t side = 0;
        polsid_(&side, &count, x.data() + 1, y.data() + 1);
        if (side == 0) return {};
        Vertices out;
        for (int32_t i = 1; i <= count; ++i) out.push_back({x[i], y[i]});
        if (side < 0) std::reverse(out.begin(), out.end());
        return out;
    }
    HRESULT Polygons(const BString& name, ScratchUnit& unit, LONG* rings, LONG* read, LONG* written) {
        xs.assign(static_cast<size_t>(capacity) + 1, 0);
        ys.assign(static_cast<size_t>(capacity) + 1, 0);
        LONG engineArg = 4, longest = 0, nodes = 0, open = 0;
        return readers->ReadSurfacePolygons(name.Get(), &engineArg, unit.Unit(), &xmin, &xmax, &ymin, &ymax, &cell,
                                            &margin, xs.data(), ys.data(), &capacity, &longest, &nodes, rings, &open,
                                            read, written);
    }
    double xmin = 0, xmax = 100, ymin = 0, ymax = 100, cell = 10;
    float margin = 2;
    LONG capacity = 400;
    std::vector<double> xs, ys;
};

// Rings inside the extended window are written oriented; a ring of exactly a quarter cell is
// dropped; a ring beyond the window is cut to the extended
// window, 5 below the window's lower sides and 25 beyond its upper sides; holes are rings.
TEST_F(FeatureReadersAreasTest, PolygonRings) {
    const Vertices shell = Square(20, 20, 40), hole = Square(30, 30, 10), quarter = Square(70, 70, 5), wide = Square(-20, -20, 160);
    std::ostringstream literal;
    literal << "V:int\n" << PolygonWkt({shell, hole}) << "; 1\n" << PolygonWkt({quarter}) << "; 2\n"
            << PolygonWkt({wide}) << "; 4";
    const BString name = AddSymbol(dalkGeometryPolygon, literal.str());
    ScratchUnit unit;
    LONG rings = 0, read = -1, written = -1;
    ASSERT_EQ(S_OK, Polygons(name, unit, &rings, &read, &written));
    std::vector<Vertices> expected;
    for (const Vertices& ring : {shell, hole, quarter, wide})
        if (Vertices e = Expected(ring); !e.empty()) expected.push_back(e);
    std::vector<Vertices> decoded;
    LONG vertices = 0;
    for (const Line& line : LineRecords(unit.Bytes(), false)) {
        decoded.push_back(line.vertices);
        vertices += static_cast<LONG>(line.vertices.size());
    }
    EXPECT_EQ(decoded, expected);
    ASSERT_EQ(decoded.size(), 3u);  // the quarter-cell ring is the one dropped
    EXPECT_EQ(rings, 3);
    EXPECT_EQ(read, 4 * 5);
    EXPECT_EQ(written, vertices);
    double lowest = 1e9, highest = -1e9;
    for (const auto& v : decoded.back()) lowest = std::min({lowest, v[0], v[1]}), highest = std::max({highest, v[0], v[1]});
    EXPECT_EQ(lowest, -5);
    EXPECT_EQ(highest, 125);
}

// A polygon whose vertices with the offset of 100 do not fit the work arrays fails after
// its vertices were counted.
TEST_F(FeatureReadersAreasTest, TooManyVerticesForTheWorkArrays) {
    capacity = 104;
    const BString name = AddSymbol(dalkGeometryPolygon, "V:int\n" + PolygonWkt({Square(10, 10, 20)}) + "; 1");
    ScratchUnit unit;
    LONG rings = 0, read = -1, written = -1;
    EXPECT_EQ(E_FAIL, Polygons(name, unit, &rings, &read, &written));
    EXPECT_EQ(read, 5);
    EXPECT_TRUE(unit.Bytes().empty());
}

// Lakes write each kept ring a second time as a lake line numbered by the rings written so
// far; the lake unit's byte limit is reported as 10278.
TEST_F(FeatureReadersAreasTest, LakeLinesCarryTheRingNumber) {
    std::ostringstream literal;
    literal << "V:int\n" << PolygonWkt({Square(10, 10, 20)}) << "; 1\n" << PolygonWkt({Square(50, 10, 30)}) << "; 2\n"
            << PolygonWkt({Square(10, 50, 25)}) << "; 3";
    const BString name = AddSymbol(dalkGeometryPolygon, literal.str());
    LONG copyCapacity = 200, engineArg = 4, longest = 0, nodes = 0, rings = 0, open = 0, read = -1, written = -1;
    std::vector<double> copyX(201, 0), copyY(201, 0);
    auto run = [&](ScratchUnit& ringUnit, ScratchUnit& lakeUnit) {
        xs.assign(static_cast<size_t>(capacity) + 1, 0);
        ys.assign(static_cast<size_t>(capacity) + 1, 0);
        rings = 0;
        return readers->ReadSurfaceLakes(name.Get(), &engineArg, ringUnit.Unit(), lakeUnit.Unit(), &xmin, &xmax, &ymin,
                                         &ymax, &cell, &margin, xs.data(), ys.data(), &capacity, copyX.data(),
                                         copyY.data(), &copyCapacity, &longest, &nodes, &rings, &open, &read, &written);
    };
    ScratchUnit ringUnit, lakeUnit;
    ASSERT_EQ(S_OK, run(ringUnit, lakeUnit));
    const auto ringLines = LineRecords(ringUnit.Bytes(), false);
    const auto lakeLines = LineRecords(lakeUnit.Bytes(), true);
    ASSERT_EQ(ringLines.size(), 3u);
    ASSERT_EQ(lakeLines.size(), 3u);
    for (int32_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(lakeLines[static_cast<size_t>(i)].header2, i + 1);
        // the lake line is the cut ring before its ring simplification, in its own order
        Vertices sorted = lakeLines[static_cast<size_t>(i)].vertices, ring = ringLines[static_cast<size_t>(i)].vertices;
        std::sort(sorted.begin(), sorted.end());
        std::sort(ring.begin(), ring.end());
        sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
        ring.erase(std::unique(ring.begin(), ring.end()), ring.end());
        EXPECT_EQ(sorted, ring);
    }
    EXPECT_EQ(rings, 3);

    dalk::surface::RecordStream::SetInitialTotal(dalk::surface::RecordStream::kByteLimit - (16 + 5 * 24) - 1);
    ScratchUnit ringUnit2, lakeUnit2;
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(static_cast<HRESULT>(0x80041098), run(ringUnit2, lakeUnit2));
    const auto posted = dalk::host::TakeThreadMessages();
    ASSERT_EQ(posted.size(), 1u);
    EXPECT_EQ(posted[0].number, 10278);
}

}  // namespace
