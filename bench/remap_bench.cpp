// Number remap lookups, as the pixel filter's remap strategies do them once per attribute
// row: remaps of 10 to 10^5 touching ranges, looked up at random values inside and outside
// them. The valid list is searched by halves; the same ranges plus one overlapping range
// make the list invalid, which is scanned in order as a plain reading of the lookup rule
// would scan every list: the ratio between the two is what the search by halves buys.
// Also the order of building: adding every entry then looking up, against a lookup after
// each add (every add makes the next lookup sort again).
#include "filters/remap_interfaces.h"

#include "platform/tolvek/create_instance.h"
#include "server/class_map.h"
#include "server/module.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

namespace {

ComPtr<INumberRemap> NewRemap() {
    [[maybe_unused]] static const HRESULT loaded = ::DllCanUnloadNow();  // keeps the library linked in
    ComPtr<INumberRemap> remap;
    YbCreateInstance(dalk::kClsidNumberRemap, nullptr, 23, uuidof<INumberRemap>(), remap.AsVoid());
    return remap;
}

ComPtr<INumberRemap> Ranges(int64_t count, bool overlapping) {
    auto remap = NewRemap();
    for (int64_t i = 0; i < count; ++i)
        remap->MapRange(static_cast<double>(i) * 10.0, static_cast<double>(i) * 10.0 + 10.0, static_cast<LONG>(i));
    if (overlapping) remap->MapRange(-5.0, 5.0, -1);
    LONG out = 0;
    VARIANT_BOOL noData = 0;
    remap->Lookup(0.0, &out, &noData);  // validates (and sorts) once
    return remap;
}

std::vector<double> Probes(int64_t count) {
    std::mt19937_64 random(42);
    std::uniform_real_distribution<double> value(-10.0, static_cast<double>(count) * 10.0 + 10.0);
    std::vector<double> probes(4096);
    for (double& v : probes) v = value(random);
    return probes;
}

void Lookup(benchmark::State& state, bool overlapping) {
    auto remap = Ranges(state.range(0), overlapping);
    std::vector<double> probes = Probes(state.range(0));
    size_t next = 0;
    int64_t found = 0;
    for (auto _ : state) {
        LONG out = 0;
        VARIANT_BOOL noData = 0;
        found += remap->Lookup(probes[next], &out, &noData) == S_OK;
        next = (next + 1) % probes.size();
        benchmark::DoNotOptimize(out);
    }
    benchmark::DoNotOptimize(found);
    state.SetItemsProcessed(state.iterations());
}

void BM_LookupValidList(benchmark::State& state) { Lookup(state, false); }
void BM_LookupInvalidListScanned(benchmark::State& state) { Lookup(state, true); }
BENCHMARK(BM_LookupValidList)->Arg(10)->Arg(1000)->Arg(100000);
BENCHMARK(BM_LookupInvalidListScanned)->Arg(10)->Arg(1000)->Arg(100000);

void BuildThenQuery(benchmark::State& state, bool interleaved) {
    const int64_t count = state.range(0);
    for (auto _ : state) {
        auto remap = NewRemap();
        LONG out = 0;
        VARIANT_BOOL noData = 0;
        for (int64_t i = count; i > 0; --i) {  // added in descending order: each sort has work to do
            remap->MapRange(static_cast<double>(i) * 10.0, static_cast<double>(i) * 10.0 + 10.0, static_cast<LONG>(i));
            if (interleaved) remap->Lookup(5.0, &out, &noData);
        }
        for (int64_t i = 0; i < count; ++i) remap->Lookup(static_cast<double>(i) * 10.0 + 5.0, &out, &noData);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations() * count);
}

void BM_AddAllThenLookup(benchmark::State& state) { BuildThenQuery(state, false); }
void BM_LookupAfterEachAdd(benchmark::State& state) { BuildThenQuery(state, true); }
BENCHMARK(BM_AddAllThenLookup)->Arg(100)->Arg(2000);
BENCHMARK(BM_LookupAfterEachAdd)->Arg(100)->Arg(2000);

}  // namespace

BENCHMARK_MAIN();
