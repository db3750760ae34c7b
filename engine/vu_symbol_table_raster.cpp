// Raster registration, id and position conversion, the native-grid test and the plain
// properties of raster entries that the callback manager and the legacy callbacks keep
// while a statement runs.
#include "engine/symbol_host.h"
#include "engine/symbol_names.h"
#include "engine/vu_symbol_table.h"
#include "platform/bexhold/bexhold.h"
#include "platform/host/table/table.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/path.h"

namespace dalk {

using symbol::Query;

namespace {

// Reads one member of an entry through a member pointer. The preset is written before the entry is
// checked, so after E_FAIL for a bad position the caller finds the preset and not leftover memory.
// A null out-pointer is reported first, even when the position is bad too.
template <class T>
HRESULT GetField(RasterSymbolEntry* entry, T RasterSymbolEntry::*field, T* out, T preset) {
    if (!out) return E_POINTER;
    *out = preset;
    if (!entry) return E_FAIL;
    *out = entry->*field;
    return S_OK;
}

// Stores the value as it comes, without any range check, and touches no related field. Properties
// that depend on one another need a setter of their own.
template <class T>
HRESULT PutField(RasterSymbolEntry* entry, T RasterSymbolEntry::*field, T value) {
    if (!entry) return E_FAIL;
    entry->*field = value;
    return S_OK;
}

// Reads an object member as IUnknown. The out-pointer is set to null before anything can fail, so
// a caller may release it without looking at the result.
HRESULT GetObject(RasterSymbolEntry* entry, ComPtr<IUnknown> RasterSymbolEntry::*field, IUnknown** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!entry) return E_FAIL;
    return symbol::ReturnQuery((entry->*field).Get(), out);
}

// Replaces the held object; passing null empties the member. The old object is let go by the
// assignment.
HRESULT PutObject(RasterSymbolEntry* entry, ComPtr<IUnknown> RasterSymbolEntry::*field, IUnknown* object) {
    if (!entry) return E_FAIL;
    entry->*field = ComPtr<IUnknown>(object);
    return S_OK;
}

// Both out-pointers are required, even from a caller interested in one half, and both are zeroed
// before the entry is checked. Zero is also an ordinary origin, so only the result code shows a
// failure.
HRESULT GetPair(RasterSymbolEntry* entry, LONG (RasterSymbolEntry::*field)[2], LONG* a, LONG* b) {
    if (!a || !b) return E_POINTER;
    *a = *b = 0;
    if (!entry) return E_FAIL;
    *a = (entry->*field)[0];
    *b = (entry->*field)[1];
    return S_OK;
}

// Writes both halves together, so no caller can leave a pair half updated.
HRESULT PutPair(RasterSymbolEntry* entry, LONG (RasterSymbolEntry::*field)[2], LONG a, LONG b) {
    if (!entry) return E_FAIL;
    (entry->*field)[0] = a;
    (entry->*field)[1] = b;
    return S_OK;
}

// Integer cells of a raster: its properties say so, else its pixel type does.
bool IsIntegerRaster(IUnknown* raster) {
    if (ComPtr<IRasterProps> props = Query<IRasterProps>(raster)) {
        VARIANT_BOOL integer = VARIANT_FALSE;
        if (SUCCEEDED(props->get_IsInteger(&integer))) return integer != VARIANT_FALSE;
    }
    // Reached when the raster offers no properties or they do not answer; it then counts as
    // integer.
    return true;
}

}  // namespace

// Inserts an empty entry first, which gives it its id and name, and fills it afterwards. Whatever
// cannot be found out later, such as the value field or the band count, leaves a default behind
// and does not undo the registration. The integer flag and band count are worked out last, because
// they depend on the raster and value field chosen before.
HRESULT VUSymbolTable::AddRasterSymbol(IUnknown* raster, LONG band, IUnknown* object, IUnknown* secondObject,
                                       IUnknown* environment, BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!symbolName || (!raster && !object)) return E_POINTER;
        *symbolName = nullptr;
        auto fresh = std::make_unique<RasterSymbolEntry>();
        // The address is taken before the move, since the unique_ptr is empty afterwards while the
        // entry itself stays where it is.
        RasterSymbolEntry* entry = fresh.get();
        if (HRESULT hr = Insert(kSymbolRaster, std::move(fresh), symbolName, nullptr); FAILED(hr)) return hr;
        // Asking for the specific interface first means that an object which is no analysis
        // environment is not kept as one.
        entry->environment = Query<IUnknown>(Query<IRasterAnalysisEnvironment>(environment));
        entry->object = Query<IUnknown>(object);
        entry->bandNumber = band;
        if (raster) {
            LONG count = 0;
            if (ComPtr<IRasterBandCollection> bands = Query<IRasterBandCollection>(raster)) bands->get_Count(&count);
            ComPtr<IUnknown> extracted;
            // One band is cut out only when there are several to choose from. With three bands and
            // band 1, the entry holds a raster of that band alone and its band number becomes 0,
            // the only band left in it. With one band, a negative band or a failed extraction, the
            // raster is kept whole along with the band number passed in.
            if (count >= 2 && band >= 0 && SUCCEEDED(symbol::NthBandAsRaster(raster, band, extracted))) {
                entry->raster = extracted;
                entry->bandNumber = 0;
            } else {
                entry->raster = Query<IUnknown>(Query<IRaster>(raster));
            }
        }
        // The host's datasets define every band they hold, so a second object names no band here.
        if (secondObject) entry->secondObject = Query<IUnknown>(secondObject);
        // The value field: the "VALUE" field of the object's attribute table (the host's rasters
        // carry no pixel filter that would name another).
        if (ComPtr<IRasterBand> firstBand = Query<IRasterBand>(object)) {
            ComPtr<IUnknown> table;
            if (SUCCEEDED(firstBand->get_AttributeTable(&table)) && table) {
                if (ComPtr<ITable> attributes = Query<ITable>(table)) {
                    ComPtr<IFields> fields;
                    LONG at = -1;
                    // The lookup must return exactly S_OK and a position of at least 0, since a
                    // success code alone does not prove that the field was found.
                    if (SUCCEEDED(attributes->get_Fields(&fields)) && fields &&
                        fields->FindField(BString(L"VALUE"), &at) == S_OK && at >= 0) {
                        ComPtr<IField> field;
                        if (SUCCEEDED(fields->get_Field(at, &field))) entry->valueField = Query<IUnknown>(field);
                    }
                }
            }
        }
        // The sources are tried from the most direct to the least: the raster that will be read,
        // then the type of the value field, then a raster made from the object. With none of them
        // the entry counts as integer.
        bool integer = true;
        if (entry->raster) {
            integer = IsIntegerRaster(entry->raster.Get());
        } else if (ComPtr<IField> field = Query<IField>(entry->valueField)) {
            // The preset -1 matches neither integer type, so a field that does not report its type
            // is treated as floating point.
            LONG type = -1;
            field->get_Type(&type);
            integer = type == dalkFieldTypeSmallInteger || type == dalkFieldTypeInteger;
        } else {
            ComPtr<IRaster> fromObject = symbol::RasterOf(entry->object.Get());
            integer = fromObject ? IsIntegerRaster(fromObject.Get()) : true;
        }
        // Both fields use 1 for integer and 2 for float here, so GetNoDataValue starts out with
        // VT_I4 or VT_R4. Type 3 comes in only through SetNoDataValue.
        entry->integerFlag = entry->noDataType = integer ? 1 : 2;
        // Counted on the raster that was kept, so a band cut out of a larger raster is counted by
        // itself and not with its former neighbours.
        IUnknown* counted = entry->raster ? entry->raster.Get() : entry->object.Get();
        LONG count = 0;
        if (ComPtr<IRasterBandCollection> bands = symbol::BandsOf(counted)) bands->get_Count(&count);
        entry->bandCount = count;
        return S_OK;
    });
}

// The negative band can never select one, and with no raster passed there is none to cut from. It
// stays in the entry as its band number.
HRESULT VUSymbolTable::AddRasterSymbolDefault(IUnknown* object, IUnknown* secondObject, IUnknown* environment,
                                              BSTR* symbolName) {
    return AddRasterSymbol(nullptr, -99, object, secondObject, environment, symbolName);
}

// Registers a raster that is known by name only. The entry is filled before it is inserted, the
// reverse of AddRasterSymbol, and gets neither object nor raster, so its texts and the native-grid
// test work from workspace and name.
HRESULT VUSymbolTable::AddRaster(IWorkspace* workspace, BSTR name, LONG bandCount, LONG pixelType, VARIANT value,
                                 BSTR* symbolName) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!workspace || !symbolName) return E_POINTER;
        *symbolName = nullptr;
        auto fresh = std::make_unique<RasterSymbolEntry>();
        RasterSymbolEntry* entry = fresh.get();
        entry->bandCount = bandCount;
        entry->name = symbol::Text(name);
        entry->pixelType = pixelType;
        entry->symbolValue = value;
        entry->workspace = Query<IWorkspace>(workspace);
        return Insert(kSymbolRaster, std::move(fresh), symbolName, nullptr);
    });
}

HRESULT VUSymbolTable::AddRasterReserved(IUnknown* first, LONG, LONG, LONG, BSTR* last) {
    if (!first || !last) return E_POINTER;
    return E_NOTIMPL;
}

// Searches the list, because a position cannot be computed from an id: erasing an entry moves the
// later ones down while their ids stay. After position 0 is erased, the raster that was at 1 is
// found at 0 under its old id. Ids below the raster range are refused without a search.
HRESULT VUSymbolTable::IndexFromId(LONG id, LONG* index) {
    if (!index) return E_POINTER;
    *index = -1;
    if (id < kFirstRasterId || m_rasters.empty()) return E_FAIL;
    for (size_t i = 0; i < m_rasters.size(); ++i)
        if (m_rasters[i]->id == id) {
            *index = static_cast<LONG>(i);
            return S_OK;
        }
    return E_FAIL;
}

HRESULT VUSymbolTable::IsNonRasterId(LONG number, VARIANT_BOOL* is) {
    if (!is) return E_POINTER;
    *is = number < kFirstRasterId ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

// Goes from id to position and then through GetSymbolName, so the way a name is put together stays
// in one place.
HRESULT VUSymbolTable::GetSymbolNameFromId(LONG id, BSTR* symbolName) {
    if (!symbolName) return E_POINTER;
    *symbolName = nullptr;
    LONG index = -1;
    if (FAILED(IndexFromId(id, &index))) return E_FAIL;
    return GetSymbolName(index, kSymbolRaster, symbolName);
}

HRESULT VUSymbolTable::IdFromIndex(LONG index, LONG* id) {
    if (!id) return E_POINTER;
    *id = -1;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    *id = entry->id;
    return S_OK;
}

// Answers from the stored flag if it is set, else works it out. A raster known by workspace is
// judged by its name alone, without opening it; one registered as an object is judged by its
// dataset.
HRESULT VUSymbolTable::IsNativeGrid(LONG index, VARIANT_BOOL* is) {
    return symbol::Guarded([&]() -> HRESULT {
        if (!is) return E_POINTER;
        *is = VARIANT_FALSE;
        RasterSymbolEntry* entry = RasterAt(index);
        if (!entry) return E_FAIL;
        if (entry->nativeGridFlag) {
            *is = entry->nativeGridFlag;
            return S_OK;
        }
        bool grid = false;
        if (entry->workspace) {
            // A geodatabase and a URL can hold names without an extension too, so both are ruled
            // out before the extension test. They return false without storing anything.
            if (symbol::Answers(entry->workspace.Get(), uuidof<IGeodatabaseWorkspace>())) return S_OK;
            if (symbol::ContainsUrl(entry->name)) return S_OK;
            // In what remains, a name without an extension marks a grid: "elev" gives true,
            // "elev.tif" gives false.
            grid = FileSystemPath(entry->name.c_str()).GetExtension().IsEmpty();
        } else {
            IUnknown* object = entry->raster ? entry->raster.Get() : entry->object.Get();
            grid = GEOUTIL_IsDalkGrids(Query<IGeoDataset>(object).Get());
        }
        *is = grid ? VARIANT_TRUE : VARIANT_FALSE;
        // Only a true answer is really remembered. False is stored as 0, the same as undecided, so
        // it is worked out again on each call and can change once the entry changes.
        entry->nativeGridFlag = *is;
        return S_OK;
    });
}

HRESULT VUSymbolTable::put_NativeGridFlag(LONG index, SHORT flag) {
    return PutField(RasterAt(index), &RasterSymbolEntry::nativeGridFlag, flag);
}

HRESULT VUSymbolTable::get_SpareFlag(LONG index, SHORT* flag) {
    return GetField(RasterAt(index), &RasterSymbolEntry::spareFlag, flag, SHORT(0));
}

// Looks at the entry's object only and never at its raster; GetGeoDatasetEx is the one that falls
// back on the raster.
HRESULT VUSymbolTable::GetGeoDataset(LONG index, IGeoDataset** dataset) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    if (!entry->object) return S_OK;
    return symbol::ReturnQuery(entry->object.Get(), dataset);
}

// On success the caller owns the returned reference and has to release it. An object that does not
// offer the dataset interface passes its own error code through.
HRESULT VUSymbolTable::GetGeoDatasetEx(LONG index, SHORT selector, IGeoDataset** dataset) {
    if (!dataset) return E_POINTER;
    *dataset = nullptr;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    IUnknown* chosen = selector == 0 ? (entry->object ? entry->object.Get() : entry->raster.Get())
                                     : (entry->raster ? entry->raster.Get() : entry->object.Get());
    if (!chosen) return E_FAIL;
    return chosen->QueryInterface(uuidof<IGeoDataset>(), reinterpret_cast<void**>(dataset));
}

HRESULT VUSymbolTable::GetRasterAt(LONG index, IRaster** raster) {
    if (!raster) return E_POINTER;
    *raster = nullptr;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    return symbol::ReturnQuery(entry->raster.Get(), raster);
}

// Replaces the raster alone. Integer flag, band count and band number stay as registration left
// them, so a raster of another type or band count needs those updated separately.
HRESULT VUSymbolTable::SetRasterAt(LONG index, IUnknown* raster) {
    return PutObject(RasterAt(index), &RasterSymbolEntry::raster, raster);
}

HRESULT VUSymbolTable::get_SecondRaster(LONG index, IUnknown** object) {
    return GetObject(RasterAt(index), &RasterSymbolEntry::secondRaster, object);
}
HRESULT VUSymbolTable::put_SecondRaster(LONG index, IUnknown* object) {
    return PutObject(RasterAt(index), &RasterSymbolEntry::secondRaster, object);
}
HRESULT VUSymbolTable::get_CachedPixelBlock(LONG index, IUnknown** object) {
    return GetObject(RasterAt(index), &RasterSymbolEntry::cachedPixelBlock, object);
}
// Leaves the block state alone. A state stored for the former block is hidden while no block is
// set and is reported again for the next one, so set the state after changing the block.
HRESULT VUSymbolTable::put_CachedPixelBlock(LONG index, IUnknown* object) {
    return PutObject(RasterAt(index), &RasterSymbolEntry::cachedPixelBlock, object);
}
HRESULT VUSymbolTable::get_ExtraObject(LONG index, IUnknown** object) {
    return GetObject(RasterAt(index), &RasterSymbolEntry::extraObject, object);
}
HRESULT VUSymbolTable::put_ExtraObject(LONG index, IUnknown* object) {
    return PutObject(RasterAt(index), &RasterSymbolEntry::extraObject, object);
}
HRESULT VUSymbolTable::get_WindowSource(LONG index, IUnknown** object) {
    return GetObject(RasterAt(index), &RasterSymbolEntry::windowSource, object);
}
HRESULT VUSymbolTable::put_WindowSource(LONG index, IUnknown* object) {
    return PutObject(RasterAt(index), &RasterSymbolEntry::windowSource, object);
}

// Clears the caller's variant before checking the position, so after E_FAIL it is empty and not
// stale.
HRESULT VUSymbolTable::get_SymbolValue(LONG index, VARIANT* value) {
    if (!value) return E_POINTER;
    VariantClear(value);
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    return VariantCopy(value, &entry->symbolValue);
}

// The old value is cleared before the new one is read. If the array element cannot be fetched, the
// entry is left with an empty value and not with its former one.
HRESULT VUSymbolTable::put_SymbolValue(LONG index, VARIANT value) {
    return symbol::Guarded([&]() -> HRESULT {
        RasterSymbolEntry* entry = RasterAt(index);
        if (!entry) return E_FAIL;
        entry->symbolValue.Clear();
        // An array of 5, 7 and 9 is reduced to 5. An array type with a null array pointer has no
        // element to fetch and goes to the plain copy below.
        if ((value.vt & VT_ARRAY) && value.parray) {
            // Only the first element of an array (one value per band) is kept.
            VariantHolder first;
            if (HRESULT hr = GetSafeArrayElement(value, 0, &first); FAILED(hr)) return hr;
            return VariantCopy(&entry->symbolValue, &first);
        }
        return VariantCopy(&entry->symbolValue, &value);
    });
}

// After a bad position the type reads -1, which keeps a failure apart from a type numbered 0.
HRESULT VUSymbolTable::get_PixelType(LONG index, LONG* type) {
    return GetField(RasterAt(index), &RasterSymbolEntry::pixelType, type, LONG(-1));
}
HRESULT VUSymbolTable::put_PixelType(LONG index, LONG type) {
    return PutField(RasterAt(index), &RasterSymbolEntry::pixelType, type);
}

// A state describes a cached block, so without one the answer is 0 whatever the entry still has
// stored.
HRESULT VUSymbolTable::get_BlockState(LONG index, SHORT* state) {
    if (!state) return E_POINTER;
    *state = 0;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    if (entry->cachedPixelBlock) *state = entry->blockState;
    return S_OK;
}

// Asks for more than the getter does: blocks must be in use as well as cached. Switching block use
// off later therefore stops new states, but the last one stays readable while the block is held.
HRESULT VUSymbolTable::put_BlockState(LONG index, SHORT state) {
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    if (entry->useRasterBlocks && entry->cachedPixelBlock) entry->blockState = state;
    return S_OK;
}

HRESULT VUSymbolTable::get_UseRasterBlocks(LONG index, SHORT* use) {
    return GetField(RasterAt(index), &RasterSymbolEntry::useRasterBlocks, use, SHORT(0));
}
HRESULT VUSymbolTable::put_UseRasterBlocks(LONG index, SHORT use) {
    return PutField(RasterAt(index), &RasterSymbolEntry::useRasterBlocks, use);
}
HRESULT VUSymbolTable::get_RowCacheValid(LONG index, LONG* state) {
    return GetField(RasterAt(index), &RasterSymbolEntry::rowCacheValid, state, LONG(0));
}
HRESULT VUSymbolTable::put_RowCacheValid(LONG index, LONG state) {
    return PutField(RasterAt(index), &RasterSymbolEntry::rowCacheValid, state);
}
// Read and write origins are two separate pairs, so moving the block being read does not disturb
// the position of the block being written.
HRESULT VUSymbolTable::GetReadBlockOrigin(LONG index, LONG* column, LONG* row) {
    return GetPair(RasterAt(index), &RasterSymbolEntry::readBlockOrigin, column, row);
}
HRESULT VUSymbolTable::PutReadBlockOrigin(LONG index, LONG column, LONG row) {
    return PutPair(RasterAt(index), &RasterSymbolEntry::readBlockOrigin, column, row);
}
HRESULT VUSymbolTable::GetSizePair(LONG index, LONG* width, LONG* height) {
    return GetPair(RasterAt(index), &RasterSymbolEntry::sizePair, width, height);
}
HRESULT VUSymbolTable::PutSizePair(LONG index, LONG width, LONG height) {
    return PutPair(RasterAt(index), &RasterSymbolEntry::sizePair, width, height);
}
HRESULT VUSymbolTable::GetWriteBlockOrigin(LONG index, LONG* column, LONG* row) {
    return GetPair(RasterAt(index), &RasterSymbolEntry::writeBlockOrigin, column, row);
}
HRESULT VUSymbolTable::PutWriteBlockOrigin(LONG index, LONG column, LONG row) {
    return PutPair(RasterAt(index), &RasterSymbolEntry::writeBlockOrigin, column, row);
}
// Independent of the row cache state: storing another first row does not mark the cache invalid,
// so a caller changes both when it moves the cache.
HRESULT VUSymbolTable::get_RowCacheFirstRow(LONG index, LONG* row) {
    return GetField(RasterAt(index), &RasterSymbolEntry::rowCacheFirstRow, row, LONG(0));
}
HRESULT VUSymbolTable::put_RowCacheFirstRow(LONG index, LONG row) {
    return PutField(RasterAt(index), &RasterSymbolEntry::rowCacheFirstRow, row);
}
HRESULT VUSymbolTable::get_SpareValue1(LONG index, LONG* value) {
    return GetField(RasterAt(index), &RasterSymbolEntry::spareValue1, value, LONG(0));
}
HRESULT VUSymbolTable::put_SpareValue1(LONG index, LONG value) {
    return PutField(RasterAt(index), &RasterSymbolEntry::spareValue1, value);
}
HRESULT VUSymbolTable::get_SpareValue2(LONG index, LONG* value) {
    return GetField(RasterAt(index), &RasterSymbolEntry::spareValue2, value, LONG(0));
}
HRESULT VUSymbolTable::put_SpareValue2(LONG index, LONG value) {
    return PutField(RasterAt(index), &RasterSymbolEntry::spareValue2, value);
}

// Checks the position before the pointer, so a bad position gives E_FAIL even with a null pointer.
// Nothing is written on failure, and the caller's variable keeps its old content.
HRESULT VUSymbolTable::get_EngineOption(LONG index, LONG* option) {
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    if (!option) return E_POINTER;
    *option = entry->engineOption;
    return S_OK;
}
HRESULT VUSymbolTable::put_EngineOption(LONG index, LONG option) {
    // Lets a caller without a raster entry set the option without treating that as an error. A
    // position past the end of the list still gives E_FAIL.
    if (index < 0) return S_OK;
    return PutField(RasterAt(index), &RasterSymbolEntry::engineOption, option);
}
// Behaves like get_EngineOption on failure: the mode is left unwritten, so the result must be
// checked before it is used.
HRESULT VUSymbolTable::get_IOMode(LONG index, LONG* mode) {
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    if (!mode) return E_POINTER;
    *mode = entry->ioMode;
    return S_OK;
}
HRESULT VUSymbolTable::put_IOMode(LONG index, LONG mode) {
    return PutField(RasterAt(index), &RasterSymbolEntry::ioMode, mode);
}
HRESULT VUSymbolTable::get_StoredValueBits(LONG index, LONG* bits) {
    if (!bits) return E_POINTER;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    *bits = entry->storedValueBits;
    return S_OK;
}
HRESULT VUSymbolTable::put_StoredValueBits(LONG index, LONG bits) {
    return PutField(RasterAt(index), &RasterSymbolEntry::storedValueBits, bits);
}

// The entry has one slot for each type, and the stored type tells which of them is valid. The
// variant is cleared first, so a type outside 1 to 3 returns success with an empty variant.
HRESULT VUSymbolTable::GetNoDataValue(LONG index, LONG* type, VARIANT* value) {
    if (!type || !value) return E_POINTER;
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    *type = entry->noDataType;
    VariantClear(value);
    switch (entry->noDataType) {
    case 1: value->vt = VT_I4; value->lVal = entry->intNoData; break;
    case 2: value->vt = VT_R4; value->fltVal = entry->floatNoData; break;
    case 3: value->vt = VT_R8; value->dblVal = entry->doubleNoData; break;
    default: break;
    }
    return S_OK;
}

// The new type is stored last, after the conversion has succeeded, so type and value change
// together or not at all. Only the slot of the given type is written.
HRESULT VUSymbolTable::SetNoDataValue(LONG index, LONG type, VARIANT value) {
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    VariantHolder held(value);
    HRESULT hr = S_OK;
    switch (type) {
    case 1: { int32_t v = 0; hr = held.ToInt32(&v); if (SUCCEEDED(hr)) entry->intNoData = v; break; }
    case 2: { float v = 0; hr = held.ToFloat(&v); if (SUCCEEDED(hr)) entry->floatNoData = v; break; }
    case 3: { double v = 0; hr = held.ToDouble(&v); if (SUCCEEDED(hr)) entry->doubleNoData = v; break; }
    // An unlisted type converts nothing but is still stored below; GetNoDataValue then reports
    // that type with an empty value.
    default: break;
    }
    if (FAILED(hr)) return hr;  // a value that does not convert leaves type and value as they were
    entry->noDataType = type;
    return S_OK;
}

HRESULT VUSymbolTable::get_WindowEnvironment(LONG index, IUnknown** environment) {
    return GetObject(RasterAt(index), &RasterSymbolEntry::windowEnvironment, environment);
}

// Erases the mask entry that belongs to this one. The link is reset before the erase, so it never
// names a position that is already gone. A missing mask and an entry that names itself are left
// alone, as the latter would destroy the very entry being worked on. Rasters behind the erased one
// move down, so positions read earlier are stale after this call.
HRESULT VUSymbolTable::DropMaskEntry(RasterSymbolEntry* entry) {
    LONG mask = entry->maskEntryIndex;
    entry->maskEntryIndex = -1;
    if (mask < 0 || !RasterAt(mask) || RasterAt(mask) == entry) return S_OK;
    EraseAt(kSymbolRaster, mask);
    return S_OK;
}

HRESULT VUSymbolTable::putref_WindowEnvironment(LONG index, IUnknown* environment) {
    // The entry is held by address: dropping its mask entry may move it to another position.
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    // The mask goes together with the environment it was kept for; the new environment starts
    // without one.
    DropMaskEntry(entry);
    if (entry->windowEnvironment) {
        entry->windowEnvironment.Reset();
        DropMaskEntry(entry);
    }
    // Null is allowed and leaves the entry with neither a window environment nor a mask.
    entry->windowEnvironment = ComPtr<IUnknown>(environment);
    return S_OK;
}

// After E_FAIL the value is 0, not the -1 that stands for "no mask", so it must not be taken for
// position 0 without checking the result.
HRESULT VUSymbolTable::get_MaskEntryIndex(LONG index, LONG* maskIndex) {
    return GetField(RasterAt(index), &RasterSymbolEntry::maskEntryIndex, maskIndex, LONG(0));
}

HRESULT VUSymbolTable::put_MaskEntryIndex(LONG index, LONG maskIndex) {
    RasterSymbolEntry* entry = RasterAt(index);
    if (!entry) return E_FAIL;
    // Looked up before the old mask is erased, while the caller's position is still right.
    RasterSymbolEntry* newMask = RasterAt(maskIndex);
    DropMaskEntry(entry);
    // The new mask keeps its identity when dropping the old one moved it down.
    LONG at = -1;
    for (size_t i = 0; newMask && i < m_rasters.size(); ++i)
        if (m_rasters[i].get() == newMask) at = static_cast<LONG>(i);
    // If the old mask is at 2 and the new one at 4, the erase moves the new one to 3, and 3 is
    // stored. A position that names no entry is stored as given, so passing -1 simply removes the
    // link.
    entry->maskEntryIndex = newMask ? at : maskIndex;
    return S_OK;
}

}  // namespace dalk
