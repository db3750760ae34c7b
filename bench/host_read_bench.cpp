// Reading an 8000 x 8000 float32 GeoTIFF (256 x 256 tiles) block by block: through the host
// cursor into pixel blocks (validity masks included), against GDALRasterIO of the same
// blocks into one reused buffer. The host's share is the cursor, the raster view and the
// mask scan; the goal is at most 10 % over GDAL. Prints both times and the ratio.
//
// Data: $DALK_BENCH_DATA/values_f32.tif from bench/make_data.py when it exists, else a
// file of that shape made once under the temporary folder.
#include "platform/bexhold/raster_stream.h"
#include "platform/com/stream.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"
#include "platform/tolvek/create_instance.h"

#include <benchmark/benchmark.h>
#include <gdal_priv.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr int kSize = 8000;
constexpr int kTile = 256;

// Gives the path of the raster to read, or an empty string when it could not be made; the
// benchmarks test for that and skip.
std::string DataFile() {
    if (const char* dir = std::getenv("DALK_BENCH_DATA")) {
        std::string path = std::string(dir) + "/values_f32.tif";
        if (std::filesystem::exists(path)) return path;
    }
    std::string path = (std::filesystem::temp_directory_path() / "dalk_host_read_bench_f32.tif").string();
    if (std::filesystem::exists(path)) return path;
    dalk::host::RasterSpec layout;
    layout.width = layout.height = kSize;
    layout.pixelType = PT_FLOAT;
    layout.blockWidth = layout.blockHeight = kTile;
    layout.noData = -9999.0;
    layout.cellSize = 10.0;
    layout.top = kSize * 10.0;
    ComPtr<IRasterDataset> ds;
    // Written under a temporary name and renamed only when complete, so that the exists test above
    // does not take a half-written raster from an interrupted run for a finished one.
    if (FAILED(dalk::host::CreateGeoTiffDataset(path + ".tmp", layout, &ds))) return {};
    auto* gdal = static_cast<GDALDataset*>(dalk::host::GdalDatasetOf(ds.Get()));
    std::vector<float> row(kSize);
    uint32_t state = 1;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            // Unsigned arithmetic wraps at 2^32, and the fixed start value gives the same raster
            // each time it is made.
            state = state * 1664525u + 1013904223u;
            // A top byte of 0, 1 or 2 out of 256 makes about 1.2 % of the cells NoData. The others
            // scale the upper 24 bits, which a float holds exactly, to below 1000; since their top
            // byte is at least 3, the smallest is 3 / 256 * 1000, about 11.7.
            row[size_t(x)] = (state >> 24) < 3 ? -9999.0f : float(state >> 8) / 16777216.0f * 1000.0f;
        }
        if (gdal->GetRasterBand(1)->RasterIO(GF_Write, 0, y, kSize, 1, row.data(), kSize, 1, GDT_Float32, 0, 0, nullptr) != CE_None)
            return {};
    }
    ds = nullptr;  // the last reference closes the GDAL dataset, which flushes it
    std::filesystem::rename(path + ".tmp", path);
    return path;
}

// The static keeps the path after the first call, so a missing raster is created once and later
// calls cost next to nothing.
const std::string& File() {
    static const std::string path = DataFile();
    return path;
}

void BM_HostCursor(benchmark::State& state) {
    ComPtr<IRasterDataset> ds;
    if (File().empty() || FAILED(dalk::host::OpenRasterDataset(File(), &ds))) {
        state.SkipWithError("no benchmark raster");
        return;
    }
    ComPtr<IRaster> raster = dalk::host::DefaultRaster(ds.Get());
    ComPtr<IRasterCursorSetup> setup;
    YbCreateInstance(dalk::host::CLSID_RasterCursor, nullptr, 23, uuidof<IRasterCursorSetup>(), setup.AsVoid());
    ComPtr<IRasterCursor> cursor = setup.As<IRasterCursor>();
    auto blockSize = dalk::host::CreatePnt(kTile, kTile);
    int64_t valid = 0;
    for (auto _ : state) {
        // Each pass starts the cursor over, as the pass before ran it to the end of the raster.
        setup->Init(raster.Get(), blockSize.Get());
        // After Init the cursor already stands on the first block, so the block is used before
        // Next moves on; testing Next first would skip it.
        do {
            ComPtr<IPixelBlock> block;
            cursor->get_PixelBlock(&block);
            ComPtr<IPixelBlock3> b3 = block.As<IPixelBlock3>();
            dalk::VariantHolder mask;
            b3->get_NoDataMaskByRef(0, &mask);
            // Adds the top bit of the first mask byte, 0 or 1 per block. That makes each pass
            // fetch the mask, and the sum gives DoNotOptimize a result that depends on it.
            valid += static_cast<const uint8_t*>(dalk::host::PlaneArrayOf(mask)->pvData)[0] >> 7;
        } while (cursor->Next(nullptr) == S_OK);
    }
    benchmark::DoNotOptimize(valid);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

void BM_GdalRasterIO(benchmark::State& state) {
    // GDAL can open the file only once its drivers are registered.
    GDALAllRegister();
    GDALDataset* ds = File().empty() ? nullptr : GDALDataset::Open(File().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
    if (!ds) {
        state.SkipWithError("no benchmark raster");
        return;
    }
    GDALRasterBand* band = ds->GetRasterBand(1);
    std::vector<float> buffer(size_t(kTile) * kTile);
    float sink = 0;
    for (auto _ : state) {
        for (int y = 0; y < kSize; y += kTile)
            for (int x = 0; x < kSize; x += kTile) {
                // 8000 is 31 x 256 + 64, so the last block of each row and column is cut to 64
                // cells; RasterIO rejects a window that reaches outside the raster.
                int w = std::min(kTile, kSize - x), h = std::min(kTile, kSize - y);
                if (band->RasterIO(GF_Read, x, y, w, h, buffer.data(), w, h, GDT_Float32, 0, 0, nullptr) != CE_None) {
                    state.SkipWithError("read failed");
                    break;
                }
                sink += buffer[0];
            }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
    GDALClose(ds);
}

// The parallel tools' pattern: every 2048 x 2048 block re-creates its raster from a stream
// (its own GDAL handle) and reads once; Arg 0 reads into one reused pixel block, Arg 1 into
// a fresh block each time.
constexpr int kBigBlock = 2048;

// Saves the raster to a memory stream once, before the timing, then rebuilds it from there for
// each block. The loop thus measures load, read and mask, but not the save.
void BM_ReloadedBlocks(benchmark::State& state) {
    ComPtr<IRasterDataset> ds;
    if (File().empty() || FAILED(dalk::host::OpenRasterDataset(File(), &ds))) {
        state.SkipWithError("no benchmark raster");
        return;
    }
    ComPtr<IRaster> raster = dalk::host::DefaultRaster(ds.Get());
    ComPtr<IStream> stream;
    if (FAILED(dalk::CreateMemoryStream(stream.GetAddressOf())) || FAILED(SaveRaster(stream.Get(), raster.Get(), false, 1))) {
        state.SkipWithError("cannot save the raster");
        return;
    }
    const bool freshBlocks = state.range(0) != 0;
    auto size = dalk::host::CreatePnt(kBigBlock, kBigBlock);
    ComPtr<IPixelBlock> reused;
    // Made from the original raster, yet filled by each reloaded one.
    raster->CreatePixelBlock(size.Get(), reused.GetAddressOf());
    int64_t valid = 0;
    for (auto _ : state) {
        for (int y = 0; y < kSize; y += kBigBlock)
            for (int x = 0; x < kSize; x += kBigBlock) {
                LARGE_INTEGER start{};
                // Loading moves the stream position on, so it goes back to the start before each
                // load.
                stream->Seek(start, 0, nullptr);
                ComPtr<IRaster> loaded;
                if (FAILED(LoadRaster(stream.Get(), loaded.GetAddressOf()))) {
                    state.SkipWithError("cannot load the raster");
                    return;
                }
                // This copies the pointer, not the block. Setting it to null below drops one
                // reference only, and reused stays alive for later passes.
                ComPtr<IPixelBlock> block = reused;
                if (freshBlocks) {
                    block = nullptr;
                    loaded->CreatePixelBlock(size.Get(), block.GetAddressOf());
                }
                // The block keeps its full 2048 x 2048 size at the right and bottom edges, where
                // only 8000 - 3 x 2048 = 1856 cells of the raster remain.
                if (FAILED(loaded->Read(dalk::host::CreatePnt(x, y).Get(), block.Get()))) {
                    state.SkipWithError("read failed");
                    return;
                }
                ComPtr<IPixelBlock3> b3 = block.As<IPixelBlock3>();
                dalk::VariantHolder mask;
                b3->get_NoDataMaskByRef(0, &mask);
                valid += static_cast<const uint8_t*>(dalk::host::PlaneArrayOf(mask)->pvData)[0] >> 7;
            }
    }
    benchmark::DoNotOptimize(valid);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

// GDAL's side of that pattern: open, read the block into one reused buffer, close.
void BM_GdalOpenPerBlock(benchmark::State& state) {
    GDALAllRegister();
    if (File().empty()) {
        state.SkipWithError("no benchmark raster");
        return;
    }
    std::vector<float> buffer(size_t(kBigBlock) * kBigBlock);
    float sink = 0;
    for (auto _ : state) {
        for (int y = 0; y < kSize; y += kBigBlock)
            for (int x = 0; x < kSize; x += kBigBlock) {
                // Opened anew for each block on purpose: the cost of a handle per block is what
                // BM_ReloadedBlocks is compared with.
                GDALDataset* ds = GDALDataset::Open(File().c_str(), GDAL_OF_RASTER | GDAL_OF_READONLY);
                if (!ds) {
                    state.SkipWithError("cannot open the raster");
                    return;
                }
                int w = std::min(kBigBlock, kSize - x), h = std::min(kBigBlock, kSize - y);
                // The line spacing is fixed at 2048 x 4 = 8192 bytes, so the rows of a clipped
                // block, 1856 cells wide, land where those of a full block would.
                CPLErr err = ds->GetRasterBand(1)->RasterIO(GF_Read, x, y, w, h, buffer.data(), w, h, GDT_Float32, 0,
                                                            int64_t(kBigBlock) * 4, nullptr);
                // Closed before the result is tested, so that the error return does not leave the
                // dataset open.
                GDALClose(ds);
                if (err != CE_None) {
                    state.SkipWithError("read failed");
                    return;
                }
                sink += buffer[0];
            }
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(state.iterations() * int64_t(kSize) * kSize);
}

// Wall time is used so that waiting for the disk and work on other threads count too. The five
// repetitions give RatioReporter several times to take the fastest from.
BENCHMARK(BM_GdalOpenPerBlock)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_ReloadedBlocks)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_GdalRasterIO)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->UseRealTime();
BENCHMARK(BM_HostCursor)->Unit(benchmark::kMillisecond)->MinTime(1.0)->Repetitions(5)->UseRealTime();

// Keeps the real time per iteration of each benchmark to print the ratio at the end.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        // The fastest repetition of each: the machine is shared, and noise only slows runs.
        for (const Run& run : runs) {
            // With repetitions the library also reports aggregates such as the mean and standard
            // deviation. Those are no measured passes, and a small deviation would win as the
            // fastest time.
            if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
            // The time comes in the unit set at registration, milliseconds for all four
            // benchmarks, which is what main prints.
            double t = run.GetAdjustedRealTime();
            std::string name = run.run_name.function_name;
            // Builds the keys that main looks up, such as "BM_ReloadedBlocks/1"; a benchmark
            // without arguments keeps its bare name. Renaming a benchmark function means changing
            // the string there as well.
            if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
            // emplace leaves an existing entry alone, so the first repetition sets the time and
            // later ones can only lower it.
            auto [it, fresh] = times.emplace(name, t);
            if (!fresh && t < it->second) it->second = t;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    File();  // make the data before timing anything
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    // Zero means no time was recorded, because a filter left the benchmark out or it failed. The
    // ratios are printed only when both their sides are above zero, which also rules out a
    // division by zero.
    double gdal = 0, host = 0, gdalOpen = 0, reloaded = 0, reloadedFresh = 0;
    for (const auto& [name, t] : reporter.times) {
        if (name == "BM_GdalRasterIO") gdal = t;
        if (name == "BM_HostCursor") host = t;
        if (name == "BM_GdalOpenPerBlock") gdalOpen = t;
        if (name == "BM_ReloadedBlocks/0") reloaded = t;
        if (name == "BM_ReloadedBlocks/1") reloadedFresh = t;
    }
    if (gdal > 0 && host > 0)
        std::printf("host cursor %.1f ms, GDALRasterIO %.1f ms per pass (fastest of the repetitions): ratio %.3f (goal <= 1.10)\n", host, gdal, host / gdal);
    if (gdalOpen > 0 && reloaded > 0)
        std::printf("reloaded raster per block %.1f ms (fresh blocks %.1f ms), GDAL open per block %.1f ms: ratio %.3f\n",
                    reloaded, reloadedFresh, gdalOpen, reloaded / gdalOpen);
    benchmark::Shutdown();
    return 0;
}
