// dalkhost convert IN [IN2 [IN3]] [--array] --format GRID|TIFF [--cell C]
//                  [--extent XMIN,YMIN,XMAX,YMAX] [--sr EPSG:N] --out DIR
//
// Converts one to three rasters (or, with --array, any number through the array form) onto
// one analysis frame with the library's conversion helper: the given cell size, extent and
// spatial reference, each input's own where one is not given; cells are taken by
// coordinates, nearest. Each result is written into DIR as a new dataset ("GRID": a native
// grid, extensionless, band 0; "TIFF": every band) under the input's name, never over an
// existing one.
#include "examples/command.h"
#include "examples/raster_command_support.h"
#include "filters/raster_convert_helper.h"
#include "platform/host/table/arrays.h"
#include "platform/tolvek/bstring.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <gdal_priv.h>

#include <filesystem>

namespace {

using dalkhost::FailureText;

int Usage() {
    std::fprintf(stderr,
                 "usage: dalkhost convert IN [IN2 [IN3]] [--array] --format GRID|TIFF [--cell C] "
                 "[--extent XMIN,YMIN,XMAX,YMAX] [--sr EPSG:N] --out DIR\n");
    return 2;
}

void PrintResult(IUnknown* raster) {
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(raster));
    ComPtr<IRasterProps> props;
    LONG w = 0, h = 0;
    if (raster && SUCCEEDED(QueryTo(raster, &props))) props->get_Width(&w), props->get_Height(&h);
    std::printf("%s: %d x %d cells\n", gdal ? gdal->GetDescription() : "(not written)", w, h);
}

int RunConvert(dalkhost::Library&, const std::vector<std::string>& args) {
    std::vector<std::string> inputs;
    std::string format, out, sr;
    bool array = false;
    double cell = 0;
    std::vector<double> extent;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        const bool value = i + 1 < args.size();
        if (a == "--array") array = true;
        else if (a == "--format" && value) format = args[++i];
        else if (a == "--out" && value) out = args[++i];
        else if (a == "--sr" && value) sr = args[++i];
        else if (a == "--cell" && value) {
            if (!dalkhost::ParseNumber(args[++i], cell) || !(cell > 0)) {
                std::fprintf(stderr, "convert: --cell needs a positive number\n");
                return 2;
            }
        } else if (a == "--extent" && value) {
            if (!dalkhost::ParseNumbers(args[++i], extent) || extent.size() != 4 || !(extent[2] > extent[0]) ||
                !(extent[3] > extent[1])) {
                std::fprintf(stderr, "convert: --extent needs XMIN,YMIN,XMAX,YMAX\n");
                return 2;
            }
        } else if (!a.empty() && a[0] == '-') {
            return Usage();
        } else {
            inputs.push_back(a);
        }
    }
    if (inputs.empty() || format.empty() || out.empty() || (!array && inputs.size() > 3)) return Usage();

    auto environment = dalk::host::CreateEnvironment();
    std::error_code ec;
    std::filesystem::create_directories(out, ec);
    ComPtr<IWorkspace> workspace;
    if (HRESULT hr = dalk::host::OpenFileWorkspace(out, &workspace); FAILED(hr)) {
        std::fprintf(stderr, "convert: no folder %s (%s)\n", out.c_str(), FailureText(hr).c_str());
        return 1;
    }
    environment->putref_OutWorkspace(workspace.Get());
    if (!sr.empty()) {
        int epsg = 0;
        const std::string digits = sr.rfind("EPSG:", 0) == 0 ? sr.substr(5) : sr;
        auto res = std::from_chars(digits.data(), digits.data() + digits.size(), epsg);
        ComPtr<ISpatialReference> target;
        if (res.ec == std::errc() && res.ptr == digits.data() + digits.size()) target = dalk::host::CreateSpatialReference(epsg);
        if (!target) {
            std::fprintf(stderr, "convert: unknown spatial reference %s\n", sr.c_str());
            return 2;
        }
        environment->putref_OutSpatialReference(target.Get());
    }
    if (cell > 0) {
        dalk::VariantHolder value(cell);
        environment->SetCellSize(RSK_AS_SPECIFIED, &value, nullptr);
    }
    if (!extent.empty()) {
        ComPtr<ISpatialReference> target;
        environment->get_OutSpatialReference(&target);
        ComPtr<IEnvelope> envelope = dalk::host::CreateEnvelope(extent[0], extent[1], extent[2], extent[3], target.Get());
        VARIANT value;
        VariantInit(&value);
        value.vt = VT_UNKNOWN;
        value.punkVal = envelope.Get();
        environment->SetExtent(RSK_AS_SPECIFIED, &value, nullptr);
    }

    std::vector<ComPtr<IRasterDataset>> datasets;
    if (!dalkhost::OpenRasters("convert", inputs, datasets)) return 1;
    std::vector<ComPtr<IGeoDataset>> geo(3);
    for (size_t i = 0; i < datasets.size() && i < 3; ++i) QueryTo(datasets[i].Get(), &geo[i]);

    ComPtr<IRasterConvertHelper> helper;
    if (HRESULT hr = YbCreateInstance(dalk::kClsidRasterConvertHelper, nullptr, 23, uuidof<IRasterConvertHelper>(),
                                      helper.AsVoid());
        FAILED(hr)) {
        std::fprintf(stderr, "convert: the library has no conversion helper (%s)\n", FailureText(hr).c_str());
        return 1;
    }
    ::BString formatText(dalk::host::detail::FromUtf8(format).c_str());
    HRESULT hr = S_OK;
    std::vector<ComPtr<IUnknown>> results;
    if (array) {
        ComPtr<IRasterConvertHelperPrivate> priv;
        ComPtr<IArray> in = dalk::host::table::CreateArray(), converted;
        for (auto& dataset : datasets) in->Add(dataset.Get());
        if (SUCCEEDED(hr = QueryTo(helper.Get(), &priv)) &&
            SUCCEEDED(hr = priv->ConvertArrayToFormat(in.Get(), formatText, environment.Get(), &converted))) {
            LONG count = 0;
            converted->get_Count(&count);
            for (LONG i = 0; i < count; ++i) {
                ComPtr<IUnknown> element;
                converted->get_Element(i, &element);
                results.push_back(element);
            }
        }
    } else {
        ComPtr<IRaster> r1, r2, r3;
        if (datasets.size() == 1) hr = helper->ConvertOne(geo[0].Get(), formatText, environment.Get(), &r1);
        else if (datasets.size() == 2)
            hr = helper->ConvertTwo(geo[0].Get(), geo[1].Get(), formatText, environment.Get(), &r1, &r2);
        else
            hr = helper->ConvertThree(geo[0].Get(), geo[1].Get(), geo[2].Get(), formatText, environment.Get(), &r1, &r2, &r3);
        for (IRaster* r : {r1.Get(), r2.Get(), r3.Get()})
            if (r) results.emplace_back(static_cast<IUnknown*>(r));
    }
    if (FAILED(hr)) {
        std::fprintf(stderr, "convert: failed (%s)\n", FailureText(hr).c_str());
        return 1;
    }
    for (auto& result : results) PrintResult(result.Get());
    return 0;
}

}  // namespace

DALKHOST_COMMAND("convert",
                 "convert IN [IN2 [IN3]] [--array] --format GRID|TIFF [--cell C] [--extent XMIN,YMIN,XMAX,YMAX] "
                 "[--sr EPSG:N] --out DIR",
                 "rasters onto one analysis frame, written as native grids or GeoTIFFs", RunConvert);
