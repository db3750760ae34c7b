// RasterTableFilter: settings, properties, output description and the class registration.
#include "filters/raster_table_filter.h"

#include "platform/com/stream.h"
#include "platform/com/variant.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/conversion_log.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/stream_io.h"
#include "platform/tolvek/string816.h"
#include "server/class_factory.h"
#include "server/class_map.h"

#include <cmath>
#include <limits>
#include <new>
#include <unordered_set>

// Registers the raster table filter class and implements its settings and its description of the
// output. Init clears old state, stores the raster and field, and the other setters add a
// selection, clause, remap or binary flag. The property methods then derive range, pixel type and
// distinct count from those settings, reading attribute rows through BuilderCursor and
// FieldCursor. ResetStrategy returns the built lookup state to not built, and Clear drops the
// settings as well. m_raster is normally an uncounted pointer, so the raster has to outlive its
// use here.
DALK_CLASS_FACTORY(dalk::kClsidRasterTableFilter, dalk::ClassFactory<RasterTableFilter>);

namespace {
constexpr DWORD kClassContext = 23;
constexpr float kMissingFloat = -std::numeric_limits<float>::max();

// Shared body of the interface getters. An unset member is not an error: the caller gets S_OK with
// a null pointer and must test it. A set member goes through QueryInterface, so the caller
// receives its own reference to release.
template <class T>
HRESULT HandOut(T* member, REFIID riid, T** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (!member) return S_OK;
    return member->QueryInterface(riid, reinterpret_cast<void**>(out));
}

// Turns exceptions into HRESULTs, since a C++ exception must not cross a COM method boundary.
// Strings, sets and regexes used in the bodies can throw. Because the function is noexcept, an
// exception that escaped the catch blocks would end the process.
template <class Fn>
HRESULT Guarded(Fn&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

// Runs a callable when the scope ends, whatever path leaves it.
template <class Fn>
class ScopeExit {
public:
    explicit ScopeExit(Fn fn) : m_fn(std::move(fn)) {}
    // Runs during stack unwinding too, and destructors are noexcept by default, so the callable
    // must not throw. Copying is deleted because a copy would run the callable a second time.
    ~ScopeExit() { m_fn(); }
    ScopeExit(const ScopeExit&) = delete;
    ScopeExit& operator=(const ScopeExit&) = delete;

private:
    Fn m_fn;
};

}  // namespace

// The two patterns ignore case and allow extra white space, but need exactly the name "value": "
// VALUE IS  NULL " fits the first, "cost is null" fits neither. They are compiled once here and
// used by IsNullTest.
RasterTableFilter::RasterTableFilter(IUnknown* outer)
    : dalk::Unknown(outer),
      m_floatNoData(static_cast<double>(kMissingFloat)),
      m_nullPattern(L"\\s*value\\s+is\\s+null\\s*", std::regex::ECMAScript | std::regex::icase),
      m_notNullPattern(L"\\s*value\\s+is\\s+not\\s+null\\s*", std::regex::ECMAScript | std::regex::icase) {}

RasterTableFilter::~RasterTableFilter() { Clear(); }

// Each cast picks the base whose pointer the caller expects, as a COM client uses the result
// without converting it. IPersist shares the IPersistStream answer because it is the base of that
// interface. Unlisted ids go to the base class.
HRESULT RasterTableFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
    if (!ppv) return E_POINTER;
    if (riid == uuidof<IPixelFilter>()) return AnswerInterface(static_cast<IPixelFilter*>(this), ppv);
    if (riid == uuidof<IRasterTableFilter>()) return AnswerInterface(static_cast<IRasterTableFilter*>(this), ppv);
    if (riid == uuidof<IPersist>() || riid == uuidof<IPersistStream>())
        return AnswerInterface(static_cast<IPersistStream*>(this), ppv);
    if (riid == uuidof<IDocumentVersionSupport>())
        return AnswerInterface(static_cast<IDocumentVersionSupport*>(this), ppv);
    return dalk::Unknown::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT RasterTableFilter::GetClassID(CLSID* clsid) { return WriteClassID(clsid, dalk::kClsidRasterTableFilter); }

// ---- settings ----------------------------------------------------------------------------------

void RasterTableFilter::ResetStrategy() {
    m_mode.store(kNotBuilt, std::memory_order_release);
    m_buildMode = kNotBuilt;
    m_integerInput = -1;
    m_integerOutput = -1;
    m_bitmapOffset = 0;
    m_lutOffset = 0;
    m_floatOffset = 0;
    m_bitmap.clear();
    m_bitCount = 0;
    m_intLut.clear();
    m_floatLut.clear();
    m_intHash.clear();
    m_floatHash.clear();
    m_low.clear();
    m_high.clear();
    m_output.clear();
    m_validOutput.clear();
    m_remapNoDataSet = false;
    m_remapNoData = dalk::kFilterIntegerNoData;
    m_statisticsFailed = false;
}

HRESULT RasterTableFilter::Clear() {
    ResetStrategy();
    // The reference is given back only when this object holds one. After Init the flag is false
    // and the pointer is borrowed, so releasing it here would take a reference that belongs to
    // someone else.
    if (m_rasterOwned && m_raster) m_raster->Release();
    m_raster = nullptr;
    m_rasterOwned = false;
    m_field.Reset();
    m_selectCursor.Reset();
    m_selectionSet.Reset();
    m_queryFilter.Reset();
    m_cursorFilter.Reset();
    m_cursorFromSelection = false;
    m_remap.Reset();
    m_missInRemapAsNodata = 0;
    m_binaryOutput = 0;
    m_whereClause.Empty();
    m_workingWhereClause.Empty();
    m_functionName.Empty();
    return S_OK;
}

// Clear runs first, so Init wipes any selection, clause, remap or name set earlier; callers must
// apply those afterwards. When the raster does not offer IRaster2, m_raster stays null and the
// methods that need it report that later.
HRESULT RasterTableFilter::Init(IRaster* raster, IField* field) {
    Clear();
    if (raster) {
        IRaster2* raster2 = nullptr;
        if (SUCCEEDED(raster->QueryInterface(uuidof<IRaster2>(), reinterpret_cast<void**>(&raster2))) && raster2) {
            m_raster = raster2;
            // QueryInterface added a reference, and it is dropped at once so that m_raster is a
            // plain borrowed pointer. Keeping it would form a reference cycle and neither object
            // would be freed.
            raster2->Release();  // the raster holds the filter, not the other way round
        }
    }
    return SetField(field);
}

// A field called VALUE, in any letter case, is treated as no field, since that column holds the
// cell value itself. GetRasterInfo then describes the raster's own range instead of reading rows
// for it.
HRESULT RasterTableFilter::SetField(IField* field) {
    m_field = ComPtr<IField>(field);
    if (m_field) {
        BString name;
        if (SUCCEEDED(m_field->get_Name(&name)) && String(name.c_str()).EqualsNoCase(L"VALUE")) m_field.Reset();
    }
    return S_OK;
}

// The cursor and the clause are alternatives, and giving both yields E_FAIL. A null clause counts
// as empty.
HRESULT RasterTableFilter::SetSelectCursorOrWhereClause(ICursor* cursor, BSTR whereClause) {
    return Guarded([&]() -> HRESULT {
        m_selectCursor = ComPtr<ICursor>(cursor);
        // A cursor handed in directly has no search behind it that could be repeated, so the
        // repeat information is dropped. SetSelection relies on this order: it calls this method
        // first and fills in these two members afterwards.
        m_cursorFilter.Reset();
        m_cursorFromSelection = false;
        m_whereClause = String(whereClause ? whereClause : L"");
        m_workingWhereClause = m_whereClause;
        return cursor && !m_whereClause.IsEmpty() ? E_FAIL : S_OK;
    });
}

HRESULT RasterTableFilter::SetRemap(IRemap* remap, VARIANT_BOOL missInRemapAsNodata) {
    m_remap = ComPtr<IRemap>(remap);
    m_missInRemapAsNodata = missInRemapAsNodata;
    return S_OK;
}

HRESULT RasterTableFilter::put_BinaryOutput(VARIANT_BOOL binary) {
    m_binaryOutput = binary;
    return S_OK;
}

HRESULT RasterTableFilter::get_Raster(IRaster** raster) { return HandOut<IRaster>(m_raster, uuidof<IRaster>(), raster); }
HRESULT RasterTableFilter::get_Field(IField** field) { return HandOut(m_field.Get(), uuidof<IField>(), field); }
HRESULT RasterTableFilter::get_SelectCursor(ICursor** cursor) {
    return HandOut(m_selectCursor.Get(), uuidof<ICursor>(), cursor);
}
HRESULT RasterTableFilter::get_Remap(IRemap** remap) { return HandOut(m_remap.Get(), uuidof<IRemap>(), remap); }

// Returns the clause as it was set, not the working copy. An empty clause gives S_OK with a null
// string, whereas get_FunctionName allocates an empty one. The caller frees the result.
HRESULT RasterTableFilter::get_WhereClause(BSTR* whereClause) {
    if (!whereClause) return E_POINTER;
    *whereClause = nullptr;
    if (m_whereClause.IsEmpty()) return S_OK;
    *whereClause = SysAllocString(m_whereClause.c_str());
    return *whereClause ? S_OK : E_OUTOFMEMORY;
}

HRESULT RasterTableFilter::get_MissInRemapAsNodata(VARIANT_BOOL* missAsNoData) {
    if (!missAsNoData) return E_POINTER;
    *missAsNoData = m_missInRemapAsNodata;
    return S_OK;
}

HRESULT RasterTableFilter::get_BinaryOutput(VARIANT_BOOL* binary) {
    if (!binary) return E_POINTER;
    *binary = m_binaryOutput;
    return S_OK;
}

HRESULT RasterTableFilter::put_FunctionName(BSTR name) {
    return Guarded([&] { m_functionName = String(name ? name : L""); return S_OK; });
}

HRESULT RasterTableFilter::get_FunctionName(BSTR* name) {
    if (!name) return E_POINTER;
    *name = SysAllocString(m_functionName.c_str());
    return *name ? S_OK : E_OUTOFMEMORY;
}

HRESULT RasterTableFilter::get_SelectionSet(ISelectionSet** selection) {
    if (!selection) return E_POINTER;
    *selection = m_selectionSet.Get();
    if (*selection) (*selection)->AddRef();
    return S_OK;
}

// regex_match has to cover the whole text, so "value is null or value > 3" is not a null test. For
// the same reason "value is not null" cannot fit the shorter pattern. notNull is written only when
// the result is true.
bool RasterTableFilter::IsNullTest(const String& text, bool* notNull) const {
    if (std::regex_match(text.str(), m_notNullPattern)) { *notNull = true; return true; }
    if (std::regex_match(text.str(), m_nullPattern)) { *notNull = false; return true; }
    return false;
}

// Turns a selection or query filter into one of two forms. A selection set is searched for a
// cursor; otherwise a clause is run against the attribute table. When that gives no cursor, the
// clause is kept as text.
HRESULT RasterTableFilter::SetSelection(ISelectionSet* selection, IQueryFilter* filter) {
    return Guarded([&]() -> HRESULT {
        m_selectionSet = ComPtr<ISelectionSet>(selection);
        m_queryFilter = ComPtr<IQueryFilter>(filter);
        String where;
        if (filter) {
            BString text;
            if (SUCCEEDED(filter->get_WhereClause(&text))) where = String(text.c_str());
        }
        ComPtr<ICursor> cursor;
        bool fromSelection = false;
        if (selection) {
            HRESULT hr = selection->Search(filter, VARIANT_TRUE, &cursor);
            if (FAILED(hr)) return hr;
            fromSelection = true;
        } else if (!where.IsEmpty()) {
            bool notNull = false;
            ComPtr<ITable> table;
            // A null test such as "value is null" is not run on the table. It stays text, so that
            // GetRasterInfo can recognise it and report a 0 to 1 output.
            if (!IsNullTest(where, &notNull) && SUCCEEDED(AttributeTable(&table)) && table)
                table->Search(filter, VARIANT_TRUE, &cursor);
        }
        if (cursor) {
            // Passing a null clause empties m_whereClause, because the cursor already stands for
            // it. GetRasterInfo can then reach its field branch and take the range from the
            // selected rows.
            SetSelectCursorOrWhereClause(cursor.Get(), nullptr);
            // These are set after the call above, which resets them. The flag is needed beside the
            // filter because a selection may come with a null filter, and BuilderCursor must still
            // know to search the selection again.
            m_cursorFromSelection = fromSelection;
            m_cursorFilter = ComPtr<IQueryFilter>(filter);
        } else if (!where.IsEmpty()) {
            BString text(where.c_str());
            SetSelectCursorOrWhereClause(nullptr, text);
        }
        return S_OK;
    });
}

// ---- attribute table, cursors, statistics ----------------------------------------------------

HRESULT RasterTableFilter::AttributeTable(ITable** table) { return TableOfRaster(m_raster, table); }

// Asks the raster for its table first and then falls back to band 0. Having no table is not a
// failure: the result is S_OK with a null pointer, so callers must test the pointer and not just
// the HRESULT.
HRESULT RasterTableFilter::TableOfRaster(IRaster2* raster, ITable** table) {
    *table = nullptr;
    if (!raster) return S_OK;
    ComPtr<IUnknown> attributes;
    raster->get_AttributeTable(&attributes);
    if (!attributes) {
        ComPtr<IRasterBandCollection> bands;
        ComPtr<IRasterBand> band;
        if (SUCCEEDED(raster->QueryInterface(uuidof<IRasterBandCollection>(), bands.AsVoid())) &&
            SUCCEEDED(bands->Item(0, &band)) && band)
            band->get_AttributeTable(&attributes);
    }
    if (!attributes) return S_OK;
    return attributes->QueryInterface(uuidof<ITable>(), reinterpret_cast<void**>(table));
}

// Chooses the rows to read in order of preference: the repeated search, then the stored cursor,
// then the whole attribute table. A failed repeat falls through to the next choice instead of
// ending the call.
HRESULT RasterTableFilter::BuilderCursor(ICursor** cursor) {
    *cursor = nullptr;
    HRESULT hr = S_OK;
    // A cursor is read once: a search that can be made again is made again, so every build
    // and every property read sees all the selected rows.
    if (m_cursorFromSelection && m_selectionSet) {
        if (SUCCEEDED(hr = m_selectionSet->Search(m_cursorFilter.Get(), VARIANT_TRUE, cursor))) return hr;
    } else if (m_cursorFilter) {
        ComPtr<ITable> table;
        if (SUCCEEDED(AttributeTable(&table)) && table &&
            SUCCEEDED(hr = table->Search(m_cursorFilter.Get(), VARIANT_TRUE, cursor)))
            return hr;
    }
    // The stored cursor itself is shared here, so rows taken by one reader are gone for the next.
    // The added reference lets the caller release it like a cursor from a new search.
    if (m_selectCursor) {
        *cursor = m_selectCursor.Get();
        (*cursor)->AddRef();
        return S_OK;
    }
    ComPtr<ITable> table;
    AttributeTable(&table);
    if (!table) return E_FAIL;
    return table->Search(nullptr, VARIANT_TRUE, cursor);
}

HRESULT RasterTableFilter::ReportFieldNotFound(const wchar_t* name) {
    return VUErrorMgr::SetGpmMessageString(dalk::kFilterFieldNotFound, dalk::kMsgFilterFieldNotFound,
                                           dalk::kClsidRasterTableFilter, name ? name : L"");
}

// Pairs the builder cursor with the position of the chosen field in it. m_field is used without a
// test, so callers must check it first, as GetUniqueValueCount and GetRasterInfo do. A field the
// cursor lacks gives the field-not-found message.
HRESULT RasterTableFilter::FieldCursor(ICursor** cursor, LONG* fieldIndex) {
    *fieldIndex = -1;
    HRESULT hr = BuilderCursor(cursor);
    if (FAILED(hr) || !*cursor) return FAILED(hr) ? hr : E_FAIL;
    BString name;
    m_field->get_Name(&name);
    if (FAILED((*cursor)->FindField(name, fieldIndex)) || *fieldIndex < 0) return ReportFieldNotFound(name.c_str());
    return S_OK;
}

HRESULT RasterTableFilter::ReportMissing(const wchar_t* interfaceName) {
    return VUErrorMgr::SetGpmMessageString(dalk::kFilterMessageResult, dalk::kMsgFilterMissingInterface,
                                           dalk::kClsidRasterTableFilter, interfaceName);
}

// Starts with the full 32-bit range, so the outputs hold usable numbers even on failure. The count
// covers the whole numbers between the truncated bounds: -1.5 to 3.2 becomes -1 to 3, which is 3 +
// 1 + 1 = 5.
HRESULT RasterTableFilter::GetStatistics(LONG band, double* minimum, double* maximum, int64_t* count) {
    *minimum = -2147483648.0;
    *maximum = 2147483647.0;
    if (m_statisticsFailed) return E_FAIL;
    ComPtr<IRasterBandCollection> bands;
    LONG bandCount = 0;
    if (!m_raster || FAILED(m_raster->QueryInterface(uuidof<IRasterBandCollection>(), bands.AsVoid())) ||
        FAILED(bands->get_Count(&bandCount)) || (band != -99 && (band < 0 || band >= bandCount)))
        return ReportMissing(L"IRasterStatistics");
    double lo = 0, hi = 0;
    HRESULT hr = GEOUTIL_GetRasterInfo(m_raster, band, &lo, &hi, nullptr, nullptr, nullptr, nullptr);
    // Infinite, NaN or reversed bounds are treated like a failed call, as no table could be sized
    // from them. The failure is remembered, so later calls return E_FAIL at once until
    // ResetStrategy clears the flag.
    if (FAILED(hr) || !std::isfinite(lo) || !std::isfinite(hi) || lo > hi) {
        m_statisticsFailed = true;
        return FAILED(hr) ? hr : E_FAIL;
    }
    *minimum = lo;
    *maximum = hi;
    // Values beyond 32 bits fit no bitmap or table (whose offsets are 32-bit): a count above
    // every limit sends the builders to their hash or range forms.
    if (count)
        *count = lo >= -2147483648.0 && hi <= 2147483647.0 ? int64_t(std::trunc(hi)) - int64_t(std::trunc(lo)) + 1
                                                            : kFilterCountBeyondTables;
    return S_OK;
}

// Does not fail: when the cursor has no VALUE column, the index stays at 1, so callers get a
// column number in either case.
HRESULT RasterTableFilter::ValueFieldIndex(ICursor* cursor, LONG* index) {
    *index = 1;
    LONG found = -1;
    BString name(L"VALUE");
    if (SUCCEEDED(cursor->FindField(name, &found)) && found >= 0) *index = found;
    return S_OK;
}

// ---- properties of the output ----------------------------------------------------------------

HRESULT RasterTableFilter::get_CanUseNativeRasterIo(VARIANT_BOOL* canUse) {
    if (!canUse) return E_POINTER;
    *canUse = 0;
    return Guarded([&]() -> HRESULT {
        ComPtr<IGeoDataset> geo;
        if (!m_raster || FAILED(m_raster->QueryInterface(uuidof<IGeoDataset>(), geo.AsVoid())) ||
            !GEOUTIL_IsDalkGrids(geo.Get()))
            return S_OK;
        if (m_selectCursor || !m_whereClause.IsEmpty() || m_remap) return S_OK;
        if (m_field) {
            bool isInteger = false, isString = false;
            GEOUTIL_GetFieldBasicTypes(m_field.Get(), &isInteger, &isString);
            if (isString) return S_OK;
            ComPtr<ITable> table;
            AttributeTable(&table);
            if (table && GEOUTIL_IsJoinedField(table.Get(), m_field.Get())) return S_OK;
        }
        *canUse = -1;
        return S_OK;
    });
}

// Returns S_FALSE with a count of -1 when the number cannot be told from the rows: with a remap, a
// clause, no field or no table. Binary output is tested before these and is reported as 2.
HRESULT RasterTableFilter::GetUniqueValueCount(LONG band, LONG* count) {
    if (!count) return E_POINTER;
    *count = -1;
    return Guarded([&]() -> HRESULT {
        ComPtr<IRasterBandCollection> bands;
        if (!m_raster || FAILED(m_raster->QueryInterface(uuidof<IRasterBandCollection>(), bands.AsVoid())))
            return E_POINTER;
        HRESULT hr = GEOUTIL_CheckBandIndex(bands.Get(), band);
        if (FAILED(hr)) return hr;
        if (m_binaryOutput) { *count = 2; return S_OK; }
        if (m_remap) return S_FALSE;
        if (!m_whereClause.IsEmpty()) return S_FALSE;
        ComPtr<ITable> table;
        AttributeTable(&table);
        if (!m_field || !table) return S_FALSE;
        ComPtr<ICursor> cursor;
        LONG fieldIndex = -1;
        if (FAILED(hr = FieldCursor(&cursor, &fieldIndex))) return hr;
        std::unordered_set<std::string> texts;
        std::unordered_set<double> numbers;
        ComPtr<IRow> row;
        while (cursor->NextRow(&row) == S_OK && row) {
            dalk::VariantHolder value;
            if (FAILED(row->get_Value(fieldIndex, &value)) || GEOUTIL_IsVariantNothing(value)) continue;
            // Texts and numbers are kept in separate sets, so the text "3" and the number 3 are
            // different values. Rows holding 3, 3, "3" and null give 1 + 1 = 2, as nulls are
            // skipped.
            if (GEOUTIL_IsStringVariant(value)) {
                texts.insert(String816Helper::convert(value.bstrVal ? value.bstrVal : L""));
            } else {
                double number = 0;
                if (GEOUTIL_GetVariantDouble(value, &number)) numbers.insert(number);
            }
        }
        // Added in 64 bits because the sum of two set sizes may not fit the 32-bit result. A
        // larger sum is logged and capped at the 32-bit maximum.
        const int64_t distinct = int64_t(texts.size()) + int64_t(numbers.size());
        if (distinct > std::numeric_limits<int32_t>::max()) {
            LogCountConversionError(distinct);
            *count = std::numeric_limits<int32_t>::max();
        } else {
            *count = static_cast<LONG>(distinct);
        }
        return S_OK;
    });
}

// Reads the raster's own range by taking this filter off the raster for the duration of the call.
// Otherwise the range would be asked for through the very filter that is trying to describe it.
HRESULT RasterTableFilter::UnfilteredRasterInfo(LONG band, double* minimum, double* maximum, VARIANT_BOOL* isInteger,
                                                rstPixelType* pixelType, VARIANT* noData) {
    ComPtr<IRaster> raster;
    if (!m_raster || FAILED(m_raster->QueryInterface(uuidof<IRaster>(), raster.AsVoid()))) return E_POINTER;
    // The raster may hold the last reference to this filter, and other readers must see
    // the filter again whatever happens below: keep ourselves alive and re-attach on every
    // path out.
    ComPtr<IUnknown> self(GetControllingUnknown());
    ComPtr<IUnknown> attached;
    GEOUTIL_GetRasterTableFilter(raster.Get(), &attached);
    // COM guarantees that asking one object for IUnknown gives the same pointer each time, so this
    // is the pointer to compare by. If the raster carries a different filter, it is left in place.
    ComPtr<IUnknown> me;
    GetControllingUnknown()->QueryInterface(uuidof<IUnknown>(), me.AsVoid());
    const bool detach = attached && attached.Get() == me.Get();
    if (detach) GEOUTIL_SetRasterTableFilter(raster.Get(), nullptr);
    // Declared after raster, self and me, and locals are destroyed in reverse order, so those
    // three are still alive when the filter is put back. Moving it above them would break that.
    ScopeExit reattach([&] {
        if (detach) GEOUTIL_SetRasterTableFilter(raster.Get(), me.Get());
    });
    SHORT integer = 0;
    HRESULT hr = GEOUTIL_GetRasterInfo(raster.Get(), band < 0 ? -99 : band, minimum, maximum, &integer, nullptr,
                                       pixelType, noData);
    if (isInteger && SUCCEEDED(hr)) *isInteger = integer ? -1 : 0;
    return hr;
}

// The branches go by precedence: a null test, binary output, a remap, a field without a clause,
// and last the raster's own range. The optional outputs may be null, but minimum and maximum may
// not.
HRESULT RasterTableFilter::GetRasterInfo(LONG band, double* minimum, double* maximum, VARIANT_BOOL* isInteger,
                                         dalkVUHasNoDataEnum* hasNoData, rstPixelType* pixelType, VARIANT* noData) {
    if (!minimum || !maximum) return E_POINTER;
    return Guarded([&]() -> HRESULT {
        ComPtr<IRasterBandCollection> bands;
        if (!m_raster || FAILED(m_raster->QueryInterface(uuidof<IRasterBandCollection>(), bands.AsVoid())))
            return ReportMissing(L"IRasterBandCollection");
        HRESULT hr = GEOUTIL_CheckBandIndex(bands.Get(), band);
        if (FAILED(hr)) return hr;
        bool notNull = false;
        // The result of a null test is 0 or 1 for each cell, so the output has no NoData and fits
        // the smallest type used here. It returns before the raster's own properties are read.
        if (!m_workingWhereClause.IsEmpty() && IsNullTest(m_workingWhereClause, &notNull)) {
            if (hasNoData) *hasNoData = dalkVUHasNoDataNever;
            if (pixelType) *pixelType = PT_CHAR;
            if (isInteger) *isInteger = -1;
            if (noData) VariantInit(noData);
            *minimum = 0;
            *maximum = 1;
            return S_OK;
        }
        dalkVUHasNoDataEnum noDataKind = GEOUTIL_ProduceNoData(m_raster) ? dalkVUHasNoDataYes : dalkVUHasNoDataNone;
        ComPtr<IRasterProps> props;
        if (band >= 0) {
            ComPtr<IRasterBand> item;
            if (SUCCEEDED(bands->Item(band, &item)) && item) item.As(props);
        } else {
            m_raster->QueryInterface(uuidof<IRasterProps>(), props.AsVoid());
        }
        if (!props) return ReportMissing(L"IRasterProps");
        if (pixelType) props->get_PixelType(pixelType);
        // VariantInit comes first because the caller's variant may hold garbage. If the property
        // read then fails, the variant is still a valid empty one.
        if (noData) { VariantInit(noData); props->get_NoDataValue(noData); }
        VARIANT_BOOL integer = 0;
        props->get_IsInteger(&integer);
        if (isInteger) *isInteger = integer ? -1 : 0;

        if (m_binaryOutput) {
            *minimum = 0;
            *maximum = 1;
        } else if (m_remap) {
            if (isInteger) *isInteger = -1;
            VARIANT_BOOL remapNoData = 0;
            if (SUCCEEDED(m_remap->get_HasNoDataOutput(&remapNoData)) && remapNoData) noDataKind = dalkVUHasNoDataYes;
            ComPtr<IRemapPrivate> remapPrivate;
            LONG lowOut = 0, highOut = 0;
            if (FAILED(m_remap.As(remapPrivate)) || FAILED(hr = remapPrivate->GetOutputRange(&lowOut, &highOut)))
                return FAILED(hr) ? hr : E_NOINTERFACE;
            *minimum = lowOut;
            *maximum = highOut;
            // Cells the remap does not cover keep their own value here, so the range must span
            // both sources. A remap output of 1 to 5 over a raster of 0 to 3 gives 0 to 5. When
            // misses become NoData, the remap range alone is enough.
            if (m_missInRemapAsNodata == 0) {
                double rasterMin = 0, rasterMax = 0;
                if (FAILED(hr = UnfilteredRasterInfo(band, &rasterMin, &rasterMax, nullptr, nullptr, nullptr))) return hr;
                *minimum = std::fmin(*minimum, rasterMin);
                *maximum = std::fmax(*maximum, rasterMax);
            }
        } else if (m_whereClause.IsEmpty() && m_field) {
            bool integerField = false, stringField = false;
            GEOUTIL_GetFieldBasicTypes(m_field.Get(), &integerField, &stringField);
            // A real field writes its values as they are (the filter's float output), whatever the cells.
            if (isInteger) *isInteger = (integerField || stringField) ? -1 : 0;
            ComPtr<ICursor> cursor;
            LONG fieldIndex = -1;
            if (FAILED(hr = FieldCursor(&cursor, &fieldIndex))) return hr;
            std::unordered_set<std::string> texts;
            // The reversed start values mark an empty range. fmin and fmax return the other
            // operand when one is NaN, so a NaN row does not spoil the bounds, and rows of nothing
            // but NaN leave the range empty.
            double lo = INFINITY, hi = -INFINITY;
            ComPtr<IRow> row;
            while (cursor->NextRow(&row) == S_OK && row) {
                dalk::VariantHolder value;
                if (FAILED(row->get_Value(fieldIndex, &value)) || GEOUTIL_IsVariantNothing(value)) continue;
                if (stringField) {
                    texts.insert(String816Helper::convert(GEOUTIL_IsStringVariant(value) && value.bstrVal ? value.bstrVal : L""));
                } else if (double number = 0; GEOUTIL_GetVariantDouble(value, &number)) {
                    lo = std::fmin(lo, number);
                    hi = std::fmax(hi, number);
                }
            }
            // Strings are described by number, from 1 to the count of distinct texts: "a", "b",
            // "a" gives 1 to 2. With no texts, lo is made infinite so that the test below reports
            // that there are no values.
            if (stringField) {
                lo = 1;
                hi = double(texts.size());
                if (texts.empty()) lo = INFINITY;
            }
            if (!(lo <= hi))
                return VUErrorMgr::SetGpmMessage(dalk::kFilterNoValues, dalk::kMsgFilterNoValues,
                                                 dalk::kClsidRasterTableFilter);
            *minimum = lo;
            *maximum = hi;
        } else {
            // Also reached when a field is set together with a clause, because the field branch
            // needs an empty clause.
            if (FAILED(hr = UnfilteredRasterInfo(band, minimum, maximum, nullptr, nullptr, nullptr))) return hr;
        }
        if (hasNoData) *hasNoData = noDataKind;
        return S_OK;
    });
}

// ---- clone, string map -----------------------------------------------------------------------

HRESULT RasterTableFilter::CloneWithNewRaster(IRaster* raster, IRasterTableFilter** filter) {
    if (!raster || !filter) return E_POINTER;
    *filter = nullptr;
    return Guarded([&]() -> HRESULT {
        ComPtr<IRasterTableFilter> made;
        HRESULT hr = YbCreateInstance(dalk::kClsidRasterTableFilter, nullptr, kClassContext,
                                      uuidof<IRasterTableFilter>(), made.AsVoid());
        if (FAILED(hr)) return hr;
        made->Init(raster, m_field.Get());
        // With a selection set or query filter, the clone runs its own search and gets its own
        // cursor; a filter alone is run on the new raster's table. Otherwise the clone shares the
        // stored cursor, which can be read through only once.
        if (m_selectionSet || m_queryFilter) {
            made->SetSelection(m_selectionSet.Get(), m_queryFilter.Get());
        } else {
            BString where(m_whereClause.c_str());
            made->SetSelectCursorOrWhereClause(m_selectCursor.Get(), where);
        }
        made->SetRemap(m_remap.Get(), m_missInRemapAsNodata);
        made->put_BinaryOutput(m_binaryOutput);
        BString name(m_functionName.c_str());
        made->put_FunctionName(name);
        return made->QueryInterface(uuidof<IRasterTableFilter>(), reinterpret_cast<void**>(filter));
    });
}

// Writes the code-to-text map as a 32-bit entry count followed by a code and its text for each
// entry. Readers must follow that order. In modes other than the four string modes the call
// returns E_FAIL.
HRESULT RasterTableFilter::GetStringMap(IStream** stream) {
    if (!stream) return E_POINTER;
    *stream = nullptr;
    const int32_t mode = GetMode();
    if (mode != kStringLut && mode != kStringRemapLut && mode != kStringHash && mode != kStringRemapHash) return E_FAIL;
    return Guarded([&]() -> HRESULT {
        ComPtr<IStream> made;
        HRESULT hr = dalk::CreateMemoryStream(&made);
        if (FAILED(hr)) return hr;
        if (FAILED(hr = YbStreamWrite(made.Get(), static_cast<int32_t>(m_outputStrings.size())))) return hr;
        for (const auto& [code, text] : m_outputStrings) {
            if (FAILED(hr = YbStreamWrite(made.Get(), code)) || FAILED(hr = text.Write(made.Get()))) return hr;
        }
        // Writing leaves the position at the end, so the stream is rewound for the caller to read
        // from the count onward.
        LARGE_INTEGER zero{};
        if (FAILED(hr = made->Seek(zero, STREAM_SEEK_SET, nullptr))) return hr;
        *stream = made.Detach();
        return S_OK;
    });
}

// Works in two passes, because the width of the new text column must be known before it is
// created: the first measures the texts in use, the second writes them. With no table, field or
// strings there is nothing to add and the result is S_OK.
HRESULT RasterTableFilter::AddStringFieldToTable(ITable* table, BSTR /*name: the field's own name is used*/) {
    if (!table || !m_field || m_outputStrings.empty()) return S_OK;
    return Guarded([&]() -> HRESULT {
        ComPtr<ITable> attributes;
        AttributeTable(&attributes);
        if (!attributes) return S_OK;
        ComPtr<ICursor> cursor;
        HRESULT hr = table->Search(nullptr, VARIANT_TRUE, &cursor);
        if (FAILED(hr) || !cursor) return ReportMissing(L"ICursor");
        LONG codeIndex = -1;
        // The names are tried in this order and the first one present wins, so a table with both
        // GRIDCODE and VALUE is matched by GRIDCODE.
        for (const wchar_t* name : {L"GRIDCODE", L"GRID_CODE", L"GRID-CODE", L"VALUE"}) {
            BString text(name);
            if (SUCCEEDED(cursor->FindField(text, &codeIndex)) && codeIndex >= 0) break;
        }
        if (codeIndex < 0) return ReportFieldNotFound(L"GRIDCODE, GRID_CODE, GRID-CODE, VALUE");
        // Accepts a row only when its code is a number with an entry in m_outputStrings. This
        // check is what allows both passes to call at() without it throwing. Nulls and the lowest
        // 32-bit integer are rejected.
        auto codeOf = [&](IRow* row, int32_t* code) {
            dalk::VariantHolder value;
            LONG number = 0;
            if (FAILED(row->get_Value(codeIndex, &value)) || GEOUTIL_IsVariantNothing(value) ||
                !GEOUTIL_GetVariantLong(value, &number) || number == std::numeric_limits<int32_t>::min())
                return false;
            *code = number;
            return m_outputStrings.count(number) != 0;
        };
        // Starts at 1 so that the column gets a width above zero even when no row matches or the
        // matching texts are empty.
        int longest = 1;
        ComPtr<IRow> row;
        while (cursor->NextRow(&row) == S_OK && row) {
            int32_t code = 0;
            if (codeOf(row.Get(), &code)) longest = std::max(longest, m_outputStrings.at(code).GetByteLength());
        }
        BString fieldName;
        m_field->get_Name(&fieldName);
        String plainName(fieldName.c_str());
        // The name of a joined field may carry its table in front, and only the part after the
        // last dot is kept: "Zones.NAME" becomes "NAME". A name without a dot is unchanged.
        if (int dot = plainName.ReverseFind(L'.'); dot >= 0) plainName = plainName.Mid(dot + 1);
        ComPtr<IFieldEdit> added = dalk::host::table::CreateField(plainName.str(), dalkFieldTypeString, longest);
        ComPtr<IField> addedField;
        if (!added || FAILED(added.As(addedField)) || FAILED(hr = table->AddField(addedField.Get()))) return FAILED(hr) ? hr : E_FAIL;
        ComPtr<ICursor> update;
        // The first cursor has been read to its end and was opened before the column existed. A
        // new one is needed, and the column's position is looked up in it.
        if (FAILED(hr = table->Update(nullptr, VARIANT_TRUE, &update)) || !update) return ReportMissing(L"ICursor");
        LONG textIndex = -1;
        BString plain(plainName.c_str());
        if (FAILED(update->FindField(plain, &textIndex)) || textIndex < 0) return ReportFieldNotFound(plain.c_str());
        while (update->NextRow(&row) == S_OK && row) {
            int32_t code = 0;
            // Rows without a known code are passed over and nothing is written to their new
            // column.
            if (!codeOf(row.Get(), &code)) continue;
            String text = m_outputStrings.at(code);
            text.AnsiTruncate(longest);
            dalk::VariantHolder value(text.c_str());
            if (FAILED(hr = row->put_Value(textIndex, value)) || FAILED(hr = update->UpdateRow(row.Get()))) return hr;
        }
        return S_OK;
    });
}
