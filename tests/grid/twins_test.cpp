// What the grid object and the band share, tested once over both: the states of the text,
// operator texts, placeholders and their expansion, the refusals, evaluation on the engine over
// real files, and the engine state around a statement (slot 32, the lock, the workspace) after
// success, failure and a throw; then a grid and a band statement on two threads at once.
#include "tests/grid/twin_fixtures.h"
#include "band/vu_band.h"
#include "engine/vu_progressor.h"
#include "engine/vu_symbol_util.h"
#include "grid/dalk_grid.h"
#include "grid/engine_state.h"
#include "platform/com/utf16.h"
#include "platform/host/dataset.h"
#include "platform/host/environment.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/object.h"
#include "platform/legacy/lumbro/lumbro.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>

#include "tests/grid/twin_fixtures.h"

namespace {

// Runs one set of statement tests over two implementations by writing them against a Twin type,
// which supplies new faces, input operands and the form in which an operand is passed. A test
// makes a face, gives it a text or builds one with an operator, then expands or evaluates it and
// reads back its state, text or cells. A statement becomes an operand of another through Wrap,
// which is how the nesting tests get their placeholders. State outside the faces, such as thread
// messages, slot 32, the workspace and the cancel tracker, is set up before the evaluations that
// are checked against it.
template <class Twin>
class Twins : public ::testing::Test {
protected:
    // Must stay declared before the twin, which is constructed from it; members go in reverse
    // order, so the twin is destroyed while the files object still lives.
    Files files;
    Twin twin{files};

    using Face = typename Twin::Face;
    ComPtr<Face> Sum(const typename Twin::Operand& x, const typename Twin::Operand& y) { return SumOf(twin, x, y); }
};

using TwinTypes = ::testing::Types<GridTwin, BandTwin>;
// Each typed test below is instantiated once for the grid and once for the band. The fixture is a
// dependent base there, so its members have to be reached through this->.
TYPED_TEST_SUITE(Twins, TwinTypes);

TYPED_TEST(Twins, StatesOfTheText) {
    auto face = this->twin.NewFace();
    ASSERT_TRUE(face);
    EXPECT_EQ(op::kStateEmpty, StateOf(face.Get()));
    BSTR text = nullptr;
    EXPECT_EQ(kStateMessageResult, face->get_ExpressionText(&text));
    EXPECT_EQ(nullptr, text);
    EXPECT_EQ(E_FAIL, face->CloseExpression());
    // The two flags start at the opposite of the expected answer, so the value checked must have
    // been written by the call.
    VARIANT_BOOL windowless = VARIANT_TRUE;
    EXPECT_EQ(S_OK, face->get_IsWindowless(&windowless));
    EXPECT_EQ(VARIANT_FALSE, windowless);
    // Nothing to evaluate: the temporary flag reports the failure of forcing an evaluation.
    VARIANT_BOOL temporary = VARIANT_FALSE;
    EXPECT_EQ(kStateMessageResult, face->get_IsTemporary(&temporary));
    EXPECT_EQ(VARIANT_TRUE, temporary);
    BString given(L"x + 1");
    // A text given whole is complete at once, without passing through the open state, which is why
    // closing it afterwards fails just as it does on an empty statement.
    EXPECT_EQ(S_OK, face->put_ExpressionText(given.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(face.Get()));
    EXPECT_EQ(E_FAIL, face->CloseExpression());
    EXPECT_EQ(L"x + 1", TextOf(face.Get()));
    EXPECT_EQ(E_POINTER, face->get_State(nullptr));
    EXPECT_EQ(E_POINTER, face->BuildExpression(nullptr));
    EXPECT_EQ(E_POINTER, face->putref_AnalysisSettings(nullptr));
}

TYPED_TEST(Twins, OperatorTextsAndPlaceholdersExpandedInline) {
    auto& t = this->twin;
    auto a = t.Input("a.tif"), b = t.Input("b.tif");
    const std::wstring ta = t.InputText("a.tif"), tb = t.InputText("b.tif");
    auto first = this->Sum(a, b), second = this->Sum(b, a);
    EXPECT_EQ(L"(" + ta + L" + " + tb + L")", TextOf(first.Get()));
    // An operator leaves its statement open; the state changes to complete only when the statement
    // is nested further down.
    EXPECT_EQ(op::kStateOpen, StateOf(first.Get()));
    auto negated = t.NewFace();
    BString minus(L"-"), times(L"*");
    ASSERT_EQ(S_OK, negated->UnaryOperator(minus.Get(), TypeParam::Raw(a)));
    EXPECT_EQ(L"( - " + ta + L")", TextOf(negated.Get()));

    auto outer = t.NewFace();
    ASSERT_EQ(S_OK, outer->BinaryOperator(times.Get(), TypeParam::Raw(t.Wrap(first)), TypeParam::Raw(t.Wrap(second))));
    // Nested statements are numbered from 1 in operand order, while plain inputs, as in the sums
    // above, go into the text directly.
    EXPECT_EQ(L"(<<<<<1>>>>> * <<<<<2>>>>>)", TextOf(outer.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(first.Get()));  // closed by being nested
    LONG counter = 0;
    ASSERT_EQ(S_OK, outer->BuildExpression(&counter));
    EXPECT_EQ(L"((" + ta + L" + " + tb + L") * (" + tb + L" + " + ta + L"))", TextOf(outer.Get()));
    // The caller's counter starts at 0 and ends at 3 for an outer statement with two nested sums.
    EXPECT_EQ(3, counter);
}

TYPED_TEST(Twins, PlaceholdersOfAnotherStatementAreRefused) {
    // The new statement has no operands, so even a well-formed number 1 refers to nothing. The
    // others are a number below the first, a missing end, a leading zero, a sign, and twenty
    // nines, which exceed the 64-bit range.
    for (const wchar_t* text : {L"F(<<<<<1>>>>>)", L"F(<<<<<0>>>>>)", L"F(<<<<<2", L"F(<<<<<01>>>>>)",
                                L"F(<<<<<+1>>>>>)", L"F(<<<<<99999999999999999999>>>>>)"}) {
        auto face = this->twin.NewFace();
        BString given(text);
        ASSERT_EQ(S_OK, face->put_ExpressionText(given.Get()));
        LONG counter = 0;
        EXPECT_EQ(E_FAIL, face->BuildExpression(&counter)) << text;
        // A refused expansion changes nothing: the text, the state and the caller's counter stay
        // as they were.
        EXPECT_EQ(text, TextOf(face.Get()));
        EXPECT_EQ(op::kStateComplete, StateOf(face.Get()));
        EXPECT_EQ(0, counter);
    }
}

// A statement that contained itself, directly or through another one, could not be expanded to a
// finite text, so both forms must be refused when the operand is given.
TYPED_TEST(Twins, NoStatementBecomesAnOperandOfItself) {
    auto& t = this->twin;
    auto a = t.Input("a.tif");
    auto inner = this->Sum(a, a);
    const std::wstring before = TextOf(inner.Get());
    BString plus(L"+");
    EXPECT_EQ(E_INVALIDARG, inner->BinaryOperator(plus.Get(), TypeParam::Raw(t.Wrap(inner)), TypeParam::Raw(a)));
    auto outer = t.NewFace();
    ASSERT_EQ(S_OK, outer->UnaryOperator(plus.Get(), TypeParam::Raw(t.Wrap(inner))));
    // inner is now held by outer; outer may not become an operand of inner.
    EXPECT_EQ(E_INVALIDARG, inner->BinaryOperator(plus.Get(), TypeParam::Raw(a), TypeParam::Raw(t.Wrap(outer))));
    EXPECT_EQ(before, TextOf(inner.Get()));
    EXPECT_TRUE(FAILED(outer->BinaryOperator(plus.Get(), nullptr, TypeParam::Raw(a))));
}

TYPED_TEST(Twins, NestedSumsEvaluateToTheirCells) {
    auto& t = this->twin;
    auto a = t.Input("a.tif"), b = t.Input("b.tif");
    auto ab = this->Sum(a, b);
    auto total = this->Sum(t.Wrap(ab), a);
    ASSERT_EQ(S_OK, total->Evaluate()) << (dalk::host::ThreadMessages().empty()
                                               ? std::string()
                                               : String(dalk::host::ThreadMessages().back().text).ToUtf8());
    EXPECT_EQ(op::kStateExecuted, StateOf(total.Get()));
    dalk::test::Cells cells = t.Output(total.Get());
    ASSERT_EQ(6u, cells.values.size());
    for (size_t i = 0; i < 6; ++i) {
        ASSERT_TRUE(cells.valid[i]);
        // Rounded to float after each addition, as the nested sums are; rounding just once at the
        // end could differ in the last bit, and the comparison is exact.
        EXPECT_EQ(static_cast<float>(static_cast<float>(this->files.a[i] + this->files.b[i]) + this->files.a[i]),
                  cells.values[i])
            << i;
    }
    double cell = 0;
    EXPECT_EQ(S_OK, total->get_CellSize(&cell));
    EXPECT_EQ(10.0, cell);
}

// Serves as a recognisable address in the slot; it differs from what either twin is expected to
// put there during a run.
extern "C" int32_t SentinelTempName(char*) { return -1; }

TYPED_TEST(Twins, EngineStateDuringAStatementAndAfterSuccessFailureAndAThrow) {
    using Mode = RecordingEngine::Mode;
    for (Mode mode : {Mode::Run, Mode::Fail, Mode::Throw}) {
        auto& t = this->twin;
        auto a = t.Input("a.tif"), b = t.Input("b.tif");
        auto sum = this->Sum(a, b);
        ComPtr<RecordingEngine> engine = ComPtr<RecordingEngine>::Attach(new RecordingEngine(mode));
        t.Use(sum.Get(), engine.Get());
        CALL_SetCall(GRIDIO_Call(), dravis_slots::kTempName, CALL_AsFunction(&SentinelTempName));
        dsetC("/previous/workspace");
        const HRESULT hr = sum->Evaluate();
        // A throwing engine has to come back as a failed result like an ordinary failure; an
        // exception leaving Evaluate would end the test here.
        EXPECT_EQ(mode == Mode::Run, hr == S_OK) << static_cast<int>(mode);
        EXPECT_EQ(mode == Mode::Run ? op::kStateExecuted : op::kStateFailed, StateOf(sum.Get()));
        EXPECT_EQ(1, engine->runs);
        // During the run: the twin's slot-32 entry, the lock held, the output workspace set.
        const GRIDIO_TempNameFn expected = TypeParam::kIsGrid ? nullptr : &dalk::analysis::GridIoNameCallback;
        EXPECT_EQ(expected, engine->slot32);
        EXPECT_TRUE(engine->lockHeld);
        EXPECT_TRUE(engine->setupUnderLock);
        // Compared as paths, so repeated separators make no difference.
        EXPECT_EQ(std::filesystem::path(this->files.folder), std::filesystem::path(engine->workspace));
        EXPECT_NE(std::wstring::npos, engine->text.find(L" = ("));
        // After it: everything as it was.
        EXPECT_EQ(&SentinelTempName, GridIoSlot<dravis_slots::kTempName>());
        char buffer[300] = {};
        dgetC(buffer, sizeof buffer);
        EXPECT_STREQ("/previous/workspace", buffer);
        EXPECT_FALSE(RecordingEngine::LockHeldElsewhere());
    }
    // Takes the sentinel out again so that it does not stay installed after this test.
    CALL_SetCall(GRIDIO_Call(), dravis_slots::kTempName, nullptr);
}

TEST(TwinsOnThreads, AGridAndABandStatementAtOnceBothSucceed) {
    std::atomic<int> ready{0};
    // Each thread writes its own element and the main thread reads them after both joins, so no
    // lock is needed. The start value means S_OK can only come from Evaluate.
    HRESULT results[2] = {E_FAIL, E_FAIL};
    auto run = [&](int which) {
        Files files;
        auto body = [&](auto& twin) {
            auto a = twin.Input("a.tif"), b = twin.Input("b.tif");
            auto face = twin.NewFace();
            BString plus(L"+");
            if (FAILED(face->BinaryOperator(plus.Get(), twin.Raw(a), twin.Raw(b)))) return;
            // The threads wait for each other with their statements already built, so that the
            // evaluations overlap instead of running one after the other.
            ++ready;
            while (ready.load() < 2) std::this_thread::yield();
            results[which] = face->Evaluate();
        };
        if (which == 0) {
            GridTwin twin(files);
            body(twin);
        } else {
            BandTwin twin(files);
            body(twin);
        }
    };
    std::thread grid(run, 0), band(run, 1);
    grid.join();
    band.join();
    EXPECT_EQ(S_OK, results[0]);
    EXPECT_EQ(S_OK, results[1]);
}

}  // namespace

namespace {

TYPED_TEST(Twins, ACancelledStatementIsMessage10017AndAnUnknownOutputKind10067) {
    auto& t = this->twin;
    auto a = t.Input("a.tif"), b = t.Input("b.tif");
    ComPtr<IVUProgressor> progressor;
    ASSERT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), progressor.AsVoid()));
    // The sum is never handed this progressor: the tracker reaches the evaluation through shared
    // state, and for the same reason it is taken off again before the second half. Its callback
    // returning false means do not continue.
    ASSERT_EQ(S_OK, progressor->putref_TrackCancel(dalk::host::CreateTrackCancel([] { return false; }).Get()));
    auto sum = this->Sum(a, b);
    // Without clearing, a message left by an earlier statement could satisfy the search below.
    dalk::host::ClearThreadMessages();
    EXPECT_EQ(kStateMessageResult, sum->Evaluate());
    EXPECT_EQ(op::kStateFailed, StateOf(sum.Get()));
    bool cancelled = false;
    for (const auto& m : dalk::host::TakeThreadMessages()) cancelled = cancelled || m.number == 10017;
    EXPECT_TRUE(cancelled);
    progressor->putref_TrackCancel(nullptr);

    auto other = t.NewFace();
    BString text(L"x + 1");
    ASSERT_EQ(S_OK, other->put_ExpressionText(text.Get()));
    dalk::host::ClearThreadMessages();
    auto* core = static_cast<typename TypeParam::Core*>(other.Get());
    EXPECT_EQ(kStateMessageResult, core->Execute(7));
    auto messages = dalk::host::TakeThreadMessages();
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(10067, messages.back().number);
    // An unknown kind is refused before the statement is touched: it stays complete with its text,
    // whereas the cancelled one above ended as failed.
    EXPECT_EQ(L"x + 1", TextOf(other.Get()));
    EXPECT_EQ(op::kStateComplete, StateOf(other.Get()));
}

}  // namespace
