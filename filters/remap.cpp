/*
 * Holds an ordered list of mappings from numeric ranges or text keys to output text, where the
 * output may also be the NoData keyword. Edits clear m_validated, and ValidateMappings later sorts
 * the list when it is numeric and works out whether it is consistent. Calls that take an index or
 * look for a covering range validate first, so they all work on the same sorted order. Adding an
 * entry also keeps the lowest integer output up to date, and the NoData value follows one below it
 * until a caller sets one explicitly. Pointers to entries point into m_entries and die with the
 * next add, delete or sort.
 */
#include "filters/remap.h"

#include "platform/com/bstr.h"
#include "platform/com/safearray.h"
#include "platform/host/clsids.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <new>
#include <unordered_set>

namespace dalk {

namespace {

constexpr DWORD kClassContext = 23;
constexpr LONG kMaxPrecision = 9;

// Failure gives an empty pointer instead of an error, so the result must be tested before use.
template <class T>
ComPtr<T> CreateHostObject(REFCLSID clsid) {
    ComPtr<T> object;
    if (FAILED(YbCreateInstance(clsid, nullptr, kClassContext, uuidof<T>(), object.AsVoid()))) object.Reset();
    return object;
}

// One below a value, wrapping at the bottom as 32-bit arithmetic does.
LONG OneBelow(LONG value) { return static_cast<LONG>(static_cast<uint32_t>(value) - 1u); }

// A NaN sorts after every number, so the order stays a strict weak order.
bool FromLowBefore(const RemapEntry& a, const RemapEntry& b) {
    if (std::isnan(a.fromLow)) return false;
    return std::isnan(b.fromLow) || a.fromLow < b.fromLow;
}

// Cuts toward zero and clamps to the 32-bit range: 2.7 gives 2, -2.7 gives -2, 5e9 gives
// 2147483647. The limits are tested before the cast because casting an out-of-range double to an
// integer is undefined behaviour.
LONG TruncateToLong(double value) {
    if (std::isnan(value)) return 0;
    double t = std::trunc(value);
    if (t <= static_cast<double>(std::numeric_limits<LONG>::min())) return std::numeric_limits<LONG>::min();
    if (t >= static_cast<double>(std::numeric_limits<LONG>::max())) return std::numeric_limits<LONG>::max();
    return static_cast<LONG>(t);
}

}  // namespace

// Null answers false, so a null text is stored as an ordinary output and not as NoData.
bool IsRemapNoDataText(const wchar_t* text) noexcept {
    // The keyword is a constant of static storage: safe for concurrent first use.
    static const String keyword(kRemapNoDataKeyword);
    return text && keyword.CompareNoCase(text) == 0;
}

Remap::Remap(IUnknown* outer, int16_t mode)
    : Unknown(outer), m_mode(mode), m_lowestInput(std::numeric_limits<double>::quiet_NaN()) {
    // VT_NULL marks an empty slot; GetVariantArrays tests for it.
    m_firstArray.vt = VT_NULL;
    m_secondArray.vt = VT_NULL;
    m_environment = CreateHostObject<IRasterAnalysisEnvironment>(host::CLSID_RasterAnalysisEnvironment);
    m_numberFormat = CreateHostObject<INumberFormat>(host::CLSID_NumberFormat);
    ComPtr<INumericFormat> rounding;
    // The formatter starts with the same precision as m_precision, and put_Precision keeps the two
    // in step. The remap still works when no formatter could be created.
    if (m_numberFormat && SUCCEEDED(m_numberFormat.As(rounding)) && rounding) {
        rounding->put_RoundingOption(0);
        rounding->put_RoundingValue(m_precision);
    }
}

Remap::~Remap() = default;

HRESULT Remap::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IClone>()) return AnswerInterface(static_cast<IClone*>(this), ppv);
    if (riid == uuidof<IRemap>()) return AnswerInterface(static_cast<IRemap*>(this), ppv);
    if (riid == uuidof<IRemapPrivate>()) return AnswerInterface(static_cast<IRemapPrivate*>(this), ppv);
    return Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT Remap::ReportMessage(LONG number) {
    return VUErrorMgr::SetGpmMessage(kRemapMessageResult, number, kRemapErrorSource);
}
HRESULT Remap::ReportMessageText(LONG number, const std::wstring& text) {
    return VUErrorMgr::SetGpmMessageString(kRemapMessageResult, number, kRemapErrorSource, text);
}
HRESULT Remap::ReportIndexOutOfRange() { return ReportMessage(10010); }

// S_FALSE is a success code, so a caller must test the returned pointer and not only the result.
HRESULT Remap::Clone(IClone** copy) {
    if (!copy) return E_POINTER;
    *copy = nullptr;
    return S_FALSE;
}

// ---- validation ------------------------------------------------------------------------

void Remap::ValidateMappings() {
    // The cached order and verdict stand until an edit clears m_validated. An edit of a range or
    // key that forgets to do so leaves both stale.
    if (m_validated) return;
    m_valid = true;
    if (m_mode == kRemapNumeric) {
        // An inverted (or NaN) range holds no value: the list cannot mean what it says.
        for (const RemapEntry& entry : m_entries)
            if (!(entry.fromLow <= entry.fromHigh)) m_valid = false;
    }
    // Fewer than two entries cannot overlap or repeat. m_validated stays false here, so the short
    // check above simply runs again next time.
    if (m_entries.size() < 2) return;
    if (m_mode == kRemapNumeric) {
        // Stable, so that indices handed out keep naming the same entries.
        std::stable_sort(m_entries.begin(), m_entries.end(), FromLowBefore);
        // With the list sorted by low bound and no range inverted, comparing neighbours is enough
        // to find an overlap anywhere. Touching ends are allowed: 0-10 and 10-20 pass because 10 >
        // 10 is false, while 0-10 and 5-20 fail. The equality test is needed for repeated single
        // values, since 5-5 followed by 5-5 does not overlap by the other tests.
        for (size_t i = 1; i < m_entries.size() && m_valid; ++i) {
            const RemapEntry& previous = m_entries[i - 1];
            const RemapEntry& entry = m_entries[i];
            if ((entry.fromLow == previous.fromLow && entry.fromHigh == previous.fromHigh) ||
                previous.fromHigh > entry.fromLow || previous.fromHigh > entry.fromHigh)
                m_valid = false;
        }
    } else {
        // Keys must be unique ignoring case, wherever they stand in the list.
        try {
            std::unordered_set<std::wstring> keys;
            keys.reserve(m_entries.size());
            for (const RemapEntry& entry : m_entries) {
                // insert reports false when the lowered key is already in the set, so "Forest" and
                // "FOREST" make the list invalid. One repeat settles the answer.
                if (!keys.insert(entry.fromText.Lower().str()).second) {
                    m_valid = false;
                    break;
                }
            }
        } catch (const std::bad_alloc&) {
            // Without room for the set, fall back to comparing every pair.
            for (size_t i = 0; i < m_entries.size() && m_valid; ++i)
                for (size_t j = i + 1; j < m_entries.size() && m_valid; ++j)
                    if (m_entries[i].fromText.CompareNoCase(m_entries[j].fromText) == 0) m_valid = false;
        }
    }
    m_validated = true;
}

// ---- adding ----------------------------------------------------------------------------

void Remap::ParseOutputValue(const RemapEntry& entry) {
    if (entry.isNoData) {
        m_hasNoData = true;
    } else {
        // With outputs 4 and then 2, the lowest goes from 4 to 2 and the derived NoData value from
        // 3 to 1, which keeps it outside the outputs.
        LONG value = entry.toText.AsLong();
        // The first integer output of the list sets it, also after NoData entries.
        if (!m_hasIntegerOutput || value < m_lowestOutput) m_lowestOutput = value;
        m_hasIntegerOutput = true;
    }
    // An explicit NoData output value stays; otherwise it follows the lowest output.
    if (!m_noDataMark) m_noDataValue = OneBelow(m_lowestOutput);
}

HRESULT Remap::AddEntry(RemapEntry entry) {
    try {
        // The mark must be taken before the move below, which may empty entry.toText.
        entry.isNoData = IsRemapNoDataText(entry.toText);
        m_entries.push_back(std::move(entry));
    } catch (const std::bad_alloc&) {
        return VUErrorMgr::SetGpmMessage(E_OUTOFMEMORY, 10005, kRemapErrorSource);
    }
    // Reads the stored entry, because the local one has been moved from.
    ParseOutputValue(m_entries.back());
    // The new entry sits at the end only until the next validation, which may sort it to another
    // index.
    m_validated = false;
    return S_OK;
}

// A single value is a range with equal ends: 7 is stored as 7-7, the form MapKeyToNoData looks
// for.
HRESULT Remap::AddValueMapping(double value, const String& toText) { return AddRangeMapping(value, value, toText); }

HRESULT Remap::AddRangeMapping(double low, double high, const String& toText) {
    // The mode belongs to the whole list, not to the entry: the latest addition decides how all
    // entries are validated and shown.
    m_mode = kRemapNumeric;
    // Copying the text can throw before AddEntry's own handler is reached, and callers expect an
    // HRESULT.
    try {
        RemapEntry entry;
        entry.fromLow = low;
        entry.fromHigh = high;
        entry.toText = toText;
        return AddEntry(std::move(entry));
    } catch (const std::bad_alloc&) {
        return VUErrorMgr::SetGpmMessage(E_OUTOFMEMORY, 10005, kRemapErrorSource);
    }
}

HRESULT Remap::AddStringMapping(const String& fromText, const String& toText) {
    m_mode = kRemapString;
    try {
        RemapEntry entry;
        entry.fromText = fromText;
        entry.toText = toText;
        return AddEntry(std::move(entry));
    } catch (const std::bad_alloc&) {
        return VUErrorMgr::SetGpmMessage(E_OUTOFMEMORY, 10005, kRemapErrorSource);
    }
}

// Only the output changes. Order and validity depend on the from side alone, so m_validated is
// left as it is.
void Remap::SetEntryTo(RemapEntry& entry, const wchar_t* text) {
    entry.toText = String(text);
    if (IsRemapNoDataText(text)) {
        entry.isNoData = true;
        m_hasNoData = true;
    }
}

// Returns the first entry, in ascending order of low bound, that holds the whole requested range.
// With entries 0-10 and 10-20, the request 2-3 finds the first, while 8-12 straddles both and
// finds none. A NaN bound matches nothing.
RemapEntry* Remap::FindCoveringEntry(double low, double high) {
    ValidateMappings();
    for (RemapEntry& entry : m_entries)
        if (entry.fromLow <= low && high <= entry.fromHigh) return &entry;
    return nullptr;
}

// Only the searched key is trimmed; stored keys are compared as they were added, ignoring case.
// `found` may be null when just the existence matters, and no message is set on a miss, so the
// caller chooses how to report it.
HRESULT Remap::FindMapping(const String& key, const RemapEntry** found) {
    ValidateMappings();
    String trimmed(key);
    trimmed.Trim();
    for (const RemapEntry& entry : m_entries) {
        if (entry.fromText.CompareNoCase(trimmed) == 0) {
            if (found) *found = &entry;
            return S_OK;
        }
    }
    return E_FAIL;
}

// Tries the text key first, then in a numeric list the single-value entry, and adds a new entry
// only when both miss.
HRESULT Remap::MapKeyToNoData(const String& key) {
    try {
        const RemapEntry* found = nullptr;
        if (SUCCEEDED(FindMapping(key, &found))) {
            // The entry lives in m_entries, which is not const here, so casting the const away is
            // well defined.
            SetEntryTo(const_cast<RemapEntry&>(*found), kRemapNoDataKeyword);
            return S_OK;
        }
        if (m_mode == kRemapNumeric) {
            double value = key.AsDouble();
            // A number that already has its own single-value entry gets that entry marked,
            // so the list keeps one answer for the number.
            for (RemapEntry& entry : m_entries) {
                if (entry.fromLow == value && entry.fromHigh == value) {
                    SetEntryTo(entry, kRemapNoDataKeyword);
                    return S_OK;
                }
            }
            return AddValueMapping(value, String(kRemapNoDataKeyword));
        }
        return AddStringMapping(key, String(kRemapNoDataKeyword));
    } catch (const std::bad_alloc&) {
        return VUErrorMgr::SetGpmMessage(E_OUTOFMEMORY, 10005, kRemapErrorSource);
    }
}

// A covering entry is marked as a whole and not split: with an entry 0-10, asking for 2-3 turns
// all of 0-10 into NoData. MapExactRangeToNoData leaves such an entry alone.
HRESULT Remap::MapRangeToNoData(double low, double high) {
    try {
        if (RemapEntry* entry = FindCoveringEntry(low, high)) {
            SetEntryTo(*entry, kRemapNoDataKeyword);
            return S_OK;
        }
        return AddRangeMapping(low, high, String(kRemapNoDataKeyword));
    } catch (const std::bad_alloc&) {
        return VUErrorMgr::SetGpmMessage(E_OUTOFMEMORY, 10005, kRemapErrorSource);
    }
}

// Both bounds must be equal, so a wider entry is not touched. The search needs no order and
// therefore does not trigger a sort.
HRESULT Remap::MapExactRangeToNoData(double low, double high) {
    try {
        for (RemapEntry& entry : m_entries) {
            if (entry.fromLow == low && entry.fromHigh == high) {
                SetEntryTo(entry, kRemapNoDataKeyword);
                return S_OK;
            }
        }
        return AddRangeMapping(low, high, String(kRemapNoDataKeyword));
    } catch (const std::bad_alloc&) {
        return VUErrorMgr::SetGpmMessage(E_OUTOFMEMORY, 10005, kRemapErrorSource);
    }
}

// A deletion has to look at the remaining entries, since the flag alone cannot tell whether
// another NoData entry is left.
void Remap::RecomputeHasNoData() {
    m_hasNoData = std::any_of(m_entries.begin(), m_entries.end(), [](const RemapEntry& e) { return e.isNoData; });
}

// ---- IRemap ----------------------------------------------------------------------------

HRESULT Remap::get_Count(LONG* count) {
    if (!count) return E_POINTER;
    *count = static_cast<LONG>(m_entries.size());
    return S_OK;
}

HRESULT Remap::put_NoDataValue(LONG value) {
    m_noDataValue = value;
    // From now on additions no longer move the NoData value; ResetNoDataValue undoes this.
    m_noDataMark = true;
    return S_OK;
}

HRESULT Remap::QueryEntry(LONG index, BSTR* from, BSTR* to) {
    if (!from || !to) return ReportMessageText(10152, L"BSTR");
    *from = nullptr;
    *to = nullptr;
    if (!IsValidIndex(index)) return ReportIndexOutOfRange();
    try {
        // Indices name sorted positions: after adding 10-20 and then 0-5 to an empty list, index 0
        // is 0-5.
        ValidateMappings();
        const RemapEntry& entry = m_entries[static_cast<size_t>(index)];
        std::wstring fromText = m_mode == kRemapNumeric
                                    ? GEOUTIL_FormatG(entry.fromLow, 9) + L" - " + GEOUTIL_FormatG(entry.fromHigh, 9)
                                    : entry.fromText.str();
        BSTR fromCopy = SysAllocString(fromText.c_str());
        BSTR toCopy = SysAllocString(entry.toText.c_str());
        // Both copies must exist before either output is set, so a failure leaves both outputs
        // null. SysFreeString accepts null, so it does not matter which one failed.
        if (!fromCopy || !toCopy) {
            SysFreeString(fromCopy);
            SysFreeString(toCopy);
            return E_OUTOFMEMORY;
        }
        *from = fromCopy;
        *to = toCopy;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Remap::get_NoDataValue(VARIANT_BOOL* isSet, LONG* value) {
    if (!isSet || !value) return E_POINTER;
    *value = 0;
    *isSet = m_noDataMark ? VARIANT_TRUE : VARIANT_FALSE;
    // A value merely derived from the lowest output is not reported: the caller then sees "not
    // set" and 0.
    if (m_noDataMark) *value = m_noDataValue;
    return S_OK;
}

// An invalid list is still S_OK and is told through *valid alone. The message is an allocated
// empty string that the caller must free.
HRESULT Remap::Validate(VARIANT_BOOL* valid, BSTR* message) {
    if (!valid || !message) return E_POINTER;
    ValidateMappings();
    *valid = m_valid ? VARIANT_TRUE : VARIANT_FALSE;
    *message = SysAllocString(L"");
    return *message ? S_OK : E_OUTOFMEMORY;
}

HRESULT Remap::DeleteEntry(LONG index) {
    if (!IsValidIndex(index)) return ReportIndexOutOfRange();
    // Sorting first makes the index name the same entry that QueryEntry shows for it.
    ValidateMappings();
    m_entries.erase(m_entries.begin() + index);
    RecomputeHasNoData();
    // The removed entry may have been the one that made the list invalid.
    m_validated = false;
    return S_OK;
}

HRESULT Remap::Clear() {
    m_entries.clear();
    // m_lowestOutput keeps its old number, but with this flag down the next integer output
    // replaces it whatever its size. The mode and an explicit NoData value survive the clearing.
    m_hasIntegerOutput = false;
    m_valid = true;
    m_validated = false;
    m_hasNoData = false;
    return S_OK;
}

HRESULT Remap::get_LowestOutput(LONG* lowest) {
    if (!lowest) return E_POINTER;
    *lowest = m_lowestOutput;
    return S_OK;
}

HRESULT Remap::get_HasNoDataOutput(VARIANT_BOOL* hasNoData) {
    if (!hasNoData) return E_POINTER;
    *hasNoData = m_hasNoData ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// ---- IRemapPrivate ---------------------------------------------------------------------

HRESULT Remap::PutEntryRange(LONG index, double low, double high) {
    if (!IsValidIndex(index)) return ReportIndexOutOfRange();
    ValidateMappings();
    RemapEntry& entry = m_entries[static_cast<size_t>(index)];
    entry.fromLow = low;
    entry.fromHigh = high;
    // The new bounds may move the entry at the next validation, so the caller's index may then
    // name another one.
    m_validated = false;
    return S_OK;
}

HRESULT Remap::PutEntryFrom(LONG index, BSTR text) {
    if (!IsValidIndex(index)) return ReportIndexOutOfRange();
    try {
        ValidateMappings();
        m_entries[static_cast<size_t>(index)].fromText = String(text);
        // A new key may repeat another one.
        if (m_mode != kRemapNumeric) m_validated = false;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Remap::PutEntryTo(LONG index, BSTR text) {
    if (!IsValidIndex(index)) return ReportIndexOutOfRange();
    try {
        ValidateMappings();
        SetEntryTo(m_entries[static_cast<size_t>(index)], text);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Remap::PutRangeTo(double low, double high, BSTR text) {
    try {
        // Unlike MapRangeToNoData, a miss adds nothing and is reported to the caller.
        RemapEntry* entry = FindCoveringEntry(low, high);
        if (!entry) return ReportMessage(10474);
        SetEntryTo(*entry, text);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Remap::PutKeyTo(BSTR key, BSTR text) {
    try {
        const RemapEntry* found = nullptr;
        if (FAILED(FindMapping(String(key), &found))) return ReportMessage(10474);
        SetEntryTo(const_cast<RemapEntry&>(*found), text);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT Remap::ResetNoDataValue() {
    m_noDataMark = false;
    // Recomputed at once, so the value is right even if no entry is added afterwards.
    m_noDataValue = OneBelow(m_lowestOutput);
    return S_OK;
}

HRESULT Remap::GetOutputRange(LONG* minOut, LONG* maxOut) {
    if (!minOut || !maxOut) return E_POINTER;
    *minOut = -1;
    *maxOut = -1;
    bool any = false;
    // The first value replaces the -1 placeholders instead of being compared with them; otherwise
    // outputs 3 and 9 would give -1 to 9.
    auto widen = [&](LONG value) {
        if (!any) {
            *minOut = *maxOut = value;
            any = true;
        } else {
            *minOut = std::min(*minOut, value);
            *maxOut = std::max(*maxOut, value);
        }
    };
    ComPtr<INumberFormat> format = CreateHostObject<INumberFormat>(host::CLSID_NumberFormat);
    for (const RemapEntry& entry : m_entries) {
        // NoData entries have no number of their own; an explicit NoData value is counted once
        // after the loop.
        if (IsRemapNoDataText(entry.toText)) continue;
        double value = 0.0;
        bool read = false;
        if (format) {
            BSTR text = SysAllocString(entry.toText.c_str());
            // Text that cannot be read as a number is skipped without an error. If nothing is read
            // and no NoData value is set, both results stay -1 with S_OK.
            read = text && SUCCEEDED(format->StringToValue(text, &value));
            SysFreeString(text);
        } else {
            read = entry.toText.TryAsDouble(&value);
        }
        if (read) widen(TruncateToLong(value));
    }
    // With outputs 3 and 9 and an explicit NoData value of -5, the range becomes -5 to 9. A
    // derived NoData value is left out.
    if (m_noDataMark) widen(m_noDataValue);
    return S_OK;
}

HRESULT Remap::PutVariantArrays(VARIANT first, VARIANT second) {
    HRESULT result = S_OK;
    // Runs for both arguments even when the first fails, so each slot ends either filled or empty;
    // the last failure is the one returned.
    auto store = [&](const VARIANT& argument, VariantHolder& slot, LONG& count) {
        count = 0;
        // The old array is released before the argument is looked at, so a rejected argument also
        // empties the slot. VariantClear leaves VT_EMPTY, hence the VT_NULL set after it.
        VariantClear(&slot);
        slot.vt = VT_NULL;
        if (argument.vt == VT_NULL || argument.vt == VT_EMPTY) return;
        // Only a one-dimensional array can be kept; anything else leaves the slot empty.
        if (!(argument.vt & VT_ARRAY) || (argument.vt & VT_BYREF) || !argument.parray ||
            SafeArrayGetDim(argument.parray) != 1) {
            result = E_INVALIDARG;
            return;
        }
        LONG upper = -1;
        // VariantCopy duplicates the array, so the slot does not depend on the caller's copy.
        if (FAILED(SafeArrayGetUBound(argument.parray, 1, &upper)) || FAILED(VariantCopy(&slot, &argument))) {
            VariantClear(&slot);
            slot.vt = VT_NULL;
            result = E_OUTOFMEMORY;
            return;
        }
        // For a zero-based array of five elements the upper bound is 4 and the count 5.
        count = upper + 1;
    };
    store(first, m_firstArray, m_firstCount);
    store(second, m_secondArray, m_secondCount);
    return result;
}

HRESULT Remap::GetVariantArrays(VARIANT* first, VARIANT* second) {
    if (!first || !second) return E_POINTER;
    auto load = [](VARIANT* out, const VariantHolder& slot, LONG& count) {
        // The outputs are treated as uninitialised: anything they held before is overwritten, not
        // released.
        VariantInit(out);
        out->vt = VT_NULL;
        if (count <= 0 || slot.vt == VT_NULL) return;
        SAFEARRAY* array = (slot.vt & VT_ARRAY) ? slot.parray : nullptr;
        // The count was taken as the upper bound + 1 when the array was stored.
        LONG upper = -1;
        // An array whose bound no longer fits the stored count is not handed out. The caller gets
        // VT_NULL, and the count drops to 0 so later calls stop at the test above.
        bool sameSize = !array || (SUCCEEDED(SafeArrayGetUBound(array, 1, &upper)) && upper + 1 == count);
        if (sameSize) {
            if (FAILED(VariantCopy(out, &slot))) {
                VariantInit(out);
                out->vt = VT_NULL;
            }
        } else {
            count = 0;
        }
    };
    load(first, m_firstArray, m_firstCount);
    load(second, m_secondArray, m_secondCount);
    return S_OK;
}

HRESULT Remap::put_Precision(LONG digits) {
    if (digits < 0) return E_INVALIDARG;
    // Larger requests are clamped, not refused: 12 is stored as 9. The member is set first, so it
    // holds the value even without a formatter.
    m_precision = std::min(digits, kMaxPrecision);
    ComPtr<INumericFormat> rounding;
    if (m_numberFormat && SUCCEEDED(m_numberFormat.As(rounding)) && rounding) return rounding->put_RoundingValue(m_precision);
    return S_OK;
}

HRESULT Remap::get_Precision(LONG* digits) {
    if (!digits) return E_POINTER;
    *digits = m_precision;
    ComPtr<INumericFormat> rounding;
    // When the formatter is there its own value overrides m_precision, which serves only as the
    // fallback.
    if (m_numberFormat && SUCCEEDED(m_numberFormat.As(rounding)) && rounding) return rounding->get_RoundingValue(digits);
    return S_OK;
}

HRESULT Remap::put_LowestInput(double lowestInput) {
    // Stored as given; it is NaN until the first call.
    m_lowestInput = lowestInput;
    return S_OK;
}

}  // namespace dalk
