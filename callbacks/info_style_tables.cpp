// VUCallbackManager: INFO-style operations on the host tables that table symbols stand
// for. The INFO callbacks and the grid-engine and feature I/O callbacks hand the legacy
// engine's INFO work on a table symbol to these: define a table, add and name items, test
// and open a table, write one item of a record or of every row.
#include "callbacks/callback_frame.h"
#include "callbacks/table_helpers.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/variant_format.h"
#include "platform/com/variant.h"
#include "platform/host/clsids.h"
#include "platform/host/host.h"
#include "platform/host/table/table.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/conversion_log.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/path.h"
#include "platform/tolvek/string816.h"
#include "platform/win/locale_text.h"
#include "server/class_map.h"

#include <limits>
#include <vector>

namespace dalk {
namespace {
// Report passes this code with a message number, so the caller gets the result of the message call
// and not a bare failure. The other failures here return plain codes with no message.
constexpr HRESULT kReported = static_cast<HRESULT>(0x80041098);
constexpr HRESULT kCountDoesNotFit = static_cast<HRESULT>(0x80040959);
// Limit for converted text, counted in narrow characters. The checks refuse a size equal to it, so
// 1023 characters pass and 1024 fail, which leaves room for a terminator.
constexpr size_t kTextArea = 1024;

// Says how a dataset path is split for one workspace kind: which factory opens the folder, whether
// the folder text keeps its trailing separator, and which part of the path names the table.
struct KindRule {
    LONG kind;
    CLSID factory;
    bool trailingSeparator;
    enum class Name { Base, File, Extension } name;
};
// DefineInfoTable refuses a kind that has no row here, such as 6 or 7. Kind 9 has an empty factory
// id because its workspace comes from the symbol table and no factory is created for it.
const KindRule kKindRules[] = {
    {2, ParseGuid("{1D887452-D9F2-11D1-AA81-00C04FA33A15}"), true, KindRule::Name::Base},
    {3, ParseGuid("{A06ADB96-D95C-11D1-AA81-00C04FA33A15}"), true, KindRule::Name::Base},
    {4, ParseGuid("{DD48C96A-D92A-11D1-AA81-00C04FA33A15}"), false, KindRule::Name::File},
    {5, ParseGuid("{71FE75F0-EA0C-4406-873E-B7D53748AE7E}"), false, KindRule::Name::File},
    {8, ParseGuid("{D9B4FA40-D6D9-11D1-AA81-00C04FA33A15}"), false, KindRule::Name::Extension},
    {9, GUID{}, false, KindRule::Name::Base},
    {10, ParseGuid("{DEB394DD-6F72-4C2C-AB4D-4C4E04CBBF9F}"), false, KindRule::Name::Extension},
};
// Class id given to CreateTable for the kinds other than 2 and 3. Those two kinds get a null class
// id and no OBJECTID field.
constexpr CLSID kObjectClass = ParseGuid("{7A566981-C114-11D2-8A28-006097AFF44E}");

// A null text becomes an empty string. The return value is whatever the message call gives back,
// and callers return it unchanged.
HRESULT Report(HRESULT hr, LONG number, BSTR text) {
    return VUErrorMgr::SetGpmMessageString(hr, number, kClsidVUCallbackManager, text ? text : L"");
}

// "__" and the id of a name given with or without its prefix.
std::wstring SymbolNameOf(BSTR name) { return L"__" + SymbolIdText(name); }

// Gives -1 for a null table as well as for an unknown name, so callers can pass an unchecked
// pointer and test only the index.
LONG IndexOfName(IVUTableSymbolTable* tables, BSTR name) {
    LONG index = -1;
    if (!tables || FAILED(tables->IndexFromIdText(BString(SymbolIdText(name).c_str()), &index))) return -1;
    return index;
}

// Each failure ends in an empty string, which CheckedItemName reads as "no corrected name".
std::wstring NameOfField(IFields* fields, LONG position) {
    ComPtr<IField> field;
    BString name;
    if (fields && SUCCEEDED(fields->get_Field(position, &field)) && field) field->get_Name(&name);
    return name.c_str();
}

// The name the workspace's field checker gives the new field `item` among the fields of
// `object` (the item name itself when the checker keeps it).
HRESULT CheckedItemName(IUnknown* object, IUnknown* workspace, IField* field, std::wstring& name) {
    // The check runs on a copy of the fields, so the trial AddField never changes the real table
    // or feature class.
    ComPtr<IFieldsEdit> clone;
    if (HRESULT hr = CopyFieldsOf(object, &clone); FAILED(hr)) return hr;
    // The count before the add is the position of the new field. With 3 existing fields the new
    // one sits at 3, and its corrected name is read from position 3 of the fixed set.
    LONG before = 0;
    clone->get_FieldCount(&before);
    if (HRESULT hr = clone->AddField(field); FAILED(hr)) return hr;
    ComPtr<IFieldChecker> checker = host::table::CreateFieldChecker();
    if (!checker) return E_OUTOFMEMORY;
    checker->putref_ValidateWorkspace(workspace);
    ComPtr<IUnknown> errors;
    ComPtr<IFields> fixed;
    ComPtr<IFields> asFields;
    clone.As(asFields);
    // The name changes only when the checker returns S_OK, hands back a fixed set and has a
    // non-empty name at that position. In the other cases the caller's name stays and the function
    // still succeeds.
    if (checker->Validate(asFields.Get(), &errors, &fixed) == S_OK && fixed) {
        const std::wstring fixedName = NameOfField(fixed.Get(), before);
        if (!fixedName.empty()) name = fixedName;
    }
    return S_OK;
}
}  // namespace

// The symbol must already exist, because its index supplies the workspace kind and its path
// supplies the folder and table name. The fields come from a template table or start empty, the
// host creates the table, and SetTable ties it to the symbol. The id is written only after that
// succeeds.
HRESULT VUCallbackManager::DefineInfoTable(BSTR name, LONG templateId, LONG* tableId) {
    if (!tableId) return E_POINTER;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    if (!tables || !m_symbolTable) return E_FAIL;
    try {
        const LONG index = IndexOfName(tables.Get(), name);
        LONG kind = 0;
        if (index < 0 || FAILED(tables->GetWorkspaceKind(index, &kind))) return E_FAIL;
        BString path;
        if (HRESULT hr = GetDatasetPath(BString(SymbolNameOf(name).c_str()), &path); FAILED(hr)) return hr;
        ComPtr<IFieldsEdit> fields;
        // Template id 0 means no template. Otherwise the fields are copied, so the additions below
        // do not touch the template table.
        if (templateId != 0) {
            LONG templateIndex = -1;
            ComPtr<ITable> templateTable;
            if (FAILED(TableOfId(templateId, templateIndex, templateTable))) return E_FAIL;
            if (HRESULT hr = CopyFieldsOf(templateTable.Get(), &fields); FAILED(hr)) return hr;
        } else {
            fields = host::table::CreateFields();
            if (!fields) return E_OUTOFMEMORY;
        }
        const KindRule* rule = nullptr;
        // The loop has no early exit, so a later row would win over an earlier one with the same
        // kind. Keep the kinds in the table distinct.
        for (const KindRule& r : kKindRules)
            if (r.kind == kind) rule = &r;
        if (!rule) return E_FAIL;
        FileSystemPath dataset(path.c_str());
        // A path of 255 characters passes and one of 256 is reported. Only kind 2 has this limit.
        if (kind == 2 && path.Length() > 255) return Report(kReported, 10424, path);
        const std::wstring directory = dataset.GetPath(rule->trailingSeparator).c_str();
        std::wstring tableName = rule->name == KindRule::Name::File ? dataset.GetFile().c_str() : dataset.GetBaseName().c_str();
        // The table is named by the extension without its dot when at least two characters remain.
        // "elev.vat" gives "vat", while "elev.a" leaves one character and keeps the base name
        // "elev".
        if (rule->name == KindRule::Name::Extension) {
            std::wstring extension = dataset.GetExtension().c_str();
            if (!extension.empty() && extension[0] == L'.') extension.erase(0, 1);
            if (extension.size() >= 2) tableName = extension;
        }
        ComPtr<IWorkspace> workspace;
        // The workspace of kind 9 is asked for through the symbol itself; the other kinds open the
        // folder with their factory. A failure on either path shows up as a null workspace, tested
        // once below.
        if (kind == 9) {
            m_symbolTable->GetDatasetAt(index, kSymbolTable, &workspace);
        } else if (ComPtr<IWorkspaceFactory> factory = callbacks::ThreadObject<IWorkspaceFactory>(rule->factory)) {
            factory->OpenFromFile(BString(directory.c_str()), nullptr, &workspace);
        }
        if (!workspace) return E_FAIL;
        LONG count = 0;
        fields->get_FieldCount(&count);
        const bool objectClass = kind != 2 && kind != 3;
        // Kind 3 gets a one-character text field named _TMP, even when a template supplied fields.
        // AddInfoItem looks for that exact name and deletes the field once a real item is in
        // place, so the two names must stay equal.
        if (kind == 3) {
            ComPtr<IFieldEdit> placeholder = host::table::CreateField(L"_TMP", dalkFieldTypeString, 1);
            ComPtr<IField> asField;
            if (!placeholder || FAILED(placeholder.As(asField))) return E_OUTOFMEMORY;
            fields->AddField(asField.Get());
        } else if (objectClass && count == 0) {
            ComPtr<IFieldEdit> oid = host::table::CreateField(L"OBJECTID", dalkFieldTypeOID);
            ComPtr<IField> asField;
            if (!oid || FAILED(oid.As(asField))) return E_OUTOFMEMORY;
            oid->put_IsNullable(VARIANT_FALSE);
            fields->put_FieldCount(1);
            fields->putref_Field(0, asField.Get());
        }
        ComPtr<IFeatureWorkspace> featureWorkspace;
        if (FAILED(host::table::FeatureWorkspaceOf(workspace.Get(), &featureWorkspace)) || !featureWorkspace)
            return E_FAIL;
        ComPtr<IFields> asFields;
        fields.As(asFields);
        ComPtr<ITable> table;
        if (FAILED(featureWorkspace->CreateTable(BString(tableName.c_str()), asFields.Get(),
                                                 objectClass ? &kObjectClass : nullptr, nullptr, BString(L""), &table)) ||
            !table)
            return E_FAIL;
        // Until this call the symbol does not know the new table. If it fails, the caller gets
        // E_FAIL although the host table has been created.
        if (FAILED(tables->SetTable(index, table.Get()))) return E_FAIL;
        *tableId = TableIdFromName(name);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// The id is tried as a table symbol first and as a feature class second. The steps then work on
// the shared ITable interface: build the field, let the checker correct its name, add it, remove
// the placeholder, and register the item for table symbols.
HRESULT VUCallbackManager::AddInfoItem(LONG id, BSTR item, BSTR, const ItemDefinition* definition) {
    if (!definition) return E_POINTER;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    ComPtr<IVUFeatureSymbolTable> features;
    if (!tables || !m_symbolTable) return E_FAIL;
    m_symbolTable.As(features);
    try {
        LONG index = -1;
        ComPtr<ITable> table;
        ComPtr<IFeatureClass> featureClass;
        ComPtr<IUnknown> object;
        if (SUCCEEDED(TableOfId(id, index, table))) {
            table.As(object);
        } else {
            LONG featureIndex = -1;
            if (!features || FAILED(features->IndexFromId(id, &featureIndex)) || featureIndex < 0 ||
                FAILED(features->GetFeatureClass(featureIndex, &featureClass)) || !featureClass)
                return E_FAIL;
            featureClass.As(object);
            // A feature class has no index in the table symbols, so the index goes back to -1.
            // InsertItem below is guarded by the table pointer and does not run for it.
            index = -1;
        }
        ComPtr<ITable> target;
        object.As(target);
        if (!target) return E_FAIL;
        // The placeholder is fetched before the new field is added, but deleted only afterwards. A
        // failed add therefore leaves the table with its placeholder, and the table is not left
        // without fields in between.
        LONG placeholder = -1;
        target->FindField(BString(L"_TMP"), &placeholder);
        ComPtr<IField> placeholderField;
        ComPtr<IFields> fields;
        if (placeholder >= 0 && SUCCEEDED(target->get_Fields(&fields)) && fields)
            fields->get_Field(placeholder, &placeholderField);
        std::wstring itemName = item ? item : L"";
        ComPtr<IField> field;
        if (HRESULT hr = NewFieldOfItem(itemName.c_str(), *definition, &field); FAILED(hr)) return hr;
        ComPtr<IDataset> dataset;
        ComPtr<IWorkspace> workspace;
        if (SUCCEEDED(object.As(dataset)) && dataset) dataset->get_Workspace(&workspace);
        std::wstring checked = itemName;
        // A failed name check is not an error: the item keeps its own name. When the checker
        // changes the name, the field is built again from the definition so that it carries the
        // new one.
        if (SUCCEEDED(CheckedItemName(object.Get(), workspace.Get(), field.Get(), checked)) && checked != itemName) {
            itemName = checked;
            if (HRESULT hr = NewFieldOfItem(itemName.c_str(), *definition, &field); FAILED(hr)) return hr;
        }
        ComPtr<IUnknown> classObject, tableObject;
        if (featureClass) featureClass.As(classObject);
        if (table) table.As(tableObject);
        // The feature class is filled only when the table lookup failed, so the call can tell from
        // the two pointers which object receives the field.
        if (HRESULT hr = LockedTableCall(classObject.Get(), tableObject.Get(), field.Get()); FAILED(hr)) return hr;
        if (placeholderField) target->DeleteField(placeholderField.Get());
        if (table) {
            // The definition belongs to the caller and is const, so a local copy is passed to
            // InsertItem. The item is registered under the corrected name, matching the field in
            // the table.
            ItemDefinition registered = *definition;
            tables->InsertItem(index, BString(itemName.c_str()), 0, &registered);
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// An unknown symbol is an error, but a known symbol whose table cannot be fetched is a success
// with the answer 0.
HRESULT VUCallbackManager::InfoTableExists(BSTR name, LONG* exists) {
    if (!exists) return E_POINTER;
    *exists = 0;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    const LONG index = IndexOfName(tables.Get(), name);
    if (index < 0) return E_FAIL;
    ComPtr<ITable> table;
    ComPtr<IDataset> dataset;
    ComPtr<IUnknown> nameObject, opened;
    ComPtr<IName> asName;
    if (FAILED(tables->GetTable(index, &table)) || !table || FAILED(table.As(dataset)) || !dataset) return S_OK;
    if (SUCCEEDED(dataset->get_FullName(&nameObject)) && nameObject) {
        // Holding a table object is not proof enough: its name object must open again with S_OK
        // and yield an object. If it does not, the answer stays 0 and the row count is not tried.
        if (SUCCEEDED(nameObject.As(asName)) && asName && asName->Open(&opened) == S_OK && opened) *exists = 1;
        return S_OK;
    }
    // A table without a name object exists while it still reads.
    LONGLONG rows = 0;
    if (SUCCEEDED(table->RowCount(nullptr, &rows))) *exists = 1;
    return S_OK;
}

namespace {
// A text for a field: refused when longer than the field.
HRESULT TextFor(IField* field, BSTR text, VARIANT& value) {
    // A field length of 0 or less, or one that could not be read, switches off the field check and
    // leaves only the kTextArea limit. The size is counted after narrowing, so a character that
    // needs two bytes counts twice.
    LONG length = 0;
    field->get_Length(&length);
    const std::string narrow = String816Helper::convert(text);
    if (length > 0 && narrow.size() > size_t(length)) return E_FAIL;
    if (narrow.size() >= kTextArea) return E_FAIL;
    value.vt = VT_BSTR;
    // Detach hands the string to the variant, which then owns it. Empty text is stored as a null
    // BSTR, which COM treats as an empty string.
    value.bstrVal = narrow.empty() ? nullptr : BString(narrow.c_str()).Detach();
    return S_OK;
}
}  // namespace

// Writes one cell: the record number becomes an object id, a cursor limited to that id yields the
// row, and the start column of the definition finds the field. The field type decides whether text
// or value is used.
HRESULT VUCallbackManager::PutItemValue(ValueTableHandle* handle, LONG record, const ItemDefinition* definition,
                                        double value, BSTR text) {
    if (!handle || !definition) return E_FAIL;
    LONG index = -1;
    ComPtr<ITable> table;
    if (FAILED(TableOfId(handle->tableId, index, table))) return E_FAIL;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    try {
        LONGLONG rows = 0;
        // Both ends are accepted: with 10 rows, records 0 to 10 pass and 11 fails. A number that
        // matches no row is caught later, when the cursor returns nothing.
        if (FAILED(table->RowCount(nullptr, &rows)) || record < 0 || record > rows) return E_FAIL;
        ComPtr<IDataset> dataset;
        BString datasetName;
        if (SUCCEEDED(table.As(dataset)) && dataset) dataset->get_Name(&datasetName);
        const std::wstring extension = FileSystemPath(datasetName.c_str()).GetExtension().c_str();
        LONGLONG oid = record;
        // For a dataset whose name ends in .vat, in upper or lower case, the record number is
        // already the object id. Other tables need a conversion that depends on the workspace kind
        // and on whether the symbol holds a table handle.
        if (_wcsicmp(extension.c_str(), L".vat") != 0) {
            LONG kind = 0;
            LONGLONG tableHandle = 0;
            tables->GetWorkspaceKind(index, &kind);
            tables->get_TableHandle(index, &tableHandle);
            oid = ObjectIdOfRecord(kind, tableHandle != 0, record);
        }
        if (oid < 0) return E_FAIL;
        ComPtr<IFIDSet> ids = host::table::CreateFIDSet();
        ComPtr<IQueryFilter> filter = host::table::CreateQueryFilter();
        ComPtr<IIdQueryFilter> idFilter;
        if (!ids || !filter || FAILED(filter.As(idFilter)) || !idFilter) return E_FAIL;
        ids->Add(oid);
        idFilter->putref_IdSet(ids.Get());
        ComPtr<ICursor> cursor;
        ComPtr<IRow> row;
        // The filter holds a single id, so one NextRow is enough, and a recycled row is acceptable
        // because no second row is read.
        if (FAILED(table->Update(filter.Get(), VARIANT_TRUE, &cursor)) || !cursor || cursor->NextRow(&row) != S_OK ||
            !row)
            return E_FAIL;
        ComPtr<IFields> fields;
        LONG number = -1, position = -1;
        if (FAILED(table->get_Fields(&fields)) || !fields ||
            FAILED(tables->FindItemPosition(index, fields.Get(), definition->startColumn, &number, &position)) ||
            number < 0 || position < 0)
            return E_FAIL;
        ComPtr<IField> field;
        LONG type = -1;
        if (FAILED(fields->get_Field(number, &field)) || !field) return E_FAIL;
        field->get_Type(&type);
        VariantHolder cell;
        if (type == dalkFieldTypeString) {
            if (FAILED(TextFor(field.Get(), text, cell))) return E_FAIL;
        } else if (type >= 0 && type <= dalkFieldTypeDate) {
            cell.vt = VT_R8;
            cell.dblVal = value;
        } else {
            // Field types past the date type are left as they are, and the call still reports
            // success.
            return S_OK;
        }
        if (HRESULT hr = row->put_Value(number, cell); FAILED(hr)) return hr;
        return cursor->UpdateRow(row.Get());
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// For a raster symbol this returns the base name of its dataset path. For other names, or when the
// path cannot be read, it returns the name as given, with null turned into an empty string.
HRESULT VUCallbackManager::GetTableBaseName(BSTR name, BSTR* baseName) {
    if (!baseName) return E_POINTER;
    *baseName = nullptr;
    try {
        VARIANT_BOOL is = VARIANT_FALSE;
        BString path;
        if (m_symbolTable && m_symbolTable->IsSymbolIdName(name, kSymbolRaster, &is) == S_OK && is == VARIANT_TRUE &&
            SUCCEEDED(m_symbolTable->GetDatasetInfo2(name, kSymbolRaster, &path, vtMissing, vtMissing, vtMissing)))
            return BString(FileSystemPath(path.c_str()).GetBaseName().c_str()).CopyTo(baseName);
        BString(name ? name : L"").CopyTo(baseName);
    } catch (const std::bad_alloc&) {
    }
    return S_OK;
}

// Resolves the item names to field positions once, then walks the table and writes the same value
// or text into those fields of every row.
HRESULT VUCallbackManager::FillItems(ValueTableHandle* handle, LONG count, IUnknown* names, double value, BSTR text) {
    if (!handle) return E_FAIL;
    LONG index = -1;
    ComPtr<ITable> table;
    if (FAILED(TableOfId(handle->tableId, index, table))) return E_FAIL;
    ComPtr<IStringArray> list;
    // The name list is required only when count is above 0. With no items, each row is still read
    // and updated, but no field is set.
    if (count > 0 && (!names || FAILED(names->QueryInterface(uuidof<IStringArray>(), list.AsVoid())) || !list))
        return E_FAIL;
    try {
        ComPtr<ICursor> cursor;
        if (FAILED(table->Update(nullptr, VARIANT_FALSE, &cursor)) || !cursor) return E_FAIL;
        ComPtr<IFields> fields;
        if (FAILED(table->get_Fields(&fields)) || !fields) return E_FAIL;
        struct Item {
            LONG field = -1;
            LONG type = -1;
        };
        std::vector<Item> items;
        for (LONG k = 0; k < count; ++k) {
            BString itemName;
            list->get_Element(k, &itemName);
            Item item;
            fields->FindField(itemName, &item.field);
            ComPtr<IField> field;
            if (item.field >= 0 && SUCCEEDED(fields->get_Field(item.field, &field)) && field) field->get_Type(&item.type);
            // An unknown name is kept with field -1 and is refused at the first row, before that
            // row is updated. A table without rows therefore succeeds even with a wrong item name.
            items.push_back(item);
        }
        const std::string narrow = String816Helper::convert(text);
        if (narrow.size() >= kTextArea) return E_FAIL;   // the text does not fit the copy area
        for (;;) {
            ComPtr<IRow> row;
            if (HRESULT hr = cursor->NextRow(&row); FAILED(hr)) return hr;
            // The end of the rows is recognised by the null row, since NextRow can finish with a
            // success code other than S_OK.
            if (!row) break;
            VariantHolder cell;
            cell.vt = VT_R8;
            cell.dblVal = value;
            for (const Item& item : items) {
                if (item.field < 0) return E_FAIL;
                // Indexed by the field type number, so its order must follow the field type
                // values: type 0 converts to VT_I2 and type 3 to VT_R8. Text fields are handled
                // before the lookup.
                static constexpr VARTYPE kTypes[] = {VT_I2, VT_I4, VT_R4, VT_R8, VT_EMPTY, VT_DATE};
                if (item.type == dalkFieldTypeString) {
                    VariantClear(&cell);
                    cell.vt = VT_BSTR;
                    cell.bstrVal = BString(narrow.c_str()).Detach();
                } else if (item.type >= 0 && item.type <= dalkFieldTypeDate) {
                    if (HRESULT hr = VariantChangeTypeFormatted(&cell, &cell, 0, kTypes[item.type]); FAILED(hr))
                        return hr;
                }
                if (HRESULT hr = row->put_Value(item.field, cell); FAILED(hr)) return hr;
            }
            if (HRESULT hr = cursor->UpdateRow(row.Get()); FAILED(hr)) return hr;
        }
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Reads the size of a table that a symbol already stands for; it creates nothing. The id is
// written before the table is fetched, so it can be set even when a later step fails.
HRESULT VUCallbackManager::OpenInfoTable(BSTR name, LONG* tableId, LONG* rowCount, LONG* recordLength) {
    if (!tableId || !rowCount || !recordLength) return E_POINTER;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    if (!m_symbolTable || !tables) return E_FAIL;
    LONG kind = kSymbolRaster, index = -1;
    // The name must belong to a table symbol. A raster or other symbol of that name is reported in
    // the same way as an unknown one.
    if (FAILED(m_symbolTable->Find(name, &kind, &index)) || index < 0 || kind != kSymbolTable)
        return Report(kReported, 10411, name);
    *tableId = TableIdFromName(name);
    ComPtr<ITable> table;
    if (FAILED(tables->GetTable(index, &table)) || !table) return E_FAIL;
    LONGLONG rows = 0;
    if (HRESULT hr = table->RowCount(nullptr, &rows); FAILED(hr)) {
        *rowCount = rows >= 0 && rows <= std::numeric_limits<LONG>::max() ? static_cast<LONG>(rows) : 0x7FFFFFFF;
        return hr;
    }
    // Row counts are 64-bit in the host but 32-bit for the caller. 2147483647 rows still fit; one
    // more is logged and refused, and rowCount is not written.
    if (rows < 0 || rows > std::numeric_limits<LONG>::max()) {
        LogCountConversionError(rows);
        return kCountDoesNotFit;
    }
    *rowCount = static_cast<LONG>(rows);
    tables->GetRecordLength(index, -1, recordLength);
    // Clearing the handle also affects later writes: PutItemValue passes "handle is not 0" to
    // ObjectIdOfRecord when it turns a record number into an object id.
    tables->put_TableHandle(index, 0);
    return S_OK;
}

// Runs the same name check as AddInfoItem but adds no field, so a caller can learn the name
// beforehand. Here the workspace comes from the symbol table, and the call fails without one.
HRESULT VUCallbackManager::ValidateItemName(LONG tableId, BSTR item, const ItemDefinition* definition,
                                            BSTR* validName) {
    if (!validName || !definition) return E_POINTER;
    *validName = nullptr;
    LONG index = -1;
    ComPtr<ITable> table;
    if (FAILED(TableOfId(tableId, index, table))) return E_FAIL;
    ComPtr<IWorkspace> workspace;
    if (FAILED(m_symbolTable->GetDatasetAt(index, kSymbolTable, &workspace)) || !workspace) return E_FAIL;
    try {
        std::wstring name = item ? item : L"";
        ComPtr<IField> field;
        if (HRESULT hr = NewFieldOfItem(name.c_str(), *definition, &field); FAILED(hr)) return hr;
        // The result is ignored on purpose: when the check cannot run, name still holds the item
        // name, and that is what the caller receives.
        CheckedItemName(table.Get(), workspace.Get(), field.Get(), name);
        return BString(name.c_str()).CopyTo(validName);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace dalk
