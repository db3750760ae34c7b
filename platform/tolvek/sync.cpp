/*
 * Wraps a kernel mutex and counts the acquisitions made through the object. Wait raises the count,
 * Unlock lowers it, and the destructor releases whatever remains.
 */
#include "platform/tolvek/sync.h"

#include "platform/win/thread.h"

YbMutex::YbMutex(BOOL initialOwner, const wchar_t* name, void* security) noexcept
    : m_handle(CreateMutexW(security, initialOwner, name)) {
    try {
        m_name = name ? name : L"";
    } catch (...) {
    }
    // Initial ownership is granted only to the creator of a new mutex.
    if (m_handle && initialOwner && GetLastError() != static_cast<DWORD>(ERROR_ALREADY_EXISTS)) m_held = 1;
}

YbMutex::~YbMutex() {
    if (!m_handle) return;
    while (m_held > 0 && ReleaseMutex(m_handle)) --m_held;
    CloseHandle(m_handle);
}

void YbMutex::Lock() { Wait(INFINITE); }

void YbMutex::Unlock() {
    // The count drops only when the release succeeds; with nothing held, the call does nothing.
    if (m_handle && m_held > 0 && ReleaseMutex(m_handle)) --m_held;
}

DWORD YbMutex::Wait(DWORD milliseconds) noexcept {
    if (!m_handle) return WAIT_FAILED;
    DWORD result = WaitForSingleObject(m_handle, milliseconds);
    // An abandoned mutex also passes ownership to the waiter, so it needs a matching release.
    if (result == WAIT_OBJECT_0 || result == WAIT_ABANDONED) ++m_held;
    return result;
}
