/*
 * Builds the record for a kind, copies one record's contents onto another and picks the object an
 * entry is mainly used through. The kind argument alone decides which record type an entry is cast
 * to, and it is not checked against the entry itself. Callers must therefore pass the kind the
 * entry was made with.
 */
#include "engine/symbol_entries.h"

namespace dalk {

// An unknown kind gives a null pointer, which the caller has to test for.
std::unique_ptr<SymbolEntry> MakeEntry(LONG kind) {
    switch (kind) {
    case kSymbolRaster: return std::make_unique<RasterSymbolEntry>();
    case kSymbolFeature: return std::make_unique<FeatureSymbolEntry>();
    case kSymbolTable: return std::make_unique<TableSymbolEntry>();
    default: return nullptr;
    }
}

// Both entries must be records of `kind`. Object fields are shared, not cloned: afterwards source
// and target each hold a reference to the same COM objects. A kind that matches no branch copies
// the head alone.
void CopyKindData(const SymbolEntry& source, SymbolEntry& target, LONG kind) {
    if (&source == &target) return;
    target.environment = source.environment;
    target.object = source.object;
    target.secondObject = source.secondObject;
    target.workspace = source.workspace;
    target.valueField = source.valueField;
    target.integerFlag = source.integerFlag;
    target.flag2 = source.flag2;
    target.name = source.name;
    if (kind == kSymbolRaster) {
        const auto& from = static_cast<const RasterSymbolEntry&>(source);
        auto& to = static_cast<RasterSymbolEntry&>(target);
        to.raster = from.raster;
        to.secondRaster = from.secondRaster;
        to.bandNumber = from.bandNumber;
        // The pixel block is shared, so the block origins below must travel with it; otherwise the
        // target's origins would describe some other block.
        to.cachedPixelBlock = from.cachedPixelBlock;
        to.windowSource = from.windowSource;
        to.extraObject = from.extraObject;
        to.pixelType = from.pixelType;
        to.symbolValue = from.symbolValue;
        to.blockState = from.blockState;
        to.useRasterBlocks = from.useRasterBlocks;
        to.rowCacheValid = from.rowCacheValid;
        to.readBlockOrigin[0] = from.readBlockOrigin[0];
        to.readBlockOrigin[1] = from.readBlockOrigin[1];
        to.sizePair[0] = from.sizePair[0];
        to.sizePair[1] = from.sizePair[1];
        to.writeBlockOrigin[0] = from.writeBlockOrigin[0];
        to.writeBlockOrigin[1] = from.writeBlockOrigin[1];
        to.rowCacheFirstRow = from.rowCacheFirstRow;
        to.spareValue1 = from.spareValue1;
        to.spareValue2 = from.spareValue2;
        to.engineOption = from.engineOption;
        to.ioMode = from.ioMode;
        to.storedValueBits = from.storedValueBits;
        to.noDataType = from.noDataType;
        to.intNoData = from.intNoData;
        to.floatNoData = from.floatNoData;
        to.doubleNoData = from.doubleNoData;
        to.nativeGridFlag = from.nativeGridFlag;
        to.spareFlag = from.spareFlag;
        to.windowEnvironment = from.windowEnvironment;
        to.maskEntryIndex = from.maskEntryIndex;
    } else if (kind == kSymbolFeature) {
        const auto& from = static_cast<const FeatureSymbolEntry&>(source);
        auto& to = static_cast<FeatureSymbolEntry&>(target);
        // Both entries now use one cursor, so moving it through either entry moves it for the
        // other.
        to.cursor = from.cursor;
        to.reserved = from.reserved;
        to.workspaceKind = from.workspaceKind;
        to.featureClass = from.featureClass;
        to.valueFieldName = from.valueFieldName;
        to.reservedValue = from.reservedValue;
    } else if (kind == kSymbolTable) {
        const auto& from = static_cast<const TableSymbolEntry&>(source);
        auto& to = static_cast<TableSymbolEntry&>(target);
        to.cursor = from.cursor;
        // Copied as a plain number. Two entries may hold the same descriptor because neither frees
        // it.
        to.tableHandle = from.tableHandle;
        to.tableFlag = from.tableFlag;
        to.workspaceKind = from.workspaceKind;
        to.table = from.table;
        // A snapshot of where the shared cursor stood; later moves made through one entry do not
        // update the other's number.
        to.rowPosition = from.rowPosition;
        to.rowCount = from.rowCount;
        to.items = from.items;
    }
}

// The pointer is borrowed: no reference is added, so it is valid only while the entry keeps the
// object. Null when the field is empty or the kind is unknown.
IUnknown* FirstKindObject(const SymbolEntry& entry, LONG kind) {
    switch (kind) {
    case kSymbolRaster: return static_cast<const RasterSymbolEntry&>(entry).raster.Get();
    case kSymbolFeature: return static_cast<const FeatureSymbolEntry&>(entry).cursor.Get();
    case kSymbolTable: return static_cast<const TableSymbolEntry&>(entry).cursor.Get();
    default: return nullptr;
    }
}

}  // namespace dalk
