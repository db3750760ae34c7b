// Small fixtures shared by the zonal output tests: in-memory rasters written straight
// through GDAL (not through the host's write path), the geodataset view of them, and a
// table double that records which value the writers put at which position.
#pragma once

#include "platform/host/host.h"
#include "platform/host/object.h"
#include "platform/host/table/table.h"

#include <gdal_priv.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace zonal_outputs_test {

// Builds an in-memory raster from row-major cells, so the cell at row r and column c comes from
// cells[r * width + c]. The vector must hold at least width * height values, because RasterIO
// reads that many from it. Values travel as Float64 and GDAL converts them to the pixel type; a
// cell equal to noData becomes a NoData cell.
inline ComPtr<IRasterDataset> MakeRaster(LONG width, LONG height, rstPixelType type, const std::vector<double>& cells,
                                         double noData, double cellSize = 1.0) {
    dalk::host::RasterSpec layout;
    layout.width = width;
    layout.height = height;
    layout.pixelType = type;
    layout.noData = noData;
    layout.cellSize = cellSize;
    ComPtr<IRasterDataset> dataset;
    EXPECT_EQ(dalk::host::CreateMemRasterDataset(layout, dataset.GetAddressOf()), S_OK);
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(dataset.Get()));
    // RasterIO takes a non-const buffer even when it writes to the band, so the caller's const
    // cells are copied first.
    std::vector<double> copy = cells;
    EXPECT_EQ(gdal->GetRasterBand(1)->RasterIO(GF_Write, 0, 0, width, height, copy.data(), width, height, GDT_Float64,
                                               0, 0),
              CE_None);
    return dataset;
}

// Returns an owning pointer. When a caller writes AsGeo(x).Get(), the temporary lives only to the
// end of that statement.
inline ComPtr<IGeoDataset> AsGeo(IRasterDataset* dataset) {
    ComPtr<IGeoDataset> geo;
    EXPECT_EQ(QueryTo(dataset, geo.GetAddressOf()), S_OK);
    return geo;
}

// A table that records what the writer puts where, with the object id at a chosen position
// (none when negative).
class RecordingTable final : public dalk::host::detail::Object<ITable> {
public:
    using Row = std::map<LONG, VARIANT>;
    // Owns the VARIANT copies held in row: put_Value clears the one it replaces and the destructor
    // clears the rest.
    class Buffer final : public dalk::host::detail::Object<IRowBuffer> {
    public:
        HRESULT get_Value(LONG, VARIANT*) override { return E_NOTIMPL; }
        HRESULT put_Value(LONG index, VARIANT value) override {
            // Refuses a write to the object id, so a writer that does not skip that position gets
            // an error. With the default of -1, no position from zero up is refused.
            if (index == oidPosition) return E_ACCESSDENIED;
            // The new value is copied before the old one is cleared. On the first put for an
            // index, row[index] creates a zeroed, empty VARIANT, which VariantClear accepts; on a
            // later put it frees the earlier value.
            VARIANT copy{};
            VariantCopy(&copy, &value);
            VariantClear(&row[index]);
            row[index] = copy;
            return S_OK;
        }
        HRESULT get_Fields(IFields**) override { return E_NOTIMPL; }
        ~Buffer() override {
            for (auto& [k, v] : row) VariantClear(&v);
        }
        Row row;
        LONG oidPosition = -1;
    };
    class Inserter final : public dalk::host::detail::Object<ICursor> {
    public:
        explicit Inserter(std::vector<std::map<LONG, double>>* rows) : m_rows(rows) {}
        HRESULT FindField(BSTR, LONG*) override { return E_NOTIMPL; }
        HRESULT get_Fields(IFields**) override { return E_NOTIMPL; }
        HRESULT NextRow(IRow**) override { return E_NOTIMPL; }
        HRESULT UpdateRow(IRow*) override { return E_NOTIMPL; }
        HRESULT DeleteRow() override { return E_NOTIMPL; }
        // Takes a snapshot of the buffer as numbers and leaves the buffer as it was, so a writer
        // that reuses one buffer carries over the values it does not put again.
        HRESULT InsertRow(IRowBuffer* buffer, VARIANT*) override {
            std::map<LONG, double> values;
            // The cast is unchecked, so the buffer must come from CreateRowBuffer of this table
            // double.
            for (const auto& [k, v] : static_cast<Buffer*>(buffer)->row) {
                VARIANT d{};
                // A value that cannot become a double, such as non-numeric text, is recorded as
                // NaN. A position that was never put has no entry in the map at all.
                values[k] = SUCCEEDED(VariantChangeType(&d, &v, 0, VT_R8)) ? d.dblVal : NAN;
            }
            m_rows->push_back(values);
            return S_OK;
        }
        HRESULT Flush() override { return S_OK; }

    private:
        // Not owned: it points at the table's rows, so the table must outlive its cursors.
        std::vector<std::map<LONG, double>>* m_rows;
    };

    explicit RecordingTable(LONG oidPosition) : m_oidPosition(oidPosition) {}
    // An unknown name is reported through the index -1, with S_OK as the result. The comparison is
    // case sensitive.
    HRESULT FindField(BSTR name, LONG* index) override {
        *index = std::wstring(name) == L"OID" ? m_oidPosition : -1;
        return S_OK;
    }
    HRESULT get_Fields(IFields**) override { return E_NOTIMPL; }
    HRESULT AddField(IField*) override { return E_NOTIMPL; }
    HRESULT DeleteField(IField*) override { return E_NOTIMPL; }
    HRESULT get_HasOID(VARIANT_BOOL* has) override {
        *has = m_oidPosition >= 0 ? VARIANT_TRUE : VARIANT_FALSE;
        return S_OK;
    }
    HRESULT get_OIDFieldName(BSTR* name) override {
        *name = SysAllocString(m_oidPosition >= 0 ? L"OID" : L"");
        return S_OK;
    }
    HRESULT GetRow(LONGLONG, IRow**) override { return E_NOTIMPL; }
    HRESULT CreateRowBuffer(IRowBuffer** buffer) override {
        auto* b = new Buffer();
        b->oidPosition = m_oidPosition;
        *buffer = b;
        return S_OK;
    }
    HRESULT UpdateSearchedRows(IQueryFilter*, IRowBuffer*) override { return E_NOTIMPL; }
    HRESULT RowCount(IQueryFilter*, LONGLONG*) override { return E_NOTIMPL; }
    HRESULT Search(IQueryFilter*, VARIANT_BOOL, ICursor**) override { return E_NOTIMPL; }
    HRESULT Update(IQueryFilter*, VARIANT_BOOL, ICursor**) override { return E_NOTIMPL; }
    // Each cursor appends to the same rows vector, so rows from successive cursors accumulate in
    // insertion order.
    HRESULT Insert(VARIANT_BOOL, ICursor** cursor) override {
        *cursor = new Inserter(&rows);
        return S_OK;
    }
    HRESULT Select(IQueryFilter*, LONG, LONG, IWorkspace*, ISelectionSet**) override { return E_NOTIMPL; }

    std::vector<std::map<LONG, double>> rows;

private:
    LONG m_oidPosition;
};

}  // namespace zonal_outputs_test
