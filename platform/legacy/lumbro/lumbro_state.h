// The base library's process-wide state as the engine sees it: appending to the
// pending-message list, the break flag the engine polls, and the workspace. Used by the
// statement runner and the grid I/O routines (platform/legacy/velkor, dravis).
#pragma once

#include <cstdint>
#include <string>

namespace dalk::legacy {

void AppendPendingMessage(int32_t severity, const std::string& text);

// True once brksigC was called since the last ClearBreakFlag.
bool BreakRequested();
void ClearBreakFlag();

// The engine workspace (dsetC), empty when none is set.
std::string EngineWorkspace();

}  // namespace dalk::legacy
