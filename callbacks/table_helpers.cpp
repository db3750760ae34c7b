/*
 * Translates between host fields and legacy item definitions, fills the unused part of row
 * buffers, adds fields to tables and turns record numbers and symbol names into ids. The functions
 * work independently and keep nothing between calls here, so no call order is needed.
 * NewFieldOfItem and CopyFieldsOf clear their out pointer first and fill it only on success, so a
 * failed call leaves the caller with null.
 */
#include "callbacks/table_helpers.h"

#include "callbacks/callback_frame.h"

#include "platform/com/unknown.h"
#include "platform/host/table/table.h"
#include "platform/host/table/table_host.h"
#include "platform/host/clsids.h"
#include "platform/host/services.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"

#include <cmath>

#include <cstring>

namespace dalk {

void FieldToItemDef(IField* field, LONG itemIndex, ItemDefinition* definition) {
    if (!field || !definition) return;
    LONG length = 0, type = -1;
    field->get_Length(&length);
    field->get_Type(&type);
    definition->startColumn = itemIndex;
    definition->width = length;
    definition->outputWidth = length;
    definition->decimals = -1;
    // Both integer sizes fold into code 3, so this is no exact inverse of NewFieldOfItem: a small
    // integer comes back from there as a plain integer, and an OID, given code 5 here, comes back
    // as a small integer.
    switch (type) {
    case dalkFieldTypeSmallInteger:
    case dalkFieldTypeInteger: definition->typeCode = 3; break;
    case dalkFieldTypeSingle: definition->typeCode = 6; break;
    case dalkFieldTypeDouble: {
        definition->typeCode = 4;
        LONG scale = 0;
        field->get_Scale(&scale);
        // A scale below 1 counts as not set: scale 0 gives 6 decimals, scale 3 gives 3.
        definition->decimals = scale < 1 ? 6 : scale;
        break;
    }
    case dalkFieldTypeString: definition->typeCode = 2; break;
    case dalkFieldTypeDate: definition->typeCode = 1; break;
    case dalkFieldTypeOID: definition->typeCode = 5; break;
    default: break;
    }
}

void FillRowsWithNoData(void** rowPointers, LONG cellKind, LONG validColumns, LONG validRows, LONG columns,
                        LONG rows) {
    if (!rowPointers || columns <= 0 || rows <= 0) return;
    uint32_t noData;
    if (cellKind == 1) {
        noData = 0x80000001u;
    } else {
        // The bits of the float are copied, not its value converted, so one loop over 32-bit words
        // can fill both cell kinds.
        std::memcpy(&noData, &MISSINGFLOAT, 4);
    }
    const LONG firstColumn = validColumns < 0 ? 0 : validColumns;
    const LONG firstRow = validRows < 0 ? 0 : validRows;
    for (LONG r = 0; r < rows; ++r) {
        auto* cells = static_cast<uint32_t*>(rowPointers[r]);
        if (!cells) continue;
        // With 5 columns, 4 rows, 3 valid columns and 2 valid rows, rows 0 and 1 get cells 3 and 4
        // filled, and rows 2 and 3 are filled from cell 0. Negative valid counts were raised to 0
        // above.
        const LONG from = r < firstRow ? firstColumn : 0;
        for (LONG c = from; c < columns; ++c) cells[c] = noData;
    }
}

HRESULT LockedTableCall(IUnknown* table, IUnknown* fallback, IField* field) {
    IUnknown* object = table ? table : fallback;
    if (!object) return E_FAIL;
    ComPtr<ISchemaLock> lock;
    if (SUCCEEDED(object->QueryInterface(uuidof<ISchemaLock>(), lock.AsVoid())) && lock) {
        ComPtr<ITable> target;
        // The table interface is fetched before the lock is raised, so this early return has no
        // lock to put back.
        if (FAILED(object->QueryInterface(uuidof<ITable>(), target.AsVoid())) || !target) return E_FAIL;
        lock->ChangeSchemaLock(2);
        HRESULT hr = E_FAIL;
        // An exception from AddField becomes E_FAIL here, so that control still reaches the call
        // that sets the lock back to 1.
        try {
            hr = target->AddField(field);
        } catch (...) {
            hr = E_FAIL;
        }
        lock->ChangeSchemaLock(1);
        return hr;
    }
    // An object without ISchemaLock is asked for the table it holds, and the field is added there
    // with no lock change.
    ComPtr<ITableHolder> holder;
    if (FAILED(object->QueryInterface(uuidof<ITableHolder>(), holder.AsVoid())) || !holder) return E_FAIL;
    ComPtr<ITable> held;
    if (FAILED(holder->get_Table(&held)) || !held) return E_FAIL;
    return held->AddField(field);
}

HRESULT NewFieldOfItem(const wchar_t* name, const ItemDefinition& item, IField** field) {
    if (!field) return E_POINTER;
    *field = nullptr;
    // The field starts as an integer and stays one when the type code is outside 1 to 6.
    ComPtr<IFieldEdit> edit = host::table::CreateField(name ? name : L"", dalkFieldTypeInteger);
    if (!edit) return E_OUTOFMEMORY;
    edit->put_Length(item.width);
    // Indexed by the legacy type code; entry 0 only fills the place below the first code.
    static constexpr LONG kHostType[] = {-1, dalkFieldTypeDate, dalkFieldTypeString, dalkFieldTypeInteger,
                                         dalkFieldTypeDouble, dalkFieldTypeSmallInteger, dalkFieldTypeSingle};
    if (item.typeCode >= 1 && item.typeCode <= 6) {
        edit->put_Type(kHostType[item.typeCode]);
        if (item.typeCode == 4 || item.typeCode == 6) {
            // Only codes 4 and 6 carry these: output width 12 with 3 decimals gives precision 12
            // and scale 3.
            edit->put_Precision(item.outputWidth);
            edit->put_Scale(item.decimals);
        }
    }
    return edit->QueryInterface(uuidof<IField>(), reinterpret_cast<void**>(field));
}

HRESULT CopyFieldsOf(IUnknown* tableOrClass, IFieldsEdit** fields) {
    if (!fields) return E_POINTER;
    *fields = nullptr;
    ComPtr<ITable> table;
    ComPtr<IFields> source;
    if (!tableOrClass || FAILED(tableOrClass->QueryInterface(uuidof<ITable>(), table.AsVoid())) || !table ||
        FAILED(table->get_Fields(&source)) || !source)
        return E_FAIL;
    ComPtr<IFieldsEdit> copy = host::table::CreateFields();
    if (!copy) return E_OUTOFMEMORY;
    LONG count = 0;
    source->get_FieldCount(&count);
    for (LONG f = 0; f < count; ++f) {
        ComPtr<IField> field;
        // One unreadable field fails the whole copy; the partial collection is released and the
        // caller's pointer stays null.
        if (FAILED(source->get_Field(f, &field)) || !field) return E_FAIL;
        if (HRESULT hr = copy->AddField(field.Get()); FAILED(hr)) return hr;
    }
    *fields = copy.Detach();
    return S_OK;
}

LONGLONG ObjectIdOfRecord(LONG workspaceKind, bool hasTableHandle, LONG record) {
    // The record is widened before the subtraction, so the lowest LONG cannot overflow. With a
    // handle, record 0 gives -1, which PutRecord refuses; in the last branch records 0 and 1 both
    // give 0.
    if (workspaceKind == 4) return hasTableHandle ? LONGLONG(record) - 1 : record;
    if (workspaceKind == 5 || workspaceKind == 8 || workspaceKind == 9) return record;
    return record < 1 ? 0 : LONGLONG(record) - 1;
}

std::wstring SymbolIdText(const wchar_t* name) {
    std::wstring text = name ? name : L"";
    // A text of just the two underscores is kept, since nothing would remain after them.
    if (text.size() > 2 && text[0] == L'_' && text[1] == L'_') text.erase(0, 2);
    return text;
}

LONG TableIdFromName(const wchar_t* name) {
    ComPtr<INumberFormat> format = callbacks::ThreadObject<INumberFormat>(host::CLSID_NumberFormat);
    if (!format) return -1;
    double value = 0;
    // The formatter reads plain numbers; a symbol name is "__" and its id.
    if (FAILED(format->StringToValue(BString(SymbolIdText(name).c_str()), &value)) || !std::isfinite(value) ||
        value < -2147483648.0 || value >= 2147483648.0)
        return -1;
    // The range test above comes first because casting a double that does not fit a LONG is
    // undefined. A value of 90001.7 gives 90001.
    return static_cast<LONG>(std::trunc(value));
}

}  // namespace dalk
