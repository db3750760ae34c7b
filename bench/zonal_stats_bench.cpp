// Zonal statistics: the per-cell kernel on one thread against a plain per-zone loop (the
// "within 2x of a single-threaded reference" goal), for 100, 1000 and 10,000 zones, with the
// coarse summary (count, mean, min, max, std) and the fine one (plus median), in both NoData
// modes (ignored, or a zone with one has no result) and with values without NoData or with
// NoData on ~1 % of cells. Data: a 2048 x 2048 block of uniform float values and Int32
// rectangle or Voronoi zones.
#include "zonal/zonal_kernels.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr int32_t kSide = 2048;

struct Data {
    std::vector<int32_t> zones;
    std::vector<float> values;
    std::vector<uint8_t> mask;       // all cells valid
    std::vector<uint8_t> valueMask;  // as mask, or ~1 % of cells NoData
    ZoneMap map;
    int32_t zoneCount = 0;
};

enum Shape { kRect = 0, kVoronoi = 1 };

// zoneCount zones on a grid of columns x rows close to the raster's shape: the rectangles
// of the grid, or the Voronoi cells of one jittered seed per rectangle (nearest of the
// nine seeds around, so every zone is one patch).
const Data& DataFor(int32_t zoneCount, int shape, bool noData) {
    static std::vector<std::pair<std::array<int32_t, 3>, Data>> cache;
    const std::array<int32_t, 3> key{zoneCount, shape, noData ? 1 : 0};
    for (auto& [k, d] : cache)
        if (k == key) return d;
    Data d;
    const int32_t columns = static_cast<int32_t>(std::lround(std::sqrt(double(zoneCount))));
    const int32_t rows = zoneCount / columns;
    d.zoneCount = columns * rows;
    d.zones.resize(size_t(kSide) * kSide);
    d.values.resize(d.zones.size());
    std::mt19937 rng(1);
    std::uniform_real_distribution<float> dist(0.0f, 1000.0f);
    std::uniform_real_distribution<double> jitter(0.1, 0.9);
    const double sx = double(kSide) / columns, sy = double(kSide) / rows;
    std::vector<double> seedX(size_t(d.zoneCount)), seedY(size_t(d.zoneCount));
    for (int32_t z = 0; z < d.zoneCount; ++z) {
        seedX[size_t(z)] = (z % columns + jitter(rng)) * sx;
        seedY[size_t(z)] = (z / columns + jitter(rng)) * sy;
    }
    for (int32_t r = 0; r < kSide; ++r)
        for (int32_t c = 0; c < kSide; ++c) {
            const int32_t gr = r * rows / kSide, gc = c * columns / kSide;
            int32_t zone = gr * columns + gc;
            if (shape == kVoronoi) {
                double best = DBL_MAX;
                for (int32_t nr = std::max(0, gr - 1); nr <= std::min(rows - 1, gr + 1); ++nr)
                    for (int32_t nc = std::max(0, gc - 1); nc <= std::min(columns - 1, gc + 1); ++nc) {
                        const int32_t z = nr * columns + nc;
                        const double dx = c + 0.5 - seedX[size_t(z)], dy = r + 0.5 - seedY[size_t(z)];
                        if (dx * dx + dy * dy < best) best = dx * dx + dy * dy, zone = z;
                    }
            }
            d.zones[size_t(r) * kSide + c] = zone;
            d.values[size_t(r) * kSide + c] = dist(rng);
        }
    d.mask.assign((d.zones.size() + 7) / 8, 0xFF);
    d.valueMask = d.mask;
    if (noData) {
        std::uniform_int_distribution<size_t> cell(0, d.zones.size() - 1);
        for (size_t k = 0; k < d.zones.size() / 100; ++k) {
            const size_t i = cell(rng);
            d.valueMask[i >> 3] &= static_cast<uint8_t>(~(0x80u >> (i & 7)));
        }
    }
    for (int32_t z = 0; z < d.zoneCount; ++z) d.map[z] = z;
    cache.emplace_back(key, std::move(d));
    return cache.back().second;
}

// Arguments: zones, fine summary, default NoData mode, NoData cells, Voronoi zones.
const Data& DataOf(const benchmark::State& state) {
    return DataFor(static_cast<int32_t>(state.range(0)), static_cast<int>(state.range(4)), state.range(3) != 0);
}

std::string LabelOf(const benchmark::State& state) {
    return std::string(state.range(1) ? "fine" : "coarse") + (state.range(2) ? ", default mode" : ", NoData ignored") +
           (state.range(3) ? ", 1% NoData" : ", no NoData") + (state.range(4) ? ", Voronoi" : ", rect");
}

void BM_ZonalKernel(benchmark::State& state) {
    const Data& d = DataOf(state);
    const double epsilon = state.range(1) ? 1e-6 : 0.2;
    const ZonalPlane zone{d.zones.data(), d.mask.data(), kSide, kSide, 8};
    const ZonalPlane value{d.values.data(), d.valueMask.data(), kSide, kSide, 9};
    for (auto _ : state) {
        ZonalAccumulationState acc;
        acc.ignoreNoData = state.range(2) == 0;
        acc.zoneMap = &d.map;
        acc.zoneValid.assign(d.zoneCount, true);
        acc.linearAccumulators.assign(d.zoneCount, ZoneAccumulator(epsilon));
        AccumulateZonalBand(0, kAllRows, zone, value, acc);
        for (auto& a : acc.linearAccumulators) a.summary.Flush();
        benchmark::DoNotOptimize(acc.linearAccumulators.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide);
    state.SetLabel(LabelOf(state));
}

// The same block fed 15 times into one set of accumulators: as many values per zone as an
// 8000 x 8000 raster gives, so the summaries reach the age they have in a real run (young
// summaries, a few hundred values, flush in a costlier way than old ones).
void BM_ZonalKernelAged(benchmark::State& state) {
    constexpr int kPasses = 15;
    const Data& d = DataOf(state);
    const double epsilon = state.range(1) ? 1e-6 : 0.2;
    const ZonalPlane zone{d.zones.data(), d.mask.data(), kSide, kSide, 8};
    const ZonalPlane value{d.values.data(), d.valueMask.data(), kSide, kSide, 9};
    for (auto _ : state) {
        ZonalAccumulationState acc;
        acc.ignoreNoData = state.range(2) == 0;
        acc.zoneMap = &d.map;
        acc.zoneValid.assign(d.zoneCount, true);
        acc.linearAccumulators.assign(d.zoneCount, ZoneAccumulator(epsilon));
        for (int pass = 0; pass < kPasses; ++pass) AccumulateZonalBand(0, kAllRows, zone, value, acc);
        for (auto& a : acc.linearAccumulators) a.summary.Flush();
        benchmark::DoNotOptimize(acc.linearAccumulators.data());
    }
    state.SetItemsProcessed(state.iterations() * int64_t(kSide) * kSide * kPasses);
    state.SetLabel(LabelOf(state));
}

// The plain loop a user would write: dense per-zone count, sum, sum of squares, min, max.
void BM_PlainPerZoneLoop(benchmark::State& state) {
    const Data& d = DataFor(static_cast<int32_t>(state.range(0)), static_cast<int>(state.range(1)), false);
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

BENCHMARK(BM_ZonalKernel)->ArgsProduct({{100, 1000, 10000}, {0, 1}, {0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZonalKernelAged)->ArgsProduct({{100, 1000, 10000}, {0}, {0, 1}, {0, 1}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainPerZoneLoop)->ArgsProduct({{100, 1000, 10000}, {0, 1}})->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
