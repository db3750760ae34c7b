// VUCallbackManager: field values and cursors of feature and table symbols, and raster
// statistics by symbol name. The legacy callbacks of the grid symbol table and the
// feature I/O table reach these; a grid of the legacy format keeps its statistics in the
// grid I/O library, every other raster in the host's band statistics.
#include "callbacks/vu_callback_manager.h"

#include "callbacks/table_helpers.h"

#include "engine/variant_format.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/table.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/string816.h"
#include "server/class_map.h"

namespace dalk {
namespace {
// Result for a name that passed as a raster symbol but for which Find gives no index; it replaces
// whatever code Find itself returned.
constexpr HRESULT kReported = static_cast<HRESULT>(0x80041098);

// Callers return this result directly, so whatever SetGpmMessageString returns becomes the result
// of the callback. A null name is replaced by an empty string before it is passed on.
HRESULT Report(HRESULT hr, LONG number, BSTR name) {
    return VUErrorMgr::SetGpmMessageString(hr, number, kClsidVUCallbackManager, name ? name : L"");
}

// A value read from a row or feature: E_FAIL when the field is missing or the value empty.
HRESULT ReadDouble(IRowBuffer* row, LONG field, double* value) {
    // Callers start field at -1 and do not check the result of FindField, so a name that is not
    // found is turned into E_FAIL here.
    if (!row || field < 0) return E_FAIL;
    VariantHolder read;
    if (HRESULT hr = row->get_Value(field, &read); FAILED(hr)) return hr;
    // This test must come before the conversion: under the standard variant rules an empty value
    // converts to 0, which would pass for a real reading.
    if (GEOUTIL_IsVariantNothing(read)) return E_FAIL;
    VariantHolder number;
    // Converting into a second variant lets integer or text fields serve as well as doubles. The
    // output is written only after success, so on failure the caller's value stays untouched.
    if (HRESULT hr = VariantChangeTypeFormatted(&number, &read, 0, VT_R8); FAILED(hr)) return hr;
    *value = number.dblVal;
    return S_OK;
}
}  // namespace

// Queries the main symbol table for its table interface. The result is empty both when there is no
// symbol table and when it lacks the interface, so callers test the pointer.
ComPtr<IVUTableSymbolTable> VUCallbackManager::TableSymbols() const {
    ComPtr<IVUTableSymbolTable> tables;
    if (m_symbolTable) m_symbolTable.As(tables);
    return tables;
}

// Both outputs are reset first, but index can already be set when GetTable then fails. Only S_OK
// guarantees an index of 0 or more together with a non-null table.
HRESULT VUCallbackManager::TableOfId(LONG tableId, LONG& index, ComPtr<ITable>& table) const {
    index = -1;
    table = nullptr;
    ComPtr<IVUTableSymbolTable> tables = TableSymbols();
    if (!tables || FAILED(tables->IndexFromId(tableId, &index)) || index < 0) return E_FAIL;
    if (FAILED(tables->GetTable(index, &table)) || !table) return E_FAIL;
    return S_OK;
}

// Tries the id as a feature symbol first and as a table symbol only if no feature index is found.
// Once a feature symbol matches, later failures are returned and the tables are not tried.
HRESULT VUCallbackManager::GetFieldValueText(LONG symbolId, LONG record, BSTR fieldName, double* value) {
    if (!value) return E_POINTER;
    if (!m_symbolTable) return E_FAIL;
    try {
        ComPtr<IVUFeatureSymbolTable> features;
        LONG index = -1;
        if (SUCCEEDED(m_symbolTable.As(features)) && features && SUCCEEDED(features->IndexFromId(symbolId, &index)) &&
            index >= 0) {
            ComPtr<IFeatureClass> featureClass;
            if (FAILED(features->GetFeatureClass(index, &featureClass)) || !featureClass) return E_FAIL;
            LONG kind = 0;
            features->GetWorkspaceKind(index, &kind);
            // For these four kinds object ids run one ahead of record numbers: record 0 reads
            // object 1. For other kinds, or if the kind could not be read and stays 0, record 0
            // reads object 0. Widening before the addition keeps record 2147483647 from
            // overflowing.
            const LONGLONG oid = (kind == 2 || kind == 4 || kind == 5 || kind == 8) ? LONGLONG(record) + 1 : record;
            if (oid < 0) return E_FAIL;
            ComPtr<IFeature> feature;
            // A failure keeps its own code, while a successful call that yields no feature becomes
            // E_FAIL.
            if (HRESULT hr = featureClass->GetFeature(oid, &feature); FAILED(hr) || !feature) return FAILED(hr) ? hr : E_FAIL;
            LONG field = -1;
            featureClass->FindField(fieldName, &field);
            return ReadDouble(feature.Get(), field, value);
        }
        LONG tableIndex = -1;
        ComPtr<ITable> table;
        if (FAILED(TableOfId(symbolId, tableIndex, table))) return E_FAIL;
        // Not tested for null because TableOfId has just succeeded through the same query.
        ComPtr<IVUTableSymbolTable> tables = TableSymbols();
        LONG kind = 0;
        LONGLONG handle = 0;
        tables->GetWorkspaceKind(tableIndex, &kind);
        tables->get_TableHandle(tableIndex, &handle);
        // Only whether the handle is non-zero matters to the mapping, not its value. A handle that
        // could not be read stays 0 and counts as absent.
        const LONGLONG row = ObjectIdOfRecord(kind, handle != 0, record);
        if (row < 0) return E_FAIL;
        ComPtr<IRow> found;
        if (HRESULT hr = table->GetRow(row, &found); FAILED(hr) || !found) return FAILED(hr) ? hr : E_FAIL;
        LONG field = -1;
        table->FindField(fieldName, &field);
        return ReadDouble(found.Get(), field, value);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}

// Drops the previous cursor before anything can fail, so an unsuccessful call never leaves the
// cursor of an earlier symbol in m_cachedCursor.
HRESULT VUCallbackManager::OpenCursor(LONG symbolId) {
    m_cachedCursor = nullptr;
    if (!m_symbolTable) return E_FAIL;
    ComPtr<IVUFeatureSymbolTable> features;
    LONG index = -1;
    if (SUCCEEDED(m_symbolTable.As(features)) && features && SUCCEEDED(features->IndexFromId(symbolId, &index)) &&
        index >= 0) {
        ComPtr<IFeatureClass> featureClass;
        if (FAILED(features->GetFeatureClass(index, &featureClass)) || !featureClass) return E_FAIL;
        ComPtr<IUnknown> filterObject, selectionObject;
        // Either object may be absent. Without a filter the search receives null, and without a
        // selection the whole feature class is searched.
        features->GetFilterAndSelection(index, &filterObject, &selectionObject);
        ComPtr<IQueryFilter> filter;
        if (filterObject) filterObject.As(filter);
        ComPtr<ISelectionSet> selection;
        if (selectionObject) selectionObject.As(selection);
        if (selection) {
            ComPtr<ICursor> cursor;
            if (SUCCEEDED(selection->Search(filter.Get(), VARIANT_TRUE, &cursor)) && cursor)
                m_cachedCursor = ComPtr<IUnknown>(cursor.Get());
        } else {
            // The feature cursor is queried for ICursor so that m_cachedCursor is filled from the
            // same interface in every branch.
            ComPtr<IFeatureCursor> cursor;
            ComPtr<ICursor> rows;
            if (SUCCEEDED(featureClass->Search(filter.Get(), VARIANT_TRUE, &cursor)) && cursor &&
                SUCCEEDED(cursor.As(rows)) && rows)
                m_cachedCursor = ComPtr<IUnknown>(rows.Get());
        }
        // Returned whether or not the search gave a cursor; an empty m_cachedCursor shows that it
        // did not. The table branch below reports that case as E_FAIL.
        return S_OK;
    }
    LONG tableIndex = -1;
    ComPtr<ITable> table;
    if (FAILED(TableOfId(symbolId, tableIndex, table))) return E_FAIL;
    ComPtr<ICursor> cursor;
    if (FAILED(table->Search(nullptr, VARIANT_TRUE, &cursor)) || !cursor) return E_FAIL;
    m_cachedCursor = ComPtr<IUnknown>(cursor.Get());
    return S_OK;
}

namespace {
// The shared first steps of the two statistics methods: the raster entry of the name and
// whether the grid I/O library keeps its statistics (with its path).
HRESULT StatisticsTarget(IVUSymbolTable* symbols, IVURasterSymbolTable* rasters, IUnknown* windowEnvironment,
                         BSTR name, LONG& index, bool& legacy, std::string& path) {
    if (!symbols || !rasters) return E_FAIL;
    VARIANT_BOOL is = VARIANT_FALSE;
    HRESULT hr = symbols->IsSymbolIdName(name, kSymbolRaster, &is);
    // Only these two codes get a message; other failures go back unchanged.
    if (hr == E_POINTER || hr == E_FAIL) return Report(hr, 10410, name);
    if (FAILED(hr)) return hr;
    if (!is) return Report(E_FAIL, 10410, name);
    // A variable because Find takes the kind by address.
    LONG kind = kSymbolRaster;
    index = -1;
    if (FAILED(symbols->Find(name, &kind, &index)) || index < 0) return Report(kReported, 10411, name);
    BString legacyPath;
    VARIANT_BOOL native = VARIANT_FALSE;
    hr = rasters->GetLegacyPath(index, windowEnvironment, &legacyPath, &native);
    if (hr == E_POINTER || hr == E_FAIL) return Report(hr, 10411, name);
    if (FAILED(hr)) return hr;
    // Only the exact VARIANT_TRUE, which is -1, selects the grid library; a flag of 1 would go to
    // the band statistics.
    legacy = native == VARIANT_TRUE;
    path = String816Helper::convert(legacyPath.c_str());
    return S_OK;
}

// Runs `access` (index, legacy grid, legacy path) on the statistics target of a name.
template <class Fn>
HRESULT WithStatisticsTarget(IVUSymbolTable* symbols, IVURasterSymbolTable* rasters, IUnknown* windowEnvironment,
                             BSTR name, Fn&& access) {
    // Covers the lookup and the access, so running out of memory while building the path also
    // comes back as an HRESULT.
    try {
        LONG index = -1;
        bool legacy = false;
        std::string path;
        if (HRESULT hr = StatisticsTarget(symbols, rasters, windowEnvironment, name, index, legacy, path); FAILED(hr))
            return hr;
        // Reached only after a successful lookup, so access can rely on an index of 0 or more and
        // on a non-null raster table.
        return access(index, legacy, path);
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    }
}
}  // namespace

HRESULT VUCallbackManager::GetStatistic(BSTR name, double* minimum, double* maximum, double* mean,
                                        double* deviation) {
    if (!minimum || !maximum || !mean || !deviation) return E_POINTER;
    // Capturing by reference is fine because the lambda runs before this call returns.
    return WithStatisticsTarget(m_symbolTable.Get(), m_rasterSymbols.Get(), m_windowEnvironment.Get(), name,
                                [&](LONG index, bool legacy, const std::string& path) -> HRESULT {
                                    if (legacy)
                                        return StaGetDbl(path.c_str(), minimum, maximum, mean, deviation) != 0 ? E_FAIL
                                                                                                               : S_OK;
                                    // The second argument is 0 here and in PutStatistic, so both
                                    // address the same statistics.
                                    return m_rasterSymbols->GetBandStatistics(index, 0, minimum, maximum, mean,
                                                                              deviation);
                                });
}

// Takes the same route as GetStatistic, so a name is written to the store it is read from. The
// four values are passed on as given, without a check of their order or range.
HRESULT VUCallbackManager::PutStatistic(BSTR name, double minimum, double maximum, double mean, double deviation) {
    return WithStatisticsTarget(m_symbolTable.Get(), m_rasterSymbols.Get(), m_windowEnvironment.Get(), name,
                                [&](LONG index, bool legacy, const std::string& path) -> HRESULT {
                                    // The library signals failure with any non-zero result, which
                                    // is reduced to E_FAIL.
                                    if (legacy)
                                        return StaPutDbl(path.c_str(), minimum, maximum, mean, deviation) != 0 ? E_FAIL
                                                                                                               : S_OK;
                                    return m_rasterSymbols->PutBandStatistics(index, 0, minimum, maximum, mean,
                                                                              deviation);
                                });
}

}  // namespace dalk
