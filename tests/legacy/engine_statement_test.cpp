// Statement texts, set-up commands and failures: the legacy message each sends through the
// hooks, the result, and that a failed statement leaves no output behind.
#include "tests/legacy/engine_fixture.h"

#include "platform/legacy/lumbro/lumbro_state.h"
#include "platform/legacy/velkor/eval/functions.h"
#include "platform/legacy/velkor/eval/lexer.h"

#include <filesystem>
#include <new>
#include <set>
#include <stdexcept>

namespace dalk::enginetest {
namespace {
namespace fs = std::filesystem;
using dalk::eval::TokenKind;

// Each row pairs a text with the tokens it must give. An operator sign counts only where blanks or
// brackets set it off, so file names can keep their hyphens, slashes and stars.
TEST(EngineLexer, OperatorsStandAloneAndNamesKeepTheirCharacters) {
    struct Row {
        const char* text;
        std::vector<std::pair<TokenKind, std::string>> tokens;
    };
    // In "/data/dem-2020.tif - 5" the first hyphen stays inside the name and only the second, with
    // blanks around it, is an operator. In the same way "a<=b" stays one name, while "**" between
    // blanks is an operator. "1e" lacks its exponent digits and so falls back to a name, whereas
    // "3." is a complete real.
    const std::vector<Row> rows = {
        {"/data/dem-2020.tif - 5", {{TokenKind::Name, "/data/dem-2020.tif"}, {TokenKind::Operator, "-"}, {TokenKind::Integer, "5"}}},
        {"in_memory\\x*2", {{TokenKind::Name, "in_memory\\x*2"}}},
        {"( - a)", {{TokenKind::LParen, "("}, {TokenKind::Operator, "-"}, {TokenKind::Name, "a"}, {TokenKind::RParen, ")"}}},
        {"F(a,-1.5e3, #)", {{TokenKind::Name, "F"}, {TokenKind::LParen, "("}, {TokenKind::Name, "a"}, {TokenKind::Comma, ","},
                            {TokenKind::Real, "-1.5e3"}, {TokenKind::Comma, ","}, {TokenKind::Default, "#"}, {TokenKind::RParen, ")"}}},
        {"a mod b DIV c", {{TokenKind::Name, "a"}, {TokenKind::Operator, "mod"}, {TokenKind::Name, "b"}, {TokenKind::Operator, "DIV"}, {TokenKind::Name, "c"}}},
        {"'it''s, (x)' 3.", {{TokenKind::Quoted, "it's, (x)"}, {TokenKind::Real, "3."}}},
        {"1e 5a -", {{TokenKind::Name, "1e"}, {TokenKind::Name, "5a"}, {TokenKind::Operator, "-"}}},
        {"a<=b ** c", {{TokenKind::Name, "a<=b"}, {TokenKind::Operator, "**"}, {TokenKind::Name, "c"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        const auto tokens = dalk::eval::Tokenize(row.text);
        // The extra token is End, which the rows leave out. The size has to be asserted first,
        // because the loop below indexes the tokens by the row's own count.
        ASSERT_EQ(tokens.size(), row.tokens.size() + 1);
        EXPECT_EQ(tokens.back().kind, TokenKind::End);
        for (size_t index = 0; index < row.tokens.size(); ++index) {
            EXPECT_EQ(tokens[index].kind, row.tokens[index].first) << index;
            EXPECT_EQ(tokens[index].text, row.tokens[index].second) << index;
        }
    }
    // Number tokens carry a parsed value beside their text. The sign belongs to the number when
    // digits follow it directly, so "-1.5e3" gives -1500 in one token.
    const auto numbers = dalk::eval::Tokenize("-1.5e3 42");
    EXPECT_EQ(numbers[0].number, -1500.0);
    EXPECT_EQ(numbers[1].number, 42.0);
}

class EngineStatements : public EngineTest {
protected:
    // Every test starts with an integer grid a holding c + r and a real grid f.tif holding c * 0.5
    // + r, both 5 columns by 4 rows. dsetC points the engine at the test folder, which lets
    // statements use bare names. The log is cleared last so that a test sees only the lines of its
    // own statements.
    void SetUp() override {
        EngineTest::SetUp();
        WriteGrid(Path("a"), MakeGrid(5, 4, false, [](int32_t c, int32_t r) { return c + r; }));
        WriteGrid(Path("f.tif"), MakeGrid(5, 4, true, [](int32_t c, int32_t r) { return c * 0.5 + r; }));
        dsetC(folder.c_str());
        HookLog::Lines().clear();
    }
    // Only the names directly in the folder are listed. Comparing two of these sets reveals an
    // added or removed file but not changed contents, so tests about kept contents read the grid
    // back as well.
    std::set<std::string> Files() const {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
        return names;
    }
};

TEST_F(EngineStatements, FailuresSendTheirLegacyTextAndLeaveNothing) {
    std::string deep;
    // The brackets balance, so the statement is well formed and only its nesting depth of 600 can
    // make it fail.
    for (int index = 0; index < 600; ++index) deep += "( ";
    deep += "a";
    for (int index = 0; index < 600; ++index) deep += " )";
    // A failure goes through its hook once, its subject first (slot 18; the statement when it
    // has none); an I/O sentence goes only to the pending list.
    struct Row {
        std::string statement;
        std::vector<std::string> messages;
        std::string pending = {};
    };
    // For failures without a narrower subject: the whole statement goes out through slot 18 and
    // the text follows through slot 25.
    auto own = [](const std::string& statement, const char* text) {
        return std::vector<std::string>{"18 " + statement, std::string("25 ") + text};
    };
    // The subject is the narrowest thing known: the offending symbol, the function in capitals
    // with its argument counts, the grid name, or else the statement. "out = Sqrt()" thus gives
    // "SQRT (1 argument, not 0)". The overwrite check compares the files meant, not their
    // spelling, so "./f.tif" clashes with "f.tif".
    const std::vector<Row> rows = {
        {"out = ", {"18 end of statement", "25 Syntax error at or near symbol end of statement"}},
        {"out = a +", {"18 end of statement", "25 Syntax error at or near symbol end of statement"}},
        {"out = a b", {"18 b", "25 Syntax error at or near symbol b"}},
        {"out a", {"18 a", "25 Syntax error at or near symbol a"}},
        {"out", own("out", "Missing '='")},
        {"CON(a, 1)", own("CON(a, 1)", "Missing '='")},
        {"out = a = 1", own("out = a = 1", "Multiple assignment")},
        {"5 = a", own("5 = a", "Assignment to a predefined constant")},
        {"out = a )", {"18 )", "25 Syntax error at or near symbol )"}},
        {"out = (a + 1", own("out = (a + 1", "Missing ')'")},
        {"out = CON(a > 1, a", own("out = CON(a > 1, a", "Missing ')'")},
        {"out = FOCALNONE(a)", {"18 FOCALNONE", "25 Unknown keyword"}},
        {"out = con(a)", {"18 CON (2 or 3 arguments, not 1)", "25 Incorrect # of arguments"}},
        {"out = ISNULL(a, a)", {"18 ISNULL (1 argument, not 2)", "25 Incorrect # of arguments"}},
        {"out = Min(a)", {"18 MIN (2 or more arguments, not 1)", "25 Incorrect # of arguments"}},
        {"out = Sqrt()", {"18 SQRT (1 argument, not 0)", "25 Incorrect # of arguments"}},
        {"out = SELECT(a, a)", own("out = SELECT(a, a)", "Incorrect data types")},
        {"out = a + 'x'", own("out = a + 'x'", "Incorrect data types")},
        {"out = SELECT(a, 'VALUE >> 3')", own("out = SELECT(a, 'VALUE >> 3')", "Unable to construct a SELECT expression")},
        {"out = SELECT(a, 'VALUE = 1 OR')", own("out = SELECT(a, 'VALUE = 1 OR')", "Unable to construct a SELECT expression")},
        {"out = a + 'x", {"18 '", "25 Syntax error at or near symbol '"}},
        {"out = " + deep, own("out = " + deep, "yacc stack overflow")},
        {"out = missing + 1", {"18 missing", "22 grid not exist"}},
        {"out = __1000001 * 2", {"18 __1000001", "22 grid not exist"}},
        {"__1000002 = a", {"18 __1000002", "22 grid not exist"}},
        {"a = a + 1", {"18 a", "25 Overwrite input grid"}},
        {"./f.tif = CON(a > 1, f.tif)", {"18 ./f.tif", "25 Overwrite input grid"}},
        {"out.img = a", {}, "Output grid name out.img is not a supported name"},
        {"SetCell -3", {"18 -3", "22 invalid cell size"}},
        {"SetCell x", {"18 x", "22 invalid cell size"}},
        {"SetWindow 5 5 1 1", {"18 SetWindow 5 5 1 1", "22 set window"}},
        {"SetWindow 1 2 3", {"18 SetWindow 1 2 3", "22 set window"}},
        {"SetMask nomask", {"18 nomask", "22 open mask grid"}},
        {"Verify Sometimes", {"18 Sometimes", "22 not keyword"}},
    };
    const std::set<std::string> before = Files();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.statement.substr(0, 60));
        HookLog::Lines().clear();
        // The pending list outlives a statement, so without this a row would also read the I/O
        // sentences of the rows before it.
        mesclrC();
        EXPECT_EQ(Run(row.statement), -1);
        EXPECT_EQ(HookLog::Messages(), row.messages);
        char buffer[1024];
        meslstC(buffer);
        EXPECT_EQ(std::string(buffer), row.pending);
        // messevC reports 0 for an empty list and 2 once an I/O sentence is waiting, so a failure
        // sent only through the hooks leaves it at 0.
        EXPECT_EQ(messevC(), row.pending.empty() ? 0 : 2);
        EXPECT_EQ(Files(), before);
    }
}

TEST_F(EngineStatements, AFailingWriteNamesGdalsReason) {
    mesclrC();
    ASSERT_EQ(Run(Path("nofolder/out.tif") + " = a + 1"), -1);
    EXPECT_TRUE(HookLog::Messages().empty());
    char buffer[1024];
    meslstC(buffer);
    const std::string pending = buffer;
    // rfind with position 0 can match only at the start, which makes this a prefix test. The
    // wording inside the brackets is GDAL's, so it is not compared.
    EXPECT_EQ(pending.rfind("fail to create GRID " + Path("nofolder/out.tif") + " (", 0), 0u) << pending;
    // The text compared with has empty brackets, so a longer sentence means that a reason was
    // filled in.
    EXPECT_GT(pending.size(), ("fail to create GRID " + Path("nofolder/out.tif") + " ()").size()) << "no reason given";
}

// The pending list holds I/O sentences only; what went through a hook is not copied there.
TEST_F(EngineStatements, OnlyIoSentencesGoToThePendingList) {
    char buffer[1024];
    mesclrC();
    ASSERT_EQ(Run("out = missing + 1"), -1);
    meslstC(buffer);
    EXPECT_STREQ(buffer, "");
    // The same failure twice shows that repeats are kept. Sentences are joined by a newline, with
    // none after the last.
    ASSERT_EQ(Run("out.img = a"), -1);
    ASSERT_EQ(Run("out.img = a"), -1);
    meslstC(buffer);
    EXPECT_STREQ(buffer, "Output grid name out.img is not a supported name\nOutput grid name out.img is not a supported name");
    EXPECT_EQ(messevC(), 2);
    mesclrC();
    meslstC(buffer);
    EXPECT_STREQ(buffer, "");
    EXPECT_EQ(messevC(), 0);
    // A long list is cut to the buffer.
    for (int index = 0; index < 60; ++index) Run("out.img = a");
    // Sixty sentences of 48 characters with 59 newlines make 2939 characters. The list is cut to
    // 1023 and a terminator. meslstC is given no size, so a caller has to provide 1024 bytes.
    meslstC(buffer);
    EXPECT_EQ(std::strlen(buffer), 1023u);
}

TEST_F(EngineStatements, VerifyDecidesAboutAnExistingOutput) {
    // Creates the output that the three Verify modes then meet: Error refuses the statement, On
    // replaces the grid and says so, Off replaces it silently.
    ASSERT_EQ(Run("out.tif = a"), 0);
    ASSERT_EQ(Run("Verify Error"), 0);
    HookLog::Lines().clear();
    EXPECT_EQ(Run("out.tif = a * 2"), -1);
    EXPECT_EQ(HookLog::Messages(), (std::vector<std::string>{"18 out.tif", "22 output exist"}));
    EXPECT_EQ(ReadGridFile(Path("out.tif")).values[6], 2.0);   // cell (1, 1) of the first run: 1 + 1

    ASSERT_EQ(Run("Verify On"), 0);
    HookLog::Lines().clear();
    mesclrC();
    ASSERT_EQ(Run("out.tif = a * 2"), 0);
    EXPECT_EQ(HookLog::Messages(), std::vector<std::string>{"28 Output out.tif replaced"});
    EXPECT_EQ(messevC(), 0);
    // Cell (1, 1) of a is 2, so the replaced grid holds 4 here and 6 after the run with Verify
    // Off. The different factors tell which statement wrote the file last.
    EXPECT_EQ(ReadGridFile(Path("out.tif")).values[6], 4.0);

    ASSERT_EQ(Run("Verify Off"), 0);
    HookLog::Lines().clear();
    ASSERT_EQ(Run("out.tif = a * 3"), 0);
    EXPECT_TRUE(HookLog::Messages().empty());
    EXPECT_EQ(ReadGridFile(Path("out.tif")).values[6], 6.0);
}

TEST_F(EngineStatements, ProgressStepsOncePerStrip) {
    WriteGrid(Path("big"), MakeGrid(1000, 200, false, [](int32_t c, int32_t r) { return c - r; }));
    ASSERT_EQ(Run("out = CON(big > 0, big)"), 0);
    const int32_t stripRows = int32_t(dalk::eval::kStripCells / 1000);
    // Rounds up so that a last, shorter strip counts as a step. With strips of 64 rows, for
    // instance, 200 rows would give (200 + 63) / 64 = 4 steps.
    const int32_t steps = (200 + stripRows - 1) / stripRows;
    // A progress run opens with -1, the function's name and the step count, sends one line per
    // strip, and closes with -2. Step lines have an empty text, hence the two blanks before the
    // count.
    std::vector<std::string> expected = {"1 -1 CON " + std::to_string(steps)};
    for (int32_t step = 1; step <= steps; ++step) expected.push_back("1 " + std::to_string(step) + "  " + std::to_string(steps));
    expected.push_back("1 -2  0");
    // Lines holds progress as well as messages, so equality also shows that nothing else went
    // through the hooks.
    EXPECT_EQ(HookLog::Lines(), expected);
}

// A stop asked for during a step ends the statement before the next strip: the stop is
// reported, the progress run is left to the progressor, and no output or part of one stays.
TEST_F(EngineStatements, ABreakStopsWithinOneStrip) {
    // The grid has to span more than two strips, or the stop at the second step would have nothing
    // left to prevent.
    WriteGrid(Path("big"), MakeGrid(1000, 400, true, [](int32_t c, int32_t r) { return c * 0.5 - r; }));
    const std::set<std::string> before = Files();
    int32_t stepsSeen = 0;
    // The callback holds a reference to the local counter, so it must be removed before the test
    // returns.
    HookLog::OnStep() = [&](int32_t) {
        if (++stepsSeen == 2) brksigC();
    };
    HookLog::Lines().clear();
    mesclrC();
    EXPECT_EQ(Run("out = big * 2"), -1);
    // A third step would mean that another strip was started after the stop.
    EXPECT_EQ(stepsSeen, 2);
    EXPECT_TRUE(HookLog::Messages().empty());
    char pending[1024];
    meslstC(pending);
    EXPECT_STREQ(pending, "Program interrupted by user");
    // The closing -2 line must be absent after a break.
    EXPECT_NE(HookLog::Lines().back().rfind("1 -2", 0), 0u);
    EXPECT_EQ(Files(), before);
    // The next statement starts without the old stop.
    HookLog::OnStep() = nullptr;
    EXPECT_EQ(Run("out = big * 2"), 0);
}

// A function family registers from its own file; the parser sorts the arguments by the
// kinds the function accepts.
TEST_F(EngineStatements, ArgumentsAreSortedByTheKindsAFunctionAccepts) {
    namespace ev = dalk::eval;
    // Static storage lets the registered lambda use the list without a capture. Clearing it keeps
    // a repeated run of the test from seeing old entries.
    static std::vector<std::string> seen;
    seen.clear();
    // One argument is the least, and -1 as the maximum lets five through. Arguments beyond the
    // fourth are sorted by the last entry, whose empty keyword list takes any word, such as
    // ./remap.txt.
    ev::RegisterFunction({"TestKinds", 1, -1,
                          {{ev::kExpression, {}},
                           {ev::kKeyword, {"DATA", "NODATA"}},
                           {ev::kNumber | ev::kDefault, {}},
                           {ev::kQuoted | ev::kNeighbourhood | ev::kKeyword, {}}},
                          ev::TypeRule::LikeInputs, [](ev::BuildContext& ctx, std::vector<ev::Arg>& args) -> ev::NodePtr {
                              // Starts at 1 because the first argument is an expression and
                              // travels as a node. The number before the colon is the kind the
                              // parser chose. The text of a keyword is its listed spelling, so
                              // "data" arrives as "DATA".
                              for (size_t index = 1; index < args.size(); ++index)
                                  seen.push_back(std::to_string(args[index].kind) + ":" + args[index].text);
                              if (args.size() > 1 && args[1].text == "NODATA")
                                  ctx.Fail(ev::MessageKind::Argument, "integer grid only");
                              // Hands over the first argument's node as the result, so o1 holds
                              // the cells of a + 1.
                              return std::move(args[0].node);
                          }});
    ASSERT_EQ(Run("o1 = TestKinds(a + 1, data, 2.5, Rectangle 3 3)"), 0);
    ASSERT_EQ(Run("o2 = TestKinds(a, DATA, #, 'quoted, text', ./remap.txt)"), 0);
    EXPECT_EQ(seen, (std::vector<std::string>{"2:DATA", "8:2.5", "32:Rectangle 3 3", "2:DATA", "16:#", "4:quoted, text",
                                              "2:./remap.txt"}));
    HookLog::Lines().clear();
    // Three stages refuse in turn: a word not in the keyword list, a grid name where a number or #
    // belongs, and a keyword the parser accepts but the builder rejects through Fail.
    EXPECT_EQ(Run("o3 = TestKinds(a, SOMETIMES)"), -1);
    EXPECT_EQ(Run("o3 = TestKinds(a, DATA, a)"), -1);
    EXPECT_EQ(Run("o3 = TestKinds(a, NODATA)"), -1);
    EXPECT_EQ(HookLog::Messages(), (std::vector<std::string>{"18 SOMETIMES", "25 Unknown keyword",
                                                             "18 o3 = TestKinds(a, DATA, a)", "25 Incorrect data types",
                                                             "18 TestKinds", "22 integer grid only"}));
    EXPECT_FALSE(fs::exists(Path("o3")));
    const auto cells = ReadGridFile(Path("o1"));
    EXPECT_EQ(cells.values[7], 1 + 2 + 1);   // cell (2, 1) of a, plus 1
}

}  // namespace
}  // namespace dalk::enginetest

namespace dalk::enginetest {
namespace {

// No exception leaves GridEval: each becomes a failure with its legacy text.
TEST_F(EngineStatements, ExceptionsBecomeFailures) {
    namespace ev = dalk::eval;
    // The second argument picks what the builder throws. Registration has to come before the
    // statements that call the function.
    ev::RegisterFunction({"TestThrows", 2, 2, {{ev::kExpression, {}}, {ev::kQuoted, {}}}, ev::TypeRule::FromBuilder,
                          [](ev::BuildContext&, std::vector<ev::Arg>& args) -> ev::NodePtr {
                              if (args[1].text == "memory") throw std::bad_alloc();
                              if (args[1].text == "logic") throw std::logic_error("boom");
                              // An int has no what(), so the failure can name only the statement
                              // as its subject, whereas the logic_error supplies "boom".
                              throw 42;
                          }});
    const std::set<std::string> before = Files();
    mesclrC();
    EXPECT_EQ(Run("o = TestThrows(a, 'memory')"), -1);
    char pending[1024];
    meslstC(pending);
    EXPECT_STREQ(pending, "out of memory");
    EXPECT_EQ(Run("o = TestThrows(a, 'logic')"), -1);
    EXPECT_EQ(Run("o = TestThrows(a, 'other')"), -1);
    // Two failures appear here, not three, because running out of memory went to the pending list
    // instead of the hooks.
    EXPECT_EQ(HookLog::Messages(), (std::vector<std::string>{"18 boom", "25 Run-time error - ***",
                                                             "18 o = TestThrows(a, 'other')", "25 Run-time error - ***"}));
    EXPECT_EQ(Files(), before);
}

}  // namespace
}  // namespace dalk::enginetest
