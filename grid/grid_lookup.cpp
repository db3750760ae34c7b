// The grid object's lookup of a field of another grid's value attribute table. A numeric
// field is the engine's own "G.FIELD"; a text field waits for the evaluation, which numbers
// the distinct texts, reclassifies the VAT values to those numbers through a "%d : %d" remap
// file, and writes the texts into the output's VAT. The band records a lookup but runs no
// table remap, so this is the grid's alone.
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
    // The texts of a nested string remap follow its outputs; no operation here sets one.
    if (analysis::NestedRemap()) return E_NOTIMPL;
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
    int32_t lastCode = 0;
    analysis::RemapText text;
    ComPtr<ICursor> cursor;
    if (FAILED(hr = vat->Search(nullptr, VARIANT_TRUE, &cursor)) || !cursor) return FAILED(hr) ? hr : E_FAIL;
    // One pass: each new text the next code, each row's value to its text's code.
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
        if (!textCodes.Lookup(label.c_str(), &code)) {
            if (lastCode >= rows) return E_FAIL;
            code = static_cast<uint32_t>(++lastCode);
            textCodes.SetAt(label.c_str(), code);
            valueCodes.SetAt(code, code);
            labels[code] = label;
        }
        text.Value(v, static_cast<int32_t>(code));
    }
    cursor.Reset();
    vat.Reset();
    std::wstring path;
    if (lastCode > 0 && FAILED(hr = analysis::RemapOps<DalkGrid, analysis::GridTraits>(*this).WriteFile(text, path)))
        return hr;
    analysis::ThreadRemapState().lookupLabels = labels;
    m_lookupFlag = 0;
    ::BString none(L"");
    if (lastCode == 0) {
        hr = BeginFunction2(::BString(L"SETNULL").Get(), lookupInput.Get(), lookupInput.Get(), none.Get());
    } else {
        std::wstring options;
        analysis::GRID_StringAddString(options, path);
        analysis::GRID_StringAddString(options, L"NODATA");
        hr = BeginFunction1(::BString(L"RECLASS").Get(), lookupInput.Get(), ::BString(options.c_str()).Get());
    }
    if (SUCCEEDED(hr)) hr = Execute(0);
    m_remapFiles.DeleteAll();
    if (FAILED(hr)) return EndLookup(hr);
    if (lastCode == 0) {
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
        if (!v.null && v.integer >= 0 && v.integer <= std::numeric_limits<uint32_t>::max() &&
            valueCodes.Lookup(static_cast<uint32_t>(v.integer), &code) && code >= 1 &&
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
