// The INFO name hook (GRIDIO_Call slot 0): the legacy grid I/O library asks it for a free
// INFO name in the directory of the statement in progress. The grid object writes that
// directory into the process-wide INFO name workspace before its statements.
#pragma once

#include <cstdint>
#include <string>

namespace dalk {

inline constexpr int kInfoNameWorkspaceChars = 260;

// Copies the directory into the INFO name workspace; a null directory empties it. False and
// the workspace unchanged for a directory of 260 bytes or more, which would be cut.
bool SetInfoNameWorkspace(const char* directory);
// The directory held now (empty when none was set).
const char* InfoNameWorkspace();
// The same, copied under the workspace's lock (for callers on other threads).
std::string CopyInfoNameWorkspace();

}  // namespace dalk

// Slot 0: a new name made by the base library's name generator in the INFO name workspace,
// from the two values the legacy library passes. 0; -1 with an empty name when the
// generator finds none, so that a stale buffer is never taken for a name.
extern "C" int32_t GenerateInfoName(const char* stem, char* name);
