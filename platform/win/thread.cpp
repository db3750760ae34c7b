/*
 * Keeps a thread's id, id override and last error in thread-local variables, so these need no
 * locking. Ids come from one atomic counter on first request. The thread count combines the CPU
 * affinity, read afresh on each call, with a process-wide limit.
 */
#include "platform/win/thread.h"

#include "platform/com/utf16.h"

#include <atomic>
#include <cstdlib>
#include <chrono>
#include <thread>
#include <sched.h>
#include <unistd.h>

namespace {
std::atomic<DWORD> s_nextThreadId{1};
std::atomic<uint32_t> s_threadLimit{0};
thread_local DWORD t_threadId = 0;
thread_local DWORD t_threadIdOverride = 0;
thread_local DWORD t_lastError = 0;
}  // namespace

DWORD GetCurrentThreadId() noexcept {
    // The override is tested first, so a pinned thread does not use up a number from the counter.
    if (t_threadIdOverride) return t_threadIdOverride;
    if (t_threadId == 0) t_threadId = s_nextThreadId.fetch_add(1);
    return t_threadId;
}

DWORD GetCurrentProcessId() noexcept { return static_cast<DWORD>(::getpid()); }

void Sleep(DWORD milliseconds) noexcept {
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

DWORD GetLastError() noexcept { return t_lastError; }
void SetLastError(DWORD error) noexcept { t_lastError = error; }

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) noexcept {
    try {
        const char* value = name ? std::getenv(dalk::WideToUtf8(name).c_str()) : nullptr;
        if (!value) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        std::wstring text = dalk::Utf8ToWide(value);
        // For the value "abc", a size of 4 copies the text and returns 3, while a size of 3
        // returns 4 and leaves the buffer untouched.
        if (!buffer || text.size() + 1 > size) return static_cast<DWORD>(text.size() + 1);
        text.copy(buffer, text.size());
        buffer[text.size()] = L'\0';
        return static_cast<DWORD>(text.size());
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return 0;
    }
}

namespace dalk::win {
void SetThreadIdOverride(DWORD id) noexcept { t_threadIdOverride = id; }
uint32_t AffinityThreadCount() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int n = CPU_COUNT(&set);
        if (n > 0) return static_cast<uint32_t>(n);
    }
    // Used when the affinity query fails; hardware_concurrency may itself answer 0, hence the
    // minimum of 1.
    const unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}
uint32_t HardwareThreadCount() noexcept {
    const uint32_t affinity = AffinityThreadCount();
    const uint32_t limit = s_threadLimit.load(std::memory_order_relaxed);
    // The limit can only lower the count: with 8 processors, a limit of 4 gives 4, and 16 or 0
    // gives 8.
    return limit != 0 && limit < affinity ? limit : affinity;
}
void SetThreadLimit(uint32_t limit) noexcept { s_threadLimit.store(limit, std::memory_order_relaxed); }
}  // namespace dalk::win
