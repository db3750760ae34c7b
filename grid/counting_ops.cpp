/*
 * Counts raster cells per class, or per pair of zone and class, and writes the counts out as a
 * table. The histogram, zonal histogram and cross tabulation share one path: settle the lowest
 * class and the number of classes, allocate a CountMatrix of that span, let CountCells or a shape
 * run fill it, then build a CountTable and pass it to WriteCountTable. Matrix indexes are offsets
 * from the lowest value, so that low value must travel with the matrix until the rows are written.
 * Failures are mostly posted as numbered messages whose HRESULT goes straight back to the caller.
 * The templates take the counter type, and the 32 and 64 entry points at the end fix it.
 */
#include "grid/counting_ops.h"

#include "grid/counting_range.h"

#include "filters/raster_table_filter.h"
#include "grid/statement_core.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/raster.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"

#include <ogrsf_frmts.h>

#include <algorithm>
#include <memory>
#include <cmath>
#include <cwctype>
#include <limits>

namespace dalk::analysis::counting {

namespace {

// The code that posted messages carry. It differs from E_FAIL, so Settle hands on an error that
// already has its message instead of posting a second one over it.
constexpr HRESULT kState = static_cast<HRESULT>(0x80041098);

// Compares character by character after upper-casing each one. The length test comes first because
// the loop indexes both strings by the size of the first.
bool SameNoCase(const std::wstring& a, const wchar_t* b) {
    const std::wstring other(b);
    if (a.size() != other.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::towupper(a[i]) != std::towupper(other[i])) return false;
    return true;
}

// Takes its text by value, so the caller's string stays as it was.
std::wstring Upper(std::wstring text) {
    for (wchar_t& c : text) c = static_cast<wchar_t>(std::towupper(c));
    return text;
}

// A cell's text: a text as it is, a number in its shortest whole or "%.17g" form.
std::wstring TextOf(const VARIANT& value) {
    // A null BSTR is a valid empty string in COM, so it gives empty text and is not read through.
    if (value.vt == VT_BSTR) return value.bstrVal ? std::wstring(value.bstrVal) : std::wstring();
    double number = 0;
    if (!GEOUTIL_GetVariantDouble(value, &number)) return {};
    // 7.0 becomes "7", while 2.5 goes to ValueLabel. The bound keeps the cast inside int64_t,
    // whose maximum is about 9.223e18; larger numbers and infinities also go to ValueLabel.
    if (number == std::trunc(number) && std::fabs(number) < 9.2e18) return std::to_wstring(static_cast<int64_t>(number));
    return ValueLabel(number);
}

// The source GUID says which component the message belongs to. Callers return the result of Post
// directly, so posting and failing are one step.
HRESULT Post(const GUID& source, LONG number) { return VUErrorMgr::SetGpmMessage(kState, number, source); }
HRESULT Post(const GUID& source, LONG number, const std::wstring& text) {
    return VUErrorMgr::SetGpmMessageString(kState, number, source, text);
}

// E_FAIL of a step is reported as 10067; other failures are handed on.
HRESULT Settle(const CountingFace& who, HRESULT hr) { return hr == E_FAIL ? Post(who.countingSource, kMsgCounting) : hr; }

// Only running out of memory gets a message of its own here; another failure of Allocate keeps its
// code.
HRESULT AllocateFailure(const CountingFace& who, HRESULT hr) {
    if (hr == E_OUTOFMEMORY) return Post(who.source, kMsgNoMemory);
    return hr;
}

// The name shown in messages. The wide name wins; otherwise the UTF-8 legacyName is widened.
std::wstring DataName(const CountInput& input) {
    return input.dataName.empty() ? Utf8ToWide(input.legacyName) : input.dataName;
}

// The attribute table of a raster object, null without one.
ComPtr<ITable> AttributeTableOf(IUnknown* rasterObject) {
    ComPtr<IRaster> raster;
    if (!rasterObject || FAILED(GEOUTIL_GetRaster(rasterObject, &raster, 0)) || !raster) return {};
    ComPtr<IRaster2> raster2;
    ComPtr<IUnknown> table;
    ComPtr<ITable> asTable;
    if (FAILED(QueryTo(raster.Get(), &raster2)) || FAILED(raster2->get_AttributeTable(table.GetAddressOf())) || !table)
        return {};
    // The result is not tested: asTable starts null, and callers decide by testing the pointer
    // they get back.
    QueryTo(table.Get(), &asTable);
    return asTable;
}

// Rows of an attribute table: VALUE truncated and the field's text (when asked).
HRESULT ReadRows(ITable* table, const std::wstring& field, bool wantText, std::vector<ZoneRow>& rows, bool& hasField) {
    // Cleared first, so an early return leaves no rows of an earlier call behind.
    rows.clear();
    LONG valueIndex = -1, textIndex = -1;
    // The lookups are judged by the index alone: both start at -1, and a negative index means the
    // field was not found.
    table->FindField(BString(L"VALUE"), &valueIndex);
    if (wantText) table->FindField(BString(field.c_str()), &textIndex);
    // A missing field is no failure: the result is S_FALSE, which passes a FAILED test. Callers
    // therefore have to look at hasField as well before they use the rows.
    hasField = valueIndex >= 0 && (!wantText || textIndex >= 0);
    if (!hasField) return S_FALSE;
    ComPtr<ICursor> cursor;
    HRESULT hr = table->Search(nullptr, VARIANT_TRUE, cursor.GetAddressOf());
    // Success without a cursor is turned into E_FAIL, so the loop below can rely on the pointer.
    if (FAILED(hr) || !cursor) return FAILED(hr) ? hr : E_FAIL;
    for (;;) {
        ComPtr<IRow> row;
        hr = cursor->NextRow(row.GetAddressOf());
        if (FAILED(hr)) return hr;
        // A success code other than S_OK, or a null row, is the normal end of the table; real
        // failures have already left above.
        if (hr != S_OK || !row) break;
        ZoneRow entry;
        VariantHolder value;
        double number = 0;
        // Truncation goes toward zero, so 2.7 gives 2 and -2.7 gives -2. A value that is
        // unreadable, not finite or too large for int64_t leaves the code unset.
        if (SUCCEEDED(row->get_Value(valueIndex, &value)) && GEOUTIL_GetVariantDouble(value, &number) &&
            std::isfinite(number) && std::fabs(number) < 9.2e18)
            entry.code = static_cast<int64_t>(std::trunc(number));
        if (wantText) {
            VariantHolder text;
            // A null or empty cell leaves the text unset, which readers of the rows treat
            // differently from a text of length zero.
            if (SUCCEEDED(row->get_Value(textIndex, &text)) && text.vt != VT_NULL && text.vt != VT_EMPTY)
                entry.text = TextOf(text);
        }
        // The row is added even when its code or text is unset; each reader decides whether to
        // skip such rows.
        rows.push_back(std::move(entry));
    }
    return S_OK;
}

// A row of cells, built one at a time.
template <class... Cells>
std::vector<TableCell> Row(Cells&&... cells) {
    // The fold below runs left to right, so the cells keep the order of the arguments, which has
    // to match the order of the table's fields.
    std::vector<TableCell> row;
    row.reserve(sizeof...(cells));
    (row.emplace_back(std::forward<Cells>(cells)), ...);
    return row;
}

// Gives 0 for an empty list, so callers can use "greater than 0" as the test for any counted cell.
// The result is 64 bits wide for both counter types.
template <class C>
int64_t Largest(const std::vector<C>& counts) {
    int64_t largest = 0;
    for (C c : counts) largest = std::max<int64_t>(largest, static_cast<int64_t>(c));
    return largest;
}

}  // namespace

// Fills an input from a path. The names are set before the dataset is opened, so after a failed
// open the input still holds them but its raster has not been replaced.
HRESULT PathInput(const std::wstring& path, CountInput& input) {
    if (path.empty()) return E_INVALIDARG;
    input.legacyName = WideToUtf8(path);
    input.dataName = path;
    ComPtr<IRasterDataset> dataset;
    HRESULT hr = host::OpenRasterDataset(input.legacyName, &dataset);
    if (FAILED(hr)) return VUErrorMgr::SetGpmMessageString(hr, kMsgCannotOpenOutput, kClsidDalkGrid, path);
    // The dataset is local to this call; what the input keeps is its default raster, held through
    // IUnknown.
    input.raster = ComPtr<IUnknown>(host::DefaultRaster(dataset.Get()).Get());
    return S_OK;
}

// Reduces a raster object to the path of its dataset and opens that path anew through PathInput.
// The input then holds the default raster of the file, not the object that was passed in.
HRESULT RasterInput(IUnknown* object, CountInput& input) {
    ComPtr<IRaster> raster;
    ComPtr<IRaster2> raster2;
    ComPtr<IRasterDataset> dataset;
    ComPtr<IDataset> asDataset;
    std::wstring path;
    HRESULT hr = GEOUTIL_GetRaster(object, &raster, 0);
    if (FAILED(hr) || !raster) return FAILED(hr) ? hr : E_INVALIDARG;
    // The order matters, since each step queries the pointer the step before it produced. A step
    // that succeeds but yields no dataset ends as E_INVALIDARG, so success is never returned
    // without a path lookup.
    if (FAILED(hr = QueryTo(raster.Get(), &raster2)) || FAILED(hr = raster2->get_RasterDataset(&dataset)) || !dataset ||
        FAILED(hr = QueryTo(dataset.Get(), &asDataset)) || FAILED(hr = GEOUTIL_GetDatasetFullPathShort(asDataset.Get(), path)))
        return FAILED(hr) ? hr : E_INVALIDARG;
    return PathInput(path, input);
}

// S_FALSE means there is no table or no such field, which is different from S_OK with an empty
// map: HistogramTableOf falls back to the numbers as labels only in the first case.
HRESULT AttributeTexts(IUnknown* raster, const std::wstring& field, ClassTexts& texts) {
    texts.clear();
    ComPtr<ITable> table = AttributeTableOf(raster);
    if (!table) return S_FALSE;
    std::vector<ZoneRow> rows;
    bool hasField = false;
    HRESULT hr = ReadRows(table.Get(), field, true, rows, hasField);
    if (FAILED(hr) || !hasField) return FAILED(hr) ? hr : S_FALSE;
    // emplace keeps the first text of a repeated code. With rows (3, "oak") and (3, "elm"), class
    // 3 is labelled "oak". Rows lacking a code or a text are passed over.
    for (const ZoneRow& row : rows)
        if (row.code && row.text) texts.emplace(*row.code, *row.text);
    return S_OK;
}

// Takes the texts from a table filter attached to the raster. Each missing piece on the way gives
// S_FALSE, not an error, so a raster without such a filter can still be counted.
HRESULT FilterTexts(IUnknown* rasterObject, ClassTexts& texts) {
    texts.clear();
    ComPtr<IRaster> raster;
    if (!rasterObject || FAILED(GEOUTIL_GetRaster(rasterObject, &raster, 0)) || !raster) return S_FALSE;
    ComPtr<IUnknown> filter;
    if (FAILED(GEOUTIL_GetRasterTableFilter(raster.Get(), filter.GetAddressOf())) || !filter) return S_FALSE;
    ComPtr<IRasterTableFilter> tableFilter;
    if (FAILED(QueryTo(filter.Get(), &tableFilter)) || !tableFilter) return S_FALSE;
    // The texts are read through the concrete class, so another implementation of the interface
    // ends in S_FALSE. The pointer is borrowed from tableFilter and must not outlive it.
    auto* implementation = dynamic_cast<RasterTableFilter*>(tableFilter.Get());
    if (!implementation) return S_FALSE;
    for (const auto& [value, text] : implementation->GetOutputStringHash()) texts.emplace(value, text.c_str());
    return S_OK;
}

// Finds the span of classes of an input. For values from -1.5 to 3.7 the truncated ends are -1 and
// 3, so low is -1 and count is 5. The outputs are meaningful only when the call succeeds.
HRESULT ClassRangeOf(const CountingFace& who, const CountInput& input, int32_t& low, int64_t& count) {
    low = 0;
    count = 0;
    double minimum = 0, maximum = 0;
    // A file is read for its exact range (stored statistics may be stale); anything else
    // answers through its raster's statistics.
    bool any = true;
    const bool read = FileValueRange(input.legacyName, minimum, maximum, any);
    // The file could be read but holds no value at all, which is reported as missing data and not
    // as an unknown range.
    if (read && !any) return Post(who.source, kMsgAllNoData, DataName(input));
    // The test is against S_OK, so a success code such as S_FALSE also counts as having no
    // statistics.
    if (!read && (!input.raster || GEOUTIL_GetRasterInfo(input.raster.Get(), 0, &minimum, &maximum, nullptr, nullptr,
                                                         nullptr, nullptr) != S_OK))
        return VUErrorMgr::SetGpmMessageString(kState, kMsgRange, who.source, DataName(input));
    // This has to come before the truncation: a NaN would pass the limit comparisons below, and
    // converting it to an integer is undefined.
    if (!std::isfinite(minimum) || !std::isfinite(maximum) || minimum > maximum)
        return VUErrorMgr::SetGpmMessageString(kState, kMsgRange, who.source, DataName(input));
    // Every truncated value from the lowest to the highest has its class.
    const double first = std::trunc(minimum), last = std::trunc(maximum);
    // Checked while the ends are still doubles, because casting a double outside the range of
    // int32_t is undefined.
    if (first < std::numeric_limits<int32_t>::min() || last > std::numeric_limits<int32_t>::max())
        return Post(who.source, kMsgNoMemory);
    low = static_cast<int32_t>(first);
    // The subtraction is done in 64 bits: the full int32_t range spans 4294967296 classes, which
    // would not fit in 32.
    count = static_cast<int64_t>(last) - low + 1;
    if (count > kMaxCountCells) return Post(who.source, kMsgNoMemory);
    return S_OK;
}

namespace {

// A shape as the shape counter reads it: its type text, parts and points. Empty, null and
// unreadable shapes give nothing.
struct ShapeParts {
    // Points to a string literal, so nothing has to be freed.
    const char* type = nullptr;
    // The index of each part's first point, counted in points and not in doubles.
    std::vector<int32_t> parts;
    // Coordinates as x, y pairs, so it holds two entries for each point.
    std::vector<double> xy;
};

void AddPoints(const OGRSimpleCurve& curve, ShapeParts& shape) {
    // The start is recorded before the points are added. A ring of 5 points followed by one of 4
    // gives parts {0, 5} and 18 doubles in xy.
    shape.parts.push_back(static_cast<int32_t>(shape.xy.size() / 2));
    for (int i = 0; i < curve.getNumPoints(); ++i) {
        shape.xy.push_back(curve.getX(i));
        shape.xy.push_back(curve.getY(i));
    }
}

// Turns a geometry into flat arrays for HSTshapeCounts. False tells the caller to skip the
// feature, and geometry types without a case below, such as multipoints, also end there.
bool PartsOf(const OGRGeometry* geometry, ShapeParts& shape) {
    if (!geometry || geometry->IsEmpty()) return false;
    // Flattening removes the Z and M variants from the type code, so a 3D polygon takes the same
    // branch as a flat one. Only x and y are copied.
    switch (wkbFlatten(geometry->getGeometryType())) {
        case wkbPolygon: {
            shape.type = "polygon";
            const auto* polygon = geometry->toPolygon();
            // Iterating a polygon gives its outer ring first and then its holes. They are stored
            // as plain parts, with no mark telling a hole from an outer ring.
            for (const OGRLinearRing* ring : *polygon) AddPoints(*ring, shape);
            return true;
        }
        case wkbMultiPolygon: {
            shape.type = "polygon";
            // The rings of all member polygons go into one flat list, so the whole feature is
            // counted as a single shape.
            for (const OGRPolygon* polygon : *geometry->toMultiPolygon())
                for (const OGRLinearRing* ring : *polygon) AddPoints(*ring, shape);
            return true;
        }
        case wkbLineString:
            shape.type = "line";
            AddPoints(*geometry->toLineString(), shape);
            return true;
        case wkbMultiLineString:
            shape.type = "line";
            for (const OGRLineString* line : *geometry->toMultiLineString()) AddPoints(*line, shape);
            return true;
        case wkbPoint:
            shape.type = "point";
            shape.parts.push_back(0);
            shape.xy = {geometry->toPoint()->getX(), geometry->toPoint()->getY()};
            return true;
        default: return false;
    }
}

// Counts the cells inside the shapes of a feature class into rows[0]: the grid's classes read
// once, then each shape's cells added (a shape that cannot be read is skipped).
template <class C>
HRESULT CountInShapes(const CountingFace& who, const CountRequest& request, IUnknown* shapes, int32_t classes, C** rows) {
    OGRLayer* layer = host::table::OgrLayerOf(shapes);
    if (!layer) return VUErrorMgr::SetGpmMessageString(kState, kMsgNotFound, who.source, L"shapes");
    // The scratch counters are 32 bits wide whatever C is; their sum with the running total is
    // formed in 64 bits below.
    std::vector<int32_t> scratch(static_cast<size_t>(classes), 0);
    // HSTshapeCounts takes an array of row pointers, so the single row needs a pointer variable
    // whose address can be passed.
    int32_t* scratchRow = scratch.data();
    // The shape run takes the grid's classes once; each shape adds its cells into scratch.
    auto run = [&](const char* valueName, int32_t channel, int32_t lowClass, const char*, int32_t, int32_t,
                   C** target) -> int32_t {
        if (HSTshapeInit(valueName, channel, lowClass) != 0) return -1;
        // Declared only after HSTshapeInit has succeeded, so the clear runs on each way out of the
        // run from here on, including the early -1.
        struct End {
            ~End() { HSTshapeClear(); }
        } end;
        // Starts at the first feature even when the layer has been read from before.
        layer->ResetReading();
        for (;;) {
            std::unique_ptr<OGRFeature> feature(layer->GetNextFeature());
            if (!feature) break;
            ShapeParts shape;
            if (!PartsOf(feature->GetGeometryRef(), shape)) continue;
            // The counts of one shape must not carry over: a leftover would be added to the target
            // again with the next shape.
            std::fill(scratch.begin(), scratch.end(), 0);
            if (HSTshapeCounts(shape.type, static_cast<int32_t>(shape.parts.size()), shape.parts.data(),
                               static_cast<int32_t>(shape.xy.size() / 2), shape.xy.data(), &scratchRow) != 0)
                return -1;
            for (int32_t c = 0; c < classes; ++c) {
                const int64_t sum = int64_t(target[0][c]) + scratch[static_cast<size_t>(c)];
                // Checked before narrowing. With 32-bit counters, 2147483640 plus 10 stops the run
                // with -1 instead of wrapping to a negative count.
                if (sum > int64_t(std::numeric_limits<C>::max())) return -1;
                target[0][c] = static_cast<C>(sum);
            }
        }
        return 0;
    };
    // A shape run has no zone raster, so it is a matrix of one row that gathers all shapes
    // together.
    return CountWith(who, false, request, 1, classes, rows, CountBody<C>(run));
}

template <class C>
HRESULT HistogramTableOf(const CountingFace& who, const CountInput& input, LONG classMode, IUnknown* remap,
                         IUnknown* shapes, const std::wstring& folder, const TextsOf& textsOf, ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    // The remap object is asked for both interfaces, and either pointer may stay null. They then
    // choose between range labels, text labels and plain class values.
    ComPtr<INumberRemap> numbers;
    ComPtr<IStringRemap> strings;
    if (remap) {
        QueryTo(remap, &numbers);
        QueryTo(remap, &strings);
    }
    // The COUNT test ignores case, so an input field named "Count" becomes "Count0" and the table
    // does not get two fields of one name.
    std::wstring fieldName = input.fieldName.empty() ? std::wstring(L"VALUE") : input.fieldName;
    // The class or label field never takes the name of COUNT.
    if (SameNoCase(fieldName, L"COUNT")) fieldName += L"0";

    RemapChannel channel;
    ClassRanges ranges;
    int32_t low = 0;
    int64_t classes = 0;
    HRESULT hr = S_OK;
    // For a text field the numeric remap is set aside, and the classes come from the input's own
    // value range.
    const bool numeric = numbers && !input.textField;
    if (numeric) {
        if (FAILED(hr = BuildRemapChannel(numbers.Get(), classMode == 1, channel, &ranges))) return Settle(who, hr);
        int32_t width = 0;
        // With a remap the matrix spans the remap's output values, so low and the width come from
        // the channel and not from the raster.
        if (!channel.Outputs(low, width)) return Post(who.countingSource, kMsgCounting);
        classes = width;
        if (classes > kMaxCountCells) return Post(who.source, kMsgNoMemory);
    } else if (FAILED(hr = ClassRangeOf(who, input, low, classes))) {
        return hr;
    }
    CountMatrix<C> matrix;
    if (FAILED(hr = matrix.Allocate(1, classes))) return AllocateFailure(who, hr);
    // The request carries only the id of the channel, so the channel has to stay alive until the
    // counting below is done.
    const CountRequest request{input.legacyName, channel.Id(), low, "", 0};
    if (shapes) hr = CountInShapes(who, request, shapes, matrix.Classes(), matrix.Rows());
    else hr = CountCells(who, false, request, matrix);
    if (FAILED(hr)) return hr;
    // Released only after the counting, and before the table is built, which needs just the copied
    // ranges.
    channel.Reset();
    const std::vector<C> counts = matrix.Row(0);
    // Without a remap no count at all means the input has no data in the window.
    if (!numeric && !shapes && Largest(counts) == 0) return Post(who.source, kMsgAllNoData, DataName(input));

    CountTable out;
    // The highest count is passed along because the field has to be able to hold it.
    const TableField countField = CountField(L"COUNT", Largest(counts));
    if (strings) {
        ClassTexts texts;
        // S_FALSE, also used when no callback was given, means there is no source of texts. A
        // failure code ends the run before any row is built.
        const HRESULT found = textsOf ? textsOf(texts) : S_FALSE;
        if (FAILED(found)) return found;
        std::vector<std::vector<TableCell>> rows;
        // Starts at 1 so that the text field has a usable length even when every label is empty.
        size_t width = 1;
        for (size_t i = 0; i < counts.size(); ++i) {
            if (counts[i] <= 0) continue;
            const int64_t value = int64_t(low) + int64_t(i);
            // Labels belong to their class value; without any source the value stands for itself.
            std::wstring label;
            if (found == S_OK) {
                const auto it = texts.find(value);
                // A class missing from an existing source keeps an empty label; its number still
                // stands in the CLASS column.
                if (it != texts.end()) label = it->second;
            } else {
                label = std::to_wstring(value);
            }
            width = std::max(width, label.size());
            rows.push_back(Row(value, label, static_cast<int64_t>(counts[i])));
        }
        out.fields = {{L"CLASS", dalkFieldTypeInteger, 12},
                      {fieldName, dalkFieldTypeString, static_cast<LONG>(width)},
                      countField};
        out.rows = std::move(rows);
    } else {
        // A range label belongs to its output value (the first entry of that output).
        std::map<int64_t, std::wstring> labels;
        // For outputs {1, 2, 1} with labels {"0-10", "10-20", "30-40"}, value 1 gets "0-10", since
        // emplace ignores the second entry. The two lists are parallel and must have the same
        // length.
        for (size_t k = 0; k < ranges.outputs.size(); ++k) labels.emplace(ranges.outputs[k], ranges.labels[k]);
        const std::wstring classField = classMode == 1 ? fieldName : std::wstring(L"CLASS");
        size_t width = 1;
        // HistogramRows chooses the matrix columns to write, given as indexes; adding low turns an
        // index back into its class value.
        for (size_t i : HistogramRows(counts, classMode)) {
            const int64_t value = int64_t(low) + int64_t(i);
            if (numeric) {
                const auto it = labels.find(value);
                const std::wstring label = it != labels.end() ? it->second : std::wstring();
                width = std::max(width, label.size());
                // The label takes the place of the class value here, which is why the field
                // definition below is a string only in the numeric case.
                out.rows.push_back(Row(label, static_cast<int64_t>(counts[i])));
            } else {
                out.rows.push_back(Row(value, static_cast<int64_t>(counts[i])));
            }
        }
        if (numeric) out.fields = {{classField, dalkFieldTypeString, static_cast<LONG>(width)}, countField};
        else out.fields = {{classField, dalkFieldTypeInteger, 12}, countField};
    }
    const std::wstring path = NewTablePath(folder, L"histogram");
    if (path.empty()) return Post(who.countingSource, kMsgCounting);
    return WriteCountTable(who.source, path, out, L"Creating histogram table...", table);
}

// The zone classes of the zone input: its attribute table's rows over the counted range when
// it has one (a code outside it is refused with 10010), else every zone with cells.
template <class C>
HRESULT ZonesOf(const CountingFace& who, const CountInput& zones, const CountMatrix<C>& matrix, int32_t zoneMin,
                ZoneClassList& list) {
    const std::wstring field = zones.fieldName.empty() ? std::wstring(L"VALUE") : zones.fieldName;
    std::vector<ZoneRow> rows;
    bool hasField = false;
    if (ComPtr<ITable> table = AttributeTableOf(zones.raster.Get())) {
        HRESULT hr = ReadRows(table.Get(), field, zones.textField, rows, hasField);
        if (FAILED(hr)) return hr;
        if (!hasField) return Post(who.source, kMsgNotFound, zones.textField ? field : std::wstring(L"VALUE"));
    } else {
        for (int32_t z = 0; z < matrix.Zones(); ++z) {
            const std::vector<C> row = matrix.Row(z);
            // The zone value is rebuilt from its row index. There is no text to attach, so such
            // zones carry no name from a field.
            if (Largest(row) > 0) rows.push_back({int64_t(zoneMin) + z, std::nullopt});
        }
    }
    int64_t outside = 0;
    // hasField stays false when the rows came from the matrix, which switches text names off even
    // if the input asks for a text field.
    const HRESULT hr = ZoneClassesInRange(field, zones.textField && hasField, rows, zoneMin, matrix.Zones(), list, &outside);
    // Here E_INVALIDARG stands for a code beyond the counted rows, and the offending code is put
    // into the message.
    if (hr == E_INVALIDARG) return Post(who.source, kMsgNotFound, std::to_wstring(outside));
    return hr;
}

// The ranges of a text remap over the codes of the input's attribute table: each code
// whose text (of the input's field) the remap maps to a class. S_FALSE without the table or
// field; 10004 when no code maps.
HRESULT TextRangesOf(const CountingFace& who, const CountInput& input, IStringRemap* remap, ClassRanges& ranges) {
    ranges = {};
    ComPtr<ITable> table = AttributeTableOf(input.raster.Get());
    if (!table) return S_FALSE;
    const std::wstring field = input.fieldName.empty() ? std::wstring(L"VALUE") : input.fieldName;
    std::vector<ZoneRow> rows;
    bool hasField = false;
    HRESULT hr = ReadRows(table.Get(), field, true, rows, hasField);
    if (FAILED(hr) || !hasField) return FAILED(hr) ? hr : S_FALSE;
    std::map<int64_t, int32_t> classOf;
    for (const ZoneRow& row : rows) {
        // A row can only be mapped when it has both the code to count and the text to look up.
        if (!row.code || !row.text) continue;
        LONG output = 0;
        VARIANT_BOOL noData = VARIANT_FALSE;
        // Texts that the remap does not know, or maps to NoData, leave their code without a range.
        if (remap->Lookup(BString(row.text->c_str()), &output, &noData) != S_OK || noData == VARIANT_TRUE) continue;
        // The first mapped row of a code decides its class; later rows with the same code change
        // nothing.
        classOf.emplace(*row.code, output);
    }
    if (classOf.empty()) return Post(who.source, kMsgAllNoData, DataName(input));
    for (const auto& [code, output] : classOf) {
        // Each range covers a single code. If codes 4 and 7 both map to class 1, the result is
        // lower {4, 7}, upper {4, 7} and outputs {1, 1}. The map yields the codes in ascending
        // order.
        ranges.lower.push_back(double(code));
        ranges.upper.push_back(double(code));
        ranges.outputs.push_back(output);
    }
    return S_OK;
}

// Builds the table of counts per zone and class. Zone range, class range, matrix, counting and
// zone list must follow in this order, as ZonesOf checks its codes against the rows of the
// finished matrix.
template <class C>
HRESULT ZonalHistogramOf(const CountingFace& who, const ZonalHistogramRequest& request, ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    int32_t zoneMin = 0, valueMin = 0;
    int64_t zoneCount = 0, valueCount = 0;
    HRESULT hr = ClassRangeOf(who, request.zones, zoneMin, zoneCount);
    if (FAILED(hr)) return hr;
    if (zoneCount < 1) return Post(who.source, kMsgZoneWidth, DataName(request.zones));
    const ValueClasses& classes = request.classes;
    RemapChannel channel;
    // CountingRange gets these two callbacks so that it can ask for the range of the value raster
    // or the codes behind a text remap. Both capture locals by reference and are valid only during
    // this call.
    const RangeOf rangeOf = [&](int32_t& low, int64_t& width) { return ClassRangeOf(who, request.values, low, width); };
    const TextRanges textRanges = [&](IStringRemap* remap, ClassRanges& ranges) {
        return TextRangesOf(who, request.values, remap, ranges);
    };
    if (FAILED(hr = CountingRange(who.source, who.countingSource, classes, request.checkClassWidth, rangeOf, textRanges,
                                  channel, valueMin, valueCount)))
        return hr;
    CountMatrix<C> matrix;
    if (FAILED(hr = matrix.Allocate(zoneCount, valueCount))) return AllocateFailure(who, hr);
    const CountRequest count{request.values.legacyName, channel.Id(), valueMin, request.zones.legacyName, zoneMin};
    if (FAILED(hr = CountCells(who, true, count, matrix))) return hr;
    channel.Reset();
    bool any = false;
    // Stops at the first zone with a cell. An empty matrix is reported before the zone table is
    // read.
    for (int32_t z = 0; z < matrix.Zones() && !any; ++z) any = Largest(matrix.Row(z)) > 0;
    if (!any) return Post(who.source, kMsgAllNoData, DataName(request.values));
    ZoneClassList zones;
    if (FAILED(hr = ZonesOf(who, request.zones, matrix, zoneMin, zones))) return hr;

    // The zones that have a bit and any counted cell, in ascending order, with their names.
    struct Zone {
        int32_t row;
        std::wstring name;
    };
    std::vector<Zone> kept;
    // The names have one entry per present zone, not per matrix row. With zones 0, 2 and 3 present
    // and names {"a", "b", "c"}, row 3 gets "c" even if row 2 is dropped for having no cells,
    // because the index moves on for each present zone.
    size_t nameIndex = 0;
    for (int32_t z = 0; z < zones.count; ++z) {
        if (!zones.present[static_cast<size_t>(z)]) continue;
        const std::wstring name = nameIndex < zones.names.size() ? zones.names[nameIndex] : std::wstring();
        ++nameIndex;
        if (Largest(matrix.Row(z)) > 0) kept.push_back({z, name});
    }
    const std::vector<ClassRow> rows = ClassRowsOf(classes, valueMin, valueCount);
    auto at = [&](int32_t zone, const ClassRow& row) -> int64_t {
        // A negative column marks a class that has no column in the matrix; it is written with a
        // count of 0.
        return row.column < 0 ? 0 : static_cast<int64_t>(matrix.At(zone, static_cast<int32_t>(row.column)));
    };
    // Lets the caller see the labels in the order of the classes. The old content is cleared
    // first, and a null pointer means they are not wanted.
    if (request.writtenLabels) {
        request.writtenLabels->clear();
        for (const ClassRow& row : rows) request.writtenLabels->push_back(row.label);
    }
    const bool withLabel = classes.labelled || request.classesAsFields;
    CountTable out;
    size_t labelWidth = 8;
    // First layout: one record per class and one field per zone. The LABEL cell must be added
    // under the same condition as its field, or the counts would slip into the wrong columns.
    if (!request.classesAsFields) {
        for (const ClassRow& row : rows) labelWidth = std::max(labelWidth, row.label.size());
        if (withLabel) out.fields.push_back({L"LABEL", dalkFieldTypeString, static_cast<LONG>(labelWidth)});
        // The field is sized by the zone's largest count over its whole matrix row, which covers
        // each count written from that row.
        for (const Zone& zone : kept) out.fields.push_back(CountField(zone.name, Largest(matrix.Row(zone.row))));
        for (const ClassRow& row : rows) {
            std::vector<TableCell> cells;
            if (withLabel) cells = Row(row.label);
            for (const Zone& zone : kept) cells.push_back(at(zone.row, row));
            out.rows.push_back(std::move(cells));
        }
    } else {
        // Turned layout: one record per zone and one field per class, so the LABEL field is as
        // wide as the longest zone name, and at least 8.
        for (const Zone& zone : kept) labelWidth = std::max(labelWidth, zone.name.size());
        out.fields.push_back({L"LABEL", dalkFieldTypeString, static_cast<LONG>(labelWidth)});
        for (const ClassRow& row : rows) {
            int64_t largest = 0;
            for (const Zone& zone : kept) largest = std::max(largest, at(zone.row, row));
            // The class value makes the name, so class 3 becomes "CLASS_3". The field is sized by
            // the largest count of this class among the kept zones only, as no other zone is
            // written.
            out.fields.push_back(CountField(L"CLASS_" + std::to_wstring(row.value), largest));
        }
        for (const Zone& zone : kept) {
            std::vector<TableCell> cells = Row(zone.name);
            for (const ClassRow& row : rows) cells.push_back(at(zone.row, row));
            out.rows.push_back(std::move(cells));
        }
    }
    return WriteCountTable(who.source, request.path, out, L"Creating zonal histogram table...", table);
}

// Values of an input: its attribute table's when it has one, else the values with cells of
// the counted range (read from the matrix by `hasCells`).
HRESULT ValuesOf(const CountingFace& who, const CountInput& input, ValueList& list, bool& fromTable) {
    fromTable = false;
    if (!AttributeTableOf(input.raster.Get())) return S_FALSE;
    // Set before the values are read, so from here on the list is meant to come from the table,
    // and a failure there does not fall back to the raster.
    fromTable = true;
    return EnumerateValues(who, input, list);
}

// Tabulates the area of each class in each zone. The values of both inputs are listed first, since
// they fix the matrix span; values from the raster range can be filled in only after the counting.
template <class C>
HRESULT CrossTabulateOf(const CountingFace& who, const CrossTabRequest& request, ITable** table) {
    if (!table) return E_POINTER;
    *table = nullptr;
    ValueList zoneValues, classValues;
    bool zonesFromTable = false, classesFromTable = false;
    auto valuesOf = [&](const CountInput& input, ValueList& list, bool& fromTable) -> HRESULT {
        // A callback of the request replaces the attribute table as the source. S_OK means that it
        // supplied the list, and S_FALSE leaves the range to the raster.
        if (!request.valuesOf) return ValuesOf(who, input, list, fromTable);
        const HRESULT found = request.valuesOf(input, list);
        fromTable = found == S_OK;
        // An empty list has to stop here, because spanOf reads its first and last element.
        if (fromTable && list.values.empty()) return Post(who.source, kMsgNoMemory);
        return found;
    };
    HRESULT hr = valuesOf(request.zones, zoneValues, zonesFromTable);
    if (FAILED(hr)) return hr;
    if (FAILED(hr = valuesOf(request.classes, classValues, classesFromTable))) return hr;
    // The matrix spans the values' range: the table's values, else the rasters' cell range.
    auto spanOf = [&](const CountInput& input, const ValueList& list, bool fromTable, int32_t& low, int64_t& count) {
        if (!fromTable) return ClassRangeOf(who, input, low, count);
        // The ends stand for the lowest and highest value, so the list must be in ascending order.
        // EnumerateValues sorts it, and a callback of the request has to do the same.
        if (list.values.front() < std::numeric_limits<int32_t>::min() || list.values.back() > std::numeric_limits<int32_t>::max())
            return Post(who.source, kMsgNoMemory);
        low = static_cast<int32_t>(list.values.front());
        // Values {3, 7, 12} give low 3 and count 10. The values in between get cells in the matrix
        // too, but they are not in the list and so never reach the table.
        count = list.values.back() - list.values.front() + 1;
        return count > kMaxCountCells ? Post(who.source, kMsgNoMemory) : S_OK;
    };
    int32_t zoneMin = 0, classMin = 0;
    int64_t zoneCount = 0, classCount = 0;
    if (FAILED(hr = spanOf(request.zones, zoneValues, zonesFromTable, zoneMin, zoneCount))) return hr;
    if (FAILED(hr = spanOf(request.classes, classValues, classesFromTable, classMin, classCount))) return hr;
    CountMatrix<C> matrix;
    if (FAILED(hr = matrix.Allocate(zoneCount, classCount))) return AllocateFailure(who, hr);
    // No RemapChannel is built for a cross tabulation, so -1 is passed in place of a channel id.
    const CountRequest count{request.classes.legacyName, -1, classMin, request.zones.legacyName, zoneMin};
    if (FAILED(hr = CountCells(who, true, count, matrix))) return hr;
    // Without a table each value of the span is a candidate; those without cells fall out in the
    // next step.
    if (!zonesFromTable)
        for (int32_t z = 0; z < matrix.Zones(); ++z) zoneValues.values.push_back(int64_t(zoneMin) + z);
    if (!classesFromTable)
        for (int32_t c = 0; c < matrix.Classes(); ++c) classValues.values.push_back(int64_t(classMin) + c);

    // Zones with no cell in any class go, then classes with no cell in a kept zone.
    std::vector<int64_t> zonesKept, classesKept;
    for (int64_t z : zoneValues.values) {
        bool any = false;
        // Subtracting the low value turns a listed value into its index. The short circuit skips
        // further reads once a cell is found.
        for (int64_t c : classValues.values) any = any || matrix.At(int32_t(z - zoneMin), int32_t(c - classMin)) > 0;
        if (any) zonesKept.push_back(z);
    }
    for (int64_t c : classValues.values) {
        bool any = false;
        // Tests only the kept zones. These are known by now, so the order of the two loops
        // matters.
        for (int64_t z : zonesKept) any = any || matrix.At(int32_t(z - zoneMin), int32_t(c - classMin)) > 0;
        if (any) classesKept.push_back(c);
    }
    if (zonesKept.empty()) return Post(who.source, kMsgAllNoData, DataName(request.classes));
    const std::wstring zoneField = request.zones.fieldName.empty() ? std::wstring(L"VALUE") : request.zones.fieldName;
    const std::wstring classField = request.classes.fieldName.empty() ? std::wstring(L"VALUE") : request.classes.fieldName;
    // Texts exist only for values read from a source. A list filled from the raster range has
    // none, so it is written as numbers even when the input asks for text.
    const bool zoneText = request.zones.textField && zonesFromTable;
    const bool classText = request.classes.textField && classesFromTable;
    CountTable out;
    out.fields.push_back({Upper(zoneField), zoneText ? dalkFieldTypeString : dalkFieldTypeInteger, 16, 0, 0});
    for (int64_t c : classesKept) {
        // With a text field the class text makes the field name; otherwise the field and the value
        // together do. A code without a text reads as an empty string here.
        const std::wstring name = classText ? AreaFieldName(classValues.texts[c]) : AreaFieldName(classField, c);
        out.fields.push_back({name, dalkFieldTypeDouble, 16, 0, 5});
    }
    for (int64_t z : zonesKept) {
        std::vector<TableCell> row;
        // The type of the cell has to agree with the field defined above, which was chosen by the
        // same zoneText flag.
        if (zoneText) row.push_back(zoneValues.texts[z]);
        else row.push_back(z);
        // Counts become areas: 12 cells with a cellArea of 900 give 10800. This is why the class
        // fields are doubles and not sized by CountField.
        for (int64_t c : classesKept)
            row.push_back(static_cast<double>(matrix.At(int32_t(z - zoneMin), int32_t(c - classMin))) * request.cellArea);
        out.rows.push_back(std::move(row));
    }
    return WriteCountTable(who.source, request.path, out, L"Creating cross tabulation table...", table);
}

}  // namespace

// Lists the distinct values of an attribute table with their texts. A missing table is an error
// here, while ValuesOf tests for one first and takes its absence as a cue to use the raster range.
HRESULT EnumerateValues(const CountingFace& who, const CountInput& input, ValueList& list) {
    list = {};
    ComPtr<ITable> table = AttributeTableOf(input.raster.Get());
    if (!table) return Post(who.source, kMsgNoValueTable, DataName(input));
    const std::wstring field = input.fieldName.empty() ? std::wstring(L"VALUE") : input.fieldName;
    std::vector<ZoneRow> rows;
    bool hasField = false;
    HRESULT hr = ReadRows(table.Get(), field, input.textField, rows, hasField);
    if (FAILED(hr)) return hr;
    if (!hasField) return Post(who.source, kMsgNotFound, input.textField ? field : std::wstring(L"VALUE"));
    for (const ZoneRow& row : rows) {
        if (!row.code) continue;
        list.values.push_back(*row.code);
        // Only the first text of a code is kept, and longestText grows only with kept texts, so it
        // fits what can be written.
        if (row.text && list.texts.emplace(*row.code, *row.text).second)
            list.longestText = std::max(list.longestText, row.text->size());
    }
    // unique removes only neighbours, so the sort must come first: 5, 2, 5 becomes 2, 5. Callers
    // also rely on the ascending order when they take the first and last value as the span.
    std::sort(list.values.begin(), list.values.end());
    list.values.erase(std::unique(list.values.begin(), list.values.end()), list.values.end());
    // A table without values gives no range to count over.
    if (list.values.empty()) return Post(who.source, kMsgNoMemory);
    return S_OK;
}

// Reads the class source, decides whether classes apply, and lists them if so. DecideClassMode
// sets the flag that the last step depends on, so it must run before EnumerateClasses.
HRESULT ValueClassesOf(const CountingFace& who, IUnknown* classSource, const CountInput& values, bool alwaysClasses,
                       ValueClasses& classes) {
    HRESULT hr = ObtainClassInfo(who.source, classSource, values.raster.Get(), classes);
    if (FAILED(hr)) return hr;
    SHORT isInteger = 0;
    // A text field, a missing raster or failed raster information all count as not integer, so the
    // decision below goes on without an error.
    const bool integerField = !values.textField && values.raster &&
                              SUCCEEDED(GEOUTIL_GetRasterInfo(values.raster.Get(), 0, nullptr, nullptr, &isInteger,
                                                              nullptr, nullptr, nullptr)) &&
                              isInteger != 0;
    const auto tableRows = [&]() -> LONG {
        ComPtr<ITable> table = AttributeTableOf(values.raster.Get());
        LONGLONG rows = 0;
        // A missing table or a failed count gives 0 rows. Larger counts are capped at the maximum
        // of LONG so that the cast cannot turn them negative.
        if (!table || FAILED(table->RowCount(nullptr, &rows))) return 0;
        return static_cast<LONG>(std::min<LONGLONG>(rows, std::numeric_limits<LONG>::max()));
    };
    if (FAILED(hr = DecideClassMode(classes, integerField, alwaysClasses, tableRows))) return hr;
    // Without class mode there is nothing to list, and the information obtained so far is returned
    // as it is.
    if (!classes.classMode) return S_OK;
    hr = EnumerateClasses(classes, alwaysClasses);
    return hr == E_OUTOFMEMORY ? Post(who.source, kMsgNoMemory) : hr;
}

// Counts in 32 bits, which takes half the counter memory of the other variant. In a shape run, a
// class total above 2147483647 fails instead of wrapping.
HRESULT HistogramTableOf32(const CountingFace& who, const CountInput& input, LONG classMode, IUnknown* remap,
                           IUnknown* shapes, const std::wstring& folder, const TextsOf& textsOf, ITable** table) {
    return HistogramTableOf<int32_t>(who, input, classMode, remap, shapes, folder, textsOf, table);
}
// The same steps with 64-bit counters, for totals that 32 bits cannot hold.
HRESULT HistogramTableOf64(const CountingFace& who, const CountInput& input, LONG classMode, IUnknown* remap,
                           IUnknown* shapes, const std::wstring& folder, const TextsOf& textsOf, ITable** table) {
    return HistogramTableOf<int64_t>(who, input, classMode, remap, shapes, folder, textsOf, table);
}

// Gives the area of one square cell, by which a cross tabulation can scale its counts.
double CellAreaOf(IRasterAnalysisEnvironmentBase* settings, const CountInput& zones, const CountInput& classes) {
    LONG kind = 0;
    double cell = 0;
    // The cell size of the settings is used only for kind 3 and when it is positive; in other
    // cases, and without settings, the inputs decide.
    if (settings && SUCCEEDED(settings->GetCellSize(&kind, &cell, nullptr)) && kind == 3 && cell > 0) return cell * cell;
    // The coarser input wins: cell sizes 10 and 30 give an area of 900.
    cell = std::max(RasterOperandCellSize(zones.raster.Get()), RasterOperandCellSize(classes.raster.Get()));
    return cell * cell;
}
// Differs from the 64-bit variant only in the type of the matrix cells; the fields are sized from
// 64-bit maxima in both.
HRESULT ZonalHistogramOf32(const CountingFace& who, const ZonalHistogramRequest& request, ITable** table) {
    return ZonalHistogramOf<int32_t>(who, request, table);
}
HRESULT ZonalHistogramOf64(const CountingFace& who, const ZonalHistogramRequest& request, ITable** table) {
    return ZonalHistogramOf<int64_t>(who, request, table);
}
HRESULT CrossTabulateOf32(const CountingFace& who, const CrossTabRequest& request, ITable** table) {
    return CrossTabulateOf<int32_t>(who, request, table);
}
// The written areas are doubles in both variants, so the wider counters change how far a single
// cell of the matrix can count, not the layout of the table.
HRESULT CrossTabulateOf64(const CountingFace& who, const CrossTabRequest& request, ITable** table) {
    return CrossTabulateOf<int64_t>(who, request, table);
}

}  // namespace dalk::analysis::counting
