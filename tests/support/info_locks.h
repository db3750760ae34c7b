// Test fixtures for the INFO-table work of the legacy libraries: the first class request
// (which fills the INFO slots), and the INFO locks that the calling threads took while a
// log is held.
#pragma once

#include <string>
#include <vector>

namespace dalk::test {

// Makes a class request, so that the legacy call tables hold the library's hooks.
void StartLibrary();

// Logs named-mutex acquisitions for its lifetime.
class InfoLockLog {
public:
    InfoLockLog();
    ~InfoLockLog();
    InfoLockLog(const InfoLockLog&) = delete;
    InfoLockLog& operator=(const InfoLockLog&) = delete;
    void Clear();
    // The INFO locks acquired since the log began or was cleared, in order.
    static std::vector<std::wstring> Acquired();
};

}  // namespace dalk::test
