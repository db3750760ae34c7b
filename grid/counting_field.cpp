// A counted raster with a chosen field of its attribute table: the descriptor's field, and
// for a numeric field other than VALUE the raster of that field (every cell the field's value
// in its VALUE row) written to a scratch grid that the count reads.
#include "grid/counting_ops.h"

#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/raster_layer.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "server/class_map.h"

#include <cpl_error.h>
#include <gdal.h>

#include <cmath>
#include <filesystem>
#include <limits>
#include <unordered_map>

namespace dalk::analysis::counting {

namespace {

constexpr HRESULT kState = static_cast<HRESULT>(0x80041098);
constexpr double kFieldNoData = -std::numeric_limits<double>::max();
// The lowest 32-bit integer is reserved as the marker of the Int32 grid; a field value equal to it
// makes the grid Float64 instead.
constexpr double kWholeNoData = -2147483648.0;


// Takes the message from GDAL's last error, so it must run before another GDAL call replaces it.
// In a return statement it runs before the closers of the datasets do.
HRESULT GdalFailure(const std::wstring& name) {
    return VUErrorMgr::SetGpmMessageString(E_FAIL, 10160, kClsidDalkGrid, name + L": " + Utf8ToWide(CPLGetLastErrorMsg()));
}

// The field's value per VALUE of the raster's attribate table (rows without either left out).
HRESULT FieldValues(IUnknown* raster, const std::wstring& field, std::unordered_map<int64_t, double>& values) {
    // Builds the lookup that CodeRasterInput applies to the cells. A code left out here turns its
    // cells into NoData there.
    ComPtr<ITable> table;
    if (FAILED(GEOUTIL_GetRasterTableAndWorkspace(raster, table.GetAddressOf(), nullptr)) || !table)
        return VUErrorMgr::SetGpmMessageString(kState, kMsgNoValueTable, kClsidDalkGrid, field);
    LONG valueIndex = -1, fieldIndex = -1;
    table->FindField(BString(L"VALUE"), &valueIndex);
    table->FindField(BString(field.c_str()), &fieldIndex);
    // When both fields are absent, the message names VALUE.
    if (valueIndex < 0 || fieldIndex < 0)
        return VUErrorMgr::SetGpmMessageString(kState, kMsgNotFound, kClsidDalkGrid, valueIndex < 0 ? L"VALUE" : field);
    ComPtr<ICursor> cursor;
    HRESULT hr = table->Search(nullptr, VARIANT_TRUE, cursor.GetAddressOf());
    if (FAILED(hr) || !cursor) return FAILED(hr) ? hr : E_FAIL;
    for (;;) {
        ComPtr<IRow> row;
        if (FAILED(hr = cursor->NextRow(row.GetAddressOf()))) return hr;
        // A success code other than S_OK, or no row, ends the table.
        if (hr != S_OK || !row) break;
        VariantHolder code, value;
        double number = 0, whole = 0;
        // Below 9e15 a double still holds each whole number exactly, and the cast to int64_t is
        // defined.
        if (FAILED(row->get_Value(valueIndex, &code)) || !GEOUTIL_GetVariantDouble(code, &whole) ||
            !std::isfinite(whole) || std::fabs(whole) > 9e15)
            continue;
        if (FAILED(row->get_Value(fieldIndex, &value)) || value.vt == VT_NULL || value.vt == VT_EMPTY ||
            !GEOUTIL_GetVariantDouble(value, &number) || !std::isfinite(number))
            continue;
        // Codes are truncated just as the cells are later, so 3.7 is looked up as 3. For a
        // repeated code emplace keeps the first row's value.
        values.emplace(static_cast<int64_t>(std::trunc(whole)), number);
    }
    return S_OK;
}

}  // namespace

// S_FALSE means the input is no raster descriptor and leaves the outputs untouched. It passes
// SUCCEEDED, so a caller has to compare with S_OK before using them.
HRESULT DescriptorField(IUnknown* input, ComPtr<IUnknown>& raster, std::wstring& field, bool& text) {
    ComPtr<IRasterDescriptor> described;
    ComPtr<IGeoDataDescriptor> data;
    if (!input || FAILED(QueryTo(input, &described)) || !described || FAILED(QueryTo(input, &data)) || !data)
        return S_FALSE;
    ComPtr<IRaster> behind;
    ComPtr<IField> chosen;
    HRESULT hr = described->get_Raster(&behind);
    if (FAILED(hr) || !behind) return FAILED(hr) ? hr : E_INVALIDARG;
    raster = ComPtr<IUnknown>(behind.Get());
    // VALUE stands when the descriptor has no field or the field has an empty name.
    field = L"VALUE";
    text = false;
    if (data->get_Field(&chosen) == S_OK && chosen) {
        BString name;
        LONG vt = VT_EMPTY;
        if (FAILED(hr = chosen->get_Name(&name)) || FAILED(hr = chosen->get_VarType(&vt))) return hr;
        if (name.c_str()[0]) field = name.c_str();
        text = vt == VT_BSTR;
    }
    return S_OK;
}

// The table comes from source.raster and the cells from source.legacyName, so both must stand for
// the same raster.
HRESULT FieldRasterInput(const CountInput& source, const std::wstring& field, CountInput& out,
                         std::vector<std::string>& scratch) {
    std::unordered_map<int64_t, double> values;
    HRESULT hr = FieldValues(source.raster.Get(), field, values);
    if (FAILED(hr)) return hr;
    return CodeRasterInput(source, values, out, scratch);
}

// Writes a grid of the source's size in which each cell of band 1 holds the value mapped to its
// code. Cells that are NoData, not finite or without an entry in `values` become NoData.
HRESULT CodeRasterInput(const CountInput& source, const std::unordered_map<int64_t, double>& values, CountInput& out,
                        std::vector<std::string>& scratch) {
    HRESULT hr = S_OK;
    CPLErrorReset();
    GDALDatasetH from = GDALOpenEx(source.legacyName.c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY, nullptr, nullptr, nullptr);
    if (!from) return GdalFailure(source.dataName);
    // Closes the dataset on every return; the target, declared later, is closed before the source.
    struct Closer {
        GDALDatasetH dataset;
        ~Closer() {
            if (dataset) GDALClose(dataset);
        }
    } fromCloser{from};
    const int columns = GDALGetRasterXSize(from), rows = GDALGetRasterYSize(from);
    GDALRasterBandH band = GDALGetRasterBand(from, 1);
    if (!band || columns < 1 || rows < 1) return GdalFailure(source.dataName);
    int hasNoData = FALSE;
    const double noData = GDALGetRasterNoDataValue(band, &hasNoData);
    const std::string path = ScratchPath("field", ".tif");
    // Listed before the file is created, so that the caller can delete it even if a later step
    // fails.
    scratch.push_back(path);
    GDALDriverH gtiff = GDALGetDriverByName("GTiff");
    const char* options[] = {"TILED=YES", "COMPRESS=NONE", "BIGTIFF=IF_SAFER", nullptr};
    // Whole values in 32 bits keep the scratch grid at 4 bytes a cell.
    bool whole = true;
    // A single value that does not fit decides for the whole grid: 10 and 20 give Int32, 10 and
    // 0.5 give Float64. An empty map stays Int32, with every cell NoData.
    for (const auto& [code, value] : values)
        whole = whole && value == std::trunc(value) && value > kWholeNoData && value <= 2147483647.0;
    const double fieldNoData = whole ? kWholeNoData : kFieldNoData;
    GDALDatasetH to = gtiff ? GDALCreate(gtiff, path.c_str(), columns, rows, 1, whole ? GDT_Int32 : GDT_Float64,
                                         const_cast<char**>(options))
                            : nullptr;
    if (!to) return GdalFailure(Utf8ToWide(path));
    Closer toCloser{to};
    double transform[6];
    if (GDALGetGeoTransform(from, transform) == CE_None) GDALSetGeoTransform(to, transform);
    if (const char* wkt = GDALGetProjectionRef(from); wkt && *wkt) GDALSetProjection(to, wkt);
    GDALRasterBandH target = GDALGetRasterBand(to, 1);
    if (GDALSetRasterNoDataValue(target, fieldNoData) != CE_None) return GdalFailure(Utf8ToWide(path));
    // Row bands of about a million cells.
    const int step = std::max(1, std::min(rows, (1 << 20) / columns));
    std::vector<double> cells(size_t(step) * size_t(columns));
    for (int row = 0; row < rows; row += step) {
        // The last step may be shorter: 1000 rows in steps of 262 end with 214.
        const int count = std::min(step, rows - row);
        if (GDALRasterIO(band, GF_Read, 0, row, columns, count, cells.data(), columns, count, GDT_Float64, 0, 0) != CE_None)
            return GdalFailure(source.dataName);
        for (size_t i = 0; i < size_t(count) * size_t(columns); ++i) {
            const double cell = cells[i];
            // The tests come before the cast, which is undefined for NaN or for values outside
            // int64_t.
            auto found = (hasNoData && cell == noData) || !std::isfinite(cell) || std::fabs(cell) > 9e15
                             ? values.end()
                             : values.find(static_cast<int64_t>(std::trunc(cell)));
            cells[i] = found == values.end() ? fieldNoData : found->second;
        }
        if (GDALRasterIO(target, GF_Write, 0, row, columns, count, cells.data(), columns, count, GDT_Float64, 0, 0) != CE_None)
            return GdalFailure(Utf8ToWide(path));
    }
    // Closing flushes the cells still cached, so a write error may show only now. The reset keeps
    // earlier errors out of that check, and the file must be closed before PathInput reads it.
    CPLErrorReset();
    GDALClose(to);
    // Keeps toCloser from closing the dataset a second time.
    toCloser.dataset = nullptr;
    if (CPLGetLastErrorType() >= CE_Failure) return GdalFailure(Utf8ToWide(path));
    if (FAILED(hr = PathInput(Utf8ToWide(path), out))) return hr;
    // Messages then name the user's raster and not the scratch file.
    out.dataName = source.dataName;
    return S_OK;
}

// A text field is not converted: the cells keep their codes and the input just records the field.
// On failure `input` is unchanged.
HRESULT ApplyDescriptorField(CountInput& input, const std::wstring& field, bool text, std::vector<std::string>& scratch) {
    if (!text && field != L"VALUE") {
        CountInput converted;
        if (HRESULT hr = FieldRasterInput(input, field, converted, scratch); FAILED(hr)) return hr;
        input = std::move(converted);
    }
    // Set after the move, which replaces the whole input.
    input.fieldName = field;
    input.textField = text;
    return S_OK;
}

// Anything but a raster layer, null included, is passed through with S_OK. If the descriptor
// cannot be made, `out` still holds the layer itself.
HRESULT DescriptorOfLayer(IUnknown* input, ComPtr<IUnknown>& out) {
    out = ComPtr<IUnknown>(input);
    ComPtr<IRasterLayer> layer;
    if (!input || FAILED(QueryTo(input, &layer)) || !layer) return S_OK;
    ComPtr<IGeoDataset> descriptor;
    HRESULT hr = GEOUTIL_MakeRasterDescriptor(input, L"", descriptor.GetAddressOf());
    if (FAILED(hr)) return hr;
    out = ComPtr<IUnknown>(descriptor.Get());
    return S_OK;
}

}  // namespace dalk::analysis::counting
