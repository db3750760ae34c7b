#include "platform/win/thread.h"

#include "platform/com/utf16.h"

#include <atomic>
#include <cstdlib>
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

DWORD GetEnvironmentVariableW(LPCWSTR name, LPWSTR buffer, DWORD size) noexcept {
    try {
        const char* value = name ? std::getenv(dalk::WideToUtf8(name).c_str()) : nullptr;
        if (!value) {
            SetLastError(ERROR_ENVVAR_NOT_FOUND);
            return 0;
        }
        std::wstring text = dalk::Utf8ToWide(value);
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
DWORD HardwareThreadCount() noexcept {
    unsigned n = std::thread::hardware_concurrency();
    return n ? n : 1;
}
}  // namespace dalk::win
