// One-time initialisation with the Windows INIT_ONCE contract: exactly one caller runs the
// initialisation, concurrent callers wait until it is complete. Tests can make the begin
// or the complete step fail to reach the fail-fast and abort paths of their callers.
#pragma once

#include "platform/com/types.h"

#include <atomic>

struct INIT_ONCE {
    std::atomic<int32_t> state{0};  // 0 not started, 1 running, 2 done
    void* context = nullptr;
};
using PINIT_ONCE = INIT_ONCE*;
using PINIT_ONCE_FN = BOOL (*)(PINIT_ONCE once, void* parameter, void** context);

constexpr DWORD INIT_ONCE_CHECK_ONLY = 0x1;
constexpr DWORD INIT_ONCE_ASYNC = 0x2;        // not supported: the call fails
constexpr DWORD INIT_ONCE_INIT_FAILED = 0x4;  // for InitOnceComplete: undo, the next caller runs it

// Synchronous begin: *pending = TRUE when this caller must run the initialisation and
// then call InitOnceComplete; FALSE when it is already complete. With CHECK_ONLY it only
// tells whether it is complete (FALSE result when not).
BOOL InitOnceBeginInitialize(PINIT_ONCE once, DWORD flags, BOOL* pending, void** context);
BOOL InitOnceComplete(PINIT_ONCE once, DWORD flags, void* context);
// Runs fn once; a FALSE answer of fn leaves the object to be tried again.
BOOL InitOnceExecuteOnce(PINIT_ONCE once, PINIT_ONCE_FN fn, void* parameter, void** context);

namespace dalk::win {
// While set, the next InitOnceBeginInitialize / InitOnceComplete answers FALSE (tests).
void SetInitOnceFailure(bool beginFails, bool completeFails);
}  // namespace dalk::win
