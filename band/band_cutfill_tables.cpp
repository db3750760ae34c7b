#include "band/band_cutfill.h"

#include "grid/statement_core.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"
#include "server/class_map.h"

#include <filesystem>
#include <optional>
#include <vector>

namespace dalk::cutfill {

namespace {

constexpr LONG kMsgRegionRows = 10273;

template <class T>
ComPtr<T> As(IUnknown* object) {
    ComPtr<T> typed;
    if (object) QueryTo(object, &typed);
    return typed;
}

HRESULT Mismatch() { return VUErrorMgr::SetGpmMessage(analysis::kStateMessageResult, kMsgRegionRows, kClsidVUBand); }

// Each row's values of the named fields, in row order.
HRESULT ReadColumns(ITable* table, const std::vector<const wchar_t*>& names, std::vector<std::vector<double>>& rows) {
    std::vector<LONG> at;
    for (const wchar_t* name : names) {
        LONG index = -1;
        if (table->FindField(::BString(name).Get(), &index) != S_OK || index < 0) return Mismatch();
        at.push_back(index);
    }
    ComPtr<ICursor> cursor;
    HRESULT hr = table->Search(nullptr, VARIANT_FALSE, &cursor);
    if (FAILED(hr) || !cursor) return FAILED(hr) ? hr : E_FAIL;
    for (;;) {
        ComPtr<IRow> row;
        hr = cursor->NextRow(&row);
        if (FAILED(hr)) return hr;
        if (hr != S_OK || !row) return S_OK;
        std::vector<double> values;
        for (LONG index : at) {
            VariantHolder value;
            double number = 0;
            if (FAILED(hr = row->get_Value(index, &value))) return hr;
            if (value.vt != VT_NULL && FAILED(hr = value.ToDouble(&number))) return hr;
            values.push_back(number);
        }
        rows.push_back(std::move(values));
    }
}

}  // namespace

HRESULT AddAreaAndVolume(IRasterDataset* regions, ITable* sums) {
    if (!regions || !sums) return E_POINTER;
    BSTR complete = nullptr;
    HRESULT hr = regions->get_CompleteName(&complete);
    const std::filesystem::path path(WideToUtf8(complete ? complete : L""));
    SysFreeString(complete);
    if (FAILED(hr)) return hr;
    const double cell = analysis::RasterOperandCellSize(host::DefaultRaster(regions).Get());
    const double cellArea = cell * cell;

    // The regions' values and counts as the raster's own table holds them.
    std::optional<host::VatRows> vat = host::DatasetVat(regions);
    if (!vat || vat->values.empty()) {
        ComPtr<IRasterDatasetVat> builder;
        if (FAILED(hr = QueryTo(regions, &builder)) || !builder || FAILED(hr = builder->BuildAttributeTable(-1)))
            return FAILED(hr) ? hr : E_NOINTERFACE;
        vat = host::DatasetVat(regions);
    }
    if (!vat) return E_FAIL;
    // Checked before anything is written, so that a table that does not pair leaves none.
    std::vector<std::vector<double>> sumRows;
    if (FAILED(hr = ReadColumns(sums, {L"VALUE", L"SUM"}, sumRows))) return hr;
    if (vat->values.size() != sumRows.size()) return Mismatch();
    for (size_t row = 0; row < sumRows.size(); ++row)
        if (vat->values[row] != sumRows[row][0]) return Mismatch();

    // The table beside the raster, where the host finds a raster's value-attribute table.
    ComPtr<IWorkspace> folder;
    ComPtr<IFeatureWorkspace> tables;
    if (FAILED(hr = host::table::OpenFolderWorkspace(path.parent_path().string(), &folder)) ||
        FAILED(hr = host::table::FeatureWorkspaceOf(folder.Get(), &tables)))
        return hr;
    const std::string file = path.filename().string() + ".vat.dbf";
    std::error_code ec;
    std::filesystem::remove(path.parent_path() / file, ec);
    ComPtr<IFieldsEdit> fields = host::table::CreateFields();
    if (!fields) return E_OUTOFMEMORY;
    for (const auto& [name, type] : {std::pair{L"VALUE", dalkFieldTypeInteger}, std::pair{L"COUNT", dalkFieldTypeDouble},
                                     std::pair{L"VOLUME", dalkFieldTypeDouble}, std::pair{L"AREA", dalkFieldTypeDouble}}) {
        ComPtr<IFieldEdit> field = host::table::CreateField(name, type);
        ComPtr<IField> plain;
        if (!field || FAILED(hr = QueryTo(field.Get(), &plain)) || FAILED(hr = fields->AddField(plain.Get())))
            return FAILED(hr) ? hr : E_OUTOFMEMORY;
    }
    ComPtr<IFields> list;
    ComPtr<ITable> table;
    if (FAILED(hr = QueryTo(fields.Get(), &list)) ||
        FAILED(hr = tables->CreateTable(::BString(Utf8ToWide(file).c_str()).Get(), list.Get(), nullptr, nullptr,
                                        nullptr, &table)) || !table)
        return FAILED(hr) ? hr : E_FAIL;
    ComPtr<ICursor> cursor;
    ComPtr<IRowBuffer> buffer;
    hr = table->Insert(VARIANT_TRUE, &cursor);
    if (SUCCEEDED(hr)) hr = table->CreateRowBuffer(&buffer);
    LONG at[4] = {-1, -1, -1, -1};
    const wchar_t* names[4] = {L"VALUE", L"COUNT", L"VOLUME", L"AREA"};
    for (int i = 0; SUCCEEDED(hr) && i < 4; ++i)
        if (table->FindField(::BString(names[i]).Get(), &at[i]) != S_OK || at[i] < 0) hr = E_FAIL;
    for (size_t row = 0; SUCCEEDED(hr) && row < sumRows.size(); ++row) {
        const double values[4] = {vat->values[row], vat->counts[row], sumRows[row][1] * cellArea,
                                  vat->counts[row] * cellArea};
        for (int i = 0; SUCCEEDED(hr) && i < 4; ++i) {
            VariantHolder value;
            value.vt = VT_R8;
            value.dblVal = values[i];
            hr = buffer->put_Value(at[i], value);
        }
        VariantHolder oid;
        if (SUCCEEDED(hr)) hr = cursor->InsertRow(buffer.Get(), &oid);
    }
    if (SUCCEEDED(hr)) hr = cursor->Flush();
    cursor.Reset();
    if (FAILED(hr)) {
        // No half-written table is left for the host to find.
        if (ComPtr<IDataset> dataset = As<IDataset>(table.Get())) dataset->Delete();
        table.Reset();
        std::filesystem::remove(path.parent_path() / file, ec);
    }
    return hr;
}

}  // namespace dalk::cutfill
