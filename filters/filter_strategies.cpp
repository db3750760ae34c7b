// RasterTableFilter's strategy choice and builders. The first rule that fits builds one
// lookup structure: a bitmap or a table indexed by the cell value when the raster's value
// range is small enough (tried first), a hash map or a sorted range list otherwise.
#include "filters/raster_table_filter.h"

#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string816.h"
#include "platform/tolvek/create_instance.h"
#include "platform/win/heap.h"
#include "server/class_map.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <set>
#include <unordered_set>

namespace {

// With count below this limit, the count + 1 bits of a bitmap still number less than 2^31, which
// is at most 256 MB.
constexpr int64_t kMaxBitmapBits = 0x7FFFFFFE;
// Compared with >=, so a table of 4-byte entries holds at most 536870911 of them.
constexpr int64_t kMaxTableBytes = int64_t(1) << 31;
constexpr int32_t kNoData = dalk::kFilterIntegerNoData;

// Frees the trial block of a table that must fit before it is built.
bool TrialAllocation(int64_t bytes) {
    // Nothing to allocate counts as success, so HashRoom passes for an empty or missing table.
    // Builders that cannot work with an empty range test count <= 0 themselves.
    if (bytes <= 0) return true;
    void* block = HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(bytes));
    if (!block) return false;
    // The block is given back at once, so success is only a forecast. The real allocation can
    // still fail, which is why the table builders also catch bad_alloc.
    HeapFree(GetProcessHeap(), 0, block);
    return true;
}

// A cell or table value as a 32-bit key: truncated toward zero; false outside 32 bits.
bool AsKey(double value, int32_t* key) {
    const double t = std::trunc(value);
    // Written as a negated range test so that NaN, for which both comparisons are false, is
    // refused too. 3.9 becomes 3, -3.9 becomes -3, and 2147483647.5 still passes because it is
    // truncated before the test.
    if (!(t >= -2147483648.0 && t <= 2147483647.0)) return false;
    *key = static_cast<int32_t>(t);
    return true;
}

// The null test comes first so that a missing value is refused before any conversion to a number
// is tried. A fractional value is not refused: 7.6 gives the key 7.
bool VariantKey(const VARIANT& value, int32_t* key) {
    double number = 0;
    return !GEOUTIL_IsVariantNothing(value) && GEOUTIL_GetVariantDouble(value, &number) && AsKey(number, key);
}

// Calls fn(key, row) for each row of the cursor whose VALUE is a 32-bit whole number; a
// failure of fn ends the walk and is returned.
template <class Fn>
HRESULT ForEachValueKey(ICursor* cursor, LONG valueIndex, Fn&& fn) {
    ComPtr<IRow> row;
    while (cursor->NextRow(&row) == S_OK && row) {
        dalk::VariantHolder value;
        int32_t key = 0;
        // A row whose VALUE is unreadable, null or outside 32 bits is skipped and the walk goes
        // on, so fn sees only usable keys.
        if (FAILED(row->get_Value(valueIndex, &value)) || !VariantKey(value, &key)) continue;
        // The row is lent to fn for this call only. A callback that wants to skip a row returns
        // S_OK, because any failure ends the walk for all later rows.
        if (const HRESULT hr = fn(key, row.Get()); FAILED(hr)) return hr;
    }
    return S_OK;
}

// A null BSTR is COM's other form of the empty string, so it is tested before the first character
// is read. Blanks do not count as empty here.
bool IsEmptyValue(const VARIANT& value) {
    if (GEOUTIL_IsVariantNothing(value)) return true;
    return GEOUTIL_IsStringVariant(value) && (!value.bstrVal || value.bstrVal[0] == 0);
}

// The text of a field value: a string as it is, anything else as its display text.
bool ValueText(const VARIANT& value, String* text) {
    if (GEOUTIL_IsStringVariant(value)) {
        *text = String(value.bstrVal ? value.bstrVal : L"");
        return true;
    }
    dalk::VariantHolder shown;
    if (FAILED(VariantChangeType(&shown, &value, 0, VT_BSTR)) || shown.vt != VT_BSTR) return false;
    *text = String(shown.bstrVal ? shown.bstrVal : L"");
    return true;
}

// Whether `text` is already one of the "/"-separated texts of `joined` (ignoring case and
// blanks around).
bool HasToken(const String& joined, const String& text) {
    String wanted(text);
    wanted.Trim();
    int start = 0;
    // The bound is <= so that an empty last token, as after the slash in "Oak/", is still
    // compared. Whole tokens are compared: in "Oak/Pine" the text " pine " is found, but "Pin" is
    // not.
    while (start <= joined.GetLength()) {
        int slash = joined.Find(L'/', start);
        String token = joined.Mid(start, slash < 0 ? -1 : slash - start);
        token.Trim();
        if (token.EqualsNoCase(wanted.c_str())) return true;
        // No further slash means the token just compared was the last one.
        if (slash < 0) break;
        start = slash + 1;
    }
    return false;
}

}  // namespace

// ---- the build -------------------------------------------------------------------------------

HRESULT RasterTableFilter::InitFilter() {
    HRESULT hr;
    try {
        // Must run before the builders: they append to the range lists instead of replacing them,
        // and the kNotBuilt test below relies on the mode having been set back.
        ResetStrategy();
        // The builders allocate and call code that may throw. Both handlers turn exceptions into
        // result codes so that none leaves this COM-style method.
        hr = BuildStrategy();
    } catch (const std::bad_alloc&) {
        hr = E_OUTOFMEMORY;
    } catch (...) {
        hr = E_FAIL;
    }
    if (FAILED(hr)) {
        m_buildMode = kFailed;
        // The release store comes after all other writes of the build, so a thread that reads the
        // mode with acquire order also sees the finished tables.
        m_mode.store(kFailed, std::memory_order_release);
        // Only these two general codes are replaced by a message naming the raster. Other codes go
        // back as they are, since a builder may already have set a more exact message for them.
        if (hr == E_POINTER || hr == E_FAIL) {
            std::wstring name;
            if (m_raster) GEOUTIL_GetDataMessageName(m_raster, name);
            return VUErrorMgr::SetGpmMessageString(hr, dalk::kMsgFilterBuildFailed, dalk::kClsidRasterTableFilter, name);
        }
        return hr;
    }
    // A builder that found nothing to build leaves the blocks as they are.
    if (m_buildMode == kNotBuilt) m_buildMode = kPassThrough;
    m_mode.store(m_buildMode, std::memory_order_release);
    return S_OK;
}

// Picks the builder by fixed precedence: null test, binary output, a where clause the table did
// not take, value field, selection, remap, and last pass-through. Moving a rule changes the result
// whenever several settings are present together.
HRESULT RasterTableFilter::BuildStrategy() {
    if (!m_workingWhereClause.IsEmpty()) {
        bool notNull = false;
        // Tested before the attribute table is asked, because a null test concerns the cells
        // themselves and needs neither rows nor a lookup structure.
        if (IsNullTest(m_workingWhereClause, &notNull)) {
            m_buildMode = notNull ? kValueIsNotNull : kValueIsNull;
            return S_OK;
        }
        // The clause goes to the attribute table as a query filter's clause, unchanged; a
        // clause the table refuses stays for our own parser.
        ComPtr<ITable> table;
        AttributeTable(&table);
        if (table) {
            ComPtr<IQueryFilter> filter;
            ComPtr<ICursor> cursor;
            if (SUCCEEDED(YbCreateInstance(dalk::host::table::CLSID_QueryFilter, nullptr, 23, uuidof<IQueryFilter>(),
                                           filter.AsVoid())) &&
                filter) {
                BString where(m_workingWhereClause.c_str());
                filter->put_WhereClause(where);
                if (SUCCEEDED(table->Search(filter.Get(), VARIANT_TRUE, &cursor)) && cursor) {
                    // The clause has become a cursor, which replaces any selection cursor set
                    // before. From here on the build treats it exactly as a selection.
                    m_selectCursor = cursor;
                    m_cursorFilter = filter;
                    m_cursorFromSelection = false;
                    // Emptying the clause is what steers the rules below: MakeBitmapFilter refuses
                    // to run while it is set, and MakeSelectWCRemapFilter would otherwise be
                    // chosen.
                    m_workingWhereClause.Empty();
                }
            }
        }
    }
    // Comes before the field and remap rules because binary output only tells selected from
    // unselected cells and has no use for either.
    if (m_binaryOutput) return InitBinaryFilter();
    if (!m_workingWhereClause.IsEmpty()) return MakeSelectWCRemapFilter();
    if (m_field) return InitFieldFilter();
    if (m_selectCursor) return InitSelectFilter();
    // Without clause, field, selection or remap there is nothing to look up, so blocks pass
    // unchanged.
    if (!m_remap) { m_buildMode = kPassThrough; return S_OK; }
    return MakeValueRemapFilter();
}

// Answers -1 for integer and 0 for not, the same values as a VARIANT_BOOL. With perBand the bands'
// own types override the raster's, as far as they can be read.
HRESULT RasterTableFilter::RasterIsInteger(bool perBand, SHORT* integer) {
    *integer = 0;
    ComPtr<IRasterProps> props;
    if (!m_raster || FAILED(m_raster->QueryInterface(uuidof<IRasterProps>(), props.AsVoid())))
        return ReportMissing(L"IRasterProps");
    VARIANT_BOOL value = 0;
    props->get_IsInteger(&value);
    *integer = value ? -1 : 0;
    if (!perBand) return S_OK;
    // The bands say what the cells are: integer bands read in a float type (to hold what they
    // are recoded to) still hold whole numbers.
    ComPtr<IRasterBandCollection> bands;
    LONG count = 0;
    // If the bands cannot be listed, the raster's own answer stands and the call still succeeds.
    if (FAILED(m_raster->QueryInterface(uuidof<IRasterBandCollection>(), bands.AsVoid())) ||
        FAILED(bands->get_Count(&count)))
        return S_OK;
    for (LONG b = 0; b < count; ++b) {
        ComPtr<IRasterBand> band;
        ComPtr<IRasterProps> bandProps;
        if (FAILED(bands->Item(b, &band)) || !band || FAILED(band.As(bandProps))) continue;
        bandProps->get_IsInteger(&value);
        *integer = value ? -1 : 0;
        // One integer band is enough. Bands float, integer, float give -1 at the second band,
        // while all float bands give 0 even if the raster itself said integer.
        if (*integer) break;
    }
    return S_OK;
}

HRESULT RasterTableFilter::ReadRemapNoData() {
    // Both fields are set to defaults first, so a build without a remap never sees the values of
    // an earlier one.
    m_remapNoDataSet = false;
    m_remapNoData = kNoData;
    if (!m_remap) return S_OK;
    VARIANT_BOOL isSet = 0;
    LONG value = 0;
    HRESULT hr = m_remap->get_NoDataValue(&isSet, &value);
    if (FAILED(hr)) return hr;
    m_remapNoDataSet = isSet != 0;
    // m_remapNoData equals kNoData unless the remap defines its own value, so builders can fill
    // tables with it without checking the flag.
    if (m_remapNoDataSet) m_remapNoData = value;
    return S_OK;
}

// Maps one number through the remap. A hit gives the mapped output, or kNoData for a NoData entry;
// a miss gives kNoData or the truncated input, depending on m_missInRemapAsNodata. `found` tells a
// hit from a miss, which the result alone cannot.
int32_t RasterTableFilter::RemapNumber(double value, bool* found) const {
    *found = false;
    ComPtr<INumberRemap> numbers;
    if (!m_remap || FAILED(m_remap.As(numbers))) return kNoData;
    LONG out = 0;
    VARIANT_BOOL isNoData = 0;
    if (numbers->Lookup(value, &out, &isNoData) == S_OK) {
        *found = true;
        return isNoData ? kNoData : out;
    }
    int32_t key = kNoData;
    // With misses kept, 7.8 comes back as 7. A number that does not fit 32 bits becomes NoData
    // even then.
    if (m_missInRemapAsNodata || !AsKey(value, &key)) return kNoData;
    return key;
}

// m_low and m_high are parallel: entry i of both describes one range. Always push to both, and
// keep the order of `ranges`.
void RasterTableFilter::KeepRanges(const std::vector<ValueRange>& ranges) {
    for (const ValueRange& range : ranges) {
        m_low.push_back(range.low);
        m_high.push_back(range.high);
    }
}

// Parses the working clause and evaluates it against the raster's minimum and maximum, giving the
// value ranges it selects. On failure `ranges` is left untouched.
HRESULT RasterTableFilter::WhereClauseRanges(bool integerInput, double minimum, double maximum,
                                             std::vector<ValueRange>& ranges) {
    MapExpr root(m_workingWhereClause);
    HRESULT hr = root.FormTree();
    if (FAILED(hr)) return hr;
    if (FAILED(hr = root.Evaluate(minimum, maximum, integerInput))) return hr;
    ranges = root.Ranges();
    return S_OK;
}

// ---- binary output ---------------------------------------------------------------------------

HRESULT RasterTableFilter::InitBinaryFilter() {
    // Field and remap must go before MakeBitmapFilter is called, since it returns E_FAIL when a
    // remap is present.
    m_field.Reset();
    m_remap.Reset();
    m_missInRemapAsNodata = -1;
    if (!m_workingWhereClause.IsEmpty()) return MakeBinaryWCRemapFilter();
    HRESULT hr = MakeBitmapFilter();
    // E_OUTOFMEMORY here means that the value range is too wide for a bitmap or that it could not
    // be allocated. It leads to the sorted list; other failures end the build.
    if (hr == E_OUTOFMEMORY) return MakeBinaryRemapFilter();
    // The bitmap is built the same way for binary and plain selection. Only the mode tells the
    // lookup whether to write a flag or keep the cell's value.
    if (SUCCEEDED(hr) && m_buildMode == kBitmap) m_buildMode = kBinaryBitmap;
    return hr;
}

// Builds one bit per possible cell value and sets those of the selected rows. Returns
// E_OUTOFMEMORY when the range does not suit a bitmap, which both callers take as the sign to
// build a range list.
HRESULT RasterTableFilter::MakeBitmapFilter() {
    if (m_remap || !m_workingWhereClause.IsEmpty()) return E_FAIL;
    ComPtr<ICursor> cursor;
    HRESULT hr = BuilderCursor(&cursor);
    if (FAILED(hr) || !cursor) return E_FAIL;
    double minimum = 0, maximum = 0;
    int64_t count = 0;
    if (FAILED(hr = GetStatistics(0, &minimum, &maximum, &count))) return hr;
    // The lower limit leaves room for minimum - 1 in the 32-bit offset. The negated form also
    // sends a NaN minimum to the fallback.
    if (!(count < kMaxBitmapBits && minimum > -2147483647.0)) return E_OUTOFMEMORY;
    try {
        // Rounds count + 1 bits up to whole bytes. A count of 10 needs 11 bits: (10 + 1 + 7) / 8
        // gives 2 bytes.
        m_bitmap.assign(static_cast<size_t>((count + 1 + 7) / 8), 0);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_bitCount = count + 1;
    // Bit 0 stands for the value one below the minimum, which is why one bit more than count is
    // kept. With minimum 1 the offset is 0 and value 1 is bit 1.
    m_bitmapOffset = static_cast<int32_t>(std::trunc(minimum - 1.0));
    LONG valueIndex = 1;
    ValueFieldIndex(cursor.Get(), &valueIndex);
    hr = ForEachValueKey(cursor.Get(), valueIndex, [&](int32_t key, IRow*) -> HRESULT {
        const int64_t bit = int64_t(key) - m_bitmapOffset;
        // Unlike the table builders, which skip such rows, a selected value outside the statistics
        // fails the whole build with its own message.
        if (bit < 0 || bit >= m_bitCount)
            return VUErrorMgr::SetGpmMessage(dalk::kFilterValueOutsideStatistics, dalk::kMsgFilterValueOutsideStatistics,
                                             dalk::kClsidRasterTableFilter);
        // Bits run from the highest in each byte. Bit 10 is in byte 1 with mask 0x80 >> 2, that is
        // 0x20; a reader must use the same order.
        m_bitmap[size_t(bit >> 3)] = static_cast<uint8_t>(m_bitmap[size_t(bit >> 3)] | (0x80u >> (bit & 7)));
        return S_OK;
    });
    if (FAILED(hr)) return hr;
    m_buildMode = kBitmap;
    return S_OK;
}

HRESULT RasterTableFilter::MakeBinaryRemapFilter() {
    ComPtr<ICursor> cursor;
    HRESULT hr = BuilderCursor(&cursor);
    if (FAILED(hr) || !cursor) return E_FAIL;
    m_bitmap.clear();
    m_bitCount = 0;
    LONG valueIndex = 1;
    ValueFieldIndex(cursor.Get(), &valueIndex);
    try {
        m_low.reserve(1024);
        // Each selected value becomes a range of its own, with equal low and high. Duplicates stay
        // in the list and do no harm to a membership test.
        ForEachValueKey(cursor.Get(), valueIndex, [&](int32_t key, IRow*) { m_low.push_back(key); return S_OK; });
        // Rows may come in any order, so the values are sorted before m_high is copied from them.
        // Sorting after the copy would break the pairing.
        std::sort(m_low.begin(), m_low.end());
        m_high = m_low;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    m_integerInput = -1;
    m_buildMode = kBinaryRemap;
    return S_OK;
}

HRESULT RasterTableFilter::MakeBinaryWCRemapFilter() {
    m_field.Reset();
    m_remap.Reset();
    SHORT integer = 0;
    // Asks for the raster's own type, not that of its bands, unlike MakeSelectWCRemapFilter.
    HRESULT hr = RasterIsInteger(false, &integer);
    if (FAILED(hr)) return hr;
    m_integerInput = integer;
    double minimum = 0, maximum = 0;
    int64_t count = 0;
    if (FAILED(hr = GetStatistics(-99, &minimum, &maximum, &count))) return hr;
    std::vector<ValueRange> ranges;
    if (FAILED(hr = WhereClauseRanges(integer != 0, minimum, maximum, ranges))) return hr;
    if (ranges.empty()) {  // nothing selected: every valid cell becomes 0
        m_buildMode = kBinaryRemap;
        return S_OK;
    }
    // Float cells equal to the maximum stay inside after the statistics' rounding; the
    // bound moves up whatever the maximum's sign.
    if (!integer && ranges.back().high == maximum)
        ranges.back().high = maximum == 0 ? 1e-7 : maximum + std::fabs(maximum) * 1e-6;
    // The same limits as in MakeBitmapFilter, but only for integer cells: a fractional value has
    // no bit of its own.
    if (integer && count < kMaxBitmapBits && minimum > -2147483647.0) {
        try {
            m_bitmap.assign(static_cast<size_t>((count + 1 + 7) / 8), 0);
        } catch (const std::bad_alloc&) {
            // Running out of memory is not an error here: the empty bitmap sends control on to the
            // range list below.
            m_bitmap.clear();
        }
        if (!m_bitmap.empty()) {
            m_bitCount = count + 1;
            m_bitmapOffset = static_cast<int32_t>(std::trunc(minimum - 1.0));
            // The direction does not affect the result, since bits are only ever set and
            // overlapping ranges just set the same bits again.
            for (auto range = ranges.rbegin(); range != ranges.rend(); ++range) {
                // Clamped to the bitmap as doubles: a clause's bound may lie far outside 64 bits.
                const double first = std::fmax(0.0, std::ceil(range->low) - double(m_bitmapOffset));
                // Low bounds round up and high bounds down, so only whole numbers inside the range
                // are marked. With offset 0 the range 2.5 to 6.2 sets bits 3 to 6.
                const double last = std::fmin(double(m_bitCount - 1), std::floor(range->high) - double(m_bitmapOffset));
                // Skips a range that lies wholly outside the bitmap, or that holds no whole
                // number: 2.2 to 2.8 gives first 3 and last 2.
                if (!(first <= last)) continue;
                for (int64_t bit = int64_t(first); bit <= int64_t(last); ++bit)
                    m_bitmap[size_t(bit >> 3)] = static_cast<uint8_t>(m_bitmap[size_t(bit >> 3)] | (0x80u >> (bit & 7)));
            }
            m_buildMode = kBinaryBitmap;
            return S_OK;
        }
    }
    // Float rasters, and integer rasters whose range is too wide for a bitmap: the ranges.
    KeepRanges(ranges);
    m_buildMode = kBinaryRemap;
    return S_OK;
}

// ---- where clause and selection without binary output ----------------------------------------

HRESULT RasterTableFilter::MakeSelectWCRemapFilter() {
    m_field.Reset();
    m_remap.Reset();
    m_missInRemapAsNodata = -1;
    SHORT integer = 0;
    // Band types count here because selected cells keep their values: integer bands read through a
    // float raster are still compared and written as whole numbers.
    HRESULT hr = RasterIsInteger(true, &integer);
    if (FAILED(hr)) return hr;
    m_integerInput = integer;
    m_integerOutput = integer;
    double minimum = 0, maximum = 0;
    if (FAILED(hr = GetStatistics(-99, &minimum, &maximum, nullptr))) return hr;
    std::vector<ValueRange> ranges;
    if (FAILED(hr = WhereClauseRanges(integer != 0, minimum, maximum, ranges))) return hr;
    // A clause that selects nothing fails this build, and InitFilter reports it. The binary
    // builder accepts the same case.
    if (ranges.empty()) return E_FAIL;
    KeepRanges(ranges);
    m_buildMode = kIdenticalRemap;
    return S_OK;
}

HRESULT RasterTableFilter::InitSelectFilter() {
    if (m_remap) {
        // The indexed table is tried first, and only E_OUTOFMEMORY leads on to a hash map. Any
        // other result, success included, is final.
        HRESULT hr = MakeValueRemapLutFilter();
        if (hr != E_OUTOFMEMORY) return hr;
        // When misses keep their value, the hash must also list the unselected values of the table
        // so that they become NoData. That takes the variant which walks the whole table.
        return m_missInRemapAsNodata == 0 ? MakeValueRemapDataHashFilter() : MakeValueRemapHashFilter();
    }
    m_missInRemapAsNodata = -1;
    HRESULT hr = MakeBitmapFilter();
    return hr == E_OUTOFMEMORY ? MakeSelectRemapFilter() : hr;
}

HRESULT RasterTableFilter::MakeSelectRemapFilter() {
    if (!m_selectCursor) return E_POINTER;
    ComPtr<ICursor> cursor;
    HRESULT hr = BuilderCursor(&cursor);
    if (FAILED(hr) || !cursor) return E_FAIL;
    LONG valueIndex = -1;
    BString valueName(L"VALUE");
    // The VALUE column is required here and its absence is reported by name, whereas the other
    // selection builders use ValueFieldIndex.
    if (FAILED(cursor->FindField(valueName, &valueIndex)) || valueIndex < 0) return ReportFieldNotFound(L"VALUE");
    // Each selected value once, ascending: single-value ranges, as many as there are.
    std::set<int32_t> selected;
    try {
        ForEachValueKey(cursor.Get(), valueIndex, [&](int32_t key, IRow*) { selected.insert(key); return S_OK; });
        // The set yields its keys ascending and without duplicates, so both lists come out sorted:
        // rows 7, 3, 7 give the ranges 3 to 3 and 7 to 7.
        for (int32_t key : selected) {
            m_low.push_back(key);
            m_high.push_back(key);
        }
    } catch (const std::bad_alloc&) {
        return VUErrorMgr::SetGpmMessage(dalk::kFilterMessageResult, dalk::kMsgFilterNoMemory,
                                         dalk::kClsidRasterTableFilter);
    }
    m_integerInput = -1;
    m_buildMode = kIdenticalRemap;
    return S_OK;
}

// ---- value field -----------------------------------------------------------------------------

HRESULT RasterTableFilter::InitFieldFilter() {
    ComPtr<ICursor> cursor;
    if (FAILED(BuilderCursor(&cursor)) || !cursor) return E_FAIL;
    bool integerField = false, stringField = false;
    HRESULT hr = GEOUTIL_GetFieldBasicTypes(m_field.Get(), &integerField, &stringField);
    if (FAILED(hr)) return hr;
    // A string field counts as integer, because its texts are represented by whole-number codes.
    m_integerInput = (integerField || stringField) ? -1 : 0;
    // Float output arises only from a non-integer numeric field without a remap. A remap's answers
    // and string codes are whole numbers.
    m_integerOutput = (!m_remap && !integerField && !stringField) ? 0 : -1;
    // A selection with a remap that keeps its misses needs the values outside the selection
    // too: the data variants walk the whole table.
    const bool dataVariant = m_remap && m_selectCursor && m_missInRemapAsNodata == 0;
    if (stringField) {
        hr = MakeStringLutFilter();
        if (hr != E_OUTOFMEMORY) return hr;
        // The remap must also be a string remap for the data variant. With another kind,
        // MakeStringHashFilter numbers the texts instead.
        return dataVariant && m_remap.As<IStringRemap>() ? MakeStringRemapDataHashFilter() : MakeStringHashFilter();
    }
    hr = MakeNumericLutFilter();
    if (hr != E_OUTOFMEMORY) return hr;
    return dataVariant ? MakeNumericRemapDataHashFilter() : MakeNumericHashFilter();
}

namespace {
// The rows of a builder: the cursor with its VALUE and field positions.
struct FieldRows {
    ComPtr<ICursor> cursor;
    LONG valueIndex = 1;
    LONG fieldIndex = -1;
};
}  // namespace

// Walks the builder cursor's rows of the value field: every row with a VALUE and a field
// value that is neither empty nor null gives store(key, output). The output of a numeric
// field is its value (float output) or the remap's answer or its whole number; a string
// field's is its code, numbered in order of first appearance, or the string remap's answer.
HRESULT RasterTableFilter::NumericFieldPass(bool floatOutput, bool intoHash) {
    FieldRows rows;
    HRESULT hr = FieldCursor(&rows.cursor, &rows.fieldIndex);
    if (FAILED(hr)) return hr;
    ValueFieldIndex(rows.cursor.Get(), &rows.valueIndex);
    const bool withRemap = static_cast<bool>(m_remap);
    // The callback returns S_OK on every path, so an unusable row is passed over and the walk's
    // result needs no check. When a VALUE occurs twice, the later usable row wins.
    ForEachValueKey(rows.cursor.Get(), rows.valueIndex, [&](int32_t key, IRow* row) -> HRESULT {
        dalk::VariantHolder fieldValue;
        // Only one of the two tables is in use, so the sum is its length: offset 10 and length 5
        // admit keys 10 to 14. The difference is taken in 64 bits, and the test keeps the 32-bit
        // subtraction used as index below from overflowing.
        if (!intoHash && (key < m_lutOffset || int64_t(key) - m_lutOffset >= int64_t(m_intLut.size() + m_floatLut.size())))
            return S_OK;
        // Such a row stores nothing: a table keeps its NoData fill at that place, and a hash gets
        // no entry.
        if (FAILED(row->get_Value(rows.fieldIndex, &fieldValue)) || IsEmptyValue(fieldValue)) return S_OK;
        double number = 0;
        if (!GEOUTIL_GetVariantDouble(fieldValue, &number)) return S_OK;
        if (floatOutput) {
            dalk::VariantHolder single;
            if (FAILED(VariantChangeType(&single, &fieldValue, 0, VT_R4))) return S_OK;
            if (intoHash) m_floatHash[key] = single.fltVal;
            else m_floatLut[size_t(key - m_lutOffset)] = single.fltVal;
            return S_OK;
        }
        int32_t out = kNoData;
        if (withRemap) {
            bool found = false;
            out = RemapNumber(number, &found);
        } else if (!AsKey(number, &out) || out == std::numeric_limits<int32_t>::min()) {
            // A number outside 32 bits, or exactly -2147483648, gives the key no output when there
            // is no remap.
            return S_OK;
        }
        if (intoHash) m_intHash[key] = out;
        else m_intLut[size_t(key - m_lutOffset)] = out;
        return S_OK;
    });
    return S_OK;
}

HRESULT RasterTableFilter::MakeNumericLutFilter() {
    double minimum = 0, maximum = 0;
    int64_t count = 0;
    HRESULT hr = GetStatistics(0, &minimum, &maximum, &count);
    if (FAILED(hr)) return hr;
    // Each entry takes 4 bytes, int or float. An empty range, one of 2 GB or more, or a failed
    // trial returns E_OUTOFMEMORY, which InitFieldFilter takes as the sign to use a hash map.
    if (count <= 0 || count * 4 >= kMaxTableBytes || !TrialAllocation(count * 4)) return E_OUTOFMEMORY;
    if (FAILED(hr = ReadRemapNoData())) return hr;
    m_lutOffset = static_cast<int32_t>(std::trunc(minimum));
    m_floatOffset = minimum;
    const bool floatOutput = m_integerOutput == 0;
    try {
        // Filled with NoData beforehand, so values within the range that have no usable row need
        // no further handling.
        if (floatOutput) m_floatLut.assign(size_t(count), m_floatNoData);
        else m_intLut.assign(size_t(count), m_remap ? m_remapNoData : kNoData);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (FAILED(hr = NumericFieldPass(floatOutput, false))) return hr;
    // The mode is set last, after the pass has succeeded, so a build that stops early never names
    // a half-filled table.
    m_buildMode = kNumericLut;
    return S_OK;
}

// Estimates 8 bytes per row, a 4-byte key and a 4-byte output, and tries that much memory. The
// estimate leaves out the map's own nodes. A missing table counts as zero rows and passes.
HRESULT RasterTableFilter::HashRoom(bool reportShortage) {
    ComPtr<ITable> table;
    AttributeTable(&table);
    LONGLONG rowCount = 0;
    if (table) table->RowCount(nullptr, &rowCount);
    // 536870911 rows still pass, one more makes exactly 2^32 bytes and is refused.
    if (rowCount * 8 >= 0xFFFFFFFFLL) return E_OUTOFMEMORY;
    if (TrialAllocation(rowCount * 8)) return S_OK;
    // This code is neither E_FAIL nor E_POINTER, so InitFilter hands it on without replacing the
    // message.
    if (!reportShortage) return static_cast<HRESULT>(0x80040365);
    return VUErrorMgr::SetGpmMessage(dalk::kFilterMessageResult, dalk::kMsgFilterNoMemory, dalk::kClsidRasterTableFilter);
}

HRESULT RasterTableFilter::MakeNumericHashFilter() {
    HRESULT hr = HashRoom(false);
    if (FAILED(hr)) return hr;
    hr = ReadRemapNoData();
    if (FAILED(hr)) return hr;
    if (m_remap) {
        ComPtr<INumberRemap> numbers;
        // Success without a build mode: InitFilter then turns kNotBuilt into pass-through.
        if (FAILED(m_remap.As(numbers))) return S_OK;  // nothing to build from
        if (FAILED(hr = NumericFieldPass(false, true))) return hr;
        // Stored after the pass, so it replaces whatever a row may have put under this key.
        if (m_remapNoDataSet) m_intHash[kNoData] = m_remapNoData;
        m_buildMode = kNumericRemapHash;
        return S_OK;
    }
    if (FAILED(hr = NumericFieldPass(m_integerOutput == 0, true))) return hr;
    m_buildMode = kNumericHash;
    return S_OK;
}

// Fills the hash when one is given, otherwise m_intLut, which must already be sized and its offset
// set. Without a remap it numbers the texts; with one, StringRemapOutput gives the output.
HRESULT RasterTableFilter::StringFieldPass(bool withRemap, std::unordered_map<int32_t, int32_t>* hash) {
    ComPtr<ICursor> cursor;
    LONG valueIndex = 1, fieldIndex = -1;
    HRESULT hr = FieldCursor(&cursor, &fieldIndex);
    if (FAILED(hr)) return hr;
    ValueFieldIndex(cursor.Get(), &valueIndex);
    ComPtr<IStringRemap> strings;
    if (withRemap && FAILED(m_remap.As(strings))) return E_FAIL;
    std::unordered_map<std::string, int32_t> codes;
    ForEachValueKey(cursor.Get(), valueIndex, [&](int32_t key, IRow* row) -> HRESULT {
        dalk::VariantHolder fieldValue;
        if (!hash && (key < m_lutOffset || int64_t(key) - m_lutOffset >= int64_t(m_intLut.size()))) return S_OK;
        if (FAILED(row->get_Value(fieldIndex, &fieldValue)) || IsEmptyValue(fieldValue)) return S_OK;
        String text;
        if (!ValueText(fieldValue, &text)) return S_OK;
        int32_t out = kNoData;
        if (!withRemap) {
            // Codes start at 1 because the size is taken before the insertion. Oak, Pine, Oak give
            // 1, 2, 1: emplace leaves a known text alone and returns its old code.
            auto [it, added] = codes.emplace(String816Helper::convert(text), int32_t(codes.size() + 1));
            out = it->second;
            // m_outputStrings is the way back from code to text, so each code is entered once,
            // when it is first given out.
            if (added) m_outputStrings[out] = text;
        } else {
            if (text.IsEmpty()) return S_OK;
            out = StringRemapOutput(strings.Get(), text, key);
        }
        if (hash) (*hash)[key] = out;
        else m_intLut[size_t(key - m_lutOffset)] = out;
        return S_OK;
    });
    return S_OK;
}

// Gives the output for one text and also records which texts lead to it. A miss yields NoData or,
// when misses are kept, the cell value itself, not a text code.
int32_t RasterTableFilter::StringRemapOutput(IStringRemap* strings, const String& text, int32_t key) {
    BString key16(text.c_str());
    LONG remapped = 0;
    VARIANT_BOOL isNoData = 0;
    int32_t out = kNoData;
    if (strings->Lookup(key16, &remapped, &isNoData) == S_OK) out = isNoData ? kNoData : remapped;
    else out = m_missInRemapAsNodata ? kNoData : key;
    // NoData carries no text, so nothing is recorded for it.
    if (out != kNoData) {
        auto found = m_outputStrings.find(out);
        if (found == m_outputStrings.end()) {
            m_outputStrings[out] = text;
        } else if (found->second.GetLength() < 258 && !HasToken(found->second, text)) {
            // Several texts may share one output and are then listed together: if Oak and Pine
            // both map to 5, the entry for 5 reads "Oak/Pine". HasToken keeps repeated rows from
            // adding a text again, and the list is cut at 256 characters.
            String joined = found->second + L"/" + text;
            found->second = joined.Left(256);
        }
    }
    return out;
}

HRESULT RasterTableFilter::MakeStringLutFilter() {
    ComPtr<ITable> table;
    AttributeTable(&table);
    if (!table || !m_field) return E_FAIL;
    double minimum = 0, maximum = 0;
    int64_t count = 0;
    HRESULT hr = GetStatistics(0, &minimum, &maximum, &count);
    if (FAILED(hr)) return hr;
    if (count <= 0 || count * 4 >= kMaxTableBytes) return E_OUTOFMEMORY;
    LONGLONG rowCount = 0;
    table->RowCount(nullptr, &rowCount);
    LONG length = 0;
    m_field->get_Length(&length);
    // Estimates the texts as well as the table. A field length of 50, 1000 rows and a count of 300
    // give 105 * 1000 + 1200 = 106200 bytes.
    const int64_t estimate = (2 * int64_t(length) + 5) * rowCount + 4 * count;
    if (estimate >= 0xFFFFFFFFLL || !TrialAllocation(estimate)) return E_OUTOFMEMORY;
    ComPtr<IStringRemap> strings;
    // A remap without the string interface is ignored here, and the texts are numbered as if there
    // were none.
    const bool withRemap = m_remap && SUCCEEDED(m_remap.As(strings));
    if (FAILED(hr = ReadRemapNoData())) return hr;
    m_lutOffset = static_cast<int32_t>(std::trunc(minimum));
    m_integerOutput = -1;
    try {
        m_intLut.assign(size_t(count), withRemap ? m_remapNoData : kNoData);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    // The null hash directs the pass to m_intLut, so the offset and the fill above must be in
    // place first.
    if (FAILED(hr = StringFieldPass(withRemap, nullptr))) return hr;
    m_buildMode = withRemap ? kStringRemapLut : kStringLut;
    return S_OK;
}

HRESULT RasterTableFilter::MakeStringHashFilter() {
    // No other structure is left to try after the hash, so a failed trial allocation is reported
    // with a message.
    HRESULT hr = HashRoom(true);
    if (FAILED(hr)) return hr;
    ComPtr<IStringRemap> strings;
    const bool withRemap = m_remap && SUCCEEDED(m_remap.As(strings));
    hr = ReadRemapNoData();
    if (FAILED(hr)) return hr;
    m_integerOutput = -1;
    if (FAILED(hr = StringFieldPass(withRemap, &m_intHash))) return hr;
    if (withRemap && m_remapNoDataSet) m_intHash[kNoData] = m_remapNoData;
    m_buildMode = withRemap ? kStringRemapHash : kStringHash;
    return S_OK;
}

// ---- selection with a remap ------------------------------------------------------------------

HRESULT RasterTableFilter::MakeValueRemapLutFilter() {
    if (!m_remap) return E_FAIL;
    ComPtr<ICursor> cursor;
    if (FAILED(BuilderCursor(&cursor)) || !cursor) return E_FAIL;
    double minimum = 0, maximum = 0;
    int64_t count = 0;
    HRESULT hr = GetStatistics(0, &minimum, &maximum, &count);
    if (FAILED(hr)) return hr;
    if (count <= 0 || count * 4 >= kMaxTableBytes || !TrialAllocation(count * 4)) return E_OUTOFMEMORY;
    if (FAILED(hr = ReadRemapNoData())) return hr;
    m_lutOffset = static_cast<int32_t>(std::trunc(minimum));
    m_integerOutput = -1;
    try {
        // Values that are not selected keep this fill and come out as NoData, so the walk below
        // only needs the selected rows.
        m_intLut.assign(size_t(count), m_remapNoData);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    LONG valueIndex = 1;
    ValueFieldIndex(cursor.Get(), &valueIndex);
    ForEachValueKey(cursor.Get(), valueIndex, [&](int32_t key, IRow*) {
        bool found = false;
        // Rows outside the statistics are skipped, since they have no place in the table. `found`
        // is not needed: RemapNumber has already applied the rule for misses.
        if (key >= minimum && key <= maximum) m_intLut[size_t(int64_t(key) - m_lutOffset)] = RemapNumber(key, &found);
        return S_OK;
    });
    // The same mode as the numeric field table, because both are read alike: cell value minus
    // offset gives the index.
    m_buildMode = kNumericLut;
    return S_OK;
}

HRESULT RasterTableFilter::MakeValueRemapHashFilter() {
    ComPtr<INumberRemap> numbers;
    if (!m_remap || FAILED(m_remap.As(numbers))) return E_FAIL;
    HRESULT hr = HashRoom(true);
    if (FAILED(hr)) return hr;
    ComPtr<ICursor> cursor;
    if (FAILED(BuilderCursor(&cursor)) || !cursor) return E_FAIL;
    hr = ReadRemapNoData();
    if (FAILED(hr)) return hr;
    m_integerOutput = -1;
    LONG valueIndex = 1;
    ValueFieldIndex(cursor.Get(), &valueIndex);
    ForEachValueKey(cursor.Get(), valueIndex, [&](int32_t key, IRow*) {
        bool found = false;
        // Only selected values get an entry. This builder is used when misses are NoData, so
        // unselected values need none.
        m_intHash[key] = RemapNumber(key, &found);
        return S_OK;
    });
    if (m_remapNoDataSet) m_intHash[kNoData] = m_remapNoData;
    m_buildMode = kNumericRemapHash;
    return S_OK;
}

HRESULT RasterTableFilter::MakeValueRemapDataHashFilter() {
    ComPtr<INumberRemap> numbers;
    if (!m_remap || FAILED(m_remap.As(numbers))) return E_FAIL;
    return RemapDataHashPass(DataHashKind::kValue);
}

HRESULT RasterTableFilter::MakeNumericRemapDataHashFilter() {
    ComPtr<INumberRemap> numbers;
    // Returns success with no mode set, which ends as pass-through; the value and string variants
    // fail in the same case.
    if (!m_remap || FAILED(m_remap.As(numbers))) return S_OK;  // nothing to build from
    return RemapDataHashPass(DataHashKind::kNumericField);
}

HRESULT RasterTableFilter::MakeStringRemapDataHashFilter() {
    ComPtr<IStringRemap> strings;
    if (!m_remap || FAILED(m_remap.As(strings))) return E_FAIL;
    return RemapDataHashPass(DataHashKind::kStringField);
}

// The selected values are gathered first and the whole table walked after, so the answer
// does not hang on the selection coming in table order: a selected value maps to its remap
// output (itself when the remap misses it), every other value of the table to the remap's
// NoData output.
HRESULT RasterTableFilter::RemapDataHashPass(DataHashKind kind) {
    // A numeric field gets the plain shortage code and the other kinds a message, the same split
    // as between MakeNumericHashFilter and the other hash builders.
    HRESULT hr = HashRoom(kind != DataHashKind::kNumericField);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = ReadRemapNoData())) return hr;
    ComPtr<ICursor> selection;
    if (FAILED(BuilderCursor(&selection)) || !selection) return E_FAIL;
    ComPtr<ITable> table;
    AttributeTable(&table);
    ComPtr<ICursor> rows;
    // A null filter returns every row of the table, in a cursor separate from the selection's.
    if (!table || FAILED(hr = table->Search(nullptr, VARIANT_TRUE, &rows)) || !rows) return FAILED(hr) ? hr : E_FAIL;
    LONG valueIndex = 1, fieldIndex = -1;
    if (kind != DataHashKind::kValue) {
        BString name;
        m_field->get_Name(&name);
        // The field position is looked up in the whole-table cursor, because the field is read
        // from its rows and not from the selection's.
        if (FAILED(rows->FindField(name, &fieldIndex)) || fieldIndex < 0) return ReportFieldNotFound(name.c_str());
    }
    ComPtr<IStringRemap> strings;
    if (kind == DataHashKind::kStringField) m_remap.As(strings);
    m_integerOutput = -1;
    try {
        std::unordered_set<int32_t> selected;
        ValueFieldIndex(selection.Get(), &valueIndex);
        ForEachValueKey(selection.Get(), valueIndex, [&](int32_t key, IRow*) { selected.insert(key); return S_OK; });
        // Looked up again because the two cursors may order their columns differently.
        ValueFieldIndex(rows.Get(), &valueIndex);
        ForEachValueKey(rows.Get(), valueIndex, [&](int32_t key, IRow* row) {
            bool found = false;
            // With 3 and 5 selected from a table of 3, 4 and 5, and a remap that knows only 3 to
            // 10, the hash becomes 3 to 10, 4 to NoData and 5 to 5.
            if (!selected.count(key)) {
                m_intHash[key] = m_remapNoData;
                return S_OK;
            }
            if (kind == DataHashKind::kValue) {
                m_intHash[key] = RemapNumber(key, &found);
                return S_OK;
            }
            // A row without a field value leaves its cells to NoData.
            dalk::VariantHolder fieldValue;
            if (FAILED(row->get_Value(fieldIndex, &fieldValue)) || IsEmptyValue(fieldValue)) return S_OK;
            double number = 0;
            String text;
            if (kind == DataHashKind::kNumericField) {
                if (GEOUTIL_GetVariantDouble(fieldValue, &number)) m_intHash[key] = RemapNumber(number, &found);
            } else if (ValueText(fieldValue, &text) && !text.IsEmpty()) {
                // The key is passed along because it becomes the output when the remap does not
                // know the text and misses are kept.
                m_intHash[key] = StringRemapOutput(strings.Get(), text, key);
            }
            return S_OK;
        });
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
    if (m_remapNoDataSet) m_intHash[kNoData] = m_remapNoData;
    m_buildMode = kind == DataHashKind::kStringField ? kStringRemapHash : kNumericRemapHash;
    return S_OK;
}

// ---- remap only ------------------------------------------------------------------------------

HRESULT RasterTableFilter::MakeValueRemapFilter() {
    ComPtr<INumberRemap> numbers;
    if (!m_remap || FAILED(m_remap.As(numbers))) return S_OK;  // nothing to build from
    SHORT integer = 0;
    HRESULT hr = RasterIsInteger(true, &integer);
    if (FAILED(hr)) return hr;
    m_integerInput = integer;
    m_integerOutput = -1;
    LONG count = 0;
    if (FAILED(hr = m_remap->get_Count(&count))) return hr;
    LONG digits = 6;
    // The default of 6 stands when the remap does not offer this interface. It selects the
    // relative widening of 1e-6 for float cells.
    if (ComPtr<IRemapPrivate> remapPrivate = m_remap.As<IRemapPrivate>()) remapPrivate->get_Precision(&digits);
    // Whole-number cells meet the entries exactly: no widening, so 1000001 never falls into
    // the entry of 1000000.
    const double w = integer ? 0.0 : digits == 0 ? 0.0 : digits <= 6 ? 1e-6 : 1e-9;
    try {
        // The four lists are parallel, one place per remap entry. A negative count is raised to 0,
        // since it would turn into a huge unsigned size.
        m_low.resize(size_t(std::max<LONG>(count, 0)));
        m_high.resize(m_low.size());
        m_output.resize(m_low.size());
        m_validOutput.resize(m_low.size());
    } catch (const std::bad_alloc&) {
        return VUErrorMgr::SetGpmMessage(dalk::kFilterMessageResult, dalk::kMsgFilterNoMemory,
                                         dalk::kClsidRasterTableFilter);
    }
    bool anySingle = false;
    for (LONG i = 0; i < count; ++i) {
        double from = 0, to = 0;
        LONG out = 0;
        VARIANT_BOOL isNoData = 0;
        if (FAILED(hr = numbers->QueryMapping(i, &from, &to, &out, &isNoData))) return hr;
        // A NoData entry keeps its place in the lists, marked invalid and with NaN as output, so a
        // cell that meets it is told apart from one that no range covers.
        m_validOutput[size_t(i)] = isNoData ? 0 : 1;
        m_output[size_t(i)] = isNoData ? std::numeric_limits<double>::quiet_NaN() : double(out);
        m_low[size_t(i)] = from;
        m_high[size_t(i)] = to;
        if (from == to) {
            anySingle = true;
            // Widens a single value so that float rounding still hits it: with w = 1e-6, 100
            // becomes 99.9999 to 100.0001. The sign decides the factor, as multiplying -100 by 1 -
            // w would move the low bound up. Zero stays exactly zero.
            m_low[size_t(i)] = from >= 0 ? from * (1 - w) : from * (1 + w);
            m_high[size_t(i)] = to > 0 ? to * (1 + w) : to * (1 - w);
        }
    }
    // When all entries are true ranges, only the two outer ends are widened. Ranges 0 to 10 and 10
    // to 20 keep their shared bound of 10, and the last high bound becomes 20.00002.
    if (!anySingle && count > 0) {
        double& first = m_low.front();
        first = first >= 0 ? first * (1 - w) : first * (1 + w);
        double& last = m_high.back();
        last = last > 0 ? last * (1 + w) : last * (1 - w);
    }
    if (FAILED(hr = ReadRemapNoData())) return hr;
    m_buildMode = kValueRemap;
    return S_OK;
}
