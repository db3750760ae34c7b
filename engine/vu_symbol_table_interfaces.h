// The interfaces of the per-thread symbol table (VUSymbolTable): the kind-neutral
// IVUSymbolTable and the raster, feature-class and table interfaces. The callback manager,
// the legacy callbacks, the message collector and the symbol utility create the thread's
// table by CLSID (kClsidVUSymbolTable) and call it through these.
//
// Conventions: kinds are 0 any/none, 1 raster, 2 feature class, 3 table; positions are
// indexes in the kind's list; symbol names are "__" followed by the entry's id. A null
// out-pointer gives E_POINTER, a bad position or kind E_FAIL.
#pragma once

#include "platform/com/types.h"
#include "platform/com/unknown.h"
#include "platform/com/variant_types.h"

// These interfaces let callers register rasters, feature classes and tables, get back a generated
// symbol name, and reach the entry again by name, by id or by position. Work usually starts with
// one of the Add methods. Its name is later turned into a kind and position by Find, and those two
// are what most other methods take. IVUSymbolTable holds what the kinds have in common, while the
// other three add the properties and dataset operations of a single kind. Ids stay with an entry,
// but positions move when an earlier entry is erased, so a position must not be kept across a
// removal.
struct IWorkspace;
struct IRaster;
struct IGeoDataset;
struct IField;
struct IFields;
struct IFeatureClass;
struct ITable;
struct ICursor;
struct IRow;
struct IRasterAnalysisEnvironment;

namespace dalk {

// The numbers cross the interfaces as plain LONG arguments and also decide which entry type a
// pointer is cast to, so a value must keep its meaning. Zero is for lookups by name: the search
// reports the kind it found, and later steps work with that kind.
enum SymbolKind : LONG {
    kSymbolAny = 0,
    kSymbolRaster = 1,
    kSymbolFeature = 2,
    kSymbolTable = 3,
};

// The id alone tells the kind, because the ranges meet without overlapping: 89999 is a feature
// class, 90000 a table, 999999 still a table and 1000000 the first raster. Numbers below 10000
// belong to no kind, and raster ids have no upper bound here.
inline constexpr LONG kFirstRasterId = 1000000;
inline constexpr LONG kFirstFeatureId = 10000;
inline constexpr LONG kLastFeatureId = 89999;
inline constexpr LONG kFirstTableId = 90000;
// Must stay one below kFirstRasterId: the raster test only compares with kFirstRasterId, so a gap
// or an overlap would make ids ambiguous.
inline constexpr LONG kLastTableId = 999999;

// One legacy item of a table record.
struct ItemDefinition {
    // Columns count from 1 and items follow each other without gaps: items of widths 4, 8 and 2
    // start at columns 1, 5 and 13.
    LONG startColumn;  // 1 for the first item, else previous start + previous width
    LONG width;
    LONG typeCode;
    LONG decimals;
    LONG outputWidth;
};

}  // namespace dalk

// Methods with an index need the kind as well, since each kind numbers its own list from 0: raster
// 0 and table 0 are different entries. Callers reach COM methods by their slot, so the order of
// declarations is part of the contract and must not change under the same interface id.
DALK_INTERFACE_(IVUSymbolTable, IUnknown, "{1B6D703B-7773-409C-913A-A1B514983E22}") {
    virtual HRESULT Clear() = 0;
    virtual HRESULT Exists(BSTR name, LONG kind, VARIANT_BOOL* exists) = 0;
    virtual HRESULT HasGeoDataset(BSTR name, LONG kind, VARIANT_BOOL* has) = 0;
    // S_OK; S_FALSE when not found, refused by the owner, or the linked entry is missing.
    virtual HRESULT Remove(BSTR name, LONG kind, IUnknown* caller) = 0;
    virtual HRESULT CopySymbol(BSTR source, BSTR target, LONG kind) = 0;
    virtual HRESULT CopySymbolData(BSTR source, BSTR target, LONG kind) = 0;
    virtual HRESULT ReplaceSymbol(BSTR first, BSTR second, LONG kind, SHORT move) = 0;
    virtual HRESULT IsSymbolIdName(BSTR name, LONG kind, VARIANT_BOOL* is) = 0;
    // Turns a name into the kind and position that the index-based methods expect. Ask again after
    // a removal, because the position may then belong to another entry.
    virtual HRESULT Find(BSTR name, LONG* kind, LONG* index) = 0;
    virtual HRESULT GetSymbolInfo(LONG index, LONG kind, LONG* linkedIndex, LONG* value,
                                  VARIANT_BOOL* hasObject, VARIANT_BOOL* hasRaster) = 0;
    virtual HRESULT GetSymbolObjects(LONG index, LONG kind) = 0;
    virtual HRESULT AddSymbol(BSTR parent, LONG kind, LONG band, BSTR* symbolName) = 0;
    virtual HRESULT AddNewSymbol(BSTR source, LONG kind, BSTR* symbolName) = 0;
    virtual HRESULT SetOwner(BSTR name, LONG kind, SHORT flag, IUnknown* owner) = 0;
    virtual HRESULT SetOwnerAt(LONG index, LONG kind, SHORT flag, IUnknown* owner) = 0;
    virtual HRESULT GetValueFieldAt(LONG index, LONG kind, IField** field) = 0;
    virtual HRESULT SetValueFieldAt(LONG index, LONG kind, IUnknown* field) = 0;
    // AddRasterSymbol works this out from the raster, else from the type of the VALUE field, else
    // from the object, and counts an entry as integer when none of them can tell.
    virtual HRESULT get_IntegerFlag(LONG index, LONG kind, LONG* flag) = 0;  // 1 integer, 2 float
    virtual HRESULT put_IntegerFlag(LONG index, LONG kind, LONG flag) = 0;
    virtual HRESULT get_Flag2(LONG index, LONG kind, LONG* flag) = 0;
    virtual HRESULT put_Flag2(LONG index, LONG kind, LONG flag) = 0;
    // The workspace that holds the entry's dataset.
    virtual HRESULT GetDatasetAt(LONG index, LONG kind, IWorkspace** workspace) = 0;
    virtual HRESULT GetNameAt(LONG index, LONG kind, BSTR* name) = 0;
    virtual HRESULT GetObjectAt(LONG index, LONG kind, IUnknown** object) = 0;
    // For the dataset texts an object outranks the stored workspace and name: once it is set, path
    // and name are read from its dataset.
    virtual HRESULT SetObjectAt(LONG index, LONG kind, IUnknown* object) = 0;
    virtual HRESULT GetSecondObjectAt(LONG index, LONG kind, IUnknown** object) = 0;
    // The band is zero-based. An empty variant, or a band outside the collection, gives the name
    // of the second object's own dataset instead. If neither yields a name the result is E_FAIL.
    virtual HRESULT GetSecondObjectName(LONG index, LONG kind, BSTR* name, VARIANT band) = 0;
    // GetDatasetName looks at the second object before the entry's own object, so setting one can
    // change the name that messages show.
    virtual HRESULT SetSecondObjectAt(LONG index, LONG kind, IUnknown* object) = 0;
    virtual HRESULT GetAnalysisEnvironmentAt(LONG index, LONG kind, IRasterAnalysisEnvironment** environment) = 0;
    virtual HRESULT SetAnalysisEnvironmentAt(LONG index, LONG kind, IUnknown* environment) = 0;
    virtual HRESULT get_EntryState(LONG index, LONG kind, SHORT* state) = 0;
    virtual HRESULT put_EntryState(LONG index, LONG kind, SHORT state) = 0;
    virtual HRESULT GetSymbolName(LONG index, LONG kind, BSTR* symbolName) = 0;
    virtual HRESULT ResetSymbol(LONG index, LONG kind, SHORT release) = 0;
    virtual HRESULT GetWorkspaceKind(BSTR name, LONG* code) = 0;
    // Meant for messages, so it is more forgiving than the two Info methods: a raster whose
    // dataset cannot be named is answered with the word "raster" rather than an error. The band is
    // zero-based, and list and length matter only where a text is built from several bands.
    virtual HRESULT GetDatasetName(BSTR name, LONG kind, BSTR* text, VARIANT band, VARIANT list, VARIANT length) = 0;
    // Gives the full path. With list set, a raster that has no dataset of its own is described by
    // the paths of its bands, joined with semicolons and cut off by length, which is 256 when the
    // variant is empty.
    virtual HRESULT GetDatasetInfo(BSTR name, LONG kind, BSTR* text, VARIANT shortPath, VARIANT band,
                                   VARIANT list, VARIANT length) = 0;
    // Gives the plain dataset name where GetDatasetInfo gives the path. Band paths joined through
    // list are full paths here too.
    virtual HRESULT GetDatasetInfo2(BSTR name, LONG kind, BSTR* text, VARIANT band, VARIANT list,
                                    VARIANT length) = 0;
};

// Every index here is a position in the raster list, so no kind is passed. Most properties are
// plain storage that the caller keeps consistent; the block state, the no-data value, the window
// environment and the mask position have rules of their own.
DALK_INTERFACE_(IVURasterSymbolTable, IUnknown, "{1F3F51E6-F5B6-4673-8C71-65CC7D6898CB}") {
    // At least one of raster and object must be given. The band picks one band of a raster that
    // has two or more; a negative band keeps the raster whole.
    virtual HRESULT AddRasterSymbol(IUnknown* raster, LONG band, IUnknown* object, IUnknown* secondObject,
                                    IUnknown* environment, BSTR* symbolName) = 0;
    // For a caller that has only an object and no band to choose; the object is then required.
    virtual HRESULT AddRasterSymbolDefault(IUnknown* object, IUnknown* secondObject, IUnknown* environment,
                                           BSTR* symbolName) = 0;
    // Registers a raster by workspace and name alone, without any object. The workspace must not
    // be null, since the path is later built from it.
    virtual HRESULT AddRaster(IWorkspace* workspace, BSTR name, LONG bandCount, LONG pixelType, VARIANT value,
                              BSTR* symbolName) = 0;
    // Does nothing but return E_NOTIMPL once its pointers are checked; it still holds its slot in
    // the method order.
    virtual HRESULT AddRasterReserved(IUnknown* first, LONG a, LONG b, LONG c, BSTR* last) = 0;
    virtual HRESULT IndexFromId(LONG id, LONG* index) = 0;
    // Tests the number only and does not look for an entry: 999999 gives true, 1000000 gives false
    // even when no such raster is registered.
    virtual HRESULT IsNonRasterId(LONG number, VARIANT_BOOL* is) = 0;
    virtual HRESULT GetSymbolNameFromId(LONG id, BSTR* symbolName) = 0;
    virtual HRESULT IdFromIndex(LONG index, LONG* id) = 0;
    virtual HRESULT IsNativeGrid(LONG index, VARIANT_BOOL* is) = 0;
    // Zero means undecided, not "no": the next IsNativeGrid call works the answer out again. Any
    // other value is returned as the answer.
    virtual HRESULT put_NativeGridFlag(LONG index, SHORT flag) = 0;
    virtual HRESULT get_SpareFlag(LONG index, SHORT* flag) = 0;
    // Succeeds with a null dataset when the entry has no object, so callers must test the pointer
    // as well as the result.
    virtual HRESULT GetGeoDataset(LONG index, IGeoDataset** dataset) = 0;
    // Selector 0 prefers the entry's object and any other value its raster. Each falls back on the
    // other, and E_FAIL follows only when the position is bad or both are missing.
    virtual HRESULT GetGeoDatasetEx(LONG index, SHORT selector, IGeoDataset** dataset) = 0;
    virtual HRESULT GetRasterAt(LONG index, IRaster** raster) = 0;
    virtual HRESULT SetRasterAt(LONG index, IUnknown* raster) = 0;
    virtual HRESULT get_SecondRaster(LONG index, IUnknown** object) = 0;
    virtual HRESULT put_SecondRaster(LONG index, IUnknown* object) = 0;
    virtual HRESULT get_CachedPixelBlock(LONG index, IUnknown** object) = 0;
    virtual HRESULT put_CachedPixelBlock(LONG index, IUnknown* object) = 0;
    virtual HRESULT get_ExtraObject(LONG index, IUnknown** object) = 0;
    virtual HRESULT put_ExtraObject(LONG index, IUnknown* object) = 0;
    // The VARIANT must be initialised before the call, because its old content is cleared first.
    virtual HRESULT get_SymbolValue(LONG index, VARIANT* value) = 0;
    // Holds one value for the entry. Of an array, element 0 is kept and the others are dropped.
    virtual HRESULT put_SymbolValue(LONG index, VARIANT value) = 0;
    virtual HRESULT get_PixelType(LONG index, LONG* type) = 0;
    virtual HRESULT put_PixelType(LONG index, LONG type) = 0;
    virtual HRESULT get_BlockState(LONG index, SHORT* state) = 0;
    // Takes effect only while raster blocks are in use and a pixel block is cached. Otherwise the
    // state is dropped and the call still returns S_OK, so set those two first.
    virtual HRESULT put_BlockState(LONG index, SHORT state) = 0;
    virtual HRESULT get_UseRasterBlocks(LONG index, SHORT* use) = 0;
    virtual HRESULT put_UseRasterBlocks(LONG index, SHORT use) = 0;
    virtual HRESULT get_RowCacheValid(LONG index, LONG* state) = 0;
    virtual HRESULT put_RowCacheValid(LONG index, LONG state) = 0;
    virtual HRESULT GetReadBlockOrigin(LONG index, LONG* column, LONG* row) = 0;
    virtual HRESULT PutReadBlockOrigin(LONG index, LONG column, LONG row) = 0;
    virtual HRESULT GetSizePair(LONG index, LONG* width, LONG* height) = 0;
    virtual HRESULT PutSizePair(LONG index, LONG width, LONG height) = 0;
    virtual HRESULT get_RowCacheFirstRow(LONG index, LONG* row) = 0;
    virtual HRESULT put_RowCacheFirstRow(LONG index, LONG row) = 0;
    virtual HRESULT get_SpareValue1(LONG index, LONG* value) = 0;
    virtual HRESULT put_SpareValue1(LONG index, LONG value) = 0;
    virtual HRESULT get_EngineOption(LONG index, LONG* option) = 0;
    // A negative index is accepted and ignored with S_OK, unlike in the other setters here.
    virtual HRESULT put_EngineOption(LONG index, LONG option) = 0;
    virtual HRESULT get_IOMode(LONG index, LONG* mode) = 0;
    virtual HRESULT put_IOMode(LONG index, LONG mode) = 0;
    virtual HRESULT get_StoredValueBits(LONG index, LONG* bits) = 0;
    virtual HRESULT put_StoredValueBits(LONG index, LONG bits) = 0;
    // type 1: VT_I4, 2: VT_R4, 3: VT_R8.
    virtual HRESULT GetNoDataValue(LONG index, LONG* type, VARIANT* value) = 0;
    // The type selects both the conversion and the slot the value goes to. If the value cannot be
    // converted, the former type and value stay in force.
    virtual HRESULT SetNoDataValue(LONG index, LONG type, VARIANT value) = 0;
    virtual HRESULT get_WindowEnvironment(LONG index, IUnknown** environment) = 0;
    // Setting an environment, even the same one or null, also removes the entry's mask entry from
    // the table, which can shift the positions of other rasters.
    virtual HRESULT putref_WindowEnvironment(LONG index, IUnknown* environment) = 0;
    virtual HRESULT get_MaskEntryIndex(LONG index, LONG* maskIndex) = 0;
    // Hands the mask entry over to this one, which erases it when the mask or the window
    // environment is replaced. The stored position may be lower than the one passed in, so read it
    // back if it is needed.
    virtual HRESULT put_MaskEntryIndex(LONG index, LONG maskIndex) = 0;
    // Dataset operations.
    virtual HRESULT GetLegacyPath(LONG index, IUnknown* environment, BSTR* path, VARIANT_BOOL* native) = 0;
    virtual HRESULT GetValueItemName(LONG index, BSTR* symbolName, BSTR* itemName) = 0;
    virtual HRESULT GetBandStatistics(LONG index, LONG band, double* minimum, double* maximum, double* c,
                                      double* d) = 0;
    virtual HRESULT PutBandStatistics(LONG index, LONG band, double minimum, double maximum, double c,
                                      double d) = 0;
    virtual HRESULT GetCellSize(LONG index, double* x, double* y) = 0;
    virtual HRESULT GetBlockSize(LONG index, LONG* width, LONG* height) = 0;
    virtual HRESULT GetValueBits(LONG index, LONG* bits) = 0;
    virtual HRESULT GetFlags(LONG index, SHORT refresh, LONG* bandCount) = 0;
    virtual HRESULT PutFlags(LONG index, LONG bandCount) = 0;
    virtual HRESULT GetRasterTable(LONG index, IUnknown** table) = 0;
    virtual HRESULT MakeStackCommand(BSTR name, IUnknown** dataset, BSTR* command) = 0;
    virtual HRESULT OpenDatasetByName(BSTR name, IUnknown** dataset) = 0;
    virtual HRESULT GetBandCountByName(BSTR name, LONG* bandCount, SHORT* noRasterDataset) = 0;
    virtual HRESULT get_SpareValue2(LONG index, LONG* value) = 0;
    virtual HRESULT put_SpareValue2(LONG index, LONG value) = 0;
    virtual HRESULT get_WindowSource(LONG index, IUnknown** object) = 0;
    virtual HRESULT put_WindowSource(LONG index, IUnknown* object) = 0;
    virtual HRESULT GetWriteBlockOrigin(LONG index, LONG* column, LONG* row) = 0;
    virtual HRESULT PutWriteBlockOrigin(LONG index, LONG column, LONG row) = 0;
    virtual HRESULT GetDatasetBlockSize(LONG index, LONG* width, LONG* height) = 0;
};

// Feature-class ids run from 10000 to 89999. An entry may hold a generic object, a feature class
// or only a workspace and name, and the dataset texts try them in that order.
DALK_INTERFACE_(IVUFeatureSymbolTable, IUnknown, "{A8BBAE5D-277A-4FCA-8215-788BF159C60B}") {
    virtual HRESULT AddFeatureClass(IUnknown* object, IUnknown* featureClass, BSTR valueFieldName,
                                    BSTR* symbolName) = 0;
    virtual HRESULT AddNewFeatureSymbol(IWorkspace* workspace, IUnknown* featureClass, BSTR name,
                                        BSTR valueFieldName, BSTR* symbolName) = 0;
    virtual HRESULT AddFeatureReserved() = 0;
    virtual HRESULT GetFeatureClass(LONG index, IFeatureClass** featureClass) = 0;
    virtual HRESULT SetFeatureClass(LONG index, IUnknown* featureClass) = 0;
    virtual HRESULT GetWorkspaceKind(LONG index, LONG* code) = 0;
    virtual HRESULT IsFeatureId(LONG number, VARIANT_BOOL* is) = 0;
    // The three kinds declare this with the same signature. In C++ a class that inherits several
    // of them directly has a single override answering for all, so a change there has to consider
    // each kind's ids.
    virtual HRESULT IndexFromId(LONG id, LONG* index) = 0;
    virtual HRESULT GetSymbolNameFromId(LONG id, BSTR* symbolName) = 0;
    virtual HRESULT GetValueFieldName(LONG index, BSTR* name) = 0;
    virtual HRESULT GetCursor(LONG index, IUnknown** cursor) = 0;
    virtual HRESULT RestartCursor(LONG index) = 0;
    virtual HRESULT NextFeature(LONG index, IUnknown** feature) = 0;
    virtual HRESULT GetFilterAndSelection(LONG index, IUnknown** filter, IUnknown** selection) = 0;
    virtual HRESULT OpenFeatureClassByName(BSTR name, IUnknown** featureClass) = 0;
};

// Table ids run from 90000 to 999999. For the dataset texts an entry's generic object comes first,
// then its table, then the stored workspace and name.
DALK_INTERFACE_(IVUTableSymbolTable, IUnknown, "{D17F9551-EDCE-4C39-AD7E-F1C2C646C957}") {
    virtual HRESULT AddTable(IUnknown* table, IUnknown* secondObject, BSTR* symbolName) = 0;
    virtual HRESULT AddNewTableSymbol(IWorkspace* workspace, IUnknown* table, BSTR name, LONG value,
                                      BSTR* symbolName) = 0;
    virtual HRESULT AddTableReserved() = 0;
    // The handle is 64 bits wide, unlike the LONG properties around it, and must not be narrowed
    // on its way through a caller.
    virtual HRESULT get_TableHandle(LONG index, LONGLONG* handle) = 0;
    virtual HRESULT put_TableHandle(LONG index, LONGLONG handle) = 0;
    virtual HRESULT IsTableId(LONG number, VARIANT_BOOL* is) = 0;
    // Takes the table's id, where most methods here take a position. The two cannot be swapped: a
    // small position such as 0 lies far below the first table id.
    virtual HRESULT FindItem(LONG tableId, BSTR itemName, dalk::ItemDefinition* item) = 0;
    virtual HRESULT IndexFromId(LONG id, LONG* index) = 0;
    virtual HRESULT GetSymbolNameFromId(LONG id, BSTR* symbolName) = 0;
    virtual HRESULT IndexFromIdText(BSTR idText, LONG* index) = 0;
    // descriptor: the legacy table descriptor; its fourth 32-bit number is the table id.
    virtual HRESULT SeekRow(const LONG* descriptor, LONG record, IUnknown** cursor) = 0;
    virtual HRESULT GetCursor(LONG index, IUnknown** cursor) = 0;
    virtual HRESULT ResetCursor(LONG index) = 0;
    virtual HRESULT NextRow(LONG index, IUnknown** row) = 0;
    virtual HRESULT GetTable(LONG index, ITable** table) = 0;
    virtual HRESULT SetTable(LONG index, IUnknown* table) = 0;
    virtual HRESULT FindTableForRaster(BSTR rasterName, VARIANT_BOOL* found, BSTR* symbolName) = 0;
    virtual HRESULT InsertItem(LONG index, BSTR fieldName, LONGLONG ignored, dalk::ItemDefinition* item) = 0;
    virtual HRESULT FindItemPosition(LONG index, IUnknown* fields, LONG startColumn, LONG* position,
                                     LONG* byteOffset) = 0;
    virtual HRESULT GetRecordLength(LONG index, SHORT useItemWidths, LONG* length) = 0;
    virtual HRESULT OpenTableByName(BSTR name, IUnknown** table) = 0;
    virtual HRESULT GetWorkspaceKind(LONG index, LONG* code) = 0;
    virtual HRESULT GetItemValue(LONG index, LONG item, LONG which, LONG* value) = 0;
    virtual HRESULT GetItemWidth(LONG index, LONG fieldPosition, IUnknown* field, LONG* width) = 0;
};
