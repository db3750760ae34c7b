// The grid object's lookup of a field of another grid's value attribute table. A numeric
// field is the engine's own "G.FIELD"; a text field waits for the evaluation, which numbers
// the distinct texts, reclassifies the VAT values to those numbers through a "%d : %d" remap
// file, and writes the texts into the output's VAT. Under a nested string remap the values
// take their texts' outputs instead, and the texts of one output share a "/"-joined label.
// The band records a lookup but runs no table remap, so this is the grid's alone.
#include "grid/dalk_grid.h"
#include "grid/output_files.h"
#include "grid/remap_ops.h"

#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/legacy/dravis/vat_table.h"
#include "platform/tolvek/bstring.h"
#include "server/containers.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>

namespace dalk {

namespace {

using analysis::GridText;

inline constexpr LONG kMsgNoVat = 10216;
inline constexpr LONG kMsgNotFound = 10010;
inline constexpr LONG kMsgCannotAddItem = 10002;
inline constexpr HRESULT kCountTooLarge = static_cast<HRESULT>(0x80040959);
// A dBASE text field holds at most this many bytes.
inline constexpr size_t kLongestLabel = 254;

std::wstring NameOf(IField* field) {
    BSTR name = nullptr;
    if (!field || FAILED(field->get_Name(&name))) return {};
    std::wstring text = name ? name : L"";
    SysFreeString(name);
    return text;
}

// The first bytes of a UTF-8 text, at most `limit`, cut at a character's start.
std::string Utf8Prefix(std::string text, size_t limit) {
    if (text.size() <= limit) return text;
    size_t end = limit;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    text.resize(end);
    return text;
}

// The hash tables' bucket count from the number of rows, so that a lookup stays linear.
int32_t Buckets(LONGLONG rows) { return static_cast<int32_t>(std::clamp<LONGLONG>(rows, 17, 1 << 22)); }

}  // namespace

HRESULT DalkGrid::Lookup(IGrid* input, IField* field) {
    if (!input || !field) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        if (HRESULT hr = CheckOperands({input}); FAILED(hr)) return hr;
        RecordOperand(input);
        return analysis::RemapOps<DalkGrid, analysis::GridTraits>(*this).RecordLookup(input, field, GridText(input));
    });
}

HRESULT DalkGrid::get_HasLookupTable(VARIANT_BOOL* has) {
    return analysis::RemapOps<DalkGrid, analysis::GridTraits>(*this).get_HasLookupTable(has);
}

HRESULT DalkGrid::get_LookupTable(IUnknown** table) {
    return analysis::RemapOps<DalkGrid, analysis::GridTraits>(*this).get_LookupTable(table);
}

HRESULT DalkGrid::EndLookup(HRESULT hr) {
    m_lookupField.Reset();
    m_lookupInput.Reset();
    m_lookupFlag = 0;
    if (FAILED(hr)) m_state = operand::kStateFailed;
    return hr;
}

HRESULT DalkGrid::RemapByTable() {
    analysis::ProcessLock wait(analysis::GridTraits::kWaitLockFormat);
    ComPtr<IField> field;
    ComPtr<IGrid> lookupInput;
    HRESULT hr = QueryTo(m_lookupField.Get(), &field);
    if (SUCCEEDED(hr)) hr = QueryTo(m_lookupInput.Get(), &lookupInput);
    if (FAILED(hr)) return hr;
    const std::wstring fieldName = NameOf(field.Get());
    // The input's VAT beside its dataset.
    LONG inputState = 0;
    lookupInput->get_State(&inputState);
    if (inputState != operand::kStateExecuted && FAILED(hr = lookupInput->Evaluate())) return hr;
    const std::wstring inputPath = GridText(lookupInput.Get());
    ComPtr<ITable> vat;
    if (FAILED(host::table::OpenTableFile(dravis::VatPath(WideToUtf8(inputPath)), &vat)) || !vat)
        return VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, kMsgNoVat, kClsidDalkGrid, inputPath);
    LONG textIndex = -1, valueIndex = -1;
    vat->FindField(::BString(fieldName.c_str()).Get(), &textIndex);
    vat->FindField(::BString(L"VALUE").Get(), &valueIndex);
    if (textIndex < 0 || valueIndex < 0)
        return VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, kMsgNotFound, kClsidDalkGrid,
                                               textIndex < 0 ? fieldName : L"VALUE");
    LONGLONG rows = 0;
    if (FAILED(hr = vat->RowCount(nullptr, &rows))) return hr;
    if (rows < 0 || rows >= std::numeric_limits<int32_t>::max()) return kCountTooLarge;
    StringHashTable textCodes(Buckets(rows));
    LongHashTable valueCodes(Buckets(rows));
    std::vector<std::wstring> labels(static_cast<size_t>(rows) + 1);
    // A nested string remap: the texts follow its outputs, those of one output under one label.
    ComPtr<IRemap> nested = analysis::NestedRemap();
    ComPtr<IStringRemap> strings;
    bool missingToNoData = true;
    if (nested) {
        double minimum = 0.0, maximum = 0.0;
        if (FAILED(hr = analysis::OperandStatistics(lookupInput.Get(), &minimum, &maximum))) return hr;
        LONG lowest = 0;
        nested->get_LowestOutput(&lowest);
        double low = lowest;
        if (std::trunc(minimum) <= low) low = std::trunc(minimum) - 1.0;
        // Beyond 32 bits the far class stands for NoData, as for the ranges.
        m_noDataClass = low - 1.0 >= -2147483648.0 ? static_cast<int32_t>(low - 1.0) : analysis::kFarNoDataClass;
        if (FAILED(QueryTo(nested.Get(), &strings)) || !strings)
            return VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, analysis::kMsgNoRemap, kClsidDalkGrid,
                                                   L"IStringRemap");
        missingToNoData = analysis::ThreadRemapState().nestedRemapNoData;
    }
    std::vector<uint8_t> full(labels.size(), 0);  // a label that reached its length takes no more
    auto join = [&](uint32_t k, const std::wstring& t) {
        if (k >= labels.size() || full[k] || analysis::ContainsWordNoCase(labels[k], t)) return;
        labels[k] += L"/" + t;
        if (labels[k].size() > analysis::kLongestJoinedLabel) {
            labels[k].resize(analysis::kLongestJoinedLabel);
            full[k] = 1;
        }
    };
    int32_t nextCode = 0, lastCode = 0;
    // A new text: the next code, a label of its own under `key` unless an earlier text has it.
    auto number = [&](const std::wstring& label, uint32_t key, bool& joined) -> HRESULT {
        if (nextCode >= rows) return E_FAIL;
        const uint32_t code = static_cast<uint32_t>(++nextCode);
        textCodes.SetAt(label.c_str(), code);
        uint32_t earlier = 0;
        joined = valueCodes.Lookup(key, &earlier);
        if (joined) {
            join(earlier, label);
            return S_OK;
        }
        valueCodes.SetAt(key, code);
        labels[code] = label;
        lastCode = static_cast<int32_t>(code);
        return S_OK;
    };
    analysis::RemapText text;
    ComPtr<ICursor> cursor;
    if (FAILED(hr = vat->Search(nullptr, VARIANT_TRUE, &cursor)) || !cursor) return FAILED(hr) ? hr : E_FAIL;
    // One pass: each new text the next code, each row's value to its text's code (or to its
    // output in the nested remap).
    for (;;) {
        ComPtr<IRow> row;
        if (FAILED(hr = cursor->NextRow(&row))) return hr;
        if (hr != S_OK || !row) break;
        VariantHolder value;
        std::wstring label;
        if (SUCCEEDED(row->get_Value(textIndex, value.Address())) && value.vt != VT_NULL) value.ToString(&label);
        int32_t v = 0;
        if (!analysis::RowLong(row.Get(), valueIndex, v)) continue;
        uint32_t code = 0;
        const bool known = textCodes.Lookup(label.c_str(), &code);
        bool joined = false;
        if (!strings) {
            if (!known && FAILED(hr = number(label, static_cast<uint32_t>(nextCode + 1), joined))) return hr;
            if (!known) code = static_cast<uint32_t>(nextCode);
            text.Value(v, static_cast<int32_t>(code));
            continue;
        }
        LONG out = 0;
        VARIANT_BOOL toNoData = VARIANT_FALSE;
        ::BString key(label.c_str());
        if (strings->Lookup(key.Get(), &out, &toNoData) == S_OK) {
            text.Value(v, toNoData == VARIANT_TRUE ? m_noDataClass : static_cast<int32_t>(out));
            if (!known && FAILED(hr = number(label, static_cast<uint32_t>(out), joined))) return hr;
        } else if (!missingToNoData && !known) {
            if (FAILED(hr = number(label, static_cast<uint32_t>(v), joined))) return hr;
            if (!joined) text.Value(v, v);  // the value keeps itself
        }
    }
    cursor.Reset();
    vat.Reset();
    std::wstring path;
    if (nextCode > 0 && FAILED(hr = analysis::RemapOps<DalkGrid, analysis::GridTraits>(*this).WriteFile(text, path)))
        return hr;
    analysis::ThreadRemapState().lookupLabels = labels;
    m_lookupFlag = 0;
    // The NoData case: the reclassification on a helper, finished here by the remap's NoData
    // settings.
    VARIANT_BOOL valueSet = VARIANT_FALSE, hasNoData = VARIANT_FALSE;
    LONG noDataValue = 0;
    if (nested) {
        nested->get_NoDataValue(&valueSet, &noDataValue);
        nested->get_HasNoDataOutput(&hasNoData);
    }
    const bool helperCase = nested && (valueSet == VARIANT_TRUE || hasNoData == VARIANT_TRUE);
    ComPtr<IGrid> target(static_cast<IGrid*>(this));
    if (helperCase) {
        target = CreateInstanceOf<IGrid>(kClsidDalkGrid);
        if (!target || FAILED(hr = target->putref_Environment(m_environment.Get())))
            return EndLookup(FAILED(hr) ? hr : E_FAIL);
    }
    ::BString none(L"");
    if (nextCode == 0 && missingToNoData) {
        hr = target->BeginFunction2(::BString(L"SETNULL").Get(), lookupInput.Get(), lookupInput.Get(), none.Get());
    } else if (nextCode == 0) {
        hr = target->Function1(none.Get(), lookupInput.Get(), none.Get());
    } else {
        std::wstring options;
        analysis::GRID_StringAddString(options, path);
        if (missingToNoData) analysis::GRID_StringAddString(options, L"NODATA");
        hr = target->BeginFunction1(::BString(L"RECLASS").Get(), lookupInput.Get(), ::BString(options.c_str()).Get());
    }
    if (SUCCEEDED(hr)) hr = helperCase ? ApplyRemapNoData(target.Get(), lookupInput.Get(), true, false) : Execute(0);
    m_remapFiles.DeleteAll();
    if (FAILED(hr)) return EndLookup(hr);
    if (nextCode == 0 || lastCode == 0) {
        EndLookup(S_OK);
        return BindResult();
    }
    // The labels as a text item of the output's VAT after COUNT, as wide as the longest
    // label, written with the table in one go; a failure leaves no output behind.
    const std::string output = WideToUtf8(m_outputPath);
    const std::string vatPath = dravis::VatPath(output);
    const std::string itemName = WideToUtf8(fieldName);
    auto fail = [&](HRESULT result) {
        analysis::DeleteRasterFiles(m_outputPath);
        std::error_code ec;
        std::filesystem::remove(vatPath, ec);
        return EndLookup(result);
    };
    std::vector<std::string> texts(labels.size());
    size_t longest = 1;
    for (size_t code = 1; code < labels.size(); ++code) {
        texts[code] = Utf8Prefix(WideToUtf8(labels[code]), kLongestLabel);
        longest = std::max(longest, texts[code].size());
    }
    dravis::VatTable table;
    std::string reason;
    if (::VatBuild(output.c_str(), 0, 1, 0) != 0 || !dravis::ReadVat(vatPath, table, reason))
        return fail(VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, kMsgNoVat, kClsidDalkGrid, m_outputPath));
    const int value = table.FieldIndex("VALUE");
    if (value < 0 || table.FieldIndex(itemName) >= 0)
        return fail(VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, kMsgCannotAddItem, kClsidDalkGrid,
                                                    fieldName));
    const int count = table.FieldIndex("COUNT");
    const size_t at = count >= 0 ? static_cast<size_t>(count) + 1 : table.fields.size();
    table.fields.insert(table.fields.begin() + static_cast<std::ptrdiff_t>(at),
                        dravis::VatField{itemName, OFTString, static_cast<int>(longest), 0});
    for (auto& row : table.rows) {
        dravis::VatCell cell;
        uint32_t code = 0;
        const dravis::VatCell& v = row[static_cast<size_t>(value)];
        if (!v.null && v.integer >= std::numeric_limits<int32_t>::min() &&
            v.integer <= std::numeric_limits<int32_t>::max() &&
            valueCodes.Lookup(static_cast<uint32_t>(static_cast<int32_t>(v.integer)), &code) && code >= 1 &&
            code <= static_cast<uint32_t>(lastCode)) {
            cell.null = false;
            cell.text = texts[code];
        }
        row.insert(row.begin() + static_cast<std::ptrdiff_t>(at), cell);
    }
    if (!dravis::WriteVat(vatPath, table, reason))
        return fail(VUErrorMgr::SetGpmMessageString(E_FAIL, kMsgCannotAddItem, kClsidDalkGrid,
                                                    fieldName + L": " + Utf8ToWide(reason)));
    EndLookup(S_OK);
    return BindResult();
}

}  // namespace dalk
