// dalkhost grid lookup IN FIELD -o OUT: the values of a field of IN's value attribute table
// (IN.vat.dbf) as a grid. A numeric field gives its numbers; a text field gives one code per
// distinct text (in table order, from 1), and OUT's value attribute table carries the texts
// in a field of that name.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/cli.h"
#include "examples/grid_tree.h"
#include "examples/vat_field.h"

#include "platform/host/table/table_host.h"
#include "platform/misc/analysis_operands.h"
#include "platform/tolvek/bstring.h"
#include "server/class_map.h"

#include <cstdio>
#include <filesystem>
#include <string>

namespace {

using namespace dalkhost::cli;
using dalkhost::Wide;

int RunGridLookup(Context& ctx) {
    const std::string in = ctx.Positional(1), name = ctx.Positional(2), out = ctx.Text("-o");
    if (out.empty()) ctx.Refuse("lookup needs -o OUT");
    ctx.AddInput(in);
    const std::string written = ctx.Output(out, OutputKind::Raster);
    int failed = 0;
    ComPtr<IRasterAnalysisEnvironment> environment = dalkhost::AnalysisEnvironment(ctx, written, failed);
    if (!environment) return failed ? failed : 1;
    ComPtr<IField> field;
    if (int code = dalkhost::VatFieldOf(ctx, in, name, field)) return code;
    HRESULT hr = S_OK;
    ComPtr<IGrid> input, grid;
    if (FAILED(hr = dalkhost::BindGrid(ctx, in, environment.Get(), input)) ||
        FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid)) ||
        FAILED(hr = grid->putref_Environment(environment.Get())) ||
        FAILED(hr = grid->put_OutputName(::BString(Wide(written).c_str()).Get())))
        return ctx.Fail("the grids could not be made", hr);
    hr = grid->Lookup(input.Get(), field.Get());
    if (SUCCEEDED(hr)) hr = grid->Evaluate();
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? "the lookup failed" : errors, hr);
    return 0;
}

dalkhost::AnalysisVerb LookupVerb() {
    return {"grid", "lookup", "lookup IN FIELD -o OUT",
            "the values of FIELD of IN's value attribute table; a text field gives one code per text, named in\n"
            "      OUT's value attribute table",
            {}, 2, 2, RunGridLookup};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(LookupVerb);
