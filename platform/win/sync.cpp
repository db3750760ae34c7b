/*
 * Implements mutex handles over shared state objects, next to thin wrappers for critical sections
 * and atomic operations. A handle is looked up in a process-wide table, which yields a shared
 * pointer to the mutex state; owner, recursion count and abandoned flag then change under that
 * state's own lock, and waiters sleep on its condition variable. The table lock is released before
 * a state lock is taken, so a blocked wait does not hold up calls on other handles. Each thread
 * also remembers the mutexes it acquired, so that its exit can abandon those it still owns.
 */
#include "platform/win/sync.h"

#include "platform/win/thread.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <new>
#include <unordered_set>

namespace {

// Ownership is tracked by an internal per-thread token, not GetCurrentThreadId, so that a
// test's thread-id override cannot make two threads look like one owner.
std::atomic<uint64_t> s_nextToken{1};
// Zero means that no token has been assigned yet. The counter starts at 1, so a real token cannot
// be mistaken for the free-owner value 0 in MutexState.
thread_local uint64_t t_token = 0;
uint64_t ThreadToken() {
    if (t_token == 0) t_token = s_nextToken.fetch_add(1);
    return t_token;
}

// The fields owner, recursion and abandoned are guarded by mutex, which is held only briefly and
// not for as long as a caller owns the Windows mutex. The name is set before the state is shared
// and stays unchanged afterwards.
struct MutexState {
    std::wstring name;
    std::mutex mutex;
    std::condition_variable released;
    uint64_t owner = 0;  // 0: free
    int recursion = 0;
    bool abandoned = false;
};

// Each create or open makes its own handle, and handles to one mutex share the state. Closing one
// handle therefore leaves the others usable.
struct MutexHandle {
    std::shared_ptr<MutexState> state;
};

struct Kernel {
    std::mutex mutex;
    // Weak entries let the last handle end a mutex's life although its name is still listed. An
    // expired entry counts as a missing name.
    std::map<std::wstring, std::weak_ptr<MutexState>> byName;
    std::unordered_set<MutexHandle*> handles;
};
Kernel& TheKernel() {
    static Kernel* kernel = new Kernel();  // outlives every thread-exit hook
    return *kernel;
}

struct LogState {
    std::mutex mutex;
    std::vector<dalk::win::NamedMutexLogEntry> entries;
    std::atomic<bool> enabled{false};
};
LogState& TheLog() {
    static LogState* log = new LogState();
    return *log;
}

// Mutex operations call this with the state's lock held, so the entries of one mutex appear in the
// order in which its ownership changed. The enabled flag is read before the log lock is taken,
// which keeps a disabled log cheap. Unnamed mutexes are not recorded.
void Record(const MutexState& state, dalk::win::MutexEvent event) {
    LogState& log = TheLog();
    if (!log.enabled.load() || state.name.empty()) return;
    try {
        std::lock_guard lock(log.mutex);
        log.entries.push_back({state.name, event, GetCurrentThreadId()});
    } catch (...) {
        // the log is a test aid; losing an entry must not fail the lock
    }
}

// Mutexes the thread owns, abandoned when it ends.
struct OwnedMutexes {
    std::vector<std::weak_ptr<MutexState>> states;
    ~OwnedMutexes() {
        // The list also holds mutexes that were released long ago, so only those whose owner is
        // still this thread's token are abandoned. States that have already been destroyed fail
        // the weak lock and are skipped.
        uint64_t me = ThreadToken();
        for (auto& weak : states) {
            if (auto state = weak.lock()) {
                std::lock_guard lock(state->mutex);
                if (state->owner == me) {
                    state->owner = 0;
                    state->recursion = 0;
                    state->abandoned = true;
                    state->released.notify_one();
                }
            }
        }
    }
};
thread_local OwnedMutexes t_owned;

// Adds the state to the thread's exit list once, however often it is acquired, and drops expired
// entries on the way so that the list does not keep growing. The weak pointers do not prolong a
// mutex's life.
void NoteOwned(const std::shared_ptr<MutexState>& state) {
    try {
        for (auto it = t_owned.states.begin(); it != t_owned.states.end();) {
            if (it->expired()) it = t_owned.states.erase(it);
            else if (it->lock() == state) return;
            else ++it;
        }
        t_owned.states.push_back(state);
    } catch (...) {
    }
}

// Checks the pointer against the table before dereferencing it, so a value that is not listed
// gives null. The returned shared pointer keeps the state alive during the caller's operation,
// even if another thread closes the handle meanwhile.
std::shared_ptr<MutexState> StateOf(HANDLE handle) {
    Kernel& kernel = TheKernel();
    std::lock_guard lock(kernel.mutex);
    auto* h = static_cast<MutexHandle*>(handle);
    if (!handle || !kernel.handles.count(h)) return nullptr;
    return h->state;
}

HANDLE NewHandle(std::shared_ptr<MutexState> state) {
    auto* h = new MutexHandle{std::move(state)};
    TheKernel().handles.insert(h);  // caller holds the kernel lock
    return h;
}

}  // namespace

namespace dalk::win {
void NamedMutexLog::Enable(bool on) noexcept { TheLog().enabled = on; }
bool NamedMutexLog::Enabled() noexcept { return TheLog().enabled.load(); }
void NamedMutexLog::Clear() noexcept {
    std::lock_guard lock(TheLog().mutex);
    TheLog().entries.clear();
}
std::vector<NamedMutexLogEntry> NamedMutexLog::Entries() {
    std::lock_guard lock(TheLog().mutex);
    return TheLog().entries;
}
}  // namespace dalk::win

// The lock's constructor has already prepared it and its destructor cleans it up, so the
// initialize and delete calls do nothing, and the spin count is ignored.
void InitializeCriticalSection(CRITICAL_SECTION*) noexcept {}
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION*, DWORD) noexcept { return TRUE; }
void EnterCriticalSection(CRITICAL_SECTION* cs) noexcept { cs->Enter(); }
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) noexcept { return cs->TryEnter() ? TRUE : FALSE; }
void LeaveCriticalSection(CRITICAL_SECTION* cs) noexcept { cs->Leave(); }
void DeleteCriticalSection(CRITICAL_SECTION*) noexcept {}

LONG InterlockedIncrement(volatile LONG* target) noexcept { return __atomic_add_fetch(target, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedDecrement(volatile LONG* target) noexcept { return __atomic_sub_fetch(target, 1, __ATOMIC_SEQ_CST); }
LONG InterlockedExchange(volatile LONG* target, LONG value) noexcept { return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST); }
// Answers the value before the addition: adding 5 to 10 stores 15 and returns 10.
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) noexcept { return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST); }
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) noexcept {
    // On a mismatch the builtin writes the value it found into comparand; on a match comparand
    // already equals it. With 7 in the target and a comparand of 5, the target stays 7 and 7 is
    // returned.
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;  // the value found
}
void* InterlockedExchangePointer(void* volatile* target, void* value) noexcept {
    return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}
void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand) noexcept {
    __atomic_compare_exchange_n(target, &comparand, exchange, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return comparand;
}
void MemoryBarrier() noexcept { __atomic_thread_fence(__ATOMIC_SEQ_CST); }

HANDLE CreateMutexW(void* /*security*/, BOOL initialOwner, LPCWSTR name) noexcept {
    try {
        Kernel& kernel = TheKernel();
        std::shared_ptr<MutexState> state;
        HANDLE handle = nullptr;
        bool existed = false;
        {
            // Lookup, creation and handle registration share one lock, so two threads creating the
            // same name at once end up with one state.
            std::lock_guard lock(kernel.mutex);
            std::wstring key = name ? name : L"";
            if (!key.empty()) {
                auto it = kernel.byName.find(key);
                if (it != kernel.byName.end()) state = it->second.lock();
                existed = state != nullptr;
            }
            if (!state) {
                state = std::make_shared<MutexState>();
                state->name = key;
                if (!key.empty()) kernel.byName[key] = state;
            }
            handle = NewHandle(state);
        }
        if (initialOwner && !existed) {
            std::lock_guard lock(state->mutex);
            state->owner = ThreadToken();
            state->recursion = 1;
            NoteOwned(state);
            Record(*state, dalk::win::MutexEvent::Acquire);
        }
        // Set on success too, because a valid handle alone does not tell the caller whether the
        // mutex is new or was opened.
        SetLastError(existed ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
        return handle;
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

HANDLE OpenMutexW(DWORD /*access*/, BOOL /*inherit*/, LPCWSTR name) noexcept {
    if (!name || !*name) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    try {
        Kernel& kernel = TheKernel();
        std::lock_guard lock(kernel.mutex);
        auto it = kernel.byName.find(name);
        std::shared_ptr<MutexState> state = it == kernel.byName.end() ? nullptr : it->second.lock();
        if (!state) {
            SetLastError(ERROR_FILE_NOT_FOUND);
            return nullptr;
        }
        SetLastError(ERROR_SUCCESS);
        return NewHandle(std::move(state));
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
}

BOOL ReleaseMutex(HANDLE mutex) noexcept {
    std::shared_ptr<MutexState> state = StateOf(mutex);
    if (!state) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    std::lock_guard lock(state->mutex);
    if (state->owner != ThreadToken()) {
        SetLastError(ERROR_NOT_OWNER);
        return FALSE;
    }
    Record(*state, dalk::win::MutexEvent::Release);
    // Only the release that matches the first acquisition frees the mutex: after two waits by the
    // owner, the count goes from 2 to 1 and then to 0. Waking one waiter is enough, since only one
    // can become owner.
    if (--state->recursion == 0) {
        state->owner = 0;
        state->released.notify_one();
    }
    return TRUE;
}

DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept {
    std::shared_ptr<MutexState> state = StateOf(handle);
    if (!state) {
        SetLastError(ERROR_INVALID_HANDLE);
        return WAIT_FAILED;
    }
    uint64_t me = ThreadToken();
    std::unique_lock lock(state->mutex);
    // The owner is granted the mutex again without waiting, whatever the timeout, and must release
    // it once more.
    if (state->owner == me) {
        ++state->recursion;
        Record(*state, dalk::win::MutexEvent::Acquire);
        return WAIT_OBJECT_0;
    }
    // The test runs under the state's lock before sleeping and after every wakeup, so a spurious
    // wakeup or another thread getting there first just continues the wait. A timeout of 0 becomes
    // a simple poll.
    auto isFree = [&] { return state->owner == 0; };
    if (milliseconds == INFINITE) {
        state->released.wait(lock, isFree);
    } else if (!state->released.wait_for(lock, std::chrono::milliseconds(milliseconds), isFree)) {
        return WAIT_TIMEOUT;
    }
    state->owner = me;
    state->recursion = 1;
    bool abandoned = state->abandoned;
    // Cleared on acquisition, so only the first owner after the abandonment is told of it.
    state->abandoned = false;
    NoteOwned(state);
    Record(*state, dalk::win::MutexEvent::Acquire);
    return abandoned ? WAIT_ABANDONED : WAIT_OBJECT_0;
}

BOOL CloseHandle(HANDLE handle) noexcept {
    Kernel& kernel = TheKernel();
    // Declared outside the locked block so that a final destruction of the state happens after the
    // table lock is released.
    std::shared_ptr<MutexState> last;
    {
        std::lock_guard lock(kernel.mutex);
        auto* h = static_cast<MutexHandle*>(handle);
        if (!handle || !kernel.handles.erase(h)) {
            SetLastError(ERROR_INVALID_HANDLE);
            return FALSE;
        }
        last = std::move(h->state);
        delete h;
        // A count of one means that no other handle and no call in progress holds the state, so
        // the name can go. Otherwise the entry stays, and once it has expired CreateMutexW
        // replaces it.
        if (last.use_count() == 1 && !last->name.empty()) {
            auto it = kernel.byName.find(last->name);
            if (it != kernel.byName.end() && it->second.lock() == last) kernel.byName.erase(it);
        }
    }
    return TRUE;
}
