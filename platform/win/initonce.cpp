/*
 * Runs an initialisation once per object by moving its state from 0 to 1 to 2 under one lock
 * shared by all objects. InitOnceBeginInitialize hands the work to one caller and holds the others
 * until InitOnceComplete either publishes the context or puts the state back to 0.
 * InitOnceExecuteOnce joins the two around a callback.
 */
#include "platform/win/initonce.h"

#include "platform/win/thread.h"

#include <condition_variable>
#include <mutex>

namespace {
// One lock and condition for all objects: initialisations are rare and short to wait on.
std::mutex s_lock;
std::condition_variable s_done;
std::atomic<bool> s_beginFails{false};
std::atomic<bool> s_completeFails{false};
}  // namespace

BOOL InitOnceBeginInitialize(PINIT_ONCE once, DWORD flags, BOOL* pending, void** context) {
    // The exchange spends the injected failure, so it hits one call; a call already refused for
    // its arguments leaves it set.
    if (!once || !pending || (flags & INIT_ONCE_ASYNC) || s_beginFails.exchange(false)) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return FALSE;
    }
    std::unique_lock guard(s_lock);
    if (flags & INIT_ONCE_CHECK_ONLY) {
        if (once->state.load() != 2) {
            SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
            return FALSE;
        }
        *pending = FALSE;
        if (context) *context = once->context;
        return TRUE;
    }
    // After a failed run the state is 0: the first waiter to get the lock takes the work over and
    // sets 1, and the others go on waiting.
    s_done.wait(guard, [once] { return once->state.load() != 1; });
    if (once->state.load() == 2) {
        *pending = FALSE;
        if (context) *context = once->context;
        return TRUE;
    }
    once->state.store(1);
    *pending = TRUE;
    return TRUE;
}

BOOL InitOnceComplete(PINIT_ONCE once, DWORD flags, void* context) {
    if (!once || s_completeFails.exchange(false)) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return FALSE;
    }
    std::lock_guard guard(s_lock);
    if (once->state.load() != 1) {
        SetLastError(static_cast<DWORD>(ERROR_INVALID_PARAMETER));
        return FALSE;
    }
    if (flags & INIT_ONCE_INIT_FAILED) {
        once->state.store(0);
    } else {
        once->context = context;
        once->state.store(2);
    }
    // All must wake, because waiters of other objects share this condition and a single wake-up
    // could go to one of them.
    s_done.notify_all();
    return TRUE;
}

BOOL InitOnceExecuteOnce(PINIT_ONCE once, PINIT_ONCE_FN fn, void* parameter, void** context) {
    BOOL pending = FALSE;
    if (!fn || !InitOnceBeginInitialize(once, 0, &pending, context)) return FALSE;
    if (!pending) return TRUE;
    void* result = nullptr;
    // The lock is not held here, so fn may initialise other objects; beginning the same one again
    // would wait for itself.
    BOOL ok = fn(once, parameter, &result);
    InitOnceComplete(once, ok ? 0 : INIT_ONCE_INIT_FAILED, result);
    if (ok && context) *context = result;
    return ok;
}

namespace dalk::win {
void SetInitOnceFailure(bool beginFails, bool completeFails) {
    s_beginFails.store(beginFails);
    s_completeFails.store(completeFails);
}
}  // namespace dalk::win
