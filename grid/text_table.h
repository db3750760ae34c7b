// A text output of a statement opened as a table: the text-file driver is told its separator
// in schema.ini beside it (kept when the file's section already names one), and the table is
// opened through the text-file workspace.
#pragma once

#include "platform/com/com.h"
#include "platform/host/table/table.h"

#include <string>

namespace dalk::analysis {

inline constexpr LONG kMsgCannotOpenTextTable = 10037;
inline constexpr LONG kMsgMissingInterface = 10152;

// Writes "Format" = "TabDelimited" (a tab in the first line) or "CSVDelimited" into the
// file's section of schema.ini when that section has no non-empty Format; a file without a
// line leaves the entry unwritten.
void EnsureTextFormat(const std::wstring& textPath);

// The table of the text file; messages 10152 (no factory or feature workspace) and 10037 (the
// table, E_POINTER or E_FAIL) from `source`. The file's ".prj" companion is deleted.
HRESULT OpenTextTable(const std::wstring& textPath, const CLSID& source, ITable** table);

}  // namespace dalk::analysis
