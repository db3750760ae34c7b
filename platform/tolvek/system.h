// Tolvek's system queries.
#pragma once

#include "platform/win/memory_status.h"

// GlobalMemoryStatusEx with dwLength set for the caller.
BOOL YbGlobalMemoryStatusEx(MEMORYSTATUSEX* status) noexcept;
