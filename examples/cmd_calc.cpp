// dalkhost calc OUT = A OP B [--threads N] [--host-copy]
//
// Local map algebra through a function raster dataset: A and B are raster files or numbers
// (at least one a raster), OP one of + - * /. The function raster dataset is saved as the
// GeoTIFF OUT by the library's SaveFunctionRasterDataset, block by block on the worker pool
// (or through the host's copy object with --host-copy), with statistics and, for an integer
// output, a value attribute table.
#include "examples/cli.h"
#include "platform/com/utf16.h"
#include "examples/library.h"

#include "platform/host/function/function_raster.h"
#include "platform/host/host.h"

#include <dlfcn.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace {

using namespace dalkhost::cli;

// dalkSaveFunctionRasterDataset of parallel/function_raster_save.h.
using SaveFn = LONG (*)(IFunctionRasterDataset*, IRaster*, IDatasetName*, IRasterAnalysisEnvironment*, IRasterDataset**,
                        bool);

bool ParseNumber(const std::string& text, double& value) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// A raster file or a number as a function argument; the opened dataset is kept alive.
HRESULT AddOperand(IRasterFunctionArguments* arguments, const std::string& text, std::vector<ComPtr<IRasterDataset>>& keep,
                   bool& isRaster) {
    double value = 0;
    if (ParseNumber(text, value)) {
        isRaster = false;
        return arguments->put_Constant(value);
    }
    ComPtr<IRasterDataset> dataset;
    if (HRESULT hr = dalk::host::OpenRasterDataset(text, &dataset); FAILED(hr)) return hr;
    isRaster = true;
    keep.push_back(dataset);
    return arguments->putref_Raster(dataset.Get());
}

Subcommand CalcCommand() {
    Subcommand command;
    command.name = "calc";
    command.synopsis = "calc OUT = A OP B [--threads N] [--host-copy] [-co NAME=VALUE]...";
    command.summary = "local map algebra (+ - * /) saved through a function raster dataset";
    command.description =
        "Builds a function raster dataset of A OP B (A and B raster files or numbers, at least one a raster) and\n"
        "saves it as OUT with the library's SaveFunctionRasterDataset, block by block on the worker pool (or\n"
        "through the host's copy object with --host-copy), with statistics and, for an integer output, a value\n"
        "attribute table. A cell that is NoData in a raster operand is NoData in OUT; so is a division by zero.\n"
        "Integer results that need 64 bits are saved as 64-bit integers (no value attribute table).";
    command.options = {Flag("--host-copy", "save through the host's copy object instead of the worker pool")};
    command.minPositionals = command.maxPositionals = 5;
    command.keywords = {{"operators (OP)", "+ - * /   (quote * for the shell; a number may stand first only with + and *)"}};
    command.example = "dalkhost calc sum.tif = a.tif + b.tif";
    command.features = kRasterOutputs | kProgress | kThreads;
    return command;
}

int RunCalc(Context& ctx) {
    const std::vector<std::string>& words = ctx.Positionals();
    const LONG threads = ctx.Threads();
    const bool hostCopy = ctx.Has("--host-copy");
    if (words[1] != "=" || words[3].size() != 1 || std::string("+-*/").find(words[3]) == std::string::npos)
        ctx.Refuse("the statement is OUT = A OP B with OP one of + - * /");
    dalkhost::Library& lib = ctx.lib;
    auto save = reinterpret_cast<SaveFn>(dlsym(lib.handle, "dalkSaveFunctionRasterDataset"));
    if (!save) {
        return ctx.Fail("the library exports no function-raster saving");
    }
    const char op = words[3][0];
    const dalk::host::LocalOp local = op == '+' ? dalk::host::LocalOp::Plus
                                      : op == '-' ? dalk::host::LocalOp::Minus
                                      : op == '*' ? dalk::host::LocalOp::Times
                                                  : dalk::host::LocalOp::Divide;
    auto arguments = dalk::host::CreateFunctionArguments();
    std::vector<ComPtr<IRasterDataset>> keep;
    bool aRaster = false, bRaster = false;
    for (const auto& [word, isRaster] : {std::pair{words[2], &aRaster}, std::pair{words[4], &bRaster}}) {
        if (HRESULT hr = AddOperand(arguments.Get(), word, keep, *isRaster); FAILED(hr)) {
            double number = 0;
            if (ParseNumber(word, number)) return ctx.Fail("cannot use the number " + word, hr);
            return ctx.FailOpen(word, hr, Want::Raster);
        }
        if (*isRaster) ctx.AddInput(word);
    }
    if (!aRaster && !bRaster) ctx.Refuse("at least one operand must be a raster");
    if (!aRaster) {
        // The first argument gives the grid: a constant on the left trades places where
        // the operation allows it.
        if (local != dalk::host::LocalOp::Plus && local != dalk::host::LocalOp::Times)
            ctx.Refuse("a number may stand first only with + and *");
        arguments = dalk::host::CreateFunctionArguments();
        keep.clear();
        AddOperand(arguments.Get(), words[4], keep, bRaster);
        AddOperand(arguments.Get(), words[2], keep, aRaster);
    }
    ComPtr<IFunctionRasterDataset> function;
    if (HRESULT hr = dalk::host::CreateFunctionRasterDataset(dalk::host::CreateLocalFunction(local).Get(), arguments.Get(),
                                                             &function);
        FAILED(hr))
        return ctx.Fail("the operands do not combine", hr);

    // The library writes the staged file; the layer renames it over OUT once all is well.
    const std::filesystem::path out(ctx.Output(words[0], OutputKind::Raster));
    ComPtr<IWorkspace> workspace;
    if (HRESULT hr = dalk::host::OpenFileWorkspace(out.parent_path().string(), &workspace); FAILED(hr))
        return ctx.Fail("cannot open the folder of '" + words[0] + "'", hr);
    auto name = dalk::host::CreateRasterDatasetName(workspace.Get(), dalk::Utf8ToWide(out.filename().string()));
    auto environment = dalk::host::CreateEnvironment();
    if (auto settings = environment.As<IRasterAnalysisSettings>()) {
        settings->put_ParallelFactor(threads);
        settings->put_StatisticsOption(2);  // statistics, and a VAT where the output allows one
    }
    ComPtr<IRasterDataset> saved;
    auto start = std::chrono::steady_clock::now();
    LONG hr = save(function.Get(), nullptr, name.Get(), environment.Get(), &saved, hostCopy);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (FAILED(hr) || !saved) return ctx.Fail("saving '" + words[0] + "' failed", FAILED(hr) ? hr : E_FAIL);
    ComPtr<IRasterBandCollection> bands = saved.As<IRasterBandCollection>();
    ComPtr<IRasterBand> band;
    ComPtr<IRasterStatistics> stats;
    if (bands && SUCCEEDED(bands->Item(0, &band)) && band && band->get_Statistics(&stats) == S_OK && stats) {
        double minimum = 0, maximum = 0, mean = 0;
        stats->get_Minimum(&minimum);
        stats->get_Maximum(&maximum);
        stats->get_Mean(&mean);
        std::printf("statistics: min %s max %s mean %s\n", Number(minimum).c_str(), Number(maximum).c_str(),
                    Number(mean).c_str());
    }
    if (auto vat = dalk::host::DatasetVat(saved.Get())) std::printf("value attribute table: %zu rows\n", vat->values.size());
    std::printf("saved %s in %s s (%d tasks)\n", words[0].c_str(), Number(seconds).c_str(), threads);
    return 0;
}

}  // namespace

DALKHOST_CLI_COMMAND(CalcCommand, RunCalc);
