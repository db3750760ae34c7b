// krigeCC from 10^4 scattered points onto 1000 x 1000 cells (SAMPLE 12, spherical, given
// parameters, with and without the variance grid), and the single-thread estimate alone
// over one row of the same grid: the share the system solve takes against the I/O.
#include "platform/legacy/velkor/functions/kriging.h"
#include "platform/legacy/velkor/velkor.h"
#include "platform/legacy/velkor/features/feature_source.h"

#include <benchmark/benchmark.h>
#include <gdal.h>
#include <ogr_api.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <random>

namespace {

namespace fs = std::filesystem;
using dalk::kriging::Sample;

// Scatters the points evenly over the 1000 x 1000 square, with heights from a smooth wave plus a
// slight rise along x. The fixed seed gives the shapefile and BM_EstimateRow the same points.
std::vector<Sample> Points() {
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> u(0, 1000);
    std::vector<Sample> samples;
    for (int i = 0; i < 10000; ++i) {
        const double x = u(random), y = u(random);
        samples.push_back({x, y, std::sin(x / 90) * std::cos(y / 70) * 50 + x * 0.01});
    }
    return samples;
}

struct Files {
    fs::path dir;
    std::string points;
    Files() {
        GDALAllRegister();
        // KRIGING_BENCH_KEEP names a folder whose files are kept for the numpy check.
        const char* keep = std::getenv("KRIGING_BENCH_KEEP");
        // An empty variable counts as unset. The flag decides both the folder and whether the
        // destructor deletes it, so a folder named by the user is left in place.
        kept = keep && *keep;
        // The process id keeps runs at the same time out of each other's folder.
        dir = kept ? fs::path(keep) : fs::temp_directory_path() / ("kriging_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        points = (dir / "pts.shp").string();
        GDALDatasetH ds = GDALCreate(dalk::features::VectorDriverFor("shp"), points.c_str(), 0, 0, 0, GDT_Unknown, nullptr);
        OGRLayerH layer = GDALDatasetCreateLayer(ds, "pts", nullptr, wkbPoint, nullptr);
        OGRFieldDefnH field = OGR_Fld_Create("Z", OFTReal);
        OGR_L_CreateField(layer, field, TRUE);
        OGR_Fld_Destroy(field);
        for (const Sample& s : Points()) {
            OGRFeatureH f = OGR_F_Create(OGR_L_GetLayerDefn(layer));
            OGRGeometryH g = OGR_G_CreateGeometry(wkbPoint);
            OGR_G_SetPoint_2D(g, 0, s.x, s.y);
            // This hands the geometry to the feature, so destroying the feature below frees both.
            OGR_F_SetGeometryDirectly(f, g);
            OGR_F_SetFieldDouble(f, 0, s.z);
            if (OGR_L_CreateFeature(layer, f) != OGRERR_NONE) std::abort();
            OGR_F_Destroy(f);
        }
        // Closing writes out what is still buffered; krigeCC then opens the points by path.
        GDALClose(ds);
    }
    ~Files() {
        if (!kept) fs::remove_all(dir);
    }
    bool kept = false;
};

void BM_KrigeCC(benchmark::State& state) {
    // Written once, outside the timed loop, and shared by the runs with and without variance.
    static Files files;
    const bool variance = state.range(0) != 0;
    // The extent of 1000 x 1000 at cell size 1.0 gives the 1,000,000 cells reported as items.
    const double radius[2] = {12, 0}, extent[4] = {0, 0, 1000, 1000};
    for (auto _ : state) {
        // Built anew for each pass because krigeCC gets a pointer it could write through.
        SemivariogramParams params{1, 0, 150, 400, 5, 1};
        const std::string out = (files.dir / "out.tif").string(), var = variance ? (files.dir / "outV.tif").string() : "";
        if (krigeCC(files.points.c_str(), "", out.c_str(), var.c_str(), "", "Z", 2, 1, 0, 1, radius, 1.0, extent, "",
                    &params) != 0)
            state.SkipWithError("krigeCC failed");
    }
    state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_KrigeCC)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);

// Times the estimates alone: the points and the Kriger are made before the loop, and no file is
// touched.
void BM_EstimateRow(benchmark::State& state) {
    static const std::vector<Sample> samples = Points();
    const dalk::kriging::Kriger kriger(samples, {1, 150, 400, 5}, 0, {true, 12, 0});
    dalk::kriging::Workspace work;
    for (auto _ : state) {
        double sum = 0;
        for (int column = 0; column < 1000; ++column) {
            double value = 0, variance = 0;
            // Estimates at cell centres: column 0 lies at x = 0.5 and column 999 at 999.5, all in
            // the row centred on y = 500.5.
            kriger.Estimate(column + 0.5, 500.5, value, variance, work);
            sum += value;
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_EstimateRow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
