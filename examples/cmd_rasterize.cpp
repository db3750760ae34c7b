// dalkhost rasterize FEATURES --cell SIZE [--overlap] [--field NAME] [--out FILE.tif]:
// burns a shapefile's features into the zone raster that zonal statistics would use (the
// host's dataset converter, cells taken at their centres), writes it as a GeoTIFF and
// prints, with --overlap, every code and the features it stands for.
#include "examples/command.h"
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

int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "dalkhost rasterize: %s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
    return 1;
}

std::string Number(double value) {
    char buffer[64];
    auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, r.ptr);
}

std::string Narrow(const wchar_t* text) {
    std::string out;
    for (; *text; ++text) out += (*text < 0x80) ? static_cast<char>(*text) : '?';
    return out;
}

int Usage() {
    std::fprintf(stderr, "usage: dalkhost rasterize FEATURES --cell SIZE [--overlap] [--field NAME] [--out FILE.tif]\n");
    return 2;
}

int RunRasterize(dalkhost::Library&, const std::vector<std::string>& args) {
    std::string features, field, out;
    double cell = 0;
    bool overlap = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--cell" && i + 1 < args.size()) {
            const std::string& n = args[++i];
            auto r = std::from_chars(n.data(), n.data() + n.size(), cell);
            if (r.ec != std::errc() || r.ptr != n.data() + n.size() || !(cell > 0)) return Usage();
        } else if (args[i] == "--overlap") {
            overlap = true;
        } else if (args[i] == "--field" && i + 1 < args.size()) {
            field = args[++i];
        } else if (args[i] == "--out" && i + 1 < args.size()) {
            out = args[++i];
        } else if (features.empty()) {
            features = args[i];
        } else {
            return Usage();
        }
    }
    if (features.empty() || !(cell > 0)) return Usage();
    if (out.empty()) out = std::filesystem::path(features).replace_extension().string() + "_zones.tif";

    ComPtr<IFeatureClass> featureClass;
    HRESULT hr = OpenFeatureClassFile(features, &featureClass);
    if (FAILED(hr)) return Fail("opening the features", hr);
    ComPtr<IGeoDataDescriptor> zones;
    hr = CreateFeatureDescriptor(featureClass.Get(), std::wstring(field.begin(), field.end()), &zones);
    if (FAILED(hr)) return Fail("finding the zone field", hr);

    ComPtr<IRasterOpBaseSPS> converter = CreateDatasetConverter();
    ComPtr<IRasterAnalysisEnvironment> environment = dalk::host::CreateEnvironment();
    dalk::VariantHolder size(cell);
    environment->SetCellSize(RSK_AS_SPECIFIED, &size, nullptr);
    converter.As<IRasterAnalysisSettings>()->CopySettings(environment.Get());
    converter.As<IRasterizeOverlap>()->put_OverlapPolicy(overlap ? dalkGPRasterizeOverlapDistinct
                                                                 : dalkGPRasterizeOverlapFirst);
    ComPtr<IRaster> raster;
    hr = converter->ToRaster(nullptr, zones.As<IGeoDataset>().Get(), &raster, 0, -1);
    if (FAILED(hr)) return Fail("rasterising", hr);

    auto* source = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(raster.Get()));
    GDALDriver* tiff = GetGDALDriverManager()->GetDriverByName("GTiff");
    if (!source || !tiff) return Fail("finding the zone raster", E_FAIL);
    GDALDataset* written = tiff->CreateCopy(out.c_str(), source, FALSE, nullptr, nullptr, nullptr);
    if (!written) return Fail("writing the GeoTIFF", E_FAIL);
    std::printf("zones %s: %d x %d cells of %s, NoData -2147483648\n", out.c_str(), written->GetRasterXSize(),
                written->GetRasterYSize(), Number(cell).c_str());
    GDALClose(written);

    if (!overlap) return 0;
    ComPtr<IRasterizeOverlapInfoPS> info;
    converter.As<IRasterizeOverlap>()->get_OverlapInfo(&info);
    ComPtr<IArray> codes;
    if (!info || FAILED(info->get_Codes(&codes))) return Fail("reading the overlap codes", E_FAIL);
    ComPtr<IStringArray> names;
    info->get_Names(&names);
    LONG count = 0;
    codes->get_Count(&count);
    std::printf("%d codes\n", count);
    for (LONG code = 0; code < count; ++code) {
        ComPtr<IUnknown> entry;
        codes->get_Element(code, &entry);
        ComPtr<IDoubleArray> ids = entry.As<IDoubleArray>();
        LONG n = 0;
        if (ids) ids->get_Count(&n);
        std::printf("code %d:", code);
        for (LONG j = 0; j < n; ++j) {
            double id = 0;
            ids->get_Element(j, &id);
            std::printf(" %s", Number(id).c_str());
            BString name;
            if (names && SUCCEEDED(names->get_Element(static_cast<LONG>(id) - 1, &name)))
                std::printf(" (%s)", Narrow(name.c_str()).c_str());
        }
        std::printf("\n");
    }
    return 0;
}

}  // namespace

DALKHOST_COMMAND("rasterize", "rasterize FEATURES --cell SIZE [--overlap] [--field NAME] [--out FILE.tif]",
                 "burn zone features into the zone raster zonal statistics uses", RunRasterize);
