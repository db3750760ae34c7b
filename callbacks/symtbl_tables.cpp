// The grid symbol-table callbacks for raster facts, statistics, value tables, INFO-style
// items and id tests. Each callback makes the calling thread's callback manager or symbol
// table by CLSID, calls one or two methods and answers the code of its convention
// (legacy_conventions.h); no exception leaves a callback.
#include "callbacks/symtbl_tables.h"

#include "callbacks/callback_frame.h"
#include "callbacks/legacy_conventions.h"
#include "callbacks/table_records.h"
#include "callbacks/vu_callback_manager.h"
#include "engine/vu_symbol_table_interfaces.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table.h"
#include "platform/host/table/table_host.h"
#include "platform/legacy/dravis/symtbl_slots.h"
#include "platform/legacy/fendal/info_records.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/conversion_log.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

namespace dalk {
namespace {
using namespace legacy_result;

using callbacks::Guard;
using callbacks::ThreadObject;

// These four accessors cover two classes: the callback manager here, and the symbol table through
// the three below. The symbol-table views share one class id, and callbacks rely on that by taking
// an index from one view and using it on another.
ComPtr<IVUTableIOCallbacks> TableIO() { return ThreadObject<IVUTableIOCallbacks>(kClsidVUCallbackManager); }
ComPtr<IVUSymbolTable> Symbols() { return ThreadObject<IVUSymbolTable>(kClsidVUSymbolTable); }
ComPtr<IVURasterSymbolTable> RasterSymbols() { return ThreadObject<IVURasterSymbolTable>(kClsidVUSymbolTable); }
ComPtr<IVUTableSymbolTable> TableSymbols() { return ThreadObject<IVUTableSymbolTable>(kClsidVUSymbolTable); }

// The table methods through the thread's IVUTableIOCallbacks; E_FAIL without one.
template <class Fn>
HRESULT WithTableIO(Fn&& call) {
    // A missing manager becomes E_FAIL, so callers turn it into their answer the same way as a
    // failed method call and need no null test of their own.
    ComPtr<IVUTableIOCallbacks> io = TableIO();
    return io ? call(io.Get()) : E_FAIL;
}

// Both ends of the range count as table ids. The item and record callbacks hand any id outside it
// to the INFO library functions instead.
bool IsTableId(int32_t id) { return id >= kFirstTableId && id <= kLastTableId; }

// A null symbol table, a failed lookup and a lookup that leaves the index alone all give -1, so
// callers can pass the pointer untested and check just for a negative index.
LONG RasterIndexByName(IVUSymbolTable* symbols, const char* name) {
    LONG kind = kSymbolRaster, index = -1;
    if (!symbols || FAILED(symbols->Find(BString(name), &kind, &index))) return -1;
    return index;
}

// The id counterpart of RasterIndexByName, with the same tolerance for a null table and the same
// -1 for no index.
LONG RasterIndexOfId(IVURasterSymbolTable* rasters, int32_t id) {
    LONG index = -1;
    if (!rasters || FAILED(rasters->IndexFromId(id, &index))) return -1;
    return index;
}

// ---- raster facts ----

int32_t RasterExtent(const char* name, double* box) {
    // The answer on success is the HRESULT of QueryCoords itself, so S_OK gives 0 here, whereas
    // RasterFacts answers 1. The box must have room for four doubles.
    return Guard(-1, [&] {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        const LONG index = RasterIndexByName(symbols.Get(), name);
        // The symbols pointer is not tested here because RasterIndexByName already answers -1 for
        // a null one.
        if (!rasters || !box || index < 0) return -1;
        ComPtr<IGeoDataset> dataset;
        if (FAILED(rasters->GetGeoDataset(index, &dataset)) || !dataset) {
            // When the symbol gives no dataset directly, the raster object itself is asked for its
            // IGeoDataset interface. If that fails too, the dataset stays null and the next test
            // ends the call.
            ComPtr<IRaster> raster;
            if (SUCCEEDED(rasters->GetRasterAt(index, &raster)) && raster) raster.As(dataset);
        }
        if (!dataset) return -1;
        ComPtr<IEnvelope> extent;
        // The extent is checked before any coordinate is copied, so a missing or invalid extent
        // leaves the caller's box as it was.
        if (FAILED(dataset->get_Extent(&extent)) || !extent || !GEOUTIL_IsValidExtent(extent.Get(), false)) return -1;
        return static_cast<int32_t>(extent->QueryCoords(&box[0], &box[1], &box[2], &box[3]));
    });
}

int32_t PutIOMode(int32_t id, int32_t mode) {
    return Guard(-1, [&] {
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        LONG index = -1;
        if (!rasters || FAILED(rasters->IndexFromId(id, &index))) return -1;
        return ExactStatus(rasters->put_IOMode(index, mode));
    });
}

// Fills two entries of the record, 3 and 4, and leaves the others alone, so the record must have
// at least five integers. The cell size needs two doubles.
int32_t RasterFacts(const char* name, int32_t* record, double* cellSize) {
    return Guard(-1, [&] {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        // The lookup is done here rather than through RasterIndexByName because the kind is needed
        // afterwards: Find takes it by address, and get_IntegerFlag is then given whatever it
        // holds.
        LONG kind = kSymbolRaster, index = -1;
        if (!symbols || !rasters || !record || !cellSize || FAILED(symbols->Find(BString(name), &kind, &index)) ||
            index < 0)
            return -1;
        // Both start at zero, so the record never receives an uninitialised number when a getter
        // leaves its output unset.
        LONG flag = 0, bits = 0;
        symbols->get_IntegerFlag(index, kind, &flag);
        rasters->get_StoredValueBits(index, &bits);
        record[4] = flag;
        record[3] = bits;
        rasters->GetCellSize(index, &cellSize[0], &cellSize[1]);
        return 1;
    });
}

int32_t GetStatistics(const char* name, double* minimum, double* maximum, double* mean, double* deviation) {
    return Guard(-1, [&] {
        return ZeroStatus(WithTableIO([&](IVUTableIOCallbacks* io) {
            return io->GetStatistic(BString(name), minimum, maximum, mean, deviation);
        }));
    });
}

int32_t PutStatistics(const char* name, double minimum, double maximum, double mean, double deviation) {
    return Guard(-1, [&] {
        return ZeroStatus(WithTableIO([&](IVUTableIOCallbacks* io) {
            return io->PutStatistic(BString(name), minimum, maximum, mean, deviation);
        }));
    });
}

int32_t HasRasterTable(const char* name) {
    // This is a yes or no question, so every failure counts as no: the answer is 0, not the -1
    // used by the neighbouring callbacks.
    return Guard(0, [&] {
        ComPtr<IVUCallbackManager> manager = ThreadObject<IVUCallbackManager>(kClsidVUCallbackManager);
        ComPtr<IUnknown> raster;
        // The whole && chain is the condition of the ?: operator. A successful call that hands
        // back a null object therefore still answers 0.
        return manager && SUCCEEDED(manager->GetRasterByName(BString(name), 0, &raster)) && raster ? 1 : 0;
    });
}

// ---- value tables ----

int32_t OpenValueTable(const char* name, int32_t mode, ValueTableHandle* handle) {
    return Guard(-1, [&] {
        return ZeroStatus(WithTableIO([&](IVUTableIOCallbacks* io) { return io->OpenValueTable(BString(name), mode, handle); }));
    });
}

int32_t CloseValueTable(ValueTableHandle* handle) {
    return Guard(-1, [&] {
        return ZeroStatus(WithTableIO([&](IVUTableIOCallbacks* io) { return io->CloseValueTable(handle); }));
    });
}

// The common body for slots 69 to 71. Either output may be null, which lets ValueTableValue and
// ValueTableCount each ask for one half of the pair.
int32_t ValueTableItems(ValueTableHandle* handle, int32_t record, int32_t* value, int32_t* count) {
    return Guard(-1, [&] {
        LONG scratchValue = 0, scratchCount = 0;
        return ZeroStatus(WithTableIO([&](IVUTableIOCallbacks* io) {
            return io->GetValueTableItems(handle, record, value ? value : &scratchValue, count ? count : &scratchCount);
        }));
    });
}
int32_t ValueTableValue(ValueTableHandle* handle, int32_t record, int32_t* value) {
    return ValueTableItems(handle, record, value, nullptr);
}
int32_t ValueTableCount(ValueTableHandle* handle, int32_t record, int32_t* count) {
    return ValueTableItems(handle, record, nullptr, count);
}

int32_t CreateValueTable(const char* name, const ValueTableHandle* templateHandle, ValueTableHandle* handle) {
    return Guard(-1, [&] {
        return ZeroStatus(WithTableIO([&](IVUTableIOCallbacks* io) {
            return io->CreateValueTable(BString(name), templateHandle, handle);
        }));
    });
}

// The common body for slots 73 and 74, whose functions differ in nothing but the flag they pass.
// The definition's integers are read in place as an ItemDefinition, so the caller's array must
// have that layout and size.
int32_t AddValueTableItemOf(ValueTableHandle* handle, const char* item, const char* text, const int32_t* definition,
                            VARIANT_BOOL flag) {
    return Guard(-1, [&] {
        return ZeroStatus(WithTableIO([&](IVUTableIOCallbacks* io) {
            return io->AddValueTableItem(handle, BString(item), BString(text), flag,
                                         reinterpret_cast<const ItemDefinition*>(definition));
        }));
    });
}
int32_t AddValueTableItem(ValueTableHandle* handle, const char* item, const char* text, const int32_t* definition) {
    return AddValueTableItemOf(handle, item, text, definition, VARIANT_TRUE);
}
int32_t AddValueTableItem2(ValueTableHandle* handle, const char* item, const char* text, const int32_t* definition) {
    return AddValueTableItemOf(handle, item, text, definition, VARIANT_FALSE);
}

// The record number goes through unchanged here, unlike in PutItemValue, which shifts it by one.
int32_t PutValueTableRecord(ValueTableHandle* handle, int32_t record, const void* buffer) {
    return Guard(-1, [&] {
        return ZeroStatus(
            WithTableIO([&](IVUTableIOCallbacks* io) { return io->PutValueTableRecord(handle, record, buffer); }));
    });
}

int32_t PutItemValue(ValueTableHandle* handle, int32_t record, const int32_t* definition, double value,
                     const char* text) {
    return Guard(-1, [&] {
        return ZeroStatus(WithTableIO([&](IVUTableIOCallbacks* io) {
            // Callers count records from 1 and the method is given a number from 0: record 5
            // becomes 4 and record 1 becomes 0. Zero and negative numbers also become 0, so they
            // address the same record as 1.
            return io->PutItemValue(handle, record >= 1 ? record - 1 : 0,
                                    reinterpret_cast<const ItemDefinition*>(definition), value, BString(text));
        }));
    });
}

// ---- bands ----

int32_t BandCount(int32_t id) {
    return Guard(-1, [&] {
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        const LONG index = RasterIndexOfId(rasters.Get(), id);
        if (index < 0) return -1;
        LONG count = 0;
        // The entry asked for with 0 is used as the number of bands, here and in
        // ForEachBandStatistics. Keep the two in step.
        const HRESULT hr = rasters->GetFlags(index, 0, &count);
        return PlainValue(hr, count);
    });
}

// Band numbers run from 1, so a raster with three bands gives 1, 2, 3 and the answer 3. The array
// must have room for the count that BandCount reports.
int32_t BandNumbers(int32_t id, int32_t* numbers) {
    return Guard(-1, [&] {
        // BandCount answers -1 on failure, so the single test below covers both an unknown id and
        // a raster without bands.
        const int32_t n = BandCount(id);
        if (n < 1 || !numbers) return -1;
        for (int32_t i = 0; i < n; ++i) numbers[i] = i + 1;
        return n;
    });
}

// Calls fn(band, a, b, c, d) for every band's statistics; -1 at the first failure.
template <class Fn>
int32_t ForEachBandStatistics(int32_t id, Fn&& fn) {
    ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
    const LONG index = RasterIndexOfId(rasters.Get(), id);
    if (index < 0) return -1;
    // The band collection is requested as a precondition: a dataset that does not offer that
    // interface is refused before fn is called for any band.
    ComPtr<IGeoDataset> dataset;
    ComPtr<IRasterBandCollection> bands;
    if (FAILED(rasters->GetGeoDatasetEx(index, -1, &dataset)) || !dataset || FAILED(dataset.As(bands)) || !bands)
        return -1;
    LONG count = 0;
    rasters->GetFlags(index, 0, &count);
    for (LONG k = 0; k < count; ++k) {
        // Bands are handed to fn as they are read, counted from 0. If the third band fails, the
        // first two have already been delivered, so on -1 the caller's arrays may be partly
        // filled.
        double a = 0, b = 0, c = 0, d = 0;
        // The band's statistics are computed when it has none yet.
        if (FAILED(rasters->GetBandStatistics(index, k, &a, &b, &c, &d))) return -1;
        fn(k, a, b, c, d);
    }
    return 1;
}

int32_t BandStatistics(int32_t id, double* a, double* b, double* c, double* d) {
    return Guard(-1, [&] {
        // All four arrays are required, and this is settled before the first band is read. Each
        // needs one entry per band, since the zero-based band number is the subscript.
        if (!a || !b || !c || !d) return -1;
        return ForEachBandStatistics(id, [&](LONG k, double va, double vb, double vc, double vd) {
            a[k] = va;
            b[k] = vb;
            c[k] = vc;
            d[k] = vd;
        });
    });
}

int32_t OneBandStatistic(int32_t id, int32_t which, double* out) {
    return Guard(-1, [&] {
        // The selector runs from 1 to 4 and is checked here because it becomes a subscript below:
        // 3 picks values[2], the third number that BandStatistics would return.
        if (!out || which < 1 || which > 4) return -1;
        return ForEachBandStatistics(id, [&](LONG k, double va, double vb, double vc, double vd) {
            const double values[4] = {va, vb, vc, vd};
            out[k] = values[which - 1];
        });
    });
}

int32_t BandTexts(const char* name, int32_t count, const int32_t* bandNumbers, char** texts) {
    return Guard(-1, [&] {
        ComPtr<IVUSymbolTable> symbols = Symbols();
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        if (!symbols || !rasters || RasterIndexByName(symbols.Get(), name) < 0) return -1;
        BString symbol(name);
        LONG bandCount = 0;
        SHORT noDataset = 0;
        // The noDataset answer matters below, where it helps choose between the two text requests.
        rasters->GetBandCountByName(symbol, &bandCount, &noDataset);
        // A request for no bands succeeds even with null arrays, because this comes before the
        // pointer test. The name must still be that of a known raster.
        if (count < 1) return 1;
        if (!bandNumbers || !texts) return -1;
        for (int32_t k = 0; k < count; ++k) {
            // Each text gets its own 256-byte buffer, which passes to the caller through the
            // array. Buffers made before a later band fails stay there too.
            texts[k] = static_cast<char*>(CAllocate1(256, 1));
            if (!texts[k]) return -1;
            VariantHolder band;
            band.vt = VT_I4;
            // Callers use the numbering of BandNumbers, from 1, while the symbol table is asked
            // for bands from 0: band 3 is requested as 2.
            band.lVal = bandNumbers[k] - 1;
            VariantHolder list;
            list.vt = VT_I4;
            list.lVal = 255;
            BString text;
            // The count here is the number of texts requested, not the number of bands in the
            // raster. Without a dataset, six texts take the GetDatasetInfo route with its extra
            // path argument, while five take the other.
            if (noDataset && count > 5) {
                VariantHolder shortPath;
                shortPath.vt = VT_I4;
                shortPath.lVal = 0;
                symbols->GetDatasetInfo(symbol, kSymbolRaster, &text, shortPath, band, list, vtMissing);
            } else {
                symbols->GetDatasetInfo2(symbol, kSymbolRaster, &text, band, list, vtMissing);
            }
            // The results of the two requests are not looked at. An empty text is the sign of
            // failure, and one such band ends the whole call with -1.
            if (text.IsEmpty()) return -1;
            std::string narrow = String816Helper::convert(ShortenBandText(std::wstring(text.c_str())).c_str());
            // Wide characters that take several bytes are shortened again on the bytes.
            narrow = ShortenBandText(narrow);
            // The text is passed as an argument, not as the format, so a percent sign in a name is
            // copied literally. At most 255 bytes and the terminator are written.
            std::snprintf(texts[k], 256, "%s", narrow.c_str());
        }
        return 1;
    });
}

// Reads back the mode that PutIOMode sets, finding the raster by the same id lookup.
int32_t IOModeOfId(int32_t id) {
    return Guard(-1, [&] {
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        const LONG index = RasterIndexOfId(rasters.Get(), id);
        if (index < 0) return -1;
        LONG mode = -1;
        const HRESULT hr = rasters->get_IOMode(index, &mode);
        return PlainValue(hr, mode);
    });
}

int32_t Flag2OfId(int32_t id) {
    return Guard(-1, [&] {
        // Two views are needed because the id is resolved by the raster interface and the flag is
        // read from the general one, with the same index.
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        ComPtr<IVUSymbolTable> symbols = Symbols();
        const LONG index = RasterIndexOfId(rasters.Get(), id);
        if (index < 0 || !symbols) return -1;
        LONG value = -1;
        const HRESULT hr = symbols->get_Flag2(index, kSymbolRaster, &value);
        return PlainValue(hr, value);
    });
}

// ---- INFO-style items and records ----

int32_t ItemLookup(int32_t id, const char* item, int32_t* definition, int32_t a4) {
    // Ids outside the table range go straight to the INFO library, and its answer is returned
    // unchanged. The last argument matters on this path alone.
    if (!IsTableId(id)) return infex2C(id, item, definition, a4);
    return Guard(0, [&] {
        if (!definition) return 0;
        // The search works on a local definition, so the caller's copy is written just when an
        // item has been found and stays as it was on 0.
        ItemDefinition found{-1, -1, -1, -1, -1};
        BString name(item);
        ComPtr<IVUTableSymbolTable> tables = TableSymbols();
        // The symbol table is asked first and the callback manager second. The second is tried
        // whenever the first is unavailable or fails, and either one finding the item is enough.
        bool ok = tables && SUCCEEDED(tables->FindItem(id, name, &found));
        if (!ok) ok = SUCCEEDED(WithTableIO([&](IVUTableIOCallbacks* io) { return io->FindItem(id, name, &found); }));
        if (!ok) return 0;
        // Copies the whole structure into the caller's integers, so the array must be at least as
        // large as an ItemDefinition.
        std::memcpy(definition, &found, sizeof found);
        return 1;
    });
}

int32_t NextRecord(int32_t id, int32_t a2, void* buffer) {
    // The second argument is used by the INFO library alone. For a table id the method is given
    // just the id and the buffer.
    if (!IsTableId(id)) return infgetC(id, a2, buffer);
    return Guard(-1, [&] {
        return ZeroStatus(WithTableIO([&](IVUTableIOCallbacks* io) { return io->ReadNextRecord(id, buffer); }));
    });
}

int32_t PutRecord(int32_t id, int32_t record, const void* buffer, int32_t a4) {
    // The last argument reaches the INFO library alone; the table path passes a fixed VARIANT_TRUE
    // instead.
    if (!IsTableId(id)) return infputC(id, record, buffer, a4);
    return Guard(-1, [&] {
        return ZeroStatus(
            WithTableIO([&](IVUTableIOCallbacks* io) { return io->PutRecord(id, record, buffer, VARIANT_TRUE); }));
    });
}

int32_t ItemStore(int32_t id, const int32_t* definition, double value, const char* text, int32_t a5, void* buffer) {
    // This comes before the split, so neither path ever receives NaN. It also has to precede the
    // NoData comparison, which NaN could never match.
    if (std::isnan(value)) value = 0.0;
    // For these ids a NoData value answers 0 and leaves the buffer alone. Table ids skip that
    // test, so the same values do reach PutRecordItem.
    if (!IsTableId(id)) {
        // The legacy NoData values are not stored.
        if (value == -2147483647.0 || value == static_cast<double>(MISSINGFLOAT)) return 0;
        return infencC(definition, value, text, a5, buffer);
    }
    return Guard(-1, [&] {
        return ZeroStatus(WithTableIO([&](IVUTableIOCallbacks* io) {
            return io->PutRecordItem(id, reinterpret_cast<const ItemDefinition*>(definition), value, BString(text), a5,
                                     buffer);
        }));
    });
}

int32_t ItemDecode(int32_t id, const void* buffer, int32_t a3, const int32_t* definition, double* value, char* text) {
    if (!IsTableId(id)) return infdecC(buffer, a3, definition, value, text);
    return Guard(-1, [&]() -> int32_t {
        // The table is fetched to tell two failures apart. An id with no table behind it answers
        // -1, while a real table that cannot decode the item falls back to the INFO library below.
        ComPtr<IVUTableSymbolTable> tables = TableSymbols();
        LONG index = -1;
        ComPtr<ITable> table;
        if (!tables || FAILED(tables->IndexFromId(id, &index)) || index < 0 || FAILED(tables->GetTable(index, &table)) ||
            !table)
            return -1;
        // Decoding goes into locals so that the caller's outputs are still untouched if the INFO
        // library has to take over.
        BString decoded;
        double number = 0;
        const HRESULT hr = WithTableIO([&](IVUTableIOCallbacks* io) {
            return io->GetRecordItem(id, buffer, a3, reinterpret_cast<const ItemDefinition*>(definition), &number,
                                     &decoded);
        });
        // An item at no field of the table is the INFO library's after all.
        if (FAILED(hr)) return infdecC(buffer, a3, definition, value, text);
        // Both outputs are optional on this path, so a caller may ask for the number or the text
        // alone.
        if (value) *value = number;
        // A null string means the item gave no text, and the caller's buffer is then left alone.
        // An empty string that is not null does write its terminator.
        if (text && static_cast<BSTR>(decoded)) {   // a text item, empty or not
            const std::string narrow = String816Helper::convert(decoded.c_str());
            // No buffer size is passed in, so the caller must provide room for the converted bytes
            // and the terminator. Conversion can give more bytes than there were characters.
            std::memcpy(text, narrow.c_str(), narrow.size() + 1);
        }
        return 0;
    });
}

int32_t ValueSearch(const ValueTableHandle* handle, int32_t value, int32_t* record) {
    // The convention differs from most neighbours: 0 is success and 1 is failure, which is why
    // Guard is given 1.
    return Guard(1, [&] {
        if (!record || !handle) return 1;
        *record = -1;
        // An id outside the table range is not an error here: the answer is 0, with the record
        // left at -1.
        if (!IsTableId(handle->tableId)) return 0;
        ComPtr<IVUTableSymbolTable> tables = TableSymbols();
        LONG index = -1;
        ComPtr<ITable> table;
        if (!tables || FAILED(tables->IndexFromId(handle->tableId, &index)) || index < 0 ||
            FAILED(tables->GetTable(index, &table)) || !table)
            return 1;
        ComPtr<IQueryFilter> filter = host::table::CreateQueryFilter();
        if (!filter) return 1;
        // The search is for exact equality, so a value of 7 gives the clause VALUE = 7.
        filter->put_WhereClause(BString((L"VALUE = " + std::to_wstring(value)).c_str()));
        ComPtr<ICursor> cursor;
        ComPtr<IRow> row;
        LONGLONG oid = -1;
        // The first matching row is taken and any others are ignored. With no match NextRow does
        // not return S_OK, so the answer is 1 and the record stays -1.
        if (FAILED(table->Search(filter.Get(), VARIANT_FALSE, &cursor)) || !cursor || cursor->NextRow(&row) != S_OK ||
            !row || FAILED(row->get_OID(&oid)))
            return 1;
        // The upper limit is excluded because one is added below: 2147483646 becomes 2147483647,
        // but the next id would overflow. An object id of 0 is reported as record 1, the numbering
        // PutItemValue expects.
        if (oid < std::numeric_limits<int32_t>::min() || oid >= std::numeric_limits<int32_t>::max()) {
            LogOIDConversionError(oid);
            return 1;
        }
        *record = static_cast<int32_t>(oid) + 1;
        return 0;
    });
}

int32_t IsTableNumber(int32_t number) { return IsTableId(number) ? 1 : 0; }

int32_t StatisticsClose(int32_t id, int32_t a2) {
    return Guard(-1, [&] {
        ComPtr<IVURasterSymbolTable> rasters = RasterSymbols();
        // The manager looks datasets up by name, so the id is translated first. The name stays
        // empty if the symbol table is unavailable.
        BString name;
        if (rasters) rasters->GetSymbolNameFromId(id, &name);
        ComPtr<IVUCallbackManager> manager = ThreadObject<IVUCallbackManager>(kClsidVUCallbackManager);
        if (!manager) return -1;
        BString path;
        // It starts false, so a lookup that does not set it leads to ComputeStatisticsDefault.
        // Just a dataset reported as legacy is closed through CellLyrCloseForceVat, the one path
        // that uses the second argument.
        VARIANT_BOOL legacy = VARIANT_FALSE;
        ComPtr<IUnknown> dataset;
        manager->GetDatasetInfo(name, &path, &legacy, &dataset);
        if (legacy) return CellLyrCloseForceVat(id, a2);
        ComPtr<IVURasterIOCallbacks> io;
        if (FAILED(manager.As(io)) || !io) return -1;
        // The comparison is with S_OK exactly, so another success code such as S_FALSE also
        // answers -1.
        return io->ComputeStatisticsDefault(id) == S_OK ? 1 : -1;
    });
}

// Pairs a call-table index with its function, so the lists below may be written in any order.
struct Slot {
    int32_t index;
    CALL_Function function;
};

}  // namespace

// The casts to CALL_Function remove the parameter lists, so the compiler cannot notice a callback
// whose signature no longer matches what the engine passes. Change a signature only together with
// its callers.
void InstallTableSymtblSlots() {
    using F = CALL_Function;
    const Slot slots[] = {
        {59, F(&RasterExtent)},        {61, F(&PutIOMode)},         {62, F(&RasterFacts)},
        {63, F(&GetStatistics)},       {64, F(&PutStatistics)},     {66, F(&HasRasterTable)},
        {67, F(&OpenValueTable)},      {68, F(&CloseValueTable)},   {69, F(&ValueTableValue)},
        {70, F(&ValueTableCount)},     {71, F(&ValueTableItems)},   {72, F(&CreateValueTable)},
        {73, F(&AddValueTableItem)},   {74, F(&AddValueTableItem2)}, {75, F(&PutValueTableRecord)},
        {76, F(&PutItemValue)},        {77, F(&BandCount)},         {84, F(&BandNumbers)},
        {85, F(&BandStatistics)},      {86, F(&OneBandStatistic)},  {87, F(&BandTexts)},
        {92, F(&IOModeOfId)},          {93, F(&Flag2OfId)},         {102, F(&ItemLookup)},
        {103, F(&NextRecord)},         {104, F(&PutRecord)},        {105, F(&ItemStore)},
        {106, F(&ItemDecode)},         {109, F(&ValueSearch)},      {113, F(&StatisticsClose)},
        {112, F(&IsTableNumber)},
    };
    // Each slot is written without looking at what it held, so an earlier entry is replaced.
    for (const Slot& slot : slots) CALL_SetCall(SYMTBL_Call(), slot.index, slot.function);
    // The same functions where the grid engine and the feature I/O reach them.
    const Slot engine[] = {{55, F(&ItemLookup)}, {56, F(&NextRecord)}, {57, F(&PutRecord)},
                           {58, F(&ItemDecode)}, {59, F(&ItemStore)}};
    // The order differs between the tables: here decoding (58) comes before storing (59), while in
    // the symbol table storing is 105 and decoding 106. A fixed offset between the two would swap
    // them.
    for (const Slot& slot : engine) CALL_SetCall(GRIDENG_Call(), slot.index, slot.function);
    CALL_SetCall(GRIDENG_FEATIO_Call(), 26, F(&StatisticsClose));
    // Copies whatever slot 79 holds at this moment. The lists above do not fill that slot, so it
    // must be installed before this function runs, and later changes to it are not carried over.
    CALL_SetCall(GRIDENG_FEATIO_Call(), 61, CALL_GetCall(SYMTBL_Call(), 79));
}

}  // namespace dalk
