// REGIONGROUP against a flood fill written here: regions numbered in the order a row scan
// meets them, on small fixtures that catch the union-find's merges (a U whose arms meet only
// at the bottom, a diagonal staircase, a spiral) and on random grids, for every option; its
// value-attribute table read back from the file, and the statement through the engine.
#include "tests/legacy/engine_fixture.h"
#include "tests/legacy/functions_test_support.h"

#include "platform/legacy/dravis/vat_table.h"
#include "platform/legacy/velkor/eval/value_table_output.h"

#include <deque>
#include <filesystem>
#include <map>
#include <random>

namespace {

using namespace dalk::eval;
using namespace dalk::test::functions;

struct Fixture {
    int32_t columns = 0, rows = 0;
    std::vector<double> values;
    std::vector<uint8_t> valid;
};

// 'x' is NoData; digits are values.
Fixture FromText(const std::vector<std::string>& lines) {
    Fixture f;
    f.rows = static_cast<int32_t>(lines.size());
    f.columns = static_cast<int32_t>(lines[0].size());
    for (const std::string& line : lines)
        for (char c : line) {
            f.values.push_back(c == 'x' ? 0 : c - '0');
            f.valid.push_back(c == 'x' ? 0 : 1);
        }
    return f;
}

struct Options {
    bool eight = true, within = true;
    std::optional<int32_t> excluded;
};

// The reference: -1 NoData, 0 excluded, regions 1.. by breadth-first flood from each first cell.
struct Regions {
    std::vector<int32_t> labels;
    std::map<int32_t, int64_t> counts;
    std::map<int32_t, int32_t> links;
};

Regions FloodFill(const Fixture& f, const Options& o) {
    Regions out;
    out.labels.assign(f.values.size(), -2);
    auto value = [&](size_t i) { return static_cast<int32_t>(f.values[i]); };
    int32_t next = 0;
    for (size_t start = 0; start < f.values.size(); ++start) {
        if (out.labels[start] != -2) continue;
        if (!f.valid[start]) { out.labels[start] = -1; continue; }
        if (o.excluded && value(start) == *o.excluded) {
            out.labels[start] = 0;
            ++out.counts[0];
            continue;
        }
        const int32_t region = ++next;
        out.links[region] = value(start);
        std::deque<size_t> queue{start};
        out.labels[start] = region;
        while (!queue.empty()) {
            const size_t at = queue.front();
            queue.pop_front();
            ++out.counts[region];
            const int32_t r = static_cast<int32_t>(at) / f.columns, c = static_cast<int32_t>(at) % f.columns;
            for (int dr = -1; dr <= 1; ++dr)
                for (int dc = -1; dc <= 1; ++dc) {
                    if ((dr == 0 && dc == 0) || (!o.eight && dr != 0 && dc != 0)) continue;
                    const int32_t nr = r + dr, nc = c + dc;
                    if (nr < 0 || nc < 0 || nr >= f.rows || nc >= f.columns) continue;
                    const size_t n = static_cast<size_t>(nr) * f.columns + nc;
                    if (out.labels[n] != -2 || !f.valid[n]) continue;
                    if (o.excluded && value(n) == *o.excluded) continue;
                    if (o.within && value(n) != value(start)) continue;
                    out.labels[n] = region;
                    queue.push_back(n);
                }
        }
    }
    return out;
}

NodePtr RegionGroup(const Fixture& f, const Options& o, std::vector<Arg> tail = {}) {
    std::vector<Arg> args;
    args.push_back(NodeArg(std::make_unique<CellsNode>(CellKind::Int32, f.columns, f.values, f.valid)));
    args.push_back(TextArg(kDefault, "#"));
    args.push_back(TextArg(kKeyword, o.eight ? "EIGHT" : "FOUR"));
    args.push_back(TextArg(kKeyword, o.within ? "WITHIN" : "CROSS"));
    if (o.excluded) args.push_back(NumberArg(*o.excluded));
    else args.push_back(TextArg(kDefault, "#"));
    for (Arg& arg : tail) args.push_back(std::move(arg));
    return Build("REGIONGROUP", std::move(args));
}

void ExpectSameRegions(const Fixture& f, const Options& o, int32_t stripRows) {
    const Regions expected = FloodFill(f, o);
    NodePtr node = RegionGroup(f, o);
    ASSERT_TRUE(node);
    TestContext ctx(SmallGrid(f.rows, f.columns));
    const Strip out = ReadAll(*node, ctx, stripRows);
    for (size_t cell = 0; cell < f.values.size(); ++cell) {
        ASSERT_EQ(out.valid[cell] != 0, expected.labels[cell] != -1) << "cell " << cell;
        if (out.valid[cell]) {
            ASSERT_EQ(out.values[cell], expected.labels[cell]) << "cell " << cell;
        }
    }
    // The table, as the runner writes it beside a grid file.
    // One name per test: ctest runs the tests of this file side by side.
    const std::string grid = ::testing::TempDir() + "region_group_" +
                             ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::string reason;
    ASSERT_TRUE(dynamic_cast<const ValueTableNode&>(*node).WriteValueTable(grid, reason)) << reason;
    dalk::dravis::VatTable vat;
    ASSERT_TRUE(dalk::dravis::ReadVat(dalk::dravis::VatPath(grid), vat, reason)) << reason;
    std::filesystem::remove(dalk::dravis::VatPath(grid));
    const int link = vat.FieldIndex("LINK");
    EXPECT_EQ(link >= 0, o.within);
    ASSERT_EQ(vat.rows.size(), expected.counts.size());
    for (const auto& row : vat.rows) {
        const int32_t value = static_cast<int32_t>(row[0].integer);
        ASSERT_TRUE(expected.counts.count(value)) << value;
        EXPECT_EQ(row[1].integer, expected.counts.at(value)) << value;
        if (link >= 0) {
            EXPECT_EQ(row[link].integer, value == 0 ? *o.excluded : expected.links.at(value)) << value;
        }
    }
}

std::vector<Options> AllOptions(std::optional<int32_t> excluded) {
    std::vector<Options> all;
    for (bool eight : {false, true})
        for (bool within : {false, true})
            for (auto ex : {std::optional<int32_t>(), excluded}) all.push_back({eight, within, ex});
    return all;
}

TEST(RegionGroupTest, SmallFixturesMatchAFloodFill) {
    const std::vector<std::vector<std::string>> fixtures = {
        // A U: its arms get two provisional labels that meet only on the last row.
        {"1001001", "1001001", "1111111"},
        // A staircase of corners: one region under EIGHT, five under FOUR.
        {"10000", "01000", "00100", "00010", "00001"},
        // A spiral: the union-find must relabel a chain of merges.
        {"1111111", "0000001", "1111101", "1000101", "1011101", "1000001", "1111111"},
        // NoData splits, excluded cells (3) join nothing, CROSS joins 1 and 2.
        {"112x211", "1x3x3x1", "2221222", "xxxxxxx", "3333333"},
        // One column and one row.
        {"1", "1", "2", "x", "2"},
        {"1122x2211"},
    };
    for (const auto& lines : fixtures) {
        const Fixture f = FromText(lines);
        for (const Options& o : AllOptions(3))
            for (int32_t strip : {1, 2, 100}) {
                SCOPED_TRACE(::testing::Message() << lines[0] << " eight " << o.eight << " within " << o.within
                                                  << " excluded " << o.excluded.has_value() << " strip " << strip);
                ExpectSameRegions(f, o, strip);
            }
    }
}

TEST(RegionGroupTest, RandomGridsMatchAFloodFill) {
    std::mt19937 random(30);
    for (int round = 0; round < 4; ++round) {
        Fixture f;
        f.columns = 37 + round * 11;
        f.rows = 53 - round * 7;
        std::uniform_int_distribution<int> value(0, round % 2 ? 2 : 4);
        std::bernoulli_distribution noData(0.1);
        for (int32_t i = 0; i < f.columns * f.rows; ++i) {
            f.values.push_back(value(random) - 1);
            f.valid.push_back(noData(random) ? 0 : 1);
        }
        for (const Options& o : AllOptions(-1)) {
            SCOPED_TRACE(::testing::Message() << "round " << round << " eight " << o.eight << " within " << o.within);
            ExpectSameRegions(f, o, 7);
        }
    }
}

TEST(RegionGroupTest, ArgumentsRefusedAndNoLink) {
    const Fixture f = FromText({"12", "21"});
    // A float grid, a bad item name and a fractional excluded value are refused.
    {
        std::vector<Arg> args;
        args.push_back(NodeArg(std::make_unique<CellsNode>(CellKind::Float32, 2, f.values, f.valid)));
        EXPECT_THROW(Build("REGIONGROUP", std::move(args)), EngineError);
    }
    for (const std::string item : {"VALUE", "1ab", "much_too_long", "a-b"}) {
        std::vector<Arg> args;
        args.push_back(NodeArg(std::make_unique<CellsNode>(CellKind::Int32, 2, f.values, f.valid)));
        args.push_back(TextArg(kKeyword, item));
        EXPECT_THROW(Build("REGIONGROUP", std::move(args)), EngineError) << item;
    }
    {
        std::vector<Arg> args;
        args.push_back(NodeArg(std::make_unique<CellsNode>(CellKind::Int32, 2, f.values, f.valid)));
        for (int i = 0; i < 3; ++i) args.push_back(TextArg(kDefault, "#"));
        args.push_back(NumberArg(1.5));
        EXPECT_THROW(Build("REGIONGROUP", std::move(args)), EngineError);
    }
    // NOLINK: VALUE and COUNT only.
    std::vector<Arg> tail;
    tail.push_back(TextArg(kKeyword, "NOLINK"));
    NodePtr node = RegionGroup(f, {}, std::move(tail));
    TestContext ctx(SmallGrid(2, 2));
    ReadAll(*node, ctx, 1);
    const std::string grid = ::testing::TempDir() + "region_group_nolink";
    std::string reason;
    ASSERT_TRUE(dynamic_cast<const ValueTableNode&>(*node).WriteValueTable(grid, reason)) << reason;
    dalk::dravis::VatTable vat;
    ASSERT_TRUE(dalk::dravis::ReadVat(dalk::dravis::VatPath(grid), vat, reason)) << reason;
    std::filesystem::remove(dalk::dravis::VatPath(grid));
    ASSERT_EQ(vat.fields.size(), 2u);
    EXPECT_EQ(vat.rows.size(), 2u);   // the 1s touch by a corner, as do the 2s
}

TEST(RegionGroupTest, BreakStopsTheLabelling) {
    Fixture f;
    f.columns = 2048;
    f.rows = 1100;
    f.values.assign(static_cast<size_t>(f.columns) * f.rows, 1);
    f.valid.assign(f.values.size(), 1);
    NodePtr node = RegionGroup(f, {});
    TestContext ctx(SmallGrid(f.rows, f.columns));
    ctx.breakAfter = 1;
    EXPECT_THROW(node->Prepare(ctx), EngineError);
}

}  // namespace

namespace dalk::enginetest {
namespace {

class EngineRegionGroup : public EngineTest {};

// The statement on a grid file: the cells match the flood fill and the table is written
// beside the output with the link item named in the call.
TEST_F(EngineRegionGroup, StatementWritesTheRegionsAndTheirTable) {
    const Grid input = MakeGrid(9, 6, false, [](int32_t c, int32_t r) { return (c / 3 + r / 2) % 2; },
                                [](int32_t c, int32_t r) { return c == 4 && r == 2; });
    WriteGrid(Path("classes"), input);
    ASSERT_EQ(Run(Path("regions") + " = REGIONGROUP(" + Path("classes") + ", SRC, FOUR, WITHIN, #, ADD)"), 0)
        << testing::PrintToString(HookLog::Messages());
    Fixture f{input.columns, input.rows, input.values, input.valid};
    const Regions expected = FloodFill(f, {false, true, std::nullopt});
    const Cells cells = ReadGridFile(Path("regions"));
    ASSERT_EQ(cells.values.size(), expected.labels.size());
    for (size_t cell = 0; cell < cells.values.size(); ++cell) {
        ASSERT_EQ(cells.valid[cell] != 0, expected.labels[cell] != -1) << cell;
        if (cells.valid[cell]) {
            EXPECT_EQ(cells.values[cell], expected.labels[cell]) << cell;
        }
    }
    dalk::dravis::VatTable vat;
    std::string reason;
    ASSERT_TRUE(dalk::dravis::ReadVat(dalk::dravis::VatPath(Path("regions")), vat, reason)) << reason;
    ASSERT_EQ(vat.FieldIndex("SRC"), 2);
    ASSERT_EQ(vat.rows.size(), expected.counts.size());
    for (const auto& row : vat.rows) {
        const int32_t value = static_cast<int32_t>(row[0].integer);
        EXPECT_EQ(row[1].integer, expected.counts.at(value));
        EXPECT_EQ(row[2].integer, expected.links.at(value));
    }
    // A float input is refused with the legacy message and leaves no output.
    WriteGrid(Path("heights"), MakeGrid(3, 3, true, [](int32_t c, int32_t) { return c * 0.5; }));
    EXPECT_EQ(Run(Path("bad") + " = REGIONGROUP(" + Path("heights") + ")"), -1);
    EXPECT_FALSE(std::filesystem::exists(Path("bad")));
}

}  // namespace
}  // namespace dalk::enginetest
