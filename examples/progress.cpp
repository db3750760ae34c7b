/*
 * Draws a run's progress as one growing line of text and lets the run be cancelled. The display
 * turns a position within a range into ticks and prints only those not yet drawn; the tracker
 * wraps it, forwards the progressor calls to it and answers whether to go on. Show has to open the
 * line first, since moves before it only store the position. FinishTerminalProgress closes the
 * line at the end of the run. A mutex guards the display's drawing state, while the tracker's
 * cancel flag is atomic.
 */
#include "examples/progress.h"

#include "examples/interrupt.h"
#include "platform/host/host.h"
#include "platform/host/object.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>

namespace dalkhost::cli {

namespace {

// GDAL's terminal progress: 40 ticks of 2.5 %, a number every fourth, " - done." at the end.
// A driver that starts a new pass (position back to the start) ends the line of the last one.
class TerminalProgress final : public dalk::host::detail::Object<IStepProgressor> {
public:
    TerminalProgress(std::FILE* out, bool enabled) : m_out(out), m_enabled(enabled) {}

    // Does nothing when no line is open, so a second call is harmless. A failed run gets only a
    // line break, and not even that at tick 40, where DrawTo has already ended the line.
    void Finish(bool succeeded) {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_lastTick < 0) return;
        if (succeeded) DrawTo(40);
        else if (m_lastTick < 40) Print("\n");
        m_lastTick = -1;
    }

    // Messages are dropped, as the line has no room for text; get_Message answers a null string
    // with S_OK.
    HRESULT put_Message(BSTR) override { return S_OK; }
    HRESULT get_Message(BSTR* message) override {
        if (!message) return E_POINTER;
        *message = nullptr;
        return S_OK;
    }
    // Opens the line if none is open, else catches up with the current position.
    HRESULT Show() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        Draw();
        return S_OK;
    }
    HRESULT Step() override { return Move(m_position + m_step); }
    HRESULT Hide() override { return S_OK; }
    // A new range or step draws nothing by itself; it counts from the next Show or move.
    HRESULT put_MinRange(LONG v) override { std::lock_guard<std::mutex> l(m_mutex); m_min = v; return S_OK; }
    HRESULT get_MinRange(LONG* v) override { return Get(m_min, v); }
    HRESULT put_MaxRange(LONG v) override { std::lock_guard<std::mutex> l(m_mutex); m_max = v; return S_OK; }
    HRESULT get_MaxRange(LONG* v) override { return Get(m_max, v); }
    HRESULT put_StepValue(LONG v) override { std::lock_guard<std::mutex> l(m_mutex); m_step = v; return S_OK; }
    HRESULT get_StepValue(LONG* v) override { return Get(m_step, v); }
    HRESULT put_Position(LONG v) override { return Move(v); }
    HRESULT get_Position(LONG* v) override { return Get(m_position, v); }
    HRESULT OffsetPosition(LONG delta, LONG* old) override {
        if (old) *old = m_position;
        return Move(m_position + delta);
    }

protected:
    void* FindInterface(REFIID riid) override {
        if (riid == uuidof<IProgressor>()) return As<IProgressor, IStepProgressor>();
        return Object::FindInterface(riid);
    }

private:
    // Takes the mutex, which is not recursive, so it must not be called with the lock held.
    HRESULT Get(LONG value, LONG* out) {
        if (!out) return E_POINTER;
        std::lock_guard<std::mutex> lock(m_mutex);
        *out = value;
        return S_OK;
    }
    HRESULT Move(LONG position) {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Tick 0 is excluded, so a driver that sets the start position again right after Show does
        // not end a line that has just begun. After a reset the line stays closed until the next
        // Show.
        if (position <= m_min && m_lastTick > 0) {
            DrawTo(40);  // a new pass begins
            m_lastTick = -1;
        }
        m_position = position;
        if (m_lastTick >= 0) Draw();
        return S_OK;
    }
    // Draw, DrawTo and Print expect the caller to hold m_mutex. The span is taken in double so
    // that a wide LONG range cannot overflow, and an empty or reversed range counts as 0. For a
    // range of 0 to 200, position 50 gives 0.25 and so tick 10, drawn as "0...10...20..".
    void Draw() {
        const double span = double(m_max) - double(m_min);
        const double fraction = span > 0 ? std::clamp((double(m_position) - double(m_min)) / span, 0.0, 1.0) : 0.0;
        // Rounded down, so the line ends only at the maximum: 99 of 100 gives 39.6 and stays at
        // tick 39.
        DrawTo(static_cast<int>(std::floor(fraction * 40.0)));
    }
    void DrawTo(int tick) {
        // A full line is left alone, so " - done." is printed once per line.
        if (m_lastTick >= 40) return;
        if (m_lastTick < 0) {
            Print("0");
            m_lastTick = 0;
        }
        // Ticks are only added: a lower tick prints nothing, and a jump fills in all those
        // between.
        while (m_lastTick < tick) {
            ++m_lastTick;
            if (m_lastTick % 4 == 0) {
                char number[16];
                std::snprintf(number, sizeof number, "%d", m_lastTick / 4 * 10);
                Print(number);
            } else {
                Print(".");
            }
        }
        if (m_lastTick == 40) Print(" - done.\n");
    }
    void Print(const char* text) {
        // Ticks are still counted when printing is off, so the state runs the same way.
        if (!m_enabled) return;
        std::fputs(text, m_out);
        // The line has no line break until its end, so a line-buffered stream would hold it back
        // without the flush.
        std::fflush(m_out);
    }

    // Borrowed: it is not closed here and must stay open as long as the display draws.
    std::FILE* m_out;
    bool m_enabled;
    std::mutex m_mutex;
    LONG m_min = 0, m_max = 100, m_step = 1, m_position = 0;
    int m_lastTick = -1;  // -1: no line open
};

}  // namespace

ComPtr<IStepProgressor> CreateTerminalProgress(std::FILE* out, bool enabled) {
    auto* progress = new (std::nothrow) TerminalProgress(out, enabled);
    return progress ? ComPtr<IStepProgressor>::Attach(progress) : ComPtr<IStepProgressor>{};
}

// Takes the display itself, not the tracker; null or any other progressor is ignored.
void FinishTerminalProgress(IStepProgressor* progressor, bool succeeded) {
    if (auto* terminal = dynamic_cast<TerminalProgress*>(progressor)) terminal->Finish(succeeded);
}

namespace {

// The tracker of a run. The statement engine's progress finds its display by asking the
// tracker itself for a step progressor, so the tracker answers as the terminal's.
class InterruptTracker final : public dalk::host::detail::Object<ITrackCancel, IStepProgressor> {
public:
    // The display may be null; forwarded calls then succeed without effect.
    explicit InterruptTracker(IStepProgressor* display) : m_display(display) {}

    HRESULT Cancel() override { m_cancelled = true; return S_OK; }
    HRESULT Reset() override { m_cancelled = false; return S_OK; }
    // Accepted but ignored: the display stays the one given at construction.
    HRESULT putref_Progressor(IProgressor*) override { return S_OK; }
    HRESULT get_Progressor(IProgressor** progressor) override {
        if (!progressor) return E_POINTER;
        *progressor = nullptr;
        // S_FALSE is no failure code, so callers must test the pointer as well.
        return m_display ? QueryTo(m_display.Get(), progressor) : S_FALSE;
    }
    HRESULT put_CheckTime(LONG ms) override { m_checkTime = ms; return S_OK; }
    HRESULT get_CheckTime(LONG* ms) override { if (!ms) return E_POINTER; *ms = m_checkTime; return S_OK; }
    // Either source stops the run. Reset clears only m_cancelled, not a requested interrupt.
    HRESULT Continue(VARIANT_BOOL* go) override {
        if (!go) return E_POINTER;
        *go = InterruptRequested() || m_cancelled ? VARIANT_FALSE : VARIANT_TRUE;
        return S_OK;
    }

    HRESULT put_Message(BSTR message) override { return m_display ? m_display->put_Message(message) : S_OK; }
    HRESULT get_Message(BSTR* message) override {
        if (!message) return E_POINTER;
        *message = nullptr;
        return m_display ? m_display->get_Message(message) : S_OK;
    }
    HRESULT Show() override { return m_display ? m_display->Show() : S_OK; }
    HRESULT Step() override { return m_display ? m_display->Step() : S_OK; }
    HRESULT Hide() override { return m_display ? m_display->Hide() : S_OK; }
    HRESULT put_MinRange(LONG v) override { return m_display ? m_display->put_MinRange(v) : S_OK; }
    HRESULT get_MinRange(LONG* v) override { return Get(&IStepProgressor::get_MinRange, v); }
    HRESULT put_MaxRange(LONG v) override { return m_display ? m_display->put_MaxRange(v) : S_OK; }
    HRESULT get_MaxRange(LONG* v) override { return Get(&IStepProgressor::get_MaxRange, v); }
    HRESULT put_StepValue(LONG v) override { return m_display ? m_display->put_StepValue(v) : S_OK; }
    HRESULT get_StepValue(LONG* v) override { return Get(&IStepProgressor::get_StepValue, v); }
    HRESULT put_Position(LONG v) override { return m_display ? m_display->put_Position(v) : S_OK; }
    HRESULT get_Position(LONG* v) override { return Get(&IStepProgressor::get_Position, v); }
    HRESULT OffsetPosition(LONG delta, LONG* old) override {
        if (m_display) return m_display->OffsetPosition(delta, old);
        if (old) *old = 0;
        return S_OK;
    }

protected:
    void* FindInterface(REFIID riid) override {
        if (riid == uuidof<IProgressor>()) return As<IProgressor, IStepProgressor>();
        return Object::FindInterface(riid);
    }

private:
    // Zeroes the result first, so that without a display the getters answer 0.
    HRESULT Get(HRESULT (IStepProgressor::*get)(LONG*), LONG* value) {
        if (!value) return E_POINTER;
        *value = 0;
        return m_display ? (m_display.Get()->*get)(value) : S_OK;
    }

    ComPtr<IStepProgressor> m_display;
    std::atomic<bool> m_cancelled{false};
    LONG m_checkTime = 0;
};

}  // namespace

// Empty when the allocation fails; a null progressor is allowed and gives a tracker that only
// handles cancelling.
ComPtr<ITrackCancel> CreateInterruptTracker(IStepProgressor* progressor) {
    auto* tracker = new (std::nothrow) InterruptTracker(progressor);
    return tracker ? ComPtr<ITrackCancel>::Attach(tracker) : ComPtr<ITrackCancel>{};
}

}  // namespace dalkhost::cli
