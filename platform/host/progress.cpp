// Track cancel and step progressor: they answer from a flag or a callback, and record what
// they were told so tests and the example host can read it back.
#include "platform/host/host.h"
#include "platform/host/object.h"

#include <atomic>
#include <mutex>

namespace dalk::host {
using detail::Guard;
using detail::Object;

namespace {

// Implements the cancel object that a long operation polls and the progressor it reports to, both
// as plain in-memory state. A TrackCancel answers Continue from the callback given at creation if
// there is one, otherwise from its atomic cancel flag. A StepProgressor changes its message,
// range, step or position under one mutex and appends a line to its log for each change, and
// ProgressorLog copies that log out. The progressor set on a TrackCancel is just stored and handed
// back; Continue does not touch it.
class TrackCancel final : public Object<ITrackCancel> {
public:
    // Must be called before the object is handed out, because Continue reads m_continue without a
    // lock.
    void SetCallback(std::function<bool()> fn) { m_continue = std::move(fn); }

    HRESULT Cancel() override { m_cancelled = true; return S_OK; }
    HRESULT Reset() override { m_cancelled = false; return S_OK; }
    HRESULT putref_Progressor(IProgressor* progressor) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_progressor = ComPtr<IProgressor>(progressor);
        return S_OK;
    }
    HRESULT get_Progressor(IProgressor** progressor) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return detail::ReturnInterface(m_progressor.Get(), progressor);
    }
    HRESULT put_CheckTime(LONG ms) override { m_checkTime = ms; return S_OK; }
    HRESULT get_CheckTime(LONG* ms) override { if (!ms) return E_POINTER; *ms = m_checkTime; return S_OK; }
    HRESULT Continue(VARIANT_BOOL* go) override {
        if (!go) return E_POINTER;
        return Guard([&] {
            // A callback decides alone: Cancel still sets the flag, but the answer then no longer
            // depends on it.
            bool answer = m_continue ? m_continue() : !m_cancelled.load();
            *go = answer ? VARIANT_TRUE : VARIANT_FALSE;
            return S_OK;
        });
    }

private:
    // Atomic, so that a Cancel on one thread reaches a Continue polling on another without the
    // mutex.
    std::atomic<bool> m_cancelled{false};
    std::function<bool()> m_continue;
    std::mutex m_mutex;
    ComPtr<IProgressor> m_progressor;
    LONG m_checkTime = 0;
};

class StepProgressor final : public Object<IStepProgressor> {
public:
    // Returns a copy, so the caller can read it while other threads go on appending.
    std::vector<std::string> Log() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_log;
    }

    HRESULT put_Message(BSTR message) override {
        return Guard([&] {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_message = detail::FromBstr(message);
            m_log.push_back("Message " + detail::ToUtf8(m_message));
            return S_OK;
        });
    }
    HRESULT get_Message(BSTR* message) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        return detail::ReturnBstr(m_message, message);
    }
    HRESULT Show() override { return Note("Show"); }
    // Moves by the step value without clamping to the range: from 95 with a step of 10 the
    // position becomes 105.
    HRESULT Step() override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_position += m_step;
        return Add("Step");
    }
    HRESULT Hide() override { return Note("Hide"); }
    HRESULT put_MinRange(LONG v) override { std::lock_guard<std::mutex> l(m_mutex); m_min = v; return Add("MinRange", v); }
    HRESULT get_MinRange(LONG* v) override { std::lock_guard<std::mutex> l(m_mutex); return Get(m_min, v); }
    HRESULT put_MaxRange(LONG v) override { std::lock_guard<std::mutex> l(m_mutex); m_max = v; return Add("MaxRange", v); }
    HRESULT get_MaxRange(LONG* v) override { std::lock_guard<std::mutex> l(m_mutex); return Get(m_max, v); }
    HRESULT put_StepValue(LONG v) override { std::lock_guard<std::mutex> l(m_mutex); m_step = v; return Add("StepValue", v); }
    HRESULT get_StepValue(LONG* v) override { std::lock_guard<std::mutex> l(m_mutex); return Get(m_step, v); }
    HRESULT put_Position(LONG v) override { std::lock_guard<std::mutex> l(m_mutex); m_position = v; return Add("Position", v); }
    HRESULT get_Position(LONG* v) override { std::lock_guard<std::mutex> l(m_mutex); return Get(m_position, v); }
    // old receives the position before the move and may be null. From 10 with a delta of 5, *old
    // is 10, the position becomes 15 and the log gains "OffsetPosition 5".
    HRESULT OffsetPosition(LONG delta, LONG* old) override {
        std::lock_guard<std::mutex> l(m_mutex);
        if (old) *old = m_position;
        m_position += delta;
        return Add("OffsetPosition", delta);
    }

protected:
    void* FindInterface(REFIID riid) override {
        // The class lists just the derived interface, so a query for its base IProgressor is
        // answered here.
        if (riid == uuidof<IProgressor>()) return As<IProgressor, IStepProgressor>();
        return Object::FindInterface(riid);
    }

private:
    HRESULT Note(const char* what) { std::lock_guard<std::mutex> l(m_mutex); return Add(what); }
    // The caller must hold m_mutex; Add must not lock it again, since a std::mutex is not
    // recursive. When the log cannot grow the result is E_OUTOFMEMORY, although the setter has
    // stored its value by then.
    HRESULT Add(const char* what) {
        try { m_log.emplace_back(what); } catch (...) { return E_OUTOFMEMORY; }
        return S_OK;
    }
    HRESULT Add(const char* what, LONG value) {
        try { m_log.push_back(std::string(what) + " " + std::to_string(value)); } catch (...) { return E_OUTOFMEMORY; }
        return S_OK;
    }
    static HRESULT Get(LONG value, LONG* out) { if (!out) return E_POINTER; *out = value; return S_OK; }

    std::mutex m_mutex;
    std::vector<std::string> m_log;
    std::wstring m_message;
    LONG m_min = 0, m_max = 100, m_step = 1, m_position = 0;
};

}  // namespace

HRESULT CreateTrackCancelObject(REFIID riid, void** ppv) { return detail::CreateAs<TrackCancel>(riid, ppv); }
HRESULT CreateStepProgressorObject(REFIID riid, void** ppv) { return detail::CreateAs<StepProgressor>(riid, ppv); }

// Returns null when the allocation fails. An empty function leaves the answer to Cancel and Reset.
ComPtr<ITrackCancel> CreateTrackCancel(std::function<bool()> continueFn) {
    auto* t = new (std::nothrow) TrackCancel();
    if (!t) return nullptr;
    t->SetCallback(std::move(continueFn));
    return ComPtr<ITrackCancel>::Attach(t);
}

ComPtr<IStepProgressor> CreateStepProgressor() {
    ComPtr<IStepProgressor> p;
    CreateStepProgressorObject(uuidof<IStepProgressor>(), p.AsVoid());
    return p;
}

// Null, an object without IStepProgressor and a progressor of another class all give an empty log;
// the dynamic_cast tells the last case.
std::vector<std::string> ProgressorLog(IUnknown* progressor) {
    ComPtr<IStepProgressor> p;
    if (!progressor || FAILED(progressor->QueryInterface(uuidof<IStepProgressor>(), p.AsVoid()))) return {};
    auto* impl = dynamic_cast<StepProgressor*>(p.Get());
    return impl ? impl->Log() : std::vector<std::string>{};
}

}  // namespace dalk::host
