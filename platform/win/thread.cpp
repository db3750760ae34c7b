#include "platform/win/thread.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <unistd.h>

namespace {
std::atomic<DWORD> s_nextThreadId{1};
thread_local DWORD t_threadId = 0;
thread_local DWORD t_threadIdOverride = 0;
thread_local DWORD t_lastError = 0;
}  // namespace

DWORD GetCurrentThreadId() noexcept {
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

namespace dalk::win {
void SetThreadIdOverride(DWORD id) noexcept { t_threadIdOverride = id; }
DWORD HardwareThreadCount() noexcept {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}
}  // namespace dalk::win
