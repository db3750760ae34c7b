// Remap files and the reclassifications that write them: the lines as C's "%.17g" writes them
// whatever the process's locale, the NoData class, the sign-slice ranges, and the grid's
// reclassification by ranges, by a table and the sign slice of both twins on real files,
// with their cells checked against the ranges applied here and their remap files gone.
#include "band/vu_band.h"
#include "engine/vu_symbol_util.h"
#include "filters/remap_interfaces.h"
#include "grid/dalk_grid.h"
#include "grid/remap_ops.h"
#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/pramlet/symbol_object.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/grid/twin_setup.h"
#include "tests/support/feature_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <array>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

namespace {

namespace op = dalk::operand;
using dalk::analysis::kStateMessageResult;

std::wstring W(const std::string& s) { return dalk::Utf8ToWide(s); }

// The reference: C's own printf in the "C" locale.
std::string CLine(double low, double high, int cls) {
    // Seventeen significant digits bring a double back exactly, so 0.1 becomes 0.10000000000000001
    // while 9 stays 9. One number takes at most 24 characters, which keeps the whole line well
    // within the buffer.
    char buffer[128];
    std::snprintf(buffer, sizeof buffer, "%.17g %.17g : %d\r\n", low, high, cls);
    return buffer;
}

TEST(RemapText, LinesAreCsPercentSeventeenGWhateverTheLocale) {
    // Chosen for their spelling: a negative zero keeps its sign, 1e-12 and 1e300 need an exponent,
    // and the products with 0.999999999 and 1.000000001 need many digits.
    const double values[] = {0.0, -0.0, 2.5 * 0.999999999, -2.5 * 1.000000001, 1e-12, 1e300, -3e9, 0.1, 17.9};
    std::vector<std::string> expected;
    for (double v : values) expected.push_back(CLine(v, v * 3, -7));
    // A locale with a decimal comma, where the platform has one: the lines must not follow it.
    const std::string saved = std::setlocale(LC_NUMERIC, nullptr);
    // The second name is tried when the first is refused. If neither exists, setlocale changes
    // nothing and the loop below still compares the lines, under the locale that was active
    // before.
    const bool comma = std::setlocale(LC_NUMERIC, "de_DE.UTF-8") || std::setlocale(LC_NUMERIC, "fr_FR.UTF-8");
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(expected[i], dalk::analysis::RangeLine(values[i], values[i] * 3, -7));
    // A single value stands before the colon here instead of two bounds, and the class is the
    // largest 32-bit integer.
    EXPECT_EQ("-5 : 2147483647\r\n", dalk::analysis::ValueLine(-5, 2147483647));
    // Restored from a copy, because a later setlocale call may overwrite the string the first one
    // returned. The locale belongs to the whole process, so leaving it changed would reach the
    // tests that run afterwards.
    std::setlocale(LC_NUMERIC, saved.c_str());
    if (!comma) GTEST_LOG_(INFO) << "no decimal-comma locale here; checked under " << saved;
}

TEST(RemapText, NoDataClassLiesBelowEveryClassAndIsAFloat) {
    struct Case {
        double minimum;
        int32_t lowest;
        int32_t expected;
    };
    // The candidate is the truncated minimum less 2, so 17.9 gives 15. With a lowest output of 3
    // that is not low enough, and 3 - 1 = 2 is expected. For -2100000000 the difference would
    // still fit 32 bits, yet -2140000000 is expected.
    const Case cases[] = {
        {17.9, 100, 15},                      // trunc(17.9) - 2
        {17.9, 3, 2},                         // below the lowest output
        {-3e9, 0, -2140000000},               // beyond the 32-bit range
        {-2100000000, 0, -2140000000},
        {3e9, 5, 0},
        {-2.5, 10, -4},                       // truncation toward zero
        // 30000003 rounds to the real class 30000004 as a float; the next float below is taken.
        {30000010, 30000004, 30000002},
    };
    for (const Case& c : cases) {
        int32_t cls = 0;
        ASSERT_TRUE(dalk::analysis::NoDataClassFor(c.minimum, c.lowest, cls)) << c.minimum;
        EXPECT_EQ(c.expected, cls) << c.minimum << " " << c.lowest;
        // Two rules are checked apart from the exact figure: the class stays strictly below the
        // lowest output, so it cannot be taken for a real class, and it survives a round trip
        // through float. Between 2^24 and 2^25 floats are 2 apart, which is why 30000003 fails
        // that second rule.
        EXPECT_LT(cls, c.lowest);
        EXPECT_EQ(static_cast<double>(cls), static_cast<double>(static_cast<float>(cls)));
    }
}

TEST(RemapText, SignSliceRanges) {
    struct Case {
        double m, M;
        bool integer;
        double lines[3][2];
    };
    // Float bounds are moved outwards by a tenth of their size, so -2 becomes -2.2 and 4 becomes
    // 4.4, and the gap around zero is 1e-12. Integer cells need no such margin and start at -1 and
    // 1. A side without cells still gets a narrow range, so there are three lines in each case.
    const Case cases[] = {
        {5, 9, true, {{-1, -1}, {0, 0}, {1, 9}}},
        {-2, 4, false, {{-2 - 0.2, -1e-12}, {0, 0}, {1e-12, 4 + 0.4}}},
        // A positive minimum of float cells: the first range stays below zero, not 4.5 .. -1e-12.
        {5, 6, false, {{-2e-12, -1e-12}, {0, 0}, {1e-12, 6 + 0.6}}},
        {-3, -1, false, {{-3 - 0.3, -1e-12}, {0, 0}, {1e-12, 2e-12}}},
    };
    for (const Case& c : cases) {
        const auto ranges = dalk::analysis::SignSliceRanges(c.m, c.M, c.integer);
        ASSERT_EQ(3u, ranges.size());
        for (int i = 0; i < 3; ++i) {
            // Compared exactly, without a tolerance: the expected bounds are written as the same
            // sums, such as -2 - 0.2, rather than as rounded decimals.
            EXPECT_EQ(c.lines[i][0], ranges[i].low) << c.m << " line " << i;
            EXPECT_EQ(c.lines[i][1], ranges[i].high) << c.m << " line " << i;
        }
        // The classes do not follow the order of the ranges: below zero is 1, zero itself 0 and
        // above zero 2.
        EXPECT_EQ(1, ranges[0].cls);
        EXPECT_EQ(0, ranges[1].cls);
        EXPECT_EQ(2, ranges[2].cls);
    }
}

// An engine that keeps the remap files a statement names before it runs them.
class FileKeepingEngine final : public dalk::host::detail::Object<IGridEngine> {
public:
    // Wraps a real engine, to which both interface methods forward, so the statements truly run
    // while this object records them. The folder must be the one where the grids write their remap
    // files.
    explicit FileKeepingEngine(std::string where) : folder(std::move(where)) { YbCreateInstance(dalk::kClsidGridEngine, nullptr, 23, uuidof<IGridEngine>(), real.AsVoid()); }
    HRESULT SetAnalysisEnvironment(IRasterAnalysisEnvironmentBase* environment) override {
        return real->SetAnalysisEnvironment(environment);
    }
    // The copies are taken before the statement is forwarded, because the tests expect the remap
    // files to be gone once the grid is released and could not read them then.
    HRESULT ExecuteCommand(BSTR statement) override {
        const std::wstring text = statement ? statement : L"";
        statements.push_back(text);
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            // rfind with position 0 tests for a prefix. Each matching file in the folder is taken,
            // whether or not this statement names it, so a file still present at a second
            // statement would be recorded twice.
            if (entry.path().filename().string().rfind("remap", 0) != 0) continue;
            const std::string path = entry.path().string();
            // Binary mode keeps the carriage returns, which are part of the lines that the tests
            // compare.
            std::ifstream in(path, std::ios::binary);
            std::stringstream content;
            content << in.rdbuf();
            files.push_back(content.str());
            paths.push_back(path);
        }
        return real->ExecuteCommand(statement);
    }
    std::string folder;
    ComPtr<IGridEngine> real;
    std::vector<std::wstring> statements;
    // files and paths grow together, so files[i] is the content of paths[i]. They need not match
    // statements by index: a statement that runs with no remap file in the folder adds to
    // statements alone.
    std::vector<std::string> files;
    std::vector<std::string> paths;
};

struct Files {
    // Builds a temporary folder with one float and one integer raster of the same shape, and an
    // environment whose output workspace is that folder. The engine wrapper and the leftover check
    // both rely on the outputs landing there.
    Files() {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        // 4 x 3 float cells with one NoData cell and a non-integral minimum.
        values = {-2.5, -1, 0, 0.25, 3, 5, 7.5, 10, 12, 15, 19.5, 0};
        // Belongs to the float raster alone. The masked last cell has 0 in the values, so a test
        // that ignored the mask would expect a class for it.
        valid = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0};
        dalk::test::MakeGeoTiff(folder + "/f.tif", PT_FLOAT, 4, 3, values, valid,
                                dalk::test::RasterOptions().Cell(10).Origin(0, 30).NoData(-9999));
        // An empty mask is passed for these cells, so the whole integer raster is valid, and its
        // minimum, -8, is in the last cell.
        ints = {-3, -1, 0, 0, 2, 5, 7, 9, 1, 0, 4, -8};
        dalk::test::MakeGeoTiff(folder + "/i.tif", PT_LONG, 4, 3, ints, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
        EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        environment = dalk::host::CreateEnvironment();
        EXPECT_EQ(S_OK, environment->putref_OutWorkspace(workspace.Get()));
    }
    // Nothing but the fixture's rasters, their statistics and outputs the test named.
    std::vector<std::string> Leftovers() const {
        // Looks for two name prefixes, remap and g_g. The grids must be released before the call
        // where their files are expected to go with them.
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder)) {
            const std::string name = entry.path().filename().string();
            if (name.rfind("remap", 0) == 0 || name.rfind("g_g", 0) == 0) names.push_back(name);
        }
        return names;
    }
    std::string folder;
    std::vector<double> values, ints;
    std::vector<uint8_t> valid;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

// The checks here and in the next helpers are EXPECT, since the ASSERT macros return without a
// value and cannot be used in a function that returns one.
ComPtr<IGrid> NewGrid(Files& f) {
    ComPtr<IGrid> grid;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
    EXPECT_EQ(S_OK, grid->putref_Environment(f.environment.Get()));
    return grid;
}

ComPtr<IGrid> Bound(Files& f, const std::string& file) {
    ComPtr<IGrid> grid = NewGrid(f);
    EXPECT_EQ(S_OK, grid->BindPath(BString(W(f.folder + "/" + file).c_str()).Get(), VARIANT_FALSE, nullptr));
    return grid;
}

// Takes the grid's expression text as the path of a dataset, which holds once the statement has
// been evaluated. The callers therefore evaluate first, and read the cells before they release the
// grid, as its temporary output may go with it.
dalk::test::Cells OutputOf(IGrid* grid) {
    BSTR text = nullptr;
    EXPECT_EQ(S_OK, grid->get_ExpressionText(&text));
    ComPtr<IRasterDataset> result;
    EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(dalk::WideToUtf8(text ? text : L""), &result));
    SysFreeString(text);
    return dalk::test::GdalBand(result.Get());
}

// Serves the failure output of the assertions, so an empty list of messages gives an empty string
// instead of reading a last element that does not exist.
std::string LastMessage() {
    const auto& messages = dalk::host::ThreadMessages();
    return messages.empty() ? std::string() : String(messages.back().text).ToUtf8();
}

// Both bounds belong to the range, as Classify applies it.
struct Range {
    double low, high;
    std::optional<int32_t> cls;  // none: NoData
};

ComPtr<IRemap> MakeRemap(const std::vector<Range>& ranges, std::optional<LONG> noDataValue = {}) {
    ComPtr<INumberRemap> remap;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidNumberRemap, nullptr, 23, uuidof<INumberRemap>(), remap.AsVoid()));
    // The ranges are entered in the order given, which need not be sorted. A range without a class
    // goes through the separate NoData call, as there is no class number to pass.
    for (const Range& r : ranges) {
        if (r.cls) EXPECT_EQ(S_OK, remap->MapRange(r.low, r.high, *r.cls));
        else EXPECT_EQ(S_OK, remap->MapRangeToNoData(r.low, r.high));
    }
    ComPtr<IRemap> base;
    EXPECT_EQ(S_OK, QueryTo(remap.Get(), &base));
    // This value concerns the input's NoData cells, not the ranges that map to NoData. It is set
    // only when the caller gives one.
    if (noDataValue) {
        EXPECT_EQ(S_OK, base->put_NoDataValue(*noDataValue));
    }
    return base;
}

// The reference: ranges ordered by their low bound, the first holding a value wins.
std::optional<double> Classify(double v, bool valid, const std::vector<Range>& ranges, bool missingToNoData,
                               std::optional<LONG> noDataValue) {
    // Decided before the ranges are looked at, so the number stored under a NoData cell can never
    // pick a class.
    if (!valid) return noDataValue ? std::optional<double>(*noDataValue) : std::nullopt;
    // A sorted copy, since the argument is const. Where ranges touch, as in 0 to 10 and 10 to 15,
    // the value 10 falls in both and takes the class of the first.
    std::vector<Range> sorted = ranges;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
    for (const Range& r : sorted)
        if (r.low <= v && v <= r.high) return r.cls ? std::optional<double>(*r.cls) : std::nullopt;
    if (missingToNoData) return std::nullopt;
    // An unmapped cell that is kept loses its fraction: 19.5 becomes 19 and -2.5 would become -2.
    return std::trunc(v);
}

TEST(ReclassByRanges, CellsFilesAndNoDataStepsOnARealRaster) {
    struct Case {
        const char* name;
        std::vector<Range> ranges;
        bool missingToNoData;
        std::optional<LONG> noDataValue;
    };
    // In the first case -2.5, -1 and 0 give 1, then 0.25 to 10 give 2, 12 and 15 give 3, and 19.5
    // is kept as 19. With both NoData steps 5 gives 1, 7.5 and 10 become NoData, 12 gives 2 and
    // the masked cell becomes 42.
    const std::vector<Case> cases = {
        {"touching ranges, unmapped kept", {{-2.5, 0, 1}, {0, 10, 2}, {10, 15, 3}}, false, {}},
        {"unmapped to NoData", {{0, 5, 7}, {12, 20, 9}}, true, {}},
        {"a range to NoData", {{-5, 0, 1}, {0.5, 6, std::nullopt}, {7, 20, 4}}, true, {}},
        {"NoData cells to a value", {{-5, 5, 1}, {5, 20, 2}}, false, LONG{42}},
        {"both NoData steps", {{-5, 5, 1}, {5, 11, std::nullopt}, {11, 20, 2}}, true, LONG{42}},
        {"no ranges, unmapped to NoData", {}, true, {}},
    };
    for (const Case& c : cases) {
        // A new folder for each case, so that the engine's records and the leftover check concern
        // one reclassification alone.
        Files f;
        ComPtr<IRemap> remap = MakeRemap(c.ranges, c.noDataValue);
        ComPtr<IGrid> input = Bound(f, "f.tif"), grid = NewGrid(f);
        ComPtr<FileKeepingEngine> engine = ComPtr<FileKeepingEngine>::Attach(new FileKeepingEngine(f.folder));
        // UseEngine is reached through the concrete class, so the cast relies on the class id in
        // NewGrid creating a DalkGrid. It must come before the reclassification, or the statement
        // would not pass through the recording engine.
        static_cast<dalk::DalkGrid*>(grid.Get())->UseEngine(engine.Get());
        {
            // ReclassByRanges has no remap argument: it takes the remap that this scope sets for
            // the thread. The call must therefore lie inside the block, and the grid reports a
            // nested operation while the scope lasts.
            dalk::analysis::NestedRemapScope scope(remap.Get(), false);
            VARIANT_BOOL nested = VARIANT_FALSE;
            EXPECT_EQ(S_OK, grid->get_InNestedOperation(&nested));
            EXPECT_EQ(VARIANT_TRUE, nested);
            ASSERT_EQ(S_OK, grid->ReclassByRanges(input.Get(), c.missingToNoData ? VARIANT_TRUE : VARIANT_FALSE,
                                                  VARIANT_FALSE, VARIANT_FALSE))
                << c.name << ": " << LastMessage();
        }
        // One statement is expected whatever the case, even where NoData cells get a value and
        // unmapped cells become NoData at once.
        ASSERT_EQ(1u, engine->statements.size()) << c.name;
        // The file: the ranges in the remap's order, the first low bound just below the
        // non-integral minimum, NoData ranges with the NoData class (min -2.5: -4).
        if (!c.ranges.empty()) {
            ASSERT_EQ(1u, engine->files.size()) << c.name;
            std::string expected;
            std::vector<Range> sorted = c.ranges;
            std::stable_sort(sorted.begin(), sorted.end(), [](const Range& a, const Range& b) { return a.low < b.low; });
            for (size_t i = 0; i < sorted.size(); ++i) {
                // The first low bound equals the raster's minimum in one case, and is then written
                // as -2.5 * 1.000000001 = -2.5000000025, so the lowest cell lies inside the range.
                // A low bound of -5 is already under the minimum and stays as it is.
                const double low = (i == 0 && sorted[i].low == -2.5) ? -2.5 * 1.000000001 : sorted[i].low;
                // A NoData range still needs a number in the file. It is the truncated minimum
                // less 2, here -2 - 2 = -4, which lies below the outputs used in these cases.
                expected += CLine(low, sorted[i].high, sorted[i].cls ? *sorted[i].cls : -4);
            }
            EXPECT_EQ(expected, engine->files[0]) << c.name;
        }
        const dalk::test::Cells cells = OutputOf(grid.Get());
        ASSERT_EQ(f.values.size(), cells.values.size());
        for (size_t i = 0; i < f.values.size(); ++i) {
            auto want = Classify(f.values[i], f.valid[i] != 0, c.ranges, c.missingToNoData, c.noDataValue);
            // SETNULL of the input by itself keeps its zeros.
            if (c.ranges.empty() && f.valid[i] && f.values[i] == 0) want = 0.0;
            // Whether the cell is NoData is compared first, since the number stored under a NoData
            // cell means nothing and is not checked.
            ASSERT_EQ(want.has_value(), cells.valid[i] != 0) << c.name << " cell " << i;
            if (want) {
                EXPECT_EQ(*want, cells.values[i]) << c.name << " cell " << i;
            }
        }
        // Both grids are released before the folder is read, because their temporary files are
        // expected to be gone only after that.
        grid.Reset();
        input.Reset();
        EXPECT_EQ(std::vector<std::string>{}, f.Leftovers()) << c.name;
    }
}

TEST(ReclassByRanges, AsMaskGivesZeroWhereTheClassIsNoData) {
    Files f;
    // As a mask, -2.5, -1 and 0 give 1, the cells from 0.25 to 7.5 give 0 and those from 10 to
    // 19.5 give 1. The classes 3 and 5 themselves must not appear in the output.
    const std::vector<Range> ranges = {{-5, 0, 3}, {0.1, 9, std::nullopt}, {9.5, 20, 5}};
    ComPtr<IRemap> remap = MakeRemap(ranges);
    ComPtr<IGrid> input = Bound(f, "f.tif"), grid = NewGrid(f);
    {
        dalk::analysis::NestedRemapScope scope(remap.Get(), false);
        ASSERT_EQ(S_OK, grid->ReclassByRanges(input.Get(), VARIANT_TRUE, VARIANT_FALSE, VARIANT_TRUE)) << LastMessage();
    }
    const dalk::test::Cells cells = OutputOf(grid.Get());
    for (size_t i = 0; i < f.values.size(); ++i) {
        const double v = f.values[i];
        // The gaps between the ranges are NoData as well, since unmapped cells are not kept here.
        // The fixture has no cell in either gap, so the masked last cell is the one that takes
        // this branch.
        if (!f.valid[i] || (v > 0 && v < 0.1) || (v > 9 && v < 9.5)) {
            EXPECT_FALSE(cells.valid[i]) << i;
            continue;
        }
        ASSERT_TRUE(cells.valid[i]) << i;
        EXPECT_EQ((v >= 0.1 && v <= 9) ? 0.0 : 1.0, cells.values[i]) << i;
    }
}

TEST(ReclassByRanges, RefusalsLeaveNoFileAndRunNothing) {
    Files f;
    ComPtr<IGrid> input = Bound(f, "f.tif"), grid = NewGrid(f);
    ComPtr<FileKeepingEngine> engine = ComPtr<FileKeepingEngine>::Attach(new FileKeepingEngine(f.folder));
    static_cast<dalk::DalkGrid*>(grid.Get())->UseEngine(engine.Get());
    // Called directly, without a remap: a numbered message, not a null dereference.
    VARIANT_BOOL nested = VARIANT_TRUE;
    // Starts as true, so the check below proves that the call wrote its answer: no scope is open,
    // hence no nested operation.
    EXPECT_EQ(S_OK, grid->get_InNestedOperation(&nested));
    EXPECT_EQ(VARIANT_FALSE, nested);
    // Cleared first, so that the last message in the list can only come from the call that
    // follows.
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(kStateMessageResult, grid->ReclassByRanges(input.Get(), VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE));
    ASSERT_FALSE(dalk::host::ThreadMessages().empty());
    EXPECT_EQ(10152, dalk::host::ThreadMessages().back().number);
    // A missing input is reported through the plain result code, even though no remap is set at
    // this point either.
    EXPECT_EQ(E_POINTER, grid->ReclassByRanges(nullptr, VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE));
    // Overlapping ranges (the previous upper bound above the next lower one): 10231.
    ComPtr<IRemap> overlapping = MakeRemap({{0, 10, 1}, {9, 20, 2}});
    {
        dalk::analysis::NestedRemapScope scope(overlapping.Get(), false);
        dalk::host::ClearThreadMessages();
        // The previous upper bound 10 lies above the next lower bound 9. Ranges that merely share
        // a bound are accepted, as the touching case of the test above shows.
        EXPECT_EQ(kStateMessageResult, grid->ReclassByRanges(input.Get(), VARIANT_FALSE, VARIANT_FALSE, VARIANT_FALSE));
        ASSERT_FALSE(dalk::host::ThreadMessages().empty());
        EXPECT_EQ(10231, dalk::host::ThreadMessages().back().number);
    }
    // Covers the three refused calls together: none of them reached the engine, and none left a
    // remap file or a temporary grid in the folder.
    EXPECT_TRUE(engine->statements.empty());
    EXPECT_EQ(std::vector<std::string>{}, f.Leftovers());
    // The scope gave the thread's remap back.
    EXPECT_FALSE(dalk::analysis::NestedRemap());
}

// A dBASE table of rows (from, to, out) written through OGR.
void WriteTable(const std::string& path, const std::vector<std::array<double, 3>>& rows) {
    std::vector<dalk::test::FeatureRow> written;
    for (const auto& row : rows) {
        char lo[64], hi[64], cls[64];
        // Seventeen digits again, so the bounds reach the table's writer as exact text and the
        // expected remap lines can be built from the same numbers.
        std::snprintf(lo, sizeof lo, "%.17g", row[0]);
        std::snprintf(hi, sizeof hi, "%.17g", row[1]);
        std::snprintf(cls, sizeof cls, "%d", static_cast<int>(row[2]));
        written.push_back({"", {lo, hi, cls}});
    }
    std::string reason;
    // The rows carry no geometry. A failed ASSERT returns from this helper alone, so the calling
    // test would go on and fail when it opens the table.
    ASSERT_TRUE(dalk::test::WriteFeatureFile(path, wkbNone, {{"LO", OFTReal}, {"HI", OFTReal}, {"CLS", OFTInteger}},
                                             written, 0, &reason))
        << reason;
}

ComPtr<IField> FieldOf(ITable* table, const wchar_t* name) {
    // Stays -1 if the name is not found and FindField leaves it alone.
    LONG index = -1;
    EXPECT_EQ(S_OK, table->FindField(BString(name).Get(), &index));
    ComPtr<IFields> fields;
    ComPtr<IField> field;
    EXPECT_EQ(S_OK, table->get_Fields(&fields));
    EXPECT_EQ(S_OK, fields->get_Field(index, &field));
    return field;
}

TEST(ReclassByTable, SortedRowsLeftCompleteThenEvaluated) {
    Files f;
    // Rows out of order: the file takes them by their from value.
    const std::vector<std::array<double, 3>> rows = {{10, 20, 3}, {-3, -1, 1}, {0, 9, 2}};
    // Written under a .shp name but opened as .dbf: with no geometry the attribute table is what
    // the test reads.
    WriteTable(f.folder + "/t.shp", rows);
    ComPtr<ITable> table;
    ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(f.folder + "/t.dbf", &table));
    // The flag decides the cells that no row covers: kept with DATA, turned into NoData with
    // NODATA. The same open table serves both passes.
    for (const bool keep : {true, false}) {
        ComPtr<IGrid> input = Bound(f, "i.tif"), grid = NewGrid(f);
        ComPtr<FileKeepingEngine> engine = ComPtr<FileKeepingEngine>::Attach(new FileKeepingEngine(f.folder));
        static_cast<dalk::DalkGrid*>(grid.Get())->UseEngine(engine.Get());
        ComPtr<IField> lo = FieldOf(table.Get(), L"LO"), hi = FieldOf(table.Get(), L"HI"), cls = FieldOf(table.Get(), L"CLS");
        ASSERT_EQ(S_OK, grid->ReclassByTable(input.Get(), table.Get(), lo.Get(), hi.Get(), cls.Get(),
                                             keep ? VARIANT_TRUE : VARIANT_FALSE));
        // Unlike ReclassByRanges in the tests above, this call leaves a complete statement that
        // has not run. The remap file it names must therefore live until Evaluate, and the engine
        // sees nothing before then.
        LONG state = 0;
        grid->get_State(&state);
        EXPECT_EQ(op::kStateComplete, state);
        ASSERT_EQ(S_OK, grid->Evaluate()) << LastMessage();
        ASSERT_EQ(1u, engine->files.size());
        // The rows were stored as 10, -3, 0 and appear here by their from value, each with its own
        // class.
        EXPECT_EQ(CLine(-3, -1, 1) + CLine(0, 9, 2) + CLine(10, 20, 3), engine->files[0]);
        EXPECT_NE(std::wstring::npos, engine->statements[0].find(keep ? L", DATA)" : L", NODATA)"));
        const dalk::test::Cells cells = OutputOf(grid.Get());
        for (size_t i = 0; i < f.ints.size(); ++i) {
            const double v = f.ints[i];
            std::optional<double> want;
            // Of the integer cells, -3 and -1 give 1 and those from 0 to 9 give 2. The -8 has no
            // row: it stays -8 or becomes NoData, depending on the flag. No cell reaches the row
            // from 10 to 20.
            if (v >= -3 && v <= -1) want = 1;
            else if (v >= 0 && v <= 9) want = 2;
            else if (keep) want = v;
            ASSERT_EQ(want.has_value(), cells.valid[i] != 0) << i;
            if (want) {
                EXPECT_EQ(*want, cells.values[i]) << i;
            }
        }
        // Copied before the release, after which the file itself must be gone: the grid keeps its
        // remap file as long as it may still need it.
        const std::string path = engine->paths[0];
        grid.Reset();
        EXPECT_FALSE(std::filesystem::exists(path));
    }
    // The builder's refusal is the answer, not a statement left malformed.
    ComPtr<IGrid> grid = NewGrid(f), failed = NewGrid(f);
    ComPtr<IField> lo = FieldOf(table.Get(), L"LO");
    // A new grid is given as its own input and one field fills the three roles. The result code
    // itself must report the refusal.
    EXPECT_EQ(E_INVALIDARG, grid->ReclassByTable(grid.Get(), table.Get(), lo.Get(), lo.Get(), lo.Get(), VARIANT_TRUE));
    table.Reset();
    EXPECT_EQ(std::vector<std::string>{}, f.Leftovers());
}

}  // namespace

namespace {

// The sign slice of a raster: 1 below zero, 0 at zero, 2 above; NoData stays NoData.
void ExpectSignSlice(const Files& f, const std::vector<double>& values, const std::vector<uint8_t>& valid,
                     const dalk::test::Cells& cells) {
    // Fatal, because the loop indexes the cells by the length of values. An empty mask means that
    // each input cell is valid.
    ASSERT_EQ(values.size(), cells.values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        if (!valid.empty() && !valid[i]) {
            EXPECT_FALSE(cells.valid[i]) << i;
            continue;
        }
        ASSERT_TRUE(cells.valid[i]) << i;
        EXPECT_EQ(values[i] < 0 ? 1.0 : values[i] > 0 ? 2.0 : 0.0, cells.values[i]) << i;
    }
    // Callers release their grids or bands before they call this, otherwise files still in use
    // could be counted as leftovers.
    EXPECT_EQ(std::vector<std::string>{}, f.Leftovers());
}

TEST(SignSlice, GridOfFloatAndIntegerCells) {
    Files f;
    for (const char* file : {"f.tif", "i.tif"}) {
        const bool floats = std::string(file) == "f.tif";
        ComPtr<IGrid> input = Bound(f, file), grid = NewGrid(f);
        ComPtr<FileKeepingEngine> engine = ComPtr<FileKeepingEngine>::Attach(new FileKeepingEngine(f.folder));
        static_cast<dalk::DalkGrid*>(grid.Get())->UseEngine(engine.Get());
        ASSERT_EQ(S_OK, grid->SignSlice(input.Get())) << LastMessage();
        ASSERT_EQ(1u, engine->files.size());
        // Float cells -2.5 .. 19.5, integer cells -8 .. 9.
        const std::string expected = floats ? CLine(-2.5 - 0.25, -1e-12, 1) + CLine(0, 0, 0) + CLine(1e-12, 19.5 + 1.95, 2)
                                            : CLine(-8, -1, 1) + CLine(0, 0, 0) + CLine(1, 9, 2);
        EXPECT_EQ(expected, engine->files[0]);
        EXPECT_NE(std::wstring::npos, engine->statements[0].find(L"SLICE(")) << engine->statements[0];
        // The cells are read into memory first, because the grid released on the next line may
        // take its output file with it.
        const dalk::test::Cells cells = OutputOf(grid.Get());
        grid.Reset();
        input.Reset();
        ExpectSignSlice(f, floats ? f.values : f.ints, floats ? f.valid : std::vector<uint8_t>{}, cells);
    }
}

TEST(SignSlice, BandThroughItsSymbols) {
    Files f;
    // Declared before the bands, so it is destroyed after them when the test ends.
    dalk::gridtest::BandSymbols symbols;
    ComPtr<IVUSymbol> symbol = symbols.Enter(f.folder + "/f.tif");
    ASSERT_TRUE(symbol);
    ComPtr<IVUBand> input = dalk::gridtest::BandSymbols::BandOver(symbol.Get());
    ASSERT_TRUE(input);
    ComPtr<IVUBand> band = symbols.Output(f.workspace.Get(), L"s.tif", f.environment.Get());
    ASSERT_TRUE(band);
    VARIANT_BOOL nested = VARIANT_TRUE;
    EXPECT_EQ(S_OK, band->get_InNestedOperation(&nested));
    EXPECT_EQ(VARIANT_FALSE, nested);
    // A refused null input must leave the band usable, as the next call runs on the same band.
    EXPECT_EQ(E_POINTER, band->SignSlice(nullptr));
    ASSERT_EQ(S_OK, band->SignSlice(input.Get())) << LastMessage();
    ComPtr<IRasterDataset> result;
    // Opened by the name given to the output, not through an expression text as OutputOf does for
    // grids.
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(f.folder + "/s.tif", &result));
    const dalk::test::Cells cells = dalk::test::GdalBand(result.Get());
    // The dataset and both bands are let go before the leftover check. The named output s.tif may
    // stay, since it matches neither prefix.
    result.Reset();
    band.Reset();
    input.Reset();
    ExpectSignSlice(f, f.values, f.valid, cells);
}

// A grid whose output the caller named: the one band's reclassification is written there,
// with no temporary grid beside it, and holds the ranges' classes.
TEST(ReclassByDescriptor, OneBandIsWrittenWhereTheGridsOutputIsNamed) {
    Files f;
    // The gaps matter here: 0.25 lies between 0 and 0.5, so it has no class and must come out as
    // NoData.
    const std::vector<Range> ranges = {{-5, 0, 1}, {0.5, 10, 2}, {11, 20, 3}};
    ComPtr<IRemap> remap = MakeRemap(ranges);
    ComPtr<IGrid> grid = NewGrid(f);
    const std::string named = f.folder + "/named.tif";
    // The name has to be set before the reclassification, which decides then where its band is
    // written.
    ASSERT_EQ(S_OK, grid->put_OutputName(BString(W(named).c_str()).Get()));
    ComPtr<IRasterDataset> dataset;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(f.folder + "/f.tif", &dataset));
    ComPtr<IGeoDataset> result;
    // The remap is an argument here, so no NestedRemapScope is opened. With VARIANT_FALSE the
    // unmapped cells are expected as NoData, which is why Classify gets true below.
    ASSERT_EQ(S_OK, grid->ReclassByDescriptor(dataset.Get(), remap.Get(), VARIANT_FALSE, &result)) << LastMessage();
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> band;
    ComPtr<IGrid> reclassified;
    ASSERT_EQ(S_OK, QueryTo(result.Get(), &bands));
    ASSERT_EQ(S_OK, bands->Item(0, &band));
    // The result's band answers for a grid too, and its expression text tells which file holds the
    // cells.
    ASSERT_EQ(S_OK, QueryTo(band.Get(), &reclassified));
    BSTR text = nullptr;
    ASSERT_EQ(S_OK, reclassified->get_ExpressionText(&text));
    std::error_code ec;
    // Asks whether both paths lead to the same file, so a different spelling of the path passes.
    // With the error code a missing file gives false instead of an exception.
    EXPECT_TRUE(std::filesystem::equivalent(named, dalk::WideToUtf8(text ? text : L""), ec)) << dalk::WideToUtf8(text);
    SysFreeString(text);
    const dalk::test::Cells cells = OutputOf(reclassified.Get());
    ASSERT_EQ(f.values.size(), cells.values.size());
    for (size_t i = 0; i < f.values.size(); ++i) {
        const auto want = Classify(f.values[i], f.valid[i] != 0, ranges, true, {});
        ASSERT_EQ(want.has_value(), cells.valid[i] != 0) << i;
        if (want) {
            EXPECT_EQ(*want, cells.values[i]) << i;
        }
    }
    // Checked while the result is still held, so a temporary grid beside the named output would be
    // seen here before a release could remove it.
    EXPECT_EQ(std::vector<std::string>{}, f.Leftovers());
    reclassified.Reset();
    band.Reset();
    bands.Reset();
    result.Reset();
    grid.Reset();
    // Releasing the last references removes temporary outputs, but an output that the caller named
    // must outlive them.
    EXPECT_TRUE(std::filesystem::exists(named));
}

}  // namespace
