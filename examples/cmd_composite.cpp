// dalkhost composite A.tif B.tif ... [--nodata V[,V...]] [-o OUT.tif]
//
// Builds the library's composite raster over every band of the files (their cell sizes,
// extents and spatial references may differ), prints what it derives from them before any
// cell is read (spatial reference, cell size, union extent, analysis extent, format name,
// whether all share one workspace factory), then materialises it and, with -o, saves it as
// a GeoTIFF (an extensionless name: a native grid of band 0). An existing output is never
// replaced.
#include "examples/cli.h"
#include "examples/raster_command_support.h"
#include "filters/raster_sub.h"
#include "platform/bexhold/basic_raster.h"
#include "platform/com/safearray.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <algorithm>
#include <cmath>
#include <filesystem>

namespace {

using namespace dalkhost::cli;

Subcommand CompositeCommand() {
    Subcommand command;
    command.name = "composite";
    command.synopsis = "composite A.tif B.tif ... [--nodata V[,V...]] [-o OUT.tif]";
    command.summary = "a composite raster over the files' bands: derived frame, materialised and saved";
    command.description =
        "Builds the library's composite raster over every band of the files (their cell sizes, extents and spatial\n"
        "references may differ), prints what it derives from them before any cell is read, then materialises it\n"
        "and, with -o, saves it as a GeoTIFF (an extensionless name: a native grid of band 0).";
    command.options = {TextOption("--nodata", "V[,V...]", "the NoData value, or one per band (differing values only\n"
                                                          "without -o or with a native grid: a GeoTIFF holds one)"),
                       TextOption("-o", "OUT.tif", "save the composite")};
    // One file is enough, since the composite is built from bands and a single file may bring
    // several.
    command.minPositionals = 1;
    command.maxPositionals = 4096;
    command.keywords = {{"printed", "sub-rasters, spatial reference, cell size, union extent, analysis extent (intersection),\n"
                                    "  format, whether one workspace factory makes them all"}};
    command.example = "dalkhost composite a.tif b.tif --nodata -9999 -o ab.tif";
    command.features = kRasterOutputs;
    return command;
}

// Works in a fixed order: options are checked before any file is opened, then the bands are
// gathered, NoData is set, the derived frame is printed, and only then is the raster materialised
// and saved. Failures after the option checks return through ctx.Fail or ctx.FailOpen.
int RunComposite(Context& ctx) {
    const std::vector<std::string>& inputs = ctx.Positionals();
    const std::string out = ctx.Text("-o");
    std::vector<double> noData;
    // The list stays empty when the option is absent, and an empty list later means that the
    // composite's NoData is not touched.
    if (ctx.Has("--nodata") && !dalkhost::ParseNumbers(ctx.Text("--nodata"), noData))
        ctx.Refuse("--nodata takes numbers separated by commas, not '" + ctx.Text("--nodata") + "'");
    // Only the last part of the path decides: "out/ab.tif" is a GeoTIFF, while "out/ab" and even
    // "out.d/ab" are native grids.
    const bool grid = !out.empty() && !std::filesystem::path(out).has_extension();
    if (grid && (ctx.Has("-of") || ctx.Has("-co")))
        ctx.Refuse("-of and -co apply to .tif outputs; '" + out + "' is a native grid");
    if ((ctx.Has("-of") || ctx.Has("-co")) && out.empty()) ctx.Refuse("-of and -co need -o OUT");
    // The composite is written as a GeoTIFF first, which holds one NoData for all its bands:
    // band 2's valid cells of band 1's NoData would be lost. A native grid keeps band 0 alone.
    const auto differs = [&](double v) { return !(v == noData.front() || (std::isnan(v) && std::isnan(noData.front()))); };
    // An empty list passes, because any_of then never calls the test and front() is not reached.
    // Two NaN values count as equal although NaN == NaN is false. For example "-9999,0" is refused
    // with -o ab.tif but accepted with -o ab or without -o.
    if (!out.empty() && !grid && std::any_of(noData.begin(), noData.end(), differs))
        ctx.Refuse("--nodata '" + ctx.Text("--nodata") + "' gives the bands different NoData values, and the output holds "
                   "one NoData for all its bands; give one value");
    for (const std::string& input : inputs) ctx.AddInput(input);
    // Output returns the path to write to, which need not be the path the user typed. The files go
    // to this one, while messages keep naming the typed one. It stays empty without -o.
    const std::filesystem::path staged = out.empty() ? std::filesystem::path() : std::filesystem::path(ctx.Output(out, OutputKind::Raster));
    // The list is sized up front so that each open fills its own slot, and it keeps a reference to
    // every dataset until the command returns, which covers the time in which the composite reads
    // their bands.
    std::vector<ComPtr<IRasterDataset>> datasets(inputs.size());
    for (size_t i = 0; i < inputs.size(); ++i)
        if (HRESULT hr = dalk::host::OpenRasterDataset(inputs[i], &datasets[i]); FAILED(hr))
            return ctx.FailOpen(inputs[i], hr, Want::Raster);

    ComPtr<IRasterSub> composite;
    if (HRESULT hr = YbCreateInstance(dalk::kClsidRasterSub, nullptr, 23, uuidof<IRasterSub>(), composite.AsVoid());
        FAILED(hr))
        return ctx.Fail("the library has no composite raster", hr);
    // A second interface on the same composite object: bands appended through it land in the
    // raster that the IRasterSub pointer refers to.
    ComPtr<IRasterBandCollection> collection;
    QueryTo(composite.Get(), &collection);
    // Declared outside the file loop because it marks the first band of the whole run, not of each
    // file.
    bool first = true;
    for (size_t file = 0; file < datasets.size(); ++file) {
        ComPtr<IRasterBandCollection> bands;
        QueryTo(datasets[file].Get(), &bands);
        LONG count = 0;
        bands->get_Count(&count);
        for (LONG b = 0; b < count; ++b) {
            ComPtr<IRasterBand> band;
            HRESULT hr = bands->Item(b, &band);
            // The very first band goes in through AddSubRaster and every later one through
            // AppendBand. With a three-band file followed by a one-band file, that is one
            // AddSubRaster call and three AppendBand calls.
            if (SUCCEEDED(hr)) hr = first ? composite->AddSubRaster(band.Get()) : collection->AppendBand(band.Get());
            // Item counts bands from 0 while messages count from 1, so index 0 is reported as band
            // 1.
            if (FAILED(hr)) return ctx.Fail("cannot add band " + Integer(b + 1) + " of '" + inputs[file] + "'", hr);
            first = false;
        }
    }
    // NoData is set after the bands are in and before GetRaster, so the composite already has it
    // when it is materialised.
    if (!noData.empty()) {
        dalk::VariantHolder value;
        // One value travels as a plain number, several as an array of doubles: "-9999" takes this
        // branch, and "-9999,0" becomes a two-element array with lower bound 0. The number of
        // values is not compared with the number of bands here; put_NoDataValue has the last word.
        if (noData.size() == 1) {
            value = dalk::VariantHolder(noData[0]);
        } else {
            SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(noData.size()));
            if (!array) return ctx.Fail("out of memory", E_OUTOFMEMORY);
            // The vector was created with exactly noData.size() elements of type VT_R8, so the
            // copy of doubles fills it completely.
            std::copy(noData.begin(), noData.end(), static_cast<double*>(array->pvData));
            value.vt = VT_ARRAY | VT_R8;
            value.parray = array;
        }
        ComPtr<IRasterProps> props;
        QueryTo(composite.Get(), &props);
        if (HRESULT hr = props->put_NoDataValue(value); FAILED(hr)) return ctx.Fail("the composite refused --nodata", hr);
    }

    // What the composite derives from its sub-rasters, before anything is evaluated.
    ComPtr<IRasterProps> props;
    // Two more views of the composite. The union extent and the size in cells come from the first,
    // the cell size and the intersection extent from this one.
    ComPtr<IRasterAnalysisProps> analysis;
    QueryTo(composite.Get(), &props);
    QueryTo(composite.Get(), &analysis);
    ComPtr<ISpatialReference> sr;
    ComPtr<IEnvelope> extent, analysisExtent;
    double cellX = 0, cellY = 0;
    props->get_SpatialReference(&sr);
    // The union and the intersection are easy to mix up: for two files that span x from 0 to 100
    // and from 50 to 150, the union runs from 0 to 150 and the intersection from 50 to 100.
    props->get_Extent(&extent);
    analysis->get_PixelWidth(&cellX);
    analysis->get_PixelHeight(&cellY);
    analysis->get_AnalysisExtent(&analysisExtent);
    ::BString format;
    composite->GetFormatName(&format);
    VARIANT_BOOL sameFactory = VARIANT_FALSE;
    composite->get_SameWorkspaceFactory(&sameFactory);
    LONG items = 0;
    // The loop above added one entry per band, so this is a count of bands and not of files.
    collection->get_Count(&items);
    std::printf("sub-rasters: %d\n", items);
    std::printf("spatial reference: %s\n", dalkhost::SpatialReferenceText(sr.Get()).c_str());
    std::printf("cell size: %s x %s\n", Number(cellX).c_str(), Number(cellY).c_str());
    std::printf("extent (union): %s\n", dalkhost::EnvelopeText(extent.Get()).c_str());
    std::printf("analysis extent (intersection): %s\n", dalkhost::EnvelopeText(analysisExtent.Get()).c_str());
    // The text may be null when no format name was set, and a null pointer must not reach printf,
    // so an empty string stands in.
    std::printf("format: %ls\n", format.Get() ? format.Get() : L"");
    // VARIANT_TRUE is -1, so the value is compared with the constant and not with 1.
    std::printf("one workspace factory: %s\n", sameFactory == VARIANT_TRUE ? "yes" : "no");

    ComPtr<IRaster> raster;
    // The returned raster is not read afterwards. The call is made to force the evaluation and to
    // learn whether it succeeds; the size is then asked of the composite itself.
    if (HRESULT hr = composite->GetRaster(0, &raster); FAILED(hr)) return ctx.Fail("the composite cannot be materialised", hr);
    LONG width = 0, height = 0, bands = 0;
    props->get_Width(&width);
    props->get_Height(&height);
    collection->get_Count(&bands);
    std::printf("materialised: %d bands of %d x %d cells\n", bands, width, height);
    // The staged path is empty without -o, so nothing below this line may run in that case.
    if (out.empty()) return 0;

    ComPtr<IWorkspace> workspace;
    // SaveAs takes the folder and the file name separately: a staged path "work/ab.tif" is split
    // into the workspace "work" and the name "ab.tif".
    if (HRESULT hr = dalk::host::OpenFileWorkspace(staged.parent_path().string(), &workspace); FAILED(hr))
        return ctx.Fail("cannot write '" + out + "'", hr);
    ComPtr<ISaveAs> saver;
    QueryTo(composite.Get(), &saver);
    ::BString name(dalk::host::detail::FromUtf8(staged.filename().string()).c_str());
    ::BString kind(grid ? L"GRID" : L"TIFF");
    ComPtr<IDataset> saved;
    if (HRESULT hr = saver->SaveAs(name, workspace.Get(), kind, &saved); FAILED(hr)) return ctx.Fail("cannot save '" + out + "'", hr);
    // Shows where the user will find the result, not the staged path: "./ab.tif" typed in /data
    // prints as /data/ab.tif.
    std::printf("saved %s\n", std::filesystem::absolute(out).lexically_normal().c_str());
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(CompositeCommand, RunComposite);
