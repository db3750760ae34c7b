// dalkhost calc OUT = A OP B [--threads N] [--host-copy]
//
// Local map algebra through a function raster dataset: A and B are raster files or numbers
// (at least one a raster), OP one of + - * /. The function raster dataset is saved as the
// GeoTIFF OUT by the library's SaveFunctionRasterDataset, block by block on the worker pool
// (or through the host's copy object with --host-copy), with statistics and, for an integer
// output, a value attribute table.
#include "examples/command.h"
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

// dalkSaveFunctionRasterDataset of parallel/function_raster_save.h.
using SaveFn = LONG (*)(IFunctionRasterDataset*, IRaster*, IDatasetName*, IRasterAnalysisEnvironment*, IRasterDataset**,
                        bool);

std::string Hex(HRESULT hr) {
    char buf[16];
    auto res = std::to_chars(buf, buf + sizeof buf, static_cast<uint32_t>(hr), 16);
    return "0x" + std::string(buf, res.ptr);
}

std::string Number(double v) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, res.ptr);
}

bool ParseNumber(const std::string& text, double& value) {
    auto res = std::from_chars(text.data(), text.data() + text.size(), value);
    return res.ec == std::errc() && res.ptr == text.data() + text.size();
}

// A raster file or a number as a function argument; the opened dataset is kept alive.
bool AddOperand(IRasterFunctionArguments* arguments, const std::string& text, std::vector<ComPtr<IRasterDataset>>& keep,
                bool& isRaster) {
    double value = 0;
    if (ParseNumber(text, value)) {
        isRaster = false;
        return SUCCEEDED(arguments->put_Constant(value));
    }
    ComPtr<IRasterDataset> dataset;
    if (HRESULT hr = dalk::host::OpenRasterDataset(text, &dataset); FAILED(hr)) {
        std::fprintf(stderr, "calc: cannot open %s (%s)\n", text.c_str(), Hex(hr).c_str());
        return false;
    }
    isRaster = true;
    keep.push_back(dataset);
    return SUCCEEDED(arguments->putref_Raster(dataset.Get()));
}

int RunCalc(dalkhost::Library& lib, const std::vector<std::string>& args) {
    std::vector<std::string> words;
    LONG threads = static_cast<LONG>(std::max(1u, std::thread::hardware_concurrency()));
    bool hostCopy = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] == "--threads" && i + 1 < args.size()) {
            const std::string& t = args[++i];
            auto res = std::from_chars(t.data(), t.data() + t.size(), threads);
            if (res.ec != std::errc() || threads < 1) {
                std::fprintf(stderr, "calc: --threads needs a positive number\n");
                return 2;
            }
        } else if (args[i] == "--host-copy") {
            hostCopy = true;
        } else {
            words.push_back(args[i]);
        }
    }
    if (words.size() != 5 || words[1] != "=" || words[3].size() != 1 || std::string("+-*/").find(words[3]) == std::string::npos) {
        std::fprintf(stderr, "usage: dalkhost calc OUT = A OP B [--threads N] [--host-copy]   (OP: + - * /)\n");
        return 2;
    }
    auto save = reinterpret_cast<SaveFn>(dlsym(lib.handle, "dalkSaveFunctionRasterDataset"));
    if (!save) {
        std::fprintf(stderr, "calc: the library exports no function-raster saving\n");
        return 1;
    }
    const char op = words[3][0];
    const dalk::host::LocalOp local = op == '+' ? dalk::host::LocalOp::Plus
                                      : op == '-' ? dalk::host::LocalOp::Minus
                                      : op == '*' ? dalk::host::LocalOp::Times
                                                  : dalk::host::LocalOp::Divide;
    auto arguments = dalk::host::CreateFunctionArguments();
    std::vector<ComPtr<IRasterDataset>> keep;
    bool aRaster = false, bRaster = false;
    if (!AddOperand(arguments.Get(), words[2], keep, aRaster) || !AddOperand(arguments.Get(), words[4], keep, bRaster))
        return 1;
    if (!aRaster && !bRaster) {
        std::fprintf(stderr, "calc: at least one operand must be a raster\n");
        return 2;
    }
    if (!aRaster) {
        // The first argument gives the grid: a constant on the left trades places where
        // the operation allows it.
        if (local != dalk::host::LocalOp::Plus && local != dalk::host::LocalOp::Times) {
            std::fprintf(stderr, "calc: a number may stand first only with + and *\n");
            return 2;
        }
        arguments = dalk::host::CreateFunctionArguments();
        keep.clear();
        AddOperand(arguments.Get(), words[4], keep, bRaster);
        AddOperand(arguments.Get(), words[2], keep, aRaster);
    }
    ComPtr<IFunctionRasterDataset> function;
    if (HRESULT hr = dalk::host::CreateFunctionRasterDataset(dalk::host::CreateLocalFunction(local).Get(), arguments.Get(),
                                                             &function);
        FAILED(hr)) {
        std::fprintf(stderr, "calc: the operands do not combine (%s)\n", Hex(hr).c_str());
        return 1;
    }

    const std::filesystem::path out = std::filesystem::absolute(words[0]);
    ComPtr<IWorkspace> workspace;
    if (HRESULT hr = dalk::host::OpenFileWorkspace(out.parent_path().string(), &workspace); FAILED(hr)) {
        std::fprintf(stderr, "calc: cannot open the folder of %s (%s)\n", words[0].c_str(), Hex(hr).c_str());
        return 1;
    }
    std::error_code ec;
    std::filesystem::remove(out, ec);
    auto name = dalk::host::CreateRasterDatasetName(workspace.Get(), out.filename().wstring());
    auto environment = dalk::host::CreateEnvironment();
    if (auto settings = environment.As<IRasterAnalysisSettings>()) {
        settings->put_ParallelFactor(threads);
        settings->put_StatisticsOption(2);  // statistics, and a VAT where the output allows one
    }
    ComPtr<IRasterDataset> saved;
    auto start = std::chrono::steady_clock::now();
    LONG hr = save(function.Get(), nullptr, name.Get(), environment.Get(), &saved, hostCopy);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (FAILED(hr) || !saved) {
        std::fprintf(stderr, "calc: saving failed with %s\n", Hex(hr).c_str());
        return 1;
    }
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
    std::printf("saved %s in %s s (%d tasks)\n", out.string().c_str(), Number(seconds).c_str(), threads);
    return 0;
}

}  // namespace

DALKHOST_COMMAND("calc", "calc OUT = A OP B [--threads N] [--host-copy]",
                 "local map algebra (+ - * /) saved through a function raster dataset", RunCalc);
