// The classes of the counting tables: remap ranges and labels, the channel they make (its
// classes checked against a value-by-value reference), histogram rows, zone classes and
// their names, and the cross-tabulation's area field names.
#include "grid/counting_classes.h"

#include "filters/remap_interfaces.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/dravis/remap_channels.h"
#include "server/class_map.h"
#include "tests/filters/filter_fixture.h"

#include <gtest/gtest.h>


namespace {

using namespace dalk::analysis::counting;

// Feeds small hand-made remaps, counts and zone lists to the class functions and compares the
// results with values worked out by hand. A remap becomes ranges, the ranges become a channel, and
// the channel is looked up by its id to see which output a value gets. The zone tests follow codes
// or texts to field names and presence bits. `Singles` makes one entry per value, numbered from 1
// in the order given, with none marked NoData.
std::vector<RemapEntry> Singles(std::initializer_list<double> values) {
    std::vector<RemapEntry> entries;
    int32_t output = 1;
    for (double v : values) entries.push_back({v, v, output++, false});
    return entries;
}

// Whole numbers are written without a decimal point, even past the 32-bit range. Fractions that a
// double holds exactly, such as 2.25, stay short, while 0.1 is not exact and shows its 17
// significant digits.
TEST(CountingClasses, BoundsAndRangeLabels) {
    const struct {
        double from, to;
        const wchar_t* label;
    } cases[] = {
        {1, 5, L"1 - 5"},
        {1.5, 5, L"1.5 - 5"},
        {1, 2.25, L"1 - 2.25"},
        {0.1, 0.2, L"0.10000000000000001 - 0.20000000000000001"},
        {-3, 4294967296.0, L"-3 - 4294967296"},
        {2147483647.0, 2147483648.0, L"2147483647 - 2147483648"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.label, RangeLabel(c.from, c.to)) << c.from << " " << c.to;
    EXPECT_EQ(L"2.5", ValueLabel(2.5));
    EXPECT_EQ(L"3", ValueLabel(3));
}

// Contiguous single values meet halfway, and the outer ranges reach out by the same half gap.
TEST(CountingClasses, ContiguousRangesExtendBothEnds) {
    const struct {
        std::vector<RemapEntry> entries;
        std::vector<double> lower, upper;
    } cases[] = {
        {Singles({1, 2, 3}), {0.5, 1.5, 2.5}, {1.5, 2.5, 3.5}},
        {Singles({100, 200}), {50, 150}, {150, 250}},
        {Singles({-5, -3}), {-6, -4}, {-4, -2}},
        {Singles({7}), {6.5}, {7.5}},
        {{{0, 10, 1, false}, {12, 20, 2, false}}, {-1, 11}, {11, 21}},
        // A NoData entry is left out and the outer ends still reach out.
        {{{1, 1, 1, false}, {2, 2, 9, true}, {3, 3, 2, false}}, {0, 2}, {2, 4}},
    };
    for (const auto& c : cases) {
        const ClassRanges ranges = RangesOf(c.entries, true);
        EXPECT_EQ(c.lower, ranges.lower);
        EXPECT_EQ(c.upper, ranges.upper);
        for (size_t i = 0; i < ranges.lower.size(); ++i) EXPECT_LE(ranges.lower[i], ranges.upper[i]);
    }
    // Without the contiguous option the bounds stay as entered. The NoData range 6 - 8 is dropped
    // and the other entries keep their own outputs, 1 and 3, without renumbering.
    const ClassRanges plain = RangesOf({{1.5, 5, 1, false}, {6, 8, 2, true}, {9, 12, 3, false}}, false);
    EXPECT_EQ((std::vector<double>{1.5, 9}), plain.lower);
    EXPECT_EQ((std::vector<int32_t>{1, 3}), plain.outputs);
    EXPECT_EQ((std::vector<std::wstring>{L"1.5 - 5", L"9 - 12"}), plain.labels);
    // The longest label counts: "1.5 - 5" has 7 characters and "9 - 12" has 6.
    EXPECT_EQ(7u, plain.labelWidth);
}

// Every single value of the remap lands in its own class through the channel, and values
// between neighbours go to the nearer one.
TEST(CountingClasses, ChannelClassesEveryValueOfTheRemap) {
    auto remap = dalk::test::NumberRemapOf({{-5, -5, 1}, {-3, -3, 2}, {10, 10, 3}}, {});
    ASSERT_TRUE(remap);
    RemapChannel channel;
    ClassRanges ranges;
    ASSERT_EQ(S_OK, BuildRemapChannel(remap.Get(), true, channel, &ranges));
    int32_t lowest = 0, width = 0;
    // The outputs run from 1 to 3, and the width counts both ends.
    ASSERT_TRUE(channel.Outputs(lowest, width));
    EXPECT_EQ(1, lowest);
    EXPECT_EQ(3, width);
    auto held = dalk::dravis::FindRemapChannel(channel.Id());
    ASSERT_TRUE(held);
    const struct {
        double value;
        int32_t output;
    } cases[] = {{-5, 1}, {-3, 2}, {10, 3}, {-4.5, 1}, {-3.5, 2}, {3, 2}, {4, 3}, {13, 3}, {-5.9, 1}};
    for (const auto& c : cases) {
        const auto* got = held->table.Find(c.value);
        ASSERT_TRUE(got) << c.value;
        EXPECT_EQ(c.output, got->output) << c.value;
    }
    EXPECT_FALSE(held->table.Find(-6.5));
    EXPECT_FALSE(held->table.Find(17));
    // The id is copied before Reset so that the channel can still be named afterwards. Freeing it
    // again must return -1, which shows that Reset had already freed it.
    const int32_t id = channel.Id();
    channel.Reset();
    EXPECT_EQ(-1, RMPChannelFree(id));  // already freed
}

// A null remap and a remap without entries fail with different codes. After both the channel still
// has the id -1, so there is nothing to free.
TEST(CountingClasses, ChannelRefusalsFreeEverything) {
    RemapChannel channel;
    EXPECT_EQ(E_POINTER, BuildRemapChannel(nullptr, false, channel));
    auto empty = dalk::test::NumberRemapOf({}, {});
    ASSERT_TRUE(empty);
    EXPECT_EQ(E_FAIL, BuildRemapChannel(empty.Get(), false, channel));
    EXPECT_EQ(-1, channel.Id());
}

// Mode 1 keeps the rows with a count. Mode 2 keeps everything from the first to the last counted
// row, including the zero at index 2 between them. Mode 3 keeps all rows. When nothing was
// counted, mode 2 has no first or last row and returns all of them, while mode 1 returns none.
TEST(CountingClasses, HistogramRowsByMode) {
    const std::vector<int64_t> counts{0, 3, 0, 2, 0};
    EXPECT_EQ((std::vector<size_t>{1, 3}), HistogramRows(counts, 1));
    EXPECT_EQ((std::vector<size_t>{1, 2, 3}), HistogramRows(counts, 2));
    EXPECT_EQ((std::vector<size_t>{0, 1, 2, 3, 4}), HistogramRows(counts, 3));
    const std::vector<int64_t> none{0, 0, 0};
    EXPECT_EQ((std::vector<size_t>{0, 1, 2}), HistogramRows(none, 2));
    EXPECT_TRUE(HistogramRows(none, 1).empty());
}

// The bits cover the codes from the minimum up: codes 3 to 7 need 7 - 3 + 1 = 5 bits, with code 3
// at bit 0 and code 7 at bit 4. Names exist for present codes only, so there are two names for
// five bits. The repeated 3 counts once, the row without a code is skipped, and the field name is
// cut to five characters.
TEST(CountingClasses, NumericZoneNames) {
    ZoneClassList zones;
    ASSERT_EQ(S_OK, NumericZoneClasses(L"ZONECODE", {{3, {}}, {7, {}}, {3, {}}, {{}, {}}}, zones));
    EXPECT_EQ(3, zones.minimum);
    EXPECT_EQ(5, zones.count);
    EXPECT_EQ((std::vector<bool>{true, false, false, false, true}), zones.present);
    EXPECT_EQ((std::vector<std::wstring>{L"ZONEC_3", L"ZONEC_7"}), zones.names);
    ASSERT_EQ(S_OK, NumericZoneClasses(L"ZONE", {{12, {}}}, zones));
    EXPECT_EQ(L"ZONE_12", zones.names[0]);
    EXPECT_EQ(E_INVALIDARG, NumericZoneClasses(L"ZONE", {}, zones));
    // These two codes would need 4294967296 classes, more than a 32-bit count can hold.
    EXPECT_EQ(E_INVALIDARG, NumericZoneClasses(L"ZONE", {{-2147483648LL, {}}, {2147483647LL, {}}}, zones));
}

// One text that starts with a digit, "12a", gives all the names the field prefix. From the table,
// the empty text and the single space fall together into one blank class, which leaves three. From
// the grid, each zone keeps its own name, so the blank name appears twice. A zone without a text
// gets no name, and its bit stays false.
TEST(CountingClasses, TextZoneNamesFromTableAndFromGrid) {
    const std::vector<ZoneRow> rows{{1, L"Oak"}, {2, L""}, {3, L" "}, {4, L"12a"}, {5, std::nullopt}};
    ZoneClassList table;
    TextZoneClasses(L"ZONE", rows, table);
    EXPECT_EQ((std::vector<std::wstring>{L"ZONE_Oak", L"ZONE_Blank_", L"ZONE_12a"}), table.names);
    EXPECT_EQ(3, table.count);
    ZoneClassList grid;
    ASSERT_EQ(S_OK, ZoneClassesInRange(L"ZONE", true, rows, 1, 5, grid, nullptr));
    EXPECT_EQ((std::vector<std::wstring>{L"ZONE_Oak", L"ZONE_Blank_", L"ZONE_Blank_", L"ZONE_12a"}), grid.names);
    EXPECT_EQ((std::vector<bool>{true, true, true, true, false}), grid.present);
    // Letter-initial names are used as they are.
    TextZoneClasses(L"ZONE", {{1, L"Oak"}, {2, L"_x"}}, table);
    EXPECT_EQ((std::vector<std::wstring>{L"Oak", L"_x"}), table.names);
}

// Names pair with zones in zone order whatever the row order, and a code outside the range
// is refused instead of written past the bits.
TEST(CountingClasses, GridZoneNamesInZoneOrderAndRangeChecked) {
    ZoneClassList zones;
    ASSERT_EQ(S_OK, ZoneClassesInRange(L"VALUE", false, {{9, {}}, {2, {}}, {5, {}}}, 2, 8, zones, nullptr));
    EXPECT_EQ((std::vector<std::wstring>{L"VALUE_2", L"VALUE_5", L"VALUE_9"}), zones.names);
    int64_t outside = 0;
    EXPECT_EQ(E_INVALIDARG, ZoneClassesInRange(L"VALUE", false, {{2, {}}, {10, {}}}, 2, 8, zones, &outside));
    EXPECT_EQ(10, outside);
}

// A number class takes up to five characters of the field name in capitals, then the value with
// its sign. A text class is put in capitals, with spaces and hyphens turned into underscores. A
// text that does not start with a letter gets "A_" in front and keeps 14 characters, 16 in all,
// while the letter-initial text of 31 characters here stays whole.
TEST(CountingClasses, AreaFieldNames) {
    EXPECT_EQ(L"VALUE_1", AreaFieldName(L"VALUE", 1));
    EXPECT_EQ(L"GRIDC_7", AreaFieldName(L"GRIDCODE", 7));
    EXPECT_EQ(L"VAL_-3", AreaFieldName(L"val", -3));
    const struct {
        const wchar_t* text;
        const wchar_t* name;
    } cases[] = {
        {L"Oak", L"OAK"},
        {L"12 pines", L"A_12_PINES"},
        {L"mixed forest", L"MIXED_FOREST"},
        {L"7 acres of mixed wood", L"A_7_ACRES_OF_MIX"},
        {L"a very long letter-initial name", L"A_VERY_LONG_LETTER_INITIAL_NAME"},
        {L"", L"A_"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.name, AreaFieldName(std::wstring(c.text)));
}

}  // namespace
