// The cell count of a wedge neighbourhood: the library counts row by row (a few halvings per
// row), against the plain reading of the rule, one angle per cell of the square grid, which
// the count did before. Both give the same number; the ratio is what counting by rows buys.
#include "filters/raster_neighborhood.h"

#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "server/module.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

namespace {

ComPtr<IRasterNeighborhoodPrivate> Wedge(double radius) {
    [[maybe_unused]] static const HRESULT loaded = ::DllCanUnloadNow();  // keeps the library linked in
    ComPtr<IRasterNeighborhood> nbr;
    YbCreateInstance(dalk::kClsidRasterNeighborhood, nullptr, 23, uuidof<IRasterNeighborhood>(), nbr.AsVoid());
    nbr->SetWedge(radius, 0, 90, dalk::kNbrCells);
    ComPtr<IRasterNeighborhoodPrivate> priv;
    nbr.As(priv);
    return priv;
}

// Every cell of the (2k + 1)^2 grid tested for itself.
int64_t EveryCell(int64_t k, double start, double end) {
    if (start >= end) end += 360.0;
    int64_t total = 0;
    for (int64_t dy = -k; dy <= k; ++dy)
        for (int64_t dx = -k; dx <= k; ++dx) {
            if (dx * dx + dy * dy > k * k) continue;
            double a = start;
            if (dx == 0 && dy != 0) a = dy < 0 ? 90.0 : 270.0;
            else if (dx != 0) a = std::fmod(std::atan2(double(-dy), double(dx)) * 180.0 / M_PI + 360.0, 360.0);
            auto in = [&](double v) { return v >= start && v <= end; };
            total += in(a) || in(a + 360.0) || in(a - 360.0);
        }
    return total;
}

void ByRows(benchmark::State& state) {
    auto wedge = Wedge(double(state.range(0)));
    for (auto _ : state) {
        LONG count = 0;
        wedge->GetCellCount(1, &count);
        benchmark::DoNotOptimize(count);
    }
}

void ByCells(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(EveryCell(state.range(0), 0, 90));
}

BENCHMARK(ByRows)->Arg(200)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond);
BENCHMARK(ByCells)->Arg(200)->Arg(2000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
