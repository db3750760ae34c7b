// dalkhost grid reclass, grid reclass-table, grid sign-slice and band sign-slice.
//
// reclass gives the grid object a number remap of the ranges typed (a class, or NODATA) and
// reclassifies IN by it (IGrid::ReclassByDescriptor, the remap object's path for a client,
// with the grid's output named OUT, where the one band's reclassification is written; the
// bands of a multi-band IN become the bands of OUT);
// reclass-table reclassifies by the rows of a dBASE table; sign-slice gives 1 below zero, 0
// at zero and 2 above. Each writes OUT; no remap file is left in the workspace.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/band_tree.h"
#include "examples/cli.h"
#include "examples/grid_tree.h"

#include "filters/remap_interfaces.h"
#include "platform/host/raster.h"
#include "platform/host/table/table_host.h"
#include "platform/misc/analysis_operands.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/string.h"
#include "server/class_map.h"

#include <cpl_error.h>
#include <cpl_string.h>
#include <gdal_utils.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace dalkhost::cli;
using dalkhost::Wide;

// One typed item. LO may equal HI, which makes a range of a single value.
struct TypedRange {
    double low, high;
    std::optional<int32_t> cls;  // none: NODATA
};

// from_chars skips no blanks and takes no leading plus sign, so callers trim first. It ignores the
// locale, and the test on ptr refuses text left over, as in '5x'.
bool ParseNumber(const std::string& text, double& value) {
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value);
    return ec == std::errc() && ptr == end;
}

// Text of blanks alone gives an empty string. For '  NODATA ' the first kept place is 2 and the
// last 7, so six characters are returned.
std::string Trim(const std::string& text) {
    const size_t a = text.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    return text.substr(a, text.find_last_not_of(" \t") - a + 1);
}

// 'LO HI:C,LO HI:C' with C a 32-bit class or NODATA.
bool ParseRanges(const std::string& text, std::vector<TypedRange>& ranges, std::string& why) {
    // The loop also runs when start equals the length. So an empty text, or one that ends in a
    // comma, is reported as an empty range and not passed over.
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = std::min(text.find(',', start), text.size());
        const std::string item = Trim(text.substr(start, comma - start));
        start = comma + 1;
        if (item.empty()) {
            why = "an empty range";
            return false;
        }
        // For '0 10:1' the blank is at 1 and the colon at 4: LO is the text before the blank, HI
        // the three characters ' 10' trimmed, and the class what follows the colon.
        const size_t colon = item.find(':');
        const size_t blank = item.find_first_of(" \t");
        // A blank after the colon does not part LO from HI: '5: 1' has its colon at 1 and its
        // blank at 2, and is refused.
        if (colon == std::string::npos || blank == std::string::npos || blank > colon) {
            why = "'" + item + "' is not 'LO HI:C'";
            return false;
        }
        TypedRange r{};
        const std::string cls = Trim(item.substr(colon + 1));
        double value = 0;
        // The bounds are tested as !(low <= high) because a NaN fails that comparison too and is
        // refused with the rest.
        if (!ParseNumber(Trim(item.substr(0, blank)), r.low) ||
            !ParseNumber(Trim(item.substr(blank, colon - blank)), r.high) || !(r.low <= r.high)) {
            why = "'" + item + "': LO and HI must be numbers with LO <= HI";
            return false;
        }
        if (cls != "NODATA") {
            // The range first: a cast of a number beyond 32 bits is undefined.
            if (!ParseNumber(cls, value) || !(value >= -2147483648.0 && value <= 2147483647.0) ||
                value != std::trunc(value)) {
                why = "'" + item + "': the class must be a 32-bit integer or NODATA";
                return false;
            }
            // Exact, since the value is known by now to be whole and within 32 bits. For NODATA
            // this is skipped and cls stays empty.
            r.cls = static_cast<int32_t>(value);
        }
        // The ranges keep the order they were typed in, and the remap is given them in that order.
        // After a refusal the list may hold the items before the bad one, so it counts only when
        // the result is true.
        ranges.push_back(r);
        if (comma == text.size()) break;
    }
    return true;
}

// The grid's own output, copied to where the run writes OUT.
int SaveGridOutput(Context& ctx, IGrid* grid, const std::string& written) {
    // The grid's expression text is used as the path of its output file.
    BSTR text = nullptr;
    HRESULT hr = grid->get_ExpressionText(&text);
    const std::string path = String(text ? text : L"").ToUtf8();
    SysFreeString(text);
    // Tested only after the text has been copied and freed, so the early return leaks nothing.
    if (FAILED(hr) || path.empty()) return ctx.Fail("the grid has no output", hr);
    std::error_code ec;
    // A grid that wrote where the run writes OUT is done.
    if (std::filesystem::equivalent(path, written, ec)) return 0;
    // equivalent sets ec when a path cannot be looked up, such as an OUT that does not exist yet.
    // That only means a copy is needed, so it is not treated as a failure.
    ec.clear();
    std::filesystem::copy_file(path, written, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return ctx.Fail("cannot write '" + written + "': " + ec.message());
    return 0;
}

// The grids of every band of a reclassified raster written as the bands of OUT, in band
// order (one band is the grid's own output, copied).
int SaveBandOutputs(Context& ctx, IRasterBandCollection* bands, const std::string& written) {
    // No band at all is a failure like an error code, since there would be nothing to write.
    LONG count = 0;
    HRESULT hr = bands->get_Count(&count);
    if (FAILED(hr) || count < 1) return ctx.Fail("the reclassification gave no grid", hr);
    std::vector<std::string> paths;
    for (LONG b = 0; b < count; ++b) {
        ComPtr<IRasterBand> band;
        ComPtr<IGrid> grid;
        if (FAILED(hr = bands->Item(b, &band)) || FAILED(hr = band.As(grid)))
            return ctx.Fail("the reclassification gave no grid", hr);
        // Leaves in the first pass for a single band, so the joining below is done for two bands
        // or more.
        if (count == 1) return SaveGridOutput(ctx, grid.Get(), written);
        BSTR text = nullptr;
        hr = grid->get_ExpressionText(&text);
        paths.push_back(String(text ? text : L"").ToUtf8());
        SysFreeString(text);
        if (FAILED(hr) || paths.back().empty()) return ctx.Fail("the grid has no output", hr);
    }
    // These pointers point into the strings of paths. They are gathered only once paths is
    // complete, as a later push_back could move the strings, and paths must stay unchanged until
    // the VRT is built.
    std::vector<const char*> names;
    for (const std::string& path : paths) names.push_back(path.c_str());
    CPLStringList separate, tiff;
    // Gives each grid a band of its own, in the order of names; without it GDAL would lay the
    // grids together as one mosaic.
    separate.AddString("-separate");
    tiff.AddString("-of");
    tiff.AddString("GTiff");
    // Clears older errors, so a message read below belongs to this work.
    CPLErrorReset();
    GDALBuildVRTOptions* stackOptions = GDALBuildVRTOptionsNew(separate.List(), nullptr);
    // The empty name keeps the VRT in memory. It refers to the grids' files and copies no cells,
    // so those files must exist until the translation is done.
    GDALDatasetH stacked = stackOptions ? GDALBuildVRT("", static_cast<int>(names.size()), nullptr, names.data(),
                                                       stackOptions, nullptr)
                                        : nullptr;
    GDALBuildVRTOptionsFree(stackOptions);
    if (!stacked) return ctx.Fail("cannot join the bands' grids: " + std::string(CPLGetLastErrorMsg()));
    GDALTranslateOptions* copyOptions = GDALTranslateOptionsNew(tiff.List(), nullptr);
    // The cells are read through the VRT here, so it stays open until the copy has been closed.
    GDALDatasetH copy = copyOptions ? GDALTranslate(written.c_str(), stacked, copyOptions, nullptr) : nullptr;
    GDALTranslateOptionsFree(copyOptions);
    bool closed = copy != nullptr;
    if (copy) {
        // GDAL may write the last blocks only on closing, so an error raised there counts as a
        // failed write. The reset before it makes sure that only the close is judged; a warning
        // ranks below CE_Failure and passes.
        CPLErrorReset();
        GDALClose(copy);
        closed = CPLGetLastErrorType() < CE_Failure;
    }
    // Read before the VRT is closed, because another GDAL call could replace the message.
    const std::string reason = CPLGetLastErrorMsg();
    GDALClose(stacked);
    if (!closed) return ctx.Fail("cannot write '" + written + "': " + reason);
    return 0;
}

// Turns a result into the exit code: 0 for success, else Fail with the engine's messages, or with
// what when there are none.
int Finish(Context& ctx, HRESULT hr, const char* what) {
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    if (FAILED(hr)) return ctx.Fail(errors.empty() ? what : errors, hr);
    return 0;
}

// The environment and an input probe shared by the grid verbs: IN, -o OUT.
struct GridRun {
    // in and out are kept as typed, for messages and for opening; written is the path the context
    // gives for OUT, and the one the grid or band is told.
    std::string in, out, written;
    ComPtr<IRasterAnalysisEnvironment> environment;
    // Returns 0 when the run may go on, else the exit code, which the caller must return at once.
    // The environment is to be used only after a 0.
    int Start(Context& ctx) {
        in = ctx.Positional(1);
        out = ctx.Text("-o");
        // Positional 0 is the verb's word, so the message reads 'sign-slice needs -o OUT' and fits
        // each verb that shares this.
        if (out.empty()) ctx.Refuse(ctx.Positional(0) + " needs -o OUT");
        ctx.AddInput(in);
        written = ctx.Output(out, OutputKind::Raster);
        int failed = 0;
        environment = dalkhost::AnalysisEnvironment(ctx, written, failed);
        // A missing environment with no code given still ends as 1, because a 0 would tell the
        // caller to go on.
        if (!environment) return failed ? failed : 1;
        // Opened only to report an unreadable IN in the usual way; it is released on return and
        // the verbs open the raster again.
        ComPtr<IRasterDataset> probe;
        if (HRESULT hr = dalk::host::OpenRasterDataset(in, &probe); FAILED(hr)) return ctx.FailOpen(in, hr, Want::Raster);
        return 0;
    }
};

int RunGridReclass(Context& ctx) {
    std::vector<TypedRange> ranges;
    std::string why;
    // The ranges are read before Start, so a typing error is refused before OUT is entered in the
    // context.
    if (!ParseRanges(ctx.Text("--ranges"), ranges, why)) ctx.Refuse("--ranges: " + why);
    GridRun run;
    if (int failed = run.Start(ctx)) return failed;
    ComPtr<INumberRemap> remap;
    HRESULT hr = CreateLibraryObject(ctx.lib, dalk::kClsidNumberRemap, remap);
    if (FAILED(hr)) return ctx.Fail("cannot create the remap", hr);
    for (const TypedRange& r : ranges) {
        // An empty class sends the range to the NoData call; a class of 0 is a class like any
        // other.
        hr = r.cls ? remap->MapRange(r.low, r.high, *r.cls) : remap->MapRangeToNoData(r.low, r.high);
        if (FAILED(hr)) return Finish(ctx, hr, "the remap refused a range");
    }
    // Asks whether the option was given and not what it holds, since 0 is a value that may be
    // wanted.
    if (ctx.Has("--nodata-value")) {
        ComPtr<IRemap> base;
        remap.As(base);
        // The option's own limits are those of a 32-bit integer, so the cast keeps the number.
        if (FAILED(hr = base->put_NoDataValue(static_cast<LONG>(ctx.Integer("--nodata-value", 0)))))
            return Finish(ctx, hr, "the remap refused the NoData value");
    }
    ComPtr<IGrid> grid;
    ComPtr<IRasterDataset> dataset;
    // The environment and the output name are set before the reclassification is asked for, and
    // the first step that fails stops the rest.
    if (FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid)) ||
        FAILED(hr = grid->putref_Environment(run.environment.Get())) ||
        FAILED(hr = grid->put_OutputName(::BString(Wide(run.written).c_str()).Get())) ||
        FAILED(hr = dalk::host::OpenRasterDataset(std::filesystem::absolute(run.in).string(), &dataset)))
        return Finish(ctx, hr, "the grid could not be made");
    ComPtr<IGeoDataset> result;
    // The flag is turned round: the last argument is true when cells outside the ranges keep their
    // value, so --missing-nodata passes false.
    hr = grid->ReclassByDescriptor(dataset.Get(), remap.Get(), ctx.Has("--missing-nodata") ? VARIANT_FALSE : VARIANT_TRUE,
                                   &result);
    if (FAILED(hr)) return Finish(ctx, hr, "the reclassification failed");
    // The result is read as a collection of bands, because an IN with several bands gives a grid
    // for each of them.
    ComPtr<IRasterBandCollection> bands;
    if (FAILED(hr = result.As(bands))) return ctx.Fail("the reclassification gave no grid", hr);
    return SaveBandOutputs(ctx, bands.Get(), run.written);
}

// Gives an empty pointer when the table has no such field. The index starts at -1, so a search
// that leaves it alone counts as not found.
ComPtr<IField> FieldNamed(ITable* table, const std::string& name) {
    LONG index = -1;
    ComPtr<IFields> fields;
    ComPtr<IField> field;
    if (FAILED(table->FindField(::BString(Wide(name).c_str()).Get(), &index)) || index < 0 ||
        FAILED(table->get_Fields(&fields)) || FAILED(fields->get_Field(index, &field)))
        return {};
    return field;
}

int RunGridReclassTable(Context& ctx) {
    GridRun run;
    if (int failed = run.Start(ctx)) return failed;
    const std::string tablePath = ctx.Positional(2);
    ComPtr<ITable> table;
    HRESULT hr = dalk::host::table::OpenTableFile(tablePath, &table);
    if (FAILED(hr)) return ctx.FailOpen(tablePath, hr, Want::Table);
    // Filled from positionals 3, 4 and 5 as FROM, TO and OUT, the order ReclassByTable is given
    // them in. This OUT is a field of the table and not the raster of -o.
    ComPtr<IField> fields[3];
    for (int k = 0; k < 3; ++k) {
        fields[k] = FieldNamed(table.Get(), ctx.Positional(3 + k));
        if (!fields[k]) return ctx.Fail("'" + tablePath + "' has no field '" + ctx.Positional(3 + k) + "'");
    }
    // The table's path works from a grid bound to IN, where RunGridReclass hands over the raster
    // dataset itself.
    ComPtr<IGrid> input, grid;
    if (FAILED(hr = dalkhost::BindGrid(ctx, run.in, run.environment.Get(), input)) ||
        FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid)) ||
        FAILED(hr = grid->putref_Environment(run.environment.Get())) ||
        FAILED(hr = grid->put_OutputName(::BString(Wide(run.written).c_str()).Get())))
        return Finish(ctx, hr, "the grids could not be made");
    hr = grid->ReclassByTable(input.Get(), table.Get(), fields[0].Get(), fields[1].Get(), fields[2].Get(),
                              ctx.Has("--missing-nodata") ? VARIANT_FALSE : VARIANT_TRUE);
    // Evaluate runs only after the reclassification was accepted, and Finish reports the failure
    // of either. The grid was told the path of OUT, so no copy follows.
    if (SUCCEEDED(hr)) hr = grid->Evaluate();
    return Finish(ctx, hr, "the reclassification failed");
}

int RunGridSignSlice(Context& ctx) {
    GridRun run;
    if (int failed = run.Start(ctx)) return failed;
    ComPtr<IGrid> input, grid;
    HRESULT hr = S_OK;
    if (FAILED(hr = dalkhost::BindGrid(ctx, run.in, run.environment.Get(), input)) ||
        FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid)) ||
        FAILED(hr = grid->putref_Environment(run.environment.Get())) ||
        FAILED(hr = grid->put_OutputName(::BString(Wide(run.written).c_str()).Get())))
        return Finish(ctx, hr, "the grids could not be made");
    // The slice runs while the argument is worked out, so its messages are already there when
    // Finish collects them.
    return Finish(ctx, grid->SignSlice(input.Get()), "the sign slice failed");
}

int RunBandSignSlice(Context& ctx) {
    GridRun run;
    if (int failed = run.Start(ctx)) return failed;
    // The band's output is named by folder and file name apart, so the one path is split here.
    const std::filesystem::path written(run.written);
    ComPtr<IWorkspace> workspace;
    HRESULT hr = dalk::host::OpenFileWorkspace(written.parent_path().string(), &workspace);
    if (FAILED(hr)) return ctx.Fail("cannot write '" + run.out + "'", hr);
    // Declared before the two bands, so they are released first and the tree goes last.
    dalkhost::BandTree tree(ctx, run.environment.Get());
    ComPtr<IVUBand> input, band;
    // Start comes before the tree is asked for a band. Each step runs only if the one before it
    // succeeded, so hr tells which code stopped the chain.
    if (FAILED(hr = tree.Start("")) || FAILED(hr = tree.Wrap(run.in, input)) ||
        FAILED(hr = tree.OutputBand(workspace.Get(), written.filename().string(), band)))
        return Finish(ctx, hr, "the bands could not be made");
    return Finish(ctx, band->SignSlice(input.Get()), "the sign slice failed");
}

// The limits on --nodata-value are what makes the cast to LONG in RunGridReclass hold, so they
// should not be widened alone.
const std::vector<Option> kReclassOptions = {
    TextOption("--ranges", "'LO HI:C,...'", "the ranges and their classes (a 32-bit integer or NODATA)"),
    Flag("--missing-nodata", "cells no range holds become NoData (else they keep their value, cut to an integer)"),
    IntegerOption("--nodata-value", "V", "NoData cells of IN become V", -2147483648.0, 2147483647.0),
};

// Takes IN as its one positional; the classes come through --ranges, which has no default and is
// refused when empty.
dalkhost::AnalysisVerb ReclassVerb() {
    return {"grid", "reclass", "reclass IN --ranges 'LO HI:C,...' [--missing-nodata] [--nodata-value V] -o OUT",
            "reclassifies IN by ranges (a shared bound goes to the lower-starting range) into OUT",
            kReclassOptions, 1, 1, RunGridReclass};
}
// Five positionals: IN, the table and its three fields. It lists a flag of its own because the
// ranges and the NoData value of reclass are not read here.
dalkhost::AnalysisVerb ReclassTableVerb() {
    return {"grid", "reclass-table", "reclass-table IN T.dbf FROM TO OUT [--missing-nodata] -o OUT",
            "reclassifies IN by the rows of a table: cells from FROM to TO become OUT",
            {Flag("--missing-nodata", "cells no row holds become NoData")}, 5, 5, RunGridReclassTable};
}
dalkhost::AnalysisVerb GridSignSliceVerb() {
    return {"grid", "sign-slice", "sign-slice IN -o OUT", "1 where IN is below zero, 0 at zero, 2 above", {}, 1, 1,
            RunGridSignSlice};
}
// Has the same words and result as the grid's verb, but runs through the symbol tree and a
// workspace.
dalkhost::AnalysisVerb BandSignSliceVerb() {
    return {"band", "sign-slice", "sign-slice IN -o OUT", "1 where IN is below zero, 0 at zero, 2 above", {}, 1, 1,
            RunBandSignSlice};
}

}  // namespace

DALKHOST_ANALYSIS_VERB(ReclassVerb);
DALKHOST_ANALYSIS_VERB(ReclassTableVerb);
DALKHOST_ANALYSIS_VERB(GridSignSliceVerb);
DALKHOST_ANALYSIS_VERB(BandSignSliceVerb);
