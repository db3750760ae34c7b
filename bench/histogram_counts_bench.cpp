// The engine's zone x class counter (HSTgridCounts64) over 8000 x 8000 Int32 grids: classes
// 1..100 and zones 1..1000, with 1 and 8 counting workers. Both grids are written once to
// $TMPDIR (tiled 256 x 256, uncompressed) and removed at the end.
//
// With HISTOGRAM_COUNT="CLASSES ZONES" it counts those two grids once (zones and classes
// 1..1000, 1..100, every worker) and prints "zone class count" for every non-zero count, as
// GRASS r.stats -c -n does; bench/histogram_vs_grass.sh races the two on that.
#include "platform/legacy/velkor/histogram_counts.h"
#include "platform/legacy/velkor/velkor.h"

#include <benchmark/benchmark.h>
#include <cpl_error.h>
#include <gdal.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kSide = 8000;

// An unset and an empty TMPDIR both give /tmp.
std::string Folder() {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp");
}

// Fills the grid with values from low to low + count - 1: low 1 and count 100 give 1..100. The
// fixed seed makes each run count the same cells.
bool WriteGrid(const std::string& path, int32_t low, int32_t count, uint32_t seed) {
    GDALDriverH driver = GDALGetDriverByName("GTiff");
    if (!driver) return false;
    const char* options[] = {"TILED=YES", "BLOCKXSIZE=256", "BLOCKYSIZE=256", nullptr};
    GDALDatasetH dataset = GDALCreate(driver, path.c_str(), kSide, kSide, 1, GDT_Int32, const_cast<char**>(options));
    if (!dataset) return false;
    // The top left corner is (0, 80000) and cells are 10 units wide, with a negative row step
    // because rows run downwards.
    double transform[6] = {0, 10, 0, kSide * 10.0, 0, -10};
    bool ok = GDALSetGeoTransform(dataset, transform) == CE_None;
    GDALRasterBandH band = GDALGetRasterBand(dataset, 1);
    ok = ok && GDALSetRasterNoDataValue(band, -2147483647.0) == CE_None;
    std::mt19937 random(seed);
    std::vector<int32_t> row(kSide);
    for (int32_t y = 0; ok && y < kSide; ++y) {
        for (int32_t& cell : row) cell = low + static_cast<int32_t>(random() % static_cast<uint32_t>(count));
        ok = GDALRasterIO(band, GF_Write, 0, y, kSide, 1, row.data(), kSide, 1, GDT_Int32, 0, 0) == CE_None;
    }
    // GDALClose flushes blocks still in the cache, so a write can fail as late as here. Clearing
    // the error state first means that the test after it sees errors of the close alone; earlier
    // ones are already in ok.
    CPLErrorReset();
    GDALClose(dataset);
    return ok && CPLGetLastErrorType() < CE_Failure;
}

struct Files {
    std::string classes = Folder() + "/histogram_bench_classes.tif";
    std::string zones = Folder() + "/histogram_bench_zones.tif";
    bool ok = false;
    Files() {
        GDALAllRegister();
        ok = WriteGrid(classes, 1, 100, 1) && WriteGrid(zones, 1, 1000, 2);
    }
    ~Files() {
        std::remove(classes.c_str());
        std::remove(zones.c_str());
    }
};

// The grids are written on the first call and removed when the static is destroyed at exit, so the
// runs for 1 and 8 workers share them.
const Files& TheFiles() {
    static Files files;
    return files;
}

void BM_ZoneClassCounts(benchmark::State& state) {
    const Files& files = TheFiles();
    if (!files.ok) {
        state.SkipWithError("the grids could not be written");
        return;
    }
    dalk::eval::SetCountWorkers(static_cast<int32_t>(state.range(0)));
    std::vector<std::vector<int64_t>> rows(1000, std::vector<int64_t>(100));
    // These point into the rows' own storage, so no row may be resized while the table is in use.
    std::vector<int64_t*> pointers;
    for (auto& row : rows) pointers.push_back(row.data());
    for (auto _ : state) {
        // Cleared before each pass so that the total taken after the loop covers the last pass
        // alone.
        for (auto& row : rows) std::fill(row.begin(), row.end(), 0);
        // The pointer table carries no dimensions, so the shape is given before the call: 1000
        // zones by 100 classes, as rows was allocated.
        HSTsetCountShape(1000, 100);
        if (HSTgridCounts64(files.classes.c_str(), -1, 1, files.zones.c_str(), -1, 1, pointers.data()) != 0) {
            state.SkipWithError("the count failed");
            return;
        }
        benchmark::DoNotOptimize(rows[0][0]);
    }
    int64_t total = 0;
    for (const auto& row : rows)
        for (int64_t count : row) total += count;
    // Each cell holds a zone in 1..1000 and a class in 1..100, and none is NoData, so the counts
    // must sum to 8000 x 8000 = 64,000,000.
    if (total != int64_t(kSide) * kSide) state.SkipWithError("the counts do not add up to the cells");
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}
BENCHMARK(BM_ZoneClassCounts)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (const char* files = std::getenv("HISTOGRAM_COUNT")) {
        const std::string both(files);
        // The split is at the first blank, so the classes path cannot contain one, while the zones
        // path may. Without a blank the exit code is 2; a failed count gives 1.
        const size_t blank = both.find(' ');
        if (blank == std::string::npos) return 2;
        GDALAllRegister();
        std::vector<std::vector<int64_t>> rows(1000, std::vector<int64_t>(100));
        std::vector<int64_t*> pointers;
        for (auto& row : rows) pointers.push_back(row.data());
        HSTsetCountShape(1000, 100);
        if (HSTgridCounts64(both.substr(0, blank).c_str(), -1, 1, both.substr(blank + 1).c_str(), -1, 1, pointers.data()) != 0)
            return 1;
        // Index 0 holds value 1, hence the + 1 on both: rows[4][9] prints as zone 5, class 10.
        for (size_t zone = 0; zone < rows.size(); ++zone)
            for (size_t value = 0; value < rows[zone].size(); ++value)
                if (rows[zone][value] > 0)
                    std::printf("%zu %zu %lld\n", zone + 1, value + 1, static_cast<long long>(rows[zone][value]));
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
