// Zonal statistics: the per-cell kernel on one thread against a plain per-zone loop (the
// "within 2x of a single-threaded reference" goal), for 100, 1000 and 10,000 rectangle
// zones, with the coarse summary (count, mean, min, max, std) and the fine one (plus
// median). Data: a 2048 x 2048 block of uniform float values and Int32 rectangle zones.
#include "zonal/zonal_kernels.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <random>
#include <vector>

namespace {

constexpr int32_t kSide = 2048;

struct Data {
    std::vector<int32_t> zones;
    std::vector<float> values;
    std::vector<uint8_t> mask;
    ZoneMap map;
    int32_t zoneCount = 0;
};

// zoneCount rectangles in a grid of columns x rows close to the raster's shape.
const Data& DataFor(int32_t zoneCount) {
    static std::vector<std::pair<int32_t, Data>> cache;
    for (auto& [n, d] : cache)
        if (n == zoneCount) return d;
    Data d;
    const int32_t columns = static_cast<int32_t>(std::lround(std::sqrt(double(zoneCount))));
    const int32_t rows = zoneCount / columns;
    d.zoneCount = columns * rows;
    d.zones.resize(size_t(kSide) * kSide);
    d.values.resize(d.zones.size());
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(0.0f, 1000.0f);
    for (int32_t r = 0; r < kSide; ++r)
        for (int32_t c = 0; c < kSide; ++c) {
            d.zones[size_t(r) * kSide + c] = (r * rows / kSide) * columns + (c * columns / kSide);
            d.values[size_t(r) * kSide + c] = dist(rng);
        }
    d.mask.assign((d.zones.size() + 7) / 8, 0xFF);
    for (int32_t z = 0; z < d.zoneCount; ++z) d.map[z] = z;
    cache.emplace_back(zoneCount, std::move(d));
    return cache.back().second;
}

void BM_ZonalKernel(benchmark::State& state) {
    const Data& d = DataFor(static_cast<int32_t>(state.range(0)));
    const double epsilon = state.range(1) ? 1e-6 : 0.2;
    const ZonalPlane zone{d.zones.data(), d.mask.data(), kSide, kSide, 8};
    const ZonalPlane value{d.values.data(), d.mask.data(), kSide, kSide, 9};
    for (auto _ : state) {
        ZonalAccumulationState acc;
        acc.zoneMap = &d.map;
        acc.zoneValid.assign(d.zoneCount, true);
        acc.linearAccumulators.assign(d.zoneCount, ZoneAccumulator(epsilon));
        AccumulateZonalBand(0, kAllRows, zone, value, acc);
        for (auto& a : acc.linearAccumulators) a.summary.Flush();
        benchmark::DoNotOptimize(acc.linearAccumulators.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
    state.SetLabel(state.range(1) ? "fine summary (median)" : "coarse summary");
}

// The same block fed 15 times into one set of accumulators: as many values per zone as an
// 8000 x 8000 raster gives, so the summaries reach the age they have in a real run (young
// summaries, a few hundred values, flush in a costlier way than old ones).
void BM_ZonalKernelAged(benchmark::State& state) {
    constexpr int kPasses = 15;
    const Data& d = DataFor(static_cast<int32_t>(state.range(0)));
    const double epsilon = state.range(1) ? 1e-6 : 0.2;
    const ZonalPlane zone{d.zones.data(), d.mask.data(), kSide, kSide, 8};
    const ZonalPlane value{d.values.data(), d.mask.data(), kSide, kSide, 9};
    for (auto _ : state) {
        ZonalAccumulationState acc;
        acc.zoneMap = &d.map;
        acc.zoneValid.assign(d.zoneCount, true);
        acc.linearAccumulators.assign(d.zoneCount, ZoneAccumulator(epsilon));
        for (int pass = 0; pass < kPasses; ++pass) AccumulateZonalBand(0, kAllRows, zone, value, acc);
        for (auto& a : acc.linearAccumulators) a.summary.Flush();
        benchmark::DoNotOptimize(acc.linearAccumulators.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide * kPasses);
    state.SetLabel(state.range(1) ? "fine summary (median)" : "coarse summary");
}

// The plain loop a user would write: dense per-zone count, sum, sum of squares, min, max.
void BM_PlainPerZoneLoop(benchmark::State& state) {
    const Data& d = DataFor(static_cast<int32_t>(state.range(0)));
    for (auto _ : state) {
        std::vector<double> sum(d.zoneCount), sumSq(d.zoneCount), lo(d.zoneCount, DBL_MAX), hi(d.zoneCount, -DBL_MAX);
        std::vector<uint64_t> count(d.zoneCount);
        for (size_t k = 0; k < d.zones.size(); ++k) {
            const int32_t z = d.zones[k];
            const double v = d.values[k];
            ++count[z];
            sum[z] += v;
            sumSq[z] += v * v;
            lo[z] = std::min(lo[z], v);
            hi[z] = std::max(hi[z], v);
        }
        benchmark::DoNotOptimize(sum.data());
        benchmark::DoNotOptimize(count.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
}

BENCHMARK(BM_ZonalKernel)->ArgsProduct({{100, 1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZonalKernelAged)->ArgsProduct({{100, 1000, 10000}, {0}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPerZoneLoop)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
