// The statistics and the value attribute table of a grid or band: its minimum and maximum,
// the range of a VAT field over a selection of rows, the VAT built for a grid file, and the
// zonal area and volume items that a table of zonal sums adds to a zone grid's VAT. Written
// once for both twins; the band reads its statistics and its VAT where its inner band keeps
// them, the grid through its dataset.
#pragma once

#include "grid/statement_core.h"
#include "platform/host/table/selection_descriptor.h"
#include "platform/pramlet/band_statistics.h"

#include <optional>
#include <type_traits>
#include <vector>

namespace dalk::analysis {

inline constexpr LONG kMsgTableItemMissing = 10010;
inline constexpr LONG kMsgCannotAddField = 10057;
inline constexpr LONG kMsgFieldNotNumeric = 10059;
inline constexpr LONG kMsgNoVat = 10216;
inline constexpr LONG kMsgNoStatistics = 10423;

// A failure of the table work with the numbered message it gives (0 for none).
struct TableFailure {
    LONG message = 0;
    std::wstring argument;
};

// The name of a field for messages.
std::wstring FieldName(IField* field);

// A row's value at `index` as a number: integers and floats of any width; null and any other
// type give none. With `asInteger` the value is taken as a 32-bit integer first.
std::optional<double> ReadRowNumber(IRowBuffer* row, LONG index, bool asInteger);

// Minimum, maximum and the values (truncated to 32 bits, when `values` is given) of the
// field at `index` over the cursor's rows; rows without a number are passed over. The count
// of rows read goes to `read`.
HRESULT RangeOfRows(ICursor* cursor, LONG index, bool asInteger, double& minimum, double& maximum,
                    std::vector<int32_t>* values, size_t& read);

// The values as a VT_I4 SAFEARRAY: a new one of exactly their count into a null *array, else
// written into the caller's one-dimensional VT_I4 array, which must hold them all (never
// written past its bounds: E_INVALIDARG, and it is left as it was).
HRESULT ReturnSelectionValues(const std::vector<int32_t>& values, SAFEARRAY** array);

// VOLUME = SUM x cell area and AREA = COUNT x cell area into the VAT, the sums table's rows
// paired with the VAT's by position; each pair must name one zone (the sums' VALUE equal to
// the VAT's), else nothing is written. Fields are found (added before when `addFields`;
// `checkAdd` makes a failed addition a failure of its own).
HRESULT WriteAreaVolume(ITable* vat, ITable* sums, double cellArea, bool addFields, bool checkAdd,
                        TableFailure& failure);

// The band's value range: the grid reads its inner band's statistics, the band those of band 0
// of the inner band's dataset.
template <class Owner, class Traits>
HRESULT StatisticsOf(StatementCore<Owner, Traits>& core, double* minimum, double* maximum) {
    if (!minimum || !maximum) return E_POINTER;
    *minimum = 0.0;
    *maximum = 0.0;
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = core.EnsureEvaluated();
        if (FAILED(hr)) return hr;
        ComPtr<IRasterStatistics> stats;
        if constexpr (std::is_same_v<Traits, BandTraits>) {
            ComPtr<IRasterDataset> dataset;
            ComPtr<IRasterBandCollection> bands;
            if (core.m_innerBand && SUCCEEDED(core.m_innerBand->get_RasterDataset(&dataset)) && dataset &&
                SUCCEEDED(dataset.As(bands)))
                hr = GEOUTIL_GetRasterStatistics(bands.Get(), 0, &stats);
        } else {
            hr = GEOUTIL_GetBandStatistics(core.m_innerBand.Get(), &stats);
        }
        if (FAILED(hr) || !stats)
            return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNoStatistics, Traits::kClsid,
                                                   GEOUTIL_GetBandName(core.m_innerBand.Get()));
        stats->get_Minimum(minimum);
        return stats->get_Maximum(maximum);
    });
}

// The VAT of an evaluated object, open for update: the one of its dataset's file; the band
// also takes a table its inner band reports otherwise (a band without a file).
template <class Owner, class Traits>
HRESULT OpenVat(StatementCore<Owner, Traits>& core, ComPtr<ITable>& vat) {
    vat.Reset();
    if (!core.m_innerBand) return E_FAIL;
    HRESULT hr = GRID_OpenGridVATByInfo(core.m_innerBand.Get(), &vat);
    if constexpr (std::is_same_v<Traits, BandTraits>) {
        if (!vat) {
            ComPtr<IUnknown> table;
            if (core.m_innerBand->get_AttributeTable(&table) != S_OK || !table) return S_FALSE;
            return QueryTo(table.Get(), &vat);
        }
    }
    return FAILED(hr) ? hr : (vat ? S_OK : S_FALSE);
}

// The range of a VAT field over the selection's rows (the plain statistics without a
// selection or a VAT). S_FALSE when no row was read: the minimum and maximum then stay
// the largest finite double and its negative.
template <class Owner, class Traits>
HRESULT SelectionRangeOf(StatementCore<Owner, Traits>& core, IUnknown* selection, double* minimum, double* maximum,
                         SAFEARRAY** array) {
    if (!minimum || !maximum) return E_POINTER;
    *minimum = 0.0;
    *maximum = 0.0;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IUnknown> table;
        if (!selection || !core.m_innerBand || core.m_innerBand->get_AttributeTable(&table) != S_OK || !table)
            return StatisticsOf(core, minimum, maximum);
        HRESULT hr = core.EnsureEvaluated();
        if (FAILED(hr)) return hr;
        auto post = [&](LONG number, const std::wstring& argument) {
            return VUErrorMgr::SetGpmMessageString(kStateMessageResult, number, Traits::kClsid, argument);
        };
        ComPtr<ISelectionDescriptor> descriptor;
        ComPtr<IField> field;
        if (FAILED(QueryTo(selection, &descriptor)) || !descriptor || descriptor->get_Field(&field) != S_OK || !field)
            return post(kMsgNoEngine, L"IField");
        LONG vt = 0;
        field->get_VarType(&vt);
        if (!((vt >= VT_I2 && vt <= VT_DATE) || vt == VT_UI1))
            return post(kMsgFieldNotNumeric, FieldName(field.Get()));
        const bool asInteger = vt == VT_I2 || vt == VT_I4 || vt == VT_UI1;
        BSTR nameText = nullptr;
        descriptor->get_FieldName(&nameText);
        ::BString name(nameText ? nameText : L"");
        SysFreeString(nameText);
        ComPtr<ITable> vat;
        if (OpenVat(core, vat) != S_OK || !vat) return post(kMsgNoVat, GEOUTIL_GetBandName(core.m_innerBand.Get()));
        LONG index = -1;
        vat->FindField(name.Get(), &index);
        ComPtr<ISelectionSet> rows;
        ComPtr<IQueryFilter> filter;
        descriptor->get_SelectionSet(&rows);
        descriptor->get_QueryFilter(&filter);
        ComPtr<ICursor> cursor;
        hr = rows ? rows->Search(filter.Get(), VARIANT_TRUE, &cursor) : vat->Search(filter.Get(), VARIANT_TRUE, &cursor);
        if (FAILED(hr)) return hr;
        if (!cursor) return E_UNEXPECTED;
        double low = 0.0, high = 0.0;
        std::vector<int32_t> values;
        size_t read = 0;
        if (FAILED(hr = RangeOfRows(cursor.Get(), index, asInteger, low, high, array ? &values : nullptr, read)))
            return hr;
        if (array && FAILED(hr = ReturnSelectionValues(values, array))) return hr;
        *minimum = low;
        *maximum = high;
        return read > 0 ? S_OK : S_FALSE;
    });
}

// A VAT for the grid file at `path`: E_FAIL (the reason with the engine's messages) when it
// cannot be built.
HRESULT BuildVatFile(BSTR path);

// VOLUME and AREA into the evaluated object's VAT from the zonal sums table.
template <class Owner, class Traits>
HRESULT ZonalAreaVolumeOf(StatementCore<Owner, Traits>& core, ITable* sums) {
    if (!sums) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        HRESULT hr = static_cast<Owner&>(core).Evaluate();
        if (FAILED(hr)) return hr;
        ComPtr<ITable> vat;
        if (OpenVat(core, vat) != S_OK || !vat)
            return VUErrorMgr::SetGpmMessageString(kStateMessageResult, kMsgNoVat, Traits::kClsid,
                                                   GEOUTIL_GetBandName(core.m_innerBand.Get()));
        double cell = 0.0;
        core.get_CellSize(&cell);
        TableFailure failure;
        constexpr bool kBand = std::is_same_v<Traits, BandTraits>;
        if constexpr (kBand) {
            hr = WriteAreaVolume(vat.Get(), sums, cell * cell, true, true, failure);
        } else {
            // The grid's VAT is an INFO table in the engine's folder: its lock is held while
            // the items are added and the rows written.
            std::wstring lockName;
            GEOUTIL_GetInfoTableDirForMutex(core.m_innerBand.Get(), lockName);
            YbMutex lock(FALSE, lockName.empty() ? nullptr : lockName.c_str());
            YbAutoLock hold(lock);
            hr = WriteAreaVolume(vat.Get(), sums, cell * cell, true, false, failure);
        }
        if (failure.message)
            return VUErrorMgr::SetGpmMessageString(failure.message == kMsgCannotAddField && FAILED(hr) ? hr
                                                                                                         : kStateMessageResult,
                                                   failure.message, Traits::kClsid, failure.argument);
        return hr;
    });
}

}  // namespace dalk::analysis
