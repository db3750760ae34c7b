/*
 * Fills in dwLength, which GlobalMemoryStatusEx requires, and answers FALSE for null.
 */
#include "platform/tolvek/system.h"

BOOL YbGlobalMemoryStatusEx(MEMORYSTATUSEX* status) noexcept {
    if (!status) return FALSE;
    status->dwLength = sizeof(MEMORYSTATUSEX);
    return GlobalMemoryStatusEx(status);
}
