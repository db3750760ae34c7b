// Statement texts made to break the engine: very long operator chains, deep nesting, huge
// numbers, unterminated strings, control bytes. Each runs to the right cells or is refused
// with an HRESULT and a numbered message, on the default thread stack and on a small one.
#include "engine/grid_engine.h"

#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace {

// Runs work on a thread of its own with a stack of the given size (0: the default).
void OnThread(size_t stackBytes, const std::function<void()>& work) {
    // A failed ASSERT leaves only this function, not the test that called it, so callers have to
    // check that the work produced its results.
    pthread_attr_t attributes;
    ASSERT_EQ(pthread_attr_init(&attributes), 0);
    if (stackBytes) {
        ASSERT_EQ(pthread_attr_setstacksize(&attributes, stackBytes), 0);
    }
    pthread_t thread;
    // The lambda captures nothing and so converts to the plain function pointer that
    // pthread_create takes; the work reaches it through the argument.
    auto run = [](void* argument) -> void* {
        (*static_cast<const std::function<void()>*>(argument))();
        return nullptr;
    };
    // Passing the address of the caller's object is enough because the join below keeps this
    // function from returning before the thread has finished. The cast only satisfies the void*
    // parameter, and the thread casts back to const.
    ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attributes);
}

// A chain of 4,000 terms used to overflow a stack of 1 MB; half of that here. The address
// sanitizer's frames are several times larger, so its builds get four times as much.
#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kSmallStack = 4 * 512 * 1024;
#else
constexpr size_t kSmallStack = 512 * 1024;
#endif

struct Outcome {
    HRESULT hr = S_OK;
    // Holds only what this one statement posted, in the order the channel returned it; the tests
    // look at the first entry.
    std::vector<dalk::host::PostedMessage> messages;
};

// Creates the thread's engine, sets a 10-unit cell over (0, 0)-(40, 30) and runs the texts.
std::vector<Outcome> RunOnThread(size_t stackBytes, const std::vector<std::string>& statements) {
    // Filled on the other thread and read after the join, so no lock is needed. An ASSERT that
    // fails inside the lambda ends only the lambda and leaves the list short, which the tests
    // detect by comparing its size.
    std::vector<Outcome> outcomes;
    OnThread(stackBytes, [&] {
        // Engine and environment are created on the thread that uses them and are gone when the
        // lambda ends, so a setting made by one run does not reach the next.
        ComPtr<IGridEngine> engine;
        ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidGridEngine, nullptr, 23, uuidof<IGridEngine>(), engine.AsVoid()));
        auto environment = dalk::host::CreateEnvironment();
        dalk::VariantHolder size(10.0);
        environment->SetCellSize(3, &size, nullptr);
        dalk::VariantHolder box(static_cast<IUnknown*>(dalk::host::CreateEnvelope(0, 0, 40, 30).Get()));
        environment->SetExtent(3, &box, nullptr);
        environment->put_VerifyType(1);
        ASSERT_EQ(S_OK, engine->SetAnalysisEnvironment(environment.Get()));
        // The statements share one engine in the order given, so SetCell and SetWindow stay in
        // force for those after them.
        for (const std::string& statement : statements) {
            // Empties the channel first, so that the messages taken after the command belong to
            // that command alone.
            dalk::host::ClearThreadMessages();
            const std::wstring wide = String(statement).str();
            BString text{std::wstring_view(wide)};   // all of it, a NUL inside included
            Outcome outcome;
            outcome.hr = engine->ExecuteCommand(text);
            outcome.messages = dalk::host::TakeThreadMessages();
            outcomes.push_back(std::move(outcome));
        }
    });
    return outcomes;
}

std::string Repeat(const std::string& text, int32_t times) {
    std::string out;
    for (int32_t index = 0; index < times; ++index) out += text;
    return out;
}

class HostileStatements : public ::testing::Test {
protected:
    void SetUp() override {
        folder = dalk::test::TempFolder();
        // Values run from -2.5 to 5.75 in steps of 0.75. They are multiples of 0.25 and so exact
        // as float, which lets the tests compare cells without a tolerance. The first four are
        // negative, which gives Abs something to change. With 10-unit cells from (0, 30), the
        // raster covers the same 40 by 30 area as the analysis window.
        for (int32_t index = 0; index < 12; ++index) a.push_back(0.75 * index - 2.5);
        auto raster = dalk::test::MakeGeoTiff(folder + "/a.tif", PT_FLOAT, 4, 3, a, {},
                                              dalk::test::RasterOptions().Cell(10).Origin(0, 30));
        ASSERT_TRUE(raster.dataset);
    }
    std::vector<double> Cells(const std::string& path) {
        ComPtr<IRasterDataset> result;
        EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(path, &result)) << path;
        // An empty list makes the caller's size check fail before any cell is indexed.
        if (!result) return {};
        return dalk::test::GdalBand(result.Get()).values;
    }
    std::string folder;
    std::vector<double> a;   // row by row, 4 x 3
};

TEST_F(HostileStatements, LongChainsRunToTheCellsOfALeftToRightFold) {
    // The first two chains repeat a pair of operators 7,500 times, which makes 15,000 operators;
    // the third has 15,000 sums, each with a product on its right.
    constexpr int32_t kTerms = 15000;
    const std::string input = folder + "/a.tif";
    // Sums and products fold left; each right operand of a sum is itself a product.
    struct Chain {
        std::string text;
        // Computes the expected value of one cell from its input value, with the same steps in the
        // same order as the text.
        std::function<double(double)> fold;
    };
    const std::vector<Chain> chains = {
        {input + Repeat(" + 0.1 - 0.07", kTerms / 2),
         [](double v) { for (int32_t i = 0; i < kTerms / 2; ++i) { v = v + 0.1; v = v - 0.07; } return v; }},
        {input + Repeat(" * 1.0001 / 1.00007", kTerms / 2),
         [](double v) { for (int32_t i = 0; i < kTerms / 2; ++i) { v = v * 1.0001; v = v / 1.00007; } return v; }},
        {input + Repeat(" + 0.5 * 3", kTerms),
         [](double v) { for (int32_t i = 0; i < kTerms; ++i) v = v + 0.5 * 3; return v; }},
    };
    for (const size_t stack : {size_t{0}, kSmallStack}) {
        std::vector<std::string> statements;
        for (size_t index = 0; index < chains.size(); ++index)
            statements.push_back(folder + "/c" + std::to_string(index) + ".tif = " + chains[index].text);
        const std::vector<Outcome> outcomes = RunOnThread(stack, statements);
        ASSERT_EQ(outcomes.size(), chains.size());
        for (size_t index = 0; index < chains.size(); ++index) {
            SCOPED_TRACE("chain " + std::to_string(index) + ", stack " + std::to_string(stack));
            ASSERT_EQ(outcomes[index].hr, S_OK)
                << (outcomes[index].messages.empty() ? std::string() : String(outcomes[index].messages[0].text).ToUtf8());
            const std::vector<double> cells = Cells(folder + "/c" + std::to_string(index) + ".tif");
            ASSERT_EQ(cells.size(), a.size());
            // The fold works in double and is rounded to float once at the end, so the comparison
            // expects the engine to keep double precision between steps. It is exact, so a
            // different grouping of the terms, with its different rounding, would show.
            for (size_t cell = 0; cell < a.size(); ++cell)
                EXPECT_EQ(cells[cell], static_cast<double>(static_cast<float>(chains[index].fold(a[cell])))) << cell;
        }
    }
}

TEST_F(HostileStatements, NastyTextsFailWithAnHresultAndANumberedMessage) {
    const std::string in = folder + "/a.tif";
    const std::string out = folder + "/o.tif = ";
    struct Row {
        // An empty name marks a row that continues the group of the row before it.
        std::string name;
        std::string statement;
        int32_t number;   // the legacy message; 0: a set-up command that succeeds
    };
    // The rows are one script, so their order counts: the commands at the end change cell size and
    // window, and rows placed after them would no longer run on the 10-unit grid. Minus signs and
    // powers count as nesting, unlike the long sums above, so their chains are refused with the
    // same message as deep parentheses. The NUL row passes its length of 6 because the literal
    // would otherwise end at the NUL. The last group asks for 100000 x 50000 cells.
    const std::vector<Row> rows = {
        {"deep parentheses", out + Repeat("( ", 10000) + in + Repeat(" )", 10000), 10306},
        {"a chain of unary minus", out + Repeat("- ", 20000) + in, 10306},
        {"a chain of powers", out + in + Repeat(" ** 1", 20000), 10306},
        {"nested calls", out + Repeat("Abs(", 5000) + in + Repeat(")", 5000), 10306},
        {"nested conditions", out + Repeat("CON(" + in + " > 0, ", 3000) + in + Repeat(")", 3000), 10306},
        {"one level too deep", out + Repeat("( ", 150) + in + Repeat(" )", 150), 10306},
        {"unterminated string", out + in + " + 'abc", 10328},
        {"unterminated call", out + "Abs(" + in, 10313},
        {"control bytes", out + in + " \x01 + 1", 10328},
        {"a NUL inside", out + in + std::string(" \0 + 1", 6), 10328},
        {"high bytes", out + in + " + \xff\xfe", 10068},
        {"a number beyond double", out + in + " + 1e999", 10068},
        {"a name of 100000 bytes", out + in + " + " + std::string(100000, 'x'), 10068},
        {"nothing after =", out, 10328},
        {"only blanks", "   ", 10328},
        {"huge rectangle", out + "FocalMean(" + in + ", Rectangle 1 1e20)", 10177},
        {"huge circle", out + "FocalMean(" + in + ", Circle 1e20)", 10177},
        {"huge annulus", out + "FocalMean(" + in + ", Annulus 3000 1e308)", 10177},
        {"a window of 6e14 cells", "SetCell 1e-3", 0},
        {"", "SetWindow 0 0 2.5e4 2.5e4", 0},
        {"", out + in + " + 1", 10327},
        {"a whole window of 45 GB in memory", "SetCell 1", 0},
        {"", "SetWindow 0 0 100000 50000", 0},
        {"", folder + "/o.shp = GRIDSHAPE((1), NOWEED)", 10298},
    };
    std::vector<std::string> statements;
    for (const Row& row : rows) statements.push_back(row.statement);
    // Each pass gets a new engine and environment, so the second starts again from the 10-unit
    // cell despite the commands that ended the first.
    for (const size_t stack : {size_t{0}, kSmallStack}) {
        const std::vector<Outcome> outcomes = RunOnThread(stack, statements);
        ASSERT_EQ(outcomes.size(), rows.size());
        for (size_t index = 0; index < rows.size(); ++index) {
            SCOPED_TRACE(rows[index].name + ", stack " + std::to_string(stack));
            if (rows[index].number == 0) {
                EXPECT_EQ(outcomes[index].hr, S_OK);
                continue;
            }
            EXPECT_EQ(outcomes[index].hr, E_FAIL);
            // Has to stop the test here, because the first message is read next.
            ASSERT_FALSE(outcomes[index].messages.empty());
            // The message is the numbered text with its subject in the place of %1.
            const std::wstring head = dalk::host::FormatMessageText(rows[index].number, {});
            // Finding the head at position 0 is a starts-with test, so the subject may follow it
            // freely. The failure output is cut to 200 bytes because a statement here can contain
            // a name of 100000.
            EXPECT_EQ(outcomes[index].messages[0].text.rfind(head, 0), 0u)
                << String(outcomes[index].messages[0].text).ToUtf8().substr(0, 200) << " is not message "
                << rows[index].number;
        }
        // A refused statement must not leave an output behind, not even a partly written one.
        EXPECT_FALSE(std::filesystem::exists(folder + "/o.tif"));
        EXPECT_FALSE(std::filesystem::exists(folder + "/o.shp"));
    }
    // The refused window names its size and the limit.
    const std::vector<Outcome> window = RunOnThread(0, {"SetCell 1e-3", "SetWindow 0 0 2.5e4 2.5e4", out + in + " + 1"});
    ASSERT_EQ(window.size(), 3u);
    ASSERT_FALSE(window[2].messages.empty());
    const std::string text = String(window[2].messages[0].text).ToUtf8();
    // 2.5e4 divided by 1e-3 is 25,000,000 cells a side, or 6.25e14 in all, far above the limit of
    // 17,179,869,184, which is 2 to the power 34.
    EXPECT_NE(text.find("25000000 x 25000000 cells"), std::string::npos) << text;
    EXPECT_NE(text.find("17179869184 cells"), std::string::npos) << text;
}

#ifdef DALK_HOST_PATH
// The example host on the chain, with the process's stack as it is and cut to 1 MB.
TEST_F(HostileStatements, TheHostRunsALongChainOnA1MbStack) {
    constexpr int32_t kTerms = 15000;
    // The limit is given in kilobytes and applies to the shell that std::system starts and to the
    // host below it, not to this test process. If it cannot be set, the host is not started and
    // the exit status is nonzero.
    for (const std::string limit : {"", "ulimit -s 1024 && "}) {
        SCOPED_TRACE(limit.empty() ? "default stack" : "1 MB stack");
        const std::string out = folder + "/chain.tif";
        // The single quotes keep the whole statement one argument, and --overwrite is needed
        // because both passes write the same file.
        const std::string command = limit + DALK_HOST_PATH + " mapalg --overwrite '" + out + " = " + folder +
                                    "/a.tif" + Repeat(" + 1", kTerms) + "' >/dev/null 2>&1";
        const int status = std::system(command.c_str());
        // A crash of the host can end the shell by a signal or come back as a nonzero status, so
        // both are checked.
        ASSERT_TRUE(WIFEXITED(status)) << "the host died: " << status;
        ASSERT_EQ(WEXITSTATUS(status), 0);
        const std::vector<double> cells = Cells(out);
        ASSERT_EQ(cells.size(), a.size());
        // Adding 15,000 to a multiple of 0.25 is exact in float too, so no rounding step is needed
        // here.
        for (size_t cell = 0; cell < a.size(); ++cell) EXPECT_EQ(cells[cell], a[cell] + kTerms) << cell;
    }
}
#endif

// 149 levels are the most that run, since the table above has 150 refused. The statements go to
// the small stack alone, where the deepest accepted nesting has the least room.
TEST_F(HostileStatements, NestingUpToTheBoundRunsOnTheSmallStack) {
    const std::string in = folder + "/a.tif";
    const std::vector<std::string> statements = {
        folder + "/p.tif = " + Repeat("( ", 149) + in + Repeat(" )", 149),
        folder + "/q.tif = " + Repeat("Abs(", 149) + in + Repeat(")", 149),
    };
    const std::vector<Outcome> outcomes = RunOnThread(kSmallStack, statements);
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].hr, S_OK);
    EXPECT_EQ(outcomes[1].hr, S_OK);
    const std::vector<double> p = Cells(folder + "/p.tif"), q = Cells(folder + "/q.tif");
    ASSERT_EQ(p.size(), a.size());
    ASSERT_EQ(q.size(), a.size());
    for (size_t cell = 0; cell < a.size(); ++cell) {
        // Parentheses leave the values as they are, and repeated Abs gives the same as one. The
        // four negative cells make the two results differ, so a call that was dropped would be
        // noticed.
        EXPECT_EQ(p[cell], a[cell]);
        EXPECT_EQ(q[cell], std::fabs(a[cell]));
    }
}

}  // namespace
