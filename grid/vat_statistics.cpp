/*
 * Reads numbers out of table rows and turns them into ranges, arrays and new field values.
 * RangeOfRows and WriteAreaVolume both read through ReadRowNumber, so nulls, other types and
 * non-finite values drop out the same way in both. WriteAreaVolume works in a fixed order: it
 * finds or adds the fields, buffers the sums, compares zones over a read cursor, and only then
 * writes through an update cursor. Nothing is kept between calls.
 */
#include "grid/vat_statistics.h"

#include "platform/com/safearray.h"
#include "platform/com/utf16.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/pramlet/geoutil_text.h"
#include "platform/tolvek/create_instance.h"

#include <cmath>
#include <limits>

namespace dalk::analysis {

// The string is built from SysStringLen, so a null BSTR or a failed read gives an empty name. The
// BSTR that get_Name hands over is freed here.
std::wstring FieldName(IField* field) {
    BSTR name = nullptr;
    if (!field || FAILED(field->get_Name(&name))) return {};
    std::wstring text = name ? std::wstring(name, SysStringLen(name)) : std::wstring();
    SysFreeString(name);
    return text;
}

// A negative index, which a failed field lookup leaves behind, reads as no number, so a missing
// field behaves like a column of nulls.
std::optional<double> ReadRowNumber(IRowBuffer* row, LONG index, bool asInteger) {
    if (!row || index < 0) return std::nullopt;
    VariantHolder value;
    if (FAILED(row->get_Value(index, &value))) return std::nullopt;
    double number = 0.0;
    switch (value.vt) {
        case VT_I1: number = value.cVal; break;
        case VT_UI1: number = value.bVal; break;
        case VT_I2: number = value.iVal; break;
        case VT_UI2: number = value.uiVal; break;
        case VT_I4: case VT_INT: number = value.lVal; break;
        case VT_UI4: case VT_UINT: number = value.ulVal; break;
        // A 64-bit integer beyond 2^53 is rounded to the nearest double: 9007199254740993 becomes
        // 9007199254740992.
        case VT_I8: number = static_cast<double>(value.llVal); break;
        case VT_UI8: number = static_cast<double>(value.ullVal); break;
        case VT_R4: number = value.fltVal; break;
        case VT_R8: number = value.dblVal; break;
        default: return std::nullopt;
    }
    if (!std::isfinite(number)) return std::nullopt;
    if (asInteger) {
        // The range is tested before the cast, because casting a double outside it to int32_t is
        // undefined. The cast then truncates toward zero: 7.9 gives 7 and -7.9 gives -7.
        if (number < -2147483648.0 || number > 2147483647.0) return std::nullopt;
        number = static_cast<double>(static_cast<int32_t>(number));
    }
    return number;
}

HRESULT RangeOfRows(ICursor* cursor, LONG index, bool asInteger, double& minimum, double& maximum,
                    std::vector<int32_t>* values, size_t& read) {
    // The pair starts inverted so that the first number replaces both: a lone 5 makes minimum and
    // maximum 5. A `read` of 0 tells the caller that the pair is still inverted and is no range.
    minimum = std::numeric_limits<double>::max();
    maximum = -std::numeric_limits<double>::max();
    read = 0;
    for (;;) {
        ComPtr<IRow> row;
        const HRESULT hr = cursor->NextRow(&row);
        if (FAILED(hr)) return hr;
        // A success code other than S_OK, or a null row, ends the rows normally.
        if (hr != S_OK || !row) return S_OK;
        const std::optional<double> value = ReadRowNumber(row.Get(), index, asInteger);
        if (!value) continue;
        ++read;
        minimum = std::min(minimum, *value);
        maximum = std::max(maximum, *value);
        if (!values) continue;
        // A value beyond 32 bits has no place in the array.
        const double whole = std::trunc(*value);
        // This can only be met without `asInteger`, since otherwise ReadRowNumber has already
        // dropped such a value. Truncation comes first, so 2147483647.9 still fits as 2147483647,
        // while 3000000000 ends the whole read with an error.
        if (whole < -2147483648.0 || whole > 2147483647.0) return DISP_E_OVERFLOW;
        values->push_back(static_cast<int32_t>(whole));
    }
}

HRESULT ReturnSelectionValues(const std::vector<int32_t>& values, SAFEARRAY** array) {
    if (!array) return E_POINTER;
    if (values.size() > static_cast<size_t>(std::numeric_limits<LONG>::max())) return E_OUTOFMEMORY;
    SAFEARRAY* target = *array;
    LONG lower = 0;
    if (!target) {
        // An empty list gives an array of no elements rather than a null pointer.
        target = SafeArrayCreateVector(VT_I4, 0, static_cast<ULONG>(values.size()));
        if (!target) return E_OUTOFMEMORY;
    } else {
        VARTYPE vt = VT_EMPTY;
        LONG upper = -1;
        if (SafeArrayGetDim(target) != 1 || FAILED(SafeArrayGetVartype(target, &vt)) || vt != VT_I4 ||
            FAILED(SafeArrayGetLBound(target, 1, &lower)) || FAILED(SafeArrayGetUBound(target, 1, &upper)))
            return E_INVALIDARG;
        // The size is worked out in 64 bits because upper minus lower can overflow a LONG. Bounds
        // of -2 and 5 hold 8 values; elements beyond the values given keep their contents.
        if (static_cast<int64_t>(upper) - lower + 1 < static_cast<int64_t>(values.size())) return E_INVALIDARG;
    }
    HRESULT hr = S_OK;
    for (size_t i = 0; i < values.size() && SUCCEEDED(hr); ++i) {
        // Counting starts at the array's own lower bound: with a lower bound of 1, values[2] goes
        // to element 3.
        LONG at = lower + static_cast<LONG>(i);
        int32_t value = values[i];
        hr = SafeArrayPutElement(target, &at, &value);
    }
    if (FAILED(hr)) {
        // Only an array created here is destroyed; the caller's array stays the caller's.
        if (target != *array) SafeArrayDestroy(target);
        return hr;
    }
    *array = target;
    return S_OK;
}

HRESULT BuildVatFile(BSTR path) {
    if (!path || !path[0]) return E_INVALIDARG;
    return VatBuild(WideToUtf8(path).c_str(), 0, 1, 0) < 0 ? E_FAIL : S_OK;
}

namespace {

// A failed lookup and an absent field both come back as -1, so callers need only test for a
// negative index.
LONG Find(ITable* table, const wchar_t* name) {
    LONG index = -1;
    ::BString text(name);
    if (FAILED(table->FindField(text.Get(), &index))) return -1;
    return index;
}

HRESULT AddDoubleField(ITable* table, const wchar_t* name) {
    // An existing field is kept whatever its type, so a second run adds nothing.
    if (Find(table, name) >= 0) return S_OK;
    ComPtr<IField> field;
    HRESULT hr = YbCreateInstance(host::table::CLSID_Field, nullptr, 23, uuidof<IField>(), field.AsVoid());
    if (FAILED(hr)) return hr;
    ComPtr<IFieldEdit> edit;
    if (FAILED(hr = field.As(edit))) return hr;
    ::BString text(name);
    if (FAILED(hr = edit->put_Name(text.Get())) || FAILED(hr = edit->put_Type(dalkFieldTypeDouble))) return hr;
    return table->AddField(field.Get());
}

std::wstring Number(double value) { return GEOUTIL_FormatG(value, 17); }

}  // namespace

HRESULT WriteAreaVolume(ITable* vat, ITable* sums, double cellArea, bool addFields, bool checkAdd,
                        TableFailure& failure) {
    failure = {};
    if (!vat || !sums) return E_POINTER;
    HRESULT hr = S_OK;
    if (addFields) {
        for (const wchar_t* name : {L"VOLUME", L"AREA"}) {
            hr = AddDoubleField(vat, name);
            // Without `checkAdd` a failed addition is passed over here, and the absent field is
            // then reported by the lookup below as a missing item.
            if (FAILED(hr) && checkAdd) {
                failure = {kMsgCannotAddField, name};
                return hr;
            }
        }
    }
    const LONG count = Find(vat, L"COUNT"), volume = Find(vat, L"VOLUME"), area = Find(vat, L"AREA");
    const LONG vatZone = Find(vat, L"VALUE"), sum = Find(sums, L"SUM"), sumZone = Find(sums, L"VALUE");
    std::wstring missing;
    // The lookups are all tested before returning, so that one message names everything absent,
    // such as "VOLUME, AREA". VALUE is looked up in both tables and can appear twice.
    for (const auto& [index, name] : {std::pair{count, L"COUNT"}, std::pair{volume, L"VOLUME"}, std::pair{area, L"AREA"},
                                      std::pair{vatZone, L"VALUE"}, std::pair{sum, L"SUM"}, std::pair{sumZone, L"VALUE"}})
        if (index < 0) missing += (missing.empty() ? L"" : L", ") + std::wstring(name);
    if (!missing.empty()) {
        failure = {kMsgTableItemMissing, missing};
        return kStateMessageResult;
    }
    // The sums and their zones first: a pair of rows of two zones fails before anything is
    // written, since the zones without a result have dropped out of the sums table.
    struct Sum {
        std::optional<double> zone, sum;
    };
    std::vector<Sum> read;
    {
        ComPtr<ICursor> cursor;
        if (FAILED(hr = sums->Search(nullptr, VARIANT_TRUE, &cursor))) return hr;
        if (!cursor) return E_UNEXPECTED;
        for (;;) {
            ComPtr<IRow> row;
            if (FAILED(hr = cursor->NextRow(&row))) return hr;
            if (hr != S_OK || !row) break;
            read.push_back({ReadRowNumber(row.Get(), sumZone, true), ReadRowNumber(row.Get(), sum, false)});
        }
    }
    {
        ComPtr<ICursor> cursor;
        if (FAILED(hr = vat->Search(nullptr, VARIANT_TRUE, &cursor))) return hr;
        if (!cursor) return E_UNEXPECTED;
        for (const Sum& entry : read) {
            ComPtr<IRow> row;
            if (FAILED(hr = cursor->NextRow(&row))) return hr;
            // Pairing stops when the VAT runs out of rows. The update loop below stops at the same
            // point, so it writes only pairs compared here.
            if (hr != S_OK || !row) break;
            const std::optional<double> zone = ReadRowNumber(row.Get(), vatZone, true);
            // A null zone on either side fails the pair too. The message names the zone of the
            // sums table, not that of the VAT.
            if (!zone || !entry.zone || *zone != *entry.zone) {
                failure = {kMsgTableItemMissing,
                           L"VALUE " + (entry.zone ? Number(*entry.zone) : std::wstring(L"<null>"))};
                return kStateMessageResult;
            }
        }
    }
    ComPtr<ICursor> update;
    if (FAILED(hr = vat->Update(nullptr, VARIANT_TRUE, &update))) return hr;
    if (!update) return E_UNEXPECTED;
    // Zones are not compared again here: this pass relies on the update cursor giving the rows in
    // the order of the search above.
    for (const Sum& entry : read) {
        ComPtr<IRow> row;
        if (FAILED(hr = update->NextRow(&row))) return hr;
        if (hr != S_OK || !row) break;
        const std::optional<double> cells = ReadRowNumber(row.Get(), count, true);
        // A row without a sum keeps its old VOLUME but can still get an AREA. With a cell area of
        // 100, a SUM of 2.5 gives a VOLUME of 250 and a COUNT of 7 an AREA of 700.
        if (entry.sum) {
            VariantHolder value(*entry.sum * cellArea);
            if (FAILED(hr = row->put_Value(volume, value))) return hr;
        }
        if (cells) {
            VariantHolder value(*cells * cellArea);
            if (FAILED(hr = row->put_Value(area, value))) return hr;
        }
        if (FAILED(hr = update->UpdateRow(row.Get()))) return hr;
    }
    return update->Flush();
}

}  // namespace dalk::analysis
