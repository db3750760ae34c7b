// dalkhost service project-extent FILE EPSG:N | pixel-type MIN MAX [--int] | minmax TYPE |
//                  nodata V TYPE | stats-vat FILE
//
// Calls one operation of the library's GeoAnalysisService and prints its answer. TYPE is a
// pixel-type name (U8, S16, F32, ...) or number.
#include "examples/command.h"
#include "examples/library.h"
#include "examples/raster_command_support.h"
#include "filters/geo_analysis_service.h"
#include "platform/com/variant.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cstdio>

namespace {

bool PixelType(IGeoAnalysisService* service, const std::string& text, rstPixelType& type) {
    double number = 0;
    if (dalkhost::ParseNumber(text, number) && number >= 0 && number <= 15) {
        type = rstPixelType(int(number));
        return true;
    }
    return SUCCEEDED(service->ConvertXMLStringToPixelType(dalk::host::detail::FromUtf8(text).c_str(), &type));
}

std::string TypeName(IGeoAnalysisService* service, rstPixelType type) {
    BSTR name = nullptr;
    if (FAILED(service->ConvertPixelTypeToXMLString(type, &name))) return std::to_string(int(type));
    std::string text = dalk::host::detail::ToUtf8(dalk::host::detail::FromBstr(name));
    SysFreeString(name);
    return text;
}

std::string VariantText(const VARIANT& v) {
    double value = 0;
    return GEOUTIL_GetVariantDouble(v, &value) ? dalkhost::NumberText(value) : std::string("none");
}

int Usage() {
    std::fprintf(stderr, "usage: dalkhost service project-extent FILE EPSG:N | pixel-type MIN MAX [--int] | "
                         "minmax TYPE | nodata V TYPE | stats-vat FILE\n");
    return 2;
}

int RunService(dalkhost::Library&, const std::vector<std::string>& args) {
    if (args.empty()) return Usage();
    ComPtr<IGeoAnalysisService> service;
    HRESULT hr = YbCreateInstance(dalk::kClsidGeoAnalysisService, nullptr, 23, uuidof<IGeoAnalysisService>(),
                                  service.AsVoid());
    if (FAILED(hr)) {
        std::fprintf(stderr, "service: not available (%s)\n", dalkhost::ResultText(hr).c_str());
        return 1;
    }
    const std::string& op = args[0];
    if (op == "project-extent" && args.size() == 3) {
        std::vector<ComPtr<IRasterDataset>> datasets;
        if (!dalkhost::OpenRasters("service", {args[1]}, datasets)) return 1;
        auto sr = dalk::host::CreateSpatialReferenceFromText(args[2]);
        if (!sr) {
            std::fprintf(stderr, "service: unknown spatial reference %s\n", args[2].c_str());
            return 2;
        }
        ComPtr<IGeoDataset> geo;
        ComPtr<IEnvelope> extent, projected;
        QueryTo(datasets[0].Get(), &geo);
        if (!geo || FAILED(hr = geo->get_Extent(&extent)) || FAILED(hr = service->ProjectExtent(extent.Get(), sr.Get(), &projected))) {
            std::fprintf(stderr, "service: cannot project the extent (%s)\n", dalkhost::FailureText(hr).c_str());
            return 1;
        }
        std::printf("%s\n", dalkhost::EnvelopeText(projected.Get()).c_str());
        return 0;
    }
    if (op == "pixel-type" && (args.size() == 3 || (args.size() == 4 && args[3] == "--int"))) {
        double minimum = 0, maximum = 0;
        if (!dalkhost::ParseNumber(args[1], minimum) || !dalkhost::ParseNumber(args[2], maximum)) return Usage();
        VARIANT noData;
        VariantInit(&noData);
        rstPixelType type = PT_UNKNOWN;
        if (FAILED(hr = service->GetPixelTypeFromMinMax2(minimum, maximum, args.size() == 4 ? 1 : 0, &noData, 0, &type))) {
            std::fprintf(stderr, "service: %s\n", dalkhost::ResultText(hr).c_str());
            return 1;
        }
        std::printf("pixel type %s, NoData %s\n", TypeName(service.Get(), type).c_str(), VariantText(noData).c_str());
        VariantClear(&noData);
        return 0;
    }
    if (op == "minmax" && args.size() == 2) {
        rstPixelType type;
        double minimum = 0, maximum = 0;
        if (!PixelType(service.Get(), args[1], type)) return Usage();
        if (FAILED(hr = service->QueryMinMax(type, &minimum, &maximum))) {
            std::fprintf(stderr, "service: %s\n", dalkhost::ResultText(hr).c_str());
            return 1;
        }
        std::printf("%s %s\n", dalkhost::NumberText(minimum).c_str(), dalkhost::NumberText(maximum).c_str());
        return 0;
    }
    if (op == "nodata" && args.size() == 3) {
        double value = 0;
        rstPixelType type;
        if (!dalkhost::ParseNumber(args[1], value) || !PixelType(service.Get(), args[2], type)) return Usage();
        VARIANT noData;
        VariantInit(&noData);
        if (FAILED(hr = service->MakeNoData(value, type, &noData))) {
            std::fprintf(stderr, "service: %s\n", dalkhost::ResultText(hr).c_str());
            return 1;
        }
        std::printf("%s\n", VariantText(noData).c_str());
        VariantClear(&noData);
        return 0;
    }
    if (op == "stats-vat" && args.size() == 2) {
        std::vector<ComPtr<IRasterDataset>> datasets;
        if (!dalkhost::OpenRasters("service", {args[1]}, datasets)) return 1;
        auto arguments = dalk::host::CreateFunctionArguments();
        arguments->putref_Raster(datasets[0].Get());
        ComPtr<IFunctionRasterDataset> dataset, out;
        if (FAILED(hr = dalk::host::CreateFunctionRasterDataset(
                       dalk::host::CreateLocalFunction(dalk::host::LocalOp::Identity).Get(), arguments.Get(), &dataset)) ||
            FAILED(hr = service->CreateFunctionRasterDatasetStatsAndVAT(dataset.Get(), 2, nullptr, &out))) {
            std::fprintf(stderr, "service: %s\n", dalkhost::FailureText(hr).c_str());
            return 1;
        }
        double minimum = 0, maximum = 0;
        ComPtr<IRaster> raster;
        GEOUTIL_GetRaster(out ? out.Get() : dataset.Get(), &raster, 0);
        GEOUTIL_GetRasterInfo(raster.Get(), 0, &minimum, &maximum, nullptr, nullptr, nullptr, nullptr);
        ComPtr<IUnknown> table;
        if (out) out->get_AttributeTable(&table);
        std::printf("min %s max %s, value attribute table: %s\n", dalkhost::NumberText(minimum).c_str(),
                    dalkhost::NumberText(maximum).c_str(), table ? "yes" : "no");
        return 0;
    }
    return Usage();
}

}  // namespace

DALKHOST_COMMAND("service",
                 "service project-extent FILE EPSG:N | pixel-type MIN MAX [--int] | minmax TYPE | nodata V TYPE | "
                 "stats-vat FILE",
                 "one operation of the geo-analysis service", RunService);
