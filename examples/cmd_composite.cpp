// dalkhost composite A.tif B.tif ... [--nodata V[,V...]] [-o OUT.tif]
//
// Builds the library's composite raster over every band of the files (their cell sizes,
// extents and spatial references may differ), prints what it derives from them before any
// cell is read (spatial reference, cell size, union extent, analysis extent, format name,
// whether all share one workspace factory), then materialises it and, with -o, saves it as
// a GeoTIFF (an extensionless name: a native grid of band 0). An existing output is never
// replaced.
#include "examples/command.h"
#include "examples/raster_command_support.h"
#include "filters/raster_sub.h"
#include "platform/bexhold/basic_raster.h"
#include "platform/com/safearray.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <filesystem>

namespace {

using dalkhost::FailureText;
using dalkhost::NumberText;

int RunComposite(dalkhost::Library&, const std::vector<std::string>& args) {
    std::vector<std::string> inputs;
    std::vector<double> noData;
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--nodata" && i + 1 < args.size()) {
            if (!dalkhost::ParseNumbers(args[++i], noData)) {
                std::fprintf(stderr, "composite: --nodata needs numbers separated by commas\n");
                return 2;
            }
        } else if (args[i] == "-o" && i + 1 < args.size()) {
            out = args[++i];
        } else {
            inputs.push_back(args[i]);
        }
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: dalkhost composite A.tif B.tif ... [--nodata V[,V...]] [-o OUT.tif]\n");
        return 2;
    }
    namespace fs = std::filesystem;
    if (!out.empty() && fs::exists(out)) {
        std::fprintf(stderr, "composite: %s exists already\n", out.c_str());
        return 1;
    }
    std::vector<ComPtr<IRasterDataset>> datasets;
    if (!dalkhost::OpenRasters("composite", inputs, datasets)) return 1;

    ComPtr<IRasterSub> composite;
    if (HRESULT hr = YbCreateInstance(dalk::kClsidRasterSub, nullptr, 23, uuidof<IRasterSub>(), composite.AsVoid());
        FAILED(hr)) {
        std::fprintf(stderr, "composite: the library has no composite raster (%s)\n", FailureText(hr).c_str());
        return 1;
    }
    ComPtr<IRasterBandCollection> collection;
    QueryTo(composite.Get(), &collection);
    bool first = true;
    for (auto& dataset : datasets) {
        ComPtr<IRasterBandCollection> bands;
        QueryTo(dataset.Get(), &bands);
        LONG count = 0;
        bands->get_Count(&count);
        for (LONG b = 0; b < count; ++b) {
            ComPtr<IRasterBand> band;
            HRESULT hr = bands->Item(b, &band);
            if (SUCCEEDED(hr)) hr = first ? composite->AddSubRaster(band.Get()) : collection->AppendBand(band.Get());
            if (FAILED(hr)) {
                std::fprintf(stderr, "composite: cannot add a band (%s)\n", FailureText(hr).c_str());
                return 1;
            }
            first = false;
        }
    }
    if (!noData.empty()) {
        dalk::VariantHolder value;
        if (noData.size() == 1) {
            value = dalk::VariantHolder(noData[0]);
        } else {
            SAFEARRAY* array = SafeArrayCreateVector(VT_R8, 0, static_cast<ULONG>(noData.size()));
            if (!array) return 1;
            std::copy(noData.begin(), noData.end(), static_cast<double*>(array->pvData));
            value.vt = VT_ARRAY | VT_R8;
            value.parray = array;
        }
        ComPtr<IRasterProps> props;
        QueryTo(composite.Get(), &props);
        if (HRESULT hr = props->put_NoDataValue(value); FAILED(hr)) {
            std::fprintf(stderr, "composite: NoData refused (%s)\n", FailureText(hr).c_str());
            return 1;
        }
    }

    // What the composite derives from its sub-rasters, before anything is evaluated.
    ComPtr<IRasterProps> props;
    ComPtr<IRasterAnalysisProps> analysis;
    QueryTo(composite.Get(), &props);
    QueryTo(composite.Get(), &analysis);
    ComPtr<ISpatialReference> sr;
    ComPtr<IEnvelope> extent, analysisExtent;
    double cellX = 0, cellY = 0;
    props->get_SpatialReference(&sr);
    props->get_Extent(&extent);
    analysis->get_PixelWidth(&cellX);
    analysis->get_PixelHeight(&cellY);
    analysis->get_AnalysisExtent(&analysisExtent);
    ::BString format;
    composite->GetFormatName(&format);
    VARIANT_BOOL sameFactory = VARIANT_FALSE;
    composite->get_SameWorkspaceFactory(&sameFactory);
    LONG items = 0;
    collection->get_Count(&items);
    std::printf("sub-rasters: %d\n", items);
    std::printf("spatial reference: %s\n", dalkhost::SpatialReferenceText(sr.Get()).c_str());
    std::printf("cell size: %s x %s\n", NumberText(cellX).c_str(), NumberText(cellY).c_str());
    std::printf("extent (union): %s\n", dalkhost::EnvelopeText(extent.Get()).c_str());
    std::printf("analysis extent (intersection): %s\n", dalkhost::EnvelopeText(analysisExtent.Get()).c_str());
    std::printf("format: %ls\n", format.Get() ? format.Get() : L"");
    std::printf("one workspace factory: %s\n", sameFactory == VARIANT_TRUE ? "yes" : "no");

    ComPtr<IRaster> raster;
    if (HRESULT hr = composite->GetRaster(0, &raster); FAILED(hr)) {
        std::fprintf(stderr, "composite: materialisation failed (%s)\n", FailureText(hr).c_str());
        return 1;
    }
    LONG width = 0, height = 0, bands = 0;
    props->get_Width(&width);
    props->get_Height(&height);
    collection->get_Count(&bands);
    std::printf("materialised: %d bands of %d x %d cells\n", bands, width, height);
    if (out.empty()) return 0;

    const fs::path target = fs::absolute(out);
    ComPtr<IWorkspace> workspace;
    if (HRESULT hr = dalk::host::OpenFileWorkspace(target.parent_path().string(), &workspace); FAILED(hr)) {
        std::fprintf(stderr, "composite: no folder %s (%s)\n", target.parent_path().c_str(), FailureText(hr).c_str());
        return 1;
    }
    ComPtr<ISaveAs> saver;
    QueryTo(composite.Get(), &saver);
    ::BString name(dalk::host::detail::FromUtf8(target.filename().string()).c_str());
    ::BString kind(target.has_extension() ? L"TIFF" : L"GRID");
    ComPtr<IDataset> saved;
    if (HRESULT hr = saver->SaveAs(name, workspace.Get(), kind, &saved); FAILED(hr)) {
        std::fprintf(stderr, "composite: cannot save %s (%s)\n", out.c_str(), FailureText(hr).c_str());
        return 1;
    }
    std::printf("saved %s\n", target.c_str());
    return 0;
}

}  // namespace

DALKHOST_COMMAND("composite", "composite A.tif B.tif ... [--nodata V[,V...]] [-o OUT.tif]",
                 "a composite raster over the files' bands: derived frame, materialised and saved", RunComposite);
