// The INFO-table callbacks of the grid I/O library (GRIDIO_Call 2-17 and 33) and the
// engine file-path hook (GRIDENG_Call 34), which the first class request installs
// (server/legacy_hooks.cpp). An INFO name that is the id of a symbol of the calling
// thread is served through the callback manager's table I/O; any other goes to the
// feature and INFO library or the grid I/O library, under the INFO lock: a named mutex
// per INFO folder, recursive for its thread, that the grid object and the band take too.
#pragma once

#include "callbacks/vu_table_io_callbacks.h"

#include <cstdint>
#include <string>

namespace dalk {

inline constexpr int kEngineFilePathChars = 260;

// The engine file path that GRIDENG_Call 34 stored last ("" when none).
std::string EngineWorkspacePath();

// The name of the INFO lock of a folder (null or empty: the current folder).
std::wstring InfoLockName(const char* folder);

// Where the callbacks find the thread's table I/O; the thread's callback manager unless a
// test puts another source in. Answers the previous source.
using TableIoSource = ComPtr<IVUTableIOCallbacks> (*)();
TableIoSource SetInfoTableIoSource(TableIoSource source);

}  // namespace dalk

extern "C" {
int32_t InfoOpenCallback(const char* name, const char* path, int64_t argument, int32_t mode, int32_t* channel,
                         int32_t* rowCount, int32_t* recordLength);
int32_t InfoDefineCallback(const char* name, const char* path, int32_t flag, int32_t templateId, int32_t* tableId);
int32_t InfoCloseCallback(int32_t channel);
int32_t InfoExistsCallback(const char* name, const char* path, int32_t flag);
int32_t InfoEraseCallback(const char* name, const char* path, int32_t flag, int32_t a4);
int32_t InfoRenameFileCallback(const char* name, const char* newName, const char* path, int32_t replace);
void InfoTempNameCallback(const char* path, const char* stem, char* name);
int32_t InfoFieldInfoCallback(int32_t channel, const char* item, int32_t* definition);
int32_t InfoAddItemCallback(const char* name, const char* path, int32_t flag, const char* item,
                            const int32_t* definition, const char* text);
int32_t InfoDropItemCallback(const char* name, const char* path, int32_t flag, const char* item);
int32_t InfoCopyGridCallback(const char* source, const char* target);
int32_t InfoCopyCallback(const char* source, const char* target);
int32_t InfoCreateCallback(const char* name);
int32_t InfoExternalCallback(const char* name, const char* file, const char* path, int32_t flag);
int32_t InfoKillCallback(const char* name, int32_t flag);
int32_t InfoRenameCallback(const char* source, const char* target);
int32_t InfoArcCallback(const char* name, char* directory, char* flag, char* tableName);

// GRIDENG_Call 34: keeps the engine's file path. 0; a path of 260 characters or more does
// not fit and is refused (34, the buffer then empty) instead of being cut; null gives 22.
int32_t SetEngineWorkspacePath(const char* path);
}
