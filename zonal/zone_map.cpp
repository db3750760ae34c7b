// Zone maps from a zone raster's attribute table: the table builders of ZonalOpImpl. Each
// raster cell value (the "VALUE" column) maps to the dense index of its row's zone-field
// value, indexes given in order of first appearance in the cursor.
#include "zonal/zonal_op.h"

#include "platform/com/bstr.h"
#include "platform/com/utf16.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/create_instance.h"

#include <new>

namespace {

// A missing column may show as a failed call or as a negative index; both become E_FAIL, so on
// success the index can be used directly.
HRESULT FindField(ITable* table, const std::wstring& name, LONG& index) {
    BString text(name.c_str());
    index = -1;
    const HRESULT hr = table->FindField(text.Get(), &index);
    if (FAILED(hr) || index < 0) return E_FAIL;
    return S_OK;
}

// The filter takes part only when a selection is given; without one the whole table is read. A
// call that succeeds without delivering a cursor is turned into E_FAIL, so callers need no null
// check.
HRESULT OpenCursor(ITable* table, ISelectionSet* selection, IQueryFilter* filter, ComPtr<ICursor>& cursor) {
    const HRESULT hr = selection ? selection->Search(filter, VARIANT_TRUE, cursor.GetAddressOf())
                                 : table->Search(nullptr, VARIANT_TRUE, cursor.GetAddressOf());
    if (FAILED(hr)) return hr;
    return cursor ? S_OK : E_FAIL;
}

LONG FieldType(ITable* table, LONG index) {
    ComPtr<IFields> fields;
    ComPtr<IField> field;
    // Stays -1 when the field cannot be reached, which matches no type the caller asks for.
    LONG type = -1;
    if (SUCCEEDED(table->get_Fields(fields.GetAddressOf())) && fields &&
        SUCCEEDED(fields->get_Field(index, field.GetAddressOf())) && field)
        field->get_Type(&type);
    return type;
}

}  // namespace

// Rows (VALUE 1, zone 20), (2, 10) and (3, 20) give the zone values {20, 10} and the map 1 to 0, 2
// to 1, 3 to 0. A failure while rows are being read leaves the part built so far in the record.
HRESULT ZonalOpImpl::BuildZoneMapFromTable(ITable* table, ISelectionSet* selection, IQueryFilter* filter,
                                           const std::wstring& zoneFieldName) {
    if (!table) return E_POINTER;
    ZonalOpRecord& r = *m_impl;
    LONG zoneIndex = -1, valueIndex = -1;
    if (FAILED(FindField(table, zoneFieldName, zoneIndex)) || FAILED(FindField(table, L"VALUE", valueIndex)))
        return E_FAIL;
    ComPtr<ICursor> cursor;
    HRESULT hr = OpenCursor(table, selection, filter, cursor);
    if (FAILED(hr)) return hr;
    try {
        // Cleared only after the columns and the cursor are found, so an earlier failure leaves
        // the previous map in place.
        r.integerZoneValues.clear();
        r.integerZoneValues.reserve(1024);
        r.zoneMap.clear();
        std::unordered_map<int32_t, int32_t> indexOfZone;
        for (;;) {
            ComPtr<IRow> row;
            hr = cursor->NextRow(row.GetAddressOf());
            // A failing fetch is reported, not taken for the end of the table.
            if (FAILED(hr)) return hr;
            if (hr != S_OK || !row) break;
            Variant zone, value;
            // A row whose zone or cell value cannot be read or turned into a 32-bit integer is
            // skipped, and the run goes on without it.
            if (FAILED(row->get_Value(zoneIndex, &zone)) || FAILED(row->get_Value(valueIndex, &value))) continue;
            if (FAILED(zone.TryChangeType(VT_I4)) || FAILED(value.TryChangeType(VT_I4))) continue;
            const int32_t zoneValue = zone.lVal, cellValue = value.lVal;
            // The current list size is offered as the index and is used only if the zone value is
            // new. That keeps every index equal to the value's position in integerZoneValues.
            auto [found, added] = indexOfZone.emplace(zoneValue, static_cast<int32_t>(r.integerZoneValues.size()));
            if (added) r.integerZoneValues.push_back(zoneValue);
            // Assignment lets the last row win when a cell value occurs more than once.
            r.zoneMap[cellValue] = found->second;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        // Exceptions from the containers are turned into an HRESULT here, so the caller only has
        // to check the return value.
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT ZonalOpImpl::BuildZoneMapFromStringField(ITable* table, ISelectionSet* selection, IQueryFilter* filter,
                                                 const std::wstring& zoneFieldName) {
    if (!table) return E_POINTER;
    ZonalOpRecord& r = *m_impl;
    LONG zoneIndex = -1, valueIndex = -1;
    if (FAILED(FindField(table, zoneFieldName, zoneIndex)) || FAILED(FindField(table, L"VALUE", valueIndex)))
        return E_FAIL;
    // One column cannot serve both as text zone and as numeric cell value.
    if (zoneIndex == valueIndex) return E_UNEXPECTED;
    // The zone field must report type 4 and the value field must not. Rows are checked again
    // below, where only a VT_BSTR zone is accepted.
    if (FieldType(table, zoneIndex) != 4 || FieldType(table, valueIndex) == 4) return E_FAIL;
    ComPtr<ICursor> cursor;
    HRESULT hr = OpenCursor(table, selection, filter, cursor);
    if (FAILED(hr)) return hr;
    r.stringZoneValues.clear();
    r.stringZoneValues.reserve(1024);
    r.zoneMap.clear();
    std::unordered_map<std::wstring, int32_t> indexOfZone;
    int32_t longest = -1;
    for (;;) {
        ComPtr<IRow> row;
        hr = cursor->NextRow(row.GetAddressOf());
        if (FAILED(hr)) return hr;
        if (hr != S_OK || !row) break;
        Variant zone, value;
        if (FAILED(row->get_Value(zoneIndex, &zone)) || FAILED(row->get_Value(valueIndex, &value))) continue;
        // Tested before the conversion, because the usual variant rules turn VT_EMPTY into 0 and
        // the row would then claim cell value 0.
        if (value.vt == VT_NULL || value.vt == VT_EMPTY || zone.vt != VT_BSTR || !zone.bstrVal) continue;
        if (FAILED(value.TryChangeType(VT_I4))) continue;
        const std::wstring name(zone.bstrVal);
        // Measured in UTF-16 units over every accepted row, including rows whose cell value is
        // already mapped.
        longest = std::max(longest, static_cast<int32_t>(dalk::Utf16Length(name)));
        auto [found, added] = indexOfZone.emplace(name, static_cast<int32_t>(r.stringZoneValues.size()));
        if (added) r.stringZoneValues.push_back(name);
        r.zoneMap.emplace(value.lVal, found->second);  // the first row of a cell value keeps it
    }
    // With no accepted row, or with empty names only, the stored length keeps its earlier value.
    if (longest > 0) r.zoneStringLength = longest;
    return S_OK;
}

// Appends a copy of the zone field to a clone of the field set, has the checker validate that set
// for the workspace, and returns the last field of the corrected set. On success the caller owns
// the reference in validated; on a failure after the argument check it is null.
HRESULT ZonalOpImpl::s_ValidateZoneField(IFields* fields, IField* zoneField, IWorkspace* workspace,
                                         IField** validated) {
    if (!fields || !zoneField || !workspace || !validated) return E_POINTER;
    *validated = nullptr;
    // The clone takes the added field, so the caller's own field set is not changed.
    ComPtr<IClone> source;
    HRESULT hr = QueryTo(fields, source.GetAddressOf());
    if (FAILED(hr)) return hr;
    ComPtr<IClone> copy;
    hr = source->Clone(copy.GetAddressOf());
    if (FAILED(hr)) return hr;
    ComPtr<IFieldsEdit> editable;
    if (!copy || FAILED(QueryTo(copy.Get(), editable.GetAddressOf()))) return E_FAIL;

    ComPtr<IFieldEdit> field;
    hr = YbCreateInstance(dalk::host::table::CLSID_Field, nullptr, 23, uuidof<IFieldEdit>(), field.AsVoid());
    if (FAILED(hr)) return hr;
    if (!field) return E_FAIL;
    BString name, alias;
    LONG type = 0, length = 0, precision = 0;
    VARIANT_BOOL nullable = VARIANT_TRUE;
    zoneField->get_Name(name.GetAddress());
    zoneField->get_AliasName(alias.GetAddress());
    zoneField->get_Precision(&precision);
    zoneField->get_Length(&length);
    zoneField->get_Type(&type);
    zoneField->get_IsNullable(&nullable);
    // The new field sits beside the existing ones, so it must not carry the object id type over.
    if (type == 6) type = length == 4 ? 1 : 13;  // an object id becomes a plain integer
    field->put_Name(name.Get());
    field->put_AliasName(alias.Get());
    field->put_Precision(precision);
    field->put_Length(length);
    field->put_Type(type);
    field->put_IsNullable(nullable);
    field->put_Editable(VARIANT_TRUE);
    ComPtr<IField> asField;
    if (FAILED(QueryTo(field.Get(), asField.GetAddressOf()))) return E_FAIL;
    // Added at the end, which is what lets the result be picked by position after validation.
    hr = editable->AddField(asField.Get());
    if (FAILED(hr)) return hr;

    ComPtr<IFieldChecker> checker;
    hr = YbCreateInstance(dalk::host::table::CLSID_FieldChecker, nullptr, 23, uuidof<IFieldChecker>(), checker.AsVoid());
    if (FAILED(hr)) return hr;
    if (!checker) return E_FAIL;
    // The workspace has to be set before Validate, as the rules are checked against it.
    checker->putref_ValidateWorkspace(workspace);
    ComPtr<IUnknown> errors;
    ComPtr<IFields> fixed;
    ComPtr<IFields> asFields;
    if (FAILED(QueryTo(editable.Get(), asFields.GetAddressOf()))) return E_FAIL;
    // Validates the new field together with the existing ones, not on its own.
    hr = checker->Validate(asFields.Get(), errors.GetAddressOf(), fixed.GetAddressOf());
    if (FAILED(hr)) return hr;
    LONG count = 0;
    if (!fixed || FAILED(fixed->get_FieldCount(&count)) || count < 1) return E_FAIL;
    ComPtr<IField> last;
    // Relies on the checker keeping the field order, so that the last field is the one added
    // above.
    hr = fixed->get_Field(count - 1, last.GetAddressOf());
    if (FAILED(hr)) return hr;
    if (!last) return E_FAIL;
    *validated = last.Detach();
    return S_OK;
}
