// The feature-class and table interfaces of the symbol table: registration, ids and
// positions, cursors, opening by name, and the legacy item layout of table records (start
// column and width of every item) that the INFO-style callbacks read records by.
#include "callbacks/vu_callback_manager.h"
#include "engine/symbol_host.h"
#include "engine/symbol_names.h"
#include "engine/vu_symbol_table_facets.h"
#include "platform/host/clsids.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"
#include "platform/tolvek/conversion_log.h"
#include "platform/tolvek/create_instance.h"

#include <limits>

namespace dalk {

using symbol::Query;

namespace {

// Returned by AddNewTableSymbol when a table has more rows than a LONG can count.
constexpr HRESULT kCountDoesNotFit = static_cast<HRESULT>(0x80040959);
// Reported by OpenFeatureClassByName when neither the entry's name nor the coverage name can be
// opened.
constexpr HRESULT kOpenFailed = static_cast<HRESULT>(0x80041098);

// Turns a symbol id into its position by a linear search, shared by both facets. In a list with
// ids 7, 9 and 12, id 9 gives position 1. An unknown id or an empty list gives E_FAIL and leaves
// the index at -1, which IndexFromIdText relies on.
HRESULT IndexOfId(const VUSymbolTable::EntryList& list, LONG id, LONG* index) {
    if (!index) return E_POINTER;
    *index = -1;
    if (list.empty()) return E_FAIL;
    for (size_t i = 0; i < list.size(); ++i)
        if (list[i]->id == id) {
            *index = static_cast<LONG>(i);
            return S_OK;
        }
    return E_FAIL;
}

// The workspace and name of a dataset (a feature class or table).
void WorkspaceAndName(IUnknown* object, ComPtr<IWorkspace>& workspace, std::wstring& name) {
    ComPtr<IDataset> dataset = Query<IDataset>(object);
    // An object that is not a dataset leaves both outputs as the caller passed them, so callers
    // start with an empty workspace and name and test for those.
    if (!dataset) return;
    dataset->get_Workspace(&workspace);
    BString text;
    dataset->get_Name(&text);
    name = text.c_str();
}

// A workspace of the raster factory answers for tables as the folder it stands for.
HRESULT FolderFormOf(IWorkspace* workspace, ComPtr<IWorkspace>& folder) {
    std::wstring path;
    // The path is the only link between the two workspaces: the folder is opened afresh from it,
    // and without a path there is nothing to open.
    if (HRESULT hr = GEOUTIL_GetWorkspacePathName(workspace, path); FAILED(hr)) return hr;
    return host::table::OpenFolderWorkspace(String(path).ToUtf8(), folder.GetAddressOf());
}

}  // namespace

// ---- feature classes --------------------------------------------------------------------------

HRESULT VUSymbolTable::FeatureFacet::AddFeatureClass(IUnknown* object, IUnknown* featureClass, BSTR valueFieldName,
                                                     BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!object || !featureClass || !symbolName) return E_POINTER;
        *symbolName = nullptr;
        // The feature class is checked before anything is opened or inserted, so a wrong object
        // leaves the table unchanged.
        ComPtr<IFeatureClass> features = Query<IFeatureClass>(featureClass);
        if (!features) return E_NOINTERFACE;
        ComPtr<IFeatureCursor> cursor;
        // The object may carry a filter and a selection that narrow the feature class. With a
        // selection the cursor runs over its rows, still filtered; without one, over the class
        // with the filter; and an object that is no descriptor gives all features. RestartCursor
        // makes the same choice and should stay in step with this.
        if (ComPtr<IGeoDataDescriptor> descriptor = Query<IGeoDataDescriptor>(object)) {
            ComPtr<IQueryFilter> filter;
            ComPtr<ISelectionSet> selection;
            descriptor->get_QueryFilter(&filter);
            descriptor->get_SelectionSet(&selection);
            if (selection) {
                ComPtr<ICursor> rows;
                // VARIANT_TRUE asks for a recycling cursor, which may reuse one row object for
                // successive fetches, so a feature read from it should not be kept past the next
                // fetch.
                selection->Search(filter.Get(), VARIANT_TRUE, &rows);
                cursor = Query<IFeatureCursor>(rows);
            } else {
                features->Search(filter.Get(), VARIANT_TRUE, &cursor);
            }
        } else {
            features->Search(nullptr, VARIANT_TRUE, &cursor);
        }
        ComPtr<IWorkspace> workspace;
        std::wstring name;
        WorkspaceAndName(featureClass, workspace, name);
        auto fresh = std::make_unique<FeatureSymbolEntry>();
        FeatureSymbolEntry* entry = fresh.get();
        // The object is kept beside the feature class because GetFilterAndSelection asks it again
        // for its filter and selection whenever the cursor is restarted.
        entry->object = Query<IUnknown>(object);
        entry->bandCount = 1;
        entry->name = name;
        entry->cursor = Query<IUnknown>(cursor);
        entry->valueFieldName = symbol::Text(valueFieldName);
        entry->featureClass = Query<IUnknown>(features);
        // Without a workspace the kind keeps its initial value, and OpenFeatureClassByName fails
        // for this entry.
        if (workspace) {
            entry->workspace = workspace;
            entry->workspaceKind = symbol::WorkspaceKindOf(workspace.Get(), false);
        }
        // Ownership passes to the table with the move, so every field is filled in before this
        // call.
        return m_owner->Insert(kSymbolFeature, std::move(fresh), symbolName, nullptr);
    });
}

// Registers a feature class by workspace and name, even if it does not exist yet. No object and no
// cursor are set, so reading features needs a RestartCursor first, and that needs a feature class
// in the entry.
HRESULT VUSymbolTable::FeatureFacet::AddNewFeatureSymbol(IWorkspace* workspace, IUnknown* featureClass, BSTR name,
                                                         BSTR valueFieldName, BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!workspace || !symbolName) return E_POINTER;
        *symbolName = nullptr;
        auto fresh = std::make_unique<FeatureSymbolEntry>();
        fresh->bandCount = 1;
        fresh->name = symbol::Text(name);
        fresh->valueFieldName = symbol::Text(valueFieldName);
        fresh->workspace = Query<IWorkspace>(workspace);
        // The class is optional, and one that does not answer IFeatureClass is stored as empty
        // rather than refused, unlike in AddFeatureClass.
        if (featureClass) fresh->featureClass = Query<IUnknown>(Query<IFeatureClass>(featureClass));
        fresh->workspaceKind = symbol::WorkspaceKindOf(workspace, false);
        return m_owner->Insert(kSymbolFeature, std::move(fresh), symbolName, nullptr);
    });
}

HRESULT VUSymbolTable::FeatureFacet::AddFeatureReserved() { return E_NOTIMPL; }

HRESULT VUSymbolTable::FeatureFacet::GetFeatureClass(LONG index, IFeatureClass** featureClass) {
    if (!featureClass) return E_POINTER;
    *featureClass = nullptr;
    FeatureSymbolEntry* entry = EntryAt(index);
    if (!entry) return E_FAIL;
    return symbol::ReturnQuery(entry->featureClass.Get(), featureClass);
}

// Replaces just the feature class. The name, workspace and cursor stay as they were, so
// NextFeature goes on reading the old cursor until RestartCursor is called.
HRESULT VUSymbolTable::FeatureFacet::SetFeatureClass(LONG index, IUnknown* featureClass) {
    FeatureSymbolEntry* entry = EntryAt(index);
    if (!entry || !featureClass) return E_FAIL;
    ComPtr<IFeatureClass> features = Query<IFeatureClass>(featureClass);
    if (!features) return E_NOINTERFACE;
    entry->featureClass = Query<IUnknown>(features);
    return S_OK;
}

HRESULT VUSymbolTable::FeatureFacet::GetWorkspaceKind(LONG index, LONG* code) {
    if (!code) return E_POINTER;
    FeatureSymbolEntry* entry = EntryAt(index);
    // On failure the code is left unwritten here, while the table facet's method sets it to 0
    // first; callers must go by the result.
    if (!entry) return E_FAIL;
    *code = entry->workspaceKind;
    return S_OK;
}

// Judges the number alone by the kind it encodes. It does not look in the list, so VARIANT_TRUE
// does not mean that such an entry exists.
HRESULT VUSymbolTable::FeatureFacet::IsFeatureId(LONG number, VARIANT_BOOL* is) {
    if (!is) return E_POINTER;
    *is = KindOfId(number) == kSymbolFeature ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT VUSymbolTable::FeatureFacet::IndexFromId(LONG id, LONG* index) {
    return IndexOfId(m_owner->m_featureClasses, id, index);
}

HRESULT VUSymbolTable::FeatureFacet::GetSymbolNameFromId(LONG id, BSTR* symbolName) {
    if (!symbolName) return E_POINTER;
    *symbolName = nullptr;
    LONG index = -1;
    if (FAILED(IndexFromId(id, &index))) return E_FAIL;
    return m_owner->GetSymbolName(index, kSymbolFeature, symbolName);
}

HRESULT VUSymbolTable::FeatureFacet::GetValueFieldName(LONG index, BSTR* name) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!name) return E_POINTER;
        *name = nullptr;
        FeatureSymbolEntry* entry = EntryAt(index);
        if (!entry) return E_FAIL;
        return symbol::ReturnText(entry->valueFieldName, name);
    });
}

// This is the entry's own cursor, not a copy: rows the caller reads from it are skipped by later
// NextFeature calls.
HRESULT VUSymbolTable::FeatureFacet::GetCursor(LONG index, IUnknown** cursor) {
    if (!cursor) return E_POINTER;
    *cursor = nullptr;
    FeatureSymbolEntry* entry = EntryAt(index);
    if (!entry) return E_FAIL;
    return symbol::ReturnQuery(entry->cursor.Get(), cursor);
}

// A cursor only moves forward, so starting over means running the search again. The filter and
// selection are read from the entry's object anew, which lets changes made to them since the last
// search take effect.
HRESULT VUSymbolTable::FeatureFacet::RestartCursor(LONG index) {
    return symbol::Guarded([&]() -> HRESULT {
        FeatureSymbolEntry* entry = EntryAt(index);
        if (!entry) return E_FAIL;
        ComPtr<IUnknown> filterObject, selectionObject;
        if (FAILED(GetFilterAndSelection(index, &filterObject, &selectionObject))) return E_FAIL;
        ComPtr<IQueryFilter> filter = Query<IQueryFilter>(filterObject);
        ComPtr<IUnknown> fresh;
        // A selection takes precedence over the feature class, because it already limits the rows
        // to be read.
        if (ComPtr<ISelectionSet> selection = Query<ISelectionSet>(selectionObject)) {
            ComPtr<ICursor> rows;
            selection->Search(filter.Get(), VARIANT_TRUE, &rows);
            fresh = Query<IUnknown>(rows);
        } else if (ComPtr<IFeatureClass> features = Query<IFeatureClass>(entry->featureClass)) {
            ComPtr<IFeatureCursor> cursor;
            features->Search(filter.Get(), VARIANT_TRUE, &cursor);
            fresh = Query<IUnknown>(cursor);
        }
        // If no search gave a cursor, the old one stays in place and the call still answers S_OK,
        // so success does not prove that reading starts at the first feature.
        if (fresh) entry->cursor = fresh;
        return S_OK;
    });
}

HRESULT VUSymbolTable::FeatureFacet::NextFeature(LONG index, IUnknown** feature) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!feature) return E_POINTER;
        *feature = nullptr;
        FeatureSymbolEntry* entry = EntryAt(index);
        if (!entry) return E_FAIL;
        ComPtr<IFeatureCursor> cursor = Query<IFeatureCursor>(entry->cursor);
        // A missing cursor answers like the end of the features: S_OK with a null feature. Callers
        // must test the pointer, since the table facet's NextRow reports its end with S_FALSE
        // instead.
        if (!cursor) return S_OK;
        ComPtr<IFeature> next;
        cursor->NextFeature(&next);
        *feature = Query<IUnknown>(next).Detach();
        return S_OK;
    });
}

HRESULT VUSymbolTable::FeatureFacet::GetFilterAndSelection(LONG index, IUnknown** filter, IUnknown** selection) {
    if (!filter || !selection) return E_POINTER;
    *filter = *selection = nullptr;
    FeatureSymbolEntry* entry = EntryAt(index);
    if (!entry) return E_FAIL;
    ComPtr<IGeoDataDescriptor> descriptor = Query<IGeoDataDescriptor>(entry->object);
    // An object without a descriptor is no error: both outputs stay null, which RestartCursor
    // takes as no restriction.
    if (!descriptor) return S_OK;
    ComPtr<IQueryFilter> queryFilter;
    ComPtr<ISelectionSet> selectionSet;
    // Either getter may leave its pointer null, and that null is passed on. What is returned
    // carries a reference that the caller has to release.
    descriptor->get_QueryFilter(&queryFilter);
    descriptor->get_SelectionSet(&selectionSet);
    *filter = Query<IUnknown>(queryFilter).Detach();
    *selection = Query<IUnknown>(selectionSet).Detach();
    return S_OK;
}

HRESULT VUSymbolTable::FeatureFacet::OpenFeatureClassByName(BSTR name, IUnknown** featureClass) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!featureClass) return E_POINTER;
        *featureClass = nullptr;
        // The argument is the symbol's name in this table; the dataset is then opened under the
        // name stored in the entry, which can differ.
        FeatureSymbolEntry* entry = EntryAt(m_owner->FindOfKind(symbol::Text(name), kSymbolFeature));
        if (!entry) return E_FAIL;
        ComPtr<IFeatureWorkspace> workspace;
        if (entry->workspace) host::table::FeatureWorkspaceOf(entry->workspace.Get(), &workspace);
        if (!workspace) return E_FAIL;
        ComPtr<IFeatureClass> opened;
        if (FAILED(workspace->OpenFeatureClass(BString(entry->name), &opened)) || !opened) {
            // The arc feature class of a coverage of the symbol's name.
            std::wstring arcs = MakeSymbolName(entry->id) + L":arc";
            opened.Reset();
            // A failed open is reduced to an empty pointer, so that the one test below covers both
            // a failure and a success that gave no class.
            if (FAILED(workspace->OpenFeatureClass(BString(arcs), &opened))) opened.Reset();
        }
        if (!opened)
            return VUErrorMgr::SetGpmMessageString(kOpenFailed, 10152, kClsidVUSymbolTable, L"IFeatureClass");
        // The opened class becomes the entry's object, which later calls of GetFilterAndSelection
        // query. The entry's featureClass field is not changed, so GetFeatureClass still answers
        // what was set before.
        entry->object = Query<IUnknown>(opened);
        return opened->QueryInterface(uuidof<IUnknown>(), reinterpret_cast<void**>(featureClass));
    });
}

// ---- tables ---------------------------------------------------------------------------------

HRESULT VUSymbolTable::TableFacet::AddTable(IUnknown* table, IUnknown* secondObject, BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        // The second object is required here, though it is only stored in the entry.
        if (!table || !secondObject || !symbolName) return E_POINTER;
        *symbolName = nullptr;
        ComPtr<IWorkspace> workspace;
        std::wstring name;
        WorkspaceAndName(table, workspace, name);
        auto fresh = std::make_unique<TableSymbolEntry>();
        TableSymbolEntry* entry = fresh.get();
        entry->object = Query<IUnknown>(table);
        // An object that is no ITable is still registered, with an empty table; methods that need
        // the table, such as ResetCursor and GetRecordLength, then answer E_FAIL.
        entry->table = Query<IUnknown>(Query<ITable>(table));
        entry->secondObject = Query<IUnknown>(secondObject);
        entry->bandCount = 1;
        entry->name = name;
        entry->workspace = workspace;
        // The unique_ptr is given away here, so the entry is reached through the raw pointer
        // afterwards, and only once Insert has succeeded.
        if (HRESULT hr = m_owner->Insert(kSymbolTable, std::move(fresh), symbolName, nullptr); FAILED(hr)) return hr;
        entry->workspaceKind = symbol::WorkspaceKindOf(workspace.Get(), false);
        static constexpr CLSID kRasterFactory = ParseGuid("{4C91D963-3390-11D2-8D25-0000F8780535}");
        // Tables cannot be served from a raster workspace under its own form, so the entry is
        // switched to the folder workspace. Workspace and kind are replaced together, because
        // OpenTableByName uses the one and GetWorkspaceKind reports the other.
        if (workspace && symbol::WorkspaceFactoryClass(workspace.Get()) == kRasterFactory) {
            ComPtr<IWorkspace> folder;
            if (FAILED(FolderFormOf(workspace.Get(), folder)) || !folder) return E_FAIL;
            entry->workspace = folder;
            entry->workspaceKind = 2;
        }
        return S_OK;
    });
}

HRESULT VUSymbolTable::TableFacet::AddNewTableSymbol(IWorkspace* workspace, IUnknown* table, BSTR name, LONG value,
                                                     BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!workspace || !symbolName) return E_POINTER;
        *symbolName = nullptr;
        auto fresh = std::make_unique<TableSymbolEntry>();
        TableSymbolEntry* entry = fresh.get();
        entry->name = symbol::Text(name);
        entry->tableFlag = value;
        entry->workspace = Query<IWorkspace>(workspace);
        if (HRESULT hr = m_owner->Insert(kSymbolTable, std::move(fresh), symbolName, nullptr); FAILED(hr)) return hr;
        // The table may be null for one that is known by name only; OpenTableByName then opens it
        // from the workspace.
        if (table) {
            ComPtr<ITable> rows = Query<ITable>(table);
            entry->table = Query<IUnknown>(rows);
            if (rows) {
                ComPtr<ICursor> cursor;
                // VARIANT_FALSE asks for a cursor that does not recycle, so rows read from it stay
                // usable after the next fetch. ResetCursor later replaces it with a recycling one.
                rows->Search(nullptr, VARIANT_FALSE, &cursor);
                LONGLONG count = 0;
                HRESULT hr = rows->RowCount(nullptr, &count);
                // The count arrives as 64 bits but is stored as a LONG: 2147483647 rows still fit,
                // 2147483648 do not.
                bool fits = count >= 0 && count <= std::numeric_limits<LONG>::max();
                if (FAILED(hr)) {
                    // Even a failed count leaves a usable number in the entry: what was reported
                    // if it fits, or else the largest LONG. If RowCount wrote nothing, that is the
                    // initial 0.
                    entry->rowCount = fits ? static_cast<LONG>(count) : 0x7FFFFFFF;
                    return hr;
                }
                if (!fits) {
                    LogCountConversionError(count);
                    return kCountDoesNotFit;
                }
                entry->rowCount = static_cast<LONG>(count);
                // The cursor is stored last, so an entry whose count was refused has none.
                entry->cursor = Query<IUnknown>(cursor);
            }
        }
        entry->workspaceKind = symbol::WorkspaceKindOf(workspace, true);
        static constexpr CLSID kRasterFactory = ParseGuid("{4C91D963-3390-11D2-8D25-0000F8780535}");
        if (symbol::WorkspaceFactoryClass(workspace) == kRasterFactory) {
            ComPtr<IWorkspace> folder;
            if (FAILED(FolderFormOf(workspace, folder)) || !folder) return E_FAIL;
            entry->workspace = folder;
            entry->workspaceKind = 2;
        }
        return S_OK;
    });
}

HRESULT VUSymbolTable::TableFacet::AddTableReserved() { return E_NOTIMPL; }

// The handle is a 64-bit value kept for the caller; the methods here store and return it without
// interpreting it.
HRESULT VUSymbolTable::TableFacet::get_TableHandle(LONG index, LONGLONG* handle) {
    if (!handle) return E_POINTER;
    TableSymbolEntry* entry = EntryAt(index);
    if (!entry) return E_FAIL;
    *handle = entry->tableHandle;
    return S_OK;
}

HRESULT VUSymbolTable::TableFacet::put_TableHandle(LONG index, LONGLONG handle) {
    TableSymbolEntry* entry = EntryAt(index);
    if (!entry) return E_FAIL;
    entry->tableHandle = handle;
    return S_OK;
}

// As with feature ids, this tests the number's kind and not whether the id is registered.
HRESULT VUSymbolTable::TableFacet::IsTableId(LONG number, VARIANT_BOOL* is) {
    if (!is) return E_POINTER;
    *is = KindOfId(number) == kSymbolTable ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT VUSymbolTable::TableFacet::FindItem(LONG tableId, BSTR itemName, ItemDefinition* item) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!item) return E_POINTER;
        *item = {-1, -1, -1, -1, -1};
        LONG index = -1;
        if (FAILED(IndexFromId(tableId, &index))) return E_FAIL;
        TableSymbolEntry* entry = EntryAt(index);
        ComPtr<ITable> table = Query<ITable>(entry ? entry->table.Get() : nullptr);
        // With no items there is nothing to answer, so this fails before the costlier name check.
        if (!entry || !table || entry->items.empty()) return E_FAIL;
        std::wstring name = symbol::Text(itemName);
        // The name VALUE is looked up exactly as given, without a pass through the field checker.
        if (!symbol::EqualNoCase(name, L"VALUE")) {
            // The name as the table's workspace spells field names.
            ComPtr<IFieldChecker> checker = host::table::CreateFieldChecker();
            ComPtr<IFieldsEdit> fields = host::table::CreateFields();
            ComPtr<IFieldEdit> field = host::table::CreateField(name, dalkFieldTypeString);
            if (checker && fields && field) {
                checker->putref_ValidateWorkspace(table.Get());
                // The checker works on field collections, so the name travels in a temporary
                // collection with one string field, and the corrected spelling is read back from
                // field 0.
                fields->AddField(Query<IField>(field).Get());
                ComPtr<IUnknown> errors;
                ComPtr<IFields> fixed;
                // Correction is a best effort: unless each step succeeds, the name is used as the
                // caller wrote it.
                if (checker->Validate(fields.Get(), &errors, &fixed) == S_OK && fixed) {
                    ComPtr<IField> first;
                    BString fixedName;
                    if (SUCCEEDED(fixed->get_Field(0, &first)) && first && SUCCEEDED(first->get_Name(&fixedName)))
                        name = fixedName.c_str();
                }
            }
        }
        LONG fieldIndex = -1;
        table->FindField(BString(name), &fieldIndex);
        // Field 0 is the object id and has no item, so field n belongs to items[n - 1]: field 3
        // reads items[2]. A name that is not found gives -1 and fails the same test, as does a
        // field beyond the items inserted so far.
        if (fieldIndex < 1 || static_cast<size_t>(fieldIndex - 1) >= entry->items.size()) return E_FAIL;
        *item = entry->items[static_cast<size_t>(fieldIndex - 1)];
        return S_OK;
    });
}

HRESULT VUSymbolTable::TableFacet::IndexFromId(LONG id, LONG* index) { return IndexOfId(m_owner->m_tables, id, index); }

HRESULT VUSymbolTable::TableFacet::GetSymbolNameFromId(LONG id, BSTR* symbolName) {
    if (!symbolName) return E_POINTER;
    *symbolName = nullptr;
    LONG index = -1;
    if (FAILED(IndexFromId(id, &index))) return E_FAIL;
    return m_owner->GetSymbolName(index, kSymbolTable, symbolName);
}

// Text that is no id and an id that is not registered both answer S_OK with index -1, so callers
// have to test the index and not the result.
HRESULT VUSymbolTable::TableFacet::IndexFromIdText(BSTR idText, LONG* index) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!index) return E_POINTER;
        *index = -1;
        std::wstring text = symbol::Text(idText);
        LONG id = -1;
        // The parser expects a full symbol name, so the prefix is put back first: the text 12 is
        // parsed as __12.
        if (!ParseSymbolName(L"__" + text, &id)) return S_OK;
        IndexOfId(m_owner->m_tables, id, index);
        return S_OK;
    });
}

// Positions the table's cursor so that the next fetch gives the wanted record, counted from 0.
// Record 0 reads nothing ahead; record 3 reads past three rows, and the caller's next fetch gives
// the fourth.
HRESULT VUSymbolTable::TableFacet::SeekRow(const LONG* descriptor, LONG record, IUnknown** cursor) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!cursor) return E_POINTER;
        *cursor = nullptr;
        if (!descriptor) return E_POINTER;
        LONG tableId = descriptor[3];
        if (tableId < 0 || record < 0) return E_FAIL;
        LONG index = -1;
        if (FAILED(IndexFromId(tableId, &index))) return E_FAIL;
        TableSymbolEntry* entry = EntryAt(index);
        // A seek needs an entry that already has a cursor. AddNewTableSymbol opens one when given
        // a table, and so do ResetCursor and NextRow; AddTable does not.
        if (!entry->cursor) return E_FAIL;
        // Callers read on from the cursor they get, so where it stands is not known here: every
        // seek starts a fresh cursor and moves it forward by the record number.
        if (FAILED(ResetCursor(index))) return E_FAIL;
        ComPtr<ICursor> rows = Query<ICursor>(entry->cursor);
        if (!rows) return E_FAIL;
        // The cost grows with the record number, as rows are fetched one by one. Running out of
        // rows fails the seek and leaves the caller's cursor null.
        for (LONG step = 0; step < record; ++step) {
            ComPtr<IRow> row;
            if (rows->NextRow(&row) != S_OK || !row) return E_FAIL;
            // Kept in step with the cursor, as NextRow does, so that rowPosition is the number of
            // rows fetched through this facet.
            ++entry->rowPosition;
        }
        *cursor = Query<IUnknown>(rows).Detach();
        return S_OK;
    });
}

HRESULT VUSymbolTable::TableFacet::GetCursor(LONG index, IUnknown** cursor) {
    if (!cursor) return E_POINTER;
    *cursor = nullptr;
    TableSymbolEntry* entry = EntryAt(index);
    if (!entry) return E_FAIL;
    return symbol::ReturnQuery(entry->cursor.Get(), cursor);
}

HRESULT VUSymbolTable::TableFacet::ResetCursor(LONG index) {
    TableSymbolEntry* entry = EntryAt(index);
    ComPtr<ITable> table = Query<ITable>(entry ? entry->table.Get() : nullptr);
    if (!table) return E_FAIL;
    ComPtr<ICursor> cursor;
    // The entry is changed only after the search has succeeded, so a failure keeps the old cursor
    // and its position.
    if (FAILED(table->Search(nullptr, VARIANT_TRUE, &cursor)) || !cursor) return E_FAIL;
    entry->cursor = Query<IUnknown>(cursor);
    // Position 0 means before the first row, and it must be reset together with the cursor.
    entry->rowPosition = 0;
    return S_OK;
}

HRESULT VUSymbolTable::TableFacet::NextRow(LONG index, IUnknown** row) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!row) return E_POINTER;
        *row = nullptr;
        TableSymbolEntry* entry = EntryAt(index);
        if (!entry) return E_FAIL;
        ComPtr<ICursor> cursor = Query<ICursor>(entry->cursor);
        // Tells a cursor opened in this call from an older one. For a table of two rows, calls
        // give row 1, row 2, S_FALSE and then row 1 again, since the used-up cursor is dropped. If
        // a cursor just opened has no row, the table is empty and the cursor is kept for the next
        // call.
        bool fresh = false;
        if (!cursor) {
            ComPtr<ITable> table = Query<ITable>(entry->table);
            // A table that cannot be searched answers S_FALSE like the end of the rows, so a
            // reading loop simply stops.
            if (!table || FAILED(table->Search(nullptr, VARIANT_FALSE, &cursor)) || !cursor) return S_FALSE;
            entry->cursor = Query<IUnknown>(cursor);
            entry->rowPosition = 0;
            fresh = true;
        }
        ComPtr<IRow> next;
        if (cursor->NextRow(&next) == S_OK && next) {
            ++entry->rowPosition;
            *row = Query<IUnknown>(Query<IRowBuffer>(next)).Detach();
            return S_OK;
        }
        // The end of the rows answers no row once; the next call starts again from the first.
        if (!fresh) {
            entry->cursor.Reset();
            entry->rowPosition = 0;
        }
        return S_FALSE;
    });
}

HRESULT VUSymbolTable::TableFacet::GetTable(LONG index, ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    TableSymbolEntry* entry = EntryAt(index);
    if (!entry) return E_FAIL;
    return symbol::ReturnQuery(entry->table.Get(), table);
}

HRESULT VUSymbolTable::TableFacet::SetTable(LONG index, IUnknown* table) {
    TableSymbolEntry* entry = EntryAt(index);
    if (!entry) return E_FAIL;
    // Null means no change: it does not clear the table that is set. Cursor, row count and items
    // are not touched by a new table either.
    if (!table) return S_OK;
    ComPtr<ITable> rows = Query<ITable>(table);
    if (!rows) return E_NOINTERFACE;
    entry->table = Query<IUnknown>(rows);
    return S_OK;
}

HRESULT VUSymbolTable::TableFacet::FindTableForRaster(BSTR rasterName, VARIANT_BOOL* found, BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!found || !symbolName) return E_POINTER;
        *found = VARIANT_FALSE;
        *symbolName = nullptr;
        LONG kind = 0, index = -1;
        // The raster must itself be a symbol of this table, of whatever kind; the kind and
        // position found are not used further.
        if (FAILED(m_owner->Find(rasterName, &kind, &index)) || index < 0) return E_FAIL;
        ComPtr<IVUCallbackManager> manager = ThreadCallbackManager();
        ComPtr<IUnknown> valueTable;
        // The object obtained here serves only for its dataset name, which is then compared with
        // the names of the registered tables.
        if (!manager || FAILED(manager->GetRasterByName(rasterName, 0, &valueTable)) || !valueTable) return E_FAIL;
        ComPtr<IWorkspace> unused;
        std::wstring wanted;
        WorkspaceAndName(valueTable.Get(), unused, wanted);
        // Matching is by name without regard to case, and the workspace is ignored. If two tables
        // share a name, the one earlier in the list is answered.
        for (const auto& e : m_owner->m_tables) {
            auto& table = static_cast<TableSymbolEntry&>(*e);
            std::wstring name;
            ComPtr<IWorkspace> ignored;
            WorkspaceAndName(table.table.Get(), ignored, name);
            if (!table.table || !symbol::EqualNoCase(name, wanted)) continue;
            *found = kVariantTrue;
            return symbol::ReturnText(MakeSymbolName(table.id), symbolName);
        }
        // No matching table is S_FALSE with found left false, as opposed to E_FAIL for a raster
        // that could not be resolved.
        return S_FALSE;
    });
}

// Adds a field's item to the layout and works out its start column from the item before it. The
// caller supplies the width, which the next item's start depends on, and gets the start column
// back in the same structure.
HRESULT VUSymbolTable::TableFacet::InsertItem(LONG index, BSTR fieldName, LONGLONG, ItemDefinition* item) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!item) return E_POINTER;
        TableSymbolEntry* entry = EntryAt(index);
        if (!entry) return E_FAIL;
        ComPtr<ITable> table = Query<ITable>(entry->table);
        if (!table) return E_FAIL;
        LONG position = -1;
        table->FindField(fieldName, &position);
        if (position < 0) return S_FALSE;
        // Field 0, the object id, has no item. A position equal to the list's length plus one
        // appends; a later one would leave a gap and is refused.
        if (position < 1 || static_cast<size_t>(position - 1) > entry->items.size()) return E_FAIL;
        size_t at = static_cast<size_t>(position - 1);
        // Columns count from 1 and items lie side by side. With widths 4 and 8 the first two items
        // start at 1 and 5, and a third starts at 5 + 8 = 13.
        LONG start = 1;
        if (at > 0) start = entry->items[at - 1].startColumn + entry->items[at - 1].width;
        item->startColumn = start;
        entry->items.insert(entry->items.begin() + static_cast<std::ptrdiff_t>(at), *item);
        return S_OK;
    });
}

HRESULT VUSymbolTable::TableFacet::FindItemPosition(LONG index, IUnknown* fieldsObject, LONG startColumn,
                                                    LONG* position, LONG* byteOffset) {
    if (!position || !byteOffset) return E_POINTER;
    *position = *byteOffset = -1;
    ComPtr<IFields> fields = Query<IFields>(fieldsObject);
    TableSymbolEntry* entry = EntryAt(index);
    if (!fields || !entry || startColumn < 0) return E_FAIL;
    // Positions as the record readers lay them out: a field without a length takes its
    // item width, the object id first.
    auto widthOf = [&](LONG number) {
        ComPtr<IField> field;
        LONG length = 0;
        if (SUCCEEDED(fields->get_Field(number, &field)) && field) field->get_Length(&length);
        // A length of 0 means the field states none. GetRecordLength falls back in the same way,
        // and the two must agree or offsets will not match the record's length.
        if (length == 0) GetItemWidth(index, number, field.Get(), &length);
        return length;
    };
    // The object id precedes the items in the record but is not counted in their start columns, so
    // byte offsets begin after it. With field lengths 4, 8 and 6, the item of field 2 lies at
    // offset 4 + 8 = 12.
    LONG offset = widthOf(0);
    for (size_t k = 0; k < entry->items.size(); ++k) {
        LONG number = static_cast<LONG>(k) + 1;
        // Only an exact start column matches; a column inside an item is not found. The position
        // returned is the field number, one more than the item's index.
        if (entry->items[k].startColumn == startColumn) {
            *position = number;
            *byteOffset = offset;
            return S_OK;
        }
        offset += widthOf(number);
    }
    return E_FAIL;
}

// Gives one of two lengths. With useItemWidths set it sums the item widths without the object id,
// so widths 8 and 6 give 14; otherwise it sums field lengths including the object id, so 4, 8 and
// 6 give 18.
HRESULT VUSymbolTable::TableFacet::GetRecordLength(LONG index, SHORT useItemWidths, LONG* length) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!length) return E_POINTER;
        *length = -1;
        TableSymbolEntry* entry = EntryAt(index);
        ComPtr<ITable> table = Query<ITable>(entry ? entry->table.Get() : nullptr);
        if (!table) return E_FAIL;
        ComPtr<IFields> fields;
        if (FAILED(table->get_Fields(&fields)) || !fields) return E_FAIL;
        LONG sum = 0;
        if (useItemWidths) {
            for (const ItemDefinition& item : entry->items) sum += item.width;
            *length = sum;
            return S_OK;
        }
        // The record holds the object-id field and then one field per item: fields 0 to n.
        for (size_t k = 0; k <= entry->items.size(); ++k) {
            ComPtr<IField> field;
            LONG fieldLength = 0;
            if (SUCCEEDED(fields->get_Field(static_cast<LONG>(k), &field)) && field) field->get_Length(&fieldLength);
            if (fieldLength == 0) GetItemWidth(index, static_cast<LONG>(k), field.Get(), &fieldLength);
            sum += fieldLength;
        }
        *length = sum;
        return S_OK;
    });
}

HRESULT VUSymbolTable::TableFacet::OpenTableByName(BSTR name, IUnknown** table) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!table) return E_POINTER;
        *table = nullptr;
        TableSymbolEntry* entry = EntryAt(m_owner->FindOfKind(symbol::Text(name), kSymbolTable));
        if (!entry) return E_FAIL;
        // A table the entry already holds is returned without opening anything. The pointer handed
        // out is the ITable interface, although the parameter is typed as IUnknown.
        if (entry->table) return entry->table->QueryInterface(uuidof<ITable>(), reinterpret_cast<void**>(table));
        ComPtr<IFeatureWorkspace> workspace;
        if (entry->workspace) host::table::FeatureWorkspaceOf(entry->workspace.Get(), &workspace);
        if (!workspace) return E_FAIL;
        ComPtr<ITable> opened;
        if (HRESULT hr = workspace->OpenTable(BString(entry->name), &opened); FAILED(hr)) return hr;
        // An open that succeeds without giving a table is passed on as S_OK with null, so callers
        // must test the pointer. A table opened here is not stored in the entry, so the next call
        // opens it again.
        if (!opened) return S_OK;
        return opened->QueryInterface(uuidof<ITable>(), reinterpret_cast<void**>(table));
    });
}

HRESULT VUSymbolTable::TableFacet::GetWorkspaceKind(LONG index, LONG* code) {
    if (!code) return E_POINTER;
    *code = 0;
    TableSymbolEntry* entry = EntryAt(index);
    if (!entry) return E_FAIL;
    *code = entry->workspaceKind;
    return S_OK;
}

// Reads one number of an item by its place in the definition. The item counts from 0, unlike field
// positions: the item of field 1 is item 0.
HRESULT VUSymbolTable::TableFacet::GetItemValue(LONG index, LONG item, LONG which, LONG* value) {
    if (!value) return E_POINTER;
    *value = -1;
    TableSymbolEntry* entry = EntryAt(index);
    if (!entry || item < 0 || static_cast<size_t>(item) >= entry->items.size() || which < 0 || which > 4)
        return E_FAIL;
    const ItemDefinition& definition = entry->items[static_cast<size_t>(item)];
    // This order is what callers select by with which, from 0 to 4. GetItemWidth asks for number
    // 1, the width, so the order must not change.
    const LONG numbers[5] = {definition.startColumn, definition.width, definition.typeCode, definition.decimals,
                             definition.outputWidth};
    *value = numbers[which];
    return S_OK;
}

// Finds a field's width from the first source that has one: string length, item width, precision,
// then the field type. The answer starts as 4, which stands for the object id at position 0 and
// for a missing field.
HRESULT VUSymbolTable::TableFacet::GetItemWidth(LONG index, LONG fieldPosition, IUnknown* fieldObject, LONG* width) {
    if (!width) return E_POINTER;
    *width = 4;
    if (fieldPosition == 0) return S_OK;
    ComPtr<IField> field = Query<IField>(fieldObject);
    if (!field) return S_OK;
    LONG type = -1, length = 0, precision = 0;
    field->get_Type(&type);
    field->get_Length(&length);
    field->get_Precision(&precision);
    // Strings take the field's length even if it is 0, and their item width is not consulted.
    if (type == dalkFieldTypeString) {
        *width = length;
        return S_OK;
    }
    LONG itemWidth = -1;
    // Field n has item n - 1. A field without an item, or with an item width of 0 or less, falls
    // through to the next source.
    if (SUCCEEDED(GetItemValue(index, fieldPosition - 1, 1, &itemWidth)) && itemWidth > 0) {
        *width = itemWidth;
        return S_OK;
    }
    // A precision of 9 on a field without an item gives a width of 9, whatever its numeric type.
    if (precision != 0) {
        *width = precision;
        return S_OK;
    }
    // Reached only when neither item nor precision gave a width. Types not listed keep the 4 set
    // at the start.
    switch (type) {
    case 0: *width = 2; break;
    case 1: *width = 4; break;
    case 2: *width = 6; break;
    case 3:
    case 5: *width = 8; break;
    case 6: *width = 4; break;
    default: break;
    }
    return S_OK;
}

}  // namespace dalk
