// VUProgressor: the calling thread's relay between the legacy engine's progress events and
// the host's cancel tracker. Callers hand it the tracker before a statement; the legacy
// progress hook (LegacyProgressCallback, slot 1 of the grid I/O call table) feeds it events;
// a "stop" from the tracker becomes the legacy break signal and a recorded cancel that the
// caller reads after the statement fails. The block-parallel drivers also take the thread's
// tracker from it and step it once per block. One instance per thread (singleton factory).
#pragma once

#include "platform/com/unknown.h"
#include "platform/host/progress.h"
#include "server/unknown.h"

#include <cstdint>

DALK_INTERFACE_(IVUProgressor, IUnknown, "{E8B3EA03-84B9-49C8-820F-EA43E5C6A0BD}") {
    virtual HRESULT putref_TrackCancel(ITrackCancel* tracker) = 0;
    virtual HRESULT OnProgress(LONG code, BSTR text, LONG value, LONG count) = 0;
    virtual HRESULT Reset() = 0;
    virtual HRESULT Step() = 0;
    virtual HRESULT ShowMessage(BSTR text) = 0;
    virtual HRESULT get_Cancelled(VARIANT_BOOL* cancelled) = 0;
    virtual HRESULT get_TrackCancel(ITrackCancel** tracker) = 0;
};

// The host's plain progress object, used when no tracker is held: begin-and-end, start
// (1, total) and step (position; non-zero means stop), in that slot order.
DALK_INTERFACE_(IDefaultProgress, IUnknown, "{6C58CB80-5834-11D4-8D9B-00C04F5B87B2}") {
    virtual HRESULT BeginEnd() = 0;
    virtual HRESULT Start(LONG first, LONG total) = 0;
    virtual HRESULT StepTo(LONG position, LONG* stop) = 0;
};

namespace dalk {

inline constexpr CLSID kClsidDefaultProgress = ParseGuid("{83220700-5844-11D4-8D9B-00C04F5B87B2}");

class VUProgressor : public Unknown, public IVUProgressor {
public:
    explicit VUProgressor(IUnknown* outer) noexcept : Unknown(outer) {}
    ~VUProgressor() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"VUProgressor"; }
    HRESULT GetClassID(CLSID* clsid) override;

    HRESULT putref_TrackCancel(ITrackCancel* tracker) override;
    HRESULT OnProgress(LONG code, BSTR text, LONG value, LONG count) override;
    HRESULT Reset() override;
    HRESULT Step() override;
    HRESULT ShowMessage(BSTR text) override;
    HRESULT get_Cancelled(VARIANT_BOOL* cancelled) override;
    HRESULT get_TrackCancel(ITrackCancel** tracker) override;

    // Moves the step progressor to the position (and remembers it); nothing without one.
    virtual HRESULT SetPosition(LONG position);

private:
    // E_FAIL after sending the break signal when the tracker says stop; else S_OK.
    HRESULT CheckCancel();
    HRESULT Cancel();

    int32_t m_position = 0;
    int32_t m_cancelled = 0;
    ComPtr<ITrackCancel> m_tracker;
    ComPtr<IDefaultProgress> m_defaultProgress;
    ComPtr<IStepProgressor> m_stepProgressor;
    ComPtr<IProgressor> m_messageDisplay;
};

}  // namespace dalk

// The legacy grid I/O library's progress hook (slot 1 of GRIDIO_Call). Always 0.
extern "C" int32_t LegacyProgressCallback(int32_t code, const char* text, uint32_t value, int32_t count);
