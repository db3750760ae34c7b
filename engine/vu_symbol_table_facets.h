// The feature-class and table interfaces of VUSymbolTable. Each is a small object inside
// the table that forwards its IUnknown to the table, so that QueryInterface, counts and
// identity are the table's. Internal to the symbol table's sources.
#pragma once

#include "engine/vu_symbol_table.h"

namespace dalk {

// Answers the feature-class interface for entries of kind kSymbolFeature. Methods that take an
// index mean a position in the table's feature-class list; an id has to be turned into a position
// by IndexFromId first. The facet holds no entry data of its own, so what one call changes in an
// entry is what the next call sees.
class VUSymbolTable::FeatureFacet final : public IVUFeatureSymbolTable {
public:
    // The owner is kept as a plain pointer without AddRef: the facet lives inside the table, so a
    // counted reference back would keep the table's count from reaching zero.
    explicit FeatureFacet(VUSymbolTable* owner) : m_owner(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_owner->DelegateQueryInterface(riid, ppv); }
    ULONG AddRef() override { return m_owner->DelegateAddRef(); }
    ULONG Release() override { return m_owner->DelegateRelease(); }

    HRESULT AddFeatureClass(IUnknown* object, IUnknown* featureClass, BSTR valueFieldName, BSTR* symbolName) override;
    HRESULT AddNewFeatureSymbol(IWorkspace* workspace, IUnknown* featureClass, BSTR name, BSTR valueFieldName, BSTR* symbolName) override;
    HRESULT AddFeatureReserved() override;
    HRESULT GetFeatureClass(LONG index, IFeatureClass** featureClass) override;
    HRESULT SetFeatureClass(LONG index, IUnknown* featureClass) override;
    HRESULT GetWorkspaceKind(LONG index, LONG* code) override;
    HRESULT IsFeatureId(LONG number, VARIANT_BOOL* is) override;
    HRESULT IndexFromId(LONG id, LONG* index) override;
    HRESULT GetSymbolNameFromId(LONG id, BSTR* symbolName) override;
    HRESULT GetValueFieldName(LONG index, BSTR* name) override;
    HRESULT GetCursor(LONG index, IUnknown** cursor) override;
    HRESULT RestartCursor(LONG index) override;
    HRESULT NextFeature(LONG index, IUnknown** feature) override;
    HRESULT GetFilterAndSelection(LONG index, IUnknown** filter, IUnknown** selection) override;
    HRESULT OpenFeatureClassByName(BSTR name, IUnknown** featureClass) override;

private:
    // The entry is looked up as kSymbolFeature, which is what the downcast relies on; the kind and
    // the cast type must change together. Callers test the result for null before using it.
    FeatureSymbolEntry* EntryAt(LONG index) noexcept {
        return static_cast<FeatureSymbolEntry*>(m_owner->At(index, kSymbolFeature));
    }
    VUSymbolTable* m_owner;
};

// Answers the table interface for entries of kind kSymbolTable. Besides its table and cursor, an
// entry carries the item list that InsertItem builds. FindItem, FindItemPosition, GetItemValue and
// GetRecordLength read that list, so it has to be filled before they can answer for items.
class VUSymbolTable::TableFacet final : public IVUTableSymbolTable {
public:
    explicit TableFacet(VUSymbolTable* owner) : m_owner(owner) {}
    HRESULT QueryInterface(REFIID riid, void** ppv) override { return m_owner->DelegateQueryInterface(riid, ppv); }
    ULONG AddRef() override { return m_owner->DelegateAddRef(); }
    ULONG Release() override { return m_owner->DelegateRelease(); }

    HRESULT AddTable(IUnknown* table, IUnknown* secondObject, BSTR* symbolName) override;
    HRESULT AddNewTableSymbol(IWorkspace* workspace, IUnknown* table, BSTR name, LONG value, BSTR* symbolName) override;
    HRESULT AddTableReserved() override;
    HRESULT get_TableHandle(LONG index, LONGLONG* handle) override;
    HRESULT put_TableHandle(LONG index, LONGLONG handle) override;
    HRESULT IsTableId(LONG number, VARIANT_BOOL* is) override;
    HRESULT FindItem(LONG tableId, BSTR itemName, dalk::ItemDefinition* item) override;
    HRESULT IndexFromId(LONG id, LONG* index) override;
    HRESULT GetSymbolNameFromId(LONG id, BSTR* symbolName) override;
    HRESULT IndexFromIdText(BSTR idText, LONG* index) override;
    // The descriptor must hold at least four LONGs, because the table id is taken from its element
    // 3.
    HRESULT SeekRow(const LONG* descriptor, LONG record, IUnknown** cursor) override;
    HRESULT GetCursor(LONG index, IUnknown** cursor) override;
    HRESULT ResetCursor(LONG index) override;
    HRESULT NextRow(LONG index, IUnknown** row) override;
    HRESULT GetTable(LONG index, ITable** table) override;
    HRESULT SetTable(LONG index, IUnknown* table) override;
    HRESULT FindTableForRaster(BSTR rasterName, VARIANT_BOOL* found, BSTR* symbolName) override;
    // Call this in field order: an item is placed by its field's position, and a position that
    // would leave a gap in the list is refused.
    HRESULT InsertItem(LONG index, BSTR fieldName, LONGLONG ignored, dalk::ItemDefinition* item) override;
    HRESULT FindItemPosition(LONG index, IUnknown* fields, LONG startColumn, LONG* position, LONG* byteOffset) override;
    HRESULT GetRecordLength(LONG index, SHORT useItemWidths, LONG* length) override;
    HRESULT OpenTableByName(BSTR name, IUnknown** table) override;
    HRESULT GetWorkspaceKind(LONG index, LONG* code) override;
    HRESULT GetItemValue(LONG index, LONG item, LONG which, LONG* value) override;
    HRESULT GetItemWidth(LONG index, LONG fieldPosition, IUnknown* field, LONG* width) override;

private:
    // The index is a position in the table list, not a symbol id, and the cast depends on the kind
    // passed to At.
    TableSymbolEntry* EntryAt(LONG index) noexcept {
        return static_cast<TableSymbolEntry*>(m_owner->At(index, kSymbolTable));
    }
    VUSymbolTable* m_owner;
};

}  // namespace dalk
