/*
 * Requests the grid engine's class factory and filters the shared static win::NamedMutexLog, which
 * InfoLockLog switches on for its lifetime, down to acquired INFO locks.
 */
#include "tests/support/info_locks.h"

#include "platform/win/sync.h"
#include "server/class_map.h"
#include "server/module.h"

#include <gtest/gtest.h>

namespace dalk::test {

void StartLibrary() {
    IClassFactory* factory = nullptr;
    // A failed ASSERT_EQ returns from this function, so Release is not reached without a factory.
    ASSERT_EQ(S_OK, DllGetClassObject(kClsidGridEngine, uuidof<IClassFactory>(), reinterpret_cast<void**>(&factory)));
    factory->Release();
}

InfoLockLog::InfoLockLog() {
    win::NamedMutexLog::Clear();
    win::NamedMutexLog::Enable(true);
}

InfoLockLog::~InfoLockLog() { win::NamedMutexLog::Enable(false); }

void InfoLockLog::Clear() { win::NamedMutexLog::Clear(); }

std::vector<std::wstring> InfoLockLog::Acquired() {
    std::vector<std::wstring> names;
    // rfind from position 0 matches only at the start, making this a prefix test.
    for (const auto& entry : win::NamedMutexLog::Entries())
        if (entry.event == win::MutexEvent::Acquire && entry.name.rfind(L"INFO_", 0) == 0) names.push_back(entry.name);
    return names;
}

}  // namespace dalk::test
