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
#include <limits>

namespace dalk {

namespace {

using analysis::GridText;

inline constexpr LONG kMsgNoVat = 10216;
inline constexpr LONG kMsgNotFound = 10010;
inline constexpr LONG kMsgNothingToWrite = 10127;
inline constexpr LONG kMsgNoSuchField = 10085;
inline constexpr HRESULT kCountTooLarge = static_cast<HRESULT>(0x80040959);
// A dBASE text field holds at most this many characters.
inline constexpr LONG kLongestLabel = 254;

std::wstring NameOf(IField* field) {
    BSTR name = nullptr;
    if (!field || FAILED(field->get_Name(&name))) return {};
    std::wstring text = name ? name : L"";
    SysFreeString(name);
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
    // The labels as a text item of the output's VAT, as wide as the longest label.
    const std::string output = WideToUtf8(m_outputPath);
    LONG longest = 1;
    for (const std::wstring& label : labels) longest = std::max<LONG>(longest, static_cast<LONG>(label.size()));
    longest = std::min(longest, kLongestLabel);
    ComPtr<ITable> target;
    if (::VatBuild(output.c_str(), 0, 1, 0) != 0 ||
        FAILED(host::table::OpenTableFile(dravis::VatPath(output), &target, true)) || !target) {
        analysis::DeleteRasterFiles(m_outputPath);
        return EndLookup(
            VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, kMsgNoVat, kClsidDalkGrid, m_outputPath));
    }
    ComPtr<IFieldEdit> edit = CreateInstanceOf<IFieldEdit>(host::table::CLSID_Field);
    ComPtr<IField> item;
    if (!edit || FAILED(QueryTo(edit.Get(), &item))) return EndLookup(E_FAIL);
    edit->put_Name(::BString(fieldName.c_str()).Get());
    edit->put_Type(dalkFieldTypeString);
    edit->put_Length(longest);
    if (FAILED(hr = target->AddField(item.Get()))) return EndLookup(hr);
    LONG labelIndex = -1;
    target->FindField(::BString(fieldName.c_str()).Get(), &labelIndex);
    target->FindField(::BString(L"VALUE").Get(), &valueIndex);
    if (labelIndex < 0 || valueIndex < 0)
        return EndLookup(VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, kMsgNoSuchField, kClsidDalkGrid,
                                                         labelIndex < 0 ? fieldName : L"VALUE"));
    ComPtr<ICursor> update;
    if (FAILED(target->Update(nullptr, VARIANT_TRUE, &update)) || !update) return EndLookup(E_FAIL);
    for (;;) {
        ComPtr<IRow> row;
        if (FAILED(hr = update->NextRow(&row))) return EndLookup(hr);
        if (hr != S_OK || !row) break;
        int32_t v = 0;
        uint32_t code = 0;
        if (!analysis::RowLong(row.Get(), valueIndex, v) || !valueCodes.Lookup(static_cast<uint32_t>(v), &code)) continue;
        if (code < 1 || code > static_cast<uint32_t>(lastCode)) continue;
        std::wstring label = labels[code].substr(0, static_cast<size_t>(longest));
        VariantHolder cell(std::wstring_view{label});
        if (FAILED(hr = row->put_Value(labelIndex, cell)) || FAILED(hr = update->UpdateRow(row.Get())))
            return EndLookup(hr);
    }
    update.Reset();
    target.Reset();
    EndLookup(S_OK);
    return BindResult();
}

}  // namespace dalk
