// The entry records of the symbol table (VUSymbolTable): the common head and the raster,
// feature-class and table records with their defaults, and the kind copy that CopySymbol,
// ReplaceSymbol and GetSymbolObjects share. Only VUSymbolTable creates and frees entries;
// object fields own one reference each (ComPtr), the owner is kept without one.
#pragma once

#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/dataset.h"

#include <cfloat>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace dalk {

inline constexpr LONG kNoOrigin = static_cast<LONG>(0x80000001);  // "no block held"
inline constexpr SHORT kVariantTrue = static_cast<SHORT>(-1);      // 0xFFFF

struct SymbolEntry {
    virtual ~SymbolEntry() = default;

    LONG id = -1;
    LONG linkedId = -1;  // parent of a band or copy entry; below 1: none
    LONG bandCount = 0;
    LONG useCount = 0;   // on a parent: linked entries holding it; on a band entry: its band
    ComPtr<IUnknown> environment;
    SHORT entryState = 0;
    ComPtr<IUnknown> object;
    ComPtr<IUnknown> secondObject;
    ComPtr<IWorkspace> workspace;
    ComPtr<IUnknown> valueField;
    LONG integerFlag = 1;  // 1 integer cells, 2 floating point
    LONG flag2 = 1;
    SHORT ownerFlag = 0;
    IUnknown* owner = nullptr;  // not owned
    std::wstring name;
    SHORT permanent = 0;
};

struct RasterSymbolEntry : SymbolEntry {
    ComPtr<IUnknown> raster;  // the IRaster the engine reads and writes
    ComPtr<IUnknown> secondRaster;
    LONG bandNumber = -99;
    ComPtr<IUnknown> cachedPixelBlock;
    ComPtr<IUnknown> windowSource;
    ComPtr<IUnknown> extraObject;
    LONG pixelType = -1;
    VariantHolder symbolValue;
    SHORT blockState = 0;
    SHORT useRasterBlocks = kVariantTrue;
    LONG rowCacheValid = 0;
    LONG readBlockOrigin[2] = {kNoOrigin, kNoOrigin};
    LONG sizePair[2] = {0, 0};
    LONG writeBlockOrigin[2] = {kNoOrigin, kNoOrigin};
    LONG rowCacheFirstRow = kNoOrigin;
    LONG spareValue1 = 0;
    LONG spareValue2 = 0;
    LONG engineOption = 0;
    LONG ioMode = 3;
    LONG storedValueBits = 32;
    LONG noDataType = 1;
    LONG intNoData = kNoOrigin;
    float floatNoData = -FLT_MAX;  // the grid I/O library's MISSINGFLOAT
    double doubleNoData = DBL_MIN;
    SHORT nativeGridFlag = 0;
    SHORT spareFlag = 0;
    ComPtr<IUnknown> windowEnvironment;
    LONG maskEntryIndex = -1;
};

struct FeatureSymbolEntry : SymbolEntry {
    ComPtr<IUnknown> cursor;
    void* reserved = nullptr;
    LONG workspaceKind = 0;
    ComPtr<IUnknown> featureClass;
    std::wstring valueFieldName;
    LONG reservedValue = 0;
};

struct TableSymbolEntry : SymbolEntry {
    ComPtr<IUnknown> cursor;
    LONGLONG tableHandle = 0;  // the callers' legacy descriptor; never freed here
    LONG tableFlag = 1;
    std::vector<ItemDefinition> items;
    LONG workspaceKind = 0;
    ComPtr<IUnknown> table;
    LONG rowPosition = 0;  // the record the cursor stands on (0: before the first)
    LONG rowCount = 0;
};

std::unique_ptr<SymbolEntry> MakeEntry(LONG kind);

// The kind copy: the head's objects, flags and name, and every field of the kind record.
// Leaves id, linkedId, bandCount, useCount, entryState, ownerFlag, owner and permanent.
void CopyKindData(const SymbolEntry& source, SymbolEntry& target, LONG kind);

// The cursor-like first object of an entry: the raster of a raster entry, the cursor of the
// others.
IUnknown* FirstKindObject(const SymbolEntry& entry, LONG kind);

}  // namespace dalk
