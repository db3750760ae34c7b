// Dense counting and the count tables of the grid object and the band: the count matrix
// (sized in 64 bits, capped, checked before it is allocated), the call of the legacy
// counters under the process lock with their messages reported, and the writer of the
// dBASE tables (field limit checked before anything is written, insert cursor flushed and
// checked, a partial table deleted on failure or cancel).
#pragma once

#include "grid/counting_classes.h"
#include "platform/host/table/table.h"
#include "platform/legacy/velkor/velkor.h"

#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <variant>
#include <vector>

namespace dalk::analysis::counting {

// Cells a count matrix may hold (2 GiB of 64-bit counts).
inline constexpr int64_t kMaxCountCells = int64_t(1) << 28;
// Fields a dBASE table holds.
inline constexpr size_t kDbaseMaxFields = 255;

// zones x classes counters, zero at the start, with the row pointers the counters take.
template <class Counter>
class CountMatrix {
public:
    // E_INVALIDARG for a side below 1 or past 32 bits; E_OUTOFMEMORY past the cap or when
    // the memory cannot be had. Nothing is allocated on failure.
    HRESULT Allocate(int64_t zones, int64_t classes) {
        m_cells.clear();
        m_rows.clear();
        m_zones = m_classes = 0;
        if (zones < 1 || classes < 1 || zones > std::numeric_limits<int32_t>::max() ||
            classes > std::numeric_limits<int32_t>::max())
            return E_INVALIDARG;
        if (zones > kMaxCountCells / classes) return E_OUTOFMEMORY;
        try {
            m_cells.assign(static_cast<size_t>(zones * classes), Counter(0));
            m_rows.resize(static_cast<size_t>(zones));
        } catch (const std::bad_alloc&) {
            m_cells.clear();
            m_rows.clear();
            return E_OUTOFMEMORY;
        }
        for (int64_t z = 0; z < zones; ++z) m_rows[static_cast<size_t>(z)] = m_cells.data() + z * classes;
        m_zones = static_cast<int32_t>(zones);
        m_classes = static_cast<int32_t>(classes);
        return S_OK;
    }
    int32_t Zones() const { return m_zones; }
    int32_t Classes() const { return m_classes; }
    Counter** Rows() { return m_rows.data(); }
    Counter At(int32_t zone, int32_t column) const {
        return m_cells[static_cast<size_t>(zone) * static_cast<size_t>(m_classes) + static_cast<size_t>(column)];
    }
    // The counts of one zone row.
    std::vector<Counter> Row(int32_t zone) const {
        const auto first = m_cells.begin() + static_cast<std::ptrdiff_t>(zone) * m_classes;
        return std::vector<Counter>(first, first + m_classes);
    }

private:
    std::vector<Counter> m_cells;
    std::vector<Counter*> m_rows;
    int32_t m_zones = 0, m_classes = 0;
};

// The counting routine of one width, as the legacy engine exports it.
template <class Counter>
using CountFunction = int32_t (*)(const char* valueName, int32_t channel, int32_t lowClass, const char* zoneName,
                                  int32_t zoneChannel, int32_t zoneMin, Counter** rows);

// The routine the objects count with; tests put theirs in (null restores the engine's).
template <class Counter>
CountFunction<Counter>& CountSeam();
template <>
CountFunction<int32_t>& CountSeam<int32_t>();
template <>
CountFunction<int64_t>& CountSeam<int64_t>();

// What one count is given: the value grid, its channel (-1 none) and first class, the zone
// grid ("" none) and its first zone.
struct CountRequest {
    std::string valueName;
    int32_t channel = -1;
    int32_t lowClass = 0;
    std::string zoneName;
    int32_t zoneMin = 0;
};

// Who counts: the CLSID its messages carry, the CLSID of 10067, its process lock, and the
// step that settles the engine's analysis window for the count (without the mask when
// asked), run under the locks.
struct CountingFace {
    GUID source;
    GUID countingSource;
    const wchar_t* lockFormat;
    std::function<HRESULT(bool withoutMask)> settle;
};

// Counts into the matrix under the process lock and the engine lock: the window settled,
// the thread's engine messages cleared, the routine's failure or exception (floating-point
// state reset) posted as 10073 with the engine's messages, its warnings posted after success.
HRESULT CountCells(const CountingFace& who, bool withoutMask, const CountRequest& request, int32_t zones,
                   int32_t classes, int32_t** rows);
HRESULT CountCells(const CountingFace& who, bool withoutMask, const CountRequest& request, int32_t zones,
                   int32_t classes, int64_t** rows);
// The same around any counting body (the shape counts), called with the request's values.
template <class Counter>
using CountBody = std::function<int32_t(const char* valueName, int32_t channel, int32_t lowClass, const char* zoneName,
                                        int32_t zoneChannel, int32_t zoneMin, Counter** rows)>;
HRESULT CountWith(const CountingFace& who, bool withoutMask, const CountRequest& request, int32_t zones,
                  int32_t classes, int32_t** rows, const CountBody<int32_t>& body);
HRESULT CountWith(const CountingFace& who, bool withoutMask, const CountRequest& request, int32_t zones,
                  int32_t classes, int64_t** rows, const CountBody<int64_t>& body);
template <class Counter>
HRESULT CountCells(const CountingFace& who, bool withoutMask, const CountRequest& request,
                   CountMatrix<Counter>& matrix) {
    return CountCells(who, withoutMask, request, matrix.Zones(), matrix.Classes(), matrix.Rows());
}

// A field of a count table, declared as the host's field types (1 integer, 3 double,
// 4 text, 13 64-bit integer).
struct TableField {
    std::wstring name;
    LONG type = dalkFieldTypeInteger;
    LONG length = 0;
    LONG precision = 0;
    LONG scale = 0;
};
using TableCell = std::variant<int64_t, double, std::wstring>;
struct CountTable {
    std::vector<TableField> fields;
    std::vector<std::vector<TableCell>> rows;
};

// An integer count field that holds every one of the counts: 32-bit while they fit.
TableField CountField(const std::wstring& name, int64_t largest, LONG length = 12);

// A new table path in the folder: prefix, a number and ".dbf", free of any file.
std::wstring NewTablePath(const std::wstring& folder, const std::wstring& prefix);

// Writes the table as a dBASE file at path (its folder must exist): refused with 10057
// naming the limit before anything is written when it has more fields than dBASE holds;
// rows inserted with a progress step each (progressText) and the cancel checked (10017);
// the cursor flushed and checked. On every failure the partial table is deleted. A count
// field of 64 bits posts warning 10840 naming it. The table is handed out when asked.
HRESULT WriteCountTable(const GUID& source, const std::wstring& path, const CountTable& table,
                        const wchar_t* progressText, ITable** written);

// Deletes a dBASE table's files (the .dbf and its companions).
void DeleteTableFiles(const std::wstring& path);

}  // namespace dalk::analysis::counting
