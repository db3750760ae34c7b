// The histogram counters and remap channels: tables checked against a brute-force count
// over the cells by coordinates, for 1 and many workers, both counter widths.
#include "tests/legacy/engine_fixture.h"

#include "platform/host/legacy_rasters.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/velkor/histogram_counts.h"

#include <algorithm>
#include <climits>
#include <map>
#include <random>

namespace dalk::enginetest {
namespace {

// Checks the counters that tabulate grid cells by zone row and class column against counts made
// here one cell at a time. WriteInputs puts two offset grids on disk, Count derives the expected
// table from the same grids in memory, and ExpectTable compares the two. The table shape has to be
// stated before a count, which uses it up, and the table is handed over as an array of row
// pointers. Remap channels turn values into class numbers, with RemapOf as their model. Further
// tests cover refusals, overflow, the mask, a break, an in-memory raster and polygons.
struct Range {
    double low, high;
    int32_t output;
};

// The reference rule: ranges by their low bound (entry order among equals), first holding wins.
std::optional<int32_t> RemapOf(std::vector<Range> ranges, double value) {
    // The list is taken by value, so sorting leaves the caller's entry order alone. With ranges
    // 5..7 giving 12 and 6..8 giving 13, the value 6.5 maps to 12 because the lower bound 5 sorts
    // first, while 7.5 maps to 13.
    std::stable_sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
    for (const Range& range : ranges)
        if (range.low <= value && value <= range.high) return range.output;
    // A value in a gap has no class at all, which callers must keep apart from a class outside the
    // table.
    return std::nullopt;
}

// Splits the ranges into the three parallel arrays the channel call takes and returns its channel
// number, or -1 when it refuses them. The arrays end with this function, so the channel cannot
// rely on them later. A successful channel is released with RMPChannelFree.
int32_t MakeChannel(const std::vector<Range>& ranges) {
    std::vector<double> low, high;
    std::vector<int32_t> out;
    for (const Range& range : ranges) {
        low.push_back(range.low);
        high.push_back(range.high);
        out.push_back(range.output);
    }
    return RMPMemoInit("rmp", 0, 0, 2, low.data(), high.data(), out.data(), static_cast<int32_t>(ranges.size()), 0);
}

// Owns the counters and offers them as the row pointers the counting calls expect. The outer
// vector is sized once and never grows, which keeps the pointers valid. A copy would still point
// into the rows of its source, so hand it on by reference. A nonzero fill shows whether a failed
// call wrote anything.
template <typename Counter>
struct Table {
    std::vector<std::vector<Counter>> rows;
    std::vector<Counter*> pointers;
    Table(int32_t zones, int32_t classes, Counter fill = 0)
        : rows(static_cast<size_t>(zones), std::vector<Counter>(static_cast<size_t>(classes), fill)) {
        for (auto& row : rows) pointers.push_back(row.data());
    }
};

// The expected result of one count. The map is sparse: a pair that is absent means zero cells.
struct Reference {
    std::map<std::pair<int64_t, int64_t>, int64_t> counts;   // (zone row, class column)
    // Cells that have both a value and a zone but whose row or column falls beyond the stated
    // shape.
    int64_t outside = 0;
};

class HistogramCounts : public EngineTest {
protected:
    void TearDown() override {
        // The worker count is set through a free function and is not part of the fixture, so it is
        // put back here to keep one test's choice from reaching the next.
        dalk::eval::SetCountWorkers(0);
        EngineTest::TearDown();
    }

    // Values 0..9 (float with fractions when asked) with NoData, on a 23 x 17 grid at (0, 17);
    // zones 3..7 with NoData on a grid shifted by (2, -3) cells, so only coordinates match them.
    void WriteInputs(bool floatValues) {
        // Fixed seeds, and remainders in place of library distributions, make the generator's
        // sequence repeatable from run to run.
        std::mt19937 random(floatValues ? 7 : 11);
        values = MakeGrid(23, 17, floatValues, [&](int32_t, int32_t) {
            // The whole part runs from -1 to 10, hence the twelve classes starting at -1 in the
            // tests. The conversion to double comes before the subtraction because the generator
            // is unsigned, and 0 - 1 would wrap to a huge number.
            const double whole = double(random() % 12) - 1;
            return floatValues ? whole + double(random() % 100) / 100.0 : whole;
        }, [&](int32_t, int32_t) { return random() % 9 == 0; });
        zones = MakeGrid(20, 19, false, [&](int32_t, int32_t) { return double(3 + random() % 5); },
                         [&](int32_t, int32_t) { return random() % 11 == 0; });
        // The zones now span x 2..22 and y -5..14. Equal array positions in the two grids
        // therefore name different places, and a counter that pairs cells by index gives wrong
        // tables. The shift has to be set before the file is written.
        zones.left = 2;
        zones.top = 17 - 3;
        WriteGrid(Path("values.tif"), values);
        WriteGrid(Path("zones.tif"), zones);
    }

    // Every cell of the intersection of both extents, looked up by its centre.
    Reference Count(const std::vector<Range>* ranges, int32_t low, int32_t classes, bool zoned, int32_t zoneMin,
                    int32_t zoneCount) const {
        Reference reference;
        // For the two test grids the overlap is x 2..22 and y 0..14, or 280 cells. Without zones
        // the value grid's own extent is used.
        const double xmin = zoned ? std::max(values.left, zones.left) : values.left;
        const double xmax = zoned ? std::min(values.left + values.columns, zones.left + zones.columns) : values.left + values.columns;
        const double ymax = zoned ? std::min(values.top, zones.top) : values.top;
        const double ymin = zoned ? std::max(values.top - values.rows, zones.top - zones.rows) : values.top - values.rows;
        // Stepping from half a cell inside the edge keeps each sample on a cell centre. Halves are
        // exact in binary, so repeated steps do not drift.
        for (double y = ymax - 0.5; y > ymin; y -= 1)
            for (double x = xmin + 0.5; x < xmax; x += 1) {
                const auto value = values.At(x, y);
                // Without a zone grid every cell is given the lowest zone number, which puts it in
                // row 0.
                const auto zone = zoned ? zones.At(x, y) : std::optional<double>(zoneMin);
                if (!value || !zone) continue;
                // Truncation goes toward zero: 3.9 becomes 3, and -0.5 becomes 0, not -1.
                int64_t number = static_cast<int64_t>(std::trunc(*value));
                if (ranges) {
                    // The ranges are tested against the untruncated value, so 3.4 misses a range
                    // that ends at 3 although its whole part would fit.
                    const auto mapped = RemapOf(*ranges, *value);
                    // An unmapped value is dropped before the bounds check, so it is not counted
                    // as outside and adds nothing to the number in the warning.
                    if (!mapped) continue;
                    number = *mapped;
                }
                // Both positions are offsets from the lowest number: with zones starting at 3 and
                // classes at -1, a cell of zone 5 and value 4 lands in row 2, column 5.
                const int64_t column = number - low, row = static_cast<int64_t>(*zone) - zoneMin;
                if (column < 0 || column >= classes || row < 0 || row >= zoneCount) {
                    ++reference.outside;
                    continue;
                }
                ++reference.counts[{row, column}];
            }
        return reference;
    }

    // Visits every counter of the table, so one that should have stayed at its fill is checked as
    // well. The base is what the table held before the count, and the sum is formed in 64 bits so
    // that a base of 2^31 does not overflow.
    template <typename Counter>
    static void ExpectTable(const Table<Counter>& table, const Reference& reference, Counter base = 0) {
        for (size_t row = 0; row < table.rows.size(); ++row)
            for (size_t column = 0; column < table.rows[row].size(); ++column) {
                const auto found = reference.counts.find({int64_t(row), int64_t(column)});
                const int64_t expected = int64_t(base) + (found == reference.counts.end() ? 0 : found->second);
                EXPECT_EQ(int64_t(table.rows[row][column]), expected) << "zone row " << row << " class " << column;
            }
    }

    size_t Warnings() const {
        size_t count = 0;
        for (const std::string& line : HookLog::Messages())
            if (line.find("cells outside the count table") != std::string::npos) ++count;
        return count;
    }

    // The in-memory originals of the two files. WriteInputs has to run first, because Count and
    // the tests read these for their expectations.
    Grid values, zones;
};

TEST_F(HistogramCounts, ZonesAndClassesMatchABruteForceCountForEveryWorkerCount) {
    // Ranges with a gap (3..4), an overlap (6..8 under 5..7) and a shared bound at 9.
    const std::vector<Range> ranges = {{5, 7, 12}, {-1, 3, 10}, {6, 8, 13}, {8.5, 9, 14}, {9, 11, 15}};
    // Whole values reach only the 4 in the gap between 3 and 5, while fractions also reach places
    // such as 3.4 or 8.2, which no range holds.
    for (const bool floatValues : {false, true}) {
        WriteInputs(floatValues);
        const std::string valuePath = Path("values.tif"), zonePath = Path("zones.tif");
        const int32_t channel = MakeChannel(ranges);
        ASSERT_GT(channel, 0);
        // Without a channel the classes are the values themselves, -1 to 10, which makes twelve
        // columns. With one they are the range outputs 10 to 15, which makes six.
        struct Case {
            int32_t channel;
            int32_t low, classes;
            bool zoned;
        } cases[] = {{-1, -1, 12, true}, {channel, 10, 6, true}, {-1, -1, 12, false}, {channel, 10, 6, false}};
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << "float " << floatValues << " channel " << c.channel << " zoned " << c.zoned);
            const int32_t zoneCount = c.zoned ? 5 : 1;
            const Reference reference = Count(c.channel > 0 ? &ranges : nullptr, c.low, c.classes, c.zoned, c.zoned ? 3 : 0, zoneCount);
            // Confirms that the chosen shapes hold every counted cell; the check for zero warnings
            // after the loop depends on it.
            EXPECT_EQ(reference.outside, 0);
            for (const int32_t workers : {1, 7}) {
                // One reference serves both worker counts, so dividing the work must not change a
                // single counter.
                dalk::eval::SetCountWorkers(workers);
                Table<int32_t> narrow(zoneCount, c.classes);
                Table<int64_t> wide(zoneCount, c.classes);
                ASSERT_EQ(HSTsetCountShape(zoneCount, c.classes), 0);
                ASSERT_EQ(HSTgridCounts(valuePath.c_str(), c.channel, c.low, c.zoned ? zonePath.c_str() : "", -1,
                                        c.zoned ? 3 : 0, narrow.pointers.data()), 0) << ::testing::PrintToString(HookLog::Messages());
                // The narrow count has used up the shape, so it is stated again before the wide
                // one.
                ASSERT_EQ(HSTsetCountShape(zoneCount, c.classes), 0);
                ASSERT_EQ(HSTgridCounts64(valuePath.c_str(), c.channel, c.low, c.zoned ? zonePath.c_str() : "", -1,
                                          c.zoned ? 3 : 0, wide.pointers.data()), 0);
                ExpectTable(narrow, reference);
                ExpectTable(wide, reference);
            }
        }
        EXPECT_EQ(Warnings(), 0u);
        EXPECT_EQ(RMPChannelFree(channel), 0);
    }
}

TEST_F(HistogramCounts, CellsPastTheStatedShapeAreSkippedWithAWarning) {
    WriteInputs(false);
    // Classes 2..6 and zones 4..5 only: the rest of the cells lie outside.
    const Reference reference = Count(nullptr, 2, 5, true, 4, 2);
    // Guards the test itself: if no cell lay outside, the warning checks below would prove
    // nothing.
    ASSERT_GT(reference.outside, 0);
    Table<int64_t> table(2, 5);
    ASSERT_EQ(HSTsetCountShape(2, 5), 0);
    // Cells beyond the shape do not make the count fail. With classes starting at 2, value 6 goes
    // to column 4, the last one, and value 7 is skipped.
    ASSERT_EQ(HSTgridCounts64(Path("values.tif").c_str(), -1, 2, Path("zones.tif").c_str(), -1, 4, table.pointers.data()), 0);
    ExpectTable(table, reference);
    // However many cells are skipped, there is a single warning, and it carries their total.
    EXPECT_EQ(Warnings(), 1u);
    const std::string expected = std::to_string(reference.outside) + " cells outside the count table";
    bool named = false;
    for (const std::string& line : HookLog::Messages()) named = named || line.find(expected) != std::string::npos;
    EXPECT_TRUE(named) << ::testing::PrintToString(HookLog::Messages());
}

TEST_F(HistogramCounts, CountsPast32BitsFailTheNarrowFormWholeAndStayExactInTheWide) {
    WriteInputs(false);
    const Reference reference = Count(nullptr, -1, 12, false, 0, 1);
    // Counters already near the top, as after earlier bands: the seam where a count passes 2^31.
    Table<int32_t> narrow(1, 12, INT32_MAX - 1);
    ASSERT_EQ(HSTsetCountShape(1, 12), 0);
    // Each counter has room for just one more cell, so any class with two cells passes the 32-bit
    // limit and the call fails.
    EXPECT_EQ(HSTgridCounts(Path("values.tif").c_str(), -1, -1, "", -1, 0, narrow.pointers.data()), -1);
    // The failure is all or nothing: even counters that were not about to overflow keep their old
    // value, so a caller never sees a half-added table.
    for (int32_t count : narrow.rows[0]) EXPECT_EQ(count, INT32_MAX - 1);
    // The widening comes before the shift, since 2^31 does not fit a 32-bit int.
    const int64_t base = int64_t(1) << 31;
    Table<int64_t> wide(1, 12, base);
    ASSERT_EQ(HSTsetCountShape(1, 12), 0);
    ASSERT_EQ(HSTgridCounts64(Path("values.tif").c_str(), -1, -1, "", -1, 0, wide.pointers.data()), 0);
    ExpectTable(wide, reference, base);
}

TEST_F(HistogramCounts, RefusalsAreReportedAndLeaveTheTableUntouched) {
    WriteInputs(false);
    const std::string valuePath = Path("values.tif");
    // The fill of 5 is the witness: after all the refusals below, each counter must still hold it.
    Table<int32_t> table(1, 12, 5);
    // No shape stated, or a stale one already taken by an earlier count.
    EXPECT_EQ(HSTgridCounts(valuePath.c_str(), -1, -1, "", -1, 0, table.pointers.data()), -1);
    ASSERT_EQ(HSTsetCountShape(1, 12), 0);
    // The failed call still uses up the shape, which is why the next one, with otherwise valid
    // arguments, is refused too.
    EXPECT_EQ(HSTgridCounts(valuePath.c_str(), 999, -1, "", -1, 0, table.pointers.data()), -1);   // no such channel
    EXPECT_EQ(HSTgridCounts(valuePath.c_str(), -1, -1, "", -1, 0, table.pointers.data()), -1);     // shape taken
    ASSERT_EQ(HSTsetCountShape(1, 12), 0);
    EXPECT_EQ(HSTgridCounts(Path("missing.tif").c_str(), -1, -1, "", -1, 0, table.pointers.data()), -1);
    ASSERT_EQ(HSTsetCountShape(2, 12), 0);   // a second row the caller does not have
    // The array has the two entries the stated shape calls for, so looking at the second is legal;
    // its null must be noticed before anything is written through it.
    std::vector<int32_t*> short_rows = {table.pointers[0], nullptr};
    EXPECT_EQ(HSTgridCounts(valuePath.c_str(), -1, -1, "", -1, 0, short_rows.data()), -1);
    ASSERT_EQ(HSTsetCountShape(INT32_MAX, 64), 0);   // refused before a row is read or a count allocated
    EXPECT_EQ(HSTgridCounts(valuePath.c_str(), -1, -1, "", -1, 0, table.pointers.data()), -1);
    // A zero or negative dimension is refused when the shape is stated, before any count is tried.
    EXPECT_EQ(HSTsetCountShape(0, 12), -1);
    EXPECT_EQ(HSTsetCountShape(1, -3), -1);
    for (int32_t count : table.rows[0]) EXPECT_EQ(count, 5);
    EXPECT_GE(HookLog::Messages().size(), 4u);
}

TEST_F(HistogramCounts, RemapChannelsDescribeTheirRangesAndRefuseBrokenOnes) {
    const std::vector<Range> ranges = {{4, 9.5, 7}, {-2.5, 1, 3}, {20, 30, 5}};
    const int32_t channel = MakeChannel(ranges);
    ASSERT_GT(channel, 0);
    double minimum = 0, maximum = 0;
    int32_t width = 0, lowest = 0, highest = 0;
    // The bounds span all ranges whatever their order or gaps: lowest low -2.5, highest high 30.
    // The width covers the output numbers 3 to 7 inclusive, 7 - 3 + 1 = 5, although only three of
    // them are used.
    ASSERT_EQ(RMPInformation(channel, &minimum, &maximum, &width, &lowest, &highest), 0);
    EXPECT_EQ(minimum, -2.5);
    EXPECT_EQ(maximum, 30);
    EXPECT_EQ(lowest, 3);
    EXPECT_EQ(highest, 7);
    EXPECT_EQ(width, 5);
    // From INT32_MIN to INT32_MAX the width would be 2^32, one more than even an unsigned 32-bit
    // number can hold.
    const int32_t second = MakeChannel({{0, 1, INT32_MIN}, {2, 3, INT32_MAX}});
    EXPECT_EQ(second, -1);   // the width does not fit 32 bits
    EXPECT_EQ(MakeChannel({{1, 0, 2}}), -1);
    // Comparisons with NaN are false, so a test for low above high alone would let this range
    // through.
    EXPECT_EQ(MakeChannel({{NAN, 1, 2}}), -1);
    EXPECT_EQ(MakeChannel({}), -1);
    EXPECT_EQ(RMPMemoInit("rmp", 0, 0, 2, nullptr, nullptr, nullptr, 3, 0), -1);
    EXPECT_EQ(RMPChannelFree(channel), 0);
    // A freed channel number is dead: freeing it again or asking about it fails.
    EXPECT_EQ(RMPChannelFree(channel), -1);
    EXPECT_EQ(RMPInformation(channel, &minimum, &maximum, &width, &lowest, &highest), -1);
}


TEST_F(HistogramCounts, TheMaskLimitsTheCellsAndABreakLeavesTheTableUntouched) {
    WriteInputs(false);
    // The zone grid serves as the mask here, so what matters is whether it has data at a place,
    // not which zone number stands there.
    ASSERT_EQ(Run("SetMask " + Path("zones.tif")), 0);
    std::vector<int64_t> expected(12, 0);
    for (int32_t row = 0; row < values.rows; ++row)
        for (int32_t column = 0; column < values.columns; ++column) {
            const double x = column + 0.5, y = values.top - row - 0.5;
            const auto value = values.At(x, y);
            // A cell counts only where both grids have data at its centre. Adding 1 moves the
            // values -1..10 onto the slots 0..11.
            if (value && zones.At(x, y)) ++expected[size_t(*value + 1)];
        }
    Table<int64_t> table(1, 12);
    ASSERT_EQ(HSTsetCountShape(1, 12), 0);
    ASSERT_EQ(HSTgridCounts64(Path("values.tif").c_str(), -1, -1, "", -1, 0, table.pointers.data()), 0);
    for (size_t index = 0; index < expected.size(); ++index) EXPECT_EQ(table.rows[0][index], expected[index]) << index;

    // Raises the break from the progress hook, so it arrives while the count is under way and not
    // before it starts.
    HookLog::OnStep() = [](int32_t) { brksigC(); };
    Table<int64_t> stopped(1, 12, 3);
    ASSERT_EQ(HSTsetCountShape(1, 12), 0);
    EXPECT_EQ(HSTgridCounts64(Path("values.tif").c_str(), -1, -1, "", -1, 0, stopped.pointers.data()), -1);
    // Cells counted before the break must not show: the fill of 3 survives in all twelve counters.
    for (int64_t count : stopped.rows[0]) EXPECT_EQ(count, 3);
}

TEST_F(HistogramCounts, OneGridAsBothZonesAndClassesCountsTheDiagonal) {
    WriteInputs(true);
    std::vector<int64_t> expected(12, 0);
    // Truncation has to come before the shift: -0.5 truncates to 0 and goes to slot 1, whereas
    // shifting first would give 0.5 and slot 0.
    for (size_t cell = 0; cell < values.values.size(); ++cell)
        if (values.Valid(cell)) ++expected[size_t(std::trunc(values.values[cell]) + 1)];
    Table<int64_t> table(12, 12);
    ASSERT_EQ(HSTsetCountShape(12, 12), 0);
    const std::string path = Path("values.tif");
    // The same file gives both numbers, each starting at -1, so a cell's row and column are always
    // equal and anything off the diagonal must be zero. It also shows that fractional zone values
    // are truncated as class values are.
    ASSERT_EQ(HSTgridCounts64(path.c_str(), -1, -1, path.c_str(), -1, -1, table.pointers.data()), 0);
    for (size_t zone = 0; zone < 12; ++zone)
        for (size_t column = 0; column < 12; ++column)
            EXPECT_EQ(table.rows[zone][column], zone == column ? expected[zone] : 0) << zone << " " << column;
}

TEST_F(HistogramCounts, AnInMemoryValueGridCountsAsItsFileDoes) {
    WriteInputs(false);
    GDALDatasetH memory = GDALCreate(GDALGetDriverByName("MEM"), "", values.columns, values.rows, 1, GDT_Int32, nullptr);
    ASSERT_NE(memory, nullptr);
    // GDAL's order is left edge, cell width, rotation, top edge, rotation, and a negative cell
    // height because rows run downward. The placement has to match the file's, as the zones are
    // matched by coordinates.
    double transform[6] = {values.left, 1, 0, values.top, 0, -1};
    GDALSetGeoTransform(memory, transform);
    GDALRasterBandH band = GDALGetRasterBand(memory, 1);
    // This marker must be the same number that is written into the missing cells below; it lies
    // far from the real values -1..10.
    GDALSetRasterNoDataValue(band, -2147483647.0);
    std::vector<int32_t> cells;
    for (size_t cell = 0; cell < values.values.size(); ++cell)
        cells.push_back(values.Valid(cell) ? int32_t(values.values[cell]) : -2147483647);
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, values.columns, values.rows, cells.data(), values.columns, values.rows,
                           GDT_Int32, 0, 0), CE_None);
    // The raster needs its name before the count can find it through the in_memory path, and the
    // name is removed at the end so that it does not linger for later tests.
    ASSERT_EQ(dalkInMemoryRaster(kDalkInMemoryRegister, "histogram_values", memory, nullptr, nullptr), 0);
    const Reference reference = Count(nullptr, -1, 12, true, 3, 5);
    Table<int64_t> table(5, 12);
    ASSERT_EQ(HSTsetCountShape(5, 12), 0);
    EXPECT_EQ(HSTgridCounts64("in_memory\\histogram_values", -1, -1, Path("zones.tif").c_str(), -1, 3,
                              table.pointers.data()), 0) << ::testing::PrintToString(HookLog::Messages());
    ExpectTable(table, reference);
    dalkInMemoryRaster(kDalkInMemoryRemove, "histogram_values", nullptr, nullptr, nullptr);
}

// Even-odd over every ring: the cell centre is inside when a ray crosses an odd number of edges.
bool InsideRings(const std::vector<std::vector<std::pair<double, double>>>& rings, double x, double y) {
    // Each crossing flips the answer. A point within a hole crosses the outer ring and the hole's
    // ring an odd number of times each, which adds up to even and so to outside, whatever
    // direction the rings run.
    bool inside = false;
    for (const auto& ring : rings)
        for (size_t a = 0, b = ring.size() - 1; a < ring.size(); b = a++) {
            // Each vertex is paired with the one before it, and the first with the last, so rings
            // close without repeating their first point.
            const auto [xa, ya] = ring[a];
            const auto [xb, yb] = ring[b];
            // The strict comparison on both ends counts a vertex at the ray's height for one side
            // only, so it is not crossed twice. It also rules out horizontal edges, which would
            // divide by zero in the second half of the condition.
            if ((ya > y) != (yb > y) && x < (xb - xa) * (y - ya) / (yb - ya) + xa) inside = !inside;
        }
    return inside;
}

TEST_F(HistogramCounts, ShapeCountsMatchAPointInPolygonTestAtCellCentres) {
    WriteInputs(false);
    const std::vector<Range> ranges = {{-1, 4, 0}, {5, 10, 1}};
    const int32_t channel = MakeChannel(ranges);
    ASSERT_GT(channel, 0);
    for (const int32_t useChannel : {-1, channel}) {
        // Without a channel there are twelve classes from -1. The channel folds them into two:
        // values up to 4 become class 0, and 5 and above class 1.
        const int32_t low = useChannel < 0 ? -1 : 0, classes = useChannel < 0 ? 12 : 2;
        SCOPED_TRACE(useChannel);
        ASSERT_EQ(HSTsetCountShape(1, classes), 0);
        // Opens a run that fixes the grid, channel and lowest class; the shapes that follow need
        // only their geometry and the table. The shape is stated just before it.
        ASSERT_EQ(HSTshapeInit(Path("values.tif").c_str(), useChannel, low), 0) << ::testing::PrintToString(HookLog::Messages());
        // An outer ring with a hole, a second outer ring, and one reaching past the grid.
        const std::vector<std::vector<std::vector<std::pair<double, double>>>> shapes = {
            {{{1.3, 1.7}, {14.6, 2.2}, {12.1, 15.4}, {2.7, 13.9}}, {{5.2, 5.1}, {9.8, 5.3}, {7.4, 10.6}}},
            {{{16.13, 3.27}, {21.7, 4.9}, {18.2, 9.6}}, {{3.4, 14.2}, {8.9, 14.6}, {6.1, 16.7}}},
            {{{-5.3, -4.1}, {30.2, 8.3}, {-2.6, 25.7}}},
        };
        // One table serves all three shapes without being reset, so the expected counts are added
        // up in the same way and a cell covered by two shapes counts twice.
        Table<int32_t> table(1, classes);
        std::vector<int64_t> expected(static_cast<size_t>(classes), 0);
        for (const auto& rings : shapes) {
            std::vector<int32_t> parts;
            std::vector<double> xy;
            for (const auto& ring : rings) {
                // A part is given by the index of its first point, taken before its points are
                // added. The first shape has rings of four and three points, so its parts are 0
                // and 4 out of 7 points.
                parts.push_back(static_cast<int32_t>(xy.size() / 2));
                for (const auto& [x, y] : ring) xy.insert(xy.end(), {x, y});
            }
            ASSERT_EQ(HSTshapeCounts("polygon", static_cast<int32_t>(parts.size()), parts.data(),
                                     static_cast<int32_t>(xy.size() / 2), xy.data(), table.pointers.data()), 0);
            for (int32_t row = 0; row < values.rows; ++row)
                for (int32_t column = 0; column < values.columns; ++column) {
                    const double x = column + 0.5, y = values.top - row - 0.5;
                    const auto value = values.At(x, y);
                    if (!value || !InsideRings(rings, x, y)) continue;
                    const auto number = useChannel < 0 ? std::optional<int32_t>(int32_t(*value)) : RemapOf(ranges, *value);
                    if (number) ++expected[size_t(*number - low)];
                }
        }
        for (int32_t index = 0; index < classes; ++index) EXPECT_EQ(table.rows[0][size_t(index)], expected[size_t(index)]) << index;
        // A broken shape fails and counts nothing; the run goes on until it is cleared.
        const std::vector<int32_t> badParts = {0, 5};
        const double xy[6] = {1, 1, 5, 1, 3, 4};
        const std::vector<int32_t> before = table.rows[0];
        // The second part claims to start at point 5 while only three points are given.
        EXPECT_EQ(HSTshapeCounts("polygon", 2, badParts.data(), 3, xy, table.pointers.data()), -1);
        // Here the single part starts at 0 and is valid, so the unknown kind is the only reason to
        // fail.
        EXPECT_EQ(HSTshapeCounts("curve", 1, badParts.data(), 3, xy, table.pointers.data()), -1);
        EXPECT_EQ(table.rows[0], before);
        // That the clear succeeds shows the two failed shapes did not end the run; the second
        // clear finds none open.
        EXPECT_EQ(HSTshapeClear(), 0);
        EXPECT_EQ(HSTshapeClear(), -1);
        // The geometry is valid this time, so the refusal comes from the run having been cleared.
        EXPECT_EQ(HSTshapeCounts("polygon", 1, badParts.data(), 3, xy, table.pointers.data()), -1);
    }
    EXPECT_EQ(RMPChannelFree(channel), 0);
}

}  // namespace
}  // namespace dalk::enginetest
