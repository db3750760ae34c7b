// Classes of the counting tables of the grid object and the band: the ranges and labels of a
// number remap, the remap channel the counters read them through, the rows a histogram keeps,
// zone classes and their field names, and the names of cross-tabulation area fields. Both
// twins call these; nothing here depends on which object asks.
#pragma once

#include "filters/remap_interfaces.h"
#include "platform/com/types.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dalk::analysis::counting {

// The numbered messages of the counting tables.
inline constexpr LONG kMsgAllNoData = 10004;
inline constexpr LONG kMsgNoMemory = 10005;
inline constexpr LONG kMsgNotFound = 10010;
inline constexpr LONG kMsgCancelled = 10017;
inline constexpr LONG kMsgCreateTable = 10037;
inline constexpr LONG kMsgAddField = 10057;
inline constexpr LONG kMsgCounting = 10067;
inline constexpr LONG kMsgEngineFailed = 10073;
inline constexpr LONG kMsgNoValueTable = 10117;
inline constexpr LONG kMsgZoneClasses = 10398;
inline constexpr LONG kMsgZoneWidth = 10400;
inline constexpr LONG kMsgValueWidth = 10401;
inline constexpr LONG kMsgRange = 10423;
inline constexpr LONG kMsgCountTooLarge = 10840;

// One entry of a number remap as QueryMapping reads it.
struct RemapEntry {
    double from = 0, to = 0;
    int32_t output = 0;
    bool noData = false;
};

// The ranges handed to the remap channel, one per entry that does not map to NoData, in entry
// order, with the label of each.
struct ClassRanges {
    std::vector<double> lower, upper;
    std::vector<int32_t> outputs;
    std::vector<std::wstring> labels;
    size_t labelWidth = 0;
};

// Reads every entry of the remap; E_POINTER without one, the remap's failure otherwise.
HRESULT ReadRemapEntries(INumberRemap* remap, std::vector<RemapEntry>& entries);

// "%d" of a bound equal to its own 32-bit truncation, else "%.17g".
std::wstring BoundText(double bound);
// "from - to", each bound by BoundText.
std::wstring RangeLabel(double from, double to);
// "%.17g".
std::wstring ValueLabel(double value);

// The kept entries' ranges. Contiguous: single values become ranges that meet halfway to
// their neighbours (entries taken in order); the first range reaches down and the last up
// by the same half gap (0.5 when there is only one entry), whether or not entries were
// skipped. Labels: the value ("%.17g" of to) for contiguous ranges, else the range label.
ClassRanges RangesOf(const std::vector<RemapEntry>& entries, bool contiguous);

// A remap channel of the legacy engine, freed when it goes.
class RemapChannel {
public:
    RemapChannel() = default;
    ~RemapChannel() { Reset(); }
    RemapChannel(const RemapChannel&) = delete;
    RemapChannel& operator=(const RemapChannel&) = delete;
    int32_t Id() const { return m_id; }
    void Reset();
    // Makes the channel of the ranges; -1 and the engine's reason pending on failure.
    bool Init(const ClassRanges& ranges);
    // The channel's lowest output and output width (highest - lowest + 1).
    bool Outputs(int32_t& lowest, int32_t& width) const;

private:
    int32_t m_id = -1;
};

// The remap's channel (contiguous as RangesOf): E_POINTER without a remap, E_FAIL for one
// without entries or for a channel the engine refuses (its reason pending). The arrays go
// on every path; `ranges` (optional) receives what the channel was made of.
HRESULT BuildRemapChannel(INumberRemap* remap, bool contiguous, RemapChannel& channel, ClassRanges* ranges = nullptr);

// The class rows a histogram table writes over counts[0..n): mode 3 every class; any other
// mode from the first class with cells to the last (every class when none has cells), and
// mode 1 leaves out classes without cells.
template <class Counter>
std::vector<size_t> HistogramRows(const std::vector<Counter>& counts, LONG mode) {
    std::vector<size_t> rows;
    size_t first = 0, last = counts.empty() ? 0 : counts.size() - 1;
    if (mode != 3) {
        size_t i = 0;
        while (i < counts.size() && counts[i] <= 0) ++i;
        if (i < counts.size()) {
            first = i;
            last = counts.size() - 1;
            while (counts[last] <= 0) --last;
        }
    }
    for (size_t i = first; i < counts.size() && i <= last; ++i)
        if (mode != 1 || counts[i] > 0) rows.push_back(i);
    return rows;
}

// The naming prefix of a zone field: its first 5 characters.
std::wstring ZonePrefix(const std::wstring& field);
// Every one of the names begins with a letter or "_".
bool NamesStartWithLetter(const std::vector<std::wstring>& names);

// The zones of a zone input: codes minimum .. minimum + count - 1, the ones that occur
// marked, and the field name of each occurring zone, in zone order.
struct ZoneClassList {
    int32_t count = 0;
    int32_t minimum = 0;
    std::vector<bool> present;
    std::vector<std::wstring> names;
};

// One row of a zone table: its code (null rows carry none) and, for text zones, its text
// (nullopt: a null value).
struct ZoneRow {
    std::optional<int64_t> code;
    std::optional<std::wstring> text;
};

// Zone classes of numeric codes: distinct codes, named "%s_%d" (prefix, code). E_INVALIDARG
// with no code at all or a code range wider than 2147483647.
HRESULT NumericZoneClasses(const std::wstring& field, const std::vector<ZoneRow>& rows, ZoneClassList& zones);
// Zone classes of texts: each distinct text a zone, 1 and up in the order first met; empty
// and " " texts are "Blank_", nulls no zone; all names prefixed "%s_%s" when one does not
// begin with a letter or "_".
void TextZoneClasses(const std::wstring& field, const std::vector<ZoneRow>& rows, ZoneClassList& zones);
// Zone classes over a known code range (a zone grid's): rows with code outside
// [minimum, minimum + count) fail with `outsideCode` set; names in zone order.
HRESULT ZoneClassesInRange(const std::wstring& field, bool text, const std::vector<ZoneRow>& rows, int32_t minimum,
                           int32_t count, ZoneClassList& zones, int64_t* outsideCode);

// The cross-tabulation's area field of a numeric class: the field's first five characters,
// "_" and the value, upper-cased.
std::wstring AreaFieldName(const std::wstring& field, int64_t value);
// Of a text class: letters, digits and "_" kept, others "_"; "A_" in front of a name that
// does not begin with a letter, such a name cut to 16 bytes; upper-cased.
std::wstring AreaFieldName(const std::wstring& text);

}  // namespace dalk::analysis::counting
