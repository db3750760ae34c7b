/*
 * Drives a progress display for the legacy engine and turns a user's cancel into a brksigC call.
 * The engine's callback maps its codes to OnProgress, Step and Reset. OnProgress picks the output:
 * a step progressor or message display obtained from the tracker, or the default progress object
 * when there is no tracker. The tracker must be set before OnProgress, and Reset drops it together
 * with the outputs.
 */
#include "engine/vu_progressor.h"

#include "platform/legacy/lumbro/lumbro.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_factory.h"
#include "server/class_map.h"

namespace dalk {

// The callback asks for a progressor anew on every call, so tracker, outputs and position carry
// over only because the factory hands out one shared instance.
DALK_CLASS_FACTORY(kClsidVUProgressor, SingletonClassFactory<VUProgressor>);

namespace {
constexpr DWORD kClassContext = 23;
bool HasText(BSTR text) { return text && text[0] != L'\0'; }
}  // namespace

VUProgressor::~VUProgressor() = default;  // the ComPtr members release display, step, default, tracker

HRESULT VUProgressor::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IVUProgressor>()) return AnswerInterface(static_cast<IVUProgressor*>(this), ppv);
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT VUProgressor::GetClassID(CLSID* clsid) { return WriteClassID(clsid, kClsidVUProgressor); }

// A new tracker starts a new run: count and cancel flag are cleared and the trackerless fallback
// is dropped.
HRESULT VUProgressor::putref_TrackCancel(ITrackCancel* tracker) {
    m_position = 0;
    m_cancelled = 0;
    m_defaultProgress.Reset();
    m_tracker = ComPtr<ITrackCancel>(tracker);
    return S_OK;
}

HRESULT VUProgressor::Cancel() {
    brksigC();
    Reset();
    // Must follow Reset, which clears the flag. Reset has also released the tracker, so later
    // checks return S_OK and the flag is what still tells of the cancel.
    m_cancelled = 1;
    return E_FAIL;
}

HRESULT VUProgressor::CheckCancel() {
    if (!m_tracker) return S_OK;
    // Starts as true, so a tracker that leaves the value unwritten counts as "go on".
    VARIANT_BOOL go = VARIANT_TRUE;
    m_tracker->Continue(&go);
    return go == VARIANT_FALSE ? Cancel() : S_OK;
}

// Code -1 opens a stepped run, -11 switches to plain messages, and -12 updates the text and
// position of what is already shown. Other codes keep the current outputs and start the range
// again.
HRESULT VUProgressor::OnProgress(LONG code, BSTR text, LONG /*value*/, LONG count) {
    m_position = 0;
    m_cancelled = 0;
    if (code == -1) {
        m_messageDisplay.Reset();
        m_stepProgressor.Reset();
        // The step progressor is another interface of the tracker object; if the tracker lacks it,
        // the pointer stays empty and no steps are shown.
        if (m_tracker) m_tracker.As(m_stepProgressor);
    } else if (code == -11) {
        m_stepProgressor.Reset();
        if (!m_messageDisplay && m_tracker) m_tracker.As(m_messageDisplay);
        ShowMessage(text);
    } else if (code == -12) {
        ShowMessage(text);
        SetPosition(count);
        // Returns before the setup below, which would otherwise restart the range in the middle of
        // a run.
        return S_OK;
    }
    if (!m_tracker) {
        m_defaultProgress.Reset();
        YbCreateInstance(kClsidDefaultProgress, nullptr, kClassContext, uuidof<IDefaultProgress>(),
                         m_defaultProgress.AsVoid());
    }
    if (m_stepProgressor) {
        if (HasText(text)) m_stepProgressor->put_Message(text);
        m_stepProgressor->put_StepValue(1);
        m_stepProgressor->put_MinRange(0);
        m_stepProgressor->put_MaxRange(count);
        m_stepProgressor->Show();
    } else if (m_defaultProgress) {
        m_defaultProgress->BeginEnd();
        m_defaultProgress->Start(1, count);
    }
    return S_OK;
}

// Only the output in use is closed, with the step progressor taking precedence as in OnProgress
// and ShowMessage. Blanking and hiding come before the releases, because afterwards there is no
// pointer left to do it through.
HRESULT VUProgressor::Reset() {
    BString blank(L" ");
    if (m_stepProgressor) {
        m_stepProgressor->put_Message(blank);
        m_stepProgressor->Hide();
    } else if (m_messageDisplay) {
        m_messageDisplay->put_Message(blank);
        m_messageDisplay->Hide();
    } else if (m_defaultProgress) {
        m_defaultProgress->BeginEnd();
    }
    m_position = 0;
    m_cancelled = 0;
    m_messageDisplay.Reset();
    m_stepProgressor.Reset();
    m_defaultProgress.Reset();
    m_tracker.Reset();
    return S_OK;
}

// The cancel test comes first, so a cancelled run does not move the display. For a count of 3 the
// step progressor is sent 0, 1, 2, because it is updated before the increment, while the default
// progress gets 1, 2, 3.
HRESULT VUProgressor::Step() {
    if (FAILED(CheckCancel())) return E_FAIL;
    if (m_stepProgressor) {
        m_stepProgressor->put_Position(m_position);
        ++m_position;
        return S_OK;
    }
    if (m_defaultProgress) {
        ++m_position;
        LONG stop = 0;
        m_defaultProgress->StepTo(m_position, &stop);
        // With no tracker to ask, the stop value from the default progress is the way a cancel
        // arrives.
        if (stop != 0) return Cancel();
    }
    return S_OK;
}

// Polls for a cancel even when the text is empty or no output can show it.
HRESULT VUProgressor::ShowMessage(BSTR text) {
    if (FAILED(CheckCancel())) return E_FAIL;
    if (HasText(text)) {
        if (m_stepProgressor) m_stepProgressor->put_Message(text);
        else if (m_messageDisplay) m_messageDisplay->put_Message(text);
    }
    return S_OK;
}

HRESULT VUProgressor::get_Cancelled(VARIANT_BOOL* cancelled) {
    if (!cancelled) return E_POINTER;
    *cancelled = m_cancelled != 0 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT VUProgressor::get_TrackCancel(ITrackCancel** tracker) {
    if (!tracker) return E_POINTER;
    *tracker = nullptr;
    if (!m_tracker) return S_OK;
    // QueryInterface gives the caller a reference of its own, to be released by the caller.
    return m_tracker->QueryInterface(uuidof<ITrackCancel>(), reinterpret_cast<void**>(tracker));
}

// Without a step progressor the position is not even stored, and the call still succeeds.
HRESULT VUProgressor::SetPosition(LONG position) {
    if (m_stepProgressor) {
        m_position = position;
        m_stepProgressor->put_Position(position);
    }
    return S_OK;
}

}  // namespace dalk

// Returns 0 on every path, even after a cancel or a failed creation; a cancel reaches the engine
// through the brksigC call in Cancel.
extern "C" int32_t LegacyProgressCallback(int32_t code, const char* text, uint32_t value, int32_t count) {
    try {
        ComPtr<IVUProgressor> progressor;
        if (FAILED(YbCreateInstance(dalk::kClsidVUProgressor, nullptr, 23, uuidof<IVUProgressor>(),
                                    progressor.AsVoid())) || !progressor)
            return 0;
        switch (code) {
        case -1: {
            // A null text becomes an empty one, which HasText filters out, so the message on
            // display stays.
            BString message(text ? text : "", 0);
            progressor->OnProgress(-1, message, static_cast<LONG>(value), count);
            break;
        }
        case -11: {
            BString message(text ? text : "", 0);
            progressor->OnProgress(-11, message, 0, 0);
            break;
        }
        case -12: {
            BString message(text ? text : "", 0);
            progressor->OnProgress(-12, message, 0, count);
            break;
        }
        case -2: progressor->Reset(); break;
        // Any code not listed above counts as one step.
        default: progressor->Step(); break;
        }
    } catch (...) {
        // The legacy engine must never see an exception.
    }
    return 0;
}
