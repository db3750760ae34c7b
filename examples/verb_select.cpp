// dalkhost grid select IN [--rows 2,5] [--where W] [--field F] [--as-mask] [--yes] -o OUT:
// the values of IN that a selection holds (rows of IN's value attribute table by VALUE, a where clause on
// VALUE, or both), kept as they are or, with --as-mask, as 1 (selected) and 0. A grid without
// a value attribute table cannot use a selection of rows: the grid asks whether to go on,
// and the answer is "no" unless --yes is given. With --field F the selected values become
// those of the VAT item F (a number, or codes labelled with F's texts in OUT's VAT).
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/cli.h"
#include "examples/grid_tree.h"

#include "platform/host/object.h"
#include "platform/host/table/feature.h"
#include "platform/host/table/selection_descriptor.h"
#include "platform/host/table/table_host.h"
#include "platform/misc/analysis_operands.h"
#include "platform/pramlet/output_names.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace dalkhost::cli;
using dalkhost::Wide;

// Rows selected where no table holds them: the grid only learns that there are some.
class UnusableRows final : public dalk::host::detail::Object<ISelectionSet> {
public:
    HRESULT get_Target(ITable** table) override { return table ? (*table = nullptr, S_FALSE) : E_POINTER; }
    HRESULT get_IDs(IFIDSet**) override { return E_NOTIMPL; }
    HRESULT AddList(LONG, const LONGLONG*) override { return E_NOTIMPL; }
    HRESULT get_Count(LONGLONG* count) override { return count ? (*count = 0, S_OK) : E_POINTER; }
    HRESULT Add(LONGLONG) override { return E_NOTIMPL; }
    HRESULT RemoveList(LONG, const LONGLONG*) override { return E_NOTIMPL; }
    HRESULT Search(IQueryFilter*, VARIANT_BOOL, ICursor**) override { return E_NOTIMPL; }
};

// The selection as the grid reads it: rows, a filter, the raster and a field of the VAT.
class Selection final : public dalk::host::detail::Object<IRasterDescriptor, ISelectionDescriptor> {
public:
    Selection(ComPtr<ISelectionSet> rows, ComPtr<IQueryFilter> filter, ComPtr<IRaster> raster, ComPtr<IField> field)
        : m_rows(std::move(rows)), m_filter(std::move(filter)), m_raster(std::move(raster)), m_field(std::move(field)) {}
    HRESULT get_QueryFilter(IQueryFilter** filter) override { return Give(m_filter.Get(), filter); }
    HRESULT get_SelectionSet(ISelectionSet** rows) override { return Give(m_rows.Get(), rows); }
    HRESULT get_Raster(IRaster** raster) override { return Give(m_raster.Get(), raster); }
    HRESULT get_Field(IField** field) override { return Give(m_field.Get(), field); }
    HRESULT get_FieldName(BSTR* name) override {
        if (!name) return E_POINTER;
        *name = nullptr;
        return m_field ? m_field->get_Name(name) : S_FALSE;
    }
    // A selection of rows carries no conversion flag.
    HRESULT get_Flag(SHORT* flag) override {
        if (!flag) return E_POINTER;
        *flag = 0;
        return S_OK;
    }

private:
    template <class T>
    static HRESULT Give(T* held, T** out) {
        if (!out) return E_POINTER;
        *out = held;
        if (!held) return S_FALSE;
        held->AddRef();
        return S_OK;
    }
    ComPtr<ISelectionSet> m_rows;
    ComPtr<IQueryFilter> m_filter;
    ComPtr<IRaster> m_raster;
    ComPtr<IField> m_field;
};

int RunGridSelect(Context& ctx) {
    const std::string in = ctx.Positional(1), out = ctx.Text("-o");
    if (out.empty()) ctx.Refuse("select needs -o OUT");
    // --rows: VALUEs as whole numbers.
    std::string rowsWhere;
    for (const std::string& item : ctx.Values("--rows")) {
        size_t start = 0;
        while (start <= item.size()) {
            const size_t comma = std::min(item.find(',', start), item.size());
            const std::string word = item.substr(start, comma - start);
            if (word.empty() || word.find_first_not_of("-0123456789") != std::string::npos || word.size() > 11)
                ctx.Refuse("--rows: '" + word + "' is not a VALUE");
            rowsWhere += (rowsWhere.empty() ? "VALUE = " : " OR VALUE = ") + word;
            start = comma + 1;
        }
    }
    ctx.AddInput(in);
    const std::string written = ctx.Output(out, OutputKind::Raster);
    int failed = 0;
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, written, failed);
    if (!environment) return failed ? failed : 1;
    ComPtr<IRasterDataset> dataset;
    HRESULT hr = dalk::host::OpenRasterDataset(std::filesystem::absolute(in).string(), &dataset);
    if (FAILED(hr)) return ctx.FailOpen(in, hr, Want::Raster);
    ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset.Get());
    ComPtr<IQueryFilter> filter;
    if (ctx.Has("--where")) filter = dalk::host::table::CreateQueryFilter(Wide(ctx.Text("--where")));
    ComPtr<ISelectionSet> rows;
    ComPtr<IField> field;
    const std::string vatPath = std::filesystem::absolute(in).string() + ".vat.dbf";
    ComPtr<ITable> vat;
    if (std::filesystem::exists(vatPath)) dalk::host::table::OpenTableFile(vatPath, &vat);
    if (ctx.Has("--field")) {
        const std::string name = ctx.Text("--field");
        LONG index = -1;
        ComPtr<IFields> fields;
        if (!vat || FAILED(vat->FindField(::BString(Wide(name).c_str()).Get(), &index)) || index < 0 ||
            FAILED(vat->get_Fields(&fields)) || FAILED(fields->get_Field(index, &field)) || !field)
            return ctx.Fail("'" + in + "' has no value attribute table with a field '" + name + "'");
    }
    if (!rowsWhere.empty()) {
        if (vat) {
            ComPtr<IQueryFilter> byValue = dalk::host::table::CreateQueryFilter(Wide(rowsWhere));
            if (FAILED(hr = vat->Select(byValue.Get(), 0, 0, nullptr, &rows)))
                return ctx.Fail("cannot select the rows of '" + vatPath + "'", hr);
        } else {
            rows = ComPtr<ISelectionSet>::Attach(new UnusableRows);
        }
    }
    const bool yes = ctx.Has("--yes");
    RasterAnalysisMsg::SetYesNoAnswerer([yes](const std::wstring& question) {
        std::fprintf(stderr, "%s %s\n", String(question).ToUtf8().c_str(), yes ? "yes" : "no");
        return yes;
    });
    ComPtr<IUnknown> selection(static_cast<IRasterDescriptor*>(new Selection(rows, filter, raster, field)));
    selection->Release();
    ComPtr<IGrid> input, grid;
    if (FAILED(hr = dalkhost::BindGrid(ctx, in, environment.Get(), input)) ||
        FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid)) ||
        FAILED(hr = grid->putref_Environment(environment.Get())) ||
        FAILED(hr = grid->put_OutputName(::BString(Wide(written).c_str()).Get())))
        return ctx.Fail("the grids could not be made", hr);
    const VARIANT_BOOL asMask = ctx.Has("--as-mask") ? VARIANT_TRUE : VARIANT_FALSE;
    hr = field ? grid->ReclassByField(input.Get(), selection.Get(), asMask)
               : grid->ReclassBySelectValue(input.Get(), selection.Get(), asMask, VARIANT_FALSE);
    LONG state = 0;
    if (SUCCEEDED(hr)) grid->get_State(&state);
    if (SUCCEEDED(hr) && state != dalk::operand::kStateExecuted) hr = grid->Evaluate();
    RasterAnalysisMsg::SetYesNoAnswerer(nullptr);
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? "the selection failed" : errors, hr);
    return 0;
}

dalkhost::AnalysisVerb SelectVerb() {
    return {"grid", "select", "select IN [--rows 2,5] [--where W] [--field F] [--as-mask] [--yes] -o OUT",
            "the values of IN a selection holds (VAT rows by VALUE, a where clause), or with --as-mask 1 and 0",
            {ListOption("--rows", "V,...", "the VAT rows of these VALUEs"),
             TextOption("--field", "F", "the selected values become those of the VAT item F"),
             TextOption("--where", "W", "a where clause on VALUE"),
             Flag("--as-mask", "1 where selected, 0 elsewhere"),
             Flag("--yes", "answer yes when the grid asks whether to go on without the selection")},
            1, 1, RunGridSelect};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(SelectVerb);
