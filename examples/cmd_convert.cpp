// dalkhost convert IN [IN2 [IN3]] [--array] --format GRID|TIFF [--cell C]
//                  [--extent XMIN,YMIN,XMAX,YMAX] [--sr EPSG:N] --out DIR
//
// Converts one to three rasters (or, with --array, any number through the array form) onto
// one analysis frame with the library's conversion helper: the given cell size, extent and
// spatial reference, each input's own where one is not given; cells are taken by
// coordinates, nearest. Each result is written into DIR as a new dataset ("GRID": a native
// grid, extensionless, band 0; "TIFF": every band) under the input's name, never over an
// existing one.
#include "examples/cli.h"
#include "examples/raster_command_support.h"
#include "filters/raster_convert_helper.h"
#include "platform/com/variant.h"
#include "platform/host/table/arrays.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <gdal_priv.h>

#include <charconv>
#include <filesystem>
#include <set>

namespace {

using namespace dalkhost::cli;

Subcommand ConvertCommand() {
    Subcommand command;
    command.name = "convert";
    command.synopsis = "convert IN [IN2 [IN3]] [--array] --format GRID|TIFF [--cell C] [--extent XMIN,YMIN,XMAX,YMAX] "
                       "[--sr EPSG:N] --out DIR";
    command.summary = "rasters onto one analysis frame, written as native grids or GeoTIFFs";
    command.description =
        "Converts one to three rasters (or, with --array, any number) onto one analysis frame with the library's\n"
        "conversion helper: the given cell size, extent and spatial reference, each input's own where one is not\n"
        "given; cells are taken by coordinates, nearest. Each result is written into DIR (made when missing) under\n"
        "the input's name, with _1, _2, ... added where that name is taken; results appear only when all succeeded\n"
        "(a DIR made by a failed run is removed). A native grid refuses cells it cannot hold (u32 above 2^31 - 1).";
    command.options = {Flag("--array", "convert the inputs through the array form (any number of inputs)"),
                       TextOption("--format", "GRID|TIFF", "GRID: native grids of band 0; TIFF: GeoTIFFs of every band"),
                       PositiveOption("--cell", "C", "the cell size of the frame"),
                       TextOption("--extent", "XMIN,YMIN,XMAX,YMAX", "the extent of the frame"),
                       TextOption("--sr", "EPSG:N", "the spatial reference of the frame"),
                       TextOption("--out", "DIR", "the folder the results are written into (needed)")};
    command.minPositionals = 1;
    // The limit of three inputs without --array cannot be stated here, since it depends on an
    // option. RunConvert enforces it.
    command.maxPositionals = 4096;
    command.keywords = {{"formats (--format)", "GRID (extensionless native grids), TIFF (NAME.tif); -of and -co apply to TIFF"}};
    command.example = "dalkhost convert a.tif b.tif --format TIFF --cell 25 --sr EPSG:3857 --out framed";
    command.features = kRasterOutputs | kProgress;
    return command;
}

// What has to be remembered about a result once its raster is closed. The size is read while the
// raster is still open, because the files are moved only after that.
struct Written {
    std::string path;  // in the scratch folder
    // Both stay 0 when the result offers no IRasterProps.
    LONG width = 0, height = 0;
};

// Runs in two phases. The inner block opens the inputs, converts them into the scratch folder and
// notes each result's path and size. After it has released everything, the second phase picks free
// names and moves the files to their staged places. An error in the first phase returns before any
// result is moved.
int RunConvert(Context& ctx) {
    const std::vector<std::string>& inputs = ctx.Positionals();
    const std::string format = ctx.Text("--format"), out = ctx.Text("--out"), sr = ctx.Text("--sr");
    const bool array = ctx.Has("--array");
    // The comparison is exact, so "tiff" in small letters is refused. The later code relies on the
    // format being one of these two words.
    if (format != "GRID" && format != "TIFF") ctx.Refuse("--format takes GRID or TIFF");
    if (out.empty()) ctx.Refuse("--out DIR is needed");
    // The direct form has one method each for one, two and three rasters, and together with the
    // minimum of one input this check keeps the choice between them complete.
    if (!array && inputs.size() > 3) ctx.Refuse("more than three inputs need --array");
    if (format == "GRID" && (ctx.Has("-of") || ctx.Has("-co"))) ctx.Refuse("-of and -co apply to --format TIFF");
    std::vector<double> extent;
    // The count is tested before any element is read. The bounds are written as a negated "greater
    // than" so that equal values and NaN are refused as well: "0,0,100,50" passes, "0,0,0,50" does
    // not.
    if (ctx.Has("--extent") && (!dalkhost::ParseNumbers(ctx.Text("--extent"), extent) || extent.size() != 4 ||
                                !(extent[2] > extent[0]) || !(extent[3] > extent[1])))
        ctx.Refuse("--extent takes XMIN,YMIN,XMAX,YMAX with XMIN < XMAX and YMIN < YMAX, not '" + ctx.Text("--extent") + "'");
    ComPtr<ISpatialReference> target;
    if (!sr.empty()) {
        int epsg = 0;
        // Both "EPSG:3857" and plain "3857" give the digits 3857. The prefix must be in capitals;
        // "epsg:3857" is kept whole, does not parse as a number and is refused.
        const std::string digits = sr.rfind("EPSG:", 0) == 0 ? sr.substr(5) : sr;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), epsg);
        // The parse must reach the end of the text, so "3857x" is refused, as is a number too
        // large for int. In these cases the target stays null, just as when CreateSpatialReference
        // gives nothing, and one message covers them all.
        if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) target = dalk::host::CreateSpatialReference(epsg);
        if (!target) ctx.Refuse("unknown spatial reference '" + sr + "'");
    }
    for (const std::string& input : inputs) ctx.AddInput(input);
    namespace fs = std::filesystem;
    // Shared by the file system calls below, which report through it instead of throwing.
    std::error_code ec;
    // The folder has to exist before a scratch folder is asked for on its behalf.
    ctx.MakeFolder(out);
    // The library names each result so that it takes no existing name; it writes them in a
    // scratch folder, and each is staged into DIR only once every conversion succeeded.
    const std::string scratch = ctx.Scratch(out);

    std::vector<Written> written;
    {
        auto environment = dalk::host::CreateEnvironment();
        ComPtr<IWorkspace> workspace;
        if (HRESULT hr = dalk::host::OpenFileWorkspace(scratch, &workspace); FAILED(hr))
            return ctx.Fail("cannot write in '" + out + "'", hr);
        // Points the conversion at the scratch folder, which is where the second phase looks for
        // the files.
        environment->putref_OutWorkspace(workspace.Get());
        if (target) environment->putref_OutSpatialReference(target.Get());
        if (ctx.Has("--cell")) {
            dalk::VariantHolder value(ctx.Number("--cell", 0));
            environment->SetCellSize(RSK_AS_SPECIFIED, &value, nullptr);
        }
        if (!extent.empty()) {
            // The envelope carries the target reference, so the numbers of --extent are meant in
            // the units of --sr. Without --sr it is created with a null reference.
            ComPtr<IEnvelope> envelope = dalk::host::CreateEnvelope(extent[0], extent[1], extent[2], extent[3], target.Get());
            // The cast makes the variant hold an interface pointer, the form in which an extent is
            // handed over, whereas the cell size above is a plain number.
            dalk::VariantHolder value(static_cast<IUnknown*>(envelope.Get()));
            environment->SetExtent(RSK_AS_SPECIFIED, &value, nullptr);
        }
        std::vector<ComPtr<IRasterDataset>> datasets(inputs.size());
        for (size_t i = 0; i < inputs.size(); ++i)
            if (HRESULT hr = dalk::host::OpenRasterDataset(inputs[i], &datasets[i]); FAILED(hr))
                return ctx.FailOpen(inputs[i], hr, Want::Raster);
        // Always three slots, filled as far as there are inputs; the rest stay null and are not
        // passed on. They serve the direct form only, as the array form takes the datasets
        // themselves.
        std::vector<ComPtr<IGeoDataset>> geo(3);
        for (size_t i = 0; i < datasets.size() && i < 3; ++i) QueryTo(datasets[i].Get(), &geo[i]);

        ComPtr<IRasterConvertHelper> helper;
        if (HRESULT hr = YbCreateInstance(dalk::kClsidRasterConvertHelper, nullptr, 23, uuidof<IRasterConvertHelper>(),
                                          helper.AsVoid());
            FAILED(hr))
            return ctx.Fail("the library has no conversion helper", hr);
        ::BString formatText(dalk::host::detail::FromUtf8(format).c_str());
        HRESULT hr = S_OK;
        std::vector<ComPtr<IUnknown>> results;
        if (array) {
            ComPtr<IRasterConvertHelperPrivate> priv;
            ComPtr<IArray> in = dalk::host::table::CreateArray(), converted;
            for (auto& dataset : datasets) in->Add(dataset.Get());
            // Each step stores its code in hr and the second runs only if the first succeeded, so
            // the check after both branches sees the first failure.
            if (SUCCEEDED(hr = QueryTo(helper.Get(), &priv)) &&
                SUCCEEDED(hr = priv->ConvertArrayToFormat(in.Get(), formatText, environment.Get(), &converted))) {
                LONG count = 0;
                converted->get_Count(&count);
                // The elements are moved into the same list that the direct form fills, so the
                // code that follows need not know which form ran.
                for (LONG i = 0; i < count; ++i) {
                    ComPtr<IUnknown> element;
                    converted->get_Element(i, &element);
                    results.push_back(element);
                }
            }
        } else {
            // Outputs that the chosen method does not fill stay null, and the loop below skips
            // them. With two inputs only r1 and r2 can become results.
            ComPtr<IRaster> r1, r2, r3;
            if (datasets.size() == 1) hr = helper->ConvertOne(geo[0].Get(), formatText, environment.Get(), &r1);
            else if (datasets.size() == 2)
                hr = helper->ConvertTwo(geo[0].Get(), geo[1].Get(), formatText, environment.Get(), &r1, &r2);
            else
                hr = helper->ConvertThree(geo[0].Get(), geo[1].Get(), geo[2].Get(), formatText, environment.Get(), &r1, &r2,
                                          &r3);
            for (IRaster* r : {r1.Get(), r2.Get(), r3.Get()})
                if (r) results.emplace_back(static_cast<IUnknown*>(r));
        }
        if (FAILED(hr)) return ctx.Fail("the conversion failed", hr);
        for (auto& result : results) {
            // The dataset's description is the path it was written to, which is the only way this
            // code learns the name the library chose. A result with no dataset behind it has no
            // file to move, so it ends the command.
            auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(result.Get()));
            if (!gdal) return ctx.Fail("a result of the conversion was not written", E_FAIL);
            Written entry{gdal->GetDescription()};
            ComPtr<IRasterProps> props;
            // The comma puts both reads under the one condition.
            if (SUCCEEDED(QueryTo(result.Get(), &props))) props->get_Width(&entry.width), props->get_Height(&entry.height);
            written.push_back(std::move(entry));
        }
    }  // every result is closed here, so that its files are whole

    // Names already given out in this run. Results are staged, so an earlier one may not show up
    // in DIR yet and testing the folder alone would miss it.
    std::set<std::string> taken;
    for (const Written& entry : written) {
        const std::string name = fs::path(entry.path).filename().string();
        const bool tiff = format == "TIFF";
        // For a TIFF the number goes before the extension, for a grid at the end of the whole
        // name: "a.tif" becomes "a_1.tif" and "dem" becomes "dem_1".
        const std::string stem = tiff ? fs::path(name).stem().string() : name, ext = tiff ? ".tif" : "";
        std::string final = name;
        // The name itself is tried first, then _1, _2 and so on. If DIR holds a.tif and the
        // results are a.tif and a_1.tif, the first becomes a_1.tif; the second finds that name
        // taken and becomes a_1_1.tif.
        for (int attempt = 1; fs::exists(fs::path(out) / final, ec) || taken.count(final); ++attempt)
            final = stem + "_" + std::to_string(attempt) + ext;
        taken.insert(final);
        const fs::path staged = ctx.Output((fs::path(out) / final).string(), OutputKind::Raster);
        // The dataset's files: the raster and the companions named after it.
        for (const auto& file : fs::directory_iterator(scratch, ec)) {
            const std::string fileName = file.path().filename().string();
            // The dot after the name matters: for "a.tif" this picks a.tif and a.tif.aux.xml, and
            // for a grid "dem" it leaves a neighbour "dem2" alone.
            if (fileName != name && fileName.rfind(name + ".", 0) != 0) continue;
            // Keeps whatever follows the old name, so companions stay attached to the renamed
            // raster: with a.tif becoming a_1.tif, the file a.tif.aux.xml becomes a_1.tif.aux.xml.
            // A rename works only within one file system, so the scratch and staged folders have
            // to share one.
            fs::rename(file.path(), staged.parent_path() / (final + fileName.substr(name.size())), ec);
            if (ec) return ctx.Fail("cannot write '" + (fs::path(out) / final).string() + "': " + ec.message());
        }
        // Names the final place in DIR, not the staged path the file was just moved to.
        std::printf("%s: %d x %d cells\n", (fs::path(out) / final).c_str(), entry.width, entry.height);
    }
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(ConvertCommand, RunConvert);
