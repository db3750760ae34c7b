// Locks: recursive critical sections, interlocked operations and process-local named
// mutexes with the Windows answers. A named mutex is shared by name within the process
// (CreateMutexW of an existing name opens it and sets ERROR_ALREADY_EXISTS), recursive for
// its owning thread, and abandoned when its owner thread ends while holding it. Tests can
// switch on NamedMutexLog to see the order of acquisitions and releases.
#pragma once

#include "platform/com/types.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace dalk::win {

// A recursive lock owned by one thread at a time.
class CriticalSection {
public:
    CriticalSection() = default;
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;
    void Enter() { m_mutex.lock(); }
    bool TryEnter() { return m_mutex.try_lock(); }
    void Leave() { m_mutex.unlock(); }
    // std::lock_guard compatibility
    void lock() { Enter(); }
    bool try_lock() { return TryEnter(); }
    void unlock() { Leave(); }
private:
    std::recursive_mutex m_mutex;
};

enum class MutexEvent { Acquire, Release };
struct NamedMutexLogEntry {
    std::wstring name;
    MutexEvent event;
    DWORD threadId;
};
// Log of named-mutex acquisitions and releases (recursive ones included), off by default.
class NamedMutexLog {
public:
    static void Enable(bool on) noexcept;
    static bool Enabled() noexcept;
    static void Clear() noexcept;
    static std::vector<NamedMutexLogEntry> Entries();
};

}  // namespace dalk::win

// The Windows structure is stood in by the lock itself; Initialize/Delete are kept for
// callers that manage it as a plain structure.
using CRITICAL_SECTION = dalk::win::CriticalSection;
using LPCRITICAL_SECTION = CRITICAL_SECTION*;
void InitializeCriticalSection(CRITICAL_SECTION* cs) noexcept;
BOOL InitializeCriticalSectionAndSpinCount(CRITICAL_SECTION* cs, DWORD spinCount) noexcept;
void EnterCriticalSection(CRITICAL_SECTION* cs) noexcept;
BOOL TryEnterCriticalSection(CRITICAL_SECTION* cs) noexcept;
void LeaveCriticalSection(CRITICAL_SECTION* cs) noexcept;
void DeleteCriticalSection(CRITICAL_SECTION* cs) noexcept;

// Interlocked operations (sequentially consistent); they answer the new value, except
// Exchange and CompareExchange, which answer the old one.
LONG InterlockedIncrement(volatile LONG* target) noexcept;
LONG InterlockedDecrement(volatile LONG* target) noexcept;
LONG InterlockedExchange(volatile LONG* target, LONG value) noexcept;
LONG InterlockedExchangeAdd(volatile LONG* target, LONG value) noexcept;
LONG InterlockedCompareExchange(volatile LONG* target, LONG exchange, LONG comparand) noexcept;
void* InterlockedExchangePointer(void* volatile* target, void* value) noexcept;
void* InterlockedCompareExchangePointer(void* volatile* target, void* exchange, void* comparand) noexcept;
void MemoryBarrier() noexcept;

// Waits and handles.
constexpr DWORD INFINITE = 0xFFFFFFFFu;
constexpr DWORD WAIT_OBJECT_0 = 0x0;
constexpr DWORD WAIT_ABANDONED = 0x80;
constexpr DWORD WAIT_TIMEOUT = 0x102;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFu;
constexpr DWORD SYNCHRONIZE = 0x00100000;
constexpr DWORD MUTEX_ALL_ACCESS = 0x001F0001;
inline HANDLE const INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

// security is ignored. A null or empty name makes an unnamed mutex. Initial ownership is
// granted only when the mutex is new. Null on failure (GetLastError tells why).
HANDLE CreateMutexW(void* security, BOOL initialOwner, LPCWSTR name) noexcept;
// Null with ERROR_FILE_NOT_FOUND when no mutex of that name exists.
HANDLE OpenMutexW(DWORD access, BOOL inherit, LPCWSTR name) noexcept;
// FALSE with ERROR_NOT_OWNER when the calling thread does not own it.
BOOL ReleaseMutex(HANDLE mutex) noexcept;
// WAIT_OBJECT_0, WAIT_TIMEOUT, WAIT_ABANDONED (the previous owner ended holding it; the
// caller owns it now) or WAIT_FAILED for a bad handle.
DWORD WaitForSingleObject(HANDLE handle, DWORD milliseconds) noexcept;
// A handle from CreateMutexW/OpenMutexW; the mutex lives while a handle is open.
BOOL CloseHandle(HANDLE handle) noexcept;
