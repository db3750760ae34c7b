// dalkhost rasterize FEATURES --cell SIZE [--overlap] [--field NAME] [--out FILE.tif]:
// burns a shapefile's features into the zone raster that zonal statistics would use (the
// host's dataset converter, cells taken at their centres), writes it as a GeoTIFF and
// prints, with --overlap, every code and the features it stands for.
#include "examples/cli.h"
#include "platform/com/utf16.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/host/table/table_host.h"
#include "platform/tolvek/bstring.h"

#include <gdal_priv.h>

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using namespace dalk::host::table;
using namespace dalkhost::cli;

Subcommand RasterizeCommand() {
    Subcommand command;
    command.name = "rasterize";
    command.synopsis = "rasterize FEATURES --cell SIZE [--overlap] [--field NAME] [--out FILE.tif]";
    command.summary = "burn zone features into the zone raster zonal statistics uses";
    command.description =
        "Burns a shapefile's features into the zone raster that zonal statistics makes of them (the host's dataset\n"
        "converter; a cell belongs to a feature when its centre is inside), writes it as a GeoTIFF (default:\n"
        "FEATURES with _zones.tif) and, with --overlap, prints every code and the features it stands for.";
    command.options = {PositiveOption("--cell", "SIZE", "cell size in the features' units"),
                    Flag("--overlap", "a code for each distinct set of overlapping features (else the first feature wins)"),
                    TextOption("--field", "NAME", "the zone field (default: the object id)"),
                    TextOption("--out", "FILE.tif", "the zone raster to write")};
    command.minPositionals = command.maxPositionals = 1;
    command.example = "dalkhost rasterize zones.shp --cell 10 --overlap --field ZONE_ID --out zones.tif";
    command.features = kRasterOutputs;
    return command;
}

std::string Narrow(const wchar_t* text) { return dalk::WideToUtf8(text); }

// The features pass through a feature class and a descriptor that adds the zone field, then
// through the converter into a raster whose GDAL dataset is copied to the GeoTIFF. The converter
// is kept to the end, because the overlap codes are read from it after the file is written.
int RunRasterize(Context& ctx) {
    const std::string features = ctx.Positional(0), field = ctx.Text("--field");
    if (!ctx.Has("--cell")) ctx.Refuse("--cell SIZE is needed");
    const double cell = ctx.Number("--cell", 0);
    const bool overlap = ctx.Has("--overlap");
    // replace_extension without an argument drops the extension and keeps the folder, so
    // "data/zones.shp" gives "data/zones_zones.tif".
    const std::string target = ctx.Text("--out", std::filesystem::path(features).replace_extension().string() + "_zones.tif");
    ctx.AddInput(features);
    // The file is written to out, the path handed back here, while messages about the result name
    // target.
    const std::string out = ctx.Output(target, OutputKind::Raster);

    ComPtr<IFeatureClass> featureClass;
    HRESULT hr = OpenFeatureClassFile(features, &featureClass);
    if (FAILED(hr)) return ctx.FailOpen(features, hr, Want::Features);
    ComPtr<IGeoDataDescriptor> zones;
    hr = CreateFeatureDescriptor(featureClass.Get(), dalk::Utf8ToWide(field), &zones);
    if (FAILED(hr)) return ctx.Fail("'" + features + "' has no usable zone field '" + field + "'", hr);

    ComPtr<IRasterOpBaseSPS> converter = CreateDatasetConverter();
    ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
    dalk::VariantHolder size(cell);
    environment->SetCellSize(RSK_AS_SPECIFIED, &size, nullptr);
    // The converter gets the cell size only through this copy, so SetCellSize has to come before
    // it and ToRaster after it.
    converter.As<IRasterAnalysisSettings>()->CopySettings(environment.Get());
    // Set before ToRaster, since the policy decides which code a cell gets where features overlap.
    converter.As<IRasterizeOverlap>()->put_OverlapPolicy(overlap ? dalkGPRasterizeOverlapDistinct
                                                                 : dalkGPRasterizeOverlapFirst);
    ComPtr<IRaster> raster;
    hr = converter->ToRaster(nullptr, zones.As<IGeoDataset>().Get(), &raster, 0, -1);
    if (FAILED(hr)) return ctx.Fail("rasterising '" + features + "' failed", hr);

    // The dataset is reached through raster and is not closed here, so raster has to stay alive
    // until CreateCopy has read it.
    auto* source = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(raster.Get()));
    GDALDriver* tiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    // GetDriverByName gives null when GDAL has no GeoTIFF driver registered; both pointers are
    // needed for the copy.
    if (!source || !tiff) return ctx.Fail("the zone raster of '" + features + "' is not at hand", E_FAIL);
    // GDAL keeps its last error until it is reset, so one left from an earlier step would make the
    // check after closing report a failed write.
    CPLErrorReset();
    // FALSE turns off strict copying, so the driver may adapt what the format cannot hold exactly
    // instead of failing.
    GDALDataset* written = tiff->CreateCopy(out.c_str(), source, FALSE, nullptr, nullptr, nullptr);
    if (!written) return ctx.Fail("cannot write '" + target + "'", E_FAIL);
    // Read before GDALClose, which destroys the dataset.
    const int writtenWidth = written->GetRasterXSize(), writtenHeight = written->GetRasterYSize();
    GDALClose(written);
    // Closing writes out blocks GDAL still holds in its cache, so a full disk may show only now.
    // CreateCopy having returned a dataset is not enough to call the file written.
    if (CPLGetLastErrorType() >= CE_Failure) return ctx.Fail("cannot write '" + target + "'", E_FAIL);
    std::printf("zones %s: %d x %d cells of %s, NoData -2147483648\n", target.c_str(), writtenWidth, writtenHeight,
                Number(cell).c_str());

    if (!overlap) return 0;
    ComPtr<IRasterizeOverlapInfoPS> info;
    converter.As<IRasterizeOverlap>()->get_OverlapInfo(&info);
    ComPtr<IArray> codes;
    if (!info || FAILED(info->get_Codes(&codes))) return ctx.Fail("the overlap codes are not at hand", E_FAIL);
    // Names are an extra: when none come back, the ids are printed alone.
    ComPtr<IStringArray> names;
    info->get_Names(&names);
    LONG count = 0;
    codes->get_Count(&count);
    std::printf("%d codes\n", count);
    // The position in the array is the code itself, counted from 0.
    for (LONG code = 0; code < count; ++code) {
        ComPtr<IUnknown> entry;
        codes->get_Element(code, &entry);
        ComPtr<IDoubleArray> ids = entry.As<IDoubleArray>();
        LONG n = 0;
        // An entry that is not an array of doubles leaves n at 0, and its line shows the code with
        // nothing after it.
        if (ids) ids->get_Count(&n);
        std::printf("code %d:", code);
        for (LONG j = 0; j < n; ++j) {
            double id = 0;
            ids->get_Element(j, &id);
            std::printf(" %s", Number(id).c_str());
            BString name;
            // Ids are taken to count from 1 and names from 0, so id 3 looks up index 2. An id
            // whose lookup fails is printed without a name.
            if (names && SUCCEEDED(names->get_Element(static_cast<LONG>(id) - 1, &name)))
                std::printf(" (%s)", Narrow(name.c_str()).c_str());
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(RasterizeCommand, RunRasterize);
