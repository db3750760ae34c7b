#include "engine/grid_engine.h"

#include "engine/grid_exp.h"
#include "engine/grid_message.h"
#include "engine/vu_progressor.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/legacy/dravis/gridio_slots.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/legacy/velkor/eval/functions.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "server/module.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace {

using dalk::host::MessageText;
using dalk::host::PostedMessage;

ComPtr<IGridEngine> Engine() {
    ComPtr<IGridEngine> engine;
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidGridEngine, nullptr, 23, uuidof<IGridEngine>(), engine.AsVoid()));
    return engine;
}

HRESULT Execute(IGridEngine* engine, const std::wstring& statement) {
    BString text(statement.c_str());
    return engine->ExecuteCommand(text);
}

std::wstring Wide(const std::string& s) { return String(s).str(); }

struct EnvironmentCase {
    const char* name;
    std::function<void(IRasterAnalysisEnvironment*)> set;
    std::wstring commands[4];
};

TEST(GridEngine, SetupCommandsOfEnvironments) {
    const std::string folder = dalk::test::TempFolder();
    auto maskFile = dalk::test::MakeGeoTiff(folder + "/mask.tif", PT_UCHAR, 2, 2, {1, 1, 1, 1});
    auto maskMem = dalk::test::MakeMemRaster(PT_UCHAR, 2, 2, {1, 0, 1, 1});
    ASSERT_TRUE(maskFile.dataset && maskMem.dataset);
    BString memName;
    ASSERT_EQ(S_OK, maskMem.dataset.As<IDataset>()->get_Name(&memName));
    ComPtr<IRasterBand> fileBand;
    ASSERT_EQ(S_OK, maskFile.dataset.As<IRasterBandCollection>()->Item(0, &fileBand));

    auto cell = [](LONG kind, double size) {
        return [=](IRasterAnalysisEnvironment* e) {
            dalk::VariantHolder v(size);
            ASSERT_EQ(S_OK, e->SetCellSize(kind, kind == 3 ? &v : nullptr, nullptr));
        };
    };
    auto box = [](double a, double b, double c, double d) {
        return [=](IRasterAnalysisEnvironment* e) {
            dalk::VariantHolder v(static_cast<IUnknown*>(dalk::host::CreateEnvelope(a, b, c, d).Get()));
            ASSERT_EQ(S_OK, e->SetExtent(3, &v, nullptr));
        };
    };
    auto mask = [](IUnknown* m) {
        return [=](IRasterAnalysisEnvironment* e) {
            ComPtr<IGeoDataset> geo;
            ASSERT_EQ(S_OK, m->QueryInterface(uuidof<IGeoDataset>(), geo.AsVoid()));
            e->putref_Mask(geo.Get());
        };
    };
    const std::wstring filePath = Wide(folder + "/mask.tif");
    const EnvironmentCase cases[] = {
        {"values", [&](IRasterAnalysisEnvironment* e) { cell(3, 30)(e); box(0, 10, 100, 110)(e); e->put_VerifyType(2); },
         {L"SetCell 30", L"SetWindow 0 10 100 110", L"SetMask Off", L"Verify On"}},
        {"max of inputs", [&](IRasterAnalysisEnvironment* e) { cell(1, 0)(e); e->SetExtent(1, nullptr, nullptr); e->put_VerifyType(1); },
         {L"SetCell MaxOf", L"SetWindow MaxOf", L"SetMask Off", L"Verify Off"}},
        {"min of inputs", [&](IRasterAnalysisEnvironment* e) { cell(2, 0)(e); e->SetExtent(2, nullptr, nullptr); e->put_VerifyType(3); },
         {L"SetCell MinOf", L"SetWindow MinOf", L"SetMask Off", L"Verify Error"}},
        {"nothing set", [](IRasterAnalysisEnvironment* e) { e->put_VerifyType(0); },
         {L"SetCell ", L"SetWindow ", L"SetMask Off", L"Verify "}},
        {"fractions", [&](IRasterAnalysisEnvironment* e) { cell(3, 0.1)(e); box(-0.5, 1e-3, 2.25, 1e7)(e); },
         {L"SetCell 0.10000000000000001", L"SetWindow -0.5 0.001 2.25 10000000", L"SetMask Off", L"Verify "}},
        {"mask dataset", mask(maskFile.dataset.Get()), {L"SetCell ", L"SetWindow ", L"SetMask " + filePath, L"Verify "}},
        {"mask band", mask(fileBand.Get()), {L"SetCell ", L"SetWindow ", L"SetMask " + filePath, L"Verify "}},
        {"mask in memory", mask(maskMem.dataset.Get()),
         {L"SetCell ", L"SetWindow ", L"SetMask in_memory\\" + std::wstring(memName.c_str()), L"Verify "}},
    };
    for (const EnvironmentCase& c : cases) {
        auto environment = dalk::host::CreateEnvironment();
        environment->put_VerifyType(0);
        c.set(environment.Get());
        std::wstring got[4];
        ASSERT_EQ(S_OK, dalk::BuildSetupCommands(environment.Get(), got)) << c.name;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], c.commands[i]) << c.name << " command " << i;
    }
}

TEST(GridEngine, DecimalCommaOnlyInsideNumbers) {
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"out = in * 0,5", L"out = in * 0.5"},
        {L"F(a, 2,5)", L"F(a, 2.5)"},
        {L"Slope(a, 1,5, 3)", L"Slope(a, 1.5, 3)"},
        {L"o = (-2,75 + x)", L"o = (-2.75 + x)"},
        {L"SetMask /data/m,1.tif", L"SetMask /data/m,1.tif"},
        {L"o = /data/2020,5/dem + 1", L"o = /data/2020,5/dem + 1"},
        {L"o = x1,5", L"o = x1,5"},
        {L"o = SELECT(g, 'VALUE = 1,5')", L"o = SELECT(g, 'VALUE = 1,5')"},
        {L"o = 3,", L"o = 3,"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(dalk::WithDecimalPoint(in, L","), std::wstring(out)) << in;
    EXPECT_EQ(dalk::WithDecimalPoint(L"F(a, 2,5)", L"."), L"F(a, 2,5)");
}

TEST(GridEngine, OneInstancePerThreadAndNullStatement) {
    auto engine = Engine();
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine.Get(), Engine().Get());
    void* other = nullptr;
    std::thread([&] { other = Engine().Get(); }).join();
    EXPECT_NE(other, static_cast<void*>(engine.Get()));

    dalk::host::ClearThreadMessages();
    EXPECT_EQ(E_FAIL, engine->ExecuteCommand(nullptr));
    EXPECT_TRUE(dalk::host::ThreadMessages().empty());
}

// Replaces one grid I/O slot for the length of a test.
class SlotOverride {
public:
    SlotOverride(int32_t slot, CALL_Function hook) : m_slot(slot), m_old(CALL_GetCall(GRIDIO_Call(), slot)) {
        CALL_SetCall(GRIDIO_Call(), slot, hook);
    }
    ~SlotOverride() { CALL_SetCall(GRIDIO_Call(), m_slot, m_old); }
    CALL_Function Old() const { return m_old; }

private:
    int32_t m_slot;
    CALL_Function m_old;
};

struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool inside = false;
    bool release = false;
};
Gate* g_gate = nullptr;

void BlockingSyntaxHook(const char* text) {
    {
        std::unique_lock<std::mutex> hold(g_gate->lock);
        g_gate->inside = true;
        g_gate->changed.notify_all();
        g_gate->changed.wait_for(hold, std::chrono::seconds(20), [] { return g_gate->release; });
    }
    GridMsgHookSyntaxError(text);
}

TEST(GridEngine, SecondStatementIsRefusedWhileOneRuns) {
    auto engine = Engine();
    ASSERT_TRUE(engine);
    Gate gate;
    g_gate = &gate;
    SlotOverride slot(dravis_slots::kMsgSyntaxError, CALL_AsFunction(&BlockingSyntaxHook));

    HRESULT first = S_OK;
    std::vector<PostedMessage> firstMessages;
    std::thread runner([&] {
        auto own = Engine();
        dalk::host::ClearThreadMessages();
        first = Execute(own.Get(), L"o.tif = (1 +");
        firstMessages = dalk::host::TakeThreadMessages();
    });
    {
        std::unique_lock<std::mutex> hold(gate.lock);
        ASSERT_TRUE(gate.changed.wait_for(hold, std::chrono::seconds(20), [&] { return gate.inside; }))
            << "the engine never reported the syntax error";
    }
    EXPECT_TRUE(dalk::GridEngine::Busy());
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(E_FAIL, Execute(engine.Get(), L"o.tif = 1"));
    EXPECT_TRUE(dalk::host::ThreadMessages().empty());  // refused at once, nothing reported
    {
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.release = true;
    }
    gate.changed.notify_all();
    runner.join();
    g_gate = nullptr;

    EXPECT_FALSE(dalk::GridEngine::Busy());
    EXPECT_EQ(E_FAIL, first);
    ASSERT_EQ(firstMessages.size(), 1u);
    EXPECT_EQ(firstMessages[0].hr, E_FAIL);
    EXPECT_TRUE(firstMessages[0].source == dalk::kClsidGridMessageSource);
    EXPECT_EQ(firstMessages[0].text, dalk::host::FormatMessageText(10328, {L"end of statement"}))
        << String(firstMessages[0].text).ToUtf8();
}

class GridEngineOnFiles : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        engine = Engine();
        ASSERT_TRUE(engine);
        dalk::host::ClearThreadMessages();
    }
    HRESULT Environment(double cell, double xMin, double yMin, double xMax, double yMax) {
        auto environment = dalk::host::CreateEnvironment();
        dalk::VariantHolder size(cell);
        environment->SetCellSize(3, &size, nullptr);
        dalk::VariantHolder box(static_cast<IUnknown*>(dalk::host::CreateEnvelope(xMin, yMin, xMax, yMax).Get()));
        environment->SetExtent(3, &box, nullptr);
        environment->put_VerifyType(1);
        return engine->SetAnalysisEnvironment(environment.Get());
    }
    std::string folder;
    ComPtr<IGridEngine> engine;
};

TEST_F(GridEngineOnFiles, StatementCellsMatchABruteForceReference) {
    // a: 4 x 3 float cells of 10 from (0, 30); b: 4 x 3 int cells of 10 from (10, 30), so b
    // meets a one column to the right and leaves the window's first column without data.
    const LONG w = 4, h = 3;
    std::vector<double> a(w * h), b(w * h);
    std::vector<uint8_t> aValid(w * h, 1), bValid(w * h, 1);
    for (int i = 0; i < w * h; ++i) {
        a[i] = 0.5 * i - 1.25;
        b[i] = 3 * i - 7;
    }
    aValid[5] = 0;
    bValid[2] = 0;
    auto ra = dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, w, h, a, aValid, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
    auto rb = dalk::test::MakeGeoTiff(folder + "/b.tif", PT_LONG, w, h, b, bValid, dalk::test::RasterOptions().Cell(10).Origin(10, 30));
    ASSERT_TRUE(ra.dataset && rb.dataset);
    ra = {};
    rb = {};

    ASSERT_EQ(S_OK, Environment(10, 0, 0, 40, 30));
    const std::string out = folder + "/o.tif";
    ASSERT_EQ(S_OK, Execute(engine.Get(), Wide(out + " = " + folder + "/a.tif + " + folder + "/b.tif * 2")))
        << (dalk::host::ThreadMessages().empty() ? std::string() : String(dalk::host::ThreadMessages()[0].text).ToUtf8());

    ComPtr<IRasterDataset> result;
    ASSERT_EQ(S_OK, dalk::host::OpenRasterDataset(out, &result));
    dalk::test::Cells cells = dalk::test::GdalBand(result.Get());
    ASSERT_EQ(cells.values.size(), static_cast<size_t>(w * h));
    for (int row = 0; row < h; ++row) {
        for (int col = 0; col < w; ++col) {
            // The cell's centre, found in each input by its own origin.
            const double x = 5 + 10.0 * col, y = 25 - 10.0 * row;
            const int ac = static_cast<int>(std::floor((x - 0) / 10)), ar = static_cast<int>(std::floor((30 - y) / 10));
            const int bc = static_cast<int>(std::floor((x - 10) / 10)), br = static_cast<int>(std::floor((30 - y) / 10));
            const bool aIn = ac >= 0 && ac < w && ar >= 0 && ar < h && aValid[ar * w + ac];
            const bool bIn = bc >= 0 && bc < w && br >= 0 && br < h && bValid[br * w + bc];
            const size_t at = static_cast<size_t>(row * w + col);
            ASSERT_EQ(cells.valid[at] != 0, aIn && bIn) << row << "," << col;
            if (aIn && bIn) {
                const double expected = static_cast<float>(a[ar * w + ac] + b[br * w + bc] * 2);
                EXPECT_DOUBLE_EQ(cells.values[at], expected) << row << "," << col;
            }
        }
    }
}

TEST_F(GridEngineOnFiles, SyntaxErrorIsAFailureWithTheNumberedMessage) {
    ASSERT_EQ(S_OK, Environment(10, 0, 0, 40, 30));
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(E_FAIL, Execute(engine.Get(), Wide(folder + "/bad.tif = (2 +")));
    auto messages = dalk::host::TakeThreadMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].hr, E_FAIL);
    EXPECT_TRUE(messages[0].source == dalk::kClsidGridMessageSource);
    EXPECT_EQ(messages[0].text, dalk::host::FormatMessageText(10328, {L"end of statement"}))
        << String(messages[0].text).ToUtf8();
    EXPECT_FALSE(std::filesystem::exists(folder + "/bad.tif"));
}

void WarningProgressHook(int32_t code, const char* text, uint32_t value, int32_t count) {
    if (code == -1) GridMsgHookWarningText("careful: few cells");
    LegacyProgressCallback(code, text, value, count);
}

TEST_F(GridEngineOnFiles, WarningsOfASuccessfulStatementAreReportedWithCodeOne) {
    auto ra = dalk::test::MakeGeoTiff(folder + "/w.tif", PT_FLOAT, 2, 2, {1, 2, 3, 4}, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 20));
    ra = {};
    ASSERT_EQ(S_OK, Environment(10, 0, 0, 20, 20));
    SlotOverride slot(dravis_slots::kProgress, CALL_AsFunction(&WarningProgressHook));
    dalk::host::ClearThreadMessages();
    ASSERT_EQ(S_OK, Execute(engine.Get(), Wide(folder + "/wo.tif = " + folder + "/w.tif + 1")));
    auto messages = dalk::host::TakeThreadMessages();
    ASSERT_EQ(messages.size(), 1u) << "the engine reported no progress";
    EXPECT_EQ(messages[0].hr, 1);
    EXPECT_EQ(messages[0].text, L"careful: few cells");
}

}  // namespace

namespace {

TEST_F(GridEngineOnFiles, EnvironmentDefaultsAndAFailedSetupCommand) {
    EXPECT_EQ(S_OK, engine->SetAnalysisEnvironment(nullptr));  // a fresh default environment
    EXPECT_TRUE(dalk::host::ThreadMessages().empty());

    // A mask the engine cannot open stops the set-up with the engine's message.
    const std::string maskPath = folder + "/gone.tif";
    auto mask = dalk::test::MakeGeoTiff(maskPath, PT_UCHAR, 2, 2, {1, 1, 1, 1}, {}, dalk::test::RasterOptions().Cell(10));
    ASSERT_TRUE(mask.dataset);
    auto environment = dalk::host::CreateEnvironment();
    environment->putref_Mask(mask.dataset.As<IGeoDataset>().Get());
    std::filesystem::remove(maskPath);
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(E_FAIL, engine->SetAnalysisEnvironment(environment.Get()));
    auto messages = dalk::host::TakeThreadMessages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].hr, E_FAIL);
    EXPECT_NE(messages[0].text.find(L"gone.tif"), std::wstring::npos) << String(messages[0].text).ToUtf8();
}

}  // namespace

namespace {

// A function that takes integer grids only, as the integer-only families do.
const bool s_integerOnlyRegistered = dalk::eval::RegisterFunction(
    {"IntegerOnlyTest", 1, 1, {{dalk::eval::kExpression, {}}}, dalk::eval::TypeRule::Integer,
     [](dalk::eval::BuildContext& ctx, std::vector<dalk::eval::Arg>& args) -> dalk::eval::NodePtr {
         if (args[0].node->type() != dalk::eval::CellKind::Int32)
             ctx.Fail(dalk::eval::MessageKind::Argument, "integer grid only");
         return std::move(args[0].node);
     }});

int g_breakAtStep = 0;
void BreakingProgressHook(int32_t code, const char* text, uint32_t value, int32_t count) {
    LegacyProgressCallback(code, text, value, count);
    if (code == g_breakAtStep) brksigC();
}

size_t Occurrences(const std::wstring& text, const std::wstring& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::wstring::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// What a user reads for a failed statement: one numbered text with its subject in place,
// shown once, and no insert left bare.
TEST_F(GridEngineOnFiles, EachFailureReadsOnceWithItsSubject) {
    ASSERT_TRUE(s_integerOnlyRegistered);
    const std::string a = folder + "/a.tif", big = folder + "/big.tif", out = folder + "/o.tif";
    auto ra = dalk::test::MakeGeoTiff(a, PT_FLOAT, 4, 3, std::vector<double>(12, 1.5), {},
                                      dalk::test::RasterOptions().Cell(10).Origin(0, 30));
    // Rows enough for several strips, so a stop comes between two of them.
    const LONG side = 300;
    auto rb = dalk::test::MakeGeoTiff(big, PT_FLOAT, side, side, std::vector<double>(side * side, 2.0), {},
                                      dalk::test::RasterOptions().Cell(10).Origin(0, 3000));
    auto ro = dalk::test::MakeGeoTiff(out, PT_FLOAT, 4, 3, std::vector<double>(12, 0.0), {},
                                      dalk::test::RasterOptions().Cell(10).Origin(0, 30));
    ASSERT_TRUE(ra.dataset && rb.dataset && ro.dataset);
    ra = {};
    rb = {};
    ro = {};
    const std::wstring interrupted = MessageText(10429) + L" Program interrupted by user";

    struct Case {
        const char* name;
        std::string statement;
        std::wstring expected;
        std::wstring subject;
        bool verifyError = false;
        int breakAtStep = 0;
    };
    const std::string nofile = folder + "/nofile.rmp", missing = folder + "/missing.tif";
    const std::vector<Case> cases = {
        {"unknown function", out + "2.tif = FOO(" + a + ")", dalk::host::FormatMessageText(10332, {L"FOO"}), L"FOO"},
        {"unknown shape", out + "2.tif = FocalMean(" + a + ", Hexagon 3)",
         dalk::host::FormatMessageText(10332, {L"Hexagon"}), L"Hexagon"},
        {"syntax", out + "2.tif = " + a + " + ", dalk::host::FormatMessageText(10328, {L"end of statement"}),
         L"end of statement"},
        {"missing remap file", out + "2.tif = RECLASS(" + a + ", " + nofile + ")",
         dalk::host::FormatMessageText(10315, {Wide(nofile)}), Wide(nofile)},
        {"existing output", out + " = " + a, dalk::host::FormatMessageText(10168, {Wide(out)}), Wide(out), true},
        {"missing input", out + "2.tif = " + missing + " + 1", dalk::host::FormatMessageText(10068, {Wide(missing)}),
         Wide(missing)},
        {"integer only", out + "2.tif = IntegerOnlyTest(" + a + ")",
         dalk::host::FormatMessageText(10077, {L"IntegerOnlyTest"}), L"IntegerOnlyTest"},
        {"overwrite input", a + " = " + a + " + 1", dalk::host::FormatMessageText(10319, {Wide(a)}), Wide(a)},
        {"cancelled", out + "2.tif = " + big + " * 2", interrupted, L"interrupted", false, 2},
    };
    ASSERT_EQ(S_OK, Environment(10, 0, 0, 40, 30));
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        if (test.breakAtStep) { ASSERT_EQ(S_OK, Environment(10, 0, 0, 3000, 3000)); }
        if (test.verifyError) { ASSERT_EQ(S_OK, Execute(engine.Get(), L"Verify Error")); }
        g_breakAtStep = test.breakAtStep;
        SlotOverride progress(dravis_slots::kProgress, test.breakAtStep ? CALL_AsFunction(&BreakingProgressHook)
                                                                        : CALL_GetCall(GRIDIO_Call(), dravis_slots::kProgress));
        dalk::host::ClearThreadMessages();
        EXPECT_EQ(E_FAIL, Execute(engine.Get(), Wide(test.statement)));
        auto messages = dalk::host::TakeThreadMessages();
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].hr, E_FAIL);
        EXPECT_EQ(messages[0].text, test.expected) << String(messages[0].text).ToUtf8();
        EXPECT_EQ(Occurrences(messages[0].text, test.subject), 1u) << String(messages[0].text).ToUtf8();
        EXPECT_EQ(messages[0].text.find(L'%'), std::wstring::npos) << String(messages[0].text).ToUtf8();
        EXPECT_FALSE(std::filesystem::exists(out + "2.tif"));
        if (test.verifyError) { ASSERT_EQ(S_OK, Execute(engine.Get(), L"Verify Off")); }
        if (test.breakAtStep) { ASSERT_EQ(S_OK, Environment(10, 0, 0, 40, 30)); }
    }
    g_breakAtStep = 0;
}

}  // namespace
