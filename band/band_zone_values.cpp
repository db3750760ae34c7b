/*
 * Lists the distinct zones of a raster or of a feature input's converted raster by walking the
 * rows of its value attribute table. A table is looked up first and built from the cells if there
 * is none; then the VALUE column and the zone field are located and each row is turned into a
 * 32-bit zone number, with labels for a text field. The numbers leave as a minimum, a maximum and
 * offsets from the minimum, optionally with a map from cell value to zone number. A small COM
 * object offers the same walk to callers that hold only a band.
 */
#include "band/band_zone_values.h"

#include "band/vu_band.h"
#include "platform/host/object.h"
#include "platform/host/table/table_host.h"

#include "grid/counting_ops.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/function/function_raster.h"
#include "platform/legacy/dravis/dravis.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "server/class_map.h"

#include <cmath>
#include <cwctype>
#include <limits>
#include <unordered_map>

namespace dalk {

namespace {

// The code given with both messages set here: no table, and no such field.
constexpr HRESULT kState = static_cast<HRESULT>(0x80041098);

// A field found by its name in any case.
LONG FindFieldAnyCase(ITable* table, const std::wstring& name) {
    // The table's own search goes first; only if it finds nothing are the names compared one by
    // one, ignoring case. The result is -1 when no field fits.
    LONG index = -1;
    if (SUCCEEDED(table->FindField(BString(name.c_str()), &index)) && index >= 0) return index;
    ComPtr<IFields> fields;
    LONG count = 0;
    if (FAILED(table->get_Fields(fields.GetAddressOf())) || !fields) return -1;
    fields->get_FieldCount(&count);
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IField> field;
        BString text;
        if (FAILED(fields->get_Field(i, field.GetAddressOf())) || FAILED(field->get_Name(&text))) continue;
        const std::wstring other = text.c_str();
        // Equal lengths are required before the loop, which indexes both names with the same
        // position.
        if (other.size() != name.size()) continue;
        bool same = true;
        for (size_t k = 0; k < name.size() && same; ++k) same = std::towupper(other[k]) == std::towupper(name[k]);
        if (same) return i;
    }
    return -1;
}

std::wstring TextOf(const VARIANT& value) {
    if (value.vt == VT_BSTR) return value.bstrVal ? std::wstring(value.bstrVal) : std::wstring();
    double number = 0;
    if (!GEOUTIL_GetVariantDouble(value, &number)) return {};
    // Whole numbers are written without a decimal part, so 5.0 gives "5", while 2.5 goes to the
    // shared label routine. The bound stays below 2^53, where doubles still hold each integer
    // exactly.
    if (number == std::trunc(number) && std::fabs(number) < 9e15) return std::to_wstring(static_cast<int64_t>(number));
    return analysis::counting::ValueLabel(number);
}

// Cuts toward zero, so 2.9 gives 2 and -2.9 gives -2. The range is tested after the cut and before
// the cast, which would be undefined outside it; on false `out` is unchanged.
bool Whole32(const VARIANT& value, int32_t& out) {
    double number = 0;
    if (!GEOUTIL_GetVariantDouble(value, &number) || !std::isfinite(number)) return false;
    number = std::trunc(number);
    if (number < double(std::numeric_limits<int32_t>::min()) || number > double(std::numeric_limits<int32_t>::max()))
        return false;
    out = static_cast<int32_t>(number);
    return true;
}

ComPtr<ITable> TableOf(IUnknown* input) {
    ComPtr<ITable> table;
    if (FAILED(GEOUTIL_GetRasterTableAndWorkspace(input, table.GetAddressOf(), nullptr))) table.Reset();
    return table;
}

HRESULT NoTable(IUnknown* data) {
    std::wstring name;
    GEOUTIL_GetDataMessageName(data, name);
    return VUErrorMgr::SetGpmMessageString(kState, analysis::counting::kMsgNoValueTable, kClsidVUBand, name);
}

// A raster without a table gets one built from its cells: by its dataset, else written
// beside its file and read on a fresh opening.
ComPtr<ITable> BuiltTable(IUnknown* raster) {
    ComPtr<IRasterDataset> dataset;
    ComPtr<IRasterBand> band;
    if (SUCCEEDED(QueryTo(raster, &band)) && band) band->get_RasterDataset(dataset.GetAddressOf());
    else if (ComPtr<IRaster> whole; SUCCEEDED(GEOUTIL_GetRaster(raster, whole.GetAddressOf(), 0)) && whole)
        GEOUTIL_GetRasterDatasetFromRaster(whole.Get(), dataset.GetAddressOf(), 0);
    // Only S_OK counts as built, and the table must then be found through the raster itself;
    // otherwise the file route below is tried.
    if (dataset && GEOUTIL_TryBuildAttributeTable(dataset.Get(), 0, -1) == S_OK)
        if (ComPtr<ITable> table = TableOf(raster)) return table;
    // The input is resolved twice: once for the name the builder needs, and again afterwards so
    // that the table is read from a raster opened after the file was written.
    analysis::counting::CountInput resolved;
    if (SUCCEEDED(analysis::counting::RasterInput(raster, resolved)) &&
        VatBuild(resolved.legacyName.c_str(), 0, -1, 0) == 0 && SUCCEEDED(analysis::counting::RasterInput(raster, resolved)))
        return TableOf(resolved.raster.Get());
    return {};
}

// The table of band 0 of a feature input's converted raster.
HRESULT ConvertedTable(IUnknown* converted, ComPtr<ITable>& table) {
    ComPtr<IRasterBandCollection> bands;
    ComPtr<IRasterBand> band;
    if (!converted || FAILED(QueryTo(converted, &bands)) || !bands || FAILED(bands->Item(0, band.GetAddressOf())) || !band)
        return E_FAIL;
    table = TableOf(band.Get());
    if (!table) table = BuiltTable(band.Get());
    return table ? S_OK : NoTable(converted);
}

// A raster input's own table.
HRESULT OwnTable(IUnknown* input, ComPtr<ITable>& table) {
    table = TableOf(input);
    if (!table) table = BuiltTable(input);
    return table ? S_OK : NoTable(input);
}

}  // namespace

// For a feature input `converted` must be its raster, whose table is read in place of the input's.
// `selection` and `codes` may be null. With a selection its rows are read using field positions
// found in the table, so it must be a selection on that table.
HRESULT EnumerateBandVatValues(IUnknown* input, IUnknown* converted, ISelectionSet* selection,
                               const std::wstring& field, bool textField, BandValueList& list,
                               std::unordered_map<int64_t, double>* codes) {
    // Old contents go first, so an early failure leaves nothing from a previous call.
    list = {};
    if (codes) codes->clear();
    if (!input) return E_POINTER;
    const bool features = GEOUTIL_IsFeatureClassData(input);
    ComPtr<ITable> table;
    HRESULT hr = features ? ConvertedTable(converted, table) : OwnTable(input, table);
    if (FAILED(hr)) return hr;
    const LONG valueIndex = FindFieldAnyCase(table.Get(), L"VALUE");
    const LONG fieldIndex = FindFieldAnyCase(table.Get(), field);
    // A feature input's number field is burnt as VALUE: the converted table need not hold it.
    const bool needsField = textField || !features;
    if (valueIndex < 0 || (needsField && fieldIndex < 0))
        return VUErrorMgr::SetGpmMessageString(kState, analysis::counting::kMsgNotFound, kClsidVUBand,
                                               valueIndex < 0 ? std::wstring(L"VALUE") : field);
    ComPtr<ICursor> cursor;
    hr = selection ? selection->Search(nullptr, VARIANT_TRUE, cursor.GetAddressOf())
                   : table->Search(nullptr, VARIANT_TRUE, cursor.GetAddressOf());
    if (FAILED(hr) || !cursor) return FAILED(hr) ? hr : E_FAIL;
    // Labels already met, with their numbers; `seen` does the same for a raster's number field.
    // Together they keep a repeated zone from being listed twice.
    std::unordered_map<std::wstring, int32_t> textCodes;
    std::unordered_map<int32_t, size_t> seen;
    std::vector<int32_t> accepted;
    int32_t nextText = 1;
    for (;;) {
        ComPtr<IRow> row;
        if (FAILED(hr = cursor->NextRow(row.GetAddressOf()))) return hr;
        if (hr != S_OK || !row) break;
        int32_t value = 0, cell = 0;
        VariantHolder code;
        row->get_Value(valueIndex, &code);
        // For a raster with an unusable VALUE the row can still name a zone, but it adds nothing
        // to `codes`.
        const bool whole = Whole32(code, cell);
        // The cells hold VALUE: a feature row whose VALUE no cell can hold names no zone.
        if (features && !whole) continue;
        value = cell;
        if (textField) {
            VariantHolder text;
            row->get_Value(fieldIndex, &text);
            const std::wstring label = TextOf(text);
            // A known label only maps one more cell value to its number. Raster rows with VALUE 3,
            // 7, 9 and labels A, B, A list A and B once, and `codes` gets 3 to 1, 7 to 2 and 9 to
            // 1.
            if (const auto known = textCodes.find(label); known != textCodes.end()) {
                if (codes && whole) codes->emplace(cell, known->second);
                continue;
            }
            // A raster's labels are numbered from 1 in the order they appear; a feature input's
            // label keeps the VALUE of its first row, since that is what the cells hold.
            if (!features) value = nextText++;
            textCodes.emplace(label, value);
            list.texts.push_back(label);
            list.longest = std::max(list.longest, static_cast<int32_t>(label.size()));
        } else if (!features) {
            VariantHolder number;
            row->get_Value(fieldIndex, &number);
            // The field's number, cut to an integer, replaces VALUE as the zone: 2.2 and 2.9 are
            // both zone 2. Rows whose number does not fit are passed over.
            if (!Whole32(number, value)) continue;
            if (seen.count(value)) {
                if (codes && whole) codes->emplace(cell, value);
                continue;
            }
            seen.emplace(value, accepted.size());
        }
        if (codes && whole) codes->emplace(cell, value);
        accepted.push_back(value);
        // Both bounds start from the defaults of the list, which are returned as they are when no
        // row is accepted.
        list.minimum = std::min(list.minimum, value);
        list.maximum = std::max(list.maximum, value);
    }
    // The offsets wait until the minimum is final: 5, 3, 9 give the minimum 3 and the offsets 2,
    // 0, 6. For a text field they stand in the same order as the labels.
    for (int32_t value : accepted) list.offsets.push_back(value - list.minimum);
    return S_OK;
}

namespace {

// Holds the band for as long as it lives.
class ZoneValues final : public host::detail::Object<IBandZoneValues> {
public:
    explicit ZoneValues(VUBand* band) : m_hold(static_cast<IVUBand*>(band)) {}
    // Passes neither a converted raster nor a selection, so it serves rasters; a feature class
    // input ends in E_FAIL. `longest` and `texts` are optional.
    HRESULT EnumerateZoneValues(IUnknown* input, BSTR field, VARIANT_BOOL textField, LONG* minimum, LONG* maximum,
                                LONG* longest, ILongArray** values, IStringArray** texts) override {
        if (!input || !minimum || !maximum || !values) return E_POINTER;
        *values = nullptr;
        if (texts) *texts = nullptr;
        return host::detail::Guard([&]() -> HRESULT {
            BandValueList list;
            // A null or empty field name means the VALUE column.
            const std::wstring name = field && field[0] ? std::wstring(field) : std::wstring(L"VALUE");
            HRESULT hr = EnumerateBandVatValues(input, nullptr, nullptr, name, textField == VARIANT_TRUE, list);
            if (FAILED(hr)) return hr;
            ComPtr<ILongArray> offsets = host::table::CreateLongArray();
            ComPtr<IStringArray> strings = host::table::CreateStringArray();
            if (!offsets || !strings) return E_OUTOFMEMORY;
            // The array carries offsets, not zone numbers: the caller adds the minimum to get them
            // back.
            for (int32_t offset : list.offsets)
                if (FAILED(hr = offsets->Add(offset))) return hr;
            for (const std::wstring& text : list.texts)
                if (FAILED(hr = strings->Add(BString(text.c_str())))) return hr;
            *minimum = list.minimum;
            *maximum = list.maximum;
            // Outputs are filled only after both arrays are complete, and Detach hands their
            // references to the caller.
            if (longest) *longest = list.longest;
            *values = offsets.Detach();
            if (texts) *texts = strings.Detach();
            return S_OK;
        });
    }

private:
    ComPtr<IVUBand> m_hold;
};

}  // namespace

// Gives out a new object per request, which keeps the band alive; for another interface `*ppv` is
// not touched.
HRESULT VUBand::AnswerZoneValues(REFIID riid, void** ppv) {
    if (riid != uuidof<IBandZoneValues>()) return E_NOINTERFACE;
    return host::detail::Guard([&]() -> HRESULT {
        *ppv = static_cast<IBandZoneValues*>(new ZoneValues(this));
        return S_OK;
    });
}

}  // namespace dalk
