// Cancellation and progress: the track cancel that long operations poll once per block, and
// the progressors that they tell how far they are. The host's objects record what they are
// told (track_cancel.h) so that tests and the example host can read it back.
#pragma once

#include "platform/com/unknown.h"

struct IProgressor;

DALK_INTERFACE_(ITrackCancel, IUnknown, "{34C20005-4D3C-11D0-92D8-00805F7C28B0}") {
    virtual HRESULT Cancel() = 0;                                      // 3: later Continue answers false
    virtual HRESULT Reset() = 0;                                       // 4
    virtual HRESULT putref_Progressor(IProgressor* progressor) = 0;    // 5
    virtual HRESULT get_Progressor(IProgressor** progressor) = 0;      // 6: S_FALSE and null if none
    virtual HRESULT put_CheckTime(LONG milliseconds) = 0;              // 7
    virtual HRESULT get_CheckTime(LONG* milliseconds) = 0;             // 8
    virtual HRESULT Continue(VARIANT_BOOL* go) = 0;                    // 9
};

DALK_INTERFACE_(IProgressor, IUnknown, "{3141F2F1-38E2-11D1-8809-080009EC732A}") {
    virtual HRESULT put_Message(BSTR message) = 0;                     // 3
    virtual HRESULT get_Message(BSTR* message) = 0;                    // 4
    virtual HRESULT Show() = 0;                                        // 5
    virtual HRESULT Step() = 0;                                        // 6
    virtual HRESULT Hide() = 0;                                        // 7
};

DALK_INTERFACE_(IStepProgressor, IProgressor, "{CCDAD2C7-8EBC-11D1-8732-0000F8751720}") {
    virtual HRESULT put_MinRange(LONG v) = 0;                          // 8
    virtual HRESULT get_MinRange(LONG* v) = 0;                         // 9
    virtual HRESULT put_MaxRange(LONG v) = 0;                          // 10
    virtual HRESULT get_MaxRange(LONG* v) = 0;                         // 11
    virtual HRESULT put_StepValue(LONG v) = 0;                         // 12
    virtual HRESULT get_StepValue(LONG* v) = 0;                        // 13
    virtual HRESULT put_Position(LONG v) = 0;                          // 14
    virtual HRESULT get_Position(LONG* v) = 0;                         // 15
    virtual HRESULT OffsetPosition(LONG delta, LONG* old) = 0;         // 16
};
