// VUSymbolTable: the calling thread's table of the rasters, feature classes and tables that
// a statement of the legacy engine names. Every dataset taking part in a statement is an
// entry with an id ("__" + id is its symbol name) and a name. The callback manager, the
// legacy callbacks, the message collector and the symbol utility reach the thread's table
// by creating kClsidVUSymbolTable; one instance per thread, which leaves its factory as
// soon as only the factory holds it (the next request starts with an empty table).
//
// Differences from a plain reading of the entry rules, kept on purpose:
//  - positions are checked against the list's count, not only for being negative;
//  - new ids are the smallest unused id of the kind, so ids stay unique after replacements;
//  - removing a raster entry fixes the mask positions that other entries keep;
//  - a band entry's link is the id of the parent actually found.
#pragma once

#include "engine/symbol_entries.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "server/unknown.h"

#include <memory>
#include <vector>

namespace dalk {

class VUSymbolTable : public UnknownSingletonAuto, public IVUSymbolTable, public IVURasterSymbolTable {
public:
    explicit VUSymbolTable(IUnknown* outer);
    ~VUSymbolTable() override;

    DALK_DELEGATING_UNKNOWN()
    HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
    const wchar_t* GetClassName() override { return L"VUSymbolTable"; }
    HRESULT GetClassID(CLSID* clsid) override;

    HRESULT Clear() override;
    HRESULT Exists(BSTR name, LONG kind, VARIANT_BOOL* exists) override;
    HRESULT HasGeoDataset(BSTR name, LONG kind, VARIANT_BOOL* has) override;
    HRESULT Remove(BSTR name, LONG kind, IUnknown* caller) override;
    HRESULT CopySymbol(BSTR source, BSTR target, LONG kind) override;
    HRESULT CopySymbolData(BSTR source, BSTR target, LONG kind) override;
    HRESULT ReplaceSymbol(BSTR first, BSTR second, LONG kind, SHORT move) override;
    HRESULT IsSymbolIdName(BSTR name, LONG kind, VARIANT_BOOL* is) override;
    HRESULT Find(BSTR name, LONG* kind, LONG* index) override;
    HRESULT GetSymbolInfo(LONG index, LONG kind, LONG* linkedIndex, LONG* value, VARIANT_BOOL* hasObject, VARIANT_BOOL* hasRaster) override;
    HRESULT GetSymbolObjects(LONG index, LONG kind) override;
    HRESULT AddSymbol(BSTR parent, LONG kind, LONG band, BSTR* symbolName) override;
    HRESULT AddNewSymbol(BSTR source, LONG kind, BSTR* symbolName) override;
    HRESULT SetOwner(BSTR name, LONG kind, SHORT flag, IUnknown* owner) override;
    HRESULT SetOwnerAt(LONG index, LONG kind, SHORT flag, IUnknown* owner) override;
    HRESULT GetValueFieldAt(LONG index, LONG kind, IField** field) override;
    HRESULT SetValueFieldAt(LONG index, LONG kind, IUnknown* field) override;
    HRESULT get_IntegerFlag(LONG index, LONG kind, LONG* flag) override;
    HRESULT put_IntegerFlag(LONG index, LONG kind, LONG flag) override;
    HRESULT get_Flag2(LONG index, LONG kind, LONG* flag) override;
    HRESULT put_Flag2(LONG index, LONG kind, LONG flag) override;
    HRESULT GetDatasetAt(LONG index, LONG kind, IWorkspace** workspace) override;
    HRESULT GetNameAt(LONG index, LONG kind, BSTR* name) override;
    HRESULT GetObjectAt(LONG index, LONG kind, IUnknown** object) override;
    HRESULT SetObjectAt(LONG index, LONG kind, IUnknown* object) override;
    HRESULT GetSecondObjectAt(LONG index, LONG kind, IUnknown** object) override;
    HRESULT GetSecondObjectName(LONG index, LONG kind, BSTR* name, VARIANT band) override;
    HRESULT SetSecondObjectAt(LONG index, LONG kind, IUnknown* object) override;
    HRESULT GetAnalysisEnvironmentAt(LONG index, LONG kind, IRasterAnalysisEnvironment** environment) override;
    HRESULT SetAnalysisEnvironmentAt(LONG index, LONG kind, IUnknown* environment) override;
    HRESULT get_EntryState(LONG index, LONG kind, SHORT* state) override;
    HRESULT put_EntryState(LONG index, LONG kind, SHORT state) override;
    HRESULT GetSymbolName(LONG index, LONG kind, BSTR* symbolName) override;
    HRESULT ResetSymbol(LONG index, LONG kind, SHORT release) override;
    HRESULT GetWorkspaceKind(BSTR name, LONG* code) override;
    HRESULT GetDatasetName(BSTR name, LONG kind, BSTR* text, VARIANT band, VARIANT list, VARIANT length) override;
    HRESULT GetDatasetInfo(BSTR name, LONG kind, BSTR* text, VARIANT shortPath, VARIANT band, VARIANT list, VARIANT length) override;
    HRESULT GetDatasetInfo2(BSTR name, LONG kind, BSTR* text, VARIANT band, VARIANT list, VARIANT length) override;

    HRESULT AddRasterSymbol(IUnknown* raster, LONG band, IUnknown* object, IUnknown* secondObject, IUnknown* environment, BSTR* symbolName) override;
    HRESULT AddRasterSymbolDefault(IUnknown* object, IUnknown* secondObject, IUnknown* environment, BSTR* symbolName) override;
    HRESULT AddRaster(IWorkspace* workspace, BSTR name, LONG bandCount, LONG pixelType, VARIANT value, BSTR* symbolName) override;
    HRESULT AddRasterReserved(IUnknown* first, LONG a, LONG b, LONG c, BSTR* last) override;
    HRESULT IndexFromId(LONG id, LONG* index) override;
    HRESULT IsNonRasterId(LONG number, VARIANT_BOOL* is) override;
    HRESULT GetSymbolNameFromId(LONG id, BSTR* symbolName) override;
    HRESULT IdFromIndex(LONG index, LONG* id) override;
    HRESULT IsNativeGrid(LONG index, VARIANT_BOOL* is) override;
    HRESULT put_NativeGridFlag(LONG index, SHORT flag) override;
    HRESULT get_SpareFlag(LONG index, SHORT* flag) override;
    HRESULT GetGeoDataset(LONG index, IGeoDataset** dataset) override;
    HRESULT GetGeoDatasetEx(LONG index, SHORT selector, IGeoDataset** dataset) override;
    HRESULT GetRasterAt(LONG index, IRaster** raster) override;
    HRESULT SetRasterAt(LONG index, IUnknown* raster) override;
    HRESULT get_SecondRaster(LONG index, IUnknown** object) override;
    HRESULT put_SecondRaster(LONG index, IUnknown* object) override;
    HRESULT get_CachedPixelBlock(LONG index, IUnknown** object) override;
    HRESULT put_CachedPixelBlock(LONG index, IUnknown* object) override;
    HRESULT get_ExtraObject(LONG index, IUnknown** object) override;
    HRESULT put_ExtraObject(LONG index, IUnknown* object) override;
    HRESULT get_SymbolValue(LONG index, VARIANT* value) override;
    HRESULT put_SymbolValue(LONG index, VARIANT value) override;
    HRESULT get_PixelType(LONG index, LONG* type) override;
    HRESULT put_PixelType(LONG index, LONG type) override;
    HRESULT get_BlockState(LONG index, SHORT* state) override;
    HRESULT put_BlockState(LONG index, SHORT state) override;
    HRESULT get_UseRasterBlocks(LONG index, SHORT* use) override;
    HRESULT put_UseRasterBlocks(LONG index, SHORT use) override;
    HRESULT get_RowCacheValid(LONG index, LONG* state) override;
    HRESULT put_RowCacheValid(LONG index, LONG state) override;
    HRESULT GetReadBlockOrigin(LONG index, LONG* column, LONG* row) override;
    HRESULT PutReadBlockOrigin(LONG index, LONG column, LONG row) override;
    HRESULT GetSizePair(LONG index, LONG* width, LONG* height) override;
    HRESULT PutSizePair(LONG index, LONG width, LONG height) override;
    HRESULT get_RowCacheFirstRow(LONG index, LONG* row) override;
    HRESULT put_RowCacheFirstRow(LONG index, LONG row) override;
    HRESULT get_SpareValue1(LONG index, LONG* value) override;
    HRESULT put_SpareValue1(LONG index, LONG value) override;
    HRESULT get_EngineOption(LONG index, LONG* option) override;
    HRESULT put_EngineOption(LONG index, LONG option) override;
    HRESULT get_IOMode(LONG index, LONG* mode) override;
    HRESULT put_IOMode(LONG index, LONG mode) override;
    HRESULT get_StoredValueBits(LONG index, LONG* bits) override;
    HRESULT put_StoredValueBits(LONG index, LONG bits) override;
    HRESULT GetNoDataValue(LONG index, LONG* type, VARIANT* value) override;
    HRESULT SetNoDataValue(LONG index, LONG type, VARIANT value) override;
    HRESULT get_WindowEnvironment(LONG index, IUnknown** environment) override;
    HRESULT putref_WindowEnvironment(LONG index, IUnknown* environment) override;
    HRESULT get_MaskEntryIndex(LONG index, LONG* maskIndex) override;
    HRESULT put_MaskEntryIndex(LONG index, LONG maskIndex) override;
    HRESULT GetLegacyPath(LONG index, IUnknown* environment, BSTR* path, VARIANT_BOOL* native) override;
    HRESULT GetValueItemName(LONG index, BSTR* symbolName, BSTR* itemName) override;
    HRESULT GetBandStatistics(LONG index, LONG band, double* minimum, double* maximum, double* c, double* d) override;
    HRESULT PutBandStatistics(LONG index, LONG band, double minimum, double maximum, double c, double d) override;
    HRESULT GetCellSize(LONG index, double* x, double* y) override;
    HRESULT GetBlockSize(LONG index, LONG* width, LONG* height) override;
    HRESULT GetValueBits(LONG index, LONG* bits) override;
    HRESULT GetFlags(LONG index, SHORT refresh, LONG* bandCount) override;
    HRESULT PutFlags(LONG index, LONG bandCount) override;
    HRESULT GetRasterTable(LONG index, IUnknown** table) override;
    HRESULT MakeStackCommand(BSTR name, IUnknown** dataset, BSTR* command) override;
    HRESULT OpenDatasetByName(BSTR name, IUnknown** dataset) override;
    HRESULT GetBandCountByName(BSTR name, LONG* bandCount, SHORT* noRasterDataset) override;
    HRESULT get_SpareValue2(LONG index, LONG* value) override;
    HRESULT put_SpareValue2(LONG index, LONG value) override;
    HRESULT get_WindowSource(LONG index, IUnknown** object) override;
    HRESULT put_WindowSource(LONG index, IUnknown* object) override;
    HRESULT GetWriteBlockOrigin(LONG index, LONG* column, LONG* row) override;
    HRESULT PutWriteBlockOrigin(LONG index, LONG column, LONG row) override;
    HRESULT GetDatasetBlockSize(LONG index, LONG* width, LONG* height) override;

    using EntryList = std::vector<std::unique_ptr<SymbolEntry>>;

private:

    // The feature-class and table interfaces: their method names repeat those of the raster
    // interface with other meanings, so each lives on an object of its own that shares the
    // table's identity and count.
    class FeatureFacet;
    class TableFacet;

    EntryList* List(LONG kind) noexcept;
    // The entry at a position of the kind's list; null for a bad position or kind.
    SymbolEntry* At(LONG index, LONG kind) noexcept;
    RasterSymbolEntry* RasterAt(LONG index) noexcept;
    HRESULT FindSymbol(const std::wstring& name, LONG filter, LONG* kind, LONG* index, SymbolEntry** entry);
    LONG LinkedEntryIndex(LONG index, LONG kind);
    // Finds the entry of one kind for the by-name methods of the kind interfaces: a symbol
    // name of the kind's range by id, any other non-empty name by text.
    LONG FindOfKind(const std::wstring& name, LONG kind);
    // Gives `entry` a new id of its kind and inserts it where the list stays sorted.
    HRESULT Insert(LONG kind, std::unique_ptr<SymbolEntry> entry, BSTR* symbolName, LONG* index);
    // Takes an entry out of its list and frees it (pixel filter detached, mask positions
    // of the other rasters fixed).
    void EraseAt(LONG kind, LONG index);
    void MoveToSortedPosition(LONG kind, LONG index);
    HRESULT RemoveEntry(const std::wstring& name, LONG filter, IUnknown* caller);
    // Frees the mask entry matched to the raster's window, if any.
    HRESULT DropMaskEntry(RasterSymbolEntry* entry);
    HRESULT SetOwnerOf(SymbolEntry* entry, SHORT flag, IUnknown* owner);

    // Dataset texts (vu_symbol_table_names.cpp).
    HRESULT DatasetText(LONG index, LONG kind, std::wstring& text, bool fullPath, bool shortPath,
                        const VARIANT& band, const VARIANT& list, const VARIANT& length);
    HRESULT RasterText(LONG index, std::wstring& text, bool fullPath, bool shortPath, const VARIANT& band,
                       const VARIANT& list, const VARIANT& length);
    HRESULT GridPath(LONG index, IUnknown* object, BSTR* path);

    EntryList m_rasters;
    EntryList m_featureClasses;
    EntryList m_tables;
    std::unique_ptr<FeatureFacet> m_feature;
    std::unique_ptr<TableFacet> m_table;
};

// The calling thread's table as IVUSymbolTable (null when it cannot be made).
ComPtr<IVUSymbolTable> ThreadSymbolTable() noexcept;

}  // namespace dalk
