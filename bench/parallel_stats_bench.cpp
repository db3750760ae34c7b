// Kernel scaling of the statistics task: cells per second of PBStatsHistoTaskImpl::Execute
// over one in-memory block of 8192 x 512 cells (all valid, random values), for each cell
// type, statistics only, histogram only and both, at 1, 2, 4, 8 and all threads. The block
// protocol is the drivers' own: assign on the first task, run n tasks, wait.
//
// The per-core figure to compare with is a plain loop over the same cells that adds the
// value and its square and keeps the minimum and maximum (BM_PlainLoop), which is what a
// user's hand-written statistics would cost without compensated sums.
#include "parallel/stats_task_factory.h"
#include "parallel/task_pool.h"
#include "platform/com/variant.h"
#include "platform/host/host.h"

#include <benchmark/benchmark.h>

#include <cfloat>
#include <cstring>
#include <random>

namespace {

using namespace Vu;

constexpr LONG kCols = 8192, kRows = 512;

template <class T> constexpr rstPixelType kType = PT_UNKNOWN;
template <> constexpr rstPixelType kType<uint8_t> = PT_UCHAR;
template <> constexpr rstPixelType kType<int16_t> = PT_SHORT;
template <> constexpr rstPixelType kType<int32_t> = PT_LONG;
template <> constexpr rstPixelType kType<float> = PT_FLOAT;
template <> constexpr rstPixelType kType<double> = PT_DOUBLE;

template <class T>
ComPtr<IPixelBlock3> RandomBlock() {
    ComPtr<IPixelBlock3> block = dalk::host::CreatePixelBlock(kCols, kRows, kType<T>, 1);
    dalk::VariantHolder v;
    block->get_PixelDataByRef(0, &v);
    T* cells = static_cast<T*>(dalk::host::PlaneArrayOf(v)->pvData);
    std::mt19937_64 rng(1);
    for (size_t i = 0; i < size_t{kCols} * kRows; ++i) {
        if constexpr (std::is_floating_point_v<T>) cells[i] = static_cast<T>(std::uniform_real_distribution<double>(-1e3, 1e3)(rng));
        else if constexpr (sizeof(T) == 4) cells[i] = static_cast<T>(rng() % 50000);  // stays under the unique-value limit
        else cells[i] = static_cast<T>(rng());
    }
    return block;
}

enum Kind { kStats = 0, kHisto = 1, kBoth = 2 };

template <class T>
void BM_StatsTask(benchmark::State& state) {
    const Kind kind = static_cast<Kind>(state.range(0));
    const LONG threads = static_cast<LONG>(state.range(1));
    auto block = RandomBlock<T>();
    StatsTaskList stats;
    FilterTaskList filters;
    if (kind == kStats) PBStatsHistoTask::s_MakePBStatsTasks(threads, 1, kRows, kCols, kType<T>, stats, filters);
    if (kind == kHisto) PBStatsHistoTask::s_MakePBHistoTasks(threads, 1, kRows, kCols, kType<T>, stats, filters);
    if (kind == kBoth) PBStatsHistoTask::s_MakeSinglePassPBStatsHistoTasks(true, threads, 1, kRows, kCols, kType<T>, stats, filters);
    if (kind == kHisto) {
        ComPtr<IRasterStatistics> s = dalk::host::CreateRasterStatistics();
        s->put_IsValid(VARIANT_TRUE);
        s->put_Minimum(-1e3);
        s->put_Maximum(1e3);
        for (auto& t : stats) t->InitHistogram(0, s.Get(), 4096);
    }
    auto origin = dalk::host::CreatePnt(0, 0);
    ot_ns::task_poolT<IPBFilterTask> pool;
    for (auto _ : state) {
        filters[0]->AssignPixelBlock(threads, filters, origin.Get(), block.Get(), nullptr, nullptr);
        for (LONG i = 0; i < threads; ++i) pool.run(filters[static_cast<size_t>(i)].get(), &IPBFilterTask::Execute);
        pool.wait();
        filters[0]->FinishPixelBlock(threads, filters);
    }
    state.counters["cells/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCols * kRows, benchmark::Counter::kIsRate);
}

void Args(benchmark::internal::Benchmark* b) {
    const long all = static_cast<long>(ot_ns::hardware_thread_count());
    for (long kind : {0L, 1L, 2L}) {
        for (long threads : {1L, 2L, 4L, 8L}) if (threads <= all) b->Args({kind, threads});
        if (all != 1 && all != 2 && all != 4 && all != 8) b->Args({kind, all});
    }
    b->ArgNames({"kind", "threads"})->UseRealTime()->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_StatsTask<uint8_t>)->Apply(Args);
BENCHMARK(BM_StatsTask<int16_t>)->Apply(Args);
BENCHMARK(BM_StatsTask<int32_t>)->Apply(Args);
BENCHMARK(BM_StatsTask<float>)->Apply(Args);
BENCHMARK(BM_StatsTask<double>)->Apply(Args);

// The peer for one core: sum, sum of squares, minimum and maximum without compensation.
void BM_PlainLoop(benchmark::State& state) {
    auto block = RandomBlock<float>();
    dalk::VariantHolder v;
    block->get_PixelDataByRef(0, &v);
    const float* cells = static_cast<const float*>(dalk::host::PlaneArrayOf(v)->pvData);
    for (auto _ : state) {
        double sum = 0, sumSq = 0, mn = DBL_MAX, mx = -DBL_MAX;
        for (size_t i = 0; i < size_t{kCols} * kRows; ++i) {
            double x = cells[i];
            sum += x;
            sumSq += x * x;
            mn = x < mn ? x : mn;
            mx = x > mx ? x : mx;
        }
        benchmark::DoNotOptimize(sum + sumSq + mn + mx);
    }
    state.counters["cells/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kCols * kRows, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainLoop)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
