// The feature and INFO library's INFO-table file routines behind GRIDIO_Call slots 2-17
// and 33 (callbacks/info_table_hooks.cpp calls them under the INFO lock of the table's
// folder; they take no lock themselves). An INFO table is the dBASE file
// <folder>/<name>.dbf (platform/legacy/fendal/info_tables.h); a name is a file name, never
// a path. A channel is an open table, numbered 1 to 9,999 (below every symbol id of the
// library) and shared with the table definitions of ginfdefC. Text buffers written hold
// 260 bytes. 0 on success and -1 on failure unless noted; the reason of a failure is
// kept per thread (infmsgC).
#pragma once

#include <cstdint>
#include <string>

extern "C" {
// Opens a table: its channel, row count and record length (the sum of its item widths).
int32_t infopnC(const char* name, const char* path, int64_t argument, int32_t mode, int32_t* channel,
                int32_t* rowCount, int32_t* recordLength);
// Makes a new table with the items of the table open on templateChannel (0: one text
// placeholder "_TMP", removed when the first item is added) and opens it.
int32_t infdefC(const char* name, const char* path, int32_t flag, int32_t templateChannel, int32_t* channel);
// 1 when the table exists, 0 when not.
int32_t infexfC(const char* name, const char* path, int32_t flag);
// Removes a table; -1 when there was none or it stays.
int32_t infersC(const char* name, const char* path, int32_t flag, int32_t a4);
// Renames a table within its folder; an existing table of the new name is replaced only
// with replace 1.
int32_t infrnfC(const char* name, const char* newName, const char* path, int32_t replace);
// A free table name in the folder, from the stem ("info" when none); empty when none.
void inftmpC(const char* path, const char* stem, char* name);
// The item definition of an item of an open table.
int32_t infftiC(int32_t channel, const char* item, int32_t* definition);
// Copies a grid with its companions (statistics, VAT); the target must not exist. A
// failed copy leaves no part of the target.
int32_t cpygrdC(const char* source, const char* target);
// Copies a table (full names); the target must not exist.
int32_t cpyinfC(const char* source, const char* target);
// Makes sure the folder of a full table name exists: 1, or -1.
int32_t creiftC(const char* name);
// An external table: every table here is its own dBASE file, so this only checks that
// the table exists.
int32_t rextrnC(const char* name, const char* file, const char* path, int32_t flag);
// Removes the table of a full name.
int32_t klinfoC(const char* name, int32_t flag);
// Renames a table (full names, possibly into another folder); the target must not exist.
int32_t rninfoC(const char* source, const char* target);
// Splits a full table name into its folder and name; flag (9 bytes) is emptied.
int32_t infarcC(const char* name, char* directory, char* flag, char* tableName);
}

namespace dalk::fendal {

// A number for a new channel or table definition, or 0 when all are taken; Release gives
// it back.
int32_t NewHandle();
void ReleaseHandle(int32_t handle);
// Closes an open channel; false when the number is no open channel.
bool CloseChannel(int32_t channel);
// The table name and folder of an open channel.
bool ChannelTable(int32_t channel, std::string& name, std::string& folder);
// The dBASE file of a table name in a folder (".dbf" added unless it is there).
std::string TableFile(const char* name, const char* folder);
// The dBASE file of a table given by name and folder; empty (and the reason kept) when
// the name is no file name.
std::string NamedTableFile(const char* name, const char* folder);
// Keeps the reason of the calling thread's failing INFO call for infmsgC.
void SetReason(std::string reason);

}  // namespace dalk::fendal
