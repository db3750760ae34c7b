// dalkhost grid|band histogram, zonal-histogram and crosstab: the counting tables of the grid
// object and the band, written as T.dbf and printed as CSV through the host's table model.
//
// histogram counts IN's cells per class (its values, or the outputs of --remap 'LO HI:C,...',
// rows by --mode); zonal-histogram counts VALUES' classes per zone of ZONES (--classes: a
// table of VALUE and LABEL); crosstab gives the area of every class of CLASSES in every zone.
#include "examples/analysis_options.h"
#include "examples/analysis_verbs.h"
#include "examples/band_tree.h"
#include "examples/cli.h"
#include "examples/grid_tree.h"
#include "examples/raster_command_support.h"

#include "band/band_zone_values.h"

#include "filters/remap_interfaces.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/class_info.h"
#include "platform/host/table/raster_layer.h"
#include "platform/host/table/table_host.h"
#include "platform/misc/analysis_operands.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ogrsf_frmts.h>
#include <set>
#include <string>

namespace {

using namespace dalkhost::cli;
namespace fs = std::filesystem;
using dalkhost::Wide;
using dalkhost::ParseNumber;

// 'LO HI:C' and 'V:C' entries separated by commas; C may be NODATA.
bool ParseRemap(const std::string& text, INumberRemap* remap, std::string& why) {
    // The test is <= so that empty text or a trailing comma still produces one more, empty entry,
    // which is refused for having no ':'. After the last real entry `at` is size + 1 and the loop
    // ends.
    size_t at = 0;
    while (at <= text.size()) {
        const size_t end = std::min(text.find(',', at), text.size());
        const std::string entry = text.substr(at, end - at);
        const size_t colon = entry.find(':');
        // The comma operator first stores the reason in `why`, then makes false the returned
        // value. Entries before the bad one have already been added to the remap, so a caller must
        // drop it on false.
        if (colon == std::string::npos) return why = "'" + entry + "' has no ':'", false;
        std::string from = entry.substr(0, colon), to = entry.substr(colon + 1);
        // Blank text is handled too: the first erase then gets npos and clears the string, and in
        // the second npos + 1 wraps to 0, which is a valid position in an empty string.
        auto trim = [](std::string s) {
            s.erase(0, s.find_first_not_of(' '));
            s.erase(s.find_last_not_of(' ') + 1);
            return s;
        };
        from = trim(from);
        to = trim(to);
        // The first blank inside the trimmed input splits a range: '0 10:1' gives low 0, high 10
        // and class 1. Without a blank, substr(0, npos) is the whole text and `high` is copied
        // from `low` below.
        const size_t blank = from.find(' ');
        double low = 0, high = 0, output = 0;
        if (!ParseNumber(trim(from.substr(0, blank)), low) ||
            (blank != std::string::npos && !ParseNumber(trim(from.substr(blank + 1)), high)))
            return why = "'" + entry + "': the input is not a number or a range", false;
        if (blank == std::string::npos) high = low;
        // EQUAL ignores case, so 'nodata' works as well. For a number, the round trip through
        // int32_t catches fractions: 2.5 becomes 2, differs from the original and is refused.
        const bool noData = EQUAL(to.c_str(), "NODATA");
        if (!noData && (!ParseNumber(to, output) || output != static_cast<double>(static_cast<int32_t>(output))))
            return why = "'" + entry + "': the class is not a 32-bit integer", false;
        // Equal bounds go to the single-value calls, so '5:1' and '5 5:1' have the same effect.
        // Bounds in reverse order are not checked here; they are passed on as they stand, and a
        // refusal by the remap is reported below.
        HRESULT hr = noData ? (low == high ? remap->MapValueToNoData(low) : remap->MapRangeToNoData(low, high))
                            : (low == high ? remap->MapValue(low, static_cast<LONG>(output))
                                           : remap->MapRange(low, high, static_cast<LONG>(output)));
        if (FAILED(hr)) return why = "'" + entry + "' was refused by the remap", false;
        at = end + 1;
    }
    return true;
}

// Turns one table cell into CSV text. Only strings go through CsvField, as only they can hold
// commas or quotes. A null BSTR counts as an empty string, and a null, empty or other variant type
// gives an empty field, so the columns of the row stay in place.
std::string CellText(const VARIANT& value) {
    switch (value.vt) {
        case VT_I2: return Integer(value.iVal);
        case VT_I4: return Integer(value.lVal);
        case VT_I8: return Integer(value.llVal);
        case VT_R4: return Number(value.fltVal);
        case VT_R8: return Number(value.dblVal);
        case VT_BSTR: return CsvField(dalk::WideToUtf8(value.bstrVal ? value.bstrVal : L""));
        default: return {};
    }
}

// The table's fields but its object id, then each row.
HRESULT PrintCsv(ITable* table) {
    ComPtr<IFields> fields;
    HRESULT hr = table->get_Fields(fields.GetAddressOf());
    if (FAILED(hr)) return hr;
    LONG count = 0;
    fields->get_FieldCount(&count);
    // Keeps the table's own index of each printed column. With the object id at index 0 and two
    // fields after it, `shown` is {1, 2}, and the rows below read those indexes, so header and
    // values stay aligned although a field is left out.
    std::vector<LONG> shown;
    std::string header;
    for (LONG i = 0; i < count; ++i) {
        ComPtr<IField> field;
        LONG type = 0;
        ::BString name;
        // A field that cannot be fetched is left out in the same way as the object id: it enters
        // neither the header nor `shown`.
        if (FAILED(fields->get_Field(i, field.GetAddressOf())) || FAILED(field->get_Type(&type)) || type == 6) continue;
        field->get_Name(&name);
        header += (shown.empty() ? "" : ",") + CsvField(dalk::WideToUtf8(name.c_str()));
        shown.push_back(i);
    }
    std::printf("%s\n", header.c_str());
    ComPtr<ICursor> cursor;
    // Success without a cursor is turned into E_FAIL, since callers only test the HRESULT.
    if (FAILED(hr = table->Search(nullptr, VARIANT_TRUE, cursor.GetAddressOf())) || !cursor) return FAILED(hr) ? hr : E_FAIL;
    for (;;) {
        ComPtr<IRow> row;
        // A failed read ends the function with its error, though the header and earlier rows are
        // already on stdout. A success code other than S_OK, or no row, is the normal end of the
        // table.
        if (FAILED(hr = cursor->NextRow(row.GetAddressOf()))) return hr;
        if (hr != S_OK || !row) break;
        std::string line;
        for (size_t k = 0; k < shown.size(); ++k) {
            dalk::VariantHolder value;
            row->get_Value(shown[k], &value);
            line += (k ? "," : "") + CellText(value);
        }
        std::printf("%s\n", line.c_str());
    }
    return S_OK;
}

// Prints the table, lets it go and puts its file (and companion) at the staged path.
int Finish(Context& ctx, ComPtr<ITable>& table, const std::string& folder, const std::string& staged) {
    if (!table) return ctx.Fail("no table was made");
    // The layer is reached through the table, so its name is copied into a string while the table
    // is still held. That name, not the requested one, tells which .dbf was produced in the
    // folder.
    OGRLayer* layer = dalk::host::table::OgrLayerOf(table.Get());
    const std::string stem = layer ? layer->GetName() : "";
    if (HRESULT hr = PrintCsv(table.Get()); FAILED(hr)) return ctx.Fail("the table cannot be read", hr);
    // The table is a reference parameter so that this drops the caller's own pointer and not a
    // copy. It has to come after the rows are printed and before the file is moved.
    table.Reset();
    const fs::path produced = fs::path(folder) / (stem + ".dbf");
    // When the table was produced under the staged name already, nothing is moved and its .cpg
    // stays beside it.
    if (produced != fs::path(staged)) {
        std::error_code error;
        fs::rename(produced, staged, error);
        // A rename fails between file systems, for example when --ws is on another volume. The
        // file is then copied over whatever is at the target and the source deleted; a failure to
        // delete the source is not reported.
        if (error) {
            fs::copy_file(produced, staged, fs::copy_options::overwrite_existing, error);
            if (error) return ctx.Fail("cannot move the table to '" + staged + "': " + error.message());
            fs::remove(produced, error);
        }
        // The code page file beside the produced table does not travel with it: it is removed.
        // Most often the only possible trouble is that there is none, and fs::remove does not
        // count that as an error.
        fs::path cpg = produced;
        cpg.replace_extension(".cpg");
        fs::remove(cpg, error);
    }
    return 0;
}

// Checks -o and returns the path to write to, which Finish takes as its target; that path need not
// be the text of -o. An empty -o is tested first to get its own message, and the extension is
// compared with case, so T.DBF is refused.
std::string TableOutput(Context& ctx) {
    const std::string out = ctx.Text("-o");
    if (out.empty()) ctx.Refuse("needs -o T.dbf");
    if (fs::path(out).extension() != ".dbf") ctx.Refuse("-o names a dBASE table (.dbf)");
    return ctx.Output(out, OutputKind::Table);
}

// The folder AnalysisEnvironment made the output workspace.
std::string Folder(Context& ctx, const std::string& written) {
    // The path is made absolute first because a bare 'T.dbf' has an empty parent path. Finish
    // looks for the produced table in this folder, so the result must name the place where the
    // tables are written.
    const std::string folder = ctx.Text("--ws");
    return folder.empty() ? fs::absolute(written).parent_path().string() : folder;
}

// --remap as a number remap (null without it); refuses a bad text.
ComPtr<IUnknown> RemapOption(Context& ctx) {
    if (!ctx.Has("--remap")) return {};
    ComPtr<INumberRemap> remap;
    // The function returns a pointer and has no room for an exit code, so after reporting the
    // failure it leaves by throwing Exit. A null result is thus left to mean that no remap was
    // asked for.
    if (FAILED(CreateLibraryObject(ctx.lib, dalk::kClsidNumberRemap, remap)) || !remap) {
        ctx.Fail("the library made no remap");
        throw Exit{1};
    }
    std::string why;
    if (!ParseRemap(ctx.Text("--remap"), remap.Get(), why)) ctx.Refuse("--remap: " + why);
    return ComPtr<IUnknown>(remap.Get());
}

// Opens --shapes as a feature class for the histogram calls, which get null when the option is
// absent. A file that does not open is reported and ends the command through Exit, so null never
// stands for a failure.
ComPtr<IUnknown> ShapesOption(Context& ctx) {
    if (!ctx.Has("--shapes")) return {};
    ComPtr<IFeatureClass> shapes;
    if (HRESULT hr = dalk::host::table::OpenFeatureClassFile(ctx.Text("--shapes"), shapes.GetAddressOf()); FAILED(hr)) {
        ctx.FailOpen(ctx.Text("--shapes"), hr, Want::Features);
        throw Exit{1};
    }
    return ComPtr<IUnknown>(shapes.Get());
}

// ZONES as features when it is a shapefile (by the --zone-field, else by object id): null
// for a raster. Exits on a file that does not open.
ComPtr<IUnknown> FeatureZones(Context& ctx, const std::string& path) {
    // The extension alone decides, and with case. Callers take null as the sign to open ZONES as a
    // raster instead.
    if (fs::path(path).extension() != ".shp") return {};
    ComPtr<IFeatureClass> features;
    if (HRESULT hr = dalk::host::table::OpenFeatureClassFile(path, features.GetAddressOf()); FAILED(hr)) {
        ctx.FailOpen(path, hr, Want::Features);
        throw Exit{1};
    }
    if (!ctx.Has("--zone-field")) return ComPtr<IUnknown>(features.Get());
    // With --zone-field the zones are handed on as a descriptor, which ties the feature class to
    // the naming field, and not as the bare feature class. Callers hold either one as IUnknown and
    // need not tell them apart.
    ComPtr<IGeoDataDescriptor> descriptor;
    if (FAILED(dalk::host::table::CreateFeatureDescriptor(features.Get(), Wide(ctx.Text("--zone-field")),
                                                          descriptor.GetAddressOf())))
        ctx.Refuse("--zone-field: '" + ctx.Text("--zone-field") + "' is not a field of " + path);
    return ComPtr<IUnknown>(descriptor.Get());
}

// Reports a failed library call. The messages collected by the library are preferred because they
// say more than `what`, which is used only when there are none; the HRESULT goes along in both
// cases.
int Failed(Context& ctx, const char* what, HRESULT hr) {
    const std::string errors = dalkhost::TakeMessageErrors(ctx);
    return ctx.Fail(errors.empty() ? what : errors, hr);
}

// What every verb starts with: its inputs named, T.dbf staged, the analysis environment
// made; with `datasets`, the inputs opened as raster datasets too. 0 when it went well.
struct Start {
    // The staged path from TableOutput; Finish puts the table there.
    std::string written;
    ComPtr<IRasterAnalysisEnvironment> environment;
    // Filled in the order of the inputs, and only when Begin is asked for datasets. For zone
    // features BeginCrosstab puts a null entry in front, so index 1 is the classes in both cases.
    std::vector<ComPtr<IRasterDataset>> datasets;
};
int Begin(Context& ctx, const std::vector<std::string>& inputs, bool datasets, Start& start) {
    for (const std::string& input : inputs) ctx.AddInput(input);
    start.written = TableOutput(ctx);
    int failed = 0;
    start.environment = dalkhost::AnalysisEnvironment(ctx, start.written, failed);
    // Callers read 0 as success, so a missing environment gives 1 even if no exit code was set.
    if (!start.environment) return failed ? failed : 1;
    // Without `datasets` the loop runs over an empty list, and `start.datasets` stays empty.
    for (const std::string& input : datasets ? inputs : std::vector<std::string>{}) {
        ComPtr<IRasterDataset> dataset;
        if (HRESULT hr = dalk::host::OpenRasterDataset(fs::absolute(input).string(), &dataset); FAILED(hr))
            return ctx.FailOpen(input, hr, Want::Raster);
        start.datasets.push_back(dataset);
    }
    return 0;
}

// ---- grid ----

int RunGridHistogram(Context& ctx) {
    const std::string in = ctx.Positional(1);
    Start start;
    if (int failed = Begin(ctx, {in}, false, start)) return failed;
    const std::string& written = start.written;
    auto& environment = start.environment;
    ComPtr<IUnknown> remap = RemapOption(ctx), shapes = ShapesOption(ctx);
    // A raster file of several bands is handed over whole (a table per band); anything else
    // as a grid.
    ComPtr<IUnknown> operand;
    // Says how many tables HistogramTable must give back. The probe below may overwrite it even
    // when it does not settle on an operand, which is why the grid path sets it to 1 again.
    LONG bandCount = 1;
    {
        // Only a probe: if the file does not open or has a single band, `operand` stays null and
        // no error is shown. BindGrid below then opens IN and reports what is wrong. Something
        // other than a regular file, such as a folder, goes straight to BindGrid.
        ComPtr<IRasterDataset> dataset;
        ComPtr<IRasterBandCollection> bands;
        if (fs::is_regular_file(in) && SUCCEEDED(dalk::host::OpenRasterDataset(fs::absolute(in).string(), &dataset)) &&
            SUCCEEDED(QueryTo(dataset.Get(), &bands)) && SUCCEEDED(bands->get_Count(&bandCount)) && bandCount > 1)
            operand = ComPtr<IUnknown>(dataset.Get());
    }
    ComPtr<IGrid> input, grid;
    HRESULT hr = S_OK;
    // Comes after the probe because the descriptor replaces a dataset chosen there. Here a failure
    // is final, since there is no other way to honour --field.
    if (ctx.Has("--field")) {
        // The classes are the values of a field of IN's attribute table.
        ComPtr<IRasterDataset> dataset;
        if (FAILED(hr = dalk::host::OpenRasterDataset(fs::absolute(in).string(), &dataset)))
            return ctx.FailOpen(in, hr, Want::Raster);
        ComPtr<IRasterDescriptor> descriptor;
        if (FAILED(hr = dalk::host::table::CreateRasterDescriptor(dalk::host::DefaultRaster(dataset.Get()).Get(),
                                                                  Wide(ctx.Text("--field")), nullptr, nullptr,
                                                                  descriptor.GetAddressOf())))
            return ctx.Fail("'" + ctx.Text("--field") + "' is not a field of the attribute table of " + in, hr);
        operand = ComPtr<IUnknown>(descriptor.Get());
    }
    // Reached when neither several bands nor --field supplied an operand. A bound grid stands for
    // one band, so one table is expected.
    if (!operand) {
        bandCount = 1;
        if (FAILED(hr = dalkhost::BindGrid(ctx, in, environment.Get(), input))) return ctx.FailOpen(in, hr, Want::Raster);
        operand = ComPtr<IUnknown>(input.Get());
    }
    // Band 1's table is T.dbf, band N's T_N.dbf.
    std::vector<std::string> staged{written};
    // The names come from -o itself and each goes through ctx.Output, as the first did. With -o
    // out/T.dbf and three bands, `staged` holds the path for T.dbf, then those for out/T_2.dbf and
    // out/T_3.dbf, so the table at index b belongs to band b + 1.
    for (LONG b = 2; b <= bandCount; ++b) {
        fs::path more = fs::path(ctx.Text("-o"));
        more.replace_filename(more.stem().string() + "_" + std::to_string(b) + ".dbf");
        staged.push_back(ctx.Output(more.string(), OutputKind::Table));
    }
    // The environment is set before the histogram call because it carries the settings of the
    // analysis, the output workspace among them.
    if (FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid)) ||
        FAILED(hr = grid->putref_Environment(environment.Get())))
        return ctx.Fail("no grid object", hr);
    ComPtr<IUnknown> tables;
    // Mode 2 is the default. Null remap and null shapes mean that the options were not given.
    hr = grid->HistogramTable(operand.Get(), static_cast<LONG>(ctx.Integer("--mode", 2)), remap.Get(), shapes.Get(),
                              tables.GetAddressOf());
    if (FAILED(hr)) return Failed(ctx, "the histogram table failed", hr);
    ComPtr<IArray> array;
    LONG count = 0;
    // The count must match exactly, as the loop below uses the table's index in `staged`. A wrong
    // count is an error even when `hr` is a success code.
    if (FAILED(hr = QueryTo(tables.Get(), &array)) || FAILED(hr = array->get_Count(&count)) || count != bandCount)
        return ctx.Fail("no table per band came back", hr);
    // The tables one after another, a blank line between.
    for (LONG b = 0; b < count; ++b) {
        ComPtr<IUnknown> element;
        ComPtr<ITable> table;
        if (FAILED(hr = array->get_Element(b, element.GetAddressOf())) || FAILED(hr = QueryTo(element.Get(), &table)))
            return ctx.Fail("no table came back", hr);
        if (b > 0) std::printf("\n");
        if (int failed = Finish(ctx, table, Folder(ctx, written), staged[size_t(b)])) return failed;
    }
    return 0;
}

// The class information of --classes: a table of VALUE and LABEL (.dbf, .csv) or a class file.
int OpenClasses(Context& ctx, ComPtr<IUnknown>& classes) {
    // Without --classes this is a success that leaves `classes` null, and the zonal histogram
    // calls receive that null.
    if (!ctx.Has("--classes")) return 0;
    const std::string path = ctx.Text("--classes");
    std::string extension = fs::path(path).extension().string();
    // Lowering the case lets .DBF and .CSV count as tables. The cast to unsigned char is needed
    // because std::tower has no defined result for negative char values, which non-ASCII bytes can
    // give.
    for (char& c : extension) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".dbf" || extension == ".csv") {
        ComPtr<ITable> table;
        if (HRESULT hr = dalk::host::table::OpenTableFile(path, table.GetAddressOf()); FAILED(hr))
            return ctx.FailOpen(path, hr, Want::Table);
        classes = ComPtr<IUnknown>(table.Get());
        return 0;
    }
    ComPtr<IRasterColorizerClassInfo> info;
    std::string reason;
    if (HRESULT hr = dalk::host::ReadClassFile(path, info, reason); FAILED(hr))
        return ctx.Fail("the class file " + path + " cannot be used: " + reason, hr);
    classes = ComPtr<IUnknown>(info.Get());
    return 0;
}

int RunGridZonalHistogram(Context& ctx) {
    const std::string zones = ctx.Positional(1), values = ctx.Positional(2);
    Start start;
    if (int failed = Begin(ctx, {zones, values}, false, start)) return failed;
    const std::string& written = start.written;
    auto& environment = start.environment;
    ComPtr<IUnknown> classes;
    if (int failed = OpenClasses(ctx, classes)) return failed;
    ComPtr<IGrid> zoneGrid, valueGrid, grid;
    // Null means that ZONES is not a shapefile, so it is bound as a grid under the same
    // environment as VALUES. Unlike the zones, the values are always bound as a grid.
    ComPtr<IUnknown> zoneOperand = FeatureZones(ctx, zones);
    HRESULT hr = S_OK;
    if (!zoneOperand) {
        if (FAILED(hr = dalkhost::BindGrid(ctx, zones, environment.Get(), zoneGrid))) return ctx.FailOpen(zones, hr, Want::Raster);
        zoneOperand = ComPtr<IUnknown>(zoneGrid.Get());
    }
    if (FAILED(hr = dalkhost::BindGrid(ctx, values, environment.Get(), valueGrid))) return ctx.FailOpen(values, hr, Want::Raster);
    if (FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid)) ||
        FAILED(hr = grid->putref_Environment(environment.Get())))
        return ctx.Fail("no grid object", hr);
    ::BString label;
    ComPtr<ITable> table;
    hr = grid->ZonalHistogram(zoneOperand.Get(), valueGrid.Get(), classes.Get(), &label, table.GetAddressOf());
    if (FAILED(hr)) return Failed(ctx, "the zonal histogram failed", hr);
    return Finish(ctx, table, Folder(ctx, written), written);
}

// The operands of a cross-tabulation: ZONES as features or a raster, CLASSES a raster.
// The band's --zone-values and --class-values make them layers with a selection of rows.
int BeginCrosstab(Context& ctx, Start& start, ComPtr<IGeoDataset>& zones) {
    // The zones are tried as features before Begin runs, because the answer decides which inputs
    // Begin may open as raster datasets.
    ComPtr<IUnknown> features = FeatureZones(ctx, ctx.Positional(1));
    if (features) {
        // Zone features: only the classes are opened as a raster.
        ctx.AddInput(ctx.Positional(1));
        if (int failed = Begin(ctx, {ctx.Positional(2)}, true, start)) return failed;
        // The null entry stands for the zone raster that does not exist here. It moves the classes
        // from index 0 to 1, where both crosstab runners look for them.
        start.datasets.insert(start.datasets.begin(), ComPtr<IRasterDataset>());
        zones = features.As<IGeoDataset>();
        return zones ? 0 : ctx.Fail("the zone features are no geodataset");
    }
    if (int failed = Begin(ctx, {ctx.Positional(1), ctx.Positional(2)}, true, start)) return failed;
    zones = start.datasets[0].As<IGeoDataset>();
    return 0;
}

int RunGridCrosstab(Context& ctx) {
    Start start;
    ComPtr<IGeoDataset> zoneDataset;
    if (int failed = BeginCrosstab(ctx, start, zoneDataset)) return failed;
    const std::string& written = start.written;
    ComPtr<IGrid> grid;
    HRESULT hr = S_OK;
    if (FAILED(hr = CreateLibraryObject(ctx.lib, dalk::kClsidDalkGrid, grid)) ||
        FAILED(hr = grid->putref_Environment(start.environment.Get())))
        return ctx.Fail("no grid object", hr);
    ComPtr<ITable> table;
    // The pointer from As() lives in a temporary that lasts until the end of the whole call, so
    // Get() is valid for as long as CrossTabulate runs.
    hr = grid->CrossTabulate(zoneDataset.Get(), start.datasets[1].As<IGeoDataset>().Get(), table.GetAddressOf());
    if (FAILED(hr)) return Failed(ctx, "the cross-tabulation failed", hr);
    return Finish(ctx, table, Folder(ctx, written), written);
}

// ---- band ----

// Bands over the rasters' symbols; the first one counts.
struct Bands {
    // Declared first and therefore destroyed last: the bands and symbols made through the tree are
    // released before it goes.
    dalkhost::BandTree tree;
    // Runs parallel to `symbols`: entry i of both belongs to path i given to Wrap.
    std::vector<ComPtr<IVUBand>> bands;
    std::vector<ComPtr<IVUSymbol>> symbols;
    Bands(Context& ctx, IRasterAnalysisEnvironment* environment) : tree(ctx, environment) {}
    HRESULT Wrap(Context& ctx, const std::vector<std::string>& paths, IRasterAnalysisEnvironment* environment) {
        HRESULT hr = tree.Start("");
        for (const std::string& path : paths) {
            ComPtr<IVUBand> band;
            ComPtr<IVUSymbol> symbol;
            // A failure of tree.Start is tested here first, so it is reported against the first
            // path. The conditions run in order and stop at the first failure; the environment is
            // set before the band is used for counting.
            if (FAILED(hr) || FAILED(hr = tree.Wrap(path, band)) || FAILED(hr = band->get_Symbol(&symbol)) ||
                FAILED(hr = band->putref_Environment(environment))) {
                ctx.FailOpen(path, hr, Want::Raster);
                return hr;
            }
            // Both vectors grow only after every step for this path has succeeded, so they keep
            // the same length. On failure the error has been reported already, and callers just
            // return 1.
            bands.push_back(band);
            symbols.push_back(symbol);
        }
        return hr;
    }
};

int RunBandHistogram(Context& ctx) {
    const std::string in = ctx.Positional(1);
    Start start;
    if (int failed = Begin(ctx, {in}, false, start)) return failed;
    const std::string& written = start.written;
    auto& environment = start.environment;
    ComPtr<IUnknown> remap = RemapOption(ctx), shapes = ShapesOption(ctx);
    Bands bands(ctx, environment.Get());
    if (FAILED(bands.Wrap(ctx, {in}, environment.Get()))) return 1;
    ComPtr<ITable> table;
    // The band counts its own symbol and returns a single table, so the array and the per-band
    // file names of the grid verb are not needed.
    HRESULT hr = bands.bands[0]->HistogramTable(bands.symbols[0].Get(), static_cast<LONG>(ctx.Integer("--mode", 2)),
                                                remap.Get(), shapes.Get(), table.GetAddressOf());
    if (FAILED(hr)) return Failed(ctx, "the histogram table failed", hr);
    return Finish(ctx, table, Folder(ctx, written), written);
}

int RunBandZonalHistogram(Context& ctx) {
    const std::string zones = ctx.Positional(1), values = ctx.Positional(2);
    Start start;
    if (int failed = Begin(ctx, {zones, values}, false, start)) return failed;
    const std::string& written = start.written;
    auto& environment = start.environment;
    ComPtr<IUnknown> classes;
    if (int failed = OpenClasses(ctx, classes)) return failed;
    Bands bands(ctx, environment.Get());
    ComPtr<IUnknown> zoneOperand = FeatureZones(ctx, zones);
    // With zone features only VALUES is wrapped, so bands[0] and symbols.back() both belong to it.
    // With a zone raster there are two entries: symbols[0] is ZONES, symbols.back() is VALUES, and
    // the call is made on the band of ZONES.
    if (FAILED(bands.Wrap(ctx, zoneOperand ? std::vector<std::string>{values} : std::vector<std::string>{zones, values},
                          environment.Get())))
        return 1;
    if (!zoneOperand) zoneOperand = ComPtr<IUnknown>(bands.symbols[0].Get());
    ::BString label;
    ComPtr<IUnknown> labels;
    ComPtr<ITable> table;
    // This call is given the full path of the table, unlike the other verbs' calls. Finish
    // therefore searches in the parent folder of that path and not in Folder(), and a table
    // produced under this very name needs no move.
    const fs::path staged = fs::absolute(written);
    HRESULT hr = bands.bands[0]->ZonalHistogram(zoneOperand.Get(), bands.symbols.back().Get(), classes.Get(),
                                                ::BString(Wide(staged.string()).c_str()).Get(),
                                                ctx.Has("--classes-as-fields") ? VARIANT_TRUE : VARIANT_FALSE, nullptr,
                                                &label, labels.GetAddressOf(), table.GetAddressOf());
    if (FAILED(hr)) return Failed(ctx, "the zonal histogram failed", hr);
    return Finish(ctx, table, staged.parent_path().string(), staged.string());
}

// The raster as a layer with the rows of its attribute table whose VALUE `option` lists
// selected. Refuses a list that is not of 32-bit integers, a raster without a table and a
// value no row holds.
ComPtr<IGeoDataset> SelectedLayer(Context& ctx, const std::string& option, IRasterDataset* dataset,
                                  const std::string& path) {
    std::vector<double> listed;
    if (!dalkhost::ParseNumbers(ctx.Text(option), listed))
        ctx.Refuse(option + ": '" + ctx.Text(option) + "' is not a list V1,V2,... of integers");
    std::set<int64_t> wanted, found;
    for (double v : listed) {
        // The test comes before the cast because converting a double outside the target's range is
        // undefined. 3.5 fails the trunc comparison, as does a NaN, and an infinity fails the
        // limits. As `wanted` is a set, '3,3' counts once.
        if (v != std::trunc(v) || v < -2147483648.0 || v > 2147483647.0)
            ctx.Refuse(option + ": " + Number(v) + " is not a 32-bit integer");
        wanted.insert(static_cast<int64_t>(v));
    }
    ComPtr<IRaster> raster = dalk::host::DefaultRaster(dataset);
    ComPtr<ITable> table;
    // Holds the index of the VALUE field. It starts at -1 and is tested as well as the HRESULT, so
    // that a lookup that succeeds without finding the field is refused too.
    LONG value = -1;
    if (!raster || FAILED(GEOUTIL_GetRasterTableAndWorkspace(raster.Get(), table.GetAddressOf(), nullptr)) || !table ||
        FAILED(table->FindField(::BString(L"VALUE").Get(), &value)) || value < 0)
        ctx.Refuse(option + ": " + path + " has no attribute table with a VALUE field");
    ComPtr<ISelectionSet> rows;
    ComPtr<ICursor> cursor;
    // The selection starts empty and the loop adds the matching rows by object id. Should no
    // selection come back, the search is skipped, `cursor` stays null and the check after the loop
    // reports it.
    HRESULT hr = table->Select(nullptr, 0, kSelectionOptionEmpty, nullptr, rows.GetAddressOf());
    if (SUCCEEDED(hr) && rows) hr = table->Search(nullptr, VARIANT_FALSE, cursor.GetAddressOf());
    // `hr` carries the outcome past the loop: at the normal end it is a success code other than
    // S_OK, while a failed read leaves an error that is reported below.
    for (ComPtr<IRow> row; SUCCEEDED(hr) && cursor && (hr = cursor->NextRow(row.GetAddressOf())) == S_OK && row;) {
        dalk::VariantHolder cell;
        double number = 0;
        LONGLONG oid = 0;
        // A row whose VALUE cannot be read as a number is skipped and does not stop the search.
        // The fraction is dropped before the comparison, so a VALUE kept as a double 3.0 matches a
        // listed 3.
        if (FAILED(row->get_Value(value, &cell)) || !GEOUTIL_GetVariantDouble(cell, &number) ||
            !wanted.count(static_cast<int64_t>(std::trunc(number))))
            continue;
        // The value is entered in `found` only after its row has been added, so `found` never
        // claims a row that is not in the selection. Several rows may share one VALUE, and all of
        // them are added.
        if (FAILED(hr = row->get_OID(&oid)) || FAILED(hr = rows->Add(oid))) break;
        found.insert(static_cast<int64_t>(std::trunc(number)));
    }
    if (FAILED(hr) || !cursor) {
        ctx.Fail("the attribute table of " + path + " cannot be read", FAILED(hr) ? hr : E_FAIL);
        throw Exit{1};
    }
    // Every listed value must have been met. For '9,1,5' with only 1 in the table the message
    // names 5, as the set is walked in ascending order.
    for (int64_t v : wanted)
        if (!found.count(v)) ctx.Refuse(option + ": no row of " + path + "'s attribute table has VALUE " + Integer(v));
    // Joins the raster and the chosen rows in one object, which takes the place of the plain
    // dataset in the cross-tabulation.
    ComPtr<IRasterLayer> layer;
    if (FAILED(hr = dalk::host::table::CreateRasterLayer(raster.Get(), rows.Get(), layer.GetAddressOf()))) {
        ctx.Fail("no raster layer of " + path, hr);
        throw Exit{1};
    }
    return layer.As<IGeoDataset>();
}

int RunBandCrosstab(Context& ctx) {
    Start start;
    ComPtr<IGeoDataset> zoneDataset;
    // Must come before SelectedLayer is reached: for zone features datasets[0] is null, so there
    // would be no raster to select rows from.
    if (ctx.Has("--zone-values") && fs::path(ctx.Positional(1)).extension() == ".shp")
        ctx.Refuse("--zone-values selects rows of a zone raster's attribute table, not features");
    if (int failed = BeginCrosstab(ctx, start, zoneDataset)) return failed;
    const std::string& written = start.written;
    ComPtr<IGeoDataset> classDataset = start.datasets[1].As<IGeoDataset>();
    // Each option replaces only its own operand; the other one stays the full dataset.
    if (ctx.Has("--zone-values")) zoneDataset = SelectedLayer(ctx, "--zone-values", start.datasets[0].Get(), ctx.Positional(1));
    if (ctx.Has("--class-values"))
        classDataset = SelectedLayer(ctx, "--class-values", start.datasets[1].Get(), ctx.Positional(2));
    Bands bands(ctx, start.environment.Get());
    // Only CLASSES is wrapped, to have a band to call. The operands go in as datasets or layers,
    // and the band's symbol is not passed.
    if (FAILED(bands.Wrap(ctx, {ctx.Positional(2)}, start.environment.Get()))) return 1;
    ComPtr<ITable> table;
    HRESULT hr = bands.bands[0]->CrossTabulate(zoneDataset.Get(), classDataset.Get(), table.GetAddressOf());
    if (FAILED(hr)) return Failed(ctx, "the cross-tabulation failed", hr);
    return Finish(ctx, table, Folder(ctx, written), written);
}

// The distinct values of ZONES' zone field, read from its attribute table (built when it
// has none): VALUE, and for a text field the texts numbered 1, 2, ... in the order met.
int RunBandZoneValues(Context& ctx) {
    // Starts without Begin, as this verb writes no table and takes no analysis environment; its
    // result goes to stdout only.
    const std::string zones = ctx.Positional(1);
    ctx.AddInput(zones);
    const std::string field = ctx.Has("--field") ? ctx.Text("--field") : std::string("VALUE");
    ComPtr<IRasterDataset> dataset;
    HRESULT hr = dalk::host::OpenRasterDataset(fs::absolute(zones).string(), &dataset);
    if (FAILED(hr)) return ctx.FailOpen(zones, hr, Want::Raster);
    // A text field is numbered; its type comes from the attribute table when there is one.
    bool text = false;
    {
        ComPtr<IRaster2> raster;
        ComPtr<IUnknown> held;
        ComPtr<ITable> table;
        ComPtr<IFields> fields;
        ComPtr<IField> found;
        LONG index = -1, type = 0;
        // The conditions depend on each other from left to right, and the first one that fails
        // leaves `text` false. A raster without an attribute table, or without this field in it,
        // is therefore handled as having a numeric zone field and is not an error here.
        if (SUCCEEDED(QueryTo(dalk::host::DefaultRaster(dataset.Get()).Get(), &raster)) &&
            SUCCEEDED(raster->get_AttributeTable(held.GetAddressOf())) && held && SUCCEEDED(QueryTo(held.Get(), &table)) &&
            SUCCEEDED(table->FindField(::BString(Wide(field).c_str()).Get(), &index)) && index >= 0 &&
            SUCCEEDED(table->get_Fields(fields.GetAddressOf())) && SUCCEEDED(fields->get_Field(index, found.GetAddressOf())) &&
            SUCCEEDED(found->get_Type(&type)))
            text = type == dalkFieldTypeString;
    }
    ComPtr<IBandZoneValues> band;
    if (FAILED(hr = YbCreateInstance(dalk::kClsidVUBand, nullptr, 23, uuidof<IBandZoneValues>(), band.AsVoid())) || !band)
        return ctx.Fail("no band", hr);
    // Outputs of the enumeration. `minimum` is needed below to turn the returned elements into
    // real values.
    LONG minimum = 0, maximum = 0, longest = -1;
    ComPtr<ILongArray> values;
    ComPtr<IStringArray> texts;
    hr = band->EnumerateZoneValues(dataset.Get(), ::BString(Wide(field).c_str()).Get(), text ? VARIANT_TRUE : VARIANT_FALSE,
                                   &minimum, &maximum, &longest, values.GetAddressOf(), texts.GetAddressOf());
    if (FAILED(hr)) return Failed(ctx, "the zone values cannot be read", hr);
    LONG count = 0;
    values->get_Count(&count);
    // With the shorter format the extra argument is evaluated but ignored, which printf allows.
    std::printf(text ? "VALUE,%s\n" : "VALUE\n", CsvField(field).c_str());
    for (LONG i = 0; i < count; ++i) {
        LONG offset = 0;
        values->get_Element(i, &offset);
        // The array holds offsets from `minimum`: with a minimum of 10, an element of 3 stands for
        // zone value 13. The sum is made in 64 bits because two LONGs added as they are could
        // overflow.
        const int64_t value = int64_t(offset) + minimum;
        if (!text) {
            std::printf("%s\n", Integer(value).c_str());
            continue;
        }
        ::BString label;
        // `texts` is read at the same index as `values`, so each number is printed beside the text
        // it stands for.
        texts->get_Element(i, &label);
        std::printf("%s,%s\n", Integer(value).c_str(), CsvField(dalk::WideToUtf8(label.c_str())).c_str());
    }
    return 0;
}

// Shared by the grid and band zonal histograms, as both hand the option to OpenClasses.
Option ClassesOption() {
    return TextOption("--classes", "FILE",
                      "the value classes: a class file (UNIQUE, CLASSIFIED or STRETCHED) or a table of VALUE and LABEL");
}

// Shared by the four verbs that pass ZONES through FeatureZones; the option has no effect when
// ZONES is a raster.
Option ZoneFieldOption() {
    return TextOption("--zone-field", "F", "ZONES as a shapefile: the field that names the zones (default: the object id)");
}

// Built on the first call and shared by both histogram verbs. The runners pass --mode on without a
// check of their own, so its limits 1 and 3 are set here. --field is read by RunGridHistogram
// only, hence the 'grid:' in its help.
const std::vector<Option>& HistogramOptions() {
    static const std::vector<Option> options = {
        TextOption("--remap", "'LO HI:C,...'", "classes from a number remap: ranges or single values to class numbers"),
        TextOption("--field", "F", "grid: the classes are the values of F in IN's attribute table (a text field labels VALUE)"),
        IntegerOption("--mode", "1|2|3", "1 remap values, rows with cells; 2 rows first to last class with cells; 3 every class", 1, 3),
        TextOption("--shapes", "S.shp", "count only the cells whose centres the shapes cover"),
    };
    return options;
}

// The two equal numbers before the runner match the operands it reads: 1, 1 for a runner that
// takes only Positional(1), and 2, 2 for those that also read Positional(2). They must change
// together with the runner.
dalkhost::AnalysisVerb GridHistogramVerb() {
    return {"grid", "histogram", "histogram IN [--field F] [--remap 'LO HI:C,...'] [--mode 1|2|3] [--shapes S.shp] -o T.dbf",
            "counts IN's cells per class into a histogram table (T_N.dbf for band N > 1 of IN) and prints it as CSV",
            HistogramOptions(), 1, 1,
            RunGridHistogram};
}
dalkhost::AnalysisVerb BandHistogramVerb() {
    return {"band", "histogram", "histogram IN [--remap 'LO HI:C,...'] [--mode 1|2|3] [--shapes S.shp] -o T.dbf",
            "counts IN's cells per class (64-bit counts) into a histogram table and prints it as CSV", HistogramOptions(),
            1, 1, RunBandHistogram};
}
dalkhost::AnalysisVerb GridZonalHistogramVerb() {
    return {"grid", "zonal-histogram", "zonal-histogram ZONES VALUES [--classes FILE] [--zone-field F] -o T.dbf",
            "counts VALUES' classes in every zone of ZONES: a row per class, a field per zone; prints it as CSV",
            {ClassesOption(), ZoneFieldOption()},
            2, 2, RunGridZonalHistogram};
}
// Differs from the grid verb by --classes-as-fields, which RunBandZonalHistogram turns into a flag
// of the library call; the grid call has no such argument.
dalkhost::AnalysisVerb BandZonalHistogramVerb() {
    return {"band", "zonal-histogram",
            "zonal-histogram ZONES VALUES [--classes FILE] [--classes-as-fields] [--zone-field F] -o T.dbf",
            "counts VALUES' classes in every zone of ZONES (64-bit counts); prints it as CSV",
            {ClassesOption(), Flag("--classes-as-fields", "a row per zone and a field per class"), ZoneFieldOption()}, 2, 2,
            RunBandZonalHistogram};
}
dalkhost::AnalysisVerb GridCrosstabVerb() {
    return {"grid", "crosstab", "crosstab ZONES CLASSES [--zone-field F] -o T.dbf",
            "the area of every class of CLASSES in every zone of ZONES; prints it as CSV", {ZoneFieldOption()}, 2, 2,
            RunGridCrosstab};
}
// The two row selections exist for the band only, where RunBandCrosstab swaps the operands for
// layers made by SelectedLayer.
dalkhost::AnalysisVerb BandCrosstabVerb() {
    return {"band", "crosstab", "crosstab ZONES CLASSES [--zone-field F] [--zone-values V,...] [--class-values V,...] -o T.dbf",
            "the area of every class of CLASSES in every zone of ZONES (64-bit counts); prints it as CSV",
            {ZoneFieldOption(),
             TextOption("--zone-values", "V,...", "only the zones of these VALUE rows of ZONES' attribute table"),
             TextOption("--class-values", "V,...", "only the classes of these VALUE rows of CLASSES' attribute table")},
            2, 2, RunBandCrosstab};
}

dalkhost::AnalysisVerb BandZoneValuesVerb() {
    return {"band", "zone-values", "zone-values ZONES [--field F]",
            "the distinct values of ZONES' zone field from its attribute table (a text field's texts numbered 1, 2, ... "
            "in the order met) as CSV",
            {TextOption("--field", "F", "the zone field (default VALUE)")}, 1, 1, RunBandZoneValues};
}

}  // namespace

// The verb functions are local to this source and have no other caller, so a new verb can be
// reached only if it gets a line here.
DALKHOST_ANALYSIS_VERB(BandZoneValuesVerb);
DALKHOST_ANALYSIS_VERB(GridHistogramVerb);
DALKHOST_ANALYSIS_VERB(BandHistogramVerb);
DALKHOST_ANALYSIS_VERB(GridZonalHistogramVerb);
DALKHOST_ANALYSIS_VERB(BandZonalHistogramVerb);
DALKHOST_ANALYSIS_VERB(GridCrosstabVerb);
DALKHOST_ANALYSIS_VERB(BandCrosstabVerb);
