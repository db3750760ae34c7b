// RECLASS and SLICE nodes: remap files applied cell by cell, checked against a
// first-match scan over the ranges the test writes.
#include "tests/legacy/functions_test_support.h"

#include <cmath>
#include <cstdio>
#include <fstream>
#include <optional>

namespace {

using namespace dalk::eval;
using namespace dalk::test::functions;

// One remap line as the reference sees it. Both bounds are inclusive, and the order in the vector
// settles overlaps, so a NoData range can win over a later class.
struct Range {
    double low, high;
    std::optional<int32_t> output;   // nullopt: _NODATA
};

std::string WriteFile(const std::string& name, const std::string& text) {
    const std::string path = ::testing::TempDir() + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// Fourteen cells, read as two columns by seven rows. They sit on bounds (0, 20, 40), on a bound
// shared by two ranges (10), in gaps (25.7), below every range (-5) and beyond int32 (3e9); the 7
// is NoData on input. Both cell kinds are held to results worked out from these doubles.
const std::vector<double> kValues = {-5, 0, 5, 10, 10.5, 20, 25.7, -25.7, 35, 7, 3e9, 40, 40.25, 19.999};
const std::vector<uint8_t> kValid = {1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 1, 1, 1, 1};

// The grid has to be the first argument, with the options after it in the caller's order. The
// output type must be Int32 even for a float grid. Seven rows do not divide by the strip height of
// 3, so an uneven last strip is read as well.
Strip RunRemap(const std::string& function, std::vector<Arg> options, CellKind kind, TestContext& ctx) {
    std::vector<Arg> args;
    args.push_back(NodeArg(std::make_unique<CellsNode>(kind, 2, kValues, kValid)));
    for (Arg& option : options) args.push_back(std::move(option));
    NodePtr node = Build(function, std::move(args));
    EXPECT_EQ(node->type(), CellKind::Int32);
    return ReadAll(*node, ctx, 3);
}

TEST(ReclassFunctionsTest, RangesDataNoDataAndSlice) {
    const std::vector<Range> ranges = {{0, 10, 1}, {10, 20, 2}, {30, 40, std::nullopt}, {35, 50, 9}};
    const std::string path = WriteFile("reclass_functions.rmp",
                                       "0 10 : 1\n10 20 : 2\nnot a line\n30 40 : _NODATA\n35 50 : 9\n");
    // The keep flag says what a valid cell outside every range becomes: its truncated value when
    // true, NoData when false.
    struct Mode { const char* function; std::vector<std::string> words; bool keep; } modes[] = {
        {"RECLASS", {}, true}, {"RECLASS", {"DATA"}, true}, {"RECLASS", {"NODATA"}, false}, {"SLICE", {"TABLE"}, false}};
    for (const Mode& mode : modes) {
        for (const CellKind kind : {CellKind::Float32, CellKind::Int32}) {
            SCOPED_TRACE(::testing::Message() << mode.function << " " << mode.words.size() << " " << static_cast<int>(kind));
            std::vector<Arg> options;
            // SLICE takes its keyword before the path and RECLASS takes its word after it, which
            // is why TABLE is added here and skipped in the loop below.
            if (std::string(mode.function) == "SLICE") options.push_back(TextArg(kKeyword, "TABLE"));
            options.push_back(TextArg(kKeyword, path));
            for (const std::string& word : mode.words)
                if (word != "TABLE") options.push_back(TextArg(kKeyword, word));
            TestContext ctx(SmallGrid(7, 2));
            const Strip out = RunRemap(mode.function, std::move(options), kind, ctx);
            ASSERT_EQ(ctx.reports.size(), 1u);
            // The malformed third line must give exactly one report, starting with the path and
            // line number, while the lines after it still apply.
            EXPECT_EQ(ctx.reports[0].rfind(path + ":3: ", 0), 0u) << ctx.reports[0];
            for (size_t cell = 0; cell < kValues.size(); ++cell) {
                const double value = kValues[cell];
                const Range* match = nullptr;
                // The scan keeps the first hit: 10 lies in both 0-10 and 10-20 and becomes 1, and
                // 35 lies in 30-40 before 35-50 and becomes NoData.
                for (const Range& range : ranges)
                    if (!match && range.low <= value && value <= range.high) match = &range;
                bool valid = kValid[cell] != 0;
                double expected = 0;
                if (valid && match) {
                    // A match without an output makes the cell NoData even in the modes that keep
                    // unmatched values.
                    valid = match->output.has_value();
                    expected = valid ? *match->output : 0;
                } else if (valid) {
                    // Truncation goes toward zero, so 25.7 gives 25 and -25.7 gives -25. 3e9 fits
                    // no int32 cell and turns into NoData instead.
                    expected = std::trunc(value);
                    valid = mode.keep && std::fabs(expected) < 2147483647.0;
                }
                ASSERT_EQ(out.valid[cell] != 0, valid) << "value " << value;
                if (valid) {
                    EXPECT_EQ(out.values[cell], expected) << "value " << value;
                }
            }
        }
    }
    std::remove(path.c_str());
}

TEST(ReclassFunctionsTest, SignSliceLeavesTheGapsAroundZeroNoData) {
    // The file the grid object writes for a float grid from -2 to 4.
    char text[256];
    // Seventeen significant digits let each double read back unchanged, so the cell at -1e-12
    // still equals its bound. The outer bounds are -2.2 and 4.4, which puts 4 in class 2 and
    // leaves 4.5 outside.
    std::snprintf(text, sizeof text, "%.17g %.17g : %d\n%.17g %.17g : %d\n%.17g %.17g : %d\n", -2 - 0.1 * 2, -1e-12, 1,
                  0.0, 0.0, 0, 1e-12, 4 + 0.1 * 4, 2);
    const std::string path = WriteFile("sign_slice.rmp", text);
    const std::vector<double> values = {-2, -1e-12, -1e-13, 0, 1e-13, 1e-12, 4, 4.5};
    const std::vector<double> classes = {1, 1, -1, 0, -1, 2, 2, -1};   // -1: NoData
    std::vector<Arg> args;
    args.push_back(NodeArg(std::make_unique<CellsNode>(CellKind::Float32, 8, values, std::vector<uint8_t>(8, 1))));
    args.push_back(TextArg(kKeyword, "TABLE"));
    args.push_back(TextArg(kKeyword, path));
    NodePtr node = Build("slice", std::move(args));
    TestContext ctx(SmallGrid(1, 8));
    const Strip out = ReadAll(*node, ctx, 1);
    EXPECT_TRUE(ctx.reports.empty());
    for (size_t cell = 0; cell < values.size(); ++cell) {
        EXPECT_EQ(out.valid[cell] != 0, classes[cell] >= 0) << values[cell];
        if (classes[cell] >= 0) {
            EXPECT_EQ(out.values[cell], classes[cell]) << values[cell];
        }
    }
    std::remove(path.c_str());
}

TEST(ReclassFunctionsTest, MissingFileFailsTheStatement) {
    std::vector<Arg> args;
    args.push_back(NodeArg(std::make_unique<CellsNode>(CellKind::Int32, 1, std::vector<double>{1}, std::vector<uint8_t>{1})));
    args.push_back(TextArg(kKeyword, "/no/such/remap.txt"));
    NodePtr node = Build("Reclass", std::move(args));
    TestContext ctx(SmallGrid(1, 1));
    try {
        // The node builds without touching the file; the failure belongs to Prepare. FAIL returns
        // from the test instead of throwing EngineError, so the handler below cannot swallow it.
        node->Prepare(ctx);
        FAIL() << "a missing remap file must fail";
    } catch (const EngineError& error) {
        EXPECT_EQ(error.text(), "Unable to open file");
        EXPECT_EQ(error.args(), std::vector<std::string>{"/no/such/remap.txt"});
    }
}

}  // namespace
