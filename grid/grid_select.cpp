// The grid object's reclassification by a selection of values: the selected rows of the
// input's value attribute table kept as they are, or made a 0/1 grid, through a remap file of
// ranges; a grid without such a table goes through SELECT with the where clause. The
// selection object is the host's raster descriptor: its selection set of VAT rows, its query
// filter, and its raster, whose own table may stand for the VAT.
#include "grid/dalk_grid.h"
#include "grid/output_files.h"
#include "grid/remap_ops.h"

#include "platform/com/utf16.h"
#include "platform/host/table/selection_descriptor.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/output_names.h"
#include "platform/tolvek/bstring.h"

#include <algorithm>
#include <filesystem>
#include <limits>
#include <optional>
#include <cmath>
#include <set>

namespace dalk {

namespace {

using analysis::GridText;

inline constexpr LONG kMsgCancelled = 10017;
inline constexpr LONG kMsgCannotSearch = 10151;
inline constexpr LONG kMsgNoRange = 10423;
inline constexpr const wchar_t* kSelectionQuestion = L"Selection will not be used. Would you like to continue ?";

// The input's value attribute table beside its dataset; null when it has none.
ComPtr<ITable> GridVat(IGrid* input) {
    LONG state = 0;
    input->get_State(&state);
    if (state != operand::kStateExecuted && FAILED(input->Evaluate())) return {};
    ComPtr<ITable> vat;
    const std::string path = WideToUtf8(GridText(input)) + ".vat.dbf";
    std::error_code ec;
    if (!std::filesystem::exists(path, ec) || FAILED(host::table::OpenTableFile(path, &vat))) return {};
    return vat;
}

std::wstring WhereOf(IQueryFilter* filter) {
    BSTR where = nullptr;
    if (!filter || FAILED(filter->get_WhereClause(&where))) return {};
    std::wstring text = where ? where : L"";
    SysFreeString(where);
    return text;
}

// Every value of the "VALUE" field the cursor gives, in its order.
HRESULT CursorValues(ICursor* cursor, LONG index, std::vector<int32_t>& values) {
    for (;;) {
        ComPtr<IRow> row;
        HRESULT hr = cursor->NextRow(&row);
        if (FAILED(hr)) return hr;
        if (hr != S_OK || !row) return S_OK;
        int32_t v = 0;
        if (analysis::RowLong(row.Get(), index, v)) values.push_back(v);
    }
}

}  // namespace

namespace analysis {

std::wstring GRID_QuoteString(const std::wstring& text) {
    std::wstring quoted = L"'";
    for (wchar_t c : text) {
        quoted += c;
        if (c == L'\'') quoted += c;
    }
    return quoted + L"'";
}

std::wstring DoubleLoneEquals(const std::wstring& clause) {
    std::wstring out;
    for (size_t i = 0; i < clause.size(); ++i) {
        out += clause[i];
        if (clause[i] != L'=' || i == 0) continue;
        const wchar_t before = clause[i - 1];
        const bool last = i + 1 == clause.size();
        if (before == L'<' || before == L'=' || before == L'>' || last || clause[i + 1] == L'=') continue;
        out += L'=';
    }
    return out;
}

}  // namespace analysis

HRESULT DalkGrid::ReclassBySelectValue(IGrid* input, IUnknown* selection, VARIANT_BOOL asMask,
                                       VARIANT_BOOL executeAndMerge) {
    if (!input || !selection) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        ::BString function(L"ReclassBySelectValue");
        put_FunctionName(function.Get());
        ComPtr<ITable> vat = GridVat(input);
        if (!vat) return SelectWithoutVat(input, selection, asMask);
        ComPtr<IRasterDescriptor> descriptor;
        if (FAILED(QueryTo(selection, &descriptor)) || !descriptor) return E_FAIL;
        ComPtr<ISelectionSet> rows;
        ComPtr<IQueryFilter> filter;
        descriptor->get_SelectionSet(&rows);
        descriptor->get_QueryFilter(&filter);
        const std::wstring where = WhereOf(filter.Get());
        // The table searched: the selection's rows, else the selection's raster's own table
        // when it is not the VAT, else the VAT.
        ComPtr<ITable> searched = vat;
        if (!rows) {
            ComPtr<IRaster> raster;
            ComPtr<IRaster2> raster2;
            ComPtr<IUnknown> own;
            ComPtr<ITable> table;
            if (SUCCEEDED(descriptor->get_Raster(&raster)) && raster && SUCCEEDED(QueryTo(raster.Get(), &raster2)) &&
                SUCCEEDED(raster2->get_AttributeTable(&own)) && own && SUCCEEDED(QueryTo(own.Get(), &table)))
                searched = table;
        }
        LONG index = -1;
        searched->FindField(::BString(L"VALUE").Get(), &index);
        ComPtr<ICursor> cursor;
        HRESULT hr = rows ? rows->Search(filter.Get(), VARIANT_TRUE, &cursor)
                          : searched->Search(filter.Get(), VARIANT_TRUE, &cursor);
        if (hr == E_POINTER || hr == E_FAIL)
            return VUErrorMgr::SetGpmMessageString(hr, kMsgCannotSearch, kClsidDalkGrid, GridText(input) + L".vat.dbf");
        if (FAILED(hr)) return hr;
        if (!cursor) return E_FAIL;
        std::vector<int32_t> selected;
        if (FAILED(hr = CursorValues(cursor.Get(), index, selected))) return hr;
        cursor.Reset();
        double minimum = 0.0, maximum = 0.0;
        if (FAILED(analysis::OperandStatistics(input, &minimum, &maximum)))
            return VUErrorMgr::SetGpmMessageString(analysis::kStateMessageResult, kMsgNoRange, kClsidDalkGrid,
                                                   GridText(input));
        ComPtr<INumberRemap> remap = CreateInstanceOf<INumberRemap>(kClsidNumberRemap);
        ComPtr<IRemap> base;
        if (!remap || FAILED(QueryTo(remap.Get(), &base))) return E_FAIL;
        // The selection in ascending order: a range above the largest selected value must not
        // overlap a selected one, whatever order the table gives its rows in.
        std::set<int32_t> values(selected.begin(), selected.end());
        double last = minimum;
        if (asMask != VARIANT_TRUE) {
            // Unselected values become NoData through "NODATA"; none becomes a 0 that would
            // pass for a real value.
            for (int32_t v : values) remap->MapRange(v, v, v);
        } else if (!rows && where.empty()) {
            for (int32_t v : values) {
                remap->MapRange(v, v, v == 0 ? 0 : 1);
                last = v;
            }
        } else {
            ComPtr<ICursor> all;
            std::vector<int32_t> every;
            if (FAILED(hr = searched->Search(nullptr, VARIANT_TRUE, &all)) || !all ||
                FAILED(hr = CursorValues(all.Get(), index, every)))
                return FAILED(hr) ? hr : E_FAIL;
            std::sort(every.begin(), every.end());
            double low = minimum;
            size_t next = 0;
            for (int32_t s : values) {
                std::optional<int32_t> gap;
                while (next < every.size() && every[next] < s) gap = every[next++];
                if (next == every.size() || every[next] != s) continue;
                if (gap) remap->MapRange(low, *gap, 0);
                remap->MapRange(s, s, 1);
                low = s + 1.0;
                last = s;
                ++next;
            }
        }
        if (asMask == VARIANT_TRUE && maximum > last) remap->MapRange(last + 1, maximum, 0);
        VARIANT_BOOL valid = VARIANT_FALSE;
        BSTR why = nullptr;
        base->Validate(&valid, &why);
        SysFreeString(why);
        if (valid != VARIANT_TRUE) return E_FAIL;
        LONG count = 0;
        base->get_Count(&count);
        analysis::RemapText text;
        for (LONG i = 0; i < count; ++i) {
            double from = 0, to = 0;
            LONG cls = 0;
            VARIANT_BOOL toNoData = VARIANT_FALSE;
            if (FAILED(hr = remap->QueryMapping(i, &from, &to, &cls, &toNoData))) return hr;
            text.Range(from, to, cls);
        }
        analysis::RemapOps<DalkGrid, analysis::GridTraits> ops(*this);
        std::wstring path;
        if (FAILED(hr = ops.WriteFile(text, path))) return hr;
        std::wstring options;
        analysis::GRID_StringAddString(options, path);
        analysis::GRID_StringAddString(options, L"NODATA");
        hr = BeginFunction1(::BString(L"RECLASS").Get(), input, ::BString(options.c_str()).Get());
        if (SUCCEEDED(hr) && executeAndMerge == VARIANT_TRUE) {
            // The new grid carries the input's VAT items, for a lookup of one of them.
            hr = Execute(0);
            // RECLASS leaves its integer output without a VAT here; the merge needs one.
            std::error_code ec;
            if (SUCCEEDED(hr) && !std::filesystem::exists(WideToUtf8(m_outputPath) + ".vat.dbf", ec))
                hr = BuildVat(::BString(m_outputPath.c_str()).Get());
            if (SUCCEEDED(hr)) hr = input->MergeVatByName(::BString(m_outputPath.c_str()).Get());
            if (SUCCEEDED(hr)) hr = BindResult();
            if (FAILED(hr)) {
                m_state = operand::kStateFailed;
                if (m_isTemporary == VARIANT_TRUE) analysis::DeleteRasterFiles(m_outputPath);
            }
        } else if (SUCCEEDED(hr)) {
            hr = Evaluate();
        }
        m_remapFiles.DeleteAll();
        return hr;
    });
}

HRESULT DalkGrid::SelectWithoutVat(IGrid* input, IUnknown* selection, VARIANT_BOOL asMask) {
    ComPtr<IRasterDescriptor> descriptor;
    if (FAILED(QueryTo(selection, &descriptor)) || !descriptor) return E_FAIL;
    ComPtr<ISelectionSet> rows;
    ComPtr<IQueryFilter> filter;
    descriptor->get_SelectionSet(&rows);
    descriptor->get_QueryFilter(&filter);
    if (rows && !RasterAnalysisMsg::DisplayYesNoMsg(kSelectionQuestion))
        return VUErrorMgr::SetGpmMessage(analysis::kStateMessageResult, kMsgCancelled, kClsidDalkGrid);
    const std::wstring where = WhereOf(filter.Get());
    ::BString none(L"");
    HRESULT hr = S_OK;
    if (!analysis::OperandIsInteger(input) && asMask == VARIANT_TRUE) {
        double minimum = 0.0, maximum = 0.0;
        if (FAILED(hr = analysis::OperandStatistics(input, &minimum, &maximum))) return hr;
        ComPtr<INumberRemap> remap = CreateInstanceOf<INumberRemap>(kClsidNumberRemap);
        ComPtr<IRemap> base;
        if (!remap || FAILED(QueryTo(remap.Get(), &base))) return E_FAIL;
        ComPtr<IGrid> source(input);
        if (!where.empty()) {
            int32_t cls = 0;
            // The NoData cells stand as a class below every cell and go back to NoData.
            if (!analysis::NoDataClassFor(minimum, std::numeric_limits<int32_t>::max(), cls)) return E_INVALIDARG;
            if (minimum <= -2147483646.0) cls = -2100000000;
            auto helper = [&](ComPtr<IGrid>& g) -> HRESULT {
                g = CreateInstanceOf<IGrid>(kClsidDalkGrid);
                return g ? g->putref_Environment(m_environment.Get()) : E_FAIL;
            };
            ComPtr<IGrid> constant = CreateInstanceOf<IGrid>(kClsidDalkGrid), isNull, con, select;
            std::wstring number;
            analysis::GRID_StringAddLong(number, cls);
            if (!constant || FAILED(hr = constant->BeginFunction(none.Get(), ::BString(number.c_str()).Get())) ||
                FAILED(hr = helper(isNull)) ||
                FAILED(hr = isNull->BeginFunction1(::BString(L"ISNULL").Get(), input, none.Get())) ||
                FAILED(hr = helper(con)) ||
                FAILED(hr = con->BeginFunction3(::BString(L"CON").Get(), isNull.Get(), constant.Get(), input, none.Get())) ||
                FAILED(hr = helper(select)))
                return FAILED(hr) ? hr : E_FAIL;
            const std::wstring clause = L"value = " + std::to_wstring(cls) + L" OR " + where;
            if (FAILED(hr = select->BeginFunction1(::BString(L"SELECT").Get(), con.Get(),
                                                   ::BString(analysis::GRID_QuoteString(clause).c_str()).Get())))
                return hr;
            remap->MapValueToNoData(cls);
            remap->MapRange(minimum, maximum, 1);
            base->put_NoDataValue(0);
            source = select;
        } else {
            // Every cell but 0 is 1, 0 is 0: three ranges that neither overlap nor leave a gap
            // around zero.
            if (minimum < 0) remap->MapRange(minimum, -std::numeric_limits<double>::denorm_min(), 1);
            remap->MapValue(0, 0);
            if (maximum > 0) remap->MapRange(std::numeric_limits<double>::denorm_min(), maximum, 1);
        }
        analysis::NestedRemapScope scope(remap.Get(), false);
        return ReclassByRanges(source.Get(), VARIANT_FALSE, VARIANT_FALSE, VARIANT_TRUE);
    }
    if (!where.empty())
        hr = BeginFunction1(::BString(L"SELECT").Get(), input,
                            ::BString(analysis::GRID_QuoteString(analysis::DoubleLoneEquals(where)).c_str()).Get());
    else
        hr = Function1(none.Get(), input, none.Get());
    return hr;
}

namespace {

// The field of a selection object; null when it has none.
ComPtr<IField> SelectionField(IUnknown* selection) {
    ComPtr<ISelectionDescriptor> descriptor;
    ComPtr<IField> field;
    if (SUCCEEDED(QueryTo(selection, &descriptor)) && descriptor && descriptor->get_Field(&field) != S_OK) field.Reset();
    return field;
}

}  // namespace

HRESULT DalkGrid::ReclassByField(IGrid* input, IUnknown* selection, VARIANT_BOOL asMask) {
    if (!input || !selection) return E_POINTER;
    return host::detail::Guard([&]() -> HRESULT {
        ComPtr<IField> field = SelectionField(selection);
        std::wstring name = L"VALUE";
        if (field) {
            BSTR text = nullptr;
            field->get_Name(&text);
            name = text ? text : L"";
            SysFreeString(text);
        }
        if (CompareNoCase(name, L"VALUE") == 0) return ReclassBySelectValue(input, selection, asMask, VARIANT_FALSE);
        // A helper selects, and its output carries the input's VAT items; this grid looks the
        // field up in them.
        ComPtr<IGrid> helper = CreateInstanceOf<IGrid>(kClsidDalkGrid);
        if (!helper) return E_FAIL;
        HRESULT hr = helper->putref_Environment(m_environment.Get());
        if (FAILED(hr) || FAILED(hr = helper->ReclassBySelectValue(input, selection, asMask, VARIANT_TRUE))) return hr;
        field = SelectionField(selection);
        LONG type = 0;
        if (!field || FAILED(field->get_VarType(&type)) || !((type >= VT_I2 && type <= VT_BSTR) || type == VT_UI1))
            return E_FAIL;
        if (FAILED(hr = Lookup(helper.Get(), field.Get()))) return hr;
        return m_lookupFlag ? S_OK : Evaluate();
    });
}

}  // namespace dalk
