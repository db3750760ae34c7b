// RasterTableFilter in documents: the settings in a fixed order (never the built lookup
// structures), and the run form of selection ids.
//
// Stream: int16 version (1) | raster: uint8 1 and the raster core's raster form, or uint8 0
// | field object | selection ids: int32 count, then int32 run words | query filter object |
// where clause (String form) | remap object | int16 MissInRemapAsNodata | int16
// BinaryOutput | function name (String form).
#include "filters/raster_table_filter.h"

#include "platform/bexhold/raster_stream.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/conversion_log.h"
#include "platform/tolvek/create_instance.h"
#include "platform/tolvek/persist.h"
#include "platform/tolvek/stream_io.h"

#include <cmath>
#include <limits>
#include <utility>

namespace {

// Saves and loads the filter's settings as one flat stream, and packs selection ids into runs of
// consecutive numbers. Save writes the fields in a fixed order without names or lengths between
// them, so Load must read them in that same order. Load gathers the stream into locals, checks the
// raster's cell size and the id count as it goes, and only then hands the values to the filter.
// IdRuns does the checking of run words for both Load and DecodeIdRuns, while EncodeIdRuns is the
// writing side. The dirty flag is cleared as the last step of either direction.
constexpr int16_t kSaveVersions[] = {-1, -1, -1, -1, 1};
constexpr int16_t kStreamVersion = 1;

HRESULT WriteShort(IStream* stream, int16_t value) { return YbStreamWrite(stream, &value, sizeof value); }
HRESULT ReadShort(IStream* stream, int16_t* value) { return YbStreamRead(stream, value, sizeof *value); }

// Selection ids as runs of consecutive ids, so that a damaged count costs nothing until it
// has been checked against the table.
struct IdRuns {
    // Both ends are included, and total is the sum of the run lengths. Runs need not ascend from
    // one to the next; order is enforced only inside a run.
    std::vector<std::pair<int32_t, int32_t>> runs;  // first and last id
    int64_t total = 0;

    // One more run word: a non-negative word is an id, -b ends a run from the previous id
    // + 1 to b. False for a word that makes the list malformed or longer than `count`.
    bool Add(int32_t word, int32_t count) {
        // Zero counts as an id. That costs nothing, since a run starting at 0 ends at 1 or higher
        // and its end word is always negative.
        if (word >= 0) {
            if (total >= count) return false;
            runs.emplace_back(word, word);
            ++total;
            return true;
        }
        // An end word needs a run to extend, and the smallest int32 is refused because its
        // negation, 2147483648, is no int32 id.
        if (runs.empty() || word == std::numeric_limits<int32_t>::min()) return false;
        const int64_t last = -int64_t(word);
        const int64_t previous = runs.back().second;
        // The difference is the number of ids the word adds, held against the room left. With
        // count 5, the words 3, -7 add 1 and then 4 and fit exactly; 3, -8 would add 5 where 4 are
        // left.
        if (last <= previous || last - previous > int64_t(count) - total) return false;
        total += last - previous;
        runs.back().second = static_cast<int32_t>(last);
        return true;
    }
    template <class Id>
    void Expand(std::vector<Id>& ids) const {
        ids.reserve(size_t(total));
        // The 64-bit counter matters for a run that ends at 2147483647: a 32-bit one would
        // overflow on stepping past it.
        for (const auto& [first, last] : runs)
            for (int64_t id = first; id <= last; ++id) ids.push_back(static_cast<Id>(id));
    }
};

// Whether a loaded raster's cells are those of its dataset: a damaged width or height gives
// cells of another size over the same ground, and reads that would take without end.
bool CellsOfItsDataset(IRaster* raster) {
    // Makes a fresh default raster from the same dataset and compares cell sizes. Any interface,
    // dataset or property that cannot be had counts as a mismatch.
    ComPtr<IRaster2> raster2;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRaster> whole;
    if (FAILED(raster->QueryInterface(uuidof<IRaster2>(), raster2.AsVoid())) ||
        FAILED(raster2->get_RasterDataset(&dataset)) || !dataset || FAILED(dataset->CreateDefaultRaster(&whole)) || !whole)
        return false;
    // Cell size is extent over cell count. Over 3000 map units, width 100 gives 30; a width
    // damaged to 1000 gives 3 and is caught by the comparison.
    auto cell = [](IRaster* r, double* x, double* y) {
        ComPtr<IRasterProps> props;
        ComPtr<IEnvelope> extent;
        LONG width = 0, height = 0;
        double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
        if (FAILED(r->QueryInterface(uuidof<IRasterProps>(), props.AsVoid())) || FAILED(props->get_Width(&width)) ||
            FAILED(props->get_Height(&height)) || FAILED(props->get_Extent(&extent)) || !extent ||
            FAILED(extent->QueryCoords(&x0, &y0, &x1, &y1)) || width <= 0 || height <= 0)
            return false;
        *x = (x1 - x0) / width;
        *y = (y1 - y0) / height;
        // Turns away NaN, infinite, empty and reversed extents, which would make the comparison
        // below meaningless.
        return std::isfinite(*x) && std::isfinite(*y) && *x > 0 && *y > 0;
    };
    double viewX = 0, viewY = 0, ownX = 0, ownY = 0;
    if (!cell(raster, &viewX, &viewY) || !cell(whole.Get(), &ownX, &ownY)) return false;
    // The tolerance is relative, to absorb rounding in the division: for a cell of 30 units it is
    // 3e-8.
    return std::fabs(viewX - ownX) <= 1e-9 * ownX && std::fabs(viewY - ownY) <= 1e-9 * ownY;
}

}  // namespace

namespace dalk {

// Ids 4, 5, 6, 9 become 4, -6, 9. Ids must not be negative, as a negative word reads back as a run
// end; Save refuses such ids beforehand. The list's order is kept, and only neighbours that rise
// by one are joined.
std::vector<int32_t> EncodeIdRuns(const std::vector<int32_t>& ids) {
    std::vector<int32_t> words;
    size_t i = 0;
    while (i < ids.size()) {
        size_t j = i;
        while (j + 1 < ids.size() && int64_t(ids[j + 1]) == int64_t(ids[j]) + 1) ++j;
        words.push_back(ids[i]);
        // A lone id gets no end word, so scattered ids cost one word each and a run of whatever
        // length costs two.
        if (j > i) words.push_back(-ids[j]);
        i = j + 1;
    }
    return words;
}

// The inverse of EncodeIdRuns: 4, -6, 9 with count 4 gives 4, 5, 6, 9. On false the output list is
// empty, since ids are expanded only after all words have passed.
bool DecodeIdRuns(const std::vector<int32_t>& words, int32_t count, std::vector<int32_t>& ids) {
    ids.clear();
    if (count < 0) return false;
    IdRuns runs;
    for (int32_t word : words)
        if (!runs.Add(word, count)) return false;
    // Add stops a list that is too long; this catches one that is too short.
    if (runs.total != count) return false;
    runs.Expand(ids);
    return true;
}

}  // namespace dalk

// The threshold goes with kSaveVersions, where entries 0 to 3 are -1 and entry 4 is the first to
// name a format. Change the two together.
HRESULT RasterTableFilter::IsSupportedAtVersion(dalkMivolaVersion version, VARIANT_BOOL* supported) {
    if (!supported) return E_POINTER;
    *supported = version >= 4 ? VARIANT_TRUE : VARIANT_FALSE;
    return S_OK;
}

HRESULT RasterTableFilter::Save(IStream* stream, BOOL clearDirty) {
    if (!stream) return E_POINTER;
    try {
        const int32_t saveVersion = YbStreamGetSaveVersion(YbStreamGetDocumentVersion(stream),
                                                           int32_t(std::size(kSaveVersions)), kSaveVersions);
        // A document version without a format is refused before the first byte is written.
        if (saveVersion < 0) return E_FAIL;
        HRESULT hr = WriteShort(stream, static_cast<int16_t>(saveVersion));
        if (FAILED(hr)) return hr;
        ComPtr<IRaster> raster;
        // If there is no raster, or it offers no IRaster, the pointer stays null and the flag byte
        // is written as 0.
        if (m_raster) m_raster->QueryInterface(uuidof<IRaster>(), raster.AsVoid());
        if (FAILED(hr = YbStreamWrite(stream, uint8_t(raster ? 1 : 0)))) return hr;
        if (raster && FAILED(hr = SaveRaster(stream, raster.Get(), clearDirty != 0, 1))) return hr;
        if (FAILED(hr = SaveObject(stream, m_field.Get()))) return hr;

        // Selection ids, when the host keeps them.
        bool keepIds = false;
        {
            ComPtr<ISelectionPersistSetting> setting;
            // Any failure to read the setting leaves keepIds false: the save carries on and stores
            // an id count of 0.
            VARIANT_BOOL save = 0;
            if (SUCCEEDED(YbCreateInstance(dalk::host::CLSID_SelectionPersistSetting, nullptr, 23,
                                           uuidof<ISelectionPersistSetting>(), setting.AsVoid())) &&
                SUCCEEDED(setting->get_SaveSelectionIds(&save)))
                keepIds = save != 0;
        }
        std::vector<int32_t> ids;
        ComPtr<IFIDSet> idSet;
        if (keepIds && m_selectionSet) {
            LONGLONG count = 0;
            if (FAILED(hr = m_selectionSet->get_Count(&count))) return hr;
            // The stream holds the count as an int32, so a larger selection is logged and refused,
            // not cut short.
            if (count > std::numeric_limits<int32_t>::max()) {
                LogCountConversionError(count);
                return dalk::kFilterIdTooLarge;
            }
            if (count > 0 && SUCCEEDED(m_selectionSet->get_IDs(&idSet)) && idSet) {
                idSet->Reset();
                LONGLONG id = 0;
                while (idSet->Next(&id) == S_OK) {
                    // Run words give the sign a meaning and have 32 bits, so an id must lie
                    // between 0 and 2147483647.
                    if (id < 0 || id > std::numeric_limits<int32_t>::max()) {
                        LogOIDConversionError(id);
                        return dalk::kFilterIdTooLarge;
                    }
                    ids.push_back(static_cast<int32_t>(id));
                }
            }
        }
        // This is the number of ids, not of run words, and comes from the ids really collected,
        // not from get_Count. Load reads words until their runs add up to it, so the two must
        // agree.
        if (FAILED(hr = YbStreamWrite(stream, static_cast<int32_t>(ids.size())))) return hr;
        for (int32_t word : dalk::EncodeIdRuns(ids))
            if (FAILED(hr = YbStreamWrite(stream, word))) return hr;

        if (FAILED(hr = SaveObject(stream, m_queryFilter.Get()))) return hr;
        if (FAILED(hr = m_whereClause.Write(stream))) return hr;
        if (FAILED(hr = SaveObject(stream, m_remap.Get()))) return hr;
        if (FAILED(hr = WriteShort(stream, m_missInRemapAsNodata))) return hr;
        if (FAILED(hr = WriteShort(stream, m_binaryOutput))) return hr;
        if (FAILED(hr = m_functionName.Write(stream))) return hr;
        // Reached only when all writes succeeded, so a failed save leaves the filter dirty.
        if (clearDirty) SetDirty(false);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

HRESULT RasterTableFilter::Load(IStream* stream) {
    if (!stream) return E_POINTER;
    try {
        // Everything is read first: a stream that fails anywhere leaves the filter as it was.
        int16_t version = 0;
        HRESULT hr = ReadShort(stream, &version);
        if (FAILED(hr)) return hr;
        // Version 0 is accepted as well and read with the same layout as version 1.
        if (version > kStreamVersion || version < 0) return E_FAIL;
        uint8_t hasRaster = 0;
        if (FAILED(hr = YbStreamRead(stream, &hasRaster))) return hr;
        if (hasRaster > 1) return E_FAIL;
        ComPtr<IRaster> raster;
        if (hasRaster && FAILED(hr = LoadRaster(stream, &raster))) return hr;
        if (raster && !CellsOfItsDataset(raster.Get())) return E_FAIL;
        ComPtr<IField> field;
        if (FAILED(hr = LoadObject(stream, uuidof<IField>(), field.AsVoid()))) return hr;
        int32_t count = 0;
        if (FAILED(hr = YbStreamRead(stream, &count))) return hr;
        if (count < 0) return E_FAIL;
        // A selection holds rows of the raster's table: more ids than it has rows is damage.
        ComPtr<ITable> table;
        // Without a raster the table stays null: the ids are still read, to reach the fields
        // behind them, but no selection is made from them.
        if (raster) {
            ComPtr<IRaster2> raster2;
            if (SUCCEEDED(raster->QueryInterface(uuidof<IRaster2>(), raster2.AsVoid()))) TableOfRaster(raster2.Get(), &table);
        }
        if (count > 0 && table) {
            LONGLONG rows = 0;
            if (FAILED(hr = table->RowCount(nullptr, &rows))) return hr;
            if (count > rows) return E_FAIL;
        }
        IdRuns runs;
        // Each accepted word adds at least one id and Add never lets the total pass count, so the
        // loop ends exactly at the last run word and the query filter is read from the right
        // place.
        while (runs.total < count) {
            int32_t word = 0;
            if (FAILED(hr = YbStreamRead(stream, &word))) return hr;
            if (!runs.Add(word, count)) return E_FAIL;
        }
        ComPtr<IQueryFilter> queryFilter;
        if (FAILED(hr = LoadObject(stream, uuidof<IQueryFilter>(), queryFilter.AsVoid()))) return hr;
        String where;
        if (FAILED(hr = where.Read(stream))) return hr;
        ComPtr<IRemap> remap;
        if (FAILED(hr = LoadObject(stream, uuidof<IRemap>(), remap.AsVoid()))) return hr;
        int16_t missAsNoData = 0, binary = 0;
        String functionName;
        if (FAILED(hr = ReadShort(stream, &missAsNoData)) || FAILED(hr = ReadShort(stream, &binary)) ||
            FAILED(hr = functionName.Read(stream)))
            return hr;

        Init(raster.Get(), field.Get());
        if (m_raster) {
            // The local pointer drops its reference on return, so the filter takes one of its own
            // and notes in m_rasterOwned that it holds it.
            m_raster->AddRef();
            m_rasterOwned = true;
        }
        ComPtr<ISelectionSet> selection;
        if (runs.total > 0 && table) {
            // The selection starts empty and is then filled with the stored ids. If it cannot be
            // created, loading goes on without one; if adding the ids fails, the load fails.
            if (SUCCEEDED(table->Select(nullptr, 1, kSelectionOptionEmpty, nullptr, &selection)) && selection) {
                std::vector<LONGLONG> wide;
                // AddList takes 64-bit ids, hence the wide copy. Its size fits the cast because
                // the total equals the int32 count.
                runs.Expand(wide);
                if (FAILED(hr = selection->AddList(static_cast<LONG>(wide.size()), wide.data()))) return hr;
            }
        }
        m_whereClause = where;
        m_workingWhereClause = where;
        if (selection || queryFilter) {
            if (FAILED(hr = SetSelection(selection.Get(), queryFilter.Get()))) return hr;
        }
        SetRemap(remap.Get(), missAsNoData);
        m_binaryOutput = binary;
        m_functionName = functionName;
        // Comes after the setters, so that a change they record does not leave a freshly loaded
        // filter marked as modified.
        SetDirty(false);
        return S_OK;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}
