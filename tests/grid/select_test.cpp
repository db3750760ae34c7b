// The grid's reclassification by a selection on real files: selected VAT rows kept or made a
// 0/1 mask through a remap file, a where clause on a grid without a VAT through SELECT, the
// question put when a selection of rows cannot be used, and the clause quoting.
#include "grid/dalk_grid.h"
#include "grid/remap_ops.h"
#include "platform/com/utf16.h"
#include "platform/host/host.h"
#include "platform/host/message_channel.h"
#include "platform/host/object.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/selection_descriptor.h"
#include "platform/host/table/table_host.h"
#include "platform/pramlet/output_names.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "tests/support/feature_files.h"
#include "tests/support/host_rasters.h"
#include "tests/support/info_locks.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>

namespace {

std::wstring W(const std::string& s) { return dalk::Utf8ToWide(s); }

TEST(SelectClause, QuotingAndLoneEquals) {
    EXPECT_EQ(L"'VALUE = 3'", dalk::analysis::GRID_QuoteString(L"VALUE = 3"));
    // A quote in the clause cannot end the string.
    EXPECT_EQ(L"'a'') + 1 OR (''x'", dalk::analysis::GRID_QuoteString(L"a') + 1 OR ('x"));
    const std::pair<const wchar_t*, const wchar_t*> cases[] = {
        {L"VALUE = 3 OR VALUE >= 7", L"VALUE == 3 OR VALUE >= 7"},
        {L"VALUE=3", L"VALUE==3"},
        {L"VALUE <= 3 AND VALUE == 1", L"VALUE <= 3 AND VALUE == 1"},
        {L"=3", L"=3"},
        {L"VALUE =", L"VALUE ="},
        {L"", L""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(out, dalk::analysis::DoubleLoneEquals(in)) << in;
}

class Selection final : public dalk::host::detail::Object<IRasterDescriptor> {
public:
    Selection(ComPtr<ISelectionSet> rows, ComPtr<IQueryFilter> filter) : m_rows(std::move(rows)), m_filter(std::move(filter)) {}
    HRESULT get_QueryFilter(IQueryFilter** f) override { return Give(m_filter.Get(), f); }
    HRESULT get_SelectionSet(ISelectionSet** r) override { return Give(m_rows.Get(), r); }
    HRESULT get_Raster(IRaster** r) override { return r ? (*r = nullptr, S_FALSE) : E_POINTER; }

private:
    template <class T>
    static HRESULT Give(T* held, T** out) {
        if (!out) return E_POINTER;
        *out = held;
        if (held) held->AddRef();
        return held ? S_OK : S_FALSE;
    }
    ComPtr<ISelectionSet> m_rows;
    ComPtr<IQueryFilter> m_filter;
};

struct SelectFiles {
    SelectFiles() {
        dalk::test::StartLibrary();
        folder = dalk::test::TempFolder();
        ints = {1, 2, 3, 4, 5, 6, 2, 5, 6, 1, 3, 4};
        dalk::test::MakeGeoTiff(folder + "/v.tif", PT_LONG, 4, 3, ints, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
        dalk::test::MakeGeoTiff(folder + "/n.tif", PT_LONG, 4, 3, ints, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
        floats = {-5, -2.5, -1e-6, 0, 0, 1e-6, 2, 3, 7, 8.5, 9, 10};
        dalk::test::MakeGeoTiff(folder + "/f.tif", PT_FLOAT, 4, 3, floats, {}, dalk::test::RasterOptions().Cell(10).Origin(0, 30));
        std::vector<dalk::test::FeatureRow> rows;
        for (int v = 1; v <= 6; ++v) rows.push_back({"", {std::to_string(v), "2"}});
        EXPECT_TRUE(dalk::test::WriteFeatureFile(folder + "/v.tif.vat.shp", wkbNone,
                                                 {{"VALUE", OFTInteger}, {"COUNT", OFTInteger}}, rows, 0));
        EXPECT_EQ(S_OK, dalk::host::OpenFileWorkspace(folder, &workspace));
        environment = dalk::host::CreateEnvironment();
        environment->putref_OutWorkspace(workspace.Get());
    }
    ComPtr<IGrid> Grid(const std::string& bound = {}) {
        ComPtr<IGrid> grid;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::kClsidDalkGrid, nullptr, 23, uuidof<IGrid>(), grid.AsVoid()));
        EXPECT_EQ(S_OK, grid->putref_Environment(environment.Get()));
        if (!bound.empty()) {
            EXPECT_EQ(S_OK, grid->BindPath(BString(W(folder + "/" + bound).c_str()).Get(), VARIANT_FALSE, nullptr));
        }
        return grid;
    }
    ComPtr<IQueryFilter> Filter(const wchar_t* where) {
        ComPtr<IQueryFilter> filter;
        EXPECT_EQ(S_OK, YbCreateInstance(dalk::host::table::CLSID_QueryFilter, nullptr, 23, uuidof<IQueryFilter>(),
                                         filter.AsVoid()));
        filter->put_WhereClause(BString(where).Get());
        return filter;
    }
    ComPtr<ISelectionSet> Rows(const wchar_t* where) {
        ComPtr<ITable> vat;
        EXPECT_EQ(S_OK, dalk::host::table::OpenTableFile(folder + "/v.tif.vat.dbf", &vat));
        ComPtr<ISelectionSet> rows;
        EXPECT_EQ(S_OK, vat->Select(Filter(where).Get(), 0, 0, nullptr, &rows));
        return rows;
    }
    ComPtr<IUnknown> Of(ComPtr<ISelectionSet> rows, ComPtr<IQueryFilter> filter) {
        ComPtr<IUnknown> s(static_cast<IRasterDescriptor*>(new Selection(std::move(rows), std::move(filter))));
        s->Release();
        return s;
    }
    std::string folder;
    std::vector<double> ints, floats;
    ComPtr<IWorkspace> workspace;
    ComPtr<IRasterAnalysisEnvironment> environment;
};

dalk::test::Cells Cells(IGrid* grid) {
    BSTR text = nullptr;
    grid->get_ExpressionText(&text);
    ComPtr<IRasterDataset> result;
    EXPECT_EQ(S_OK, dalk::host::OpenRasterDataset(dalk::WideToUtf8(text ? text : L""), &result));
    SysFreeString(text);
    return dalk::test::GdalBand(result.Get());
}

void ExpectCells(const std::vector<double>& in, const dalk::test::Cells& cells,
                 const std::function<std::optional<double>(double)>& want, const char* what) {
    ASSERT_EQ(in.size(), cells.values.size()) << what;
    for (size_t i = 0; i < in.size(); ++i) {
        const auto expected = want(in[i]);
        ASSERT_EQ(expected.has_value(), cells.valid[i] != 0) << what << " cell " << i << " value " << in[i];
        if (expected) {
            EXPECT_EQ(*expected, cells.values[i]) << what << " cell " << i;
        }
    }
}

TEST(ReclassBySelectValue, SelectedVatRowsKeptOrMasked) {
    SelectFiles f;
    struct Case {
        const char* name;
        bool rows, where, mask;
        std::function<std::optional<double>(double)> want;
    };
    const std::vector<Case> cases = {
        {"rows 2 and 5, a clause, as mask", true, true, true,
         [](double v) -> std::optional<double> { return v == 2 || v == 5 ? 1 : 0; }},
        // Unselected values are NoData, also those above the last selected one.
        {"rows 2 and 5, kept", true, false, false,
         [](double v) -> std::optional<double> { return v == 2 || v == 5 ? std::optional<double>(v) : std::nullopt; }},
        {"no rows, no clause, as mask", false, false, true, [](double v) -> std::optional<double> { return v == 0 ? 0 : 1; }},
        {"a clause alone, kept", false, true, false,
         [](double v) -> std::optional<double> { return v >= 4 ? std::optional<double>(v) : std::nullopt; }},
    };
    for (const Case& c : cases) {
        ComPtr<IGrid> input = f.Grid("v.tif"), grid = f.Grid();
        ComPtr<IQueryFilter> filter = c.where ? f.Filter(c.rows ? L"VALUE >= 1" : L"VALUE >= 4") : nullptr;
        ComPtr<IUnknown> selection = f.Of(c.rows ? f.Rows(L"VALUE = 2 OR VALUE = 5") : nullptr, filter);
        ASSERT_EQ(S_OK, grid->ReclassBySelectValue(input.Get(), selection.Get(), c.mask ? VARIANT_TRUE : VARIANT_FALSE,
                                                   VARIANT_FALSE))
            << c.name;
        ExpectCells(f.ints, Cells(grid.Get()), c.want, c.name);
    }
}

TEST(ReclassBySelectValue, WithoutVatTheClauseSelectsAndRowsAskFirst) {
    SelectFiles f;
    std::vector<std::wstring> asked;
    bool answer = false;
    auto previous = RasterAnalysisMsg::SetYesNoAnswerer([&](const std::wstring& q) {
        asked.push_back(q);
        return answer;
    });
    {
        ComPtr<IGrid> input = f.Grid("n.tif"), grid = f.Grid();
        ASSERT_EQ(S_OK, grid->ReclassBySelectValue(input.Get(), f.Of(nullptr, f.Filter(L"VALUE = 3 OR VALUE >= 5")).Get(),
                                                   VARIANT_FALSE, VARIANT_FALSE));
        BSTR text = nullptr;
        grid->get_ExpressionText(&text);
        EXPECT_NE(std::wstring::npos, std::wstring(text).find(L"SELECT(")) << text;
        EXPECT_NE(std::wstring::npos, std::wstring(text).find(L"'VALUE == 3 OR VALUE >= 5')")) << text;
        SysFreeString(text);
        ASSERT_EQ(S_OK, grid->Evaluate());
        ExpectCells(f.ints, Cells(grid.Get()),
                    [](double v) -> std::optional<double> { return v == 3 || v >= 5 ? std::optional<double>(v) : std::nullopt; },
                    "no VAT, a clause");
        EXPECT_TRUE(asked.empty());
    }
    {
        // Rows selected where the grid has no VAT: the question, and "no" ends it with 10017.
        ComPtr<IGrid> input = f.Grid("n.tif"), grid = f.Grid();
        dalk::host::ClearThreadMessages();
        EXPECT_EQ(dalk::analysis::kStateMessageResult,
                  grid->ReclassBySelectValue(input.Get(), f.Of(f.Rows(L"VALUE = 2"), nullptr).Get(), VARIANT_FALSE,
                                             VARIANT_FALSE));
        ASSERT_EQ(1u, asked.size());
        EXPECT_EQ(L"Selection will not be used. Would you like to continue ?", asked[0]);
        ASSERT_FALSE(dalk::host::ThreadMessages().empty());
        EXPECT_EQ(10017, dalk::host::ThreadMessages().back().number);
        answer = true;
        EXPECT_EQ(S_OK, grid->ReclassBySelectValue(input.Get(), f.Of(f.Rows(L"VALUE = 2"), nullptr).Get(), VARIANT_FALSE,
                                                   VARIANT_FALSE));
        EXPECT_EQ(2u, asked.size());
    }
    {
        // Float cells as a mask without a clause: 1 everywhere but at 0, the cells next to 0
        // included.
        ComPtr<IGrid> input = f.Grid("f.tif"), grid = f.Grid();
        ASSERT_EQ(S_OK, grid->ReclassBySelectValue(input.Get(), f.Of(nullptr, nullptr).Get(), VARIANT_TRUE, VARIANT_FALSE))
            << (dalk::host::ThreadMessages().empty() ? std::string()
                                                     : String(dalk::host::ThreadMessages().back().text).ToUtf8());
        ExpectCells(f.floats, Cells(grid.Get()), [](double v) -> std::optional<double> { return v == 0 ? 0 : 1; },
                    "float mask");
    }
    RasterAnalysisMsg::SetYesNoAnswerer(previous);
}

// A selection with a field, as ReclassByField reads it.
class FieldSelection final : public dalk::host::detail::Object<IRasterDescriptor, ISelectionDescriptor> {
public:
    FieldSelection(ComPtr<ISelectionSet> rows, ComPtr<IField> field) : m_rows(std::move(rows)), m_field(std::move(field)) {}
    HRESULT get_QueryFilter(IQueryFilter** f) override { return f ? (*f = nullptr, S_FALSE) : E_POINTER; }
    HRESULT get_SelectionSet(ISelectionSet** r) override {
        if (!r) return E_POINTER;
        *r = m_rows.Get();
        if (*r) (*r)->AddRef();
        return *r ? S_OK : S_FALSE;
    }
    HRESULT get_Raster(IRaster** r) override { return r ? (*r = nullptr, S_FALSE) : E_POINTER; }
    HRESULT get_Field(IField** f) override {
        if (!f) return E_POINTER;
        *f = m_field.Get();
        if (*f) (*f)->AddRef();
        return *f ? S_OK : S_FALSE;
    }
    HRESULT get_FieldName(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        return m_field ? m_field->get_Name(name) : S_FALSE;
    }
    HRESULT get_Flag(SHORT* flag) override {
        if (!flag) return E_POINTER;
        *flag = 0;
        return S_OK;
    }

private:
    ComPtr<ISelectionSet> m_rows;
    ComPtr<IField> m_field;
};

// The field of a selection on another item of the VAT: the selected values become that
// item's values (a number), or codes labelled with its texts in the output's VAT.
TEST(ReclassByField, SelectedRowsLookedUpInAnotherItem) {
    SelectFiles f;
    const std::vector<int> codes = {0, 70, 20, 90, 40, 50, 60};
    const std::vector<std::string> names = {"", "oak", "pine", "fir", "oak", "ash", "elm"};
    {
        std::vector<dalk::test::FeatureRow> rows;
        for (int v = 1; v <= 6; ++v) rows.push_back({"", {std::to_string(v), "2", std::to_string(codes[v]), names[v]}});
        ASSERT_TRUE(dalk::test::WriteFeatureFile(
            f.folder + "/w.tif.vat.shp", wkbNone,
            {{"VALUE", OFTInteger}, {"COUNT", OFTInteger}, {"CODE", OFTInteger}, {"NAME", OFTString}}, rows, 0));
        dalk::test::MakeGeoTiff(f.folder + "/w.tif", PT_LONG, 4, 3, f.ints, {},
                                dalk::test::RasterOptions().Cell(10).Origin(0, 30));
    }
    ComPtr<ITable> vat;
    ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(f.folder + "/w.tif.vat.dbf", &vat));
    auto fieldOf = [&](const wchar_t* name) {
        LONG index = -1;
        vat->FindField(BString(name).Get(), &index);
        ComPtr<IFields> fields;
        ComPtr<IField> field;
        vat->get_Fields(&fields);
        if (fields) fields->get_Field(index, &field);
        return field;
    };
    ComPtr<ISelectionSet> rows;
    ASSERT_EQ(S_OK, vat->Select(f.Filter(L"VALUE = 2 OR VALUE = 4 OR VALUE = 5").Get(), 0, 0, nullptr, &rows));
    auto selection = [&](const wchar_t* field) {
        ComPtr<IUnknown> s(static_cast<IRasterDescriptor*>(new FieldSelection(rows, field ? fieldOf(field) : nullptr)));
        s->Release();
        return s;
    };
    const auto selected = [](double v) { return v == 2 || v == 4 || v == 5; };
    // VALUE, and no field at all, are the selection of values.
    for (const wchar_t* field : {L"VALUE", static_cast<const wchar_t*>(nullptr)}) {
        ComPtr<IGrid> input = f.Grid("w.tif"), grid = f.Grid();
        ASSERT_EQ(S_OK, grid->ReclassByField(input.Get(), selection(field).Get(), VARIANT_FALSE));
        ExpectCells(f.ints, Cells(grid.Get()),
                    [&](double v) { return selected(v) ? std::optional<double>(v) : std::nullopt; }, "VALUE");
    }
    {
        ComPtr<IGrid> input = f.Grid("w.tif"), grid = f.Grid();
        ASSERT_EQ(S_OK, grid->ReclassByField(input.Get(), selection(L"CODE").Get(), VARIANT_FALSE))
            << (dalk::host::ThreadMessages().empty() ? std::string()
                                                     : String(dalk::host::ThreadMessages().back().text).ToUtf8());
        ExpectCells(f.ints, Cells(grid.Get()),
                    [&](double v) { return selected(v) ? std::optional<double>(codes[int(v)]) : std::nullopt; }, "CODE");
    }
    {
        // A text item: the lookup waits for the evaluation, which numbers the texts.
        ComPtr<IGrid> input = f.Grid("w.tif"), grid = f.Grid();
        ASSERT_EQ(S_OK, grid->ReclassByField(input.Get(), selection(L"NAME").Get(), VARIANT_FALSE));
        VARIANT_BOOL pending = VARIANT_FALSE;
        EXPECT_EQ(S_OK, grid->get_HasLookupTable(&pending));
        EXPECT_EQ(VARIANT_TRUE, pending);
        ASSERT_EQ(S_OK, grid->Evaluate())
            << (dalk::host::ThreadMessages().empty() ? std::string()
                                                     : String(dalk::host::ThreadMessages().back().text).ToUtf8());
        const dalk::test::Cells cells = Cells(grid.Get());
        BSTR text = nullptr;
        grid->get_ExpressionText(&text);
        ComPtr<ITable> out;
        ASSERT_EQ(S_OK, dalk::host::table::OpenTableFile(dalk::WideToUtf8(text) + ".vat.dbf", &out));
        SysFreeString(text);
        std::map<int, std::string> labels;
        LONG value = -1, name = -1;
        out->FindField(BString(L"VALUE").Get(), &value);
        out->FindField(BString(L"NAME").Get(), &name);
        ASSERT_GE(value, 0);
        ASSERT_GE(name, 0);
        ComPtr<ICursor> cursor;
        ASSERT_EQ(S_OK, out->Search(nullptr, VARIANT_TRUE, &cursor));
        for (ComPtr<IRow> row; cursor->NextRow(&row) == S_OK && row; row.Reset()) {
            int32_t v = 0;
            dalk::VariantHolder t;
            ASSERT_TRUE(dalk::analysis::RowLong(row.Get(), value, v));
            row->get_Value(name, &t);
            labels[v] = t.vt == VT_BSTR ? dalk::WideToUtf8(t.bstrVal) : "";
        }
        ASSERT_EQ(f.ints.size(), cells.values.size());
        std::map<std::string, double> codeOf;
        for (size_t i = 0; i < f.ints.size(); ++i) {
            ASSERT_EQ(selected(f.ints[i]), cells.valid[i] != 0) << i;
            if (!cells.valid[i]) continue;
            // One code a text: oak (4) and pine (2) and ash (5) each under one label.
            EXPECT_EQ(names[int(f.ints[i])], labels[int(cells.values[i])]) << i;
            auto [it, fresh] = codeOf.emplace(names[int(f.ints[i])], cells.values[i]);
            EXPECT_EQ(it->second, cells.values[i]) << i;
        }
        EXPECT_EQ(3u, codeOf.size());
    }
}

}  // namespace
