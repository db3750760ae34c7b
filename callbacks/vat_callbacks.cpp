// VUCallbackManager: value-attribute tables through the legacy engine's value-table
// handles. A host raster's VAT is registered as a table symbol while the handle is open
// and read and written through the record callbacks; a grid of the legacy format keeps
// its VAT in the grid I/O library, which serves the handle itself.
#include "callbacks/table_helpers.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/variant_format.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/path.h"
#include "platform/tolvek/string816.h"
#include "platform/win/locale_text.h"
#include "server/class_map.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace dalk {
namespace {
// Passed to Report where a symbol lookup fails without giving a code worth returning, as when Find
// succeeds but leaves a negative index.
constexpr HRESULT kReported = static_cast<HRESULT>(0x80041098);

// Returns whatever SetGpmMessageString gives back, so callers can return the result directly. A
// null name is passed on as an empty text.
HRESULT Report(HRESULT hr, LONG number, BSTR name) {
    return VUErrorMgr::SetGpmMessageString(hr, number, kClsidVUCallbackManager, name ? name : L"");
}

// The match ignores case because both spellings occur: the record code looks for "VALUE" while
// CreateValueTable adds "Value". A null name matches neither.
bool IsValueOrCount(const wchar_t* name) {
    return name && (_wcsicmp(name, L"VALUE") == 0 || _wcsicmp(name, L"COUNT") == 0);
}

std::wstring NameOf(IField* field) {
    BString name;
    if (field) field->get_Name(&name);
    return name.c_str();
}

// Copies a narrow text into a descriptor field of `size` bytes; false when it does not fit.
bool CopyInto(char* target, size_t size, const std::string& text) {
    // A text as long as the field is refused too, since the NUL needs a byte: a field of 8 bytes
    // takes at most 7 characters.
    if (text.size() >= size) return false;
    std::memcpy(target, text.c_str(), text.size() + 1);
    return true;
}

// A new descriptor with the table's names, or null (E_OUTOFMEMORY / E_FAIL in hr).
ValueTableDescriptor* NewDescriptor(BSTR name, ITable* table, HRESULT& hr) {
    // The zeroed block leaves every member not set below at 0. It must come from the malloc family
    // because CloseValueTable releases it with std::free.
    auto* descriptor = static_cast<ValueTableDescriptor*>(std::calloc(1, sizeof(ValueTableDescriptor)));
    if (!descriptor) {
        hr = E_OUTOFMEMORY;
        return nullptr;
    }
    BString datasetName;
    ComPtr<IDataset> dataset;
    if (table && SUCCEEDED(table->QueryInterface(uuidof<IDataset>(), dataset.AsVoid())) && dataset)
        dataset->get_Name(&datasetName);
    const std::string file = String816Helper::convert(FileSystemPath(name ? name : L"").GetFile().c_str());
    std::string datasetText = String816Helper::convert(datasetName.c_str());
    if (datasetText.size() > 32) datasetText.resize(32);   // dataset names are cut to their field
    // Only the dataset name is cut. A table or file name that does not fit fails the whole call,
    // and the block is freed here because the caller gets just a null pointer.
    if (!CopyInto(descriptor->tableName, sizeof descriptor->tableName, String816Helper::convert(name)) ||
        !CopyInto(descriptor->fileName, sizeof descriptor->fileName, file) ||
        !CopyInto(descriptor->datasetName, sizeof descriptor->datasetName, datasetText)) {
        std::free(descriptor);
        hr = E_FAIL;
        return nullptr;
    }
    hr = S_OK;
    return descriptor;
}

// The items of a VAT from its second field on, "VALUE" and "COUNT" 4 wide.
void RegisterItems(IVUTableSymbolTable* tables, LONG index, IFields* fields, LONG lastField) {
    // Columns count from 1 and each item begins where the one before it ends. VALUE and COUNT, 4
    // wide each, followed by an item 10 wide start at columns 1, 5 and 9, and the next item would
    // start at 19.
    LONG start = 1;
    // Field 0 gets no item, and lastField itself is excluded, so a caller that passes the table's
    // field count covers fields 1 to count - 1.
    for (LONG f = 1; f < lastField; ++f) {
        ComPtr<IField> field;
        if (FAILED(fields->get_Field(f, &field)) || !field) continue;
        const std::wstring name = NameOf(field.Get());
        // These defaults stand as they are for VALUE and COUNT; for other fields FieldToItemDef
        // works out the definition from the field.
        ItemDefinition item{start, 4, 5, -1, 10};
        if (!IsValueOrCount(name.c_str())) {
            FieldToItemDef(field.Get(), start, &item);
            // A field without a length (tables of the in-memory store and the like) takes
            // the width the record layout gives it, so that no two items share a column.
            if (item.width == 0) {
                tables->GetItemWidth(index, f, field.Get(), &item.width);
                item.outputWidth = item.width;
            }
        }
        tables->InsertItem(index, BString(name.c_str()), 0, &item);
        // Must follow the width fallback above: adding a width of 0 would give the next item the
        // same start column.
        start += item.width;
    }
}

// Gives null for a null object, for one that does not answer IDataset and for a dataset without a
// workspace. Both callers turn that into E_FAIL.
ComPtr<IWorkspace> WorkspaceOf(IUnknown* object) {
    ComPtr<IDataset> dataset;
    ComPtr<IWorkspace> workspace;
    if (object && SUCCEEDED(object->QueryInterface(uuidof<IDataset>(), dataset.AsVoid())) && dataset)
        dataset->get_Workspace(&workspace);
    return workspace;
}

// The table must not be null, as it is used unchecked; fields that cannot be read count as 0.
LONG FieldCountOf(ITable* table) {
    ComPtr<IFields> fields;
    LONG count = 0;
    if (SUCCEEDED(table->get_Fields(&fields)) && fields) fields->get_FieldCount(&count);
    return count;
}
}  // namespace

// Resolves the name to a table, registers that table as a symbol if it belongs to a raster, and
// then fills the caller's handle. The descriptor belongs to the handle from then on and is freed
// by CloseValueTable. The symbol table is given the handle's own address, so the caller must keep
// the handle where it is until it is closed.
HRESULT VUCallbackManager::OpenValueTable(BSTR name, LONG mode, ValueTableHandle* handle) {
    if (!handle) return E_FAIL;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    if (!m_symbolTable || !m_rasterSymbols || !tables) return E_FAIL;
    try {
        // The kind goes in as a raster and comes back as the kind of the entry found, which
        // decides below whether index counts raster symbols or table symbols.
        LONG kind = kSymbolRaster, index = -1;
        if (FAILED(m_symbolTable->Find(name, &kind, &index)) || index < 0) return Report(kReported, 10411, name);
        ComPtr<ITable> table;
        const bool raster = kind == kSymbolRaster;
        if (raster) {
            ComPtr<IUnknown> object;
            if (SUCCEEDED(GetRasterByName(name, 0, &object)) && object) object.As(table);
            // The raster's object offered no table of its own, so the attribute table is taken
            // from the band behind the dataset that MakeStackCommand yields. If a link of this
            // chain is missing, the open fails.
            if (!table) {
                ComPtr<IUnknown> dataset, attributes;
                BString command;
                ComPtr<IRasterBand> band;
                if (FAILED(m_rasterSymbols->MakeStackCommand(name, &dataset, &command)) || !dataset ||
                    FAILED(dataset.As(band)) || !band || FAILED(band->get_AttributeTable(&attributes)) || !attributes ||
                    FAILED(attributes.As(table)) || !table)
                    return E_FAIL;
            }
        } else if (FAILED(tables->GetTable(index, &table)) || !table) {
            return E_FAIL;
        }
        // Required for both kinds of symbol, although only the raster path hands the workspace on.
        ComPtr<IWorkspace> workspace = WorkspaceOf(table.Get());
        if (!workspace) return E_FAIL;
        LONGLONG rows = 0;
        if (HRESULT hr = table->RowCount(nullptr, &rows); FAILED(hr)) return hr;
        // The row count comes as 64 bits but the handle keeps it in a LONG. A table of
        // 3,000,000,000 rows would turn negative in the cast below, so anything above
        // 2,147,483,647 is refused.
        if (rows > std::numeric_limits<LONG>::max()) return E_FAIL;
        const LONG fieldCount = FieldCountOf(table.Get());
        // For a table symbol the name and index found above stay valid. For a raster both are
        // replaced by those of the table symbol registered next, and the code after the branch
        // relies on them naming a table symbol.
        BString tableName(name);
        LONG tableIndex = index;
        if (raster) {
            if (HRESULT hr = tables->AddNewTableSymbol(workspace.Get(), table.Get(), name, mode, &tableName); FAILED(hr))
                return hr;
            // The raster's index means nothing among the table symbols, so the new symbol's index
            // is looked up through the id text in its name.
            if (FAILED(tables->IndexFromIdText(BString(SymbolIdText(tableName).c_str()), &tableIndex)) || tableIndex < 0)
                return E_FAIL;
            ComPtr<IFields> fields;
            if (FAILED(table->get_Fields(&fields)) || !fields) return E_FAIL;
            RegisterItems(tables.Get(), tableIndex, fields.Get(), fieldCount);
        } else {
            // A table symbol opened as a VAT for the first time gets its items as a raster's
            // VAT does, so that items added and stored later find their columns.
            ItemDefinition first{};
            LONG tableId = -1;
            ComPtr<IFields> fields;
            // A failing FindItem for VALUE is the sign that no items are registered yet. Opening
            // the same symbol again finds VALUE and skips the registration, which would otherwise
            // enter the items twice. The id has to be assigned before FindItem uses it, so the
            // order of the conditions matters.
            if (SUCCEEDED(table->get_Fields(&fields)) && fields &&
                (tableId = TableIdFromName(name)) >= 0 && FAILED(tables->FindItem(tableId, BString(L"VALUE"), &first)))
                RegisterItems(tables.Get(), tableIndex, fields.Get(), fieldCount);
        }
        HRESULT hr = S_OK;
        // The last step that can fail the call. The handle is written only after it, so a failed
        // open leaves the caller's handle as it was.
        ValueTableDescriptor* descriptor = NewDescriptor(tableName, table.Get(), hr);
        if (!descriptor) return hr;
        LONG length = 0;
        tables->GetRecordLength(tableIndex, -1, &length);
        handle->descriptor = descriptor;
        handle->tableId = TableIdFromName(tableName);
        handle->mode = mode;
        handle->rowCount = static_cast<LONG>(rows);
        // Field 0 is left out, in step with RegisterItems: a table of 4 fields has 3 items.
        handle->itemCount = fieldCount - 1;
        handle->recordLength = length;
        handle->reserved = -1;
        // A stored handle also marks the symbol as open: GetValueTableItems tests it for non-zero
        // when it turns a record number into an object id.
        tables->put_TableHandle(tableIndex, reinterpret_cast<LONGLONG>(handle));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Removes the table symbol by its name, since Remove takes no id. An id that is not a table
// symbol's counts as nothing to close and gives S_OK.
HRESULT VUCallbackManager::CloseValueTableById(LONG tableId) {
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    VARIANT_BOOL is = VARIANT_FALSE;
    if (!tables || !m_symbolTable || FAILED(tables->IsTableId(tableId, &is)) || !is) return S_OK;
    BString name;
    if (SUCCEEDED(tables->GetSymbolNameFromId(tableId, &name)) && name.Length() > 0) {
        ComPtr<IUnknown> owner;
        m_symbolTable.As(owner);
        m_symbolTable->Remove(name, kSymbolTable, owner.Get());
    }
    return S_OK;
}

// Ends the table by whichever side serves it and then frees the descriptor. The handle struct
// itself stays with the caller.
HRESULT VUCallbackManager::CloseValueTable(ValueTableHandle* handle) {
    if (!handle) return S_OK;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    VARIANT_BOOL is = VARIANT_FALSE;
    if (tables && SUCCEEDED(tables->IsTableId(handle->tableId, &is)) && is) {
        CloseValueTableById(handle->tableId);
    } else if (handle->tableId == -1) {
        // A handle of the grid I/O library: it ends its own pending table.
        VatClose(handle);
    }
    // Has to come after VatClose, which is still given the handle with its descriptor attached.
    // The null set next turns a repeated free of the descriptor into a no-op.
    std::free(handle->descriptor);
    handle->descriptor = nullptr;
    return S_OK;
}

// Reads the VALUE and COUNT cells of one record as LONGs. Both fields are looked up by name on
// each call, so their positions in the table do not matter, but a table lacking either one fails.
HRESULT VUCallbackManager::GetValueTableItems(ValueTableHandle* handle, LONG record, LONG* value, LONG* count) {
    if (!handle || !value || !count) return E_FAIL;
    LONG index = -1;
    ComPtr<ITable> table;
    if (FAILED(TableOfId(handle->tableId, index, table))) return E_FAIL;
    LONG valueField = -1, countField = -1;
    table->FindField(BString(L"VALUE"), &valueField);
    table->FindField(BString(L"COUNT"), &countField);
    if (valueField < 0 || countField < 0) return E_FAIL;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    LONG kind = 0;
    LONGLONG tableHandle = 0;
    tables->GetWorkspaceKind(index, &kind);
    tables->get_TableHandle(index, &tableHandle);
    // Record numbers are not object ids. The mapping depends on the workspace kind and on whether
    // a handle is open on the symbol; a negative result means the record has no row to read.
    const LONGLONG oid = ObjectIdOfRecord(kind, tableHandle != 0, record);
    if (oid < 0) return E_FAIL;
    ComPtr<IRow> row;
    if (FAILED(table->GetRow(oid, &row)) || !row) return E_FAIL;
    // The value is stored before the count is read, so when the count fails the caller's value has
    // already been overwritten.
    for (auto [field, out] : {std::pair{valueField, value}, std::pair{countField, count}}) {
        VariantHolder read;
        if (HRESULT hr = row->get_Value(field, &read); FAILED(hr)) return hr;
        // Converted in place, because the fields may hold another numeric type while lVal is valid
        // only for VT_I4.
        if (HRESULT hr = VariantChangeTypeFormatted(&read, &read, 0, VT_I4); FAILED(hr)) return hr;
        *out = read.lVal;
    }
    return S_OK;
}

// Takes one of two routes. A raster in the legacy format is left to VatCreate. For a host raster
// the table gets Value and Count if it lacks them, then the template's further fields, and is
// registered as a table symbol tied to the handle.
HRESULT VUCallbackManager::CreateValueTable(BSTR name, const ValueTableHandle* templateHandle,
                                            ValueTableHandle* handle) {
    if (!handle) return E_FAIL;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    if (!m_symbolTable || !m_rasterSymbols || !tables) return E_FAIL;
    try {
        VARIANT_BOOL is = VARIANT_FALSE;
        // Only E_POINTER and E_FAIL are reported with a message; other failures go back unchanged.
        // A call that succeeds but says the name is no raster symbol is reported under the same
        // number, 10410.
        HRESULT hr = m_symbolTable->IsSymbolIdName(name, kSymbolRaster, &is);
        if (hr == E_POINTER || hr == E_FAIL) return Report(hr, 10410, name);
        if (FAILED(hr)) return hr;
        if (!is) return Report(E_FAIL, 10410, name);
        LONG kind = kSymbolAny, index = -1;
        if (FAILED(m_symbolTable->Find(name, &kind, &index)) || index < 0) return Report(kReported, 10411, name);
        BString path;
        VARIANT_BOOL native = VARIANT_FALSE;
        hr = m_rasterSymbols->GetLegacyPath(index, m_windowEnvironment.Get(), &path, &native);
        if (hr == E_POINTER || hr == E_FAIL) return Report(hr, 10411, name);
        if (FAILED(hr)) return hr;
        // The grid library fills the handle itself here and no table symbol is registered, so
        // nothing below this line applies to a native grid.
        if (native)
            return VatCreate(String816Helper::convert(path.c_str()).c_str(), templateHandle, handle) != 0 ? E_FAIL : S_OK;
        LONG id = -1;
        hr = m_rasterSymbols->IdFromIndex(index, &id);
        if (hr == E_POINTER || hr == E_FAIL) return Report(hr, 10411, name);
        if (FAILED(hr)) return hr;
        if (id < 0) return Report(kReported, 10411, name);
        ComPtr<IGeoDataset> geoDataset;
        if (FAILED(m_rasterSymbols->GetGeoDatasetEx(index, 0, &geoDataset)) || !geoDataset)
            return Report(kReported, 10408, name);
        ComPtr<IRasterBandCollection> bands;
        ComPtr<IRasterBand> band;
        ComPtr<IUnknown> attributes;
        ComPtr<ITable> table;
        if (FAILED(geoDataset.As(bands)) || !bands || FAILED(bands->Item(0, &band)) || !band) return E_FAIL;
        // The band's table, else the raster's own (the table file beside the raster).
        if (FAILED(band->get_AttributeTable(&attributes)) || !attributes) GetRasterByName(name, 0, &attributes);
        // Also catches the fallback above, whose result is not tested: GetRasterByName nulls its
        // output before it does anything else.
        if (!attributes || FAILED(attributes.As(table)) || !table) return E_FAIL;
        const LONG fieldCount = FieldCountOf(table.Get());
        LONG recordLength = 0;
        for (auto [fieldName, length, counts] : {std::tuple{L"Value", 9, false}, std::tuple{L"Count", 19, true}}) {
            LONG position = -1;
            table->FindField(BString(fieldName), &position);
            if (position < 0) {
                ComPtr<IFieldEdit> field = host::table::CreateField(fieldName, dalkFieldTypeInteger, length);
                ComPtr<IField> asField;
                if (!field || FAILED(field.As(asField))) return E_OUTOFMEMORY;
                // Set while the field is still loose; AddField hands it to the table right after.
                field->put_Editable(VARIANT_FALSE);
                if (HRESULT added = table->AddField(asField.Get()); FAILED(added)) return added;
                continue;
            }
            ComPtr<IFields> fields;
            ComPtr<IField> existing;
            LONG existingLength = 0;
            if (SUCCEEDED(table->get_Fields(&fields)) && fields && SUCCEEDED(fields->get_Field(position, &existing)) &&
                existing)
                existing->get_Length(&existingLength);
            // Value comes first in the list and sets the length, Count adds to it: existing fields
            // of length 9 and 19 give 28.
            recordLength = counts ? recordLength + existingLength : existingLength;
        }
        ValueTableDescriptor* descriptor = NewDescriptor(name, table.Get(), hr);
        if (!descriptor) return hr;
        handle->descriptor = descriptor;
        // Holds -1 until the table symbol exists; the real id is filled in after
        // AddNewTableSymbol.
        handle->tableId = -1;
        handle->mode = 2;
        handle->itemCount = fieldCount;
        handle->rowCount = 0;
        handle->reserved = -1;
        if (templateHandle) {
            LONG templateIndex = -1;
            ComPtr<ITable> templateTable;
            // The template is read through its table symbol, so a template handle whose id
            // TableOfId cannot resolve fails the call.
            if (FAILED(TableOfId(templateHandle->tableId, templateIndex, templateTable))) return E_FAIL;
            ComPtr<IFields> fields;
            LONG count = 0;
            if (FAILED(templateTable->get_Fields(&fields)) || !fields) return E_FAIL;
            fields->get_FieldCount(&count);
            for (LONG f = 0; f < count; ++f) {
                ComPtr<IField> field;
                if (FAILED(fields->get_Field(f, &field)) || !field) return E_FAIL;
                LONG type = -1, length = 0;
                field->get_Type(&type);
                field->get_Length(&length);
                const std::wstring fieldName = NameOf(field.Get());
                // The object id is skipped as the table's own business, and Value and Count
                // because the loop above has already provided them. Other fields are added with
                // their length: a template field of length 20 takes a record length of 28 to 48.
                if (type == dalkFieldTypeOID || IsValueOrCount(fieldName.c_str())) continue;
                if (HRESULT added = table->AddField(field.Get()); FAILED(added)) return added;
                recordLength += length;
            }
        }
        handle->recordLength = recordLength;
        ComPtr<IWorkspace> workspace = WorkspaceOf(table.Get());
        BString tableName;
        if (!workspace) return E_FAIL;
        if (HRESULT added = tables->AddNewTableSymbol(workspace.Get(), table.Get(), name, 2, &tableName); FAILED(added))
            return added;
        handle->tableId = TableIdFromName(tableName);
        LONG tableIndex = -1;
        if (FAILED(tables->IndexFromIdText(BString(SymbolIdText(tableName).c_str()), &tableIndex)) || tableIndex < 0)
            return E_FAIL;
        ComPtr<IFields> fields;
        if (FAILED(table->get_Fields(&fields)) || !fields) return E_FAIL;
        RegisterItems(tables.Get(), tableIndex, fields.Get(), fieldCount);
        tables->put_TableHandle(tableIndex, reinterpret_cast<LONGLONG>(handle));
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Adds an item through the grid library when the handle's id is no table symbol, and otherwise as
// a field of the host table followed by an item of the symbol.
HRESULT VUCallbackManager::AddValueTableItem(ValueTableHandle* handle, BSTR item, BSTR text, VARIANT_BOOL flag,
                                             const ItemDefinition* definition) {
    if (!handle || !definition) return E_FAIL;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    VARIANT_BOOL is = VARIANT_FALSE;
    try {
        if (!tables || FAILED(tables->IsTableId(handle->tableId, &is)) || !is) {
            const std::string itemText = String816Helper::convert(item), second = String816Helper::convert(text);
            // The library reads the definition as a plain run of 32-bit words, so the order and
            // size of ItemDefinition's members are part of this call.
            const auto* words = reinterpret_cast<const int32_t*>(definition);
            // Only VARIANT_TRUE, which is -1, selects VatAddItem; a flag of 1 goes to VatAddItem2.
            // The host route below tests the flag the same way.
            const int32_t result = flag == VARIANT_TRUE ? VatAddItem(handle, itemText.c_str(), second.c_str(), words)
                                                        : VatAddItem2(handle, itemText.c_str(), second.c_str(), words);
            return result != 0 ? E_FAIL : S_OK;
        }
        LONG index = -1, kind = 0;
        if (FAILED(tables->IndexFromId(handle->tableId, &index)) || index < 0 ||
            FAILED(tables->GetWorkspaceKind(index, &kind)))
            return E_FAIL;
        // Every VAT has these two fields already, so they cannot be added as further items.
        if (IsValueOrCount(item)) return E_FAIL;
        ComPtr<ITable> table;
        if (FAILED(tables->GetTable(index, &table)) || !table) return E_FAIL;
        // With this flag the item may be added only while the table has no rows.
        if (flag == VARIANT_TRUE) {
            LONGLONG rows = 0;
            if (FAILED(table->RowCount(nullptr, &rows)) || rows > 0) return E_FAIL;
        }
        ComPtr<IField> field;
        if (HRESULT hr = NewFieldOfItem(item, *definition, &field); FAILED(hr)) return hr;
        // An item that does not reach the table fails the call: the engine would write
        // records for it.
        if (HRESULT hr = table->AddField(field.Get()); FAILED(hr)) return hr;
        // Relies on AddField appending: with 5 fields the new one is at position 4. Its name is
        // read back from the table, so the item is registered under the name the field really has.
        const LONG count = FieldCountOf(table.Get());
        ComPtr<IFields> fields;
        ComPtr<IField> last;
        if (FAILED(table->get_Fields(&fields)) || !fields || FAILED(fields->get_Field(count - 1, &last)) || !last)
            return E_FAIL;
        // The item's registration is bookkeeping of the symbol: the field is there either way.
        ItemDefinition registered = *definition;
        tables->InsertItem(index, BString(NameOf(last.Get()).c_str()), -1, &registered);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Writes one record and keeps the handle's row count in step with it. Record 0 asks for a new
// record at the end.
HRESULT VUCallbackManager::PutValueTableRecord(ValueTableHandle* handle, LONG record, const void* buffer) {
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    VARIANT_BOOL is = VARIANT_FALSE;
    LONG index = -1, kind = 0;
    if (!handle || !tables || FAILED(tables->IsTableId(handle->tableId, &is)) || !is ||
        FAILED(tables->IndexFromId(handle->tableId, &index)) || index < 0 ||
        FAILED(tables->GetWorkspaceKind(index, &kind)))
        return E_FAIL;
    // Tables in this kind of workspace are written by the grid library, and the row count is not
    // touched here.
    if (kind == 2) return VatRecordPut2(handle, record, buffer) != 0 ? E_FAIL : S_OK;
    const LONG before = handle->rowCount;
    // With 7 rows, record 0 becomes record 8 and the count becomes 8. An explicit record 8 also
    // raises the count to 8, while records 1 to 7 overwrite rows and leave it alone.
    if (record == 0) {
        record = handle->rowCount + 1;
        handle->rowCount = record;
    } else if (record > handle->rowCount) {
        ++handle->rowCount;
    }
    if (FAILED(PutRecord(handle->tableId, record, buffer, -1))) {
        // Nothing was written: the handle keeps its count.
        handle->rowCount = before;
        return E_FAIL;
    }
    return S_OK;
}

}  // namespace dalk
