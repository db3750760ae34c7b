// VUCallbackManager: records of table symbols as legacy record buffers (table_records.h).
// The legacy engine reads a table row by row or by VALUE, writes records back or appends
// them, finds an item's definition and reads or writes one item of a buffer.
#include "callbacks/table_records.h"

#include "callbacks/table_helpers.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/variant_format.h"
#include "platform/com/variant.h"
#include "platform/host/table/table.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/tolvek/conversion_log.h"
#include "platform/tolvek/string816.h"
#include "platform/win/locale_text.h"

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace dalk {
namespace {

// This is -2147483647, one above the lowest 32-bit integer. A real value equal to it cannot be
// told from a null once it is in a record.
constexpr int32_t kIntegerNoData = static_cast<int32_t>(0x80000001u);
constexpr size_t kTextArea = 1024;   // the copy area of a text item, with its NUL

// A field's type, length, name.
struct FieldFacts {
    LONG type = -1;
    LONG length = 0;
    ComPtr<IField> field;
};

// A field that cannot be fetched keeps type -1 and length 0, which the type switches send to their
// default branch.
FieldFacts FactsOf(IFields* fields, LONG position) {
    FieldFacts facts;
    if (SUCCEEDED(fields->get_Field(position, &facts.field)) && facts.field) {
        facts.field->get_Type(&facts.type);
        facts.field->get_Length(&facts.length);
    }
    return facts;
}

// Bytes [offset, offset + size) of a record buffer, or null when they pass the limit.
template <class Byte>
Byte* At(Byte* buffer, int64_t position, size_t size) {
    // Positions count 4-byte words, so position 3 is byte 12. The size is compared with what is
    // left after the offset, because adding the two could wrap around. Only kMaxRecordBytes is
    // known here: callers must pass a buffer that holds the table's whole record.
    if (position < 0) return nullptr;
    const uint64_t offset = uint64_t(position) * 4;
    if (offset > kMaxRecordBytes || size > kMaxRecordBytes - offset) return nullptr;
    return buffer + offset;
}

float MissingFloat() { return MISSINGFLOAT; }

// The narrow text of a text field at a position, read within the field's length (at
// most 1023 bytes).
std::string TextAt(const char* buffer, int64_t position, LONG length) {
    // The limit ends the scan when no NUL is found: a field of length 5 yields at most 5 bytes,
    // and a length of 0 or less yields an empty text.
    const size_t limit = std::min<size_t>(length > 0 ? size_t(length) : 0, kTextArea - 1);
    const char* text = At(buffer, position, limit);
    if (!text) return {};
    size_t n = 0;
    while (n < limit && text[n]) ++n;
    return std::string(text, n);
}

// A value of type T at a position of a buffer, read or written; false when it passes
// the buffer's limit.
template <class T>
bool Load(const char* buffer, int64_t position, T& value) {
    const char* p = At(buffer, position, sizeof(T));
    // Copied bytewise because positions are multiples of 4 only, so an 8-byte double may not be
    // aligned. The value is left as it was when the position is refused.
    if (p) std::memcpy(&value, p, sizeof(T));
    return p != nullptr;
}
template <class T>
bool Store(char* buffer, int64_t position, const T& value) {
    // Nothing is written when the value does not fit under the limit; callers turn the false
    // result into E_FAIL.
    char* p = At(buffer, position, sizeof(T));
    if (p) std::memcpy(p, &value, sizeof(T));
    return p != nullptr;
}

// One number of a buffer as a VARIANT of `vt`, null for the legacy NoData of its kind.
template <class T>
HRESULT TypedNumber(const char* buffer, int64_t position, T noData, VARTYPE vt, VARIANT& value) {
    T v;
    if (!Load(buffer, position, v)) return E_FAIL;
    // The comparison is exact and is made in the buffer's own type, before any conversion could
    // change the mark.
    if (v == noData) {
        value.vt = VT_NULL;
        return S_OK;
    }
    VariantHolder number;
    // Every kind passes through a double, which holds all 32-bit integers and floats exactly, so
    // the detour loses nothing.
    number.vt = VT_R8;
    number.dblVal = static_cast<double>(v);
    return VariantChangeType(&value, &number, 0, vt);
}

// One value of a buffer as the VARIANT a typed write sets; VT_EMPTY: the field is not
// written.
HRESULT TypedValue(const char* buffer, int64_t position, const FieldFacts& facts, VARIANT& value) {
    // The value starts as VT_EMPTY, and types without a case below leave it so; PutRecord takes
    // that as the sign to leave the field alone.
    VariantInit(&value);
    switch (facts.type) {
    case dalkFieldTypeSmallInteger:
    case dalkFieldTypeInteger: return TypedNumber<int32_t>(buffer, position, kIntegerNoData, VT_I4, value);
    case dalkFieldTypeSingle: return TypedNumber<float>(buffer, position, MissingFloat(), VT_R4, value);
    case dalkFieldTypeDouble:
    case dalkFieldTypeDate:
        // The mark is the float NoData widened to double, the same value WriteRowToRecord stores.
        // A mark computed in any other way would not compare equal and nulls would be written as
        // numbers.
        return TypedNumber<double>(buffer, position, static_cast<double>(MissingFloat()), VT_R8, value);
    case dalkFieldTypeString:
        value.vt = VT_BSTR;
        // Text has no NoData mark, so a null read into a record is written back as an empty text,
        // or as one blank if the reader put one in. Detach passes the string to the VARIANT, whose
        // owner frees it.
        value.bstrVal = BString(TextAt(buffer, position, facts.length).c_str()).Detach();
        return S_OK;
    default: return S_OK;
    }
}

}  // namespace

// The walk of the readers: every field of the row into the buffer at its position. A null
// value is stored as the legacy NoData of its kind, so a record read and written back
// keeps its nulls.
HRESULT VUCallbackManager::WriteRowToRecord(LONG index, IUnknown* rowObject, void* bufferObject, bool blankEmptyText,
                                            bool widthFallback) {
    if (!bufferObject) return E_POINTER;
    ComPtr<IRowBuffer> row;
    if (!rowObject || FAILED(rowObject->QueryInterface(uuidof<IRowBuffer>(), row.AsVoid())) || !row) return E_FAIL;
    ComPtr<IFields> fields;
    if (FAILED(row->get_Fields(&fields)) || !fields) return E_FAIL;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    auto* buffer = static_cast<char*>(bufferObject);
    LONG count = 0;
    fields->get_FieldCount(&count);
    // Counted in 4-byte words and moved on by each field's width, not by the size of the value
    // stored. PutRecord repeats this walk, so a change to the widths or to the skipped types must
    // be made in both.
    int64_t position = 0;
    for (LONG f = 0; f < count; ++f) {
        FieldFacts facts = FactsOf(fields.Get(), f);
        LONG width = facts.length;
        // A zero length gives the field no place, so the symbol table is asked for a width. That
        // needs a valid index; with -1 the record fails only when such a field turns up.
        if (width == 0 && widthFallback) {
            if (!tables || index < 0) return E_FAIL;
            tables->GetItemWidth(index, f, facts.field.Get(), &width);
        }
        // Skipped before the position moves, so the fields that follow close up the gap.
        if (facts.type >= 8 && facts.type <= 12) continue;   // no place in a record
        VariantHolder value;
        // Geometry is not read because it is stored as 0 below. Types above it are not read
        // either, yet their width still counts in the position.
        if (facts.type <= dalkFieldTypeGeometry && facts.type != dalkFieldTypeGeometry)
            if (HRESULT hr = row->get_Value(f, &value); FAILED(hr)) return hr;
        const bool null = value.vt == VT_NULL || value.vt == VT_EMPTY;
        switch (facts.type) {
        case dalkFieldTypeSmallInteger:
        case dalkFieldTypeInteger:
        case dalkFieldTypeOID: {
            int32_t v = kIntegerNoData;
            if (!null) {
                VariantHolder number;
                // A value that cannot be converted ends the call with the earlier fields already
                // in the buffer, so the buffer is only usable after S_OK.
                if (FAILED(VariantChangeTypeFormatted(&number, &value, 0, VT_I4))) return E_FAIL;
                v = number.lVal;
            }
            if (!Store(buffer, position, v)) return E_FAIL;
            break;
        }
        case dalkFieldTypeSingle: {
            float v = MissingFloat();
            if (!null) {
                VariantHolder number;
                if (FAILED(VariantChangeTypeFormatted(&number, &value, 0, VT_R4))) return E_FAIL;
                v = number.fltVal;
            }
            if (!Store(buffer, position, v)) return E_FAIL;
            break;
        }
        case dalkFieldTypeDouble:
        case dalkFieldTypeDate: {
            double v = static_cast<double>(MissingFloat());
            if (!null) {
                // A date already holds its day number as a double and is taken as it is; any other
                // type goes through the formatted conversion.
                if (value.vt == VT_DATE) {
                    v = value.date;
                } else {
                    VariantHolder number;
                    if (FAILED(VariantChangeTypeFormatted(&number, &value, 0, VT_R8))) return E_FAIL;
                    v = number.dblVal;
                }
            }
            if (!Store(buffer, position, v)) return E_FAIL;
            break;
        }
        case dalkFieldTypeString: {
            std::string text;
            if (!null) {
                VariantHolder asText;
                if (FAILED(VariantChangeTypeFormatted(&asText, &value, 0, VT_BSTR))) return E_FAIL;
                text = String816Helper::convert(asText.bstrVal);
            }
            // Covers null texts too, since they arrive here as empty ones.
            if (text.empty() && blankEmptyText) text.push_back(' ');
            // The text and its NUL must fit the field's place: refused rather than cut.
            const size_t room = width > 0 ? size_t(width) * 4 : 0;
            // Width 3 gives 12 bytes, so 11 characters and the NUL pass and 12 characters are
            // refused. Width 0 refuses even an empty text, whose NUL needs one byte.
            if (text.size() + 1 > room) return E_FAIL;
            char* p = At(buffer, position, text.size() + 1);
            if (!p) return E_FAIL;
            std::memcpy(p, text.c_str(), text.size() + 1);
            break;
        }
        case dalkFieldTypeGeometry:
            // A zero word stands in for the shape, which has no form in a record.
            if (!Store(buffer, position, int32_t{0})) return E_FAIL;
            break;
        default: break;
        }
        position += width;
    }
    return S_OK;
}

HRESULT VUCallbackManager::FindItem(LONG tableId, BSTR item, ItemDefinition* definition) {
    if (!definition) return E_POINTER;
    *definition = {-1, -1, -1, -1, -1};
    LONG index = -1;
    ComPtr<ITable> table;
    if (FAILED(TableOfId(tableId, index, table))) return E_FAIL;
    LONG found = -1;
    // Asking the table first rejects an unknown item before the walk, which is needed only to add
    // up the start column.
    if (FAILED(table->FindField(item, &found)) || found < 0) return E_FAIL;
    ComPtr<IFields> fields;
    if (FAILED(table->get_Fields(&fields)) || !fields) return E_FAIL;
    const std::wstring wanted = item ? item : L"";
    LONG count = 0;
    fields->get_FieldCount(&count);
    LONG start = 0;
    for (LONG f = 0; f < count; ++f) {
        FieldFacts facts = FactsOf(fields.Get(), f);
        BString name;
        if (facts.field) facts.field->get_Name(&name);
        // Case is ignored in the comparison, so the item may be given in upper case for a
        // lower-case field.
        if (_wcsicmp(name.c_str(), wanted.c_str()) == 0) {
            LONG precision = 0, scale = 0;
            facts.field->get_Precision(&precision);
            facts.field->get_Scale(&scale);
            definition->startColumn = start;
            definition->width = facts.length;
            switch (facts.type) {
            case dalkFieldTypeSmallInteger:
            case dalkFieldTypeInteger:
                *definition = {start, facts.length, 3, -1, precision > 0 ? precision : facts.length};
                return S_OK;
            case dalkFieldTypeSingle:
                *definition = {start, facts.length, 6, scale > 0 ? scale : 3, precision > 0 ? precision : 12};
                return S_OK;
            // Doubles are reported with code 6 here, while FieldToItemDef gives them code 4.
            // Without a scale and precision of its own the field gets 5 decimals and an output
            // width of 18.
            case dalkFieldTypeDouble:
                *definition = {start, facts.length, 6, scale > 0 ? scale : 5, precision > 0 ? precision : 18};
                return S_OK;
            case dalkFieldTypeString: *definition = {start, facts.length, 2, -1, facts.length}; return S_OK;
            case dalkFieldTypeDate: *definition = {start, facts.length, 1, -1, 10}; return S_OK;
            // Other types, OID among them, have no item form. The width is already filled in at
            // this point, so callers must go by the result or by the start column of -1.
            default: definition->startColumn = -1; return E_FAIL;
            }
        }
        // Lengths 4, 20 and 8 give starts 0, 4 and 24. Raw lengths are added, also for types that
        // take no place in a record, so the start is a key to the field and not always its buffer
        // position; GetRecordItem and PutRecordItem ask FindItemPosition for that.
        start += facts.length;
    }
    return E_FAIL;
}

HRESULT VUCallbackManager::ReadNextRecord(LONG tableId, void* buffer) {
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    LONG index = -1;
    if (!tables || FAILED(tables->IndexFromId(tableId, &index)) || index < 0) return E_FAIL;
    ComPtr<IUnknown> row;
    // Any result but S_OK, the end of the rows included, is reported as E_FAIL.
    if (tables->NextRow(index, &row) != S_OK || !row) return E_FAIL;
    // Remembered before the buffer is filled, so a following PutRecord writes to this row. It
    // stays the current row even when filling the buffer fails.
    m_tableSelection = row;
    try {
        // This reader alone turns empty texts into one blank; SelectValue and ReadNextCursorRecord
        // store them empty.
        return WriteRowToRecord(index, row.Get(), buffer, true, true);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VUCallbackManager::SelectValue(LONG tableId, LONG value, LONG* objectId, void* buffer) {
    // Every failure, running out of memory included, returns this one value. It is negative, so
    // FAILED also recognises it.
    constexpr HRESULT kNone = -1;
    if (!objectId) return kNone;
    LONG index = -1;
    ComPtr<ITable> table;
    if (FAILED(TableOfId(tableId, index, table))) return kNone;
    try {
        ComPtr<IQueryFilter> filter = host::table::CreateQueryFilter();
        if (!filter) return kNone;
        // For value 7 the clause is "VALUE = 7". Only the first row found is used when several
        // rows carry the value.
        filter->put_WhereClause(BString((L"VALUE = " + std::to_wstring(value)).c_str()));
        ComPtr<ICursor> cursor;
        ComPtr<IRow> row;
        if (FAILED(table->Search(filter.Get(), VARIANT_FALSE, &cursor)) || !cursor || cursor->NextRow(&row) != S_OK ||
            !row)
            return kNone;
        // Becomes the current row before the id is checked, so PutRecord may target it even after
        // a failed call.
        m_tableSelection = ComPtr<IUnknown>(row.Get());
        LONGLONG oid = -1;
        if (FAILED(row->get_OID(&oid))) {
            *objectId = -1;
            return kNone;
        }
        // Host ids have 64 bits and the caller's has 32. An id that does not fit is logged and
        // reported as -1 rather than cut down to the id of another row.
        if (oid < std::numeric_limits<LONG>::min() || oid > std::numeric_limits<LONG>::max()) {
            *objectId = -1;
            LogOIDConversionError(oid);
            return kNone;
        }
        *objectId = static_cast<LONG>(oid);
        // The object id is already set here, so it is valid even when the row could not be put
        // into the buffer.
        return SUCCEEDED(WriteRowToRecord(index, row.Get(), buffer, false, true)) ? S_OK : kNone;
    } catch (const std::bad_alloc&) {
        return kNone;
    }
}

HRESULT VUCallbackManager::ReadNextCursorRecord(LONG tableId, void* buffer) {
    ComPtr<ICursor> cursor;
    // The rows come from the cursor kept in the manager, which must have been set before; the
    // table id does not choose them. The current row for PutRecord is left unchanged.
    if (!m_cachedCursor || FAILED(m_cachedCursor.As(cursor)) || !cursor) return E_FAIL;
    ComPtr<IRow> row;
    HRESULT hr = cursor->NextRow(&row);
    if (FAILED(hr)) return hr;
    // The end of the cursor is S_FALSE, so a caller can tell it from an error, which
    // ReadNextRecord does not allow.
    if (!row) return S_FALSE;
    LONG index = -1;
    // The index serves only to find widths of fields with length 0, so a failed lookup is let
    // through as -1.
    if (ComPtr<IVUTableSymbolTable> tables = TableSymbols()) tables->IndexFromId(tableId, &index);
    try {
        return WriteRowToRecord(index, row.Get(), buffer, false, true);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VUCallbackManager::PutRecord(LONG tableId, LONG record, const void* bufferObject, VARIANT_BOOL typed) {
    if (!bufferObject) return E_POINTER;
    LONG index = -1;
    ComPtr<ITable> table;
    if (FAILED(TableOfId(tableId, index, table))) return E_FAIL;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    const auto* buffer = static_cast<const char*>(bufferObject);
    try {
        LONGLONG count = 0;
        // The null filter counts all rows; the count decides below between changing a row and
        // appending one.
        if (HRESULT hr = table->RowCount(nullptr, &count); FAILED(hr)) return hr;
        // Record count + 1 appends; a record further past the end would land as the next
        // row under another number, so it is refused.
        if (record < 0 || record > count + 1) return E_FAIL;
        // With 5 rows, records 0 to 5 change a row and 6 appends. In an empty table both 0 and 1
        // append.
        const bool exists = record < count || (record == count && record > 0);
        ComPtr<IQueryFilter> filter = host::table::CreateQueryFilter();
        if (!filter) return E_OUTOFMEMORY;
        ComPtr<IRowBuffer> target;
        ComPtr<ICursor> insert;
        if (exists) {
            BString oidName;
            table->get_OIDFieldName(&oidName);
            // The current row stands for the record only when it is a row of this table.
            ComPtr<IRow> selected;
            if (m_tableSelection && SUCCEEDED(m_tableSelection.As(selected)) && selected) {
                ComPtr<ITable> owner;
                ComPtr<IUnknown> ownerIdentity, tableIdentity;
                selected->get_Table(&owner);
                if (owner) owner.As(ownerIdentity);
                table.As(tableIdentity);
                // Interface pointers to one COM object may differ, but its IUnknown is always the
                // same, so the tables are compared through that. A row of another table is
                // dropped, as its id would name an unrelated row here.
                if (!owner || ownerIdentity.Get() != tableIdentity.Get()) selected = nullptr;
            }
            if (selected) {
                LONGLONG oid = -1;
                if (FAILED(selected->get_OID(&oid))) return E_FAIL;
                // With a current row the record number no longer chooses the row: it only had to
                // lie in the existing range. A caller that wants another record must make that row
                // current first.
                filter->put_WhereClause(BString((std::wstring(oidName.c_str()) + L" = " + std::to_wstring(oid)).c_str()));
                selected.As(target);
            } else {
                LONG kind = 0;
                LONGLONG handle = 0;
                if (FAILED(tables->GetWorkspaceKind(index, &kind))) return E_FAIL;
                tables->get_TableHandle(index, &handle);
                // Without a current row the id is worked out from the record number. For kind 4
                // with a handle, record 1 gives id 0, and record 0 gives -1 and is refused.
                const LONGLONG oid = ObjectIdOfRecord(kind, handle != 0, record);
                if (oid < 0) return E_FAIL;
                filter->put_WhereClause(BString((std::wstring(oidName.c_str()) + L" = " + std::to_wstring(oid)).c_str()));
                ComPtr<ICursor> update;
                ComPtr<IRow> row;
                // This cursor only fetches the row that will carry the new values; the change
                // itself is made by UpdateSearchedRows after the loop.
                if (FAILED(table->Update(filter.Get(), VARIANT_FALSE, &update)) || !update ||
                    update->NextRow(&row) != S_OK || !row)
                    return E_FAIL;
                row.As(target);
            }
        } else {
            // The insert cursor is opened before the values are set but used only after the loop,
            // once the row buffer is complete.
            if (FAILED(table->Insert(VARIANT_FALSE, &insert)) || !insert) return E_FAIL;
            if (FAILED(table->CreateRowBuffer(&target)) || !target) return E_FAIL;
        }
        if (!target) return E_FAIL;
        ComPtr<IFields> fields;
        if (FAILED(table->get_Fields(&fields)) || !fields) return E_FAIL;
        LONG fieldCount = 0;
        fields->get_FieldCount(&fieldCount);
        int64_t position = 0;
        // The typed form walks by position with field widths, the other form by cell with one
        // 4-byte integer for each field written; a call uses just one of the two.
        LONG cell = 0;
        for (LONG f = 0; f < fieldCount; ++f) {
            FieldFacts facts = FactsOf(fields.Get(), f);
            LONG width = facts.length;
            // The readers' layout, so that a record read and written back lands in place.
            if (width == 0) tables->GetItemWidth(index, f, facts.field.Get(), &width);
            // The table assigns object ids itself, so the id is not written, but in the typed form
            // it still takes up its width.
            const bool skipped = facts.type == dalkFieldTypeOID;
            // The test is for VARIANT_TRUE, which is -1; any other value, 1 included, selects the
            // form with one integer per field.
            if (typed == -1) {
                if (facts.type >= 8 && facts.type <= 12) continue;
                if (!skipped) {
                    VariantHolder value;
                    if (FAILED(TypedValue(buffer, position, facts, value))) return E_FAIL;
                    // Fields that have no value in a record, such as geometry, keep what the
                    // target already holds.
                    if (value.vt != VT_EMPTY)
                        if (HRESULT hr = target->put_Value(f, value); FAILED(hr)) return hr;
                }
                position += width;
            } else if (!skipped && facts.type <= dalkFieldTypeDate) {
                // Cells are packed without gaps: for an OID, an integer and a text of length 20,
                // the integer is read from cell 0 and the text field gets the number in cell 1.
                // NoData is not turned into null in this form.
                const char* p = At(buffer, cell, 4);
                if (!p) return E_FAIL;
                VariantHolder value;
                value.vt = VT_I4;
                std::memcpy(&value.lVal, p, 4);
                ++cell;
                if (HRESULT hr = target->put_Value(f, value); FAILED(hr)) return hr;
            }
        }
        // The same filter that chose the row limits the update to its id. The loop only filled the
        // target, so a failure there returns before this step.
        if (exists) return table->UpdateSearchedRows(filter.Get(), target.Get());
        VariantHolder oid;
        if (FAILED(insert->InsertRow(target.Get(), &oid))) return E_FAIL;
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

HRESULT VUCallbackManager::GetRecordItem(LONG tableId, const void* bufferObject, LONG, const ItemDefinition* definition,
                                         double* value, BSTR* text) {
    if (!bufferObject || !definition || !value) return E_POINTER;
    LONG index = -1;
    ComPtr<ITable> table;
    if (FAILED(TableOfId(tableId, index, table))) return E_FAIL;
    ComPtr<IFields> fields;
    if (FAILED(table->get_Fields(&fields)) || !fields) return E_FAIL;
    const auto* buffer = static_cast<const char*>(bufferObject);
    // The argument serves only for its type, which decides how many bytes are read; its value is
    // overwritten. NoData is handed out as the plain number, not as a null.
    auto loadNumber = [&](auto v, int64_t position) -> HRESULT {
        if (!Load(buffer, position, v)) return E_FAIL;
        *value = static_cast<double>(v);
        return S_OK;
    };
    auto decode = [&](const FieldFacts& facts, int64_t position) -> HRESULT {
        switch (facts.type) {
        case dalkFieldTypeSmallInteger:
        case dalkFieldTypeInteger: return loadNumber(int32_t{}, position);
        case dalkFieldTypeSingle: return loadNumber(float{}, position);
        case dalkFieldTypeDouble:
        case dalkFieldTypeDate: return loadNumber(double{}, position);
        case dalkFieldTypeString:
            if (!text) return E_POINTER;
            // The old text is freed first, so the caller must pass in null or a valid BSTR, never
            // an uninitialised pointer.
            SysFreeString(*text);
            *text = BString(TextAt(buffer, position, facts.length).c_str()).Detach();
            return S_OK;
        // Other types succeed with both outputs untouched, so callers should set them beforehand.
        default: return S_OK;
        }
    };
    try {
        LONG number = -1, position = -1;
        ComPtr<IVUTableSymbolTable> tables = TableSymbols();
        // The symbol table turns the start column into a field number and a buffer position; both
        // must be valid, or the walk below is tried.
        if (tables->FindItemPosition(index, fields.Get(), definition->startColumn, &number, &position) == S_OK &&
            number >= 0 && position >= 0)
            return decode(FactsOf(fields.Get(), number), position);
        LONG count = 0;
        fields->get_FieldCount(&count);
        int64_t walk = 0;
        for (LONG f = 0; f < count; ++f) {
            FieldFacts facts = FactsOf(fields.Get(), f);
            // Adds raw lengths as FindItem does, and takes the start column as the position too:
            // with lengths 4, 20 and 8, start 24 is the third field, read from byte 96. A start
            // inside a field matches nothing and ends in E_FAIL.
            if (walk == definition->startColumn) return decode(facts, walk);
            walk += facts.length;
        }
        return E_FAIL;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Changes only the caller's buffer; the table sees the new value when the buffer goes through
// PutRecord.
HRESULT VUCallbackManager::PutRecordItem(LONG tableId, const ItemDefinition* definition, double value, BSTR text, LONG,
                                         void* bufferObject) {
    if (!bufferObject || !definition) return E_POINTER;
    LONG index = -1;
    ComPtr<ITable> table;
    if (FAILED(TableOfId(tableId, index, table))) return E_FAIL;
    ComPtr<IFields> fields;
    if (FAILED(table->get_Fields(&fields)) || !fields) return E_FAIL;
    try {
        LONG number = -1, position = -1;
        ComPtr<IVUTableSymbolTable> tables = TableSymbols();
        // There is no walk to fall back on as in GetRecordItem: a write goes ahead only at a
        // position the symbol table has confirmed.
        if (FAILED(tables->FindItemPosition(index, fields.Get(), definition->startColumn, &number, &position)) ||
            number < 0 || position < 0)
            return E_FAIL;
        const FieldFacts facts = FactsOf(fields.Get(), number);
        auto* buffer = static_cast<char*>(bufferObject);
        switch (facts.type) {
        case dalkFieldTypeSmallInteger:
        case dalkFieldTypeInteger:
            // Written as a negated range test so that NaN, which fails every comparison, is
            // refused as well. The cast then drops the fraction, so 3.9 is stored as 3.
            if (!(value >= -2147483648.0 && value < 2147483648.0)) return E_FAIL;
            return Store(buffer, position, static_cast<int32_t>(value)) ? S_OK : E_FAIL;
        case dalkFieldTypeSingle: return Store(buffer, position, static_cast<float>(value)) ? S_OK : E_FAIL;
        case dalkFieldTypeDouble:
        case dalkFieldTypeDate: return Store(buffer, position, value) ? S_OK : E_FAIL;
        case dalkFieldTypeString: {
            const std::string narrow = String816Helper::convert(text);
            // A text longer than its field is refused, not cut.
            if (narrow.size() > size_t(facts.length > 0 ? facts.length : 0)) return E_FAIL;
            char* p = At(buffer, position, narrow.size() + 1);
            if (!p) return E_FAIL;
            std::memcpy(p, narrow.c_str(), narrow.size() + 1);
            return S_OK;
        }
        // Types without a form in the buffer are accepted and nothing is written.
        default: return S_OK;
        }
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace dalk
