// Tolvek's locks: YbCriticalSection (recursive, in-process), YbMutex (a named kernel mutex,
// shared by name within the process and recursive for its owner), YbAutoLock (scoped hold
// of either, releasable early) and YbKernel::Wait.
//
// A YbMutex remembers how often the calling thread acquired it through this object (by
// YbAutoLock or YbKernel::Wait) and releases what is still held when it is destroyed, so
// "guard, then YbKernel::Wait" and early returns never leave the mutex owned.
#pragma once

#include "platform/win/sync.h"

#include <string>

class YbLockable {
public:
    virtual void Lock() = 0;
    virtual void Unlock() = 0;
protected:
    ~YbLockable() = default;
};

class YbCriticalSection : public YbLockable {
public:
    YbCriticalSection() = default;
    explicit YbCriticalSection(DWORD /*spinCount*/) {}
    YbCriticalSection(const YbCriticalSection&) = delete;
    YbCriticalSection& operator=(const YbCriticalSection&) = delete;
    void Lock() override { m_cs.Enter(); }
    void Unlock() override { m_cs.Leave(); }
    bool TryLock() { return m_cs.TryEnter(); }
private:
    dalk::win::CriticalSection m_cs;
};

class YbMutex : public YbLockable {
public:
    // As CreateMutexW: security ignored, a null name makes an unnamed mutex.
    YbMutex(BOOL initialOwner, const wchar_t* name, void* security = nullptr) noexcept;
    explicit YbMutex(const wchar_t* name) noexcept : YbMutex(FALSE, name) {}
    YbMutex(const YbMutex&) = delete;
    YbMutex& operator=(const YbMutex&) = delete;
    ~YbMutex();

    bool IsValid() const noexcept { return m_handle != nullptr; }
    HANDLE GetHandle() const noexcept { return m_handle; }
    const std::wstring& GetName() const noexcept { return m_name; }
    // Waits without a limit (an abandoned mutex counts as acquired).
    void Lock() override;
    void Unlock() override;
    // WaitForSingleObject's answer; an acquisition is remembered.
    DWORD Wait(DWORD milliseconds) noexcept;

private:
    HANDLE m_handle = nullptr;
    std::wstring m_name;
    int m_held = 0;  // acquisitions through this object not yet released
};

class YbAutoLock {
public:
    explicit YbAutoLock(YbLockable& lock) : m_lock(&lock) { m_lock->Lock(); }
    explicit YbAutoLock(YbLockable* lock) : m_lock(lock) { if (m_lock) m_lock->Lock(); }
    YbAutoLock(const YbAutoLock&) = delete;
    YbAutoLock& operator=(const YbAutoLock&) = delete;
    ~YbAutoLock() { Unlock(); }
    // Early release; the destructor then does nothing.
    void Unlock() { if (m_lock) { m_lock->Unlock(); m_lock = nullptr; } }
    void Release() { Unlock(); }
private:
    YbLockable* m_lock;
};

struct YbKernel {
    static DWORD Wait(YbMutex& mutex, DWORD milliseconds) noexcept { return mutex.Wait(milliseconds); }
    static DWORD Wait(HANDLE handle, DWORD milliseconds) noexcept { return WaitForSingleObject(handle, milliseconds); }
};
