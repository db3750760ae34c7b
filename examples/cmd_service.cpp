// dalkhost service project-extent FILE EPSG:N | pixel-type MIN MAX [--int] | minmax TYPE |
//                  nodata V TYPE | stats-vat FILE
//
// Calls one operation of the library's GeoAnalysisService and prints its answer. TYPE is a
// pixel-type name (U8, S16, F32, ...) or number.
#include "examples/cli.h"
#include "examples/raster_command_support.h"
#include "filters/geo_analysis_service.h"
#include "platform/com/variant.h"
#include "platform/pramlet/pramlet.h"
#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"

#include <cstdio>
#include <map>

namespace {

using namespace dalkhost::cli;

// A number is tried before a name. Values from 0 to 15 are taken as the type itself with the
// fraction cut off, so "9" gives type 9 and "3.7" gives type 3. Other text, including a number
// outside that range such as "16", goes on to the service as a name, and its HRESULT decides
// whether the function returns true.
bool PixelType(IGeoAnalysisService* service, const std::string& text, rstPixelType& type) {
    double number = 0;
    if (dalkhost::ParseNumber(text, number) && number >= 0 && number <= 15) {
        type = rstPixelType(int(number));
        return true;
    }
    // The converted string is a temporary that lives until the end of this full expression, so the
    // pointer from c_str() is good for the call but must not be kept after it.
    return SUCCEEDED(service->ConvertXMLStringToPixelType(dalk::host::detail::FromUtf8(text).c_str(), &type));
}

// When the service has no name for the type, its number is returned instead, which the TYPE
// operand also accepts if it lies in 0 to 15.
std::string TypeName(IGeoAnalysisService* service, rstPixelType type) {
    BSTR name = nullptr;
    if (FAILED(service->ConvertPixelTypeToXMLString(type, &name))) return std::to_string(int(type));
    std::string text = dalk::host::detail::ToUtf8(dalk::host::detail::FromBstr(name));
    // The caller owns the BSTR, so it is freed here, after its characters have been copied into
    // text.
    SysFreeString(name);
    return text;
}

// A VARIANT that cannot be read as a double prints as "none", which keeps a missing NoData value
// apart from a NoData value of 0.
std::string VariantText(const VARIANT& v) {
    double value = 0;
    return GEOUTIL_GetVariantDouble(v, &value) ? Number(value) : std::string("none");
}

Subcommand ServiceCommand() {
    Subcommand command;
    command.name = "service";
    command.synopsis = "service project-extent FILE EPSG:N | pixel-type MIN MAX [--int] | minmax TYPE | nodata V TYPE | "
                       "stats-vat FILE";
    command.summary = "one operation of the geo-analysis service";
    command.description = "Calls one operation of the library's GeoAnalysisService and prints its answer.";
    command.options = {Flag("--int", "pixel-type: the values are integers")};
    // RunService reads args[0] without a test and relies on this minimum. The maximum is the
    // operation name plus two operands; the exact number for each operation is checked in
    // RunService.
    command.minPositionals = 1;
    command.maxPositionals = 3;
    command.keywords = {{"operations", "project-extent FILE EPSG:N (a file's extent in another system), pixel-type MIN MAX,\n"
                                       "  minmax TYPE, nodata V TYPE, stats-vat FILE (statistics and a value table)"},
                        {"pixel types (TYPE)", "a name (U1 U2 U4 U8 S8 U16 S16 U32 S32 F32 F64) or its number"}};
    command.example = "dalkhost service pixel-type -5 300 --int";
    return command;
}

// The operation name, operand count and --int are checked before the service is created, so a
// mistyped command is refused without loading anything. Refuse is used for bad input and Fail for
// operations that did not work, with their HRESULT.
int RunService(Context& ctx) {
    const std::vector<std::string>& args = ctx.Positionals();
    const std::string& op = args[0];
    const size_t given = args.size() - 1;
    // Each operation needs an entry here with its operand count, not counting the operation name
    // itself. The last one, stats-vat, has no if of its own below: a name added here without its
    // own branch would run as stats-vat.
    const std::map<std::string, size_t> operands = {
        {"project-extent", 2}, {"pixel-type", 2}, {"minmax", 1}, {"nodata", 2}, {"stats-vat", 1}};
    const auto known = operands.find(op);
    // The next check dereferences known, so this relies on Refuse not returning.
    if (known == operands.end()) ctx.Refuse("unknown operation '" + op + "' (see --help)");
    if (given != known->second) ctx.Refuse(op + " takes " + Integer(int64_t(known->second)) + " arguments, not " + Integer(int64_t(given)));
    if (ctx.Has("--int") && op != "pixel-type") ctx.Refuse("--int belongs to pixel-type");
    ComPtr<IGeoAnalysisService> service;
    HRESULT hr = YbCreateInstance(dalk::kClsidGeoAnalysisService, nullptr, 23, uuidof<IGeoAnalysisService>(),
                                  service.AsVoid());
    if (FAILED(hr)) return ctx.Fail("the geo-analysis service is not available", hr);
    auto pixelType = [&](const std::string& text) {
        rstPixelType type = PT_UNKNOWN;
        if (!PixelType(service.Get(), text, type)) ctx.Refuse("unknown pixel type '" + text + "' (see --help)");
        return type;
    };
    auto number = [&](const std::string& text) {
        double value = 0;
        if (!dalkhost::ParseNumber(text, value)) ctx.Refuse(op + " takes numbers, not '" + text + "'");
        return value;
    };
    // Gives 0 on success and otherwise the exit code of FailOpen, so callers can test the result
    // and return it in one step.
    auto open = [&](const std::string& path, ComPtr<IRasterDataset>& dataset) {
        HRESULT opened = dalk::host::OpenRasterDataset(path, &dataset);
        return FAILED(opened) ? ctx.FailOpen(path, opened, Want::Raster) : 0;
    };
    if (op == "project-extent") {
        ComPtr<IRasterDataset> dataset;
        if (int failed = open(args[1], dataset)) return failed;
        auto sr = dalk::host::CreateSpatialReferenceFromText(args[2]);
        if (!sr) ctx.Refuse("unknown spatial reference '" + args[2] + "'");
        ComPtr<IGeoDataset> geo;
        ComPtr<IEnvelope> extent, projected;
        QueryTo(dataset.Get(), &geo);
        // The steps run left to right and stop at the first failure. If geo is null, hr still
        // holds the success of creating the service, which is why the failure below reports
        // E_NOINTERFACE in that case.
        if (!geo || FAILED(hr = geo->get_Extent(&extent)) || FAILED(hr = service->ProjectExtent(extent.Get(), sr.Get(), &projected)))
            return ctx.Fail("cannot project the extent of '" + args[1] + "'", FAILED(hr) ? hr : E_NOINTERFACE);
        std::printf("%s\n", dalkhost::EnvelopeText(projected.Get()).c_str());
        return 0;
    }
    if (op == "pixel-type") {
        const double minimum = number(args[1]), maximum = number(args[2]);
        dalk::VariantHolder noData;
        rstPixelType type = PT_UNKNOWN;
        if (FAILED(hr = service->GetPixelTypeFromMinMax2(minimum, maximum, ctx.Has("--int") ? 1 : 0, &noData, 0, &type)))
            return ctx.Fail("no pixel type holds " + args[1] + " to " + args[2], hr);
        std::printf("pixel type %s, NoData %s\n", TypeName(service.Get(), type).c_str(), VariantText(noData).c_str());
        return 0;
    }
    if (op == "minmax") {
        const rstPixelType type = pixelType(args[1]);
        double minimum = 0, maximum = 0;
        if (FAILED(hr = service->QueryMinMax(type, &minimum, &maximum))) return ctx.Fail("no range of " + args[1], hr);
        std::printf("%s %s\n", Number(minimum).c_str(), Number(maximum).c_str());
        return 0;
    }
    if (op == "nodata") {
        // The value is parsed before the type, so when both operands are bad the message is about
        // the number.
        const double value = number(args[1]);
        const rstPixelType type = pixelType(args[2]);
        dalk::VariantHolder noData;
        if (FAILED(hr = service->MakeNoData(value, type, &noData))) return ctx.Fail("no NoData of " + args[2] + " for " + args[1], hr);
        std::printf("%s\n", VariantText(noData).c_str());
        return 0;
    }
    // Only stats-vat is left here, since the operand table refused unknown names and every other
    // operation has returned.
    ComPtr<IRasterDataset> dataset;
    if (int failed = open(args[1], dataset)) return failed;
    // The service call below takes a function raster dataset, so the file is wrapped in an
    // identity function with the opened dataset as its input.
    auto arguments = dalk::host::CreateFunctionArguments();
    arguments->putref_Raster(dataset.Get());
    ComPtr<IFunctionRasterDataset> function, out;
    if (FAILED(hr = dalk::host::CreateFunctionRasterDataset(dalk::host::CreateLocalFunction(dalk::host::LocalOp::Identity).Get(),
                                                            arguments.Get(), &function)) ||
        FAILED(hr = service->CreateFunctionRasterDatasetStatsAndVAT(function.Get(), 2, nullptr, &out)))
        return ctx.Fail("cannot compute the statistics and value table of '" + args[1] + "'", hr);
    // The statistics were written to the function dataset; `out` only adds the value table.
    double minimum = 0, maximum = 0;
    if (int failed = dalkhost::ValidRange(ctx, function.Get(), 0, args[1], &minimum, &maximum, true)) return failed;
    ComPtr<IUnknown> table;
    // The table pointer stays null when there is no output dataset or it hands back no table, and
    // both cases print "no". Neither is treated as a failure of the command.
    if (out) out->get_AttributeTable(&table);
    std::printf("min %s max %s, value attribute table: %s\n", Number(minimum).c_str(), Number(maximum).c_str(),
                table ? "yes" : "no");
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(ServiceCommand, RunService);
