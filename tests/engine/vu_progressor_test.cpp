/*
 * Tests the per-thread progressor that passes progress events to a display and watches for a
 * cancel. Test doubles stand in for the tracker, its step progressor and the plain progress
 * object; they record the calls they get and count their references. A test creates the progressor
 * by CLSID, usually on a fresh thread, sets a tracker or registers the plain object's factory,
 * sends events and steps, and then reads the doubles. Cancels are seen in three places: the result
 * of Step, the Cancelled property and the break signal count.
 */
#include "engine/vu_progressor.h"

#include "platform/legacy/legacy_log.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

namespace {

// A reference-counted double that answers the interfaces in its list.
template <class... Itfs>
class Double : public Itfs... {
public:
    // Clears the output first, then compares riid with the listed interfaces in one fold
    // expression. A match adds one reference for the caller; no match leaves null and adds none.
    HRESULT QueryInterface(REFIID riid, void** ppv) override {
        if (!ppv) return E_POINTER;
        *ppv = nullptr;
        // With two interfaces in the list the object has two IUnknown bases, so a direct cast is
        // ambiguous. Going through the first interface also gives the same IUnknown pointer on
        // each query, as COM identity requires.
        if (riid == uuidof<IUnknown>()) *ppv = static_cast<IUnknown*>(static_cast<First*>(this));
        ((riid == uuidof<Itfs>() ? (void)(*ppv = static_cast<Itfs*>(this)) : void()), ...);
        // A step progressor is a progressor too.
        if constexpr ((std::is_same_v<Itfs, IStepProgressor> || ...))
            if (riid == uuidof<IProgressor>()) *ppv = static_cast<IProgressor*>(static_cast<IStepProgressor*>(this));
        if (!*ppv) return E_NOINTERFACE;
        AddRef();
        return S_OK;
    }
    ULONG AddRef() override { return ++refs; }
    ULONG Release() override { return --refs; }  // stack objects: never deleted
    // Starts at 1 for the test's own hold, so a count back at 1 means that the references taken by
    // others were returned.
    ULONG refs = 1;

private:
    using First = std::tuple_element_t<0, std::tuple<Itfs...>>;
};

struct StepProgressorDouble : Double<IStepProgressor> {
    std::vector<std::wstring> messages;
    std::vector<LONG> positions;
    // -1 marks a value that was never set, which keeps it apart from a real 0.
    LONG minRange = -1, maxRange = -1, stepValue = -1;
    int shown = 0, hidden = 0;
    HRESULT put_Message(BSTR m) override { messages.emplace_back(m ? m : L""); return S_OK; }
    HRESULT get_Message(BSTR*) override { return E_NOTIMPL; }
    HRESULT Show() override { ++shown; return S_OK; }
    HRESULT Step() override { return S_OK; }
    HRESULT Hide() override { ++hidden; return S_OK; }
    HRESULT put_MinRange(LONG v) override { minRange = v; return S_OK; }
    HRESULT get_MinRange(LONG*) override { return E_NOTIMPL; }
    HRESULT put_MaxRange(LONG v) override { maxRange = v; return S_OK; }
    HRESULT get_MaxRange(LONG*) override { return E_NOTIMPL; }
    HRESULT put_StepValue(LONG v) override { stepValue = v; return S_OK; }
    HRESULT get_StepValue(LONG*) override { return E_NOTIMPL; }
    HRESULT put_Position(LONG v) override { positions.push_back(v); return S_OK; }
    HRESULT get_Position(LONG*) override { return E_NOTIMPL; }
    HRESULT OffsetPosition(LONG, LONG*) override { return E_NOTIMPL; }
};

// A tracker that is also its own step progressor, as the host's dialogs are.
struct TrackerDouble : Double<ITrackCancel, IStepProgressor> {
    // The answer of Continue. Tests turn it off to act as a user who cancels.
    bool go = true;
    // Shows whether the progressor asked at all, which the answer alone cannot tell.
    int continueCalls = 0;
    // Records what the tracker receives as step progressor; the display methods below forward to
    // it. It is a separate object with its own count, so reference checks use the tracker's refs.
    StepProgressorDouble display;
    HRESULT Cancel() override { go = false; return S_OK; }
    HRESULT Reset() override { go = true; return S_OK; }
    HRESULT putref_Progressor(IProgressor*) override { return S_OK; }
    HRESULT get_Progressor(IProgressor**) override { return E_NOTIMPL; }
    HRESULT put_CheckTime(LONG) override { return S_OK; }
    HRESULT get_CheckTime(LONG*) override { return E_NOTIMPL; }
    HRESULT Continue(VARIANT_BOOL* answer) override { ++continueCalls; *answer = go ? VARIANT_TRUE : VARIANT_FALSE; return S_OK; }
    HRESULT put_Message(BSTR m) override { return display.put_Message(m); }
    HRESULT get_Message(BSTR*) override { return E_NOTIMPL; }
    HRESULT Show() override { return display.Show(); }
    HRESULT Step() override { return S_OK; }
    HRESULT Hide() override { return display.Hide(); }
    HRESULT put_MinRange(LONG v) override { return display.put_MinRange(v); }
    HRESULT get_MinRange(LONG*) override { return E_NOTIMPL; }
    HRESULT put_MaxRange(LONG v) override { return display.put_MaxRange(v); }
    HRESULT get_MaxRange(LONG*) override { return E_NOTIMPL; }
    HRESULT put_StepValue(LONG v) override { return display.put_StepValue(v); }
    HRESULT get_StepValue(LONG*) override { return E_NOTIMPL; }
    HRESULT put_Position(LONG v) override { return display.put_Position(v); }
    HRESULT get_Position(LONG*) override { return E_NOTIMPL; }
    HRESULT OffsetPosition(LONG, LONG*) override { return E_NOTIMPL; }
};

// Without a tracker, the progressor makes the host's plain progress object by CLSID.
struct DefaultProgressDouble : Double<IDefaultProgress> {
    int beginEnd = 0;
    LONG first = -1, total = -1;
    std::vector<LONG> steps;
    // The position at which StepTo answers stop. The tests step through positive positions, so -1
    // never stops a run.
    LONG stopAt = -1;
    HRESULT BeginEnd() override { ++beginEnd; return S_OK; }
    HRESULT Start(LONG f, LONG t) override { first = f; total = t; return S_OK; }
    // The position is recorded before the stop answer is given, so the step that stops a run is in
    // the list too.
    HRESULT StepTo(LONG position, LONG* stop) override { steps.push_back(position); *stop = position == stopAt; return S_OK; }
};

struct DefaultProgressFactory : Double<IClassFactory> {
    // Not owned, and it must be set before the first CreateInstance. Each creation gives out this
    // same object with one more reference.
    DefaultProgressDouble* made = nullptr;
    HRESULT CreateInstance(IUnknown*, REFIID riid, void** ppv) override { return made->QueryInterface(riid, ppv); }
    HRESULT LockServer(BOOL) override { return S_OK; }
};

// Each test runs on a thread of its own so that it meets a fresh per-thread progressor.
template <class Fn> void OnFreshThread(Fn fn) {
    // The join makes it safe for the function to use the caller's locals by reference, and it ends
    // the thread before the caller checks results.
    std::thread worker(fn);
    worker.join();
}

ComPtr<IVUProgressor> ThreadProgressor() {
    ComPtr<IVUProgressor> progressor;
    // Goes through creation by CLSID like any client would; that two calls give one object is the
    // work of the class, not of this helper.
    EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(), progressor.AsVoid()));
    return progressor;
}

}  // namespace

TEST(VUProgressor, OneInstancePerThread) {
    ComPtr<IVUProgressor> a = ThreadProgressor(), b = ThreadProgressor();
    ASSERT_TRUE(a);
    EXPECT_EQ(a.Get(), b.Get());
    IVUProgressor* other = nullptr;
    // The pointer is only compared, never used, since its thread has ended by then. The main
    // thread still holds its own instance, so that address cannot have been given out again.
    OnFreshThread([&] { other = ThreadProgressor().Get(); });
    EXPECT_NE(other, a.Get());
}

TEST(VUProgressor, CancelSendsBreakOnceAndIsRemembered) {
    OnFreshThread([] {
        // The signal count outlives a single test, so it is cleared to make the 1 expected below
        // belong to this cancel.
        dalk::legacy::ClearBreakSignal();
        TrackerDouble tracker;
        ComPtr<IVUProgressor> progressor = ThreadProgressor();
        progressor->putref_TrackCancel(&tracker);
        EXPECT_EQ(S_OK, progressor->Step());
        tracker.go = false;
        // Step asks the tracker, gets a refusal and reports the cancel as a failure.
        EXPECT_EQ(E_FAIL, progressor->Step());
        EXPECT_EQ(1, dalk::legacy::BreakSignalCount());
        VARIANT_BOOL cancelled = VARIANT_FALSE;
        progressor->get_Cancelled(&cancelled);
        EXPECT_EQ(VARIANT_TRUE, cancelled);
        // The tracker is dropped with the cancel: later steps neither ask it nor signal.
        ITrackCancel* held = &tracker;
        // held starts as a valid pointer, so a null afterwards proves that the getter wrote it.
        progressor->get_TrackCancel(&held);
        EXPECT_EQ(nullptr, held);
        int asked = tracker.continueCalls;
        EXPECT_EQ(S_OK, progressor->Step());
        EXPECT_EQ(asked, tracker.continueCalls);
        EXPECT_EQ(1, dalk::legacy::BreakSignalCount());
        EXPECT_EQ(1u, tracker.refs);  // every reference the progressor took is back
        // A new run clears the cancelled answer.
        BString none(L"");
        progressor->OnProgress(-11, none, 0, 0);
        progressor->get_Cancelled(&cancelled);
        EXPECT_EQ(VARIANT_FALSE, cancelled);
    });
}

TEST(VUProgressor, StepProgressorRun) {
    OnFreshThread([] {
        TrackerDouble tracker;
        ComPtr<IVUProgressor> progressor = ThreadProgressor();
        progressor->putref_TrackCancel(&tracker);
        BString slope(L"Slope");
        // The range must come out as 0 to 100 with step 1. The 7 shows up in none of the checked
        // values, so it must not be taken for the lower bound.
        EXPECT_EQ(S_OK, progressor->OnProgress(-1, slope, 7, 100));
        StepProgressorDouble& shown = tracker.display;
        ASSERT_EQ(1u, shown.messages.size());
        EXPECT_EQ(L"Slope", shown.messages[0]);
        EXPECT_EQ(1, shown.stepValue);
        EXPECT_EQ(0, shown.minRange);
        EXPECT_EQ(100, shown.maxRange);
        EXPECT_EQ(1, shown.shown);
        for (int step = 0; step < 3; ++step) progressor->Step();
        // The position is sent before it is advanced, so the first step shows 0. The plain
        // progress object below counts from 1 instead.
        EXPECT_EQ((std::vector<LONG>{0, 1, 2}), shown.positions);
        // -12 moves to the count without resetting the display.
        BString mid(L"half");
        progressor->OnProgress(-12, mid, 0, 40);
        EXPECT_EQ(40, shown.positions.back());
        EXPECT_EQ(0, shown.hidden);
        progressor->Reset();
        // Reset blanks the text with a single space, hides the display once and gives the tracker
        // back.
        EXPECT_EQ(L" ", shown.messages.back());
        EXPECT_EQ(1, shown.hidden);
        EXPECT_EQ(1u, tracker.refs);
    });
}

TEST(VUProgressor, EmptyMessageShowsNothing) {
    OnFreshThread([] {
        TrackerDouble tracker;
        ComPtr<IVUProgressor> progressor = ThreadProgressor();
        progressor->putref_TrackCancel(&tracker);
        BString empty(L"");
        progressor->OnProgress(-11, empty, 0, 0);
        // The empty text must not reach the display at all; an empty entry in the list would fail
        // here.
        EXPECT_TRUE(tracker.display.messages.empty());
        BString text(L"Reading");
        progressor->OnProgress(-11, text, 0, 0);
        ASSERT_EQ(1u, tracker.display.messages.size());
        EXPECT_EQ(L"Reading", tracker.display.messages[0]);
        // Lets go of the tracker while it still exists, as it lives on this thread's stack.
        progressor->Reset();
    });
}

TEST(VUProgressor, DefaultProgressWithoutTracker) {
    OnFreshThread([] {
        DefaultProgressDouble progress;
        DefaultProgressFactory factory;
        factory.made = &progress;
        DWORD cookie = 0;
        // With no tracker set, the progressor creates its display through this CLSID, so the
        // registration has to come before the first event.
        ASSERT_EQ(S_OK, dalk::com::RegisterClassObject(dalk::kClsidDefaultProgress, &factory, &cookie));
        ComPtr<IVUProgressor> progressor = ThreadProgressor();
        BString text(L"x");
        progressor->OnProgress(-1, text, 0, 500);
        EXPECT_EQ(1, progress.beginEnd);
        // Start gets 1 as its first position, and the steps then follow as 1, 2, 3.
        EXPECT_EQ(1, progress.first);
        EXPECT_EQ(500, progress.total);
        for (int step = 0; step < 3; ++step) EXPECT_EQ(S_OK, progressor->Step());
        EXPECT_EQ((std::vector<LONG>{1, 2, 3}), progress.steps);
        // A stop answer of the plain progress object is a cancel too.
        progress.stopAt = 4;
        dalk::legacy::ClearBreakSignal();
        // Three steps have run, so this one is position 4, where the double answers stop.
        EXPECT_EQ(E_FAIL, progressor->Step());
        EXPECT_EQ(1, dalk::legacy::BreakSignalCount());
        VARIANT_BOOL cancelled = VARIANT_FALSE;
        progressor->get_Cancelled(&cancelled);
        EXPECT_EQ(VARIANT_TRUE, cancelled);
        // The registration refers to a factory on this stack and must end before the factory does.
        dalk::com::RevokeClassObject(cookie);
        // The progressor is still alive here, so a count of 1 shows that it dropped the progress
        // object after the cancel.
        EXPECT_EQ(1u, progress.refs);
    });
}

TEST(VUProgressor, LegacyHookRoutesEventsAndAnswersZero) {
    OnFreshThread([] {
        TrackerDouble tracker;
        ComPtr<IVUProgressor> progressor = ThreadProgressor();
        progressor->putref_TrackCancel(&tracker);
        // The callback is given no progressor, so the event has to find the one of the calling
        // thread, where the tracker was set.
        EXPECT_EQ(0, LegacyProgressCallback(-1, "Slope", 0, 10));
        EXPECT_EQ(10, tracker.display.maxRange);
        EXPECT_EQ(0, LegacyProgressCallback(5, nullptr, 0, 0));
        EXPECT_EQ(0, LegacyProgressCallback(5, nullptr, 0, 0));
        // Event 5 acts as a step: two calls give positions 0 and 1.
        EXPECT_EQ((std::vector<LONG>{0, 1}), tracker.display.positions);
        tracker.go = false;
        EXPECT_EQ(0, LegacyProgressCallback(5, nullptr, 0, 0));  // the cancel is recorded, not returned
        VARIANT_BOOL cancelled = VARIANT_FALSE;
        progressor->get_Cancelled(&cancelled);
        EXPECT_EQ(VARIANT_TRUE, cancelled);
        EXPECT_EQ(0, LegacyProgressCallback(-2, nullptr, 0, 0));
        progressor->get_Cancelled(&cancelled);
        // Event -2 ends the cancelled state, so a later run does not start out as cancelled.
        EXPECT_EQ(VARIANT_FALSE, cancelled);
    });
}

TEST(VUProgressor, NullOutPointers) {
    ComPtr<IVUProgressor> progressor = ThreadProgressor();
    EXPECT_EQ(E_POINTER, progressor->get_TrackCancel(nullptr));
    EXPECT_EQ(E_POINTER, progressor->get_Cancelled(nullptr));
}
