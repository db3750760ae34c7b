// Direct calls into the legacy routines (the contour tracer, the cell reader, krigeCC) from
// the grid object and the band: anything they throw ends the call with message 10073, after
// the floating-point environment is put back to its default (the routines may leave it
// changed when they fail midway).
#pragma once

#include "grid/statement_traits.h"
#include "platform/pramlet/pramlet.h"

#include <cfenv>

namespace dalk::analysis {

inline constexpr LONG kMsgLegacyFailed = 10073;

template <class Fn>
HRESULT GuardLegacyCall(const CLSID& clsid, Fn&& call) noexcept {
    try {
        return call();
    } catch (...) {
        std::fesetenv(FE_DFL_ENV);
        try {
            return VUErrorMgr::SetGpmMessage(kStateMessageResult, kMsgLegacyFailed, clsid);
        } catch (...) {
            return kStateMessageResult;
        }
    }
}

}  // namespace dalk::analysis
